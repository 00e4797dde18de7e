// Blocks and raw memory routines, and the endian conversions.
#include "utility/core/zr_block.h"
#include "utility/core/zr_endian.h"
#include "utility/core/zr_mem.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Both compare functions return exactly -1, 0 or 1, so the rows test for equality and not just for
// the sign. Bytes count as unsigned: 0x80 sorts after 0x7f, which a signed char comparison would
// turn round.
TEST(ZrBlock, MemoryCompareOrdersBytesUnsignedAndPrefixesFirst) {
    struct row {
        std::string a, b;
        int plain, nocase;
    };
    // "[" (0x5B) lies between the upper-case and lower-case letters. Its -1 against "a" in the
    // nocase column holds only if letters are folded to lower case; folding to upper would compare
    // 0x5B with 0x41 and give 1.
    const row rows[] = {
        {"ab", "abc", -1, -1}, {"abc", "ab", 1, 1},  {"", "", 0, 0},     {"\x80", "\x7f", 1, 1},
        {"ABC", "abc", -1, 0}, {"abd", "ABC", 1, 1}, {"[", "a", -1, -1}, {"same", "same", 0, 0},
    };
    for (const row &r : rows) {
        auto n = [](const std::string &s) { return static_cast<uint32_t>(s.size()); };
        EXPECT_EQ(zr_block_memory_compare(r.a.data(), n(r.a), r.b.data(), n(r.b)), r.plain)
            << r.a << "|" << r.b;
        EXPECT_EQ(zr_block_memory_compare_nocase(r.a.data(), n(r.a), r.b.data(), n(r.b)), r.nocase)
            << r.a << "|" << r.b;
        zr_block_t a{reinterpret_cast<uint8_t *>(const_cast<char *>(r.a.data())), n(r.a)};
        zr_block_t b{reinterpret_cast<uint8_t *>(const_cast<char *>(r.b.data())), n(r.b)};
        // data() of an empty std::string is not null, while a block of length 0 must have a null
        // address, or the block check reports it.
        if (r.a.empty())
            a.address = nullptr;
        if (r.b.empty())
            b.address = nullptr;
        EXPECT_EQ(zr_block_compare(&a, &b, 1), r.nocase);
        EXPECT_EQ(zr_block_binary_compare(&a, &b), r.plain);
        EXPECT_EQ(zr_block_equal(&a, &b), r.plain == 0);
    }
}

TEST(ZrBlock, ByteSearchesFillsAndPatterns) {
    const uint8_t abca[] = {'a', 'b', 'c', 'a'};
    // The searches return an index, and a miss is given as the length: 'z' in four bytes yields 4,
    // one past the last valid index.
    EXPECT_EQ(zr_block_memory_find_last_byte(abca, 4, 'a'), 3u);
    EXPECT_EQ(zr_block_memory_find_last_byte(abca, 4, 'z'), 4u);
    EXPECT_EQ(zr_block_memory_find_byte(abca, 4, 'c'), 2u);
    EXPECT_EQ(zr_block_memory_find_byte(abca, 4, 'z'), 4u);
    EXPECT_EQ(zr_block_memory_count_byte(abca, 4, 'a'), 2u);
    EXPECT_TRUE(zr_block_memory_contains_byte('b', abca, 4));
    EXPECT_FALSE(zr_block_memory_contains_zero(abca, 4));
    // A length of zero makes both questions true, since there is no byte that could differ.
    EXPECT_TRUE(zr_block_memory_equal(abca, abca, 0));
    EXPECT_TRUE(zr_block_memory_is_filled(abca, 0, 'x'));

    uint8_t out[7];
    // The pattern repeats from its start and is cut off at the length: seven bytes of "abc" are
    // abc, abc, a.
    zr_block_fill_pattern(out, 7, "abc", 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 7), "abcabca");
    zr_block_memory_fill(out, 7, 'x');
    EXPECT_TRUE(zr_block_memory_is_filled(out, 7, 'x'));
    uint8_t x[3];
    const uint8_t p[3] = {0x0F, 0xF0, 0xFF}, q[3] = {0xFF, 0xFF, 0x0F};
    zr_block_memory_xor(x, p, q, 3);
    EXPECT_EQ(x[0], 0xF0);
    EXPECT_EQ(x[2], 0xF0);
    char overlap[] = "abcdef";
    // Source 0..3 and target 1..4 overlap. A plain forward byte copy would read bytes it had
    // already overwritten and leave "aaaaaf".
    zr_block_memory_move(overlap + 1, overlap, 4);
    EXPECT_STREQ(overlap, "aabcdf");

    zr_test::assert_capture capture;
    zr_block_fill_pattern(out, 7, "abc", 0);
    EXPECT_EQ(capture.only(), "Sequence length must be greater than zero.");
}

TEST(ZrBlock, OwnedBlocksCopyAndContain) {
    zr_block_t *empty = zr_block_create_zeroed(0);
    EXPECT_EQ(empty->address, nullptr);
    EXPECT_TRUE(zr_block_is_empty(empty));
    uint8_t probe = 0;
    // An empty block contains nothing, not even a range of length zero.
    EXPECT_FALSE(zr_block_contains(empty, &probe, 0));

    zr_block_t *five = zr_block_create_copy("12345", 5);
    zr_block_t *three = zr_block_create_zeroed(3);
    EXPECT_TRUE(zr_block_memory_is_filled(three->address, 3, 0));
    zr_block_copy(three, five, 0); // the shorter length
    EXPECT_EQ(std::string(reinterpret_cast<char *>(three->address), 3), "123");
    // Offset 3 plus 2 bytes ends exactly at length 5 and is inside; offset 4 plus 2 would end at
    // 6. The end position itself is one past the last byte.
    EXPECT_TRUE(zr_block_contains(five, five->address + 3, 2));
    EXPECT_FALSE(zr_block_contains(five, five->address + 4, 2));
    EXPECT_TRUE(zr_block_is_end(five, five->address + 5));
    zr_block_t *copy = zr_block_duplicate(five);
    EXPECT_TRUE(zr_block_equal(copy, five));
    EXPECT_NE(copy->address, five->address);

    zr_test::assert_capture capture;
    // A length other than 0 is taken literally and checked against both blocks: 4 exceeds the 3
    // bytes of one of them, first as destination, then as source.
    zr_block_copy(three, five, 4);
    EXPECT_EQ(capture.only(), "Destination length too short");
    capture.clear();
    zr_block_copy(five, three, 4);
    EXPECT_EQ(capture.only(), "Source length too short");
    capture.clear();
    zr_block_t broken{nullptr, 4};
    zr_block_check(&broken);
    EXPECT_EQ(capture.only(), "Block length is != 0, but address is NULL.");
    capture.clear();
    zr_block_destroy(zr_block_create_copy("x", 0));
    EXPECT_EQ(capture.only(), "Block address is != NULL, but length is 0.");

    // This releases the data but not the block structure, so the copy still has to go through the
    // destroy loop below.
    zr_block_free_memory(copy);
    EXPECT_TRUE(zr_block_is_empty(copy));
    for (zr_block_t *b : {empty, five, three, copy})
        zr_block_destroy(b);
}

TEST(ZrEndian, ArraysToBigEndianAndBack) {
    EXPECT_FALSE(en_is_big_endian());
    uint32_t words[2] = {1, 2};
    // The length counts bytes, not elements: 8 stands for two 4-byte words.
    en_array_nat4_to_be4(words, 8);
    const uint8_t be4[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(memcmp(words, be4, 8), 0);
    en_array_be4_to_nat4(words, 8);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);

    uint64_t wide = 0x0102030405060708ull;
    en_array_nat8_to_be8(&wide, 8);
    const uint8_t be8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(&wide, be8, 8), 0);
    en_array_be8_to_nat8(&wide, 8);
    EXPECT_EQ(wide, 0x0102030405060708ull);
    uint32_t le = 0x11223344;
    en_nat4_to_le4(&le);
    en_le4_to_nat4(&le);
    EXPECT_EQ(le, 0x11223344u);

    zr_test::assert_capture capture;
    en_array_nat4_to_be4(words, 0);
    EXPECT_EQ(capture.count(), 0u);
    uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    // A length that is no multiple of four is reported, yet the whole words in it are still
    // converted: 1 2 3 4 becomes 4 3 2 1, and the trailing 5 6 stays as it was.
    en_array_nat4_to_be4(six, 6);
    EXPECT_EQ(capture.only(), "en_array_nat4_to_be4: Length.");
    const uint8_t expected[6] = {4, 3, 2, 1, 5, 6};
    EXPECT_EQ(memcmp(six, expected, 6), 0);
    capture.clear();
    en_array_be8_to_nat8(six, 6);
    EXPECT_EQ(capture.only(), "en_array_be8_to_nat8: Length.");
}

} // namespace
