// Iterators over the stored copies of the whole BLOB tree: one sub-tree iterator per sub-tree,
// merged in tag order, in the modes that choose which copies come through, complete (a sub-tree
// out of service ends the walk with 17) or partial (the sub-trees in service still answer).
#pragma once

#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/blob/vd_blob_lock.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>
#include <vector>

struct vd_blob_t;
struct vd_blob_tree_t;
struct vd_master_journal_t;
struct vd_settings_t;
struct vd_statistics_t;

inline constexpr uint32_t VD_BLOB_TREE_ITERATOR_HEAD = 0xF51F5C7E;
inline constexpr uint32_t VD_BLOB_TREE_ITERATOR_TAIL = 0xD165A5F2;
inline constexpr uint32_t VD_BLOB_TREE_ITERATOR_HEAD_DEAD = 0x0AE0A381;
inline constexpr uint32_t VD_BLOB_TREE_ITERATOR_TAIL_DEAD = 0x2E9A5A0D;

// Completeness of an iteration or a lookup.
inline constexpr uint32_t VD_BLOB_TREE_COMPLETE = 0x1F053043;
inline constexpr uint32_t VD_BLOB_TREE_PARTIAL = 0x2E628E06;
// Directions.
inline constexpr uint32_t VD_BLOB_TREE_FORWARD = 0x1A4B1BC9;
inline constexpr uint32_t VD_BLOB_TREE_BACKWARD = 0x2B5D108C;

// What an iterator yields.
inline constexpr uint32_t VD_BLOB_TREE_MODE_ALL = 0;       // every copy, in tag order
inline constexpr uint32_t VD_BLOB_TREE_MODE_CANCELLED = 1; // cancelled and partial copies
inline constexpr uint32_t VD_BLOB_TREE_MODE_TAG = 2;       // the copies of one tag
inline constexpr uint32_t VD_BLOB_TREE_MODE_DATA = 3;      // each tag once
inline constexpr uint32_t VD_BLOB_TREE_MODE_LIST = 4;      // the tags of a list, looked up
inline constexpr uint32_t VD_BLOB_TREE_MODE_FLAG = 5;      // copies whose flag has a value

struct vd_blob_tree_iterator_t {
    uint32_t head_guard;
    vd_settings_t *settings;
    vd_statistics_t *statistics;
    vd_blob_tree_t *tree;
    std::vector<vd_blob_bplus_tree_iterator_t *> sub_iterators; // made at the first step
    uint32_t slots;
    uint32_t reached; // sub-trees for which an iterator was made or tried
    uint32_t completeness;
    uint64_t corruption_epoch;
    std::vector<std::vector<uint8_t>> tag_list; // the listed mode only
    uint32_t list_position;
    std::vector<uint8_t> current_tag;
    vd_blob_lock_type_t lock_type;
    uint32_t mode;
    uint32_t direction;
    uint32_t tag_length;
    std::vector<uint8_t> candidate_tag;
    uint64_t visited;
    uint32_t flag;
    uint32_t flag_value;
    uint32_t tail_guard;
};

void vd_blob_tree_iterator_check(const vd_blob_tree_iterator_t *iterator);

// A NULL start tag is the zero tag. Forward and complete unless named otherwise.
vd_blob_tree_iterator_t *vd_blob_tree_iterator_create(vd_blob_tree_t *tree, const void *start_tag,
                                                      vd_blob_lock_type_t lock_type);
vd_blob_tree_iterator_t *vd_blob_tree_cancelled_iterator_create(vd_blob_tree_t *tree,
                                                                vd_blob_lock_type_t lock_type);
vd_blob_tree_iterator_t *vd_blob_tree_tag_iterator_create(vd_blob_tree_t *tree, const void *tag,
                                                          vd_blob_lock_type_t lock_type,
                                                          uint32_t direction);
vd_blob_tree_iterator_t *vd_blob_tree_tag_iterator_create_partial(vd_blob_tree_t *tree,
                                                                  const void *tag,
                                                                  vd_blob_lock_type_t lock_type,
                                                                  uint32_t direction);
vd_blob_tree_iterator_t *vd_blob_tree_data_iterator_create(vd_blob_tree_t *tree,
                                                           const void *start_tag,
                                                           vd_blob_lock_type_t lock_type);
// The flag is one header flag bit; copies come through whose flag equals the value (0 or 1).
vd_blob_tree_iterator_t *vd_blob_tree_flag_iterator_create(vd_blob_tree_t *tree,
                                                           const void *start_tag,
                                                           vd_blob_lock_type_t lock_type,
                                                           uint32_t flag, uint32_t flag_value);

// The BLOBs whose tags the master journal lists as open, each looked up (a usable copy when
// there is one, complete); over the whole tree each tag once when the journal was damaged.
vd_blob_tree_iterator_t *vd_blob_tree_journal_iterator_create(vd_blob_tree_t *tree,
                                                              vd_master_journal_t *journal,
                                                              const void *start_tag,
                                                              vd_blob_lock_type_t lock_type);

// No BLOB (header) and no error at the end. Code 17 when the answer is or may be incomplete.
zr_errstack_t *vd_blob_tree_iterator_next(vd_blob_tree_iterator_t *iterator, zr_log_t *log,
                                          vd_blob_t **blob);
zr_errstack_t *vd_blob_tree_iterator_next_header(vd_blob_tree_iterator_t *iterator, zr_log_t *log,
                                                 vd_blob_header_t **header);
// Modes 0 (the tree's record count), 3 (the pool's data BLOBs, 0 while negative) and 4 (the
// list length).
uint64_t vd_blob_tree_iterator_get_count(vd_blob_tree_iterator_t *iterator);
uint64_t vd_blob_tree_iterator_get_visited(const vd_blob_tree_iterator_t *iterator);
vd_blob_tree_t *vd_blob_tree_iterator_get_tree(const vd_blob_tree_iterator_t *iterator);
const uint8_t *vd_blob_tree_iterator_get_tag(const vd_blob_tree_iterator_t *iterator);
uint32_t vd_blob_tree_iterator_get_tag_width(const vd_blob_tree_iterator_t *iterator);
void vd_blob_tree_iterator_destroy(vd_blob_tree_iterator_t *iterator);
