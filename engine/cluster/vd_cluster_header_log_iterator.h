// A walk over every cluster of the cluster header log: first in log order from the oldest live
// entry, so that the header reads are sequential, then by cluster number for the clusters the
// log walk did not reach. Each cluster is returned once.
#pragma once

#include "engine/cluster/vd_bitmap2.h"
#include "engine/cluster/vd_cluster_header_log.h"

#include <cstdint>

struct vd_cluster_header_log_iterator_t {
    uint32_t head_guard;
    vd_cluster_header_log_t *log;
    uint32_t current; // the by-number walk: 0 before it starts, 0xFFFFFFFF once it has ended
    uint32_t minimum_count;
    uint64_t next_offset; // the log-order walk; UINT64_MAX before it starts
    uint32_t log_order;
    bitmap2_t *seen; // one bit per cluster number
    uint32_t all_clusters;
    uint32_t tail_guard;
};

void vd_cluster_header_log_iterator_check(const vd_cluster_header_log_iterator_t *iterator);
// With all_clusters, the by-number walk also returns the numbers up to the minimum count and the
// highest cluster that have no entry.
vd_cluster_header_log_iterator_t *
vd_cluster_header_log_iterator_create(vd_cluster_header_log_t *log, uint32_t minimum_count,
                                      bool all_clusters);
// The next cluster number, 0 once the walk has ended.
uint32_t vd_cluster_header_log_iterator_next(vd_cluster_header_log_iterator_t *iterator);
// The largest cluster number the walk considers.
uint32_t vd_cluster_header_log_iterator_count(vd_cluster_header_log_iterator_t *iterator);
void vd_cluster_header_log_iterator_destroy(vd_cluster_header_log_iterator_t *iterator);
