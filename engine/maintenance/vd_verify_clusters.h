// The verify-clusters job of the work queue: every cluster (or, after a recovery, those the
// journals held open) checked, up to one per cluster context at once, skipping the clusters the
// table marks verified already, so that an interrupted run resumes where it stopped.
#pragma once

#include "engine/maintenance/vd_work_queue.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_statistics_t;
struct vd_verify_clusters_t;
struct vd_vollerand_t;

// statistics (or NULL) receives the clusters' blocklet statistics. waiter: the caller's error
// variable for a copy of the job's first error; may be NULL. The context goes to the work
// queue as a VD_WORK_TYPE_SCF entry.
zr_errstack_t *vd_verify_clusters_create(vd_vollerand_t *pool, vd_statistics_t *statistics,
                                         bool recovery, bool cluster_table_only, bool decompress,
                                         zr_log_t *log, zr_errstack_t **waiter,
                                         vd_verify_clusters_t **out);

uint32_t vd_verify_clusters_execute(void *context, zr_log_t *log);
int vd_verify_clusters_compare(const void *a, const void *b);
void vd_verify_clusters_merge(void *existing, void *incoming);
void vd_verify_clusters_work_units(const void *context, uint64_t *done, uint64_t *remaining);
void vd_verify_clusters_destroy(void *context, zr_log_t *log);

extern const vd_work_entry_type_t vd_verify_clusters_type;
