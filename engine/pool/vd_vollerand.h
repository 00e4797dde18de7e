// The pool object: everything that belongs to an open local pool (its directory and file names,
// current and pending settings, statistics, states, lock file and the components of the
// storage), its accessors, the change of settings on a running pool and locally, and the
// orderly close; the process-wide registry of open pools, which releases cache memory when an
// allocation is refused; and the start and stop of the engine library.
#pragma once

#include "engine/pool/vd_memory_report.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_thread.h"

#include <cstdint>

struct blocklet_parser_t;
struct vd_access_t;
struct vd_blob_tree_t;
struct vd_cluster_cache_t;
struct vd_index_t;
struct vd_integrity_t;
struct vd_master_journal_t;
struct vd_pattern_blocklet_matcher_t;
struct vd_retrieve_queue_t;
struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct vd_verify_scrub_t;
struct vd_work_queue_t;
struct zr_quarantine_t;

inline constexpr uint32_t VD_VOLLERAND_HEAD = 0xB537D0A7;
inline constexpr uint32_t VD_VOLLERAND_TAIL = 0x88F01B43;
inline constexpr uint32_t VD_VOLLERAND_HEAD_DEAD = 0x4AC82F58;
inline constexpr uint32_t VD_VOLLERAND_TAIL_DEAD = 0x770FE4BC;
// The code of the local pool operations this program does not offer.
inline constexpr uint32_t VD_FEATURE_UNSUPPORTED = 7;
// An open of a pool already open, a create over a pool or over a directory holding other files.
inline constexpr uint32_t VD_VOLLERAND_WRONG_STATE = 10010;

struct vd_vollerand_t {
    uint32_t head_guard;
    uint32_t log_blob_operations;
    zr_rope_t *root_directory; // ends in "/"
    zr_rope_t *blobs_directory;
    zr_rope_t *clusters_directory;
    zr_rope_t *index_directory;
    zr_rope_t *settings_file;
    zr_rope_t *statistics_file;
    zr_rope_t *states_file;
    zr_rope_t *lock_file;
    vd_settings_t *settings; // in force
    vd_settings_t *pending;  // the scratch copy of a settings change
    void *reserved;
    vd_states_t *states;
    uint32_t blocklet_hash_length;
    vd_access_t *access;
    zr_file_t *lock_handle;
    vd_statistics_t *statistics;
    uint32_t compression_function;
    blocklet_parser_t *parser;
    uint32_t signature_function;
    vd_index_t *index;
    vd_cluster_cache_t *cluster_cache;
    zr_quarantine_t *quarantine;
    vd_blob_tree_t *blob_tree;
    zr_observe_t *observe;
    vd_master_journal_t *master_journal;
    vd_integrity_t *integrity;
    vd_retrieve_queue_t *retrieve_queue;
    vd_work_queue_t *work_queue;
    vd_verify_scrub_t *verify_scrub;
    uint64_t baseline_memory;
    uint32_t size_field; // 1048576
    zr_thread_t *thread;
    uint32_t running_word;
    uint32_t stopping_word;
    void *matcher_reference;
    vd_pattern_blocklet_matcher_t *pattern_matcher;
    uint32_t tail_guard;
};

vd_vollerand_t *vd_vollerand_create(const char *root);
void vd_vollerand_destroy(vd_vollerand_t *pool);
void vd_vollerand_check(const vd_vollerand_t *pool, uint32_t strength);

vd_access_t *vd_vollerand_get_access(const vd_vollerand_t *pool);
vd_blob_tree_t *vd_vollerand_get_blob_tree(const vd_vollerand_t *pool);
vd_cluster_cache_t *vd_vollerand_get_cluster_cache(const vd_vollerand_t *pool);
uint32_t vd_vollerand_get_compression_function(const vd_vollerand_t *pool);
uint32_t vd_vollerand_get_signature_function(const vd_vollerand_t *pool);
uint32_t vd_vollerand_get_blocklet_hash_length(const vd_vollerand_t *pool);
vd_index_t *vd_vollerand_get_index(const vd_vollerand_t *pool);
vd_integrity_t *vd_vollerand_get_integrity(const vd_vollerand_t *pool);
zr_quarantine_t *vd_vollerand_get_quarantine(const vd_vollerand_t *pool);
uint32_t vd_vollerand_get_log_blob_operations(const vd_vollerand_t *pool);
vd_master_journal_t *vd_vollerand_get_master_journal(const vd_vollerand_t *pool);
blocklet_parser_t *vd_vollerand_get_parser(const vd_vollerand_t *pool);
vd_statistics_t *vd_vollerand_get_statistics(const vd_vollerand_t *pool);
vd_states_t *vd_vollerand_get_states(const vd_vollerand_t *pool);
vd_retrieve_queue_t *vd_vollerand_get_retrieve_queue(const vd_vollerand_t *pool);
vd_work_queue_t *vd_vollerand_get_work_queue(const vd_vollerand_t *pool);
vd_pattern_blocklet_matcher_t *vd_vollerand_get_pattern_matcher(const vd_vollerand_t *pool);
vd_settings_t *vd_vollerand_get_settings(const vd_vollerand_t *pool);
bool vd_vollerand_is_compressed(const vd_vollerand_t *pool);
uint32_t vd_vollerand_get_blob_tag_length(const vd_vollerand_t *pool);
int64_t vd_vollerand_get_setting(const vd_vollerand_t *pool, uint32_t id);
// Appends the root directory to the caller's empty rope.
void vd_vollerand_get_root_directory(const vd_vollerand_t *pool, zr_rope_t *text);
const char *vd_vollerand_get_settings_path(const vd_vollerand_t *pool);
bool vd_vollerand_is_running(const vd_vollerand_t *pool);
int64_t vd_vollerand_get_index_cache_mode(const vd_vollerand_t *pool);
uint64_t vd_vollerand_get_mode_cycle_count(const vd_vollerand_t *pool, uint32_t mode);
int vd_vollerand_release_memory(vd_vollerand_t *pool);
// The memory the pool may use, in 64 bits, with the index and cluster cache figures.
void vd_vollerand_estimate_memory(const vd_vollerand_t *pool, vd_memory_report_t *report);
// Code 10013 when MaxDisk is set and VD_STAT_DISK has reached it.
zr_errstack_t *vd_vollerand_check_disk_usage(const vd_vollerand_t *pool);
zr_errstack_t *vd_vollerand_check_root(const char *root);

// Settings changes from (id, value) pairs (an array of vd_setting_pair_t).
zr_errstack_t *vd_vollerand_validate_settings(vd_vollerand_t *pool, const vd_settings_t *next,
                                              zr_log_t *log);
// On a running pool: only run-time settings may change; the current settings are replaced.
zr_errstack_t *vd_vollerand_change_settings(vd_vollerand_t *pool, const zr_array_t *pairs,
                                            zr_log_t *log);
// On a pool no server runs: restart settings may change too; the settings file is written and
// the current settings stay until the pool is next opened.
zr_errstack_t *vd_vollerand_update_settings_locally(vd_vollerand_t *pool, const zr_array_t *pairs,
                                                    zr_log_t *log);
// Releases every component in order; the object stays until vd_vollerand_destroy.
zr_errstack_t *vd_vollerand_close(vd_vollerand_t *pool, bool write, zr_log_t *log);
// Opens the pool at the object's root: the lock file taken (10002 while another process holds
// it), settings, states and statistics loaded, every component opened and the pool registered.
// A lock file found on disk is an unclean shutdown. A failed open releases what it made.
// The engine library must be started first.
zr_errstack_t *vd_vollerand_open(vd_vollerand_t *pool, zr_log_t *log);
// Lays out a new pool in an existing directory, which must be empty or hold only what an
// interrupted create left; the settings file is put in place last, so that a root without it
// is never taken for a pool. No lock file is left.
zr_errstack_t *vd_vollerand_create_pool(const char *root, const vd_settings_t *settings,
                                        zr_log_t *log);

// The registry of open pools.
struct vd_vollerand_registry_t {
    uint32_t started;
    zr_array_t *pools; // of vd_vollerand_t pointers
    zr_mutex_t *mutex; // "vollerand mutex"
};

void vd_vollerand_registry_initialise(vd_vollerand_registry_t *registry);
zr_errstack_t *vd_vollerand_registry_start(vd_vollerand_registry_t *registry);
void vd_vollerand_registry_stop(vd_vollerand_registry_t *registry);
void vd_vollerand_registry_finalise(vd_vollerand_registry_t *registry);
bool vd_vollerand_registry_is_started(const vd_vollerand_registry_t *registry);
void vd_vollerand_registry_add(vd_vollerand_registry_t *registry, vd_vollerand_t *pool);
void vd_vollerand_registry_remove(vd_vollerand_registry_t *registry, vd_vollerand_t *pool);
bool vd_vollerand_registry_contains(vd_vollerand_registry_t *registry, vd_vollerand_t *pool);
int vd_vollerand_registry_release_memory(vd_vollerand_registry_t *registry);
// The registry the engine library started (NULL while it is stopped).
vd_vollerand_registry_t *vd_vollerand_registry();

// The engine library: the filter package and the registry of open pools.
zr_errstack_t *vd_library_initialise();
void vd_library_finalise();
bool vd_library_is_initialised();
