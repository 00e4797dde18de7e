// Integrity tracking: which clusters an unclean stop may have left incomplete, and the tag that
// marks a cluster as checked in this pool open.
#include "engine/maintenance/vd_integrity.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

// Decides when a pool is opened whether its clusters need checking, then answers that question for
// one cluster at a time. Creation combines the unclean flag, the stored states and the master
// journal into either a list of clusters or a check of all, and takes a new tag. A reader asks
// whether a cluster must be checked and stamps it afterwards, which makes later questions about it
// answer no. Finishing a verification clears the stored unclean state and ends the checking; the
// mutex covers the list while it is searched or dropped.
bool listed(const zr_array_t *clusters, uint32_t number) {
    auto *first = static_cast<const uint32_t *>(zr_array_data(clusters));
    // Binary search relies on the numbers being ascending; an empty list finds nothing.
    return std::binary_search(first, first + zr_array_count(clusters), number);
}

} // namespace

void vd_integrity_check(const vd_integrity_t *integrity, uint32_t) {
    if (integrity == nullptr) {
        ZR_ASSERT_FAIL("vd_integrity_check: Integrity is NULL.");
        return;
    }
    // The guards are tested first, because the other fields mean nothing when a guard is wrong.
    // Only the first violation is reported.
    if (integrity->head_guard != VD_INTEGRITY_HEAD)
        ZR_ASSERT_FAIL("vd_integrity_check: Integrity MAG1.");
    else if (integrity->tail_guard != VD_INTEGRITY_TAIL)
        ZR_ASSERT_FAIL("vd_integrity_check: Integrity MAG2.");
    else if (integrity->check_all && !integrity->checking)
        ZR_ASSERT_FAIL("Can not check all clusters without enabling checking.");
    else if (integrity->check_all && integrity->clusters != nullptr)
        ZR_ASSERT_FAIL("Cluster array must be NULL if checking all clusters.");
}

zr_errstack_t *vd_integrity_create(vd_master_journal_t *master, zr_log_t *log,
                                   vd_statistics_t *statistics, vd_states_t *states, bool unclean,
                                   vd_integrity_t **out) {
    *out = nullptr;
    zr_mutex_shared_t *mutex = nullptr;
    // The mutex is created before the allocation, so a failure here has nothing to free and leaves
    // the output NULL.
    if (zr_errstack_t *error =
            vd_wrapper_create_shared_mutex(log, "integrity mutex", VD_INTEGRITY_LOCK_RANK, &mutex))
        return error;
    auto *integrity = static_cast<vd_integrity_t *>(zr_mem_alloc(sizeof(vd_integrity_t)));
    memset(static_cast<void *>(integrity), 0, sizeof *integrity);
    integrity->head_guard = VD_INTEGRITY_HEAD;
    integrity->tail_guard = VD_INTEGRITY_TAIL;
    integrity->mutex = mutex;
    integrity->states = states;
    integrity->master = master;

    // A pool stays unclean until a verification finishes, however often it is opened.
    bool was_unclean = unclean;
    if (unclean) {
        if (statistics != nullptr)
            vd_statistics_add(statistics, log, VD_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
        vd_states_set(states, VD_STATES_UNCLEAN_SHUTDOWN, 1);
        VD_LOG(log, ZR_LOG_WARNING, "The Vollerand was uncleanly shut down.");
    } else if (vd_states_get(states, VD_STATES_UNCLEAN_SHUTDOWN) == 1) {
        VD_LOG(log, ZR_LOG_WARNING,
               "The Vollerand has been shut down uncleanly in the past and verify has not "
               "yet\ncompleted.");
        was_unclean = true;
    }
    integrity->tag = static_cast<uint32_t>(vd_states_get(states, VD_STATES_INTEGRITY_TAG));
    // Damaged journals can't tell which clusters were left open, so every cluster is checked and
    // the list stays NULL, as vd_integrity_check demands.
    if (master != nullptr && vd_master_journal_was_damaged(master)) {
        integrity->checking = true;
        integrity->check_all = true;
    } else if ((master != nullptr && !vd_master_journal_has_no_pending(master)) || was_unclean) {
        integrity->checking = true;
        // The list belongs to this object from here on. Without a master journal it is empty:
        // checking is on, yet no cluster is selected.
        integrity->clusters = master != nullptr ? vd_master_journal_get_open_clusters(master)
                                                : zr_array_create(sizeof(uint32_t));
    }
    if (integrity->checking) {
        // A new tag makes stamps from earlier opens stale. If the stored tag was 4, this open uses
        // 5, and a cluster stamped 4 is due again. Storing it lets the next checking open count on
        // from there.
        ++integrity->tag;
        vd_states_set(states, VD_STATES_INTEGRITY_TAG, integrity->tag);
    }
    *out = integrity;
    return nullptr;
}

// Frees the list and the mutex, but not the states or the master journal, which are only borrowed.
void vd_integrity_destroy(vd_integrity_t *integrity) {
    if (integrity == nullptr)
        return;
    vd_integrity_check(integrity, 0);
    if (integrity->clusters != nullptr)
        zr_array_destroy(integrity->clusters);
    zr_mutex_shared_destroy(integrity->mutex);
    integrity->head_guard = VD_INTEGRITY_HEAD_DEAD;
    integrity->tail_guard = VD_INTEGRITY_TAIL_DEAD;
    zr_mem_free(integrity);
}

// A cluster stamped with this open's tag was checked already, also when every cluster is to
// be checked: each is checked once per pool open, not at every check-out.
bool vd_integrity_must_check(vd_integrity_t *integrity, const vd_cluster_t *cluster) {
    vd_integrity_check(integrity, 0);
    if (!integrity->checking)
        return false;
    bool must = integrity->check_all;
    if (!must) {
        // The shared lock keeps vd_integrity_stop_checking_clusters, which takes it exclusively,
        // from destroying the list during the search.
        zr_mutex_shared_lock(integrity->mutex, ZR_LOCK_SHARED);
        must = integrity->clusters != nullptr &&
               listed(integrity->clusters, vd_cluster_get_number(cluster));
        zr_mutex_shared_unlock(integrity->mutex, ZR_LOCK_SHARED);
    }
    return must && vd_cluster_get_integrity_tag(cluster) != integrity->tag;
}

// To be called once the cluster has been checked, since from then on vd_integrity_must_check
// returns false for it while the stamp equals this open's tag.
void vd_integrity_mark_checked(vd_integrity_t *integrity, vd_cluster_t *cluster) {
    vd_integrity_check(integrity, 0);
    vd_cluster_set_integrity_tag(cluster, integrity->tag);
}

// Leaves the checking flag set: vd_integrity_is_checking still answers true, although no cluster
// is selected any more.
void vd_integrity_stop_checking_clusters(vd_integrity_t *integrity) {
    vd_integrity_check(integrity, 0);
    zr_mutex_shared_lock(integrity->mutex, ZR_LOCK_EXCLUSIVE);
    if (integrity->clusters != nullptr)
        zr_array_destroy(integrity->clusters);
    // Cleared so that a second call or the destroy doesn't free the list again.
    integrity->clusters = nullptr;
    integrity->check_all = false;
    zr_mutex_shared_unlock(integrity->mutex, ZR_LOCK_EXCLUSIVE);
}

zr_errstack_t *vd_integrity_finish(vd_integrity_t *integrity, zr_log_t *log) {
    vd_integrity_check(integrity, 0);
    // Recovery comes first. If it fails, the unclean state, the list and the flags stay as they
    // were, so the pool doesn't pass for verified.
    if (integrity->master != nullptr)
        if (zr_errstack_t *error = vd_master_journal_finish_recovery(integrity->master, log))
            return error;
    vd_states_set(integrity->states, VD_STATES_UNCLEAN_SHUTDOWN, 0);
    vd_integrity_stop_checking_clusters(integrity);
    // Cleared after check_all, because vd_integrity_check reports check_all without checking as an
    // error.
    integrity->checking = false;
    return nullptr;
}

bool vd_integrity_is_checking(const vd_integrity_t *integrity) {
    vd_integrity_check(integrity, 0);
    return integrity->checking;
}
