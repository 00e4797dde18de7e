// What the B+ tree's files share: the handle, nodes in memory (elements packed in key order in
// one allocation), the node cache and the record of what the change in progress touched, so
// that a failed change undoes exactly itself.
#pragma once

#include "utility/storage/bplustree.h"
#include "utility/storage/zr_cache_lib.h"
#include "utility/storage/zr_disk_stash.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

inline constexpr uint32_t BPLUSTREE_NODE_HEAD = 0xA5321FF1;
inline constexpr uint32_t BPLUSTREE_NODE_TAIL = 0x5321456A;
inline constexpr uint32_t BPLUSTREE_ITERATOR_HEAD = 0xBB084953;
inline constexpr uint32_t BPLUSTREE_ITERATOR_TAIL = 0x12D72B3E;
inline constexpr uint32_t BPLUSTREE_NODE_OVERHEAD = 40; // neighbours, level, count, digest

struct bplustree_node_t {
    uint32_t head_guard;
    uint64_t index, left, right;
    uint32_t level;
    uint32_t modified;
    uint32_t on_disk;
    uint32_t count;
    uint32_t capacity;
    uint32_t element_size; // K + 12 (+ U in a leaf)
    uint8_t *elements;     // count packed elements, key order: key, serial, value, user data
    uint32_t tail_guard;
};

namespace bpt {

// What one change touched: the nodes it changed (an image of those already modified before it,
// to put back), the nodes it made, the blocks it frees once it succeeds.
struct change_t {
    bool active = false;
    std::map<uint64_t, bplustree_node_t *> images; // NULL: was clean, the disk has it
    // Leaves, modified before the change, that it changed only by adding one element (at the
    // position given): taking that element out again undoes it, without an image.
    std::map<uint64_t, uint32_t> insertions;
    std::set<uint64_t> created;
    std::vector<uint64_t> frees;
    uint64_t root = 0, leaf_index = 0;
    uint32_t levels = 0;
    // Images of changes that succeeded, kept for the next changes' images (leaves, internals).
    std::vector<bplustree_node_t *> spares[2];
    change_t() = default;
    change_t(const change_t &) = delete;
    change_t &operator=(const change_t &) = delete;
    ~change_t();
};

} // namespace bpt

struct bplustree_t {
    uint32_t head_guard;
    zr_rope_t name;
    uint32_t version;
    uint64_t change_counter;
    uint64_t root;
    uint64_t leaf_index;
    uint32_t maximum_levels;
    uint32_t levels;
    uint32_t internal_capacity; // I
    uint32_t leaf_capacity;     // L
    uint16_t key_width;         // K
    uint16_t user_data_width;   // U
    uint16_t reserved;
    uint32_t flush_mode;
    zr_disk_stash_t *stash;
    zr_cache_lib_t *leaf_cache;
    zr_cache_lib_t *internal_cache;
    uint32_t leaf_entries, internal_entries; // eviction starts past these
    uint64_t leaf_hits, internal_hits, leaf_reads, internal_reads, leaf_evictions,
        internal_evictions;
    iostat_t *iostat;
    uint32_t clean;
    uint32_t rebuild;
    bplustree_node_t *rebuild_leaf;
    zr_cache_lib_reference_t *rebuild_reference;
    bool rebuild_packed; // nodes of this rebuild filled to capacity, not half
    uint8_t reserved_bytes[33];
    bpt::change_t *change;
    uint32_t tail_guard;
};

struct bplustree_iterator_t {
    uint32_t head_guard;
    uint32_t style;
    uint32_t direction;
    bplustree_t *tree;
    uint64_t snapshot;
    zr_block_t key;
    uint32_t serial;
    uint32_t at_end;
    zr_block_t user_data;
    uint64_t leaf;
    uint64_t value;
    uint32_t tail_guard;
};

namespace bpt {

zr_errstack_t *corrupt(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *closed();
// The stash's codes as the tree's: 602 222, 603 221, 604 223, 605 224, any other 211.
zr_errstack_t *map_stash(zr_errstack_t *error);

// Elements of a node.
inline uint8_t *element(const bplustree_node_t *n, uint32_t i) {
    return n->elements + uint64_t{i} * n->element_size;
}
inline uint8_t *key_of(const bplustree_node_t *n, uint32_t i) {
    return element(n, i);
}
uint32_t serial_of(const bplustree_t *t, const bplustree_node_t *n, uint32_t i);
uint64_t value_of(const bplustree_t *t, const bplustree_node_t *n, uint32_t i);
uint8_t *user_of(const bplustree_t *t, const bplustree_node_t *n, uint32_t i);
void set_serial(const bplustree_t *t, bplustree_node_t *n, uint32_t i, uint32_t serial);
void set_value(const bplustree_t *t, bplustree_node_t *n, uint32_t i, uint64_t value);
// Inserts at position i (count: at the end).
void element_add(bplustree_t *t, bplustree_node_t *n, uint32_t i, const uint8_t *key,
                 uint32_t serial, const uint8_t *user, uint64_t value);
void element_remove(bplustree_node_t *n, uint32_t i);
// Moves count elements from n's position i to m's position j.
void elements_move(bplustree_t *t, bplustree_node_t *from, uint32_t i, uint32_t count,
                   bplustree_node_t *to, uint32_t j);
// Key and serial of n's element i into p's element j.
void copy_key_serial(bplustree_t *t, const bplustree_node_t *n, uint32_t i, bplustree_node_t *p,
                     uint32_t j);
// -1, 0, 1 for (key, serial) of element i against the given.
int compare(const bplustree_t *t, const bplustree_node_t *n, uint32_t i, const uint8_t *key,
            uint32_t serial);
int compare_keys(const bplustree_t *t, const uint8_t *a, const uint8_t *b);

uint32_t capacity_for(const bplustree_t *t, uint32_t level);
uint32_t minimum_for(const bplustree_t *t, const bplustree_node_t *n);

bplustree_node_t *node_new(bplustree_t *t, uint64_t index, uint32_t level);
bplustree_node_t *node_copy(const bplustree_node_t *n);
// Into a node of the same level's size (a spare image).
void node_copy_into(const bplustree_node_t *n, bplustree_node_t *to);
void node_free(bplustree_node_t *n);
void node_check(const bplustree_node_t *n);

// Serial forms.
void header_serialise(const bplustree_t *t, uint8_t *bytes, bool clean);
zr_errstack_t *header_read(bplustree_t *t, const zr_block_t *block, uint32_t journal_existed,
                           zr_log_t *log, uint32_t *state);
void node_serialise(const bplustree_t *t, const bplustree_node_t *n, uint8_t *block, uint32_t size);
zr_errstack_t *node_deserialise(bplustree_t *t, uint64_t index, uint32_t level,
                                const uint8_t *block, uint32_t size, bplustree_node_t **out);
zr_errstack_t *node_verify_light(const bplustree_t *t, const bplustree_node_t *n, bool full);
uint32_t maximum_levels_for(uint32_t internal_capacity, uint32_t leaf_capacity);
// 232 when one change of a tree of these sizes could need a journal past the stash's limit.
zr_errstack_t *check_journal_fits(uint32_t node_size, uint32_t maximum_levels);

// A cache reference released when it goes out of scope.
struct held_t {
    zr_cache_lib_reference_t *reference = nullptr;
    bplustree_node_t *node = nullptr;
    held_t() = default;
    held_t(const held_t &) = delete;
    held_t &operator=(const held_t &) = delete;
    held_t(held_t &&o) noexcept : reference(o.reference), node(o.node) {
        o.reference = nullptr;
        o.node = nullptr;
    }
    held_t &operator=(held_t &&o) noexcept {
        release();
        reference = o.reference;
        node = o.node;
        o.reference = nullptr;
        o.node = nullptr;
        return *this;
    }
    ~held_t() { release(); }
    void release();
    explicit operator bool() const { return node != nullptr; }
};

// Node access through the caches.
zr_errstack_t *node_get(bplustree_t *t, uint32_t level, uint64_t index, zr_log_t *log, held_t &out);
zr_errstack_t *node_create_new(bplustree_t *t, uint32_t level, held_t &out);
void mark_modified(bplustree_t *t, held_t &h);
// In place of mark_modified before a leaf's only change, the element about to be added at
// position; false when the leaf needs mark_modified instead.
bool mark_inserting(bplustree_t *t, held_t &h, uint32_t position);
// The node's block is freed when the change succeeds; the node leaves the cache now.
void node_discard(bplustree_t *t, held_t &h);
zr_cache_lib_t *cache_for(bplustree_t *t, uint32_t level);
void drop_all_nodes(bplustree_t *t);

// Changes.
void change_begin(bplustree_t *t);
zr_errstack_t *update_finish(bplustree_t *t, zr_errstack_t *result, uint32_t defer, zr_log_t *log);
zr_errstack_t *flush(bplustree_t *t, bool clean, bool defer, zr_log_t *log);
void set_root(bplustree_t *t, const bplustree_node_t *n);

// Search and the upkeep of parents.
inline constexpr uint32_t PATH_LEVELS = 64;
struct found_t {
    held_t leaf;
    int32_t element = -1; // -1: none
    bool exact = false;
    uint32_t greatest_below = 0;
    // The internal nodes the search came down through and the element it took in each, by
    // level (2 up to the root's): where to look first for a parent while they still hold.
    uint32_t path_top = 0;
    uint64_t path_node[PATH_LEVELS + 1];
    uint32_t path_element[PATH_LEVELS + 1];
};
void node_search(const bplustree_t *t, const bplustree_node_t *n, const uint8_t *key,
                 uint32_t serial, bool position, int32_t *element, bool *exact,
                 uint32_t *greatest_below);
zr_errstack_t *search(bplustree_t *t, const uint8_t *key, uint32_t serial, bool position,
                      zr_log_t *log, found_t &out);
zr_errstack_t *node_get_parent(bplustree_t *t, const bplustree_node_t *n, bool check, zr_log_t *log,
                               held_t &parent, uint32_t *element);
// path: a search's, made since the last change to an internal node, or NULL.
zr_errstack_t *node_update_parent_keys(bplustree_t *t, held_t &n, zr_log_t *log,
                                       const found_t *path = nullptr);
zr_errstack_t *first_leaf(bplustree_t *t, zr_log_t *log, held_t &out);
// Walks bounded by the stash's block count.
uint64_t walk_limit(const bplustree_t *t);

// The bodies of the changes, inside change_begin ... update_finish.
zr_errstack_t *insert_element(bplustree_t *t, const uint8_t *key, const uint8_t *user,
                              uint64_t value, zr_log_t *log, uint32_t *serial);
zr_errstack_t *delete_element(bplustree_t *t, const uint8_t *key, uint32_t serial, zr_log_t *log,
                              uint64_t *value, bool *deleted);

} // namespace bpt
