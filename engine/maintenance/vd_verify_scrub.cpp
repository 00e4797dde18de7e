// Verify scrubbing: the type table, the text form of the mask, and the scheduler.
#include "engine/maintenance/vd_verify_scrub.h"

#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_blobs.h"
#include "engine/maintenance/vd_verify_clusters.h"
#include "engine/maintenance/vd_work_queue.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_string.h"
#include "utility/core/zr_thread.h"

#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

// Schedules background verify jobs, with one thread per scrub type. A thread sleeps until its type
// is due by the times in the pool's states, queues a low-priority job and waits for it before
// planning the next. One mutex guards the enabled mask, the job numbers and the stop flag, and is
// released around work queue calls; a condition wakes the threads when settings change or the
// scheduler stops. The work queue must outlive the scheduler, which cancels jobs on destruction. A
// type's number is its index here and its bit in the mask, which can be parsed from text and
// printed back.
constexpr const char *type_names[VD_VERIFY_SCRUB_TYPES] = {"ClustersFast", "BLOBsFast"};

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

const char *vd_verify_scrub_type_name(uint32_t type) {
    if (type >= VD_VERIFY_SCRUB_TYPES) {
        ZR_ASSERT_FAIL("Invalid scrub type.");
        return "";
    }
    return type_names[type];
}

// One comparison is enough only while VD_VERIFY_SCRUB_MASK_ALL is an unbroken run of low bits;
// with a gap, masks holding the missing bit would pass.
bool vd_verify_scrub_types_valid(uint64_t mask) {
    return mask <= VD_VERIFY_SCRUB_MASK_ALL;
}

zr_errstack_t *vd_verify_scrub_check_types_setting(uint64_t mask) {
    if (vd_verify_scrub_types_valid(mask))
        return nullptr;
    return zr_errstack_create(9, "The verify scrub type is invalid.");
}

// Writes the names in type order, joined by a comma without a space, in a form
// vd_verify_scrub_parse_types reads back. Mask 3 gives "ClustersFast,BLOBsFast" and mask 0 gives
// "None".
zr_rope_t *vd_verify_scrub_types_text(uint64_t mask) {
    if (!vd_verify_scrub_types_valid(mask)) {
        ZR_ASSERT_FAIL("Invalid verify scrub type mask.");
        // If the assert returns, unknown bits are dropped and the known ones are still printed.
        mask &= VD_VERIFY_SCRUB_MASK_ALL;
    }
    if (mask == 0)
        return zr_rope_create("None");
    zr_rope_t *text = zr_rope_create(nullptr);
    for (uint32_t type = 0; type < VD_VERIFY_SCRUB_TYPES; ++type) {
        if ((mask & (uint64_t{1} << type)) == 0)
            continue;
        if (!zr_rope_is_empty(text))
            zr_rope_append(text, ",");
        zr_rope_append(text, type_names[type]);
    }
    return text;
}

// Reads a comma-separated list, ignoring case and spaces around the names. "clustersfast,
// BLOBsFast" sets bit 0, then bit 1, and gives 3. The mask is written only on success, so after an
// error the caller's value is unchanged.
zr_errstack_t *vd_verify_scrub_parse_types(const char *text, uint64_t *mask) {
    // "None" counts only as the whole text; inside a list it is refused as an unknown name.
    if (zr_string_equal(text, "None", ZR_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    if (text[0] == '\0')
        return zr_errstack_create(9, "Empty verify scrub type.");
    uint64_t found = 0;
    const char *p = text;
    for (;;) {
        while (*p != '\0' && is_space(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !is_space(*p))
            ++p;
        // No characters were taken, so the text holds only spaces or a comma stands where a name
        // belongs, as in ",BLOBsFast".
        if (p == start)
            return zr_errstack_create(9, "Missing verify scrub type in \"%s\".", text);
        std::string token(start, p);
        bool known = false;
        for (uint32_t type = 0; type < VD_VERIFY_SCRUB_TYPES && !known; ++type)
            if (zr_string_equal(token.c_str(), type_names[type], ZR_CASE_INSENSITIVE)) {
                // Naming a type twice sets the same bit again, so duplicates are accepted.
                found |= uint64_t{1} << type;
                known = true;
            }
        if (!known)
            return zr_errstack_create(9, "\"%s\" is not the name of a verify scrub type.",
                                      token.c_str());
        while (*p != '\0' && is_space(*p))
            ++p;
        if (*p == '\0')
            break;
        ++p; // the separator
        // Catches a comma as the very last character. With spaces after it, the loop goes round
        // and the empty token check reports it instead.
        if (*p == '\0')
            return zr_errstack_create(9, "Missing verify scrub type after ',' in \"%s\".", text);
    }
    *mask = found;
    return nullptr;
}

namespace {

// Each _DEAD value is the bitwise complement of its live guard and is written just before the
// object is freed, so check and check_thread can catch a stale pointer as well as an overwritten
// one.
constexpr uint32_t SCRUB_HEAD = 0x2204D856;
constexpr uint32_t SCRUB_TAIL = 0x9BF128AC;
constexpr uint32_t SCRUB_HEAD_DEAD = 0xDDFB27A9;
constexpr uint32_t SCRUB_TAIL_DEAD = 0x640ED753;
constexpr uint32_t THREAD_HEAD = 0x2365851B;
constexpr uint32_t THREAD_TAIL = 0xC9D800D8;
constexpr uint32_t THREAD_HEAD_DEAD = 0xDC9A7AE4;
constexpr uint32_t THREAD_TAIL_DEAD = 0x3627FF27;
// As a wait time this means no timeout at all, so a finite wait must stay below it.
constexpr uint32_t NO_LIMIT = 0xFFFFFFFF;

// What each scrub type queues and where its times and count are kept.
struct scrub_type_t {
    uint32_t type;
    uint32_t work_type;
    uint32_t started_state;
    uint32_t finished_state;
    uint32_t counter;
};

// The thread records keep pointers to these entries, which is sound because the table lasts as
// long as the program.
constexpr scrub_type_t scrub_types[VD_VERIFY_SCRUB_TYPES] = {
    {VD_VERIFY_SCRUB_CLUSTERS_FAST, VD_WORK_TYPE_SCF,
     VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
     VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, VD_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT},
    {VD_VERIFY_SCRUB_BLOBS_FAST, VD_WORK_TYPE_SBF, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME,
     VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME, VD_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT},
};

zr_datetime_t system_now(void *) {
    return zr_datetime_now();
}

int system_wait(void *, windows_condition_t *condition, uint32_t milliseconds) {
    return milliseconds == NO_LIMIT ? windows_condition_wait(condition)
                                    : windows_condition_timed_wait(condition, milliseconds);
}

constexpr vd_verify_scrub_clock_t SYSTEM_CLOCK{system_now, system_wait, nullptr};
// Read only when a scheduler is created. The scheduler copies the clock, so installing another one
// does not affect a scheduler already running.
std::atomic<const vd_verify_scrub_clock_t *> installed_clock{&SYSTEM_CLOCK};

// Seconds since 1970 of a packed local time.
int64_t seconds_of(zr_datetime_t value) {
    struct tm t {};
    zr_datetime_unpack(value, &t);
    // A packed time does not say whether daylight saving applied; -1 makes mktime work that out
    // for the date.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

} // namespace

// Owned by the scheduler, not by the thread that receives it: vd_verify_scrub_destroy deletes it
// after the join.
struct vd_scrub_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    vd_verify_scrub_t *scheduler;
    const scrub_type_t *type;
    uint32_t tail_guard;
};

// After creation, enabled, jobs and stop are touched only with the mutex held. threads is filled
// by create and emptied by destroy, and the scheduling threads do not use it.
struct vd_verify_scrub_t {
    uint32_t head_guard;
    vd_vollerand_t *pool;
    zr_log_t *log;
    zr_mutex_t *mutex;
    windows_condition_t *condition;
    vd_verify_scrub_clock_t clock;
    uint64_t enabled;
    std::map<uint32_t, uint64_t> jobs; // scrub type -> job number now in the work queue
    std::vector<vd_scrub_thread_t *> threads;
    bool stop;
    uint32_t tail_guard;
};

namespace {

void check(const vd_verify_scrub_t *s) {
    if (s == nullptr)
        ZR_ASSERT_FAIL("Verify scrub is NULL.");
    else if (s->head_guard != SCRUB_HEAD)
        ZR_ASSERT_FAIL("Verify scrub MAG1.");
    else if (s->tail_guard != SCRUB_TAIL)
        ZR_ASSERT_FAIL("Verify scrub MAG2.");
}

void check_thread(const vd_scrub_thread_t *t) {
    if (t == nullptr)
        ZR_ASSERT_FAIL("Verify scrub scheduling thread is NULL.");
    else if (t->head_guard != THREAD_HEAD)
        ZR_ASSERT_FAIL("Verify scrub scheduling thread mag1.");
    else if (t->tail_guard != THREAD_TAIL)
        ZR_ASSERT_FAIL("Verify scrub scheduling thread mag2.");
    else if (t->thread == nullptr)
        ZR_ASSERT_FAIL("NULL thread.");
}

uint64_t read_types(const vd_verify_scrub_t *s) {
    // Bits without a known type are dropped, so changing only those does not look like a change to
    // vd_verify_scrub_settings_changed.
    return static_cast<uint64_t>(vd_settings_get(s->pool->settings, VD_SETTING_SCRUB_TYPES)) &
           VD_VERIFY_SCRUB_MASK_ALL;
}

uint64_t interval_of(const vd_verify_scrub_t *s) {
    const int64_t v = vd_settings_get(s->pool->settings, VD_SETTING_SCRUB_INTERVAL);
    // A negative setting becomes 0, which makes the next run due at once instead of turning into a
    // huge unsigned wait.
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Creates the type's job and queues it; 0 when none was queued (the reason is logged).
uint64_t add_work(vd_verify_scrub_t *s, const scrub_type_t &t, bool resume, zr_errstack_t **slot,
                  zr_log_t *log) {
    // Called without the scheduler's mutex. slot is where the job leaves its failure; it points to
    // a local of thread_run, which looks at it once the wait for the job is over.
    vd_vollerand_t *pool = s->pool;
    const char *name = vd_verify_scrub_type_name(t.type);
    void *context = nullptr;
    zr_errstack_t *error = nullptr;
    if (t.type == VD_VERIFY_SCRUB_CLUSTERS_FAST) {
        // Zero as the highest number means there is nothing to check, so neither the flags nor the
        // counter are touched.
        if (vd_cluster_cache_get_highest_cluster_number(pool->cluster_cache, log) == 0) {
            VD_LOG(log, ZR_LOG_DEBUG,
                   "No cluster is in vollerand. Skip adding \"%s\" verify scrubbing work.", name);
            return 0;
        }
        // A resumed run keeps the verified flags, so the job skips what it verified already.
        if (!resume) {
            vd_cluster_table_t *table =
                vd_cluster_cache_get_cluster_table(pool->cluster_cache, log);
            error = table == nullptr
                        ? zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster table.")
                        : vd_cluster_table_set_flags_range(table, 1, 0xFFFFFFFF,
                                                           VD_CLUSTER_TABLE_VERIFIED, false,
                                                           VD_CLUSTER_TABLE_TAG_PLAIN);
            // Without cleared flags a fresh run would skip the clusters the last run verified, so
            // no job is queued at all.
            if (error != nullptr) {
                zr_log_write_with_errstack(
                    log, ZR_LOG_ERROR, error, __FILE__, __func__, __LINE__,
                    "Failed to clear cluster verify status. Skip adding \"%s\" verify scrubbing "
                    "work.",
                    name);
                zr_errstack_destroy(error);
                return 0;
            }
        }
        vd_verify_clusters_t *job = nullptr;
        error = vd_verify_clusters_create(pool, nullptr, false, false, false, log, slot, &job);
        context = job;
    } else if (t.type == VD_VERIFY_SCRUB_BLOBS_FAST) {
        vd_verify_blobs_t *job = nullptr;
        error = vd_verify_blobs_create(pool, false, log, slot, &job);
        context = job;
    } else {
        ZR_ASSERT_FAIL("Unexpected scrub type.");
        return 0;
    }
    if (error != nullptr) {
        if (log != nullptr)
            zr_log_write_with_errstack(log, ZR_LOG_ERROR, error, __FILE__, __func__, __LINE__,
                                       "Failed to start a new \"%s\" verify scrubbing work item.",
                                       name);
        zr_errstack_destroy(error);
        return 0;
    }
    // Counts created jobs only; the early returns above leave the counter alone.
    vd_statistics_add(pool->statistics, log, t.counter, 1);
    VD_LOG(log, ZR_LOG_INFORMATION, "Add a new \"%s\" verify scrubbing work item.", name);
    const uint64_t job =
        vd_work_queue_add(pool->work_queue, t.work_type, VD_WORK_PRIORITY_LOW, context, log);
    // thread_run takes 0 to mean that nothing was queued, so a real job must not have that number.
    ZR_ASSERT(job != 0, "Invalid job number is returned.");
    return job;
}

// Holds the mutex except while it sleeps on the condition, creates or cancels a job, or waits for
// one. After each of these the state may have changed, so stop is tested again before anything
// else is done.
void thread_run(void *argument) {
    auto *record = static_cast<vd_scrub_thread_t *>(argument);
    vd_verify_scrub_t *s = record->scheduler;
    const scrub_type_t &t = *record->type;
    const uint64_t bit = uint64_t{1} << t.type;
    const char *name = vd_verify_scrub_type_name(t.type);
    zr_log_t *log = s->log;
    bool first = true;
    zr_mutex_lock(s->mutex);
    while (!s->stop) {
        // A disabled type sleeps without a timeout until settings_changed or destroy broadcasts;
        // the loop then tests stop and the bit afresh.
        if ((s->enabled & bit) == 0) {
            s->clock.wait(s->clock.data, s->condition, NO_LIMIT);
            continue;
        }
        bool resume = false;
        // Worked out on every round, even when the wait is replaced below, because resume is
        // needed too: it tells add_work whether to keep the verified flags.
        uint64_t wait = vd_verify_scrub_time_to_wait(
            static_cast<zr_datetime_t>(vd_states_get(s->pool->states, t.started_state)),
            static_cast<zr_datetime_t>(vd_states_get(s->pool->states, t.finished_state)),
            s->clock.now(s->clock.data), interval_of(s), &resume);
        // The stored times decide only the first run after the scheduler starts. Later runs wait a
        // whole interval from the end of the previous attempt.
        if (!first)
            wait = interval_of(s);
        if (wait != 0) {
            const uint64_t ms = wait * 1000;
            // Capped at NO_LIMIT - 1 so that a long wait is not taken for an unlimited one. An
            // interval of 3600 seconds gives 3600000 ms. A nonzero result restarts the loop, which
            // reads the settings and the stop flag again.
            if (s->clock.wait(s->clock.data, s->condition,
                              ms >= NO_LIMIT ? NO_LIMIT - 1 : static_cast<uint32_t>(ms)) != 0)
                continue;
        }
        if (s->stop)
            break;
        // Disabled while this thread slept: no run for it.
        if ((s->enabled & bit) == 0)
            continue;
        // Set before the job is made, so a failed attempt also waits an interval. Otherwise an
        // empty pool whose scrub never ran would compute a wait of 0 each time and the loop would
        // spin.
        first = false;

        zr_errstack_t *failure = nullptr;
        // Released so that a settings change or a shutdown is not held up while the job is
        // created; that is why stop is tested again after the lock is taken back.
        zr_mutex_unlock(s->mutex);
        const uint64_t job = add_work(s, t, resume, &failure, log);
        zr_mutex_lock(s->mutex);
        if (job == 0)
            continue;
        if (s->stop) {
            // Queued while the scheduler stopped: nobody would cancel it but this thread.
            zr_mutex_unlock(s->mutex);
            vd_work_queue_cancel(s->pool->work_queue, job, log);
            zr_mutex_lock(s->mutex);
            if (failure != nullptr)
                zr_errstack_destroy(failure);
            break;
        }
        if (s->jobs.count(t.type) != 0)
            VD_LOG(log, ZR_LOG_ERROR, "\"%s\" scrub work already exists.", name);
        // From here on settings_changed and destroy can find the job and cancel it.
        s->jobs[t.type] = job;
        zr_mutex_unlock(s->mutex);
        // Waited for without the mutex, since both cancelling functions need it. Waiting also
        // keeps this thread from queueing a second job while its first is unfinished.
        vd_work_queue_wait(s->pool->work_queue, job, log);
        if (failure != nullptr) {
            if (log != nullptr)
                zr_log_write_with_errstack(
                    log, ZR_LOG_ERROR, failure, __FILE__, __func__, __LINE__,
                    "Failed to wait for a \"%s\" verify scrubbing work item.", name);
            zr_errstack_destroy(failure);
        }
        zr_mutex_lock(s->mutex);
        // When stopping, the entry stays in jobs and goes away with the scheduler.
        if (s->stop)
            break;
        if (s->jobs.erase(t.type) == 0)
            VD_LOG(log, ZR_LOG_ERROR, "\"%s\" scrub work does not exist.", name);
    }
    windows_condition_broadcast(s->condition);
    zr_mutex_unlock(s->mutex);
}

// Also used when creation fails halfway, so either pointer may be null. The condition was created
// on the mutex and is destroyed before it.
void free_scheduler(vd_verify_scrub_t *s) {
    if (s->condition != nullptr)
        windows_condition_destroy(s->condition);
    if (s->mutex != nullptr)
        zr_mutex_destroy(s->mutex);
    s->head_guard = SCRUB_HEAD_DEAD;
    s->tail_guard = SCRUB_TAIL_DEAD;
    delete s;
}

} // namespace

// Returns the seconds until the next run. Finished at 1000, now 1400 and an interval of 3600 give
// 400 elapsed and a wait of 3200; at 4600 or later the wait is 0.
uint64_t vd_verify_scrub_time_to_wait(zr_datetime_t started, zr_datetime_t finished,
                                      zr_datetime_t now, uint64_t interval, bool *resume) {
    const bool never_started = !zr_datetime_is_valid(started);
    const bool never_finished = !zr_datetime_is_valid(finished);
    // A start without a later finish means the last run was cut short: it is due at once and
    // resumes. A type that never started is also due at once, but begins afresh.
    if (never_started || never_finished || seconds_of(finished) < seconds_of(started)) {
        *resume = !never_started;
        return 0;
    }
    *resume = false;
    const int64_t f = seconds_of(finished);
    const int64_t n = seconds_of(now);
    // With no usable current time, or a clock set back to before the finish, the elapsed time is
    // unknown. Waiting a full interval also keeps the subtraction below from going negative.
    if (!zr_datetime_is_valid(now) || n < f)
        return interval;
    const auto elapsed = static_cast<uint64_t>(n - f);
    return elapsed >= interval ? 0 : interval - elapsed;
}

// Only the address is stored, so the clock must stay valid until it is replaced; NULL puts the
// system clock back. Call it before vd_verify_scrub_create.
void vd_verify_scrub_set_clock(const vd_verify_scrub_clock_t *clock) {
    installed_clock.store(clock != nullptr ? clock : &SYSTEM_CLOCK);
}

zr_errstack_t *vd_verify_scrub_create(vd_vollerand_t *pool, zr_log_t *log,
                                      vd_verify_scrub_t **out) {
    *out = nullptr;
    // Value-initialised, so mutex and condition are null until created and free_scheduler can be
    // called at any point.
    auto *s = new vd_verify_scrub_t{};
    s->head_guard = SCRUB_HEAD;
    s->tail_guard = SCRUB_TAIL;
    s->pool = pool;
    s->log = log;
    s->clock = *installed_clock.load();
    // Read before any thread exists, so this needs no lock and the threads start with the current
    // mask.
    s->enabled = read_types(s);
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &s->mutex, VD_VERIFY_SCRUB_LOCK_RANK, "Verify scrub mutex");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, s->mutex, &s->condition);
    if (error != nullptr) {
        free_scheduler(s);
        return error;
    }
    for (const scrub_type_t &t : scrub_types) {
        // t must stay a reference here: the record keeps its address, and the address of a loop
        // copy would dangle after the iteration.
        auto *record = new vd_scrub_thread_t{THREAD_HEAD, nullptr, s, &t, THREAD_TAIL};
        // A thread that cannot be started costs only its own type; the other types go on and
        // creation still succeeds. The record is deleted and not stored, so destroy joins only
        // threads that were started.
        if (zr_errstack_t *e = vd_wrapper_create_thread(
                log, thread_run, record, "scrub_scheduling_thread", &record->thread)) {
            const char *name = vd_verify_scrub_type_name(t.type);
            if (log != nullptr)
                zr_log_write_with_errstack(
                    log, ZR_LOG_ERROR, e, __FILE__, __func__, __LINE__,
                    "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will "
                    "run.",
                    name, name);
            zr_errstack_destroy(e);
            delete record;
            continue;
        }
        s->threads.push_back(record);
    }
    *out = s;
    return nullptr;
}

void vd_verify_scrub_settings_changed(vd_verify_scrub_t *s, zr_log_t *log) {
    if (s == nullptr)
        return;
    check(s);
    zr_mutex_hold hold(s->mutex);
    const uint64_t now = read_types(s);
    if (now == s->enabled)
        return;
    const uint64_t before = s->enabled;
    // Stored before any job is cancelled, so a thread released by the cancel already sees its type
    // as disabled and sleeps instead of planning another run.
    s->enabled = now;
    for (const scrub_type_t &t : scrub_types) {
        const uint64_t bit = uint64_t{1} << t.type;
        const char *name = vd_verify_scrub_type_name(t.type);
        if ((before & bit) != 0 && (now & bit) == 0) {
            auto job = s->jobs.find(t.type);
            if (job != s->jobs.end()) {
                // The number is copied because the type's thread may erase the entry while the
                // mutex is released. The mutex is taken back afterwards since hold expects to
                // release it at the end of the scope.
                const uint64_t number = job->second;
                zr_mutex_unlock(s->mutex);
                vd_work_queue_cancel(s->pool->work_queue, number, log);
                zr_mutex_lock(s->mutex);
            }
            VD_LOG(log, ZR_LOG_INFORMATION, "Verify scrub type \"%s\" has been disabled.", name);
        } else if ((before & bit) == 0 && (now & bit) != 0) {
            VD_LOG(log, ZR_LOG_INFORMATION, "Verify scrub type \"%s\" has been enabled.", name);
        }
    }
    // Also wakes a thread sleeping towards the due time of a type now disabled.
    windows_condition_broadcast(s->condition);
}

void vd_verify_scrub_destroy(vd_verify_scrub_t *s) {
    if (s == nullptr)
        return;
    check(s);
    zr_mutex_lock(s->mutex);
    // Once this is set no thread adds or erases a job, as each tests stop right after taking the
    // mutex back. The copy made next lets the loop release the mutex while it walks the numbers.
    s->stop = true;
    const std::map<uint32_t, uint64_t> jobs = s->jobs;
    for (const auto &[type, job] : jobs) {
        zr_mutex_unlock(s->mutex);
        // The broadcast below reaches only threads asleep on the condition; one inside
        // vd_work_queue_wait is waiting for its job, so the job is cancelled.
        vd_work_queue_cancel(s->pool->work_queue, job, s->log);
        zr_mutex_lock(s->mutex);
    }
    windows_condition_broadcast(s->condition);
    zr_mutex_unlock(s->mutex);
    // Joined without the mutex, which the threads need to leave their loop. Records and scheduler
    // are freed only after the joins, because a running thread still reads both.
    for (vd_scrub_thread_t *record : s->threads) {
        check_thread(record);
        zr_thread_join(record->thread);
        record->head_guard = THREAD_HEAD_DEAD;
        record->tail_guard = THREAD_TAIL_DEAD;
        delete record;
    }
    s->threads.clear();
    free_scheduler(s);
}
