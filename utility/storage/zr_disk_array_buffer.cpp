// Disk array buffers.
#include "utility/storage/zr_disk_array_buffer.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Does no range check of its own: callers either loop below file_count or go through file_in_range
// first. The pointer stays usable for the buffer's life, because the regions array gets its full
// size in create and is not resized afterwards.
zr_disk_array_buffer_region_t *region_at(const zr_disk_array_buffer_t *buffer, uint32_t file) {
    return static_cast<zr_disk_array_buffer_region_t *>(zr_array_get(buffer->regions, file));
}

// Returns false after the assertion, so that callers can back out without touching a region if the
// assertion comes back.
bool file_in_range(const zr_disk_array_buffer_t *buffer, uint32_t file) {
    if (file < buffer->file_count)
        return true;
    ZR_ASSERT_FAIL("File number is out of bounds.");
    return false;
}

} // namespace

// The tests are chained so that the guards are not read through a null pointer, nor the regions
// array followed when a guard is wrong. With ZR_CHECK_GUARDS the regions array is left unchecked.
void zr_disk_array_buffer_check(const zr_disk_array_buffer_t *buffer, uint32_t strength) {
    if (buffer == nullptr)
        ZR_ASSERT_FAIL("Disk array buffer is NULL.");
    else if (buffer->head_guard != ZR_DISK_ARRAY_BUFFER_HEAD)
        ZR_ASSERT_FAIL("Disk array buffer MAG1.");
    else if (buffer->tail_guard != ZR_DISK_ARRAY_BUFFER_TAIL)
        ZR_ASSERT_FAIL("Disk array buffer MAG2.");
    else if (strength != ZR_CHECK_GUARDS)
        zr_array_check(buffer->regions, strength);
}

// Works in two passes: the first adds up each file's share of the blocks, the second widens each
// share and allocates its memory. A fixup_alignment of 0 means no widening. Both valid flags start
// at 0, so get_region leaves the widening out until something marks it valid.
zr_disk_array_buffer_t *zr_disk_array_buffer_create(zr_disk_array_t *array, uint64_t first_block,
                                                    uint32_t block_count, uint32_t memory_alignment,
                                                    uint32_t fixup_alignment) {
    auto *buffer =
        static_cast<zr_disk_array_buffer_t *>(zr_mem_alloc(sizeof(zr_disk_array_buffer_t)));
    memset(static_cast<void *>(buffer), 0, sizeof *buffer);
    buffer->head_guard = ZR_DISK_ARRAY_BUFFER_HEAD;
    buffer->tail_guard = ZR_DISK_ARRAY_BUFFER_TAIL;
    buffer->block_size = zr_disk_array_get_block_size(array);
    buffer->array = array;
    buffer->first_block = first_block;
    buffer->block_count = block_count;
    uint32_t files = zr_disk_array_get_file_count(array);
    buffer->file_count = files;
    bitmap_initialise(&buffer->files_touched, files);
    if (bitmap_get_bit_count(&buffer->files_touched) != files)
        ZR_ASSERT_FAIL("I/O bit count must equal file count.");
    buffer->regions = zr_array_create(sizeof(zr_disk_array_buffer_region_t));
    // Zeroed regions matter: capacity 0 marks a file without blocks in the range, and its null
    // memory is what destroy skips.
    zr_array_insert_zeroed(buffer->regions, 0, files);
    // Blocks are visited in ascending order, so a file's first block gives its region's offset and
    // later ones only add length. This relies on the striping: with 2 files and runs of 4, blocks
    // 2 to 9 put 2, 3, 8 and 9 in file 0, where they lie side by side as file blocks 2 to 5.
    for (uint64_t b = first_block; b < first_block + block_count; ++b) {
        uint32_t file = 0;
        uint64_t offset = 0;
        zr_disk_array_locate_byte(array, b, &file, &offset);
        zr_disk_array_buffer_region_t *r = region_at(buffer, file);
        if (r->capacity == 0)
            r->offset = offset;
        r->capacity += buffer->block_size;
    }
    for (uint32_t file = 0; file < files; ++file) {
        zr_disk_array_buffer_region_t *r = region_at(buffer, file);
        if (r->capacity == 0)
            continue;
        // Widens the region outwards to multiples of the alignment. With alignment 4096, offset
        // 6144 and 3072 bytes of data, lower is 4096, end 9216 and upper 12288, giving head 2048,
        // tail 3072 and capacity 8192. Head and tail are taken before offset and capacity are
        // overwritten, since they depend on the old values.
        if (fixup_alignment != 0) {
            uint64_t lower = r->offset / fixup_alignment * fixup_alignment;
            uint64_t end = r->offset + r->capacity;
            uint64_t upper = (end + fixup_alignment - 1) / fixup_alignment * fixup_alignment;
            r->head = static_cast<uint32_t>(r->offset - lower);
            r->tail = static_cast<uint32_t>(upper - end);
            r->offset = lower;
            r->capacity = static_cast<uint32_t>(upper - lower);
            if (r->capacity % fixup_alignment != 0)
                ZR_ASSERT_FAIL("Buffer length should be a multiple of fixup alignment size.");
        }
        bitmap_set(&buffer->files_touched, file);
        r->memory = static_cast<uint8_t *>(zr_mem_aligned_alloc(r->capacity, memory_alignment));
        // Capacity stays the allocated size from here on, while clip_tail may shorten length.
        r->length = r->capacity;
    }
    zr_disk_array_buffer_check(buffer, ZR_CHECK_NORMAL);
    return buffer;
}

zr_disk_array_buffer_t *zr_disk_array_buffer_create_for_read(zr_disk_array_t *array,
                                                             uint64_t first_block,
                                                             uint32_t block_count,
                                                             uint32_t memory_alignment,
                                                             uint32_t fixup_alignment) {
    zr_disk_array_buffer_t *buffer = zr_disk_array_buffer_create(array, first_block, block_count,
                                                                 memory_alignment, fixup_alignment);
    // Only the head is marked; the tail stays invalid, so a read ends with the last block's data.
    // For untouched files the flag has no effect, their head being 0.
    for (uint32_t file = 0; file < buffer->file_count; ++file)
        region_at(buffer, file)->head_valid = 1;
    return buffer;
}

void zr_disk_array_buffer_destroy(zr_disk_array_buffer_t *buffer) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    // Region memory is freed first, as the pointers to it live in the array destroyed next. The
    // disk array itself is left alone.
    for (uint32_t file = 0; file < buffer->file_count; ++file)
        if (region_at(buffer, file)->memory != nullptr)
            zr_mem_aligned_free(region_at(buffer, file)->memory);
    zr_array_destroy(buffer->regions);
    bitmap_finalise(&buffer->files_touched);
    buffer->head_guard = ZR_DISK_ARRAY_BUFFER_HEAD_DEAD;
    buffer->tail_guard = ZR_DISK_ARRAY_BUFFER_TAIL_DEAD;
    zr_mem_free(buffer);
}

// The address points into the buffer's own memory and is valid until destroy.
uint8_t *zr_disk_array_buffer_block_address(zr_disk_array_buffer_t *buffer, uint64_t block) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    if (zr_disk_array_buffer_contains(buffer, block) == 0) {
        ZR_ASSERT_FAIL("Block number must be within the buffer.");
        return nullptr;
    }
    uint32_t file = 0;
    uint64_t offset = 0;
    zr_disk_array_locate_byte(buffer->array, block, &file, &offset);
    zr_disk_array_buffer_region_t *r = region_at(buffer, file);
    // The region's offset is the widened one, so the difference already includes the head. In a
    // region starting at 4096 with head 2048, a block at file offset 7168 lies 3072 bytes into the
    // memory.
    return r->memory + (offset - r->offset);
}

uint32_t zr_disk_array_buffer_contains(const zr_disk_array_buffer_t *buffer, uint64_t block) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    // Subtracting, after the first test has ruled out a wrap below zero, avoids the overflow that
    // first_block + block_count could have. An empty buffer contains no block.
    return block >= buffer->first_block && block - buffer->first_block < buffer->block_count ? 1
                                                                                             : 0;
}

void zr_disk_array_buffer_get_range(const zr_disk_array_buffer_t *buffer, uint64_t *first_block,
                                    uint32_t *block_count) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    *first_block = buffer->first_block;
    *block_count = buffer->block_count;
}

const bitmap_t *zr_disk_array_buffer_get_bitmap(const zr_disk_array_buffer_t *buffer) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    return &buffer->files_touched;
}

// A file without blocks in the range still yields a region, with null memory and zero capacity;
// null is returned for a file number out of bounds.
zr_disk_array_buffer_region_t *zr_disk_array_buffer_region(zr_disk_array_buffer_t *buffer,
                                                           uint32_t file) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    return file_in_range(buffer, file) ? region_at(buffer, file) : nullptr;
}

uint8_t *zr_disk_array_buffer_get_region(zr_disk_array_buffer_t *buffer, uint32_t file,
                                         uint64_t *offset, uint32_t *length) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    *offset = 0;
    *length = 0;
    if (!file_in_range(buffer, file))
        return nullptr;
    const zr_disk_array_buffer_region_t *r = region_at(buffer, file);
    uint8_t *memory = r->memory;
    *offset = r->offset;
    *length = r->length;
    // Memory and offset advance together, so the first byte transferred still matches its place in
    // the file. With offset 4096, length 8192, head 2048 and tail 3072, both invalid, the transfer
    // is 3072 bytes at 6144; with the head valid it is 5120 bytes at 4096.
    if (r->head_valid == 0) {
        memory += r->head;
        *offset += r->head;
        *length -= r->head;
    }
    if (r->tail_valid == 0)
        *length -= r->tail;
    return memory;
}

// Fills the widening around the data and marks it valid, so that get_region then includes it in
// the transfer. Head and tail are handled independently, and either may stay as it was.
void zr_disk_array_buffer_fill_padding(zr_disk_array_buffer_t *buffer, uint32_t file,
                                       uint64_t unit_offset, const uint8_t *source,
                                       uint32_t source_length, const uint8_t *pad,
                                       uint32_t pad_length) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    if (!file_in_range(buffer, file))
        return;
    // Tested before anything is copied, so a rejected call leaves the head unchanged too.
    if (pad != nullptr && pad_length == 0) {
        ZR_ASSERT_FAIL("Sequence length must be non-zero if using padding.");
        return;
    }
    zr_disk_array_buffer_region_t *r = region_at(buffer, file);
    if (r->capacity == 0)
        return;
    // The source is used only if it belongs to the unit the region starts in and covers the whole
    // head; otherwise the head keeps its state.
    if (r->offset == unit_offset && source_length >= r->head && source != nullptr) {
        memcpy(r->memory, source, r->head);
        r->head_valid = 1;
    }
    if (pad != nullptr) {
        zr_block_fill_pattern(r->memory + (r->length - r->tail), r->tail, pad, pad_length);
        r->tail_valid = 1;
    }
}

// Keeps a valid tail from reaching past file_end; block data is not cut, even where it lies
// beyond. An invalid tail needs no clipping as it is not transferred, so padding has to be filled
// before this call.
void zr_disk_array_buffer_clip_tail(zr_disk_array_buffer_t *buffer, uint32_t file,
                                    uint64_t file_end) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    if (!file_in_range(buffer, file))
        return;
    zr_disk_array_buffer_region_t *r = region_at(buffer, file);
    if (r->tail_valid == 0)
        return;
    uint64_t end = r->offset + r->length;
    uint64_t data_end = end - r->tail;
    if (end <= file_end)
        return;
    // The file ends inside the tail, so the tail is cut to stop there. With offset 4096, length
    // 8192, tail 3072 and file_end 10240, data ends at 9216, the tail becomes 1024 and the length
    // 6144.
    if (data_end < file_end) {
        r->tail = static_cast<uint32_t>(file_end - data_end);
        r->length = static_cast<uint32_t>(file_end - r->offset);
    } else {
        // No part of the tail fits. Length still counts it, because get_region subtracts an
        // invalid tail itself.
        r->tail_valid = 0;
    }
}

uint64_t zr_disk_array_buffer_memory_size(const zr_disk_array_buffer_t *buffer) {
    zr_disk_array_buffer_check(buffer, ZR_CHECK_GUARDS);
    uint64_t n = sizeof(zr_disk_array_buffer_t) + zr_array_memory_size(buffer->regions) +
                 bitmap_memory_size(&buffer->files_touched);
    // Counts capacity rather than length, since clipping the tail does not shrink the allocation.
    for (uint32_t file = 0; file < buffer->file_count; ++file)
        n += region_at(buffer, file)->capacity;
    return n;
}
