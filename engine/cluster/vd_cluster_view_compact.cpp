// Compaction of a checked-out cluster through a transaction's cluster view.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"

zr_errstack_t *vd_cluster_view_compact_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                               vd_cluster_t *cluster, uint64_t *freed) {
    vd_cluster_view_check(view);
    return vd_cluster_cache_compact_cluster(view->cache, log, cluster, freed);
}
