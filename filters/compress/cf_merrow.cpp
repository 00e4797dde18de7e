// The Merrow bitmap method: a 16-byte header (used bits U, bitmap bits B, set bits S, parameter
// M, big-endian) and one Golomb-Rice code per set bit: g >> M zero bits, a 1 bit, the M low bits
// of the gap g least significant first.
#include "filters/compress/cf_bitmap.h"

#include "filters/compress/bitstream.h"
#include "filters/compress/compress_int.h"
#include "utility/core/zr_assert.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Codes the gaps between a bitmap's set bits with one parameter for the whole stream, and tests or
// sets single bits without expanding it where possible. Zeros after the last set bit have no code;
// the bitmap size in the header implies them. Compression goes through encode, while decompression
// and the check share header_fault and decode. A set first locates the bit, then either splits one
// gap within the rope or, when the new density asks for another parameter, has cf_merrow_rebuild
// code the bitmap anew. The header's used bits and set count must stay in step with the codes, so
// an edit ends by writing them back.
constexpr uint32_t MERROW_BLOCK_MAX = 0x1FFFFF7F;
constexpr uint32_t HEADER_BITS = 128;
constexpr uint32_t M_MAX = 31;

struct header_t {
    uint32_t used, bits, set, m;
};

header_t read_header(const uint8_t *p) {
    return {cf_get_be32(p), cf_get_be32(p + 4), cf_get_be32(p + 8), cf_get_be32(p + 12)};
}

void write_header(uint8_t *p, const header_t &h) {
    cf_put_be32(p, h.used);
    cf_put_be32(p + 4, h.bits);
    cf_put_be32(p + 8, h.set);
    cf_put_be32(p + 12, h.m);
}

bool bit_of(const uint8_t *b, uint64_t i) {
    return (b[i / 8] >> (7 - i % 8) & 1) != 0;
}

uint64_t bytes_of(uint64_t bits) {
    return (bits + 7) / 8;
}

// The parameter as the density gives it, before any clamp; negative for dense bitmaps.
double unclamped_parameter(uint64_t s, uint64_t t) {
    if (t == 0) {
        ZR_ASSERT_FAIL("Total bits to compress is 0!");
        return 0;
    }
    // An empty bitmap is treated as having one set bit, since a density of 0 would make the
    // logarithm below 0 and the division by it meaningless.
    double p =
        s == 0 ? 1.0 / static_cast<double>(t) : static_cast<double>(s) / static_cast<double>(t);
    if (p >= 1)
        return 0;
    // A density of 1/16 gives a ratio of about 7.46, whose base-2 logarithm is about 2.9, so M =
    // 3. A density of 3/4 gives -1.
    double g = (static_cast<double>(std::sqrt(5.0f)) - 1) / 2;
    return std::ceil(std::log2(std::log(g) / std::log(1 - p)));
}

// Only the low m bits of value go out, so a caller may pass the whole gap without masking it.
void write_remainder(bitstream_t *s, uint32_t m, uint64_t value) {
    uint8_t le[4];
    cf_put_le32(le, static_cast<uint32_t>(value));
    bitstream_write_bits(s, m, le);
}

uint32_t read_remainder(bitstream_t *s, uint32_t m) {
    // Zeroed because fewer than 32 bits are read, and with m = 0 none; the bytes not reached must
    // count as 0.
    uint8_t le[4] = {};
    bitstream_read_bits(s, m, le);
    return cf_get_le32(le);
}

// Codes the bitmap with parameter m; false when the capacity cannot hold it.
bool encode(const uint8_t *bitmap, uint32_t n, uint32_t m, uint8_t *d, uint32_t capacity,
            uint32_t *used) {
    // The quotient zeros are skipped rather than written, so the whole destination has to be zero
    // first.
    memset(d, 0, capacity);
    if (uint64_t{capacity} * 8 < HEADER_BITS)
        return false;
    bitstream_t s;
    bitstream_init_buffer(&s, d, capacity, uint64_t{capacity} * 8);
    bitstream_seek(&s, HEADER_BITS);
    uint64_t gap = 0, set = 0;
    for (uint64_t i = 0; i < uint64_t{n} * 8; ++i) {
        if (!bit_of(bitmap, i)) {
            ++gap;
            continue;
        }
        // Tested for the whole code in advance, so the writes below cannot run past the end and
        // assert.
        if (bitstream_bits_left(&s) < (gap >> m) + m + 1)
            return false;
        bitstream_skip(&s, gap >> m); // zeros already
        bitstream_write_bit(&s, 1);
        // With M = 2 a gap of 9 becomes two zeros, a 1, and the remainder 1 as the bits 1, 0:
        // 00110.
        write_remainder(&s, m, gap);
        gap = 0;
        ++set;
    }
    *used = static_cast<uint32_t>(bitstream_position(&s));
    write_header(d, {*used, n * 8, static_cast<uint32_t>(set), m});
    return true;
}

uint64_t set_bits(const uint8_t *bitmap, uint32_t n) {
    uint64_t set = 0;
    for (uint32_t i = 0; i < n; ++i)
        set += static_cast<uint64_t>(__builtin_popcount(bitmap[i]));
    return set;
}

// Walks the codes of a stream of n bytes (header checked by the caller) and calls found for
// each set bit; NULL, or what is wrong.
template <typename Found>
const char *decode(const uint8_t *data, uint32_t n, const header_t &h, Found found) {
    bitstream_t s;
    bitstream_init_buffer(&s, const_cast<uint8_t *>(data), n, h.used);
    bitstream_seek(&s, HEADER_BITS);
    uint64_t b = 0, set = 0;
    bool open = false; // zero bits read whose code has not ended yet
    while (!bitstream_at_end(&s)) {
        if (bitstream_read_bit(&s) == 0) {
            // Here b is the bitmap index reached so far. Each quotient zero moves it by 2^M, and
            // testing it at once stops a long run of zeros early and keeps b small.
            b += uint64_t{1} << h.m;
            if (b > h.bits)
                return "A Merrow code passes the bitmap's end.";
            open = true;
            continue;
        }
        open = false;
        if (bitstream_bits_left(&s) < h.m)
            return "A Merrow code is cut short.";
        b += read_remainder(&s, h.m);
        if (b >= h.bits)
            return "A Merrow code passes the bitmap's end.";
        found(b);
        // The set bit itself takes one place, so the next gap is counted from the bit after it.
        ++b;
        ++set;
    }
    // Zeros with no closing 1 bit are refused: trailing zeros of the bitmap are never coded.
    if (open)
        return "A Merrow code is cut short.";
    if (set != h.set)
        return "The Merrow codes do not hold the set-bit count.";
    return nullptr;
}

const char *header_fault(const uint8_t *data, uint32_t n) {
    // The length has to be tested before the header is read, which takes 16 bytes.
    if (n < 16)
        return "A Merrow stream is shorter than its header.";
    header_t h = read_header(data);
    if (h.used < HEADER_BITS || bytes_of(h.used) != n)
        return "A Merrow stream's used bits do not match its length.";
    if (h.m > M_MAX)
        return "A Merrow stream's parameter is above 31.";
    if (h.bits % 8 != 0 || h.set > h.bits)
        return "A Merrow stream's bitmap size or set-bit count is impossible.";
    return nullptr;
}

const uint8_t *rope_bytes(const zr_rope_t *rope) {
    return reinterpret_cast<const uint8_t *>(zr_rope_text(rope));
}

} // namespace

// Clamping keeps a dense bitmap codable: a density of 3/4 gives 0 here, while cf_merrow_compress
// refuses the same bitmap by its unclamped value.
uint32_t cf_merrow_rice_parameter(uint64_t set_bits, uint64_t total_bits) {
    double m = unclamped_parameter(set_bits, total_bits);
    return m <= 0 ? 0 : m >= M_MAX ? M_MAX : static_cast<uint32_t>(m);
}

bool cf_merrow_compress(const uint8_t *bitmap, uint32_t n, uint8_t *destination, uint32_t capacity,
                        uint32_t *out_length) {
    *out_length = 0;
    // The limit keeps n * 8 within the header's 32-bit bitmap size.
    if (n > MERROW_BLOCK_MAX) {
        ZR_ASSERT_FAIL("Block too large.");
        return false;
    }
    if (n == 0)
        return false;
    double m = unclamped_parameter(set_bits(bitmap, n), uint64_t{n} * 8);
    uint32_t used = 0;
    // Too dense for the parameter, or no smaller than the bitmap: Merrow does not pay.
    if (m < 0 || m > M_MAX ||
        !encode(bitmap, n, static_cast<uint32_t>(m), destination, capacity, &used) ||
        used >= uint64_t{n} * 8)
        return false;
    *out_length = static_cast<uint32_t>(bytes_of(used));
    return true;
}

// The bitmap may be larger than the coded one; the rest is left zero. When a code is damaged the
// answer is false, but bits found before it are already set.
bool cf_merrow_decompress(const uint8_t *compressed, uint32_t m, uint8_t *bitmap, uint32_t n) {
    if (m <= 15 || header_fault(compressed, m) != nullptr)
        return false;
    header_t h = read_header(compressed);
    if (uint64_t{n} * 8 < h.bits)
        return false;
    memset(bitmap, 0, n);
    return decode(compressed, m, h, [&](uint64_t b) {
               bitmap[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
           }) == nullptr;
}

// Subtracts whole blocks and codes from i until the bit falls inside one. With M = 2 and a first
// gap of 9 (00110), bit 5 passes one zero, leaving 1, and stops at the second zero with rest 1.
// Bit 9 passes both zeros and meets the remainder 1, so it is set.
cf_merrow_location_t cf_merrow_locate(const zr_rope_t *rope, uint64_t i) {
    cf_merrow_location_t at = {false, 0, 0};
    uint32_t n = zr_rope_length(rope);
    if (n < 16) {
        ZR_ASSERT_FAIL("Stream too short.");
        return at;
    }
    header_t h = read_header(rope_bytes(rope));
    if (i >= h.bits) {
        ZR_ASSERT_FAIL("Bit is not in stream.");
        return at;
    }
    if (h.m > M_MAX || h.used < HEADER_BITS || bytes_of(h.used) > n) {
        ZR_ASSERT_FAIL("Sanity checks.");
        return at;
    }
    bitstream_t s;
    bitstream_init_buffer(&s, const_cast<uint8_t *>(rope_bytes(rope)), n, h.used);
    bitstream_seek(&s, HEADER_BITS);
    uint64_t r = i, block = uint64_t{1} << h.m;
    while (!bitstream_at_end(&s)) {
        // Remembered before the read, so that the cursor answered stands on the 0 or 1 bit itself,
        // where cf_merrow_set_bit starts its edit.
        uint64_t code = bitstream_position(&s);
        if (bitstream_read_bit(&s) == 0) {
            if (r < block)
                return {false, code, r};
            r -= block;
            continue;
        }
        uint64_t v = read_remainder(&s, h.m);
        if (r <= v)
            return {r == v, code, r};
        r -= v + 1;
    }
    // The bit lies after the last set bit; the cursor is the end of the used bits, and the rest
    // counts from just after that set bit.
    return {false, bitstream_position(&s), r};
}

uint32_t cf_merrow_test_bit(const zr_rope_t *rope, uint64_t i) {
    return cf_merrow_locate(rope, i).set ? 1 : 0;
}

uint32_t cf_merrow_set_bit(zr_rope_t *rope, uint64_t i) {
    cf_merrow_location_t at = cf_merrow_locate(rope, i);
    if (at.set)
        return 1;
    header_t h = read_header(rope_bytes(rope));
    // All codes share one M, so a changed parameter means coding everything again. This is decided
    // before any edit, because the rebuild has to read an intact stream.
    if (cf_merrow_rice_parameter(uint64_t{h.set} + 1, h.bits) != h.m) {
        cf_merrow_rebuild(rope, i);
        return 0;
    }
    const uint32_t m = h.m;
    const uint64_t block = uint64_t{1} << m, t = at.rest;
    bitstream_t s;
    // The stream ends at the used bits, not at the rope's last byte, so insertions move only real
    // code bits and a new last code follows directly on the old one.
    bitstream_init_rope(&s, rope, h.used);
    bitstream_seek(&s, at.cursor);
    if (at.cursor >= h.used) {
        // In the zeros after the last set bit: a new last code.
        bitstream_insert_bits(&s, (t >> m) + m + 1);
        bitstream_skip(&s, t >> m);
        bitstream_write_bit(&s, 1);
        write_remainder(&s, m, t);
    } else if (bitstream_read_bit(&s) == 1) {
        // Inside the remainder v of a code: t and then a code for the rest of the gap.
        uint64_t v = read_remainder(&s, m);
        // Back to the remainder's first bit; the quotient zeros and the 1 before it stay as they
        // are. With M = 2, a remainder of 3 split at t = 1 turns 1 11 into 1 10 1 10.
        bitstream_back(&s, m);
        write_remainder(&s, m, t);
        bitstream_insert_bits(&s, m + 1);
        bitstream_write_bit(&s, 1);
        write_remainder(&s, m, v - t - 1);
    } else {
        // Inside a block of 2^M zeros: its 0 becomes the end of a code, and the block's zeros
        // after bit i join the next code.
        bitstream_back(&s, 1);
        bitstream_write_bit(&s, 1);
        bitstream_insert_bits(&s, m);
        write_remainder(&s, m, t);
        // When bit i is the last of its block nothing is left over, and the next code simply has
        // one zero fewer. With M = 0 this is the usual case.
        if (block - t - 1 > 0) {
            bool one = false;
            while (!one && !bitstream_at_end(&s))
                one = bitstream_read_bit(&s) == 1;
            if (!one || bitstream_bits_left(&s) < m) {
                ZR_ASSERT_FAIL("Unexpected EOS.");
                return 0;
            }
            // The leftover zeros are added to the next code's remainder. For M = 2 and a gap of 9
            // split at t = 1, that is 1 + 2 = 3, which still fits: the rest of the gap is 7, coded
            // 0 1 11.
            uint64_t c = read_remainder(&s, m) + block - t - 1;
            if (c < block) {
                bitstream_back(&s, m);
                write_remainder(&s, m, c);
            } else {
                // The sum fills another block, so a zero goes in before the code's 1 bit and the
                // excess becomes the remainder. The gap of 9 split at t = 0 gives 1 + 3 = 4, and
                // the remaining gap of 8 is coded 00 1 00.
                bitstream_back(&s, m + 1);
                bitstream_insert_bits(&s, 1);
                bitstream_skip(&s, 2);
                write_remainder(&s, m, c - block);
            }
        }
    }
    // Each insertion has added to bit_length, so it is now the new count of used bits.
    h.used = static_cast<uint32_t>(s.bit_length);
    h.set += 1;
    uint8_t header[16];
    write_header(header, h);
    zr_rope_write_at(rope, 0, header, sizeof header);
    return 0;
}

void cf_merrow_rebuild(zr_rope_t *rope, uint64_t i) {
    header_t h = read_header(rope_bytes(rope));
    std::vector<uint8_t> bitmap(h.bits / 8);
    if (!cf_merrow_decompress(rope_bytes(rope), zr_rope_length(rope), bitmap.data(),
                              static_cast<uint32_t>(bitmap.size()))) {
        ZR_ASSERT_FAIL("Couldn't decompress stream.");
        return;
    }
    bitmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    // Counted from the bitmap rather than taken as the header's count plus one, so the result also
    // holds if bit i was already set.
    uint64_t set = set_bits(bitmap.data(), static_cast<uint32_t>(bitmap.size()));
    uint32_t m = cf_merrow_rice_parameter(set, h.bits);
    // Room for the longest coding: the header, every gap's quotient and a code per set bit.
    uint64_t bound = HEADER_BITS + (uint64_t{h.bits} >> m) + set * (m + 1);
    // The gaps together hold at most h.bits zeros, so their quotients cannot exceed h.bits >> m.
    // For 1024 bits with 64 set, M is 3 and the bound 128 + 128 + 256 = 512 bits, or 64 bytes.
    std::vector<uint8_t> coded(bytes_of(bound));
    uint32_t used = 0;
    if (!encode(bitmap.data(), static_cast<uint32_t>(bitmap.size()), m, coded.data(),
                static_cast<uint32_t>(coded.size()), &used)) {
        ZR_ASSERT_FAIL("Couldn't compress stream.");
        return;
    }
    // Only the used bytes are stored, as the buffer was sized for the longest case.
    zr_rope_set_bytes(rope, coded.data(), static_cast<uint32_t>(bytes_of(used)));
}

const char *cf_merrow_name() {
    return "Merrow";
}

const char *cf_merrow_check(const uint8_t *data, uint32_t n) {
    const char *fault = header_fault(data, n);
    if (fault != nullptr)
        return fault;
    // Decoding with a callback that does nothing tests the codes without needing memory for the
    // bitmap.
    return decode(data, n, read_header(data), [](uint64_t) {});
}
