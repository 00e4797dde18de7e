// Strand systems: byte strings of any length (strands), each named by a fixed-width key and a
// serial number and carrying fixed-width user data, stored as chains of data lists in a disk
// heap and named by the elements of a B+ tree index. Callers serialise their calls on one system.
#pragma once

#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/storage/bplustree.h"
#include "utility/storage/zr_disk_heap1.h"

#include <cstdint>

inline constexpr uint32_t ZR_STRAND_SYSTEM_HEAD = 0xD52EE7E8;
inline constexpr uint32_t ZR_STRAND_SYSTEM_TAIL = 0xC5F2C0CF;
inline constexpr uint32_t ZR_STRAND_SYSTEM_HEAD_DEAD = 0x2AD11817;
inline constexpr uint32_t ZR_STRAND_SYSTEM_TAIL_DEAD = 0x3A0D3F30;

// Codes of the strand layer (B+ tree codes travel unchanged).
inline constexpr uint32_t ZR_STRAND_INDEX_NOT_OPEN = 203;
inline constexpr uint32_t ZR_STRAND_CORRUPT_INDEX = 211;
inline constexpr uint32_t ZR_STRAND_DISK_FULL = 223;
inline constexpr uint32_t ZR_STRAND_NO_RESOURCES = 224;
inline constexpr uint32_t ZR_STRAND_CANCELLED = 251;
inline constexpr uint32_t ZR_STRAND_CREATE_FAILED = 301;
inline constexpr uint32_t ZR_STRAND_CLOSE_FAILED = 302;
inline constexpr uint32_t ZR_STRAND_DATA_FAILED = 311;
inline constexpr uint32_t ZR_STRAND_READ_FAILED = 321;
inline constexpr uint32_t ZR_STRAND_WRITE_FAILED = 322;
inline constexpr uint32_t ZR_STRAND_INDEX_EXISTS_FAILED = 331;
inline constexpr uint32_t ZR_STRAND_DATA_EXISTS_FAILED = 332;
inline constexpr uint32_t ZR_STRAND_EMPTY = 341;
inline constexpr uint32_t ZR_STRAND_DATA_NOT_OPEN = 351;
inline constexpr uint32_t ZR_STRAND_OTHER_SIZE = 361;
inline constexpr uint32_t ZR_STRAND_STALE = 371;
inline constexpr uint32_t ZR_STRAND_INCONSISTENT = 391;

struct zr_strand_system_t;
struct zr_strand_t;
struct zr_strand_iterator_t;

void zr_strand_system_check(const zr_strand_system_t *system, uint32_t strength);

// Files: "<name>_data.dat" (the heap) and "<name>_index" (the B+ tree's base name) in the
// directory.
zr_errstack_t *zr_strand_system_create(const char *directory, const char *name, uint32_t key_width,
                                       uint32_t user_data_width, uint32_t node_size,
                                       uint32_t block_size, const zr_disk_heap1_config_t *config,
                                       iostat_t *iostat, zr_log_t *log, uint64_t *size);
zr_errstack_t *zr_strand_system_open(zr_strand_system_t **out, const char *directory,
                                     const char *name, uint32_t key_width,
                                     uint32_t leaf_cache_entries, uint32_t internal_cache_entries,
                                     const char *description, const zr_disk_heap1_config_t *config,
                                     iostat_t *iostat, zr_log_t *log);
// Frees the system in every case; no strand may be open.
zr_errstack_t *zr_strand_system_close(zr_strand_system_t *system, zr_log_t *log, uint64_t *size);
bool zr_strand_system_is_absent(const char *directory, const char *name);
zr_errstack_t *zr_strand_system_data_exists(const char *directory, const char *name,
                                            iostat_t *iostat, zr_log_t *log, uint32_t *exists);
zr_errstack_t *zr_strand_system_index_exists(const char *directory, const char *name,
                                             iostat_t *iostat, zr_log_t *log, uint32_t *exists);
zr_errstack_t *zr_strand_system_recreate_data(const char *directory, const char *name,
                                              uint32_t block_size, iostat_t *iostat, zr_log_t *log,
                                              uint32_t *created);
zr_errstack_t *zr_strand_system_get_size(const char *directory, const char *name, iostat_t *iostat,
                                         zr_log_t *log, uint64_t *size);
zr_errstack_t *zr_strand_system_get_current_size(zr_strand_system_t *system, uint64_t *size);
// The heap first, so that no index element names a data list the disk does not hold yet.
zr_errstack_t *zr_strand_system_sync(zr_strand_system_t *system, zr_log_t *log, uint64_t *size);
zr_errstack_t *zr_strand_system_verify(zr_strand_system_t *system, bool repair, bool quick,
                                       zr_log_t *log);
zr_errstack_t *zr_strand_system_open_data(zr_strand_system_t *system, zr_log_t *log);
zr_errstack_t *zr_strand_system_close_data(zr_strand_system_t *system, zr_log_t *log);
zr_errstack_t *zr_strand_system_reopen(zr_strand_system_t *system, zr_log_t *log);
void zr_strand_system_abandon(zr_strand_system_t *system, zr_log_t *log);
zr_errstack_t *zr_strand_system_empty_index_caches(zr_strand_system_t *system, zr_log_t *log);
uint32_t zr_strand_system_user_data_width(const zr_strand_system_t *system);
uint64_t zr_strand_system_data_list_count(const zr_strand_system_t *system);
void zr_strand_system_get_information(zr_strand_system_t *system, bplustree_info_t *info);
// A new block with the greatest key, NULL when the index is empty; the caller frees it.
zr_errstack_t *zr_strand_system_last_key(zr_strand_system_t *system, zr_log_t *log,
                                         zr_block_t **key);
// Strands and iterators made before this answer 371 from now on.
void zr_strand_system_raise_generation(zr_strand_system_t *system);

// Iterators over the index (styles and direction as the B+ tree's).
zr_errstack_t *zr_strand_iterator_create(zr_strand_system_t *system, uint32_t style,
                                         uint32_t direction, const zr_block_t *key, zr_log_t *log,
                                         zr_strand_iterator_t **out);
zr_errstack_t *zr_strand_iterator_revalidate(zr_strand_iterator_t *iterator, zr_log_t *log,
                                             uint32_t *moved);
zr_errstack_t *zr_strand_iterator_next(zr_strand_iterator_t *iterator, zr_log_t *log);
bool zr_strand_iterator_at_end(const zr_strand_iterator_t *iterator);
const zr_block_t *zr_strand_iterator_key(const zr_strand_iterator_t *iterator);
uint32_t zr_strand_iterator_serial(const zr_strand_iterator_t *iterator);
const zr_block_t *zr_strand_iterator_user_data(const zr_strand_iterator_t *iterator);
zr_errstack_t *zr_strand_iterator_open(zr_strand_iterator_t *iterator, zr_strand_t **out);
void zr_strand_iterator_destroy(zr_strand_iterator_t *iterator);

// Strands. blocks: zr_block_t, one per segment (at least one).
zr_errstack_t *zr_strand_create(zr_strand_system_t *system, const zr_block_t *key,
                                const zr_block_t *user_data, const zr_array_t *blocks,
                                zr_log_t *log, zr_strand_t **out);
// *offset moves back to the start of the segment holding it; *data (when asked) receives a
// new block with that segment, which the caller frees.
zr_errstack_t *zr_strand_read(zr_strand_t *strand, zr_log_t *log, uint64_t *offset,
                              zr_block_t **data);
// Overwrites the segment starting at offset (same length), or appends one at the end.
zr_errstack_t *zr_strand_write(zr_strand_t *strand, zr_log_t *log, uint64_t offset,
                               const zr_block_t *data);
zr_errstack_t *zr_strand_move(zr_strand_t *strand, const zr_block_t *new_key,
                              const zr_block_t *new_user_data, const zr_block_t *first,
                              zr_log_t *log, bool allow_other_size);
// When *deleted the strand object is closed and must not be used again.
zr_errstack_t *zr_strand_delete(zr_strand_t *strand, zr_log_t *log, bool *deleted);
zr_errstack_t *zr_strand_set_user_data(zr_strand_t *strand, const zr_block_t *user_data,
                                       uint32_t defer, zr_log_t *log);
void zr_strand_get_known_length(const zr_strand_t *strand, uint64_t *known, bool *whole);
const zr_block_t *zr_strand_key(const zr_strand_t *strand);
uint32_t zr_strand_serial(const zr_strand_t *strand);
const zr_block_t *zr_strand_user_data(const zr_strand_t *strand);
void zr_strand_close(zr_strand_t *strand);

// Maintenance: rebuild the data heap from itself, the index from the data heap, or the index
// with wider user data. Given the open system, recovery and the repairer make its strands and
// iterators stale.
zr_errstack_t *zr_strand_system_recover_data(const char *directory, const char *name,
                                             const char *description, bool tolerant,
                                             uint32_t block_size,
                                             const zr_disk_heap1_config_t *config, iostat_t *iostat,
                                             zr_strand_system_t *system, zr_log_t *log);

struct zr_strand_repairer_t;
zr_errstack_t *zr_strand_repairer_create(
    zr_strand_repairer_t **out, const char *directory, const char *name, const char *description,
    uint32_t key_width, uint32_t user_data_width, uint32_t node_size, uint32_t leaf_cache_entries,
    uint32_t internal_cache_entries, uint32_t blocks_per_region, uint32_t block_size, bool tolerant,
    zr_strand_system_t *system, iostat_t *iostat, zr_log_t *log);
// The next segment of the current strand: a new block the caller frees.
zr_errstack_t *zr_strand_repairer_read(zr_strand_repairer_t *repairer, zr_log_t *log,
                                       zr_block_t **data, bool *is_last);
zr_errstack_t *zr_strand_repairer_insert(zr_strand_repairer_t *repairer, const zr_block_t *key,
                                         const zr_block_t *user_data, zr_log_t *log);
zr_errstack_t *zr_strand_repairer_advance(zr_strand_repairer_t *repairer, zr_log_t *log);
bool zr_strand_repairer_at_end(const zr_strand_repairer_t *repairer);
uint64_t zr_strand_repairer_position(const zr_strand_repairer_t *repairer);
uint64_t zr_strand_repairer_file_size(const zr_strand_repairer_t *repairer);
// With commit the new index replaces the old; the caller then reopens the system's index.
zr_errstack_t *zr_strand_repairer_destroy(zr_strand_repairer_t *repairer, bool commit,
                                          zr_log_t *log);

zr_errstack_t *zr_strand_system_upgrade_user_data(zr_strand_system_t *system, uint32_t *node_size,
                                                  uint32_t user_data_width,
                                                  uint32_t leaf_cache_entries,
                                                  uint32_t internal_cache_entries, zr_log_t *log,
                                                  const char *description,
                                                  bplustree_convert_t convert);
