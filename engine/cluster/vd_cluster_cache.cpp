// The cluster cache as an open pool holds it: none exists in this build.
#include "engine/cluster/vd_cluster_cache.h"

zr_errstack_t *vd_cluster_cache_empty(vd_cluster_cache_t *, zr_log_t *) {
    return nullptr;
}

void vd_cluster_cache_get_statistics(const vd_cluster_cache_t *, vd_memory_report_t *) {}

int vd_cluster_cache_release_memory(vd_cluster_cache_t *) {
    return 0;
}

zr_errstack_t *vd_cluster_cache_resize(vd_cluster_cache_t *, zr_log_t *) {
    return nullptr;
}

zr_errstack_t *vd_cluster_header_log_check_settings(const vd_settings_t *, const vd_states_t *) {
    return nullptr;
}
