// The caller's lock of one index cycle: which cycle cache entry is held, and what the operations
// under the lock leave for each other: the lookup place, the stale entries blocklet matching
// found, and the 512-byte bucket buffer disk-backed cycles read into. Taking and releasing the
// cycle is the index object's work; this is the record and its accessors.
#pragma once

#include "engine/index/vd_cycle.h"
#include "engine/index/vd_cycle_cache.h"
#include "utility/core/zr_array.h"

#include <cstdint>

inline constexpr uint32_t VD_CYCLE_LOCK_HEAD = 0x9EA1ED42;
inline constexpr uint32_t VD_CYCLE_LOCK_TAIL = 0xE2CA258B;
inline constexpr uint32_t VD_CYCLE_LOCK_HEAD_DEAD = 0x615E12BD;
inline constexpr uint32_t VD_CYCLE_LOCK_TAIL_DEAD = 0x1D35DA74;

struct vd_cycle_lock_t {
    uint32_t head_guard;
    vd_cycle_cache_entry_t *entry;
    vd_index_lookup_place_t place;
    zr_array_t *stale; // of vd_index_entry_t, made on first use
    vd_index_bucket_t *bucket;
    uint32_t tail_guard;
};

void vd_cycle_lock_init(vd_cycle_lock_t *lock, vd_cycle_cache_entry_t *entry);
void vd_cycle_lock_check(const vd_cycle_lock_t *lock);
// Never fatal: a zero-filled or cleared record is not locked.
int vd_cycle_lock_is_locked(const vd_cycle_lock_t *lock);
vd_cycle_cache_entry_t *vd_cycle_lock_get_cycle(const vd_cycle_lock_t *lock);
uint32_t vd_cycle_lock_get_cycle_number(const vd_cycle_lock_t *lock);
vd_index_lookup_place_t *vd_cycle_lock_get_place(vd_cycle_lock_t *lock);
void vd_cycle_lock_add_stale(vd_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster);
int vd_cycle_lock_has_stale(const vd_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster);
// Removes every equal pair.
void vd_cycle_lock_remove_stale(vd_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster);
zr_array_t *vd_cycle_lock_get_stale(const vd_cycle_lock_t *lock);
vd_index_bucket_t *vd_cycle_lock_get_bucket(const vd_cycle_lock_t *lock);
// Once per locking.
void vd_cycle_lock_set_bucket(vd_cycle_lock_t *lock, vd_index_bucket_t *bucket);
// Unlocks the record; the bucket buffer is the index's to give back first.
void vd_cycle_lock_clear(vd_cycle_lock_t *lock);
