// Repository verification after a journal recovery, the cluster-table pass a change of the
// compaction settings asks for, and the verify of one cluster through the work queue.
#include "engine/maintenance/vd_verify.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/maintenance/vd_verify_cluster.h"
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/maintenance/vd_work_queue.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"

// Each step runs only while no error has been seen: the clusters the journal iterator yields, the
// BLOB tree, the BLOB lists, the commit, the end of the integrity check. *corrupt is zeroed before
// the first of them, so the caller reads a defined value even when an early step fails and the
// BLOB lists are never reached.
zr_errstack_t *vd_verify_after_recovery(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_master_journal_t *journal,
                                        zr_observe_t *progress_parent, uint32_t *corrupt) {
    *corrupt = 0;
    vd_cluster_iterator_t *clusters = nullptr;
    zr_errstack_t *error = vd_cluster_iterator_create_for_recovery(view, journal, &clusters);
    if (error == nullptr) {
        error = vd_verify_cluster_tree_run(pool, log, view, clusters, nullptr, true, false, true,
                                           progress_parent);
        // Destroyed whether or not the run succeeded; only a failed create skips this, as there is
        // then no iterator.
        vd_cluster_iterator_destroy(clusters);
    }
    if (error == nullptr) {
        // Cluster checking ends here, after the cluster pass and before the BLOB tree is verified.
        vd_integrity_stop_checking_clusters(pool->integrity);
        error = vd_blob_tree_verify(pool->blob_tree, true, log);
    }
    if (error == nullptr) {
        // An intact journal names the BLOBs that were open: those are checked in full. A
        // damaged one names nothing, so every BLOB is walked, in fast mode.
        const bool damaged = vd_master_journal_was_damaged(journal);
        vd_blob_tree_iterator_t *blobs =
            damaged
                ? vd_blob_tree_data_iterator_create(pool->blob_tree, nullptr, VD_BLOB_LOCK_DELETE)
                : vd_blob_tree_journal_iterator_create(pool->blob_tree, journal, nullptr,
                                                       VD_BLOB_LOCK_DELETE);
        // The lock mode is the one both iterators were created with, so a change of one has to be
        // made in all three places.
        error = vd_verify_blob_lists(pool, log, view, blobs, VD_BLOB_LOCK_DELETE, nullptr,
                                     progress_parent, corrupt, damaged);
        vd_blob_tree_iterator_destroy(blobs);
    }
    if (error == nullptr)
        error = vd_cluster_view_commit(view, log);
    // The integrity check is finished only once the view has been committed; a failure in any
    // earlier step returns with it unfinished.
    if (error == nullptr)
        error = vd_integrity_finish(pool->integrity, log);
    return error;
}

// Runs the cluster tree verify over the clusters listed in the compact table, then commits what it
// changed.
zr_errstack_t *vd_verify_cluster_reuse_table(vd_vollerand_t *pool, zr_log_t *log,
                                             vd_cluster_view_t *view,
                                             zr_observe_t *progress_parent) {
    vd_cluster_iterator_t *clusters =
        vd_cluster_iterator_create_from_table(view, VD_CLUSTER_TABLE_COMPACT);
    VD_LOG(log, ZR_LOG_NOTICE, "Cluster reuse table verify required due to settings change.");
    zr_errstack_t *error = vd_verify_cluster_tree_run(pool, log, view, clusters, nullptr, false,
                                                      true, false, progress_parent);
    vd_cluster_iterator_destroy(clusters);
    // Unlike the verify after a recovery, this commits even when the run failed. The run's error
    // comes first, so a commit error is returned only when the run had none.
    error = zr_errstack_keep_first(error, vd_cluster_view_commit(view, log));
    // The compact state is stored only after both the run and the commit succeeded, so a failed
    // pass is not recorded as done.
    if (error == nullptr)
        vd_verify_sync_store_compact_state(pool->settings, pool->states, log);
    return error;
}

// On return *status is OK for a waited job without error, QUEUED for a job left to the queue, and
// ERROR whenever an error is returned. An unsupported action is a caller's mistake and asserts
// instead of returning an error.
zr_errstack_t *vd_verify_one_cluster(vd_transaction_t *transaction, zr_log_t *log, uint32_t action,
                                     uint32_t number, bool wait, uint32_t *status) {
    ZR_ASSERT(vd_verify_is_cluster_action(action), "Invalid or unsupported actions %u.", action);
    *status = VD_VERIFY_STATUS_OK;
    vd_vollerand_t *pool = vd_transaction_get_vollerand(transaction);
    zr_errstack_t *error = vd_verify_check_pool_type(pool);
    if (error == nullptr && number > vd_cluster_view_get_highest_cluster_number(
                                         vd_transaction_get_cluster_view(transaction), log)) {
        error = zr_errstack_create(8, "Internal reference #771A44CA.");
        zr_errstack_add(error, "The cluster is not in the vollerand.");
    }
    if (error == nullptr && wait) {
        // The job reports through this local, so it may be read, and this function may return,
        // only after the wait below.
        zr_errstack_t *slot = nullptr;
        vd_verify_cluster_t *job =
            vd_verify_cluster_create_in_transaction(number, action, transaction, log, &slot);
        const uint64_t n =
            vd_work_queue_add(pool->work_queue, VD_WORK_TYPE_VC, VD_WORK_PRIORITY_HIGH, job, log);
        vd_work_queue_wait(pool->work_queue, n, log);
        error = slot;
    } else if (error == nullptr) {
        // Nobody waits for this job, so it is built from the pool and gets neither the transaction
        // nor an error slot. Its result cannot come back through this call.
        vd_verify_cluster_t *job = vd_verify_cluster_create(number, action, pool, log);
        vd_work_queue_add(pool->work_queue, VD_WORK_TYPE_VC, VD_WORK_PRIORITY_HIGH, job, log);
        *status = VD_VERIFY_STATUS_QUEUED;
    }
    if (error != nullptr) {
        zr_errstack_add(error, "Error verifying cluster %u.", number);
        *status = VD_VERIFY_STATUS_ERROR;
    }
    return error;
}
