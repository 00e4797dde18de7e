// The choice of the next cluster number: a number freed for reuse, taken run by run from the
// cluster table's "reuse" flags (a clear bit below the next new number is free), or the next
// number never used, up to the cluster limit.
#pragma once

#include "engine/cluster/vd_cluster_table.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_range_list.h"

#include <cstdint>

// The pool has no cluster number left.
inline constexpr uint32_t VD_ERROR_POOL_FULL = 10016;

struct vd_cluster_reuse_table_t {
    uint32_t head_guard;
    vd_cluster_table_t *table; // none when clusters are never reused
    zr_mutex_t *mutex;
    uint32_t limit;
    uint32_t next_new;    // 0 once every number up to the limit was used
    uint32_t current_run; // first cluster of the pinned run being used up, 0 when none
    uint32_t cursor;
    uint32_t threshold;
    zr_log_t *log;
    uint32_t tail_guard;
};

void vd_cluster_reuse_table_check_guards(const vd_cluster_reuse_table_t *reuse);
zr_errstack_t *vd_cluster_reuse_table_create(vd_cluster_reuse_table_t **out,
                                             vd_cluster_table_t *table, vd_statistics_t *stats,
                                             zr_log_t *log, const vd_settings_t *settings);
zr_errstack_t *vd_cluster_reuse_table_destroy(vd_cluster_reuse_table_t *reuse);
// A number not among the excluded ones; 10016 "Vollerand is full." when there is none.
zr_errstack_t *vd_cluster_reuse_table_allocate(vd_cluster_reuse_table_t *reuse,
                                               zr_range_list_t *excluded, uint32_t *number);
zr_errstack_t *vd_cluster_reuse_table_mark(vd_cluster_reuse_table_t *reuse, uint32_t cluster,
                                           bool reusable, uint32_t tag);
// Corrects the table where it disagrees with what the caller knows.
zr_errstack_t *vd_cluster_reuse_table_check(vd_cluster_reuse_table_t *reuse, uint32_t cluster,
                                            bool reusable);
