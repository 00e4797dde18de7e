// The disk heap: byte strings of up to 4 GiB - 1 (data lists) kept in one file of fixed-size
// blocks, each named by the disk address of its first span; free space in a chain of on-disk
// free lists; verification, a scan for data lists and repair into a new heap. Big-endian on
// disk, with an MD5 beside the header, every free list and every data list. Callers serialise
// their calls on one heap.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_latch.h"

#include <cstdint>

inline constexpr uint32_t ZR_DISK_HEAP1_HEAD = 0xA6C7526F;
inline constexpr uint32_t ZR_DISK_HEAP1_TAIL = 0x30EFF921;
inline constexpr uint32_t ZR_DISK_HEAP1_HEAD_DEAD = 0x5938AD90;
inline constexpr uint32_t ZR_DISK_HEAP1_TAIL_DEAD = 0xCF1006DE;
inline constexpr uint32_t ZR_DISK_HEAP1_VERSION = 2;
inline constexpr uint32_t ZR_DISK_HEAP1_HEADER_SIZE = 124;
inline constexpr uint32_t ZR_DISK_HEAP1_MIN_BLOCK_SIZE = 84;
// Block sizes above this are refused, by create and in a header read back.
inline constexpr uint32_t ZR_DISK_HEAP1_MAX_BLOCK_SIZE = 16 * 1024 * 1024;
inline constexpr uint32_t ZR_DISK_HEAP1_DEFAULT_FREE_LIST_BLOCKS = 100;

// Codes.
inline constexpr uint32_t ZR_DISK_HEAP1_CORRUPT = 121;      // the heap's own structure
inline constexpr uint32_t ZR_DISK_HEAP1_LIST_CORRUPT = 122; // one data list
inline constexpr uint32_t ZR_DISK_HEAP1_READ_FAILED = 132;
inline constexpr uint32_t ZR_DISK_HEAP1_WRITE_FAILED = 142;
inline constexpr uint32_t ZR_DISK_HEAP1_OPEN_FAILED = 151;
inline constexpr uint32_t ZR_DISK_HEAP1_BAD_ADDRESS = 161; // from the caller
inline constexpr uint32_t ZR_DISK_HEAP1_CANCELLED = 171;
inline constexpr uint32_t ZR_DISK_HEAP1_DISK_FULL = 181;    // file code 50007
inline constexpr uint32_t ZR_DISK_HEAP1_NO_RESOURCES = 182; // file code 50010, memory refused

// Indices into the heap's counter set.
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_HEADER_WRITES_BEGUN = 0;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_HEADER_WRITES = 1;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_HEADER_READS = 2;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_FLUSHES = 3;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_ARRAY_DISTANCE = 4;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_ARRAY_STORES = 5;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_READS = 6;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_READ_BYTES = 7;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_WRITES = 8;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_WRITE_BYTES = 9;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_FREE_LIST_READS = 10;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_FREE_LIST_WRITES = 11;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_ALLOCATIONS = 12;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_BLOCKS_REQUESTED = 13;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_BLOCKS_GRANTED = 14;
inline constexpr uint32_t ZR_DISK_HEAP1_COUNT_PARTIAL_GRANTS = 15;

struct zr_disk_heap1_config_t {
    uint32_t growth_blocks;              // 0: about 10 MiB of blocks
    uint32_t free_list_preferred_blocks; // blocks of a new free-list span; 0: 100
    uint64_t minimum_allocation;         // bytes, used when a file is created
    uint32_t minimum_allocation_percent; // kept, unused
    uint64_t maximum_allocation;         // kept, unused
};

// A run of free blocks.
struct zr_disk_heap1_run_t {
    uint64_t address;
    uint32_t blocks;
    uint32_t unused;
};

// One free list in memory: the head of the chain, or one being read or written.
struct zr_disk_heap1_free_list_t {
    uint64_t address; // of the free-list span that holds it
    uint32_t span_blocks;
    uint32_t capacity;
    uint64_t next;       // the next (older) free-list span, 0 for the last
    zr_array_t *entries; // zr_disk_heap1_run_t, ascending, never overlapping, adjacent merged
    // Serial bytes (entries and digest) of the version the span holds on disk; 0 while the span
    // holds no whole list yet. A write then covers only the blocks whose bytes change.
    uint32_t on_disk;
};

struct zr_disk_heap1_links_t;

struct zr_disk_heap1_t {
    uint32_t head_guard;
    uint32_t version;
    zr_rope_t path;
    zr_rope_t description;
    zr_counter_set_t *counters;
    zr_file_parallel_t *file;
    iostat_t *iostat;
    uint32_t block_size;
    uint32_t growth_blocks;
    uint32_t free_list_span_blocks;
    uint64_t heap_size;
    uint64_t first_data_list;
    uint64_t free_list_head;
    zr_disk_heap1_free_list_t *head; // NULL until laid out or read
    uint64_t space_statistic[3];
    uint64_t primary_count;
    uint64_t linked_count;
    uint64_t free_list_spans;
    uint32_t minimum_allocation_percent;
    uint64_t maximum_allocation;
    // Released runs: they join the free space only once the next flush has made the changes
    // that released them durable, so no block is reused while a crash could still bring back
    // what named it.
    zr_array_t *pending; // zr_disk_heap1_run_t
    // Links from data lists to the linked lists stored behind them, written at the next flush
    // once the new lists are durable; reads through the heap see them at once.
    zr_disk_heap1_links_t *links;
    // The bytes of the span being written, kept between writes up to a few megabytes so that
    // a stream of stores does not fault in a fresh buffer for each (zr_mem; NULL: none yet).
    uint8_t *span_buffer;
    uint64_t span_buffer_size;
    uint32_t tail_guard;
};

void zr_disk_heap1_check(const zr_disk_heap1_t *heap);

// Life of a heap. Create lays the file out and leaves it closed.
zr_errstack_t *zr_disk_heap1_create(const char *path, iostat_t *iostat, uint32_t block_size,
                                    const zr_disk_heap1_config_t *config, zr_log_t *log,
                                    uint64_t *heap_size);
zr_errstack_t *zr_disk_heap1_open(zr_disk_heap1_t **heap, const char *description,
                                  const zr_disk_heap1_config_t *config, iostat_t *iostat,
                                  const char *path, zr_log_t *log);
// Flushes, writes the header and the head free list, syncs, and frees the heap in any case.
zr_errstack_t *zr_disk_heap1_close(zr_disk_heap1_t *heap, zr_log_t *log);
// Makes everything written so far durable, then lets the released runs be reused.
zr_errstack_t *zr_disk_heap1_flush(zr_disk_heap1_t *heap, zr_log_t *log);

// Data lists. Data read come in a buffer of zr_mem_alloc (NULL for length 0) that the caller
// frees with zr_mem_free.
zr_errstack_t *zr_disk_heap1_store(zr_disk_heap1_t *heap, zr_log_t *log, const void *data,
                                   uint32_t length, uint64_t linked, uint64_t *address);
// Stores a linked data list and links the data list at *address to it; *address becomes the
// new one, so that the next call appends behind it. The link reaches the disk at the next flush,
// after the new list: appends between two flushes share their syncs.
zr_errstack_t *zr_disk_heap1_store_linked(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t *address,
                                          const void *data, uint32_t length);
// blocks: zr_block_t; addresses: uint64_t, as many.
zr_errstack_t *zr_disk_heap1_store_array(zr_disk_heap1_t *heap, zr_log_t *log,
                                         const zr_array_t *blocks, zr_array_t *addresses);
zr_errstack_t *zr_disk_heap1_read(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                  uint8_t **data, uint32_t *length, uint64_t *linked);
// The same read on a file that no heap has open.
zr_errstack_t *zr_disk_heap1_read_file(zr_file_parallel_t *file, zr_counter_set_t *counters,
                                       uint64_t heap_size, uint32_t block_size, iostat_t *iostat,
                                       zr_log_t *log, uint64_t address, uint8_t **data,
                                       uint32_t *length, uint64_t *linked);
zr_errstack_t *zr_disk_heap1_overwrite(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                       const void *data, uint32_t length, bool keep_link);
zr_errstack_t *zr_disk_heap1_delete(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address);
zr_errstack_t *zr_disk_heap1_delete_chain(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                          bool *deleted);
zr_errstack_t *zr_disk_heap1_check_first_span(zr_disk_heap1_t *heap, zr_log_t *log,
                                              uint64_t address);
uint64_t zr_disk_heap1_get_size(const zr_disk_heap1_t *heap);
uint64_t zr_disk_heap1_data_list_count(const zr_disk_heap1_t *heap);
// 0 when the file is missing.
zr_errstack_t *zr_disk_heap1_get_file_size(const char *path, iostat_t *iostat, uint64_t *size);
// A failed look-up counts as present.
bool zr_disk_heap1_is_absent(const char *path);

// Free space.
zr_disk_heap1_free_list_t *zr_disk_heap1_free_list_create(uint64_t address, uint32_t span_blocks,
                                                          uint32_t block_size, uint64_t next);
void zr_disk_heap1_free_list_destroy(zr_disk_heap1_free_list_t *list);
// floor((span blocks x (block size - 8) - 60) / 12), 0 for no blocks.
uint32_t zr_disk_heap1_free_list_capacity(uint32_t block_size, uint32_t span_blocks);
// The merging insertion; a full list that cannot merge leaves added false (no error).
zr_errstack_t *zr_disk_heap1_free_list_add(zr_disk_heap1_free_list_t *list, uint32_t block_size,
                                           uint64_t address, uint32_t blocks, bool *added);
// Grants one run of at most the blocks wanted.
zr_errstack_t *zr_disk_heap1_allocate(zr_disk_heap1_t *heap, zr_log_t *log, uint32_t blocks,
                                      uint64_t *address, uint32_t *granted);
// The run waits in the pending list until the next flush.
zr_errstack_t *zr_disk_heap1_release(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                     uint32_t blocks);
zr_errstack_t *zr_disk_heap1_grow(zr_disk_heap1_t *heap, zr_log_t *log, bool add_to_free_list);
zr_errstack_t *zr_disk_heap1_free_list_write(zr_disk_heap1_t *heap, zr_disk_heap1_free_list_t *list,
                                             zr_log_t *log);
zr_errstack_t *zr_disk_heap1_free_list_read(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                            zr_disk_heap1_free_list_t **list);

// Verification, scanning and repair.
zr_errstack_t *zr_disk_heap1_verify(zr_disk_heap1_t *heap, bool repair, bool quick, zr_log_t *log);
zr_errstack_t *zr_disk_heap1_verify_free_lists(zr_disk_heap1_t *heap, zr_log_t *log);
zr_errstack_t *zr_disk_heap1_verify_data_lists(zr_disk_heap1_t *heap, zr_log_t *log);
// Candidates: the first spans of primary data lists in the region (uint64_t addresses, a new
// array the caller destroys; none on failure).
zr_errstack_t *zr_disk_heap1_scan(zr_file_parallel_t *file, zr_log_t *log, uint64_t file_length,
                                  uint64_t start, uint32_t blocks, uint32_t block_size,
                                  bool tolerant, iostat_t *iostat, zr_array_t **candidates);
// Stores every readable chain of the damaged file again into the new heap (open, empty).
zr_errstack_t *zr_disk_heap1_repair(const char *path, zr_disk_heap1_t *heap, uint32_t block_size,
                                    bool tolerant, zr_log_t *log);
