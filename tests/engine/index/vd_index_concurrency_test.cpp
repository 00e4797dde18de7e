// Cycle locks between threads: stores on one cycle take turns, a thread waiting on a cycle that
// splits meanwhile ends up on the key's new owner, and more locks hold bucket buffers than the
// slab has frames.
#include "tests/engine/index/index_object_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace vd_index_test;

TEST(VdIndexConcurrency, StoresOnOneCycleTakeTurnsAndLoseNothing) {
    index_settings s(VD_CACHE_MODE_HYBRID);
    korvane_test::TempDir dir;
    index_fixture f(s.s, dir.path());
    f.open(VD_CACHE_MODE_HYBRID);
    constexpr uint32_t threads = 6, per_thread = 300;
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(t + 1);
            for (uint32_t i = 0; i < per_thread; ++i) {
                // The same top bits: every key of every thread lands in one cycle until it
                // splits, then in one of its halves.
                uint64_t key = (rng() >> 8) | (uint64_t{t % 2} << 63);
                hash_t h = hash_of(key);
                vd_cycle_lock_t lock{};
                vd_index_lock_cycle(f.index, nullptr, h.data(), &lock);
                uint32_t c = lock.entry->cycle;
                if (c == 0 && inside.fetch_add(1) != 0)
                    ++overlaps;
                EXPECT_ZR_OK(
                    vd_index_insert(f.index, nullptr, &lock, t * per_thread + i + 1, h.data()));
                if (c == 0)
                    inside.fetch_sub(1);
                vd_index_unlock_cycle(f.index, nullptr, &lock);
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(vd_index_get_entry_count(f.index), uint64_t{threads} * per_thread);
    EXPECT_GT(vd_index_get_cycle_count(f.index), 2u);
    for (uint32_t t = 0; t < threads; ++t) {
        std::mt19937_64 rng(t + 1);
        for (uint32_t i = 0; i < per_thread; ++i) {
            uint64_t key = (rng() >> 8) | (uint64_t{t % 2} << 63);
            EXPECT_EQ(find_any(f.index, key), t * per_thread + i + 1);
        }
    }
}

// A thread waits for cycle 0 to lock a key with its top bit clear; meanwhile the holder splits
// cycle 0, and that half goes to the new cycle 1.
TEST(VdIndexConcurrency, AWaiterWhoseCycleSplitsIsRelockedAtTheNewOwner) {
    index_settings s(VD_CACHE_MODE_MEMORY);
    korvane_test::TempDir dir;
    index_fixture f(s.s, dir.path());
    f.open(VD_CACHE_MODE_MEMORY);
    const uint64_t waiting_key = 0x0123456789ABCDEFULL;
    vd_cycle_lock_t holder{};
    vd_index_lock_cycle_key(f.index, nullptr, waiting_key, &holder);
    ASSERT_EQ(holder.entry->cycle, 0u);
    std::atomic<uint32_t> got{VD_INDEX_TREE_NO_CYCLE};
    std::thread waiter([&] {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_key(f.index, nullptr, waiting_key, &lock);
        got = lock.entry->cycle;
        EXPECT_TRUE(vd_index_tree_cycle_owns_key(f.index->tree, lock.entry->cycle, waiting_key));
        vd_index_unlock_cycle(f.index, nullptr, &lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::mt19937_64 rng(2);
    for (uint32_t i = 1; vd_index_get_cycle_count(f.index) == 1; ++i) {
        hash_t h = hash_of(rng() | 1ULL << 63); // stays with cycle 0 after the split
        ASSERT_ZR_OK(vd_index_insert(f.index, nullptr, &holder, i, h.data()));
    }
    EXPECT_EQ(got.load(), VD_INDEX_TREE_NO_CYCLE);
    vd_index_unlock_cycle(f.index, nullptr, &holder);
    waiter.join();
    EXPECT_EQ(got.load(), 1u);
}

// Eight locks on eight Disk-mode cycles hold a bucket buffer each while the slab has four
// frames: the others borrow from the heap and give it back at unlock.
TEST(VdIndexConcurrency, MoreLocksHoldBucketBuffersThanTheSlabHasFrames) {
    index_settings s(VD_CACHE_MODE_DISK);
    vd_settings_set(s.s, VD_SETTING_INDEX_MIN_SIZE, 8 * s.cycle_size());
    korvane_test::TempDir dir;
    zr_test::assert_capture asserts;
    index_fixture f(s.s, dir.path());
    f.open(VD_CACHE_MODE_DISK);
    ASSERT_EQ(vd_index_get_cycle_count(f.index), 8u);
    vd_index_limit_bucket_frames(f.index, 4);
    std::barrier all_hold(8);
    std::vector<std::thread> pool;
    for (uint32_t c = 0; c < 8; ++c)
        pool.emplace_back([&, c] {
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle_number(f.index, c, &lock);
            zr_errstack_t *error = nullptr;
            EXPECT_NE(vd_index_get_bucket_buffer(f.index, &lock, &error), nullptr);
            EXPECT_ZR_OK(error);
            all_hold.arrive_and_wait();
            vd_index_unlock_cycle(f.index, nullptr, &lock);
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(f.index->heap_buckets, 0u);
    EXPECT_EQ(zr_mem_slab_allocated_count(f.index->slab), 0u);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}
