// The statistics upgrade of the cluster cache: while the pool's deleted-bytes or deleted-clusters
// figures are being recounted, each cluster adds its share once, the first time it is checked
// out, and the verify that walks every cluster ends the upgrade.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_int.h"
#include "engine/cluster/vd_cluster_flags.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_mutex.h"

// One bit per cluster number (bit n - 1): the cluster has added its share.
struct vd_cluster_cache_upgrade_t {
    // Sized by the highest cluster number at the start; clusters numbered above that are not
    // counted.
    zr_memory_bitmap_t *counted;
    // Non-zero while this figure is being recounted. The upgrade lives until both flags are zero.
    uint32_t deleted_bytes;
    uint32_t deleted_clusters;
};

namespace {

// Does nothing when no upgrade runs, so it can be called at a start and at the end alike.
void destroy(vd_cluster_cache_t *c) {
    if (c->upgrade == nullptr)
        return;
    zr_bitmap_destroy(c->upgrade->counted);
    delete c->upgrade;
    c->upgrade = nullptr;
}

// The two figures end independently; the member pointer picks which one. The bitmap is shared by
// both, so it goes with the last of them.
void end_one(vd_cluster_cache_t *c, uint32_t vd_cluster_cache_upgrade_t::*flag) {
    vd_cluster_cache_check(c);
    zr_mutex_hold hold(c->mutex);
    if (c->upgrade == nullptr)
        return;
    c->upgrade->*flag = 0;
    if (c->upgrade->deleted_bytes == 0 && c->upgrade->deleted_clusters == 0)
        destroy(c);
}

} // namespace

void vd_cluster_cache_int::upgrade_start(vd_cluster_cache_t *c, zr_log_t *log, uint32_t highest) {
    destroy(c);
    const bool bytes = vd_states_get(c->states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1;
    const bool clusters = vd_states_get(c->states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1;
    // The recount starts from zero because each cluster adds its full share. This happens even
    // when highest is 0 and there is nothing to walk.
    if (bytes)
        vd_statistics_set(c->stats, log, VD_STAT_DELETED_BYTES, 0);
    if (clusters)
        vd_statistics_set(c->stats, log, VD_STAT_DELETED_CLUSTERS, 0);
    if ((!bytes && !clusters) || highest == 0)
        return;
    c->upgrade = new vd_cluster_cache_upgrade_t{zr_bitmap_create(highest), bytes, clusters};
}

void vd_cluster_cache_int::upgrade_destroy(vd_cluster_cache_t *c) {
    destroy(c);
}

void vd_cluster_cache_int::upgrade_account(vd_cluster_cache_t *c, zr_log_t *log,
                                           vd_cluster_t *cluster) {
    vd_cluster_cache_upgrade_t *u = c->upgrade;
    const uint32_t number = vd_cluster_get_number(cluster);
    // The bit is set by the same call that tests it, before the flags are looked at, so a cluster
    // without a share is also settled at its first check-out. Number 0 is turned away first, as
    // number - 1 would wrap.
    if (u == nullptr || number == 0 || number > u->counted->bit_count ||
        zr_bitmap_test_and_set(u->counted, number - 1))
        return;
    if ((vd_cluster_get_cluster_flags(cluster) & VD_CLUSTER_FLAG_SKIPPED_COMPACTION) == 0)
        return;
    if (u->deleted_bytes != 0) {
        const vd_cluster_blocklets_t *table = vd_cluster_get_blocklets(cluster);
        uint64_t bytes = 0;
        // Adds up the serialised lengths of unreferenced blocklets: lengths 100, 200 and 300 with
        // 0, 2 and 0 references give 400.
        for (uint32_t i = 0, n = vd_cluster_blocklets_get_count(table); i < n; ++i)
            if (vd_cluster_blocklets_get_reference_count(table, i) == 0)
                bytes += vd_cluster_blocklets_get_serialised_length(table, i);
        if (bytes != 0)
            vd_statistics_add(c->stats, log, VD_STAT_DELETED_BYTES, int64_t(bytes));
    }
    if (u->deleted_clusters != 0)
        vd_statistics_add(c->stats, log, VD_STAT_DELETED_CLUSTERS, 1);
}

// Takes the cache mutex itself through end_one, and has no effect once the upgrade is gone.
void vd_cluster_cache_end_deleted_bytes_upgrade(vd_cluster_cache_t *cache) {
    end_one(cache, &vd_cluster_cache_upgrade_t::deleted_bytes);
}

void vd_cluster_cache_end_deleted_clusters_upgrade(vd_cluster_cache_t *cache) {
    end_one(cache, &vd_cluster_cache_upgrade_t::deleted_clusters);
}
