// The presence bitmap: its size per split threshold, present keys always present (also after
// deletes and rebuilds), and the false-positive rate at a cycle's split threshold.
#include "engine/index/vd_bitmap.h"
#include "engine/index/vd_index_tree.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vd_index_test;

TEST(VdBitmap, SizesFollowTheSplitThreshold) {
    settings_record s;
    uint32_t cap = vd_cycle_capacity(s.s);
    EXPECT_EQ(vd_bitmap_size_for(s.s, cap * 45 / 100), 36864u);
    EXPECT_EQ(vd_bitmap_size_for(s.s, cap * 90 / 100), 73728u);
    vd_bitmap_t b;
    vd_bitmap_init(&b, s.s, cap * 90 / 100);
    EXPECT_EQ(b.bits_per_run, 73728u * 8);
    EXPECT_EQ(vd_bitmap_memory_size(&b), 73728u + 24);
    vd_bitmap_destroy(&b);
    vd_settings_set(s.s, VD_SETTING_BITMAP_SIZE, 0);
    EXPECT_EQ(vd_bitmap_size_for(s.s, cap / 2), 0u);

    settings_record runs;
    zr_test::assert_capture asserts;
    vd_settings_set(runs.s, VD_SETTING_BITMAP_RUNS_PER_CYCLE, 2);
    vd_bitmap_init(&b, runs.s, cap / 2);
    EXPECT_EQ(asserts.only(), "Bad run count.");
    vd_bitmap_destroy(&b);
    asserts.clear();
    vd_settings_set(runs.s, VD_SETTING_BITMAP_RUNS_PER_CYCLE, 17);
    vd_settings_set(runs.s, VD_SETTING_BITMAP_COMPRESSION_FUNCTION, 1);
    vd_bitmap_init(&b, runs.s, cap / 2);
    EXPECT_EQ(asserts.only(), "VD_INDEX_MASK_RUN_BITS too small for run count.");
    EXPECT_EQ(vd_bitmap_run(&b, 16), nullptr);
    EXPECT_EQ(asserts.message(1), "Run number too high.");
    vd_bitmap_destroy(&b);
    asserts.clear();
    settings_record plain;
    vd_bitmap_init(&b, plain.s, cap / 2);
    EXPECT_EQ(vd_bitmap_run(&b, 0), nullptr);
    EXPECT_EQ(asserts.only(), "Bitmap is not compressed.");
    vd_bitmap_destroy(&b);
}

// A cycle filled to its split threshold with the default settings, in the plain form and in
// compressed runs.
TEST(VdBitmap, PresentKeysStayPresentAndFewAbsentKeysPass) {
    for (int64_t compression : {0, 1}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        settings_record s;
        if (compression != 0) {
            vd_settings_set(s.s, VD_SETTING_BITMAP_COMPRESSION_FUNCTION, compression);
            vd_settings_set(s.s, VD_SETTING_BITMAP_RUNS_PER_CYCLE, 4);
        }
        uint32_t threshold = vd_index_tree_split_threshold_for(s.s, 0);
        cycle_ptr c = make_cycle(s.s);
        std::mt19937_64 random(2027 + compression);
        std::vector<uint64_t> keys;
        for (uint32_t i = 0; i < threshold; ++i) {
            keys.push_back(random());
            vd_cycle_insert_entry(c.get(), nullptr, 1 + i % 7, keys.back());
        }
        vd_bitmap_t b;
        vd_bitmap_init(&b, s.s, threshold);
        vd_bitmap_rebuild(&b, nullptr, c.get());
        for (uint64_t k : keys)
            ASSERT_TRUE(vd_bitmap_test_key(&b, k));
        // Keys inserted after the rebuild, into whatever form the runs have.
        for (int i = 0; i < 500; ++i) {
            keys.push_back(random());
            vd_bitmap_set_key(&b, keys.back());
            vd_cycle_insert_entry(c.get(), nullptr, 3, keys.back());
        }
        for (uint64_t k : keys)
            ASSERT_TRUE(vd_bitmap_test_key(&b, k));
        uint32_t passed = 0;
        for (int i = 0; i < 1000000; ++i)
            passed += vd_bitmap_test_key(&b, random());
        EXPECT_LT(passed, 2000u) << "false positives in 10^6";
        // Deletes leave the bits; a rebuild keeps every key still there.
        for (size_t i = 0; i < keys.size(); i += 3)
            vd_cycle_delete_entry(c.get(), nullptr, i < threshold ? 1 + i % 7 : 3, keys[i], 0);
        vd_bitmap_rebuild(&b, nullptr, c.get());
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i % 3 != 0) {
                ASSERT_TRUE(vd_bitmap_test_key(&b, keys[i])) << i;
            }
        }
        size_t gone_absent = 0;
        for (size_t i = 0; i < keys.size(); i += 3)
            gone_absent += vd_bitmap_test_key(&b, keys[i]) == 0;
        EXPECT_GT(gone_absent, keys.size() / 3 * 9 / 10);
        vd_bitmap_destroy(&b);
    }
}
