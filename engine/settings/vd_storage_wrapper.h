// The engine's wrappers of the disk arrays, buffered disk arrays and disk bitmaps of a local
// pool. A counting wrapper runs its structure call with a fresh I/O record, adds the record to
// the pool's statistics (when given) whether the call succeeded or not, and re-codes a failure by
// the pool-file rule (10014 full disk, 10009 out of resources, 10007 otherwise), many adding an
// "Internal reference #" line that names the call site. Amounts given back are 0 after a failure.
#pragma once

#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_buffered_disk_array.h"
#include "utility/storage/zr_disk_array.h"
#include "utility/storage/zr_disk_array_buffer.h"
#include "utility/storage/zr_disk_bitmap.h"

#include <cstdint>

// Disk arrays. A disk array's directory is its name in the utility library (the one file
// "%s%s" of a one-file array, or the directory of its numbered files), its name the suffix.
// An open that fails leaves *array NULL and nothing open.
zr_errstack_t *vd_timed_disk_array_open(vd_statistics_t *stats, zr_log_t *log,
                                        zr_disk_array_t **array, const char *directory,
                                        const char *name, uint32_t max_file_count,
                                        uint64_t max_file_size, uint64_t blocks_per_run,
                                        uint32_t block_size, uint32_t growth_blocks,
                                        uint32_t direct, uint32_t *changed);
// Nothing is done or counted for an absent array.
zr_errstack_t *vd_timed_disk_array_close(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_array_t *array);
zr_errstack_t *vd_timed_disk_array_create(vd_statistics_t *stats, zr_log_t *log,
                                          const char *directory, const char *name, uint32_t files,
                                          uint64_t blocks_per_run, uint32_t block_size,
                                          uint64_t block_count, uint32_t *created);
zr_errstack_t *vd_timed_disk_array_exists(vd_statistics_t *stats, zr_log_t *log,
                                          const char *directory, const char *name, uint32_t files,
                                          uint32_t *exists);
zr_errstack_t *vd_timed_disk_array_delete(vd_statistics_t *stats, zr_log_t *log,
                                          const char *directory, const char *name, uint32_t files);
zr_errstack_t *vd_timed_disk_array_read(vd_statistics_t *stats, zr_log_t *log,
                                        zr_disk_array_t *array, uint64_t first, uint64_t count,
                                        uint32_t *flag, void *buffer, uint64_t *bytes);
zr_errstack_t *vd_timed_disk_array_read_buffer(vd_statistics_t *stats, zr_log_t *log,
                                               zr_disk_array_t *array,
                                               zr_disk_array_buffer_t *buffer, uint32_t *flag);
zr_errstack_t *vd_timed_disk_array_read_partial(vd_statistics_t *stats, zr_log_t *log,
                                                zr_disk_array_t *array, uint64_t block,
                                                uint32_t offset, uint32_t *flag, void *buffer,
                                                uint32_t length);
zr_errstack_t *vd_timed_disk_array_write_grow(vd_statistics_t *stats, zr_log_t *log,
                                              zr_disk_array_t *array, uint64_t first,
                                              uint64_t count, const void *buffer,
                                              int64_t *size_change);
zr_errstack_t *vd_timed_disk_array_write_partial(vd_statistics_t *stats, zr_log_t *log,
                                                 zr_disk_array_t *array, uint64_t block,
                                                 uint32_t offset, const void *buffer,
                                                 uint32_t length);
zr_errstack_t *vd_timed_disk_array_write(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_array_t *array, uint64_t first, uint64_t count,
                                         const void *buffer);
// *released in bytes.
zr_errstack_t *vd_timed_disk_array_truncate(vd_statistics_t *stats, zr_log_t *log,
                                            zr_disk_array_t *array, uint64_t block_count,
                                            uint64_t *released);
zr_errstack_t *vd_disk_array_sync_files(zr_log_t *log, zr_disk_array_t *array);
zr_errstack_t *vd_disk_array_rename(zr_log_t *log, const char *from_directory,
                                    const char *to_directory, const char *name, uint32_t files);
uint64_t vd_disk_array_size_bytes(zr_disk_array_t *array);
uint64_t vd_disk_array_block_count(zr_disk_array_t *array);
uint64_t vd_disk_array_allocated_blocks(zr_disk_array_t *array);
const zr_rope_t *vd_disk_array_directory(zr_disk_array_t *array);
// A new rope: the path of the file holding the block; *offset the block's byte offset in it.
zr_rope_t *vd_disk_array_block_location(zr_disk_array_t *array, uint64_t block, uint64_t *offset);

// Buffered disk arrays.
zr_errstack_t *vd_buffered_disk_array_create(zr_log_t *log, zr_disk_array_t *array,
                                             uint32_t read_ahead_blocks, uint32_t fixup_alignment,
                                             zr_buffered_disk_array_t **out);
void vd_buffered_disk_array_destroy(zr_buffered_disk_array_t *record);
void vd_buffered_disk_array_set_padding(zr_buffered_disk_array_t *record, const uint8_t *pattern,
                                        uint32_t length);
zr_errstack_t *vd_timed_buffered_disk_array_read(vd_statistics_t *stats, zr_log_t *log,
                                                 zr_buffered_disk_array_t *record, uint32_t flags,
                                                 uint64_t first, uint32_t count, uint32_t *flag,
                                                 void *destination);
zr_errstack_t *vd_timed_buffered_disk_array_write(vd_statistics_t *stats, zr_log_t *log,
                                                  zr_buffered_disk_array_t *record, uint32_t flags,
                                                  uint64_t first, uint32_t count,
                                                  const void *source, int64_t *size_change);
zr_errstack_t *vd_timed_buffered_disk_array_write_list(vd_statistics_t *stats, zr_log_t *log,
                                                       zr_buffered_disk_array_t *record,
                                                       uint32_t flags, uint64_t first,
                                                       const zr_array_file_io_t *items,
                                                       uint32_t item_count, int64_t *size_change);
zr_errstack_t *vd_buffered_disk_array_sync(zr_log_t *log, zr_buffered_disk_array_t *record);
uint64_t vd_buffered_disk_array_memory_size(zr_buffered_disk_array_t *record);
void vd_buffered_disk_array_drop_buffer(zr_buffered_disk_array_t *record);
uint64_t vd_buffered_disk_array_allocated_blocks(zr_buffered_disk_array_t *record);

// Disk bitmaps. A failed open closes what it opened, keeping the open's error first.
zr_errstack_t *vd_timed_disk_bitmap_open(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_bitmap_t **bitmap, const char *name,
                                         uint64_t run_bits, uint32_t fill, uint32_t direct,
                                         uint32_t *created, uint32_t *trimmed, uint64_t *bytes);
zr_errstack_t *vd_timed_disk_bitmap_close(vd_statistics_t *stats, zr_log_t *log,
                                          zr_disk_bitmap_t *bitmap);
zr_errstack_t *vd_timed_disk_bitmap_get_file_size(vd_statistics_t *stats, zr_log_t *log,
                                                  const char *name, uint64_t *size);
// A new empty bitmap: an empty run file and a counts file of no runs; *size its bytes on disk.
zr_errstack_t *vd_wrapper_disk_bitmap_create(vd_statistics_t *stats, zr_log_t *log,
                                             const char *name, uint64_t *size);
zr_errstack_t *vd_disk_bitmap_delete(const char *name);
// Only the generic code is re-coded: the bitmap's own codes reach the caller.
zr_errstack_t *vd_timed_disk_bitmap_read_run(vd_statistics_t *stats, zr_log_t *log,
                                             zr_disk_bitmap_t *bitmap, zr_memory_bitmap_t *memory,
                                             uint64_t run, uint64_t *amount);
zr_errstack_t *vd_timed_disk_bitmap_write_run(vd_statistics_t *stats, zr_log_t *log,
                                              zr_disk_bitmap_t *bitmap,
                                              const zr_memory_bitmap_t *memory, uint64_t run,
                                              uint64_t *grown);
zr_errstack_t *vd_timed_disk_bitmap_flush(vd_statistics_t *stats, zr_log_t *log,
                                          zr_disk_bitmap_t *bitmap);
zr_errstack_t *vd_timed_disk_bitmap_sync(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_bitmap_t *bitmap);
zr_errstack_t *vd_timed_disk_bitmap_truncate(vd_statistics_t *stats, zr_log_t *log,
                                             zr_disk_bitmap_t *bitmap, uint64_t runs,
                                             int64_t *size_change);
