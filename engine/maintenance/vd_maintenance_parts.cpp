// Maintenance parts of an open pool, and the cluster cache calls engine maintenance makes.
#include "engine/maintenance/vd_maintenance_parts.h"

#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_header_log.h"

namespace {

// Routes engine maintenance's cache calls through one replaceable table, which starts out pointing
// at the real cluster cache; small wrappers adapt calls to the table's signatures.
bool is_started(vd_cluster_cache_t *cache) {
    return vd_cluster_cache_is_started(cache);
}

zr_errstack_t *drop_clean(vd_cluster_cache_t *cache, zr_log_t *log) {
    return vd_cluster_cache_drop_clean(cache, log);
}

zr_errstack_t *flush_header_index(vd_cluster_cache_t *cache, zr_log_t *log) {
    vd_cluster_header_log_t *header_log = nullptr;
    // Without the header log there is nothing to flush, so the error goes straight back to the
    // caller.
    if (zr_errstack_t *error = vd_cluster_cache_get_header_log(cache, log, &header_log))
        return error;
    return vd_cluster_header_log_flush(header_log, log, true);
}

constexpr vd_maintenance_cache_calls_t CLUSTER_CACHE{
    is_started,
    vd_cluster_cache_is_cluster_idle,
    vd_cluster_cache_write_clusters,
    vd_cluster_cache_flush,
    drop_clean,
    vd_cluster_cache_wait_queue_idle,
    vd_cluster_cache_get_cluster_table,
    flush_header_index,
};
const vd_maintenance_cache_calls_t *installed = &CLUSTER_CACHE;

} // namespace

void vd_maintenance_set_cache_calls(const vd_maintenance_cache_calls_t *calls) {
    // Only the pointer is kept, so a caller's table must outlive its use, and the change applies
    // to all pools at once.
    installed = calls != nullptr ? calls : &CLUSTER_CACHE;
}

const vd_maintenance_cache_calls_t *vd_maintenance_cache_calls() {
    return installed;
}
