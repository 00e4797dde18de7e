// The cluster cache of an open pool: the only way to a cluster. It owns the cluster store's parts
// (table, body tree, header log, creator, pool, I/O queue, preallocator, allocator, cache index),
// starts them at its first use, keeps a header cache and a body cache in front of them under a
// body budget, lends clusters out one caller at a time (check-out and check-in), writes modified
// clusters back through the queue, and reads blocklets of clusters whose body is not in memory.
#pragma once

#include "engine/cluster/vd_blocklet_cache.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/pool/vd_memory_report.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_budget_t;
struct vd_cluster_allocator_t;
struct vd_cluster_body_tree_t;
struct vd_cluster_cache_index_t;
struct vd_cluster_context_t;
struct vd_cluster_creator_t;
struct vd_cluster_header_log_t;
struct vd_cluster_pool_t;
struct vd_cluster_preallocator_t;
struct vd_cluster_queue_t;
struct vd_cluster_table_t;
struct vd_cluster_cache_upgrade_t;
struct vd_integrity_t;
struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct windows_condition_t;
struct zr_cache_t;
struct zr_mutex_space_t;
struct zr_mutex_t;
struct zr_quarantine_t;
struct zr_rope_t;

// Check-out flags.
inline constexpr uint32_t VD_CLUSTER_CACHE_COMPLETE = 0x01;    // with its whole body
inline constexpr uint32_t VD_CLUSTER_CACHE_CACHED_ONLY = 0x02; // none unless cached
inline constexpr uint32_t VD_CLUSTER_CACHE_PEEK = 0x04;        // the ageing order stays
inline constexpr uint32_t VD_CLUSTER_CACHE_REFERENCED = 0x08;  // index only referenced blocklets
inline constexpr uint32_t VD_CLUSTER_CACHE_RELOAD = 0x10;      // drop a cached copy first
inline constexpr uint32_t VD_CLUSTER_CACHE_TRY = 0x20;         // none when held elsewhere

struct vd_cluster_cache_entry_t {
    vd_cluster_t *cluster;
    // The cluster's number, fixed for the entry's life. Walks over the cache read it here, not
    // from the cluster: a cluster lent out may have its header replaced by its holder meanwhile.
    uint32_t number;
    vd_blocklet_cache_t *blocklets; // never for a complete cluster
    uint8_t table_flags;            // as last told to the cluster table and the allocator
    uint8_t is_new;                 // created by this check-out, not yet checked in
    uint32_t blocklet_count;        // at the last check-in
    uint32_t corrupt_count;
};

struct vd_cluster_cache_t {
    uint32_t head_guard;
    zr_mutex_t *mutex;
    uint32_t started;
    windows_condition_t *released; // a check-out key was given back
    zr_mutex_space_t *keys;        // holding cluster n's key is holding it checked out
    vd_cluster_table_t *table;
    vd_cluster_body_tree_t *tree;
    vd_cluster_header_log_t *header_log;
    vd_cluster_creator_t *creator;
    vd_cluster_pool_t *pool;
    vd_cluster_queue_t *queue;
    vd_cluster_preallocator_t *preallocator;
    zr_quarantine_t *quarantine;
    vd_settings_t *settings;
    vd_states_t *states;
    vd_statistics_t *stats;
    vd_integrity_t *integrity;
    uint64_t body_in_use;
    uint64_t body_budget;
    uint32_t header_capacity;
    uint32_t body_size;
    uint32_t transfer_size;
    uint32_t max_gap;
    zr_cache_t *headers; // number -> vd_cluster_cache_entry_t
    zr_cache_t *bodies;  // numbers of the clusters holding body bytes
    // The buffer of the last body let go, kept for the next one (within the body budget).
    vd_cluster_body_t *spare;
    vd_cluster_cache_index_t *index;
    vd_cluster_allocator_t *allocator;
    // Present while the deleted-bytes or deleted-clusters statistics are being recounted.
    vd_cluster_cache_upgrade_t *upgrade;
    zr_rope_t *pool_directory;
    zr_log_t *log;
    // How long a blocking body reservation waits while every body in memory stays in use.
    uint64_t reservation_limit_ms;
    uint32_t tail_guard;
};

void vd_cluster_cache_check(const vd_cluster_cache_t *cache);
zr_errstack_t *vd_cluster_cache_create(zr_log_t *log, vd_statistics_t *stats, vd_states_t *states,
                                       const zr_rope_t *pool_directory, vd_settings_t *settings,
                                       vd_integrity_t *integrity, zr_quarantine_t *quarantine,
                                       bool start_now, vd_cluster_cache_t **out);
zr_errstack_t *vd_cluster_cache_start(vd_cluster_cache_t *cache, zr_log_t *log);
inline zr_errstack_t *vd_cluster_cache_ensure_started(vd_cluster_cache_t *cache, zr_log_t *log) {
    return vd_cluster_cache_start(cache, log);
}
bool vd_cluster_cache_is_started(const vd_cluster_cache_t *cache);
uint32_t vd_cluster_cache_header_cache_size(const vd_settings_t *settings, vd_states_t *states);
uint32_t vd_cluster_cache_body_cache_capacity(const vd_settings_t *settings);
bool vd_cluster_cache_compaction_setting_changed(const vd_settings_t *settings,
                                                 vd_states_t *states);

// Check-out and check-in. A check-out answers no cluster and no error when flag TRY finds it
// held, flag CACHED_ONLY finds it not cached, or the budget refuses a header read.
zr_errstack_t *vd_cluster_cache_checkout(vd_cluster_cache_t *cache, zr_log_t *log,
                                         vd_blob_budget_t *budget, uint32_t number, uint32_t flags,
                                         vd_cluster_t **out);
zr_errstack_t *vd_cluster_cache_checkout_no_budget(vd_cluster_cache_t *cache, zr_log_t *log,
                                                   uint32_t number, uint32_t flags,
                                                   vd_cluster_t **out);
// The cluster is checked in whatever the answer.
zr_errstack_t *vd_cluster_cache_checkin(vd_cluster_cache_t *cache, vd_cluster_t *cluster);
bool vd_cluster_cache_is_cluster_idle(vd_cluster_cache_t *cache, uint32_t number);

// A checked-out cluster's whole body in memory, or out of it again.
zr_errstack_t *vd_cluster_cache_complete(vd_cluster_cache_t *cache, zr_log_t *log,
                                         vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_cache_make_incomplete(vd_cluster_cache_t *cache, vd_cluster_t *cluster,
                                                zr_log_t *log);
zr_errstack_t *vd_cluster_cache_read_blocklets(vd_cluster_cache_t *cache, zr_log_t *log,
                                               vd_cluster_t *cluster, uint64_t methods,
                                               vd_cluster_context_t *context,
                                               vd_cluster_blocklet_read_t *requests,
                                               uint32_t count);

// Checks the cluster's body and, when it is damaged, rebuilds its header; a damaged cluster is no
// error (*corrupt tells). A sound one is marked checked for the integrity tracker.
zr_errstack_t *vd_cluster_cache_verify_cluster(vd_cluster_cache_t *cache, zr_log_t *log,
                                               vd_cluster_context_t *context, vd_cluster_t *cluster,
                                               uint32_t strength, bool *corrupt);

// Write-back. A list returns once its clusters' bodies and headers are on disk.
zr_errstack_t *vd_cluster_cache_write_clusters(vd_cluster_cache_t *cache, zr_log_t *log,
                                               const zr_array_t *numbers);
zr_errstack_t *vd_cluster_cache_flush(vd_cluster_cache_t *cache, zr_log_t *log);
zr_errstack_t *vd_cluster_cache_drop_clean(vd_cluster_cache_t *cache, zr_log_t *log,
                                           bool *evicted = nullptr);
zr_errstack_t *vd_cluster_cache_flush_all(vd_cluster_cache_t *cache, zr_log_t *log);
// Flushes and drops every cached cluster at close, destroys the parts and frees the record.
zr_errstack_t *vd_cluster_cache_empty(vd_cluster_cache_t *cache, zr_log_t *log);
// Resizes the caches after a settings change.
zr_errstack_t *vd_cluster_cache_resize(vd_cluster_cache_t *cache, zr_log_t *log);
zr_errstack_t *vd_cluster_cache_wait_queue_idle(vd_cluster_cache_t *cache, zr_log_t *log);
bool vd_cluster_cache_wait_queue_progress(vd_cluster_cache_t *cache);
// Takes the unreferenced blocklets out of a checked-out cluster that is flagged for it:
// truncation when they all lie at the end, else compaction of the body; *freed the bytes freed.
zr_errstack_t *vd_cluster_cache_compact_cluster(vd_cluster_cache_t *cache, zr_log_t *log,
                                                vd_cluster_t *cluster, uint64_t *freed);
zr_errstack_t *vd_cluster_cache_delete_temp_body(vd_cluster_cache_t *cache, zr_log_t *log,
                                                 uint32_t number);
// Appends the numbers of cached clusters that may hold the hash; answers how many.
uint32_t vd_cluster_cache_find_cached_clusters(vd_cluster_cache_t *cache, const uint8_t *hash,
                                               zr_array_t *clusters);
uint64_t vd_cluster_cache_get_index_entry_count(vd_cluster_cache_t *cache);
uint32_t vd_cluster_cache_get_counts(vd_cluster_cache_t *cache, uint32_t *pool_clusters,
                                     bool *index_full);
void vd_cluster_cache_get_statistics(vd_cluster_cache_t *cache, vd_memory_report_t *report);
// The pool's memory pressure: 1 when a clean cluster could be dropped.
int vd_cluster_cache_release_memory(vd_cluster_cache_t *cache);
// The verify that recounted the statistics ends each recount; once both have ended the cache
// no longer counts clusters at check-out.
void vd_cluster_cache_end_deleted_bytes_upgrade(vd_cluster_cache_t *cache);
void vd_cluster_cache_end_deleted_clusters_upgrade(vd_cluster_cache_t *cache);

// The parts, the cache started first.
vd_cluster_table_t *vd_cluster_cache_get_cluster_table(vd_cluster_cache_t *cache, zr_log_t *log);
zr_errstack_t *vd_cluster_cache_get_header_log(vd_cluster_cache_t *cache, zr_log_t *log,
                                               vd_cluster_header_log_t **out);
zr_errstack_t *vd_cluster_cache_get_body_tree(vd_cluster_cache_t *cache, zr_log_t *log,
                                              vd_cluster_body_tree_t **out);
zr_errstack_t *vd_cluster_cache_get_allocator(vd_cluster_cache_t *cache, zr_log_t *log,
                                              vd_cluster_allocator_t **out);
uint32_t vd_cluster_cache_get_cluster_count(vd_cluster_cache_t *cache, zr_log_t *log);
uint32_t vd_cluster_cache_get_highest_cluster_number(vd_cluster_cache_t *cache, zr_log_t *log);
