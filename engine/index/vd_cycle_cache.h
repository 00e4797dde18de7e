// A cycle cache entry: one cycle of the index in one of the five cache modes (Disk, Hybrid,
// Memory, Compact, Extended), whether its mode data is loaded and whether the whole cycle is
// checked out. Each index operation on the cycle goes to its mode; operations other than save,
// roll-out and unload load the entry first. None locks anything: the caller holds the cycle.
#pragma once

#include "engine/index/vd_cycle.h"

#include <cstdint>

inline constexpr uint32_t VD_CYCLE_CACHE_ENTRY_HEAD = 0xD7790156;
inline constexpr uint32_t VD_CYCLE_CACHE_ENTRY_TAIL = 0xC213DB4D;
inline constexpr uint32_t VD_CYCLE_CACHE_ENTRY_HEAD_DEAD = 0x2886FEA9;
inline constexpr uint32_t VD_CYCLE_CACHE_ENTRY_TAIL_DEAD = 0x3DEC24B2;
inline constexpr uint32_t VD_CACHE_MODE_DISK = 0;
inline constexpr uint32_t VD_CACHE_MODE_HYBRID = 1;
inline constexpr uint32_t VD_CACHE_MODE_MEMORY = 2;
inline constexpr uint32_t VD_CACHE_MODE_COMPACT = 3;
inline constexpr uint32_t VD_CACHE_MODE_EXTENDED = 4;
// Words of the memory accumulator.
inline constexpr uint32_t VD_CYCLE_MEMORY_WORDS = 14;

struct vd_blob_budget_t;

struct vd_cycle_cache_entry_t {
    uint32_t head_guard;
    uint32_t cycle;
    uint32_t checked_out;
    uint32_t entry_count;
    uint32_t split_threshold;
    uint32_t mode;
    uint32_t loaded;
    void *data; // the mode's record
    uint32_t tail_guard;
};

vd_cycle_cache_entry_t *vd_cycle_cache_entry_create(uint32_t mode, uint32_t cycle,
                                                    uint32_t entry_count, uint32_t split_threshold);
void vd_cycle_cache_entry_destroy(vd_cycle_cache_entry_t *entry);
void vd_cycle_cache_entry_check(const vd_cycle_cache_entry_t *entry);
// A different mode tears the entry down and leaves it not loaded, with its count and threshold.
void vd_cycle_cache_entry_set_mode(vd_cycle_cache_entry_t *entry, uint32_t mode);

zr_errstack_t *vd_cycle_cache_load(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                   const vd_cycle_t *image);
void vd_cycle_cache_unload(vd_cycle_cache_entry_t *entry);
zr_errstack_t *vd_cycle_cache_save(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x);
zr_errstack_t *vd_cycle_cache_roll_out(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                       vd_cycle_t *spare);
zr_errstack_t *vd_cycle_cache_check_out(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                        vd_cycle_t **out);
// The checked-out cycle comes back (and is owned by the entry again, or freed).
zr_errstack_t *vd_cycle_cache_check_in(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                       vd_cycle_t *cycle);
zr_errstack_t *vd_cycle_cache_insert(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                     uint32_t cluster, uint64_t key, vd_index_lookup_place_t *place,
                                     vd_index_bucket_t *bucket);
// At the place of the last lookup of this key (asserts when the place holds another key).
zr_errstack_t *vd_cycle_cache_insert_at(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                        vd_index_lookup_place_t *place, uint32_t cluster,
                                        uint64_t key, vd_index_bucket_t *bucket);
zr_errstack_t *vd_cycle_cache_delete(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                     uint32_t cluster, uint64_t key, vd_index_lookup_place_t *place,
                                     vd_index_bucket_t *bucket, int report);
// *result 1 matched (*cluster) or 0.
zr_errstack_t *vd_cycle_cache_lookup(vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x,
                                     vd_blob_budget_t *budget, const uint8_t *hash, uint64_t key,
                                     vd_index_match_function_t match, void *match_state,
                                     uint32_t *result, uint32_t *cluster,
                                     vd_index_lookup_place_t *place, vd_index_bucket_t *bucket);
// *result 0 matched, 1 known absent, 2 undecided (ask the disk).
zr_errstack_t *vd_cycle_cache_lookup_cached(
    vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x, vd_blob_budget_t *budget,
    const uint8_t *hash, uint64_t key, vd_index_match_function_t match, void *match_state,
    uint32_t *result, uint32_t *cluster, vd_index_lookup_place_t *place, vd_index_bucket_t *bucket);
// *result 1 matched or 0; the modes that hold the whole cycle answer 0.
zr_errstack_t *vd_cycle_cache_lookup_disk(
    vd_cycle_cache_entry_t *entry, const vd_cycle_context_t *x, vd_blob_budget_t *budget,
    const uint8_t *hash, uint64_t key, vd_index_match_function_t match, void *match_state,
    uint32_t *result, uint32_t *cluster, vd_index_lookup_place_t *place, vd_index_bucket_t *bucket);
// Adds the entry's memory to the accumulator (words 1 total, 4 bitmaps, 5 write caches,
// 6 cycles).
void vd_cycle_cache_add_memory(const vd_cycle_cache_entry_t *entry, const vd_settings_t *settings,
                               uint32_t accumulator[VD_CYCLE_MEMORY_WORDS]);
