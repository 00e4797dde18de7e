// Condition variables bound to one library mutex. A broadcast returns only after every waiter
// it woke has left its wait, so the woken threads then take the mutex one after another.
#pragma once

#include "utility/core/zr_mutex.h"

#include <cstdint>
#include <pthread.h>

inline constexpr uint32_t WINDOWS_CONDITION_HEAD = 0xD532E5B3;
inline constexpr uint32_t WINDOWS_CONDITION_TAIL = 0xE6CE36A5;
inline constexpr uint32_t WINDOWS_CONDITION_INFINITE = 0xFFFFFFFF;

struct windows_condition_t {
    uint32_t head_guard;
    zr_mutex_t *mutex; // the mutex that waiters hold
    int32_t waiters;   // threads inside a wait
    pthread_mutex_t waiters_lock;
    pthread_cond_t released; // the semaphore: one release lets one waiter go
    uint32_t tokens;         // releases not yet taken, never more than the waiters
    pthread_cond_t waiters_done;
    uint32_t broadcast;
    uint32_t tail_guard;
};

windows_condition_t *windows_condition_create(zr_mutex_t *mutex);
bool windows_condition_initialise(windows_condition_t *condition, zr_mutex_t *mutex);
// The caller holds the mutex; 1 when woken.
int windows_condition_wait(windows_condition_t *condition);
// 1 when woken, 0 on time-out or failure.
int windows_condition_timed_wait(windows_condition_t *condition, uint32_t milliseconds);
bool windows_condition_signal(windows_condition_t *condition);
void windows_condition_broadcast(windows_condition_t *condition);
void windows_condition_finalise(windows_condition_t *condition);
void windows_condition_destroy(windows_condition_t *condition);
void windows_condition_check(const windows_condition_t *condition);
