// Compaction and truncation of a cluster: blocklets whose reference count fell to 0 leave the
// body (the kept elements move down to close the gaps) and stay in the table as compacted
// records; truncation does it on the header alone when every such blocklet lies at the end.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_statistics_t;

// freed: the serialised bytes removed (may be NULL).
void vd_cluster_compact_body(vd_cluster_t *cluster, vd_statistics_t *statistics, uint64_t *freed,
                             zr_log_t *log);
void vd_cluster_truncate_header(vd_cluster_t *cluster, vd_statistics_t *statistics, uint64_t *freed,
                                zr_log_t *log);
bool vd_cluster_can_truncate(const vd_cluster_t *cluster);
void vd_cluster_truncate(vd_cluster_t *cluster, vd_statistics_t *statistics, uint64_t *freed,
                         zr_log_t *log);
