// Named, non-recursive mutexes that record their owner thread; misuse (a second lock by the
// owner, an unlock by another thread) is an assertion, not a deadlock or a silent release.
#pragma once

#include "utility/core/zr_check.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <pthread.h>

inline constexpr uint32_t ZR_MUTEX_HEAD = 0xBBF47218;
inline constexpr uint32_t ZR_MUTEX_TAIL = 0xC3F4E2D3;
inline constexpr int32_t ZR_MUTEX_RANK_DEFAULT = 0x7FFFFFFF;

struct zr_mutex_t {
    uint32_t head_guard;
    uint32_t name_owned;
    char *name;
    pthread_mutex_t lock;
    std::atomic<uint32_t> owner; // thread id, 0 while unlocked
    std::atomic<uint32_t> locked;
    uint32_t tail_guard;
};

// The calling thread's id as the mutexes record it (never 0).
uint32_t zr_thread_self_id();

// The rank is accepted and has no effect. NULL when the record or the lock cannot be made.
zr_mutex_t *zr_mutex_create(const char *name, uint32_t name_owned, int32_t rank);
zr_mutex_t *zr_mutex_create_format(int32_t rank, const char *format, ...) ZR_PRINTF(2, 3);
zr_mutex_t *zr_mutex_create_vformat(int32_t rank, const char *format, va_list args);
int zr_mutex_initialise(zr_mutex_t *mutex, const char *name, int32_t rank);
int zr_mutex_initialise_named(zr_mutex_t *mutex, const char *name, uint32_t owned, int32_t rank);
void zr_mutex_finalise(zr_mutex_t *mutex);
void zr_mutex_destroy(zr_mutex_t *mutex);
void zr_mutex_lock(zr_mutex_t *mutex);
int zr_mutex_try_lock(zr_mutex_t *mutex);
void zr_mutex_unlock(zr_mutex_t *mutex);
bool zr_mutex_is_valid(const zr_mutex_t *mutex);
bool zr_mutex_is_owned(const zr_mutex_t *mutex); // by the calling thread
void zr_mutex_check(const zr_mutex_t *mutex, uint32_t strength);
int zr_mutex_package_initialise();
void zr_mutex_package_finalise();
// The object-table dump line "   \"%s\"\n" with the name.
void zr_mutex_ot_dump(const void *mutex, char *report);

// A new text of exactly the formatted length and its NUL, from zr_mem_alloc.
char *zr_vformat_allocate(const char *format, va_list args);

// For the condition: release and take again with the same tests as unlock and lock.
bool zr_mutex_release_for_wait(zr_mutex_t *mutex);

// Holds a mutex for a scope: it is unlocked at the scope's end, also when a raise unwinds
// through it.
class zr_mutex_hold {
public:
    explicit zr_mutex_hold(zr_mutex_t *mutex) : mutex_(mutex) { zr_mutex_lock(mutex_); }
    ~zr_mutex_hold() { zr_mutex_unlock(mutex_); }
    zr_mutex_hold(const zr_mutex_hold &) = delete;
    zr_mutex_hold &operator=(const zr_mutex_hold &) = delete;

private:
    zr_mutex_t *mutex_;
};
