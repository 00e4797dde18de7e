// LZJB compression and decompression.
#include "filters/compress/cf_lzjb.h"

#include <cstring>

namespace {

constexpr uint32_t MATCH_MIN = 3;
constexpr uint32_t MATCH_MAX = 66;
constexpr uint32_t OFFSET_MASK = 1023;
// A control byte and eight two-byte items.
constexpr uint32_t GROUP_MARGIN = 17;

} // namespace

uint32_t lzjb_compress(const uint8_t *s, uint8_t *d, uint32_t n, uint32_t capacity) {
    uint16_t table[1024] = {};
    uint32_t p = 0, out = 0, mask = 128, control = 0;
    while (p < n) {
        mask <<= 1;
        if (mask == 256) {
            if (uint64_t{out} + GROUP_MARGIN >= capacity)
                return n;
            control = out;
            d[out++] = 0;
            mask = 1;
        }
        // Near the end there is no room for a longest match: literals only.
        if (uint64_t{p} + MATCH_MAX > n) {
            d[out++] = s[p++];
            continue;
        }
        uint32_t h = ((s[p] + 13u) ^ (s[p + 1] - 13u) ^ s[p + 2]) & 1023;
        uint32_t offset = (p - table[h]) & OFFSET_MASK;
        table[h] = static_cast<uint16_t>(p);
        if (offset != 0 && offset <= p && memcmp(s + p - offset, s + p, MATCH_MIN) == 0) {
            const uint8_t *from = s + p - offset;
            uint32_t length = MATCH_MIN;
            while (length < MATCH_MAX && s[p + length] == from[length])
                ++length;
            d[control] |= static_cast<uint8_t>(mask);
            d[out++] = static_cast<uint8_t>((length - MATCH_MIN) << 2 | offset >> 8);
            d[out++] = static_cast<uint8_t>(offset);
            p += length;
        } else {
            d[out++] = s[p++];
        }
    }
    return out;
}

namespace {

// A match of a valid offset (1 to what is written). With room past it, far from the output's
// end, it moves in words that may write up to 29 bytes past the match (later items write there
// anyway): two 16-byte words from 16 back or more, two 8-byte words from 8 to 15 back, and for
// a short offset its pattern made once as a word (little-endian: the first bytes are the low
// ones) and stored every whole number of patterns; a longer match goes on in words. Without
// room it writes exactly the match: pieces of at most the offset, each reading bytes already
// written.
template <bool room_past> inline void copy_match(uint8_t *to, uint32_t offset, uint32_t length) {
    const uint8_t *from = to - offset;
    if (room_past) {
        if (offset >= 16) {
            memcpy(to, from, 16);
            memcpy(to + 16, from + 16, 16);
            for (uint32_t i = 32; i < length; i += 16)
                memcpy(to + i, from + i, 16);
        } else if (offset >= 8) {
            memcpy(to, from, 8);
            memcpy(to + 8, from + 8, 8);
            for (uint32_t i = 16; i < length; i += 8)
                memcpy(to + i, from + i, 8);
        } else {
            // The pattern's bytes doubled until they fill a word; a shift of 64 bits or more,
            // made of shifts each under 64, leaves nothing.
            static constexpr uint8_t whole[8] = {0, 8, 8, 6, 8, 5, 6, 7};
            uint64_t word = 0;
            memcpy(&word, from, 8);
            uint32_t bits = 8 * offset;
            word &= (uint64_t{1} << bits) - 1;
            word |= word << bits;
            word |= word << bits << bits;
            word |= word << bits << bits << bits << bits;
            uint32_t step = whole[offset];
            memcpy(to, &word, 8);
            memcpy(to + step, &word, 8);
            for (uint32_t i = 2 * step; i < length; i += step)
                memcpy(to + i, &word, 8);
        }
    } else if (offset >= 8) {
        while (length > 0) {
            uint32_t n = offset < length ? offset : length;
            memcpy(to, to - offset, n);
            to += n;
            length -= n;
        }
    } else {
        for (uint32_t i = 0; i < length; ++i)
            to[i] = from[i];
    }
}

// One group far from both ends (25 source bytes, 8 longest matches and 32 bytes of room): runs
// of literals move as words, and words may be written past what the items fill, since later
// items write there anyway. Answers false for a damaged match.
bool fast_group(const uint8_t *s, uint8_t *d, uint32_t *in_at, uint32_t *out_at) {
    uint32_t in = *in_at, out = *out_at;
    uint32_t control = s[in++];
    for (uint32_t bit = 0; bit < 8;) {
        uint32_t rest = control >> bit;
        if ((rest & 1) == 0) {
            uint32_t run = rest == 0 ? 8 - bit : static_cast<uint32_t>(__builtin_ctz(rest));
            memcpy(d + out, s + in, 8);
            in += run;
            out += run;
            bit += run;
            continue;
        }
        uint32_t length = (s[in] >> 2) + MATCH_MIN;
        uint32_t offset = ((uint32_t{s[in]} << 8) | s[in + 1]) & OFFSET_MASK;
        in += 2;
        ++bit;
        if (offset == 0 || offset > out)
            return false;
        copy_match<true>(d + out, offset, length);
        out += length;
    }
    *in_at = in;
    *out_at = out;
    return true;
}

} // namespace

uint32_t lzjb_decompress(const uint8_t *s, uint8_t *d, uint32_t source_length, uint32_t limit,
                         uint32_t *consumed) {
    if (source_length >= limit) {
        memcpy(d, s, limit);
        if (consumed != nullptr)
            *consumed = limit;
        return limit;
    }
    uint32_t in = 0, out = 0;
    bool damaged = false;
    while (uint64_t{in} + 25 <= source_length && uint64_t{out} + 8 * MATCH_MAX + 32 <= limit) {
        if (!fast_group(s, d, &in, &out)) {
            damaged = true;
            break;
        }
    }
    while (!damaged && out < limit && in < source_length) {
        uint32_t control = s[in++];
        for (uint32_t bit = 0; bit < 8 && out < limit && in < source_length; ++bit) {
            if ((control >> bit & 1) == 0) {
                d[out++] = s[in++];
                continue;
            }
            uint32_t length = (s[in] >> 2) + MATCH_MIN;
            // A match needs its second byte; offset 0 would copy bytes not yet written; a
            // start before the output is damage.
            uint32_t offset =
                in + 1 < source_length ? ((uint32_t{s[in]} << 8) | s[in + 1]) & OFFSET_MASK : 0;
            if (offset == 0 || offset > out) {
                damaged = true;
                break;
            }
            in += 2;
            if (length > limit - out)
                length = limit - out;
            copy_match<false>(d + out, offset, length);
            out += length;
        }
    }
    if (consumed != nullptr)
        *consumed = in;
    return out;
}

bool cf_lzjb_compress(const uint8_t *source, uint32_t n, uint8_t *destination, uint32_t capacity,
                      uint32_t *body_length) {
    *body_length = lzjb_compress(source, destination, n, capacity);
    return *body_length < capacity;
}

bool cf_lzjb_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d) {
    uint32_t consumed = 0;
    return lzjb_decompress(body, destination, m, d, &consumed) == d && consumed == m;
}
