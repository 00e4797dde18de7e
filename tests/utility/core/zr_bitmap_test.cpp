// Memory bitmaps against a std::vector<bool> model under a long random run, the byte image, the
// padding invariant, and the 64-bit bit helpers.
#include "utility/core/zr_bitmap.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Runs bitmaps and simple models side by side and checks after each random step that they agree
// and that the unused bits of the last word are zero. Fixed cases come first and pin down the two
// bit orders: words count from the low bit, while the byte image counts from the high bit. The
// zero padding is what lets whole words be counted and compared without masking, so it is checked
// after operations that could spill past the bit count.
void expect_padding_clear(const zr_memory_bitmap_t *b) {
    const uint32_t *w = zr_bitmap_words(b);
    for (uint32_t bit = b->bit_count; bit < b->word_bytes * 8; ++bit)
        ASSERT_EQ((w[bit / 32] >> (bit % 32)) & 1, 0u) << bit;
}

TEST(ZrBitmap, SizesPaddingAndRanges) {
    zr_memory_bitmap_t *b = zr_bitmap_create(33);
    // 33 bits need two 32-bit words, so 8 bytes of storage, but only 5 bytes in the image.
    EXPECT_EQ(b->word_bytes, 8u);
    EXPECT_EQ(zr_bitmap_byte_size(b), 5u);
    zr_bitmap_set_all(b);
    EXPECT_EQ(zr_bitmap_count(b), 33u);
    expect_padding_clear(b);
    zr_bitmap_destroy(b);

    b = zr_bitmap_create(64);
    // Bits 30 to 34 straddle two words: 30 and 31 are the top bits of the first, and 32 to 34 are
    // the low three of the second.
    zr_bitmap_set_range(b, 30, 5);
    EXPECT_EQ(zr_bitmap_words(b)[0], 0xC0000000u);
    EXPECT_EQ(zr_bitmap_words(b)[1], 0x7u);
    zr_bitmap_clear_all(b);
    // Fills both words completely, the case where a mask built by shifting would need a shift by
    // the full word width.
    zr_bitmap_set_range(b, 0, 64);
    EXPECT_EQ(zr_bitmap_words(b)[0], 0xFFFFFFFFu);
    EXPECT_EQ(zr_bitmap_words(b)[1], 0xFFFFFFFFu);

    zr_test::assert_capture capture;
    struct row {
        void (*call)(zr_memory_bitmap_t *);
        const char *message;
    };
    // The first bit must lie in the bitmap even for an empty range, so 64 with count 0 is refused.
    // Clearing 5 bits from 60 would end at 65. The image of 64 bits takes 8 bytes, so a buffer
    // size of 9 does not match.
    const row rows[] = {
        {[](zr_memory_bitmap_t *x) { zr_bitmap_set_range(x, 64, 0); }, "First bit not in bitmap."},
        {[](zr_memory_bitmap_t *x) { zr_bitmap_clear_range(x, 60, 5); }, "Last bit not in bitmap."},
        {[](zr_memory_bitmap_t *x) { zr_bitmap_test(x, 64); }, "Tested bit not in bitmap."},
        {[](zr_memory_bitmap_t *x) { zr_bitmap_set(x, 64); }, "Set bit not in bitmap."},
        {[](zr_memory_bitmap_t *x) { zr_bitmap_clear(x, 99); }, "Cleared bit not in bitmap."},
        {[](zr_memory_bitmap_t *x) { zr_bitmap_find(x, 1, 0, 1, nullptr); }, "p_bit is NULL."},
        {[](zr_memory_bitmap_t *x) { zr_bitmap_find_run(x, 1, 1, nullptr); },
         "p_first_bit is NULL."},
        {[](zr_memory_bitmap_t *x) {
             uint8_t bytes[9];
             zr_bitmap_to_bytes(x, bytes, 9);
         },
         "Bitmap size mismatch."},
    };
    for (const row &r : rows) {
        capture.clear();
        r.call(b);
        EXPECT_EQ(capture.only(), r.message);
    }
    // All bits were set before the table ran, so a refused clear that still touched a bit would
    // lower this count.
    EXPECT_EQ(zr_bitmap_count(b), 64u);
    zr_bitmap_destroy(b);

    // With no bits at all, the searches answer "not found" for a start of 0.
    zr_memory_bitmap_t *none = zr_bitmap_create(0);
    uint32_t bit = 0;
    EXPECT_EQ(zr_bitmap_find_first(none, 0, &bit), 0);
    EXPECT_EQ(zr_bitmap_find_run(none, 0, 1, &bit), 0);
    EXPECT_EQ(zr_bitmap_count(none), 0u);
    zr_bitmap_destroy(none);
}

TEST(ZrBitmap, SearchesAndSpans) {
    // With bits 1 and 4 set, the clear runs are 0, 2 to 3 and 5 to 7. A run of three is therefore
    // first found at 5, and there is none of four.
    zr_memory_bitmap_t *b = zr_bitmap_create(8);
    zr_bitmap_set(b, 1);
    zr_bitmap_set(b, 4);
    uint32_t first = 0, span = 0;
    EXPECT_EQ(zr_bitmap_find_run(b, 0, 3, &first), 1);
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(zr_bitmap_find_run(b, 0, 4, &first), 0);
    EXPECT_EQ(zr_bitmap_find_run(b, 1, 1, &first), 1);
    EXPECT_EQ(first, 1u);
    zr_bitmap_destroy(b);

    b = zr_bitmap_create(20);
    zr_bitmap_set(b, 3);
    zr_bitmap_set(b, 10);
    // The span runs from the first set bit to the last, both included: 10 - 3 + 1 = 8. With no bit
    // set the result is 0.
    EXPECT_EQ(zr_bitmap_find_span(b, &first, &span), 1);
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(span, 8u);
    zr_bitmap_clear_all(b);
    EXPECT_EQ(zr_bitmap_find_span(b, &first, &span), 0);
    zr_bitmap_destroy(b);
}

TEST(ZrBitmap, ByteImageOrAndResize) {
    zr_memory_bitmap_t *b = zr_bitmap_create(16);
    uint8_t bytes[2];
    // Bit 0 is the top bit of the first image byte, hence 0x80. Bit 9 is the second bit of the
    // second byte, hence 0x40.
    zr_bitmap_set(b, 0);
    zr_bitmap_to_bytes(b, bytes, 2);
    EXPECT_EQ(bytes[0], 0x80);
    zr_bitmap_clear(b, 0);
    zr_bitmap_set(b, 9);
    zr_bitmap_to_bytes(b, bytes, 2);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x40);
    zr_bitmap_destroy(b);

    // An image from a file with bits past the count set: they are not taken in, whether they
    // lie in the bytes converted eight at a time or in the last few.
    zr_memory_bitmap_t *odd = zr_bitmap_create(12);
    // Of the second byte only the upper four bits, 8 to 11, belong to a bitmap of 12, so 4 of the
    // 8 ones are taken.
    const uint8_t image[2] = {0x00, 0xFF};
    zr_bitmap_from_bytes(odd, image, 2);
    EXPECT_EQ(zr_bitmap_count(odd), 4u);
    expect_padding_clear(odd);
    zr_bitmap_destroy(odd);
    // 60 bits fill 8 image bytes with 4 bits over, and 100 bits take 13 bytes, which is eight and
    // a rest of five.
    for (uint32_t bits : {60u, 100u}) {
        zr_memory_bitmap_t *full = zr_bitmap_create(bits);
        std::vector<uint8_t> ones(zr_bitmap_byte_size(full), 0xFF);
        zr_bitmap_from_bytes(full, ones.data(), static_cast<uint32_t>(ones.size()));
        EXPECT_EQ(zr_bitmap_count(full), bits);
        expect_padding_clear(full);
        zr_bitmap_destroy(full);
    }

    zr_memory_bitmap_t *first = zr_bitmap_create(40);
    zr_memory_bitmap_t *second = zr_bitmap_create(64);
    zr_bitmap_set_all(second);
    // The source is longer than the destination, so bits 40 to 63 have to be dropped and not
    // stored as padding.
    zr_bitmap_or(first, second);
    EXPECT_EQ(zr_bitmap_count(first), 40u);
    expect_padding_clear(first);

    zr_memory_bitmap_t *twenty = zr_bitmap_create(20);
    zr_bitmap_set_all(twenty);
    // Growing keeps the 20 set bits in place and adds clear ones. Shrinking to 10 below must also
    // clear what lies past the new end.
    zr_memory_bitmap_t *forty = zr_bitmap_resize_copy(twenty, 40);
    EXPECT_EQ(zr_bitmap_count(forty), 20u);
    EXPECT_EQ(zr_bitmap_count_range(forty, 0, 20), 20u);
    expect_padding_clear(forty);
    zr_memory_bitmap_t *ten = zr_bitmap_resize_copy(twenty, 10);
    EXPECT_EQ(zr_bitmap_count(ten), 10u);
    expect_padding_clear(ten);
    // The destination comes first, and the sizes must match: 40 bits into 10 gives 0. The copy
    // that follows replaces the 20 set bits of forty with the 40 of first.
    EXPECT_EQ(zr_bitmap_copy_into(ten, forty), 0);
    EXPECT_EQ(zr_bitmap_copy_into(forty, first), 1);
    EXPECT_EQ(zr_bitmap_count(forty), 40u);
    for (zr_memory_bitmap_t *x : {first, second, twenty, forty, ten})
        zr_bitmap_destroy(x);
}

TEST(ZrBitmap, LongRandomRunAgainstVectorOfBool) {
    std::mt19937 random(77);
    // The sizes lie on and around the 32-bit word border, where range masks and padding are
    // easiest to get wrong.
    for (uint32_t bits : {1u, 31u, 32u, 33u, 100u, 257u}) {
        zr_memory_bitmap_t *b = zr_bitmap_create(bits);
        std::vector<bool> model(bits);
        for (int step = 0; step < 4000; ++step) {
            uint32_t first = static_cast<uint32_t>(random() % bits);
            // The range never passes the end but may be empty, so zero counts are exercised too.
            uint32_t count = static_cast<uint32_t>(random() % (bits - first + 1));
            bool value = random() % 2;
            switch (random() % 8) {
            case 0:
                zr_bitmap_set(b, first);
                model[first] = true;
                break;
            case 1:
                zr_bitmap_clear(b, first);
                model[first] = false;
                break;
            case 2:
                // The result is the bit as it was before the call, so it is compared before the
                // model is updated.
                ASSERT_EQ(zr_bitmap_test_and_set(b, first), model[first]);
                model[first] = true;
                break;
            case 3:
                if (value)
                    zr_bitmap_set_range(b, first, count);
                else
                    zr_bitmap_clear_range(b, first, count);
                for (uint32_t i = first; i < first + count; ++i)
                    model[i] = value;
                break;
            case 4: {
                uint32_t expected = 0;
                for (uint32_t i = first; i < first + count; ++i)
                    expected += model[i];
                ASSERT_EQ(zr_bitmap_count_range(b, first, count), expected);
                break;
            }
            case 5: {
                // The end of the range stands for "not found", since no bit inside the range can
                // have that index.
                uint32_t found = 0, want = first + count;
                for (uint32_t i = first; i < first + count && want == first + count; ++i)
                    if (model[i] == value)
                        want = i;
                int ok = zr_bitmap_find(b, value, first, count, &found);
                ASSERT_EQ(ok, want < first + count ? 1 : 0);
                if (ok) {
                    ASSERT_EQ(found, want);
                }
                break;
            }
            case 6: {
                // A run of 1 to 6 equal bits is looked for, with bits as the "not found" mark. The
                // scan sees the end of a run first and steps back: a run of 3 ending at bit 7
                // starts at 7 + 1 - 3 = 5.
                uint32_t n = 1 + static_cast<uint32_t>(random() % 6), want = bits, run = 0;
                for (uint32_t i = 0; i < bits && want == bits; ++i) {
                    run = model[i] == value ? run + 1 : 0;
                    if (run == n)
                        want = i + 1 - n;
                }
                uint32_t found = 0;
                int ok = zr_bitmap_find_run(b, value, n, &found);
                ASSERT_EQ(ok, want < bits ? 1 : 0) << n;
                if (ok) {
                    ASSERT_EQ(found, want);
                }
                break;
            }
            default: {
                uint32_t found = 0, want = bits;
                // Counting i down from bits to 1 and using i - 1 keeps the unsigned index from
                // wrapping below zero.
                for (uint32_t i = bits; i > 0 && want == bits; --i)
                    if (model[i - 1] == value)
                        want = i - 1;
                int ok = zr_bitmap_find_last(b, value, &found);
                ASSERT_EQ(ok, want < bits ? 1 : 0);
                if (ok) {
                    ASSERT_EQ(found, want);
                }
            }
            }
            uint32_t total = 0;
            for (bool v : model)
                total += v;
            ASSERT_EQ(zr_bitmap_count(b), total);
            // Checked after each step, so a stray padding bit is caught at the operation that set
            // it.
            expect_padding_clear(b);
        }
        std::vector<uint8_t> bytes(zr_bitmap_byte_size(b));
        zr_bitmap_to_bytes(b, bytes.data(), static_cast<uint32_t>(bytes.size()));
        for (uint32_t i = 0; i < bits; ++i)
            ASSERT_EQ((bytes[i / 8] >> (7 - i % 8)) & 1, model[i] ? 1 : 0);
        zr_memory_bitmap_t *back = zr_bitmap_create(bits);
        zr_bitmap_from_bytes(back, bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Compares whole words, padding included, so the round trip must leave the unused bits
        // clear as well.
        ASSERT_EQ(memcmp(zr_bitmap_words(back), zr_bitmap_words(b), b->word_bytes), 0);
        zr_bitmap_destroy(back);
        zr_bitmap_destroy(b);
    }
}

TEST(ZrBit, ShiftLowBitsAndCount) {
    struct row {
        uint64_t value;
        uint32_t n;
        uint64_t expected;
    };
    // Bits 0 to n move up by one: bit 0 becomes 0, the old bit n drops out and the bits above n
    // stay. For 0b1011 and n = 2 the low three bits 011 become 110 under the untouched top bit,
    // giving 0b1110. With n = 63 it is a plain shift of the whole word.
    const row rows[] = {{0b1011, 2, 0b1110},
                        {0b1011, 0, 0b1010},
                        {~0ull, 63, ~0ull - 1},
                        {1ull << 63, 63, 0},
                        {0x8000000000000001ull, 62, 0x8000000000000002ull}};
    for (const row &r : rows)
        EXPECT_EQ(zr_bit_shift_low_bits(r.value, r.n), r.expected) << r.value << " " << r.n;
    zr_test::assert_capture capture;
    // 63 is the highest bit of the word, so 64 is the first value to be refused.
    zr_bit_shift_low_bits(1, 64);
    EXPECT_EQ(capture.only(), "Bit is out of range.");
    std::mt19937_64 random(5);
    for (int i = 0; i < 100; ++i) {
        uint64_t v = random();
        EXPECT_EQ(zr_bit_count64(v), static_cast<uint32_t>(__builtin_popcountll(v)));
    }
    // Random words practically never hit the two extremes, so they are checked by hand.
    EXPECT_EQ(zr_bit_count64(0), 0u);
    EXPECT_EQ(zr_bit_count64(~0ull), 64u);
}

} // namespace
