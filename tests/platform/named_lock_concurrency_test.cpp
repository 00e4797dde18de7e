// Named locks between threads of one process.
#include "platform/named_lock.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

// Drives one named lock handle from several threads: six workers check mutual exclusion, then a
// second thread checks that a wait on a held lock times out and that a release by a non-owner is
// refused, and a last one gets the lock after the main thread lets go. The lock lives in a
// temporary directory named through the environment, so the variable is set before the open.
TEST(NamedLockThreads, ExclusionTimeoutsAndOwnership) {
    korvane_test::TempDir dir("korvane-lockmt");
    setenv("KORVANE_SYSTEM_DIR", dir.path().c_str(), 1);
    auto *lk = korvane_named_lock_open("threads");
    ASSERT_NE(lk, nullptr);

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // A plain long guarded by the lock alone, so lost exclusion can also show as a total below 6 *
    // 200 = 1200.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                ASSERT_GE(korvane_named_lock_wait(lk, -1), 0);
                if (inside.fetch_add(1) != 0)
                    overlaps++;
                counter++;
                inside.fetch_sub(1);
                ASSERT_EQ(korvane_named_lock_release(lk), 0);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 6 * 200);

    ASSERT_EQ(korvane_named_lock_wait(lk, -1), 0);
    std::thread other([&] {
        errno = 0;
        EXPECT_EQ(korvane_named_lock_wait(lk, 30), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        errno = 0;
        EXPECT_EQ(korvane_named_lock_release(lk), -1); // not its lock to release
        EXPECT_EQ(errno, EPERM);
    });
    other.join();
    std::thread waiter([&] {
        EXPECT_EQ(korvane_named_lock_wait(lk, 5000), 0); // gets it once released
        EXPECT_EQ(korvane_named_lock_release(lk), 0);
    });
    // The waiter may be blocked already or not yet started; its wait returns 0 in either order.
    EXPECT_EQ(korvane_named_lock_release(lk), 0);
    waiter.join();
    korvane_named_lock_close(lk);
    unsetenv("KORVANE_SYSTEM_DIR");
}
