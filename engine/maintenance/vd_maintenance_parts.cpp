// Maintenance parts of an open pool, and the cluster cache calls engine maintenance makes.
#include "engine/maintenance/vd_maintenance_parts.h"

namespace {

bool not_started(vd_cluster_cache_t *) {
    return false;
}
bool always_idle(vd_cluster_cache_t *, uint32_t) {
    return true;
}
zr_errstack_t *nothing_to_write(vd_cluster_cache_t *, zr_log_t *, const zr_array_t *) {
    return nullptr;
}
zr_errstack_t *nothing_to_flush(vd_cluster_cache_t *, zr_log_t *) {
    return nullptr;
}
void nothing_to_drop(vd_cluster_cache_t *) {}
vd_cluster_table_t *no_cluster_table(vd_cluster_cache_t *) {
    return nullptr;
}

constexpr vd_maintenance_cache_calls_t NO_CACHE{not_started,      always_idle,     nothing_to_write,
                                                nothing_to_flush, nothing_to_drop, nothing_to_flush,
                                                no_cluster_table, nothing_to_flush};
const vd_maintenance_cache_calls_t *installed = &NO_CACHE;

} // namespace

void vd_maintenance_set_cache_calls(const vd_maintenance_cache_calls_t *calls) {
    installed = calls != nullptr ? calls : &NO_CACHE;
}

const vd_maintenance_cache_calls_t *vd_maintenance_cache_calls() {
    return installed;
}
