// B+ tree search, insertion with node splits, the upkeep of parent keys, user-data updates, the
// greatest key and the element count.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_misc.h"
#include "utility/storage/bplustree_int.h"

#include <algorithm>
#include <cinttypes>

namespace bpt {

namespace {

// The first element at or above (key, serial), serial 0 standing below every serial of the key.
// Nodes hold their elements in strict (key, serial) order: those read back are checked for it.
uint32_t lower_bound(const bplustree_t *t, const bplustree_node_t *n, const uint8_t *key,
                     uint32_t serial) {
    // The range [low, high) narrows until it is empty: elements before low are below the wanted
    // place, those from high on are at or above it. An empty node gives 0, and a result equal to
    // count means that the whole node lies below (key, serial).
    uint32_t low = 0, high = n->count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const int c = compare_keys(t, key_of(n, middle), key);
        // With serial 0 an equal key goes to the high side, so the result is the key's first
        // element. Among (k,1), (k,2), (k,5), serial 0 gives index 0, serial 3 gives 2 and serial
        // 6 gives 3, the count.
        if (c < 0 || (c == 0 && serial != 0 && serial_of(t, n, middle) < serial))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

} // namespace

// Looks (key, serial) up in one node, leaf or internal. *element is the match or, with position
// set, the first element above it, and -1 when there is neither. Serial 0 matches the key's first
// element whatever its serial. *greatest_below is written when an equal key stands just below and
// is otherwise left as it was, which search relies on while it comes down.
void node_search(const bplustree_t *t, const bplustree_node_t *n, const uint8_t *key,
                 uint32_t serial, bool position, int32_t *element, bool *exact,
                 uint32_t *greatest_below) {
    *element = -1;
    *exact = false;
    const uint32_t i = lower_bound(t, n, key, serial);
    // The equal key just below is the greatest serial under the one asked for.
    if (greatest_below != nullptr && serial != 0 && i > 0 &&
        compare_keys(t, key_of(n, i - 1), key) == 0)
        *greatest_below = serial_of(t, n, i - 1);
    // There is no element at i to compare. The -1 already set tells the caller that the place is
    // after the node's last element.
    if (i == n->count)
        return;
    if (compare_keys(t, key_of(n, i), key) == 0 && (serial == 0 || serial_of(t, n, i) == serial)) {
        *element = static_cast<int32_t>(i);
        *exact = true;
        return;
    }
    if (position)
        *element = static_cast<int32_t>(i);
}

// Comes down from the root to the leaf where (key, serial) is or would be. An internal element
// carries the greatest (key, serial) of its child, so the first element at or above the target
// names the child to enter. An empty tree gives no error but an empty out.leaf, so callers must
// test the leaf before they use the element.
zr_errstack_t *search(bplustree_t *t, const uint8_t *key, uint32_t serial, bool position,
                      zr_log_t *log, found_t &out) {
    // The result may come from an earlier search, as in insert_element after a split.
    // greatest_below needs its reset here because node_search does not clear it.
    out.leaf.release();
    out.element = -1;
    out.exact = false;
    out.greatest_below = 0;
    out.path_top = 0;
    if (t->root == 0)
        return nullptr;
    held_t n;
    if (zr_errstack_t *error = node_get(t, t->levels, t->root, log, n))
        return error;
    for (uint64_t depth = 0;; ++depth) {
        if (n.node->level == 1) {
            // A greatest_below found higher up survives when the leaf has no equal key below the
            // place. If one leaf ends at (k,7) and the search for (k,0xFFFFFFFF) enters the next
            // leaf at element 0, the 7 comes from the parent's element.
            node_search(t, n.node, key, serial, position, &out.element, &out.exact,
                        &out.greatest_below);
            out.leaf = std::move(n);
            return nullptr;
        }
        int32_t e = -1;
        bool exact = false;
        node_search(t, n.node, key, serial, true, &e, &exact, &out.greatest_below);
        if (n.node->count == 0)
            return corrupt("Internal node with no elements.");
        // The target is above everything in this node. The last child is still the one to enter,
        // since a new greatest element belongs at its end.
        if (e < 0)
            e = static_cast<int32_t>(n.node->count - 1);
        // Child and level are taken out while the node is still held, because n is released and
        // then reused for the child.
        const uint64_t child = value_of(t, n.node, static_cast<uint32_t>(e));
        const uint32_t level = n.node->level - 1;
        // The arrays have room up to PATH_LEVELS; for a higher level node_update_parent_keys falls
        // back to node_get_parent. The descent starts at the root, so path_top ends as the highest
        // level recorded, and entries above it are not filled.
        if (n.node->level <= PATH_LEVELS) {
            out.path_top = std::max(out.path_top, n.node->level);
            out.path_node[n.node->level] = n.node->index;
            out.path_element[n.node->level] = static_cast<uint32_t>(e);
        }
        n.release();
        if (zr_errstack_t *error = node_get(t, level, child, log, n))
            return error;
        if (!n)
            return corrupt("B+ Tree internal element names no child.");
    }
}

// Follows element 0 down to the leftmost leaf, from which the right links lead to the others. For
// an empty tree out stays empty and there is no error.
zr_errstack_t *first_leaf(bplustree_t *t, zr_log_t *log, held_t &out) {
    out.release();
    if (t->root == 0)
        return nullptr;
    if (zr_errstack_t *error = node_get(t, t->levels, t->root, log, out))
        return error;
    while (out.node->level > 1) {
        if (out.node->count == 0)
            return corrupt("Error counting leaf elements.");
        const uint64_t child = value_of(t, out.node, 0);
        const uint32_t level = out.node->level - 1;
        if (zr_errstack_t *error = node_get(t, level, child, log, out))
            return error;
        if (!out)
            return corrupt("B+ Tree internal element names no child.");
    }
    return nullptr;
}

// A node has no link to its parent, so this walks down from the root by n's first element to the
// level above n. For the root it gives an empty parent and no error. With check set, the parent's
// key and serial must equal those of n's last element. That does not hold while an appended
// element has not been passed up, so node_update_parent_keys passes false.
zr_errstack_t *node_get_parent(bplustree_t *t, const bplustree_node_t *n, bool check, zr_log_t *log,
                               held_t &parent, uint32_t *element) {
    parent.release();
    *element = 0;
    if (t->root == 0)
        ZR_ASSERT_FAIL("Called with empty tree.");
    if (n->level > t->levels)
        ZR_ASSERT_FAIL("Called with node of higher level than root.");
    if (n->index == t->root) {
        if (n->level != t->levels)
            ZR_ASSERT_FAIL("Root node level different than tree level.");
        return nullptr;
    }
    if (n->count == 0)
        ZR_ASSERT_FAIL("Child node has no elements.");
    // The first element and not the last: after an append the last may be above the key the parent
    // still has for n. A child 10..30 grown to 10..35 under a parent key of 30 is found by 10,
    // while 35 could lead to the next child.
    const uint8_t *key = key_of(n, 0);
    const uint32_t serial = serial_of(t, n, 0);
    held_t p;
    if (zr_errstack_t *error = node_get(t, t->levels, t->root, log, p))
        return error;
    while (p.node->level > n->level + 1) {
        if (p.node->count == 0)
            return corrupt("Internal node with no elements.");
        // lower_bound gives count when the target is above the whole node, so the minimum keeps e
        // on the last element.
        const uint32_t e = std::min(lower_bound(t, p.node, key, serial), p.node->count - 1);
        const uint64_t child = value_of(t, p.node, e);
        const uint32_t level = p.node->level - 1;
        if (zr_errstack_t *error = node_get(t, level, child, log, p))
            return error;
        if (!p)
            return corrupt("B+ Tree internal element names no child.");
    }
    if (p.node->level != n->level + 1) {
        zr_errstack_t *error = corrupt("B+ Tree child node level inconsistent with parent.");
        return error;
    }
    // The child's element is where its first key leads, unless the tree is damaged.
    const uint32_t guess = std::min(lower_bound(t, p.node, key, serial), p.node->count - 1);
    for (uint32_t k = 0; k < p.node->count; ++k) {
        // The guess comes first, then the others in order: with guess 2 among 4 elements the
        // sequence is 2, 0, 1, 3. The match is by the child's index, so an out-of-date key does
        // not prevent it.
        const uint32_t i = k == 0 ? guess : (k <= guess ? k - 1 : k);
        if (value_of(t, p.node, i) == n->index) {
            if (check && (compare_keys(t, key_of(p.node, i), key_of(n, n->count - 1)) != 0))
                return corrupt("B+ Tree child node key inconsistent.");
            if (check && serial_of(t, p.node, i) != serial_of(t, n, n->count - 1))
                return corrupt("B+ Tree child node serial number inconsistent.");
            *element = i;
            parent = std::move(p);
            return nullptr;
        }
    }
    zr_errstack_t *error = corrupt("B+ Tree error searching for index.");
    zr_errstack_add(error, "Error finding parent node.");
    return error;
}

// Copies the node's greatest (key, serial) into its parent's element and goes on upward for as
// long as that element is the parent's last, ending at the root at the latest. A path spares the
// descent from the root that node_get_parent makes for a level.
zr_errstack_t *node_update_parent_keys(bplustree_t *t, held_t &start, zr_log_t *log,
                                       const found_t *path) {
    const bplustree_node_t *n = start.node;
    held_t current; // the parent walked up to, once past the start
    while (n->index != t->root) {
        if (n->count == 0)
            ZR_ASSERT_FAIL("Node with no elements.");
        held_t parent;
        uint32_t e = 0;
        const uint32_t level = n->level + 1;
        if (path != nullptr && level <= path->path_top && path->path_node[level] != 0) {
            if (zr_errstack_t *error = node_get(t, level, path->path_node[level], log, parent))
                return error;
            e = path->path_element[level];
            // The path is a hint: it counts if the recorded element still names n. Otherwise the
            // parent is dropped and node_get_parent finds both parent and e afresh.
            if (parent && (e >= parent.node->count || value_of(t, parent.node, e) != n->index))
                parent.release();
        }
        if (!parent)
            if (zr_errstack_t *error = node_get_parent(t, n, false, log, parent, &e))
                return error;
        if (!parent)
            return nullptr;
        if (value_of(t, parent.node, e) != n->index)
            ZR_ASSERT_FAIL("Attempt to update wrong parent element.");
        copy_key_serial(t, n, n->count - 1, parent.node, e);
        mark_modified(t, parent);
        // The parent's own greatest element did not change, so the levels above are still right.
        // In a parent of 5, a change to element 2 leaves element 4 as the greatest.
        if (e + 1 != parent.node->count)
            return nullptr;
        // current takes over the reference, which keeps n held while the next round looks for its
        // parent.
        current = std::move(parent);
        n = current.node;
    }
    return nullptr;
}

namespace {

zr_errstack_t *create_first_node(bplustree_t *t, const uint8_t *key, const uint8_t *user,
                                 uint64_t value, uint32_t serial, bool set_as_root, held_t &out) {
    if (t->root != 0)
        ZR_ASSERT_FAIL("No nodes in tree, but root not 0.");
    if (t->levels != 0)
        ZR_ASSERT_FAIL("No nodes in tree, but not 0 levels.");
    if (zr_errstack_t *error = node_create_new(t, 1, out))
        return error;
    element_add(t, out.node, 0, key, serial, user, value);
    // Until it is the root, the new leaf cannot be reached by a search.
    if (set_as_root)
        set_root(t, out.node);
    return nullptr;
}

// Splits the full node in hand, and its parents as long as they overflow.
zr_errstack_t *node_split(bplustree_t *t, held_t &start, zr_log_t *log) {
    // A reference of its own, since n moves up to the parents while the caller's start stays on
    // the leaf.
    held_t n;
    n.node = start.node;
    n.reference = zr_cache_lib_reference_create_copy(start.reference);
    for (;;) {
        mark_modified(t, n);
        held_t parent;
        uint32_t pe = 0;
        // The parent must agree with n before the split: n's element there is left as it is, and
        // the new node's element goes in just before it.
        if (zr_errstack_t *error = node_get_parent(t, n.node, true, log, parent, &pe))
            return error;
        if (!parent) {
            // The root itself is splitting. A new root one level up first gets n as its single
            // element, and the new node's element then goes in before it, so the root starts with
            // two.
            if (n.node->index != t->root)
                ZR_ASSERT_FAIL("Failure to get node didn't cause error.");
            if (zr_errstack_t *error = node_create_new(t, n.node->level + 1, parent))
                return error;
            element_add(t, parent.node, 0, key_of(n.node, n.node->count - 1),
                        serial_of(t, n.node, n.node->count - 1), nullptr, n.node->index);
            set_root(t, parent.node);
            pe = 0;
        }
        held_t w;
        if (zr_errstack_t *error = node_create_new(t, n.node->level, w))
            return error;
        const uint32_t q = n.node->level == 1 ? t->leaf_capacity : t->internal_capacity;
        // The lower half goes to a new node on the left, so n keeps its index and its greatest
        // element, and its parent's element stays right. A full leaf of 5 gives 3 and keeps 2. An
        // internal node with capacity 4 splits when it has 5, gives 2 and keeps 3.
        const uint32_t lower = (q + 1) / 2;
        if (n.node->count < lower)
            ZR_ASSERT_FAIL("Node too small.");
        elements_move(t, n.node, 0, lower, w.node, 0);
        mark_modified(t, w);
        held_t ln;
        if (zr_errstack_t *error = node_get(t, n.node->level, n.node->left, log, ln))
            return error; // the change is undone as a whole
        // The chain left, n becomes left, w, n. w has to take n's old left link before that is
        // overwritten. Without a left neighbour w becomes the first node of its level.
        w.node->right = n.node->index;
        w.node->left = n.node->left;
        n.node->left = w.node->index;
        if (ln) {
            ln.node->right = w.node->index;
            mark_modified(t, ln);
        }
        mark_modified(t, w);
        mark_modified(t, n);
        // pe is the position of n's element, which moves up by one. What w holds is below what n
        // kept, so the parent stays in order.
        element_add(t, parent.node, pe, key_of(w.node, w.node->count - 1),
                    serial_of(t, w.node, w.node->count - 1), nullptr, w.node->index);
        mark_modified(t, parent);
        // An internal node may hold one element more than its capacity at this point. With
        // capacity 4, a fifth element sends the loop round again to split the parent.
        if (parent.node->count <= t->internal_capacity)
            return nullptr;
        n = std::move(parent);
    }
}

// Also true for a width of 0 with a non-empty block, so that bplustree_insert goes on to compare
// the lengths and refuses it. With width 0, NULL or an empty block needs no further check.
bool user_required(const bplustree_t *t, const zr_block_t *user) {
    return t->user_data_width != 0 || (user != nullptr && zr_block_get_length(user) != 0);
}

} // namespace

// Adds the key with a serial one above its greatest. The search asks for the highest possible
// serial, so the place found lies after the key's present elements. An error may leave nodes
// partly changed, which is for update_finish to undo.
zr_errstack_t *insert_element(bplustree_t *t, const uint8_t *key, const uint8_t *user,
                              uint64_t value, zr_log_t *log, uint32_t *serial) {
    found_t f;
    if (zr_errstack_t *error = search(t, key, 0xFFFFFFFF, true, log, f))
        return error;
    if (!f.leaf) {
        held_t leaf;
        if (zr_errstack_t *error = create_first_node(t, key, user, value, 1, true, leaf))
            return error;
        *serial = 1;
        return nullptr;
    }
    if (f.leaf.node->count >= t->leaf_capacity) {
        if (zr_errstack_t *error = node_split(t, f.leaf, log))
            return error;
        // The split moved elements and changed parents, so the leaf, place and path of the first
        // search no longer hold.
        if (zr_errstack_t *error = search(t, key, 0xFFFFFFFF, true, log, f))
            return error;
    }
    // The key already has serial 0xFFFFFFFF, and there is no number above it to give out.
    if (f.exact) {
        zr_rope_t hex;
        zr_rope_initialise(&hex, nullptr);
        misc_bintohex_rope(key, t->key_width, &hex);
        zr_errstack_t *error = zr_errstack_create(BPLUSTREE_NO_SERIAL,
                                                  "B+ tree no remaining serial numbers for key %s.",
                                                  zr_rope_text(&hex));
        zr_rope_finalise(&hex);
        return error;
    }
    // Gaps are not filled: a key with serials 1, 2 and 5 gets 6 next. A key not yet in the tree
    // has greatest_below 0 and starts at 1.
    const uint32_t s = f.greatest_below == 0 ? 1 : f.greatest_below + 1;
    if (f.leaf.node->count >= t->leaf_capacity)
        ZR_ASSERT_FAIL("Tree split failed inconsistently.");
    // This happens in the tree's last leaf; elsewhere the search enters a child whose greatest
    // element is at or above the target.
    const bool at_end = f.element < 0;
    const uint32_t at = at_end ? f.leaf.node->count : static_cast<uint32_t>(f.element);
    // The element must go in at the position recorded here, because undoing the insertion takes
    // out the element at that position.
    if (!mark_inserting(t, f.leaf, at))
        mark_modified(t, f.leaf);
    element_add(t, f.leaf.node, at, key, s, user, value);
    // An insertion before the leaf's last element leaves its greatest as it was, so the parents
    // need no change. The path in f is usable because it comes from the search made after the
    // split, if there was one.
    if (at_end && f.leaf.node->index != t->root)
        if (zr_errstack_t *error = node_update_parent_keys(t, f.leaf, log, &f))
            return error;
    *serial = s;
    return nullptr;
}

} // namespace bpt

using namespace bpt;

// The arguments are checked before change_begin, so a refusal leaves nothing to undo. *inserted
// becomes 1 when both the insertion and update_finish succeed; on failure both outputs are 0.
zr_errstack_t *bplustree_insert(bplustree_t *tree, const zr_block_t *key,
                                const zr_block_t *user_data, uint64_t value, zr_log_t *log,
                                uint32_t *inserted, uint32_t *serial) {
    bplustree_check(tree);
    if (inserted == nullptr || serial == nullptr) {
        ZR_ASSERT_FAIL("Serial number pointer NULL.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "Serial number pointer NULL.");
    }
    *inserted = 0;
    *serial = 0;
    if (key == nullptr) {
        ZR_ASSERT_FAIL("Can't insert NULL key value");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "Can't insert NULL key value");
    }
    if (zr_block_get_length(key) != tree->key_width) {
        ZR_ASSERT_FAIL("Key length not the same as the B+ tree's.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED,
                                  "Key length not the same as the B+ tree's.");
    }
    if (user_required(tree, user_data)) {
        if (user_data == nullptr) {
            ZR_ASSERT_FAIL("User data required, but is NULL!");
            return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "User data required, but is NULL!");
        }
        if (zr_block_get_length(user_data) != tree->user_data_width) {
            ZR_ASSERT_FAIL("User data length not the same as the B+ tree's.");
            return zr_errstack_create(BPLUSTREE_WRITE_FAILED,
                                      "User data length not the same as the B+ tree's.");
        }
    }
    if (tree->stash == nullptr)
        return closed();
    change_begin(tree);
    zr_errstack_t *error = insert_element(
        tree, zr_block_get_address(key),
        user_data == nullptr ? nullptr : zr_block_get_address(user_data), value, log, serial);
    if (error != nullptr) {
        zr_errstack_set_code(error, BPLUSTREE_WRITE_FAILED);
        *serial = 0;
    }
    // Runs after a failed insertion too, to end the change. It can also return an error of its own
    // after the element went in, which is why the serial is cleared again below.
    error = update_finish(tree, error, 0, log);
    if (error == nullptr)
        *inserted = 1;
    else
        *serial = 0;
    return error;
}

// Overwrites one element's user data in place. Key, serial and value stay, so no parent key needs
// upkeep. Serial 0 picks the key's first element.
zr_errstack_t *bplustree_update(bplustree_t *tree, const zr_block_t *key, uint32_t serial,
                                const zr_block_t *user_data, uint32_t defer, zr_log_t *log) {
    bplustree_check(tree);
    if (zr_block_get_length(user_data) != tree->user_data_width) {
        ZR_ASSERT_FAIL("User data not correct length.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "User data not correct length.");
    }
    if (zr_block_get_length(key) != tree->key_width) {
        ZR_ASSERT_FAIL("Key not correct length.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "Key not correct length.");
    }
    ++tree->change_counter;
    if (tree->stash == nullptr)
        return closed();
    --tree->change_counter;
    change_begin(tree);
    zr_errstack_t *error = nullptr;
    {
        // The end of this scope releases the search's hold on the leaf before update_finish runs.
        found_t f;
        error = search(tree, zr_block_get_address(key), serial, false, log, f);
        if (error == nullptr && f.exact) {
            mark_modified(tree, f.leaf);
            if (tree->user_data_width != 0)
                memcpy(user_of(tree, f.leaf.node, static_cast<uint32_t>(f.element)),
                       zr_block_get_address(user_data), tree->user_data_width);
        } else if (error == nullptr) {
            error = zr_errstack_create(BPLUSTREE_NOT_FOUND,
                                       "Couldn't find element to update header in B+ tree.");
        }
    }
    return update_finish(tree, error, defer, log);
}

// The root's last element already carries the tree's greatest key, whether the root is a leaf or
// internal, so no descent is needed. For an empty tree *key stays null without an error.
zr_errstack_t *bplustree_get_last_key(bplustree_t *tree, zr_log_t *log, zr_block_t **key) {
    bplustree_check(tree);
    *key = nullptr;
    if (tree->stash == nullptr)
        return closed();
    held_t root;
    if (zr_errstack_t *error = node_get(tree, tree->levels, tree->root, log, root))
        return error;
    if (!root)
        return nullptr;
    *key = zr_block_create_copy(key_of(root.node, root.node->count - 1), tree->key_width);
    return nullptr;
}

zr_errstack_t *bplustree_count(bplustree_t *tree, zr_log_t *log, uint64_t *count) {
    *count = 0;
    bplustree_check(tree);
    if (tree->stash == nullptr)
        return closed();
    held_t leaf;
    if (zr_errstack_t *error = first_leaf(tree, log, leaf))
        return error;
    // Without a bound, a chain of right links that loops back would keep this walk going forever.
    const uint64_t limit = walk_limit(tree);
    uint64_t nodes = 0;
    std::vector<uint8_t> last_key;
    uint32_t last_serial = 0;
    while (leaf) {
        if (++nodes > limit)
            return corrupt("B+ Tree leaf chain longer than the stash.");
        // Order across leaves, as the iterators check it.
        if (!last_key.empty()) {
            // last_key is empty before the first leaf, so comparing starts with the second. The
            // serial counts too, since one key's elements may run over several leaves.
            const int c = compare(tree, leaf.node, 0, last_key.data(), last_serial);
            if (c < 0)
                return corrupt("B+ Tree elements with different keys out of order.");
        }
        *count += leaf.node->count;
        // The key is copied because leaf is about to be replaced by its right neighbour.
        last_key.assign(key_of(leaf.node, leaf.node->count - 1),
                        key_of(leaf.node, leaf.node->count - 1) + tree->key_width);
        last_serial = serial_of(tree, leaf.node, leaf.node->count - 1);
        const uint64_t right = leaf.node->right;
        if (zr_errstack_t *error = node_get(tree, 1, right, log, leaf)) {
            *count = 0;
            return error;
        }
    }
    return nullptr;
}
