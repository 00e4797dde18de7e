// The parser interface: the divisor solver, selection by name and type, the parser object, and
// the Fixed, MD5 and Playback parsers.
#include "filters/parser/blocklet_parser.h"

#include "filters/compress/cf_playback.h"
#include "filters/parser/pf_flex5.h"
#include "tests/filters/parser/parser_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_misc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

using parser_test::parser;

namespace {

// A window hits with a chance of about 1 in D, so a cut falls on average at minimum + D * (1 -
// e^(-(maximum - minimum) / D)). The first row shows the fit: 512 + 1549 * (1 - e^(-7680 / 1549))
// is about 2050, for a mean of 2048. The divisors are primes, so the mean is met closely but not
// exactly.
TEST(BlockletParser, SolverWorkedValuesAndFallbacks) {
    struct Case {
        uint32_t minimum, mean, maximum, divisor;
    } cases[] = {
        {512, 2048, 8192, 1549},
        {8192, 16384, 32768, 8713},
        {128, 2048, 8192, 1951},
        {64, 128, 4096, 67},
        {1024, 1030, 4096, 1031}, // the start lies above 1: the mean
        {4096, 8192, 16384, 4357},
        // A divisor above the maximum, and one that is not finite (mean = minimum), become the
        // mean before the prime search.
        {64, 5000, 100, misc_find_nearest_prime(5000)},
        {1000, 1000, 4000, misc_find_nearest_prime(1000)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blocklet_parser_solve_divisor(c.minimum, c.mean, c.maximum), c.divisor)
            << c.minimum << "/" << c.mean << "/" << c.maximum;
}

// The divisor is split into two factors whose product stays near it: 3 * 2903 = 8709 for 8713, and
// 2 * 2179 = 4358 for 4357. With stage2 at 1 the first stage carries the whole divisor.
TEST(BlockletParser, StageSplitOfTheDivisor) {
    struct Case {
        uint32_t minimum, mean, maximum, stage2, stage1;
    } cases[] = {
        {512, 2048, 8192, 1, 1549},    // D 1549: the second stage off
        {8192, 16384, 32768, 3, 2903}, // D 8713
        {4096, 8192, 16384, 2, 2179},  // D 4357
    };
    for (const Case &c : cases) {
        parser p(pf_flex5_01, c.minimum, c.mean, c.maximum);
        auto *context = p.context<pf_flex5_context_t>();
        // Creating the parser and setting its lengths leaves the context unprepared. The test
        // prepares it by hand to see the stages before any parse; otherwise the parse does it, as
        // the end of the loop shows.
        EXPECT_EQ(context->prepared, 0u);
        ASSERT_TRUE(pf_flex5_prepare(context));
        EXPECT_EQ(context->stage2, c.stage2) << c.mean;
        EXPECT_EQ(context->stage1, c.stage1) << c.mean;
        // The table holds the answer to "i modulo stage1 is 1" for 16-bit values. The samples are
        // the first two entries, both sides of the first wrap and the last index: for stage1 =
        // 1549, entries 1 and 1550 are hits, while 0, 1549 and 65535 are not.
        for (uint32_t i : {0u, 1u, c.stage1, c.stage1 + 1, 65535u})
            EXPECT_EQ(context->hit_table[i], i % c.stage1 == 1 ? 1 : 0) << i;
        // A changed length is prepared again at the next parse.
        blocklet_parser_set_mean(p.get(), c.mean + 1000);
        EXPECT_EQ(context->prepared, 0u);
        std::vector<uint8_t> data(c.minimum + 100);
        blocklet_parser_parse(p.get(), data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(context->prepared, 1u);
    }
}

// Names match in any case, but only without a version: "Flex5-02" and the empty name both give 8,
// the answer for an unknown name. Type 8 in turn has no function, so an unknown name leads to a
// null pointer that the caller has to check.
TEST(BlockletParser, SelectionByNameAndType) {
    struct Name {
        const char *name;
        uint32_t type;
    } names[] = {{"Flex5", 5},
                 {"flex5", 5},
                 {"FLEX5", 5},
                 {"MD5", 6},
                 {"md5", 6},
                 {"Fixed", 0},
                 {"fixed", 0},
                 {"Playback_Flex5", 7},
                 {"playback_flex5", 7},
                 {"Flex5-02", 8},
                 {"", 8}};
    for (const Name &n : names)
        EXPECT_EQ(blocklet_parser_type_from_name(n.name), n.type) << '"' << n.name << '"';
    // Type 5 stands for the whole Flex5 family and selects pf_flex5_02. Type 1 lies inside the
    // range of types and still has no function, so a small number alone does not promise a parser.
    struct Type {
        uint32_t type;
        blocklet_parser_function_t function;
    } types[] = {{0, pf_fixed}, {1, nullptr},           {5, pf_flex5_02},
                 {6, pf_md5},   {7, pf_playback_flex5}, {8, nullptr}};
    for (const Type &t : types)
        EXPECT_EQ(blocklet_parser_function_by_type(t.type), t.function) << t.type;

    struct Row {
        blocklet_parser_function_t function;
        const char *name, *versioned;
        uintptr_t available;
    } rows[] = {
        {pf_fixed, "Fixed", "Fixed-01", 1},
        {pf_flex5_03, "Flex5", "Flex5-03", 0},
        {pf_flex5_02, "Flex5", "Flex5-02", 1},
        {pf_flex5_01, "Flex5", "Flex5-01", 1},
        {pf_flex5_ck, "Flex5", "Flex5-CK", 1},
        {pf_md5, "MD5", "MD5-01", 1},
        {pf_playback_flex5, "Playback_Flex5", "Playback_Flex5-01", 1},
    };
    for (const Row &r : rows) {
        // These four operations are asked with a null context, so a parser can be examined before
        // an object is made for it.
        auto ask = [&](uint32_t op) { return r.function(op, nullptr, nullptr, 0); };
        EXPECT_EQ(ask(BLOCKLET_PARSER_OP_MAGIC), BLOCKLET_PARSER_MAGIC);
        EXPECT_STREQ(reinterpret_cast<const char *>(ask(BLOCKLET_PARSER_OP_NAME)), r.name);
        EXPECT_STREQ(reinterpret_cast<const char *>(ask(BLOCKLET_PARSER_OP_VERSIONED_NAME)),
                     r.versioned);
        // pf_flex5_03 answers its names like the others but reports itself unavailable, so callers
        // must ask this before using it. A parse with it asserts, as tested further down.
        EXPECT_EQ(ask(BLOCKLET_PARSER_OP_AVAILABLE), r.available) << r.versioned;
    }
}

// The parsers are created here without lengths, so the getters show the defaults. pf_fixed has a
// single length and reports it as minimum, mean and maximum alike.
TEST(BlockletParser, ObjectLayoutAndDefaults) {
    struct Case {
        blocklet_parser_function_t function;
        uint32_t minimum, mean, maximum;
    } cases[] = {{pf_fixed, 2048, 2048, 2048},
                 {pf_flex5_02, 512, 2048, 8192},
                 {pf_flex5_ck, 512, 2048, 8192},
                 {pf_md5, 128, 2048, 8192},
                 {pf_playback_flex5, 512, 2048, 8192}};
    for (const Case &c : cases) {
        parser p(c.function);
        blocklet_parser_t *o = p.get();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u);
        // The context has a stricter alignment than the object around it, 512 bytes against 64, so
        // the object cannot simply come from plain malloc.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(o->context) % 512, 0u);
        EXPECT_EQ(o->mag1, BLOCKLET_PARSER_MAG1);
        EXPECT_EQ(o->mag2, BLOCKLET_PARSER_MAG2);
        EXPECT_EQ(blocklet_parser_get_minimum(o), c.minimum);
        EXPECT_EQ(blocklet_parser_get_mean(o), c.mean);
        EXPECT_EQ(blocklet_parser_get_maximum(o), c.maximum);
    }
    parser flex5(pf_flex5_02);
    // The table starts on a multiple of 65536, so the low 16 bits of its address are zero.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(flex5.context<pf_flex5_context_t>()->hit_table) % 65536,
              0u);
}

// It has the right signature but answers 0 to every operation, the magic included, and that is how
// creation tells it from a parser.
uintptr_t not_a_parser(uint32_t, void *, const void *, uint32_t) {
    return 0;
}

TEST(BlockletParserDeathTest, MisuseStops) {
    EXPECT_DEATH(blocklet_parser_create(not_a_parser), "Not a blocklet parser function\\.");
    // Creation, the setter and the parse all run in the child process. The check is that the
    // sequence stops with this message, not which of the steps stops it.
    EXPECT_DEATH(
        {
            parser p(pf_flex5_02);
            blocklet_parser_set_minimum(p.get(), 40);
            std::vector<uint8_t> data(10000);
            blocklet_parser_parse(p.get(), data.data(), 10000);
        },
        "Min\\.");
}

// The first rows break one rule each: a minimum of 40, a maximum one byte above 20 MiB
// (0x1400000), and a minimum equal to the maximum. For pf_md5 a mean only 22 above the minimum is
// refused, and so is a maximum one byte above 100 KiB.
TEST(BlockletParser, LengthAndOperationAssertions) {
    zr_test::assert_capture asserts;
    std::vector<uint8_t> data(30000, 7);
    struct Case {
        blocklet_parser_function_t function;
        uint32_t minimum, mean, maximum;
        const char *message;
    } cases[] = {
        {pf_flex5_01, 40, 2048, 8192, "Min."},
        {pf_flex5_01, 512, 2048, 0x1400001, "Max."},
        {pf_flex5_01, 8192, 8192, 8192, "MM."},
        {pf_flex5_01, 64, 3, 8192, "Mean."}, // a divisor below 5 would divide by 0
        {pf_md5, 128, 150, 8192, "pf_md5: illegal blocklet length parameters."},
        {pf_md5, 128, 2048, 102401, "pf_md5: illegal blocklet length parameters."},
    };
    for (const Case &c : cases) {
        parser p(c.function, c.minimum, c.mean, c.maximum);
        // The captured assertion does not stop the parse, so it still returns a length. Even with
        // illegal settings that length must not pass the 30000 bytes given, or a caller would step
        // beyond its data.
        uint32_t n = blocklet_parser_parse(p.get(), data.data(), 30000);
        EXPECT_EQ(asserts.only(), c.message) << c.minimum << "/" << c.mean << "/" << c.maximum;
        EXPECT_LE(n, 30000u);
        asserts.clear();
    }
    parser fixed(pf_fixed);
    // The one length of pf_fixed is set through the mean, and 63 is too small for it. Setting the
    // minimum is refused whatever the value, since it cannot differ from the mean.
    blocklet_parser_set_mean(fixed.get(), 63);
    EXPECT_EQ(asserts.only(), "pf_fixed: Blocklet size too small.");
    asserts.clear();
    blocklet_parser_set_minimum(fixed.get(), 100);
    EXPECT_EQ(asserts.only(), "pf_fixed: Cannot set minimum length.");
    asserts.clear();
    EXPECT_EQ(pf_flex5_01(77, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(asserts.only(), "Flex5-01: Unknown operation argument.");
    asserts.clear();
    // The assertion aside, the unavailable parser returns all 100 bytes as one blocklet, so a
    // caller's loop still moves forward.
    EXPECT_EQ(pf_flex5_03(BLOCKLET_PARSER_OP_PARSE, nullptr, data.data(), 100), 100u);
    EXPECT_EQ(asserts.only(), "Flex5-03: Runtime support for this parser isn't available.");
    asserts.clear();
    // Unlike the name and magic queries, reading a length needs a context, and the message gives
    // the operation's number.
    pf_flex5_02(BLOCKLET_PARSER_OP_GET_MEAN, nullptr, nullptr, 0);
    EXPECT_EQ(asserts.only(), "p_context can not be NULL for operation 4437");
    asserts.clear();
    pf_playback_flex5(77, nullptr, nullptr, 0);
    EXPECT_EQ(asserts.only(), "Unknown operation argument.");
}

// The string holds the 16 digest bytes themselves, not 32 hex digits; window_hits reads them as
// numbers.
std::string md5_hex(const uint8_t *p, size_t n) {
    uint8_t d[16];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
    std::string s(reinterpret_cast<const char *>(d), 16);
    return s;
}

// Whether the 16-byte window at p hits the divisor, by OpenSSL's MD5.
bool window_hits(const uint8_t *p, uint32_t divisor) {
    std::string d = md5_hex(p, 16);
    uint64_t v = 0;
    // The first eight digest bytes form a big-endian 64-bit number. The cast matters where char is
    // signed: a byte such as 0x80 would otherwise be sign-extended and set all the bits above it.
    for (int k = 0; k < 8; ++k)
        v = v << 8 | static_cast<uint8_t>(d[k]);
    // A hit is a remainder of 1, not 0, the same rule as in the Flex5 table. The window takes 16
    // bytes from p, and the caller must make sure they exist.
    return v % divisor == 1;
}

TEST(BlockletParser, FixedMd5AndPlaybackEdges) {
    zr_test::assert_capture asserts;
    std::vector<uint8_t> data = parser_test::random_bytes(200000, 8113);

    parser fixed(pf_fixed);
    blocklet_parser_set_mean(fixed.get(), 4096);
    // The cut is the smaller of the set length and the data left: 4096 of 10000 bytes, then all of
    // 1000.
    EXPECT_EQ(blocklet_parser_parse(fixed.get(), data.data(), 10000), 4096u);
    EXPECT_EQ(blocklet_parser_parse(fixed.get(), data.data(), 1000), 1000u);

    // MD5: the defaults pass; fewer bytes than the minimum and a window give all of them; a
    // constant byte whose window never hits gives the maximum.
    parser md5(pf_md5);
    const uint32_t divisor = blocklet_parser_solve_divisor(128, 2048, 8192);
    // The first window starts at the minimum and needs 16 bytes, which takes 128 + 16 = 144 bytes.
    // With 140 there is none to test, so everything is one blocklet.
    EXPECT_EQ(blocklet_parser_parse(md5.get(), data.data(), 140), 140u);
    uint8_t fill = 0;
    // In constant data every window is the same, so testing one decides for the whole buffer. The
    // loop takes the first byte value whose window does not hit.
    while (window_hits(std::vector<uint8_t>(16, fill).data(), divisor))
        ++fill;
    std::vector<uint8_t> flat(20000, fill);
    EXPECT_EQ(blocklet_parser_parse(md5.get(), flat.data(), 20000), 8192u);
    // Without a hit the blocklet ends at the maximum or at the end of the data, whichever comes
    // first.
    EXPECT_EQ(blocklet_parser_parse(md5.get(), flat.data(), 5000), 5000u);
    // On random data every cut is the first hitting window at or after the minimum.
    size_t at = 0;
    // Twenty blocklets take at most 20 * 8192 = 163840 of the 200000 bytes. So the end of the data
    // never decides a cut, and the windows read below stay inside the buffer.
    for (int k = 0; k < 20; ++k) {
        uint32_t left = static_cast<uint32_t>(data.size() - at);
        uint32_t n = blocklet_parser_parse(md5.get(), data.data() + at, left);
        ASSERT_GE(n, 128u);
        ASSERT_LE(n, 8192u);
        uint32_t expected = 8192;
        // The cut falls where the hitting window starts, so its 16 bytes belong to the next
        // blocklet. They are not tested again there, because the search skips the first 128 bytes.
        for (uint32_t i = 128; i < 8192; ++i) {
            if (window_hits(data.data() + at + i, divisor)) {
                expected = i;
                break;
            }
        }
        EXPECT_EQ(n, expected) << "blocklet " << k;
        at += n;
    }

    // Playback: a record's region is one blocklet, up to the maximum; a record after the
    // minimum ends the blocklet before it; one before the minimum does not.
    auto with_record = [&](std::vector<uint8_t> bytes, size_t offset, uint32_t region) {
        // The vector is taken by value, so base stays as it is and calls can be nested to place
        // two records. Only the record itself is written; the rest of its region keeps the random
        // bytes, and the stated region may be longer than the data.
        playback_record_t record = {};
        record.region_length = region;
        record.compressed_length = 100;
        record.flags = 1;
        record.hash_length = 16;
        EXPECT_TRUE(playback_record_write(bytes.data() + offset, &record,
                                          static_cast<uint32_t>(bytes.size() - offset)));
        return bytes;
    };
    std::vector<uint8_t> base = parser_test::random_bytes(100000, 1);
    // Both parsers get the same lengths, so where no record counts the playback parser must cut
    // exactly where Flex5 does.
    parser flex5(pf_flex5_02, 2048, 4096, 8192);
    parser playback(pf_playback_flex5, 2048, 4096, 8192);
    auto flex5_of = [&](const std::vector<uint8_t> &b, uint32_t n) {
        return blocklet_parser_parse(flex5.get(), b.data(), n);
    };
    // Some expected values are computed by flex5_of while the table is built, so the Flex5 parser
    // has to exist before it. With a minimum of 2048 a record at 1000 is passed over, while those
    // at 3000 and 5000 end the blocklet at their own offset.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t available;
        uint32_t expected;
    } cases[] = {
        {"record of 3000 at the start", with_record(base, 0, 3000), 100000, 3000},
        {"record of 20000 at the start: capped at the maximum", with_record(base, 0, 20000), 100000,
         8192},
        {"record region past the data: the data", with_record(base, 0, 20000), 5000, 5000},
        {"record shorter than the minimum: the flex5 cut", with_record(base, 0, 100), 100000,
         flex5_of(with_record(base, 0, 100), 100000)},
        {"record at 3000", with_record(base, 3000, 500), 100000, 3000},
        {"record at 1000 only", with_record(base, 1000, 500), 100000,
         flex5_of(with_record(base, 1000, 500), 100000)},
        {"record at 1000 and at 5000", with_record(with_record(base, 1000, 500), 5000, 500), 100000,
         5000},
        {"two bytes of the magic", {0x44, 0xD4}, 2, 2},
        {"no record", base, 100000, flex5_of(base, 100000)},
    };
    // One playback object serves all the rows, so a parse must leave nothing behind that changes
    // the next one.
    for (const Case &c : cases)
        EXPECT_EQ(blocklet_parser_parse(playback.get(), c.bytes.data(), c.available), c.expected)
            << c.what;
    // The capture was set up at the top of the test, so this covers every parser and setter used
    // in it, not just the playback rows.
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

} // namespace
