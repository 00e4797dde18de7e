// The cluster cache of an open pool and its header log's settings test, as the pool object uses
// them. This build declares them; the cluster store defines them.
#pragma once

#include "engine/pool/vd_memory_report.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

struct vd_cluster_cache_t;
struct vd_settings_t;
struct vd_states_t;

// Flushes and drops every cached cluster at close.
zr_errstack_t *vd_cluster_cache_empty(vd_cluster_cache_t *cache, zr_log_t *log);
void vd_cluster_cache_get_statistics(const vd_cluster_cache_t *cache, vd_memory_report_t *report);
int vd_cluster_cache_release_memory(vd_cluster_cache_t *cache);
// Resizes the caches after a settings change.
zr_errstack_t *vd_cluster_cache_resize(vd_cluster_cache_t *cache, zr_log_t *log);
// Refuses header-log settings below the safe minimum.
zr_errstack_t *vd_cluster_header_log_check_settings(const vd_settings_t *settings,
                                                    const vd_states_t *states);
