// Which cluster numbers are new to the pool, and the making of new clusters up to the pool's
// cluster limit. A new number is never read from disk: its cluster starts complete and empty.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

struct vd_cluster_creator_skipped_t;

struct vd_cluster_creator_t {
    uint32_t head_guard;
    const vd_settings_t *settings;
    vd_states_t *states;
    vd_statistics_t *stats;
    vd_cluster_body_tree_t *tree;
    vd_cluster_pool_t *pool;
    zr_mutex_t *mutex;
    uint32_t count;
    uint32_t highest;
    uint32_t limit;
    // Numbers at or below the highest that are new all the same (passed over, or given back),
    // kept as ranges so that a jump far ahead costs no memory per number.
    vd_cluster_creator_skipped_t *skipped;
    uint32_t tail_guard;
};

void vd_cluster_creator_check(const vd_cluster_creator_t *creator);
// count and highest: the pool's cluster count and highest cluster number, as its header log
// knows them.
zr_errstack_t *vd_cluster_creator_create(const vd_settings_t *settings, vd_states_t *states,
                                         vd_statistics_t *stats, zr_log_t *log, uint32_t count,
                                         uint32_t highest, vd_cluster_body_tree_t *tree,
                                         vd_cluster_pool_t *pool, vd_cluster_creator_t **out);
bool vd_cluster_creator_is_new(vd_cluster_creator_t *creator, uint32_t number);
// A complete, empty cluster marked with header and body modified; the caller owns it. Code
// 10016 beyond MaxClusterCount.
zr_errstack_t *vd_cluster_creator_create_cluster(vd_cluster_creator_t *creator, zr_log_t *log,
                                                 uint32_t number, vd_cluster_t **out);
// Gives a cluster just created back: its number is new again.
void vd_cluster_creator_uncreate(vd_cluster_creator_t *creator, vd_cluster_t *cluster);
uint32_t vd_cluster_creator_get_count(const vd_cluster_creator_t *creator);
uint32_t vd_cluster_creator_get_highest(const vd_cluster_creator_t *creator);
void vd_cluster_creator_destroy(vd_cluster_creator_t *creator);
