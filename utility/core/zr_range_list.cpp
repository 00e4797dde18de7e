// Range lists over a typed red-black tree: add and remove merge, trim and split ranges so that
// stored ranges never overlap or touch.
#include "utility/core/zr_range_list.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

// Keeps a set of 32-bit numbers as inclusive ranges, one per tree node, in ascending order. Adding
// and removing both search for the numbers just outside the given range, first - 1 and last + 1,
// and compare the two results: equal results mean that one range or one gap surrounds it,
// different ones that stored ranges must be merged, trimmed or erased. Nodes are edited in place,
// which is sound only while their order stays the same. Nothing here takes a lock, so callers
// sharing a list must serialise their calls.
struct range_t {
    uint32_t first;
    uint32_t last;
};

range_t *range_of(low_rbtree_node_t *node) {
    return static_cast<range_t *>(zr_rbtree_record(node));
}

// Searches for x, which may lie one beyond either end of the 32-bit numbers: -1 ends before
// every range and 2^32 after every range.
low_rbtree_search_t search_for(zr_range_list_t *list, int64_t x) {
    low_rbtree_search_t search{nullptr, nullptr};
    low_rbtree_node_t *node = *zr_rbtree_root(list->tree);
    while (node != nullptr) {
        const range_t *range = range_of(node);
        int compare = 0;
        if (range->last < x)
            compare = 1;
        else if (x < range->first)
            compare = -1;
        low_rbtree_search_step(&search, &node, compare);
    }
    return search;
}

bool holds(const low_rbtree_search_t &search) {
    return search.lower != nullptr && search.lower == search.upper;
}

bool same(const low_rbtree_search_t &a, const low_rbtree_search_t &b) {
    return a.lower == b.lower && a.upper == b.upper;
}

// false (after the assertion) for a range whose last is below its first.
bool check_range(uint32_t first, uint32_t last) {
    if (last < first) {
        ZR_ASSERT_FAIL("Range list contains invalid range: [%u-%u]", first, last);
        return false;
    }
    return true;
}

low_rbtree_node_t *successor(low_rbtree_node_t *node) {
    low_rbtree_node_t *next = node;
    low_rbtree_next(&next);
    return next;
}

} // namespace

// Given to the tree as its comparison, though positions come from search_for and insertions name
// their place. A call means that some code went through the tree's own key search.
int zr_range_list_compare_never(const void *key, const void *record) {
    ZR_ASSERT_FAIL("The function must not be called");
    return 0;
}

void zr_range_list_check(const zr_range_list_t *list, uint32_t strength) {
    if (list == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    ZR_ASSERT(list->head_guard == ZR_RANGE_LIST_HEAD, "MAG1.");
    ZR_ASSERT(list->tail_guard == ZR_RANGE_LIST_TAIL, "MAG2.");
    // The walk over all nodes is linear, so the operations on a list ask for the guards alone,
    // while creating and copying ask for the full check.
    if (strength == ZR_CHECK_GUARDS)
        return;
    const range_t *previous = nullptr;
    for (low_rbtree_node_t *node = zr_rbtree_first(list->tree); node != nullptr;
         low_rbtree_next(&node)) {
        const range_t *range = range_of(node);
        check_range(range->first, range->last);
        // Strictly less, so that touching ranges such as 1-3 and 4-6 are reported too. The sum is
        // taken in 64 bits because a range ending at 4294967295 would otherwise wrap to 0.
        if (previous != nullptr && !(uint64_t{previous->last} + 1 < range->first))
            ZR_ASSERT_FAIL("Range list unsorted or contains non-merged adjacent range.");
        previous = range;
    }
}

zr_range_list_t *zr_range_list_create(uint32_t size_hint) {
    auto *list = static_cast<zr_range_list_t *>(zr_mem_alloc(sizeof(zr_range_list_t)));
    list->head_guard = ZR_RANGE_LIST_HEAD;
    list->tree = zr_rbtree_create_key_only(sizeof(range_t), zr_range_list_compare_never, nullptr);
    list->tail_guard = ZR_RANGE_LIST_TAIL;
    zr_range_list_check(list, ZR_CHECK_FULL);
    return list;
}

void zr_range_list_destroy(zr_range_list_t *list) {
    zr_range_list_check(list, ZR_CHECK_NORMAL);
    zr_rbtree_destroy(list->tree);
    list->tree = nullptr;
    list->head_guard = ZR_RANGE_LIST_HEAD_DEAD;
    list->tail_guard = ZR_RANGE_LIST_TAIL_DEAD;
    zr_mem_free(list);
}

zr_range_list_t *zr_range_list_copy(zr_range_list_t *list) {
    zr_range_list_check(list, ZR_CHECK_FULL);
    auto *copy = static_cast<zr_range_list_t *>(zr_mem_alloc(sizeof(zr_range_list_t)));
    copy->head_guard = ZR_RANGE_LIST_HEAD;
    copy->tree = zr_rbtree_duplicate(list->tree);
    copy->tail_guard = ZR_RANGE_LIST_TAIL;
    zr_range_list_check(copy, ZR_CHECK_FULL);
    return copy;
}

// Searching one number beyond each end makes touching ranges merge as well. With 1-3 and 7-9
// stored, adding 4-6 finds 3 in the first and 7 in the second; the first is erased and the second
// becomes 1-9.
void zr_range_list_add(zr_range_list_t *list, uint32_t first, uint32_t last) {
    zr_range_list_check(list, ZR_CHECK_GUARDS);
    if (!check_range(first, last))
        return;
    low_rbtree_search_t below = search_for(list, int64_t{first} - 1);
    low_rbtree_search_t above = search_for(list, int64_t{last} + 1);
    if (!same(below, above)) {
        // S: the range holding first - 1, else the first range above it; E: the range holding
        // last + 1, else the last range below it. S to E are merged into E.
        low_rbtree_node_t *start = holds(below) ? below.lower : below.upper;
        low_rbtree_node_t *end = above.lower;
        if (start == nullptr) {
            ZR_ASSERT_FAIL("Invalid start pair.");
            return;
        }
        if (end == nullptr) {
            ZR_ASSERT_FAIL("Invalid end pair.");
            return;
        }
        // Read before the erase, which frees the start node unless it is also the end node.
        uint32_t merged_first = range_of(start)->first < first ? range_of(start)->first : first;
        // The end node itself is not erased; it is the one that carries the merged range.
        zr_rbtree_erase_range(list->tree, start, end);
        range_t *range = range_of(end);
        range->first = merged_first;
        if (range->last < last)
            range->last = last;
        check_range(range->first, range->last);
        return;
    }
    // One range already covers everything from first - 1 to last + 1, so there is nothing to add.
    // Otherwise both searches ended in the same gap, and the new range goes there without touching
    // a neighbour.
    if (holds(below))
        return;
    const range_t range{first, last};
    zr_rbtree_insert_at(list->tree, &below, &range);
}

// Trims the ranges at both ends, then erases those wholly inside. With 1-5, 8-12 and 15-20 stored,
// removing 4-16 leaves 1-3 and 17-20 and erases 8-12.
void zr_range_list_remove(zr_range_list_t *list, uint32_t first, uint32_t last) {
    zr_range_list_check(list, ZR_CHECK_GUARDS);
    if (!check_range(first, last))
        return;
    low_rbtree_search_t below = search_for(list, int64_t{first} - 1);
    low_rbtree_search_t above = search_for(list, int64_t{last} + 1);
    if (!same(below, above)) {
        low_rbtree_node_t *start;
        if (holds(below)) {
            range_t *range = range_of(below.lower);
            if (range->last < first - 1) {
                ZR_ASSERT_FAIL("Invalid truncation.");
                return;
            }
            // Cannot wrap: no range holds -1, so a hit means that first is at least 1. In the same
            // way, a hit for last + 1 below means that last is under the maximum.
            range->last = first - 1;
            check_range(range->first, range->last);
            start = successor(below.lower);
        } else {
            start = below.upper;
            if (start == nullptr) {
                ZR_ASSERT_FAIL("Invalid start position.");
                return;
            }
        }
        low_rbtree_node_t *end;
        if (holds(above)) {
            range_t *range = range_of(above.lower);
            if (range->first > last + 1) {
                ZR_ASSERT_FAIL("Invalid truncation.");
                return;
            }
            range->first = last + 1;
            check_range(range->first, range->last);
            end = above.lower;
        } else {
            if (above.lower == nullptr) {
                ZR_ASSERT_FAIL("Invalid end position.");
                return;
            }
            // The end is exclusive, so this is the first range that survives, or NULL to erase up
            // to the end of the tree.
            end = above.upper;
        }
        // start is NULL only when a trimmed range was the last one, and then so is end.
        if (start != end)
            zr_rbtree_erase_range(list->tree, start, end);
        return;
    }
    // Both searches ended in the same gap, so none of the numbers is stored.
    if (!holds(below))
        return;
    // One range holds both first - 1 and last + 1: split it around the removed numbers.
    low_rbtree_node_t *node = below.lower;
    range_t *range = range_of(node);
    if (!(range->first < first)) {
        ZR_ASSERT_FAIL("The first element of a tree range must be less than the first element of "
                       "removing range.");
        return;
    }
    if (!(range->last > last)) {
        ZR_ASSERT_FAIL("The last element of a tree range must be greater than the last element "
                       "of removing range.");
        return;
    }
    // Copies the old last before the node is shortened. Removing 4-6 from 1-10 inserts 7-10 after
    // the node, which then becomes 1-3.
    const range_t upper_part{last + 1, range->last};
    check_range(upper_part.first, upper_part.last);
    // The place is named by its two neighbours, so the tree compares nothing and the brief overlap
    // with the node not yet shortened does no harm.
    low_rbtree_search_t position{node, successor(node)};
    zr_rbtree_insert_at(list->tree, &position, &upper_part);
    range->last = first - 1;
    check_range(range->first, range->last);
}

// One search is enough: stored ranges never touch, so numbers without a gap lie within a single
// range. With 1-3 and 5-9 stored, 2-6 finds 1-3, which ends too early.
bool zr_range_list_contains(zr_range_list_t *list, uint32_t first, uint32_t last) {
    zr_range_list_check(list, ZR_CHECK_GUARDS);
    if (!check_range(first, last))
        return false;
    low_rbtree_search_t search = search_for(list, first);
    return holds(search) && range_of(search.lower)->last >= last;
}

// Needs 64 bits, since the full range 0-4294967295 holds 2^32 numbers.
uint64_t zr_range_list_count(zr_range_list_t *list) {
    zr_range_list_check(list, ZR_CHECK_GUARDS);
    uint64_t count = 0;
    for (low_rbtree_node_t *node = zr_rbtree_first(list->tree); node != nullptr;
         low_rbtree_next(&node)) {
        const range_t *range = range_of(node);
        count += uint64_t{range->last} - range->first + 1;
    }
    return count;
}

void zr_range_list_iterator_start(zr_range_list_t *list, uint32_t n, low_rbtree_node_t **out) {
    zr_range_list_check(list, ZR_CHECK_GUARDS);
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Iterator is NULL.");
        return;
    }
    // The upper node is the range holding n or, failing that, the first one above it; NULL if
    // there is neither. The iteration then yields that range whole, including any numbers below n.
    low_rbtree_search_t search = search_for(list, n);
    *out = search.upper;
}

// Returns 1 with a range and moves on, or 0 with both outputs zeroed at the end; as 0-0 is also a
// valid range, only the result tells them apart. The iterator is a bare tree node, so adding or
// removing between calls may erase the node it points to.
int zr_range_list_iterator_next(zr_range_list_t *list, low_rbtree_node_t **iterator,
                                uint32_t *first, uint32_t *last) {
    zr_range_list_check(list, ZR_CHECK_GUARDS);
    if (iterator == nullptr) {
        ZR_ASSERT_FAIL("Iterator is NULL.");
        return 0;
    }
    if (*iterator == nullptr) {
        *first = 0;
        *last = 0;
        return 0;
    }
    const range_t *range = range_of(*iterator);
    *first = range->first;
    *last = range->last;
    low_rbtree_next(iterator);
    return 1;
}
