// Array files: one disk file as an array of equal-sized blocks, with an allocated length that may
// run ahead of the file's length, reads past the end that give zeros, and the unused allocated
// bytes kept in the caller's I/O statistics. The bottom layer of the disk arrays, the disk
// bitmaps and the disk stash. No lock of its own: transfers are serialised by the parallel file,
// size changes by the caller.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_ARRAY_FILE_HEAD = 0xC7957EAC;
inline constexpr uint32_t ZR_ARRAY_FILE_TAIL = 0xAB8A7BEB;
inline constexpr uint32_t ZR_ARRAY_FILE_HEAD_DEAD = 0x386A8153;
inline constexpr uint32_t ZR_ARRAY_FILE_TAIL_DEAD = 0x54758414;
// Block numbers at or beyond this: none (the result of a search that found nothing).
inline constexpr uint64_t ZR_ARRAY_FILE_NO_BLOCK = UINT64_MAX;

struct zr_array_file_t {
    uint32_t head_guard;
    uint32_t block_size;
    zr_rope_t name;
    zr_file_parallel_t *file; // NULL while closed
    uint64_t length;          // the file's length as last known
    uint64_t allocated;       // bytes treated as reserved; transfers end within it
    uint32_t direct;
    uint32_t tail_guard;
};

// One element of a vector transfer: consecutive runs of blocks.
struct zr_array_file_io_t {
    void *buffer;
    uint32_t blocks;
};

void zr_array_file_check(const zr_array_file_t *file, uint32_t strength);
bool zr_array_file_direct_aligned(uint32_t block_size);

zr_array_file_t *zr_array_file_new(const char *name, uint32_t block_size, uint32_t direct);
zr_errstack_t *zr_array_file_create(const char *name, uint32_t block_size, uint32_t direct,
                                    uint32_t open, iostat_t *iostat, zr_array_file_t **out);
// Creates the file empty (replacing one of that name); the size only feeds the statistics.
zr_errstack_t *zr_array_file_create_file(iostat_t *iostat, const char *name, uint32_t block_size,
                                         uint64_t block_count);
zr_errstack_t *zr_array_file_open(zr_array_file_t *file, iostat_t *iostat, uint32_t direct);
zr_errstack_t *zr_array_file_open_file(zr_array_file_t *file, iostat_t *iostat);
// Syncs first: a failed sync is answered first, as what it should have made durable may be lost.
zr_errstack_t *zr_array_file_close(zr_array_file_t *file, iostat_t *iostat, zr_log_t *log);
zr_errstack_t *zr_array_file_destroy(zr_array_file_t *file, iostat_t *iostat, zr_log_t *log);
zr_errstack_t *zr_array_file_reconstruct(zr_array_file_t *file, iostat_t *iostat,
                                         uint32_t *reconstructed);
zr_errstack_t *zr_array_file_flush(zr_array_file_t *file);
zr_errstack_t *zr_array_file_sync(zr_array_file_t *file);

bool zr_array_file_is_open(const zr_array_file_t *file);
uint32_t zr_array_file_get_block_size(const zr_array_file_t *file);
void zr_array_file_set_block_size(zr_array_file_t *file, uint32_t block_size);
zr_rope_t *zr_array_file_get_name(const zr_array_file_t *file); // a new rope, the caller's
uint64_t zr_array_file_get_length(const zr_array_file_t *file);
uint64_t zr_array_file_get_block_count(const zr_array_file_t *file);
uint64_t zr_array_file_get_allocated_block_count(const zr_array_file_t *file);
zr_errstack_t *zr_array_file_exists(const zr_array_file_t *file, iostat_t *iostat,
                                    uint32_t *exists);

// flag in: 1 when short reads inside the file are tolerated; out: 1 after one.
zr_errstack_t *zr_array_file_read(zr_array_file_t *file, iostat_t *iostat, uint64_t block_start,
                                  uint64_t block_count, uint32_t *flag, void *buffer);
zr_errstack_t *zr_array_file_read_vector(zr_array_file_t *file, iostat_t *iostat,
                                         uint64_t block_start, const zr_array_file_io_t *vector,
                                         uint32_t count, uint32_t *flag);
zr_errstack_t *zr_array_file_read_partial(zr_array_file_t *file, iostat_t *iostat,
                                          uint64_t block_start, uint32_t block_offset,
                                          uint32_t *flag, void *buffer, uint32_t buffer_length);
zr_errstack_t *zr_array_file_write(zr_array_file_t *file, iostat_t *iostat, uint64_t block_start,
                                   uint64_t block_count, const void *buffer);
zr_errstack_t *zr_array_file_write_vector(zr_array_file_t *file, iostat_t *iostat,
                                          uint64_t block_start, const zr_array_file_io_t *vector,
                                          uint32_t count);
zr_errstack_t *zr_array_file_write_partial(zr_array_file_t *file, iostat_t *iostat,
                                           uint64_t block_start, uint32_t block_offset,
                                           const void *buffer, uint32_t buffer_length);
zr_errstack_t *zr_array_file_zero(zr_array_file_t *file, iostat_t *iostat, uint64_t block_start,
                                  uint64_t block_count, uint32_t extend);

zr_errstack_t *zr_array_file_change_allocation(zr_array_file_t *file, iostat_t *iostat,
                                               int64_t block_delta, uint32_t allocate);
zr_errstack_t *zr_array_file_set_allocation(zr_array_file_t *file, iostat_t *iostat,
                                            uint64_t block_count);
zr_errstack_t *zr_array_file_truncate(zr_array_file_t *file, iostat_t *iostat,
                                      uint64_t block_count);
zr_errstack_t *zr_array_file_refresh_length(zr_array_file_t *file, uint64_t *block_count,
                                            uint32_t *complete);
zr_errstack_t *zr_array_file_trim_partial_block(zr_array_file_t *file, iostat_t *iostat,
                                                uint32_t *trimmed, uint64_t *bytes_cut);
// ZR_ARRAY_FILE_NO_BLOCK when no block at or below the start holds a nonzero byte (or the start
// is ZR_ARRAY_FILE_NO_BLOCK itself).
zr_errstack_t *zr_array_file_find_last_used_block(zr_array_file_t *file, iostat_t *iostat,
                                                  uint64_t start_block, uint64_t *block);
void zr_array_file_check_range(const zr_array_file_t *file, uint64_t block_start,
                               uint64_t block_offset, uint64_t block_count, uint32_t buffer_length);
