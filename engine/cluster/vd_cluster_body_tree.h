// The tree of body files of a pool: one file per cluster under "cluster_bodies", in directories
// named by the digits of the cluster number, with whole and ranged reads, durable writes (in
// place or through a ".tmp" renamed over the body), truncation, shrinking, bulk preallocation,
// preserved copies and the highest cluster number found on disk.
#pragma once

#include "engine/cluster/vd_cluster_body.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file_path.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_quarantine.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct vd_cluster_body_tree_t {
    uint32_t head_guard;
    zr_file_path_t pool_directory;
    zr_file_path_t body_directory;
    uint32_t analysis; // an analysis pool keeps no body files
    uint32_t furcation;
    uint32_t depth;
    uint32_t direct_io;
    uint32_t transfer_size;
    uint32_t preallocation;
    uint32_t maximum_body; // the largest body, and the space a preallocated body reserves
    vd_statistics_t *stats;
    const vd_settings_t *settings;
    zr_mutex_t *mutex;
    zr_file_path_t pending; // the directory of the last body written, not yet synced
    zr_hash_table_t *preallocated;
    uint32_t directory_mark; // every cluster up to it has its directories
    // Directories this tree has made, counted under the mutex (read with std::atomic_ref): a
    // write that failed tells by it whether a directory it lacked was made meanwhile.
    uint64_t directories_made;
    zr_mutex_t *preserve_mutex;
    uint32_t tail_guard;
};

void vd_cluster_body_tree_check(const vd_cluster_body_tree_t *tree, uint32_t strength);
zr_errstack_t *vd_cluster_body_tree_create(vd_cluster_body_tree_t **out, zr_log_t *log,
                                           vd_statistics_t *stats, const zr_rope_t *pool_directory,
                                           const vd_settings_t *settings);
// Flushes first when asked; everything is released whatever the flush gave.
zr_errstack_t *vd_cluster_body_tree_destroy(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                            bool flush);
// At pool creation.
zr_errstack_t *vd_cluster_body_tree_create_directory(vd_statistics_t *stats, zr_log_t *log,
                                                     const zr_rope_t *pool_directory);
// The highest cluster number with a ".dat" or ".tmp" file, 0 when there is none.
zr_errstack_t *vd_cluster_body_tree_find_highest(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                 uint32_t *number);
zr_errstack_t *vd_cluster_body_tree_ensure_directories(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                       uint32_t number);
uint32_t vd_cluster_body_tree_get_highest(vd_cluster_body_tree_t *tree);
void vd_cluster_body_tree_lower_highest(vd_cluster_body_tree_t *tree, uint32_t count);
// Digit k of m in base f.
uint32_t vd_cluster_body_tree_digit(uint32_t m, uint32_t k, uint32_t f);
void vd_cluster_body_tree_path(const vd_cluster_body_tree_t *tree, uint32_t number, bool temporary,
                               zr_file_path_t *path);
// A new rope: the ".dat" path.
zr_rope_t *vd_cluster_body_tree_path_text(const vd_cluster_body_tree_t *tree, uint32_t number);
// Into an empty body; a missing body (and no ".tmp" to promote) reads as 0 bytes.
zr_errstack_t *vd_cluster_body_tree_read(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                         uint32_t number, vd_cluster_body_t *body);
// Bytes past the end of the body (or of a missing one) read as 0xFE.
zr_errstack_t *vd_cluster_body_tree_read_range(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                               uint32_t number, uint32_t offset, uint32_t length,
                                               void *buffer, uint32_t *bytes_read);
// Returns only when the body is on disk (file data synced; the directory synced when a new name
// came in). *adjustment: in, the change of the body's size on disk the caller expects (negative:
// the file is cut to the body); out, what is left to count.
zr_errstack_t *vd_cluster_body_tree_write(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                          uint32_t number, const vd_cluster_body_t *body,
                                          bool temporary, int64_t *adjustment);
zr_errstack_t *vd_cluster_body_tree_truncate(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                             uint32_t number, uint64_t size, int64_t disk_change);
zr_errstack_t *vd_cluster_body_tree_shrink(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                           uint32_t number);
zr_errstack_t *vd_cluster_body_tree_delete_temp(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                uint32_t number);
// Loose (strict false): a zero-length body with a full body's space reserved counts as absent.
zr_errstack_t *vd_cluster_body_tree_body_exists(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                uint32_t number, bool strict, bool *exists);
zr_errstack_t *vd_cluster_body_tree_preserve(vd_cluster_body_tree_t *tree,
                                             zr_quarantine_event_t *event, zr_log_t *log,
                                             uint32_t number);
zr_errstack_t *vd_cluster_body_tree_preallocate(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                uint32_t first, uint32_t count, uint64_t size);
zr_errstack_t *vd_cluster_body_tree_release_preallocated(vd_cluster_body_tree_t *tree,
                                                         zr_log_t *log, uint32_t number);
// A new array of 4-byte cluster numbers.
zr_array_t *vd_cluster_body_tree_get_preallocated(vd_cluster_body_tree_t *tree);
zr_errstack_t *vd_cluster_body_tree_flush(vd_cluster_body_tree_t *tree, zr_log_t *log);
