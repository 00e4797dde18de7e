// Index buckets and cycles: a cycle is one block of index_data.dat, a header and n buckets of 512
// bytes, forming an open-addressed hash table of 12-byte entries (key, cluster number) with
// linear probing over whole buckets. The image in memory is the image on disk (little-endian);
// the accessors below convert every stored integer.
#pragma once

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_random.h"
#include "utility/storage/zr_buffered_disk_array.h"
#include "utility/storage/zr_disk_array.h"

#include <bit>
#include <cstdint>
#include <cstring>

struct vd_blob_budget_t;

inline constexpr uint32_t VD_INDEX_ENTRY_SIZE = 12;
inline constexpr uint32_t VD_INDEX_BUCKET_SIZE = 512;
inline constexpr uint32_t VD_INDEX_BUCKET_SLOTS = 42;
inline constexpr uint32_t VD_CYCLE_HEADER_SIZE = 512;
inline constexpr uint32_t VD_CYCLE_MAX_MASK_BITS = 32;

// Key (u64) at 0, cluster number (u32) at 8, both little-endian; cluster 0 is an empty slot.
struct vd_index_entry_t {
    uint8_t bytes[VD_INDEX_ENTRY_SIZE];
};

// Count byte, seven reserved bytes, 42 slots.
struct vd_index_bucket_t {
    uint8_t count;
    uint8_t reserved[7];
    vd_index_entry_t slots[VD_INDEX_BUCKET_SLOTS];
};
static_assert(sizeof(vd_index_bucket_t) == VD_INDEX_BUCKET_SIZE);

// The header (number, mask bits, prefix, bucket count); the buckets follow it in the same block.
struct vd_cycle_t {
    uint8_t header[VD_CYCLE_HEADER_SIZE];
};

// Single loads and stores: these sit on the lookup path of every cycle search.
inline uint64_t vd_index_load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}
inline uint32_t vd_index_load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}
inline void vd_index_store_le64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
inline void vd_index_store_le32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

inline uint64_t vd_index_entry_key(const vd_index_entry_t *e) {
    return vd_index_load_le64(e->bytes);
}
inline uint32_t vd_index_entry_cluster(const vd_index_entry_t *e) {
    return vd_index_load_le32(e->bytes + 8);
}
inline void vd_index_entry_set(vd_index_entry_t *e, uint64_t key, uint32_t cluster) {
    vd_index_store_le64(e->bytes, key);
    vd_index_store_le32(e->bytes + 8, cluster);
}
inline vd_index_entry_t vd_index_entry_make(uint64_t key, uint32_t cluster) {
    vd_index_entry_t e;
    vd_index_entry_set(&e, key, cluster);
    return e;
}

// Asks whether the cluster really holds the blocklet of the match data (its hash).
using vd_index_match_function_t = zr_errstack_t *(*)(void *state, zr_log_t *log,
                                                     const uint8_t *hash, uint32_t cluster,
                                                     int *matched);

// The caller's record of its last lookup of a cycle (kept in the cycle lock): the key and the
// bucket where the probe ended (the last bucket examined, or the home bucket when every bucket
// on the path was full). An insert at the place adds to that bucket.
struct vd_index_lookup_place_t {
    uint64_t key;
    uint32_t bucket;
    // 1 while the lock's bucket buffer holds that bucket as the disk lookup of buffer_key read
    // it; cleared by anything else that reads into the buffer.
    uint32_t buffer_holds_bucket;
    uint64_t buffer_key;
};

struct vd_index_disk_cache_t;

// Where the cache modes find the pool's parts: index_data.dat, the log, the statistics (may be
// absent), the settings and the index disk cache (absent without IndexDiskCache).
struct vd_cycle_context_t {
    zr_disk_array_t *array;
    zr_log_t *log;
    vd_statistics_t *stats;
    const vd_settings_t *settings;
    vd_index_disk_cache_t *disk_cache;
};

// Buckets.
// Slot count when below 42, else slot 0 overwritten (Debug line when a log is given).
void vd_cycle_add_entry(vd_index_bucket_t *bucket, zr_log_t *log, uint32_t cluster, uint64_t key);
// 1 when the pair was removed (the later slots move down), else 0 (Debug line with a log and the
// report flag).
int vd_cycle_bucket_delete(vd_index_bucket_t *bucket, zr_log_t *log, uint32_t cluster, uint64_t key,
                           int report);
// Moves the entry of the slot behind the other used slots.
void vd_cycle_bucket_touch(vd_index_bucket_t *bucket, uint32_t slot);
// The count byte; a stored count above 42 is 42 and written back as 42. Inline: every probe of
// every mode reads it once per bucket it passes.
inline uint32_t vd_cycle_bucket_entry_count(vd_index_bucket_t *bucket) {
    if (bucket->count > VD_INDEX_BUCKET_SLOTS)
        bucket->count = VD_INDEX_BUCKET_SLOTS;
    return bucket->count;
}
inline int vd_cycle_bucket_is_full(vd_index_bucket_t *bucket) {
    return vd_cycle_bucket_entry_count(bucket) >= VD_INDEX_BUCKET_SLOTS ? 1 : 0;
}
// Slot of the pair among the used slots, or -1.
int32_t vd_cycle_bucket_find(vd_index_bucket_t *bucket, uint32_t cluster, uint64_t key);
// Little-endian image to host order and back; nothing to do on a little-endian host, whose
// image is already the stored one.
void vd_cycle_bucket_to_le(vd_index_bucket_t *bucket);
void vd_cycle_bucket_from_le(vd_index_bucket_t *bucket);

// Geometry.
uint32_t vd_cycle_buckets_per_cycle(const vd_settings_t *settings);
uint32_t vd_cycle_capacity(const vd_settings_t *settings);
uint32_t vd_cycle_size(const vd_settings_t *settings);
inline uint32_t vd_cycle_home_bucket(uint32_t n, uint64_t key) {
    return static_cast<uint32_t>(key & 0xFFFFFFFFu) % n;
}
inline uint32_t vd_cycle_next_bucket(uint32_t b, uint32_t n) {
    return b + 1 == n ? 0 : b + 1;
}

// Header.
inline uint32_t vd_cycle_get_number(const vd_cycle_t *c) {
    return vd_index_load_le32(c->header);
}
inline void vd_cycle_set_number(vd_cycle_t *c, uint32_t number) {
    vd_index_store_le32(c->header, number);
}
inline uint32_t vd_cycle_get_mask_bits(const vd_cycle_t *c) {
    return vd_index_load_le32(c->header + 4);
}
inline void vd_cycle_set_mask_bits(vd_cycle_t *c, uint32_t bits) {
    vd_index_store_le32(c->header + 4, bits);
}
inline uint64_t vd_cycle_get_prefix(const vd_cycle_t *c) {
    return vd_index_load_le64(c->header + 8);
}
inline void vd_cycle_set_prefix(vd_cycle_t *c, uint64_t prefix) {
    vd_index_store_le64(c->header + 8, prefix);
}
inline uint32_t vd_cycle_get_bucket_count(const vd_cycle_t *c) {
    return vd_index_load_le32(c->header + 16);
}
inline uint32_t vd_cycle_get_capacity(const vd_cycle_t *c) {
    return vd_cycle_get_bucket_count(c) * VD_INDEX_BUCKET_SLOTS;
}
inline vd_index_bucket_t *vd_cycle_get_bucket(vd_cycle_t *c, uint32_t b) {
    return reinterpret_cast<vd_index_bucket_t *>(
        reinterpret_cast<uint8_t *>(c) + VD_CYCLE_HEADER_SIZE + uint64_t{VD_INDEX_BUCKET_SIZE} * b);
}
inline uint32_t vd_cycle_home_bucket_in(const vd_cycle_t *c, uint64_t key) {
    return vd_cycle_home_bucket(vd_cycle_get_bucket_count(c), key);
}
// Asserts "Cycle is NULL."; the strength is not used.
void vd_cycle_check(const vd_cycle_t *cycle, uint32_t strength);

// A cycle in memory: n x 512 + 512 bytes aligned to 512, zeroed, with its header set.
vd_cycle_t *vd_cycle_create(const vd_settings_t *settings, uint32_t number, uint32_t mask_bits,
                            uint64_t prefix);
// The same in place ("Cycle is NULL!" for none).
void vd_cycle_reset(vd_cycle_t *cycle, const vd_settings_t *settings, uint32_t number,
                    uint32_t mask_bits, uint64_t prefix);
void vd_cycle_free(vd_cycle_t *cycle);
// Bytes of a cycle in memory by its header's bucket count.
inline uint64_t vd_cycle_memory_bytes(const vd_cycle_t *c) {
    return uint64_t{vd_cycle_get_bucket_count(c)} * VD_INDEX_BUCKET_SIZE + VD_CYCLE_HEADER_SIZE;
}

// Entries of a whole cycle. Cluster 0 asserts "Cluster none.".
void vd_cycle_insert_entry(vd_cycle_t *cycle, zr_log_t *log, uint32_t cluster, uint64_t key);
void vd_cycle_insert_entries(vd_cycle_t *cycle, zr_log_t *log, const vd_index_entry_t *entries,
                             uint32_t count);
// The bucket holding the pair, or -1.
int64_t vd_cycle_find_entry(vd_cycle_t *cycle, uint32_t cluster, uint64_t key);
// A new array of the u32 cluster numbers of the key along its probe path.
zr_array_t *vd_cycle_lookup_clusters(vd_cycle_t *cycle, uint64_t key);
// Delete with back-shift, so that lookups may stop at the first bucket that is not full.
int vd_cycle_delete_entry(vd_cycle_t *cycle, zr_log_t *log, uint32_t cluster, uint64_t key,
                          int report);
uint32_t vd_cycle_delete_entries(vd_cycle_t *cycle, zr_log_t *log, const vd_index_entry_t *entries,
                                 uint32_t count, int report);
// The sum of the count bytes.
uint32_t vd_cycle_count_entries(vd_cycle_t *cycle);
// Rebuilds the buckets from every used slot; the number of entries placed.
uint32_t vd_cycle_rehash(vd_cycle_t *cycle, zr_log_t *log, const vd_settings_t *settings);
// Finishes an image read from disk: the number that was read, mask bits clamped to 32, the bucket
// count of the settings and the prefix cut to its mask bits.
void vd_cycle_prepare_loaded(const vd_settings_t *settings, vd_cycle_t *cycle, uint32_t number);

// Sift and merge (the module's own rules on which entries to shed).
// Returns the entries removed; *loss is 1 when entries went that the index frequency keeps.
uint32_t vd_cycle_sift(vd_cycle_t *cycle, zr_log_t *log, const vd_settings_t *settings,
                       zr_random_t *random, int *loss);
// Sifts both until they hold at most threshold entries together, then rebuilds the target with
// every survivor of both.
void vd_cycle_merge(vd_cycle_t *target, vd_cycle_t *source, zr_log_t *log,
                    const vd_settings_t *settings, zr_random_t *random, uint32_t threshold,
                    int *loss);
inline int vd_cycle_frequency_skips(uint32_t mask, uint64_t key) {
    return (mask & 0xFF) != 0 && ((key >> 32) & (mask & 0xFF)) != 0 ? 1 : 0;
}
double vd_cycle_mean_split_fraction(const vd_settings_t *settings);

// index_data.dat: cycle c is block c of the disk array.
zr_errstack_t *vd_cycle_read(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                             const vd_settings_t *settings, vd_cycle_t *cycle, uint32_t number);
zr_errstack_t *vd_cycle_write(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                              vd_cycle_t *cycle);

// A run of cycles for bulk transfers.
inline constexpr uint32_t VD_CYCLE_BUFFER_HEAD = 0xB1AC08D3;
inline constexpr uint32_t VD_CYCLE_BUFFER_TAIL = 0xDD454E73;
struct vd_cycle_buffer_t {
    uint32_t head_guard;
    uint32_t cycle_size;
    uint32_t capacity;
    uint8_t *memory;
    uint32_t tail_guard;
};
// Code 10008 naming the caller's text when the memory is refused.
zr_errstack_t *vd_cycle_buffer_create(zr_log_t *log, const char *name,
                                      const vd_settings_t *settings, uint32_t capacity,
                                      vd_cycle_buffer_t **out);
vd_cycle_t *vd_cycle_buffer_get(vd_cycle_buffer_t *buffer, uint32_t index);
void vd_cycle_buffer_destroy(vd_cycle_buffer_t *buffer);
void vd_cycle_buffer_check(const vd_cycle_buffer_t *buffer);

zr_errstack_t *vd_cycle_read_many(zr_buffered_disk_array_t *array, zr_log_t *log,
                                  vd_statistics_t *stats, const vd_settings_t *settings,
                                  vd_cycle_buffer_t *buffer, uint32_t first, uint32_t count);
zr_errstack_t *vd_cycle_write_many(zr_buffered_disk_array_t *array, zr_log_t *log,
                                   vd_statistics_t *stats, vd_cycle_buffer_t *buffer,
                                   uint32_t first, uint32_t count);
// The first count cycles of the buffer, one by one in ascending order of their numbers.
zr_errstack_t *vd_cycle_write_buffer_in_order(zr_disk_array_t *array, zr_log_t *log,
                                              vd_statistics_t *stats, vd_cycle_buffer_t *buffer,
                                              uint32_t count);

// One bucket at byte 512 + 512 b of block c; a read charges one index bucket read to the budget
// when one is given.
zr_errstack_t *vd_cycle_read_bucket(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                    vd_blob_budget_t *budget, vd_index_bucket_t *bucket,
                                    uint32_t cycle, uint32_t b);
zr_errstack_t *vd_cycle_write_bucket(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                     vd_index_bucket_t *bucket, uint32_t cycle, uint32_t b);
