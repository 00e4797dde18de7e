// Repair of a cluster's blocklet in place from a good copy of its data: written back into its
// element, appended for a placeholder, or, for a compressed blocklet, the body rebuilt around
// the newly compressed element.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_log.h"

#include <cstdint>

// 1 when repaired, 0 when not (the reason is logged). *index may change: a placeholder moves to
// the end of the table.
int vd_cluster_repair_blocklet(vd_cluster_t *cluster, zr_log_t *log, uint32_t *index,
                               const void *data, uint32_t length);
// The same from a compressed copy of the element.
int vd_cluster_decompress_blocklet_data(vd_cluster_t *cluster, zr_log_t *log, uint32_t *index,
                                        const void *stream, uint32_t stream_length,
                                        uint32_t length);
// *index -1 and *done 0 when the hash is not in the cluster; a blocklet not flagged corrupt
// needs nothing (done 1).
void vd_cluster_find_and_repair_blocklet(vd_cluster_t *cluster, zr_log_t *log, int64_t *index,
                                         const uint8_t *hash, const void *data, uint32_t length,
                                         int *done);
