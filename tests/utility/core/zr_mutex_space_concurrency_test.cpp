// Mutex spaces across threads: a key held elsewhere refuses a try-lock without changing its
// count; many threads on few keys with clean-ups in between keep every key exclusive.
#include "utility/core/zr_mutex_space.h"

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The record of a key as the table stores it (the pointer may sit unaligned after the key).
zr_mutex_space_record_t *record_of(zr_mutex_space_t *space, const void *key) {
    zr_mutex_space_record_t *record = nullptr;
    memcpy(&record, zr_hash_table_find(space->table, key), sizeof record);
    return record;
}

TEST(ZrMutexSpaceConcurrency, TryLockOnAKeyHeldElsewhere) {
    zr_mutex_space_t *space = zr_mutex_space_create("held", 4, 4, 0, ZR_MUTEX_SPACE_PLAIN);
    uint32_t key = 7;
    std::atomic<int> stage{0};
    std::thread holder([&] {
        zr_mutex_space_lock(space, ZR_LOCK_EXCLUSIVE, &key);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        zr_mutex_space_unlock(space, ZR_LOCK_EXCLUSIVE, &key);
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    auto *record = record_of(space, &key);
    uint32_t before = __atomic_load_n(&record->references, __ATOMIC_SEQ_CST);
    EXPECT_FALSE(zr_mutex_space_try_lock(space, ZR_LOCK_EXCLUSIVE, &key));
    EXPECT_EQ(__atomic_load_n(&record->references, __ATOMIC_SEQ_CST), before);
    stage = 2;
    holder.join();
    zr_mutex_space_destroy(space);
}

TEST(ZrMutexSpaceConcurrency, KeysStayExclusiveThroughCleanUps) {
    for (uint32_t kind : {ZR_MUTEX_SPACE_PLAIN, ZR_MUTEX_SPACE_SHARED}) {
        zr_mutex_space_t *space = zr_mutex_space_create_with_threshold(3, "busy", 4, 2, 0, kind);
        long counters[4] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    uint32_t key = static_cast<uint32_t>((i + t) % 4);
                    zr_mutex_space_lock(space, ZR_LOCK_EXCLUSIVE, &key);
                    ++counters[key];
                    zr_mutex_space_unlock(space, ZR_LOCK_EXCLUSIVE, &key);
                }
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(counters[0] + counters[1] + counters[2] + counters[3], 8000);
        for (long c : counters)
            EXPECT_EQ(c, 2000);
        zr_mutex_space_destroy(space);
    }
}

} // namespace
