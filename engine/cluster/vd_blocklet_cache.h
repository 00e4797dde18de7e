// The body extents of an incomplete cluster that the cluster cache has read for its blocklets:
// aligned buffers keyed by body offset and length, whose memory counts against the cache's body
// budget, and the reading of blocklets out of them. The caller's check-out of the cluster and the
// cache mutex protect a blocklet cache; it takes no lock of its own.
#pragma once

#include "engine/cluster/vd_cluster_header.h"
#include "engine/cluster/vd_cluster_read.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_context_t;

// What an extent costs the body budget beyond its length: room for the alignment and the record.
inline constexpr uint32_t VD_BLOCKLET_CACHE_EXTENT_OVERHEAD = 4108;

struct vd_blocklet_cache_extent_t {
    uint32_t offset;
    uint32_t length;
    uint8_t *buffer; // 4096-byte aligned
};

struct vd_blocklet_cache_t {
    uint32_t head_guard;
    vd_blocklet_cache_extent_t *extents;
    uint32_t count;
    uint32_t capacity;
    uint32_t size; // accounted: each extent's length plus the overhead
    uint32_t tail_guard;
};

void vd_blocklet_cache_check(const vd_blocklet_cache_t *cache);
vd_blocklet_cache_t *vd_blocklet_cache_create();
// The extent's buffer comes back to be filled; an out-of-memory error leaves the cache as it was.
zr_errstack_t *vd_blocklet_cache_add_extent(vd_blocklet_cache_t *cache, zr_log_t *log,
                                            uint32_t offset, uint32_t length, uint8_t **buffer);
// The extent with exactly this offset and length.
void vd_blocklet_cache_remove_extent(vd_blocklet_cache_t *cache, uint32_t offset, uint32_t length);
// Every extent wholly inside [offset, offset + length); answers the accounted bytes freed.
uint32_t vd_blocklet_cache_remove_contained(vd_blocklet_cache_t *cache, uint32_t offset,
                                            uint32_t length);
bool vd_blocklet_cache_contains(const vd_blocklet_cache_t *cache, uint32_t offset, uint32_t length);
// The first extent holding the whole range, or none.
const vd_blocklet_cache_extent_t *vd_blocklet_cache_find(const vd_blocklet_cache_t *cache,
                                                         uint32_t offset, uint32_t length);
uint32_t vd_blocklet_cache_get_size(const vd_blocklet_cache_t *cache);
void vd_blocklet_cache_clear(vd_blocklet_cache_t *cache);
void vd_blocklet_cache_destroy(vd_blocklet_cache_t *cache);
// Reads requests [first, first + count) from the extents that hold their blocklets; stops at the
// first error.
zr_errstack_t *vd_blocklet_cache_read(const vd_blocklet_cache_t *cache, zr_log_t *log,
                                      vd_cluster_header_t *header, uint64_t methods,
                                      vd_cluster_context_t *context,
                                      vd_cluster_blocklet_read_t *requests, uint32_t first,
                                      uint32_t count);
