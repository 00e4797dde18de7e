// Conditions from a pthread mutex and two pthread condition variables on the monotonic clock:
// a counting "semaphore" of releases and the "waiters done" event of a broadcast.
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

// One wait: register, let the mutex go, wait for a release, leave, take the mutex again.
int wait_for(windows_condition_t *c, uint32_t milliseconds) {
    pthread_mutex_lock(&c->waiters_lock);
    c->waiters += 1;
    pthread_mutex_unlock(&c->waiters_lock);

    bool released = zr_mutex_release_for_wait(c->mutex);

    pthread_mutex_lock(&c->waiters_lock);
    bool infinite = milliseconds == WINDOWS_CONDITION_INFINITE;
    timespec deadline = infinite ? timespec{} : deadline_after(milliseconds);
    while (released && c->tokens == 0) {
        int rc = infinite ? pthread_cond_wait(&c->released, &c->waiters_lock)
                          : pthread_cond_timedwait(&c->released, &c->waiters_lock, &deadline);
        if (rc == ETIMEDOUT)
            break;
        if (rc != 0) {
            ZR_ASSERT_FAIL("Failed to wait on object (errno=%d).", rc);
            break;
        }
    }
    int woken = 0;
    if (c->tokens > 0) {
        c->tokens -= 1;
        woken = 1;
    }
    c->waiters -= 1;
    if (c->broadcast != 0 && c->waiters == 0) {
        if (pthread_cond_broadcast(&c->waiters_done) != 0)
            ZR_ASSERT_FAIL("Failed to set event (error=%d).", errno);
    }
    pthread_mutex_unlock(&c->waiters_lock);

    if (released)
        zr_mutex_lock(c->mutex);
    return woken;
}

} // namespace

bool windows_condition_initialise(windows_condition_t *c, zr_mutex_t *mutex) {
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->head_guard = WINDOWS_CONDITION_HEAD;
    c->tail_guard = WINDOWS_CONDITION_TAIL;
    c->mutex = mutex;
    if (pthread_mutex_init(&c->waiters_lock, nullptr) != 0)
        return false;
    if (!init_monotonic(&c->released)) {
        pthread_mutex_destroy(&c->waiters_lock);
        return false;
    }
    if (!init_monotonic(&c->waiters_done)) {
        if (pthread_cond_destroy(&c->released) != 0)
            ZR_ASSERT_FAIL("Can't close semaphore handle (error=%d).", errno);
        pthread_mutex_destroy(&c->waiters_lock);
        return false;
    }
    return true;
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
    bool any = c->waiters > 0;
    if (any && c->tokens < static_cast<uint32_t>(c->waiters)) {
        c->tokens += 1;
        if (pthread_cond_signal(&c->released) != 0)
            ZR_ASSERT_FAIL("Unable to release semaphore (error=%d)", errno);
    }
    pthread_mutex_unlock(&c->waiters_lock);
    return any;
}

void windows_condition_broadcast(windows_condition_t *c) {
    // Holding the mutex keeps new waiters out until every present one has left.
    bool taken = !zr_mutex_is_owned(c->mutex);
    if (taken)
        zr_mutex_lock(c->mutex);
    pthread_mutex_lock(&c->waiters_lock);
    if (c->waiters > 0) {
        c->broadcast = 1;
        c->tokens = static_cast<uint32_t>(c->waiters);
        if (pthread_cond_broadcast(&c->released) != 0)
            ZR_ASSERT_FAIL("Unable to release semaphore (errno=%d).", errno);
        while (c->waiters > 0) {
            int rc = pthread_cond_wait(&c->waiters_done, &c->waiters_lock);
            if (rc != 0) {
                ZR_ASSERT_FAIL("Failed wait for waiters (error=%d)", rc);
                break;
            }
        }
        c->broadcast = 0;
    }
    pthread_mutex_unlock(&c->waiters_lock);
    if (taken)
        zr_mutex_unlock(c->mutex);
}

void windows_condition_finalise(windows_condition_t *c) {
    if (pthread_cond_destroy(&c->waiters_done) != 0)
        ZR_ASSERT_FAIL("Can't close waiters done handle (error=%d).", errno);
    if (pthread_cond_destroy(&c->released) != 0)
        ZR_ASSERT_FAIL("Can't close semaphore handle (error=%d).", errno);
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
