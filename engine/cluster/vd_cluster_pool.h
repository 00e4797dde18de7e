// The cluster objects kept for reuse: the cluster cache, the header log's reader and the
// cluster creator take objects from here instead of making one per check-out.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct object_pool_t;
struct vd_cluster_t;
struct vd_settings_t;
struct vd_states_t;
struct zr_mutex_t;

struct vd_cluster_pool_t {
    uint32_t head_guard;
    zr_mutex_t *mutex; // "Cluster pool mutex.", after the cache and creator mutexes
    const vd_settings_t *settings;
    vd_states_t *states;
    object_pool_t *idle;
    uint32_t total;
    uint32_t outstanding;
    uint64_t memory_per_cluster;
    uint32_t tail_guard;
};

// A cancel stops the filling and is returned with the pool made so far (the caller destroys it).
zr_errstack_t *vd_cluster_pool_create(const vd_settings_t *settings, vd_states_t *states,
                                      uint32_t count, zr_log_t *log, vd_cluster_pool_t **out);
void vd_cluster_pool_check(vd_cluster_pool_t *pool, uint32_t strength);
vd_cluster_t *vd_cluster_pool_get(vd_cluster_pool_t *pool, uint32_t number, bool complete);
// A cluster that is not complete, for a serialised header loaded into it next
// (vd_cluster_load_header_into_fresh, which sets its integrity tag); see vd_cluster_reset_for_load.
vd_cluster_t *vd_cluster_pool_get_for_load(vd_cluster_pool_t *pool, uint32_t number);
void vd_cluster_pool_put(vd_cluster_pool_t *pool, vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_pool_resize(vd_cluster_pool_t *pool, uint32_t count);
uint64_t vd_cluster_pool_memory_size(vd_cluster_pool_t *pool);
uint32_t vd_cluster_pool_get_count(vd_cluster_pool_t *pool);
uint32_t vd_cluster_pool_get_outstanding(vd_cluster_pool_t *pool);
void vd_cluster_pool_destroy(vd_cluster_pool_t *pool, zr_log_t *log);
