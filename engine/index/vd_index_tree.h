// The index tree: a bit trie over the top bits of the index key whose leaves are the cycles of
// index_data.dat; a leaf owns every key whose top d bits equal its prefix, d being its depth.
// Cycles split one level deeper when they grow past their threshold and the last cycle merges
// back into its sibling when the index shrinks. The tree file index_tree.dat saves it, and the
// cycle headers rebuild it when that file is missing, damaged or out of step
// (vd_index_tree_file.cpp). No lock of its own: the index object's mutex covers every call.
#pragma once

#include "engine/index/vd_cycle.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_queue.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_INDEX_TREE_HEAD = 0xFC494333;
inline constexpr uint32_t VD_INDEX_TREE_TAIL = 0xDE558313;
inline constexpr uint32_t VD_INDEX_TREE_HEAD_DEAD = 0x03B6BCCC;
inline constexpr uint32_t VD_INDEX_TREE_TAIL_DEAD = 0x21AA7CEC;
inline constexpr uint32_t VD_INDEX_TREE_NO_CYCLE = 0xFFFFFFFF;
inline constexpr uint32_t VD_INDEX_TREE_MAX_DEPTH = 32;
// Bytes of memory a node is counted as.
inline constexpr uint64_t VD_INDEX_TREE_NODE_BYTES = 40;

struct vd_index_tree_node_t {
    uint32_t leaf;
    vd_index_tree_node_t *left;  // keys whose tested bit is 1
    vd_index_tree_node_t *right; // keys whose tested bit is 0
    uint32_t cycle;
    uint32_t entry_count;
    uint32_t split_threshold;
    uint32_t mask_bits; // the leaf's depth
    uint64_t prefix;
};

struct vd_index_tree_t {
    uint32_t head_guard;
    zr_rope_t *path; // index_tree.dat in the index directory
    vd_statistics_t *stats;
    const vd_settings_t *settings;
    uint32_t capacity; // entries of a full cycle, fixed for the index's life
    uint64_t serialised_size;
    uint32_t cycle_count;
    uint32_t node_count;
    vd_index_tree_node_t *root;
    uint32_t height;
    vd_index_tree_node_t **cycles; // slot n: the leaf of cycle n
    uint32_t cycles_capacity;
    uint32_t tail_guard;
};

// One leaf of the canonical list.
struct vd_index_tree_list_entry_t {
    uint64_t prefix;
    uint32_t cycle;     // its number now
    uint32_t canonical; // its place in the list
    uint32_t split_threshold;
};

// The directory ends with "/".
vd_index_tree_t *vd_index_tree_create(vd_statistics_t *stats, const vd_settings_t *settings,
                                      const char *directory);
void vd_index_tree_destroy(vd_index_tree_t *tree);
void vd_index_tree_check(const vd_index_tree_t *tree, uint32_t strength);
// A balanced tree of n leaves in canonical order.
void vd_index_tree_build(vd_index_tree_t *tree, uint32_t n);
// Frees every node; the tree has no cycles.
void vd_index_tree_clear(vd_index_tree_t *tree);

uint32_t vd_index_tree_split_threshold_for(const vd_settings_t *settings, uint32_t cycle);
int vd_index_tree_is_owner(uint32_t mask_bits, uint64_t prefix, uint64_t key);
uint32_t vd_index_tree_find_cycle(vd_index_tree_t *tree, uint64_t key);
int vd_index_tree_cycle_owns_key(vd_index_tree_t *tree, uint32_t cycle, uint64_t key);
uint32_t vd_index_tree_get_cycle_count(const vd_index_tree_t *tree);
uint64_t vd_index_tree_get_hash_mask(vd_index_tree_t *tree, uint32_t cycle);
uint32_t vd_index_tree_get_mask_bits(vd_index_tree_t *tree, uint32_t cycle);
uint32_t vd_index_tree_get_entry_count(vd_index_tree_t *tree, uint32_t cycle);
// A count above the cycle's capacity is stored as the capacity, with a Warning.
void vd_index_tree_set_entry_count(vd_index_tree_t *tree, zr_log_t *log, uint32_t cycle,
                                   uint32_t count);
uint64_t vd_index_tree_get_total_entries(vd_index_tree_t *tree);
uint32_t vd_index_tree_get_split_threshold(vd_index_tree_t *tree, uint32_t cycle);
int vd_index_tree_cycle_over_threshold(vd_index_tree_t *tree, uint32_t cycle);
int vd_index_tree_cycle_can_split(vd_index_tree_t *tree, uint32_t cycle, uint32_t frequency_mask);
int vd_index_tree_cycle_is_deepest(vd_index_tree_t *tree, uint32_t cycle);
// The sibling's cycle when the sibling is a leaf, else VD_INDEX_TREE_NO_CYCLE.
uint32_t vd_index_tree_get_sibling_cycle(vd_index_tree_t *tree, uint32_t cycle);
// Splits the leaf of the buffer's cycle: the left half keeps the number, the right half gets the
// next one, which is answered; the buffer's header gets the new depth and prefix.
uint32_t vd_index_tree_split_cycle(vd_index_tree_t *tree, vd_cycle_t *cycle);
// Joins the last cycle into its left sibling, whose number is answered.
uint32_t vd_index_tree_merge_last_cycle(vd_index_tree_t *tree, vd_cycle_t *kept,
                                        vd_cycle_t *removed);
void vd_index_tree_init_cycle_header(vd_index_tree_t *tree, vd_cycle_t *cycle, uint32_t number);
// A new array of vd_index_tree_list_entry_t; *ordered 1 when every leaf has its canonical number.
zr_array_t *vd_index_tree_list_cycles(vd_index_tree_t *tree, int *ordered);
void vd_index_tree_renumber(vd_index_tree_t *tree, const zr_array_t *list);
// Appends the u32 cycle numbers of the leaves breadth-first.
void vd_index_tree_queue_leaves(vd_index_tree_t *tree, zr_queue_t *queue);
uint64_t vd_index_tree_get_file_size(const vd_index_tree_t *tree);
void vd_index_tree_add_memory_statistics(const vd_index_tree_t *tree, uint64_t *memory);

// index_tree.dat. A save replaces the file whole (a new file synced and renamed over the old
// one); with count_disk the change of size goes to VD_STAT_DISK.
zr_errstack_t *vd_index_tree_save(vd_index_tree_t *tree, zr_log_t *log, int count_disk);
// *loaded 0, without an error, when the file is missing or unusable: the caller rebuilds.
zr_errstack_t *vd_index_tree_load(vd_index_tree_t *tree, zr_log_t *log, int *loaded);
// The loader's work on the bytes of a file already read.
void vd_index_tree_load_bytes(vd_index_tree_t *tree, zr_log_t *log, const uint8_t *data,
                              uint64_t size, int *loaded);
// The bytes a save writes (9n + 24).
zr_errstack_t *vd_index_tree_serialise(vd_index_tree_t *tree, zr_array_t **bytes);

// Rebuilding from cycle headers: place each header, then rebuild.
void vd_index_tree_set_cycle(vd_index_tree_t *tree, uint32_t cycle, uint32_t mask_bits,
                             uint64_t key, uint32_t entry_count);
// A new array of the u32 numbers of the cycles whose place could not be kept, ascending.
zr_array_t *vd_index_tree_rebuild(vd_index_tree_t *tree, zr_log_t *log);
// Repairs the cycle's header and body against the tree; 1 when anything was fixed. A highest
// cluster of VD_INDEX_TREE_NO_CYCLE disables the cluster test.
int vd_index_tree_verify_cycle(vd_index_tree_t *tree, zr_log_t *log, vd_cycle_t *cycle, int exact,
                               uint32_t highest_cluster);
// Moves the entries of a just-split cycle to the half that owns them.
void vd_index_tree_distribute_split(vd_index_tree_t *tree, zr_log_t *log, vd_cycle_t *split,
                                    vd_cycle_t *fresh, uint32_t *split_entries,
                                    uint32_t *fresh_entries);
