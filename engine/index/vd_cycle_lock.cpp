// The caller's lock of one index cycle.
#include "engine/index/vd_cycle_lock.h"

#include "engine/index/vd_index_mask.h"
#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Implements the record a caller holds while one index cycle is locked. There is no separate flag:
// the live guard values together with a non-null entry mean locked, and vd_cycle_lock_clear ends
// that by writing the dead guards. vd_cycle_lock_init must run before the accessors, which check
// the guards first. Stale entries are stored as pairs of key and cluster, so a hash is reduced to
// its key before it is added, looked up or removed.
bool same(const vd_index_entry_t *e, uint64_t key, uint32_t cluster) {
    return vd_index_entry_key(e) == key && vd_index_entry_cluster(e) == cluster;
}

} // namespace

void vd_cycle_lock_init(vd_cycle_lock_t *lock, vd_cycle_cache_entry_t *entry) {
    if (entry == nullptr)
        ZR_ASSERT_FAIL("Cycle cache must not be NULL.");
    memset(lock, 0, sizeof *lock);
    lock->head_guard = VD_CYCLE_LOCK_HEAD;
    lock->tail_guard = VD_CYCLE_LOCK_TAIL;
    // With a null entry the record has valid guards but still counts as not locked.
    lock->entry = entry;
}

void vd_cycle_lock_check(const vd_cycle_lock_t *lock) {
    if (lock == nullptr) {
        ZR_ASSERT_FAIL("Cycle lock is NULL.");
        return;
    }
    if (lock->head_guard != VD_CYCLE_LOCK_HEAD)
        ZR_ASSERT_FAIL("Cycle lock mag1.");
    if (lock->tail_guard != VD_CYCLE_LOCK_TAIL)
        ZR_ASSERT_FAIL("Cycle lock mag2.");
}

int vd_cycle_lock_is_locked(const vd_cycle_lock_t *lock) {
    // Tests the fields directly instead of calling vd_cycle_lock_check, which would assert on a
    // record that is simply not locked.
    return lock != nullptr && lock->head_guard == VD_CYCLE_LOCK_HEAD &&
                   lock->tail_guard == VD_CYCLE_LOCK_TAIL && lock->entry != nullptr
               ? 1
               : 0;
}

vd_cycle_cache_entry_t *vd_cycle_lock_get_cycle(const vd_cycle_lock_t *lock) {
    vd_cycle_lock_check(lock);
    return lock->entry;
}

uint32_t vd_cycle_lock_get_cycle_number(const vd_cycle_lock_t *lock) {
    vd_cycle_lock_check(lock);
    // 0xFFFFFFFF stands for a record without an entry.
    return lock->entry != nullptr ? lock->entry->cycle : 0xFFFFFFFF;
}

vd_index_lookup_place_t *vd_cycle_lock_get_place(vd_cycle_lock_t *lock) {
    vd_cycle_lock_check(lock);
    return &lock->place;
}

void vd_cycle_lock_add_stale(vd_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster) {
    vd_cycle_lock_check(lock);
    // The list is created on the first add, so a null list means that nothing was stale so far.
    if (lock->stale == nullptr)
        lock->stale = zr_array_create(sizeof(vd_index_entry_t));
    vd_index_entry_t e = vd_index_entry_make(vd_index_key_from_hash(hash), cluster);
    // Pairs are appended without looking for an equal one, so the same pair can be present more
    // than once.
    zr_array_append(lock->stale, &e);
}

int vd_cycle_lock_has_stale(const vd_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster) {
    vd_cycle_lock_check(lock);
    if (lock->stale == nullptr)
        return 0;
    uint64_t key = vd_index_key_from_hash(hash);
    for (uint32_t i = 0; i < zr_array_count(lock->stale); ++i)
        if (same(static_cast<const vd_index_entry_t *>(zr_array_get(lock->stale, i)), key, cluster))
            return 1;
    return 0;
}

// Compacts the list in place and keeps the order of what remains. Removing A from A, B, A, C
// copies B to position 0 and C to position 1, then cuts the count to 2.
void vd_cycle_lock_remove_stale(vd_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster) {
    vd_cycle_lock_check(lock);
    if (lock->stale == nullptr) {
        ZR_ASSERT_FAIL("Cycle lock contains no stale entries.");
        return;
    }
    uint64_t key = vd_index_key_from_hash(hash);
    uint32_t kept = 0, n = zr_array_count(lock->stale);
    for (uint32_t i = 0; i < n; ++i) {
        auto *e = static_cast<vd_index_entry_t *>(zr_array_get(lock->stale, i));
        if (same(e, key, cluster))
            continue;
        // Skips copying an entry onto itself, since memcpy requires regions that do not overlap.
        if (kept != i)
            memcpy(zr_array_get(lock->stale, kept), e, sizeof *e);
        ++kept;
    }
    // Nothing matched, so the caller asked for a pair that was not recorded.
    if (kept == n) {
        ZR_ASSERT_FAIL("Cycle lock does not contain stale entry.");
        return;
    }
    zr_array_set_count(lock->stale, kept);
}

zr_array_t *vd_cycle_lock_get_stale(const vd_cycle_lock_t *lock) {
    vd_cycle_lock_check(lock);
    return lock->stale;
}

vd_index_bucket_t *vd_cycle_lock_get_bucket(const vd_cycle_lock_t *lock) {
    vd_cycle_lock_check(lock);
    return lock->bucket;
}

void vd_cycle_lock_set_bucket(vd_cycle_lock_t *lock, vd_index_bucket_t *bucket) {
    vd_cycle_lock_check(lock);
    // Replacing the pointer would lose the buffer already attached. Only vd_cycle_lock_init resets
    // this field; clearing the lock leaves it as it was.
    if (lock->bucket != nullptr) {
        ZR_ASSERT_FAIL("Cycle lock bucket can only be set once.");
        return;
    }
    lock->bucket = bucket;
}

void vd_cycle_lock_clear(vd_cycle_lock_t *lock) {
    if (!vd_cycle_lock_is_locked(lock)) {
        ZR_ASSERT_FAIL("Cycle lock object must be locked.");
        return;
    }
    // The entry pointer stays in the record, so the dead guards alone are what make it read as
    // unlocked from here on.
    lock->head_guard = VD_CYCLE_LOCK_HEAD_DEAD;
    if (lock->stale != nullptr) {
        zr_array_destroy(lock->stale);
        lock->stale = nullptr;
    }
    lock->tail_guard = VD_CYCLE_LOCK_TAIL_DEAD;
    if (vd_cycle_lock_is_locked(lock))
        ZR_ASSERT_FAIL("Cycle lock object must not be locked.");
}
