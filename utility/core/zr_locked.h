// A 64-bit counter behind its own lock, and the interlocked 32-bit operations of the library.
#pragma once

#include <cstdint>
#include <pthread.h>

struct zr_locked_u64_t {
    pthread_mutex_t lock;
    uint64_t value;
};

void zr_locked_u64_initialise(zr_locked_u64_t *counter, uint64_t value);
void zr_locked_u64_finalise(zr_locked_u64_t *counter);
void zr_locked_u64_set(zr_locked_u64_t *counter, uint64_t value);
uint64_t zr_locked_u64_get(zr_locked_u64_t *counter);
// Adds modulo 2^64.
void zr_locked_u64_add(zr_locked_u64_t *counter, int64_t n);
uint64_t zr_locked_u64_add_fetch(zr_locked_u64_t *counter, uint64_t n);
// Answers the old value; the new one is stored only when the old equals expected.
uint64_t zr_locked_u64_compare_exchange(zr_locked_u64_t *counter, uint64_t expected,
                                        uint64_t desired);

uint32_t zr_atomic_set(volatile uint32_t *target, uint32_t value);
uint32_t zr_atomic_fetch_add(volatile uint32_t *target, int32_t n); // the old value
uint32_t zr_atomic_add_fetch(volatile uint32_t *target, int32_t n); // the new value
uint32_t zr_atomic_decrement(volatile uint32_t *target);            // the new value
