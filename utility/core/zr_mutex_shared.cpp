// Shared mutexes on a library mutex and two conditions; mutex pools.
#include "utility/core/zr_mutex_shared.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Lets many readers or one writer hold a lock built from an inner mutex, a state word and two
// conditions. Lock and try-lock change the state and holder count under inner, then let inner go,
// so it is not held while the caller works under the shared mutex. Threads that cannot enter wait
// on the condition for their mode until an unlock wakes them. Pools are separate and simpler: a
// fixed array of plain mutexes from which a key picks one. Both types get their guard words once
// construction has succeeded, and teardown overwrites them.
constexpr uint32_t SHARED_DEAD_HEAD = 0x0A226D38;
constexpr uint32_t SHARED_DEAD_TAIL = 0x74C87DE7;
constexpr uint32_t POOL_DEAD_HEAD = 0x1D677E40;
constexpr uint32_t POOL_DEAD_TAIL = 0x6B08285C;

// Lets only the two real modes through. If the assertion returns, the false answer makes lock
// return with nothing taken and try-lock answer 0.
bool mode_is_lockable(const zr_mutex_shared_t *mutex, uint32_t mode) {
    if (mode == ZR_LOCK_SHARED || mode == ZR_LOCK_EXCLUSIVE)
        return true;
    if (mode == ZR_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("Trying to lock shared mutex \"%s\" with %s.", mutex->name, "unlocked");
    else
        ZR_ASSERT_FAIL("Unknown lock type %d. Trying to lock shared mutex \"%s\" with %s.",
                       static_cast<int>(mode), mutex->name, "unlocked");
    return false;
}

} // namespace

zr_mutex_shared_t *zr_mutex_shared_create(const char *name, int32_t rank) {
    auto *mutex = static_cast<zr_mutex_shared_t *>(zr_mem_alloc(sizeof(zr_mutex_shared_t)));
    if (!zr_mutex_shared_initialise(mutex, name, rank)) {
        zr_mem_free(mutex);
        return nullptr;
    }
    return mutex;
}

// Makes the inner mutex first, because both conditions are bound to it, and on a failure takes
// down what exists in reverse order. The guards come last, so a half-built object does not pass
// zr_mutex_shared_check.
bool zr_mutex_shared_initialise(zr_mutex_shared_t *mutex, const char *name, int32_t rank) {
    if (mutex == nullptr) {
        ZR_ASSERT_FAIL("NULL shared mutex object.");
        return false;
    }
    memset(static_cast<void *>(mutex), 0, sizeof *mutex);
    mutex->name = name;
    mutex->state = ZR_LOCK_UNLOCKED;
    if (!zr_mutex_initialise(&mutex->inner, name, rank))
        return false;
    if (!windows_condition_initialise(&mutex->shared_condition, &mutex->inner)) {
        zr_mutex_finalise(&mutex->inner);
        return false;
    }
    if (!windows_condition_initialise(&mutex->exclusive_condition, &mutex->inner)) {
        windows_condition_finalise(&mutex->shared_condition);
        zr_mutex_finalise(&mutex->inner);
        return false;
    }
    mutex->head_guard = ZR_MUTEX_SHARED_HEAD;
    mutex->tail_guard = ZR_MUTEX_SHARED_TAIL;
    return true;
}

void zr_mutex_shared_lock(zr_mutex_shared_t *mutex, uint32_t mode) {
    zr_mutex_shared_check(mutex);
    if (!mode_is_lockable(mutex, mode))
        return;
    zr_mutex_lock(&mutex->inner);
    if (mode == ZR_LOCK_SHARED) {
        // Tested again after each wait, since another thread may have taken the mutex exclusively
        // before this one got inner back.
        while (mutex->state == ZR_LOCK_EXCLUSIVE) {
            ++mutex->shared_waiters;
            windows_condition_wait(&mutex->shared_condition);
            --mutex->shared_waiters;
        }
        ++mutex->shared_holders;
        mutex->state = ZR_LOCK_SHARED;
    } else {
        // A writer needs the state fully unlocked, so readers keep it out too. If a reader slips
        // in between the signal and the wake-up, the writer waits again and the last reader's
        // unlock signals anew.
        while (mutex->state != ZR_LOCK_UNLOCKED) {
            ++mutex->exclusive_waiters;
            windows_condition_wait(&mutex->exclusive_condition);
            --mutex->exclusive_waiters;
        }
        mutex->state = ZR_LOCK_EXCLUSIVE;
    }
    zr_mutex_unlock(&mutex->inner);
}

// Applies the same admission tests as the lock, but a refusal answers 0 and leaves state and
// counts untouched. Only inner is taken with a blocking lock.
int zr_mutex_shared_try_lock(zr_mutex_shared_t *mutex, uint32_t mode) {
    zr_mutex_shared_check(mutex);
    if (!mode_is_lockable(mutex, mode))
        return 0;
    int taken = 0;
    zr_mutex_lock(&mutex->inner);
    if (mode == ZR_LOCK_SHARED) {
        if (mutex->state != ZR_LOCK_EXCLUSIVE) {
            ++mutex->shared_holders;
            mutex->state = ZR_LOCK_SHARED;
            taken = 1;
        }
    } else if (mutex->state == ZR_LOCK_UNLOCKED) {
        mutex->state = ZR_LOCK_EXCLUSIVE;
        taken = 1;
    }
    zr_mutex_unlock(&mutex->inner);
    return taken;
}

void zr_mutex_shared_unlock(zr_mutex_shared_t *mutex, uint32_t mode) {
    zr_mutex_shared_check(mutex);
    zr_mutex_lock(&mutex->inner);
    if (mode != ZR_LOCK_EXCLUSIVE)
        --mutex->shared_holders;
    // An exclusive hold is not counted, so for a writer the count is already 0 here. With three
    // readers the first two unlocks leave 2 and 1 and the state stays shared; the third opens it.
    // One writer is signalled, as it would shut out the others anyway, while waiting readers can
    // all enter together.
    if (mutex->shared_holders == 0) {
        mutex->state = ZR_LOCK_UNLOCKED;
        // A waiter is counted under inner before its wait lists it and lets inner go, so a
        // count of 0 seen here means no one is waiting or about to wait unwoken.
        if (mutex->exclusive_waiters > 0)
            windows_condition_signal(&mutex->exclusive_condition);
        else if (mutex->shared_waiters > 0)
            windows_condition_broadcast(&mutex->shared_condition);
    }
    zr_mutex_unlock(&mutex->inner);
}

// For a mutex embedded in another object, whose storage stays with its owner. The conditions go
// before inner, which they were bound to.
void zr_mutex_shared_finalise(zr_mutex_shared_t *mutex) {
    zr_mutex_shared_check(mutex);
    mutex->head_guard = SHARED_DEAD_HEAD;
    windows_condition_finalise(&mutex->exclusive_condition);
    windows_condition_finalise(&mutex->shared_condition);
    zr_mutex_finalise(&mutex->inner);
    mutex->tail_guard = SHARED_DEAD_TAIL;
}

// Only for a mutex from zr_mutex_shared_create, as it also frees the memory.
void zr_mutex_shared_destroy(zr_mutex_shared_t *mutex) {
    zr_mutex_shared_finalise(mutex);
    zr_mem_free(mutex);
}

zr_mutex_shared_t *zr_mutex_shared_assert_locked(zr_mutex_shared_t *mutex, uint32_t) {
    return mutex;
}

void zr_mutex_shared_check(const zr_mutex_shared_t *mutex) {
    if (mutex == nullptr)
        ZR_ASSERT_FAIL("mutex_shared is NULL.");
    else if (mutex->head_guard != ZR_MUTEX_SHARED_HEAD)
        ZR_ASSERT_FAIL("Magic1 is wrong.");
    else if (mutex->tail_guard != ZR_MUTEX_SHARED_TAIL)
        ZR_ASSERT_FAIL("Magic2 is wrong.");
}

zr_mutex_pool_t *zr_mutex_pool_create(uint32_t n, int32_t rank, const char *base_name) {
    if (n == 0) {
        ZR_ASSERT_FAIL("Mutex pool needs at least one mutex.");
        return nullptr;
    }
    auto *pool = static_cast<zr_mutex_pool_t *>(zr_mem_alloc(sizeof(zr_mutex_pool_t)));
    pool->mutexes = static_cast<zr_mutex_t **>(
        zr_mem_alloc(static_cast<uint32_t>(static_cast<uint64_t>(n) * sizeof(zr_mutex_t *))));
    pool->base_name = base_name;
    pool->count = n;
    for (uint32_t i = 0; i < n; ++i) {
        pool->mutexes[i] = zr_mutex_create_format(rank, "%s %u", base_name, i);
        // If index 2 fails, the loop destroys 1 and then 0; the failed slot is null and is
        // skipped.
        if (pool->mutexes[i] == nullptr) {
            while (i-- > 0)
                zr_mutex_destroy(pool->mutexes[i]);
            zr_mem_free(static_cast<void *>(pool->mutexes));
            zr_mem_free(pool);
            return nullptr;
        }
    }
    pool->head_guard = ZR_MUTEX_POOL_HEAD;
    pool->tail_guard = ZR_MUTEX_POOL_TAIL;
    return pool;
}

// Keys with the same remainder share a mutex: with 8 mutexes, keys 3 and 11 both pick index 3. A
// thread holding one of them must therefore not lock the other, as the mutexes are not recursive.
void zr_mutex_pool_lock(zr_mutex_pool_t *pool, uint32_t key) {
    zr_mutex_pool_check(pool);
    zr_mutex_lock(pool->mutexes[key % pool->count]);
}

bool zr_mutex_pool_try_lock(zr_mutex_pool_t *pool, uint32_t key) {
    zr_mutex_pool_check(pool);
    return zr_mutex_try_lock(pool->mutexes[key % pool->count]) != 0;
}

void zr_mutex_pool_unlock(zr_mutex_pool_t *pool, uint32_t key) {
    zr_mutex_pool_check(pool);
    zr_mutex_unlock(pool->mutexes[key % pool->count]);
}

// The mutexes go first, because the array freed after them holds the only pointers to them here.
void zr_mutex_pool_destroy(zr_mutex_pool_t *pool) {
    zr_mutex_pool_check(pool);
    for (uint32_t i = 0; i < pool->count; ++i)
        zr_mutex_destroy(pool->mutexes[i]);
    zr_mem_free(static_cast<void *>(pool->mutexes));
    pool->head_guard = POOL_DEAD_HEAD;
    pool->tail_guard = POOL_DEAD_TAIL;
    zr_mem_free(pool);
}

void zr_mutex_pool_check(const zr_mutex_pool_t *pool) {
    if (pool == nullptr)
        ZR_ASSERT_FAIL("Mutex pool is NULL.");
    else if (pool->head_guard != ZR_MUTEX_POOL_HEAD)
        ZR_ASSERT_FAIL("Mutex pool mag1.");
    else if (pool->tail_guard != ZR_MUTEX_POOL_TAIL)
        ZR_ASSERT_FAIL("Mutex pool mag2.");
}
