// CRC-32 and CRC-32C: published check values, RFC 3720's vectors, a bitwise CRC at every
// alignment, zlib's crc32, continuation over pieces and the constant tables.
#include "filters/signature/sf_crc32.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

using sgf_test::bitwise_crc;
using sgf_test::hex;
using sgf_test::object;

namespace {

// Starts from the nine-digit check string and from no input at all, first through the plain
// functions and then through the signature objects, whose digests must agree with them.
TEST(SfCrc32, CheckValuesDigestsAndEmptyInputs) {
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(sf_crc32_buffer("123456789", 9), 0xCBF43926u);
    // The buffer form of CRC-32C returns the complement of what the update form gives: 0xE3069283
    // inverted is 0x1CF96D7C. Empty input follows the same rule, so 0 becomes 0xFFFFFFFF, while
    // CRC-32 has no such inversion and stays 0.
    EXPECT_EQ(zr_sf_crc32c_buffer("123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(sf_crc32_buffer(nullptr, 0), 0u);
    EXPECT_EQ(zr_sf_crc32c_buffer(nullptr, 0), 0xFFFFFFFFu);

    object crc(SGF_CRC32), crcc(SGF_CRC32C);
    // Digests are read before any data is added, and the objects must still accept data
    // afterwards.
    EXPECT_EQ(crc.digest(), "00000000");
    EXPECT_EQ(crcc.digest(), "ffffffff");
    sgf_add(crc.get(), "123456789", 9);
    sgf_add(crcc.get(), "123456789", 9);
    EXPECT_EQ(crc.digest(), "cbf43926");
    EXPECT_EQ(crcc.digest(), "1cf96d7c");
    EXPECT_EQ(sgf_answer_u32(crc.get()), sf_crc32_buffer("123456789", 9));
    EXPECT_EQ(sgf_answer_u32(crcc.get()), zr_sf_crc32c_buffer("123456789", 9));
}

// RFC 3720 B.4; the RFC prints each CRC low byte first.
TEST(SfCrc32, Rfc3720Vectors) {
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
    for (int i = 0; i < 32; ++i) {
        up[i] = static_cast<uint8_t>(i);
        down[i] = static_cast<uint8_t>(31 - i);
    }
    std::vector<uint8_t> pdu(48, 0);
    pdu[0] = 0x01;
    pdu[1] = 0xC0;
    pdu[16] = 0x14;
    pdu[22] = 0x04;
    pdu[27] = 0x14;
    pdu[31] = 0x18;
    pdu[32] = 0x28;
    pdu[40] = 0x02;
    struct Case {
        const std::vector<uint8_t> *data;
        uint8_t printed[4];
    } cases[] = {
        {&zeros, {0xaa, 0x36, 0x91, 0x8a}}, {&ones, {0x43, 0xab, 0xa8, 0x62}},
        {&up, {0x4e, 0x79, 0xdd, 0x46}},    {&down, {0x5c, 0xdb, 0x3f, 0x11}},
        {&pdu, {0x56, 0x3a, 0x96, 0xd9}},
    };
    for (const Case &c : cases) {
        uint32_t v = crc32c_update(0, c.data->data(), static_cast<uint32_t>(c.data->size()));
        // Splitting by shifts gives the printed order on a host of either endianness: for the 32
        // zero bytes, 0x8A9136AA becomes aa 36 91 8a.
        uint8_t low_first[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        EXPECT_EQ(hex(low_first, 4), hex(c.printed, 4));
    }
}

// The word steps start only at an aligned address (4 or 8 bytes) and leave a short tail; from
// 64 bytes on, 16-byte blocks are carried forward with a tail of 0 to 15.
TEST(SfCrc32, EveryAlignmentAndShortLengthEqualsTheBitwiseCrc) {
    // The 8-byte alignment makes the offset below equal the address modulo 8. The furthest read
    // ends at 7 + 208 = 215, inside the 216 bytes.
    alignas(8) uint8_t buffer[216];
    // 29 is odd, so no value repeats within the buffer and a skipped or swapped byte changes the
    // data being summed.
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = static_cast<uint8_t>(i * 29 + 7);
    for (uint32_t align = 0; align < 8; ++align) {
        for (uint32_t n = 0; n <= 208; ++n) {
            const uint8_t *p = buffer + align;
            // Set 0 is CRC-32 and set 1 CRC-32C, the same numbering that indexes the constant
            // tables.
            for (uint32_t set = 0; set < 2; ++set) {
                uint32_t want = bitwise_crc(set == 0 ? 0xEDB88320 : 0x82F63B78, p, n);
                EXPECT_EQ(crc_sliced_update(0, p, n, set), want)
                    << set << ": " << align << "/" << n;
                EXPECT_EQ((set == 0 ? crc32_update : crc32c_update)(0, p, n), want)
                    << set << ": " << align << "/" << n;
            }
        }
    }
}

TEST(SfCrc32, RandomBuffersEqualZlibAndContinueOverPieces) {
    std::mt19937 rng(8104);
    std::vector<uint8_t> data(70000);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 40; ++round) {
        // At most 999 + 68999 = 69998, so the range stays inside the 70000 bytes.
        uint32_t at = rng() % 1000, n = rng() % 69000;
        const uint8_t *p = data.data() + at;
        EXPECT_EQ(crc32_update(0, p, n), ::crc32(0, p, n)) << at << "+" << n;
        // The guard avoids a modulo by zero. A cut of 0 is possible and makes the first piece
        // empty.
        uint32_t cut = n == 0 ? 0 : rng() % n;
        uint32_t whole = crc32c_update(0, p, n);
        // The finished CRC of the first piece is passed on unchanged as the start of the second,
        // as with zlib's crc32. zlib has no CRC-32C, so the one-pass value is the reference here.
        EXPECT_EQ(crc32c_update(crc32c_update(0, p, cut), p + cut, n - cut), whole);
        EXPECT_EQ(crc32_update(crc32_update(0, p, cut), p + cut, n - cut), ::crc32(0, p, n));
        EXPECT_EQ(crc_sliced_update(0, p, n, 0), ::crc32(0, p, n));
        EXPECT_EQ(crc_sliced_update(crc_sliced_update(0, p, cut, 1), p + cut, n - cut, 1), whole);
    }
    // A zero length continues nothing and loses nothing, whatever the pointer.
    uint32_t part = crc32_update(0, data.data(), 100);
    EXPECT_EQ(crc32_update(part, nullptr, 0), part);
    EXPECT_EQ(crc32c_update(0x12345678, nullptr, 0), 0x12345678u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(SfCrc32, NullDataWithALengthAsserts) {
    // The capture must exist before the call so that it receives the assertion. Starting from 7
    // rather than 0 shows that the incoming CRC is handed back, not reset.
    zr_test::assert_capture asserts;
    EXPECT_EQ(crc32_update(7, nullptr, 5), 7u);
    EXPECT_EQ(asserts.only(), "CRC of 5 bytes at a null address.");
}

TEST(SfCrc32, ConstantTablesEqualTablesMadeFromThePolynomials) {
    const uint32_t polys[2] = {0xEDB88320, 0x82F63B78};
    for (int set = 0; set < 2; ++set) {
        uint32_t t[8][256];
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // Eight steps push one byte out through the low end, as the polynomials are
            // bit-reversed. Entry 128 shifts down to 1 in seven steps, and the eighth leaves the
            // polynomial itself.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ polys[set] : c >> 1;
            t[0][n] = c;
        }
        // Each table takes the one before it a zero byte further, so entry n of table k is byte n
        // followed by k zero bytes. Ascending k is required.
        for (int k = 1; k < 4; ++k)
            for (int n = 0; n < 256; ++n)
                t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
        // The upper four tables are the lower four with their bytes reversed, so those must be
        // complete first. For CRC-32, entry 128 of table 4 is 0x2083B8ED.
        for (int k = 4; k < 8; ++k)
            for (int n = 0; n < 256; ++n)
                t[k][n] = __builtin_bswap32(t[k - 4][n]);
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 256; ++n)
                ASSERT_EQ(sf_crc_tables[set][k][n], t[k][n]) << set << "/" << k << "/" << n;
    }
    zr_test::assert_capture asserts;
    sf_crc32_self_test();
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

} // namespace
