// The BLOB tree of an open pool: its numbered sub-trees under the BLOB root, the count of those
// in service and the corruption epoch, the BLOB space with its tag locks, repair jobs queued when
// a sub-tree leaves service, the whole-tree operations, and the upgrade of the old layout.
#pragma once

#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/blob/vd_blob_lock.h"
#include "engine/blob/vd_blob_space.h"
#include "engine/maintenance/vd_work_queue.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct vd_blob_t;
struct vd_blob_tag_t;
struct vd_cluster_view_t;
struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct zr_mutex_t;
struct zr_mutex_variable_t;
struct zr_o_stream_t;

inline constexpr uint32_t VD_BLOB_TREE_HEAD = 0x83E4CC31;
inline constexpr uint32_t VD_BLOB_TREE_TAIL = 0xEC0A176D;
inline constexpr uint32_t VD_BLOB_TREE_HEAD_DEAD = 0x7C1B33CE;
inline constexpr uint32_t VD_BLOB_TREE_TAIL_DEAD = 0x13F5E892;
inline constexpr uint32_t VD_BLOB_TREE_REPAIR_HEAD = 0x75F04ABC;
inline constexpr uint32_t VD_BLOB_TREE_REPAIR_TAIL = 0x56D8DE61;
inline constexpr uint32_t VD_BLOB_TREE_REPAIR_HEAD_DEAD = 0x8A0FB543;
inline constexpr uint32_t VD_BLOB_TREE_REPAIR_TAIL_DEAD = 0xA927219E;

// A failed repair waits this long before its next attempt, doubling up to the longest wait; after
// the last attempt the job gives up and leaves the sub-tree to an operator.
inline constexpr uint64_t VD_BLOB_TREE_REPAIR_FIRST_WAIT_MS = 5000;
inline constexpr uint64_t VD_BLOB_TREE_REPAIR_LONGEST_WAIT_MS = 5 * 60 * 1000;
inline constexpr uint32_t VD_BLOB_TREE_REPAIR_ATTEMPTS = 10;

struct vd_blob_tree_t {
    uint32_t head_guard;
    zr_log_t *log;
    uint32_t open;
    zr_mutex_t *mutex;                             // "BLOB tree sub-tree mutex"
    std::vector<vd_blob_bplus_tree_t *> sub_trees; // maximum slots
    uint32_t sub_tree_count;
    uint32_t available_count;
    uint32_t maximum_count;
    uint64_t corruption_epoch;
    std::string root; // the BLOB root, ending with '/'
    vd_settings_t *settings;
    uint32_t sequence_tags;
    vd_statistics_t *statistics;
    vd_states_t *states;
    uint32_t signature_function;
    uint32_t tag_length;
    std::vector<uint8_t> zero_tag;
    vd_blob_space_t *space;
    vd_work_queue_t *work_queue;
    uint32_t repair_flag;
    zr_mutex_variable_t *outstanding_repairs; // repair jobs that exist
    uint32_t repair_enabled;
    uint32_t last_sub_tree_reached;
    uint32_t tail_guard;
};

void vd_blob_tree_check(const vd_blob_tree_t *tree);

// The directory of the BLOB files of the older layout's upgrade: "<root>blobs_tmp/".
std::string vd_blob_tree_upgrade_directory(const std::string &blob_root);

zr_errstack_t *vd_blob_tree_create_sub_trees(const char *pool_root, uint32_t count,
                                             vd_settings_t *settings, vd_states_t *states,
                                             zr_log_t *log, vd_statistics_t *statistics);
zr_errstack_t *vd_blob_tree_open(vd_blob_tree_t **out, vd_work_queue_t *work_queue,
                                 uint32_t repair_flag, zr_log_t *log, uint32_t signature_function,
                                 const char *pool_root, vd_settings_t *settings,
                                 vd_statistics_t *statistics, vd_states_t *states,
                                 uint32_t space_size);
zr_errstack_t *vd_blob_tree_open_sub_trees(vd_blob_tree_t *tree);
void vd_blob_tree_wait_for_repairs(vd_blob_tree_t *tree);
// Closes the tree: its sub-trees, BLOB space and mutexes. NULL is no tree.
void vd_blob_tree_close(vd_blob_tree_t *tree);

// Lookups by tag over every sub-tree. A stored copy is usable when it is not "Possibly Corrupt"
// and holds BLOB references; a lookup wants a usable copy (0) or an unusable one (1), complete
// or partial (VD_BLOB_TREE_COMPLETE, VD_BLOB_TREE_PARTIAL). No header (BLOB) and no error: the
// tag has no stored copy that the walk reached. Code 17 when a complete lookup met a sub-tree out
// of service, or a partial one found nothing while some were; a partial lookup that returns a
// copy not wanted while sub-trees were passed over sets *incomplete. Optional outputs may be
// NULL. A tree of NULL is a pool without a BLOB store: code 7.
inline constexpr uint32_t VD_BLOB_USABLE = 0;
inline constexpr uint32_t VD_BLOB_UNUSABLE = 1;
zr_errstack_t *vd_blob_tree_find_header(vd_blob_tree_t *tree, const void *tag,
                                        uint32_t wanted_usability, uint32_t completeness,
                                        zr_log_t *log, uint32_t *incomplete, uint32_t *sub_tree,
                                        vd_blob_header_t **header);
zr_errstack_t *vd_blob_tree_open_blob(vd_blob_tree_t *tree, const void *tag,
                                      vd_blob_lock_type_t lock_type, uint32_t wanted_usability,
                                      uint32_t completeness, zr_log_t *log, uint32_t *incomplete,
                                      vd_blob_t **blob);
// The references summed over the tag's copies that hold any (capped at the tenure threshold),
// the length and flags of such a copy and their cluster statistics (unique, lowest, highest: 0
// each when a copy lacks one); counts the query in the pool's statistics.
zr_errstack_t *vd_blob_tree_query_blob(vd_blob_tree_t *tree, const vd_blob_tag_t *tag,
                                       uint32_t lock_type, uint32_t *exists, uint32_t *references,
                                       uint64_t *length, uint32_t *flags, uint32_t statistics[3]);
// Files a finished BLOB under its tag: folded into an identical stored copy (and deleted), saved
// as a further copy, or refused as a collision (code 12 "BLOB hash collision.", or 10000 "BLOB
// tag collision." with sequence tags), deleted. The lock type must be Write. The BLOB stays the
// caller's to destroy.
zr_errstack_t *vd_blob_tree_store_blob(vd_blob_tree_t *tree, vd_cluster_view_t *view,
                                       bool compare_data, vd_blob_t *blob,
                                       vd_blob_lock_type_t lock_type, zr_log_t *log);

// BLOBs: a new one in the lowest-numbered sub-tree in service (17 "BLOB tree out of service."
// when none is); a delete answers 17 while the tree is open with some sub-tree out of service.
zr_errstack_t *vd_blob_tree_create_blob(vd_blob_tree_t *tree, zr_log_t *log, uint32_t hash_width,
                                        bool support_non_linear, vd_blob_t **out);
zr_errstack_t *vd_blob_tree_delete_blob(vd_blob_tree_t *tree, vd_blob_t *blob, zr_log_t *log);

// Tags.
zr_errstack_t *vd_blob_tree_take_tag(vd_blob_tree_t *tree, const void *tag,
                                     vd_blob_space_record_t **record);
void vd_blob_tree_release_tag(vd_blob_tree_t *tree, const void *tag,
                              vd_blob_space_record_t *record);
zr_errstack_t *vd_blob_tree_lock_tag(vd_blob_tree_t *tree, const void *tag,
                                     vd_blob_lock_type_t type);
// False (and no reference kept) when the lock is held otherwise.
bool vd_blob_tree_try_lock_tag(vd_blob_tree_t *tree, const void *tag, vd_blob_lock_type_t type);
void vd_blob_tree_unlock_tag(vd_blob_tree_t *tree, const void *tag, vd_blob_lock_type_t type);

// The whole tree.
zr_errstack_t *vd_blob_tree_flush(vd_blob_tree_t *tree, zr_log_t *log);
zr_errstack_t *vd_blob_tree_empty_caches(vd_blob_tree_t *tree, zr_log_t *log);
zr_errstack_t *vd_blob_tree_verify(vd_blob_tree_t *tree, bool quick, zr_log_t *log);
uint64_t vd_blob_tree_count_blobs(vd_blob_tree_t *tree);
zr_errstack_t *vd_blob_tree_get_size(vd_blob_tree_t *tree, uint64_t *size);
void vd_blob_tree_get_info(vd_blob_tree_t *tree, vd_blob_tree_info_t *info);
uint32_t vd_blob_tree_get_tag_width(const vd_blob_tree_t *tree);
uint32_t vd_blob_tree_get_sub_tree_count(vd_blob_tree_t *tree);
uint32_t vd_blob_tree_get_available_count(vd_blob_tree_t *tree);
vd_blob_bplus_tree_t *vd_blob_tree_get_sub_tree(vd_blob_tree_t *tree, uint32_t i);
bool vd_blob_tree_has_unavailable(vd_blob_tree_t *tree);
// The lowest-numbered sub-tree in service, where new BLOBs go; code 17 when none is.
zr_errstack_t *vd_blob_tree_sub_tree_for_new_blob(vd_blob_tree_t *tree,
                                                  vd_blob_bplus_tree_t **sub_tree);
void vd_blob_tree_dump(vd_blob_tree_t *tree, zr_o_stream_t *stream);
void vd_blob_tree_dump_with_space(vd_blob_tree_t *tree, zr_o_stream_t *stream);

// Repair jobs: work entries of type "BTR".
struct vd_blob_tree_repair_t {
    uint32_t head_guard;
    vd_blob_tree_t *tree;
    uint32_t sub_tree;
    uint32_t status; // VD_WORK_CONTINUE or VD_WORK_COMPLETED
    uint32_t attempts;
    std::atomic<uint32_t> running;
    uint64_t not_before_ms; // no attempt before this monotonic time
    uint64_t wait_ms;       // the wait after the next failure
    uint32_t tail_guard;
};

extern const vd_work_entry_type_t vd_blob_tree_repair_type;

vd_blob_tree_repair_t *vd_blob_tree_repair_create(vd_blob_tree_t *tree, uint32_t sub_tree);
uint32_t vd_blob_tree_repair_execute(vd_blob_tree_repair_t *job, zr_log_t *log);
int vd_blob_tree_repair_compare(const vd_blob_tree_repair_t *a, const vd_blob_tree_repair_t *b);
void vd_blob_tree_repair_merge(vd_blob_tree_repair_t *existing, vd_blob_tree_repair_t *incoming);
void vd_blob_tree_repair_work_units(const vd_blob_tree_repair_t *job, uint64_t *done,
                                    uint64_t *remaining);
void vd_blob_tree_repair_destroy(vd_blob_tree_repair_t *job, zr_log_t *log);
