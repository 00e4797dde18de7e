// Which cached clusters hold a blocklet of a given key: the blocklet map of the clusters in the
// header cache, filled and emptied as clusters enter and leave it, under its own mutex.
#pragma once

#include "engine/cluster/vd_blocklet_map.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

struct vd_cluster_cache_index_t {
    uint32_t head_guard;
    zr_log_t *log;
    zr_mutex_t *mutex;
    uint32_t capacity; // entries
    vd_blocklet_map_t *map;
    uint32_t full_logged;
    uint32_t tail_guard;
};

void vd_cluster_cache_index_check(const vd_cluster_cache_index_t *index);
zr_errstack_t *vd_cluster_cache_index_create(const vd_settings_t *settings, vd_states_t *states,
                                             zr_log_t *log, uint32_t clusters,
                                             vd_cluster_cache_index_t **out);
void vd_cluster_cache_index_destroy(vd_cluster_cache_index_t *index);
// Blocklets first..first + count - 1 (those still referenced unless all), until the index is full.
void vd_cluster_cache_index_add_cluster(vd_cluster_cache_index_t *index,
                                        const vd_cluster_t *cluster, uint32_t first, uint32_t count,
                                        bool all);
void vd_cluster_cache_index_remove_cluster(vd_cluster_cache_index_t *index,
                                           const vd_cluster_t *cluster);
void vd_cluster_cache_index_remove_unreferenced(vd_cluster_cache_index_t *index,
                                                const vd_cluster_t *cluster);
// Appends the numbers of the clusters holding the hash's key; answers how many.
uint32_t vd_cluster_cache_index_find(vd_cluster_cache_index_t *index, vd_statistics_t *stats,
                                     const uint8_t *hash, zr_array_t *clusters);
void vd_cluster_cache_index_resize(vd_cluster_cache_index_t *index, const vd_settings_t *settings,
                                   vd_states_t *states, uint32_t clusters);
uint64_t vd_cluster_cache_index_memory_size(vd_cluster_cache_index_t *index);
uint32_t vd_cluster_cache_index_count(vd_cluster_cache_index_t *index);
bool vd_cluster_cache_index_is_full(vd_cluster_cache_index_t *index);
uint64_t vd_cluster_cache_index_predict_memory(const vd_settings_t *settings, vd_states_t *states);
