// The cycle lock record: locked and unlocked states, stale entries, the bucket buffer.
#include "engine/index/vd_cycle_lock.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

// Takes one lock record from zeroed memory through init, stale entries, the bucket pointer and
// clear, and checks that steps out of order end in an assertion. The lock gets its cycle number
// from the cache entry it was initialised with.
TEST(VdCycleLock, StatesStaleEntriesAndTheBucketBuffer) {
    vd_cycle_lock_t lock;
    memset(&lock, 0, sizeof lock);
    EXPECT_FALSE(vd_cycle_lock_is_locked(&lock));
    vd_cycle_cache_entry_t *entry = vd_cycle_cache_entry_create(VD_CACHE_MODE_DISK, 7, 0, 10);
    vd_cycle_lock_init(&lock, entry);
    EXPECT_TRUE(vd_cycle_lock_is_locked(&lock));
    EXPECT_EQ(vd_cycle_lock_get_cycle_number(&lock), 7u);
    EXPECT_EQ(vd_cycle_lock_get_stale(&lock), nullptr);

    const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    vd_cycle_lock_add_stale(&lock, a, 5);
    vd_cycle_lock_add_stale(&lock, b, 5);
    // The pair a and 5 goes in twice, yet the single removal below leaves none of it. The same
    // hash with 6 and the other hash with 5 stay, so both parts count in a match and two entries
    // remain.
    vd_cycle_lock_add_stale(&lock, a, 5);
    vd_cycle_lock_add_stale(&lock, a, 6);
    EXPECT_TRUE(vd_cycle_lock_has_stale(&lock, a, 5));
    vd_cycle_lock_remove_stale(&lock, a, 5);
    EXPECT_FALSE(vd_cycle_lock_has_stale(&lock, a, 5));
    EXPECT_TRUE(vd_cycle_lock_has_stale(&lock, a, 6));
    EXPECT_TRUE(vd_cycle_lock_has_stale(&lock, b, 5));
    EXPECT_EQ(zr_array_count(vd_cycle_lock_get_stale(&lock)), 2u);

    vd_index_bucket_t one{}, two{};
    vd_cycle_lock_set_bucket(&lock, &one);
    {
        zr_test::assert_capture asserts;
        // The second set is refused and the first pointer stays, as the check after this block
        // shows.
        vd_cycle_lock_set_bucket(&lock, &two);
        EXPECT_EQ(asserts.only(), "Cycle lock bucket can only be set once.");
        asserts.clear();
        vd_cycle_lock_remove_stale(&lock, a, 5);
        EXPECT_EQ(asserts.only(), "Cycle lock does not contain stale entry.");
    }
    EXPECT_EQ(vd_cycle_lock_get_bucket(&lock), &one);
    vd_cycle_lock_clear(&lock);
    EXPECT_FALSE(vd_cycle_lock_is_locked(&lock));
    EXPECT_EQ(lock.stale, nullptr);
    {
        zr_test::assert_capture asserts;
        vd_cycle_lock_clear(&lock);
        EXPECT_EQ(asserts.only(), "Cycle lock object must be locked.");
    }
    // Clearing the lock does not free the entry, so the test still destroys it here.
    vd_cycle_cache_entry_destroy(entry);
}
