// Shared mutexes across threads: readers keep coming in while a writer waits, and the writer
// gets it only when the last reader has gone; whoever waits on a holder is woken when it goes;
// locked counters under contention.
#include "utility/core/zr_locked.h"
#include "utility/core/zr_mutex_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Drives one shared mutex, or one pair of counters, from several threads and checks what they
// leave behind. The tests look inside the mutex: they take its inner lock to read the count of
// waiting writers or the conditions' own waiter counts, and spin until the other threads are known
// to be waiting. Only then do they let a holder go, so the outcome does not depend on which thread
// was scheduled first. Threads are joined before the final state is read and before the mutex is
// destroyed.
uint32_t waiting_writers(zr_mutex_shared_t *m) {
    zr_mutex_lock(&m->inner);
    uint32_t n = m->exclusive_waiters;
    zr_mutex_unlock(&m->inner);
    return n;
}

TEST(ZrMutexSharedConcurrency, ReadersAdmittedWhileAWriterWaits) {
    zr_mutex_shared_t *m = zr_mutex_shared_create("rw", ZR_MUTEX_RANK_DEFAULT);
    zr_mutex_shared_lock(m, ZR_LOCK_SHARED);
    zr_mutex_shared_lock(m, ZR_LOCK_SHARED); // two readers (held on this thread's behalf)
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        zr_mutex_shared_lock(m, ZR_LOCK_EXCLUSIVE);
        writer_in = true;
        zr_mutex_shared_unlock(m, ZR_LOCK_EXCLUSIVE);
    });
    // Without this spin the third reader could arrive before the writer had queued, and its entry
    // would say nothing about readers passing a waiting writer.
    while (waiting_writers(m) == 0)
        std::this_thread::yield();

    std::atomic<bool> third_in{false};
    std::thread reader([&] {
        zr_mutex_shared_lock(m, ZR_LOCK_SHARED);
        third_in = true;
    });
    // The join returns only if the reader got in past the waiting writer; a mutex that held new
    // readers back would hang here. The reader ends without unlocking, so its hold outlives its
    // thread.
    reader.join();
    EXPECT_TRUE(third_in.load());
    EXPECT_FALSE(writer_in.load());

    zr_mutex_shared_unlock(m, ZR_LOCK_SHARED);
    zr_mutex_shared_unlock(m, ZR_LOCK_SHARED);
    EXPECT_FALSE(writer_in.load()); // the third reader still holds it
    // Releases the hold that the finished reader thread left behind. Three shared locks need three
    // shared unlocks, and only this last one lets the writer through.
    zr_mutex_shared_unlock(m, ZR_LOCK_SHARED);
    writer.join();
    EXPECT_TRUE(writer_in.load());
    EXPECT_EQ(m->state, ZR_LOCK_UNLOCKED);
    zr_mutex_shared_destroy(m);
}

TEST(ZrMutexSharedConcurrency, WritersExcludeEachOtherAndReaders) {
    zr_mutex_shared_t *m = zr_mutex_shared_create("rw", ZR_MUTEX_RANK_DEFAULT);
    // A plain long on purpose: nothing but the mutex guards it. If two writers overlapped,
    // additions could be lost and the total would miss 3 * 2000 * 2 = 12000.
    long value = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                zr_mutex_shared_lock(m, ZR_LOCK_EXCLUSIVE);
                value += 2;
                zr_mutex_shared_unlock(m, ZR_LOCK_EXCLUSIVE);
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                zr_mutex_shared_lock(m, ZR_LOCK_SHARED);
                if (value % 2 != 0)
                    torn = true;
                zr_mutex_shared_unlock(m, ZR_LOCK_SHARED);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(value, 12000);
    EXPECT_FALSE(torn.load());
    zr_mutex_shared_destroy(m);
}

// Threads inside a wait on the condition, as the condition itself counts them.
int32_t inside_wait(zr_mutex_shared_t *m, windows_condition_t *c) {
    // The inner mutex is taken first and the condition's own waiters_lock inside it. Holding both
    // means the count is not read halfway through a step that another thread makes under the inner
    // mutex.
    zr_mutex_lock(&m->inner);
    pthread_mutex_lock(&c->waiters_lock);
    const int32_t n = c->waiters;
    pthread_mutex_unlock(&c->waiters_lock);
    zr_mutex_unlock(&m->inner);
    return n;
}

// Every thread that waits on a holder gets in once the holder goes: an unlock that took no one
// for waiting would leave it asleep for good.
TEST(ZrMutexSharedConcurrency, WhoeverWaitsOnAHolderGetsInWhenItGoes) {
    struct row {
        const char *name;
        uint32_t held; // the holder's mode
        int readers, writers;
    };
    // Each row sets up one kind of holder and the threads that must wait on it. None of the rows
    // puts readers alone behind a reader, since they would get in at once and the wait for
    // sleepers below would never end.
    for (const row &r : {row{"readers on a writer", ZR_LOCK_EXCLUSIVE, 3, 0},
                         row{"a writer on a writer", ZR_LOCK_EXCLUSIVE, 0, 1},
                         row{"a writer and readers on a writer", ZR_LOCK_EXCLUSIVE, 2, 1},
                         row{"writers on a reader", ZR_LOCK_SHARED, 0, 2}}) {
        SCOPED_TRACE(r.name);
        zr_mutex_shared_t *m = zr_mutex_shared_create("rw", ZR_MUTEX_RANK_DEFAULT);
        zr_mutex_shared_lock(m, r.held);
        std::atomic<int> in{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < r.readers + r.writers; ++i) {
            // The readers take the first indices and the writers the rest: with 2 readers and 1
            // writer, threads 0 and 1 lock shared and thread 2 locks exclusive.
            const uint32_t mode = i < r.readers ? ZR_LOCK_SHARED : ZR_LOCK_EXCLUSIVE;
            threads.emplace_back([m, mode, &in] {
                zr_mutex_shared_lock(m, mode);
                ++in;
                zr_mutex_shared_unlock(m, mode);
            });
        }
        // Readers and writers sleep on different conditions, so the two counts are added. The
        // holder lets go only once every thread is asleep, which makes its unlock the one that has
        // to wake them.
        while (inside_wait(m, &m->shared_condition) + inside_wait(m, &m->exclusive_condition) <
               r.readers + r.writers)
            std::this_thread::yield();
        EXPECT_EQ(in.load(), 0);
        zr_mutex_shared_unlock(m, r.held);
        // Polls against a deadline instead of joining straight away, so that a lost wake-up shows
        // up as a failed expectation after ten seconds and not as a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (in.load() < r.readers + r.writers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(in.load(), r.readers + r.writers);
        // Wake any left asleep, so that a failure ends.
        while (in.load() < r.readers + r.writers) {
            // Both conditions are broadcast because either may still have sleepers. The loop
            // repeats because a woken thread can find the mutex taken again and go back to sleep.
            windows_condition_broadcast(&m->shared_condition);
            windows_condition_broadcast(&m->exclusive_condition);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(m->state, ZR_LOCK_UNLOCKED);
        zr_mutex_shared_destroy(m);
    }
}

TEST(ZrLockedConcurrency, CounterAndAtomicsUnderContention) {
    zr_locked_u64_t c;
    zr_locked_u64_initialise(&c, 0);
    // The atomicity comes from zr_atomic_fetch_add, not from volatile. The plain read at the end
    // is sound because all the threads have been joined by then.
    volatile uint32_t word = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                zr_locked_u64_add(&c, 3);
                zr_atomic_fetch_add(&word, 1);
            }
        });
    for (std::thread &t : threads)
        t.join();
    // 4 threads * 5000 rounds * 3 is 60000 for the locked counter, and 4 * 5000 is 20000 for the
    // word.
    EXPECT_EQ(zr_locked_u64_get(&c), 60000u);
    EXPECT_EQ(word, 20000u);
    zr_locked_u64_finalise(&c);
}

} // namespace
