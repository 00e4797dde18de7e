// The bounded queue through which the cluster cache writes and reads cluster bodies and headers:
// background threads "clu_queue_bg" perform writes, reads of data still queued are answered from
// it, writes of one cluster merge, header writes batch into one log append, and a failed write
// stays queued in error until it is retried.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log_format.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_link.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_thread.h"

#include <cstdint>

struct vd_cluster_header_log_t;

enum : uint32_t {
    VD_CLUSTER_QUEUE_BODY_READ = 0,
    VD_CLUSTER_QUEUE_HEADER_READ = 1,
    VD_CLUSTER_QUEUE_BODY_RANDOM = 2,
    VD_CLUSTER_QUEUE_BODY_TRUNCATE = 3,
    VD_CLUSTER_QUEUE_HEADER_WRITE = 4,
    VD_CLUSTER_QUEUE_BODY_WRITE = 5,
    VD_CLUSTER_QUEUE_BODY_SHRINK = 6,
    VD_CLUSTER_QUEUE_TEMP_DELETE = 7,
};

enum : uint32_t {
    VD_CLUSTER_QUEUE_READING = 0,
    VD_CLUSTER_QUEUE_PENDING = 1,
    VD_CLUSTER_QUEUE_ACTIVE = 2,
    VD_CLUSTER_QUEUE_ERROR = 3,
};

// Headers batched into one log append.
inline constexpr uint32_t VD_CLUSTER_QUEUE_HEADER_ITEMS = 1920;

// What the queue does with the header log: the log's own operations in a pool, others in tests.
// Entry buffers are made by make_entry and freed by free_entry.
struct vd_cluster_queue_header_io_t {
    zr_errstack_t *(*make_entry)(vd_cluster_header_log_t *header_log, zr_log_t *log,
                                 vd_cluster_t *cluster, uint8_t **entry);
    void (*free_entry)(uint8_t *entry);
    zr_errstack_t *(*append)(vd_cluster_header_log_t *header_log, zr_log_t *log,
                             vd_cluster_header_log_item_t *items, uint32_t count);
    // A new cluster object with the cluster's newest header.
    zr_errstack_t *(*read_cluster)(vd_cluster_header_log_t *header_log, zr_log_t *log,
                                   uint32_t number, vd_cluster_t **out);
    zr_errstack_t *(*entry_to_cluster)(vd_cluster_header_log_t *header_log, zr_log_t *log,
                                       uint32_t number, const uint8_t *entry, vd_cluster_t **out);
};

struct vd_cluster_queue_entry_t {
    zr_link_t link;
    uint32_t head_guard;
    uint32_t type;
    uint32_t state;
    zr_errstack_t *error; // in state error
    uint32_t first;
    uint32_t last;
    uint32_t count;  // clusters: above 1 only for batched header writes
    uint32_t size;   // counted against the queue's limit
    uint64_t queued; // monotonic milliseconds
    vd_cluster_body_t *body;
    vd_cluster_header_log_item_t *items; // header writes: room for the batch
    uint32_t new_size;
    int64_t disk_change;
    uint32_t shrink_after;
    uint32_t temporary;
    uint64_t attempt; // the queue's count of attempts when this entry's last one began
    uint32_t tail_guard;
};

struct vd_cluster_queue_t {
    uint32_t head_guard;
    vd_cluster_body_tree_t *tree;
    vd_cluster_header_log_t *header_log;
    const vd_cluster_queue_header_io_t *header_io;
    zr_log_t *log;
    vd_statistics_t *stats;
    zr_thread_t **threads;
    uint32_t thread_count;
    uint32_t started;
    uint32_t pending;
    uint32_t active;
    uint32_t all;
    uint32_t errors;
    uint32_t busy; // workers performing an entry
    uint32_t header_write_active;
    uint64_t attempts; // entries taken for I/O so far
    zr_mutex_t *mutex;
    windows_condition_t *progress;
    windows_condition_t *work;
    zr_link_t entries; // oldest first
    uint64_t queued_bytes;
    uint64_t limit;
    uint32_t transfer_size;
    uint32_t entry_size;
    uint32_t stop;
    // The directories of the names the body writes brought in, synced before the next header
    // write: one sync for the bodies of a whole list instead of one each.
    zr_dir_sync_batch_t *new_names;
    uint32_t tail_guard;
};

void vd_cluster_queue_check(const vd_cluster_queue_t *queue, uint32_t strength);
void vd_cluster_queue_entry_check(const vd_cluster_queue_entry_t *entry);
const char *vd_cluster_queue_type_name(uint32_t type);

zr_errstack_t *vd_cluster_queue_create(vd_cluster_queue_t **out, zr_log_t *log,
                                       vd_cluster_body_tree_t *tree,
                                       vd_cluster_header_log_t *header_log,
                                       const vd_cluster_queue_header_io_t *header_io,
                                       vd_statistics_t *stats, const vd_settings_t *settings,
                                       vd_states_t *states);
// Waits until nothing is pending or active, stops the workers and frees what is left. Entries
// still in error are logged and freed; the first one's error is returned.
zr_errstack_t *vd_cluster_queue_destroy(vd_cluster_queue_t *queue);

// A complete cluster's body, whose size is a multiple of the block transfer size; the queue owns
// it on success, the caller keeps it on failure. A body shared with the cache (its cluster stays
// complete) is only read by the queue.
zr_errstack_t *vd_cluster_queue_write_body(vd_cluster_queue_t *queue, zr_log_t *log,
                                           vd_cluster_t *cluster, vd_cluster_body_t *body,
                                           bool shrink_after, bool temporary);
zr_errstack_t *vd_cluster_queue_write_header(vd_cluster_queue_t *queue, vd_cluster_t *cluster);
// Cuts the body file to the cluster's body length.
zr_errstack_t *vd_cluster_queue_truncate_body(vd_cluster_queue_t *queue, vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_queue_shrink_body(vd_cluster_queue_t *queue, uint32_t number);
zr_errstack_t *vd_cluster_queue_delete_temp_body(vd_cluster_queue_t *queue, uint32_t number);

// Into an empty body.
zr_errstack_t *vd_cluster_queue_read_body(vd_cluster_queue_t *queue, zr_log_t *log,
                                          vd_cluster_t *cluster, vd_cluster_body_t *body);
// Bytes past the end of the body read as 0xFE; *bytes_read counts those that lie inside it.
zr_errstack_t *vd_cluster_queue_read_range(vd_cluster_queue_t *queue, zr_log_t *log,
                                           uint32_t number, uint32_t offset, uint32_t length,
                                           void *buffer, uint32_t *bytes_read);
zr_errstack_t *vd_cluster_queue_read_header(vd_cluster_queue_t *queue, zr_log_t *log,
                                            uint32_t number, vd_cluster_t **out);

// 1 when a write of the cluster is queued.
int vd_cluster_queue_holds(vd_cluster_queue_t *queue, uint32_t number);
// Until no write of the cluster is queued; entries in error are retried once, and the error of
// one that fails again is returned.
zr_errstack_t *vd_cluster_queue_wait_cluster(vd_cluster_queue_t *queue, uint32_t number);
// An array of 4-byte cluster numbers; stops at the first failure.
zr_errstack_t *vd_cluster_queue_wait_clusters(vd_cluster_queue_t *queue, const zr_array_t *numbers);
// Until no body write or truncate of the clusters is pending or under way; one that failed stays
// queued in error, and the header write queued after it gets its error.
void vd_cluster_queue_wait_bodies(vd_cluster_queue_t *queue, const uint32_t *numbers,
                                  uint32_t count);
// Retries every entry in error, waits until nothing is pending or active, and answers a copy of
// the first error left.
zr_errstack_t *vd_cluster_queue_wait_idle(vd_cluster_queue_t *queue);
// Polls for up to 10 seconds; 1 when the pending and active entries went down.
int vd_cluster_queue_wait_progress(vd_cluster_queue_t *queue);

vd_cluster_body_tree_t *vd_cluster_queue_get_body_tree(vd_cluster_queue_t *queue);
vd_cluster_header_log_t *vd_cluster_queue_get_header_log(vd_cluster_queue_t *queue);
uint64_t vd_cluster_queue_get_queued_bytes(vd_cluster_queue_t *queue);
