// Keyed caches: fixed-size data items under fixed-size keys, kept in the order of an ageing
// algorithm (LRU, LFU or none). The cache never evicts: its owner walks it from the cold end
// with an iterator and removes what it wants to drop.
#pragma once

#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_link.h"
#include "utility/core/zr_mem_slab.h"

#include <cstdint>

inline constexpr uint32_t ZR_CACHE_LRU = 0;  // most recently used first
inline constexpr uint32_t ZR_CACHE_LFU = 1;  // most frequently used first, roughly
inline constexpr uint32_t ZR_CACHE_NONE = 2; // order of insertion
inline constexpr uint32_t ZR_CACHE_UNKNOWN = 3;

// Iteration directions: from the front (hot) end, from the back (cold) end.
inline constexpr uint32_t ZR_CACHE_FROM_FRONT = 0;
inline constexpr uint32_t ZR_CACHE_FROM_BACK = 1;

inline constexpr uint32_t ZR_CACHE_HEAD = 0xABFBFE87;
inline constexpr uint32_t ZR_CACHE_TAIL = 0x8D559752;
inline constexpr uint32_t ZR_CACHE_HEAD_DEAD = 0x54040178;
inline constexpr uint32_t ZR_CACHE_TAIL_DEAD = 0x72AA68AD;
inline constexpr uint32_t ZR_CACHE_ITERATOR_HEAD = 0xA5DFE3FA;
inline constexpr uint32_t ZR_CACHE_ITERATOR_TAIL = 0x8F8DB6DD;
inline constexpr uint32_t ZR_CACHE_ITERATOR_HEAD_DEAD = 0x5A201C05;
inline constexpr uint32_t ZR_CACHE_ITERATOR_TAIL_DEAD = 0x70724922;

struct zr_cache_t {
    uint32_t head_guard;
    uint32_t algorithm;
    zr_hash_table_t *key_map; // key -> entry address (pointer-sized values)
    zr_mem_cache_t *frames;   // entry frames: the entry header, then the data
    uint32_t n;               // entries per slab of frames
    uint32_t key_size;
    uint32_t data_size;
    zr_link_t entries; // the front (entries.next) is the hot end
    uint32_t tail_guard;
};

struct zr_cache_iterator_t {
    uint32_t head_guard;
    zr_cache_t *cache;
    zr_link_t *current;
    uint32_t direction;
    uint32_t tail_guard;
};

void zr_cache_check(const zr_cache_t *cache);
void zr_cache_iterator_check(const zr_cache_iterator_t *iterator);
zr_cache_t *zr_cache_create(uint32_t n, uint32_t key_size, uint32_t data_size, uint32_t algorithm);
void zr_cache_destroy(zr_cache_t *cache);
// A key that is there has its data overwritten; a new key may add a slab of n frames.
void zr_cache_put(zr_cache_t *cache, const void *key, const void *data);
// 0, with nothing changed, when a new key finds no free frame.
int zr_cache_try_put(zr_cache_t *cache, const void *key, const void *data);
// The entry's data after ageing it, NULL when absent.
void *zr_cache_get(zr_cache_t *cache, const void *key);
void *zr_cache_peek(zr_cache_t *cache, const void *key);
// Where the entry's data was: the frame is free by then, so the address may be compared only.
void *zr_cache_remove(zr_cache_t *cache, const void *key);
uint64_t zr_cache_capacity(zr_cache_t *cache);
uint64_t zr_cache_count(zr_cache_t *cache);
uint64_t zr_cache_memory_size(zr_cache_t *cache);
uint32_t zr_cache_algorithm_from_name(const char *name);
const char *zr_cache_algorithm_name(uint32_t algorithm);

void zr_cache_iterator_initialise(zr_cache_t *cache, uint32_t direction,
                                  zr_cache_iterator_t *iterator);
zr_cache_iterator_t *zr_cache_iterator_create(zr_cache_t *cache, uint32_t direction);
// The current entry's data, then one entry on; NULL once back at the list head.
void *zr_cache_iterator_next(zr_cache_iterator_t *iterator);
void zr_cache_iterator_finalise(zr_cache_iterator_t *iterator);
void zr_cache_iterator_destroy(zr_cache_iterator_t *iterator);

// Ages an entry (given by its data) by the cache's algorithm.
void zr_cache_touch(zr_cache_t *cache, void *data);
