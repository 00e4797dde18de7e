// The BLOB map: which stretches of a BLOB's bytes are covered by which runs of blocklet numbers,
// for a BLOB whose blocklets may arrive out of offset order. It refuses overlapping writes,
// finds holes, and turns a position in offset order into the stored blocklet number.
#pragma once

#include "utility/core/zr_array.h"

#include <cstdint>

inline constexpr uint32_t VD_BLOB_MAP_HEAD = 0x16652B60;
inline constexpr uint32_t VD_BLOB_MAP_TAIL = 0x8040A436;

// Blocklets whose numbers and bytes both follow each other.
struct vd_blob_map_range_t {
    uint64_t first_number;
    uint64_t last_number;
    uint64_t start_number; // blocklets before this range in offset order, once complete
    uint64_t offset;
    uint64_t length;
};

struct vd_blob_map_t {
    uint32_t head_guard;
    uint32_t hint; // the range that answered the last lookup
    uint32_t complete;
    zr_array_t *ranges; // of vd_blob_map_range_t
    uint32_t tail_guard;
};

void vd_blob_map_check(const vd_blob_map_t *map);
vd_blob_map_t *vd_blob_map_create();
void vd_blob_map_destroy(vd_blob_map_t *map);
void vd_blob_map_clear(vd_blob_map_t *map);
bool vd_blob_map_is_complete(const vd_blob_map_t *map);
uint32_t vd_blob_map_get_range_count(const vd_blob_map_t *map);
void vd_blob_map_get_range(const vd_blob_map_t *map, uint32_t i, uint64_t *first, uint64_t *last,
                           uint64_t *offset, uint64_t *length);
// Keeps the ranges in offset order, joining a blocklet to a range it continues in both bytes
// and numbers; overlapping bytes already mapped is a program error.
void vd_blob_map_add_blocklet(vd_blob_map_t *map, uint64_t number, uint64_t offset,
                              uint64_t length);
// Appends a range out of order.
void vd_blob_map_add_range(vd_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset,
                           uint64_t length);
// Sorts the ranges by offset and numbers them in that order.
void vd_blob_map_complete(vd_blob_map_t *map);
// The stored number of the blocklet at a position in offset order (complete maps only).
uint64_t vd_blob_map_get_blocklet_number(vd_blob_map_t *map, uint64_t position);
bool vd_blob_map_range_overlaps(const vd_blob_map_range_t *range, uint64_t offset, uint64_t length);
bool vd_blob_map_overlaps(const vd_blob_map_t *map, uint64_t offset, uint64_t length);
bool vd_blob_map_contains(const vd_blob_map_t *map, uint64_t offset);
// The first gap between mapped bytes at or after the offset; bytes past the last range are no
// hole. Outputs may be NULL.
bool vd_blob_map_find_hole(const vd_blob_map_t *map, uint64_t offset, uint64_t *hole_start,
                           uint64_t *hole_length);
int vd_blob_map_compare_ranges(const void *a, const void *b);
