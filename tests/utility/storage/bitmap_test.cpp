// Uncompressed bitmaps: the byte image most significant bit first, test-and-set, searches that
// leave the index alone when nothing is found, and counts.
#include "utility/storage/bitmap.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(Bitmap, BytesBitsSearchesAndCounts) {
    bitmap_t b;
    bitmap_initialise(&b, 9);
    ASSERT_EQ(zr_rope_length(&b.content), 2u);
    EXPECT_EQ(bitmap_set(&b, 8), 1u);
    const auto *bytes = reinterpret_cast<const uint8_t *>(zr_rope_text(&b.content));
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bitmap_test_and_set(&b, 8), 1u);
    EXPECT_EQ(bitmap_test_and_set(&b, 5), 0u);
    EXPECT_EQ(bitmap_get(&b, 5), 1u);
    EXPECT_EQ(bitmap_count(&b), 2u);
    EXPECT_EQ(bitmap_count_range(&b, 0, 7), 1u);

    struct row {
        uint32_t value, first, last;
        uint32_t index, answer;
    };
    const row rows[] = {
        {1, 0, 7, 5, 1},  // found
        {1, 0, 4, 99, 0}, // not found: the index stays, the answer is bit 4
        {0, 5, 5, 99, 1}, // not found: bit 5 is set
        {0, 5, 8, 6, 0},  // the first clear bit from 5
    };
    for (const row &r : rows) {
        uint32_t index = 99;
        EXPECT_EQ(bitmap_find(&b, r.value, r.first, r.last, &index), r.answer) << r.first;
        EXPECT_EQ(index, r.index) << r.first;
    }
    bitmap_finalise(&b);
    EXPECT_EQ(b.head_guard, BITMAP_HEAD_DEAD);

    bitmap_t *empty = bitmap_create(0);
    EXPECT_EQ(bitmap_count(empty), 0u);
    EXPECT_EQ(zr_rope_length(&empty->content), 0u);
    bitmap_destroy(empty);
}

TEST(Bitmap, BitsOutOfRangeAreAssertions) {
    zr_test::assert_capture asserts;
    bitmap_t *b = bitmap_create(8);
    bitmap_get(b, 8);
    EXPECT_EQ(asserts.only(), "Bit out of range.");
    asserts.clear();
    bitmap_set(b, 9);
    EXPECT_EQ(asserts.only(), "Bit out of range. Attempt to set bit 9 of 8.");
    bitmap_destroy(b);
}

} // namespace
