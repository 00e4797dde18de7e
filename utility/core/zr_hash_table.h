// Hash tables: fixed-size keys to fixed-size values in one array of slots, open addressing with
// linear probing, doubling at load 0.75, backward-shift removal (no tombstones). Keys are hashed
// on their first four bytes only.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_bitmap.h"

#include <cstdint>

inline constexpr uint32_t ZR_HASH_TABLE_HEAD = 0x904571A3;
inline constexpr uint32_t ZR_HASH_TABLE_TAIL = 0xDC14A4C7;

struct zr_hash_table_t {
    uint32_t head_guard;
    uint32_t slot_count;     // at least 1
    uint32_t entry_count;    // used slots, always below the threshold
    uint32_t grow_threshold; // floor(slot count x 0.75) + 1
    uint32_t entry_size;     // key, then value
    uint32_t key_size;       // at least 4
    uint32_t value_size;     // 0 for a set of keys
    zr_array_t *entries;
    zr_memory_bitmap_t *used;
    uint32_t tail_guard;
};

// The hash of a key's first four bytes (big-endian) and the home slot among slot_count.
uint32_t zr_hash_table_hash(const void *key);
uint32_t zr_hash_table_home(uint32_t hash, uint32_t slot_count);
// The slot count zr_hash_table_create chooses for n expected entries.
uint32_t zr_hash_table_slots_for(uint32_t n);

zr_hash_table_t *zr_hash_table_create(uint32_t expected, uint32_t key_size, uint32_t value_size);
void zr_hash_table_destroy(zr_hash_table_t *table);
// 0 when the key was new; 1 when it was there (its value then overwritten).
int zr_hash_table_insert(zr_hash_table_t *table, const void *key, const void *value);
// 1 when the key was new; 0 when it was there (value left as it was).
int zr_hash_table_insert_new(zr_hash_table_t *table, const void *key, const void *value);
// Never grows: 0, with the table as it was, when a new key would reach the threshold.
int zr_hash_table_insert_no_grow(zr_hash_table_t *table, const void *key, const void *value,
                                 int *existed);
// The stored value (entry + key size), NULL when absent; valid until the next change.
void *zr_hash_table_find(const zr_hash_table_t *table, const void *key);
int zr_hash_table_remove(zr_hash_table_t *table, const void *key);
int zr_hash_table_remove_iterating(zr_hash_table_t *table, const void *key, uint32_t *position);
void zr_hash_table_iterator_start(const zr_hash_table_t *table, uint32_t *position);
// The key of the next used slot at or after the position, NULL at the end.
const void *zr_hash_table_iterator_next(const zr_hash_table_t *table, uint32_t *position,
                                        void **value);
zr_array_t *zr_hash_table_to_array(const zr_hash_table_t *table);
void zr_hash_table_reserve(zr_hash_table_t *table, uint32_t n);
void zr_hash_table_clear(zr_hash_table_t *table);
zr_hash_table_t *zr_hash_table_duplicate(const zr_hash_table_t *table);
void zr_hash_table_copy(zr_hash_table_t *destination, const zr_hash_table_t *source);
uint64_t zr_hash_table_memory_size(const zr_hash_table_t *table);
