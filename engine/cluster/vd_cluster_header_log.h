// The cluster header log: every write of a cluster header appended at the tail of a circular log
// of fixed-size entries ("cluster_headers"), with the index of each cluster's newest entry, the
// read-ahead that copies old live entries forward before the tail reaches them, recovery at open
// and the reads of single headers.
#pragma once

#include "engine/cluster/vd_cluster_header_index.h"
#include "engine/cluster/vd_cluster_header_log_format.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_quarantine.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_thread.h"
#include "utility/storage/zr_buffered_disk_array.h"
#include "utility/storage/zr_disk_array.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

struct vd_cluster_blocklets_t;
struct vd_cluster_body_tree_t;
struct vd_cluster_cache_t;
struct vd_cluster_pool_t;
struct vd_cluster_t;

// "No offset": a cluster without an entry, or no live entry at all.
inline constexpr uint64_t VD_CLUSTER_HEADER_LOG_NO_OFFSET = 0xFFFFFFFF;
// Header reads of one cluster each that may run at once on one log.
inline constexpr uint32_t VD_CLUSTER_HEADER_LOG_READING_SLOTS = 16;

// What the read-ahead needs of the cluster cache to build move entries from memory instead of
// reading them.
struct vd_cluster_header_log_cache_ops_t {
    // The cluster when it is cached, checked out without waiting and without loading it; NULL
    // when it is not cached or another caller holds it. The caller holds its key until checkin.
    vd_cluster_t *(*checkout)(vd_cluster_cache_t *cache, zr_log_t *log, uint32_t number);
    // Nonzero while a cluster I/O queue entry other than a read holds the cluster.
    uint32_t (*queue_holds)(vd_cluster_cache_t *cache, uint32_t number);
    void (*checkin)(vd_cluster_cache_t *cache, zr_log_t *log, vd_cluster_t *cluster);
};

// One read of consecutive entries held by the read-ahead.
struct vd_cluster_header_log_buffered_t {
    uint8_t *buffer;
    uint64_t size;  // bytes
    uint64_t first; // log offset of the first entry
    uint32_t count;
    uint32_t taken; // how far the last take came
    // The tail and the count of entries written when the read began: an offset the tail has
    // written since holds a newer entry than the buffered one, which must then never be moved.
    uint64_t tail_at_read;
    uint64_t written_at_read;
};

struct vd_cluster_header_log_read_ahead_t {
    vd_cluster_cache_t *cache;
    const vd_cluster_header_log_cache_ops_t *ops;
    windows_condition_t *wake; // the thread sleeps on it
    zr_thread_t *thread;
    uint32_t idle;
    uint32_t stop;
    uint32_t started;
    zr_log_t *log;
    uint64_t bytes_buffered;
    uint64_t capacity; // bytes
    uint64_t minimum_read;
    uint32_t entry_size;
    std::vector<vd_cluster_header_log_buffered_t> *reads;
    uint64_t read_position;
    uint64_t last_tail; // the tail at the last read
    zr_errstack_t *pending_error;
    // Tests: the thread reads only when the critical-space handler asks.
    uint32_t critical_only;
    uint32_t critical_request;
};

struct vd_cluster_header_log_t {
    uint32_t head_guard;
    vd_cluster_body_tree_t *bodies;
    vd_cluster_pool_t *pool;
    const vd_settings_t *settings;
    vd_states_t *states;
    vd_statistics_t *stats;
    uint32_t analysis; // no body files
    zr_mutex_t *mutex;
    windows_condition_t *condition;
    std::unordered_set<uint32_t> *busy; // clusters being read or written
    // A node of the set kept from a one-cluster release for the next one-cluster claim, which
    // then allocates nothing.
    std::unordered_set<uint32_t>::node_type *spare_busy;
    // A header read holds one of these slots (its cluster's number; 0 when free) in place of a
    // busy claim, while it reads, checks and loads without the mutex: taken under the mutex
    // once no claim holds the cluster, given back without it. A claim waits until no slot
    // holds a cluster it claimed. Each slot has the blocklet table its reads examine entries
    // in, made on its first read.
    std::atomic<uint32_t> reading[VD_CLUSTER_HEADER_LOG_READING_SLOTS];
    vd_cluster_blocklets_t *reading_tables[VD_CLUSTER_HEADER_LOG_READING_SLOTS];
    // Threads waiting on the condition for a claim or a slot: whoever frees one wakes them,
    // and only then.
    std::atomic<uint32_t> waiting;
    uint32_t append_active;
    vd_cluster_header_log_read_ahead_t read_ahead;
    vd_cluster_header_index_t *index;
    uint32_t entry_size;
    uint64_t log_count;
    zr_disk_array_t *file;
    zr_buffered_disk_array_t *buffered;
    uint64_t low;      // entries
    uint64_t critical; // entries
    uint64_t max_gap;  // entries
    uint64_t tail;
    uint64_t cached_head;
    // The head as of the last sync of the log files; nothing past it is overwritten before the
    // entries written since are on disk. Unset before the first sync and while no cluster lives.
    uint64_t guard;
    uint32_t guard_set;
    uint64_t next_time_stamp;
    uint64_t entries_written; // since open: tells the read-ahead what was written meanwhile
    uint32_t roll_over_dump;
    std::string *dump_directory;
    // Per cluster number: the seal (the CRC-32C of each half; 0 when none) of the entry bytes a
    // read of the cluster last found sound. A read of those same bytes again takes their
    // digests as checked and keeps the table's checks; any other bytes (a newer entry of the
    // cluster, which differs at least in its offset and time stamp, or a changed byte) are
    // checked in full.
    std::vector<uint64_t> *verified;
    // The size of the blocklet table's records.
    uint32_t table_record_size;
    uint32_t tail_guard;
};

void vd_cluster_header_log_check(const vd_cluster_header_log_t *chl, uint32_t strength);

// Life cycle. A failed open closes what it made; *out is NULL then.
zr_errstack_t *vd_cluster_header_log_open(vd_cluster_body_tree_t *bodies, vd_cluster_pool_t *pool,
                                          zr_log_t *log, const vd_settings_t *settings,
                                          vd_states_t *states, vd_statistics_t *stats,
                                          const zr_rope_t *pool_directory,
                                          vd_cluster_header_log_t **out);
zr_errstack_t *vd_cluster_header_log_destroy(vd_cluster_header_log_t *chl, zr_log_t *log);
zr_errstack_t *vd_cluster_header_log_create_files(vd_statistics_t *stats,
                                                  const vd_settings_t *settings,
                                                  vd_states_t *states, zr_log_t *log,
                                                  const zr_rope_t *pool_directory);
// Code 7 unless the pool's headers have the one format this build reads.
zr_errstack_t *vd_cluster_header_log_check_version(const vd_settings_t *settings);

// Appends the items' entries (kinds are set here); nothing is done for 0 items. Appends are not
// re-entrant: one caller at a time.
zr_errstack_t *vd_cluster_header_log_append(vd_cluster_header_log_t *chl, zr_log_t *log,
                                            vd_cluster_header_log_item_t *items, uint32_t count);
// A new E-byte entry carrying the cluster's serialised header; the caller frees it (zr_mem_free).
uint8_t *vd_cluster_header_log_make_entry(vd_cluster_header_log_t *chl, vd_cluster_t *cluster);
// Syncs the log files (and the index when asked).
zr_errstack_t *vd_cluster_header_log_flush(vd_cluster_header_log_t *chl, zr_log_t *log,
                                           bool sync_index);

// Reads. A cluster object of the pool: loaded, rebuilt from its body, or empty when neither an
// entry nor a body exists.
zr_errstack_t *vd_cluster_header_log_read_cluster(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                  uint32_t number, vd_cluster_t **out);
vd_cluster_t *vd_cluster_header_log_entry_to_cluster(vd_cluster_header_log_t *chl, uint32_t number,
                                                     const uint8_t *entry);
zr_errstack_t *vd_cluster_header_log_quarantine_entry(vd_cluster_header_log_t *chl,
                                                      zr_quarantine_event_t *event, zr_log_t *log,
                                                      uint32_t number);

// Accessors.
uint64_t vd_cluster_header_log_get_cluster_count(vd_cluster_header_log_t *chl);
uint32_t vd_cluster_header_log_get_highest_cluster(vd_cluster_header_log_t *chl);
// The offset of the cluster's newest entry, or VD_CLUSTER_HEADER_LOG_NO_OFFSET.
uint64_t vd_cluster_header_log_get_offset(vd_cluster_header_log_t *chl, uint32_t number);
uint64_t vd_cluster_header_log_get_disk_size(vd_cluster_header_log_t *chl);
// A new rope: the file that holds the cluster's newest entry, *position the byte there; NULL when
// the cluster has no entry.
zr_rope_t *vd_cluster_header_log_get_entry_location(vd_cluster_header_log_t *chl, uint32_t number,
                                                    uint64_t *position);
// Bytes held by the read-ahead and memory of the index's maps.
void vd_cluster_header_log_get_statistics(vd_cluster_header_log_t *chl, uint64_t *read_ahead_bytes,
                                          uint64_t *index_bytes);
// Sets (or, with NULL, clears) the cluster cache the read-ahead takes entries from, once the
// read-ahead is idle.
void vd_cluster_header_log_set_cluster_cache(vd_cluster_header_log_t *chl,
                                             vd_cluster_cache_t *cache,
                                             const vd_cluster_header_log_cache_ops_t *ops);
void vd_cluster_header_log_clear_cluster_cache(vd_cluster_header_log_t *chl);
// The oldest live offset (refreshing the cached one), VD_CLUSTER_HEADER_LOG_NO_OFFSET when no
// cluster lives. Mutex held.
uint64_t vd_cluster_header_log_get_head(vd_cluster_header_log_t *chl);
