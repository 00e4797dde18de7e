// The cluster body preallocator.
#include "engine/cluster/vd_cluster_preallocator.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

// Keeps body files ready ahead of the cluster numbers that callers ask for. Two marks drive it:
// callers raise requested through vd_cluster_preallocator_request, and the thread in run makes the
// missing bodies in one batch and raises done to match. Both marks, the stop flag and the pending
// failure are shared under one mutex, with one condition to wake the thread and one to wake
// callers. A failed batch parks the thread until another request clears the failure.
constexpr uint32_t HEAD = 0xBF6751AE;
constexpr uint32_t TAIL = 0xAA2C9307;
// Written over the guards just before the record is freed, so that a check through a stale pointer
// fails its assertion while the memory has not been reused.
constexpr uint32_t HEAD_DEAD = 0x4098AE51;
constexpr uint32_t TAIL_DEAD = 0x55D36CF8;
constexpr int32_t RANK = 25;

void run(void *argument) {
    auto *p = static_cast<vd_cluster_preallocator_t *>(argument);
    zr_mutex_lock(p->mutex);
    for (;;) {
        // A pending failure keeps the thread asleep even with numbers outstanding. Otherwise it
        // would repeat a failing batch without pause, for instance on a full disk.
        while (p->stop == 0 && (p->pending != nullptr || p->done == p->requested))
            windows_condition_wait(p->request);
        if (p->stop != 0)
            break;
        ZR_ASSERT(p->pending == nullptr, "Unhandled error.");
        ZR_ASSERT(p->done < p->requested, "No requests.");
        // The whole backlog is one batch: with done at 10 and requested at 15, first is 11 and
        // count is 5.
        const uint32_t first = p->done + 1;
        const uint32_t count = p->requested - p->done;
        // The mutex is released for the disk work, so callers can read done or raise requested
        // meanwhile. This batch keeps the count it took, and later numbers wait for the next
        // round.
        zr_mutex_unlock(p->mutex);
        zr_errstack_t *error =
            vd_cluster_body_tree_preallocate(p->tree, p->log, first, count, p->size);
        zr_mutex_lock(p->mutex);
        if (error != nullptr) {
            zr_errstack_add(error,
                            "Preallocation failed for cluster %" PRIu32 " with count %" PRIu32 ".",
                            first, count);
            if (p->log != nullptr)
                zr_log_write_with_errstack(p->log, ZR_LOG_ERROR, error, __FILE__, __func__,
                                           __LINE__, "%s", "Cluster body preallocation.");
            // The record owns the failure from here. done stays where it was, so the next batch
            // starts again at the same first number.
            p->pending = error;
        } else {
            // Adds the batch's own count and does not copy requested, which may have risen while
            // the mutex was released.
            p->done += count;
        }
        // Callers wait for different numbers on the same condition, so all are woken and each
        // tests its own.
        windows_condition_broadcast(p->finished);
    }
    zr_mutex_unlock(p->mutex);
}

// Also serves a create that failed half-way: the record was zeroed, so whatever was not made is
// still null. The thread must have ended or never have started.
void release_record(vd_cluster_preallocator_t *p) {
    if (p->request != nullptr)
        windows_condition_destroy(p->request);
    if (p->finished != nullptr)
        windows_condition_destroy(p->finished);
    if (p->mutex != nullptr)
        zr_mutex_destroy(p->mutex);
    if (p->pending != nullptr)
        zr_errstack_destroy(p->pending);
    p->head_guard = HEAD_DEAD;
    p->tail_guard = TAIL_DEAD;
    zr_mem_free(p);
}

} // namespace

void vd_cluster_preallocator_check(const vd_cluster_preallocator_t *preallocator) {
    ZR_ASSERT(preallocator != nullptr, "Cluster preallocator is NULL.");
    if (preallocator == nullptr)
        return;
    ZR_ASSERT(preallocator->head_guard == HEAD, "Mag1.");
    ZR_ASSERT(preallocator->tail_guard == TAIL, "Mag2.");
}

zr_errstack_t *vd_cluster_preallocator_fix(vd_cluster_body_tree_t *tree, zr_log_t *log) {
    uint32_t fixed = 0;
    zr_errstack_t *error = nullptr;
    // Walks down from the highest number and stops at the first body that was used, so a gap lower
    // down is not looked for.
    for (uint32_t n = vd_cluster_body_tree_get_highest(tree); n != 0 && error == nullptr; --n) {
        zr_rope_t *path = vd_cluster_body_tree_path_text(tree, n);
        uint64_t size = 0, allocated = 0;
        bool exists = false;
        error = vd_wrapper_get_file_size(log, true, zr_rope_text(path), &size, &allocated, &exists);
        zr_rope_destroy(path);
        if (!exists) {
            if (error != nullptr)
                zr_errstack_destroy(error);
            error = nullptr;
            break;
        }
        // A body with bytes, or without space reserved, was written: all below is in use.
        if (error != nullptr || size != 0 || allocated == 0)
            break;
        if ((error = vd_cluster_body_tree_release_preallocated(tree, log, n)) != nullptr)
            break;
        VD_LOG(log, ZR_LOG_WARNING, "Cluster body %" PRIu32 " pre-allocated but unused. Fixed.", n);
        ++fixed;
    }
    if (error == nullptr && fixed != 0) {
        VD_LOG(log, ZR_LOG_WARNING,
               "Unused pre-allocated cluster bodies found. %" PRIu32 " were fixed.", fixed);
        // If 20, 19 and 18 were unused and 17 holds bytes, fixed is 3 and the tree's highest
        // number comes down by 3.
        vd_cluster_body_tree_lower_highest(tree, fixed);
    }
    return error;
}

zr_errstack_t *vd_cluster_preallocator_create(vd_cluster_preallocator_t **out, zr_log_t *log,
                                              vd_cluster_body_tree_t *tree, vd_statistics_t *,
                                              const vd_settings_t *settings) {
    *out = nullptr;
    auto *p =
        static_cast<vd_cluster_preallocator_t *>(zr_mem_alloc(sizeof(vd_cluster_preallocator_t)));
    memset(static_cast<void *>(p), 0, sizeof *p);
    p->head_guard = HEAD;
    p->tail_guard = TAIL;
    p->log = log;
    p->tree = tree;
    // A low threshold of 0 is accepted: the window then moves for numbers not yet requested.
    p->low =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD));
    p->high = static_cast<uint32_t>(
        vd_settings_get(settings, VD_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD));
    p->size = vd_cluster_body_max_size(settings);
    p->limit = static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAX_CLUSTER_COUNT));
    // Bodies already in the tree count as made. With the two marks equal, the new thread goes
    // straight to sleep.
    p->done = p->requested = vd_cluster_body_tree_get_highest(tree);
    zr_errstack_t *error = vd_wrapper_create_mutex(log, &p->mutex, RANK, "preallocator");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, p->mutex, &p->finished);
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, p->mutex, &p->request);
    // Started last, because run uses the mutex, the conditions and the marks at once. If this
    // fails there is no thread to join before the record is released.
    if (error == nullptr)
        error = vd_wrapper_create_thread(log, run, p, "preallocator", &p->thread);
    if (error != nullptr) {
        release_record(p);
        return error;
    }
    *out = p;
    return nullptr;
}

// With low 2, high 5 and both marks at 10, asking for 8 changes nothing, while asking for 9 raises
// requested to 14 and returns without waiting, as 9 is already made.
zr_errstack_t *vd_cluster_preallocator_request(vd_cluster_preallocator_t *p, uint32_t n) {
    vd_cluster_preallocator_check(p);
    ZR_ASSERT(n != 0 && n <= p->limit, "Bad cluster number %" PRIu32, n);
    ZR_ASSERT(n <= p->limit, "Too many clusters.");
    zr_mutex_hold hold(p->mutex);
    if (p->pending != nullptr) {
        // The failed batch is tried again, for this caller first.
        zr_errstack_destroy(p->pending);
        p->pending = nullptr;
        windows_condition_signal(p->request);
    }
    // The sums are 64-bit so that a number near the top of the range cannot wrap. The cap at limit
    // still leaves requested at or above n, as n is within limit.
    if (p->requested < p->limit && uint64_t(p->requested) < uint64_t(n) + p->low) {
        p->requested = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(n) + p->high, p->limit));
        windows_condition_signal(p->request);
    }
    ZR_ASSERT(p->requested >= n, "We haven't requested the cluster number.");
    while (p->pending == nullptr && p->done < n)
        windows_condition_wait(p->finished);
    // A failure matters only to callers whose number was not reached. They get a copy because the
    // record keeps the original for other waiters.
    return p->done < n ? zr_errstack_copy(p->pending) : nullptr;
}

zr_errstack_t *vd_cluster_preallocator_destroy(vd_cluster_preallocator_t *p) {
    vd_cluster_preallocator_check(p);
    {
        zr_mutex_hold hold(p->mutex);
        // Set under the mutex, so the thread cannot miss it between testing stop and going to
        // sleep. A batch under way is finished first.
        p->stop = 1;
        windows_condition_signal(p->request);
    }
    // The list of preallocated numbers is read only after the thread has ended, since a running
    // batch could still add to it.
    zr_thread_join(p->thread);
    zr_errstack_t *error = nullptr;
    zr_array_t *numbers = vd_cluster_body_tree_get_preallocated(p->tree);
    ZR_ASSERT(zr_array_element_size(numbers) == 4, "Expecting an array of cluster numbers.");
    // Goes on after a failure, so one body that cannot be removed does not leave the others
    // behind; the first error is the one returned.
    for (uint32_t i = 0; i < zr_array_count(numbers); ++i)
        error = zr_errstack_keep_first(
            error, vd_cluster_body_tree_release_preallocated(
                       p->tree, p->log, *static_cast<uint32_t *>(zr_array_get(numbers, i))));
    zr_array_destroy(numbers);
    if (error != nullptr)
        zr_errstack_add(error, "Error removing unused, preallocated clusters.");
    release_record(p);
    return error;
}
