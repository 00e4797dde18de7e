// Mutex variables. The overflow and underflow tests read the value under the mutex, so two
// threads changing it at once cannot both pass them.
#include "utility/core/zr_mutex_variable.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>
#include <new>

namespace {

// Pairs a 32-bit value with a mutex and a condition so that threads can sleep until the value
// meets a test. The public waits hand their test to one of two loops, which check it under the
// mutex and let the mutex go while they sleep. Changes broadcast under the same mutex, so none can
// fall between a waiter's test and its sleep. Every waiter is woken because their tests differ.
// The mutex is free again when a wait returns, so the value may already have moved on.
template <typename Holds> void wait_until(zr_mutex_variable_t *v, Holds holds) {
    zr_mutex_lock(&v->mutex);
    while (!holds(v->value))
        windows_condition_wait(&v->condition);
    zr_mutex_unlock(&v->mutex);
}

// Answers 1 when the test held and 0 on a time-out. With 100 ms, a change after 80 ms that does
// not satisfy the test starts a new 100 ms wait, so the call can last longer than ms.
template <typename Holds> int wait_until_timed(zr_mutex_variable_t *v, int32_t ms, Holds holds) {
    if (ms < 0) {
        wait_until(v, holds);
        return 1;
    }
    zr_mutex_lock(&v->mutex);
    int result = 1;
    while (!holds(v->value)) {
        // Each wait gets the whole time-out again.
        if (windows_condition_timed_wait(&v->condition, static_cast<uint32_t>(ms)) == 0) {
            // The value may have changed between the time-out and getting the mutex back, so it is
            // tested once more.
            result = holds(v->value) ? 1 : 0;
            break;
        }
    }
    zr_mutex_unlock(&v->mutex);
    return result;
}

} // namespace

zr_mutex_variable_t *mutex_variable_create(uint32_t initial, const char *name) {
    void *memory = zr_mem_try_alloc(sizeof(zr_mutex_variable_t));
    if (memory == nullptr)
        return nullptr;
    memset(memory, 0, sizeof(zr_mutex_variable_t));
    // Starts the object's lifetime in the raw memory, which its atomic members need before use.
    auto *v = new (memory) zr_mutex_variable_t{};
    if (zr_mutex_initialise_named(&v->mutex, name, 0, ZR_MUTEX_RANK_DEFAULT) == 0) {
        zr_mem_free(memory);
        return nullptr;
    }
    if (!windows_condition_initialise(&v->condition, &v->mutex)) {
        zr_mutex_finalise(&v->mutex);
        zr_mem_free(memory);
        return nullptr;
    }
    v->head_guard = MUTEX_VARIABLE_HEAD;
    v->name = name;
    v->value = initial;
    v->tail_guard = MUTEX_VARIABLE_TAIL;
    return v;
}

// Accepts null. No thread may still be using or waiting on the variable. The condition goes before
// the mutex it was bound to.
void mutex_variable_destroy(zr_mutex_variable_t *v) {
    if (v == nullptr)
        return;
    windows_condition_finalise(&v->condition);
    zr_mutex_finalise(&v->mutex);
    v->head_guard = 0;
    v->tail_guard = 0;
    zr_mem_free(v);
}

uint32_t mutex_variable_get(zr_mutex_variable_t *v) {
    zr_mutex_lock(&v->mutex);
    uint32_t value = v->value;
    zr_mutex_unlock(&v->mutex);
    return value;
}

void mutex_variable_set(zr_mutex_variable_t *v, uint32_t value) {
    zr_mutex_lock(&v->mutex);
    v->value = value;
    windows_condition_broadcast(&v->condition);
    zr_mutex_unlock(&v->mutex);
}

uint32_t mutex_variable_add(zr_mutex_variable_t *v, uint32_t n) {
    zr_mutex_lock(&v->mutex);
    uint32_t old = v->value;
    // Compares without wrapping: for n = 10 the highest old value allowed is 4294967285. A refused
    // addition leaves the value alone and also answers the old one.
    if (old > UINT32_MAX - n) {
        // Unlocked before the assertion, so that a raise from it does not leave the mutex held.
        zr_mutex_unlock(&v->mutex);
        ZR_ASSERT_FAIL("Addition would result in value greater than UWIDE_MAX");
        return old;
    }
    v->value = old + n;
    windows_condition_broadcast(&v->condition);
    zr_mutex_unlock(&v->mutex);
    return old;
}

uint32_t mutex_variable_increment(zr_mutex_variable_t *v) {
    return mutex_variable_add(v, 1);
}

uint32_t mutex_variable_add_count(zr_mutex_variable_t *v, uint32_t n) {
    return mutex_variable_add(v, n);
}

void mutex_variable_decrement(zr_mutex_variable_t *v) {
    zr_mutex_lock(&v->mutex);
    if (v->value == 0) {
        zr_mutex_unlock(&v->mutex);
        ZR_ASSERT_FAIL("mutex_variable_decrement: Attempted decrement when zero");
        return;
    }
    v->value -= 1;
    windows_condition_broadcast(&v->condition);
    zr_mutex_unlock(&v->mutex);
}

void mutex_variable_subtract(zr_mutex_variable_t *v, uint32_t n) {
    zr_mutex_lock(&v->mutex);
    // Subtracting exactly the current value is allowed and gives 0; only a larger n is refused,
    // with the value unchanged.
    if (n > v->value) {
        zr_mutex_unlock(&v->mutex);
        ZR_ASSERT_FAIL("mutex_variable_subtract: Subtraction would result in negative value");
        return;
    }
    v->value -= n;
    windows_condition_broadcast(&v->condition);
    zr_mutex_unlock(&v->mutex);
}

void mutex_variable_wait_equal(zr_mutex_variable_t *v, uint32_t target) {
    wait_until(v, [target](uint32_t value) { return value == target; });
}

// The comparison is strict and unsigned, so a limit of 0 can never be met and the wait would not
// end.
void mutex_variable_wait_below(zr_mutex_variable_t *v, uint32_t limit) {
    wait_until(v, [limit](uint32_t value) { return value < limit; });
}

void mutex_variable_wait_above(zr_mutex_variable_t *v, uint32_t limit) {
    wait_until(v, [limit](uint32_t value) { return value > limit; });
}

int mutex_variable_wait_below_timed(zr_mutex_variable_t *v, int32_t ms, uint32_t limit) {
    return wait_until_timed(v, ms, [limit](uint32_t value) { return value < limit; });
}

int mutex_variable_wait_above_timed(zr_mutex_variable_t *v, int32_t ms, uint32_t limit) {
    return wait_until_timed(v, ms, [limit](uint32_t value) { return value > limit; });
}

void mutex_variable_check(const zr_mutex_variable_t *v) {
    if (v == nullptr) {
        ZR_ASSERT_FAIL("mutex_variable_check: NULL");
        return;
    }
    if (v->head_guard != MUTEX_VARIABLE_HEAD || v->tail_guard != MUTEX_VARIABLE_TAIL)
        ZR_ASSERT_FAIL("mutex_variable_check: Mag1.");
}
