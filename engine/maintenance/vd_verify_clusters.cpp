// The verify-clusters job: its walk, its cluster contexts, its scrub times and the state
// updates of a completed walk.
#include "engine/maintenance/vd_verify_clusters.h"

#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_work_entry_common.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mutex.h"

#include <string>
#include <vector>

namespace {

// The same scheme as in the single-cluster job, with other values: guards at both ends, replaced
// by their bitwise complements when the job is freed.
constexpr uint32_t HEAD = 0x856EDAB1;
constexpr uint32_t TAIL = 0x4B673A18;
constexpr uint32_t HEAD_DEAD = 0x7A91254E;
constexpr uint32_t TAIL_DEAD = 0xB498C5E7;
constexpr int32_t MUTEX_RANK = 37;

} // namespace

// One job is shared by several worker threads. The mutex covers the iterator, the counters,
// status, held and busy, and is released only while a cluster is being checked. A thread that sets
// busy[i] has contexts[i] to itself until it clears the flag, so the two vectors must keep the
// same length. The transaction and its one operation span the whole walk, from the first execution
// until the job is freed.
struct vd_verify_clusters_t {
    uint32_t head_guard;
    vd_cluster_iterator_t *iterator;
    uint32_t verified;
    uint32_t remaining;
    zr_mutex_t *mutex;
    vd_transaction_t *transaction;
    vd_cluster_view_t *view;
    uint32_t status;
    zr_errstack_t *held;
    vd_vollerand_t *pool;
    vd_cluster_table_t *table;
    vd_statistics_t *statistics;
    bool recovery;
    bool cluster_table_only;
    bool decompress;
    bool walk_ended; // the iterator reached its end with every step sound
    std::vector<vd_cluster_context_t *> contexts;
    std::vector<bool> busy;
    vd_work_waiters_t *waiters;
    uint32_t tail_guard;
};

namespace {

void check(const vd_verify_clusters_t *job) {
    if (job == nullptr)
        ZR_ASSERT_FAIL("Verify clusters is NULL.");
    else if (job->head_guard != HEAD)
        ZR_ASSERT_FAIL("Verify clusters MAG1.");
    else if (job->tail_guard != TAIL)
        ZR_ASSERT_FAIL("Verify clusters MAG2.");
}

std::string mode_text(const vd_verify_clusters_t *job) {
    return std::string(job->recovery ? "recovery, " : "non-recovery, ") +
           (job->cluster_table_only ? "cluster-table-only, " : "non-cluster-table-only, ") +
           (job->decompress ? "decompress" : "non-decompress");
}

// Serves both a finished job and one whose creation failed halfway, hence the null tests on each
// part. The caller must make sure that no thread is still in a step, since contexts and mutex go
// away here.
void free_job(vd_verify_clusters_t *job, zr_log_t *log) {
    for (vd_cluster_context_t *c : job->contexts)
        vd_cluster_context_destroy(c);
    job->contexts.clear();
    if (job->transaction != nullptr) {
        // The operation that the first execution started is left open between batches, so it is
        // ended here, before its transaction is destroyed. A job that never ran has none to end.
        if (vd_transaction_in_operation(job->transaction) != 0)
            vd_transaction_finish_operation(job->transaction);
        // There is no caller left to return this error to, so it is logged, if there is a log, and
        // then freed.
        if (zr_errstack_t *error = vd_transaction_destroy(job->transaction, log)) {
            if (log != nullptr)
                zr_log_write_with_errstack(log, ZR_LOG_ERROR, error, __FILE__, __func__, __LINE__,
                                           "Failed to destroy verify clusters transaction.");
            zr_errstack_destroy(error);
        }
    }
    delete job->waiters;
    if (job->iterator != nullptr)
        vd_cluster_iterator_destroy(job->iterator);
    if (job->mutex != nullptr)
        zr_mutex_destroy(job->mutex);
    if (job->held != nullptr)
        zr_errstack_destroy(job->held);
    job->head_guard = HEAD_DEAD;
    job->tail_guard = TAIL_DEAD;
    delete job;
}

// One cluster, with the mutex held on entry and on return (released while it is checked).
zr_errstack_t *step(vd_verify_clusters_t *job, zr_log_t *log) {
    // Looks for a free context before taking a number from the iterator. In the other order, a
    // thread without a context would have consumed a cluster that nobody then checks.
    size_t slot = 0;
    while (slot < job->busy.size() && job->busy[slot])
        ++slot;
    if (slot == job->busy.size()) {
        // Every context is in use. The status stays at this value, turning further executions away
        // at once, until a running step ends and sets it back.
        job->status = VD_WORK_WOULD_BLOCK;
        return nullptr;
    }
    uint32_t number = 0;
    // Passes over clusters already marked verified without returning to the queue. They do not
    // count as verified in this run: with 10 clusters of which 4 are marked, verified ends at 6.
    for (;;) {
        zr_errstack_t *error = vd_cluster_iterator_next(job->iterator, &number);
        if (error == nullptr && number != 0) {
            uint32_t verified = 0;
            error = vd_cluster_table_test_flags(job->table, number, VD_CLUSTER_TABLE_VERIFIED, 0,
                                                &verified);
            if (error == nullptr && verified != 0)
                continue;
        }
        // An error from the iterator or from the flag test ends the whole walk, not just this
        // step. No slot has been claimed yet, so there is none to give back.
        if (error != nullptr) {
            job->status = VD_WORK_COMPLETED;
            return error;
        }
        break;
    }
    // Number 0 is the iterator's end. The remaining count is forced to 0 because skipped clusters
    // were counted at creation but never subtracted.
    if (number == 0) {
        job->remaining = 0;
        job->status = VD_WORK_COMPLETED;
        // Other threads may still be checking their last clusters and can fail after this point,
        // which is why destroy looks at held once more.
        job->walk_ended = job->held == nullptr;
        return nullptr;
    }
    // The slot is claimed before the mutex is released; otherwise another thread could pick the
    // same context.
    job->busy[slot] = true;
    zr_mutex_unlock(job->mutex);
    bool incomplete = false;
    zr_errstack_t *error = vd_verify_check_cluster(
        job->pool, job->view, job->statistics, job->recovery, job->cluster_table_only,
        job->decompress, job->contexts[slot], number, false, &incomplete, log);
    zr_mutex_lock(job->mutex);
    if (error == nullptr) {
        ++job->verified;
        // Another thread may have reached the end and set the count to 0 while this cluster was
        // being checked. Without the test, the unsigned count would wrap to 4294967295.
        if (job->remaining > 0)
            --job->remaining;
        // The mark is what lets a later run skip this cluster. A walk of the cluster table alone
        // leaves it unset, so that it does not stand for a check of the contents.
        if (!job->cluster_table_only)
            error = vd_cluster_table_set_flags(job->table, number, VD_CLUSTER_TABLE_VERIFIED, true,
                                               VD_CLUSTER_TABLE_TAG_PLAIN);
    }
    job->busy[slot] = false;
    // A freed slot lifts the would-block status, so that the queue can send threads again. A
    // completed status is left alone: a thread finishing late must not reopen a walk that has
    // ended or failed.
    if (error != nullptr)
        job->status = VD_WORK_COMPLETED;
    else if (job->status == VD_WORK_WOULD_BLOCK)
        job->status = VD_WORK_CONTINUE;
    return error;
}

} // namespace

// Builds the job in stages, each run only if those before it succeeded. On failure the partly
// built job is freed, the error is returned and out stays NULL.
zr_errstack_t *vd_verify_clusters_create(vd_vollerand_t *pool, vd_statistics_t *statistics,
                                         bool recovery, bool cluster_table_only, bool decompress,
                                         zr_log_t *log, zr_errstack_t **waiter,
                                         vd_verify_clusters_t **out) {
    *out = nullptr;
    auto *job = new vd_verify_clusters_t{};
    job->head_guard = HEAD;
    job->tail_guard = TAIL;
    job->pool = pool;
    job->statistics = statistics;
    job->recovery = recovery;
    job->cluster_table_only = cluster_table_only;
    job->decompress = decompress;
    job->table = vd_cluster_cache_get_cluster_table(pool->cluster_cache, log);
    zr_errstack_t *error =
        job->table == nullptr
            ? zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster table.")
            : vd_transaction_create(pool, log, &job->transaction);
    if (error == nullptr) {
        job->view = vd_transaction_get_cluster_view(job->transaction);
        error = recovery ? vd_cluster_iterator_create_for_recovery(job->view, pool->master_journal,
                                                                   &job->iterator)
                         : vd_cluster_iterator_create_all(job->view, &job->iterator);
    }
    // Counted before the first step, so it is an upper figure that includes clusters the walk will
    // skip as verified.
    if (error == nullptr)
        error = vd_cluster_iterator_count(job->iterator, &job->remaining);
    if (error == nullptr)
        error = vd_wrapper_create_mutex(log, &job->mutex, MUTEX_RANK, "Verify cluster mutex");
    if (error != nullptr) {
        free_job(job, log);
        return error;
    }
    const int64_t threads = vd_settings_get(pool->settings, VD_SETTING_VERIFY_THREAD_COUNT);
    // Keeps the number of contexts between 1 and 256: a setting of 0 gives 1, and 1000 gives 256.
    // At least one is needed, or every step would find no free slot.
    const auto count = static_cast<size_t>(threads < 1 ? 1 : std::min<int64_t>(threads, 256));
    for (size_t i = 0; i < count; ++i)
        job->contexts.push_back(vd_cluster_context_create(pool->settings, pool->states));
    job->busy.assign(count, false);
    // Registered only once nothing more can fail, so a failed creation reports through the return
    // value and leaves the waiter out of it.
    vd_work_entry_register_waiter(&job->waiters, waiter);
    *out = job;
    return nullptr;
}

// Each call checks at most one cluster. The scoped hold stays valid across step, which releases
// the mutex during the check but has it locked again when it returns.
uint32_t vd_verify_clusters_execute(void *context, zr_log_t *log) {
    auto *job = static_cast<vd_verify_clusters_t *>(context);
    check(job);
    zr_mutex_hold hold(job->mutex);
    if (job->status != VD_WORK_CONTINUE)
        return job->status;
    zr_errstack_t *error = nullptr;
    // True only for the first execution, as the operation then stays open. The start message and
    // start time are therefore written once per job, unless starting fails.
    if (vd_transaction_in_operation(job->transaction) == 0) {
        error = vd_transaction_start_operation(job->transaction, log, log, VD_ACCESS_SHARED_READ,
                                               VD_OPERATION_ORDINARY, !job->recovery);
        if (error != nullptr) {
            // Without an operation no cluster can be checked, so the job ends here and the error
            // below goes to its waiters.
            job->status = VD_WORK_COMPLETED;
        } else {
            VD_LOG(log, ZR_LOG_INFORMATION, "Verify clusters (%s) is started.",
                   mode_text(job).c_str());
            vd_states_set(job->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
                          zr_datetime_now());
        }
    }
    if (error == nullptr)
        error = step(job, log);
    if (error != nullptr) {
        // Each error path must have completed the job first; otherwise the queue would run it
        // again after a failure.
        ZR_ASSERT(job->status == VD_WORK_COMPLETED,
                  "Verify clusters status is not set to completed.");
        zr_errstack_add(error, "Verify clusters error reported.");
        vd_work_entry_hold_error(&job->held, error, job->waiters, log);
    }
    return job->status;
}

// A test for equality, not an order: two different jobs give 1 whichever comes first. The
// statistics pointer is compared too, so jobs that collect into different places are not merged.
int vd_verify_clusters_compare(const void *a, const void *b) {
    const auto *x = static_cast<const vd_verify_clusters_t *>(a);
    const auto *y = static_cast<const vd_verify_clusters_t *>(b);
    check(x);
    check(y);
    const bool same = x->statistics == y->statistics && x->recovery == y->recovery &&
                      x->cluster_table_only == y->cluster_table_only &&
                      x->decompress == y->decompress;
    return same ? 0 : 1;
}

// Only the waiters move over. The incoming job's own transaction, iterator and contexts stay with
// it and go when it is destroyed.
void vd_verify_clusters_merge(void *existing, void *incoming) {
    auto *e = static_cast<vd_verify_clusters_t *>(existing);
    auto *n = static_cast<vd_verify_clusters_t *>(incoming);
    check(e);
    check(n);
    vd_work_entry_merge_waiters(n->waiters, e->mutex, e->held, &e->waiters);
}

void vd_verify_clusters_work_units(const void *context, uint64_t *done, uint64_t *remaining) {
    const auto *job = static_cast<const vd_verify_clusters_t *>(context);
    check(job);
    *done = job->verified;
    *remaining = job->remaining;
}

void vd_verify_clusters_destroy(void *context, zr_log_t *log) {
    auto *job = static_cast<vd_verify_clusters_t *>(context);
    check(job);
    // A job dropped before its walk completed skips all of this, so no finish time is recorded for
    // it.
    if (job->status == VD_WORK_COMPLETED) {
        // The table is marked verified and the upgrades ended only for a walk that checked
        // every cluster; a failed walk still records its finish, as the scrub expects.
        if (!job->recovery && job->walk_ended && job->held == nullptr)
            vd_verify_clusters_finished(job->pool, log);
        VD_LOG(log, ZR_LOG_INFORMATION, "Verify clusters (%s) is finished.",
               mode_text(job).c_str());
        vd_states_set(job->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME,
                      zr_datetime_now());
    }
    // Comes last, because the steps above still read the job's mode, pool and results.
    free_job(job, log);
}

const vd_work_entry_type_t vd_verify_clusters_type = {
    "SCF",
    VD_WORK_TYPE_SCF,
    vd_verify_clusters_execute,
    vd_verify_clusters_compare,
    vd_verify_clusters_merge,
    vd_verify_clusters_work_units,
    vd_verify_clusters_destroy,
};
