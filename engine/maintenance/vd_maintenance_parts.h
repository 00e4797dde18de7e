// The parts of engine maintenance an open pool holds besides its states (the work queue, the
// master journal, the integrity tracker), and what engine maintenance asks of the pool's
// cluster cache.
#pragma once

#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_work_queue.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_cache_t;
struct vd_cluster_table_t;

// The cluster cache's services that session journals and the flush use, in one table so that a
// test can put a model of the cache in its place. The default calls the pool's cluster cache;
// a pool without a cache (NULL) is never asked.
struct vd_maintenance_cache_calls_t {
    bool (*is_started)(vd_cluster_cache_t *cache);
    // Not cached, or cached without changes and without pending queue entries.
    bool (*is_cluster_idle)(vd_cluster_cache_t *cache, uint32_t cluster);
    zr_errstack_t *(*write_clusters)(vd_cluster_cache_t *cache, zr_log_t *log,
                                     const zr_array_t *clusters);
    zr_errstack_t *(*flush)(vd_cluster_cache_t *cache, zr_log_t *log);
    zr_errstack_t *(*drop_clean)(vd_cluster_cache_t *cache, zr_log_t *log);
    zr_errstack_t *(*wait_queue_idle)(vd_cluster_cache_t *cache, zr_log_t *log);
    // NULL when the cache has no cluster table.
    vd_cluster_table_t *(*get_cluster_table)(vd_cluster_cache_t *cache, zr_log_t *log);
    // The header log's flush with the sync of its index; failing to reach the log is an error.
    zr_errstack_t *(*flush_header_index)(vd_cluster_cache_t *cache, zr_log_t *log);
};
// NULL puts back the calls of the pool's cluster cache.
void vd_maintenance_set_cache_calls(const vd_maintenance_cache_calls_t *calls);
const vd_maintenance_cache_calls_t *vd_maintenance_cache_calls();
