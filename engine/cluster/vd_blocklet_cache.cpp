// The blocklet cache of an incomplete cluster.
#include "engine/cluster/vd_blocklet_cache.h"

#include "engine/cluster/vd_cluster_blocklets.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Live and dead guards; each dead value is the bitwise complement of its live one, so a destroyed
// cache no longer passes the check while its memory is unreused.
constexpr uint32_t HEAD = 0xDDE1FDCD;
constexpr uint32_t TAIL = 0xB5B8BD97;
constexpr uint32_t HEAD_DEAD = 0x221E0232;
constexpr uint32_t TAIL_DEAD = 0x4A474268;
constexpr uint32_t ALIGNMENT = 4096;

// The whole range must lie in this one extent; a range spread over two neighbouring extents is not
// held. For an extent of 8192 bytes at 4096, offset 8192 with length 4096 fits exactly and one
// byte more does not. The 64-bit sums keep ends near the 32-bit limit from wrapping.
bool holds(const vd_blocklet_cache_extent_t &e, uint32_t offset, uint32_t length) {
    return offset >= e.offset && uint64_t(offset) + length <= uint64_t(e.offset) + e.length;
}

void shrink(vd_blocklet_cache_t *c, uint32_t accounted) {
    ZR_ASSERT(c->size >= accounted, "Blocklet cache size is wrong.");
    c->size -= accounted;
}

// The accounting and the free come first because the memmove overwrites entry i. Later entries
// move down one place, so a pointer to one of them from vd_blocklet_cache_find then leads to a
// different extent.
void drop(vd_blocklet_cache_t *c, uint32_t i) {
    shrink(c, c->extents[i].length + VD_BLOCKLET_CACHE_EXTENT_OVERHEAD);
    zr_mem_aligned_free(c->extents[i].buffer);
    memmove(&c->extents[i], &c->extents[i + 1], sizeof(c->extents[0]) * (c->count - i - 1));
    --c->count;
}

} // namespace

void vd_blocklet_cache_check(const vd_blocklet_cache_t *cache) {
    ZR_ASSERT(cache != nullptr, "Blocklet cache is NULL.");
    if (cache == nullptr)
        return;
    ZR_ASSERT(cache->head_guard == HEAD, "Blocklet cache MAG1.");
    ZR_ASSERT(cache->tail_guard == TAIL, "Blocklet cache MAG2.");
}

vd_blocklet_cache_t *vd_blocklet_cache_create() {
    auto *c = static_cast<vd_blocklet_cache_t *>(zr_mem_alloc(sizeof(vd_blocklet_cache_t)));
    // Zeroed fields mean no extents, no size and no entry array; the first add allocates that
    // array.
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->head_guard = HEAD;
    c->tail_guard = TAIL;
    return c;
}

// The buffer comes back unfilled, yet the extent is already counted and can be found, so the
// caller has to fill it before the range is read. The cache keeps ownership and frees it when the
// extent is dropped. Nothing here looks for an extent that already covers the range.
zr_errstack_t *vd_blocklet_cache_add_extent(vd_blocklet_cache_t *c, zr_log_t *, uint32_t offset,
                                            uint32_t length, uint8_t **buffer) {
    vd_blocklet_cache_check(c);
    *buffer = nullptr;
    ZR_ASSERT(length <= UINT32_MAX - VD_BLOCKLET_CACHE_EXTENT_OVERHEAD - c->size,
              "Blocklet cache size is wrong.");
    auto *bytes = static_cast<uint8_t *>(zr_mem_aligned_try_alloc(length, ALIGNMENT));
    if (bytes == nullptr)
        return vd_error_out_of_memory("1516C674", false, length);
    // The entry array grows to 4, 8, 16 and so on. If that fails, the new buffer is freed and the
    // extents, count and size stay as they were, since they are written only after both
    // allocations succeed.
    if (c->count == c->capacity) {
        const uint32_t capacity = c->capacity == 0 ? 4 : 2 * c->capacity;
        void *grown = c->extents;
        if (zr_mem_try_realloc(&grown, uint32_t(sizeof(c->extents[0]) * capacity)) == 0) {
            zr_mem_aligned_free(bytes);
            return vd_error_out_of_memory("1516C674", false,
                                          uint32_t(sizeof(c->extents[0]) * capacity));
        }
        c->extents = static_cast<vd_blocklet_cache_extent_t *>(grown);
        c->capacity = capacity;
    }
    c->extents[c->count++] = {offset, length, bytes};
    c->size += length + VD_BLOCKLET_CACHE_EXTENT_OVERHEAD;
    *buffer = bytes;
    return nullptr;
}

// Both offset and length must match an extent exactly; of equal extents only the first is removed.
void vd_blocklet_cache_remove_extent(vd_blocklet_cache_t *c, uint32_t offset, uint32_t length) {
    vd_blocklet_cache_check(c);
    for (uint32_t i = 0; i < c->count; ++i)
        if (c->extents[i].offset == offset && c->extents[i].length == length) {
            drop(c, i);
            return;
        }
    ZR_ASSERT_FAIL("Cached blocklet data not found.");
}

uint32_t vd_blocklet_cache_remove_contained(vd_blocklet_cache_t *c, uint32_t offset,
                                            uint32_t length) {
    vd_blocklet_cache_check(c);
    uint32_t freed = 0;
    // Runs backwards because drop moves later entries down: those still to be visited keep their
    // places.
    for (uint32_t i = c->count; i-- > 0;) {
        const vd_blocklet_cache_extent_t &e = c->extents[i];
        if (e.offset >= offset && uint64_t(e.offset) + e.length <= uint64_t(offset) + length) {
            // Added up before the drop, since e refers to the slot that drop overwrites. The freed
            // total includes the overhead of each extent, as the cache size does. Extents only
            // partly inside the range stay.
            freed += e.length + VD_BLOCKLET_CACHE_EXTENT_OVERHEAD;
            drop(c, i);
        }
    }
    return freed;
}

bool vd_blocklet_cache_contains(const vd_blocklet_cache_t *c, uint32_t offset, uint32_t length) {
    return vd_blocklet_cache_find(c, offset, length) != nullptr;
}

// Returns the first extent that holds the range. The pointer leads into the entry array, so it
// must not be kept across an add, which may move that array, or a removal.
const vd_blocklet_cache_extent_t *vd_blocklet_cache_find(const vd_blocklet_cache_t *c,
                                                         uint32_t offset, uint32_t length) {
    vd_blocklet_cache_check(c);
    for (uint32_t i = 0; i < c->count; ++i)
        if (holds(c->extents[i], offset, length))
            return &c->extents[i];
    return nullptr;
}

uint32_t vd_blocklet_cache_get_size(const vd_blocklet_cache_t *c) {
    vd_blocklet_cache_check(c);
    return c->size;
}

void vd_blocklet_cache_clear(vd_blocklet_cache_t *c) {
    vd_blocklet_cache_check(c);
    // Taking the last entry each time leaves nothing to move. The size has to reach exactly 0,
    // which checks the accounting of the adds and drops.
    while (c->count != 0)
        drop(c, c->count - 1);
    ZR_ASSERT(c->size == 0, "Size should be zero here.");
}

void vd_blocklet_cache_destroy(vd_blocklet_cache_t *c) {
    // Clearing checks the guards and frees the buffers but keeps the entry array, which is freed
    // separately.
    vd_blocklet_cache_clear(c);
    if (c->extents != nullptr)
        zr_mem_free(c->extents);
    c->head_guard = HEAD_DEAD;
    c->tail_guard = TAIL_DEAD;
    zr_mem_free(c);
}

zr_errstack_t *vd_blocklet_cache_read(const vd_blocklet_cache_t *c, zr_log_t *log,
                                      vd_cluster_header_t *header, uint64_t methods,
                                      vd_cluster_context_t *context,
                                      vd_cluster_blocklet_read_t *requests, uint32_t first,
                                      uint32_t count) {
    vd_blocklet_cache_check(c);
    const vd_cluster_blocklets_t *table = vd_cluster_header_get_blocklets(header);
    // Turns a request's blocklet index into its offset and serialised length from the cluster's
    // table, then looks up the extent that holds it.
    auto extent_of = [&](uint32_t k) {
        const uint32_t i = requests[k].index;
        return vd_blocklet_cache_find(c, vd_cluster_blocklets_get_offset(table, i),
                                      vd_cluster_blocklets_get_serialised_length(table, i));
    };
    // The requests that follow one another in one extent are read together, so that their
    // checks run side by side.
    for (uint32_t k = first; k < first + count;) {
        const vd_blocklet_cache_extent_t *e = extent_of(k);
        ZR_ASSERT(e != nullptr, "Data is not cached.");
        if (e == nullptr)
            return zr_errstack_create(6, "Data is not cached.");
        // If requests 0 to 2 lie in one extent and 3 and 4 in another, there are two calls, with 3
        // and 2 requests. A request that is not cached yields null, which never equals e, so it
        // ends the group and is reported on the next turn, after the group before it has been
        // read.
        uint32_t end = k + 1;
        while (end < first + count && extent_of(end) == e)
            ++end;
        if (zr_errstack_t *error = vd_cluster_header_read_blocklets_in_order(
                header, log, methods, context, e->buffer, e->offset, e->length, &requests[k],
                end - k);
            error != nullptr)
            return error;
        k = end;
    }
    return nullptr;
}
