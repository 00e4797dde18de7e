// The step every verify pass runs on one cluster: verify it (or only look at what is flagged
// corrupt), repair it from other copies when it is damaged, add its blocklet statistics, and
// bring the cluster table's flags in line with its header; and the state updates that end a
// complete clusters pass.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_context_t;
struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct vd_vollerand_t;

// recovery: no verification, only the blocklets already flagged corrupt decide. table_only: no
// verification and no repair, only the table flags are corrected. full: verify at full strength.
// reload: read the cluster from disk, not from the cache. statistics (or NULL) receives the
// cluster's blocklet statistics. *repair_incomplete: the cluster was damaged and not every
// referenced blocklet could be restored. A damaged cluster is a finding, not an error.
zr_errstack_t *vd_verify_check_cluster(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                       vd_statistics_t *statistics, bool recovery, bool table_only,
                                       bool full, vd_cluster_context_t *context, uint32_t number,
                                       bool reload, bool *repair_incomplete, zr_log_t *log);
// Reads the cluster's body and verifies it unless it was checked in memory already; *corrupt
// when it holds damaged blocklets.
zr_errstack_t *vd_verify_complete_and_check(vd_cluster_view_t *view, vd_cluster_t *cluster,
                                            bool full, vd_cluster_context_t *context, bool *corrupt,
                                            zr_log_t *log);
// The body's spare allocation is given back when the cluster is next written.
void vd_verify_mark_body_shrink(vd_cluster_t *cluster);
void vd_verify_sync_store_compact_state(const vd_settings_t *settings, vd_states_t *states,
                                        zr_log_t *log);
// After a clusters pass that finished without error.
void vd_verify_clusters_finished(vd_vollerand_t *pool, zr_log_t *log);
