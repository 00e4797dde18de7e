// Flex5 against a brute-force Flex5 written here from its definition; the byte-wise, word-wise
// and vector scans against each other; cut points that follow the data; mean lengths.
#include "filters/parser/pf_flex5.h"

#include "tests/filters/parser/parser_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

using parser_test::parser;

namespace {

// Every candidate's rolling value recomputed from its 16 bytes, stage 2 with zlib's CRC-32.
struct brute_flex5 {
    uint32_t minimum, maximum, stage1, stage2;

    uint32_t cut(const uint8_t *data, uint32_t available) const {
        if (available <= minimum)
            return available;
        const uint32_t limit = std::min(available, maximum);
        for (uint32_t p = minimum; p < limit; ++p) {
            uint32_t h = 0;
            for (uint32_t k = p - 16; k < p; ++k)
                h = (2 * h + data[k]) & 0xFFFF;
            if (h % stage1 != 1)
                continue;
            if (stage2 < 2 || ::crc32(0, data + p - 16, 16) % stage2 == 1)
                return p;
        }
        return limit;
    }
};

brute_flex5 brute_of(const parser &p) {
    auto *c = p.context<pf_flex5_context_t>();
    EXPECT_TRUE(pf_flex5_prepare(c));
    return {c->minimum, c->maximum, c->stage1, c->stage2};
}

TEST(PfFlex5, EveryImplementationCutsAsTheBruteForce) {
    zr_test::assert_capture asserts;
    struct Data {
        const char *what;
        std::vector<uint8_t> bytes;
    } inputs[] = {
        {"random", parser_test::random_bytes(400000, 8112)},
        {"text", parser_test::text_bytes(300000, 5)},
        {"zeros", std::vector<uint8_t>(100000, 0)},
    };
    struct Lengths {
        uint32_t minimum, mean, maximum;
    } lengths[] = {{512, 2048, 8192}, {4096, 8192, 16384}, {8192, 16384, 32768}};
    for (const Lengths &l : lengths) {
        for (blocklet_parser_function_t f : {pf_flex5_01, pf_flex5_02, pf_flex5_ck}) {
            parser p(f, l.minimum, l.mean, l.maximum);
            const brute_flex5 brute = brute_of(p);
            for (const Data &d : inputs) {
                SCOPED_TRACE(std::string(d.what) + " mean " + std::to_string(l.mean) + " " +
                             reinterpret_cast<const char *>(
                                 f(BLOCKLET_PARSER_OP_VERSIONED_NAME, nullptr, nullptr, 0)));
                size_t at = 0, content_cuts = 0;
                while (at < d.bytes.size()) {
                    const uint32_t left = static_cast<uint32_t>(d.bytes.size() - at);
                    const uint32_t n = blocklet_parser_parse(p.get(), d.bytes.data() + at, left);
                    ASSERT_EQ(n, brute.cut(d.bytes.data() + at, left)) << "at " << at;
                    if (left > l.minimum) {
                        ASSERT_GE(n, l.minimum);
                        ASSERT_LE(n, std::min(left, l.maximum));
                    } else {
                        ASSERT_EQ(n, left);
                    }
                    content_cuts += n < std::min(left, l.maximum) ? 1 : 0;
                    at += n;
                }
                if (d.bytes[0] == 0)
                    EXPECT_EQ(content_cuts, 0u) << "zeros never hit";
                else
                    EXPECT_GT(content_cuts, 0u);
            }
        }
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

// A first stage of another modulus: the table and the modulus the vector scan divides by.
void set_stage1(pf_flex5_context_t *c, uint32_t modulus) {
    c->stage1 = modulus;
    for (uint32_t i = 0; i < 65536; ++i)
        c->hit_table[i] = i % modulus == 1 ? 1 : 0;
}

// The two scans agree at every start alignment and for every short range, on data with
// frequent hits (a small modulus) and on data with one hit placed at each position of a word.
TEST(PfFlex5, ByteAndWordScansAgree) {
    zr_test::assert_capture asserts;
    parser p(pf_flex5_ck);
    auto *c = p.context<pf_flex5_context_t>();
    ASSERT_TRUE(pf_flex5_prepare(c));
    std::vector<uint8_t> random = parser_test::random_bytes(4096, 3);
    for (uint32_t modulus : {7u, 61u, c->stage1}) {
        set_stage1(c, modulus);
        for (uint32_t align = 0; align < 4; ++align) {
            for (uint32_t count = 0; count <= 80; ++count) {
                const uint8_t *at = random.data() + 64 + align;
                const uint32_t bytes = pf_flex5_scan_bytes(c, at, count);
                EXPECT_EQ(pf_flex5_scan_words(c, at, count), bytes)
                    << "modulus " << modulus << " align " << align << " count " << count;
                EXPECT_EQ(pf_flex5_scan_compare(c, at, count), bytes);
            }
        }
    }
    // Zeros never hit; a single 1 makes the rolling value 1 (a hit) just after it.
    set_stage1(c, 1549);
    for (uint32_t align = 0; align < 4; ++align) {
        for (uint32_t hit_at = 0; hit_at < 24; ++hit_at) {
            std::vector<uint8_t> buffer(256, 0);
            uint8_t *start = buffer.data() + 64 + align;
            start[static_cast<int>(hit_at) - 1] = 1;
            for (uint32_t count : {5u, 11u, 12u, 13u, 24u, 40u}) {
                const uint32_t expected = hit_at < count ? hit_at : count;
                EXPECT_EQ(pf_flex5_scan_bytes(c, start, count), expected);
                EXPECT_EQ(pf_flex5_scan_words(c, start, count), expected)
                    << "align " << align << " hit " << hit_at << " count " << count;
            }
        }
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

// The vector scan finds the byte-wise scan's first hit over long ranges: every lane of a vector
// and the scalar lead and tail around them, at every start alignment of a vector, for moduli
// from the smallest (a hit in most vectors) to the largest, and for the power of two whose
// divisor does not fit 16 bits; a single hit placed at each offset; and a range with no hit.
TEST(PfFlex5, VectorScanFindsTheFirstHitAsTheByteScan) {
    zr_test::assert_capture asserts;
    parser p(pf_flex5_ck);
    auto *c = p.context<pf_flex5_context_t>();
    ASSERT_TRUE(pf_flex5_prepare(c));
    const std::vector<uint8_t> random = parser_test::random_bytes(1 << 16, 5);
    for (uint32_t modulus : {2u, 3u, 7u, 61u, 257u, 1549u, 2731u, 4093u, 4095u}) {
        set_stage1(c, modulus);
        for (uint32_t align = 0; align < 64; ++align) {
            for (uint32_t start = 64 + align; start + 8192 < random.size(); start += 1531) {
                const uint8_t *at = random.data() + start;
                for (uint32_t count : {48u, 49u, 50u, 81u, 113u, 500u, 8192u}) {
                    const uint32_t bytes = pf_flex5_scan_bytes(c, at, count);
                    ASSERT_EQ(pf_flex5_scan_vector(c, at, count), bytes)
                        << "modulus " << modulus << " start " << start << " count " << count;
                }
            }
        }
    }
    set_stage1(c, 1549);
    std::vector<uint8_t> zeros(1024, 0);
    uint8_t *start = zeros.data() + 64;
    EXPECT_EQ(pf_flex5_scan_vector(c, start, 900), 900u) << "zeros never hit";
    for (uint32_t hit_at = 0; hit_at < 200; ++hit_at) {
        std::vector<uint8_t> buffer(1024, 0);
        uint8_t *from = buffer.data() + 64;
        from[static_cast<int>(hit_at) - 1] = 1;
        for (uint32_t count : {49u, 81u, 150u, 900u}) {
            const uint32_t expected = hit_at < count ? hit_at : count;
            ASSERT_EQ(pf_flex5_scan_vector(c, from, count), expected)
                << "hit " << hit_at << " count " << count;
        }
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

std::vector<size_t> cuts_of(const std::vector<uint8_t> &data) {
    parser p(pf_flex5_02, 8192, 16384, 32768);
    return parser_test::cuts(p.get(), data.data(), data.size());
}

TEST(PfFlex5, InsertedBytesShiftTheCutsWithTheData) {
    const std::vector<uint8_t> data = parser_test::random_bytes(16 << 20, 9);
    const std::vector<size_t> original = cuts_of(data);
    ASSERT_GT(original.size(), 500u);
    for (size_t k : {1u, 7u, 4096u}) {
        std::vector<uint8_t> shifted = parser_test::random_bytes(k, 77);
        shifted.insert(shifted.end(), data.begin(), data.end());
        const std::vector<size_t> moved = cuts_of(shifted);
        // From the first cut they share on, every later cut is the original shifted by k.
        size_t i = 0;
        while (i < 5 && std::find(moved.begin(), moved.end(), original[i] + k) == moved.end())
            ++i;
        ASSERT_LT(i, 5u) << "no common cut among the first blocklets for k = " << k;
        auto j = std::find(moved.begin(), moved.end(), original[i] + k) - moved.begin();
        ASSERT_EQ(moved.size() - j, original.size() - i) << k;
        for (size_t n = 0; i + n < original.size(); ++n)
            ASSERT_EQ(moved[j + n], original[i + n] + k) << "k " << k << " cut " << i + n;
    }
}

TEST(PfFlex5, MeanLengthsOfRandomData) {
    struct Case {
        uint32_t minimum, mean, maximum;
        size_t bytes;
        double expected;
    } cases[] = {
        // 23 hits in 65,536 values, then a third of the positions pass the second stage.
        {8192, 16384, 32768, 64u << 20, 16260},
        {512, 2048, 8192, 16u << 20, 2030},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> data = parser_test::random_bytes(c.bytes, 2024);
        parser p(pf_flex5_02, c.minimum, c.mean, c.maximum);
        const std::vector<size_t> ends = parser_test::cuts(p.get(), data.data(), data.size());
        const double mean = static_cast<double>(data.size()) / static_cast<double>(ends.size());
        EXPECT_NEAR(mean, c.expected, c.expected * 0.03) << c.mean;
    }
}

} // namespace
