// Cluster views: one engine transaction's window on the pool's cluster cache.
// STAND-IN: the least an engine transaction needs (create, commit, destroy) until the cluster
// store defines the view here; nothing is checked out, since no local pool opens yet.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

struct vd_cluster_cache_t;
struct vd_settings_t;
struct vd_statistics_t;
struct vd_states_t;
struct vd_session_journal_t;
struct vd_cluster_view_t;

zr_errstack_t *vd_cluster_view_create(vd_cluster_view_t **view, zr_log_t *log,
                                      vd_cluster_cache_t *cache, const vd_settings_t *settings,
                                      vd_statistics_t *statistics, vd_states_t *states,
                                      vd_session_journal_t *journal);
// Gives back the clusters it did not use and writes the headers of those it modified.
zr_errstack_t *vd_cluster_view_commit(vd_cluster_view_t *view, zr_log_t *log);
// Asserts "Clusters are still allocated." while the view holds clusters.
void vd_cluster_view_destroy(vd_cluster_view_t *view);
