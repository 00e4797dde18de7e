// Compaction runs and their compaction threads.
#include "engine/maintenance/vd_compact.h"

#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_thread.h"

#include <algorithm>
#include <atomic>
#include <vector>

// Compacts the clusters that the cluster table flags for it, batch by batch, within one
// transaction operation. A run collects flagged numbers, opens them in the session journal,
// compacts them inline or on worker threads, then closes them in the journal and commits the view.
// Each worker sleeps on its awake variable: the dispatcher stores a cluster and sets it to 0, and
// the worker sets it back to 1 when finished. A count of busy workers, shared by the run, lets the
// dispatcher sleep until one is free. Worker errors and totals stay in the worker's record until
// the dispatcher fetches them, and a batch ends only when every worker is idle.
struct vd_compact_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    zr_mutex_variable_t *awake; // 1 idle, 0 handed work or working
    vd_vollerand_t *pool;
    vd_cluster_view_t *view;
    zr_mutex_variable_t *active; // the run's count of busy threads
    // Written only while the thread is idle, before awake drops to 0.
    uint32_t cluster;
    std::atomic<bool> stop;
    // Written by the thread while busy, read by the dispatcher once it is idle again: the awake
    // variable's mutex orders the two.
    zr_errstack_t *pending;
    // This and the reclaimed bytes cover the time since the last collect, which resets both.
    uint32_t compacted;
    uint64_t reclaimed;
    zr_log_t *log;
    uint32_t tail_guard;
};

// The state of one run, from create to destroy. It keeps the transaction's operation open for that
// whole time, and its totals grow only in the step function, on the caller's thread.
struct vd_compact_t {
    uint32_t head_guard;
    vd_transaction_t *transaction;
    vd_vollerand_t *pool;
    vd_session_journal_t *journal;
    vd_cluster_view_t *view;
    zr_log_t *log;
    vd_cluster_table_iterator_t *iterator; // none for a pool without a cluster table
    uint32_t compacted;
    uint64_t reclaimed;
    zr_progress_t *progress;
    // Tells the cleanup whether the progress was already finished by the last step, so that it is
    // finished exactly once.
    bool progress_finished;
    // The configured number after clamping. With 1 no worker is started, the list below stays
    // empty and the caller's thread does the compacting.
    uint32_t thread_count;
    zr_mutex_variable_t *active;
    std::vector<vd_compact_thread_t *> threads;
    uint32_t tail_guard;
};

namespace {

constexpr uint32_t MAX_THREADS = 32;

void thread_body(void *argument) {
    auto *t = static_cast<vd_compact_thread_t *>(argument);
    for (;;) {
        // Sleeps until work or a stop request is handed over; both arrive as awake going to 0.
        mutex_variable_wait_equal(t->awake, 0);
        // Read once per wake-up, so the decision to skip the work and the decision to leave the
        // loop below cannot differ.
        const bool stopping = t->stop.load();
        if (!stopping) {
            uint64_t freed = 0;
            bool compacted = false;
            zr_errstack_t *error =
                vd_cluster_compact(t->pool, t->view, t->cluster, &freed, t->log, &compacted);
            if (error != nullptr) {
                // Only the first error is kept until someone fetches it; a later one is destroyed
                // here so that it does not leak.
                if (t->pending == nullptr)
                    t->pending = error;
                else
                    zr_errstack_destroy(error);
            } else if (compacted) {
                ++t->compacted;
                t->reclaimed += freed;
            }
        }
        // Awake must be set before the busy count drops. The dispatcher waits on the count and
        // then searches for an idle thread; in the opposite order it could wake up and find none.
        // The price is a short moment in which an idle thread is still counted as busy, which only
        // makes the dispatcher wait a little longer.
        mutex_variable_set(t->awake, 1);
        mutex_variable_decrement(t->active);
        if (stopping)
            return;
    }
}

zr_errstack_t *stop_threads(vd_compact_t *c) {
    zr_errstack_t *error = nullptr;
    // Every thread is stopped even when an earlier one returned an error; the first error is the
    // one passed on.
    for (vd_compact_thread_t *t : c->threads)
        error = zr_errstack_keep_first(error, vd_compact_thread_destroy(t));
    c->threads.clear();
    return error;
}

// Hands the cluster to the first idle thread; an idle thread's kept error ends the dispatch.
zr_errstack_t *dispatch(vd_compact_t *c, uint32_t cluster) {
    ZR_ASSERT(!c->threads.empty(), "There are no background compact threads.");
    // With 4 threads this returns once the busy count is 3 or lower. Since a thread turns idle
    // before it leaves the count, the loop below then finds at least one to use.
    mutex_variable_wait_below(c->active, c->thread_count);
    for (vd_compact_thread_t *t : c->threads) {
        bool idle = false;
        zr_errstack_t *error = vd_compact_thread_poll(t, &idle);
        if (!idle)
            continue;
        // The error comes from this thread's previous cluster. The new cluster is not handed out,
        // and the batch stops here.
        if (error != nullptr)
            return error;
        vd_compact_thread_assign(t, cluster);
        return nullptr;
    }
    ZR_ASSERT_FAIL("No idle thread found.");
    return zr_errstack_create(1, "No idle compaction thread.");
}

// Compacts the batch; *count and *bytes what was compacted. A cluster that someone else
// held is passed over and keeps its flag, so the count may stay below the batch's.
zr_errstack_t *compact_batch(vd_compact_t *c, const std::vector<uint32_t> &numbers, uint32_t *count,
                             uint64_t *bytes) {
    *count = 0;
    *bytes = 0;
    zr_errstack_t *error = nullptr;
    for (uint32_t n : numbers) {
        // Without workers the cluster is compacted right here and counted directly; otherwise the
        // counts arrive through the collect loop below.
        if (c->threads.empty()) {
            uint64_t freed = 0;
            bool compacted = false;
            error = vd_cluster_compact(c->pool, c->view, n, &freed, c->log, &compacted);
            if (error == nullptr && compacted) {
                ++*count;
                *bytes += freed;
            }
        } else {
            error = dispatch(c, n);
        }
        if (error != nullptr)
            break;
    }
    // Runs after an error too. Collecting waits for each worker to become idle, so no thread still
    // works on a cluster when the caller closes the batch in the journal and commits the view. It
    // also picks up errors that no dispatch has seen.
    for (vd_compact_thread_t *t : c->threads) {
        uint32_t k = 0;
        uint64_t b = 0;
        error = zr_errstack_keep_first(error, vd_compact_thread_collect(t, &k, &b));
        *count += k;
        *bytes += b;
    }
    ZR_ASSERT(*count <= numbers.size(), "Number of compacted clusters is greater than required.");
    return error;
}

zr_array_t *array_of(const std::vector<uint32_t> &numbers) {
    zr_array_t *a = zr_array_create(sizeof(uint32_t));
    for (uint32_t n : numbers)
        zr_array_append(a, &n);
    return a;
}

// Must come after the threads are stopped, because each of them decrements the busy count that is
// destroyed here. It also serves a create that failed halfway, hence the null tests.
void destroy_record(vd_compact_t *c) {
    if (c->iterator != nullptr)
        vd_cluster_table_iterator_destroy(c->iterator);
    if (c->progress != nullptr) {
        if (!c->progress_finished)
            vd_progress_finish(c->progress, nullptr);
        vd_progress_destroy(c->progress);
    }
    if (c->active != nullptr)
        mutex_variable_destroy(c->active);
    c->tail_guard = VD_COMPACT_TAIL_DEAD;
    delete c;
}

} // namespace

void vd_compact_check(const vd_compact_t *c) {
    ZR_ASSERT(c != nullptr, "Compact context is NULL.");
    // The explicit test keeps the guard reads below from following a null pointer if the assertion
    // returns.
    if (c == nullptr)
        return;
    ZR_ASSERT(c->head_guard == VD_COMPACT_HEAD, "Compact context MAG1.");
    ZR_ASSERT(c->tail_guard == VD_COMPACT_TAIL, "Compact context MAG2.");
}

void vd_compact_thread_check(const vd_compact_thread_t *t) {
    ZR_ASSERT(t != nullptr, "Thread is NULL.");
    if (t == nullptr)
        return;
    ZR_ASSERT(t->head_guard == VD_COMPACT_THREAD_HEAD, "Mag1.");
    ZR_ASSERT(t->tail_guard == VD_COMPACT_THREAD_TAIL, "Mag2.");
}

// On failure everything built so far is released and *out stays null. The busy count is only
// borrowed and must outlive the thread.
zr_errstack_t *vd_compact_thread_create(vd_compact_thread_t **out, vd_vollerand_t *pool,
                                        vd_cluster_view_t *view, zr_mutex_variable_t *active,
                                        zr_log_t *log) {
    *out = nullptr;
    auto *t = new vd_compact_thread_t{};
    t->head_guard = VD_COMPACT_THREAD_HEAD;
    t->tail_guard = VD_COMPACT_THREAD_TAIL;
    t->pool = pool;
    t->view = view;
    t->active = active;
    t->log = log;
    // Starts at 1, idle, so the new thread goes straight to sleep. The fields it reads are filled
    // in before it is started.
    t->awake = mutex_variable_create(1, "compact thread awake variable");
    if (t->awake != nullptr)
        t->thread = zr_thread_create(thread_body, t, "compact_cluster");
    if (t->thread == nullptr) {
        if (t->awake != nullptr)
            mutex_variable_destroy(t->awake);
        delete t;
        return zr_errstack_create(10014, "Could not start a compaction thread.");
    }
    *out = t;
    return nullptr;
}

void vd_compact_thread_assign(vd_compact_thread_t *t, uint32_t cluster) {
    vd_compact_thread_check(t);
    ZR_ASSERT(mutex_variable_get(t->awake) == 1, "Attempt to compact when thread is busy.");
    t->cluster = cluster;
    // Counted as busy before the thread is woken. Otherwise a fast worker could finish and
    // decrement the count before it was raised.
    mutex_variable_increment(t->active);
    // The cluster number must be in place before this, since the worker reads it as soon as it
    // sees 0.
    mutex_variable_set(t->awake, 0);
}

// Never blocks. For an idle thread it also hands over the kept error, which then belongs to the
// caller and is cleared so that it is not reported twice. The error of a busy thread is left
// untouched.
zr_errstack_t *vd_compact_thread_poll(vd_compact_thread_t *t, bool *idle) {
    vd_compact_thread_check(t);
    const uint32_t state = mutex_variable_get(t->awake);
    ZR_ASSERT(state <= 1, "Unknown state.");
    *idle = state == 1;
    if (!*idle)
        return nullptr;
    zr_errstack_t *error = t->pending;
    t->pending = nullptr;
    return error;
}

zr_errstack_t *vd_compact_thread_collect(vd_compact_thread_t *t, uint32_t *count, uint64_t *bytes) {
    vd_compact_thread_check(t);
    // After this wait the worker no longer writes its totals or its error, so they can be read and
    // reset without a further lock.
    mutex_variable_wait_equal(t->awake, 1);
    *count = t->compacted;
    *bytes = t->reclaimed;
    t->compacted = 0;
    t->reclaimed = 0;
    zr_errstack_t *error = t->pending;
    t->pending = nullptr;
    return error;
}

zr_errstack_t *vd_compact_thread_destroy(vd_compact_thread_t *t) {
    vd_compact_thread_check(t);
    // A cluster in progress is finished first, not abandoned.
    mutex_variable_wait_equal(t->awake, 1);
    // Must precede waking the thread: a worker that woke without seeing the stop would compact its
    // previous cluster number again.
    t->stop.store(true);
    // Balances the decrement that the worker also performs on its way out.
    mutex_variable_increment(t->active);
    mutex_variable_set(t->awake, 0);
    zr_thread_join(t->thread);
    mutex_variable_destroy(t->awake);
    // Read after the join, when nothing else can write it. Ownership passes to the caller, as the
    // record is deleted below.
    zr_errstack_t *error = t->pending;
    t->head_guard = VD_COMPACT_THREAD_HEAD_DEAD;
    t->tail_guard = VD_COMPACT_THREAD_TAIL_DEAD;
    delete t;
    return error;
}

// The checks before the operation starts can simply return. Once it has started, a failure must
// stop the threads created so far, free the record and finish the operation, in that order; the
// shared error branch below does this.
zr_errstack_t *vd_compact_create(vd_transaction_t *transaction, uint32_t flags, vd_compact_t **out,
                                 zr_log_t *log) {
    *out = nullptr;
    if (flags > 1)
        return zr_errstack_create(8, "Unknown compact flags.");
    vd_vollerand_t *pool = vd_transaction_get_vollerand(transaction);
    if (vd_vollerand_get_setting(pool, VD_SETTING_POOL_TYPE) == 1)
        return zr_errstack_create(7, "%s is unsupported on an analysis Vollerand.", "Compact");
    if (zr_errstack_t *error = vd_transaction_start_operation(
            transaction, log, nullptr, VD_ACCESS_SHARED_WRITE, VD_OPERATION_COMPACT, true))
        return error;
    vd_statistics_add(vd_vollerand_get_statistics(pool), log, VD_STAT_OP_COMPACT_COUNT, 1);
    auto *c = new vd_compact_t{};
    c->head_guard = VD_COMPACT_HEAD;
    c->tail_guard = VD_COMPACT_TAIL;
    c->transaction = transaction;
    c->pool = pool;
    c->journal = vd_transaction_get_session_journal(transaction);
    c->view = vd_transaction_get_cluster_view(transaction);
    c->log = log;
    // Without a cache or a table the iterator stays null. Such a run is valid: nothing is
    // expected, and the first step reports done.
    vd_cluster_cache_t *cache = vd_cluster_view_get_cluster_cache(c->view);
    if (vd_cluster_table_t *table =
            cache != nullptr ? vd_cluster_cache_get_cluster_table(cache, log) : nullptr;
        table != nullptr)
        c->iterator = vd_cluster_table_iterator_create(table, VD_CLUSTER_TABLE_COMPACT);
    c->active = mutex_variable_create(0, "compact active thread count variable");
    zr_errstack_t *error =
        c->active == nullptr ? zr_errstack_create(10014, "Out of memory.") : nullptr;
    // A setting of 0 becomes 1 and a setting of 100 becomes 32.
    c->thread_count = uint32_t(std::clamp<int64_t>(
        vd_vollerand_get_setting(pool, VD_SETTING_COMPACT_THREAD_COUNT), 1, MAX_THREADS));
    // The loop ends at the first thread that cannot be started; those already running are in the
    // list and are stopped by the error branch.
    for (uint32_t i = 0; error == nullptr && c->thread_count > 1 && i < c->thread_count; ++i) {
        vd_compact_thread_t *t = nullptr;
        error = vd_compact_thread_create(&t, pool, c->view, c->active, log);
        if (error == nullptr)
            c->threads.push_back(t);
    }
    uint32_t expected = 0;
    if (error == nullptr && c->iterator != nullptr)
        error = vd_cluster_table_iterator_count(c->iterator, &expected);
    if (error != nullptr) {
        error = zr_errstack_keep_first(error, stop_threads(c));
        destroy_record(c);
        vd_transaction_finish_operation(transaction);
        return error;
    }
    VD_LOG(log, ZR_LOG_INFORMATION,
           "Compact started using %u threads. Expecting to compact %u of %u clusters.",
           c->thread_count, expected, vd_cluster_view_get_cluster_count(c->view, log));
    c->progress = vd_progress_create(log, "Compacting vollerand", expected,
                                     vd_transaction_get_observe(transaction));
    vd_progress_start(c->progress);
    *out = c;
    return nullptr;
}

// Handles at most one batch and sets *done when the flagged clusters are used up or an error
// occurred. With 25 flagged clusters and a batch of 10, the steps take 10, 10 and 5, and the third
// reports done. With exactly 20, the second step fills its batch before it sees the end, so an
// empty third step is what reports done.
zr_errstack_t *vd_compact_step(vd_compact_t *c, uint32_t batch, bool *done) {
    vd_compact_check(c);
    *done = false;
    std::vector<uint32_t> numbers;
    numbers.reserve(batch);
    bool exhausted = c->iterator == nullptr;
    zr_errstack_t *error = nullptr;
    while (!exhausted && numbers.size() < batch) {
        uint32_t n = 0;
        if ((error = vd_cluster_table_iterator_next(c->iterator, &n)) != nullptr)
            break;
        if (n == 0)
            exhausted = true;
        else
            numbers.push_back(n);
    }
    uint32_t count = 0;
    uint64_t bytes = 0;
    if (error == nullptr && !numbers.empty()) {
        zr_array_t *clusters = array_of(numbers);
        // The batch is recorded as open before any cluster is touched; recovery after an
        // interrupted run walks the clusters that the journals left open. If this fails, nothing
        // is compacted.
        error = vd_session_journal_open_cluster(c->journal, c->log, clusters);
        if (error == nullptr) {
            error = compact_batch(c, numbers, &count, &bytes);
            // Closing and committing happen even when compacting failed, because some clusters of
            // the batch may already have been rewritten. The first error wins.
            error = zr_errstack_keep_first(
                error, vd_session_journal_close_clusters(c->journal, c->log, clusters));
            error = zr_errstack_keep_first(error, vd_cluster_view_commit(c->view, c->log));
        }
        zr_array_destroy(clusters);
    }
    *done = error != nullptr || exhausted;
    // Added on failure too, so the totals include what was compacted before the error.
    c->compacted += count;
    c->reclaimed += bytes;
    if (*done && error == nullptr) {
        vd_progress_finish(c->progress, nullptr);
        c->progress_finished = true;
        char text[30];
        VD_LOG(c->log, ZR_LOG_INFORMATION, "Compacted %u clusters. Reclaimed approximately %s.",
               c->compacted, misc_size_to_text(c->reclaimed, text));
    } else if (!*done) {
        // Reached only when more work may follow and no error occurred. A cancel request comes
        // back as an error while *done stays false.
        error = vd_progress_update_check_cancel(c->progress, c->compacted, c->log);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error compacting the repository.");
    return error;
}

zr_errstack_t *vd_compact_run(vd_transaction_t *transaction, bool *cancelled, zr_log_t *log) {
    *cancelled = false;
    vd_compact_t *c = nullptr;
    if (zr_errstack_t *error = vd_compact_create(transaction, 1, &c, log)) {
        // A cancel while the operation was being started is reported through *cancelled, not as an
        // error. Create has already cleaned up, so there is nothing to destroy.
        if (zr_errstack_get_code(error) != VD_CANCELLED)
            return error;
        zr_errstack_destroy(error);
        *cancelled = true;
        return nullptr;
    }
    // At least 1, since a step with a batch of 0 would read no number and never report done.
    const auto batch = uint32_t(std::max<int64_t>(
        1, vd_vollerand_get_setting(c->pool, VD_SETTING_COMPACT_CLUSTERS_BATCH_COUNT)));
    bool done = false;
    zr_errstack_t *error = nullptr;
    while (!done && error == nullptr) {
        error = vd_compact_step(c, batch, &done);
        // Checked after each step, also after the one that reported done. A cancel first noticed
        // there leaves *cancelled false, because all batches were already finished.
        if (error == nullptr)
            error = vd_check_cancel(log);
    }
    if (error != nullptr && zr_errstack_get_code(error) == VD_CANCELLED) {
        zr_errstack_destroy(error);
        error = nullptr;
        *cancelled = !done;
    }
    // The context is destroyed on every path from here, and an error that a worker still held is
    // returned if there was none before.
    return zr_errstack_keep_first(error, vd_compact_destroy(c));
}

zr_errstack_t *vd_compact_destroy(vd_compact_t *c) {
    if (c == nullptr)
        return nullptr;
    vd_compact_check(c);
    c->head_guard = VD_COMPACT_HEAD_DEAD;
    zr_errstack_t *error = stop_threads(c);
    // Saved first, because the record that holds the pointer is deleted before the operation can
    // be finished.
    vd_transaction_t *transaction = c->transaction;
    destroy_record(c);
    vd_transaction_finish_operation(transaction);
    return error;
}

uint32_t vd_compact_get_compacted_count(const vd_compact_t *c) {
    vd_compact_check(c);
    return c->compacted;
}

uint64_t vd_compact_get_reclaimed_bytes(const vd_compact_t *c) {
    vd_compact_check(c);
    return c->reclaimed;
}

// The number of running workers, so 0 when the caller's thread does the compacting, not 1.
uint32_t vd_compact_get_thread_count(const vd_compact_t *c) {
    vd_compact_check(c);
    return uint32_t(c->threads.size());
}

zr_errstack_t *vd_compact_get_remaining_count(vd_compact_t *c, uint32_t *count) {
    vd_compact_check(c);
    ZR_ASSERT(count != nullptr, "Count pointer is NULL.");
    *count = 0;
    uint32_t flagged = 0;
    if (c->iterator != nullptr)
        if (zr_errstack_t *error = vd_cluster_table_iterator_count(c->iterator, &flagged))
            return error;
    *count = flagged > c->compacted ? flagged - c->compacted : 0;
    return nullptr;
}

// If the count fails, the two totals are already filled in and the remaining count is 0.
zr_errstack_t *vd_compact_get_statistics(vd_compact_t *c, vd_compact_statistics_t *statistics) {
    vd_compact_check(c);
    ZR_ASSERT(statistics != nullptr, "Cluster stat is NULL");
    statistics->reclaimed_bytes = c->reclaimed;
    statistics->compacted_clusters = c->compacted;
    return vd_compact_get_remaining_count(c, &statistics->remaining_clusters);
}
