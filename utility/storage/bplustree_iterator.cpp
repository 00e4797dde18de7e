// B+ tree iterators: copies of the current element and the leaf it lies in, refound at every
// step (in the remembered leaf while the tree is unchanged, from the root once it changed), so
// that nothing of the tree is held between steps.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/bplustree_int.h"

namespace bpt {

namespace {

// Replaces the block's content; null bytes or a length of 0 leave it empty with a null address.
// The old memory is freed before the copy, so bytes must not point into the block itself, and a
// new block must be zeroed before its first use here.
void block_set_copy(zr_block_t *block, const uint8_t *bytes, uint32_t n) {
    if (block->address != nullptr)
        zr_mem_free(block->address);
    block->address = nullptr;
    block->length = 0;
    if (bytes != nullptr && n != 0) {
        block->address = static_cast<uint8_t *>(zr_mem_alloc(n));
        memcpy(block->address, bytes, n);
        block->length = n;
    }
}

// The next element (over leaf boundaries, checking the order there); none at the level's end.
zr_errstack_t *advance(bplustree_t *t, held_t &leaf, int32_t &e, zr_log_t *log) {
    // In a leaf of 5, e 3 becomes 4, while e 4 goes on to the next leaf. An e of -1 gives the
    // first element, as e + 1 is then 0.
    if (static_cast<uint32_t>(e + 1) < leaf.node->count) {
        ++e;
        return nullptr;
    }
    // Key, serial and right link are taken out first, because node_get reuses leaf for the
    // neighbour and the order check below still needs them.
    std::vector<uint8_t> key(key_of(leaf.node, leaf.node->count - 1),
                             key_of(leaf.node, leaf.node->count - 1) + t->key_width);
    const uint32_t serial = serial_of(t, leaf.node, leaf.node->count - 1);
    const uint64_t right = leaf.node->right;
    if (zr_errstack_t *error = node_get(t, 1, right, log, leaf))
        return error;
    e = -1;
    // The end of the leaf level is not an error: callers see it as an empty leaf with e at -1.
    if (!leaf)
        return nullptr;
    const int c = compare_keys(t, key_of(leaf.node, 0), key.data());
    if (c < 0)
        return corrupt("B+ Tree elements with different keys out of order.");
    if (c == 0 && serial_of(t, leaf.node, 0) < serial)
        return corrupt("B+ Tree elements with same key out of order.");
    e = 0;
    return nullptr;
}

// The mirror of advance: from element 0 it crosses to the last element of the left leaf. The order
// check is mirrored as well, so that element must not be above the one just left. Before the first
// leaf, leaf is empty and e is -1.
zr_errstack_t *retreat(bplustree_t *t, held_t &leaf, int32_t &e, zr_log_t *log) {
    if (e > 0) {
        --e;
        return nullptr;
    }
    std::vector<uint8_t> key(key_of(leaf.node, 0), key_of(leaf.node, 0) + t->key_width);
    const uint32_t serial = serial_of(t, leaf.node, 0);
    const uint64_t left = leaf.node->left;
    if (zr_errstack_t *error = node_get(t, 1, left, log, leaf))
        return error;
    e = -1;
    if (!leaf)
        return nullptr;
    const uint32_t last = leaf.node->count - 1;
    const int c = compare_keys(t, key_of(leaf.node, last), key.data());
    if (c > 0)
        return corrupt("B+ Tree elements with different keys out of order.");
    if (c == 0 && serial_of(t, leaf.node, last) > serial)
        return corrupt("B+ Tree elements with same key out of order 2.");
    e = static_cast<int32_t>(last);
    return nullptr;
}

// Takes element e of the leaf as current, or sets the end.
void set_current(bplustree_iterator_t *it, const held_t &leaf, int32_t e) {
    bplustree_t *t = it->tree;
    // One-key iteration ends when it meets another key: a step from (k,9) to (m,1) becomes the
    // end.
    if (leaf && e >= 0 && it->style == BPLUSTREE_ITERATE_ONE_KEY &&
        compare_keys(t, key_of(leaf.node, static_cast<uint32_t>(e)), it->key.address) != 0)
        e = -1;
    if (!leaf || e < 0) {
        // In the one-key style the key is what the iterator was created for, so it outlives the
        // last element. In the other styles it is a copy of the current element's key and goes
        // with it.
        if (it->style != BPLUSTREE_ITERATE_ONE_KEY)
            block_set_copy(&it->key, nullptr, 0);
        block_set_copy(&it->user_data, nullptr, 0);
        it->serial = 0;
        it->value = 0;
        it->leaf = 0;
        it->at_end = 1;
        return;
    }
    const uint32_t i = static_cast<uint32_t>(e);
    // The snapshot ties the leaf index to this state of the tree: refind goes straight to it->leaf
    // for as long as the counter is the same.
    it->snapshot = t->change_counter;
    if (it->style != BPLUSTREE_ITERATE_ONE_KEY)
        block_set_copy(&it->key, key_of(leaf.node, i), t->key_width);
    block_set_copy(&it->user_data, user_of(t, leaf.node, i), t->user_data_width);
    it->serial = serial_of(t, leaf.node, i);
    it->value = value_of(t, leaf.node, i);
    it->leaf = leaf.node->index;
    it->at_end = 0;
}

// Finds the iterator's (key, serial) again. If that element is gone, e is the first one above it
// when position is set, possibly in the next leaf, and -1 when it is not. exact tells the element
// itself from a mere place.
zr_errstack_t *refind(bplustree_iterator_t *it, bool position, zr_log_t *log, held_t &leaf,
                      int32_t &e, bool &exact) {
    bplustree_t *t = it->tree;
    e = -1;
    exact = false;
    if (it->snapshot != t->change_counter) {
        found_t f;
        if (zr_errstack_t *error = search(t, it->key.address, it->serial, position, log, f))
            return error;
        leaf = std::move(f.leaf);
        e = f.element;
        exact = f.exact;
    } else {
        if (zr_errstack_t *error = node_get(t, 1, it->leaf, log, leaf))
            return error;
        if (!leaf)
            return corrupt("B+ Tree iterator leaf is gone.");
        // The tree has not changed since the snapshot, so the element is looked up in its
        // remembered leaf without a descent. No caller of refind needs the greatest serial below,
        // hence the null.
        node_search(t, leaf.node, it->key.address, it->serial, position, &e, &exact, nullptr);
    }
    // The place is past the leaf's end: the next leaf's first element.
    if (position && leaf && e < 0 && leaf.node->count != 0) {
        e = static_cast<int32_t>(leaf.node->count - 1);
        held_t probe;
        probe.node = leaf.node;
        // A second reference to the same leaf lets advance replace or empty probe while leaf stays
        // held.
        probe.reference = zr_cache_lib_reference_create_copy(leaf.reference);
        if (zr_errstack_t *error = advance(t, probe, e, log))
            return error;
        if (probe) {
            leaf = std::move(probe);
        } else {
            e = -1;
            // Past the tree's end: the leaf stays, for a backward step's greatest below.
        }
    }
    return nullptr;
}

// Needs a held leaf and e of 0 or more; the loop in bplustree_iterator_step tests both before it
// calls this.
bool same_key(const bplustree_t *t, const held_t &leaf, int32_t e, const zr_block_t *key) {
    return compare_keys(t, key_of(leaf.node, static_cast<uint32_t>(e)), key->address) == 0;
}

} // namespace

} // namespace bpt

using namespace bpt;

// The guards are tested before the tree pointer is followed. An iterator on an element must have a
// key, a serial other than 0 and, unless the tree's width for it is 0, user data. One at the end
// may lack these, and not_at_end says whether the caller accepts that state.
void bplustree_iterator_check(const bplustree_iterator_t *it, bool not_at_end) {
    if (it == nullptr) {
        ZR_ASSERT_FAIL("Null iterator.");
        return;
    }
    if (it->head_guard != BPLUSTREE_ITERATOR_HEAD)
        ZR_ASSERT_FAIL("Header magic number wrong.");
    else if (it->tail_guard != BPLUSTREE_ITERATOR_TAIL)
        ZR_ASSERT_FAIL("Trailer magic number wrong.");
    else if (it->tree == nullptr)
        ZR_ASSERT_FAIL("NULL bplustree");
    else {
        bplustree_check(it->tree);
        if (it->at_end == 0) {
            if (it->style == BPLUSTREE_ITERATE_ONE_KEY && it->key.address == nullptr)
                ZR_ASSERT_FAIL("1 key iteration always needs a key!");
            if (it->key.address == nullptr)
                ZR_ASSERT_FAIL("Iterator not at end, but current key is null!");
            if (it->user_data.address == nullptr && it->tree->user_data_width != 0)
                ZR_ASSERT_FAIL("Iterator not at end, but current user data is null!");
            if (it->serial == 0)
                ZR_ASSERT_FAIL("Iterator not at end, but current serial is 0!");
        } else if (not_at_end) {
            ZR_ASSERT_FAIL("Shouldn't be at end, but it is.");
        }
    }
}

// Creates an iterator on the first element that fits, with its own copy of the key. When nothing
// fits, the result is an iterator at the end and not an error. Direction 1, backward, is accepted
// for the one-key style alone.
zr_errstack_t *bplustree_iterator_create(bplustree_t *tree, uint32_t style, uint32_t direction,
                                         const zr_block_t *key, zr_log_t *log,
                                         bplustree_iterator_t **out) {
    bplustree_check(tree);
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Passed null reference to return iterator.");
        return zr_errstack_create(BPLUSTREE_READ_FAILED,
                                  "Passed null reference to return iterator.");
    }
    *out = nullptr;
    if (direction > 1 || (direction == 1 && style != BPLUSTREE_ITERATE_ONE_KEY)) {
        ZR_ASSERT_FAIL("Reverse iteration is only certian to work with single key style.");
        return zr_errstack_create(BPLUSTREE_READ_FAILED, "Invalid iteration.");
    }
    if (style < 1 || style > 3) {
        ZR_ASSERT_FAIL("Invalid iteration style");
        return zr_errstack_create(BPLUSTREE_READ_FAILED, "Invalid iteration style");
    }
    if (style == BPLUSTREE_ITERATE_ONE_KEY && key == nullptr) {
        ZR_ASSERT_FAIL("1 key iteration needs a key!");
        return zr_errstack_create(BPLUSTREE_READ_FAILED, "1 key iteration needs a key!");
    }
    if (key != nullptr && zr_block_get_length(key) != tree->key_width) {
        ZR_ASSERT_FAIL("Provided key does not match tree key width!");
        return zr_errstack_create(BPLUSTREE_READ_FAILED,
                                  "Provided key does not match tree key width!");
    }
    if (tree->stash == nullptr)
        return closed();
    auto *it = static_cast<bplustree_iterator_t *>(zr_mem_alloc(sizeof(bplustree_iterator_t)));
    // The zeros matter: block_set_copy frees whatever address it finds in a block.
    memset(static_cast<void *>(it), 0, sizeof *it);
    it->head_guard = BPLUSTREE_ITERATOR_HEAD;
    it->style = style;
    it->direction = direction;
    it->tree = tree;
    it->snapshot = tree->change_counter;
    // This also lets bplustree_iterator_destroy pass its check when the search below fails and
    // there is no current element yet.
    it->at_end = 1; // until positioned
    if (key != nullptr)
        block_set_copy(&it->key, zr_block_get_address(key), tree->key_width);
    it->tail_guard = BPLUSTREE_ITERATOR_TAIL;
    zr_errstack_t *error = nullptr;
    held_t leaf;
    int32_t e = -1;
    // Without a key the iteration starts at the tree's first element, or at the end if the tree is
    // empty.
    if (style != BPLUSTREE_ITERATE_ONE_KEY && key == nullptr) {
        error = first_leaf(tree, log, leaf);
        e = leaf ? 0 : -1;
    } else {
        found_t f;
        if (style != BPLUSTREE_ITERATE_ONE_KEY) {
            it->serial = 0;
            // Serial 0 stands below the key's elements, so this finds the first element at or
            // above the key, which need not exist itself: among keys 10 and 20, a start at 15
            // gives 20.
            error = search(tree, it->key.address, 0, true, log, f);
            if (error == nullptr && f.leaf && f.element < 0 && f.leaf.node->count != 0) {
                // Past this leaf: the next one's first element.
                e = static_cast<int32_t>(f.leaf.node->count - 1);
                error = advance(tree, f.leaf, e, log);
                leaf = std::move(f.leaf);
            } else {
                leaf = std::move(f.leaf);
                e = f.element;
            }
        } else if (direction == 0) {
            // Without position, a key that is not in the tree gives -1 and so an iterator at the
            // end.
            error = search(tree, it->key.address, 0, false, log, f);
            leaf = std::move(f.leaf);
            e = f.element;
        } else {
            // Backward iteration starts at the key's greatest serial, which takes two searches:
            // one to learn the serial g, one to reach its element. With serials 1, 2 and 7, g is
            // 7, even if that element lies in the leaf before the one the first search reached. A
            // g of 0 starts the iterator at the end.
            error = search(tree, it->key.address, 0xFFFFFFFF, true, log, f);
            const uint32_t g = f.greatest_below;
            f.leaf.release();
            if (error == nullptr && g != 0)
                error = search(tree, it->key.address, g, false, log, f);
            leaf = std::move(f.leaf);
            e = g != 0 ? f.element : -1;
        }
    }
    if (error != nullptr) {
        leaf.release();
        bplustree_iterator_destroy(it);
        return error;
    }
    set_current(it, leaf, e);
    *out = it;
    return nullptr;
}

// Must not be called at the end. The work is done on local variables until set_current, so a step
// that fails leaves the iterator where it was.
zr_errstack_t *bplustree_iterator_step(bplustree_iterator_t *it, zr_log_t *log) {
    bplustree_iterator_check(it, true);
    bplustree_t *t = it->tree;
    if (t->stash == nullptr)
        return closed();
    held_t leaf;
    int32_t e = -1;
    bool exact = false;
    if (zr_errstack_t *error = refind(it, true, log, leaf, e, exact))
        return error;
    zr_errstack_t *error = nullptr;
    if (it->direction == 0) {
        // If the current element is gone, refind has already landed on its successor. With (k,3)
        // deleted, e is at (k,4), and a further advance would skip it.
        if (leaf && e >= 0 && exact)
            error = advance(t, leaf, e, log);
        if (error == nullptr && it->style == BPLUSTREE_ITERATE_DISTINCT_KEYS) {
            // The bound is the walk limit in leaves times one more than a leaf's capacity, so that
            // a looping chain holding a single key cannot keep the loop below running forever.
            const uint64_t limit = walk_limit(t) * (uint64_t{t->leaf_capacity} + 1);
            for (uint64_t steps = 0;
                 error == nullptr && leaf && e >= 0 && same_key(t, leaf, e, &it->key); ++steps) {
                if (steps > limit)
                    return corrupt("B+ Tree leaf chain longer than the stash.");
                error = advance(t, leaf, e, log);
            }
        }
    } else {
        // Backward: from the current element, or from the first element after it when it is
        // gone, the greatest element below it.
        if (leaf && e >= 0) {
            // e is either the current element or the first one above its place; in both cases the
            // element before it is the one wanted.
            error = retreat(t, leaf, e, log);
        } else if (leaf && leaf.node->count != 0) {
            // refind kept the tree's last leaf because the current element's place is past its
            // end, so the leaf's last element is the greatest below.
            e = static_cast<int32_t>(leaf.node->count - 1);
            if (compare(t, leaf.node, static_cast<uint32_t>(e), it->key.address, it->serial) > 0)
                error = retreat(t, leaf, e, log);
        }
    }
    if (error != nullptr)
        return error;
    set_current(it, leaf, e);
    return nullptr;
}

bool bplustree_iterator_at_end(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, false);
    return it->at_end != 0;
}

const zr_block_t *bplustree_iterator_get_key(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, true);
    // The block belongs to the iterator, and its bytes may be replaced or freed by the next step,
    // a revalidation or the destruction. A caller that needs the key for longer has to copy it.
    return &it->key;
}

uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, true);
    return it->serial;
}

const zr_block_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, true);
    // Owned by the iterator in the same way as the key. With a user data width of 0 the block is
    // empty and its address null.
    return &it->user_data;
}

uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, true);
    return it->value;
}

// Brings the iterator up to date after the tree has changed. *moved becomes 1 when the current
// element is gone; the iterator then stands on the next one above, whatever its direction, or at
// the end. With (k,3) deleted it moves to (k,4).
zr_errstack_t *bplustree_iterator_revalidate(bplustree_iterator_t *it, zr_log_t *log,
                                             uint32_t *moved) {
    bplustree_iterator_check(it, false);
    if (moved == nullptr) {
        ZR_ASSERT_FAIL("Passed null pointer for was updated.");
        return zr_errstack_create(BPLUSTREE_READ_FAILED, "Passed null pointer for was updated.");
    }
    *moved = 0;
    bplustree_t *t = it->tree;
    if (t->stash == nullptr)
        return closed();
    if (it->at_end != 0 || it->snapshot == t->change_counter)
        return nullptr;
    held_t leaf;
    int32_t e = -1;
    bool exact = false;
    zr_errstack_t *error = refind(it, false, log, leaf, e, exact);
    // The element still exists but may lie in another leaf or have new user data, so set_current
    // copies it again and takes a new snapshot.
    if (error == nullptr && leaf && e >= 0 && exact) {
        set_current(it, leaf, e);
        return nullptr;
    }
    if (error != nullptr)
        zr_errstack_destroy(error);
    leaf.release();
    // The second lookup asks for the place as well, so a missing element now leads to its
    // successor. An error from this one goes to the caller.
    if ((error = refind(it, true, log, leaf, e, exact)) != nullptr)
        return error;
    *moved = exact ? 0 : 1;
    set_current(it, leaf, e);
    return nullptr;
}

// The check follows it->tree, so an iterator has to be destroyed while its tree still exists.
// There is no node to release, as the iterator keeps the leaf's index and not a reference.
void bplustree_iterator_destroy(bplustree_iterator_t *it) {
    bplustree_iterator_check(it, false);
    it->head_guard = 0;
    block_set_copy(&it->key, nullptr, 0);
    block_set_copy(&it->user_data, nullptr, 0);
    it->tail_guard = 0;
    zr_mem_free(it);
}
