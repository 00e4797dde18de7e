// MT19937 against its published reference outputs, and the derived forms: ranges, truth
// values, bytes, word fills and 64-bit values.
#include "utility/core/zr_random.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(ZrRandom, MatchesTheReferenceSequences) {
    zr_random_t g;
    zr_random_initialise(&g, 1, 2);
    // The generator's authors' reference run: init_by_array({0x123, 0x234, 0x345, 0x456}).
    const uint32_t key[4] = {0x123, 0x234, 0x345, 0x456};
    zr_random_seed_array(&g, key, 4);
    const uint32_t reference[] = {1067595299u, 955945823u,  477289528u, 4107218783u, 4228976476u,
                                  3344332714u, 3355579695u, 227628506u, 810200273u,  2591290167u};
    for (uint32_t want : reference)
        EXPECT_EQ(zr_random_next(&g), want);

    // Never seeded: the single seed 5489, whose 10,000th output the C++ standard gives.
    g.index = ZR_RANDOM_INDEX_UNSEEDED;
    uint32_t v = 0;
    for (int i = 0; i < 10000; ++i)
        v = zr_random_next(&g);
    EXPECT_EQ(v, 4123659995u);
    zr_random_finalise(&g);
    EXPECT_EQ(g.head_guard, ZR_RANDOM_HEAD_DEAD);
    EXPECT_EQ(g.tail_guard, ZR_RANDOM_TAIL_DEAD);
}

TEST(ZrRandom, SeedsAreTheArrayBThenA) {
    zr_random_t *made = zr_random_create(0xAAAA0001u, 0xBBBB0002u);
    zr_random_t by_array;
    zr_random_initialise(&by_array, 0, 0);
    const uint32_t key[2] = {0xBBBB0002u, 0xAAAA0001u};
    zr_random_seed_array(&by_array, key, 2);
    // Past one regeneration of the state.
    for (int i = 0; i < 700; ++i)
        ASSERT_EQ(zr_random_next(made), zr_random_next(&by_array)) << i;
    zr_random_destroy(made);
}

TEST(ZrRandom, DerivedForms) {
    zr_random_t g, twin;
    zr_random_initialise(&g, 5, 6);
    zr_random_initialise(&twin, 5, 6);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(zr_random_range(&g, 1), 1u);
    for (int i = 0; i < 1000; ++i)
        zr_random_next(&twin);
    for (uint32_t n : {2u, 7u, 1000u, 0xFFFFFFFFu}) {
        uint32_t r = zr_random_range(&g, n);
        uint32_t raw = zr_random_next(&twin);
        EXPECT_EQ(r, static_cast<uint32_t>(uint64_t{raw} * n >> 32) + 1);
        EXPECT_GE(r, 1u);
        EXPECT_LE(r, n);
    }
    EXPECT_EQ(zr_random_bool(&g), zr_random_next(&twin) < 0x80000000u);

    // Six bytes: one whole word, little-endian, then the top byte of one output per byte.
    uint8_t fill[6];
    zr_random_fill(&g, fill, sizeof fill);
    uint32_t w = zr_random_next(&twin);
    const uint8_t want[6] = {uint8_t(w),
                             uint8_t(w >> 8),
                             uint8_t(w >> 16),
                             uint8_t(w >> 24),
                             uint8_t(zr_random_next(&twin) >> 24),
                             uint8_t(zr_random_next(&twin) >> 24)};
    EXPECT_EQ(memcmp(fill, want, 6), 0);
    EXPECT_EQ(zr_random_next(&g), zr_random_next(&twin)); // exactly three outputs were used

    uint64_t u = zr_random_u64(&g);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(uint8_t(u >> (8 * i)), uint8_t(zr_random_next(&twin) >> 24)) << i;
}

TEST(ZrRandom, MisuseAsserts) {
    zr_test::assert_capture capture;
    zr_random_initialise(nullptr, 1, 2);
    EXPECT_EQ(capture.only(), "NULL random object!");
    capture.clear();
    zr_random_t g;
    zr_random_initialise(&g, 1, 2);
    zr_random_range(&g, 0);
    EXPECT_EQ(capture.only(), "Argument is zero!");
}

} // namespace
