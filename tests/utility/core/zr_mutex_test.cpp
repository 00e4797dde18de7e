// Mutexes, conditions and mutex variables on one thread: misuse assertions, names, package
// counting and timed waits that run out.
#include "utility/core/zr_condition.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_variable.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Exercises mutexes, conditions and mutex variables with no second thread, so each wait must
// either be met already or run out of time. Misuse is expected to assert and then return with the
// object unchanged, which is why the tests go on using the same object after each captured
// message. The return values tell whether a call took effect or, for the variables, what the value
// was before.
TEST(ZrMutex, SecondLockByTheOwnerAssertsInsteadOfDeadlocking) {
    zr_test::assert_capture capture;
    zr_mutex_t *m = zr_mutex_create("m1", 0, ZR_MUTEX_RANK_DEFAULT);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(zr_mutex_is_valid(m));
    zr_mutex_lock(m);
    EXPECT_EQ(zr_mutex_try_lock(m), 0); // by the owner: refused, no assertion
    EXPECT_EQ(capture.count(), 0u);
    // The second lock asserts and returns without adding a hold. The mutex does not count nested
    // locks, so a single unlock is enough to free it.
    zr_mutex_lock(m);
    EXPECT_EQ(capture.only(), "Attempt to lock locked mutex m1.");
    zr_mutex_unlock(m); // still held once: one unlock frees it
    EXPECT_EQ(zr_mutex_try_lock(m), 1);
    zr_mutex_unlock(m);
    capture.clear();
    zr_mutex_unlock(m);
    EXPECT_EQ(capture.only(), "Attempt to unlock unlocked mutex m1.");
    zr_mutex_destroy(m);
}

TEST(ZrMutex, NamesPackageCountAndDump) {
    zr_mutex_t *m = zr_mutex_create_format(ZR_MUTEX_RANK_DEFAULT, "pool %d of %s", 3, "x");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "pool 3 of x");
    char report[ZR_ASSERT_REPORT_SIZE] = {};
    zr_mutex_ot_dump(m, report);
    EXPECT_STREQ(report, "   \"pool 3 of x\"\n");
    zr_mutex_destroy(m);

    zr_mutex_t embedded;
    // This mutex lives in the caller's own storage, so it is paired with initialise and finalise
    // and not with create and destroy. After finalise it no longer passes as valid.
    memset(static_cast<void *>(&embedded), 0, sizeof embedded);
    EXPECT_EQ(zr_mutex_initialise(&embedded, "embedded", 5), 1);
    zr_mutex_lock(&embedded);
    zr_mutex_unlock(&embedded);
    zr_mutex_finalise(&embedded);
    EXPECT_FALSE(zr_mutex_is_valid(&embedded));

    zr_test::assert_capture capture;
    EXPECT_EQ(zr_mutex_package_initialise(), 1);
    zr_mutex_package_finalise();
    // Initialise and finalise of the package are counted in pairs. The first finalise matches the
    // initialise above, and this one has no partner left, so it asserts.
    zr_mutex_package_finalise();
    EXPECT_EQ(capture.only(), "Mutex pkg init unmatched with finalise.");
}

TEST(ZrCondition, TimedWaitRunsOutAndTakesTheMutexBack) {
    zr_mutex_t *m = zr_mutex_create("cond", 0, ZR_MUTEX_RANK_DEFAULT);
    windows_condition_t *c = windows_condition_create(m);
    ASSERT_NE(c, nullptr);
    zr_mutex_lock(m);
    // 0 means that the time ran out. The wait gives the mutex up while it sleeps and takes it
    // again before returning, so the caller owns it either way and still has to unlock it.
    EXPECT_EQ(windows_condition_timed_wait(c, 20), 0);
    EXPECT_TRUE(zr_mutex_is_owned(m));
    zr_mutex_unlock(m);
    EXPECT_FALSE(windows_condition_signal(c));
    windows_condition_broadcast(c); // no waiter: returns at once

    zr_test::assert_capture capture;
    // The wait starts by unlocking the mutex, and that is where the message comes from. The caller
    // did not own the mutex before the call and must not own it afterwards.
    windows_condition_timed_wait(c, 5); // without holding the mutex
    EXPECT_EQ(capture.only(), "Attempt to unlock unowned mutex cond");
    EXPECT_FALSE(zr_mutex_is_owned(m));
    windows_condition_destroy(c);
    zr_mutex_destroy(m);

    capture.clear();
    windows_condition_check(nullptr);
    EXPECT_EQ(capture.only(), "Thread cond is NULL!");
    windows_condition_t broken{};
    // Only the head guard is right and the rest is zero, so the check passes the first guard and
    // fails on the second.
    broken.head_guard = WINDOWS_CONDITION_HEAD;
    capture.clear();
    windows_condition_check(&broken);
    EXPECT_EQ(capture.only(), "Mag2 failed.");
}

TEST(ZrMutexVariable, MisuseAssertsAndLeavesTheValue) {
    zr_mutex_variable_t *v = mutex_variable_create(0xFFFFFFFF, "mv");
    ASSERT_NE(v, nullptr);
    zr_test::assert_capture capture;
    // The variable is at its 32-bit maximum, so adding 1 would overflow. The add asserts, stores
    // nothing and returns the value as it was.
    EXPECT_EQ(mutex_variable_add(v, 1), 0xFFFFFFFFu);
    EXPECT_EQ(capture.only(), "Addition would result in value greater than UWIDE_MAX");
    EXPECT_EQ(mutex_variable_get(v), 0xFFFFFFFFu);

    mutex_variable_set(v, 0);
    capture.clear();
    mutex_variable_decrement(v);
    EXPECT_EQ(capture.only(), "mutex_variable_decrement: Attempted decrement when zero");
    mutex_variable_set(v, 2);
    capture.clear();
    mutex_variable_subtract(v, 3);
    EXPECT_EQ(capture.only(),
              "mutex_variable_subtract: Subtraction would result in negative value");
    EXPECT_EQ(mutex_variable_get(v), 2u);
    // Both calls return the value before the change: 2 becomes 3, then 3 becomes 8. Subtracting 8
    // then lands exactly on 0, which is allowed.
    EXPECT_EQ(mutex_variable_increment(v), 2u);
    EXPECT_EQ(mutex_variable_add_count(v, 5), 3u);
    mutex_variable_subtract(v, 8);
    EXPECT_EQ(mutex_variable_get(v), 0u);

    // Already there: no wait. Never there: the time-out answers 0.
    EXPECT_EQ(mutex_variable_wait_below_timed(v, -1, 1), 1);
    EXPECT_EQ(mutex_variable_wait_above_timed(v, 20, 0), 0);
    // Returns only because the value is 0 already. This wait has no time-out, and no other thread
    // exists here to change the value.
    mutex_variable_wait_equal(v, 0);

    capture.clear();
    mutex_variable_check(v);
    mutex_variable_check(nullptr);
    // The check of the live variable just before added no message; the single one comes from the
    // null.
    EXPECT_EQ(capture.only(), "mutex_variable_check: NULL");
    mutex_variable_destroy(v);
}

} // namespace
