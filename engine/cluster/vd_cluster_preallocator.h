// Body files made ahead of use: a background thread "preallocator" keeps a window of empty body
// files with a full body's space reserved just above the numbers new clusters take, and callers
// wait only when they outrun it. Bodies preallocated and never written are removed at start-up
// and at shutdown.
#pragma once

#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_thread.h"

#include <cstdint>

struct vd_cluster_preallocator_t {
    uint32_t head_guard;
    zr_log_t *log;
    vd_cluster_body_tree_t *tree;
    uint32_t low;
    uint32_t high;
    uint64_t size;
    uint32_t limit;
    uint32_t done;          // every number up to it has its body
    uint32_t requested;     // the numbers up to it are to be made
    zr_errstack_t *pending; // the last batch's failure
    uint32_t stop;
    zr_mutex_t *mutex;
    windows_condition_t *request;  // the thread waits on it
    windows_condition_t *finished; // callers wait on it
    zr_thread_t *thread;
    uint32_t tail_guard;
};

void vd_cluster_preallocator_check(const vd_cluster_preallocator_t *preallocator);
// Removes the bodies at the top of the tree that were preallocated and never written.
zr_errstack_t *vd_cluster_preallocator_fix(vd_cluster_body_tree_t *tree, zr_log_t *log);
zr_errstack_t *vd_cluster_preallocator_create(vd_cluster_preallocator_t **out, zr_log_t *log,
                                              vd_cluster_body_tree_t *tree, vd_statistics_t *stats,
                                              const vd_settings_t *settings);
// Waits until the number's body is made; a copy of the failure of the batch that should have.
zr_errstack_t *vd_cluster_preallocator_request(vd_cluster_preallocator_t *preallocator,
                                               uint32_t number);
zr_errstack_t *vd_cluster_preallocator_destroy(vd_cluster_preallocator_t *preallocator);
