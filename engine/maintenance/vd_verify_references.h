// Blocklet reference-count verification: the counts every cluster should hold are summed from
// the BLOBs' blocklet lists on "calc_refs_%I32u" threads, then set in the clusters on
// "update_refs_%I32u" threads, in passes of as many clusters as ReferenceCountVerifyCacheSize
// holds; blocklets no BLOB uses become orphans and their clusters are compacted.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_thread.h"

#include <cstdint>
#include <vector>

struct vd_blob_blocklet_t;
struct vd_cluster_iterator_t;
struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_vollerand_t;

// One key's count in a cluster's slot; count 0 is a free entry and ends the list.
struct vd_verify_reference_t {
    uint64_t key;
    uint32_t count;
};

// With numbers (u32, not changed): sorted, checked against 0 and the highest cluster (code 8
// before anything changes), then walked; without, every number up to the highest.
zr_errstack_t *vd_verify_references_of_clusters(vd_vollerand_t *pool, zr_log_t *log,
                                                vd_cluster_view_t *view, bool no_compaction,
                                                zr_observe_t *progress_parent,
                                                const zr_array_t *clusters);
zr_errstack_t *vd_verify_references_run(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_cluster_iterator_t *iterator,
                                        bool no_compaction, zr_observe_t *progress_parent);
uint32_t vd_verify_references_clusters_per_pass(vd_vollerand_t *pool);
// 1 when recorded (or references 0), 0 when every entry holds another key.
int vd_verify_references_accumulate(vd_vollerand_t *pool, const vd_blob_blocklet_t *blocklet,
                                    std::vector<vd_verify_reference_t> &entries,
                                    uint32_t references);
// Sets the cluster's counts from the slot's entries and checks it in (or compacts it). Without
// lower, a count is only raised and no orphan is made: the entries may miss references. With
// rebuilt, the blocklets of a rebuilt header that no entry names are left as they are and their
// hashes added there: each may be an orphan or a copy whose flag the rebuild could not know.
zr_errstack_t *
vd_verify_references_fix_cluster(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                 vd_cluster_t *cluster, bool no_compaction, bool overflow,
                                 bool lower, const std::vector<vd_verify_reference_t> &entries,
                                 std::vector<std::vector<uint8_t>> *rebuilt = nullptr);

// How the pass starts its threads (the engine's wrapper; NULL puts it back), for tests.
using vd_verify_references_thread_create_t = zr_errstack_t *(*)(zr_log_t *log,
                                                                zr_thread_body_t body,
                                                                void *argument, const char *name,
                                                                zr_thread_t **thread);
void vd_verify_references_set_thread_create(vd_verify_references_thread_create_t create);
