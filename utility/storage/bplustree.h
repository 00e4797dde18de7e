// B+ trees: an ordered, disk-backed index of fixed-width keys, each element a key, a serial
// number telling equal keys apart, a 64-bit value and (in leaves) fixed-width user data. Nodes
// are blocks of a disk stash, whose user header holds the tree's header; two node caches bound
// what is held in memory. Every change ends in a flush (or is rolled back), so the stash's
// journal makes each change atomic on disk.
#pragma once

#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t BPLUSTREE_HEAD = 0xAB1AB2A1;
inline constexpr uint32_t BPLUSTREE_TAIL = 0xBC123455;
inline constexpr uint32_t BPLUSTREE_HEAD_DEAD = 0x54E54D5E;
inline constexpr uint32_t BPLUSTREE_TAIL_DEAD = 0x43EDCBAA;

inline constexpr uint32_t BPLUSTREE_STATE_CLEAN = 0xB7E0B3D8;
inline constexpr uint32_t BPLUSTREE_STATE_OPEN = 0x893FF23C;
inline constexpr uint32_t BPLUSTREE_HEADER_BYTES = 84;
inline constexpr uint32_t BPLUSTREE_VERSION = 1;

inline constexpr uint32_t BPLUSTREE_FLUSH_EVERY_CHANGE = 0x2BFE8AA0;
inline constexpr uint32_t BPLUSTREE_FLUSH_DEFERRED = 0x753FC9AB;

inline constexpr uint32_t BPLUSTREE_ITERATE_ALL = 1;
inline constexpr uint32_t BPLUSTREE_ITERATE_ONE_KEY = 2;
inline constexpr uint32_t BPLUSTREE_ITERATE_DISTINCT_KEYS = 3;

// Error codes.
inline constexpr uint32_t BPLUSTREE_CLOSED = 203;
inline constexpr uint32_t BPLUSTREE_CORRUPT = 211;
inline constexpr uint32_t BPLUSTREE_TOO_NEW = 212;
inline constexpr uint32_t BPLUSTREE_TOO_OLD = 213;
inline constexpr uint32_t BPLUSTREE_KEY_WIDTH = 214;
inline constexpr uint32_t BPLUSTREE_READ_FAILED = 221;
inline constexpr uint32_t BPLUSTREE_WRITE_FAILED = 222;
inline constexpr uint32_t BPLUSTREE_DISK_FULL = 223;
inline constexpr uint32_t BPLUSTREE_NO_RESOURCES = 224;
inline constexpr uint32_t BPLUSTREE_NOT_FOUND = 231;
inline constexpr uint32_t BPLUSTREE_NODE_SIZE = 232;
inline constexpr uint32_t BPLUSTREE_NO_SERIAL = 241;
inline constexpr uint32_t BPLUSTREE_CANCELLED = 251;

struct bplustree_t;
struct bplustree_iterator_t;

struct bplustree_info_t {
    uint32_t levels;
    uint32_t cache_limit;
    uint32_t cache_used;
    uint32_t journal_cache_peak;
    uint32_t journal_cache_size;
    uint64_t leaf_hits, leaf_reads, leaf_evictions;
    uint64_t internal_hits, internal_reads, internal_evictions;
};

void bplustree_check(const bplustree_t *tree);

// Files.
zr_errstack_t *bplustree_create(const char *path, uint32_t node_size, uint32_t key_width,
                                uint32_t user_data_width, iostat_t *iostat, zr_log_t *log,
                                uint64_t *size);
// key_width 0 takes the file's.
zr_errstack_t *bplustree_open(bplustree_t **out, iostat_t *iostat, const char *path,
                              uint32_t key_width, uint32_t leaf_cache_entries,
                              uint32_t internal_cache_entries, const char *display_name,
                              zr_log_t *log);
zr_errstack_t *bplustree_flush(bplustree_t *tree, zr_log_t *log, uint64_t *size);
void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode);
// Frees the handle in every case.
zr_errstack_t *bplustree_close(bplustree_t *tree, zr_log_t *log, uint64_t *size);
void bplustree_close_file(bplustree_t *tree, zr_log_t *log);
zr_errstack_t *bplustree_reopen(bplustree_t *tree, const char *path, zr_log_t *log);
bool bplustree_files_absent(const char *path);
void bplustree_delete_files(const char *path);
zr_errstack_t *bplustree_rename_files(const char *old_path, const char *new_path);
zr_errstack_t *bplustree_files_size(const char *path, uint64_t *size);
zr_errstack_t *bplustree_file_exists(const char *path, iostat_t *iostat, zr_log_t *log,
                                     uint32_t *exists);

// Elements.
zr_errstack_t *bplustree_insert(bplustree_t *tree, const zr_block_t *key,
                                const zr_block_t *user_data, uint64_t value, zr_log_t *log,
                                uint32_t *inserted, uint32_t *serial);
zr_errstack_t *bplustree_update(bplustree_t *tree, const zr_block_t *key, uint32_t serial,
                                const zr_block_t *user_data, uint32_t defer, zr_log_t *log);
// Serial 0: the key's first element. A missing element is no error (value 0).
zr_errstack_t *bplustree_delete(bplustree_t *tree, const zr_block_t *key, uint32_t serial,
                                zr_log_t *log, uint64_t *value);
// One change, one commit: deletes (key, serial) and inserts (new key, user data, value).
zr_errstack_t *bplustree_replace(bplustree_t *tree, const zr_block_t *key, uint32_t serial,
                                 const zr_block_t *new_key, const zr_block_t *user_data,
                                 uint64_t value, zr_log_t *log, uint32_t *new_serial);
// A new block with the greatest key, NULL for an empty tree; the caller frees it.
zr_errstack_t *bplustree_get_last_key(bplustree_t *tree, zr_log_t *log, zr_block_t **key);
zr_errstack_t *bplustree_count(bplustree_t *tree, zr_log_t *log, uint64_t *count);

uint32_t bplustree_get_key_width(const bplustree_t *tree);
uint32_t bplustree_get_user_data_width(const bplustree_t *tree);
iostat_t *bplustree_get_iostat(const bplustree_t *tree);
uint64_t bplustree_get_size(const bplustree_t *tree);
// False once a failure past a commit's journal has closed the files (changes then answer 203):
// that commit may be on disk.
bool bplustree_files_open(const bplustree_t *tree);
void bplustree_get_info(bplustree_t *tree, bplustree_info_t *info);
void bplustree_empty_caches(bplustree_t *tree, zr_log_t *log);
// The power-of-two node size that keeps this tree's capacities for other widths.
uint32_t bplustree_node_size_for(const bplustree_t *tree, uint32_t key_width,
                                 uint32_t user_data_width);

// Iterators.
zr_errstack_t *bplustree_iterator_create(bplustree_t *tree, uint32_t style, uint32_t direction,
                                         const zr_block_t *key, zr_log_t *log,
                                         bplustree_iterator_t **out);
zr_errstack_t *bplustree_iterator_step(bplustree_iterator_t *iterator, zr_log_t *log);
bool bplustree_iterator_at_end(const bplustree_iterator_t *iterator);
const zr_block_t *bplustree_iterator_get_key(const bplustree_iterator_t *iterator);
uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *iterator);
const zr_block_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *iterator);
uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *iterator);
zr_errstack_t *bplustree_iterator_revalidate(bplustree_iterator_t *iterator, zr_log_t *log,
                                             uint32_t *moved);
void bplustree_iterator_destroy(bplustree_iterator_t *iterator);

// Whole trees.
void bplustree_rebuild_begin(bplustree_t *tree);
// Rebuild mode with every node but the last of each level filled to capacity: for a tree built
// whole from sorted elements, where fewer nodes to write count more than room for later inserts.
void bplustree_rebuild_begin_packed(bplustree_t *tree);
zr_errstack_t *bplustree_rebuild_add(bplustree_t *tree, const zr_block_t *key,
                                     const zr_block_t *user_data, uint32_t serial, uint64_t value,
                                     zr_log_t *log);
zr_errstack_t *bplustree_rebuild_end(bplustree_t *tree);
zr_errstack_t *bplustree_verify(bplustree_t *tree, zr_log_t *log, uint64_t *count);
using bplustree_convert_t = void (*)(const zr_block_t *source, zr_block_t *destination,
                                     zr_log_t *log);
zr_errstack_t *bplustree_copy(bplustree_t *source, bplustree_t *destination, zr_log_t *log,
                              const char *description, bplustree_convert_t convert);
