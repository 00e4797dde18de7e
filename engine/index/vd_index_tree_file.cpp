// index_tree.dat, rebuilding the tree from cycle headers, and checking a cycle against the tree.
#include "engine/index/vd_index_tree.h"
#include "engine/index/vd_index_tree_int.h"

#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <unordered_set>
#include <vector>

using namespace vd_index_tree_int;

namespace {

// A record is one type byte and two little-endian 32-bit numbers, cycle and entry count. With the
// 8-byte header and the 16-byte digest, a tree of 3 cycles has 5 nodes and takes 8 + 5 * 9 + 16 =
// 69 bytes.
constexpr uint32_t record_size = 9;
constexpr uint32_t header_size = 8;
constexpr uint32_t digest_size = 16;
// The largest tree file read: some fifteen million cycles, far beyond any index.
constexpr uint64_t largest_file = 256u << 20;
constexpr uint8_t branch_type = 0x00;
constexpr uint8_t leaf_type = 0xFF;

// Writes the nodes in pre-order, left before right. The order alone carries the shape: depth and
// prefix are not stored, because parser::parse derives them again from its path. Both children of
// a branch are dereferenced, so the tree must have no half-filled branches here.
void serialise_nodes(const vd_index_tree_node_t *n, std::vector<uint8_t> &out) {
    uint8_t record[record_size] = {};
    if (n->leaf) {
        record[0] = leaf_type;
        vd_put_le32(record + 1, n->cycle);
        vd_put_le32(record + 5, n->entry_count);
        out.insert(out.end(), record, record + record_size);
        return;
    }
    // The other eight bytes keep the zeros they were initialised with, which the parser insists on
    // for a branch.
    record[0] = branch_type;
    out.insert(out.end(), record, record + record_size);
    serialise_nodes(n->left, out);
    serialise_nodes(n->right, out);
}

// The parse of the node records: never past the n records, nothing a valid save cannot write.
struct parser {
    vd_index_tree_t *tree;
    zr_log_t *log;
    const uint8_t *records;
    uint32_t count; // records in the file
    // One cursor for the whole recursion: the left subtree leaves it on the first record of the
    // right one.
    uint32_t next = 0;
    // Once set it stays set, so the remaining calls return at once and the recursion unwinds
    // without reading further records.
    bool failed = false;

    // Depth and prefix describe the path walked so far and become the mask bits and prefix of a
    // leaf. After a failure below it, a branch is still returned with whatever children it got, so
    // the caller can free the partial tree from the root.
    vd_index_tree_node_t *parse(uint32_t depth, uint64_t prefix) {
        if (failed || next >= count || depth > VD_INDEX_TREE_MAX_DEPTH) {
            failed = true;
            return nullptr;
        }
        const uint8_t *r = records + uint64_t{next} * record_size;
        ++next;
        if (r[0] == leaf_type) {
            uint32_t cycle = vd_get_le32(r + 1);
            uint32_t entries = vd_get_le32(r + 5);
            // A number out of range or used twice is refused. Because the caller has already
            // required 2c - 1 records, a full parse has c leaves with distinct numbers below c,
            // and so fills each slot exactly once.
            if (cycle >= tree->cycle_count || tree->cycles[cycle] != nullptr) {
                failed = true;
                return nullptr;
            }
            vd_index_tree_node_t *leaf = new_leaf(tree->settings, cycle, 0, depth, prefix);
            tree->cycles[cycle] = leaf;
            // This call finds the leaf by cycle number, not by node, so the slot has to be filled
            // first. The leaf itself starts with a count of 0.
            vd_index_tree_set_entry_count(tree, log, cycle, entries);
            return leaf;
        }
        // A branch is its type and eight zero bytes.
        if (r[0] != branch_type || depth == VD_INDEX_TREE_MAX_DEPTH ||
            std::any_of(r + 1, r + record_size, [](uint8_t b) { return b != 0; })) {
            failed = true;
            return nullptr;
        }
        vd_index_tree_node_t *n = new_node();
        // Left is the side whose key bit is set. It has to be parsed first, since serialise_nodes
        // writes it first; swapping these two lines would exchange the subtrees of each branch.
        n->left = parse(depth + 1, prefix | bit_at(depth));
        n->right = parse(depth + 1, prefix);
        return n;
    }
};

} // namespace

// Produces header, node records and digest in one array that the caller must destroy. An empty
// tree gives an error and leaves *bytes null.
zr_errstack_t *vd_index_tree_serialise(vd_index_tree_t *tree, zr_array_t **bytes) {
    *bytes = nullptr;
    vd_index_tree_check(tree, ZR_CHECK_FULL);
    if (tree->root == nullptr)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Index tree is empty.");
    uint32_t n = count_nodes(tree->root);
    std::vector<uint8_t> out(header_size);
    out.reserve(uint64_t{n} * record_size + header_size + digest_size);
    vd_put_le32(out.data(), tree->cycle_count);
    vd_put_le32(out.data() + 4, n);
    serialise_nodes(tree->root, out);
    // Catches a node count that disagrees with what the recursion wrote. The header stores that
    // count, so a mismatch would make the file unreadable to the loader.
    if (out.size() + digest_size != uint64_t{n} * record_size + header_size + digest_size)
        ZR_ASSERT_FAIL("Unexpected length.");
    uint8_t digest[digest_size];
    // The digest covers header and records, and is taken before it is appended itself. The loader
    // hashes the same span, which is the file less its last 16 bytes.
    sf_md5_buffer(out.data(), static_cast<uint32_t>(out.size()), digest);
    out.insert(out.end(), digest, digest + digest_size);
    zr_array_t *array = zr_array_create_with_count(1, static_cast<uint32_t>(out.size()));
    memcpy(zr_array_get(array, 0), out.data(), out.size());
    *bytes = array;
    return nullptr;
}

zr_errstack_t *vd_index_tree_save(vd_index_tree_t *tree, zr_log_t *log, int count_disk) {
    zr_array_t *bytes = nullptr;
    if (zr_errstack_t *error = vd_index_tree_serialise(tree, &bytes))
        return error;
    uint32_t size = zr_array_count(bytes);
    // A new file, synced and renamed over the old one: a crash leaves the old tree or the new.
    zr_errstack_t *error = vd_wrapper_replace_contents(
        tree->stats, log, true, zr_rope_text(tree->path), zr_array_get(bytes, 0), size);
    // Freed before the result is looked at, so the failing path does not leak it. A failed write
    // also leaves the disk statistic and serialised_size as they were.
    zr_array_destroy(bytes);
    if (error != nullptr)
        return error;
    // The statistic moves by the difference from the last known size, not by the whole size. Both
    // sides are made signed before subtracting so that a smaller tree lowers the total.
    if (count_disk && tree->stats != nullptr)
        vd_statistics_add(tree->stats, log, VD_STAT_DISK,
                          static_cast<int64_t>(size) - static_cast<int64_t>(tree->serialised_size));
    tree->serialised_size = size;
    return nullptr;
}

// Turns the bytes of a saved file back into a tree, replacing the current one. A rejected file is
// reported through a warning and *loaded staying 0, not through an error, so callers have to look
// at *loaded before using the tree.
void vd_index_tree_load_bytes(vd_index_tree_t *tree, zr_log_t *log, const uint8_t *data,
                              uint64_t size, int *loaded) {
    *loaded = 0;
    vd_index_tree_clear(tree);
    // The smallest accepted file is 8 + 16 + 9 = 33 bytes, a single leaf. This test comes first
    // because the subtraction in the next one would wrap for a shorter file. The upper limit also
    // makes the later narrowing to 32 bits lossless.
    if (size <= header_size + digest_size + record_size - 1 ||
        (size - header_size - digest_size) % record_size != 0 || size > largest_file) {
        VD_LOG(log, ZR_LOG_WARNING, "Index tree has an invalid size.");
        return;
    }
    tree->serialised_size = size;
    uint32_t body = static_cast<uint32_t>(size - digest_size);
    if (!vd_wrapper_md5_equals(data, body, data + body)) {
        VD_LOG(log, ZR_LOG_WARNING, "Index tree checksum mismatch.");
        return;
    }
    uint32_t c = vd_get_le32(data);
    uint32_t n = vd_get_le32(data + 4);
    uint32_t records = (body - header_size) / record_size;
    // Only a full tree of c leaves (n = 2c - 1 records in pre-order) comes from a save.
    bool ok = n == records && c != 0 && uint64_t{c} * 2 - 1 == n;
    if (ok) {
        // The slots have to exist before parsing, which tests each leaf number against cycle_count
        // and stores the leaf in its slot.
        set_slot_count(tree, c);
        parser p{tree, log, data + header_size, n};
        tree->root = p.parse(0, 0);
        // The second test refuses records left over after a complete tree, for example a leaf at
        // the root followed by more records.
        ok = !p.failed && p.next == n;
        if (!ok) {
            free_nodes(tree->root);
            // The nodes are already gone, so the root is reset before vd_index_tree_clear sees the
            // tree.
            tree->root = nullptr;
        }
    }
    if (!ok) {
        vd_index_tree_clear(tree);
        VD_LOG(log, ZR_LOG_WARNING, "Problem unserialising tree.");
        return;
    }
    tree->node_count = n;
    vd_index_tree_check(tree, ZR_CHECK_FULL);
    *loaded = 1;
}

// Reads the tree from its path. A missing, oversized or malformed file is no error: the result is
// null with *loaded at 0 and a warning in the log. An error is returned when the size query fails
// for a file that exists, or when reading it fails.
zr_errstack_t *vd_index_tree_load(vd_index_tree_t *tree, zr_log_t *log, int *loaded) {
    vd_index_tree_check(tree, ZR_CHECK_NORMAL);
    *loaded = 0;
    const char *path = zr_rope_text(tree->path);
    uint64_t size = 0, allocated = 0;
    bool exists = false;
    zr_errstack_t *error = vd_wrapper_get_file_size(log, true, path, &size, &allocated, &exists);
    // Tested before the error, because a missing file may come with one; that error is destroyed
    // here rather than handed on.
    if (!exists) {
        if (error != nullptr)
            zr_errstack_destroy(error);
        vd_index_tree_clear(tree);
        VD_LOG(log, ZR_LOG_WARNING, "The index tree was missing.");
        return nullptr;
    }
    if (error != nullptr)
        return error;
    // Checked before the contents are read into memory, so an absurd file costs no large
    // allocation.
    if (std::max(size, allocated) > largest_file) {
        vd_index_tree_clear(tree);
        VD_LOG(log, ZR_LOG_WARNING, "Index tree has an invalid size.");
        return nullptr;
    }
    zr_rope_t *data = zr_rope_create(nullptr);
    error = vd_wrapper_load_rope(tree->stats, log, true, path, 0, data);
    if (error == nullptr)
        vd_index_tree_load_bytes(tree, log, reinterpret_cast<const uint8_t *>(zr_rope_text(data)),
                                 zr_rope_length(data), loaded);
    zr_rope_destroy(data);
    return error;
}

// Puts one cycle where its header says it belongs, walking from the root along the top bits of the
// key. Headers may contradict each other: a later one takes over an equal position, and a deeper
// cycle wins over a shallower one on the same path. The result may have gaps and unplaced cycles,
// so vd_index_tree_rebuild has to follow before the tree can be saved.
void vd_index_tree_set_cycle(vd_index_tree_t *tree, uint32_t cycle, uint32_t mask_bits,
                             uint64_t key, uint32_t entry_count) {
    vd_index_tree_check(tree, ZR_CHECK_GUARDS);
    if (tree->root == nullptr) {
        ZR_ASSERT_FAIL("Call vd_index_tree_build() first.");
        return;
    }
    if (cycle == VD_INDEX_TREE_NO_CYCLE) {
        ZR_ASSERT_FAIL("Illegal cycle number.");
        return;
    }
    uint32_t bits = std::min(mask_bits, VD_INDEX_TREE_MAX_DEPTH);
    uint64_t prefix = vd_index_mask_top_bits(key, bits);
    // Cycle numbers may arrive in any order, so the slots grow to the highest seen. The two sizes
    // are those of the full tree to come: number 4 makes 5 slots, 2 * 5 - 1 = 9 nodes and 18 * 5 +
    // 15 = 105 bytes, the same as 8 + 9 * 9 + 16.
    if (cycle >= tree->cycle_count) {
        set_slot_count(tree, cycle + 1);
        tree->node_count = 2 * tree->cycle_count - 1;
        tree->serialised_size = 18 * uint64_t{tree->cycle_count} + 15;
    }
    uint32_t capacity = vd_cycle_capacity(tree->settings);
    entry_count = std::min(entry_count, capacity);
    vd_index_tree_node_t *n = tree->root;
    for (uint32_t k = 0;; ++k) {
        // Bits was clamped to the maximum depth, so the walk normally ends at k == bits before
        // this is reached.
        if (k > VD_INDEX_TREE_MAX_DEPTH) {
            ZR_ASSERT_FAIL("Depth too deep!");
            return;
        }
        if (k == bits) {
            if (!n->leaf && (n->left != nullptr || n->right != nullptr)) {
                // Deeper cycles hold the place; this one comes back through the rebuild.
                if (tree->cycles[cycle] != nullptr && tree->cycles[cycle]->cycle == cycle &&
                    tree->cycles[cycle] != n)
                    tree->cycles[cycle] = nullptr;
                return;
            }
            // The leaf now in this position is displaced. Its slot is emptied only if it still
            // points here: an orphaned leaf may carry a number whose slot belongs to another node.
            if (n->leaf && n->cycle < tree->cycle_count && tree->cycles[n->cycle] == n)
                tree->cycles[n->cycle] = nullptr;
            if (tree->cycles[cycle] != nullptr && tree->cycles[cycle] != n) {
                // The same number placed once before elsewhere: that leaf loses its number.
                vd_index_tree_node_t *old = tree->cycles[cycle];
                // The old node stays in the tree as a leaf without a number until clear_orphans
                // turns it into a free position.
                old->cycle = VD_INDEX_TREE_NO_CYCLE;
            }
            make_leaf(tree->settings, n, cycle, entry_count, bits, prefix);
            tree->cycles[cycle] = n;
            return;
        }
        // A shallower leaf blocks the path to a deeper one. It gives up its slot and becomes a
        // branch, and its cycle is placed again by the rebuild.
        if (n->leaf) {
            if (n->cycle < tree->cycle_count && tree->cycles[n->cycle] == n)
                tree->cycles[n->cycle] = nullptr;
            make_empty_branch(n);
        }
        vd_index_tree_node_t **child = (key & bit_at(k)) != 0 ? &n->left : &n->right;
        if (*child == nullptr)
            *child = new_node();
        n = *child;
    }
}

namespace {

// Level and prefix travel with the node, so a new leaf gets its place from the walk and not from
// fields of a branch.
struct walk_item {
    vd_index_tree_node_t *node;
    uint32_t level;
    uint64_t prefix;
};

// A leaf that no slot points to (its number given to another header) stands for no cycle: it
// becomes an empty branch, a free position for the cycles still to place.
void clear_orphans(vd_index_tree_t *tree, vd_index_tree_node_t *n) {
    if (n == nullptr)
        return;
    // Two cases count as orphaned: a number outside the slots, as after the renumbering in
    // vd_index_tree_set_cycle, and a slot that is empty or points to another leaf.
    if (n->leaf) {
        if (n->cycle >= tree->cycle_count || tree->cycles[n->cycle] != n)
            make_empty_branch(n);
        return;
    }
    clear_orphans(tree, n->left);
    clear_orphans(tree, n->right);
}

// Searches breadth first, so the cycle gets the shallowest free child, left before right, and with
// it the widest free range of keys. It starts with no entries. False means that the search met no
// gap.
bool place_in_free_position(vd_index_tree_t *tree, uint32_t cycle) {
    std::deque<walk_item> queue{{tree->root, 0, 0}};
    while (!queue.empty()) {
        walk_item w = queue.front();
        queue.pop_front();
        if (w.node->leaf || w.level >= VD_INDEX_TREE_MAX_DEPTH)
            continue;
        vd_index_tree_node_t **free_child = w.node->left == nullptr    ? &w.node->left
                                            : w.node->right == nullptr ? &w.node->right
                                                                       : nullptr;
        if (free_child != nullptr) {
            uint64_t prefix = w.prefix | (free_child == &w.node->left ? bit_at(w.level) : 0);
            *free_child = new_leaf(tree->settings, cycle, 0, w.level + 1, prefix);
            tree->cycles[cycle] = *free_child;
            return true;
        }
        // Both children exist at this point, so no null node enters the queue.
        queue.push_back({w.node->left, w.level + 1, w.prefix | bit_at(w.level)});
        queue.push_back({w.node->right, w.level + 1, w.prefix});
    }
    return false;
}

// Used when no gap is left: the shallowest leaf that can go deeper becomes a branch over two
// leaves. The old cycle keeps the half with the key bit set, the new one gets the other. Both
// count as lost, since the old cycle no longer covers half of its keys.
bool split_first_leaf(vd_index_tree_t *tree, uint32_t cycle, std::set<uint32_t> &lost) {
    std::deque<vd_index_tree_node_t *> queue{tree->root};
    while (!queue.empty()) {
        vd_index_tree_node_t *n = queue.front();
        queue.pop_front();
        if (!n->leaf) {
            if (n->left == nullptr || n->right == nullptr)
                ZR_ASSERT_FAIL("These should not be NULL.");
            if (n->left != nullptr)
                queue.push_back(n->left);
            if (n->right != nullptr)
                queue.push_back(n->right);
            continue;
        }
        if (n->mask_bits >= VD_INDEX_TREE_MAX_DEPTH)
            continue;
        // The position and count are copied out before the node is converted to a branch, and the
        // two new leaves are built from the copies.
        uint32_t d = n->mask_bits;
        uint64_t p = n->prefix;
        uint32_t old = n->cycle;
        uint32_t entries = n->entry_count;
        make_empty_branch(n);
        n->left = new_leaf(tree->settings, old, entries, d + 1, p | bit_at(d));
        n->right = new_leaf(tree->settings, cycle, 0, d + 1, p);
        tree->cycles[old] = n->left;
        tree->cycles[cycle] = n->right;
        lost.insert(old);
        lost.insert(cycle);
        return true;
    }
    ZR_ASSERT_FAIL("Did not find leaf node.");
    return false;
}

// Adjusts the leaves below a branch that has been removed. One key bit is no longer tested on
// their path, so it leaves the prefix and mask_bits drops by one. Their stored headers no longer
// agree with the tree, which is why they are added to lost.
void move_up(vd_index_tree_node_t *n, uint32_t level, std::set<uint32_t> &lost) {
    if (n == nullptr)
        return;
    if (!n->leaf) {
        move_up(n->left, level, lost);
        move_up(n->right, level, lost);
        return;
    }
    if (n->mask_bits == 0) {
        ZR_ASSERT_FAIL("Hash mask bits already zero.");
        return;
    }
    n->prefix = zr_bit_shift_low_bits(n->prefix, 63 - level);
    --n->mask_bits;
    lost.insert(n->cycle);
}

// Post-order: a branch left with one child is replaced by it, whose subtree moves up a level; a
// branch with none goes.
void collapse(vd_index_tree_node_t *&n, uint32_t level, std::set<uint32_t> &lost) {
    if (n == nullptr || n->leaf)
        return;
    collapse(n->left, level + 1, lost);
    collapse(n->right, level + 1, lost);
    if (n->left != nullptr && n->right != nullptr)
        return;
    vd_index_tree_node_t *child = n->left != nullptr ? n->left : n->right;
    zr_mem_free(n);
    n = child;
    move_up(child, level, lost);
}

} // namespace

// Completes the tree after the headers have been placed and returns the numbers of the cycles
// whose position changed or was invented, in ascending order; the caller owns the array. With leaf
// 0 on the left of the root and cycles 1 and 2 unplaced, 1 takes the right side, then 0 is split
// to make room for 2, and all three are returned.
zr_array_t *vd_index_tree_rebuild(vd_index_tree_t *tree, zr_log_t *log) {
    vd_index_tree_check(tree, ZR_CHECK_GUARDS);
    zr_array_t *out = zr_array_create(sizeof(uint32_t));
    if (tree->cycle_count == 0 || tree->root == nullptr) {
        ZR_ASSERT_FAIL("Can't rebuild empty tree.");
        return out;
    }
    std::set<uint32_t> lost;
    // Has to come first: orphans become free positions that the loop below can hand out before it
    // splits a leaf.
    clear_orphans(tree, tree->root);
    bool search = true;
    for (uint32_t c = 0; c < tree->cycle_count; ++c) {
        if (tree->cycles[c] != nullptr)
            continue;
        if (search && place_in_free_position(tree, c)) {
            lost.insert(c);
            continue;
        }
        // No gap was found, and a split fills both sides of its branch, so later cycles cannot
        // find one either and skip the search.
        search = false;
        split_first_leaf(tree, c, lost);
    }
    // Left until after placement, because gaps are wanted while cycles are still waiting. What
    // remains empty now is removed, so that each branch has two children again as the file format
    // needs.
    collapse(tree->root, 0, lost);
    tree->node_count = count_nodes(tree->root);
    tree->height = 0;
    vd_index_tree_check(tree, ZR_CHECK_FULL);
    if (lost.empty())
        VD_LOG(log, ZR_LOG_WARNING, "Index tree rebuilt.");
    else
        VD_LOG(log, ZR_LOG_WARNING,
               "Index tree rebuilt. Unfortunately %u out of %u cycles were lost.",
               static_cast<uint32_t>(lost.size()), tree->cycle_count);
    for (uint32_t c : lost)
        zr_array_append(out, &c);
    return out;
}

namespace {

// The standard library has no hash for a pair. The multiplication binds tighter than the xor, so
// the key is spread first and the cluster mixed in afterwards. A collision costs time but not
// correctness, as the set compares the pairs themselves.
struct entry_hash {
    size_t operator()(const std::pair<uint64_t, uint32_t> &e) const {
        return std::hash<uint64_t>()(e.first * 0x9E3779B97F4A7C15u ^ e.second);
    }
};

} // namespace

// Repairs a cycle with the tree as the authority on position and the cycle body as the authority
// on entry count. Returns 1 if the cycle or the tree's count was changed. The argument exact
// affects logging alone; passing VD_INDEX_TREE_NO_CYCLE as highest_cluster turns the cluster range
// check off.
int vd_index_tree_verify_cycle(vd_index_tree_t *tree, zr_log_t *log, vd_cycle_t *cycle, int exact,
                               uint32_t highest_cluster) {
    uint32_t number = vd_cycle_get_number(cycle);
    vd_index_tree_node_t *leaf = leaf_of(tree, number);
    if (leaf == nullptr)
        return 0;
    int fixed = 0;
    if (vd_cycle_get_mask_bits(cycle) != leaf->mask_bits ||
        vd_cycle_get_prefix(cycle) != leaf->prefix) {
        VD_LOG(log, ZR_LOG_WARNING, "Cycle %u header corrupt. Fixed.", number);
        vd_cycle_set_mask_bits(cycle, leaf->mask_bits);
        vd_cycle_set_prefix(cycle, leaf->prefix);
        fixed = 1;
    }
    uint32_t bits = leaf->mask_bits;
    uint64_t prefix = leaf->prefix;
    bool corrupt = false;
    // Spans all buckets, so a pair stored twice is found even when the copies lie in different
    // buckets. The first one met is kept.
    std::unordered_set<std::pair<uint64_t, uint32_t>, entry_hash> seen;
    seen.reserve(vd_cycle_get_capacity(cycle));
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    for (uint32_t b = 0; b < n; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        // Entries must be packed at the front of a bucket. One found behind an empty slot is valid
        // in itself and stays, but marks the body for the rehash that packs it again.
        bool gap = false;
        uint32_t used = 0;
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            vd_index_entry_t *e = &bucket->slots[j];
            uint32_t cluster = vd_index_entry_cluster(e);
            uint64_t key = vd_index_entry_key(e);
            if (cluster == 0) {
                if (key != 0) {
                    memset(e, 0, sizeof *e);
                    corrupt = true;
                }
                gap = true;
                continue;
            }
            if (gap)
                corrupt = true;
            // The insertion into seen comes last, so an entry refused for its cluster or its owner
            // is not remembered.
            bool bad = (highest_cluster != VD_INDEX_TREE_NO_CYCLE && cluster > highest_cluster) ||
                       !vd_index_tree_is_owner(bits, prefix, key) ||
                       !seen.insert({key, cluster}).second;
            if (bad) {
                memset(e, 0, sizeof *e);
                corrupt = true;
                gap = true;
                continue;
            }
            ++used;
        }
        if (bucket->count != used)
            corrupt = true;
    }
    // An entry off its probe path is one that no lookup or delete reaches.
    for (uint32_t b = 0; b < n && !corrupt; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        for (uint32_t j = 0; j < bucket->count && !corrupt; ++j)
            for (uint32_t h = vd_cycle_home_bucket(n, vd_index_entry_key(&bucket->slots[j]));
                 h != b && !corrupt; h = vd_cycle_next_bucket(h, n))
                corrupt = !vd_cycle_bucket_is_full(vd_cycle_get_bucket(cycle, h));
    }
    uint32_t count = 0;
    if (corrupt) {
        VD_LOG(log, ZR_LOG_WARNING, "Cycle %u body corrupt. Fixed.", number);
        count = vd_cycle_rehash(cycle, log, tree->settings);
        fixed = 1;
    } else {
        count = vd_cycle_count_entries(cycle);
    }
    if (count != leaf->entry_count) {
        vd_index_tree_set_entry_count(tree, log, number, count);
        if (exact)
            VD_LOG(log, ZR_LOG_DEBUG, "Cycle %u had unexpected entry count. Fixed.", number);
        fixed = 1;
    }
    return fixed;
}

// Shares the entries of a split cycle between it and the fresh one. The tree must already hold the
// position of the split cycle after the split, and fresh its own mask bits and prefix: with the
// old, wider range in the leaf, the entries would stay where they are.
void vd_index_tree_distribute_split(vd_index_tree_t *tree, zr_log_t *log, vd_cycle_t *split,
                                    vd_cycle_t *fresh, uint32_t *split_entries,
                                    uint32_t *fresh_entries) {
    *split_entries = 0;
    *fresh_entries = 0;
    uint32_t number = vd_cycle_get_number(split);
    vd_index_tree_node_t *leaf = leaf_of(tree, number);
    if (leaf == nullptr)
        return;
    // Kept entries go into a temporary cycle, so the buckets of split stay unchanged while they
    // are scanned and the survivors are inserted afresh.
    vd_cycle_t *kept = vd_cycle_create(tree->settings, number, leaf->mask_bits, leaf->prefix);
    uint32_t fresh_bits = vd_cycle_get_mask_bits(fresh);
    uint64_t fresh_prefix = vd_cycle_get_prefix(fresh);
    bool dropped = false;
    uint32_t n = vd_cycle_get_bucket_count(split);
    for (uint32_t b = 0; b < n; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(split, b);
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            uint32_t cluster = vd_index_entry_cluster(&bucket->slots[j]);
            if (cluster == 0)
                continue;
            uint64_t key = vd_index_entry_key(&bucket->slots[j]);
            if (vd_index_tree_is_owner(leaf->mask_bits, leaf->prefix, key)) {
                vd_cycle_insert_entry(kept, log, cluster, key);
                ++*split_entries;
            } else if (vd_index_tree_is_owner(fresh_bits, fresh_prefix, key)) {
                vd_cycle_insert_entry(fresh, log, cluster, key);
                // An entry that belongs to neither cycle is dropped and left out of both counts.
                // The flag limits the warning to one for each call.
                ++*fresh_entries;
            } else if (!dropped) {
                VD_LOG(log, ZR_LOG_WARNING, "Cycle %u body corrupt. Fixed.", number);
                dropped = true;
            }
        }
    }
    memcpy(split, kept, vd_cycle_size(tree->settings));
    vd_cycle_free(kept);
}
