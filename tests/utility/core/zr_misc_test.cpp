// Numeric helpers, hexadecimal, and the size and time texts, as tables.
#include "utility/core/zr_misc.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZrMisc, Arithmetic) {
    // The padding is what is missing to the next multiple: 10 needs 6 to reach 16. The third case
    // works although the multiple itself, 2 to the 32nd, does not fit in 32 bits.
    EXPECT_EQ(calcpad(10, 8), 6u);
    EXPECT_EQ(calcpad(16, 8), 0u);
    EXPECT_EQ(calcpad(0xFFFFFFFF, 16), 1u);
    EXPECT_EQ(misc_divide_round_up(7, 2), 4u);
    EXPECT_EQ(misc_divide_round_up64(1ull << 40, 3), 366503875926ull);
    EXPECT_EQ(misc_round_down(17, 8), 16u);
    EXPECT_EQ(misc_round_up(17, 8), 24u);
    EXPECT_EQ(misc_round_up(16, 8), 16u);
    EXPECT_EQ(misc_round_up64(1, 1ull << 40), 1ull << 40);
    // The range starts near the top of the 32-bit numbers and runs on through 0 to 5, so 1 is
    // inside and 100 is not. Both ends belong to the range.
    EXPECT_TRUE(misc_in_cyclic_range(1, 4294967290u, 5));
    EXPECT_FALSE(misc_in_cyclic_range(100, 4294967290u, 5));
    EXPECT_TRUE(misc_in_cyclic_range(5, 5, 5));
    EXPECT_TRUE(misc_in_cyclic_range64(0, UINT64_MAX, 0));
    // 48 is 3 times 16; neither 20 nor 100 is 3 times a power of two.
    EXPECT_TRUE(misc_is_power_of_two_multiple(3, 48, 24));
    EXPECT_FALSE(misc_is_power_of_two_multiple(3, 20, 24));
    EXPECT_FALSE(misc_is_power_of_two_multiple(3, 100, 9));
    EXPECT_DOUBLE_EQ(misc_log2(8.0), 3.0);

    struct row {
        uint32_t n, nearest;
    };
    // A tie goes to the larger prime: 9 is as far from 7 as from 11 and gives 11, and 4 gives 5. 0
    // and 1 come back unchanged though they are not prime. The last row has no prime above it
    // within 32 bits, so the search must settle for the one below.
    const row primes[] = {
        {8, 7}, {9, 11}, {0, 0}, {1, 1}, {4, 5}, {97, 97}, {4294967295u, 4294967291u}};
    for (const row &r : primes)
        EXPECT_EQ(misc_find_nearest_prime(r.n), r.nearest) << r.n;
    EXPECT_FALSE(misc_is_prime(9));
    EXPECT_TRUE(misc_is_prime(65537));

    zr_test::assert_capture capture;
    calcpad(5, 0);
    EXPECT_EQ(capture.only(), "misc.calcpad: Arg.");
    capture.clear();
    // The next multiple of 16 is 2 to the 32nd, which wraps to 0; a result below the input is what
    // gives the overflow away.
    misc_round_up(0xFFFFFFFF, 16);
    EXPECT_EQ(capture.only(), "Number smaller than expected.");
}

TEST(ZrMisc, Hexadecimal) {
    const uint8_t bytes[] = {0x0A, 0x1B, 0xFF};
    // There is room for the six digits and no terminator, so the text is compared by length.
    char text[6];
    misc_bintohex(bytes, 3, text, 6);
    EXPECT_EQ(std::string(text, 6), "0A1BFF");
    zr_rope_t *rope = zr_rope_create(nullptr);
    misc_bintohex_rope(bytes, 3, rope);
    EXPECT_STREQ(rope->text, "0A1BFF");
    zr_rope_destroy(rope);

    uint8_t out[4] = {};
    EXPECT_EQ(misc_hextobin_buffer("0a1B", 4, out, 4), nullptr);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    struct row {
        const char *text;
        uint32_t n, size;
        const char *failure;
    };
    // The third row is both odd in length and too long for its buffer, and the buffer is what gets
    // reported: that check comes first.
    const row rows[] = {
        {"abc", 3, 4, "Expecting an even number of hexadecimal digits."},
        {"abcd", 4, 1, "Output buffer too small."},
        {"abc", 3, 0, "Output buffer too small."},
        {"zz", 2, 4, "Value must consist only of hexadecimal digits."},
    };
    for (const row &r : rows)
        EXPECT_STREQ(misc_hextobin_buffer(r.text, r.n, out, r.size), r.failure) << r.text;

    zr_rope_t *bin = zr_rope_create(nullptr);
    EXPECT_EQ(misc_hextobin("00ff", 4, bin), nullptr);
    // The first byte is 0, so only the stored length tells how much the rope holds.
    EXPECT_EQ(bin->length, 2u);
    EXPECT_EQ(static_cast<uint8_t>(bin->text[1]), 0xFF);
    zr_test::assert_capture capture;
    // The rope still holds the two bytes from before, and the conversion demands an empty one.
    misc_hextobin("00", 2, bin);
    EXPECT_EQ(capture.only(), "misc_hextobin: Argument rope is not empty.");
    zr_rope_destroy(bin);
    capture.clear();
    misc_bintohex(bytes, 3, text, 5);
    EXPECT_EQ(capture.only(), "Output buffer too short.");
}

TEST(ZrMisc, SizeAndTimeTextsIn) {
    struct row {
        const char *text;
        uint64_t default_multiplier;
        const char *failure;
        uint64_t value;
    };
    // The default multiplier applies only to a number without a suffix: with 1024, 16 becomes
    // 16384 but 7b stays 7. 16384P is 2 to the 64th, one past the largest value, so 16383P is the
    // last that fits.
    const row sizes[] = {
        {"4kb", 1, nullptr, 4096},
        {"16", 1, nullptr, 16},
        {"16", 1024, nullptr, 16384},
        {"1P", 1, nullptr, 1ull << 50},
        {"16383P", 1, nullptr, 16383ull << 50},
        {"16384P", 1, "Size is too large after applying suffix.", 0},
        {"3MB", 1, nullptr, 3ull << 20},
        {"7b", 1024, nullptr, 7},
        {"K", 1, "Bad decimal constant.", 0},
        {"", 1, "Empty decimal constant.", 0},
        {"1.5G", 1, "Bad decimal constant.", 0},
        {"-1K", 1, "Bad decimal constant.", 0},
    };
    for (const row &r : sizes) {
        // Starting at 99 shows that a failure also writes the output, as 0.
        uint64_t out = 99;
        EXPECT_STREQ(misc_text_to_uint64_size(r.text, r.default_multiplier, &out), r.failure)
            << r.text;
        EXPECT_EQ(out, r.value) << r.text;
    }
    struct srow {
        const char *text;
        const char *failure;
        int64_t value;
    };
    // 8192P is 2 to the 63rd, just above the signed range, and -8193P lies just below it.
    const srow signed_sizes[] = {
        {"-2K", nullptr, -2048},
        {"8191P", nullptr, 8191ll << 50},
        {"8192P", "Size is too large after applying suffix.", 0},
        {"-8193P", "Size is too small after applying suffix.", 0},
    };
    for (const srow &r : signed_sizes) {
        int64_t out = 99;
        EXPECT_STREQ(misc_text_to_int64_size(r.text, &out), r.failure) << r.text;
        EXPECT_EQ(out, r.value) << r.text;
    }
    // Here M means minutes, not a size. The last row is the first whole number of days whose
    // seconds exceed 63 bits.
    const srow times[] = {
        {"2h", nullptr, 7200},
        {"90", nullptr, 90},
        {"3day", nullptr, 259200},
        {"5hrs", "Bad decimal constant.", 0},
        {"10sec", nullptr, 10},
        {"2min", nullptr, 120},
        {"2M", nullptr, 120},
        {"1hr", nullptr, 3600},
        {"-1d", nullptr, -86400},
        {"s", "Bad decimal constant.", 0},
        {"106751991167301d", "Time is too large after applying suffix.", 0},
    };
    for (const srow &r : times) {
        int64_t out = 99;
        EXPECT_STREQ(misc_text_to_time(r.text, &out), r.failure) << r.text;
        EXPECT_EQ(out, r.value) << r.text;
    }
    zr_rope_t *rope = zr_rope_create("15min");
    uint64_t multiplier = 0;
    misc_split_time_suffix(rope, &multiplier);
    EXPECT_STREQ(rope->text, "15");
    EXPECT_EQ(multiplier, 60u);
    zr_rope_destroy(rope);
}

TEST(ZrMisc, SizeAndTimeTextsOut) {
    struct row {
        uint64_t bytes;
        const char *text;
    };
    // A larger unit is used only from 10 of it upwards, and the rest is dropped: 10239 stays in
    // bytes, and one byte less than 1G shows as 1023M.
    const row sizes[] = {{10239, "10239 bytes"}, {10240, "10K"}, {1073741823, "1023M"},
                         {10485760, "10M"},      {0, "0 bytes"}, {10ull << 50, "10P"},
                         {UINT64_MAX, "16383P"}};
    char buffer[30];
    for (const row &r : sizes)
        EXPECT_STREQ(misc_size_to_text(r.bytes, buffer), r.text) << r.bytes;
    zr_rope_t *small = misc_size_to_rope(10239);
    EXPECT_STREQ(small->text, "10239");
    zr_rope_destroy(small);

    struct srow {
        int64_t value;
        const char *text;
    };
    // These texts lose nothing: a suffix appears only when the value divides evenly, so 1536 stays
    // as it is. The smallest value has no positive counterpart in 64 bits, yet must still print.
    const srow exact[] = {{3145728, "3M"}, {1536, "1536"},        {-2048, "-2K"},
                          {0, "0"},        {INT64_MIN, "-8192P"}, {1ll << 40, "1T"}};
    for (const srow &r : exact)
        EXPECT_STREQ(misc_int64_to_text(r.value, buffer), r.text) << r.value;
    EXPECT_STREQ(misc_uint64_to_text(3ull << 30, buffer), "3G");
    EXPECT_STREQ(misc_uint64_to_text(1025, buffer), "1025");
    const srow times[] = {{7200, "2h"}, {90, "90s"}, {0, "0s"}, {172800, "2d"}, {120, "2m"}};
    for (const srow &r : times)
        EXPECT_STREQ(misc_time_to_text(r.value, buffer), r.text) << r.value;
    // Without a buffer there is no text to return, so the result is null.
    EXPECT_EQ(misc_time_to_text(5, nullptr), nullptr);
}

} // namespace
