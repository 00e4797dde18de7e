// The pool's work queue: long background jobs (cluster and BLOB verification, BLOB-tree repairs,
// reference counts) as typed entries that a few worker threads execute slice by slice, highest
// priority first, throttled to a share of the workers.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_work_queue_t;
struct vd_settings_t;
struct vd_statistics_t;

// Types of entries; only test entries bring their own callbacks.
inline constexpr uint32_t VD_WORK_TYPE_TS = 0;
inline constexpr uint32_t VD_WORK_TYPE_VC = 1;
inline constexpr uint32_t VD_WORK_TYPE_SCF = 2;
inline constexpr uint32_t VD_WORK_TYPE_SBF = 3;
inline constexpr uint32_t VD_WORK_TYPE_BTR = 4;
inline constexpr uint32_t VD_WORK_TYPE_RCVOL = 5;

// What an execution answers, and the entry's status.
inline constexpr uint32_t VD_WORK_CONTINUE = 0;    // more to do: execute again
inline constexpr uint32_t VD_WORK_WOULD_BLOCK = 1; // not now: execute again once another answers
inline constexpr uint32_t VD_WORK_COMPLETED = 2;   // done: the entry is destroyed

inline constexpr uint32_t VD_WORK_PRIORITY_LOW = 0;
inline constexpr uint32_t VD_WORK_PRIORITY_NORMAL = 1;
inline constexpr uint32_t VD_WORK_PRIORITY_HIGH = 2;

inline constexpr int32_t VD_WORK_QUEUE_LOCK_RANK = 33;

using vd_work_execute_t = uint32_t (*)(void *context, zr_log_t *log);
// 0 when b asks for the same work as a.
using vd_work_compare_t = int (*)(const void *a, const void *b);
// Folds a new request into the queued one.
using vd_work_merge_t = void (*)(void *existing, void *incoming);
using vd_work_units_t = void (*)(const void *context, uint64_t *done, uint64_t *remaining);
using vd_work_destroy_t = void (*)(void *context, zr_log_t *log);

// The fixed callbacks of one type of entry.
struct vd_work_entry_type_t {
    const char *name;
    uint32_t number;
    vd_work_execute_t execute;
    vd_work_compare_t compare;
    vd_work_merge_t merge;
    vd_work_units_t work_units;
    vd_work_destroy_t destroy;
};

// Thread count and throttle from the settings (NULL: the defaults); statistics may be NULL.
// Starts the workers; on failure nothing is left behind.
zr_errstack_t *vd_work_queue_create(const vd_settings_t *settings, vd_statistics_t *statistics,
                                    zr_log_t *log, vd_work_queue_t **out);
// Stops the workers once no slice runs, then destroys every entry still queued. NULL is ignored.
void vd_work_queue_destroy(vd_work_queue_t *queue);
// Queues the context (owned by the queue from now on) and answers its job number. A context
// equal to a queued one of the same type and priority is merged into it and destroyed, and the
// queued job's number answered. The callbacks are used for test entries only.
uint64_t vd_work_queue_add_entry(vd_work_queue_t *queue, uint32_t type, uint32_t priority,
                                 void *context, vd_work_execute_t execute,
                                 vd_work_compare_t compare, vd_work_merge_t merge,
                                 vd_work_units_t work_units, vd_work_destroy_t destroy,
                                 zr_log_t *log);
uint64_t vd_work_queue_add(vd_work_queue_t *queue, uint32_t type, uint32_t priority, void *context,
                           zr_log_t *log);
// Returns once the job is gone (its destroy callback has returned), or completed with no
// thread on it, or the queue stops.
void vd_work_queue_wait(vd_work_queue_t *queue, uint64_t job, zr_log_t *log);
// Marks the job completed and returns once it is gone or no thread executes it any more.
void vd_work_queue_cancel(vd_work_queue_t *queue, uint64_t job, zr_log_t *log);
// Applies the settings' current throttle percentage. NULL is ignored.
void vd_work_queue_set_throttle(vd_work_queue_t *queue, zr_log_t *log);
void vd_work_queue_check(const vd_work_queue_t *queue, uint32_t strength);
uint64_t vd_work_queue_count(vd_work_queue_t *queue);
// Executes each runnable entry once on the calling thread, in queue order, and answers how many
// entries remain. For a queue whose throttle holds its own workers back.
uint64_t vd_work_queue_run_once(vd_work_queue_t *queue, zr_log_t *log);

const char *vd_work_type_name(uint32_t type);
const char *vd_work_priority_name(uint32_t priority);
const char *vd_work_status_name(uint32_t status);

// The clock of slices and throttle waits; NULL restores the system's. Set it before creating
// the queue. wait answers 1 when woken, 0 at the time-out.
struct vd_work_queue_clock_t {
    uint64_t (*now)(void *data);
    int (*wait)(void *data, windows_condition_t *condition, uint32_t milliseconds);
    void *data;
};
void vd_work_queue_set_clock(const vd_work_queue_clock_t *clock);

// Called under the queue's mutex at every pick with the entries in queue order.
struct vd_work_trace_entry_t {
    uint64_t job;
    uint32_t priority;
    uint32_t status;
};
using vd_work_trace_t = void (*)(void *data, uint64_t picked, const vd_work_trace_entry_t *entries,
                                 uint32_t count);
void vd_work_queue_set_trace(vd_work_queue_t *queue, vd_work_trace_t trace, void *data);
