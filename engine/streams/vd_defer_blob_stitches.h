// Deferred BLOB stitches: segment writes of other stored BLOBs that a store puts off, grouped by
// source BLOB, so that each source is opened once and all its segments copied together. Bounded
// by a number of sources and a number of stitches, with all storage taken at creation.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_mem_slab.h"

#include <cstdint>

inline constexpr uint32_t VD_DEFER_BLOB_STITCHES_HEAD = 0x37D4A942;
inline constexpr uint32_t VD_DEFER_BLOB_STITCHES_HEAD_DEAD = 0xC82B56BD;
inline constexpr uint32_t VD_DEFER_BLOB_STITCHES_TAIL = 0xC20FB621;
inline constexpr uint32_t VD_DEFER_BLOB_STITCHES_TAIL_DEAD = 0x3DF049DE;
inline constexpr uint32_t VD_DEFER_BLOB_STITCH_HEAD = 0xA41FD98A;
inline constexpr uint32_t VD_DEFER_BLOB_STITCH_HEAD_TAKEN = 0x5BE02675;
inline constexpr uint32_t VD_DEFER_BLOB_STITCH_TAIL = 0x6C1A95FB;
inline constexpr uint32_t VD_DEFER_BLOB_STITCH_TAIL_TAKEN = 0x93E56A04;

// One stitch: a frame of the node cache.
struct vd_defer_blob_stitch_t {
    uint32_t head_guard;
    vd_defer_blob_stitch_t *next; // next stitch of the same source
    uint64_t source_offset;
    uint64_t destination_offset;
    uint64_t length; // never 0
    uint32_t allow_corrupt;
    uint32_t tail_guard;
};

// The stitches of one source, oldest first; never empty while in the table.
struct vd_defer_blob_stitch_list_t {
    vd_defer_blob_stitch_t *first;
    vd_defer_blob_stitch_t *last;
};

struct vd_defer_blob_stitches_t {
    uint32_t head_guard;
    uint32_t source_limit;
    uint32_t tag_width;
    zr_hash_table_t *sources;   // tag bytes (zero-padded to at least 4) to stitch list
    zr_mem_cache_t *node_cache; // one slab for the stitch capacity, none for a capacity of 0
    uint32_t tail_guard;
};

// Never fails; memory exhaustion is fatal as everywhere. A capacity of 0 defers nothing.
vd_defer_blob_stitches_t *
vd_defer_blob_stitches_create(uint32_t source_limit, uint32_t stitch_capacity, uint32_t tag_width);
void vd_defer_blob_stitches_check(const vd_defer_blob_stitches_t *stitches);
// 1 when deferred; 0 when no stitch is free or a new source would pass the source limit, so the
// caller stitches at once.
int vd_defer_blob_stitches_add(vd_defer_blob_stitches_t *stitches, const vd_blob_tag_t *source,
                               uint64_t source_offset, uint64_t destination_offset, uint64_t length,
                               uint32_t allow_corrupt);
// 1 and a source with stitches (in table order, not the order of adding), or 0 for none.
int vd_defer_blob_stitches_first_source(vd_defer_blob_stitches_t *stitches, vd_blob_tag_t *tag);
int vd_defer_blob_stitches_has_source(vd_defer_blob_stitches_t *stitches,
                                      const vd_blob_tag_t *source);
// 1 and the oldest stitch of the source, which is removed; 0 when it has none.
int vd_defer_blob_stitches_take(vd_defer_blob_stitches_t *stitches, const vd_blob_tag_t *source,
                                uint64_t *source_offset, uint64_t *destination_offset,
                                uint64_t *length, uint32_t *allow_corrupt);
void vd_defer_blob_stitches_clear(vd_defer_blob_stitches_t *stitches);
// The object must be empty: applied or cleared first.
void vd_defer_blob_stitches_destroy(vd_defer_blob_stitches_t *stitches);
