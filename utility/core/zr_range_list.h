// Range lists: sets of 32-bit numbers kept as sorted, merged ranges [first, last] in a typed
// red-black tree that the list searches itself.
#pragma once

#include "utility/core/zr_check.h"
#include "utility/core/zr_rbtree.h"

#include <cstdint>

inline constexpr uint32_t ZR_RANGE_LIST_HEAD = 0xBAB4386B;
inline constexpr uint32_t ZR_RANGE_LIST_TAIL = 0xC4ED8B89;
inline constexpr uint32_t ZR_RANGE_LIST_HEAD_DEAD = 0x454BC794;
inline constexpr uint32_t ZR_RANGE_LIST_TAIL_DEAD = 0x3B127476;

struct zr_range_list_t {
    uint32_t head_guard;
    zr_rbtree_t *tree; // records of first (u32) and last (u32)
    uint32_t tail_guard;
};

zr_range_list_t *zr_range_list_create(uint32_t size_hint);
void zr_range_list_destroy(zr_range_list_t *list);
zr_range_list_t *zr_range_list_copy(zr_range_list_t *list);
void zr_range_list_add(zr_range_list_t *list, uint32_t first, uint32_t last);
void zr_range_list_remove(zr_range_list_t *list, uint32_t first, uint32_t last);
// True when one stored range holds every number from first to last.
bool zr_range_list_contains(zr_range_list_t *list, uint32_t first, uint32_t last);
uint64_t zr_range_list_count(zr_range_list_t *list);
// The range holding n, or the first range above n, or NULL.
void zr_range_list_iterator_start(zr_range_list_t *list, uint32_t n, low_rbtree_node_t **out);
// 0 (first = last = 0) when *iterator is NULL; else the range, the iterator advanced, 1.
int zr_range_list_iterator_next(zr_range_list_t *list, low_rbtree_node_t **iterator,
                                uint32_t *first, uint32_t *last);
void zr_range_list_check(const zr_range_list_t *list, uint32_t strength);
// The compare routine the list's tree carries; all searches are the list's own.
int zr_range_list_compare_never(const void *key, const void *record);
