// Access modes and access locks of a pool.
#include "engine/session/vd_access.h"

#include "engine/settings/vd_param.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Grants shared and exclusive locks on a pool by counting the holders of each mode and refusing
// requests that conflict with them. A request draws a ticket under the mutex and is tested against
// the granted counts and then against the earlier waiters. If it does not fit, it either returns
// the busy error or joins the queue and sleeps on the condition, testing again after each wake.
// Releases and departures from the queue wake all the waiters. Every granted lock must go back
// through vd_access_release on the same access object.
struct waiter {
    // Drawn and appended under one hold of the mutex, so waiters join the queue in ascending
    // ticket order.
    uint64_t ticket;
    uint32_t mode;
    uint32_t kind;
};

// Modes overlap in the counts: a shared writer is also counted as a reader, and an exclusive
// reader also sets exclusive_write. vd_access_release must undo exactly the same fields.
void add(vd_access_counts_t *counts, uint32_t mode, uint32_t kind) {
    switch (mode) {
    case VD_ACCESS_SHARED_READ:
        ++counts->shared_readers;
        break;
    case VD_ACCESS_SHARED_WRITE:
        ++counts->shared_readers;
        ++counts->shared_writers;
        break;
    // A flag is enough where shared modes need a count, because the conflict test admits one
    // exclusive holder at a time.
    case VD_ACCESS_EXCLUSIVE_WRITE:
        counts->exclusive_write = 1;
        break;
    case VD_ACCESS_EXCLUSIVE_READ:
        counts->exclusive_read = 1;
        counts->exclusive_write = 1;
        break;
    default:
        ZR_ASSERT_FAIL("Unknown access mode.");
        break;
    }
    if (kind == VD_OPERATION_VERIFY)
        counts->verify_running = 1;
    else if (kind == VD_OPERATION_COMPACT)
        counts->compact_running = 1;
}

bool clear(uint32_t &flag, const char *message) {
    if (flag == 0) {
        ZR_ASSERT_FAIL("%s", message);
        return false;
    }
    flag = 0;
    return true;
}

// At zero the count is left alone: an unsigned decrement would wrap to 4294967295, and the phantom
// holders would keep exclusive requests out.
void take(uint32_t &count, const char *message) {
    if (count == 0)
        ZR_ASSERT_FAIL("%s", message);
    else
        --count;
}

waiter *waiter_at(const vd_access_t *access, uint32_t i) {
    return static_cast<waiter *>(zr_array_get(access->waiting, i));
}

// A request is held back by the first earlier waiter it would conflict with, had that waiter
// been granted; so a waiting exclusive request is not starved by a stream of readers.
zr_errstack_t *held_back(const vd_access_t *access, uint32_t mode, uint32_t kind,
                         uint64_t before_ticket) {
    for (uint32_t i = 0; i < zr_array_count(access->waiting); ++i) {
        const waiter *w = waiter_at(access, i);
        // The queue is in ticket order, so the rest came later. This also keeps a waiter that
        // tests itself again from being held back by its own entry.
        if (w->ticket >= before_ticket)
            break;
        // The earlier waiter is counted as if it alone held a lock. Say ticket 5 waits for
        // exclusive read while a reader is active: a shared read with ticket 6 fits the granted
        // counts, but here it meets exclusive_read = 1 and is refused.
        vd_access_counts_t earlier{};
        add(&earlier, w->mode, w->kind);
        if (zr_errstack_t *error = vd_access_conflict_with(&earlier, mode, kind))
            return error;
        vd_access_counts_t mine{};
        add(&mine, mode, kind);
        if (zr_errstack_t *error = vd_access_conflict_with(&mine, w->mode, w->kind))
            return error;
    }
    return nullptr;
}

// Whether the request fits now: beside the granted locks and behind the earlier waiters.
zr_errstack_t *fits(vd_access_t *access, uint32_t mode, uint32_t kind, uint64_t ticket) {
    if (zr_errstack_t *error = vd_access_conflict_with(&access->counts, mode, kind))
        return error;
    return held_back(access, mode, kind, ticket);
}

// Called with the mutex held, both by a waiter about to be granted and by one that was cancelled.
// All are woken, since which of them fit depends on their modes and tickets.
void leave_queue(vd_access_t *access, uint64_t ticket) {
    for (uint32_t i = 0; i < zr_array_count(access->waiting); ++i)
        if (waiter_at(access, i)->ticket == ticket) {
            zr_array_remove(access->waiting, i);
            break;
        }
    // Those behind it may fit now.
    windows_condition_broadcast(access->condition);
}

} // namespace

zr_errstack_t *vd_access_create(vd_access_t **out, void *context) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    zr_errstack_t *error =
        vd_wrapper_create_mutex(nullptr, &mutex, ZR_MUTEX_RANK_DEFAULT, "%s", "access mutex");
    if (error != nullptr)
        return error;
    windows_condition_t *condition = nullptr;
    error = vd_wrapper_create_condition(nullptr, mutex, &condition);
    if (error != nullptr) {
        zr_mutex_destroy(mutex);
        return error;
    }
    // From here on a failure has to undo the condition and the mutex too, in the reverse order of
    // their making.
    auto *access = static_cast<vd_access_t *>(zr_mem_try_alloc(sizeof(vd_access_t)));
    zr_array_t *waiting = access != nullptr ? zr_array_create(sizeof(waiter)) : nullptr;
    if (access == nullptr || waiting == nullptr) {
        zr_mem_free(access);
        windows_condition_destroy(condition);
        zr_mutex_destroy(mutex);
        return vd_wrapper_out_of_resources(nullptr);
    }
    // Zeroed counts mean that nothing is granted yet.
    memset(static_cast<void *>(access), 0, sizeof *access);
    access->head_guard = VD_ACCESS_HEAD;
    access->context = context;
    access->mutex = mutex;
    access->condition = condition;
    access->waiting = waiting;
    access->next_ticket = 1;
    access->tail_guard = VD_ACCESS_TAIL;
    *out = access;
    return nullptr;
}

void vd_access_check(const vd_access_t *access) {
    if (access == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    if (access->head_guard != VD_ACCESS_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (access->tail_guard != VD_ACCESS_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

// Returns null if the request can join the holders in c, else a busy error that the caller owns.
// Shared locks go together, and exclusive write tolerates plain readers but no writers; exclusive
// read tolerates nobody. With one shared reader, for example, exclusive write passes while
// exclusive read is refused. Apart from the mode, two verifies or two compacts never run together.
zr_errstack_t *vd_access_conflict_with(const vd_access_counts_t *c, uint32_t mode, uint32_t kind) {
    const char *message = nullptr;
    bool exclusive = mode == VD_ACCESS_EXCLUSIVE_WRITE || mode == VD_ACCESS_EXCLUSIVE_READ;
    if (kind == VD_OPERATION_VERIFY && c->verify_running != 0)
        message = "Repository verify operation is already running.";
    else if (kind == VD_OPERATION_COMPACT && c->compact_running != 0)
        message = "Compact operation is already running.";
    else if (mode != VD_ACCESS_EXCLUSIVE_WRITE && c->exclusive_read != 0)
        message = "Existing operation has exclusive read access.";
    else if (mode != VD_ACCESS_SHARED_READ && c->exclusive_write != 0)
        message = "Existing operation has exclusive write access.";
    else if ((exclusive && c->shared_writers > 0) ||
             (mode == VD_ACCESS_EXCLUSIVE_READ && c->shared_readers > 0))
        message = "Operation requires exclusive write access.";
    if (message == nullptr)
        return nullptr;
    return zr_errstack_create(VD_ACCESS_BUSY, "%s", message);
}

// Neither takes the mutex nor looks at the queue, so a null result does not promise that
// vd_access_acquire will succeed.
zr_errstack_t *vd_access_conflict(vd_access_t *access, uint32_t mode, uint32_t kind) {
    vd_access_check(access);
    return vd_access_conflict_with(&access->counts, mode, kind);
}

// Does not test for conflicts: the caller must have done so under the same hold of the mutex, as
// vd_access_acquire does.
vd_access_lock_t *vd_access_grant(vd_access_t *access, uint32_t mode, uint32_t kind) {
    vd_access_lock_t *lock = vd_access_lock_create(mode, kind);
    add(&access->counts, mode, kind);
    return lock;
}

zr_errstack_t *vd_access_acquire(vd_access_t *access, uint32_t mode, uint32_t kind, uint32_t wait,
                                 vd_access_lock_t **lock) {
    vd_access_check(access);
    *lock = nullptr;
    zr_mutex_hold hold(access->mutex);
    // Drawn even if the request is granted or refused at once. The gaps this leaves in the queue
    // do no harm, as tickets are only compared.
    uint64_t ticket = access->next_ticket++;
    zr_errstack_t *error = fits(access, mode, kind, ticket);
    if (error == nullptr) {
        *lock = vd_access_grant(access, mode, kind);
        return nullptr;
    }
    // Zero means wait until the request fits or is cancelled; any other value returns the busy
    // error at once.
    if (wait != 0)
        return error;
    waiter me{ticket, mode, kind};
    zr_array_append(access->waiting, &me);
    for (;;) {
        if (zr_errstack_get_code(error) != VD_ACCESS_BUSY)
            ZR_ASSERT_FAIL("Unexpected error code.");
        zr_errstack_destroy(error);
        // The timeout lets a cancel be noticed even if no release ever wakes this thread. A wake
        // proves nothing by itself, so the request is tested again below.
        windows_condition_timed_wait(access->condition, VD_ACCESS_CANCEL_POLL_MS);
        if (zr_errstack_t *cancelled = vd_check_cancel(nullptr)) {
            leave_queue(access, ticket);
            return cancelled;
        }
        error = fits(access, mode, kind, ticket);
        if (error == nullptr) {
            // Leaving the queue and being granted happen under one hold of the mutex, so no other
            // request can slip in between.
            leave_queue(access, ticket);
            *lock = vd_access_grant(access, mode, kind);
            return nullptr;
        }
    }
}

// Takes back what add counted: with 2 readers and 1 writer, releasing a shared write leaves 1 and
// 0. The lock is destroyed here, so the caller must not use it afterwards.
void vd_access_release(vd_access_t *access, vd_access_lock_t *lock) {
    vd_access_check(access);
    vd_access_lock_check(lock);
    uint32_t mode = lock->mode, kind = lock->kind;
    {
        zr_mutex_hold hold(access->mutex);
        vd_access_counts_t &c = access->counts;
        if (mode == VD_ACCESS_SHARED_READ || mode == VD_ACCESS_SHARED_WRITE)
            take(c.shared_readers, "No shared read operation running.");
        if (mode == VD_ACCESS_SHARED_WRITE)
            take(c.shared_writers, "No shared write operation running.");
        if (mode == VD_ACCESS_EXCLUSIVE_READ)
            clear(c.exclusive_read, "No exclusive read operation running.");
        if (mode == VD_ACCESS_EXCLUSIVE_WRITE || mode == VD_ACCESS_EXCLUSIVE_READ)
            clear(c.exclusive_write, "No exclusive write operation running.");
        if (kind == VD_OPERATION_VERIFY)
            clear(c.verify_running, "Verify is not running.");
        else if (kind == VD_OPERATION_COMPACT)
            clear(c.compact_running, "Compact is not running.");
        // All waiters are woken because several may fit at once, such as a row of readers after an
        // exclusive lock.
        windows_condition_broadcast(access->condition);
    }
    vd_access_lock_destroy(lock);
}

// Waiting requests count as well, since their threads still use the mutex and the condition.
bool vd_access_is_locked(vd_access_t *access) {
    vd_access_check(access);
    zr_mutex_hold hold(access->mutex);
    const vd_access_counts_t &c = access->counts;
    return c.shared_readers != 0 || c.shared_writers != 0 || c.exclusive_read != 0 ||
           c.exclusive_write != 0 || c.verify_running != 0 || c.compact_running != 0 ||
           zr_array_count(access->waiting) != 0;
}

void vd_access_destroy(vd_access_t *access) {
    vd_access_check(access);
    // The mutex is given up again before the teardown, so the caller must see to it that no thread
    // starts a new request. If the access is still in use, nothing is destroyed.
    if (vd_access_is_locked(access)) {
        ZR_ASSERT_FAIL("Access still locked.");
        return;
    }
    zr_array_destroy(access->waiting);
    windows_condition_destroy(access->condition);
    zr_mutex_destroy(access->mutex);
    // Overwritten before the free, so that vd_access_check can catch a stale pointer while the
    // memory still holds these values.
    access->head_guard = VD_ACCESS_HEAD_DEAD;
    access->tail_guard = VD_ACCESS_TAIL_DEAD;
    zr_mem_free(access);
}

// Records only the mode and the kind, not the access it belongs to; counting it is left to
// vd_access_grant.
vd_access_lock_t *vd_access_lock_create(uint32_t mode, uint32_t kind) {
    auto *lock = static_cast<vd_access_lock_t *>(zr_mem_alloc(sizeof(vd_access_lock_t)));
    lock->head_guard = VD_ACCESS_LOCK_HEAD;
    lock->mode = mode;
    lock->kind = kind;
    lock->tail_guard = VD_ACCESS_LOCK_TAIL;
    return lock;
}

uint32_t vd_access_lock_get_mode(const vd_access_lock_t *lock) {
    vd_access_lock_check(lock);
    return lock->mode;
}

uint32_t vd_access_lock_get_kind(const vd_access_lock_t *lock) {
    vd_access_lock_check(lock);
    return lock->kind;
}

void vd_access_lock_destroy(vd_access_lock_t *lock) {
    vd_access_lock_check(lock);
    lock->head_guard = VD_ACCESS_LOCK_HEAD_DEAD;
    lock->tail_guard = VD_ACCESS_LOCK_TAIL_DEAD;
    zr_mem_free(lock);
}

void vd_access_lock_check(const vd_access_lock_t *lock) {
    if (lock == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    if (lock->head_guard != VD_ACCESS_LOCK_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (lock->tail_guard != VD_ACCESS_LOCK_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

// Only shared read qualifies. Exclusive read gives 0, in line with add, which counts it as an
// exclusive writer too; an unknown mode asserts and also gives 0.
int vd_access_mode_is_read_only(uint32_t mode) {
    if (mode > VD_ACCESS_EXCLUSIVE_READ) {
        ZR_ASSERT_FAIL("Unknown access mode.");
        return 0;
    }
    return mode == VD_ACCESS_SHARED_READ ? 1 : 0;
}
