// Disk arrays: a growable array of fixed-size blocks in one array file, or striped over up to
// 255 of them in runs of consecutive blocks, round robin. Open repairs what an interrupted run
// left, so that the files form one striped array again. A growth mutex guards the counts;
// buffer transfers keep every file busy at once through an array file queue.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_array_file.h"
#include "utility/storage/zr_array_file_queue.h"

#include <cstdint>

inline constexpr uint32_t ZR_DISK_ARRAY_HEAD = 0xD931FAC6;
inline constexpr uint32_t ZR_DISK_ARRAY_TAIL = 0xEAF4C214;
inline constexpr uint32_t ZR_DISK_ARRAY_HEAD_DEAD = 0x26CE0539;
inline constexpr uint32_t ZR_DISK_ARRAY_TAIL_DEAD = 0x150B3DEB;
inline constexpr uint32_t ZR_DISK_ARRAY_MAX_FILES = 255;
inline constexpr uint32_t ZR_DISK_ARRAY_BATCH = 32; // blocks per transfer batch

struct zr_disk_array_buffer_t;

struct zr_disk_array_t {
    uint32_t head_guard;
    uint32_t growth_blocks;
    uint64_t allocated_blocks;
    zr_array_t *files;            // zr_array_file_t *, file i at index i
    zr_array_file_queue_t *queue; // with two or more files
    zr_rope_t name;
    zr_rope_t suffix;
    uint32_t file_count;
    uint32_t file_limit;
    uint64_t max_file_size;
    uint64_t run_length;
    zr_mutex_t *growth_mutex;
    uint64_t block_count;
    uint32_t block_size;
    uint32_t direct;
    uint32_t tail_guard;
};

// One planned transfer of consecutive blocks of one file.
struct zr_disk_array_io_t {
    uint64_t block; // inside the file
    uint32_t count;
    uint8_t *buffer;
    uint32_t file;
};

void zr_disk_array_check(zr_disk_array_t *array, uint32_t strength);

// Layout: the file of a block and the block inside it.
void zr_disk_array_locate(uint32_t files, uint64_t run_length, uint64_t block, uint32_t *file,
                          uint64_t *file_block);
void zr_disk_array_locate_byte(const zr_disk_array_t *array, uint64_t block, uint32_t *file,
                               uint64_t *byte_offset);
// The blocks file i holds in an array of the given total.
uint64_t zr_disk_array_file_block_count(uint32_t files, uint64_t run_length, uint64_t total,
                                        uint32_t file);

// By name.
zr_errstack_t *zr_disk_array_create(const char *name, const char *suffix, iostat_t *iostat,
                                    uint32_t files, uint64_t blocks_per_run, uint32_t block_size,
                                    uint64_t block_count, uint32_t *created);
zr_errstack_t *zr_disk_array_exists(const char *name, const char *suffix, uint32_t files,
                                    iostat_t *iostat, zr_log_t *log, uint32_t *exists);
zr_errstack_t *zr_disk_array_delete(const char *name, const char *suffix, uint32_t files,
                                    iostat_t *iostat, zr_log_t *log);
zr_errstack_t *zr_disk_array_rename(const char *old_name, const char *new_name, const char *suffix,
                                    uint32_t files);
// The path of file i ("%s%s" for one file, "%s/" and "%04u%s" for several).
zr_rope_t *zr_disk_array_file_path(const char *name, const char *suffix, uint32_t files,
                                   uint32_t file);

zr_errstack_t *zr_disk_array_open(zr_disk_array_t **out, const char *name, const char *suffix,
                                  uint32_t max_file_count, uint64_t max_file_size,
                                  uint64_t blocks_per_run, uint32_t block_size,
                                  uint32_t growth_blocks, uint32_t direct, iostat_t *iostat,
                                  uint32_t *changed);
// Answers every file's close failure, the first kept (a failed sync among them).
zr_errstack_t *zr_disk_array_close(zr_disk_array_t *array, iostat_t *iostat, zr_log_t *log);

// Blocks at or past a file's allocation read as zeros, as blocks past its end do. With short
// reads tolerated every block is read, each short part zero-filled, and the flag set.
zr_errstack_t *zr_disk_array_read(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                  uint64_t count, uint32_t *flag, void *buffer, uint64_t *bytes);
zr_errstack_t *zr_disk_array_read_partial(zr_disk_array_t *array, iostat_t *iostat, uint64_t block,
                                          uint32_t offset, uint32_t *flag, void *buffer,
                                          uint32_t length);
zr_errstack_t *zr_disk_array_write_grow(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                        uint64_t count, const void *buffer);
zr_errstack_t *zr_disk_array_write_partial(zr_disk_array_t *array, iostat_t *iostat, uint64_t block,
                                           uint32_t offset, const void *buffer, uint32_t length);
zr_errstack_t *zr_disk_array_zero(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                  uint64_t count, uint32_t extend);
zr_errstack_t *zr_disk_array_read_buffer(zr_disk_array_t *array, iostat_t *iostat,
                                         zr_disk_array_buffer_t *buffer, uint32_t *flag);
zr_errstack_t *zr_disk_array_write_buffer(zr_disk_array_t *array, iostat_t *iostat,
                                          zr_disk_array_buffer_t *buffer);
// Writes whole blocks from first on straight from the caller's pieces (growing the files as
// needed), each file's share in one gathered write, the files at once as a buffer's are.
zr_errstack_t *zr_disk_array_write_vector(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                          const zr_array_file_io_t *vector, uint32_t count);
// Reads whole blocks from first on straight into the caller's buffer (zeros past the files'
// allocation), the files at once as a buffer's are. flag in: 1 when short reads inside the
// files are tolerated; out: 1 after one.
zr_errstack_t *zr_disk_array_read_blocks(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                         uint32_t count, uint32_t *flag, void *buffer);
void zr_disk_array_clip_buffer(zr_disk_array_t *array, zr_disk_array_buffer_t *buffer);
zr_errstack_t *zr_disk_array_truncate(zr_disk_array_t *array, iostat_t *iostat,
                                      uint64_t block_count, uint64_t *released);
zr_errstack_t *zr_disk_array_sync(zr_disk_array_t *array);

uint64_t zr_disk_array_get_block_count(zr_disk_array_t *array);
uint64_t zr_disk_array_get_allocated_block_count(zr_disk_array_t *array);
uint64_t zr_disk_array_get_size(zr_disk_array_t *array);
uint32_t zr_disk_array_get_block_size(const zr_disk_array_t *array);
const zr_rope_t *zr_disk_array_get_name(const zr_disk_array_t *array);
uint32_t zr_disk_array_get_file_count(const zr_disk_array_t *array);
zr_array_file_t *zr_disk_array_get_file(const zr_disk_array_t *array, uint32_t file);
zr_rope_t *zr_disk_array_get_block_path(const zr_disk_array_t *array, uint64_t block,
                                        uint64_t *byte_offset);
