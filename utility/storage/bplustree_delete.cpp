// B+ tree deletion: a node left below its minimum borrows from a neighbour that can spare
// elements (the left sibling, then the right neighbour, then a left neighbour under another
// parent), or merges; a merge may leave its parent short, repaired the same way a level up. The
// root shrinks when one child is left, and the tree empties with its last element.
#include "utility/core/zr_assert.h"
#include "utility/storage/bplustree_int.h"

namespace bpt {

namespace {

// A keeps floor((d + e) / 2) elements; the rest of its tail moves to the front of N.
void borrow_from_left(bplustree_t *t, held_t &a, held_t &n, held_t &parent, uint32_t a_element) {
    if (n.node->count == 0)
        ZR_ASSERT_FAIL("Right node is empty.");
    // rebalance calls this with A above the minimum m and N at m - 1, so both end with at least m.
    // With m = 4, A = 7 and N = 3, keep is 5, two elements move and both hold 5.
    const uint32_t keep = (a.node->count + n.node->count) / 2;
    if (a.node->count <= keep)
        ZR_ASSERT_FAIL("Left node not large enough.");
    mark_modified(t, a);
    mark_modified(t, n);
    elements_move(t, a.node, keep, a.node->count - keep, n.node, 0);
    mark_modified(t, parent);
    // A parent element carries the last key and serial of its child. A has a new last element,
    // while N gained only at its front, so N's parent element still holds.
    copy_key_serial(t, a.node, a.node->count - 1, parent.node, a_element);
}

// B keeps floor((d + e) / 2) elements; its first ones move to the end of N.
void borrow_from_right(bplustree_t *t, held_t &n, held_t &b, held_t &parent, uint32_t n_element) {
    // With m = 4, B = 6 and N = 3, keep is 4: two elements move, leaving B with 4 and N with 5.
    const uint32_t keep = (b.node->count + n.node->count) / 2;
    if (b.node->count <= keep)
        ZR_ASSERT_FAIL("Right node not large enough.");
    mark_modified(t, n);
    mark_modified(t, b);
    elements_move(t, b.node, 0, b.node->count - keep, n.node, n.node->count);
    mark_modified(t, parent);
    // Here N has the new last element; B lost only from its front and keeps its own.
    copy_key_serial(t, n.node, n.node->count - 1, parent.node, n_element);
}

// All of A to the front of B; A's block is freed with the change.
zr_errstack_t *merge(bplustree_t *t, held_t &a, held_t &b, zr_log_t *log) {
    // The links must agree in both directions, or the relinking below would join the wrong nodes.
    if (a.node->right != b.node->index || b.node->left != a.node->index)
        ZR_ASSERT_FAIL("Nodes not neighbours.");
    if (a.node->count == 0)
        ZR_ASSERT_FAIL("Empty left node.");
    if (b.node->count == 0)
        ZR_ASSERT_FAIL("Empty right node.");
    held_t ll;
    // This fetch is the one step that can return an error, and it comes before any node is
    // changed. ll stays empty when A is the leftmost node of its level.
    if (zr_errstack_t *error = node_get(t, a.node->level, a.node->left, log, ll))
        return error;
    mark_modified(t, b);
    if (ll) {
        mark_modified(t, ll);
        ll.node->right = b.node->index;
        b.node->left = ll.node->index;
    } else {
        b.node->left = 0;
    }
    // B survives with its last element unchanged, so its parent element stays right and the caller
    // has only to remove A's. The elements must be out of A before its block is discarded.
    elements_move(t, a.node, 0, a.node->count, b.node, 0);
    node_discard(t, a);
    return nullptr;
}

// Takes a root that fell below its minimum. A leaf root goes and leaves the tree empty; an
// internal root gives way to the child named by its element 0.
zr_errstack_t *collapse_root(bplustree_t *t, held_t &root, zr_log_t *log) {
    if (root.node->level == 1) {
        node_discard(t, root);
        set_root(t, nullptr);
        return nullptr;
    }
    if (root.node->count == 0)
        ZR_ASSERT_FAIL("Internal root node with no elements.");
    held_t child;
    if (zr_errstack_t *error =
            node_get(t, root.node->level - 1, value_of(t, root.node, 0), log, child))
        return error;
    if (!child)
        return corrupt("B+ Tree internal element names no child.");
    // A new root is alone on its level, so a neighbour on either side means damage. Both tests run
    // before the old root is discarded.
    if (child.node->left != 0)
        return corrupt("New root node has left sibling.");
    if (child.node->right != 0)
        return corrupt("New root node has right sibling.");
    node_discard(t, root);
    const uint64_t leaf_index = t->leaf_index;
    t->root = child.node->index;
    // Leaves are level 1, so the child's level is the new height: a root at level 3 leaves a tree
    // of 2 levels.
    t->levels = child.node->level;
    t->leaf_index = leaf_index == 0 ? child.node->index : leaf_index;
    return nullptr;
}

// Repairs one short node per round. Borrowing ends the loop; a merge takes an element from the
// parent, which becomes the node of the next round, until a node has enough or the root is
// reached.
zr_errstack_t *rebalance(bplustree_t *t, held_t &start, zr_log_t *log) {
    held_t n;
    n.node = start.node;
    // N takes a reference of its own, so moving up the tree does not give up the caller's hold on
    // start.
    n.reference = zr_cache_lib_reference_create_copy(start.reference);
    for (;;) {
        const uint32_t m = minimum_for(t, n.node);
        if (n.node->count >= m)
            return nullptr;
        // A deletion or a merge removes a single element from a node that met its minimum, so the
        // shortage is exactly one.
        if (n.node->count + 1 != m)
            ZR_ASSERT_FAIL("Node underflow error.");
        held_t parent;
        uint32_t pe = 0;
        if (zr_errstack_t *error = node_get_parent(t, n.node, true, log, parent, &pe))
            return error;
        if (parent) {
            // The sibling links and the parent's child indexes record the same order, so they are
            // compared before either is used to move elements. At the parent's first or last
            // element the neighbour belongs to another parent and is not compared.
            if (pe > 0 && value_of(t, parent.node, pe - 1) != n.node->left)
                return corrupt("B+ Tree left sibling node has different index.");
            if (pe + 1 < parent.node->count && value_of(t, parent.node, pe + 1) != n.node->right)
                return corrupt("B+ Tree right sibling node has different index.");
        } else if (n.node->left != 0 || n.node->right != 0) {
            return corrupt("B+ Tree neighbors with no parent");
        }
        held_t a, b;
        if (zr_errstack_t *error = node_get(t, n.node->level, n.node->left, log, a))
            return error;
        const bool a_sibling = a && parent && pe > 0;
        // The neighbour must be above m, not at it, to have one to spare. The parent keeps its
        // count and last key, so nothing further up changes.
        if (a_sibling && a.node->count > m) {
            borrow_from_left(t, a, n, parent, pe - 1);
            return nullptr;
        }
        if (zr_errstack_t *error = node_get(t, n.node->level, n.node->right, log, b))
            return error;
        if (b && b.node->count > m) {
            const bool b_sibling = parent && pe + 1 < parent.node->count;
            borrow_from_right(t, n, b, parent, pe);
            // When B is under another parent, N is the last child of its own, so the parent's last
            // key has changed and the levels above must follow.
            if (!b_sibling)
                return node_update_parent_keys(t, parent, log);
            return nullptr;
        }
        // N is its parent's first child here, so A must be the last child of H, the parent's left
        // neighbour.
        if (a && !a_sibling && a.node->count > m) {
            if (!parent || parent.node->left == 0)
                return corrupt("B+ Tree parent inconsistent.");
            held_t h;
            if (zr_errstack_t *error = node_get(t, parent.node->level, parent.node->left, log, h))
                return error;
            if (!h || h.node->count == 0 || value_of(t, h.node, h.node->count - 1) != a.node->index)
                return corrupt("B+ Tree parent left neighbors inconsistent.");
            // H takes the parent's place because A's element is there. That element is H's last,
            // so the new key has to go on upwards from H.
            borrow_from_left(t, a, n, h, h.node->count - 1);
            return node_update_parent_keys(t, h, log);
        }
        // Neither neighbour can spare an element, so A has at most m and N has m - 1: with m = 4
        // the merged node holds at most 4 + 3 = 7. N survives, so A's element at pe - 1 is the one
        // removed.
        if (a_sibling) {
            if (zr_errstack_t *error = merge(t, a, n, log))
                return error;
            mark_modified(t, parent);
            element_remove(parent.node, pe - 1);
        } else if (!parent) {
            if (a || b)
                ZR_ASSERT_FAIL("Node has neighbor nodes, but could not merge with them.");
            return collapse_root(t, n, log);
        } else if (b && pe + 1 < parent.node->count) {
            // N is the first child and has no left sibling, so it is emptied into B and its own
            // element pe goes.
            if (zr_errstack_t *error = merge(t, n, b, log))
                return error;
            mark_modified(t, parent);
            element_remove(parent.node, pe);
        } else {
            return corrupt("B+ Tree node with no sibling to merge with.");
        }
        // The neighbours are let go before the parent becomes N, whose count is now one lower and
        // is tested at the top of the loop.
        a.release();
        b.release();
        n = std::move(parent);
    }
}

} // namespace

// Runs inside a change that the caller has begun and must finish. A missing element returns no
// error, with *deleted false and *value untouched.
zr_errstack_t *delete_element(bplustree_t *t, const uint8_t *key, uint32_t serial, zr_log_t *log,
                              uint64_t *value, bool *deleted) {
    *deleted = false;
    found_t f;
    if (zr_errstack_t *error = search(t, key, serial, false, log, f))
        return error;
    if (!f.exact)
        return nullptr;
    *deleted = true;
    const uint32_t at = static_cast<uint32_t>(f.element);
    *value = value_of(t, f.leaf.node, at);
    mark_modified(t, f.leaf);
    element_remove(f.leaf.node, at);
    // The count is already one lower: removing element 4 of 5 leaves a count of 4, equal to at.
    // The root has no parent to update, and an empty leaf has no last key to pass up.
    const bool was_last = at == f.leaf.node->count;
    if (was_last && f.leaf.node->index != t->root && f.leaf.node->count != 0)
        if (zr_errstack_t *error = node_update_parent_keys(t, f.leaf, log))
            return error;
    // Parent keys must be current by now, because merge leaves the surviving node's parent element
    // as it is.
    return rebalance(t, f.leaf, log);
}

} // namespace bpt

using namespace bpt;

zr_errstack_t *bplustree_delete(bplustree_t *tree, const zr_block_t *key, uint32_t serial,
                                zr_log_t *log, uint64_t *value) {
    bplustree_check(tree);
    *value = 0;
    if (tree->stash == nullptr)
        return closed();
    {
        // Looks first without opening a change, so a missing element costs only a search. The
        // scope ends this result before delete_element searches again.
        found_t f;
        if (zr_errstack_t *error = search(tree, zr_block_get_address(key), serial, false, log, f))
            return error;
        if (!f.exact)
            return nullptr; // nothing changes, the counter neither
    }
    change_begin(tree);
    bool deleted = false;
    zr_errstack_t *error =
        delete_element(tree, zr_block_get_address(key), serial, log, value, &deleted);
    // update_finish runs on success and failure alike, as the change is already open.
    error = update_finish(tree, error, 0, log);
    // delete_element may have filled *value before a later step failed.
    if (error != nullptr)
        *value = 0;
    return error;
}

zr_errstack_t *bplustree_replace(bplustree_t *tree, const zr_block_t *key, uint32_t serial,
                                 const zr_block_t *new_key, const zr_block_t *user_data,
                                 uint64_t value, zr_log_t *log, uint32_t *new_serial) {
    bplustree_check(tree);
    *new_serial = 0;
    // Widths are checked before the change begins, so a bad call leaves nothing to undo. A null
    // user_data passes only when the tree's user data width is 0.
    if (zr_block_get_length(key) != tree->key_width ||
        zr_block_get_length(new_key) != tree->key_width ||
        (tree->user_data_width != 0 &&
         (user_data == nullptr || zr_block_get_length(user_data) != tree->user_data_width))) {
        ZR_ASSERT_FAIL("Key or user data not correct length.");
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "Key or user data not correct length.");
    }
    if (tree->stash == nullptr)
        return closed();
    change_begin(tree);
    bool deleted = false;
    uint64_t old_value = 0;
    zr_errstack_t *error =
        delete_element(tree, zr_block_get_address(key), serial, log, &old_value, &deleted);
    // Unlike bplustree_delete, a missing element is an error here. It is found with the change
    // open, so it goes through update_finish rather than returning at once.
    if (error == nullptr && !deleted)
        error =
            zr_errstack_create(BPLUSTREE_NOT_FOUND, "Couldn't find element to replace in B+ tree.");
    // If the insert fails, the deletion is still uncommitted and is rolled back with it, so the
    // old element is not lost.
    if (error == nullptr)
        error = insert_element(tree, zr_block_get_address(new_key),
                               user_data == nullptr ? nullptr : zr_block_get_address(user_data),
                               value, log, new_serial);
    error = update_finish(tree, error, 0, log);
    if (error != nullptr)
        *new_serial = 0;
    return error;
}
