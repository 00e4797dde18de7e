// Index verification: every cycle against the index tree, every blocklet that should be indexed
// given an entry (cluster header links), every entry checked against the cluster it names
// (index entry links), and an empty index refilled from the clusters. One cycle lock and at most
// one cluster check-out are held at a time; a cycle is waited for only with no cluster held.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>
#include <vector>

struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_cycle_lock_t;
struct vd_cycle_t;
struct vd_index_entry_t;
struct vd_index_t;
struct vd_transaction_t;
struct vd_vollerand_t;

zr_errstack_t *vd_verify_index_fast(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                    zr_observe_t *progress_parent);
// The fast check, then the header links check unless the index is not expected to be complete.
zr_errstack_t *vd_verify_index_references(vd_transaction_t *transaction, zr_log_t *log);
// An interrupted check (code 10017) records the cluster it reached; the next one skips the
// clusters its walk meets before that one.
zr_errstack_t *vd_verify_cluster_header_links(vd_vollerand_t *pool, zr_log_t *log,
                                              vd_cluster_view_t *view,
                                              zr_observe_t *progress_parent);
// Every key of the cluster that the index does not lead back to it is inserted; *added tells.
zr_errstack_t *vd_verify_cluster_index_links(vd_vollerand_t *pool, zr_log_t *log,
                                             vd_cluster_view_t *view, uint32_t number, bool *added);
// The hashes (the pool's hash length each) of the blocklets that should be indexed. With
// recompute, or for a reconstructed blocklet, the not-indexed flag is worked out again first.
std::vector<std::vector<uint8_t>>
vd_verify_collect_index_keys(vd_vollerand_t *pool, vd_cluster_t *cluster, bool recompute);
// Locks the hash's cycle: without waiting while *held is a cluster, else after checking it in
// (*held NULL then).
zr_errstack_t *vd_verify_lock_cycle_for_hash(vd_index_t *index, zr_log_t *log,
                                             vd_cluster_view_t *view, vd_cluster_t **held,
                                             const uint8_t *hash, vd_cycle_lock_t *lock);
zr_errstack_t *vd_verify_index_entry_links(vd_vollerand_t *pool, zr_log_t *log,
                                           vd_cluster_view_t *view, zr_observe_t *progress_parent);
zr_errstack_t *vd_verify_cycle_links(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                     vd_cycle_lock_t *lock, vd_cycle_t *cycle);
// Clears the entry (and sets *bad) when it names a cluster above the highest or one that does
// not hold its key.
zr_errstack_t *vd_verify_index_entry(zr_log_t *log, vd_cluster_view_t *view, uint32_t highest,
                                     vd_index_entry_t *entry, bool *bad);
// Code 7 when the index holds any entry.
zr_errstack_t *vd_verify_repopulate_index(vd_vollerand_t *pool, zr_log_t *log,
                                          vd_cluster_view_t *view, zr_observe_t *progress_parent);
zr_errstack_t *vd_verify_repopulate_cluster(vd_vollerand_t *pool, zr_log_t *log,
                                            vd_cluster_view_t *view, uint32_t number);
