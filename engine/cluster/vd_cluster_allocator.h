// Cluster numbers for the cluster views: batches handed out, numbers given back unused kept for
// the next request, and the partly filled clusters a view may go on filling.
#pragma once

#include "engine/cluster/vd_cluster_reuse_table.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_range_list.h"

#include <cstdint>

inline constexpr uint32_t VD_CLUSTER_ALLOCATOR_KEPT_LIMIT = 10000;

struct vd_cluster_allocator_t {
    uint32_t head_guard;
    vd_cluster_reuse_table_t *reuse;
    zr_log_t *log;
    zr_mutex_t *mutex;
    uint32_t limit;
    zr_range_list_t *out; // numbers handed out (and those above the limit)
    zr_array_t *fill;     // uint32_t fill clusters
    zr_array_t *kept;     // uint32_t, a stack of numbers given back unused, still out
    uint32_t tail_guard;
};

void vd_cluster_allocator_check_guards(const vd_cluster_allocator_t *allocator);
zr_errstack_t *vd_cluster_allocator_create(vd_cluster_allocator_t **out, vd_cluster_table_t *table,
                                           vd_statistics_t *stats, zr_log_t *log,
                                           const vd_settings_t *settings);
void vd_cluster_allocator_destroy(vd_cluster_allocator_t *allocator);
// Appends count numbers to the array of 4-byte numbers; *fill_cluster a partly filled cluster to
// go on with, or 0. A failure leaves the array and the numbers out as they were.
zr_errstack_t *vd_cluster_allocator_allocate(vd_cluster_allocator_t *allocator, uint32_t count,
                                             uint32_t *fill_cluster, zr_array_t *numbers);
void vd_cluster_allocator_release(vd_cluster_allocator_t *allocator, uint32_t number, bool keep);
// The numbers of the array given back (the fill cluster among them goes to the fill list).
void vd_cluster_allocator_release_array(vd_cluster_allocator_t *allocator, uint32_t fill_cluster,
                                        const zr_array_t *numbers, bool keep);
zr_errstack_t *vd_cluster_allocator_mark(vd_cluster_allocator_t *allocator, uint32_t cluster,
                                         bool reusable, uint32_t tag);
zr_errstack_t *vd_cluster_allocator_check(vd_cluster_allocator_t *allocator, uint32_t cluster,
                                          bool reusable);
