// Repository verification after a journal recovery, and the cluster-table pass a change of the
// compaction settings asks for.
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
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"

zr_errstack_t *vd_verify_after_recovery(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_master_journal_t *journal,
                                        zr_observe_t *progress_parent, uint32_t *corrupt) {
    *corrupt = 0;
    vd_cluster_iterator_t *clusters = nullptr;
    zr_errstack_t *error = vd_cluster_iterator_create_for_recovery(view, journal, &clusters);
    if (error == nullptr) {
        error = vd_verify_cluster_tree_run(pool, log, view, clusters, nullptr, true, false, true,
                                           progress_parent);
        vd_cluster_iterator_destroy(clusters);
    }
    if (error == nullptr) {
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
        error = vd_verify_blob_lists(pool, log, view, blobs, VD_BLOB_LOCK_DELETE, nullptr,
                                     progress_parent, corrupt, damaged);
        vd_blob_tree_iterator_destroy(blobs);
    }
    if (error == nullptr)
        error = vd_cluster_view_commit(view, log);
    if (error == nullptr)
        error = vd_integrity_finish(pool->integrity, log);
    return error;
}

zr_errstack_t *vd_verify_cluster_reuse_table(vd_vollerand_t *pool, zr_log_t *log,
                                             vd_cluster_view_t *view,
                                             zr_observe_t *progress_parent) {
    vd_cluster_iterator_t *clusters =
        vd_cluster_iterator_create_from_table(view, VD_CLUSTER_TABLE_COMPACT);
    VD_LOG(log, ZR_LOG_NOTICE, "Cluster reuse table verify required due to settings change.");
    zr_errstack_t *error = vd_verify_cluster_tree_run(pool, log, view, clusters, nullptr, false,
                                                      true, false, progress_parent);
    vd_cluster_iterator_destroy(clusters);
    error = zr_errstack_keep_first(error, vd_cluster_view_commit(view, log));
    if (error == nullptr)
        vd_verify_sync_store_compact_state(pool->settings, pool->states, log);
    return error;
}
