// The RLC and Null bitmap methods.
#include "filters/compress/cf_bitmap.h"

#include "filters/compress/compress_int.h"
#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Codes a bitmap as the lengths of its zero runs, and reads or sets single bits in that form or in
// a plain bitmap held in a rope. In the run form each count but the last stands for its zeros and
// the set bit after them; the last count holds the zeros up to the bitmap's end. Test and set both
// go through cf_rlc_locate, which walks the counts from the start, so their cost grows with the
// bit's distance. Setting a bit splits one count into two and leaves the other counts as they are.
constexpr uint32_t RLC_BLOCK_MAX = 0x1FFFFFFF;

bool bit_of(const uint8_t *b, uint64_t i) {
    return (b[i / 8] >> (7 - i % 8) & 1) != 0;
}

bool null_in_range(const zr_rope_t *rope, uint64_t i) {
    if (i / 8 < zr_rope_length(rope))
        return true;
    ZR_ASSERT_FAIL("Bit out of range.");
    return false;
}

uint8_t *text_of(const zr_rope_t *rope) {
    return reinterpret_cast<uint8_t *>(zr_rope_text(rope));
}

} // namespace

uint32_t cf_rlc_put_count(uint32_t value, uint8_t out[5]) {
    if (value <= 253) {
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    if (value <= 65535) {
        out[0] = 0xFE;
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value);
        return 3;
    }
    out[0] = 0xFF;
    cf_put_be32(out + 1, value);
    return 5;
}

// *value may already be written when the answer is 0, so the size must be tested before the value
// is used.
uint32_t cf_rlc_get_count(const uint8_t *data, uint32_t n, uint32_t *value) {
    if (n == 0)
        return 0;
    if (data[0] <= 253) {
        *value = data[0];
        return 1;
    }
    if (data[0] == 0xFE) {
        if (n < 3)
            return 0;
        *value = uint32_t{data[1]} << 8 | data[2];
        // FE 00 05 is refused, because 5 fits the one-byte form.
        return *value <= 253 ? 0 : 3;
    }
    if (n < 5)
        return 0;
    *value = cf_get_be32(data + 1);
    return *value <= 65534 ? 0 : 5;
}

// On failure *out_length is 0, though the destination may already hold some counts.
bool cf_rlc_compress_bitmap(const uint8_t *bitmap, uint32_t n, uint8_t *destination,
                            uint32_t capacity, uint32_t *out_length) {
    *out_length = 0;
    // At this limit the bitmap has 0xFFFFFFF8 bits, so a single run of zeros still fits the 32-bit
    // count.
    if (n > RLC_BLOCK_MAX) {
        ZR_ASSERT_FAIL("Block too large.");
        return false;
    }
    if (n == 0)
        return false;
    uint64_t out = 0;
    uint32_t count = 0;
    // A count is written only when it ends at least one byte before the capacity.
    auto emit = [&](uint32_t value) {
        uint8_t bytes[5];
        uint32_t size = cf_rlc_put_count(value, bytes);
        if (out + size >= capacity)
            return false;
        memcpy(destination + out, bytes, size);
        out += size;
        return true;
    };
    for (uint32_t byte = 0; byte < n; ++byte) {
        if (bitmap[byte] == 0) {
            count += 8;
            continue;
        }
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if ((bitmap[byte] >> (7 - bit) & 1) == 0) {
                ++count;
            } else {
                // Neighbouring set bits give counts of 0: the byte C0 becomes 0, 0, 6.
                if (!emit(count))
                    return false;
                count = 0;
            }
        }
    }
    // The closing count is written even when it is 0, as the readers take the last count to have
    // no set bit after it. The bytes 10 00 become 3, 12, and the byte 01 becomes 7, 0.
    if (!emit(count))
        return false;
    *out_length = static_cast<uint32_t>(out);
    return true;
}

// The answer keeps found false both for a damaged count and for a bit past the end. In the counts
// 3, 12, bit 3 ends the first run and is set; bit 10 leaves 10 - 4 = 6, so it lies in the 12 with
// rest 6.
cf_rlc_location_t cf_rlc_locate(const zr_rope_t *rope, uint64_t i) {
    cf_rlc_location_t at = {};
    const uint8_t *b = text_of(rope);
    uint32_t n = zr_rope_length(rope);
    uint64_t r = i;
    for (uint32_t p = 0; p < n;) {
        uint32_t v = 0, size = cf_rlc_get_count(b + p, n - p, &v);
        if (size == 0)
            return at;
        bool last = p + size == n;
        if (v >= r) {
            // The bit that ends the last run does not exist: that is past the bitmap.
            if (last && r == v)
                return at;
            at = {true, r == v, p, v, static_cast<uint32_t>(r)};
            return at;
        }
        // Steps over the run's zeros and the set bit behind them; the sum is made in 64 bits so
        // that the largest count cannot wrap.
        r -= uint64_t{v} + 1;
        p += size;
    }
    return at;
}

uint32_t cf_rlc_test_bit(const zr_rope_t *rope, uint64_t i) {
    cf_rlc_location_t at = cf_rlc_locate(rope, i);
    if (!at.found)
        ZR_ASSERT_FAIL("Error accessing bit.");
    return at.set ? 1 : 0;
}

uint32_t cf_rlc_set_bit(zr_rope_t *rope, uint64_t i) {
    cf_rlc_location_t at = cf_rlc_locate(rope, i);
    if (!at.found) {
        ZR_ASSERT_FAIL("Error accessing bit.");
        return 0;
    }
    if (at.set)
        return 1;
    uint8_t old_bytes[5], scratch[10];
    uint32_t old_size = cf_rlc_put_count(at.value, old_bytes);
    uint32_t size = cf_rlc_put_count(at.rest, scratch);
    // The new set bit takes one place from the run: 12 with rest 6 becomes 6 and 5.
    size += cf_rlc_put_count(at.value - at.rest - 1, scratch + size);
    // The two counts may take more or fewer bytes than the old one. Splitting 12 adds a byte,
    // while 300 (three bytes) split into 100 and 199 needs two, so one is deleted. The rope is
    // resized before the write so that the counts behind stay whole.
    if (size > old_size)
        zr_rope_insert_gap(rope, at.position + old_size, size - old_size);
    else if (size < old_size)
        zr_rope_delete(rope, at.position + size, old_size - size);
    zr_rope_write_at(rope, at.position, scratch, size);
    return 0;
}

const char *cf_rlc_check_bitmap(const uint8_t *data, uint32_t n, uint64_t bit_length) {
    if (n == 0)
        return "An RLC bitmap holds at least one count.";
    uint64_t bits = 0, counts = 0;
    for (uint32_t p = 0; p < n;) {
        uint32_t v = 0, size = cf_rlc_get_count(data + p, n - p, &v);
        if (size == 0)
            return "An RLC count is cut short or written in a longer form than its value needs.";
        bits += v;
        ++counts;
        p += size;
    }
    // Each count but the last adds one set bit, so 3, 12 cover 15 + 2 - 1 = 16 bits. The early
    // return for n = 0 keeps the subtraction from wrapping.
    if (bits + counts - 1 != bit_length)
        return "The RLC counts do not add up to the bitmap's length.";
    return nullptr;
}

uint32_t cf_null_test_bit(const zr_rope_t *rope, uint64_t i) {
    return null_in_range(rope, i) && bit_of(text_of(rope), i) ? 1 : 0;
}

uint32_t cf_null_set_bit(zr_rope_t *rope, uint64_t i) {
    if (!null_in_range(rope, i))
        return 0;
    uint8_t *b = text_of(rope);
    uint32_t old = bit_of(b, i) ? 1 : 0;
    b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return old;
}

// Stores the bit as cf_null_set_bit does but drops the old value, so the answer does not tell
// whether the bit was set before.
uint32_t cf_null_mark_bit(zr_rope_t *rope, uint64_t i) {
    cf_null_set_bit(rope, i);
    return 1;
}

const char *cf_null_check(const uint8_t *, uint32_t n, uint64_t bit_length) {
    // Widened before the multiplication, which would wrap in 32 bits from n = 0x20000000.
    return uint64_t{n} * 8 == bit_length ? nullptr
                                         : "A Null bitmap is as long as the bitmap it holds.";
}
