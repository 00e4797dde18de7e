// The blocklet index of an open pool: index_data.dat (one block per cycle), the index tree and its
// file, the index cache holding the cycles in their mode and the index disk cache; opening,
// loading with its repairs, saving and closing (vd_index.cpp), the operations under a cycle lock
// (vd_index_cycle.cpp) and resizing (vd_index_resize.cpp).
#pragma once

#include "engine/index/vd_cycle.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index_cache.h"
#include "engine/index/vd_index_disk_cache.h"
#include "engine/index/vd_index_tree.h"
#include "engine/index/vd_pattern_blocklet_matcher.h"
#include "engine/pool/vd_memory_report.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem_slab.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_random.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_INDEX_HEAD = 0xD45D5613;
inline constexpr uint32_t VD_INDEX_TAIL = 0xC4DD112F;
inline constexpr uint32_t VD_INDEX_HEAD_DEAD = 0x2BA2A9EC;
inline constexpr uint32_t VD_INDEX_TAIL_DEAD = 0x3B22EED0;
inline constexpr uint32_t VD_INDEX_BUCKET_FRAMES = 1500;
// Passes of a lock by key after which the tree's answers are logged as suspect.
inline constexpr uint32_t VD_INDEX_LOCK_PASSES = 10000;

struct vd_states_t;

// The free space of the file system holding a directory, as zr_filesystem_free_space answers it.
using vd_index_free_space_function_t = zr_errstack_t *(*)(const char *directory, uint64_t *bytes);

struct vd_index_t {
    uint32_t head_guard;
    zr_mutex_t *mutex; // "index object mutex": the tree and what derives from it
    zr_log_t *log;
    vd_statistics_t *stats;
    vd_states_t *states;
    const vd_settings_t *settings;
    zr_rope_t *directory; // ends with "/"
    zr_rope_t *data_name; // the data array's name ("%sindex_data")
    uint32_t mode;
    uint32_t loaded;
    zr_disk_array_t *array;
    zr_buffered_disk_array_t *buffered;
    vd_index_tree_t *tree;
    vd_index_cache_t *cache;
    vd_index_disk_cache_t *disk_cache;
    zr_random_t random; // under the index mutex
    zr_observe_t *progress_parent;
    uint32_t frequency_mask;
    uint8_t *slab_area; // the bucket frames
    zr_mem_slab_t *slab;
    zr_mutex_t *bucket_mutex;                  // "index object bucket mutex", taken alone
    uint32_t heap_buckets;                     // buffers out of the heap while the slab is empty
    uint32_t lock_warned;                      // the lock-pass line was logged
    vd_index_free_space_function_t free_space; // NULL: zr_filesystem_free_space
    uint32_t tail_guard;
};

// The record, no file opened yet. Mode 0..4.
zr_errstack_t *vd_index_open(zr_log_t *log, vd_statistics_t *stats, vd_states_t *states,
                             const char *directory, const vd_settings_t *settings, uint32_t mode,
                             vd_index_t **out);
// Opens the files, repairing or recreating what is missing or out of step, and applies the size
// settings. *recreated 1 when the data array was made anew.
zr_errstack_t *vd_index_load(vd_index_t *index, zr_log_t *log, uint64_t initial_size,
                             int load_cycles, zr_observe_t *parent, uint32_t *recreated);
zr_errstack_t *vd_index_create_data(vd_statistics_t *stats, zr_log_t *log,
                                    const vd_settings_t *settings, const char *directory,
                                    uint64_t size, int count_disk);
// Every held cycle written back, the data array synced, then the disk cache's records (when one
// is given) and the tree file.
zr_errstack_t *vd_index_save(vd_index_t *index, zr_log_t *log, vd_index_disk_cache_t *disk_cache,
                             int cancellable);
zr_errstack_t *vd_index_flush(vd_index_t *index, zr_log_t *log);
// Saves (when the files are open) and frees everything; no index: nothing.
zr_errstack_t *vd_index_close(vd_index_t *index, zr_log_t *log);
void vd_index_check(const vd_index_t *index);

uint32_t vd_index_get_mode(vd_index_t *index);
// The pool's name for the same; Hybrid, the default, without an index.
uint32_t vd_index_get_cache_mode(const vd_index_t *index);
uint64_t vd_index_get_mode_cycle_count(const vd_index_t *index, uint32_t mode);
uint32_t vd_index_get_cycle_count(vd_index_t *index);
uint64_t vd_index_get_bucket_count(vd_index_t *index);
uint64_t vd_index_get_entry_count(vd_index_t *index);
uint64_t vd_index_get_size(vd_index_t *index);
uint64_t vd_index_get_disk_size(vd_index_t *index);
int vd_index_is_at_max_size(vd_index_t *index);
int vd_index_is_exact(vd_index_t *index);
int vd_index_is_loaded(vd_index_t *index);
void vd_index_set_loaded(vd_index_t *index);
zr_errstack_t *vd_index_wait_loaded(vd_index_t *index, zr_log_t *log);
zr_errstack_t *vd_index_load_all_cycles(vd_index_t *index, zr_log_t *log);
// Non-zero when the index cache gave memory back; 0 without an index.
int vd_index_release_memory(vd_index_t *index);
int vd_index_skips_hash(vd_index_t *index, const uint8_t *hash);
void vd_index_get_memory_use(vd_index_t *index, vd_index_memory_use_t *use);
// The pool's memory report: the index's memory and the cycles it holds. Nothing without an
// index.
void vd_index_get_statistics(const vd_index_t *index, vd_memory_report_t *report);
vd_index_tree_t *vd_index_get_tree(vd_index_t *index);
// Fewer bucket frames than the default (never more); only while no lock holds a buffer.
void vd_index_limit_bucket_frames(vd_index_t *index, uint32_t frames);
// Where a reorder asks for the free space beside the index (NULL: the file system itself), for
// tests that need a nearly full file system.
void vd_index_set_free_space_function(vd_index_t *index, vd_index_free_space_function_t function);

// Cycle locks. The lock record starts zero-filled or cleared.
void vd_index_lock_cycle(vd_index_t *index, zr_log_t *log, const uint8_t *hash,
                         vd_cycle_lock_t *lock);
void vd_index_lock_cycle_key(vd_index_t *index, zr_log_t *log, uint64_t key, vd_cycle_lock_t *lock);
int vd_index_try_lock_cycle(vd_index_t *index, const uint8_t *hash, vd_cycle_lock_t *lock);
int vd_index_try_lock_cycle_key(vd_index_t *index, uint64_t key, vd_cycle_lock_t *lock);
void vd_index_lock_cycle_number(vd_index_t *index, uint32_t cycle, vd_cycle_lock_t *lock);
int vd_index_try_lock_cycle_number(vd_index_t *index, uint32_t cycle, vd_cycle_lock_t *lock);
void vd_index_unlock_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock);

// Lookups: *found 1 with *cluster, or 0.
zr_errstack_t *vd_index_lookup(vd_index_t *index, zr_log_t *log, vd_blob_budget_t *budget,
                               vd_cycle_lock_t *lock, const uint8_t *hash,
                               vd_index_match_function_t match, void *state, uint32_t *found,
                               uint32_t *cluster);
// *result 0 found, 1 not present, 2 undecided (needs a bucket read).
zr_errstack_t *vd_index_lookup_cached(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                      const uint8_t *hash, vd_index_match_function_t match,
                                      void *state, uint32_t *result, uint32_t *cluster);
zr_errstack_t *vd_index_lookup_disk(vd_index_t *index, zr_log_t *log, vd_blob_budget_t *budget,
                                    vd_cycle_lock_t *lock, const uint8_t *hash,
                                    vd_index_match_function_t match, void *state, uint32_t *found,
                                    uint32_t *cluster);
zr_errstack_t *vd_index_insert(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                               uint32_t cluster, const uint8_t *hash);
zr_errstack_t *vd_index_insert_after_lookup(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                            uint32_t cluster, const uint8_t *hash);
zr_errstack_t *vd_index_delete_entry(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                     const uint8_t *hash, uint32_t cluster);
zr_errstack_t *vd_index_delete_entry_key(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                         uint64_t key, uint32_t cluster);
// The lock's bucket buffer for Disk, Hybrid and Extended cycles (none for the others); NULL with
// *error when no memory is left for one.
vd_index_bucket_t *vd_index_get_bucket_buffer(vd_index_t *index, vd_cycle_lock_t *lock,
                                              zr_errstack_t **error);
zr_errstack_t *vd_index_checkout_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                       vd_cycle_t **cycle);
zr_errstack_t *vd_index_checkin_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                      vd_cycle_t *cycle);
zr_errstack_t *vd_index_verify_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                     uint32_t highest_cluster, int *fixed);
zr_errstack_t *vd_index_update_cycle_entry_count(vd_index_t *index, zr_log_t *log,
                                                 vd_cycle_lock_t *lock, vd_cycle_t *cycle);
zr_errstack_t *vd_index_load_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock);
// With the index mutex held and the cycle checked out.
zr_errstack_t *vd_index_split_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_cache_entry_t *entry,
                                    vd_cycle_t *cycle);

// Resizing, with the index to itself.
zr_errstack_t *vd_index_resize(vd_index_t *index, zr_log_t *log, uint64_t target);
zr_errstack_t *vd_index_unload_cycles(vd_index_t *index, zr_log_t *log);
zr_errstack_t *vd_index_merge_disk_cache(vd_index_t *index, zr_log_t *log);
zr_errstack_t *vd_index_grow(vd_index_t *index, zr_log_t *log, uint64_t size, uint64_t target);
zr_errstack_t *vd_index_shrink(vd_index_t *index, zr_log_t *log, uint64_t size, uint64_t target);
zr_errstack_t *vd_index_order(vd_index_t *index, zr_log_t *log);

// Shared by the three files.
zr_errstack_t *vd_index_open_data_array(vd_index_t *index, zr_log_t *log, uint32_t *changed);
void vd_index_close_data_array(vd_index_t *index, zr_log_t *log, zr_errstack_t **error);
zr_errstack_t *vd_index_check_data_files(vd_index_t *index, zr_log_t *log, uint32_t *exists);
// Removes index_tree.dat (directory synced), so that a crash before the next tree save rebuilds
// the tree from the cycle headers.
zr_errstack_t *vd_index_drop_tree_file(vd_index_t *index, zr_log_t *log);
vd_cycle_context_t vd_index_context(vd_index_t *index, vd_index_disk_cache_t *disk_cache);
// A change of the pool's disk use (VD_STAT_DISK), when statistics are kept.
void vd_index_count_disk(vd_statistics_t *stats, zr_log_t *log, int64_t bytes);
