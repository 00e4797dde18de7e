// Node helpers shared by the index tree's own files.
#pragma once

#include "engine/index/vd_index_tree.h"

namespace vd_index_tree_int {

// The key bit a branch at this depth tests.
uint64_t bit_at(uint32_t depth);
vd_index_tree_node_t *new_node(); // an empty childless branch
vd_index_tree_node_t *new_leaf(const vd_settings_t *settings, uint32_t cycle, uint32_t count,
                               uint32_t bits, uint64_t prefix);
void make_leaf(const vd_settings_t *settings, vd_index_tree_node_t *n, uint32_t cycle,
               uint32_t count, uint32_t bits, uint64_t prefix);
void make_empty_branch(vd_index_tree_node_t *n);
void free_nodes(vd_index_tree_node_t *n);
// Cycle-array length; new slots empty.
void set_slot_count(vd_index_tree_t *tree, uint32_t count);
// The leaf of a cycle number, asserting on a bad number or slot.
vd_index_tree_node_t *leaf_of(const vd_index_tree_t *tree, uint32_t cycle);
uint32_t count_nodes(const vd_index_tree_node_t *n);

} // namespace vd_index_tree_int
