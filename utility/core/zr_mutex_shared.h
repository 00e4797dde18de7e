// Shared/exclusive mutexes, and pools of plain mutexes selected by a key modulo their number.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

inline constexpr uint32_t ZR_LOCK_UNLOCKED = 0x076C84A3;
inline constexpr uint32_t ZR_LOCK_SHARED = 0x076C84A4;
inline constexpr uint32_t ZR_LOCK_EXCLUSIVE = 0x076C84A5;

inline constexpr uint32_t ZR_MUTEX_SHARED_HEAD = 0xF5DD92C7;
inline constexpr uint32_t ZR_MUTEX_SHARED_TAIL = 0x8B378218;
inline constexpr uint32_t ZR_MUTEX_POOL_HEAD = 0xE29881BF;
inline constexpr uint32_t ZR_MUTEX_POOL_TAIL = 0x94F7D7A3;

struct zr_mutex_shared_t {
    uint32_t head_guard;
    const char *name; // not copied
    uint32_t state;
    uint32_t shared_holders;
    uint32_t exclusive_waiters;
    uint32_t shared_waiters; // both counts under inner: the last unlock wakes only those waiting
    zr_mutex_t inner;
    windows_condition_t shared_condition;    // readers wait here while it is held exclusively
    windows_condition_t exclusive_condition; // writers wait here while it is held
    uint32_t tail_guard;
};

zr_mutex_shared_t *zr_mutex_shared_create(const char *name, int32_t rank);
bool zr_mutex_shared_initialise(zr_mutex_shared_t *mutex, const char *name, int32_t rank);
// New readers are admitted while it is held shared, even when writers wait. The last unlock
// wakes a waiting writer first, else the waiting readers; with no one waiting it wakes no one.
void zr_mutex_shared_lock(zr_mutex_shared_t *mutex, uint32_t mode);
int zr_mutex_shared_try_lock(zr_mutex_shared_t *mutex, uint32_t mode);
void zr_mutex_shared_unlock(zr_mutex_shared_t *mutex, uint32_t mode);
void zr_mutex_shared_finalise(zr_mutex_shared_t *mutex);
void zr_mutex_shared_destroy(zr_mutex_shared_t *mutex);
zr_mutex_shared_t *zr_mutex_shared_assert_locked(zr_mutex_shared_t *mutex, uint32_t mode);
void zr_mutex_shared_check(const zr_mutex_shared_t *mutex);

struct zr_mutex_pool_t {
    uint32_t head_guard;
    const char *base_name; // not copied
    uint32_t count;
    zr_mutex_t **mutexes;
    uint32_t tail_guard;
};

// n mutexes named "<base> <index>"; NULL, with all undone, when one cannot be made.
zr_mutex_pool_t *zr_mutex_pool_create(uint32_t n, int32_t rank, const char *base_name);
void zr_mutex_pool_lock(zr_mutex_pool_t *pool, uint32_t key);
bool zr_mutex_pool_try_lock(zr_mutex_pool_t *pool, uint32_t key);
void zr_mutex_pool_unlock(zr_mutex_pool_t *pool, uint32_t key);
void zr_mutex_pool_destroy(zr_mutex_pool_t *pool);
void zr_mutex_pool_check(const zr_mutex_pool_t *pool);
