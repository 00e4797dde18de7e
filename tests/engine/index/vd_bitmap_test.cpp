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

// The bits a key sets are v + i x step (32-bit, wrapping) modulo the run's bits, v its low 28
// bits: for run sizes of every kind and for keys whose positions wrap past 2^32.
TEST(VdBitmap, AKeySetsItsPositionsModuloTheRunSize) {
    for (int64_t bytes : {1, 3, 4096, 36864, 55296, 1000001}) {
        SCOPED_TRACE("bytes " + std::to_string(bytes));
        settings_record s;
        vd_settings_set(s.s, VD_SETTING_BITMAP_SIZE, bytes);
        // Thresholds equal: the bitmap takes the plain size.
        vd_settings_set(s.s, VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 90);
        vd_bitmap_t b;
        vd_bitmap_init(&b, s.s, 0);
        ASSERT_EQ(b.bits_per_run, uint32_t(bytes) * 8);
        std::mt19937_64 random{static_cast<uint64_t>(bytes)};
        for (uint64_t key : {uint64_t{0}, uint64_t{0x0FFFFFFF}, uint64_t{0xFFFFFFFFFFFFFFFF},
                             random(), random(), random()}) {
            vd_bitmap_clear(&b);
            vd_bitmap_set_key(&b, key);
            uint32_t v = static_cast<uint32_t>(key & 0x0FFFFFFF), step = vd_bitmap_mix(v);
            std::vector<uint8_t> want(size_t(bytes), 0);
            for (uint32_t i = 0; i < b.bits_per_key; ++i) {
                uint32_t p = (v + i * step) % b.bits_per_run;
                want[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
            }
            ASSERT_EQ(std::vector<uint8_t>(b.bytes, b.bytes + bytes), want) << "key " << key;
            EXPECT_TRUE(vd_bitmap_test_key(&b, key));
        }
        vd_bitmap_destroy(&b);
    }
}
