// The verify-thread pool and the cluster tree pass.
#include "engine/maintenance/vd_verify_threads.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <mutex>
#include <new>

namespace {

// Runs one step per cluster on worker threads, fed by a single calling thread.
// vd_verify_cluster_tree_run creates the workers, takes numbers from the iterator until it yields
// 0, and gives each to a worker whose awake value is 1. A submit sets awake to 0 and rings that
// worker's bell; the worker checks the cluster, keeps its first error in held, sets awake back to
// 1, lowers the shared active count and rings the pool's freed bell. Held errors come back through
// poll, wait or destroy. The workers must be waited for before they are destroyed.
const vd_verify_cluster_ops_t DEFAULT_OPS = {vd_cluster_iterator_next, vd_cluster_iterator_count,
                                             vd_verify_check_cluster, vd_wrapper_create_thread};

std::mutex &ops_mutex() {
    static std::mutex m;
    return m;
}
// Returns a reference to the shared table, so callers touch it only while they hold ops_mutex.
vd_verify_cluster_ops_t &installed_ops() {
    static vd_verify_cluster_ops_t ops = DEFAULT_OPS;
    return ops;
}

// Copies the table under the lock; a pass and its workers keep their copies, so a later set does
// not change the operations of a running worker.
vd_verify_cluster_ops_t current_ops() {
    std::lock_guard<std::mutex> hold(ops_mutex());
    return installed_ops();
}

// Moves ownership of the error to the caller and empties the slot, so one error is reported once.
// The worker writes held without a lock, so this is called only when awake reads 1 or the thread
// has been joined.
zr_errstack_t *take_held(vd_verify_thread_t *w) {
    zr_errstack_t *e = w->held;
    w->held = nullptr;
    return e;
}

// The awake value and the active count stay the record of who is busy; the sleeping is on bells.
// A wake through the mutex variable's broadcast holds the waker until the woken thread has run,
// which made the calling thread hand out one cluster per wake-up of a worker.
uint64_t rings(vd_verify_bell_t *b) {
    std::lock_guard<std::mutex> hold(b->mutex);
    return b->rings;
}

// The count moves under the mutex, so a sleeper cannot miss the change between testing it and
// going to sleep. The notify comes after the unlock.
void ring(vd_verify_bell_t *b) {
    {
        std::lock_guard<std::mutex> hold(b->mutex);
        ++b->rings;
    }
    b->moved.notify_all();
}

// Returns at once when the bell has rung since seen was read; a spurious wake-up goes back to
// sleep because the count is unchanged.
void wait_past(vd_verify_bell_t *b, uint64_t seen) {
    std::unique_lock<std::mutex> hold(b->mutex);
    b->moved.wait(hold, [b, seen] { return b->rings != seen; });
}

void wait_for_work(vd_verify_thread_t *w) {
    // The ring count is read before awake. If work arrives between the two reads, awake already
    // shows 0 or the count has moved past seen, so the wake-up is not lost.
    for (uint64_t seen = rings(&w->bell); mutex_variable_get(w->awake) != 0; seen = rings(&w->bell))
        wait_past(&w->bell, seen);
}

void went_idle(vd_verify_thread_t *w) {
    // awake goes to 1 before the active count drops: once the calling thread sees a count below
    // the number of workers, pool submit is sure to find an idle one. The ring comes last, so the
    // woken thread reads the lowered count.
    mutex_variable_set(w->awake, 1);
    mutex_variable_decrement(w->active);
    if (w->freed != nullptr)
        ring(w->freed);
}

// Until a worker is idle, every one busy.
void wait_for_idle_worker(vd_verify_thread_pool_t *p, uint32_t n) {
    // Same order as in wait_for_work: ring count first, then the condition. With n = 4, an active
    // count of 4 sleeps and 3 returns.
    for (uint64_t seen = rings(&p->freed); mutex_variable_get(p->active) >= n;
         seen = rings(&p->freed))
        wait_past(&p->freed, seen);
}

void run(void *argument) {
    auto *w = static_cast<vd_verify_thread_t *>(argument);
    while (true) {
        wait_for_work(w);
        // Read once per wake-up. Testing stop again after went_idle could end the thread on a stop
        // set in between, without the decrement that balances the increment in destroy.
        bool stopping = w->stop.load();
        if (!stopping) {
            bool incomplete = false;
            zr_errstack_t *e =
                w->ops.check(w->pool, w->view, w->statistics, w->recovery, w->table_only, w->full,
                             w->context, w->cluster, false, &incomplete, w->log);
            // A worker may process several clusters before its error is taken; the first is kept
            // and later ones are destroyed.
            if (e != nullptr && w->held == nullptr)
                w->held = e;
            else if (e != nullptr)
                zr_errstack_destroy(e);
        }
        went_idle(w);
        if (stopping)
            return;
    }
}

// Also takes a half-built worker from a failed create, hence the NULL tests. The memory came from
// zr_mem_alloc with placement new, so the destructor is called by hand before the free.
void release(vd_verify_thread_t *w) {
    if (w->awake != nullptr)
        mutex_variable_destroy(w->awake);
    if (w->context != nullptr)
        vd_cluster_context_destroy(w->context);
    w->head_guard = VD_VERIFY_THREAD_HEAD_DEAD;
    w->tail_guard = VD_VERIFY_THREAD_TAIL_DEAD;
    w->~vd_verify_thread_t();
    zr_mem_free(w);
}

} // namespace

void vd_verify_cluster_set_ops(const vd_verify_cluster_ops_t *ops) {
    std::lock_guard<std::mutex> hold(ops_mutex());
    installed_ops() = ops != nullptr ? *ops : DEFAULT_OPS;
}

void vd_verify_thread_check(const vd_verify_thread_t *w) {
    if (w == nullptr) {
        ZR_ASSERT_FAIL("Thread is NULL.");
        return;
    }
    ZR_ASSERT(w->head_guard == VD_VERIFY_THREAD_HEAD, "Mag1.");
    ZR_ASSERT(w->tail_guard == VD_VERIFY_THREAD_TAIL, "Mag2.");
}

zr_errstack_t *vd_verify_thread_create(vd_verify_thread_t **out, vd_vollerand_t *pool,
                                       vd_cluster_view_t *view, vd_statistics_t *statistics,
                                       bool recovery, bool table_only, bool full,
                                       zr_mutex_variable_t *active, zr_log_t *log) {
    *out = nullptr;
    // Raw memory holds no constructed mutex or condition variable; the placement new builds the
    // bell in it and zeroes the plain fields.
    void *block = zr_mem_alloc(sizeof(vd_verify_thread_t));
    auto *w = new (block) vd_verify_thread_t{};
    w->head_guard = VD_VERIFY_THREAD_HEAD;
    w->tail_guard = VD_VERIFY_THREAD_TAIL;
    w->pool = pool;
    w->view = view;
    w->statistics = statistics;
    w->recovery = recovery;
    w->table_only = table_only;
    w->full = full;
    w->active = active;
    w->log = log;
    w->ops = current_ops();
    w->context =
        vd_cluster_context_create(vd_vollerand_get_settings(pool), vd_vollerand_get_states(pool));
    zr_errstack_t *e = nullptr;
    if (w->context == nullptr)
        e = zr_errstack_create(10009, "Unable to create a cluster context for a verify thread.");
    if (e == nullptr)
        e = vd_wrapper_create_mutex_variable(log, 1, "verify thread awake variable", &w->awake);
    // The thread comes last because run uses awake and the bell as soon as it starts. awake begins
    // at 1, so it sleeps until the first submit.
    if (e == nullptr)
        e = w->ops.create_thread(log, run, w, "verify_cluster", &w->thread);
    if (e != nullptr) {
        release(w);
        return e;
    }
    *out = w;
    return nullptr;
}

void vd_verify_thread_submit(vd_verify_thread_t *w, uint32_t cluster) {
    vd_verify_thread_check(w);
    if (mutex_variable_get(w->awake) != 1) {
        ZR_ASSERT_FAIL("Attempt to verify when thread is busy.");
        return;
    }
    // The cluster number and the active count are in place before awake turns 0, since the worker
    // may start on that value without waiting for the ring.
    w->cluster = cluster;
    mutex_variable_increment(w->active);
    mutex_variable_set(w->awake, 0);
    ring(&w->bell);
}

zr_errstack_t *vd_verify_thread_poll(vd_verify_thread_t *w, bool *idle) {
    vd_verify_thread_check(w);
    uint32_t value = mutex_variable_get(w->awake);
    *idle = value == 1;
    // A held error is handed out only with an idle answer; for a busy worker the result is NULL
    // even if an earlier cluster failed.
    if (value == 1)
        return take_held(w);
    if (value != 0)
        ZR_ASSERT_FAIL("Unknown state.");
    return nullptr;
}

zr_errstack_t *vd_verify_thread_wait(vd_verify_thread_t *w) {
    vd_verify_thread_check(w);
    mutex_variable_wait_equal(w->awake, 1);
    return take_held(w);
}

// Expects an idle worker. If a check were still running, its went_idle would set awake back to 1
// over the 0 written here, and the join would not return.
zr_errstack_t *vd_verify_thread_destroy(vd_verify_thread_t *w) {
    if (w == nullptr)
        return nullptr;
    vd_verify_thread_check(w);
    // The last wake-up: the worker sees the stop, and its decrement balances this increment.
    w->stop = true;
    mutex_variable_increment(w->active);
    mutex_variable_set(w->awake, 0);
    ring(&w->bell);
    // The thread uses the worker's fields until it ends, so the join has to precede both take_held
    // and release.
    zr_thread_join(w->thread);
    zr_errstack_t *e = take_held(w);
    release(w);
    return e;
}

zr_errstack_t *vd_verify_thread_pool_create(vd_verify_thread_pool_t *p, uint32_t n,
                                            vd_vollerand_t *pool, vd_cluster_view_t *view,
                                            vd_statistics_t *statistics, bool recovery,
                                            bool table_only, bool full, zr_log_t *log) {
    p->workers = static_cast<vd_verify_thread_t **>(zr_mem_alloc(n * sizeof(vd_verify_thread_t *)));
    p->count = 0;
    for (uint32_t i = 0; i < n; i++) {
        zr_errstack_t *e = vd_verify_thread_create(&p->workers[i], pool, view, statistics, recovery,
                                                   table_only, full, p->active, log);
        // Set after the thread exists, yet before any submit, and the worker reads it only after
        // it has been given work.
        if (e == nullptr)
            p->workers[i]->freed = &p->freed;
        if (e != nullptr) {
            if (zr_errstack_t *dropped = vd_verify_thread_pool_destroy(p))
                zr_errstack_destroy(dropped);
            return e;
        }
        // Counted only once complete, so the destroy on the failure path touches just the workers
        // before index i.
        p->count++;
    }
    return nullptr;
}

zr_errstack_t *vd_verify_thread_pool_submit(vd_verify_thread_pool_t *p, uint32_t cluster) {
    if (mutex_variable_get(p->active) >= p->count) {
        ZR_ASSERT_FAIL("All threads are busy!");
        return nullptr;
    }
    for (uint32_t i = 0; i < p->count; i++) {
        bool idle = false;
        // Polling also collects errors of earlier clusters, so a failure surfaces at a later
        // submit or, at the latest, in the final wait.
        if (zr_errstack_t *e = vd_verify_thread_poll(p->workers[i], &idle))
            return e;
        if (idle) {
            vd_verify_thread_submit(p->workers[i], cluster);
            return nullptr;
        }
    }
    ZR_ASSERT_FAIL("No idle thread found.");
    return nullptr;
}

zr_errstack_t *vd_verify_thread_pool_wait(vd_verify_thread_pool_t *p) {
    zr_errstack_t *first = nullptr;
    for (uint32_t i = 0; i < p->count; i++)
        first = zr_errstack_keep_first(first, vd_verify_thread_wait(p->workers[i]));
    return first;
}

zr_errstack_t *vd_verify_thread_pool_destroy(vd_verify_thread_pool_t *p) {
    zr_errstack_t *first = nullptr;
    for (uint32_t i = 0; i < p->count; i++)
        first = zr_errstack_keep_first(first, vd_verify_thread_destroy(p->workers[i]));
    zr_mem_free(p->workers);
    p->workers = nullptr;
    p->count = 0;
    return first;
}

zr_errstack_t *vd_verify_cluster_tree_run(vd_vollerand_t *pool, zr_log_t *log,
                                          vd_cluster_view_t *view, vd_cluster_iterator_t *iterator,
                                          vd_statistics_t *statistics, bool recovery,
                                          bool table_only, bool full,
                                          zr_observe_t *progress_parent) {
    const vd_verify_cluster_ops_t ops = current_ops();
    int64_t setting =
        vd_settings_get(vd_vollerand_get_settings(pool), VD_SETTING_VERIFY_THREAD_COUNT);
    // Clamped to 1..1024: a setting of 0 gives 1 worker, 5000 gives 1024.
    uint32_t n = setting < 1 ? 1 : setting > 1024 ? 1024 : uint32_t(setting);
    vd_verify_thread_pool_t workers{};
    zr_errstack_t *e = vd_wrapper_create_mutex_variable(
        log, 0, "active verify thread count variable", &workers.active);
    if (e != nullptr)
        return e;
    e = vd_verify_thread_pool_create(&workers, n, pool, view, statistics, recovery, table_only,
                                     full, log);
    if (e != nullptr) {
        mutex_variable_destroy(workers.active);
        return e;
    }
    uint32_t total = 0;
    e = ops.count(iterator, &total);
    zr_progress_t *progress = vd_progress_create_format(log, total, progress_parent, "%s",
                                                        table_only ? "Verifying cluster table"
                                                        : full     ? "Verifying cluster tree"
                                                               : "Verifying cluster tree (fast)");
    vd_progress_start(progress);
    uint64_t handed = 0;
    while (e == nullptr) {
        uint32_t number = 0;
        e = ops.next(iterator, &number);
        if (e != nullptr || number == 0)
            break;
        // Keeps the busy assertion in submit from firing: only this thread raises the active
        // count, so it cannot climb back to n in between.
        wait_for_idle_worker(&workers, n);
        e = vd_verify_thread_pool_submit(&workers, number);
        if (e != nullptr)
            break;
        handed++;
        e = vd_progress_update_check_cancel(progress, handed, log);
    }
    // Runs after errors and cancels too: clusters already handed out finish first, and the workers
    // are idle when they are destroyed. The loop's own error takes precedence over the workers'.
    e = zr_errstack_keep_first(e, vd_verify_thread_pool_wait(&workers));
    vd_progress_finish(progress, e);
    vd_progress_destroy(progress);
    e = zr_errstack_keep_first(e, vd_verify_thread_pool_destroy(&workers));
    // Only after the workers are joined, since each one decrements this count in went_idle.
    mutex_variable_destroy(workers.active);
    return e;
}
