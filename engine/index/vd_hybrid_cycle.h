// The Hybrid cache mode: a cycle's buckets stay in index_data.dat; memory holds the changes since
// they were last written (the write cache) and, when BitmapSize_ is above 0, a presence bitmap.
// Lookups ask the bitmap, then the write cache, and read buckets only when neither decides.
// Pending changes go into the buckets when the write cache fills, at check-out and at roll-out.
// The cycle cache entry owns the record and the entry count, which the calls below adjust.
#pragma once

#include "engine/index/vd_bitmap.h"
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index_write_cache.h"

#include <cstdint>

inline constexpr uint32_t VD_HYBRID_CYCLE_HEAD = 0xD515AC76;
inline constexpr uint32_t VD_HYBRID_CYCLE_TAIL = 0xE785231C;
inline constexpr uint32_t VD_HYBRID_CYCLE_HEAD_DEAD = 0x2AEA5389;
inline constexpr uint32_t VD_HYBRID_CYCLE_TAIL_DEAD = 0x187ADCE3;

struct vd_blob_budget_t;

struct vd_hybrid_cycle_t {
    uint32_t head_guard;
    uint32_t number;
    vd_index_write_cache_t cache;
    vd_bitmap_t bitmap;
    uint32_t bitmap_enabled;
    uint32_t tail_guard;
};

// From the image when one is given, else from the cycle read from the file; *count its entries.
zr_errstack_t *vd_hybrid_cycle_load(const vd_cycle_context_t *x, uint32_t number,
                                    uint32_t split_threshold, const vd_cycle_t *image,
                                    vd_hybrid_cycle_t **hybrid, uint32_t *count);
void vd_hybrid_cycle_unload(vd_hybrid_cycle_t *hybrid);
void vd_hybrid_cycle_check(const vd_hybrid_cycle_t *hybrid);
// The pending changes into the cycle on disk. The write cache is marked flushed only once the
// merged cycle is written: a failed write keeps every pending change.
zr_errstack_t *vd_hybrid_cycle_flush(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                     uint32_t *count);
zr_errstack_t *vd_hybrid_cycle_save(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                    uint32_t *count);
zr_errstack_t *vd_hybrid_cycle_roll_out(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                        vd_cycle_t *spare);
zr_errstack_t *vd_hybrid_cycle_check_out(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                         vd_cycle_t **out, uint32_t *count);
zr_errstack_t *vd_hybrid_cycle_check_in(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                        vd_cycle_t *cycle, uint32_t *count);
zr_errstack_t *vd_hybrid_cycle_insert(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                      uint32_t cluster, uint64_t key, uint32_t *count);
zr_errstack_t *vd_hybrid_cycle_delete(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                      uint32_t cluster, uint64_t key, uint32_t *count);
// *result 0 matched (*cluster), 1 known absent, 2 undecided.
zr_errstack_t *vd_hybrid_cycle_lookup_cached(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                             uint64_t key, const uint8_t *hash,
                                             vd_index_match_function_t match, void *match_state,
                                             uint32_t *result, uint32_t *cluster);
// *cluster the matched cluster or 0; undecided lookups read buckets into the caller's buffer.
zr_errstack_t *vd_hybrid_cycle_lookup(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                      vd_blob_budget_t *budget, uint64_t key, const uint8_t *hash,
                                      vd_index_match_function_t match, void *match_state,
                                      uint32_t *cluster, vd_index_bucket_t *bucket);
// The buckets on disk alone, without the pairs the write cache holds as pending deletes.
zr_errstack_t *vd_hybrid_cycle_lookup_disk(vd_hybrid_cycle_t *hybrid, const vd_cycle_context_t *x,
                                           vd_blob_budget_t *budget, uint64_t key,
                                           const uint8_t *hash, vd_index_match_function_t match,
                                           void *match_state, uint32_t *cluster,
                                           vd_index_lookup_place_t *place,
                                           vd_index_bucket_t *bucket);
// 1 when the write cache is full or holds fewer than 2 pending inserts.
int vd_hybrid_cycle_ready_for_split(const vd_hybrid_cycle_t *hybrid);
// Write cache bytes + bitmap bytes + 12.
uint64_t vd_hybrid_cycle_memory_bytes(const vd_hybrid_cycle_t *hybrid);
