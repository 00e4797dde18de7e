// Verification of a complete cluster's body against its header: every element's framing,
// lengths and stream, and (fully, or for compressed blocklets only when asked) its data against
// the blocklet's hash. What fails is flagged in the header and reported as code 6.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

struct vd_cluster_context_t;

// Stops at the first blocklet that fails; context may be NULL.
zr_errstack_t *vd_cluster_verify_body(vd_cluster_t *cluster, zr_log_t *log,
                                      vd_cluster_context_t *context, bool full);
