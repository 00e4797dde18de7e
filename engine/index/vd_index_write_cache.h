// The write cache of a Hybrid cycle: pending inserts from the front of one array of entries and
// pending deletes from its back, answering lookups before the cycle's buckets are read, and
// written into the buckets in one pass when it is full. After a flush the inserts just written
// stay in the front and keep answering lookups until new inserts overwrite them.
#pragma once

#include "engine/index/vd_cycle.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

inline constexpr uint32_t VD_INDEX_WRITE_CACHE_HEAD = 0xD300AA1A;
inline constexpr uint32_t VD_INDEX_WRITE_CACHE_TAIL = 0xB3F90417;
inline constexpr uint32_t VD_INDEX_WRITE_CACHE_HEAD_DEAD = 0x2CFF55E5;
inline constexpr uint32_t VD_INDEX_WRITE_CACHE_TAIL_DEAD = 0x4C06FBE8;

struct vd_index_write_cache_entry_t {
    uint32_t key_low;
    uint32_t key_high;
    uint32_t cluster; // 0: an empty slot
};

// The counts are kept in 32 bits, so any IndexCycleWriteCacheSize_ the settings allow fits.
struct vd_index_write_cache_t {
    uint32_t head_guard;
    uint32_t capacity;
    uint32_t insert_count;  // pending inserts in slots 0 .. insert_count - 1
    uint32_t delete_count;  // pending deletes in the last delete_count slots
    uint32_t flushed_count; // the insert count at the last flush
    vd_index_write_cache_entry_t *entries;
    uint32_t tail_guard;
};

// Answers of a lookup. The cache never answers "deleted" for a key by itself: a pending delete
// stands for one (key, cluster) pair, and the buckets may hold the key for another cluster.
inline constexpr uint32_t VD_WRITE_CACHE_FOUND = 0;
inline constexpr uint32_t VD_WRITE_CACHE_ABSENT = 2;

// The capacity is fixed per cycle number, between two thirds and four thirds of
// IndexCycleWriteCacheSize_ / 12 entries.
void vd_index_write_cache_init(vd_index_write_cache_t *cache, const vd_settings_t *settings,
                               uint32_t cycle);
void vd_index_write_cache_destroy(vd_index_write_cache_t *cache);
void vd_index_write_cache_check(const vd_index_write_cache_t *cache);
uint32_t vd_index_write_cache_max_capacity(const vd_settings_t *settings);

// *result 0 found (with *cluster) or 2 not decided by the cache: the caller reads the buckets
// through vd_index_write_cache_filter, so that the pairs pending deletion stay hidden. An error
// of the match function ends the lookup.
zr_errstack_t *vd_index_write_cache_lookup(vd_index_write_cache_t *cache, zr_log_t *log,
                                           uint64_t key, const uint8_t *hash,
                                           vd_index_match_function_t match, void *match_state,
                                           vd_statistics_t *stats, uint32_t *result,
                                           uint32_t *cluster);
void vd_index_write_cache_add_insert(vd_index_write_cache_t *cache, uint32_t cluster, uint64_t key);
// Cancels a pending or flushed insert of the pair and records the delete unless that exact pair
// is pending already.
void vd_index_write_cache_add_delete(vd_index_write_cache_t *cache, uint32_t cluster, uint64_t key);
// The first pending insert, or NULL; the inserts are contiguous.
const vd_index_write_cache_entry_t *
vd_index_write_cache_get_inserts(const vd_index_write_cache_t *cache);
// The most recent pending delete, or NULL; the deletes run from there to the end of the array.
const vd_index_write_cache_entry_t *
vd_index_write_cache_get_deletes(const vd_index_write_cache_t *cache);
uint32_t vd_index_write_cache_insert_count(const vd_index_write_cache_t *cache);
uint32_t vd_index_write_cache_delete_count(const vd_index_write_cache_t *cache);
uint32_t vd_index_write_cache_total_count(const vd_index_write_cache_t *cache);
int vd_index_write_cache_has_delete(const vd_index_write_cache_t *cache, uint32_t cluster,
                                    uint64_t key);
// A match function for reading the buckets of a cycle under its write cache: it refuses the
// pairs of the key that are pending deletes and asks the caller's function about the others.
struct vd_index_write_cache_filter_t {
    const vd_index_write_cache_t *cache;
    uint64_t key;
    vd_index_match_function_t match;
    void *match_state;
};
// Puts the filter in front of *match and *match_state when the cache holds pending deletes;
// otherwise leaves both as they are. The filter must outlive the lookup.
void vd_index_write_cache_filter(const vd_index_write_cache_t *cache, uint64_t key,
                                 vd_index_write_cache_filter_t *filter,
                                 vd_index_match_function_t *match, void **match_state);
int vd_index_write_cache_has_room(const vd_index_write_cache_t *cache, uint32_t n);
// Owners flush when this says so, before adding: one slot always stays free.
int vd_index_write_cache_is_full(const vd_index_write_cache_t *cache);
void vd_index_write_cache_mark_flushed(vd_index_write_cache_t *cache);
uint64_t vd_index_write_cache_size(const vd_index_write_cache_t *cache);

inline uint64_t vd_index_write_cache_entry_key(const vd_index_write_cache_entry_t *e) {
    return (uint64_t{e->key_high} << 32) | e->key_low;
}
