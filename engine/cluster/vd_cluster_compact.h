// Compaction and truncation of a cluster: blocklets whose reference count fell to 0 leave the
// body (the kept elements move down to close the gaps) and stay in the table as compacted
// records; truncation does it on the header alone when every such blocklet lies at the end.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_errstack.h"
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

struct vd_cluster_view_t;
struct vd_vollerand_t;

// Through a transaction's view, with the index entries of the blocklets that went removed
// afterwards. A cluster that another caller holds is left for a later run: no error, nothing
// freed, *compacted false (may be NULL).
zr_errstack_t *vd_cluster_compact(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                                  uint64_t *freed, zr_log_t *log, bool *compacted = nullptr);
// The cluster is checked in whatever the answer.
zr_errstack_t *vd_cluster_compact_checked_out(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                              vd_cluster_t *cluster, uint64_t *freed,
                                              zr_log_t *log);
