// Bitmaps: the byte image most significant bit first, test-and-set, searches that leave the
// index alone when nothing is found, and counts, uncompressed and under each compression method.
#include "utility/storage/bitmap.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/storage/zr_bitmap_compress.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace {

// The steps share one bitmap and build on one another: the set leaves bit 8, the test-and-set adds
// bit 5, and the counts and searches below depend on just those two bits being set.
TEST(Bitmap, BytesBitsSearchesAndCounts) {
    bitmap_t b;
    // Nine bits round up to two bytes, so bit 8 is alone in the second byte, at its most
    // significant end: 0x80.
    bitmap_initialise(&b, 9);
    ASSERT_EQ(zr_rope_length(&b.content), 2u);
    EXPECT_EQ(bitmap_set(&b, 8), 1u);
    const auto *bytes = reinterpret_cast<const uint8_t *>(zr_rope_text(&b.content));
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bitmap_test_and_set(&b, 8), 1u);
    EXPECT_EQ(bitmap_test_and_set(&b, 5), 0u);
    EXPECT_EQ(bitmap_get(&b, 5), 1u);
    // Both ends of a range count: 0 to 7 holds bit 5 but not bit 8, hence 1 against 2 for the
    // whole bitmap.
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
        // Set afresh for each row, so that a 99 in the table proves the search did not write the
        // index.
        uint32_t index = 99;
        EXPECT_EQ(bitmap_find(&b, r.value, r.first, r.last, &index), r.answer) << r.first;
        EXPECT_EQ(index, r.index) << r.first;
    }
    // This bitmap lives on the stack, so its guard can still be read after finalising; one from
    // bitmap_create goes through bitmap_destroy instead.
    bitmap_finalise(&b);
    EXPECT_EQ(b.head_guard, BITMAP_HEAD_DEAD);

    bitmap_t *empty = bitmap_create(0);
    EXPECT_EQ(bitmap_count(empty), 0u);
    EXPECT_EQ(zr_rope_length(&empty->content), 0u);
    bitmap_destroy(empty);
}

TEST(Bitmap, BitsOutOfRangeAreAssertions) {
    zr_test::assert_capture asserts;
    // Valid bits are 0 to 7, so the read of bit 8 tries the first one past the end.
    bitmap_t *b = bitmap_create(8);
    bitmap_get(b, 8);
    EXPECT_EQ(asserts.only(), "Bit out of range.");
    asserts.clear();
    bitmap_set(b, 9);
    EXPECT_EQ(asserts.only(), "Bit out of range. Attempt to set bit 9 of 8.");
    bitmap_destroy(b);
}

// Sets, test-and-sets, finds and counts on a compressed bitmap follow a plain model of its bits,
// also where the coder has to rework its stream as the bitmap fills.
TEST(Bitmap, CompressedBitmapsBehaveAsTheirBits) {
    for (uint32_t method : {BITMAP_METHOD_RLC, BITMAP_METHOD_MERROW, BITMAP_METHOD_NULL}) {
        SCOPED_TRACE(zr_bitmap_compress_name(method));
        // A fixed seed for each method makes a failure repeatable. Every draw below comes from
        // this one stream, so adding or reordering a draw changes all the operations after it.
        std::mt19937 random(47 + method);
        const uint32_t bits = 1500 + method * 7; // not a whole number of bytes
        // One byte a bit, holding 0 or 1, so that entries compare directly with the bitmap's
        // answers and add up to counts.
        std::vector<uint8_t> model(bits, 0);
        bitmap_t b;
        bitmap_initialise(&b, bits);
        // Draws may repeat, so at most 12 bits are set: sparse enough for the compression below to
        // have to succeed.
        for (int i = 0; i < 12; ++i) {
            uint32_t bit = random() % bits;
            bitmap_set(&b, bit);
            model[bit] = 1;
        }
        ASSERT_EQ(bitmap_compress(&b, method), 1u);
        ASSERT_EQ(b.method, method);
        // The bound is the uncompressed size rounded up to bytes, for example 189 for 1507 bits;
        // the null method is not asked to get below it.
        if (method != BITMAP_METHOD_NULL) {
            EXPECT_LT(zr_rope_length(&b.content), (bits + 7) / 8);
        }
        for (int step = 0; step < 400; ++step) {
            const uint32_t bit = random() % bits;
            switch (random() % 4) {
            case 0:
                // The set answers 1 whether or not the bit was set already, unlike the
                // test-and-set, which answers the old value and so is compared before the model
                // changes.
                EXPECT_EQ(bitmap_set(&b, bit), 1u);
                model[bit] = 1;
                break;
            case 1:
                ASSERT_EQ(bitmap_test_and_set(&b, bit), model[bit]) << step;
                model[bit] = 1;
                break;
            case 2: {
                // The last bit is included in the range. As bit is below bits, the divisor is at
                // least 1 and last stays at or below bits - 1; starting from the final bit gives a
                // range of one.
                const uint32_t last = bit + random() % (bits - bit);
                const uint32_t value = random() % 2;
                // Both start from the same impossible index, so a search that finds nothing must
                // leave got untouched to match want.
                uint32_t want = UINT32_MAX, got = UINT32_MAX;
                for (uint32_t i = bit; i <= last && want == UINT32_MAX; ++i)
                    if (model[i] == value)
                        want = i;
                const uint32_t answer = bitmap_find(&b, value, bit, last, &got);
                ASSERT_EQ(got, want) << step;
                // When nothing is found, every bit in the range is the opposite of value, the last
                // one included, so the answer differs from value exactly when the search failed.
                ASSERT_EQ(answer, want == UINT32_MAX ? model[last] : value) << step;
                break;
            }
            default: {
                const uint32_t last = bit + random() % (bits - bit);
                uint32_t want = 0;
                for (uint32_t i = bit; i <= last; ++i)
                    want += model[i];
                ASSERT_EQ(bitmap_count_range(&b, bit, last), want) << step;
            }
            }
        }
        // The random steps look at only some of the bits; this pass reads each one, so a neighbour
        // damaged by a rework of the stream shows up too.
        uint32_t all = 0;
        for (uint32_t i = 0; i < bits; ++i) {
            ASSERT_EQ(bitmap_get(&b, i), model[i]) << i;
            all += model[i];
        }
        EXPECT_EQ(bitmap_count(&b), all);
        EXPECT_EQ(bitmap_memory_size(&b), zr_rope_length(&b.content) + sizeof(bitmap_t));
        bitmap_finalise(&b);
    }
}

// A method that cannot compress into the bitmap's own length leaves it uncompressed and as it was;
// compression happens once.
TEST(Bitmap, CompressionThatDoesNotFitChangesNothingAndHappensOnce) {
    zr_test::assert_capture asserts;
    struct row {
        uint32_t method;
        uint32_t bits;
        uint32_t every; // every n-th bit set
    };
    const row rows[] = {
        {BITMAP_METHOD_RLC, 64, 1},     // all set: two count bytes a bit
        {BITMAP_METHOD_RLC, 800, 3},    // a count byte for every three bits
        {BITMAP_METHOD_MERROW, 64, 1},  // too dense for any parameter
        {BITMAP_METHOD_MERROW, 800, 2}, // no gain
    };
    for (const row &r : rows) {
        bitmap_t b;
        bitmap_initialise(&b, r.bits);
        for (uint32_t i = 0; i < r.bits; i += r.every)
            bitmap_set(&b, i);
        // A copy, taken with an explicit length because the image may contain zero bytes, to
        // compare with the content after the failed attempt.
        std::string before(zr_rope_text(&b.content), zr_rope_length(&b.content));
        EXPECT_EQ(bitmap_compress(&b, r.method), 0u) << r.method << " " << r.every;
        EXPECT_EQ(b.method, BITMAP_METHOD_NULL);
        EXPECT_EQ(std::string(zr_rope_text(&b.content), zr_rope_length(&b.content)), before);
        bitmap_finalise(&b);
    }
    // Not fitting is an ordinary answer of 0, not an assertion. This has to be checked before the
    // second compression below, which does raise one.
    EXPECT_EQ(asserts.count(), 0u);

    bitmap_t *b = bitmap_create(100);
    bitmap_set(b, 3);
    ASSERT_EQ(bitmap_compress(b, BITMAP_METHOD_RLC), 1u);
    // The refusal must leave the first coding in place: the method is still RLC and bit 3 still
    // reads as set.
    EXPECT_EQ(bitmap_compress(b, BITMAP_METHOD_MERROW), 0u);
    EXPECT_EQ(asserts.only(), "Bitmap is already compressed.");
    EXPECT_EQ(b->method, BITMAP_METHOD_RLC);
    EXPECT_EQ(bitmap_get(b, 3), 1u);
    bitmap_destroy(b);

    // An empty bitmap has nothing to gain, yet the null method answers 1 for it rather than
    // reporting a failure.
    bitmap_t *empty = bitmap_create(0);
    EXPECT_EQ(bitmap_compress(empty, BITMAP_METHOD_NULL), 1u);
    EXPECT_EQ(bitmap_count(empty), 0u);
    bitmap_destroy(empty);
}

TEST(BitmapCompress, NamesAndMisuse) {
    const std::pair<uint32_t, const char *> names[] = {
        {1, "RLC"}, {2, "Merrow"}, {3, "Null"}, {0, "None"}, {4, "None"}, {UINT32_MAX, "None"}};
    for (const auto &[method, name] : names)
        EXPECT_STREQ(zr_bitmap_compress_name(method), name) << method;

    zr_test::assert_capture asserts;
    // 0x10 is 0001 0000, so with the most significant bit first only bit 3 is set.
    uint8_t bytes[8] = {0x10};
    uint32_t length = 99;
    zr_rope_t content;
    zr_rope_initialise_bytes(&content, bytes, 1);
    struct row {
        std::function<uint32_t()> call;
        const char *message;
    };
    // The calls are stored and run in the loop, so each assertion is caught under its own row.
    // Each compress row breaks one rule only: in the overlap row bytes 0 to 3 and 2 to 5 share two
    // bytes, while the row with method 7 has valid, separate buffers.
    const row rows[] = {
        {[&] { return compress_bitmap_compress(3, nullptr, 1, bytes, 1, &length); },
         "compress_bitmap_compress: Pointers are NULL."},
        {[&] { return compress_bitmap_compress(3, bytes, 4, bytes + 2, 4, &length); },
         "compress_bitmap_compress: Compress and decompress buffers overlap."},
        {[&] { return compress_bitmap_compress(7, bytes, 1, bytes + 4, 4, &length); },
         "compress_bitmap_compress: Not a bitmap compression function"},
        {[&] { return zr_bitmap_compress_get_bit(0, &content, 3); },
         "Unknown bitmap compression function."},
        {[&] { return zr_bitmap_compress_set(9, &content, 3); },
         "Unknown bitmap compression function."},
        {[&] { return zr_bitmap_compress_set_bit(9, &content, 3); },
         "zr_bitmap_compress_set_bit: Unknown bitmap compression function."},
    };
    for (const row &r : rows) {
        asserts.clear();
        EXPECT_EQ(r.call(), 0u) << r.message;
        EXPECT_EQ(asserts.only(), r.message);
    }
    // Null: the set answers 1, the test-and-set the old value.
    EXPECT_EQ(zr_bitmap_compress_set(3, &content, 3), 1u);
    // Bit 3 was set from the start, so its old value is 1. Bit 0 was clear, so the next call
    // answers 0 and sets it, turning 0x10 into 0x90, which the last read confirms.
    EXPECT_EQ(zr_bitmap_compress_set_bit(3, &content, 3), 1u);
    EXPECT_EQ(zr_bitmap_compress_set_bit(3, &content, 0), 0u);
    EXPECT_EQ(zr_bitmap_compress_get_bit(3, &content, 0), 1u);
    zr_rope_finalise(&content);
}

} // namespace
