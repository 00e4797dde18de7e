// Mutex spaces: every key (a byte string of fixed size) gets its own mutex on demand; the users
// of each key's mutex are counted, and every so many unlocks the mutexes that nobody holds go
// back to a pool of spares.
#pragma once

#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_object_pool.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_MUTEX_SPACE_HEAD = 0xC04122AF;
inline constexpr uint32_t ZR_MUTEX_SPACE_TAIL = 0x9B3E2CC1;
inline constexpr uint32_t ZR_MUTEX_SPACE_RECORD_HEAD = 0x505C382F;
inline constexpr uint32_t ZR_MUTEX_SPACE_THRESHOLD = 100;
// Kinds: records hold plain or shared mutexes.
inline constexpr uint32_t ZR_MUTEX_SPACE_PLAIN = 0;
inline constexpr uint32_t ZR_MUTEX_SPACE_SHARED = 1;

struct zr_mutex_space_record_t {
    uint32_t head_guard;
    uint32_t references; // threads that hold, wait for or are about to take the mutex
    union {
        zr_mutex_t plain;
        zr_mutex_shared_t shared;
    };
};

struct zr_mutex_space_t {
    uint32_t head_guard;
    zr_mutex_shared_t main; // guards the table
    uint32_t key_size;
    int32_t record_rank;
    zr_rope_t main_name;
    zr_rope_t record_name;
    zr_hash_table_t *table; // key to record pointer
    uint32_t unlock_counter;
    uint32_t threshold;
    object_pool_t *spares;
    uint32_t kind;
    uint32_t tail_guard;
};

// NULL, with everything undone, when a mutex cannot be made.
zr_mutex_space_t *zr_mutex_space_create(const char *name, uint32_t key_size, uint32_t expected,
                                        int32_t record_rank, uint32_t kind);
zr_mutex_space_t *zr_mutex_space_create_with_threshold(uint32_t threshold, const char *name,
                                                       uint32_t key_size, uint32_t expected,
                                                       int32_t record_rank, uint32_t kind);
// The mode counts only for spaces of shared mutexes.
void zr_mutex_space_lock(zr_mutex_space_t *space, uint32_t mode, const void *key);
bool zr_mutex_space_try_lock(zr_mutex_space_t *space, uint32_t mode, const void *key);
void zr_mutex_space_unlock(zr_mutex_space_t *space, uint32_t mode, const void *key);
// The caller ensures that no key is held.
void zr_mutex_space_destroy(zr_mutex_space_t *space);
void zr_mutex_space_check(const zr_mutex_space_t *space);
// The record of a key, its count raised by 1.
zr_mutex_space_record_t *zr_mutex_space_get_record(zr_mutex_space_t *space, const void *key);
void zr_mutex_space_cleanup(zr_mutex_space_t *space);
