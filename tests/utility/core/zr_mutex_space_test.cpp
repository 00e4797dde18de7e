// Mutex spaces on one thread: records go back to the spares at the threshold and come back
// from them, creation rules.
#include "utility/core/zr_mutex_space.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The record of a key as the table stores it (the pointer may sit unaligned after the key).
zr_mutex_space_record_t *record_of(zr_mutex_space_t *space, const void *key) {
    zr_mutex_space_record_t *record = nullptr;
    // The table's find gives the address of the stored pointer, not the record itself. The key
    // must be in the table, because the result is copied from without a check.
    memcpy(&record, zr_hash_table_find(space->table, key), sizeof record);
    return record;
}

// Follows two records through a whole cycle, once for each kind: out of the spares on a key's
// first lock, kept in the table after the unlock, and back to the spares in one sweep when the
// unlock count reaches the threshold of 2.
TEST(ZrMutexSpace, RecordsAreRecycledAtTheThreshold) {
    for (uint32_t kind : {ZR_MUTEX_SPACE_PLAIN, ZR_MUTEX_SPACE_SHARED}) {
        zr_mutex_space_t *space = zr_mutex_space_create_with_threshold(2, "test", 8, 1, 5, kind);
        ASSERT_NE(space, nullptr);
        EXPECT_STREQ(zr_rope_text(&space->main_name), "test main mutex");
        // 2 for the threshold and 1 expected lock give 3 spares before any key has been locked.
        EXPECT_EQ(object_pool_count(space->spares), 3u); // threshold + expected, made at once
        uint64_t first = 1, second = 2;
        zr_mutex_space_lock(space, ZR_LOCK_EXCLUSIVE, &first);
        zr_mutex_space_unlock(space, ZR_LOCK_EXCLUSIVE, &first);
        EXPECT_EQ(space->table->entry_count, 1u);
        zr_mutex_space_lock(space, ZR_LOCK_SHARED, &second);
        // Both records are out, 3 - 2 = 1: the first key is unlocked, but its record stays in the
        // table until a clean-up.
        EXPECT_EQ(object_pool_count(space->spares), 1u);
        zr_mutex_space_unlock(space, ZR_LOCK_SHARED, &second); // the second unlock: clean-up
        EXPECT_EQ(space->table->entry_count, 0u);
        EXPECT_EQ(object_pool_count(space->spares), 3u);
        EXPECT_EQ(space->unlock_counter, 0u);

        EXPECT_TRUE(zr_mutex_space_try_lock(space, ZR_LOCK_EXCLUSIVE, &first));
        EXPECT_EQ(object_pool_count(space->spares), 2u); // a spare came back
        auto *record = record_of(space, &first);
        EXPECT_EQ(record->references, 1u);
        // The kind decides which lock inside the record is in use, so the name has to be read from
        // that one.
        EXPECT_STREQ(kind == ZR_MUTEX_SPACE_SHARED ? record->shared.name : record->plain.name,
                     "test mutex space shared mutex");
        zr_mutex_space_unlock(space, ZR_LOCK_EXCLUSIVE, &first);
        // The record may still be read here because this is only the first unlock since the
        // clean-up. A second one would reach the threshold and move the record out of the table.
        EXPECT_EQ(record->references, 0u);
        zr_mutex_space_destroy(space);
    }
}

TEST(ZrMutexSpace, CreationRules) {
    zr_test::assert_capture capture;
    // Each refused creation returns null with one assertion, so there is nothing to destroy. 3 is
    // just under the smallest key size of 4, and 2 is a kind that is neither plain nor shared.
    EXPECT_EQ(zr_mutex_space_create("s", 3, 1, 0, ZR_MUTEX_SPACE_PLAIN), nullptr);
    EXPECT_EQ(capture.only(), "Lockname_size must be at least 4.");
    capture.clear();
    EXPECT_EQ(zr_mutex_space_create("s", 4, 1, 0, 2), nullptr);
    EXPECT_EQ(capture.only(), "Unknown mutex space kind.");
    capture.clear();
    EXPECT_EQ(zr_mutex_space_create_with_threshold(0, "s", 4, 1, 0, 0), nullptr);
    EXPECT_EQ(capture.only(), "Cleanup threshold must be greater than zero.");
    capture.clear();
    zr_mutex_space_t *space = zr_mutex_space_create("s", 4, 10, 0, ZR_MUTEX_SPACE_PLAIN);
    EXPECT_EQ(space->threshold, ZR_MUTEX_SPACE_THRESHOLD);
    // The same sum as with an explicit threshold: the default threshold plus the 10 expected locks
    // is 110, which puts the default at 100.
    EXPECT_EQ(object_pool_count(space->spares), 110u);
    zr_mutex_space_destroy(space);
    EXPECT_EQ(capture.count(), 0u);
}

} // namespace
