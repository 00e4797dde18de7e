// Disk array buffers: the memory image of consecutive disk array blocks as they lie on disk, one
// contiguous region per file, each optionally widened at both ends to a fix-up alignment, so
// that the disk array moves the buffer with one transfer per file, all files at once.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/storage/bitmap.h"
#include "utility/storage/zr_disk_array.h"

#include <cstdint>

inline constexpr uint32_t ZR_DISK_ARRAY_BUFFER_HEAD = 0xA4BB7FFF;
inline constexpr uint32_t ZR_DISK_ARRAY_BUFFER_TAIL = 0x92A42BBB;
inline constexpr uint32_t ZR_DISK_ARRAY_BUFFER_HEAD_DEAD = 0x5B448000;
inline constexpr uint32_t ZR_DISK_ARRAY_BUFFER_TAIL_DEAD = 0x6D5BD444;

struct zr_disk_array_buffer_region_t {
    uint8_t *memory;
    uint64_t offset;   // in the file, of the region's first byte (after widening)
    uint32_t capacity; // widening included
    uint32_t length;   // as transferred
    uint32_t head;     // widening before the first block's data
    uint32_t tail;     // widening after the last block's data
    uint32_t head_valid;
    uint32_t tail_valid;
};

struct zr_disk_array_buffer_t {
    uint32_t head_guard;
    uint32_t block_size;
    zr_disk_array_t *array; // not owned
    uint64_t first_block;
    zr_array_t *regions; // one per file
    uint32_t block_count;
    uint32_t file_count;
    bitmap_t files_touched;
    uint32_t tail_guard;
};

void zr_disk_array_buffer_check(const zr_disk_array_buffer_t *buffer, uint32_t strength);
zr_disk_array_buffer_t *zr_disk_array_buffer_create(zr_disk_array_t *array, uint64_t first_block,
                                                    uint32_t block_count, uint32_t memory_alignment,
                                                    uint32_t fixup_alignment);
// As create, with every region's head valid, so that a read brings the widened head too.
zr_disk_array_buffer_t *zr_disk_array_buffer_create_for_read(zr_disk_array_t *array,
                                                             uint64_t first_block,
                                                             uint32_t block_count,
                                                             uint32_t memory_alignment,
                                                             uint32_t fixup_alignment);
void zr_disk_array_buffer_destroy(zr_disk_array_buffer_t *buffer);
uint8_t *zr_disk_array_buffer_block_address(zr_disk_array_buffer_t *buffer, uint64_t block);
uint32_t zr_disk_array_buffer_contains(const zr_disk_array_buffer_t *buffer, uint64_t block);
void zr_disk_array_buffer_get_range(const zr_disk_array_buffer_t *buffer, uint64_t *first_block,
                                    uint32_t *block_count);
const bitmap_t *zr_disk_array_buffer_get_bitmap(const zr_disk_array_buffer_t *buffer);
zr_disk_array_buffer_region_t *zr_disk_array_buffer_region(zr_disk_array_buffer_t *buffer,
                                                           uint32_t file);
// The file's transfer: memory, file offset and length (without head or tail unless valid).
uint8_t *zr_disk_array_buffer_get_region(zr_disk_array_buffer_t *buffer, uint32_t file,
                                         uint64_t *offset, uint32_t *length);
void zr_disk_array_buffer_fill_padding(zr_disk_array_buffer_t *buffer, uint32_t file,
                                       uint64_t unit_offset, const uint8_t *source,
                                       uint32_t source_length, const uint8_t *pad,
                                       uint32_t pad_length);
void zr_disk_array_buffer_clip_tail(zr_disk_array_buffer_t *buffer, uint32_t file,
                                    uint64_t file_end);
uint64_t zr_disk_array_buffer_memory_size(const zr_disk_array_buffer_t *buffer);
