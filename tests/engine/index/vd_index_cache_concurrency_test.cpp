// The index cache under threads: memory releases while other threads change cycles, and cycle
// locks taken while a release sleeps between its sweeps.
#include "engine/index/vd_index_cache.h"
#include "tests/engine/index/index_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vd_index_test;

// Several threads work on one index cache, each locking a cycle, using its entry and unlocking it,
// while another thread calls for memory releases. The first test spreads inserts over six cycles
// during constant releases, then looks up every pair once the threads are done. The second holds
// two cycles so that a release has nothing to roll, and checks that a third cycle can be locked
// before that release returns. Threads are joined before the cache is destroyed, since they use it
// without owning it.
TEST(VdIndexCacheConcurrency, ReleasesWhileOthersChangeCyclesLoseNothing) {
    settings_record s(8);
    vd_settings_set(s.s, VD_SETTING_INDEX_SWEEP_DELAY, 1);
    korvane_test::TempDir dir;
    data_file file(dir.path(), s.s);
    vd_cycle_context_t x{file.array, nullptr, nullptr, s.s};
    const uint32_t cycles = 6;
    for (uint32_t c = 0; c < cycles; ++c) {
        cycle_ptr empty = make_cycle(s.s, c, 0, 0);
        ASSERT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, empty.get()));
    }
    vd_index_cache_t *cache = nullptr;
    ASSERT_ZR_OK(vd_index_cache_create(&cache, &x, VD_CACHE_MODE_COMPACT));
    for (uint32_t c = 0; c < cycles; ++c)
        ASSERT_ZR_OK(vd_index_cache_add_cycle(cache, 0, 100, 1, nullptr));
    std::atomic<bool> stop{false};
    std::thread releaser([&] {
        while (!stop)
            vd_index_cache_release_memory(cache);
    });
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            vd_index_bucket_t bucket{};
            for (uint32_t i = 0; i < 60; ++i) {
                // Writers start at cycles 0, 2 and 4 and step round all six, so each puts 10 of
                // its 60 entries in every cycle. Writer 2 at i = 3 takes (4 + 3) % 6 = cycle 1.
                uint32_t c = (t * 2 + i) % cycles;
                vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(cache, c);
                vd_index_lookup_place_t place{};
                // The writer number in the low half keeps keys of different writers apart. EXPECT
                // is used because an ASSERT would return from the lambda with the cycle still
                // locked.
                EXPECT_ZR_OK(
                    vd_cycle_cache_insert(e, &x, 1 + t, uint64_t{i} << 32 | t, &place, &bucket));
                vd_index_cache_unlock_cycle(cache, e);
            }
        });
    for (std::thread &w : writers)
        w.join();
    // Set after the writers are joined, so releases run for as long as there are inserts.
    stop = true;
    releaser.join();
    for (uint32_t t = 0; t < 3; ++t)
        for (uint32_t i = 0; i < 60; ++i) {
            // Must stay the same formula as in the writers, or the lookup goes to a cycle that
            // never got the key.
            uint32_t c = (t * 2 + i) % cycles;
            vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(cache, c);
            vd_index_bucket_t bucket{};
            vd_index_lookup_place_t place{};
            uint32_t result = 0, cluster = 0;
            EXPECT_ZR_OK(vd_cycle_cache_lookup(
                e, &x, nullptr, nullptr, uint64_t{i} << 32 | t,
                [](void *, zr_log_t *, const uint8_t *, uint32_t, int *m) -> zr_errstack_t * {
                    *m = 1;
                    return nullptr;
                },
                nullptr, &result, &cluster, &place, &bucket));
            EXPECT_EQ(cluster, 1 + t);
            vd_index_cache_unlock_cycle(cache, e);
        }
    vd_index_cache_destroy(cache);
}

TEST(VdIndexCacheConcurrency, ACycleIsLockedWhileASweepWaits) {
    settings_record s(8);
    // Together with the sweep count this must keep a release busy well past the 20 ms that the
    // main thread sleeps below.
    vd_settings_set(s.s, VD_SETTING_INDEX_SWEEP_DELAY, 40);
    vd_settings_set(s.s, VD_SETTING_INDEX_SWEEP_COUNT, 10);
    korvane_test::TempDir dir;
    data_file file(dir.path(), s.s);
    vd_cycle_context_t x{file.array, nullptr, nullptr, s.s};
    vd_index_cache_t *cache = nullptr;
    ASSERT_ZR_OK(vd_index_cache_create(&cache, &x, VD_CACHE_MODE_MEMORY));
    for (uint32_t c = 0; c < 3; ++c) {
        cycle_ptr empty = make_cycle(s.s, c, 0, 0);
        ASSERT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, empty.get()));
        ASSERT_ZR_OK(vd_index_cache_add_cycle(cache, 0, 100, 1, nullptr));
    }
    // Three releases roll the cycles to Hybrid, the fourth cycle 0 on to Disk; then the other
    // two are held, so that the next release sweeps and sleeps without rolling anything.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(vd_index_cache_release_memory(cache), 1);
    // 1 says that both cycles are held, 3 tells the holder to let go. The holder unlocks them
    // itself, so locks are released by the thread that took them.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        vd_cycle_cache_entry_t *a = vd_index_cache_lock_cycle(cache, 1);
        vd_cycle_cache_entry_t *b = vd_index_cache_lock_cycle(cache, 2);
        stage = 1;
        while (stage != 3)
            std::this_thread::yield();
        vd_index_cache_unlock_cycle(cache, b);
        vd_index_cache_unlock_cycle(cache, a);
    });
    // Without this wait the release could find cycle 1 or 2 free, roll it and answer 1.
    while (stage != 1)
        std::this_thread::yield();
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        // Nothing can roll: cycle 0 is already in Disk mode and the other two are locked.
        EXPECT_EQ(vd_index_cache_release_memory(cache), 0);
        released = true;
    });
    // While the release sweeps and sleeps, another cycle can be locked and unlocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(cache, 0);
    // Read as soon as the lock is granted. Had the lock waited for the whole release, the flag
    // could already be set.
    bool during = !released;
    vd_index_cache_unlock_cycle(cache, e);
    EXPECT_TRUE(during);
    releaser.join();
    // Comes after the releaser is joined, so cycles 1 and 2 stay locked through its last sweep.
    stage = 3;
    holder.join();
    vd_index_cache_destroy(cache);
}
