// The index tree in memory: building, owners, splits and merges, the canonical numbering and the
// checks.
#include "engine/index/vd_index_tree.h"
#include "engine/index/vd_index_tree_int.h"

#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_random.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

namespace vd_index_tree_int {

// Depth 0 tests the key's top bit (bit 63), depth 1 bit 62, and so on downwards. A depth above 63
// would make the shift count wrap, so callers must stay within the tree's depth limit.
uint64_t bit_at(uint32_t depth) {
    return uint64_t{1} << (63 - depth);
}

// The block is zeroed, so a fresh node reads as a branch (leaf 0) with no children. The cycle
// number is the one field set apart, since 0 is a valid cycle.
vd_index_tree_node_t *new_node() {
    auto *n = static_cast<vd_index_tree_node_t *>(zr_mem_alloc(sizeof(vd_index_tree_node_t)));
    memset(n, 0, sizeof *n);
    n->cycle = VD_INDEX_TREE_NO_CYCLE;
    return n;
}

vd_index_tree_node_t *new_leaf(const vd_settings_t *settings, uint32_t cycle, uint32_t count,
                               uint32_t bits, uint64_t prefix) {
    vd_index_tree_node_t *n = new_node();
    make_leaf(settings, n, cycle, count, bits, prefix);
    return n;
}

// Turns an existing node into a leaf in place. Any children must have been freed or moved
// beforehand, because the links are simply overwritten. The split threshold is derived from the
// cycle number, so a leaf that is given another number needs its threshold worked out again.
void make_leaf(const vd_settings_t *settings, vd_index_tree_node_t *n, uint32_t cycle,
               uint32_t count, uint32_t bits, uint64_t prefix) {
    n->leaf = 1;
    n->left = n->right = nullptr;
    n->cycle = cycle;
    n->entry_count = count;
    n->split_threshold = vd_index_tree_split_threshold_for(settings, cycle);
    n->mask_bits = bits;
    n->prefix = prefix;
}

// Clears what only leaves may carry, as the full check demands of a branch. The child links are
// left alone, so the caller sets both right afterwards. The old prefix and depth are lost here, so
// they have to be copied out first.
void make_empty_branch(vd_index_tree_node_t *n) {
    n->leaf = 0;
    n->cycle = VD_INDEX_TREE_NO_CYCLE;
    n->entry_count = 0;
    n->split_threshold = 0;
    n->mask_bits = 0;
    n->prefix = 0;
}

// Children go before their parent, because the links are read from the node itself. Neither the
// slot array nor the link that pointed to n is touched, so the caller must reset both.
void free_nodes(vd_index_tree_node_t *n) {
    if (n == nullptr)
        return;
    free_nodes(n->left);
    free_nodes(n->right);
    zr_mem_free(n);
}

// Resizes the slot array only; the nodes belong to the tree and are not freed here. Slots at or
// beyond cycle_count are kept NULL: new memory is zeroed on growth and dropped slots are nulled on
// shrinking. The capacity never shrinks.
void set_slot_count(vd_index_tree_t *tree, uint32_t count) {
    if (count > tree->cycles_capacity) {
        // Doubling saves a reallocation on each split: from capacity 4, a count of 5 gives 8,
        // while a count of 20 gives 20 at once.
        uint32_t capacity = std::max<uint32_t>(count, tree->cycles_capacity * 2);
        void *block = tree->cycles;
        zr_mem_realloc(&block, capacity * static_cast<uint32_t>(sizeof(void *)));
        tree->cycles = static_cast<vd_index_tree_node_t **>(block);
        memset(tree->cycles + tree->cycles_capacity, 0,
               (capacity - tree->cycles_capacity) * sizeof(void *));
        tree->cycles_capacity = capacity;
    }
    for (uint32_t i = count; i < tree->cycle_count; ++i)
        tree->cycles[i] = nullptr;
    tree->cycle_count = count;
}

// The common way from a cycle number to its leaf. It relies on slot n holding the leaf numbered n,
// so whoever changes a number must change the slot too. Callers have to handle the NULL it answers
// for a number out of range, an empty slot or a mismatch.
vd_index_tree_node_t *leaf_of(const vd_index_tree_t *tree, uint32_t cycle) {
    if (cycle == VD_INDEX_TREE_NO_CYCLE || cycle >= tree->cycle_count) {
        ZR_ASSERT_FAIL("Illegal cycle number.");
        return nullptr;
    }
    vd_index_tree_node_t *n = tree->cycles[cycle];
    if (n == nullptr) {
        ZR_ASSERT_FAIL("Node is NULL");
        return nullptr;
    }
    if (n->cycle != cycle) {
        ZR_ASSERT_FAIL("Found wrong node!");
        return nullptr;
    }
    return n;
}

uint32_t count_nodes(const vd_index_tree_node_t *n) {
    return n == nullptr ? 0 : 1 + count_nodes(n->left) + count_nodes(n->right);
}

} // namespace vd_index_tree_int

using namespace vd_index_tree_int;

namespace {

uint32_t capacity_of(const vd_index_tree_t *tree) {
    return tree->capacity;
}

// Halves the leaf count at each level, with the odd leaf going right. The bit for the depth is set
// in the prefix on the left side only. For m = 3 this gives the prefixes 1 at depth 1, then 01 and
// 00 at depth 2. The leaves have no cycle number yet; the build gives them one once the whole
// shape exists.
vd_index_tree_node_t *build_range(const vd_settings_t *settings, uint32_t m, uint32_t depth,
                                  uint64_t prefix) {
    if (m == 1)
        return new_leaf(settings, VD_INDEX_TREE_NO_CYCLE, 0, depth, prefix);
    vd_index_tree_node_t *n = new_node();
    n->left = build_range(settings, m / 2, depth + 1, prefix | bit_at(depth));
    n->right = build_range(settings, m - m / 2, depth + 1, prefix);
    return n;
}

// On a branch without a left child the walk stops and answers that branch, so the result is a leaf
// only in a well-formed tree.
vd_index_tree_node_t *leftmost_leaf(vd_index_tree_node_t *n) {
    while (!n->leaf && n->left != nullptr)
        n = n->left;
    return n;
}

// The leaves in canonical order: breadth-first over every node, each node standing for its
// leftmost leaf, which is listed the first time it is met.
std::vector<vd_index_tree_node_t *> canonical_leaves(vd_index_tree_t *tree) {
    // With four leaves at depth 2 the order is 11, 01, 10, 00: the root stands for 11, its right
    // child for 01, and the next level adds 10 and 00. These are the numbers that splitting gives
    // when it goes level by level: 0 splits off 1, then 0 splits off 2 and 1 splits off 3.
    std::vector<vd_index_tree_node_t *> out;
    if (tree->root == nullptr)
        return out;
    // A branch and its left child share the same leftmost leaf, so without this set a leaf would
    // be listed again for each node on its left edge.
    std::unordered_set<vd_index_tree_node_t *> listed;
    std::deque<vd_index_tree_node_t *> queue{tree->root};
    while (!queue.empty()) {
        vd_index_tree_node_t *n = queue.front();
        queue.pop_front();
        vd_index_tree_node_t *leaf = leftmost_leaf(n);
        if (listed.insert(leaf).second)
            out.push_back(leaf);
        if (n->left != nullptr)
            queue.push_back(n->left);
        if (n->right != nullptr)
            queue.push_back(n->right);
    }
    return out;
}

// Follows the key's bits from the top, left on 1 and right on 0, without using the slot array or
// the cycle numbers. That is why it still works while the leaves are being renumbered. Answers
// NULL for an empty tree or when a child is missing.
vd_index_tree_node_t *owner_leaf(vd_index_tree_t *tree, uint64_t key) {
    vd_index_tree_node_t *n = tree->root;
    uint32_t depth = 0;
    while (n != nullptr && !n->leaf) {
        if (depth >= VD_INDEX_TREE_MAX_DEPTH) {
            ZR_ASSERT_FAIL("Depth too deep!");
            return nullptr;
        }
        n = (key & bit_at(depth)) != 0 ? n->left : n->right;
        ++depth;
    }
    return n;
}

// The parent of a node reached by its prefix, or NULL for the root.
vd_index_tree_node_t *parent_of(vd_index_tree_t *tree, const vd_index_tree_node_t *node) {
    // Works for leaves only: a leaf's prefix spells out the path to it, whereas a branch has its
    // prefix cleared to 0. The nodes hold no parent link, so the path is walked again from the
    // root.
    vd_index_tree_node_t *n = tree->root;
    for (uint32_t depth = 0; n != nullptr && !n->leaf && depth < VD_INDEX_TREE_MAX_DEPTH; ++depth) {
        vd_index_tree_node_t *next = (node->prefix & bit_at(depth)) != 0 ? n->left : n->right;
        if (next == node)
            return n;
        n = next;
    }
    return nullptr;
}

// Counts nodes and not edges, so a lone leaf has height 1 and a leaf at depth d lies on level d +
// 1.
uint32_t height_of(const vd_index_tree_node_t *n) {
    if (n == nullptr)
        return 0;
    if (n->leaf)
        return 1;
    return 1 + std::max(height_of(n->left), height_of(n->right));
}

// Carries the expected depth and prefix down the path and compares each leaf with them, so a leaf
// hung in the wrong place is found even if its own fields agree with each other.
void check_nodes(const vd_index_tree_t *tree, const vd_index_tree_node_t *n, uint32_t depth,
                 uint64_t path) {
    if (n == nullptr) {
        ZR_ASSERT_FAIL("Index tree node is NULL.");
        return;
    }
    if (n->leaf) {
        if (n->left != nullptr)
            ZR_ASSERT_FAIL("Leaf left node is not NULL.");
        if (n->right != nullptr)
            ZR_ASSERT_FAIL("Leaf right node is not NULL.");
        if (n->cycle == VD_INDEX_TREE_NO_CYCLE)
            ZR_ASSERT_FAIL("Leaf cycle number is invalid..");
        if (n->mask_bits > VD_INDEX_TREE_MAX_DEPTH)
            ZR_ASSERT_FAIL("Leaf hash mask bits too high.");
        if (n->mask_bits != depth)
            ZR_ASSERT_FAIL("Hash mask bit count wrong. Expected %u, actual %u.", depth,
                           n->mask_bits);
        if (n->prefix != path)
            ZR_ASSERT_FAIL("Hash mask wrong. Expected %llu, actual %llu.",
                           static_cast<unsigned long long>(path),
                           static_cast<unsigned long long>(n->prefix));
        // The range test comes first, so that the slot array is not read past its used part.
        if (n->cycle >= tree->cycle_count)
            ZR_ASSERT_FAIL("Cycle number is too large.");
        else if (tree->cycles[n->cycle] != n)
            ZR_ASSERT_FAIL("Entry in cycle array points to different node.");
        return;
    }
    if (n->left == nullptr)
        ZR_ASSERT_FAIL("Branch left node is NULL.");
    if (n->right == nullptr)
        ZR_ASSERT_FAIL("Branch right node is NULL.");
    if (n->cycle != VD_INDEX_TREE_NO_CYCLE)
        ZR_ASSERT_FAIL("Branch cycle is not zero.");
    if (n->entry_count != 0)
        ZR_ASSERT_FAIL("Branch entries is not zero.");
    if (n->mask_bits != 0)
        ZR_ASSERT_FAIL("Branch hash mask bits is not zero.");
    if (n->prefix != 0)
        ZR_ASSERT_FAIL("Branch hash is not zero.");
    if (depth >= VD_INDEX_TREE_MAX_DEPTH) {
        ZR_ASSERT_FAIL("Depth too deep!");
        return;
    }
    if (n->left != nullptr)
        check_nodes(tree, n->left, depth + 1, path | bit_at(depth));
    if (n->right != nullptr)
        check_nodes(tree, n->right, depth + 1, path);
}

} // namespace

vd_index_tree_t *vd_index_tree_create(vd_statistics_t *stats, const vd_settings_t *settings,
                                      const char *directory) {
    auto *t = static_cast<vd_index_tree_t *>(zr_mem_alloc(sizeof(vd_index_tree_t)));
    // Zeroing leaves an empty tree: no root, no slots and every count 0. The statistics and
    // settings are kept as plain pointers that destroy does not free, so the settings must outlive
    // the tree.
    memset(t, 0, sizeof *t);
    t->head_guard = VD_INDEX_TREE_HEAD;
    t->path = zr_rope_create(directory);
    zr_rope_append(t->path, "index_tree.dat");
    t->stats = stats;
    t->settings = settings;
    // Read once: every insert checks its cycle's count against it under the index mutex.
    t->capacity = vd_cycle_capacity(settings);
    t->tail_guard = VD_INDEX_TREE_TAIL;
    return t;
}

void vd_index_tree_clear(vd_index_tree_t *tree) {
    free_nodes(tree->root);
    tree->root = nullptr;
    // Drops the pointers to the freed nodes but keeps the array itself for the next build. Only
    // destroy frees it.
    set_slot_count(tree, 0);
    tree->node_count = 0;
    // A height of 0 matches no leaf's level, so the next question about the deepest cycle measures
    // the tree again.
    tree->height = 0;
}

void vd_index_tree_destroy(vd_index_tree_t *tree) {
    if (tree == nullptr)
        return;
    vd_index_tree_check(tree, ZR_CHECK_GUARDS);
    vd_index_tree_clear(tree);
    zr_mem_free(tree->cycles);
    zr_rope_destroy(tree->path);
    // The guards are overwritten with the dead values before the block is released, so the memory
    // no longer carries the marks of a live tree.
    tree->head_guard = VD_INDEX_TREE_HEAD_DEAD;
    tree->tail_guard = VD_INDEX_TREE_TAIL_DEAD;
    zr_mem_free(tree);
}

// The strength sets how much is tested. ZR_CHECK_GUARDS looks at the two guards alone, other
// strengths add the cheap comparisons of counts, and ZR_CHECK_FULL also visits every slot and
// every node.
void vd_index_tree_check(const vd_index_tree_t *tree, uint32_t strength) {
    if (tree == nullptr) {
        ZR_ASSERT_FAIL("Index tree is NULL.");
        return;
    }
    if (tree->head_guard != VD_INDEX_TREE_HEAD)
        ZR_ASSERT_FAIL("Index tree mag1.");
    if (tree->tail_guard != VD_INDEX_TREE_TAIL)
        ZR_ASSERT_FAIL("Index tree mag2.");
    if (strength == ZR_CHECK_GUARDS)
        return;
    if (tree->cycle_count == 0 && tree->root != nullptr)
        ZR_ASSERT_FAIL("Unexpected root.");
    // Each cycle is a leaf and each leaf is a node, so the nodes can't be fewer than the cycles.
    if (tree->cycle_count > tree->node_count)
        ZR_ASSERT_FAIL("Too many cycles.");
    if (tree->cycle_count > tree->cycles_capacity)
        ZR_ASSERT_FAIL("Cycle count mismatch.");
    if (strength != ZR_CHECK_FULL)
        return;
    // This tests slot to leaf, and check_nodes tests leaf to slot; together they show that slots
    // and leaves match one to one. A bad slot ends the check before the tree is walked.
    for (uint32_t i = 0; i < tree->cycle_count; ++i)
        if (tree->cycles[i] == nullptr || tree->cycles[i]->cycle != i || !tree->cycles[i]->leaf) {
            ZR_ASSERT_FAIL("Bad cycle.");
            return;
        }
    if (tree->root != nullptr)
        check_nodes(tree, tree->root, 0, 0);
}

// Picks a threshold between two percentages of a cycle's capacity, seeded by the cycle number, so
// that cycles don't all reach their split point at the same count. With a capacity of 1000 and
// settings of 50 and 75, low is 500 and high is 750.
uint32_t vd_index_tree_split_threshold_for(const vd_settings_t *settings, uint32_t cycle) {
    uint64_t cap = vd_cycle_capacity(settings);
    int64_t min = vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD);
    int64_t max = vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD);
    // Percentages outside 0 to 100 are clamped, and the product is formed in 64 bits before the
    // division, so it can't overflow.
    uint64_t low = static_cast<uint64_t>(std::clamp<int64_t>(min, 0, 100)) * cap / 100;
    uint64_t high = static_cast<uint64_t>(std::clamp<int64_t>(max, 0, 100)) * cap / 100;
    // A maximum set below the minimum collapses the range to low; otherwise high - low + 1 would
    // wrap.
    if (high < low)
        high = low;
    zr_random_t generator;
    // The sum is made in 64 bits, so cycle 0 gives seed 1 and even VD_INDEX_TREE_NO_CYCLE doesn't
    // wrap to 0 but carries into the upper half.
    uint64_t seed = uint64_t{cycle} + 1;
    zr_random_initialise(&generator, static_cast<uint32_t>(seed),
                         static_cast<uint32_t>(seed >> 32));
    uint32_t r = zr_random_range(&generator, static_cast<uint32_t>(high - low + 1));
    zr_random_finalise(&generator);
    // The - 1 fits a draw that starts at 1: a draw of 1 gives low, and a draw of high - low + 1
    // gives high.
    return static_cast<uint32_t>(low + r - 1);
}

// Replaces whatever the tree held, with entry counts of 0. For n = 0 it returns before the clear,
// so the old tree stays.
void vd_index_tree_build(vd_index_tree_t *tree, uint32_t n) {
    vd_index_tree_check(tree, ZR_CHECK_GUARDS);
    if (n == 0) {
        ZR_ASSERT_FAIL("Must be at least 1 cycle.");
        return;
    }
    vd_index_tree_clear(tree);
    tree->root = build_range(tree->settings, n, 0, 0);
    set_slot_count(tree, n);
    std::vector<vd_index_tree_node_t *> leaves = canonical_leaves(tree);
    // Numbers are given only now, since the canonical order depends on the finished shape. The
    // threshold is worked out again because the one from build_range was made for
    // VD_INDEX_TREE_NO_CYCLE.
    for (uint32_t p = 0; p < leaves.size(); ++p) {
        leaves[p]->cycle = p;
        leaves[p]->split_threshold = vd_index_tree_split_threshold_for(tree->settings, p);
        tree->cycles[p] = leaves[p];
    }
    // Every branch has two children, so n leaves make 2n - 1 nodes: 5 cycles give 9.
    tree->node_count = count_nodes(tree->root);
    if (leaves.size() != n)
        ZR_ASSERT_FAIL("Unexpected cycle count.");
    if (tree->node_count < n)
        ZR_ASSERT_FAIL("Unexpected node count.");
}

int vd_index_tree_is_owner(uint32_t mask_bits, uint64_t prefix, uint64_t key) {
    if (mask_bits > VD_INDEX_TREE_MAX_DEPTH) {
        ZR_ASSERT_FAIL("vd_index_tree.is_owner: Mask bits too high!");
        return 0;
    }
    // Zero bits need their own case, because a 64-bit shift by 64 is undefined in C++. With 2 bits
    // the mask keeps bits 63 and 62. The prefix must be 0 below its mask bits, or no key would
    // ever match it.
    uint64_t mask = mask_bits == 0 ? 0 : ~uint64_t{0} << (64 - mask_bits);
    return (key & mask) == prefix ? 1 : 0;
}

uint32_t vd_index_tree_find_cycle(vd_index_tree_t *tree, uint64_t key) {
    vd_index_tree_check(tree, ZR_CHECK_NORMAL);
    vd_index_tree_node_t *n = owner_leaf(tree, key);
    if (n == nullptr)
        return VD_INDEX_TREE_NO_CYCLE;
    // The walk and the leaf's stored prefix are two separate records of the same place, and this
    // compares them. The number found by the walk is answered either way.
    if (!vd_index_tree_is_owner(n->mask_bits, n->prefix, key))
        ZR_ASSERT_FAIL("This isn't the owner!");
    return n->cycle;
}

int vd_index_tree_cycle_owns_key(vd_index_tree_t *tree, uint32_t cycle, uint64_t key) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    return n != nullptr ? vd_index_tree_is_owner(n->mask_bits, n->prefix, key) : 0;
}

uint32_t vd_index_tree_get_cycle_count(const vd_index_tree_t *tree) {
    vd_index_tree_check(tree, ZR_CHECK_GUARDS);
    return tree->cycle_count;
}

// Answers the prefix, not a bit mask. A leaf reached by going right all the way has prefix 0 as
// well, so 0 doesn't tell a bad cycle number from a valid one.
uint64_t vd_index_tree_get_hash_mask(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    return n != nullptr ? n->prefix : 0;
}

uint32_t vd_index_tree_get_mask_bits(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    return n != nullptr ? n->mask_bits : 0;
}

uint32_t vd_index_tree_get_entry_count(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    if (n == nullptr)
        return 0;
    // A count above the capacity is reported but still answered unchanged.
    if (n->entry_count > capacity_of(tree))
        ZR_ASSERT_FAIL("Cycle has too many entries.");
    return n->entry_count;
}

void vd_index_tree_set_entry_count(vd_index_tree_t *tree, zr_log_t *log, uint32_t cycle,
                                   uint32_t count) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    if (n == nullptr)
        return;
    if (count > capacity_of(tree)) {
        VD_LOG(log, ZR_LOG_WARNING, "Index tree cycle count too high.");
        count = capacity_of(tree);
    }
    n->entry_count = count;
}

// Adds up the counts stored in the leaves, so it is only as current as the last
// vd_index_tree_set_entry_count. The sum is 64 bits wide because many 32-bit counts may exceed 32
// bits.
uint64_t vd_index_tree_get_total_entries(vd_index_tree_t *tree) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < tree->cycle_count; ++i)
        if (tree->cycles[i] != nullptr)
            total += tree->cycles[i]->entry_count;
    return total;
}

uint32_t vd_index_tree_get_split_threshold(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    return n != nullptr ? n->split_threshold : 0;
}

// The comparison is strict: a cycle that holds exactly its threshold isn't over it yet.
int vd_index_tree_cycle_over_threshold(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    return n != nullptr && n->split_threshold < n->entry_count ? 1 : 0;
}

// A split would put the halves at mask_bits + 1, which must stay below the usable bits of the
// mask. With 10 usable bits, a leaf at depth 8 can split and one at depth 9 can't.
int vd_index_tree_cycle_can_split(vd_index_tree_t *tree, uint32_t cycle, uint32_t frequency_mask) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    return n != nullptr && n->mask_bits + 1 < vd_index_mask_usable_bits(frequency_mask) ? 1 : 0;
}

int vd_index_tree_cycle_is_deepest(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    if (n == nullptr)
        return 0;
    // Levels start at 1, as in height_of, so the two can be compared directly.
    uint32_t level = n->mask_bits + 1;
    if (level != tree->height) {
        tree->height = height_of(tree->root);
        if (level > tree->height)
            ZR_ASSERT_FAIL("Node depth is bigger than tree depth.");
    }
    return level == tree->height ? 1 : 0;
}

uint32_t vd_index_tree_get_sibling_cycle(vd_index_tree_t *tree, uint32_t cycle) {
    vd_index_tree_node_t *n = leaf_of(tree, cycle);
    if (n == nullptr)
        return VD_INDEX_TREE_NO_CYCLE;
    vd_index_tree_node_t *parent = parent_of(tree, n);
    // A tree of one cycle has its leaf as the root, so there is no parent and no sibling.
    if (parent == nullptr)
        return VD_INDEX_TREE_NO_CYCLE;
    vd_index_tree_node_t *other = parent->left == n ? parent->right : parent->left;
    return other != nullptr && other->leaf ? other->cycle : VD_INDEX_TREE_NO_CYCLE;
}

// The leaf becomes a branch in place, so its parent's link stays valid. If cycle 1 of 4 has prefix
// 01, bit_at(2) is added for the left half: 011 stays cycle 1, and 010 becomes cycle 4. Only the
// given buffer's header is changed here; entries are not moved, and the new cycle's header can be
// set with vd_index_tree_init_cycle_header.
uint32_t vd_index_tree_split_cycle(vd_index_tree_t *tree, vd_cycle_t *cycle) {
    vd_index_tree_check(tree, ZR_CHECK_NORMAL);
    uint32_t a = vd_cycle_get_number(cycle);
    vd_index_tree_node_t *n = leaf_of(tree, a);
    if (n == nullptr)
        return VD_INDEX_TREE_NO_CYCLE;
    uint32_t d = n->mask_bits;
    if (d >= VD_INDEX_TREE_MAX_DEPTH) {
        ZR_ASSERT_FAIL("Depth too deep!");
        return VD_INDEX_TREE_NO_CYCLE;
    }
    // Depth and prefix are copied before make_empty_branch clears them in the node.
    uint64_t p = n->prefix;
    uint32_t c = tree->cycle_count;
    make_empty_branch(n);
    // Both halves start with an entry count of 0, whatever the old leaf held, so the caller must
    // store the real counts after dividing the entries.
    n->left = new_leaf(tree->settings, a, 0, d + 1, p | bit_at(d));
    n->right = new_leaf(tree->settings, c, 0, d + 1, p);
    // Must come before the slot writes: slot c doesn't exist until now, and growing may move the
    // array.
    set_slot_count(tree, c + 1);
    tree->cycles[a] = n->left;
    tree->cycles[c] = n->right;
    tree->node_count += 2;
    vd_cycle_set_mask_bits(cycle, d + 1);
    vd_cycle_set_prefix(cycle, p | bit_at(d));
    return c;
}

// The reverse of a split. The kept cycle must be the left leaf, and the removed one its right
// sibling with the highest number, so that the numbers stay without a gap. All of this is tested
// before anything is changed, so a refused merge leaves the tree as it was.
uint32_t vd_index_tree_merge_last_cycle(vd_index_tree_t *tree, vd_cycle_t *kept,
                                        vd_cycle_t *removed) {
    vd_index_tree_check(tree, ZR_CHECK_NORMAL);
    uint32_t k = vd_cycle_get_number(kept);
    uint32_t r = vd_cycle_get_number(removed);
    vd_index_tree_node_t *leaf = leaf_of(tree, k);
    if (leaf == nullptr)
        return VD_INDEX_TREE_NO_CYCLE;
    vd_index_tree_node_t *parent = parent_of(tree, leaf);
    if (parent == nullptr || parent->left != leaf || parent->right == nullptr ||
        !parent->right->leaf) {
        ZR_ASSERT_FAIL("Not a left leaf node.");
        return VD_INDEX_TREE_NO_CYCLE;
    }
    if (r + 1 != tree->cycle_count || parent->right->cycle != r) {
        ZR_ASSERT_FAIL("Not the last cycle number.");
        return VD_INDEX_TREE_NO_CYCLE;
    }
    uint32_t d = leaf->mask_bits;
    // A left leaf has the bit of its last level set, and clearing it gives the parent's prefix:
    // 101 at depth 3 becomes 10 at depth 2. Having a parent means d is at least 1, so d - 1 can't
    // wrap.
    uint64_t prefix = leaf->prefix & ~bit_at(d - 1);
    // The kept cycle keeps its number and so its threshold, which is copied out before the leaf is
    // freed.
    uint32_t threshold = leaf->split_threshold;
    free_nodes(parent->left);
    free_nodes(parent->right);
    // The parent turns into the leaf, so the link from the node above it needs no change.
    parent->leaf = 1;
    parent->left = parent->right = nullptr;
    parent->cycle = k;
    // Counted from the buffer, so the removed cycle's entries must already be in it to be
    // included.
    parent->entry_count = vd_cycle_count_entries(kept);
    parent->split_threshold = threshold;
    parent->mask_bits = d - 1;
    parent->prefix = prefix;
    tree->cycles[k] = parent;
    // Shrinking nulls slot r, which still pointed to the right leaf freed above.
    set_slot_count(tree, tree->cycle_count - 1);
    tree->node_count -= 2;
    vd_cycle_set_mask_bits(kept, d - 1);
    vd_cycle_set_prefix(kept, prefix);
    return k;
}

// Resets the buffer to the number, depth and prefix the tree holds for this cycle. For an unknown
// number the buffer is left untouched.
void vd_index_tree_init_cycle_header(vd_index_tree_t *tree, vd_cycle_t *cycle, uint32_t number) {
    vd_index_tree_node_t *n = leaf_of(tree, number);
    if (n == nullptr)
        return;
    vd_cycle_reset(cycle, tree->settings, number, n->mask_bits, n->prefix);
}

// Only reads the tree; the result is the plan that vd_index_tree_renumber carries out. After
// uneven splits a leaf's number may differ from its place, and one such leaf is enough to set
// *ordered to 0.
zr_array_t *vd_index_tree_list_cycles(vd_index_tree_t *tree, int *ordered) {
    vd_index_tree_check(tree, ZR_CHECK_NORMAL);
    std::vector<vd_index_tree_node_t *> leaves = canonical_leaves(tree);
    zr_array_t *list = zr_array_create(sizeof(vd_index_tree_list_entry_t));
    *ordered = 1;
    std::vector<bool> seen(tree->cycle_count, false);
    bool once = true;
    for (uint32_t p = 0; p < leaves.size(); ++p) {
        // The threshold belongs to the place p and not to the present number, so that renumbering
        // can store it along with the new number.
        vd_index_tree_list_entry_t e{leaves[p]->prefix, leaves[p]->cycle, p,
                                     vd_index_tree_split_threshold_for(tree->settings, p)};
        if (e.cycle != p)
            *ordered = 0;
        // The size test guards the read of seen, since a damaged tree could hold a number beyond
        // the cycle count.
        if (e.cycle >= seen.size() || seen[e.cycle])
            once = false;
        else
            seen[e.cycle] = true;
        zr_array_append(list, &e);
    }
    if (leaves.size() != tree->cycle_count)
        ZR_ASSERT_FAIL("Didn't record the correct number of cycles.");
    else if (!once)
        ZR_ASSERT_FAIL("Didn't record each cycle once and only once.");
    return list;
}

// Gives each listed leaf its canonical number and the threshold for it, while prefix, depth and
// entry count stay with the leaf. The list must come from the tree in its present shape, because
// the leaves are found again by prefix.
void vd_index_tree_renumber(vd_index_tree_t *tree, const zr_array_t *list) {
    vd_index_tree_check(tree, ZR_CHECK_NORMAL);
    std::vector<bool> seen(tree->cycle_count, false);
    uint32_t met = 0;
    // The new slots are collected apart and copied at the end. In between, numbers and slots
    // disagree, so leaf_of can't be used inside the loop.
    std::vector<vd_index_tree_node_t *> slots(tree->cycle_count, nullptr);
    for (uint32_t i = 0; i < zr_array_count(list); ++i) {
        auto *e = static_cast<const vd_index_tree_list_entry_t *>(
            zr_array_get(const_cast<zr_array_t *>(list), i));
        vd_index_tree_node_t *n = owner_leaf(tree, e->prefix);
        // An entry without a leaf or with a number out of range is passed over; it then shows up
        // as a shortfall in met.
        if (n == nullptr || e->canonical >= tree->cycle_count)
            continue;
        if (seen[e->canonical]) {
            ZR_ASSERT_FAIL("Already seen cycle number %u.", e->canonical);
            continue;
        }
        seen[e->canonical] = true;
        ++met;
        n->cycle = e->canonical;
        n->split_threshold = e->split_threshold;
        slots[e->canonical] = n;
    }
    if (met != tree->cycle_count)
        ZR_ASSERT_FAIL("Didn't count each cycle once and only once.");
    for (uint32_t i = 0; i < tree->cycle_count; ++i)
        tree->cycles[i] = slots[i];
}

// The order is by depth and then left to right, which isn't the canonical order: a fresh tree of
// four cycles queues 0, 2, 1, 3.
void vd_index_tree_queue_leaves(vd_index_tree_t *tree, zr_queue_t *queue) {
    if (tree->root == nullptr) {
        ZR_ASSERT_FAIL("Tree should not be empty.");
        return;
    }
    std::deque<vd_index_tree_node_t *> pending{tree->root};
    while (!pending.empty()) {
        vd_index_tree_node_t *n = pending.front();
        pending.pop_front();
        if (n->leaf) {
            zr_queue_push(queue, &n->cycle);
            continue;
        }
        if (n->left != nullptr)
            pending.push_back(n->left);
        if (n->right != nullptr)
            pending.push_back(n->right);
    }
}

// Answers the stored size and doesn't work it out from the tree; it is 0 in a newly created one.
uint64_t vd_index_tree_get_file_size(const vd_index_tree_t *tree) {
    return tree->serialised_size;
}

// Adds to the caller's running total, which must therefore be set beforehand. The figure goes by
// cycle_count, so 100 cycles add 4000 bytes.
void vd_index_tree_add_memory_statistics(const vd_index_tree_t *tree, uint64_t *memory) {
    *memory += uint64_t{tree->cycle_count} * VD_INDEX_TREE_NODE_BYTES;
}
