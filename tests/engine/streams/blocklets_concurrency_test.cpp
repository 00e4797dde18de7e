// A consumer racing the background parser and the hashers: block after block it takes every
// blocklet as soon as it is cut and hashed, and must see the cuts and MD5s of the bytes.
#include "engine/streams/blocklets.h"

#include "filters/signature/signature.h"
#include "tests/engine/streams/blocklets_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace blocklets_test;

TEST(BlockletsConcurrency, AConsumerRacesTheCutAndTheHashersOverManyBlocks) {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::vector<cut>> expected;
    blocklet_parser_t *direct = flex5(1024, 2048, 4096);
    for (uint32_t i = 0; i < 24; ++i) {
        blocks.push_back(seeded_bytes(64 * 1024 + 977 * i, 100 + i));
        expected.push_back(reference(direct, blocks.back()));
    }
    blocklet_parser_destroy(direct);
    struct mode {
        uint32_t type, threads, block_count;
    };
    blocklet_parser_t *parser = flex5(1024, 2048, 4096);
    for (mode m : {mode{1, 0, 64}, mode{1, 0, 3}, mode{3, 3, 4}, mode{2, 8, 1}}) {
        SCOPED_TRACE(m.type);
        blocklets_t *b = nullptr;
        ASSERT_EQ(blocklets_create(nullptr, parser, SGF_MD5, m.type, m.block_count, m.threads, &b),
                  nullptr);
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocklets_reset(b);
            blocklets_parse(b, blocks[i].data(), static_cast<uint32_t>(blocks[i].size()), nullptr,
                            0);
            // Every other block the consumer asks for the lengths first, then the hashes.
            if (i % 2 == 1) {
                for (uint32_t n = 0; n < expected[i].size(); ++n) {
                    uint32_t length = 0;
                    ASSERT_TRUE(blocklets_has_blocklet(b, n));
                    blocklets_get_blocklet(b, n, &length, nullptr);
                    ASSERT_EQ(length, expected[i][n].length);
                }
            }
            ASSERT_EQ(taken(b), expected[i]) << "block " << i;
        }
        blocklets_destroy(b);
    }
    blocklet_parser_destroy(parser);
}

} // namespace
