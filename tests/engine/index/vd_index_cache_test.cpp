// The index cache: cycles added in the new-cycle mode, memory releases rolling one cycle per call
// with one Notice per change of mode, and the memory statistics.
#include "engine/index/vd_index_cache.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

using namespace vd_index_test;

namespace {

// Memory releases are driven one call at a time on a small cache, and the mode of the cycles, the
// log and the file are checked after them. The fixture writes cycles that hold one known entry
// each, then adds them to a cache that starts in the mode under test. A release picks a cycle that
// is not locked and rolls it to the next mode, so the tests lock a cycle to look at it and unlock
// it before the next release. The last test makes the write of a roll-out fail and follows a
// pending change until a later save.
struct cache_fixture {
    settings_record s{8};
    korvane_test::TempDir dir;
    data_file file{dir.path(), s.s};
    vd_test::log_capture log;
    vd_cycle_context_t x{};
    vd_index_cache_t *cache = nullptr;

    cache_fixture(uint32_t mode, uint32_t cycles) {
        // Keeps the tests quick when a release finds nothing to roll and waits between sweeps.
        vd_settings_set(s.s, VD_SETTING_INDEX_SWEEP_DELAY, 1);
        x = {file.array, log.log(), nullptr, s.s};
        for (uint32_t c = 0; c < cycles; ++c) {
            cycle_ptr empty = make_cycle(s.s, c, 0, 0);
            // The cycle is no longer empty when written: it holds cluster 5 under a key made from
            // its number, 0x200000001 for cycle 2.
            vd_cycle_insert_entry(empty.get(), nullptr, 5, uint64_t{c} << 32 | 1);
            EXPECT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, empty.get()));
        }
        EXPECT_ZR_OK(vd_index_cache_create(&cache, &x, mode));
        // No number is passed: cycles are numbered in the order they are added, which must match
        // the order they were written in.
        for (uint32_t c = 0; c < cycles; ++c)
            EXPECT_ZR_OK(vd_index_cache_add_cycle(cache, 1, 100, 1, nullptr));
    }
    // Runs before the members are destroyed, so the file, log and settings that the context points
    // to still exist.
    ~cache_fixture() { vd_index_cache_destroy(cache); }
    // Takes the cycle's lock to read the mode, so the caller must not already hold that cycle.
    uint32_t mode_of(uint32_t c) {
        vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(cache, c);
        uint32_t m = e->mode;
        vd_index_cache_unlock_cycle(cache, e);
        return m;
    }
};

} // namespace

TEST(VdIndexCache, ReleasesRollOneCyclePerCallAndSayWhyOnce) {
    cache_fixture f(VD_CACHE_MODE_MEMORY, 3);
    EXPECT_EQ(vd_index_cache_get_mode_cycle_count(f.cache, VD_CACHE_MODE_MEMORY), 3u);
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(vd_index_cache_release_memory(f.cache), 1);
        EXPECT_EQ(f.mode_of(c), VD_CACHE_MODE_HYBRID) << c;
    }
    std::vector<std::string> notices = f.log.at(ZR_LOG_NOTICE);
    // Three rolls but one Notice: it marks the change of the cache's mode, not each cycle that
    // follows.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("from memory to hybrid mode"), std::string::npos) << notices[0];
    // No Memory cycle is left, so this release moves the cache's mode on to Disk and starts again
    // at cycle 0. That leaves cycles 1 and 2 in Hybrid mode.
    EXPECT_EQ(vd_index_cache_release_memory(f.cache), 1);
    EXPECT_EQ(vd_index_cache_get_new_mode(f.cache), VD_CACHE_MODE_DISK);
    EXPECT_EQ(f.mode_of(0), VD_CACHE_MODE_DISK);
    EXPECT_EQ(vd_index_cache_get_mode_cycle_count(f.cache, VD_CACHE_MODE_HYBRID), 2u);
    EXPECT_EQ(vd_index_cache_get_mode_cycle_count(f.cache, VD_CACHE_MODE_DISK), 1u);
    EXPECT_EQ(f.log.at(ZR_LOG_NOTICE).size(), 2u);
    // Every entry still answers after the rolls.
    for (uint32_t c = 0; c < 3; ++c) {
        vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(f.cache, c);
        vd_cycle_t *out = nullptr;
        // A check-out yields a whole cycle in either mode, so the same test serves cycle 0 on Disk
        // and the two Hybrid ones. It must be checked in again before the unlock.
        ASSERT_ZR_OK(vd_cycle_cache_check_out(e, &f.x, &out));
        // The result is a position, so 0 is a hit and a negative value means not found.
        EXPECT_GE(vd_cycle_find_entry(out, 5, uint64_t{c} << 32 | 1), 0);
        ASSERT_ZR_OK(vd_cycle_cache_check_in(e, &f.x, out));
        vd_index_cache_unlock_cycle(f.cache, e);
    }
}

TEST(VdIndexCache, ReleasesThatCannotRollAndTheMemoryStatistics) {
    {
        cache_fixture f(VD_CACHE_MODE_DISK, 2);
        // Disk is the last mode, so there is nothing to roll to even though both cycles are free.
        EXPECT_EQ(vd_index_cache_release_memory(f.cache), 0);
        // A release entered by the holder of the cache mutex answers 0 at once.
        cache_fixture m(VD_CACHE_MODE_MEMORY, 1);
        zr_mutex_lock(m.cache->mutex);
        EXPECT_EQ(vd_index_cache_release_memory(m.cache), 0);
        zr_mutex_unlock(m.cache->mutex);
        // A locked cycle is skipped, and the try lock of it answers NULL.
        vd_cycle_cache_entry_t *held = vd_index_cache_lock_cycle(m.cache, 0);
        EXPECT_EQ(vd_index_cache_try_lock_cycle(m.cache, 0), nullptr);
        EXPECT_EQ(vd_index_cache_release_memory(m.cache), 0);
        vd_index_cache_unlock_cycle(m.cache, held);
    }
    cache_fixture f(VD_CACHE_MODE_MEMORY, 2);
    vd_index_memory_use_t use{};
    vd_index_cache_add_memory_statistics(f.cache, &use);
    EXPECT_EQ(use.total, 2 * (36 + uint64_t{vd_cycle_size(f.s.s)}));
    EXPECT_EQ(use.cycles, 2 * uint64_t{vd_cycle_size(f.s.s)});
    // This figure stays 36 for two cycles, while the total counts it per cycle: 2 * 36 = 72, plus
    // two cycle sizes.
    EXPECT_EQ(use.fixed, 36u);
    vd_index_cache_remove_last_cycle(f.cache);
    EXPECT_EQ(vd_index_cache_get_cycle_count(f.cache), 1u);
    EXPECT_EQ(vd_index_cache_get_mode_cycle_count(f.cache, VD_CACHE_MODE_MEMORY), 1u);
}

#include "tests/support/fault_fs/fault_fs.h"

// A roll-out whose write fails keeps the cycle's mode and its changes, which the next save writes.
TEST(VdIndexCache, AFailedRollOutKeepsTheModeAndTheChanges) {
    cache_fixture f(VD_CACHE_MODE_MEMORY, 1);
    vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(f.cache, 0);
    vd_index_lookup_place_t place{};
    vd_index_bucket_t bucket{};
    ASSERT_ZR_OK(vd_cycle_cache_insert(e, &f.x, 6, 0x7777, &place, &bucket));
    // The cycle must be unlocked first. A release skips a locked cycle and would answer 0 without
    // ever trying the write.
    vd_index_cache_unlock_cycle(f.cache, e);
    // One sweep is enough here, as the write is meant to fail.
    vd_settings_set(f.s.s, VD_SETTING_INDEX_SWEEP_COUNT, 1);
    {
        namespace tfs = korvane_test::fault_fs;
        // Ends with this scope, so the save further down reaches the file.
        tfs::layer fs(f.dir.path());
        fs.inject({tfs::kind::write, 1, EIO, 0, UINT64_MAX});
        EXPECT_EQ(vd_index_cache_release_memory(f.cache), 0);
    }
    EXPECT_EQ(f.mode_of(0), VD_CACHE_MODE_MEMORY);
    // A release returns no error stack, so the log is where the failure shows. It also tells a
    // failed write from a release that found nothing to roll, which answers 0 too.
    EXPECT_FALSE(f.log.at(ZR_LOG_ERROR).empty());
    // The cycle still holds its change, and the next save writes it.
    e = vd_index_cache_lock_cycle(f.cache, 0);
    ASSERT_ZR_OK(vd_cycle_cache_save(e, &f.x));
    vd_index_cache_unlock_cycle(f.cache, e);
    cycle_ptr back = make_cycle(f.s.s);
    // Reads the file directly and not through the cache, which would find the change even if it
    // had not been written.
    ASSERT_ZR_OK(vd_cycle_read(f.file.array, nullptr, nullptr, f.s.s, back.get(), 0));
    EXPECT_GE(vd_cycle_find_entry(back.get(), 6, 0x7777), 0);
}
