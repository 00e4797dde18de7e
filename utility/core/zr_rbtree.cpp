// Red-black trees: the core's rotations, insertion at a position the caller found, deletion
// with parent pointers and NULL leaves, in-order walks; and the typed tree that owns records.
#include "utility/core/zr_rbtree.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstddef>
#include <cstring>

namespace {

// A NULL leaf counts as black, so the fix-ups can ask about a missing uncle, sibling or nephew
// without a test of their own.
bool is_red(const low_rbtree_node_t *node) {
    return node != nullptr && node->colour == LOW_RBTREE_RED;
}

// Puts replacement where node hangs (its parent's link or the root).
void replace_child(low_rbtree_node_t *node, low_rbtree_node_t *replacement,
                   low_rbtree_node_t **root) {
    // Reads node->parent, so the caller must not have changed that link yet. The replacement's own
    // parent link is left for the caller to set, which also allows a NULL replacement.
    low_rbtree_node_t *parent = node->parent;
    if (parent == nullptr)
        *root = replacement;
    else if (parent->left == node)
        parent->left = replacement;
    else
        parent->right = replacement;
}

// The child on a side: 0 left, 1 right. The fix-ups are written once for a side and its
// mirror image.
low_rbtree_node_t *&child(low_rbtree_node_t *node, int side) {
    return side == 0 ? node->left : node->right;
}

// Turns the node down towards the side; its child on the other side takes its place.
void rotate(low_rbtree_node_t *node, int side, low_rbtree_node_t **root) {
    // The child opposite the side must exist, because it is dereferenced at once. For side 0 the
    // right child rises and its left subtree, whose keys lie between the two, becomes the node's
    // right subtree.
    low_rbtree_node_t *riser = child(node, 1 - side);
    child(node, 1 - side) = child(riser, side);
    if (child(riser, side) != nullptr)
        child(riser, side)->parent = node;
    riser->parent = node->parent;
    // This must come before node->parent changes, since replace_child finds the link to rewrite
    // through the old parent.
    replace_child(node, riser, root);
    child(riser, side) = node;
    node->parent = riser;
}

// Restores the rule that a red node has no red child, after a red node was linked in. Black
// heights already match, because a red node adds nothing to them, and each step below keeps them
// equal.
void insert_fixup(low_rbtree_node_t *node, low_rbtree_node_t **root) {
    low_rbtree_node_t *parent;
    while ((parent = node->parent) != nullptr && parent->colour == LOW_RBTREE_RED) {
        // A red parent is never the root, so the grandparent exists.
        low_rbtree_node_t *grandparent = parent->parent;
        int side = parent == grandparent->left ? 0 : 1;
        low_rbtree_node_t *uncle = child(grandparent, 1 - side);
        // With a red uncle, the grandparent's black moves down to both its children. Path counts
        // stay the same, but the grandparent is now red and may clash with its own parent, so the
        // loop goes on from there.
        if (is_red(uncle)) {
            parent->colour = LOW_RBTREE_BLACK;
            uncle->colour = LOW_RBTREE_BLACK;
            grandparent->colour = LOW_RBTREE_RED;
            node = grandparent;
            continue;
        }
        // An inner grandchild is first turned to the outside. Otherwise the rotation of the
        // grandparent would only carry the red pair over to the other side.
        if (node == child(parent, 1 - side)) {
            rotate(parent, side, root);
            node = parent;
            parent = node->parent;
        }
        // The parent rises into the grandparent's place and is black, so nothing above sees a
        // change and the loop condition ends the loop.
        parent->colour = LOW_RBTREE_BLACK;
        grandparent->colour = LOW_RBTREE_RED;
        rotate(grandparent, 1 - side, root);
    }
    (*root)->colour = LOW_RBTREE_BLACK;
}

// A typed tree's element: one allocation of the head word, the node and the record.
struct element_t {
    // Holds ZR_RBTREE_ELEMENT_HELD while the element belongs to a tree; zr_rbtree_erase_range
    // tests it before unlinking and changes it before the memory is freed.
    uint32_t head;
    low_rbtree_node_t node;
};
// Rounds the header size up to a multiple of 8 so that the record starts on an 8-byte offset. With
// 8-byte pointers the header takes 40 bytes, and (40 + 7) & ~7 stays 40; a size of 20 would become
// 24.
constexpr size_t record_offset = (sizeof(element_t) + 7) & ~size_t{7};

// Only valid for nodes embedded in an element_t. A bare low_rbtree_node_t run through the core
// functions has no element around it.
element_t *element_of(low_rbtree_node_t *node) {
    return reinterpret_cast<element_t *>(reinterpret_cast<char *>(node) -
                                         offsetof(element_t, node));
}

element_t *new_element(const zr_rbtree_t *tree, const void *record) {
    // The sum is made in 64 bits so that a record size near UINT32_MAX fails the check instead of
    // wrapping to a small allocation.
    uint64_t bytes = record_offset + uint64_t{tree->record_size};
    ZR_ASSERT(bytes <= UINT32_MAX, "Record size too large.");
    auto *element = static_cast<element_t *>(zr_mem_alloc(static_cast<uint32_t>(bytes)));
    element->head = ZR_RBTREE_ELEMENT_HELD;
    element->node = {LOW_RBTREE_RED, nullptr, nullptr, nullptr};
    if (tree->record_size != 0)
        memcpy(reinterpret_cast<char *>(element) + record_offset, record, tree->record_size);
    return element;
}

// Copies a subtree node for node, keeping its shape and colours.
low_rbtree_node_t *copy_subtree(zr_rbtree_t *to, low_rbtree_node_t *from,
                                low_rbtree_node_t *parent) {
    // The recursion goes no deeper than the tree's height, which the colour rules keep logarithmic
    // in the number of nodes.
    if (from == nullptr)
        return nullptr;
    element_t *element = new_element(to, zr_rbtree_record(from));
    to->count += 1;
    low_rbtree_node_t *node = &element->node;
    node->colour = from->colour;
    node->parent = parent;
    node->left = copy_subtree(to, from->left, node);
    node->right = copy_subtree(to, from->right, node);
    return node;
}

} // namespace

// Writes only the bound it passes, so the caller starts with both bounds NULL and *current at the
// root. With 20 at the root and 10 and 30 below it, key 25 sets lower to 20, goes right, sets
// upper to 30, goes left and ends at NULL.
void low_rbtree_search_step(low_rbtree_search_t *search, low_rbtree_node_t **current, int compare) {
    low_rbtree_node_t *node = *current;
    if (compare < 0) {
        search->upper = node;
        *current = node->left;
    } else if (compare > 0) {
        search->lower = node;
        *current = node->right;
    } else {
        // Equal bounds are the sign of a match, and low_rbtree_insert refuses them, so a key that
        // was found cannot be inserted twice.
        search->lower = node;
        search->upper = node;
        *current = nullptr;
    }
}

void low_rbtree_rotate_left(low_rbtree_node_t *node, low_rbtree_node_t **root) {
    rotate(node, 0, root);
}

void low_rbtree_rotate_right(low_rbtree_node_t *node, low_rbtree_node_t **root) {
    rotate(node, 1, root);
}

// The chosen link of the parent must be empty, as it is overwritten without a look. The links and
// colour of the node are set here, so it may arrive uninitialised.
void low_rbtree_attach(low_rbtree_node_t *parent, low_rbtree_node_t *node, low_rbtree_node_t **root,
                       uint32_t side) {
    node->colour = LOW_RBTREE_RED;
    node->left = nullptr;
    node->right = nullptr;
    node->parent = parent;
    if (parent == nullptr)
        *root = node;
    else if (side == 0)
        parent->left = node;
    else
        parent->right = node;
    insert_fixup(node, root);
}

// Relies on lower and upper being in-order neighbours: one of them is then an ancestor of the
// other, and exactly one of lower->right and upper->left is empty. The search must be made on the
// tree as it is now, since any change in between can make the bounds stale.
void low_rbtree_insert(low_rbtree_node_t **root, const low_rbtree_search_t *search,
                       low_rbtree_node_t *node) {
    low_rbtree_node_t *lower = search->lower;
    low_rbtree_node_t *upper = search->upper;
    // No neighbour on either side is only possible in an empty tree.
    if (lower == nullptr && upper == nullptr) {
        if (*root != nullptr) {
            ZR_ASSERT_FAIL("Invalid search result.");
            return;
        }
        low_rbtree_attach(nullptr, node, root, 0);
        return;
    }
    if (lower == upper) {
        ZR_ASSERT_FAIL("Only one node.");
        return;
    }
    // For key 25 between 20 and its right child 30, lower->right is taken, so the node goes to the
    // left of 30 further down.
    if (lower != nullptr && lower->right == nullptr) {
        if (upper != nullptr && upper->left == nullptr) {
            ZR_ASSERT_FAIL("Invalid search result.");
            return;
        }
        low_rbtree_attach(lower, node, root, 1);
        return;
    }
    if (upper == nullptr || upper->left != nullptr) {
        ZR_ASSERT_FAIL("Invalid search result.");
        return;
    }
    low_rbtree_attach(upper, node, root, 0);
}

// Called when the paths through node are one black short. The node may be a NULL leaf, which
// cannot name its parent, so the parent is passed along with it.
void low_rbtree_erase_fixup(low_rbtree_node_t *node, low_rbtree_node_t *parent,
                            low_rbtree_node_t **root) {
    while (!is_red(node) && node != *root) {
        int side = parent->left == node ? 0 : 1;
        // The sibling cannot be NULL: its side has at least one black node more than the short
        // side.
        low_rbtree_node_t *sibling = child(parent, 1 - side);
        // A red sibling is rotated above the parent, which brings a black nephew in as the new
        // sibling and leaves the remaining cases to deal with black siblings.
        if (is_red(sibling)) {
            sibling->colour = LOW_RBTREE_BLACK;
            parent->colour = LOW_RBTREE_RED;
            rotate(parent, side, root);
            sibling = child(parent, 1 - side);
        }
        // Reddening the sibling makes both sides equally short, so the shortage moves up to the
        // parent. If the parent is red, the loop stops and the last step blackens it, which makes
        // up the missing black.
        if (!is_red(sibling->left) && !is_red(sibling->right)) {
            sibling->colour = LOW_RBTREE_RED;
            node = parent;
            parent = node->parent;
            continue;
        }
        // The far nephew is black here, so the near one is red. Turning the sibling away puts a
        // red node on the far side, as the final rotation needs.
        if (!is_red(child(sibling, 1 - side))) {
            child(sibling, side)->colour = LOW_RBTREE_BLACK;
            sibling->colour = LOW_RBTREE_RED;
            rotate(sibling, 1 - side, root);
            sibling = child(parent, 1 - side);
        }
        // The sibling takes over the parent's place and colour, the parent adds a black to the
        // short side and the far nephew replaces the one its side lost. Setting node to the root
        // then ends the work.
        sibling->colour = parent->colour;
        parent->colour = LOW_RBTREE_BLACK;
        child(sibling, 1 - side)->colour = LOW_RBTREE_BLACK;
        rotate(parent, side, root);
        node = *root;
        break;
    }
    if (node != nullptr)
        node->colour = LOW_RBTREE_BLACK;
}

// Nodes are relinked and records are not moved between them, so pointers to the other nodes stay
// valid across an erase.
void low_rbtree_erase(low_rbtree_node_t **root, low_rbtree_node_t *node) {
    low_rbtree_node_t *child;
    low_rbtree_node_t *parent;
    uint32_t colour;
    if (node->left != nullptr && node->right != nullptr) {
        // The successor takes the node's place, colour and children after its own right child
        // took the successor's old place.
        low_rbtree_node_t *successor = node->right;
        while (successor->left != nullptr)
            successor = successor->left;
        child = successor->right;
        parent = successor->parent;
        // The colour that matters is that of the position which disappears: the successor's old
        // one here, the node's own one in the other branch.
        colour = successor->colour;
        if (child != nullptr)
            child->parent = parent;
        // When the successor is the node's direct right child, the child hangs below the successor
        // itself, so the fix-up must start from the successor and not from the node being removed.
        if (parent == node) {
            parent->right = child;
            parent = successor;
        } else {
            parent->left = child;
        }
        successor->colour = node->colour;
        successor->left = node->left;
        successor->right = node->right;
        successor->parent = node->parent;
        replace_child(node, successor, root);
        successor->left->parent = successor;
        if (successor->right != nullptr)
            successor->right->parent = successor;
    } else {
        child = node->left != nullptr ? node->left : node->right;
        parent = node->parent;
        colour = node->colour;
        if (child != nullptr)
            child->parent = parent;
        replace_child(node, child, root);
    }
    // Losing a red node changes no black count, so only a black one needs the fix-up.
    if (colour == LOW_RBTREE_BLACK)
        low_rbtree_erase_fixup(child, parent, root);
    node->left = node->right = node->parent = nullptr;
}

low_rbtree_node_t *low_rbtree_first(low_rbtree_node_t *const *root) {
    low_rbtree_node_t *node = *root;
    if (node == nullptr)
        return nullptr;
    while (node->left != nullptr)
        node = node->left;
    return node;
}

// Needs no stack: it goes down to the leftmost node of the right subtree, or else climbs.
void low_rbtree_next(low_rbtree_node_t **current) {
    if (current == nullptr) {
        ZR_ASSERT_FAIL("Pointer on iterator can not be NULL.");
        return;
    }
    low_rbtree_node_t *node = *current;
    if (node == nullptr)
        return;
    if (node->right != nullptr) {
        node = node->right;
        while (node->left != nullptr)
            node = node->left;
        *current = node;
        return;
    }
    // Climbs while coming from a right child, as those ancestors are already behind; the first one
    // reached from its left is next. From the last node the climb runs past the root and yields
    // NULL.
    low_rbtree_node_t *parent = node->parent;
    while (parent != nullptr && node == parent->right) {
        node = parent;
        parent = node->parent;
    }
    *current = parent;
}

zr_rbtree_t *zr_rbtree_create(uint32_t record_size, uint32_t user_value, uint32_t key_size,
                              zr_rbtree_compare_t compare, void *unused) {
    ZR_ASSERT(record_size >= key_size, "Record size must include key size.");
    auto *tree = static_cast<zr_rbtree_t *>(zr_mem_alloc(sizeof(zr_rbtree_t)));
    *tree = {record_size, user_value, key_size, compare, nullptr, 0};
    return tree;
}

zr_rbtree_t *zr_rbtree_create_key_only(uint32_t record_size, zr_rbtree_compare_t compare,
                                       void *unused) {
    // The whole record is the key, so both sizes are the same.
    return zr_rbtree_create(record_size, 0, record_size, compare, unused);
}

// Copies the shape instead of inserting again, so no compare or rebalancing takes place. Records
// are copied byte by byte, and whatever they point to is shared by both trees.
zr_rbtree_t *zr_rbtree_duplicate(const zr_rbtree_t *tree) {
    zr_rbtree_t *copy = zr_rbtree_create(tree->record_size, tree->user_value, tree->key_size,
                                         tree->compare, nullptr);
    copy->root = copy_subtree(copy, tree->root, nullptr);
    return copy;
}

void zr_rbtree_destroy(zr_rbtree_t *tree) {
    // An empty tree gives NULL for both ends, and the range loop does not run.
    zr_rbtree_erase_range(tree, zr_rbtree_first(tree), nullptr);
    ZR_ASSERT(tree->count == 0, "Must release all elements before destroying tree.");
    zr_mem_free(tree);
}

low_rbtree_node_t **zr_rbtree_root(zr_rbtree_t *tree) {
    return &tree->root;
}

low_rbtree_node_t *zr_rbtree_first(zr_rbtree_t *tree) {
    return low_rbtree_first(&tree->root);
}

// The pointer leads into the element's own allocation and lasts until that element is erased.
void *zr_rbtree_record(low_rbtree_node_t *node) {
    if (node == nullptr)
        return nullptr;
    return reinterpret_cast<char *>(element_of(node)) + record_offset;
}

// Copies the record into a new element, so the caller keeps its own. The search must describe the
// tree's current state.
low_rbtree_node_t *zr_rbtree_insert_at(zr_rbtree_t *tree, const low_rbtree_search_t *search,
                                       const void *record) {
    element_t *element = new_element(tree, record);
    tree->count += 1;
    low_rbtree_insert(&tree->root, search, &element->node);
    return &element->node;
}

void zr_rbtree_erase_range(zr_rbtree_t *tree, low_rbtree_node_t *begin, low_rbtree_node_t *end) {
    if (begin == nullptr && end != nullptr) {
        ZR_ASSERT_FAIL("If begin is null then end must be null");
        return;
    }
    low_rbtree_node_t *node = begin;
    while (node != end) {
        // Reached when end does not come after begin in this tree, so the walk ran off the last
        // node.
        if (node == nullptr) {
            ZR_ASSERT_FAIL("Tree element must not be NULL.");
            return;
        }
        // The successor is taken first because the erase clears the node's links and the element
        // is then freed. It stays valid, since an erase moves no other node in memory.
        low_rbtree_node_t *next = node;
        low_rbtree_next(&next);
        element_t *element = element_of(node);
        if (element->head != ZR_RBTREE_ELEMENT_HELD) {
            ZR_ASSERT_FAIL("Tree element magic.");
            return;
        }
        low_rbtree_erase(&tree->root, node);
        ZR_ASSERT(element->head == ZR_RBTREE_ELEMENT_HELD, "Tree element magic.");
        tree->count -= 1;
        element->head = ZR_RBTREE_ELEMENT_RELEASED;
        zr_mem_free(element);
        node = next;
    }
}
