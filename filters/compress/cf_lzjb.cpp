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

uint32_t lzjb_decompress(const uint8_t *s, uint8_t *d, uint32_t source_length, uint32_t limit,
                         uint32_t *consumed) {
    if (source_length >= limit) {
        memcpy(d, s, limit);
        if (consumed != nullptr)
            *consumed = limit;
        return limit;
    }
    uint32_t in = 0, out = 0, mask = 128, control = 0;
    while (out < limit) {
        mask <<= 1;
        if (mask == 256) {
            if (in >= source_length)
                break;
            control = s[in++];
            mask = 1;
        }
        if ((control & mask) == 0) {
            if (in >= source_length)
                break;
            d[out++] = s[in++];
            continue;
        }
        if (uint64_t{in} + 2 > source_length)
            break;
        uint32_t length = (s[in] >> 2) + MATCH_MIN;
        uint32_t offset = ((uint32_t{s[in]} << 8) | s[in + 1]) & OFFSET_MASK;
        in += 2;
        // Offset 0 would copy bytes not yet written; a start before the output is damage.
        if (offset == 0 || offset > out)
            break;
        if (length > limit - out)
            length = limit - out;
        uint8_t *to = d + out;
        const uint8_t *from = to - offset;
        if (offset >= length) {
            memcpy(to, from, length);
        } else {
            // Overlapping: each copied byte may itself be copied again (a repeated pattern).
            for (uint32_t i = 0; i < length; ++i)
                to[i] = from[i];
        }
        out += length;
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
