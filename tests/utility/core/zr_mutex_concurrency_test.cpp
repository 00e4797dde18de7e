// Mutexes, conditions and mutex variables across threads: exclusion, unlock by a non-owner,
// broadcast and signal wake only threads already waiting, no lost wake-up, the worker handshake.
#include "utility/core/zr_condition.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_variable.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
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

TEST(ZrConditionConcurrency, BroadcastWakesOnlyThoseAlreadyWaiting) {
    zr_mutex_t *m = zr_mutex_create("bc", 0, ZR_MUTEX_RANK_DEFAULT);
    windows_condition_t *c = windows_condition_create(m);
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            zr_mutex_lock(m);
            EXPECT_EQ(windows_condition_timed_wait(c, 60000), 1);
            EXPECT_TRUE(zr_mutex_is_owned(m));
            returned += 1;
            zr_mutex_unlock(m);
        });
    wait_for_waiters(c, 3);
    zr_mutex_lock(m);
    windows_condition_broadcast(c);
    EXPECT_EQ(returned.load(), 0); // none returns while the mutex is held here
    // A wait begun after the broadcast is not ended by it, however slowly the woken leave.
    EXPECT_EQ(windows_condition_timed_wait(c, 50), 0);
    zr_mutex_unlock(m);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(returned.load(), 3);
    EXPECT_EQ(waiters_of(c), 0);

    // Broadcast by a thread that does not hold the mutex.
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

TEST(ZrConditionConcurrency, SignalWakesTheLongestWaiterOnly) {
    zr_mutex_t *m = zr_mutex_create("sig", 0, ZR_MUTEX_RANK_DEFAULT);
    windows_condition_t *c = windows_condition_create(m);
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            zr_mutex_lock(m);
            windows_condition_wait(c);
            order.push_back(i);
            zr_mutex_unlock(m);
        });
        wait_for_waiters(c, i + 1);
    }
    zr_mutex_lock(m);
    EXPECT_TRUE(windows_condition_signal(c));
    // The wake-up belongs to a thread that waited before it was given.
    EXPECT_EQ(windows_condition_timed_wait(c, 50), 0);
    zr_mutex_unlock(m);
    waiters[0].join();
    zr_mutex_lock(m);
    EXPECT_EQ(order, std::vector<int>{0});
    EXPECT_EQ(waiters_of(c), 1);
    zr_mutex_unlock(m);
    EXPECT_TRUE(windows_condition_signal(c));
    waiters[1].join();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_FALSE(windows_condition_signal(c));
    windows_condition_destroy(c);
    zr_mutex_destroy(m);
}

// Waiters and a driver share one condition, as the engine's queues do. Each round the driver
// changes what the waiters wait for and wakes them by a broadcast or by one signal per waiter;
// each waiter answers with a broadcast. Waiters use untimed and short timed waits at random, so
// time-outs race the wake-ups. A lost or stolen wake-up leaves a round unanswered.
TEST(ZrConditionConcurrency, SeededRoundsLoseNoWakeUp) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const int count = 2 + static_cast<int>(seed % 5);
        constexpr int rounds = 200;
        zr_mutex_t *m = zr_mutex_create("rounds", 0, ZR_MUTEX_RANK_DEFAULT);
        windows_condition_t *c = windows_condition_create(m);
        uint64_t round = 0;
        int answered = 0;
        bool stop = false;
        std::vector<std::thread> waiters;
        for (int k = 0; k < count; ++k)
            waiters.emplace_back([&, k] {
                std::mt19937 rng(seed * 100 + static_cast<uint32_t>(k));
                uint64_t seen = 0;
                zr_mutex_lock(m);
                while (!stop) {
                    if (seen == round) {
                        if (rng() % 2 == 0)
                            windows_condition_wait(c);
                        else
                            windows_condition_timed_wait(c, rng() % 3);
                        continue;
                    }
                    seen = round;
                    ++answered;
                    windows_condition_broadcast(c);
                }
                zr_mutex_unlock(m);
            });
        std::mt19937 rng(seed);
        bool lost = false;
        zr_mutex_lock(m);
        for (int r = 0; r < rounds && !lost; ++r) {
            ++round;
            answered = 0;
            if (rng() % 2 == 0)
                windows_condition_broadcast(c);
            else
                for (int k = 0; k < count; ++k)
                    windows_condition_signal(c);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (answered < count && !lost) {
                windows_condition_timed_wait(c, 1000);
                lost = std::chrono::steady_clock::now() > deadline;
            }
        }
        EXPECT_FALSE(lost) << "round " << round << " answered by " << answered << " of " << count;
        stop = true;
        windows_condition_broadcast(c);
        zr_mutex_unlock(m);
        for (std::thread &t : waiters)
            t.join();
        windows_condition_destroy(c);
        zr_mutex_destroy(m);
    }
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
