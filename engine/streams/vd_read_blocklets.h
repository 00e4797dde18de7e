// Reading the blocklets of one cluster run into their destinations: pattern fill without any
// cluster, the lookup of each blocklet by its hash key, the reset of a cluster's reference counts
// when one is found at 0, one repair of a damaged cluster, and the completion of parsed
// blocklets from what the cluster holds.
#pragma once

#include "engine/streams/vd_retrieve_queue.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_context_t;
struct vd_cluster_view_t;
struct vd_vollerand_t;

// Every record names the cluster (0: all are pattern blocklets).
zr_errstack_t *vd_retrieve_blocklets_from_cluster(vd_vollerand_t *pool, uint32_t cluster,
                                                  uint64_t group_key, vd_cluster_context_t *context,
                                                  vd_cluster_view_t *view,
                                                  vd_retrieve_blocklet_t *blocklets, uint32_t count,
                                                  zr_log_t *log);
// A whole array on the caller's thread, run by run; stops at the first error.
zr_errstack_t *vd_retrieve_blocklets(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                     uint64_t group_key, vd_cluster_context_t *context,
                                     vd_retrieve_blocklet_t *blocklets, uint32_t count,
                                     zr_log_t *log);
