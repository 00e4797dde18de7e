// The mutex variable: a 32-bit value with its own mutex and condition, on which worker threads
// wait for the value to reach, drop below or rise above a number. Every change broadcasts.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

inline constexpr uint32_t MUTEX_VARIABLE_HEAD = 0xAC35CFB1;
inline constexpr uint32_t MUTEX_VARIABLE_TAIL = 0x16686E57;

struct zr_mutex_variable_t {
    uint32_t head_guard;
    const char *name; // not copied; also the name of its mutex
    zr_mutex_t mutex;
    windows_condition_t condition;
    uint32_t value;
    uint32_t tail_guard;
};

// NULL, with nothing left behind, when the record, its mutex or its condition cannot be made.
zr_mutex_variable_t *mutex_variable_create(uint32_t initial, const char *name);
void mutex_variable_destroy(zr_mutex_variable_t *variable);
uint32_t mutex_variable_get(zr_mutex_variable_t *variable);
void mutex_variable_set(zr_mutex_variable_t *variable, uint32_t value);
// Answer the old value.
uint32_t mutex_variable_add(zr_mutex_variable_t *variable, uint32_t n);
uint32_t mutex_variable_increment(zr_mutex_variable_t *variable);
uint32_t mutex_variable_add_count(zr_mutex_variable_t *variable, uint32_t n);
void mutex_variable_decrement(zr_mutex_variable_t *variable);
void mutex_variable_subtract(zr_mutex_variable_t *variable, uint32_t n);
void mutex_variable_wait_equal(zr_mutex_variable_t *variable, uint32_t v);
void mutex_variable_wait_below(zr_mutex_variable_t *variable, uint32_t v);
void mutex_variable_wait_above(zr_mutex_variable_t *variable, uint32_t v);
// A negative time-out waits without limit. 0 when a wait timed out before the value got there.
int mutex_variable_wait_below_timed(zr_mutex_variable_t *variable, int32_t milliseconds,
                                    uint32_t v);
int mutex_variable_wait_above_timed(zr_mutex_variable_t *variable, int32_t milliseconds,
                                    uint32_t v);
void mutex_variable_check(const zr_mutex_variable_t *variable);
