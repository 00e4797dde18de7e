// The sort record with which maintenance walks a BLOB's blocklets cluster by cluster, in the
// order of the cluster header index, and puts them back into blocklet order afterwards; and the
// size of a batch of such records.
#pragma once

#include "utility/core/zr_array.h"

#include <cstdint>

// 32 bytes; the sorts refuse arrays of any other element size.
struct vd_sort_blocklet_t {
    uint64_t hash_prefix; // first eight hash bytes, little-endian
    uint32_t cluster;
    uint32_t header_position; // in the cluster header index; 0xFFFFFFFF when it holds none
    uint64_t group;           // the caller's: set after initialisation
    uint64_t blocklet_number;
};
static_assert(sizeof(vd_sort_blocklet_t) == 32);

inline constexpr uint32_t VD_SORT_BLOCKLET_NO_POSITION = 0xFFFFFFFF;

void vd_sort_blocklet_initialise(vd_sort_blocklet_t *record, uint32_t cluster, uint64_t hash_prefix,
                                 uint32_t header_position, uint64_t blocklet_number);
// Ascending by header position, then cluster, then hash prefix.
void vd_sort_blocklet_sort_by_cluster(zr_array_t *records);
// Ascending by blocklet number.
void vd_sort_blocklet_sort_by_number(zr_array_t *records);
// Descending by group.
void vd_sort_blocklet_sort_by_group(zr_array_t *records);
// The records that fit in the buffer (at least 1), but not more than the limit.
uint32_t vd_sort_blocklet_batch_count(uint32_t limit, uint64_t buffer_size);
uint32_t vd_sort_blocklet_get_cluster(const vd_sort_blocklet_t *record);
// A trace point of the cluster store; does nothing.
void vd_sort_blocklet_trace_value(uint64_t value);
