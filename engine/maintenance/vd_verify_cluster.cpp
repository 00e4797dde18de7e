// The verify-one-cluster job.
#include "engine/maintenance/vd_verify_cluster.h"

#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/maintenance/vd_work_entry_common.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"

namespace {

// The guards sit at both ends of the job, so a stray pointer or an overrun is likely to show in
// check. The dead values are the bitwise complements of the live ones, and destroy writes them
// just before the memory is released.
constexpr uint32_t HEAD = 0x618807AF;
constexpr uint32_t TAIL = 0x172B8DE9;
constexpr uint32_t HEAD_DEAD = 0x9E77F850;
constexpr uint32_t TAIL_DEAD = 0xE8D47216;
constexpr int32_t MUTEX_RANK = 37;

} // namespace

// Exactly one of pool and transaction is set, and that choice settles who ends the transaction and
// which log is used. The mutex covers the single run. After it, done stays true whether the check
// passed or failed, and held keeps the first error for waiters merged in later.
struct vd_verify_cluster_t {
    uint32_t head_guard;
    uint32_t number;
    zr_mutex_t *mutex;
    bool done;
    vd_vollerand_t *pool;          // set when the job opens its own transaction
    vd_transaction_t *transaction; // set when it works in its creator's
    zr_log_t *log;                 // the creator's, with a transaction
    uint32_t action;
    zr_errstack_t *held;
    vd_work_waiters_t *waiters;
    uint32_t tail_guard;
};

namespace {

// The queue callbacks receive untyped pointers and call this before they use any other field. The
// null test must come first, since the guard tests read through the pointer.
void check(const vd_verify_cluster_t *job) {
    if (job == nullptr)
        ZR_ASSERT_FAIL("Cluster verify is NULL.");
    else if (job->head_guard != HEAD)
        ZR_ASSERT_FAIL("Cluster verify MAG1.");
    else if (job->tail_guard != TAIL)
        ZR_ASSERT_FAIL("Cluster verify MAG2.");
}

vd_verify_cluster_t *make(uint32_t number, uint32_t action, vd_vollerand_t *pool,
                          vd_transaction_t *transaction, zr_log_t *log) {
    ZR_ASSERT(action == VD_VERIFY_CLUSTER || action == VD_VERIFY_CLUSTER_FAST,
              "Invalid verify action %u.", action);
    // Comparing the two null tests rejects both bad cases at once: neither given, or both given.
    ZR_ASSERT((pool == nullptr) != (transaction == nullptr),
              "Invalid vollerand and transaction combination.");
    auto *job = new vd_verify_cluster_t{};
    job->head_guard = HEAD;
    job->tail_guard = TAIL;
    job->number = number;
    job->action = action;
    job->pool = pool;
    job->transaction = transaction;
    // A creator's log is kept only together with its transaction, and must then live until the job
    // has run. Without a transaction the log argument is dropped, and execute uses the worker's
    // log.
    job->log = transaction != nullptr ? log : nullptr;
    job->mutex = zr_mutex_create("Verify cluster mutex", 0, MUTEX_RANK);
    return job;
}

} // namespace

// No waiter is registered here, so unless a merge adds one, an error of this job stays in held
// until destroy frees it.
vd_verify_cluster_t *vd_verify_cluster_create(uint32_t number, uint32_t action,
                                              vd_vollerand_t *pool, zr_log_t *log) {
    return make(number, action, pool, nullptr, log);
}

vd_verify_cluster_t *vd_verify_cluster_create_in_transaction(uint32_t number, uint32_t action,
                                                             vd_transaction_t *transaction,
                                                             zr_log_t *log,
                                                             zr_errstack_t **waiter) {
    vd_verify_cluster_t *job = make(number, action, nullptr, transaction, log);
    vd_work_entry_register_waiter(&job->waiters, waiter);
    return job;
}

// Works inside a transaction that the caller opened and will end; only the operation within it is
// started and finished here. The job is read but not changed, so recording the result is left to
// execute.
zr_errstack_t *vd_verify_cluster_run(vd_transaction_t *transaction, vd_verify_cluster_t *job,
                                     zr_log_t *log) {
    vd_vollerand_t *pool = vd_transaction_get_vollerand(transaction);
    vd_cluster_view_t *view = vd_transaction_get_cluster_view(transaction);
    // The highest number itself is accepted: with a highest of 40, cluster 40 is checked and 41
    // gives code 8. This comes before the operation starts, so the return has nothing to finish.
    if (job->number > vd_cluster_view_get_highest_cluster_number(view, log)) {
        zr_errstack_t *error = zr_errstack_create(8, "Internal reference #B9730C72.");
        zr_errstack_add(error, "The cluster is not in the vollerand.");
        return error;
    }
    if (zr_errstack_t *error = vd_transaction_start_operation(
            transaction, log, log, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, true))
        return error;
    vd_statistics_add(pool->statistics, log, VD_STAT_OP_VERIFY_CLUSTER_COUNT, 1);
    VD_LOG(log, ZR_LOG_DEBUG, "Verifying %s with cluster number %u.",
           vd_verify_type_name(job->action), job->number);
    // The check can succeed and still report data it could not make whole. That outcome is turned
    // into code 6 below, so that the caller sees a failure.
    bool incomplete = false;
    zr_errstack_t *error =
        vd_verify_check_cluster(pool, view, nullptr, false, false, job->action == VD_VERIFY_CLUSTER,
                                nullptr, job->number, true, &incomplete, log);
    if (error == nullptr && incomplete)
        error = zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
    // Reached on success and on failure alike, because the operation was started above and the
    // transaction may go on being used by its creator.
    vd_transaction_finish_operation(transaction);
    return error;
}

// Runs the check at most once. A second call after completion finds done set and just reports
// completion again.
uint32_t vd_verify_cluster_execute(void *context, zr_log_t *worker_log) {
    auto *job = static_cast<vd_verify_cluster_t *>(context);
    check(job);
    // Another thread is inside the job or merging into it; the worker is told so instead of being
    // made to wait.
    if (zr_mutex_try_lock(job->mutex) == 0)
        return VD_WORK_WOULD_BLOCK;
    if (!job->done) {
        zr_log_t *log = job->transaction != nullptr ? job->log : worker_log;
        vd_transaction_t *transaction = job->transaction;
        zr_errstack_t *error = nullptr;
        if (transaction == nullptr)
            error = vd_transaction_create(job->pool, log, &transaction);
        if (error == nullptr)
            error = vd_verify_cluster_run(transaction, job, log);
        // Only a transaction opened by this call is destroyed. An error from destroying it is
        // reported if the check itself gave none.
        if (transaction != nullptr && job->transaction == nullptr)
            error = zr_errstack_keep_first(error, vd_transaction_destroy(transaction, log));
        if (error != nullptr) {
            ZR_ASSERT(job->held == nullptr, "Error stack not NULL.");
            vd_work_entry_hold_error(&job->held, error, job->waiters, log);
        }
        // Set after a failure too, so a failed job is completed and not retried.
        job->done = true;
    }
    zr_mutex_unlock(job->mutex);
    return VD_WORK_COMPLETED;
}

// Orders by number, then by action, so a full and a fast check of the same cluster stay separate
// jobs. Pool and transaction take no part in the comparison.
int vd_verify_cluster_compare(const void *a, const void *b) {
    const auto *x = static_cast<const vd_verify_cluster_t *>(a);
    const auto *y = static_cast<const vd_verify_cluster_t *>(b);
    check(x);
    check(y);
    if (x->number != y->number)
        return x->number < y->number ? -1 : 1;
    if (x->action != y->action)
        return x->action < y->action ? -1 : 1;
    return 0;
}

// The existing job's mutex and held error go along with the waiters, because the existing job may
// already have run when the duplicate arrives. The incoming job itself is not freed here.
void vd_verify_cluster_merge(void *existing, void *incoming) {
    auto *e = static_cast<vd_verify_cluster_t *>(existing);
    auto *n = static_cast<vd_verify_cluster_t *>(incoming);
    check(e);
    check(n);
    vd_work_entry_merge_waiters(n->waiters, e->mutex, e->held, &e->waiters);
}

void vd_verify_cluster_work_units(const void *context, uint64_t *done, uint64_t *remaining) {
    const auto *job = static_cast<const vd_verify_cluster_t *>(context);
    check(job);
    *done = job->done ? 1 : 0;
    *remaining = job->done ? 0 : 1;
}

// No transaction is ended here: execute has already destroyed one it opened, and a creator's
// transaction remains the creator's.
void vd_verify_cluster_destroy(void *context, zr_log_t *) {
    auto *job = static_cast<vd_verify_cluster_t *>(context);
    check(job);
    delete job->waiters;
    if (job->held != nullptr)
        zr_errstack_destroy(job->held);
    zr_mutex_destroy(job->mutex);
    job->head_guard = HEAD_DEAD;
    job->tail_guard = TAIL_DEAD;
    delete job;
}

const vd_work_entry_type_t vd_verify_cluster_type = {
    "VC",
    VD_WORK_TYPE_VC,
    vd_verify_cluster_execute,
    vd_verify_cluster_compare,
    vd_verify_cluster_merge,
    vd_verify_cluster_work_units,
    vd_verify_cluster_destroy,
};
