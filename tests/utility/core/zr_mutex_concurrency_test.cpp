// Mutexes, conditions and mutex variables across threads: exclusion, unlock by a non-owner,
// broadcast that returns only after every waiter has left, signal, and the worker handshake.
#include "utility/core/zr_condition.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_variable.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

int waiters_of(windows_condition_t *c) {
    pthread_mutex_lock(&c->waiters_lock);
    int n = c->waiters;
    pthread_mutex_unlock(&c->waiters_lock);
    return n;
}

void wait_for_waiters(windows_condition_t *c, int n) {
    while (waiters_of(c) != n)
        std::this_thread::yield();
}

TEST(ZrMutexConcurrency, ExclusionAndTryLockAcrossThreads) {
    zr_mutex_t *m = zr_mutex_create("count", 0, ZR_MUTEX_RANK_DEFAULT);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                zr_mutex_lock(m);
                ++counter;
                zr_mutex_unlock(m);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter, 20000);

    zr_mutex_lock(m);
    int other = -1;
    std::thread([&] { other = zr_mutex_try_lock(m); }).join();
    EXPECT_EQ(other, 0);
    zr_mutex_unlock(m);
    zr_mutex_destroy(m);
}

TEST(ZrMutexConcurrency, UnlockByANonOwnerAssertsAndKeepsTheMutexHeld) {
    zr_test::assert_capture capture;
    zr_mutex_t *m = zr_mutex_create("held", 0, ZR_MUTEX_RANK_DEFAULT);
    zr_mutex_lock(m);
    int taken = -1;
    std::thread([&] {
        zr_mutex_unlock(m);
        taken = zr_mutex_try_lock(m);
    }).join();
    EXPECT_EQ(capture.only(), "Attempt to unlock unowned mutex held.");
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(zr_mutex_is_owned(m));
    zr_mutex_unlock(m);
    zr_mutex_destroy(m);
}

TEST(ZrConditionConcurrency, BroadcastReturnsAfterAllWaitersLeft) {
    zr_mutex_t *m = zr_mutex_create("bc", 0, ZR_MUTEX_RANK_DEFAULT);
    windows_condition_t *c = windows_condition_create(m);
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            zr_mutex_lock(m);
            EXPECT_EQ(windows_condition_wait(c), 1);
            EXPECT_TRUE(zr_mutex_is_owned(m));
            returned += 1;
            zr_mutex_unlock(m);
        });
    wait_for_waiters(c, 3);
    zr_mutex_lock(m);
    windows_condition_broadcast(c);
    // Every waiter has left its wait; none can have returned while the mutex is held here.
    EXPECT_EQ(waiters_of(c), 0);
    EXPECT_EQ(returned.load(), 0);
    zr_mutex_unlock(m);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(returned.load(), 3);

    // Broadcast by a thread that does not hold the mutex takes it for the duration.
    std::thread late([&] {
        zr_mutex_lock(m);
        EXPECT_EQ(windows_condition_timed_wait(c, 60000), 1);
        zr_mutex_unlock(m);
    });
    wait_for_waiters(c, 1);
    windows_condition_broadcast(c);
    late.join();
    windows_condition_destroy(c);
    zr_mutex_destroy(m);
}

TEST(ZrConditionConcurrency, SignalWakesOneWaiterAtATime) {
    zr_mutex_t *m = zr_mutex_create("sig", 0, ZR_MUTEX_RANK_DEFAULT);
    windows_condition_t *c = windows_condition_create(m);
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            zr_mutex_lock(m);
            windows_condition_wait(c);
            returned += 1;
            zr_mutex_unlock(m);
        });
    wait_for_waiters(c, 2);
    EXPECT_TRUE(windows_condition_signal(c));
    while (returned.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(waiters_of(c), 1);
    EXPECT_TRUE(windows_condition_signal(c));
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_FALSE(windows_condition_signal(c));
    windows_condition_destroy(c);
    zr_mutex_destroy(m);
}

TEST(ZrMutexVariableConcurrency, WorkerHandshakeAndWaits) {
    zr_mutex_variable_t *v = mutex_variable_create(1, "handshake");
    ASSERT_NE(v, nullptr);
    constexpr int rounds = 500;
    long work_done = 0;
    std::thread worker([&] {
        for (int i = 0; i < rounds; ++i) {
            mutex_variable_wait_equal(v, 0); // the client handed over work
            ++work_done;
            mutex_variable_set(v, 1);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        mutex_variable_set(v, 0);
        mutex_variable_wait_equal(v, 1);
    }
    worker.join();
    EXPECT_EQ(work_done, rounds);

    // Several threads counting up while others wait for the value to pass a mark.
    mutex_variable_set(v, 0);
    std::vector<std::thread> threads;
    std::atomic<int> above{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            mutex_variable_wait_above(v, 99);
            above += 1;
        });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k)
                mutex_variable_increment(v);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(above.load(), 3);
    EXPECT_EQ(mutex_variable_get(v), 100u);
    // A wait without limit (negative time-out) ends when another thread drains the value.
    std::thread below([&] { EXPECT_EQ(mutex_variable_wait_below_timed(v, -1, 1), 1); });
    wait_for_waiters(&v->condition, 1);
    std::thread drain([&] { mutex_variable_subtract(v, 100); });
    drain.join();
    below.join();
    mutex_variable_wait_below(v, 1);
    mutex_variable_destroy(v);
}

} // namespace
