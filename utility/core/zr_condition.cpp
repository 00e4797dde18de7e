// Conditions from a pthread mutex and a list of waiters, each sleeping on a pthread condition
// variable of its own on the monotonic clock, so a signal wakes exactly the thread it picked.
#include "utility/core/zr_condition.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t dead_head = 0x2ACD1A4C;
constexpr uint32_t dead_tail = 0x1931C95A;

bool init_monotonic(pthread_cond_t *cond) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return false;
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(cond, &attributes);
    pthread_condattr_destroy(&attributes);
    return rc == 0;
}

timespec deadline_after(uint32_t milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (milliseconds % 1000) * 1000000ull;
    now.tv_sec += static_cast<time_t>(milliseconds / 1000 + ns / 1000000000ull);
    now.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return now;
}

// Under the waiters lock.
void unlist(windows_condition_t *c, windows_condition_waiter_t *w) {
    windows_condition_waiter_t *before = nullptr;
    for (windows_condition_waiter_t *at = c->first; at != nullptr; before = at, at = at->next) {
        if (at != w)
            continue;
        (before == nullptr ? c->first : before->next) = w->next;
        if (c->last == w)
            c->last = before;
        return;
    }
}

// Under the waiters lock: the waiter leaves the list, so it takes no later wake-up.
void wake(windows_condition_t *c, windows_condition_waiter_t *w) {
    c->first = w->next;
    if (c->first == nullptr)
        c->last = nullptr;
    w->woken = true;
    int rc = pthread_cond_signal(&w->wake);
    if (rc != 0)
        ZR_ASSERT_FAIL("Unable to release semaphore (errno=%d).", rc);
}

// One wait: be listed, let the mutex go, wait to be picked or for the time to run out, take
// the mutex again. Being listed before the mutex goes means that a change made under the mutex
// and followed by a signal or broadcast cannot pass unseen; being picked from the list means
// that a wake-up given before the wait began is never taken by it.
int wait_for(windows_condition_t *c, uint32_t milliseconds) {
    zr_mutex_t *mutex = c->mutex;
    windows_condition_waiter_t self{};
    if (!init_monotonic(&self.wake)) {
        ZR_ASSERT_FAIL("%s", "Failed to wait on object: no wake-up event.");
        return 0;
    }
    pthread_mutex_lock(&c->waiters_lock);
    c->waiters += 1;
    (c->last == nullptr ? c->first : c->last->next) = &self;
    c->last = &self;
    pthread_mutex_unlock(&c->waiters_lock);

    bool released = zr_mutex_release_for_wait(mutex);

    pthread_mutex_lock(&c->waiters_lock);
    bool infinite = milliseconds == WINDOWS_CONDITION_INFINITE;
    timespec deadline = infinite ? timespec{} : deadline_after(milliseconds);
    while (released && !self.woken) {
        int rc = infinite ? pthread_cond_wait(&self.wake, &c->waiters_lock)
                          : pthread_cond_timedwait(&self.wake, &c->waiters_lock, &deadline);
        if (rc == ETIMEDOUT)
            break;
        if (rc != 0) {
            ZR_ASSERT_FAIL("Failed to wait on object (errno=%d).", rc);
            break;
        }
    }
    if (!self.woken)
        unlist(c, &self);
    c->waiters -= 1;
    pthread_mutex_unlock(&c->waiters_lock);
    pthread_cond_destroy(&self.wake);

    if (released)
        zr_mutex_lock(mutex);
    return self.woken ? 1 : 0;
}

} // namespace

bool windows_condition_initialise(windows_condition_t *c, zr_mutex_t *mutex) {
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->head_guard = WINDOWS_CONDITION_HEAD;
    c->tail_guard = WINDOWS_CONDITION_TAIL;
    c->mutex = mutex;
    return pthread_mutex_init(&c->waiters_lock, nullptr) == 0;
}

windows_condition_t *windows_condition_create(zr_mutex_t *mutex) {
    auto *c = static_cast<windows_condition_t *>(zr_mem_try_alloc(sizeof(windows_condition_t)));
    if (c == nullptr)
        return nullptr;
    if (!windows_condition_initialise(c, mutex)) {
        zr_mem_free(c);
        return nullptr;
    }
    return c;
}

int windows_condition_wait(windows_condition_t *c) {
    int woken = wait_for(c, WINDOWS_CONDITION_INFINITE);
    if (woken == 0)
        ZR_ASSERT_FAIL("windows_condition_wait() timed out");
    return woken;
}

int windows_condition_timed_wait(windows_condition_t *c, uint32_t milliseconds) {
    // The infinite value is a time here: wait that long, not for ever.
    if (milliseconds == WINDOWS_CONDITION_INFINITE)
        milliseconds -= 1;
    return wait_for(c, milliseconds);
}

bool windows_condition_signal(windows_condition_t *c) {
    pthread_mutex_lock(&c->waiters_lock);
    bool any = c->first != nullptr;
    if (any)
        wake(c, c->first);
    pthread_mutex_unlock(&c->waiters_lock);
    return any;
}

void windows_condition_broadcast(windows_condition_t *c) {
    // Taking the mutex orders the broadcast after a waiter's test of what it waits for, also
    // for a caller that changed it without the mutex.
    bool taken = !zr_mutex_is_owned(c->mutex);
    if (taken)
        zr_mutex_lock(c->mutex);
    pthread_mutex_lock(&c->waiters_lock);
    while (c->first != nullptr)
        wake(c, c->first);
    pthread_mutex_unlock(&c->waiters_lock);
    if (taken)
        zr_mutex_unlock(c->mutex);
}

void windows_condition_finalise(windows_condition_t *c) {
    // A woken waiter still uses the waiters lock on its way out.
    pthread_mutex_lock(&c->waiters_lock);
    int32_t waiting = c->waiters;
    pthread_mutex_unlock(&c->waiters_lock);
    if (waiting != 0)
        ZR_ASSERT_FAIL("Can't close semaphore handle: %d threads still wait.", waiting);
    pthread_mutex_destroy(&c->waiters_lock);
    c->head_guard = dead_head;
    c->tail_guard = dead_tail;
}

void windows_condition_destroy(windows_condition_t *c) {
    if (c == nullptr)
        return;
    windows_condition_finalise(c);
    zr_mem_free(c);
}

void windows_condition_check(const windows_condition_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("Thread cond is NULL!");
        return;
    }
    if (c->head_guard != WINDOWS_CONDITION_HEAD)
        ZR_ASSERT_FAIL("Mag1 failed.");
    if (c->tail_guard != WINDOWS_CONDITION_TAIL)
        ZR_ASSERT_FAIL("Mag2 failed.");
}
