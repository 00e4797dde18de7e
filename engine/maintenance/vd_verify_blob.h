// BLOB verification: every blocklet of every instance of a BLOB tag is looked up in its cluster,
// the instance's "Possibly Corrupt" flag follows what was found, and instances an interrupted
// delete left without references are removed. Blocklets are taken in windows sorted by where
// their clusters' headers lie in the header log, so each cluster of a window is checked out once.
#pragma once

#include "engine/blob/vd_blob_lock.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>
#include <vector>

struct vd_blob_t;
struct vd_blob_tree_iterator_t;
struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_statistics_t;
struct vd_vollerand_t;

// One blocklet of a window: sorted by log offset, then cluster number, then key.
struct vd_verify_blob_location_t {
    uint64_t key; // the blocklet's hash prefix
    uint32_t cluster;
    uint64_t log_offset; // of the cluster's newest header; the header log's "none" when it has none
    uint64_t index;      // the blocklet's number in the BLOB
};

// Code 6 results (corrupt) and code 5 (not found) are findings, not failures: the callers count
// them. Every other error ends the BLOB and the pass.

// Checks every tag the iterator visits. *status becomes 1 when a tag was found corrupt. Lock
// type Write, or Delete, which also removes the instances left without references. Without
// fast, an analysis pool is refused.
zr_errstack_t *vd_verify_blob_lists(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                    vd_blob_tree_iterator_t *iterator,
                                    vd_blob_lock_type_t lock_type, vd_statistics_t *statistics,
                                    zr_observe_t *progress_parent, uint32_t *status, bool fast);
// All instances of one tag: none when one sound instance exists, code 6 when every checked one
// is corrupt, code 5 when the tag has no instance with references.
zr_errstack_t *vd_verify_blob_tag(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                  const uint8_t *tag, vd_blob_lock_type_t lock_type,
                                  vd_statistics_t *statistics, bool fast, bool blocklet_checking);
// One open instance; sets or clears its "Possibly Corrupt" flag (fast mode only ever sets it)
// and saves the BLOB when the flag changed.
zr_errstack_t *vd_verify_blob_blocklets(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_statistics_t *statistics,
                                        vd_blob_t *blob, bool fast, bool blocklet_checking);

// The parts, for the other verify passes.
uint32_t vd_verify_blob_window_size(uint64_t blocklet_count, int64_t buffer_size);
void vd_verify_sort_locations(std::vector<vd_verify_blob_location_t> *locations);
// Drops a location whose cluster and key equal those of the one before it; asserts sort order.
void vd_verify_unique_locations(std::vector<vd_verify_blob_location_t> *locations);
zr_errstack_t *vd_verify_location_window(zr_log_t *log, vd_cluster_view_t *view,
                                         bool blocklet_checking, bool fast,
                                         const std::vector<vd_verify_blob_location_t> &locations);
zr_errstack_t *vd_verify_blocklet_in_cluster(const vd_cluster_t *cluster,
                                             const vd_verify_blob_location_t &location);
// The result to keep of two: a corrupt or not-found first gives way to an unrelated second;
// otherwise the first stays. The other is destroyed.
zr_errstack_t *vd_verify_merge_results(zr_errstack_t *first, zr_errstack_t *second);
zr_errstack_t *vd_verify_remove_deleted_blob(vd_vollerand_t *pool, zr_log_t *log, vd_blob_t *blob,
                                             vd_blob_lock_type_t lock_type);
