// Resizing the index: growth by splits, reordering into canonical order, shrinking by merges,
// a shrink that meets an index it cannot shrink yet, and a split whose write fails.
#include "tests/engine/index/index_object_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

namespace {

using pairs_t = std::vector<std::pair<uint64_t, uint32_t>>;

void expect_all_found(vd_index_t *index, const pairs_t &pairs) {
    for (auto [key, cluster] : pairs)
        ASSERT_EQ(find_any(index, key), cluster) << "key " << key;
}

bool logged(const vd_test::log_capture &log, const std::string &text) {
    for (const auto &m : log.all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

bool ordered(vd_index_t *index) {
    int ordered = 0;
    zr_array_t *list = vd_index_tree_list_cycles(index->tree, &ordered);
    zr_array_destroy(list);
    return ordered != 0;
}

} // namespace

TEST(VdIndexResize, GrowReorderAndShrinkKeepEveryEntry) {
    for (uint32_t mode : {VD_CACHE_MODE_DISK, VD_CACHE_MODE_HYBRID, VD_CACHE_MODE_MEMORY}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        index_settings s(mode);
        korvane_test::TempDir dir;
        vd_test::log_capture log;
        index_fixture f(s.s, dir.path(), log.log());
        f.open(mode);
        const uint64_t cs = s.cycle_size();
        // Fewer entries than one cycle's threshold: nothing sifts on the way back.
        pairs_t few;
        std::mt19937_64 rng(11);
        for (uint32_t i = 0; i < 100; ++i) {
            few.emplace_back(rng(), i + 1);
            ASSERT_ZR_OK(insert_pair(f.index, few.back().first, few.back().second));
        }
        // 1 to 4 cycles: cycle 0, then 0 and 1, four leaves of depth 2 in canonical order.
        ASSERT_ZR_OK(vd_index_resize(f.index, log.log(), 4 * cs));
        ASSERT_EQ(vd_index_get_cycle_count(f.index), 4u);
        for (uint32_t c = 0; c < 4; ++c)
            EXPECT_EQ(vd_index_tree_get_mask_bits(f.index->tree, c), 2u);
        EXPECT_TRUE(ordered(f.index));
        EXPECT_TRUE(tree_agrees_with_headers(f.index));
        expect_all_found(f.index, few);
        // One cycle less: cycle 3 goes into cycle 1 and the file loses a cycle.
        ASSERT_ZR_OK(vd_index_resize(f.index, log.log(), 3 * cs));
        EXPECT_TRUE(logged(log, "The index is already ordered."));
        EXPECT_EQ(vd_index_get_cycle_count(f.index), 3u);
        EXPECT_EQ(vd_index_tree_get_mask_bits(f.index->tree, 1), 1u);
        EXPECT_EQ(vd_disk_array_block_count(f.index->array), 3u);
        expect_all_found(f.index, few);
        ASSERT_ZR_OK(vd_index_resize(f.index, log.log(), cs));
        EXPECT_EQ(vd_index_get_cycle_count(f.index), 1u);
        EXPECT_TRUE(tree_agrees_with_headers(f.index));
        expect_all_found(f.index, few);

        // Splits from inserts number the cycles out of canonical order; a shrink reorders
        // first, through index_data_reorder.dat, and the entries follow their cycles.
        pairs_t many = few;
        while (vd_index_get_cycle_count(f.index) < 9) {
            many.emplace_back(rng(), static_cast<uint32_t>(many.size() + 1));
            ASSERT_ZR_OK(insert_pair(f.index, many.back().first, many.back().second));
        }
        ASSERT_FALSE(ordered(f.index));
        // A resize to the size it has only reorders.
        ASSERT_ZR_OK(vd_index_resize(f.index, log.log(), vd_index_get_size(f.index)));
        EXPECT_TRUE(ordered(f.index));
        EXPECT_TRUE(tree_agrees_with_headers(f.index));
        EXPECT_EQ(vd_index_get_entry_count(f.index), many.size());
        expect_all_found(f.index, many);
        f.close();
        EXPECT_FALSE(std::ifstream(f.file("index_data_reorder.dat")).good());
        f.open(mode);
        EXPECT_FALSE(logged(log, "Rebuilding index tree..."));
        expect_all_found(f.index, many);
    }
}

// An index whose last cycle is not on the deepest level cannot shrink yet: keys all with their
// top bit set split only one half of the tree. The shrink stops before it changes anything.
TEST(VdIndexResize, AShrinkThatMeetsAnUnorderedIndexStopsAndKeepsEverything) {
    index_settings s(VD_CACHE_MODE_MEMORY);
    korvane_test::TempDir dir;
    vd_test::log_capture log;
    index_fixture f(s.s, dir.path(), log.log());
    f.open(VD_CACHE_MODE_MEMORY);
    std::mt19937_64 rng(5);
    pairs_t pairs;
    // Keys with the top bit clear split one half of the tree a few levels deep, then one with
    // it set splits cycle 0: the last cycle is then shallower than the deepest.
    auto insert_until = [&](uint32_t cycles, uint64_t top) {
        while (vd_index_get_cycle_count(f.index) < cycles && !::testing::Test::HasFailure()) {
            pairs.emplace_back((rng() >> 1) | top, static_cast<uint32_t>(pairs.size() + 1));
            EXPECT_ZR_OK(insert_pair(f.index, pairs.back().first, pairs.back().second));
        }
    };
    insert_until(6, 0);
    insert_until(7, 1ULL << 63);
    uint32_t before = vd_index_get_cycle_count(f.index);
    ASSERT_LT(vd_index_tree_get_mask_bits(f.index->tree, before - 1),
              vd_index_tree_get_mask_bits(f.index->tree, 1));
    ASSERT_ZR_OK(vd_index_shrink(f.index, log.log(), before * s.cycle_size(), s.cycle_size()));
    EXPECT_TRUE(logged(log, "Index is not yet ordered properly. Shrinking aborted."));
    EXPECT_EQ(vd_index_get_cycle_count(f.index), before);
    EXPECT_EQ(vd_disk_array_block_count(f.index->array), before);
    EXPECT_EQ(vd_index_get_entry_count(f.index), pairs.size());
    expect_all_found(f.index, pairs);
    ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
    EXPECT_TRUE(tree_agrees_with_headers(f.index));
}

namespace {

uint64_t reported_free_space = 0;

zr_errstack_t *report_free_space(const char *, uint64_t *bytes) {
    *bytes = reported_free_space;
    return nullptr;
}

} // namespace

// A reorder needs room for a second copy of index_data.dat. One byte short, it is refused before
// the copy is begun and the index keeps every entry in its old order; with just enough room it
// goes ahead.
TEST(VdIndexResize, AReorderWithoutRoomForTheCopyIsRefusedAndLosesNothing) {
    index_settings s(VD_CACHE_MODE_MEMORY);
    vd_settings_set(s.s, VD_SETTING_DIRECT_IO, 0);
    korvane_test::TempDir dir;
    vd_test::log_capture log;
    index_fixture f(s.s, dir.path(), log.log());
    f.open(VD_CACHE_MODE_MEMORY);
    std::mt19937_64 rng(17);
    pairs_t pairs;
    while (vd_index_get_cycle_count(f.index) < 9) {
        pairs.emplace_back(rng(), static_cast<uint32_t>(pairs.size() + 1));
        ASSERT_ZR_OK(insert_pair(f.index, pairs.back().first, pairs.back().second));
    }
    ASSERT_FALSE(ordered(f.index));
    ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
    const std::string data = tfs::read_file(f.file("index_data.dat"));
    const uint64_t needed = vd_index_get_size(f.index);
    ASSERT_EQ(data.size(), needed);
    vd_index_set_free_space_function(f.index, report_free_space);

    // Both a reorder alone and a shrink, which reorders first.
    for (uint64_t target : {needed, needed - 4 * s.cycle_size()}) {
        SCOPED_TRACE("target " + std::to_string(target));
        reported_free_space = needed - 1;
        zr_errstack_t *error = vd_index_resize(f.index, log.log(), target);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 10007u);
        std::string text = zr_errstack_get_line(error, 0);
        EXPECT_NE(text.find("but reordering the index requires at least " + std::to_string(needed) +
                            " bytes."),
                  std::string::npos)
            << text;
        zr_errstack_destroy(error);
        EXPECT_FALSE(std::ifstream(f.file("index_data_reorder.dat")).good());
        EXPECT_EQ(tfs::read_file(f.file("index_data.dat")), data);
        EXPECT_EQ(vd_index_get_cycle_count(f.index), 9u);
        EXPECT_FALSE(ordered(f.index));
        EXPECT_EQ(vd_index_get_entry_count(f.index), pairs.size());
        expect_all_found(f.index, pairs);
    }
    // The refused resize left no tree file behind: the reopen rebuilds it from the headers.
    f.close();
    f.open(VD_CACHE_MODE_MEMORY);
    expect_all_found(f.index, pairs);
    EXPECT_TRUE(tree_agrees_with_headers(f.index));

    vd_index_set_free_space_function(f.index, report_free_space);
    reported_free_space = needed;
    ASSERT_ZR_OK(vd_index_resize(f.index, log.log(), needed));
    EXPECT_TRUE(ordered(f.index));
    EXPECT_TRUE(tree_agrees_with_headers(f.index));
    expect_all_found(f.index, pairs);
}

// ENOSPC while a split extends index_data.dat: the split is undone and nothing is lost; once
// there is room again the cycle splits.
TEST(VdIndexResize, ASplitThatCannotExtendTheDataFileLosesNothing) {
    for (uint32_t mode : {VD_CACHE_MODE_MEMORY, VD_CACHE_MODE_COMPACT}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        index_settings s(mode);
        vd_settings_set(s.s, VD_SETTING_DIRECT_IO, 0);
        korvane_test::TempDir dir;
        index_fixture f(s.s, dir.path());
        f.open(mode);
        std::mt19937_64 rng(9);
        pairs_t pairs;
        zr_errstack_t *failed = nullptr;
        {
            tfs::layer layer(dir.path());
            layer.inject({tfs::kind::write, 1, ENOSPC, 0, UINT64_MAX, f.file("index_data.dat")});
            // Memory and Compact cycles write nothing until the split writes its new cycle.
            while (failed == nullptr && pairs.size() < 2000) {
                pairs.emplace_back(rng(), static_cast<uint32_t>(pairs.size() + 1));
                failed = insert_pair(f.index, pairs.back().first, pairs.back().second);
            }
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(vd_index_get_cycle_count(f.index), 1u);
            layer.clear_faults();
            zr_errstack_destroy(failed);
            EXPECT_EQ(vd_disk_array_block_count(f.index->array), 1u);
            expect_all_found(f.index, pairs);
        }
        for (uint32_t i = 0; i < 20; ++i) {
            pairs.emplace_back(rng(), static_cast<uint32_t>(pairs.size() + 1));
            ASSERT_ZR_OK(insert_pair(f.index, pairs.back().first, pairs.back().second));
        }
        EXPECT_GT(vd_index_get_cycle_count(f.index), 1u);
        f.close();
        f.open(mode);
        expect_all_found(f.index, pairs);
    }
}
