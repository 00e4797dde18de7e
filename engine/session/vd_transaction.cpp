// Engine transactions: creation, operations under access locks, compaction, flush and destroy.
#include "engine/session/vd_transaction.h"

#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_compact.h"
#include "engine/maintenance/vd_flush.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

// Runs a unit of work over a pool: creation opens a session journal and a cluster view that is
// handed that journal, operations take and give back one access lock at a time, and destruction
// commits, flushes and frees. The read_only field carries what the operations did into the flush:
// it starts at 1, drops to 0 with the first writing operation and is not raised again here, so a
// transaction that only read skips the view commit and the cluster table flush. The functions that
// take a transaction first check its two guard words, which destroy overwrites.
void vd_transaction_check(const vd_transaction_t *t) {
    if (t == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    // Head and tail are tested separately, so the assertion text tells which end of the record was
    // damaged.
    if (t->head_guard != VD_TRANSACTION_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (t->tail_guard != VD_TRANSACTION_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

// On failure the output stays null, so the caller has an error to handle but no transaction to
// destroy.
zr_errstack_t *vd_transaction_create(vd_vollerand_t *pool, zr_log_t *log,
                                     vd_transaction_t **transaction) {
    *transaction = nullptr;
    vd_session_journal_t *journal = nullptr;
    vd_cluster_view_t *view = nullptr;
    zr_errstack_t *e = vd_session_journal_create(vd_vollerand_get_settings(pool), log,
                                                 vd_vollerand_get_cluster_cache(pool),
                                                 vd_vollerand_get_master_journal(pool), &journal);
    if (e == nullptr)
        e = vd_cluster_view_create(
            &view, log, vd_vollerand_get_cluster_cache(pool), vd_vollerand_get_settings(pool),
            vd_vollerand_get_statistics(pool), vd_vollerand_get_states(pool), journal);
    if (e != nullptr) {
        // A journal that did open has to be closed when the view fails; an error from that close
        // does not displace the view's error.
        if (journal != nullptr)
            e = zr_errstack_keep_first(e, vd_session_journal_close(journal, log));
        zr_errstack_add(e, "Error starting new transaction.");
        return e;
    }
    // Allocated last, so the error path above has no record to free. The 1 below is read_only.
    auto *t = static_cast<vd_transaction_t *>(zr_mem_alloc(sizeof(vd_transaction_t)));
    *t = {VD_TRANSACTION_HEAD, pool, journal, view, nullptr, nullptr, 1, nullptr,
          VD_TRANSACTION_TAIL};
    *transaction = t;
    return nullptr;
}

// Operations do not nest: a second start before the finish returns VD_TRANSACTION_STATE and leaves
// the held lock alone. Cancellation is checked before the lock is requested, so a cancelled start
// has nothing to release.
zr_errstack_t *vd_transaction_start_operation(vd_transaction_t *t, zr_log_t *log, zr_log_t *,
                                              uint32_t mode, uint32_t kind, bool refuse) {
    vd_transaction_check(t);
    if (t->lock != nullptr)
        return zr_errstack_create(VD_TRANSACTION_STATE, "Already in operation.");
    if (zr_errstack_t *e = vd_check_cancel(log))
        return e;
    if (zr_errstack_t *e = vd_access_acquire(vd_vollerand_get_access(t->pool), mode, kind,
                                             refuse ? 1 : 0, &t->lock))
        return e;
    // Reached only with the lock granted, so a refused write leaves read_only at 1. Reads that
    // follow a write keep the 0, and the flush still commits that write.
    if (!vd_access_mode_is_read_only(mode))
        t->read_only = 0;
    return nullptr;
}

void vd_transaction_finish_operation(vd_transaction_t *t) {
    vd_transaction_check(t);
    if (t->lock == nullptr) {
        ZR_ASSERT_FAIL("Not in operation.");
        return;
    }
    vd_access_release(vd_vollerand_get_access(t->pool), t->lock);
    // Clearing the pointer lets the next operation start and keeps destroy from releasing the lock
    // twice.
    t->lock = nullptr;
}

int vd_transaction_in_operation(const vd_transaction_t *t) {
    vd_transaction_check(t);
    return t->lock != nullptr ? 1 : 0;
}

zr_errstack_t *vd_transaction_start_compaction(vd_transaction_t *t, zr_log_t *log) {
    vd_transaction_check(t);
    if (zr_errstack_t *e = vd_check_cancel(log))
        return e;
    if (t->compaction != nullptr)
        return zr_errstack_create(VD_TRANSACTION_STATE, "Already in compaction.");
    return vd_compact_create(t, 1, &t->compaction, log);
}

zr_errstack_t *vd_transaction_finish_compaction(vd_transaction_t *t) {
    vd_transaction_check(t);
    if (t->compaction == nullptr)
        return zr_errstack_create(VD_TRANSACTION_STATE, "No compaction in progress.");
    zr_errstack_t *e = vd_compact_destroy(t->compaction);
    // Cleared even when ending the compaction failed, otherwise vd_transaction_destroy would
    // destroy it again.
    t->compaction = nullptr;
    return e;
}

// The view is committed before the journal, and a failed view commit leaves the journal
// uncommitted. The pool flushes run even after an error, and the first error is the one returned.
zr_errstack_t *vd_transaction_flush(vd_transaction_t *t, zr_log_t *log) {
    vd_transaction_check(t);
    zr_errstack_t *first = nullptr;
    if (t->read_only == 0)
        first = vd_cluster_view_commit(t->view, log);
    if (first == nullptr)
        first = vd_session_journal_commit(t->journal, log, 0);
    if (t->read_only == 0) {
        uint32_t flags = VD_FLUSH_CLUSTER_TABLE;
        if (vd_vollerand_get_setting(t->pool, VD_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1)
            flags |= VD_FLUSH_BLOB_TREE;
        first = zr_errstack_keep_first(first, vd_flush(t->pool, flags, false, log, false));
    }
    return zr_errstack_keep_first(
        first, vd_flush(t->pool, VD_FLUSH_STATES | VD_FLUSH_STATISTICS, false, log, false));
}

zr_errstack_t *vd_transaction_destroy(vd_transaction_t *t, zr_log_t *log) {
    vd_transaction_check(t);
    // A forgotten operation is ended before the flush, so its lock is not held through the commit.
    if (t->lock != nullptr) {
        vd_transaction_finish_operation(t);
        VD_LOG(log, ZR_LOG_ASSERT, "Transaction destroyed while still in operation.");
    }
    zr_errstack_t *e = vd_transaction_flush(t, log);
    if (t->compaction != nullptr)
        e = zr_errstack_keep_first(e, vd_compact_destroy(t->compaction));
    // The view was created with the journal, so it goes first, and both must outlive the flush
    // that commits them.
    vd_cluster_view_destroy(t->view);
    e = zr_errstack_keep_first(e, vd_session_journal_close(t->journal, log));
    t->head_guard = VD_TRANSACTION_HEAD_DEAD;
    t->tail_guard = VD_TRANSACTION_TAIL_DEAD;
    zr_mem_free(t);
    if (e != nullptr)
        zr_errstack_add(e, "Error finishing transaction.");
    return e;
}

vd_vollerand_t *vd_transaction_get_vollerand(const vd_transaction_t *t) {
    vd_transaction_check(t);
    return t->pool;
}
vd_session_journal_t *vd_transaction_get_session_journal(const vd_transaction_t *t) {
    vd_transaction_check(t);
    return t->journal;
}
vd_cluster_view_t *vd_transaction_get_cluster_view(const vd_transaction_t *t) {
    vd_transaction_check(t);
    return t->view;
}
zr_observe_t *vd_transaction_get_observe(const vd_transaction_t *t) {
    vd_transaction_check(t);
    return t->observe;
}
void vd_transaction_set_observe(vd_transaction_t *t, zr_observe_t *observe) {
    vd_transaction_check(t);
    t->observe = observe;
}
