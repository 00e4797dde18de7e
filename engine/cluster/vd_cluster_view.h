// Cluster views: one engine transaction's window on the pool's cluster cache. Clusters are
// checked out and in through it, it finds the fill cluster a new blocklet goes into among the
// cluster numbers the allocator lent the transaction, and its commit writes exactly the
// clusters the transaction modified and then records them as written in the session journal.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/pool/vd_memory_report.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

struct vd_blob_budget_t;
struct vd_cluster_cache_t;
struct vd_cluster_context_t;
struct vd_settings_t;
struct vd_statistics_t;
struct vd_states_t;
struct vd_session_journal_t;

inline constexpr uint32_t VD_CLUSTER_VIEW_HEAD = 0x822D442B;
inline constexpr uint32_t VD_CLUSTER_VIEW_TAIL = 0xC503E396;
inline constexpr uint32_t VD_CLUSTER_VIEW_HEAD_DEAD = 0x7DD2BBD4;
inline constexpr uint32_t VD_CLUSTER_VIEW_TAIL_DEAD = 0x3AFC1C69;
inline constexpr int32_t VD_CLUSTER_VIEW_LOCK_RANK = 19;
inline constexpr uint32_t VD_CLUSTER_VIEW_MIN_MODIFIED = 1000;

// The outcome of trying one candidate fill cluster.
inline constexpr uint32_t VD_FILL_SUCCESS = 0;   // it can take the blocklet; complete
inline constexpr uint32_t VD_FILL_MATCH = 1;     // it holds the blocklet already; complete
inline constexpr uint32_t VD_FILL_NOT_THIN = 2;  // no more room (or corrupt): released
inline constexpr uint32_t VD_FILL_COLLISION = 3; // another blocklet has the key: skipped
inline constexpr uint32_t VD_FILL_ERROR = 4;

struct vd_cluster_view_t {
    uint32_t head_guard;
    vd_cluster_cache_t *cache; // not owned; NULL for a pool without clusters
    vd_statistics_t *statistics;
    vd_session_journal_t *journal; // not owned
    uint32_t modified_capacity;
    zr_mutex_t *mutex;
    zr_hash_table_t *modified; // cluster numbers checked in modified, not yet committed
    uint32_t batch_size;
    zr_array_t *allocated; // u32 numbers lent by the allocator, open in the session journal
    uint32_t fill_cluster; // 0 for none
    bool is_modified;
    bool store_compact;
    uint32_t tail_guard;
};

void vd_cluster_view_check(const vd_cluster_view_t *view);
zr_errstack_t *vd_cluster_view_create(vd_cluster_view_t **view, zr_log_t *log,
                                      vd_cluster_cache_t *cache, const vd_settings_t *settings,
                                      vd_statistics_t *statistics, vd_states_t *states,
                                      vd_session_journal_t *journal);
// Asserts "Clusters are still allocated." while the view owns cluster numbers.
void vd_cluster_view_destroy(vd_cluster_view_t *view);

zr_errstack_t *vd_cluster_view_checkout(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                                        uint32_t flags, vd_cluster_t **out);
zr_errstack_t *vd_cluster_view_checkout_with_budget(vd_cluster_view_t *view, zr_log_t *log,
                                                    vd_blob_budget_t *budget, uint32_t number,
                                                    uint32_t flags, vd_cluster_t **out);
// A modified cluster joins the set the commit writes.
zr_errstack_t *vd_cluster_view_checkin(vd_cluster_view_t *view, vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_view_complete(vd_cluster_view_t *view, zr_log_t *log,
                                        vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_view_read_blocklets(vd_cluster_view_t *view, zr_log_t *log,
                                              vd_cluster_t *cluster, uint64_t methods,
                                              vd_cluster_context_t *context,
                                              vd_cluster_blocklet_read_t *requests, uint32_t count);
zr_errstack_t *vd_cluster_view_verify_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                              vd_cluster_context_t *context, vd_cluster_t *cluster,
                                              uint32_t strength, bool *corrupt);
zr_errstack_t *vd_cluster_view_compact_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                               vd_cluster_t *cluster, uint64_t *freed);
zr_errstack_t *vd_cluster_view_delete_temp_body(vd_cluster_view_t *view, zr_log_t *log,
                                                uint32_t number);
uint32_t vd_cluster_view_find_cached_clusters(vd_cluster_view_t *view, const uint8_t *hash,
                                              zr_array_t *clusters);

// A cluster with room for the blocklet of this hash, checked out complete; with match wanted,
// one that holds it already is preferred (*matched then set).
zr_errstack_t *vd_cluster_view_get_fill_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                                const uint8_t *hash, bool match_wanted,
                                                vd_cluster_t **out, bool *matched);
// Gives one of the view's clusters back to the allocator, checked in, its close journaled.
zr_errstack_t *vd_cluster_view_release_fill_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                                    vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_view_release_allocated(vd_cluster_view_t *view, zr_log_t *log);
// Writes the modified clusters, then records them as written in the session journal.
zr_errstack_t *vd_cluster_view_commit(vd_cluster_view_t *view, zr_log_t *log);

uint32_t vd_cluster_view_get_cluster_count(vd_cluster_view_t *view, zr_log_t *log);
uint32_t vd_cluster_view_get_highest_cluster_number(vd_cluster_view_t *view, zr_log_t *log);
vd_cluster_cache_t *vd_cluster_view_get_cluster_cache(const vd_cluster_view_t *view);
void vd_cluster_view_get_statistics(vd_cluster_view_t *view, vd_memory_report_t *report);
uint32_t vd_cluster_view_get_cache_counts(vd_cluster_view_t *view, uint32_t *pool_clusters,
                                          bool *index_full);
uint64_t vd_cluster_view_get_index_entry_count(vd_cluster_view_t *view);
zr_errstack_t *vd_cluster_view_test_table_flags(vd_cluster_view_t *view, zr_log_t *log,
                                                uint32_t number, uint8_t flags, uint32_t mode,
                                                uint32_t *result);
// 0xFFFFFFFF when the cluster has no entry; 0 when the header log cannot be had.
zr_errstack_t *vd_cluster_view_get_header_log_offset(vd_cluster_view_t *view, zr_log_t *log,
                                                     uint32_t number, uint64_t *offset);
zr_errstack_t *vd_cluster_view_get_metadata_size(vd_cluster_view_t *view, zr_log_t *log,
                                                 uint64_t *size);
// Makes the cluster table's flags of the cluster equal its header's.
zr_errstack_t *vd_cluster_view_correct_table_flags(vd_cluster_view_t *view, vd_cluster_t *cluster,
                                                   zr_log_t *log);
zr_errstack_t *vd_cluster_view_start_cache(vd_cluster_view_t *view, zr_log_t *log);
