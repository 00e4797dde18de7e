// Condition variables bound to one library mutex. A signal wakes the longest waiting thread, a
// broadcast every thread waiting at that moment; neither waits for the woken threads to run.
#pragma once

#include "utility/core/zr_mutex.h"

#include <cstdint>
#include <pthread.h>

inline constexpr uint32_t WINDOWS_CONDITION_HEAD = 0xD532E5B3;
inline constexpr uint32_t WINDOWS_CONDITION_TAIL = 0xE6CE36A5;
inline constexpr uint32_t WINDOWS_CONDITION_INFINITE = 0xFFFFFFFF;

// One thread inside a wait, on its own stack, listed until a signal or broadcast picks it or
// its time runs out.
struct windows_condition_waiter_t {
    windows_condition_waiter_t *next;
    pthread_cond_t wake;
    bool woken;
};

struct windows_condition_t {
    uint32_t head_guard;
    zr_mutex_t *mutex; // the mutex that waiters hold
    int32_t waiters;   // threads inside a wait, woken or not
    pthread_mutex_t waiters_lock;
    windows_condition_waiter_t *first; // not yet woken, in the order they began to wait
    windows_condition_waiter_t *last;
    uint32_t tail_guard;
};

windows_condition_t *windows_condition_create(zr_mutex_t *mutex);
bool windows_condition_initialise(windows_condition_t *condition, zr_mutex_t *mutex);
// The caller holds the mutex; 1 when woken.
int windows_condition_wait(windows_condition_t *condition);
// 1 when woken, 0 on time-out or failure.
int windows_condition_timed_wait(windows_condition_t *condition, uint32_t milliseconds);
// True when it woke a waiter.
bool windows_condition_signal(windows_condition_t *condition);
void windows_condition_broadcast(windows_condition_t *condition);
void windows_condition_finalise(windows_condition_t *condition);
void windows_condition_destroy(windows_condition_t *condition);
void windows_condition_check(const windows_condition_t *condition);
