// Blocklets objects: every mode hands out the cuts and MD5s the parser and OpenSSL give over the
// same bytes, the rules for forced boundaries, hashing in batches, and the answers at the end of
// a block.
#include "engine/streams/blocklets.h"

#include "filters/signature/signature.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace blocklets_test;

// Types 2 and 3 need at least one hash thread, as creation asserts otherwise. Types 0 and 1 are
// listed with none, since neither asks for any.
struct mode {
    const char *name;
    uint32_t type;
    uint32_t threads;
};

// Three blocks one after the other, as the BLOB parser runs them (reset before each).
TEST(Blocklets, EveryModeGivesTheParserCutsWithTheirMd5) {
    const mode modes[] = {
        {"type 0", 0, 0},
        {"type 1", 1, 0},
        {"type 2, 1 hasher", 2, 1},
        {"type 2, 3 hashers", 2, 3},
        {"type 2, 8 hashers", 2, 8},
        {"type 3, 1 hasher", 3, 1},
        {"type 3, 3 hashers", 3, 3},
        {"type 3, 8 hashers", 3, 8},
        {"type 7 as type 0", 7, 4},
    };
    // The sizes are chosen against the 2048-byte minimum and the 64-blocklet batches: 3 MiB fills
    // many batches, 700 bytes is less than one minimum blocklet, and 1 MiB + 123 does not end on a
    // round length.
    std::vector<std::vector<uint8_t>> blocks = {seeded_bytes(3u << 20, 1), seeded_bytes(700, 2),
                                                seeded_bytes((1u << 20) + 123, 3)};
    // The expected cuts come from a parser of their own, so working them out leaves the parser
    // that the modes share untouched.
    blocklet_parser_t *direct = flex5(2048, 4096, 8192);
    std::vector<std::vector<cut>> expected;
    for (const auto &block : blocks)
        expected.push_back(reference(direct, block));
    // More than 500 blocklets means at least seven full batches of 64 and a further part, so the
    // comparison covers many batches and not just one.
    ASSERT_GT(expected[0].size(), 500u);
    ASSERT_EQ(expected[1].size(), 1u); // shorter than the minimum: one blocklet
    blocklet_parser_t *parser = flex5(2048, 4096, 8192);
    for (const mode &m : modes) {
        SCOPED_TRACE(m.name);
        blocklets_t *b = nullptr;
        ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, m.type, 64, m.threads, &b), nullptr);
        for (size_t i = 0; i < blocks.size(); ++i) {
            // One object takes all the blocks, so anything left from the block before, such as the
            // 3 MiB block's cuts when the 700-byte block follows, would show up as a mismatch.
            blocklets_reset(b);
            blocklets_parse(b, blocks[i].data(), static_cast<uint32_t>(blocks[i].size()), nullptr,
                            0);
            EXPECT_EQ(taken(b), expected[i]) << "block " << i;
        }
        // The object goes before the parser it was created with, which the next mode uses again
        // and which is destroyed after the loop.
        blocklets_destroy(b);
    }
    blocklet_parser_destroy(parser);
    blocklet_parser_destroy(direct);
}

// Cuts of a parser with minimum 8192 whose own cuts the rows choose.
TEST(Blocklets, ForcedBoundaries) {
    struct row {
        const char *name;
        uint32_t block;
        std::vector<uint64_t> boundaries;
        uint64_t gap;
        // Lengths the parser answers in turn. The last one repeats and is cut down to the bytes
        // left, so {20000} over 40000 bytes with no boundary gives 20000, 20000.
        std::vector<uint32_t> parser_cuts;
        std::vector<uint32_t> lengths;
    };
    // The gap is measured from the last cut, whoever made it. In the row with gap 100, the parser
    // cuts at 20000 and the boundary at 20500 is 500 bytes on, so it is honoured even though 500
    // is under the minimum. The parser then cuts at 40500 and 9500 bytes remain. With gap 16384
    // and a cut at 10000, the boundary at 16384 is just 6384 bytes on and is dropped.
    const row rows[] = {
        {"a block shorter than the minimum", 5000, {}, 0, {20000}, {5000}},
        {"gap 16384: a boundary at 16384 is the first candidate, cut when the parser cuts later",
         40000,
         {16384},
         16384,
         {20000},
         {16384, 20000, 3616}},
        {"gap 16384: one at 16383 is not", 40000, {16383}, 16384, {20000}, {20000, 20000}},
        {"a parser cut within the gap before the boundary drops it",
         40000,
         {16384},
         16384,
         {10000},
         {10000, 10000, 10000, 10000}},
        {"a second boundary 100 bytes after an honoured one is dropped",
         60000,
         {16384, 16484},
         16384,
         {20000},
         {16384, 20000, 20000, 3616}},
        {"a boundary 500 bytes past the last cut with gap 100",
         50000,
         {20500},
         100,
         {20000},
         {20000, 500, 20000, 9500}},
        {"boundaries past the block are kept and never reached",
         30000,
         {40000, 1ull << 33},
         100,
         {20000},
         {20000, 10000}},
    };
    // One capture spans all the rows, so the count at the end also shows that a boundary above 32
    // bits raises no assertion.
    zr_test::assert_capture asserts;
    std::vector<uint8_t> data = seeded_bytes(60000, 9);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        blocklet_parser_t *parser = blocklet_parser_create(chosen_parser);
        // The parser's defaults leave this list null and its parse operation reads it unchecked,
        // so it must be set before the first parse. The list belongs to the row, which outlives
        // the parser.
        chosen_of(parser)->lengths = &r.parser_cuts;
        blocklets_t *b = nullptr;
        ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, 0, 64, 0, &b), nullptr);
        zr_array_t *boundaries = zr_array_create(sizeof(uint64_t));
        for (uint64_t at : r.boundaries)
            zr_array_append(boundaries, &at);
        blocklets_parse(b, data.data(), r.block, boundaries, r.gap);
        std::vector<uint32_t> lengths;
        for (const cut &c : taken(b))
            lengths.push_back(c.length);
        EXPECT_EQ(lengths, r.lengths);
        blocklets_destroy(b);
        zr_array_destroy(boundaries);
        blocklet_parser_destroy(parser);
    }
    EXPECT_EQ(asserts.count(), 0u);
}

// The parser, asked for each blocklet, sees how many are hashed: batches of 64, then the rest at
// the end of the block.
TEST(Blocklets, HashingInBatchesOfTheHashBlockCount) {
    for (uint32_t type : {0u, 1u}) {
        SCOPED_TRACE(type);
        // 13000 bytes in blocklets of 100 make 130: two batches of 64 and a rest of 2.
        const std::vector<uint32_t> cuts = {100};
        blocklet_parser_t *parser = blocklet_parser_create(chosen_parser);
        chosen_context *c = chosen_of(parser);
        *c = {1, 100, 100, &cuts, 0, nullptr};
        blocklets_t *b = nullptr;
        ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, type, 64, 0, &b), nullptr);
        std::vector<uint32_t> seen;
        // The context holds a pointer to a std::function, so the lambda needs this named object,
        // which must live until parsing is over. It captures b by reference and runs inside the
        // parse operation, before that call's length is returned.
        std::function<void()> observe = [&] {
            uint32_t parsed = 0, hashed = 0;
            blocklets_counter_get_counts(b->counter, &parsed, &hashed);
            seen.push_back(hashed);
        };
        c->observer = &observe;
        std::vector<uint8_t> data = seeded_bytes(13000, 4);
        blocklets_parse(b, data.data(), 13000, nullptr, 0);
        blocklets_wait(b);
        // There is one entry for each parser call. Calls 1 to 64 see nothing hashed, calls 65 to
        // 128 see the first 64, and the last two see 128. The final two blocklets are hashed after
        // the last call, so 130 appears in the counters below but not here.
        std::vector<uint32_t> expected(64, 0);
        expected.insert(expected.end(), 64, 64);
        expected.insert(expected.end(), 2, 128);
        EXPECT_EQ(seen, expected);
        uint32_t parsed = 0, hashed = 0;
        blocklets_counter_get_counts(b->counter, &parsed, &hashed);
        EXPECT_EQ(parsed, 130u);
        EXPECT_EQ(hashed, 130u);
        EXPECT_EQ(taken(b).size(), 130u);
        blocklets_destroy(b);
        blocklet_parser_destroy(parser);
    }
}

TEST(Blocklets, TheEndOfABlockAndAFreshOne) {
    const std::vector<uint32_t> cuts = {1000};
    // The objects of all three types share this parser. Its list position keeps growing from block
    // to block, but with one length in the list each call still answers 1000, so it needs no
    // rewinding.
    blocklet_parser_t *parser = blocklet_parser_create(chosen_parser);
    *chosen_of(parser) = {1, 1000, 1000, &cuts, 0, nullptr};
    std::vector<uint8_t> data = seeded_bytes(5500, 5);
    for (uint32_t type : {0u, 1u, 3u}) {
        SCOPED_TRACE(type);
        blocklets_t *b = nullptr;
        ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, type, 64, 2, &b), nullptr);
        EXPECT_FALSE(blocklets_has_blocklet(b, 0)); // nothing given yet
        blocklets_parse(b, data.data(), 5500, nullptr, 0);
        // 5500 bytes give five blocklets of 1000 and one of 500, numbered 0 to 5.
        EXPECT_TRUE(blocklets_has_blocklet(b, 5));
        EXPECT_FALSE(blocklets_has_blocklet(b, 6)); // the count, once the parser is idle
        EXPECT_FALSE(blocklets_has_blocklet(b, 6000));
        uint32_t length = 0;
        cut last{};
        blocklets_get_blocklet(b, 5, &length, last.hash.data());
        EXPECT_EQ(length, 500u);
        EXPECT_EQ(last.hash, md5(data.data() + 5000, 500));
        // Blocklets can be read again and out of order, and a null hash pointer asks for the
        // length alone.
        blocklets_get_blocklet(b, 2, &length, nullptr);
        EXPECT_EQ(length, 1000u);
        {
            zr_test::assert_capture asserts;
            // The length still holds 1000 from the call before, so the zero below shows that a
            // refused request writes it.
            blocklets_get_blocklet(b, 6, &length, nullptr);
            EXPECT_EQ(asserts.only(), "Blocklet 6 is not in the block.");
            EXPECT_EQ(length, 0u);
        }
        blocklets_reset(b);
        EXPECT_FALSE(blocklets_has_blocklet(b, 0));
        // Starting 100 bytes further on gives the first blocklet the same length as before but
        // other bytes, so a hash kept from the first block would not match.
        blocklets_parse(b, data.data() + 100, 1500, nullptr, 0);
        std::vector<cut> second = taken(b);
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[1].length, 500u);
        EXPECT_EQ(second[0].hash, md5(data.data() + 100, 1000));
        blocklets_destroy(b);
    }
    blocklet_parser_destroy(parser);
}

TEST(Blocklets, CreationRefusalsAndChecks) {
    zr_test::assert_capture asserts;
    blocklet_parser_t *parser = flex5(2048, 4096, 8192);
    std::vector<uint8_t> data = seeded_bytes(50000, 6);
    blocklet_parser_t *direct = flex5(2048, 4096, 8192);
    const std::vector<cut> expected = reference(direct, data);
    struct row {
        uint32_t type, block_count, threads;
        const char *assertion;
    };
    const row rows[] = {
        {2, 64, 0, "No hash threads for FPBH."},
        {3, 64, 0, "No hash threads for BPBH."},
        {1, 0, 0, "Zero hash block count."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.assertion);
        // The capture is shared by all the rows, so the messages of the row before must go before
        // this row's single one is checked.
        asserts.clear();
        blocklets_t *b = nullptr;
        // These refusals come as assertions and not as an error stack: creation returns null and
        // still hands out an object, which must be destroyed.
        ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, r.type, r.block_count, r.threads, &b),
                  nullptr);
        EXPECT_EQ(asserts.only(), r.assertion);
        // Past a returning handler the object still works, hashing on the cutting thread.
        blocklets_parse(b, data.data(), 50000, nullptr, 0);
        EXPECT_EQ(taken(b), expected);
        blocklets_destroy(b);
    }
    asserts.clear();
    blocklets_t *b = nullptr;
    // The blocklets here carry 16-byte hashes, as MD5 gives. A narrower signature is reported at
    // creation, and this object is destroyed without parsing.
    ASSERT_EQ(blocklets_create(nullptr, parser, SGF_SUM1, 0, 64, 0, &b), nullptr);
    EXPECT_EQ(asserts.only(), "Hash width too small.");
    blocklets_destroy(b);

    asserts.clear();
    ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, 0, 64, 0, &b), nullptr);
    // Flipping one bit makes the guard check fail. The same flip afterwards restores the value, so
    // the object is whole again when it is destroyed.
    b->mag2 ^= 1;
    blocklets_check(ZR_CHECK_GUARDS, b);
    EXPECT_EQ(asserts.only(), "Blocklets MAG2.");
    b->mag2 ^= 1;
    blocklets_destroy(b);
    blocklet_parser_destroy(direct);
    blocklet_parser_destroy(parser);
}

} // namespace
