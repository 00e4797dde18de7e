// Comparing two stored blocklets. STAND-IN: the cluster view of this build checks no cluster
// out, so a blocklet is found only where its record names it; the blocklet index replaces the
// data comparison here when views read clusters.
#include "engine/index/vd_compare_blocklets.h"

zr_errstack_t *vd_compare_blocklets(uint32_t, vd_cluster_view_t *, zr_log_t *, bool,
                                    uint32_t cluster_a, uint64_t prefix_a, uint32_t cluster_b,
                                    uint64_t prefix_b, bool *equal) {
    *equal = cluster_a == cluster_b && prefix_a == prefix_b;
    if (*equal)
        return nullptr;
    return zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
}
