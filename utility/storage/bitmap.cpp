// Bitmaps. The compressed forms are read and set through the bitmap compression dispatch; an
// uncompressed bitmap is its bytes.
#include "utility/storage/bitmap.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/zr_bitmap_compress.h"

#include <vector>

namespace {

// Stores a fixed number of bits in the bytes of a rope and reads, sets, counts and searches them
// by index. The public calls check the guards, and where they take a bit index its range, before
// two helpers touch the content. Those helpers branch on the method: plain bytes are handled here,
// compressed content goes to the dispatch with the same bit numbers. Compression replaces content
// and method together, so callers need not know which form a bitmap has.
uint8_t *bytes_of(const bitmap_t *bitmap) {
    return reinterpret_cast<uint8_t *>(zr_rope_text(const_cast<zr_rope_t *>(&bitmap->content)));
}

uint32_t get_bit(const bitmap_t *bitmap, uint32_t bit) {
    if (bitmap->method != BITMAP_METHOD_NULL)
        return zr_bitmap_compress_get_bit(bitmap->method, &bitmap->content, bit);
    // Bit 10 is in byte 1, shifted right by 7 - 2 = 5, which is mask 0x20.
    return (bytes_of(bitmap)[bit / 8] >> (7 - bit % 8)) & 1;
}

uint32_t test_and_set_bit(bitmap_t *bitmap, uint32_t bit) {
    if (bitmap->method != BITMAP_METHOD_NULL)
        return zr_bitmap_compress_set_bit(bitmap->method, &bitmap->content, bit);
    uint8_t &byte = bytes_of(bitmap)[bit / 8];
    uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    // The old value is taken before the bit is set, as it is the result.
    uint32_t was = (byte & mask) != 0 ? 1 : 0;
    byte |= mask;
    return was;
}

} // namespace

// The null test comes first because the others read through the pointer. The length test covers
// uncompressed bitmaps only, where 10 bits must take (10 + 7) / 8 = 2 bytes; a compressed length
// depends on the data.
void bitmap_check(const bitmap_t *bitmap, uint32_t strength) {
    if (bitmap == nullptr)
        ZR_ASSERT_FAIL("Bitmap is NULL.");
    else if (bitmap->head_guard != BITMAP_HEAD)
        ZR_ASSERT_FAIL("Bitmap MAG1.");
    else if (bitmap->tail_guard != BITMAP_TAIL)
        ZR_ASSERT_FAIL("Bitmap MAG2.");
    else if (strength == ZR_CHECK_FULL && bitmap->method == BITMAP_METHOD_NULL &&
             zr_rope_length(&bitmap->content) != (bitmap->bit_count + 7) / 8)
        ZR_ASSERT_FAIL("Bitmap content size wrong.");
}

void bitmap_initialise(bitmap_t *bitmap, uint32_t bit_count) {
    bitmap->head_guard = BITMAP_HEAD;
    bitmap->method = BITMAP_METHOD_NULL;
    bitmap->bit_count = bit_count;
    zr_rope_initialise(&bitmap->content, nullptr);
    // The sum is made in 64 bits: for 0xFFFFFFFF bits, adding 7 in 32 bits would wrap to 6 and
    // give no bytes.
    zr_rope_set_length(&bitmap->content, static_cast<uint32_t>((uint64_t(bit_count) + 7) / 8));
    bitmap->tail_guard = BITMAP_TAIL;
}

bitmap_t *bitmap_create(uint32_t bit_count) {
    auto *bitmap = static_cast<bitmap_t *>(zr_mem_alloc(sizeof(bitmap_t)));
    bitmap_initialise(bitmap, bit_count);
    return bitmap;
}

// Releases the content but not the struct, so it suits a bitmap in the caller's own storage. The
// dead guards make a later bitmap_check fail.
void bitmap_finalise(bitmap_t *bitmap) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    zr_rope_finalise(&bitmap->content);
    bitmap->head_guard = BITMAP_HEAD_DEAD;
    bitmap->tail_guard = BITMAP_TAIL_DEAD;
}

// Only for bitmaps from bitmap_create, as the struct itself is freed too.
void bitmap_destroy(bitmap_t *bitmap) {
    bitmap_check(bitmap, ZR_CHECK_FULL);
    bitmap_finalise(bitmap);
    zr_mem_free(bitmap);
}

uint32_t bitmap_get(const bitmap_t *bitmap, uint32_t bit) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    if (bit >= bitmap->bit_count) {
        ZR_ASSERT_FAIL("Bit out of range.");
        return 0;
    }
    return get_bit(bitmap, bit);
}

// Answers 1 whatever the bit was before; bitmap_test_and_set tells the old value.
uint32_t bitmap_set(bitmap_t *bitmap, uint32_t bit) {
    bitmap_test_and_set(bitmap, bit);
    return 1;
}

uint32_t bitmap_test_and_set(bitmap_t *bitmap, uint32_t bit) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    if (bit >= bitmap->bit_count) {
        ZR_ASSERT_FAIL("Bit out of range. Attempt to set bit %u of %u.\n", bit, bitmap->bit_count);
        return 0;
    }
    return test_and_set_bit(bitmap, bit);
}

uint32_t bitmap_count_range(const bitmap_t *bitmap, uint32_t first, uint32_t last) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    uint32_t n = 0;
    // A last beyond the end is cut off rather than asserted: with 10 bits, 8 to 20 counts bits 8
    // and 9. A first above last counts 0.
    for (uint64_t bit = first; bit <= last && bit < bitmap->bit_count; ++bit)
        n += get_bit(bitmap, static_cast<uint32_t>(bit));
    return n;
}

uint32_t bitmap_count(const bitmap_t *bitmap) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    // For an empty bitmap bit_count - 1 would wrap to 0xFFFFFFFF.
    return bitmap->bit_count == 0 ? 0 : bitmap_count_range(bitmap, 0, bitmap->bit_count - 1);
}

uint32_t bitmap_find(const bitmap_t *bitmap, uint32_t value, uint32_t first, uint32_t last,
                     uint32_t *index) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    // An empty bitmap fails here for every range, and *index stays untouched.
    if (first > last || last >= bitmap->bit_count) {
        ZR_ASSERT_FAIL("Bit out of range. First: %u Last: %u Length: %u.\n", first, last,
                       bitmap->bit_count);
        return 0;
    }
    for (uint64_t bit = first; bit <= last; ++bit)
        if (get_bit(bitmap, static_cast<uint32_t>(bit)) == value) {
            *index = static_cast<uint32_t>(bit);
            return value;
        }
    // No bit matched, so this differs from value, and a caller can compare the two to learn
    // whether *index was set.
    return get_bit(bitmap, last);
}

uint32_t bitmap_find_first(const bitmap_t *bitmap, uint32_t value, uint32_t first, uint32_t last,
                           uint32_t *index) {
    return bitmap_find(bitmap, value, first, last, index);
}

uint32_t bitmap_get_bit_count(const bitmap_t *bitmap) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return bitmap->bit_count;
}

uint64_t bitmap_memory_size(const bitmap_t *bitmap) {
    bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return zr_rope_length(&bitmap->content) + sizeof(bitmap_t);
}

uint32_t bitmap_compress(bitmap_t *bitmap, uint32_t method) {
    bitmap_check(bitmap, ZR_CHECK_FULL);
    // A second pass would take compressed bytes for plain ones.
    if (bitmap->method != BITMAP_METHOD_NULL) {
        ZR_ASSERT_FAIL("Bitmap is already compressed.");
        return 0;
    }
    const uint32_t n = zr_rope_length(&bitmap->content);
    // The coders need somewhere to write even for an empty bitmap.
    std::vector<uint8_t> scratch(n == 0 ? 1 : n);
    uint32_t length = 0;
    // The limit given is n, not the scratch size, so an empty bitmap still passes 0.
    if (compress_bitmap_compress(method, bytes_of(bitmap), n, scratch.data(), n, &length) == 0)
        return 0;
    // Content and method change only after the coder has succeeded, and both must change, since
    // get_bit and test_and_set_bit choose how to read the content by the method.
    zr_rope_set_bytes(&bitmap->content, scratch.data(), length);
    bitmap->method = method;
    return 1;
}
