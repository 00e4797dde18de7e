// Mutex pools, shared-mutex modes on one thread, locked counters, interlocked operations and
// object pools.
#include "utility/core/zr_locked.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_object_pool.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the return values, stored fields and assertion texts of mutex pools, shared mutexes,
// counters and object pools from a single thread. No call here may block, so a lock that is
// expected to fail is asked for with a try-lock. Where misuse is expected, an assert_capture
// collects the message, and it is cleared before the next misuse so that only() sees a single one.
TEST(ZrMutexPool, KeysSelectMutexModuloTheCount) {
    zr_mutex_pool_t *pool = zr_mutex_pool_create(8, ZR_MUTEX_RANK_DEFAULT, "pool");
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pool->mutexes[4]->name, "pool 4");
    zr_mutex_pool_lock(pool, 3);
    EXPECT_FALSE(zr_mutex_pool_try_lock(pool, 11)); // 11 mod 8 is 3: already held
    EXPECT_TRUE(zr_mutex_pool_try_lock(pool, 12));  // mutex 4
    EXPECT_TRUE(zr_mutex_is_owned(pool->mutexes[4]));
    zr_mutex_pool_unlock(pool, 12);
    // Key 11 releases what key 3 locked, as both pick mutex 3. An unlock needs a key that leads to
    // the same mutex, not the very key used to lock.
    zr_mutex_pool_unlock(pool, 11);
    zr_mutex_pool_destroy(pool);
}

TEST(ZrMutexShared, TryLockModes) {
    zr_mutex_shared_t *m = zr_mutex_shared_create("rw", ZR_MUTEX_RANK_DEFAULT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(zr_mutex_shared_try_lock(m, ZR_LOCK_SHARED), 1);
    EXPECT_EQ(zr_mutex_shared_try_lock(m, ZR_LOCK_SHARED), 1);
    EXPECT_EQ(zr_mutex_shared_try_lock(m, ZR_LOCK_EXCLUSIVE), 0);
    // The refused exclusive attempt left the two shared holds as they were. Each of them needs its
    // own unlock before the state goes back to unlocked.
    EXPECT_EQ(m->shared_holders, 2u);
    zr_mutex_shared_unlock(m, ZR_LOCK_SHARED);
    zr_mutex_shared_unlock(m, ZR_LOCK_SHARED);
    EXPECT_EQ(m->state, ZR_LOCK_UNLOCKED);
    zr_mutex_shared_lock(m, ZR_LOCK_EXCLUSIVE);
    EXPECT_EQ(zr_mutex_shared_try_lock(m, ZR_LOCK_SHARED), 0);
    EXPECT_EQ(zr_mutex_shared_try_lock(m, ZR_LOCK_EXCLUSIVE), 0);
    zr_mutex_shared_unlock(m, ZR_LOCK_EXCLUSIVE);
    EXPECT_EQ(zr_mutex_shared_try_lock(m, ZR_LOCK_EXCLUSIVE), 1);
    zr_mutex_shared_unlock(m, ZR_LOCK_EXCLUSIVE);
    zr_mutex_shared_destroy(m);
}

TEST(ZrMutexShared, LockWithAWordThatIsNoModeAsserts) {
    zr_test::assert_capture capture;
    zr_mutex_shared_t *m = zr_mutex_shared_create("rw", ZR_MUTEX_RANK_DEFAULT);
    // A word that is no mode asserts and returns without taking anything, so no unlock follows and
    // the state is still unlocked at the end.
    zr_mutex_shared_lock(m, ZR_LOCK_UNLOCKED);
    EXPECT_EQ(capture.only(), "Trying to lock shared mutex \"rw\" with unlocked.");
    capture.clear();
    EXPECT_EQ(zr_mutex_shared_try_lock(m, 7), 0);
    // An unknown word gives one assertion, not two: the text about the type and the text about the
    // lock attempt arrive as a single message.
    EXPECT_EQ(capture.only(),
              "Unknown lock type 7. Trying to lock shared mutex \"rw\" with unlocked.");
    EXPECT_EQ(m->state, ZR_LOCK_UNLOCKED);
    zr_mutex_shared_destroy(m);
}

TEST(ZrLocked, CounterCarriesAndCompareExchanges) {
    zr_locked_u64_t c;
    zr_locked_u64_initialise(&c, 0xFFFFFFFFull);
    zr_locked_u64_add(&c, 1);
    EXPECT_EQ(zr_locked_u64_get(&c), 0x100000000ull);
    // The amount is signed: 0x100000000 - 2 is 0xFFFFFFFE, which borrows back across the 32-bit
    // boundary that the previous add carried over.
    zr_locked_u64_add(&c, -2);
    EXPECT_EQ(zr_locked_u64_get(&c), 0xFFFFFFFEull);
    EXPECT_EQ(zr_locked_u64_add_fetch(&c, 2), 0x100000000ull);
    // The result is the value found, whether or not the swap took place. 5 does not match, so 9 is
    // not stored; the second call matches and stores it, yet returns the same old value.
    EXPECT_EQ(zr_locked_u64_compare_exchange(&c, 5, 9), 0x100000000ull);
    EXPECT_EQ(zr_locked_u64_get(&c), 0x100000000ull);
    EXPECT_EQ(zr_locked_u64_compare_exchange(&c, 0x100000000ull, 9), 0x100000000ull);
    EXPECT_EQ(zr_locked_u64_get(&c), 9u);
    zr_locked_u64_set(&c, UINT64_MAX);
    zr_locked_u64_add(&c, 1);
    // Adding past UINT64_MAX wraps to 0 without an assertion stopping it.
    EXPECT_EQ(zr_locked_u64_get(&c), 0u);
    zr_locked_u64_finalise(&c);

    volatile uint32_t word = 0;
    EXPECT_EQ(zr_atomic_set(&word, 5), 5u);
    // fetch_add answers with the value before the addition (5, leaving 8), while add_fetch and
    // decrement answer with the value after it (7, then 6).
    EXPECT_EQ(zr_atomic_fetch_add(&word, 3), 5u);
    EXPECT_EQ(zr_atomic_add_fetch(&word, -1), 7u);
    EXPECT_EQ(zr_atomic_decrement(&word), 6u);
}

TEST(ZrObjectPool, GrowsByAHundredAndPopsLastIn) {
    zr_test::assert_capture capture;
    object_pool_t *pool = object_pool_create(5);
    int objects[6];
    for (int &o : objects)
        object_pool_put_object(pool, &o);
    // The pool starts with room for 5, so the sixth put finds it full and adds 100 slots: 5 + 100
    // = 105.
    EXPECT_EQ(pool->capacity, 105u);
    EXPECT_EQ(object_pool_count(pool), 6u);
    EXPECT_EQ(object_pool_memory_size(pool), 105 * sizeof(void *) + sizeof(object_pool_t));
    void *out = nullptr;
    object_pool_get_object(pool, &out);
    EXPECT_EQ(out, &objects[5]);
    // A get also clears the slot it took from, so the pool keeps no stale pointer above its count.
    EXPECT_EQ(pool->objects[5], nullptr);
    EXPECT_EQ(capture.count(), 0u);

    object_pool_put_object(pool, nullptr);
    EXPECT_EQ(capture.only(), "object_pool_put_object: Object is NULL.");
    capture.clear();
    object_pool_destroy(pool); // five remain
    EXPECT_EQ(capture.only(), "object_pool_destroy: Pool is not empty.");

    capture.clear();
    object_pool_t *empty = object_pool_create(0);
    object_pool_get_object(empty, &out);
    EXPECT_EQ(capture.only(), "object_pool_get_object: Pool is empty.");
    // out still pointed at objects[5] from the earlier get, so this shows that a get from an empty
    // pool overwrites it with null.
    EXPECT_EQ(out, nullptr);
    object_pool_destroy(empty);
}

} // namespace
