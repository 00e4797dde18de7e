// Header reconstruction: a cluster's header rebuilt from what its body really holds. Blocklets
// the old header knew keep their reference counts and flags; blocklets it did not know get the
// tenure threshold, so that nothing is deleted in error; referenced blocklets whose data is gone
// stay as placeholders.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_context_t;
struct vd_statistics_t;

// Replaces the header of a complete cluster by one rebuilt from its body, and closes the gaps the
// body had. Damage found is code 6, and the cluster is then rebuilt as far as the body allows;
// any other error leaves the cluster as it was. statistics may be NULL; counts are filled.
zr_errstack_t *vd_cluster_reconstruct_from_body(vd_cluster_t *cluster, zr_log_t *log,
                                                vd_statistics_t *statistics,
                                                vd_cluster_context_t *context,
                                                vd_cluster_reconstruct_counts_t *counts);
// Makes the incomplete cluster a cluster of that number whose header comes from the body alone.
// The cluster owns the body afterwards; on an error the body is destroyed.
zr_errstack_t *vd_cluster_reconstruct_header(zr_log_t *log, uint32_t number,
                                             vd_cluster_body_t *body, vd_cluster_t *cluster,
                                             vd_statistics_t *statistics);
