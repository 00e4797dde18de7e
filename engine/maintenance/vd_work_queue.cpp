// The work queue: a priority-ordered list of entries under one mutex, and workers that execute
// the first runnable entry one slice at a time, pausing after each slice in proportion to its
// length so that the active workers together keep to the throttle percentage.
#include "engine/maintenance/vd_work_queue.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/maintenance/vd_verify_blobs.h"
#include "engine/maintenance/vd_verify_cluster.h"
#include "engine/maintenance/vd_verify_clusters.h"
#include "engine/maintenance/vd_verify_references_online.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_link.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_thread.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace {

// Keeps jobs in a priority-ordered list and lets worker threads run them in slices through
// callbacks. Adding a job either merges it into an equal waiting one or inserts it and wakes the
// workers; a worker picks the first entry whose status is CONTINUE, runs its execute callback with
// the mutex released, stores the answer as the new status and may then pause. A completed entry is
// destroyed by whoever finds no slice of it still running. List, counters, statuses and throttle
// values are shared under the one mutex, and its single condition serves workers, pauses, waits,
// cancels and shutdown alike.
constexpr uint32_t ENTRY_HEAD = 0x8FE6467C;
constexpr uint32_t ENTRY_TAIL = 0x528605BD;
// The DEAD values are the bitwise complements of the live guards and are written just before the
// memory is freed.
constexpr uint32_t ENTRY_HEAD_DEAD = 0x7019B983;
constexpr uint32_t ENTRY_TAIL_DEAD = 0xAD79FA42;
constexpr uint32_t QUEUE_HEAD = 0x6B5DACBD;
constexpr uint32_t QUEUE_TAIL = 0x0326EFEA;
constexpr uint32_t QUEUE_HEAD_DEAD = 0x94A25342;
constexpr uint32_t QUEUE_TAIL_DEAD = 0xFCD91015;
constexpr uint32_t THREAD_HEAD = 0xAB4A28A2;
constexpr uint32_t THREAD_TAIL = 0xE8F91E06;
constexpr uint32_t THREAD_HEAD_DEAD = 0x54B5D75D;
constexpr uint32_t THREAD_TAIL_DEAD = 0x1706E1F9;

// Indexed by the numeric type, as the two arrays below are by priority and status, so the order
// must follow the constants.
constexpr const char *TYPE_NAMES[] = {"TS", "VC", "SCF", "SBF", "BTR", "RCVOL"};
constexpr const char *PRIORITY_NAMES[] = {"Low", "Normal", "High"};
constexpr const char *STATUS_NAMES[] = {"Continue", "WouldBlock", "Completed"};

uint64_t system_now(void *) {
    return zr_time_milliseconds();
}

int system_wait(void *, windows_condition_t *condition, uint32_t milliseconds) {
    return windows_condition_timed_wait(condition, milliseconds);
}

constexpr vd_work_queue_clock_t SYSTEM_CLOCK{system_now, system_wait, nullptr};
// Holds the caller's pointer, not a copy, so an installed clock must stay valid until another one
// replaces it.
std::atomic<const vd_work_queue_clock_t *> installed_clock{&SYSTEM_CLOCK};

} // namespace

struct vd_work_entry_t {
    uint32_t head_guard;
    uint32_t type;
    // COMPLETED is final: execute_entry replaces the status only while it is CONTINUE or
    // WOULD_BLOCK.
    uint32_t status;
    uint32_t priority;
    // Unique within the queue and counted from 1; 0 is rejected by wait and cancel.
    uint64_t job;
    uint32_t executing; // threads in its execute callback now
    bool removing;      // unlinked once its destroy callback has returned
    vd_work_execute_t execute;
    vd_work_units_t work_units;
    vd_work_compare_t compare;
    vd_work_merge_t merge;
    vd_work_destroy_t destroy;
    // The queue's from the add on, and given back through the destroy callback, also when the
    // request was merged away.
    void *context;
    zr_link_t link;
    uint32_t tail_guard;
};

struct vd_work_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    vd_work_queue_t *queue;
    uint32_t tail_guard;
};

struct vd_work_queue_t {
    uint32_t head_guard;
    zr_log_t *log;
    zr_mutex_t *mutex;
    windows_condition_t *condition;
    std::vector<vd_work_thread_t *> threads;
    zr_link_t entries; // list head: entries in descending priority, by arrival within one
    uint64_t entry_count;
    // Workers inside an execute callback. A worker in its throttle pause is not counted, nor is a
    // caller of run_once.
    uint32_t active_count;
    uint32_t thread_count;
    // Derived from throttle_percent and thread_count; set_throttle changes it together with the
    // percentage under the mutex.
    uint32_t active_limit;
    uint32_t throttle_percent;
    const vd_settings_t *settings;
    vd_statistics_t *statistics;
    uint64_t next_job;
    // Set once by stop_workers and not cleared; it also ends pauses, waits and cancels.
    bool stopping;
    // A copy made at creation, so installing another clock affects only queues created later.
    vd_work_queue_clock_t clock;
    vd_work_trace_t trace;
    void *trace_data;
    uint32_t tail_guard;
};

namespace {

// Locks for the scope. Functions called inside it may release the mutex for a while, but must hold
// it again when they return, as the destructor unlocks it.
struct hold {
    zr_mutex_t *mutex;
    explicit hold(vd_work_queue_t *queue) : mutex(queue->mutex) { zr_mutex_lock(mutex); }
    ~hold() { zr_mutex_unlock(mutex); }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
};

// Steps back from the embedded link to its entry. It must not be given the list head, which lies
// in the queue and not in an entry.
vd_work_entry_t *entry_of(zr_link_t *link) {
    return reinterpret_cast<vd_work_entry_t *>(reinterpret_cast<char *>(link) -
                                               offsetof(vd_work_entry_t, link));
}

// The guards are tested first, and the other fields are looked at only when both match and more
// than ZR_CHECK_GUARDS was asked for.
void check_entry(const vd_work_entry_t *entry, uint32_t strength) {
    if (entry == nullptr)
        ZR_ASSERT_FAIL("Entry is NULL.");
    else if (entry->head_guard != ENTRY_HEAD)
        ZR_ASSERT_FAIL("Entry mag1.");
    else if (entry->tail_guard != ENTRY_TAIL)
        ZR_ASSERT_FAIL("Entry mag2.");
    else if (strength != ZR_CHECK_GUARDS) {
        if (entry->status > VD_WORK_COMPLETED)
            ZR_ASSERT_FAIL("Unknown work status.");
        else if (entry->type > VD_WORK_TYPE_RCVOL)
            ZR_ASSERT_FAIL("Unknown work type.");
        else if (entry->priority > VD_WORK_PRIORITY_HIGH)
            ZR_ASSERT_FAIL("Unknown work priority.");
    }
}

void check_thread(const vd_work_thread_t *thread) {
    if (thread == nullptr)
        ZR_ASSERT_FAIL("Work thread is NULL.");
    else if (thread->head_guard != THREAD_HEAD)
        ZR_ASSERT_FAIL("Work thread mag1.");
    else if (thread->tail_guard != THREAD_TAIL)
        ZR_ASSERT_FAIL("Work thread mag2.");
}

// Rounded up, so any percentage above 0 lets at least one worker run: 10% of 4 threads is 40 /
// 100, giving 1. Only 0% gives 0, which suspends the workers.
uint32_t active_limit(uint32_t percent, uint32_t threads) {
    return static_cast<uint32_t>(misc_divide_round_up64(uint64_t{percent} * threads, 100));
}

// The pause after a slice of `elapsed` milliseconds: the worker then works p / x of its time,
// where x is the share of the workers that may be active.
uint64_t throttle_wait_time(const vd_work_queue_t *queue, uint64_t elapsed) {
    const uint64_t p = queue->throttle_percent;
    const uint64_t x =
        misc_divide_round_up64(uint64_t{queue->active_limit} * 100, queue->thread_count);
    if (x < p)
        ZR_ASSERT_FAIL("Throttled thread percent is smaller than throttled percent.");
    const double wait =
        static_cast<double>(x - p) / static_cast<double>(p) * static_cast<double>(elapsed);
    // Converting a double beyond the uint64_t range is undefined, so values near 2^64 (about
    // 1.845e19) become UINT64_MAX first.
    return wait >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(wait);
}

// The pointer is good only until the mutex is next released, since another thread may then remove
// the entry; callers look the job up again after each wait.
vd_work_entry_t *find(vd_work_queue_t *queue, uint64_t job) {
    for (zr_link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
        if (entry_of(l)->job == job)
            return entry_of(l);
    return nullptr;
}

void count_statistic(vd_work_queue_t *queue, zr_log_t *log, uint32_t id) {
    if (queue->statistics != nullptr)
        vd_statistics_add(queue->statistics, log, id, 1);
}

// Mutex held on entry and exit; released while the destroy callback runs. The entry stays
// listed (as removing) until then, so that a cancel or a wait returns only once it is gone.
void remove_entry(vd_work_queue_t *queue, vd_work_entry_t *entry, zr_log_t *log) {
    // Marks the entry before the mutex is released, so no other thread starts a second removal
    // during the destroy callback.
    entry->removing = true;
    zr_mutex_unlock(queue->mutex);
    entry->destroy(entry->context, log);
    zr_mutex_lock(queue->mutex);
    if (queue->entry_count == 0)
        ZR_ASSERT_FAIL("Entry count must be larger than 0.");
    zr_link_remove(&entry->link);
    --queue->entry_count;
    entry->head_guard = ENTRY_HEAD_DEAD;
    entry->tail_guard = ENTRY_TAIL_DEAD;
    delete entry;
    // Wakes the waits and cancels that are looking for this job number; they now find it gone.
    windows_condition_broadcast(queue->condition);
}

// One slice of the entry, mutex held on entry and exit. A worker counts into the active
// count; the caller of run_once does not. Answers the slice's length in milliseconds when it
// asked to continue, else 0.
uint64_t execute_entry(vd_work_queue_t *queue, vd_work_entry_t *entry, bool worker, zr_log_t *log) {
    ++entry->executing;
    if (worker)
        ++queue->active_count;
    // The caller of run_once may run a slice of the same entry beside all the workers, hence the
    // one extra.
    const uint32_t most = queue->thread_count + (worker ? 0 : 1);
    if (queue->active_count > queue->thread_count || entry->executing > most)
        ZR_ASSERT_FAIL("Total active thread count or thread count per work entry should not be "
                       "more than total thread count.");
    // Several workers can be in this callback for the same entry at once, since picking tests only
    // the status. The raised executing count is what keeps the entry from being removed meanwhile.
    zr_mutex_unlock(queue->mutex);
    const uint64_t start = queue->clock.now(queue->clock.data);
    const uint32_t answer = entry->execute(entry->context, log);
    uint64_t elapsed = 0;
    if (answer == VD_WORK_CONTINUE) {
        const uint64_t end = queue->clock.now(queue->clock.data);
        // A clock that went backwards counts as 0, which means no pause, where the unsigned
        // subtraction would give a huge one.
        elapsed = end > start ? end - start : 0;
    }
    zr_mutex_lock(queue->mutex);
    if (entry->executing == 0)
        ZR_ASSERT_FAIL("Must have a thread executing this entry.");
    if (worker && queue->active_count == 0)
        ZR_ASSERT_FAIL("Must have an active thread count.");
    --entry->executing;
    if (worker)
        --queue->active_count;

    VD_LOG(log, ZR_LOG_DEBUG_1, "Current status of job %llu is: %u, execute returned: %u.",
           static_cast<unsigned long long>(entry->job), entry->status, answer);
    // The last slice to return decides: with two running, a WOULD_BLOCK from the first blocks the
    // entry, and a CONTINUE from the second makes it runnable again. Once one answers COMPLETED,
    // later answers are ignored.
    if (entry->status == VD_WORK_CONTINUE || entry->status == VD_WORK_WOULD_BLOCK)
        entry->status = answer; // a cancel meanwhile keeps the entry completed
    if (entry->status == VD_WORK_WOULD_BLOCK && entry->executing == 0) {
        // Nobody else can unblock it: let it run again.
        VD_LOG(log, ZR_LOG_DEBUG_1,
               "The work entry is blocked without other threads working on it. Setting work "
               "entry status to continue.");
        count_statistic(queue, log, VD_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT);
        entry->status = VD_WORK_CONTINUE;
    }
    switch (entry->status) {
    case VD_WORK_WOULD_BLOCK:
        VD_LOG(log, ZR_LOG_DEBUG_1, "Work entry is blocked.");
        count_statistic(queue, log, VD_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT);
        break;
    case VD_WORK_COMPLETED:
        windows_condition_broadcast(queue->condition);
        // When other slices still run, the last one to return comes through this case as well and
        // does the removal. The entry is freed by then, so nothing after the switch may use it.
        if (entry->executing == 0 && !entry->removing)
            remove_entry(queue, entry, log);
        break;
    case VD_WORK_CONTINUE:
        // The + 1 stands for this worker, which left the active count but will pause or take the
        // next slice itself. With a limit of 1 and nobody else active, 0 + 1 < 1 is false and the
        // sleeping workers stay asleep; with a limit of 3 they are woken to share the work.
        if (queue->active_count + 1 < queue->active_limit)
            windows_condition_broadcast(queue->condition);
        break;
    default:
        ZR_ASSERT_FAIL("Invalid entry status: %u. Status returned from execute function is %u.",
                       entry->status, answer);
    }
    return elapsed;
}

// Mutex held, released only while waiting.
void throttle_wait(vd_work_queue_t *queue, uint64_t elapsed, zr_log_t *log) {
    // elapsed is 0 when the slice did not ask to continue. 100% needs no pause, and at 0% the
    // worker's loop suspends it through the active limit.
    if (elapsed == 0 || queue->throttle_percent == 0 || queue->throttle_percent == 100)
        return;
    uint64_t remaining = throttle_wait_time(queue, elapsed);
    uint64_t waited = 0;
    while (remaining != 0 && !queue->stopping) {
        const uint64_t start = queue->clock.now(queue->clock.data);
        VD_LOG(log, ZR_LOG_DEBUG_1, "Work queue is waiting %llums.",
               static_cast<unsigned long long>(remaining));
        // The wait takes 32 bits, so one pause lasts at most UINT32_MAX milliseconds.
        const uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(remaining, UINT32_MAX));
        if (queue->clock.wait(queue->clock.data, queue->condition, span) == 0)
            return; // the time is up
        const uint64_t end = queue->clock.now(queue->clock.data);
        if (end < start) {
            VD_LOG(log, ZR_LOG_DEBUG, "Time didn't increase monotonically. Skip waiting.");
            return;
        }
        // Tested again because set_throttle can change the percentage during the wait, and 0 must
        // not reach the division in throttle_wait_time.
        if (queue->throttle_percent == 0 || queue->throttle_percent == 100)
            return;
        // The throttle may have changed while we slept.
        const uint64_t wanted = throttle_wait_time(queue, elapsed);
        // Any broadcast on the shared condition ends the wait early, so the time slept is summed
        // up. With 300 ms wanted and a wake-up after 100, 200 remain; if the new throttle wants
        // only 80, the pause is over.
        waited += end - start;
        VD_LOG(log, ZR_LOG_DEBUG_1, "Work queue waited %llums before being woken up.",
               static_cast<unsigned long long>(end - start));
        remaining = waited >= wanted ? 0 : wanted - waited;
    }
}

// The list is in descending priority, so the first match is the most urgent and, within one
// priority, the oldest. Blocked and completed entries are passed over.
vd_work_entry_t *first_runnable(vd_work_queue_t *queue) {
    for (zr_link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
        if (entry_of(l)->status == VD_WORK_CONTINUE)
            return entry_of(l);
    return nullptr;
}

void trace_pick(vd_work_queue_t *queue, const vd_work_entry_t *picked) {
    if (queue->trace == nullptr)
        return;
    std::vector<vd_work_trace_entry_t> entries;
    for (zr_link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
        entries.push_back({entry_of(l)->job, entry_of(l)->priority, entry_of(l)->status});
    // Called with the mutex held, and the array lives only for the duration of the call.
    queue->trace(queue->trace_data, picked->job, entries.data(),
                 static_cast<uint32_t>(entries.size()));
}

void worker_body(void *argument) {
    auto *record = static_cast<vd_work_thread_t *>(argument);
    check_thread(record);
    vd_work_queue_t *queue = record->queue;
    // Held for the thread's whole life, apart from the stretches in which the callbacks run and
    // the waits sleep.
    hold held(queue);
    while (!queue->stopping) {
        vd_work_entry_t *entry = nullptr;
        // At the limit the worker sleeps even when entries are runnable; the workers already
        // active look for the next entry themselves.
        if (queue->active_count < queue->active_limit)
            entry = first_runnable(queue);
        if (entry != nullptr) {
            trace_pick(queue, entry);
            const uint64_t elapsed = execute_entry(queue, entry, true, queue->log);
            throttle_wait(queue, elapsed, queue->log);
        } else {
            windows_condition_wait(queue->condition);
        }
    }
    // stop_workers sleeps until the active count is 0, and a slice that ends with CONTINUE need
    // not have broadcast, so the leaving worker does.
    windows_condition_broadcast(queue->condition);
}

// TS has no entry here: its callbacks come from the caller of vd_work_queue_add_entry.
const vd_work_entry_type_t *fixed_callbacks(uint32_t type) {
    switch (type) {
    case VD_WORK_TYPE_BTR:
        return &vd_blob_tree_repair_type;
    case VD_WORK_TYPE_VC:
        return &vd_verify_cluster_type;
    case VD_WORK_TYPE_SCF:
        return &vd_verify_clusters_type;
    case VD_WORK_TYPE_SBF:
        return &vd_verify_blobs_type;
    case VD_WORK_TYPE_RCVOL:
        return &vd_verify_references_online_type;
    default:
        return nullptr;
    }
}

void stop_workers(vd_work_queue_t *queue) {
    {
        // The scope ends before the joins: a worker needs the mutex to wake from its wait and
        // leave its loop, so joining with it held would deadlock.
        hold held(queue);
        queue->stopping = true;
        windows_condition_broadcast(queue->condition);
        // Slices already running are allowed to finish; no new one starts, as the workers test
        // stopping before they pick.
        while (queue->active_count != 0)
            windows_condition_wait(queue->condition);
        windows_condition_broadcast(queue->condition);
    }
    for (vd_work_thread_t *record : queue->threads) {
        check_thread(record);
        zr_thread_join(record->thread);
        record->head_guard = THREAD_HEAD_DEAD;
        record->tail_guard = THREAD_TAIL_DEAD;
        delete record;
    }
    queue->threads.clear();
}

// Needs the workers joined and the entries removed. Takes a queue whose creation failed early,
// with the mutex or condition still NULL.
void free_queue(vd_work_queue_t *queue) {
    if (queue->condition != nullptr)
        windows_condition_destroy(queue->condition);
    if (queue->mutex != nullptr)
        zr_mutex_destroy(queue->mutex);
    queue->head_guard = QUEUE_HEAD_DEAD;
    queue->tail_guard = QUEUE_TAIL_DEAD;
    delete queue;
}

} // namespace

const char *vd_work_type_name(uint32_t type) {
    return type <= VD_WORK_TYPE_RCVOL ? TYPE_NAMES[type] : "Unexpected type";
}

const char *vd_work_priority_name(uint32_t priority) {
    return priority <= VD_WORK_PRIORITY_HIGH ? PRIORITY_NAMES[priority] : "Unexpected priority";
}

const char *vd_work_status_name(uint32_t status) {
    return status <= VD_WORK_COMPLETED ? STATUS_NAMES[status] : "Unexpected status";
}

void vd_work_queue_set_clock(const vd_work_queue_clock_t *clock) {
    installed_clock.store(clock != nullptr ? clock : &SYSTEM_CLOCK);
}

// The deeper check walks the entry list without taking the mutex. The calls in the queue functions
// come before they lock, and ask for the guards only.
void vd_work_queue_check(const vd_work_queue_t *queue, uint32_t strength) {
    if (queue == nullptr)
        ZR_ASSERT_FAIL("Work queue is NULL.");
    else if (queue->head_guard != QUEUE_HEAD)
        ZR_ASSERT_FAIL("Work queue MAG1.");
    else if (queue->tail_guard != QUEUE_TAIL)
        ZR_ASSERT_FAIL("Work queue MAG2.");
    if (strength == ZR_CHECK_GUARDS)
        return;
    for (const zr_link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
        check_entry(entry_of(const_cast<zr_link_t *>(l)), strength);
    for (const vd_work_thread_t *record : queue->threads)
        check_thread(record);
}

zr_errstack_t *vd_work_queue_create(const vd_settings_t *settings, vd_statistics_t *statistics,
                                    zr_log_t *log, vd_work_queue_t **out) {
    *out = nullptr;
    auto *queue = new (std::nothrow) vd_work_queue_t{};
    if (queue == nullptr)
        return vd_wrapper_out_of_resources(nullptr);
    queue->head_guard = QUEUE_HEAD;
    queue->tail_guard = QUEUE_TAIL;
    queue->log = log;
    queue->settings = settings;
    queue->statistics = statistics;
    queue->next_job = 1;
    queue->clock = *installed_clock.load();
    zr_link_initialise(&queue->entries);
    // Without settings the queue has one thread at 1%: the limit is 1 and x is 100, so a slice of
    // 100 ms is followed by a pause of 9900 ms.
    const int64_t threads =
        settings != nullptr ? vd_settings_get(settings, VD_SETTING_WORK_QUEUE_THREAD_COUNT) : 1;
    const int64_t percent =
        settings != nullptr ? vd_settings_get(settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT) : 1;
    queue->thread_count = static_cast<uint32_t>(std::clamp<int64_t>(threads, 1, UINT32_MAX));
    queue->throttle_percent = static_cast<uint32_t>(std::clamp<int64_t>(percent, 0, 100));
    queue->active_limit = active_limit(queue->throttle_percent, queue->thread_count);

    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &queue->mutex, VD_WORK_QUEUE_LOCK_RANK, "Work queue mutex");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, queue->mutex, &queue->condition);
    // A thread may enter worker_body before this loop ends, so the counts, limits, mutex and
    // condition must all be set by now.
    for (uint32_t i = 0; error == nullptr && i < queue->thread_count; ++i) {
        auto *record =
            new (std::nothrow) vd_work_thread_t{THREAD_HEAD, nullptr, queue, THREAD_TAIL};
        if (record == nullptr) {
            error = vd_wrapper_out_of_resources(nullptr);
            break;
        }
        error = vd_wrapper_create_thread(log, worker_body, record, "work_queue_thread",
                                         &record->thread);
        if (error != nullptr)
            delete record;
        else
            queue->threads.push_back(record);
    }
    if (error != nullptr) {
        // Without a condition no thread was started, and stop_workers needs both the mutex and the
        // condition. The workers that did start are stopped here before the queue is freed.
        if (queue->condition != nullptr)
            stop_workers(queue);
        free_queue(queue);
        return error;
    }
    *out = queue;
    return nullptr;
}

void vd_work_queue_destroy(vd_work_queue_t *queue) {
    if (queue == nullptr)
        return;
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    // Once the workers are gone, the remaining entries are not executed any more; only their
    // destroy callbacks run.
    stop_workers(queue);
    {
        hold held(queue);
        // Takes the head anew each time, since remove_entry frees it and releases the mutex in
        // between.
        while (!zr_link_is_empty(&queue->entries))
            remove_entry(queue, entry_of(queue->entries.next), queue->log);
    }
    free_queue(queue);
}

uint64_t vd_work_queue_add_entry(vd_work_queue_t *queue, uint32_t type, uint32_t priority,
                                 void *context, vd_work_execute_t execute,
                                 vd_work_compare_t compare, vd_work_merge_t merge,
                                 vd_work_units_t work_units, vd_work_destroy_t destroy,
                                 zr_log_t *log) {
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    if (type > VD_WORK_TYPE_RCVOL)
        ZR_ASSERT_FAIL("Unexpected work type: %u.", type);
    if (priority > VD_WORK_PRIORITY_HIGH)
        ZR_ASSERT_FAIL("Unknown work priority.");
    if (type != VD_WORK_TYPE_TS) {
        // For these types the callbacks passed in are ignored and replaced by the fixed ones.
        const vd_work_entry_type_t *fixed = fixed_callbacks(type);
        if (fixed == nullptr)
            ZR_ASSERT_FAIL("No callbacks for work type \"%s\".", vd_work_type_name(type));
        execute = fixed->execute;
        compare = fixed->compare;
        merge = fixed->merge;
        work_units = fixed->work_units;
        destroy = fixed->destroy;
    } else if (execute == nullptr || compare == nullptr || merge == nullptr ||
               work_units == nullptr || destroy == nullptr) {
        ZR_ASSERT_FAIL("Callback function for test work entry is NULL.");
    }

    zr_mutex_lock(queue->mutex);
    // Starts as the list head, so without a lower-priority entry the new one goes to the end.
    // Otherwise it goes before the first lower one and thus behind its equals: a Normal added to
    // High, Normal, Low lands just before Low.
    zr_link_t *before = &queue->entries;
    for (zr_link_t *l = queue->entries.next; l != &queue->entries; l = l->next) {
        vd_work_entry_t *existing = entry_of(l);
        if (existing->context == context)
            ZR_ASSERT_FAIL("Same handle is passed into the work queue.");
        // Leaving here also ends the search for duplicates, so the same work at another priority
        // gets an entry of its own.
        if (existing->priority < priority) {
            before = l;
            break;
        }
        // A completed entry takes no more work: merged into it, the request would be lost.
        if (existing->type == type && existing->priority == priority &&
            existing->status != VD_WORK_COMPLETED && !existing->removing &&
            compare(existing->context, context) == 0) {
            VD_LOG(log, ZR_LOG_DEBUG,
                   "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the "
                   "queue, skip adding the new one.",
                   vd_work_type_name(type), vd_work_priority_name(priority),
                   vd_work_status_name(existing->status));
            // Merged under the queue's mutex, so the existing entry cannot be removed meanwhile.
            // The incoming context is destroyed after the unlock, and the caller gets the existing
            // job's number to wait on.
            merge(existing->context, context);
            const uint64_t job = existing->job;
            zr_mutex_unlock(queue->mutex);
            destroy(context, log);
            return job;
        }
    }
    if (queue->next_job == UINT64_MAX)
        ZR_ASSERT_FAIL("Job number is overflowed.");
    auto *entry = new vd_work_entry_t{};
    entry->head_guard = ENTRY_HEAD;
    entry->tail_guard = ENTRY_TAIL;
    entry->type = type;
    entry->status = VD_WORK_CONTINUE;
    entry->priority = priority;
    entry->job = queue->next_job++;
    entry->execute = execute;
    entry->work_units = work_units;
    entry->compare = compare;
    entry->merge = merge;
    entry->destroy = destroy;
    entry->context = context;
    zr_link_insert_before(before, &entry->link);
    ++queue->entry_count;
    // At the limit no wake-up is needed, as an active worker looks at the list again after its
    // slice.
    if (queue->active_count < queue->active_limit)
        windows_condition_broadcast(queue->condition);
    // Read before the unlock: a worker may complete and free the entry as soon as the mutex is
    // released.
    const uint64_t job = entry->job;
    zr_mutex_unlock(queue->mutex);
    return job;
}

// For the types with fixed callbacks. A TS entry needs vd_work_queue_add_entry, since the NULL
// callbacks passed here fail its assertion.
uint64_t vd_work_queue_add(vd_work_queue_t *queue, uint32_t type, uint32_t priority, void *context,
                           zr_log_t *log) {
    return vd_work_queue_add_entry(queue, type, priority, context, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, log);
}

void vd_work_queue_wait(vd_work_queue_t *queue, uint64_t job, zr_log_t *) {
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    if (job == 0)
        ZR_ASSERT_FAIL("Invalid job number.");
    hold held(queue);
    // A job number that is not listed, because it finished or was never given out, returns at
    // once. A stopping queue ends the wait although the job may be unfinished. Called from the
    // job's own execute callback, it would wait for itself.
    while (!queue->stopping) {
        const vd_work_entry_t *entry = find(queue, job);
        // An entry being destroyed is waited for, as its context is still in use.
        if (entry == nullptr ||
            (entry->status == VD_WORK_COMPLETED && entry->executing == 0 && !entry->removing))
            return;
        windows_condition_wait(queue->condition);
    }
}

void vd_work_queue_cancel(vd_work_queue_t *queue, uint64_t job, zr_log_t *log) {
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    if (job == 0)
        ZR_ASSERT_FAIL("Invalid job number.");
    {
        hold held(queue);
        while (!queue->stopping) {
            vd_work_entry_t *entry = find(queue, job);
            if (entry == nullptr)
                break;
            // Set anew on each pass of the loop. It stops further picks at once, and the last
            // running slice then sees COMPLETED and removes the entry.
            entry->status = VD_WORK_COMPLETED;
            // A slice still running may use the context: wait for it, and for the destroy
            // callback of whoever removes the entry.
            if (entry->executing == 0 && !entry->removing) {
                remove_entry(queue, entry, log);
                break;
            }
            windows_condition_wait(queue->condition);
        }
    }
    VD_LOG(log, ZR_LOG_DEBUG_1, "Work entry with job number %llu is cancelled.",
           static_cast<unsigned long long>(job));
}

void vd_work_queue_set_throttle(vd_work_queue_t *queue, zr_log_t *log) {
    if (queue == nullptr)
        return;
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    const int64_t setting =
        queue->settings != nullptr
            ? vd_settings_get(queue->settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT)
            : 1;
    const auto percent = static_cast<uint32_t>(std::clamp<int64_t>(setting, 0, 100));
    hold held(queue);
    // An unchanged percentage leaves the sleeping workers alone.
    if (percent == queue->throttle_percent)
        return;
    // The woken threads need the mutex, held until this function returns, so they see the limit
    // and percentage stored at the end. The two are stored after the log lines, which still print
    // the previous percentage.
    const uint32_t limit = active_limit(percent, queue->thread_count);
    // Also wakes workers pausing after a slice, so that they see the new share.
    windows_condition_broadcast(queue->condition);
    if (limit > 0)
        VD_LOG(log, ZR_LOG_INFORMATION, "Work queue is throttled at %u%% (previously was %u%%).",
               percent, queue->throttle_percent);
    else
        VD_LOG(log, ZR_LOG_WARNING,
               "Work queue is throttled at %u%% (previously was %u%%). All work will be "
               "suspended.",
               percent, queue->throttle_percent);
    queue->active_limit = limit;
    queue->throttle_percent = percent;
}

uint64_t vd_work_queue_count(vd_work_queue_t *queue) {
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    hold held(queue);
    return queue->entry_count;
}

// Runs one slice of each runnable entry on the calling thread, regardless of the throttle and
// without a pause, so it makes progress even at 0%. Returns the number of entries still listed.
uint64_t vd_work_queue_run_once(vd_work_queue_t *queue, zr_log_t *log) {
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    hold held(queue);
    // Job numbers and not pointers are collected, because the mutex is released during each slice
    // and entries may be freed meanwhile. Entries added after this point wait for the next call.
    std::vector<uint64_t> jobs;
    for (zr_link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
        jobs.push_back(entry_of(l)->job);
    for (uint64_t job : jobs) {
        vd_work_entry_t *entry = find(queue, job);
        if (entry != nullptr && entry->status == VD_WORK_CONTINUE)
            execute_entry(queue, entry, false, log);
    }
    return queue->entry_count;
}

void vd_work_queue_set_trace(vd_work_queue_t *queue, vd_work_trace_t trace, void *data) {
    vd_work_queue_check(queue, ZR_CHECK_GUARDS);
    hold held(queue);
    queue->trace = trace;
    queue->trace_data = data;
}
