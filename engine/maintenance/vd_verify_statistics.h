// Statistics verification: the statistics that follow from the pool's contents (file sizes,
// BLOB instances, cluster blocklet tables) recomputed into a fresh record and compared with the
// live ones, which are corrected where they differ.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_t;
struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_settings_t;
struct vd_statistics_t;
struct vd_vollerand_t;
struct zr_observe_t;

// The statistics that can be recomputed, in their order.
inline constexpr uint32_t VD_VERIFY_STATISTICS_COUNT = 285;
const uint32_t *vd_verify_statistics_ids();
// Whether any of them differs between the two records.
bool vd_verify_statistics_differ(vd_statistics_t *a, vd_statistics_t *b);

// The whole pass: recompute, correct the live statistics, flush them.
zr_errstack_t *vd_verify_statistics(vd_vollerand_t *pool, zr_log_t *log, zr_observe_t *parent,
                                    vd_cluster_view_t *view);
// saved: the live statistics as they were when the recomputation began; what other work changed
// since is carried into the recomputed values before they are compared. The live record is
// written only when a value differs.
void vd_verify_fix_statistics(zr_log_t *log, vd_statistics_t *saved, vd_statistics_t *live,
                              vd_statistics_t *recomputed);
zr_errstack_t *vd_verify_compute_disk_statistic(vd_vollerand_t *pool, zr_log_t *log,
                                                vd_cluster_view_t *view,
                                                vd_statistics_t *recomputed);
zr_errstack_t *vd_verify_blob_statistics(vd_vollerand_t *pool, zr_log_t *log, zr_observe_t *parent,
                                         vd_statistics_t *recomputed);
zr_errstack_t *vd_verify_blocklet_statistics(vd_vollerand_t *pool, zr_log_t *log,
                                             zr_observe_t *parent, vd_cluster_view_t *view,
                                             vd_statistics_t *recomputed);
// One BLOB instance.
void vd_verify_add_blob_statistics(vd_blob_t *blob, zr_log_t *log, const vd_settings_t *settings,
                                   vd_statistics_t *recomputed);
// One cluster's blocklet table.
void vd_verify_add_cluster_statistics(const vd_cluster_t *cluster, zr_log_t *log,
                                      const vd_settings_t *settings, vd_statistics_t *recomputed);
