// Cache library: a bounded set of entries under nonzero 64-bit keys, each holding a pointer to
// the caller's object (a pointer cache) or a copy of a fixed-size item (an item cache). An
// entry's status tells whether it is referenced, locked or free; each status keeps its entries
// in the order of their last change, which gives the least recently used for eviction. The cache
// never evicts by itself: a caller that finds it full drops the lowest entry. The B+ tree keeps
// its nodes in two pointer caches keyed by block index.
#pragma once

#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_link.h"

#include <cstdint>

// Statuses, as numbered.
inline constexpr uint32_t ZR_CACHE_LIB_FREE = 0;
inline constexpr uint32_t ZR_CACHE_LIB_UNREFERENCED = 1;
inline constexpr uint32_t ZR_CACHE_LIB_REFERENCED = 2;
inline constexpr uint32_t ZR_CACHE_LIB_LOCKED_UNREFERENCED = 3;
inline constexpr uint32_t ZR_CACHE_LIB_LOCKED_REFERENCED = 4;
inline constexpr uint32_t ZR_CACHE_LIB_INITIALISING = 5;
inline constexpr uint32_t ZR_CACHE_LIB_STATUSES = 6;

inline constexpr uint32_t ZR_CACHE_LIB_HEAD = 0xFCD550E5;
inline constexpr uint32_t ZR_CACHE_LIB_TAIL = 0xE1DA4305;
inline constexpr uint32_t ZR_CACHE_LIB_HEAD_DEAD = 0x032AAF1A;
inline constexpr uint32_t ZR_CACHE_LIB_TAIL_DEAD = 0x1E25BCFA;
inline constexpr uint32_t ZR_CACHE_LIB_ENTRY_HEAD = 0xF911C0E2;
inline constexpr uint32_t ZR_CACHE_LIB_ENTRY_TAIL = 0xD2ACBBC4;
inline constexpr uint32_t ZR_CACHE_LIB_ENTRY_HEAD_DEAD = 0x06EE3F1D;
inline constexpr uint32_t ZR_CACHE_LIB_ENTRY_TAIL_DEAD = 0x2D53443B;
inline constexpr uint32_t ZR_CACHE_LIB_REFERENCE_HEAD = 0xEDA52566;
inline constexpr uint32_t ZR_CACHE_LIB_REFERENCE_TAIL = 0xF11BFE8F;
inline constexpr uint32_t ZR_CACHE_LIB_REFERENCE_HEAD_DEAD = 0x125ADA99;
inline constexpr uint32_t ZR_CACHE_LIB_REFERENCE_TAIL_DEAD = 0x0EE40170;
inline constexpr uint32_t ZR_CACHE_LIB_ITERATOR_HEAD = 0x9A73F871;
inline constexpr uint32_t ZR_CACHE_LIB_ITERATOR_TAIL = 0xAEFA5A65;

struct zr_cache_lib_entry_t {
    uint32_t head_guard;
    uint32_t status;
    uint64_t key;
    void *item;
    zr_link_t link;       // in its status list
    zr_link_t references; // head of its references
    uint32_t iterators;   // iterators standing on it
    uint32_t tail_guard;
    // an item cache's storage follows
};

struct zr_cache_lib_t {
    uint32_t head_guard;
    uint32_t store_pointers;
    uint32_t allocated;
    uint32_t maximum;
    uint32_t item_size;
    zr_link_t lists[ZR_CACHE_LIB_STATUSES];
    uint32_t counts[ZR_CACHE_LIB_STATUSES];
    zr_hash_table_t *keys; // key -> entry pointer
    uint32_t tail_guard;
};

struct zr_cache_lib_reference_t {
    uint32_t head_guard;
    zr_cache_lib_t *cache;
    uint64_t key;
    void *item;
    zr_cache_lib_entry_t *entry; // NULL once the entry was dropped
    zr_link_t link;              // in the entry's references
    uint32_t tail_guard;
};

struct zr_cache_lib_iterator_t {
    uint32_t head_guard;
    uint32_t first_status;
    uint32_t last_status;
    zr_cache_lib_t *cache;
    zr_cache_lib_entry_t *current; // NULL at the end
    uint32_t tail_guard;
};

zr_cache_lib_t *zr_cache_lib_create(uint32_t store_pointers, uint32_t item_size, uint32_t minimum,
                                    uint32_t maximum);
void zr_cache_lib_destroy(zr_cache_lib_t *cache);

zr_cache_lib_reference_t *zr_cache_lib_insert(zr_cache_lib_t *cache, uint64_t key, void *item,
                                              zr_cache_lib_reference_t **reference);
void zr_cache_lib_get_reference(zr_cache_lib_t *cache, uint64_t key,
                                zr_cache_lib_reference_t **reference);
void zr_cache_lib_release_reference(zr_cache_lib_reference_t *reference);
zr_cache_lib_reference_t *zr_cache_lib_reference_create_copy(zr_cache_lib_reference_t *reference);
void *zr_cache_lib_reference_get_item(zr_cache_lib_reference_t *reference);
void zr_cache_lib_lock(zr_cache_lib_reference_t *reference);
void zr_cache_lib_unlock_key(zr_cache_lib_t *cache, uint64_t key);
void zr_cache_lib_unlock_all(zr_cache_lib_t *cache);
// The least recently moved unreferenced entry (or referenced, when allowed), now referenced.
void zr_cache_lib_get_lowest(zr_cache_lib_t *cache, uint32_t allow_referenced,
                             zr_cache_lib_reference_t **reference);
void zr_cache_lib_drop_release(zr_cache_lib_reference_t *reference, void **item);
void zr_cache_lib_drop_release_key(zr_cache_lib_t *cache, uint64_t key, void **item);

zr_cache_lib_iterator_t *zr_cache_lib_get_first_reference(zr_cache_lib_t *cache,
                                                          uint32_t first_status,
                                                          uint32_t last_status);
void *zr_cache_lib_iterator_get_item(zr_cache_lib_iterator_t *iterator);
void zr_cache_lib_iterator_next(zr_cache_lib_iterator_t *iterator);
void zr_cache_lib_iterator_rewind(zr_cache_lib_iterator_t *iterator);
void zr_cache_lib_iterator_drop(zr_cache_lib_iterator_t *iterator, void **item);
void zr_cache_lib_iterator_destroy(zr_cache_lib_iterator_t *iterator);

uint32_t zr_cache_lib_get_locked_count(zr_cache_lib_t *cache);
uint32_t zr_cache_lib_get_allocated_count(zr_cache_lib_t *cache);
uint32_t zr_cache_lib_get_max_entries(zr_cache_lib_t *cache);
uint32_t zr_cache_lib_get_available_count(zr_cache_lib_t *cache);
bool zr_cache_lib_is_full(zr_cache_lib_t *cache);
bool zr_cache_lib_is_empty(zr_cache_lib_t *cache);

void zr_cache_lib_check(const zr_cache_lib_t *cache, uint32_t strength);
void zr_cache_lib_reference_check(const zr_cache_lib_reference_t *reference, uint32_t strength);
void zr_cache_lib_iterator_check(const zr_cache_lib_iterator_t *iterator, uint32_t strength);
