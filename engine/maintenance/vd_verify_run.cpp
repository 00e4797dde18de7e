// The repository verify: its passes in their fixed order inside one transaction, the access
// each asks for, the statistics correction, and what a finished verify clears.
#include "engine/maintenance/vd_verify.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/maintenance/vd_verify_index.h"
#include "engine/maintenance/vd_verify_references.h"
#include "engine/maintenance/vd_verify_references_online.h"
#include "engine/maintenance/vd_verify_statistics.h"
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"

#include <string>

namespace {

// What one verify has done so far.
struct run_t {
    // The pool, view and observer below are taken from this transaction. The operation open on it
    // changes during the verify, through reopen.
    vd_transaction_t *transaction;
    vd_vollerand_t *pool;
    vd_cluster_view_t *view;
    zr_observe_t *observe;
    zr_log_t *log;
    uint32_t actions;
    // Belongs to the caller of vd_verify_repository. The BLOB data pass is handed this pointer as
    // well, so after a success it need not still hold VD_VERIFY_STATUS_OK.
    uint32_t *status;
    bool no_compaction;
    const zr_array_t *clusters; // for the reference counts, or NULL for every cluster
    uint32_t ran = 0;           // the action bits whose pass ran
    bool clusters_done = false; // a clusters pass completed
};

// Progress is reported only when the transaction has an observer; without one the passes run just
// the same.
void stage(run_t &r, uint32_t number) {
    if (r.observe != nullptr)
        vd_verify_set_progress(r.observe, r.actions, number);
}

void depth(run_t &r, const char *name) {
    VD_LOG(r.log, ZR_LOG_NOTICE, "Verifying depth %s...", name);
    if (r.observe != nullptr)
        vd_verify_set_depth(r.observe, name);
}

// Called before the pass does its work, so a pass that fails is counted too. One verify can add
// several; the statistics correction and the Statistics pass add none.
void count(run_t &r) {
    vd_statistics_add(r.pool->statistics, r.log, VD_STAT_OP_VERIFY_COUNT, 1);
}

// The operation the next passes run under; the current one is finished first.
zr_errstack_t *reopen(run_t &r, uint32_t mode, bool wait) {
    // If the start below fails, no operation is open any more. A caller must then set its leave
    // flag, or run would commit the view and finish an operation that does not exist.
    vd_transaction_finish_operation(r.transaction);
    // The last argument is the opposite of wait: reopen with wait false passes true, as run does
    // for the first operation.
    return vd_transaction_start_operation(r.transaction, r.log, r.log, mode, VD_OPERATION_VERIFY,
                                          !wait);
}

// A pass of one action bit: its stage, its count, and the bit recorded as run when it succeeds.
template <typename pass_t> zr_errstack_t *single(run_t &r, uint32_t action, const pass_t &pass) {
    stage(r, action);
    count(r);
    zr_errstack_t *error = pass();
    // The bit is recorded only after success, because vd_verify_repository names every requested
    // bit missing from ran as a pass that did not run.
    if (error == nullptr)
        r.ran |= action;
    return error;
}

zr_errstack_t *reference_counting_off() {
    return zr_errstack_create(7, "Reference counting is disabled.");
}

bool reference_counting(const run_t &r) {
    return vd_settings_get(r.pool->settings, VD_SETTING_REFERENCE_COUNTING) == 1;
}

zr_errstack_t *clusters_pass(run_t &r, vd_statistics_t *recomputed) {
    // Cluster Table with Clusters (fast) but without Clusters gives table_only true and full
    // false. Clusters (fast) alone gives both false. Once Clusters is asked, full is true and
    // table_only false, whatever else is set.
    const bool table_only =
        (r.actions & VD_VERIFY_CLUSTER_TABLE) != 0 && (r.actions & VD_VERIFY_CLUSTERS) == 0;
    const bool full = (r.actions & VD_VERIFY_CLUSTERS) != 0;
    // Checked before the iterator exists, so this return has nothing to free.
    if (zr_errstack_t *error = vd_verify_check_pool_type(r.pool))
        return error;
    vd_cluster_iterator_t *iterator = nullptr;
    if (zr_errstack_t *error = vd_cluster_iterator_create_all(r.view, &iterator))
        return error;
    stage(r, table_only ? VD_VERIFY_CLUSTER_TABLE : 1);
    count(r);
    zr_errstack_t *error = vd_verify_cluster_tree_run(r.pool, r.log, r.view, iterator, recomputed,
                                                      false, table_only, full, r.observe);
    // Destroyed before the error is looked at, so success and failure both free it.
    vd_cluster_iterator_destroy(iterator);
    if (error == nullptr) {
        vd_verify_clusters_finished(r.pool, r.log);
        r.clusters_done = true;
        // A table-only pass is what Clusters (fast) asked beside Cluster Table without
        // Clusters, so that one did not run; a full or fast check also corrects the table.
        r.ran |= table_only ? VD_VERIFY_CLUSTER_TABLE
                            : (r.actions & (VD_VERIFY_CLUSTERS | VD_VERIFY_CLUSTER_TABLE |
                                            VD_VERIFY_CLUSTERS_FAST));
    }
    return error;
}

zr_errstack_t *blob_data_pass(run_t &r, vd_statistics_t *recomputed) {
    // The iterator and vd_verify_blob_lists are given the same lock mode; a change to one must be
    // made to the other.
    vd_blob_tree_iterator_t *iterator =
        vd_blob_tree_data_iterator_create(r.pool->blob_tree, nullptr, VD_BLOB_LOCK_WRITE);
    stage(r, VD_VERIFY_BLOB_DATA);
    count(r);
    const bool fast = (r.actions & VD_VERIFY_BLOB_DATA_FAST) != 0;
    zr_errstack_t *error = vd_verify_blob_lists(r.pool, r.log, r.view, iterator, VD_BLOB_LOCK_WRITE,
                                                recomputed, r.observe, r.status, fast);
    vd_blob_tree_iterator_destroy(iterator);
    if (error == nullptr)
        r.ran |= r.actions & (VD_VERIFY_BLOB_DATA | VD_VERIFY_BLOB_DATA_FAST);
    return error;
}

// After Clusters and BLOB Data ran with shared access: the recomputed statistics replace the
// live ones only when nothing changed the listed statistics meanwhile, or the correction would
// count what changed twice.
zr_errstack_t *correct_statistics(run_t &r, vd_statistics_t *saved, vd_statistics_t *recomputed,
                                  bool *leave) {
    stage(r, 5);
    *leave = false;
    // With exclusive access the live statistics stand still between the comparison and the
    // replacement below. Both reopens here wait for their access, unlike those in passes.
    zr_errstack_t *error = reopen(r, VD_ACCESS_EXCLUSIVE_READ, true);
    if (error != nullptr) {
        *leave = true;
        return error;
    }
    // saved is the copy run took before the first pass, so a difference means the listed
    // statistics moved while the passes worked with shared access.
    if (vd_verify_statistics_differ(saved, r.pool->statistics))
        VD_LOG(r.log, ZR_LOG_NOTICE,
               "The pool's statistics changed while the verify ran: they are left as they are. "
               "A verify of \"Statistics\", which runs with exclusive access, corrects them.");
    else
        vd_verify_fix_statistics(r.log, saved, r.pool->statistics, recomputed);
    // Goes back to shared access before the view is committed, so the pool is held exclusively
    // only for the correction itself.
    error = reopen(r, VD_ACCESS_SHARED_READ, true);
    if (error != nullptr) {
        *leave = true;
        return error;
    }
    // The integrity step runs only after a successful commit. leave stays false here, so run
    // commits the view once more at the end.
    error = vd_cluster_view_commit(r.view, r.log);
    if (error == nullptr)
        error = vd_integrity_finish(r.pool->integrity, r.log);
    return error;
}

// The passes after the first operation has started. *leave: the view is not committed.
zr_errstack_t *passes(run_t &r, vd_statistics_t *saved, vd_statistics_t *recomputed, bool *leave) {
    // Passes run in the order written here, and the first error ends the verify. Single passes are
    // chosen by testing bits, while the depths are compared as whole values, so a depth with one
    // more bit added is no longer announced as that depth.
    const uint32_t a = r.actions;
    *leave = false;
    zr_errstack_t *error = nullptr;
    if (a == VD_VERIFY_DEPTH_DATA || a == VD_VERIFY_DEPTH_INDEX || a == VD_VERIFY_DEPTH_FULL)
        depth(r, "Data");
    if ((a & VD_VERIFY_INDEX_FAST) != 0)
        if ((error = single(r, VD_VERIFY_INDEX_FAST, [&] {
                 return vd_verify_index_fast(r.pool, r.log, r.view, r.observe);
             })) != nullptr)
            return error;
    // Three action bits share one walk over the clusters; clusters_pass works out which kind of
    // check it makes.
    if ((a & (VD_VERIFY_CLUSTERS | VD_VERIFY_CLUSTER_TABLE | VD_VERIFY_CLUSTERS_FAST)) != 0)
        if ((error = clusters_pass(r, recomputed)) != nullptr)
            return error;
    if ((a & VD_VERIFY_BLOB_INDEX) != 0) {
        stage(r, VD_VERIFY_BLOB_INDEX);
        count(r);
        if ((error = vd_blob_tree_verify(r.pool->blob_tree, false, r.log)) != nullptr)
            return error;
        r.ran |= VD_VERIFY_BLOB_INDEX;
    }
    if ((a & (VD_VERIFY_BLOB_DATA | VD_VERIFY_BLOB_DATA_FAST)) != 0)
        if ((error = blob_data_pass(r, recomputed)) != nullptr)
            return error;
    if ((a & VD_VERIFY_BLOCKLET_REFERENCES_ONLINE) != 0) {
        if (!reference_counting(r))
            return reference_counting_off();
        stage(r, VD_VERIFY_BLOCKLET_REFERENCES_ONLINE);
        count(r);
        // The operation is finished here, so leave tells run not to commit the view or finish it a
        // second time. The call below returns an error, which ends the verify before the later
        // passes.
        vd_transaction_finish_operation(r.transaction);
        *leave = true;
        return vd_verify_references_online();
    }
    // Both passes must have run, since each was handed recomputed to fill; with only one of them
    // the totals would be incomplete and must not replace the live ones.
    if ((a & VD_VERIFY_CLUSTERS) != 0 && (a & VD_VERIFY_BLOB_DATA) != 0) {
        if ((error = correct_statistics(r, saved, recomputed, leave)) != nullptr)
            return error;
    }
    if ((a & VD_VERIFY_STATISTICS) != 0) {
        stage(r, VD_VERIFY_STATISTICS);
        // The Statistics pass gets exclusive access for its whole length, so it needs no
        // comparison with a saved copy as correct_statistics does.
        if ((error = reopen(r, VD_ACCESS_EXCLUSIVE_READ, false)) != nullptr) {
            *leave = true;
            return error;
        }
        if ((error = vd_verify_statistics(r.pool, r.log, r.observe, r.view)) != nullptr)
            return error;
        r.ran |= VD_VERIFY_STATISTICS;
    }
    // Done whether or not the Statistics pass ran, so what follows starts with shared access and
    // an exclusive operation is not carried into the index pass.
    if ((error = reopen(r, VD_ACCESS_SHARED_READ, false)) != nullptr) {
        *leave = true;
        return error;
    }
    if (a == VD_VERIFY_DEPTH_INDEX || a == VD_VERIFY_DEPTH_FULL)
        depth(r, "Index");
    if ((a & VD_VERIFY_INDEX_BLOCKLET_REFERENCES) != 0)
        if ((error = single(r, VD_VERIFY_INDEX_BLOCKLET_REFERENCES, [&] {
                 return vd_verify_index_references(r.transaction, r.log);
             })) != nullptr)
            return error;
    // The last passes need the pool alone; they run only when asked alone or as the Full depth.
    const bool last = a == VD_VERIFY_DEPTH_FULL || a == VD_VERIFY_INDEX_CLUSTER_REFERENCES ||
                      a == VD_VERIFY_BLOCKLET_REFERENCES || a == VD_VERIFY_REPOPULATE_INDEX ||
                      a == VD_VERIFY_BLOCKLET_REFERENCES_ONLINE;
    // A verify that combines one of these passes with others, such as Clusters with Blocklet
    // References, returns success here. The skipped bit stays out of ran, and vd_verify_repository
    // warns about it by name.
    if (!last)
        return nullptr;
    // The passes below share this one exclusive write operation; run finishes it after committing
    // the view.
    if ((error = reopen(r, VD_ACCESS_EXCLUSIVE_WRITE, false)) != nullptr) {
        *leave = true;
        return error;
    }
    if (a == VD_VERIFY_DEPTH_FULL)
        depth(r, "Full");
    if ((a & VD_VERIFY_INDEX_CLUSTER_REFERENCES) != 0)
        if ((error = single(r, VD_VERIFY_INDEX_CLUSTER_REFERENCES, [&] {
                 return vd_verify_index_entry_links(r.pool, r.log, r.view, r.observe);
             })) != nullptr)
            return error;
    if ((a & VD_VERIFY_REPOPULATE_INDEX) != 0)
        if ((error = single(r, VD_VERIFY_REPOPULATE_INDEX, [&] {
                 return vd_verify_repopulate_index(r.pool, r.log, r.view, r.observe);
             })) != nullptr)
            return error;
    if ((a & VD_VERIFY_BLOCKLET_REFERENCES) != 0) {
        // This return leaves the operation open and leave false, so run still commits what earlier
        // passes of a Full verify did.
        if (!reference_counting(r))
            return reference_counting_off();
        return single(r, VD_VERIFY_BLOCKLET_REFERENCES, [&] {
            return vd_verify_references_of_clusters(r.pool, r.log, r.view, r.no_compaction,
                                                    r.observe, r.clusters);
        });
    }
    return nullptr;
}

// The requested passes that did not run, by name.
std::string not_run(uint32_t requested, uint32_t ran) {
    std::string names;
    // Walks the 15 bits from 1 to 0x4000. With requested 0x5 and ran 0x1, only bit 0x4 passes the
    // test and is named. A new action above 0x4000 would need a higher limit, or it could be
    // skipped without a warning.
    for (uint32_t bit = 1; bit <= 0x4000; bit <<= 1)
        if ((requested & bit) != 0 && (ran & bit) == 0) {
            if (!names.empty())
                names += ", ";
            names += vd_verify_type_name(bit);
        }
    return names;
}

zr_errstack_t *run(run_t &r) {
    *r.status = VD_VERIFY_STATUS_OK;
    // A failed start returns at once: nothing has been allocated and there is no operation to
    // finish.
    if (zr_errstack_t *error = vd_transaction_start_operation(
            r.transaction, r.log, r.log, VD_ACCESS_SHARED_READ, VD_OPERATION_VERIFY, true))
        return error;
    if (r.observe != nullptr) {
        vd_verify_set_depth(r.observe, "Unavailable");
        vd_verify_set_progress(r.observe, r.actions, 0);
    }
    vd_statistics_t *recomputed = nullptr, *saved = nullptr;
    zr_errstack_t *error = vd_statistics_create(&recomputed);
    // Must be copied before any pass runs, because correct_statistics uses it to tell whether the
    // live statistics changed during the verify.
    if (error == nullptr)
        error = vd_statistics_duplicate(&saved, r.pool->statistics);
    // recomputed starts with the disk figures; the cluster and BLOB data passes are given the same
    // object afterwards.
    if (error == nullptr)
        error = vd_verify_compute_disk_statistic(r.pool, r.log, r.view, recomputed);
    bool leave = false;
    if (error == nullptr)
        error = passes(r, saved, recomputed, &leave);
    // Unless the operation is already gone, the view is committed even after a failed pass, and
    // always before the operation is finished.
    if (!leave) {
        // The pass's error wins over the commit's. If the passes succeeded, a failed commit
        // becomes the result, and the unclean shutdown state below is then kept.
        error = zr_errstack_keep_first(error, vd_cluster_view_commit(r.view, r.log));
        vd_transaction_finish_operation(r.transaction);
    }
    // Either pointer can still be null when creating the first or duplicating the second failed.
    if (recomputed != nullptr)
        vd_statistics_destroy(recomputed);
    if (saved != nullptr)
        vd_statistics_destroy(saved);
    // Cleared after any verify that ended without an error, whichever passes were asked for.
    if (error == nullptr)
        vd_states_set(r.pool->states, VD_STATES_UNCLEAN_SHUTDOWN, 0, r.log);
    return error;
}

} // namespace

// Wraps run with what must happen once per verify: the status is attached to the observer and
// detached again on both outcomes, skipped passes are reported, and the error gets its final
// context. A skipped pass is only a warning; the verify still counts as successful.
zr_errstack_t *vd_verify_repository(vd_transaction_t *transaction, zr_log_t *log, uint32_t actions,
                                    bool no_compaction, zr_array_t *clusters, uint32_t *status) {
    ZR_ASSERT(vd_verify_actions_valid(actions), "Unknown verify actions.");
    *status = VD_VERIFY_STATUS_OK;
    run_t r{transaction,
            vd_transaction_get_vollerand(transaction),
            vd_transaction_get_cluster_view(transaction),
            vd_transaction_get_observe(transaction),
            log,
            actions,
            status,
            no_compaction,
            clusters};
    if (r.observe != nullptr)
        vd_verify_status_attach(r.observe, status, actions);
    zr_errstack_t *error = run(r);
    if (error != nullptr) {
        VD_LOG(log, ZR_LOG_WARNING, "Verify failed.");
    } else {
        const std::string skipped = not_run(actions, r.ran);
        if (!skipped.empty())
            VD_LOG(log, ZR_LOG_WARNING, "These requested verify passes did not run: %s.",
                   skipped.c_str());
        // The table's verify flags record that its clusters need a check: only a completed
        // clusters pass answers that.
        if (r.clusters_done)
            if (vd_cluster_table_t *table =
                    vd_cluster_cache_get_cluster_table(r.pool->cluster_cache, log))
                vd_cluster_table_clear_verify_flags(table);
        VD_LOG(log, ZR_LOG_NOTICE, "Verify complete.");
    }
    // Detached before returning, since status is the caller's memory and the observer belongs to
    // the transaction.
    if (r.observe != nullptr)
        vd_verify_status_detach(r.observe, status);
    if (error != nullptr) {
        // Set last, so on failure it replaces whatever a pass had stored in the status.
        zr_errstack_add(error, "Error verifying the repository.");
        *status = VD_VERIFY_STATUS_ERROR;
    }
    return error;
}
