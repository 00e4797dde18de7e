// The two-level bitmap.
#include "engine/cluster/vd_bitmap2.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_mem.h"

#include <algorithm>

namespace {

// The guards are the first and last fields of the struct. The dead values are their bitwise
// complements, written just before the struct is freed.
constexpr uint32_t HEAD = 0xA5CFB5EF;
constexpr uint32_t TAIL = 0xA65B67E7;
constexpr uint32_t HEAD_DEAD = 0x5A304A10;
constexpr uint32_t TAIL_DEAD = 0x59A49818;

void check(const bitmap2_t *bitmap) {
    ZR_ASSERT(bitmap != nullptr, "Bitmap2 is NULL.");
    ZR_ASSERT(bitmap->head_guard == HEAD, "Bitmap2 MAG1.");
    ZR_ASSERT(bitmap->tail_guard == TAIL, "Bitmap2 MAG2.");
}

uint32_t page_bits(const bitmap2_t *bitmap) {
    return bitmap->page_bytes * 8;
}

// The array holds pointers, so growing it can move the pointers but not the bits they lead to.
zr_memory_bitmap_t *page(const bitmap2_t *bitmap, uint32_t p) {
    return *static_cast<zr_memory_bitmap_t **>(zr_array_get(bitmap->pages, p));
}

// Cleared here so that bits gained by growth read as 0.
void add_page(bitmap2_t *bitmap) {
    zr_memory_bitmap_t *fresh = zr_bitmap_create(page_bits(bitmap));
    zr_bitmap_clear_all(fresh);
    zr_array_append(bitmap->pages, &fresh);
}

} // namespace

bitmap2_t *bitmap2_create(uint32_t count, uint32_t page_bytes) {
    ZR_ASSERT(page_bytes != 0, "Bitmap2 page size is 0.");
    auto *bitmap = static_cast<bitmap2_t *>(zr_mem_alloc(sizeof(bitmap2_t)));
    *bitmap = {HEAD, count, zr_array_create(sizeof(zr_memory_bitmap_t *)),
               std::max<uint32_t>(page_bytes, 1), TAIL};
    // Rounds up twice, to bytes and then to pages: 100 bits in 4-byte pages need 13 bytes and so 4
    // pages, with room for 128 bits. The 64-bit sums keep a count near the 32-bit limit from
    // wrapping.
    const uint64_t bytes = (uint64_t(count) + 7) / 8;
    const uint64_t pages = (bytes + bitmap->page_bytes - 1) / bitmap->page_bytes;
    for (uint64_t i = 0; i < pages; ++i)
        add_page(bitmap);
    return bitmap;
}

void bitmap2_destroy(bitmap2_t *bitmap) {
    check(bitmap);
    for (uint32_t p = 0; p < zr_array_count(bitmap->pages); ++p)
        zr_bitmap_destroy(page(bitmap, p));
    zr_array_destroy(bitmap->pages);
    bitmap->head_guard = HEAD_DEAD;
    bitmap->tail_guard = TAIL_DEAD;
    zr_mem_free(bitmap);
}

void bitmap2_set(bitmap2_t *bitmap, uint32_t i) {
    check(bitmap);
    if (i >= bitmap->count) {
        ZR_ASSERT_FAIL("Bit out of range. Attempt to set bit %u of %u.\n", i, bitmap->count);
        return;
    }
    // With 4-byte pages, that is 32 bits each, bit 70 is bit 6 of page 2.
    zr_bitmap_set(page(bitmap, i / page_bits(bitmap)), i % page_bits(bitmap));
}

bool bitmap2_test(const bitmap2_t *bitmap, uint32_t i) {
    check(bitmap);
    if (i >= bitmap->count) {
        ZR_ASSERT_FAIL("Bit out of range.");
        return false;
    }
    return zr_bitmap_test(page(bitmap, i / page_bits(bitmap)), i % page_bits(bitmap));
}

uint32_t bitmap2_count(const bitmap2_t *bitmap) {
    check(bitmap);
    return bitmap->count;
}

void bitmap2_set_count(bitmap2_t *bitmap, uint32_t count) {
    check(bitmap);
    // With 32-bit pages, going from 100 bits to 40 keeps 2 pages. Bits 40 to 63 are out of range
    // from then on but not cleared, so growing again brings back their old values.
    const uint64_t pages = (uint64_t(count) + page_bits(bitmap) - 1) / page_bits(bitmap);
    while (zr_array_count(bitmap->pages) > pages) {
        const uint32_t last = zr_array_count(bitmap->pages) - 1;
        // The page is destroyed before the count drops, because the array holds the pointer needed
        // to free it.
        zr_bitmap_destroy(page(bitmap, last));
        zr_array_set_count(bitmap->pages, last);
    }
    while (zr_array_count(bitmap->pages) < pages)
        add_page(bitmap);
    bitmap->count = count;
}

void bitmap2_find(const bitmap2_t *bitmap, int value, uint32_t *index) {
    *index = BITMAP2_NONE;
    check(bitmap);
    // An empty bitmap is answered here with BITMAP2_NONE, since bitmap2_find_from asserts that the
    // start lies below the count.
    if (bitmap->count != 0)
        bitmap2_find_from(bitmap, value, 0, index);
}

void bitmap2_find_from(const bitmap2_t *bitmap, int value, uint32_t start, uint32_t *index) {
    check(bitmap);
    *index = BITMAP2_NONE;
    if (start >= bitmap->count) {
        ZR_ASSERT_FAIL("Bit out of range. Start: %u Length: %u.\n", start, bitmap->count);
        return;
    }
    const uint32_t bits = page_bits(bitmap);
    for (uint32_t p = start / bits; p < zr_array_count(bitmap->pages); ++p) {
        const uint64_t first_bit = uint64_t(p) * bits;
        if (first_bit >= bitmap->count)
            break;
        // Only the first page is entered part way, and the last is cut at the count, so that a
        // search for 0 cannot return a spare bit past the end. For 100 bits in 32-bit pages and
        // start 40, it searches bits 8..32 of page 1, all of page 2 and bits 0..4 of page 3.
        const uint32_t from = p == start / bits ? start % bits : 0;
        const uint32_t in_page =
            static_cast<uint32_t>(std::min<uint64_t>(bits, bitmap->count - first_bit));
        ZR_ASSERT(from < in_page, "Unexpected underflow error.");
        uint32_t bit = 0;
        if (zr_bitmap_find(page(bitmap, p), value, from, in_page - from, &bit) != 0) {
            *index = static_cast<uint32_t>(first_bit + bit);
            return;
        }
    }
}
