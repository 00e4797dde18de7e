// Reading the blocklets of one cluster run into their destinations: pattern fill without any
// cluster, the lookup of each blocklet by its hash key, the reset of a cluster's reference counts
// when one is found at 0, one repair of a damaged cluster, and the completion of parsed
// blocklets from what the cluster holds.
#pragma once

#include "engine/streams/vd_retrieve_queue.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_t;
struct vd_cluster_context_t;
struct vd_cluster_view_t;
struct vd_vollerand_t;

// Keeps *held checked out on the cluster of this number: a different one held is checked in
// first. A cluster the view cannot give is code 6 with the reference and the missing-data line.
zr_errstack_t *vd_retrieve_hold_cluster(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                                        vd_cluster_t **held, const char *reference);
// The code-6 error of data missing or corrupt, with an internal reference.
zr_errstack_t *vd_retrieve_missing(const char *reference);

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
