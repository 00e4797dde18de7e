// Whole B+ trees: rebuild mode (leaves filled in order and chained, the levels above built at
// the end without a search or a split), verification level by level against parents and left
// neighbours, and copying through rebuild mode with the user data converted.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_observe.h"
#include "utility/storage/bplustree_int.h"
#include "utility/storage/zr_storage_log.h"

#include <cinttypes>
#include <vector>

namespace bpt {

namespace {

// Fill at which bplustree_rebuild_add closes a leaf and starts the next. With a leaf capacity of
// 10 that is 5 elements, or 10 when packed. Neither is below the minimum settle_last uses, so only
// the last leaf can end up short.
uint32_t leaf_fill(const bplustree_t *t) {
    return t->rebuild_packed ? t->leaf_capacity : t->leaf_capacity / 2;
}

// The half is rounded up to match the minimum in settle_last: an internal capacity of 7 closes a
// node at 4 children. Rounding down would close nodes at 3, one under that minimum, and
// settle_last looks only at the last node of a level.
uint32_t internal_fill(const bplustree_t *t) {
    return t->rebuild_packed ? t->internal_capacity : (t->internal_capacity + 1) / 2;
}

// The last node of a level, short of its minimum, joins its left neighbour when both fit in
// one node; beside a packed neighbour it takes the neighbour's last elements up to the minimum
// instead. Parent elements are made only after the level is complete, from each node's last key.
zr_errstack_t *settle_last(bplustree_t *t, held_t &last, uint32_t level) {
    const uint32_t minimum = level == 1 ? t->leaf_capacity / 2 : (t->internal_capacity + 1) / 2;
    // The first node of a level has no left neighbour and stays however short it is. It is
    // therefore never discarded, so the first index held by leaf_index or returned by build_level
    // stays valid.
    if (last.node->count >= minimum || last.node->left == 0)
        return nullptr;
    held_t left;
    if (zr_errstack_t *error = node_get(t, level, last.node->left, nullptr, left))
        return error;
    const uint32_t most = level == 1 ? t->leaf_capacity : t->internal_capacity;
    // Without packing this branch is the one taken: at leaf capacity 10 the neighbour holds 5 and
    // the last at most 4, which makes 9. The neighbour becomes the end of the chain, so its right
    // link is cleared. The elements must be moved before node_discard, which frees the node and
    // leaves last empty.
    if (left.node->count + last.node->count <= most) {
        elements_move(t, last.node, 0, last.node->count, left.node, left.node->count);
        left.node->right = 0;
        mark_modified(t, left);
        node_discard(t, last);
        return nullptr;
    }
    // Reached beside a packed neighbour. With capacity 10, a neighbour of 10 and a last leaf of 2,
    // the minimum is 5, so 3 elements move and the counts become 7 and 5. They go in front of
    // position 0, which keeps the keys in order across both nodes.
    const uint32_t taken = minimum - last.node->count;
    elements_move(t, left.node, left.node->count - taken, taken, last.node, 0);
    mark_modified(t, left);
    mark_modified(t, last);
    return nullptr;
}

// The level above the one whose first node is first; *out its first node.
zr_errstack_t *build_level(bplustree_t *t, uint64_t first, uint32_t level, uint64_t *out) {
    held_t x;
    if (zr_errstack_t *error = node_get(t, level, first, nullptr, x))
        return error;
    // A level of a single node is the root and gets no parent, so the caller must stop climbing
    // before this point.
    if (!x || x.node->right == 0)
        ZR_ASSERT_FAIL("Invalid node for parent layer");
    held_t p;
    if (zr_errstack_t *error = node_create_new(t, level + 1, p))
        return error;
    *out = p.node->index;
    // A sound chain cannot have more nodes than the stash has blocks. Right links that form a ring
    // would otherwise keep this loop adding parents without end.
    const uint64_t limit = walk_limit(t);
    for (uint64_t nodes = 0; x; ++nodes) {
        if (nodes > limit)
            return corrupt("B+ Tree node chain longer than the stash.");
        // The next parent is opened only when another child is waiting for a place, so no parent
        // node is left empty.
        if (p.node->count >= internal_fill(t)) {
            held_t next;
            if (zr_errstack_t *error = node_create_new(t, level + 1, next))
                return error;
            p.node->right = next.node->index;
            next.node->left = p.node->index;
            mark_modified(t, p);
            mark_modified(t, next);
            p = std::move(next);
        }
        // A parent element carries the key and serial of its child's last element, with the
        // child's block index as its value. node_verify later checks for exactly this match.
        element_add(t, p.node, p.node->count, key_of(x.node, x.node->count - 1),
                    serial_of(t, x.node, x.node->count - 1), nullptr, x.node->index);
        mark_modified(t, p);
        // After the last child the parent level is complete and its own last node can be settled.
        // That may discard p, which is not used again: the right index is 0, node_get then leaves
        // x empty, and the loop ends.
        if (x.node->right == 0)
            if (zr_errstack_t *error = settle_last(t, p, level + 1))
                return error;
        const uint64_t right = x.node->right;
        if (zr_errstack_t *error = node_get(t, level, right, nullptr, x))
            return error;
    }
    return nullptr;
}

} // namespace

} // namespace bpt

using namespace bpt;

// Prepares an empty tree for bplustree_rebuild_add. The root stays 0 until bplustree_rebuild_end
// has built the upper levels, so the elements added in between cannot be reached from a root.
void bplustree_rebuild_begin(bplustree_t *tree) {
    bplustree_check(tree);
    if (tree->rebuild != 0)
        ZR_ASSERT_FAIL("Tree is already in rebuild mode.");
    if (tree->root != 0)
        ZR_ASSERT_FAIL("Tree is not empty.");
    tree->rebuild = 1;
    tree->rebuild_packed = false;
}

void bplustree_rebuild_begin_packed(bplustree_t *tree) {
    bplustree_rebuild_begin(tree);
    // Set after the call, since bplustree_rebuild_begin clears the flag.
    tree->rebuild_packed = true;
}

// Appends one element to the leaf at the right end of the chain, without a search. The leaf stays
// referenced between calls through rebuild_reference, so each call takes the reference over and
// has to hand it back on the way out, also when it fails.
zr_errstack_t *bplustree_rebuild_add(bplustree_t *tree, const zr_block_t *key,
                                     const zr_block_t *user_data, uint32_t serial, uint64_t value,
                                     zr_log_t *log) {
    bplustree_check(tree);
    if (tree->rebuild == 0) {
        ZR_ASSERT_FAIL("Tree is not in rebuild mode.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "Tree is not in rebuild mode.");
    }
    ++tree->change_counter;
    // Besides recording the change, this is needed by bplustree_rebuild_end: set_root asserts when
    // the tree is still marked clean.
    tree->clean = 0;
    const uint8_t *k = zr_block_get_address(key);
    const uint8_t *u = user_data == nullptr ? nullptr : zr_block_get_address(user_data);
    if (tree->rebuild_leaf == nullptr) {
        held_t leaf;
        if (zr_errstack_t *error = node_create_new(tree, 1, leaf))
            return error;
        element_add(tree, leaf.node, 0, k, serial, u, value);
        tree->leaf_index = leaf.node->index;
        tree->rebuild_leaf = leaf.node;
        tree->rebuild_reference = leaf.reference;
        // Ownership of the reference has passed to the tree; clearing the local holder keeps it
        // from releasing the same reference.
        leaf.reference = nullptr;
        leaf.node = nullptr;
        return nullptr;
    }
    held_t leaf;
    leaf.node = tree->rebuild_leaf;
    leaf.reference = tree->rebuild_reference;
    tree->rebuild_reference = nullptr;
    // Keys must not descend. An equal key passes, as only a result below zero is refused, and
    // serials are not compared here.
    if (compare_keys(tree, k, key_of(leaf.node, leaf.node->count - 1)) < 0)
        ZR_ASSERT_FAIL("Attempting to add out of order key.");
    bool started = false;
    if (leaf.node->count >= leaf_fill(tree)) {
        held_t next;
        if (zr_errstack_t *error = node_create_new(tree, 1, next)) {
            // The old leaf is still unlinked and unchanged here, so putting its reference back
            // restores the state before the call. bplustree_copy relies on finding it there to
            // release it after an error.
            tree->rebuild_reference = leaf.reference;
            leaf.reference = nullptr;
            return error;
        }
        leaf.node->right = next.node->index;
        next.node->left = leaf.node->index;
        mark_modified(tree, leaf);
        mark_modified(tree, next);
        leaf = std::move(next);
        started = true;
    }
    // Repeated for each element because a flush clears the modified mark and unlocks the leaf.
    // Without it a leaf that was written while still open could take further elements that no
    // later flush would write.
    mark_modified(tree, leaf);
    element_add(tree, leaf.node, leaf.node->count, k, serial, u, value);
    tree->rebuild_leaf = leaf.node;
    tree->rebuild_reference = leaf.reference;
    leaf.reference = nullptr;
    leaf.node = nullptr;
    // Asked once for each further leaf, not for each element. Whether anything is written depends
    // on the flush mode and on how many nodes are locked.
    return started ? flush(tree, false, false, log) : nullptr;
}

// Settles the last leaf, then builds one level at a time until a level consists of a single node,
// which becomes the root. A tree that received no elements skips the climb and the flush, and its
// root stays 0.
zr_errstack_t *bplustree_rebuild_end(bplustree_t *tree) {
    bplustree_check(tree);
    if (tree->rebuild == 0) {
        ZR_ASSERT_FAIL("Tree is not in rebuild mode.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "Tree is not in rebuild mode.");
    }
    zr_errstack_t *error = nullptr;
    if (tree->rebuild_leaf != nullptr) {
        held_t leaf;
        leaf.node = tree->rebuild_leaf;
        leaf.reference = tree->rebuild_reference;
        tree->rebuild_reference = nullptr;
        tree->rebuild_leaf = nullptr;
        error = settle_last(tree, leaf, 1);
    }
    const uint32_t mode = tree->flush_mode;
    if (error == nullptr && tree->leaf_index != 0) {
        uint64_t first = tree->leaf_index;
        uint32_t level = 1;
        for (;;) {
            held_t n;
            if ((error = node_get(tree, level, first, nullptr, n)) != nullptr)
                break;
            // A node without a right neighbour is alone on its level. With 3 leaves and room for
            // all of them in one parent, the first pass builds that parent and the second finds it
            // alone. Joining nodes in settle_last can also reduce a level to one.
            if (n.node->right == 0) {
                tree->leaf_index = 0;
                set_root(tree, n.node);
                break;
            }
            n.release();
            uint64_t above = 0;
            if ((error = build_level(tree, first, level, &above)) != nullptr)
                break;
            first = above;
            ++level;
        }
    }
    tree->rebuild = 0;
    tree->rebuild_packed = false;
    tree->rebuild_leaf = nullptr;
    if (error == nullptr && tree->root != 0) {
        // In deferred mode flush might write nothing yet. Switching to every change for this one
        // call commits the locked nodes together with the header, and the caller's mode is put
        // back whether or not the flush succeeds.
        tree->flush_mode = BPLUSTREE_FLUSH_EVERY_CHANGE;
        error = flush(tree, false, false, nullptr);
        tree->flush_mode = mode;
    }
    return error;
}

namespace {

// Checks one node by itself, then against element pe of its parent and against its left neighbour.
// The root is passed without either, and the first node of a level without a neighbour.
zr_errstack_t *node_verify(bplustree_t *t, const bplustree_node_t *left,
                           const bplustree_node_t *parent, uint32_t pe, const bplustree_node_t *n) {
    node_check(n);
    if (zr_errstack_t *error = node_verify_light(t, n, true))
        return error;
    if (parent != nullptr) {
        if (parent->level != n->level + 1)
            return corrupt("B+ Tree child node level inconsistent with parent.");
        if (compare_keys(t, key_of(parent, pe), key_of(n, n->count - 1)) != 0)
            return corrupt("B+ Tree child node key inconsistent.");
        if (serial_of(t, parent, pe) != serial_of(t, n, n->count - 1))
            return corrupt("B+ Tree child node serial number inconsistent.");
    }
    if (n->level > 1 && n->count <= 1) {
        if (n->index != t->root)
            ZR_ASSERT_FAIL("Function node_verify_light() failed to catch non-root underflow.");
        return corrupt("B+ Tree root internal node with less than 2 children.");
    }
    if (left == nullptr) {
        if (n->left != 0)
            return corrupt("Node's left neighbor not found.");
    } else {
        // The link is checked from both sides. The two circular tests catch a pair that names each
        // other twice: with nodes 5 and 7, a right link of 7 that leads back to 5.
        if (left->right != n->index)
            return corrupt("Left node pointer doesn't point to correct index.");
        if (left->left == n->index)
            return corrupt("Left node circular reference.");
        if (n->left != left->index)
            return corrupt("Right node pointer doesn't point to correct index.");
        if (n->right == left->index)
            return corrupt("Right node circular reference.");
    }
    return nullptr;
}

} // namespace

// Walks the tree one level at a time from the root, reaching each child through its parent's
// element and comparing it with the child before it. The count is the sum over the leaves and is
// complete only when no error is returned.
zr_errstack_t *bplustree_verify(bplustree_t *tree, zr_log_t *log, uint64_t *count) {
    bplustree_check(tree);
    *count = 0;
    if (tree->stash == nullptr)
        return closed();
    held_t root;
    if (zr_errstack_t *error = node_get(tree, tree->levels, tree->root, log, root))
        return error;
    // An empty tree: node_get answers index 0 with no node and no error, before it looks at the
    // level, so the result is success with a count of 0.
    if (!root)
        return nullptr;
    if (zr_errstack_t *error = node_verify(tree, nullptr, nullptr, 0, root.node))
        return error;
    if (root.node->level == 1) {
        *count = root.node->count;
        return nullptr;
    }
    // The count of nodes runs over all levels together and starts at 1 for the root. No sound tree
    // exceeds the number of blocks, so a ring among the parents ends as corruption.
    const uint64_t limit = walk_limit(tree);
    uint64_t nodes = 1;
    held_t first = std::move(root);
    while (first.node->level > 1) {
        const uint32_t level = first.node->level;
        if (first.node->count == 0)
            return corrupt("B+ Tree node with no elements.");
        held_t parent;
        parent.node = first.node;
        // The parent moves along its level and releases its reference on the way, while first
        // keeps its own, so each needs a separate one.
        parent.reference = zr_cache_lib_reference_create_copy(first.reference);
        int32_t e = 0;
        held_t previous, child;
        uint64_t first_child = 0;
        while (parent && e >= 0) {
            if (++nodes > limit)
                return corrupt("B+ Tree node chain longer than the stash.");
            const uint64_t index = value_of(tree, parent.node, static_cast<uint32_t>(e));
            if (zr_errstack_t *error = node_get(tree, level - 1, index, log, child))
                return error;
            if (!child)
                return corrupt("B+ Tree internal element names no child.");
            if (first_child == 0)
                first_child = index;
            if (zr_errstack_t *error = node_verify(tree, previous.node, parent.node,
                                                   static_cast<uint32_t>(e), child.node))
                return error;
            if (child.node->level == 1)
                *count += child.node->count;
            // The previous child stays held across the step to the next parent, so the link
            // between the last child of one parent and the first of the next is checked as well.
            previous = std::move(child);
            // The next element of the level, across the parents' right neighbours.
            if (static_cast<uint32_t>(e + 1) < parent.node->count) {
                ++e;
            } else {
                const uint64_t right = parent.node->right;
                if (zr_errstack_t *error = node_get(tree, level, right, log, parent))
                    return error;
                // Index 0 leaves the parent empty, and -1 then ends the level.
                e = parent ? 0 : -1;
            }
        }
        if (!previous)
            return corrupt("B+ Tree couldn't find right most node.");
        // Every element of the parent level has been followed by now, so a further right neighbour
        // would be a node that no parent names.
        if (previous.node->right != 0)
            return corrupt("B+ Tree node has orphan right sibling.");
        previous.release();
        if (zr_errstack_t *error = node_get(tree, level - 1, first_child, log, first))
            return error;
    }
    return nullptr;
}

// Feeds the source's elements through rebuild mode into the destination, which must be empty. User
// data may grow: from 8 bytes to 12, the first 8 are copied and the last 4 are zero, unless a
// converter fills them. A failure or a cancel ends the loop with its error, which is returned.
zr_errstack_t *bplustree_copy(bplustree_t *source, bplustree_t *destination, zr_log_t *log,
                              const char *description, bplustree_convert_t convert) {
    bplustree_check(source);
    bplustree_check(destination);
    if (source->key_width != destination->key_width)
        ZR_ASSERT_FAIL("Key widths in trees do not match.");
    if (destination->user_data_width < source->user_data_width)
        ZR_ASSERT_FAIL("User data space too small in destination tree.");
    std::vector<uint8_t> buffer(destination->user_data_width, 0);
    zr_block_t out{buffer.empty() ? nullptr : buffer.data(), static_cast<uint32_t>(buffer.size())};
    bplustree_rebuild_begin(destination);
    bplustree_iterator_t *it = nullptr;
    zr_errstack_t *error =
        bplustree_iterator_create(source, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it);
    uint64_t total = 0;
    if (error == nullptr)
        error = bplustree_count(source, log, &total);
    zr_progress_t *progress =
        zr_progress_create(log, description == nullptr ? "" : description, total, nullptr);
    zr_progress_begin(progress);
    const uint64_t started = zr_time_milliseconds();
    uint64_t copied = 0;
    while (error == nullptr && !bplustree_iterator_at_end(it)) {
        const zr_block_t *user = bplustree_iterator_get_user_data(it);
        if (convert != nullptr) {
            // The buffer is not cleared on this path and still holds the previous element's
            // result, so the converter has to write all of it.
            convert(user, &out, log);
        } else if (!buffer.empty()) {
            std::fill(buffer.begin(), buffer.end(), 0);
            if (zr_block_get_length(user) != 0) // a tree without user data has no address
                memcpy(buffer.data(), zr_block_get_address(user), zr_block_get_length(user));
        }
        // The element is added before the iterator steps on, because the key, serial and value are
        // those of its current position.
        error = bplustree_rebuild_add(destination, bplustree_iterator_get_key(it), &out,
                                      bplustree_iterator_get_serial(it),
                                      bplustree_iterator_get_value(it), log);
        if (error == nullptr)
            error = bplustree_iterator_step(it, log);
        ++copied;
        if (error == nullptr) {
            error = zr_progress_update_check_cancel(progress, copied, nullptr, nullptr);
            // The code lets the caller tell a cancel from a storage failure. The error also ends
            // the loop, so a cancelled copy does not build the upper levels.
            if (error != nullptr)
                zr_errstack_set_code(error, BPLUSTREE_CANCELLED);
        }
    }
    if (error == nullptr) {
        error = bplustree_rebuild_end(destination);
    } else if (destination->rebuild_reference != nullptr) {
        // bplustree_rebuild_end would have taken over the reference to the open leaf; as it is not
        // called here, the reference is released directly.
        zr_cache_lib_release_reference(destination->rebuild_reference);
        destination->rebuild_reference = nullptr;
    }
    zr_progress_end(progress, error);
    zr_progress_destroy(progress);
    if (error == nullptr) {
        double seconds = double(zr_time_milliseconds() - started) / 1000.0;
        // A copy that takes less than a millisecond would divide by zero. With 0.001 instead, 500
        // elements are logged as 500000 per second.
        if (seconds == 0)
            seconds = 0.001;
        zr_storage_log(log, ZR_LOG_DEBUG,
                       "Upgraded %" PRIu64 " elements in %.3f seconds (%.3f elements/second).",
                       copied, seconds, double(copied) / seconds);
    }
    if (it != nullptr)
        bplustree_iterator_destroy(it);
    return error;
}
