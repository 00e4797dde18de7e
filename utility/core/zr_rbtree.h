// Red-black trees: a core over intrusive nodes that never compares keys (the caller searches
// with the search step), and a typed tree on top of it that owns elements holding fixed-size
// records.
#pragma once

#include <cstdint>

// Colours of a node.
inline constexpr uint32_t LOW_RBTREE_BLACK = 0;
inline constexpr uint32_t LOW_RBTREE_RED = 1;

struct low_rbtree_node_t {
    uint32_t colour;
    low_rbtree_node_t *left;
    low_rbtree_node_t *right;
    low_rbtree_node_t *parent;
};

// After a search: the nearest nodes below and above the key (NULL where there is none); both
// are the matching node when one matched.
struct low_rbtree_search_t {
    low_rbtree_node_t *lower;
    low_rbtree_node_t *upper;
};

// One step of the caller's search: compare < 0 when the key is below *current. A match stops
// the walk by setting *current to NULL.
void low_rbtree_search_step(low_rbtree_search_t *search, low_rbtree_node_t **current, int compare);
void low_rbtree_insert(low_rbtree_node_t **root, const low_rbtree_search_t *search,
                       low_rbtree_node_t *node);
// side: 0 left, 1 right of the parent (ignored for a NULL parent: the node becomes the root).
void low_rbtree_attach(low_rbtree_node_t *parent, low_rbtree_node_t *node, low_rbtree_node_t **root,
                       uint32_t side);
// Unlinks the node; its memory stays the caller's.
void low_rbtree_erase(low_rbtree_node_t **root, low_rbtree_node_t *node);
void low_rbtree_erase_fixup(low_rbtree_node_t *node, low_rbtree_node_t *parent,
                            low_rbtree_node_t **root);
void low_rbtree_rotate_left(low_rbtree_node_t *node, low_rbtree_node_t **root);
void low_rbtree_rotate_right(low_rbtree_node_t *node, low_rbtree_node_t **root);
low_rbtree_node_t *low_rbtree_first(low_rbtree_node_t *const *root);
// Replaces *current by its in-order successor, NULL after the last; NULL stays NULL.
void low_rbtree_next(low_rbtree_node_t **current);

// The tree keeps the routine for its users and never calls it.
using zr_rbtree_compare_t = int (*)(const void *key, const void *record);

struct zr_rbtree_t {
    uint32_t record_size;
    uint32_t user_value;
    uint32_t key_size;
    zr_rbtree_compare_t compare;
    low_rbtree_node_t *root;
    uint32_t count;
};

// Head word of a typed tree's element.
inline constexpr uint32_t ZR_RBTREE_ELEMENT_HELD = 0x34391F71;
inline constexpr uint32_t ZR_RBTREE_ELEMENT_RELEASED = 0xCBC6E08E;

zr_rbtree_t *zr_rbtree_create(uint32_t record_size, uint32_t user_value, uint32_t key_size,
                              zr_rbtree_compare_t compare, void *unused);
zr_rbtree_t *zr_rbtree_create_key_only(uint32_t record_size, zr_rbtree_compare_t compare,
                                       void *unused);
zr_rbtree_t *zr_rbtree_duplicate(const zr_rbtree_t *tree);
void zr_rbtree_destroy(zr_rbtree_t *tree);
low_rbtree_node_t **zr_rbtree_root(zr_rbtree_t *tree);
low_rbtree_node_t *zr_rbtree_first(zr_rbtree_t *tree);
void *zr_rbtree_record(low_rbtree_node_t *node);
low_rbtree_node_t *zr_rbtree_insert_at(zr_rbtree_t *tree, const low_rbtree_search_t *search,
                                       const void *record);
// Releases begin and the nodes after it up to, not including, end (NULL: to the last).
void zr_rbtree_erase_range(zr_rbtree_t *tree, low_rbtree_node_t *begin, low_rbtree_node_t *end);
