// Strings: comparisons under the case words, list membership, in-place edits, splitting, and the
// decimal conversions at their limits.
#include "utility/core/zr_string.h"

#include "utility/core/zr_mem.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the string helpers with tables of inputs and expected results, and with single calls
// where one case is enough. Comparisons take a case word as their last argument, and the in-place
// edits need a writable array. The decimal parsers return NULL on success or one of a few shared
// failure texts, and leave the output alone on failure. Pieces from a split belong to the caller,
// who frees each one before the array.
TEST(ZrString, CompareAndTests) {
    struct row {
        const char *a, *b;
        uint32_t case_word;
        int expected;
    };
    // Results are exactly -1, 0 or 1. The two modes order bytes above 127 differently:
    // case-sensitive, 0xE9 counts as signed, -23, and sorts below 'A' (65); case-insensitive, it
    // counts as 233 and sorts above.
    const row rows[] = {
        {"abc", "ABD", ZR_CASE_INSENSITIVE, -1},  {"a", "B", ZR_CASE_SENSITIVE, 1},
        {"\xe9", "A", ZR_CASE_SENSITIVE, -1},     {"\xe9", "A", ZR_CASE_INSENSITIVE, 1},
        {"ab", "abc", ZR_CASE_SENSITIVE, -1},     {"abc", "ab", ZR_CASE_SENSITIVE, 1},
        {"Same", "sAME", ZR_CASE_INSENSITIVE, 0}, {"", "", ZR_CASE_SENSITIVE, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(zr_string_compare(r.a, r.b, r.case_word), r.expected) << r.a << "|" << r.b;

    EXPECT_TRUE(zr_string_equal("Hello", "hELLO", ZR_CASE_INSENSITIVE));
    EXPECT_FALSE(zr_string_equal("Hello", "hELLO", ZR_CASE_SENSITIVE));
    EXPECT_FALSE(zr_string_equal("Hell", "Hello", ZR_CASE_INSENSITIVE));
    // The prefix or suffix comes first and the text second. An empty prefix fits any text, and one
    // longer than the text does not match.
    EXPECT_TRUE(zr_string_is_prefix("", "x", ZR_CASE_SENSITIVE));
    EXPECT_TRUE(zr_string_is_prefix("VN", "vnip", ZR_CASE_INSENSITIVE));
    EXPECT_FALSE(zr_string_is_prefix("vnipx", "vnip", ZR_CASE_INSENSITIVE));
    EXPECT_TRUE(zr_string_is_suffix(".LOG", "file.log", ZR_CASE_INSENSITIVE));
    EXPECT_FALSE(zr_string_is_suffix(".LOG", "file.log", ZR_CASE_SENSITIVE));
    EXPECT_TRUE(zr_string_consists_of("", "abc"));
    EXPECT_TRUE(zr_string_consists_of("cab", "abc"));
    EXPECT_FALSE(zr_string_consists_of("cabd", "abc"));
    EXPECT_FALSE(zr_string_is_printable("tab\there"));
    EXPECT_EQ(zr_string_count_char("a,b,,c", ','), 3u);
    EXPECT_EQ(zr_string_skip_space(" \t\r\nx"), 4u);
    // All three calls give 3 for different reasons: the '=' stands there, a space stands there,
    // and the text ends there. Not found therefore means the length, not -1.
    EXPECT_EQ(zr_string_find_char_or_space("key=value", '='), 3u);
    EXPECT_EQ(zr_string_find_char_or_space("key value", '='), 3u);
    EXPECT_EQ(zr_string_find_char_or_space("key", '='), 3u);

    zr_test::assert_capture capture;
    EXPECT_EQ(zr_string_compare("a", "A", 12345), 1); // then case-sensitive
    EXPECT_EQ(capture.only(), "Invalid case sensitivity argument.");
    capture.clear();
    zr_string_length(nullptr);
    EXPECT_EQ(capture.only(), "NULL string!");
}

TEST(ZrString, ListContainsIgnoresSpacesAndEmptyItems) {
    zr_rope_t *list = zr_rope_create(", Normal ,,  Analysis  ,");
    EXPECT_TRUE(zr_string_list_contains(list, "analysis", ZR_CASE_INSENSITIVE));
    EXPECT_FALSE(zr_string_list_contains(list, "analysis", ZR_CASE_SENSITIVE));
    EXPECT_TRUE(zr_string_list_contains(list, "Normal", ZR_CASE_SENSITIVE));
    // The list has empty items between its commas, but an empty name must not match them.
    EXPECT_FALSE(zr_string_list_contains(list, "", ZR_CASE_SENSITIVE));
    zr_rope_destroy(list);
}

TEST(ZrString, InPlaceEdits) {
    char text[] = "one\r\n\ntwo\rthree\n";
    // A run of line breaks becomes one mark, so "\r\n\n" shrinks to a single '|' and 16 characters
    // become 14. The result points at the new terminating NUL.
    char *end = zr_string_fold_newlines(text, '|');
    EXPECT_STREQ(text, "one|two|three|");
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(end - text, 14);
    char padded[] = " \t x y \t ";
    zr_string_strip_leading_blanks(padded);
    zr_string_strip_trailing_blanks(padded);
    EXPECT_STREQ(padded, "x y");
    // '{' and '}' lie 32 above '[' and ']', the same distance as between the letter cases, so they
    // would change if the conversion touched more than letters.
    char mixed[] = "MiXeD{}";
    zr_string_to_lower(mixed);
    EXPECT_STREQ(mixed, "mixed{}");
    zr_string_to_upper(mixed);
    EXPECT_STREQ(mixed, "MIXED{}");
    char path[] = "a/b/c";
    EXPECT_EQ(*zr_string_replace_char(path, '/', '\\'), '\0');
    EXPECT_STREQ(path, "a\\b\\c");
    zr_string_remove_char(path, '\\');
    EXPECT_STREQ(path, "abc");
}

TEST(ZrString, SplitKeepsOnlyNonEmptyPieces) {
    zr_array_t *pieces = zr_string_split(",a,,bc,", ',');
    ASSERT_EQ(zr_array_count(pieces), 2u);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < zr_array_count(pieces); ++i) {
        // The array stores char pointers and zr_array_get returns the address of an element, hence
        // the extra dereference. Each piece is its own allocation, copied here before it is freed.
        char *piece = *static_cast<char **>(zr_array_get(pieces, i));
        got.push_back(piece);
        zr_mem_free(piece);
    }
    zr_array_destroy(pieces);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bc"}));
}

TEST(ZrString, DecimalConversionsAtTheirLimits) {
    struct row {
        const char *text;
        const char *failure; // NULL for success
        uint64_t value;
    };
    // Unsigned parsing takes digits only, so signs and spaces fail while leading zeros pass.
    // "9999999999" catches a weak overflow test: in 32 bits, 999999999 * 10 + 9 wraps to
    // 1410065407, which is still larger than the value before that digit.
    const row u32_rows[] = {
        {"4294967295", nullptr, 4294967295u},
        {"0", nullptr, 0},
        {"007", nullptr, 7},
        {"4294967296", zr_string_decimal_too_large, 0},
        {"9999999999", zr_string_decimal_too_large, 0},
        {"", zr_string_empty_decimal, 0},
        {" 1", zr_string_bad_decimal, 0},
        {"-1", zr_string_bad_decimal, 0},
        {"+1", zr_string_bad_decimal, 0},
        {"0x10", zr_string_bad_decimal, 0},
        {"12 ", zr_string_bad_decimal, 0},
    };
    for (const row &r : u32_rows) {
        uint32_t out = 123;
        // Both sides are char pointers, so this compares addresses: the parser must return the
        // shared failure constant itself, not a copy of its text.
        EXPECT_EQ(zr_string_to_uint32(r.text, &out), r.failure) << r.text;
        EXPECT_EQ(out, r.failure ? 123u : r.value) << r.text;
    }
    uint16_t small = 9;
    EXPECT_EQ(zr_string_to_uint16("65535", &small), nullptr);
    EXPECT_EQ(small, 65535);
    EXPECT_EQ(zr_string_to_uint16("65536", &small), zr_string_decimal_too_large);
    uint64_t big = 0;
    EXPECT_EQ(zr_string_to_uint64("18446744073709551615", &big), nullptr);
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_EQ(zr_string_to_uint64("18446744073709551616", &big), zr_string_decimal_too_large);
    uint32_t part = 0;
    // Reads 3 characters from offset 2, so the "cd" after them is never looked at. A count of 0 is
    // treated like an empty text.
    EXPECT_EQ(zr_string_to_uint32_range("ab123cd", 2, 3, &part), nullptr);
    EXPECT_EQ(part, 123u);
    EXPECT_EQ(zr_string_to_uint32_range("ab123cd", 2, 0, &part), zr_string_empty_decimal);

    struct srow {
        const char *text;
        const char *failure;
        int64_t value;
    };
    // Signed parsing accepts a leading space and a minus sign, but no trailing space. The limit
    // depends on the sign: 9223372036854775808 is valid only as a negative number. A lone "-" is a
    // bad number, not an empty one.
    const srow i64_rows[] = {
        {" -12", nullptr, -12},
        {"12 ", zr_string_bad_decimal, 0},
        {"", zr_string_empty_decimal, 0},
        {"-9223372036854775808", nullptr, INT64_MIN},
        {"9223372036854775807", nullptr, INT64_MAX},
        {"-9223372036854775809", zr_string_decimal_too_large, 0},
        {"9223372036854775808", zr_string_decimal_too_large, 0},
        {"x", zr_string_bad_decimal, 0},
        {"-", zr_string_bad_decimal, 0},
    };
    for (const srow &r : i64_rows) {
        int64_t out = 5;
        EXPECT_EQ(zr_string_to_int64(r.text, &out), r.failure) << r.text;
        EXPECT_EQ(out, r.failure ? 5 : r.value) << r.text;
    }

    uint32_t extracted = 0;
    // Takes the first run of digits and stops at the "a", so the later 5 is ignored. A run too
    // large for 32 bits gives false, like a text without digits.
    EXPECT_TRUE(zr_string_extract_uint32("build 1234a5", &extracted));
    EXPECT_EQ(extracted, 1234u);
    EXPECT_FALSE(zr_string_extract_uint32("none", &extracted));
    EXPECT_FALSE(zr_string_extract_uint32("n 99999999999", &extracted));

    char buffer[ZR_STRING_NUMBER_BUFFER];
    // INT64_MIN has no positive counterpart in 64 signed bits, so simply negating it before
    // printing would overflow.
    EXPECT_STREQ(zr_string_from_int64(INT64_MIN, buffer), "-9223372036854775808");
    EXPECT_STREQ(zr_string_from_uint64(UINT64_MAX, buffer), "18446744073709551615");
    EXPECT_STREQ(zr_string_from_uint32(42, buffer), "42");
    EXPECT_EQ(zr_string_from_uint32(42, nullptr), nullptr);
}

} // namespace
