// Verification of a complete cluster's body against its header: every element's framing,
// lengths and stream, and (fully, or for compressed blocklets only when asked) its data against
// the blocklet's hash. What fails is flagged in the header and reported as code 6, and a body
// that disagrees with its header gets a header rebuilt from what it holds.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

struct vd_cluster_context_t;
struct vd_statistics_t;

// Stops at the first blocklet that fails; context may be NULL.
zr_errstack_t *vd_cluster_verify_body(vd_cluster_t *cluster, zr_log_t *log,
                                      vd_cluster_context_t *context, bool full);

// Verifies a complete cluster (an incomplete one is left alone), rebuilds its header when the body
// is damaged, and ends with a full check of the cluster. context may be NULL.
zr_errstack_t *vd_cluster_verify(vd_cluster_t *cluster, zr_log_t *log,
                                 vd_cluster_context_t *context, bool full);
// The general form: with reconstruct the header is rebuilt without verifying first. A result of
// none or code 6 (a finding: the cluster stays in use) marks the cluster checked. statistics,
// context and counts may be NULL.
zr_errstack_t *vd_cluster_verify_and_reconstruct(vd_cluster_t *cluster, zr_log_t *log,
                                                 vd_statistics_t *statistics,
                                                 vd_cluster_context_t *context,
                                                 vd_cluster_reconstruct_counts_t *counts, bool full,
                                                 bool reconstruct);
