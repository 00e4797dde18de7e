// Locked counters and interlocked operations.
#include "utility/core/zr_locked.h"

// Shares numbers between threads in two ways: a 64-bit counter behind a mutex, and 32-bit words
// changed by sequentially consistent atomic operations. Initialising stores the value without the
// lock, so it must end before another thread sees the counter, and finalising must wait until no
// thread uses it.
void zr_locked_u64_initialise(zr_locked_u64_t *counter, uint64_t value) {
    pthread_mutex_init(&counter->lock, nullptr);
    counter->value = value;
}

void zr_locked_u64_finalise(zr_locked_u64_t *counter) {
    pthread_mutex_destroy(&counter->lock);
}

void zr_locked_u64_set(zr_locked_u64_t *counter, uint64_t value) {
    pthread_mutex_lock(&counter->lock);
    counter->value = value;
    pthread_mutex_unlock(&counter->lock);
}

uint64_t zr_locked_u64_get(zr_locked_u64_t *counter) {
    pthread_mutex_lock(&counter->lock);
    uint64_t value = counter->value;
    pthread_mutex_unlock(&counter->lock);
    return value;
}

void zr_locked_u64_add(zr_locked_u64_t *counter, int64_t n) {
    pthread_mutex_lock(&counter->lock);
    // A negative n becomes its 64-bit complement and the sum wraps: 5 plus -1 gives 4.
    counter->value += static_cast<uint64_t>(n);
    pthread_mutex_unlock(&counter->lock);
}

uint64_t zr_locked_u64_add_fetch(zr_locked_u64_t *counter, uint64_t n) {
    pthread_mutex_lock(&counter->lock);
    // Copied under the lock, so the answer is this call's own result and not a later thread's.
    uint64_t value = counter->value += n;
    pthread_mutex_unlock(&counter->lock);
    return value;
}

uint64_t zr_locked_u64_compare_exchange(zr_locked_u64_t *counter, uint64_t expected,
                                        uint64_t desired) {
    pthread_mutex_lock(&counter->lock);
    uint64_t old = counter->value;
    if (old == expected)
        counter->value = desired;
    pthread_mutex_unlock(&counter->lock);
    // The exchange took place exactly when this equals expected.
    return old;
}

uint32_t zr_atomic_set(volatile uint32_t *target, uint32_t value) {
    __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
    return value;
}

uint32_t zr_atomic_fetch_add(volatile uint32_t *target, int32_t n) {
    return __atomic_fetch_add(target, static_cast<uint32_t>(n), __ATOMIC_SEQ_CST);
}

uint32_t zr_atomic_add_fetch(volatile uint32_t *target, int32_t n) {
    return __atomic_add_fetch(target, static_cast<uint32_t>(n), __ATOMIC_SEQ_CST);
}

uint32_t zr_atomic_decrement(volatile uint32_t *target) {
    // Of several threads counting down, just the one that reaches zero gets 0; taking one from 0
    // wraps to 4294967295.
    return __atomic_sub_fetch(target, 1u, __ATOMIC_SEQ_CST);
}
