// Access waits: woken by a release, served in arrival order, ended by a cancel.
#include "engine/session/vd_access.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_miscsys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Puts a request that has to wait in a second thread while the main thread holds a conflicting
// lock, then ends the wait by a release or by a cancel. Each test takes its first lock, starts the
// waiter, and goes on only once the access object's waiting list shows the request, so the outcome
// does not hang on thread timing. Granted locks have to be released before the holder goes out of
// scope, because destroying an access object that is still locked asserts.
struct access_object {
    vd_access_t *a = nullptr;
    access_object() { EXPECT_ZR_OK(vd_access_create(&a, nullptr)); }
    ~access_object() { vd_access_destroy(a); }
};

// Reads the list under the access object's own mutex, since the waiting thread changes it, and
// lets go of the mutex before sleeping so that the request can queue itself.
void wait_for_waiters(vd_access_t *access, uint32_t n) {
    for (;;) {
        zr_mutex_lock(access->mutex);
        uint32_t waiting = zr_array_count(access->waiting);
        zr_mutex_unlock(access->mutex);
        if (waiting >= n)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(VdAccessConcurrency, AWaiterIsWokenByAReleaseInAnotherThread) {
    access_object access;
    vd_access_lock_t *reader = nullptr;
    ASSERT_ZR_OK(
        vd_access_acquire(access.a, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, 1, &reader));
    std::atomic<bool> granted{false};
    vd_access_lock_t *exclusive = nullptr;
    std::thread waiter([&] {
        EXPECT_ZR_OK(vd_access_acquire(access.a, VD_ACCESS_EXCLUSIVE_READ, VD_OPERATION_VERIFY, 0,
                                       &exclusive));
        granted = true;
    });
    wait_for_waiters(access.a, 1);
    EXPECT_FALSE(granted.load());
    // A reader arriving behind the waiting exclusive request does not overtake it.
    vd_access_lock_t *late = nullptr;
    zr_errstack_t *error =
        vd_access_acquire(access.a, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, 1, &late);
    // Only a shared read is held here, and a second one would fit beside it; the refusal comes
    // from the exclusive read still in the queue.
    EXPECT_EQ(zr_test::stack_lines(error), "Existing operation has exclusive read access.");
    EXPECT_ZR_CODE(error, 10019u);
    vd_access_release(access.a, reader);
    // Joined before the lock is used: the waiter thread writes the plain pointer `exclusive`.
    waiter.join();
    EXPECT_TRUE(granted.load());
    vd_access_release(access.a, exclusive);
}

TEST(VdAccessConcurrency, AWaitEndsWithTheCancelOfTheOperation) {
    access_object access;
    vd_access_lock_t *holder = nullptr;
    ASSERT_ZR_OK(
        vd_access_acquire(access.a, VD_ACCESS_EXCLUSIVE_READ, VD_OPERATION_ORDINARY, 1, &holder));
    zr_errstack_t *result = nullptr;
    vd_access_lock_t *never = nullptr;
    std::thread waiter([&] {
        result =
            vd_access_acquire(access.a, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, 0, &never);
    });
    wait_for_waiters(access.a, 1);
    zr_miscsys_set_cancel_for_test(true, false);
    waiter.join(); // within the second the wait looks at the cancel state
    // Reset only after the join, or the waiter could miss the cancel; left set, it would reach
    // later waits.
    zr_miscsys_set_cancel_for_test(false, false);
    EXPECT_EQ(never, nullptr);
    EXPECT_ZR_CODE(result, 10017u);
    // A cancelled request has to take its own entry out of the queue.
    EXPECT_EQ(zr_array_count(access.a->waiting), 0u);
    vd_access_release(access.a, holder);
}

} // namespace
