// The verify passes' step on one cluster, and the state updates after a whole clusters pass.
#include "engine/maintenance/vd_cluster_check.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_repair_cluster.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_statistics.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"

namespace {

// Checks one cluster at a time, repairs it when it is damaged, and corrects its flags in the
// cluster table. vd_verify_check_cluster checks the cluster out of the view, has
// vd_verify_complete_and_check or the recorded corruption decide about a repair, and checks it in
// again. Damage is treated as a finding, while other errors end the step. After a pass over the
// clusters, vd_verify_clusters_finished clears the states that were waiting for such a pass.
constexpr uint32_t DAMAGED_DATA = 6;
constexpr uint32_t VERIFY_FAST = 1;
constexpr uint32_t VERIFY_FULL = 2;

} // namespace

// Each step runs only if the one before succeeded. *corrupt means something only when no error is
// returned.
zr_errstack_t *vd_verify_complete_and_check(vd_cluster_view_t *view, vd_cluster_t *cluster,
                                            bool full, vd_cluster_context_t *context, bool *corrupt,
                                            zr_log_t *log) {
    *corrupt = false;
    zr_errstack_t *error = vd_cluster_view_complete(view, log, cluster);
    if (error == nullptr)
        error = vd_cluster_view_delete_temp_body(view, log, vd_cluster_get_number(cluster));
    if (error == nullptr) {
        // A cluster already checked is not verified again; the flags of its blocklets give the
        // answer.
        if (vd_cluster_is_checked(cluster))
            *corrupt = vd_cluster_has_corrupt_blocklets(cluster);
        else
            error = vd_cluster_view_verify_cluster(view, log, context, cluster,
                                                   full ? VERIFY_FULL : VERIFY_FAST, corrupt);
    }
    // Damaged data is what the check is for: a finding that starts the repair.
    if (error != nullptr && zr_errstack_get_code(error) == DAMAGED_DATA) {
        zr_errstack_destroy(error);
        error = nullptr;
        *corrupt = true;
    }
    return error;
}

void vd_verify_mark_body_shrink(vd_cluster_t *cluster) {
    vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_SHRINK_ALLOCATION);
}

void vd_verify_sync_store_compact_state(const vd_settings_t *settings, vd_states_t *states,
                                        zr_log_t *log) {
    // Any setting other than 1 is stored as 0, so the state holds just these two values.
    const bool compact = vd_settings_get(settings, VD_SETTING_STORE_COMPACT_CLUSTERS) == 1;
    vd_states_set(states, VD_STATES_STORE_COMPACT_CLUSTERS, compact ? 1 : 0, log);
}

// Each upgrade is ended in the cache before its state is cleared. A pool without a cluster cache
// still gets its states cleared. States are written only when they differ from the finished value,
// apart from the compact state, which is set each time.
void vd_verify_clusters_finished(vd_vollerand_t *pool, zr_log_t *log) {
    vd_states_t *states = vd_vollerand_get_states(pool);
    vd_verify_sync_store_compact_state(vd_vollerand_get_settings(pool), states, log);
    vd_cluster_cache_t *cache = vd_vollerand_get_cluster_cache(pool);
    if (vd_states_get(states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
        if (cache != nullptr)
            vd_cluster_cache_end_deleted_bytes_upgrade(cache);
        vd_states_set(states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0, log);
    }
    if (vd_states_get(states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        if (cache != nullptr)
            vd_cluster_cache_end_deleted_clusters_upgrade(cache);
        vd_states_set(states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0, log);
    }
    if (vd_states_get(states, VD_STATES_CLUSTER_TABLE_VERIFY) != VD_CLUSTER_TABLE_VERIFY_NONE)
        vd_states_set(states, VD_STATES_CLUSTER_TABLE_VERIFY, VD_CLUSTER_TABLE_VERIFY_NONE, log);
}

zr_errstack_t *vd_verify_check_cluster(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                       vd_statistics_t *statistics, bool recovery, bool table_only,
                                       bool full, vd_cluster_context_t *context, uint32_t number,
                                       bool reload, bool *repair_incomplete, zr_log_t *log) {
    *repair_incomplete = false;
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error =
        vd_cluster_view_checkout(view, log, number, reload ? VD_CLUSTER_CACHE_RELOAD : 0, &cluster);
    // No cluster and no error means there is nothing to check under this number, which counts as
    // success.
    if (error != nullptr || cluster == nullptr)
        return error;
    if (!table_only) {
        bool corrupt = false;
        // In recovery the corrupt blocklets already marked decide; the cluster is neither
        // completed nor verified.
        if (recovery)
            corrupt = vd_cluster_count_corrupt_blocklets(cluster) != 0;
        else
            error = vd_verify_complete_and_check(view, cluster, full, context, &corrupt, log);
        if (corrupt && error == nullptr) {
            uint32_t result = VD_REPAIR_NONE;
            // The repair works by number through the view, so this checkout is given back first.
            // Clearing the pointer keeps the check-in at the end from returning the cluster twice,
            // also when the repair fails.
            error = vd_cluster_view_checkin(view, cluster);
            cluster = nullptr;
            if (error == nullptr)
                error = vd_repair_cluster(pool, view, number, &result, log);
            if (error == nullptr) {
                // Takes the repaired cluster for the statistics and flags below. It existed before
                // the repair, so finding none now is reported as corruption.
                error = vd_cluster_view_checkout(view, log, number, 0, &cluster);
                if (error == nullptr && cluster == nullptr)
                    error = vd_cluster_corrupt("#7C21E5B0");
            }
            // The result starts as VD_REPAIR_NONE, so a check-in that fails before the repair also
            // counts as incomplete.
            if (result != VD_REPAIR_ALL)
                *repair_incomplete = true;
        }
        // Runs after a repair too, so the statistics describe the cluster as it is now.
        if (error == nullptr) {
            if (statistics != nullptr)
                vd_verify_add_cluster_statistics(cluster, log, vd_vollerand_get_settings(pool),
                                                 statistics);
            vd_verify_mark_body_shrink(cluster);
        }
    }
    if (cluster != nullptr) {
        // The table flags are corrected from a cluster that passed without error, but the check-in
        // happens in any case, or the cluster would stay checked out. An earlier error is kept
        // over one from the check-in.
        if (error == nullptr)
            error = vd_cluster_view_correct_table_flags(view, cluster, log);
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    }
    return error;
}
