// Buffered disk arrays: block reads and writes of a disk array through disk array buffers, with
// a read-ahead cache of the last buffer read, fix-up records that keep each file's last partly
// written alignment unit so that the next write starts on a boundary, and tails padded with a
// repeated sequence.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_mutex.h"
#include "utility/storage/zr_disk_array.h"
#include "utility/storage/zr_disk_array_buffer.h"

#include <cstdint>

inline constexpr uint32_t ZR_BUFFERED_DISK_ARRAY_HEAD = 0x2C6783B4;
inline constexpr uint32_t ZR_BUFFERED_DISK_ARRAY_TAIL = 0x6460A9E3;
inline constexpr uint32_t ZR_BUFFERED_DISK_ARRAY_HEAD_DEAD = 0xD3987C4B;
inline constexpr uint32_t ZR_BUFFERED_DISK_ARRAY_TAIL_DEAD = 0x9B9F561C;

// Flags: reads 0 or 2 (use the read-ahead cache), writes 0 or 1 (pad the tails).
inline constexpr uint32_t ZR_BUFFERED_DISK_ARRAY_PAD = 1;
inline constexpr uint32_t ZR_BUFFERED_DISK_ARRAY_READ_AHEAD = 2;

struct zr_buffered_disk_array_fixup_t {
    uint64_t offset; // in the file, of the remembered alignment unit
    uint32_t length; // bytes remembered
    uint8_t *buffer; // fix-up alignment bytes
};

struct zr_buffered_disk_array_t {
    uint32_t head_guard;
    uint32_t fixup_alignment;
    zr_mutex_t *mutex;
    zr_disk_array_t *array; // not owned
    zr_array_t *fixups;     // one per file
    zr_disk_array_buffer_t *read_ahead;
    const uint8_t *pad;
    uint32_t pad_length;
    uint32_t read_ahead_blocks;
    uint32_t file_count;
    uint32_t tail_guard;
};

void zr_buffered_disk_array_check(zr_buffered_disk_array_t *record, uint32_t strength);
zr_errstack_t *zr_buffered_disk_array_create(zr_log_t *log, zr_disk_array_t *array,
                                             uint32_t read_ahead_blocks, uint32_t fixup_alignment,
                                             zr_buffered_disk_array_t **out);
void zr_buffered_disk_array_destroy(zr_buffered_disk_array_t *record);
void zr_buffered_disk_array_set_pad_sequence(zr_buffered_disk_array_t *record,
                                             const uint8_t *sequence, uint32_t length);
zr_errstack_t *zr_buffered_disk_array_read(zr_buffered_disk_array_t *record, iostat_t *iostat,
                                           uint32_t flags, uint64_t first, uint32_t count,
                                           uint32_t *flag, void *destination);
zr_errstack_t *zr_buffered_disk_array_write(zr_buffered_disk_array_t *record, iostat_t *iostat,
                                            uint32_t flags, uint64_t first, uint32_t count,
                                            const void *source);
zr_errstack_t *zr_buffered_disk_array_write_vector(zr_buffered_disk_array_t *record,
                                                   iostat_t *iostat, uint32_t flags, uint64_t first,
                                                   const zr_array_file_io_t *vector,
                                                   uint32_t count);
zr_errstack_t *zr_buffered_disk_array_sync(zr_buffered_disk_array_t *record);
void zr_buffered_disk_array_drop_cache(zr_buffered_disk_array_t *record);
uint64_t zr_buffered_disk_array_get_allocated_block_count(zr_buffered_disk_array_t *record);
uint64_t zr_buffered_disk_array_memory_size(zr_buffered_disk_array_t *record);
