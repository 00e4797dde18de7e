// Free lists: bounded stacks of the free block indices of a disk stash, sized to fit one region
// (the free-list region of the stash's header, or one stash block) once serialised. The surplus
// of a full list moves to overflow lists, each kept in a free block, chained by the block index,
// capacity and count of the next list. The list does no I/O itself.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

inline constexpr uint32_t ZR_FREE_LIST_HEAD = 0xDBDB7652;
inline constexpr uint32_t ZR_FREE_LIST_TAIL = 0xE76F0F4E;
inline constexpr uint32_t ZR_FREE_LIST_HEAD_DEAD = 0x242489AD;
inline constexpr uint32_t ZR_FREE_LIST_TAIL_DEAD = 0x1890F0B1;
inline constexpr uint32_t ZR_FREE_LIST_CORRUPT = 501;
inline constexpr uint32_t ZR_FREE_LIST_BOUNDS = 502;
inline constexpr uint32_t ZR_FREE_LIST_HEADER_BYTES = 24;

struct zr_free_list_t {
    uint32_t head_guard;
    uint64_t minimum;
    uint64_t maximum;
    uint64_t *entries; // entry 0 the bottom
    uint32_t capacity;
    uint32_t count;
    uint64_t overflow_index; // 0: no next list
    uint32_t overflow_capacity;
    uint32_t overflow_count;
    uint32_t tail_guard;
};

// Slots of a region of the given length: (length - 24) / 8.
uint32_t zr_free_list_capacity_for(uint64_t region_length);

void zr_free_list_check(const zr_free_list_t *list, uint32_t strength);
zr_free_list_t *zr_free_list_new(uint32_t count, uint32_t capacity, uint64_t minimum,
                                 uint64_t maximum, uint64_t overflow_index,
                                 uint32_t overflow_capacity, uint32_t overflow_count);
zr_free_list_t *zr_free_list_create(uint32_t region_length, uint64_t minimum, uint64_t maximum);
zr_free_list_t *zr_free_list_create_overflow(uint32_t region_length, uint64_t minimum,
                                             uint64_t maximum, uint64_t overflow_index,
                                             uint32_t overflow_capacity, uint32_t overflow_count);
void zr_free_list_destroy(zr_free_list_t *list);

uint32_t zr_free_list_get_capacity(const zr_free_list_t *list);
uint32_t zr_free_list_get_count(const zr_free_list_t *list);
uint64_t zr_free_list_get_min(const zr_free_list_t *list);
uint64_t zr_free_list_get_max(const zr_free_list_t *list);
uint64_t zr_free_list_get_overflow_index(const zr_free_list_t *list);
bool zr_free_list_is_empty(const zr_free_list_t *list);
bool zr_free_list_is_full(const zr_free_list_t *list);
bool zr_free_list_is_completely_empty(const zr_free_list_t *list);
bool zr_free_list_is_completely_full(const zr_free_list_t *list);

void zr_free_list_push(zr_free_list_t *list, uint64_t index);
void zr_free_list_pop(zr_free_list_t *list, uint64_t *index);
// Pushes first + n - 1 down to first, so that first is handed out first.
void zr_free_list_push_range(zr_free_list_t *list, uint64_t first, uint32_t n);
// n pops from the source pushed onto the destination (the run arrives reversed).
void zr_free_list_transfer(uint32_t n, zr_free_list_t *destination, zr_free_list_t *source);

void zr_free_list_raise_max(zr_free_list_t *list, uint32_t n);
// A lower maximum fails (502) while the overflow index or an entry lies above it.
zr_errstack_t *zr_free_list_set_max(zr_free_list_t *list, uint64_t maximum);
// 501 when the overflow index or an entry lies outside the bounds, or an entry is there twice.
zr_errstack_t *zr_free_list_validate(const zr_free_list_t *list);

// Evens the list out with its overflow list. *in_use 0: the overflow list was absorbed (its
// entries and its own block are now on the list) and the caller discards it.
void zr_free_list_balance(zr_free_list_t *list, zr_free_list_t *overflow, uint32_t *in_use);
// When more than half full: pops a block to hold a new overflow list that takes the upper part
// of the list and points on to the old chain; NULL when nothing was done.
void zr_free_list_spill(zr_free_list_t *list, uint32_t region_length, zr_free_list_t **overflow);

void zr_free_list_serialise(const zr_free_list_t *list, uint8_t *region, uint32_t region_length);
// Never trusts the region: every inconsistency is 501 and *out stays NULL.
zr_errstack_t *zr_free_list_deserialise(zr_free_list_t **out, const uint8_t *region,
                                        uint32_t region_length, uint64_t minimum, uint64_t maximum);
