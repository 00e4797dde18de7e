// The verify-clusters job of the work queue: every cluster (or, after a recovery, those the
// journals held open) checked, skipping the clusters the table marks verified already.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

struct vd_statistics_t;
struct vd_verify_clusters_t;
struct vd_vollerand_t;

// waiter: the caller's error variable for a copy of the job's first error; may be NULL.
zr_errstack_t *vd_verify_clusters_create(vd_vollerand_t *pool, vd_statistics_t *statistics,
                                         bool recovery, bool cluster_table_only, bool decompress,
                                         zr_log_t *log, zr_errstack_t **waiter,
                                         vd_verify_clusters_t **out);
