// Cycles and buckets in index_data.dat, and cycle buffers for bulk transfers.
#include "engine/index/vd_cycle.h"

#include "engine/maintenance/vd_blob_budget.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Moves index cycles and single buckets between a disk array and memory, with one block per cycle,
// and manages the contiguous buffer behind bulk transfers. Loaded cycles pass through
// vd_cycle_prepare_loaded before use, while a single bucket is only converted from little-endian.
// Reading past the end of the index file is logged as a warning and does not fail the call. The
// bulk functions first confirm that the buffer has room for the requested count, then work on its
// slots through vd_cycle_buffer_get. A null return means success; errors from the disk layer gain
// a line naming the cycle.
constexpr const char *truncated_text = "Index file appears to have been truncated.";
constexpr uint32_t VD_CYCLE_BUFFER_HEAD_DEAD = 0x4E53F72C;
constexpr uint32_t VD_CYCLE_BUFFER_TAIL_DEAD = 0x22BAB18C;

// Without a statistics record nothing is counted.
void add_statistic(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t amount) {
    if (stats != nullptr)
        vd_statistics_add(stats, log, id, amount);
}

// Reports a shortfall through the assert and also through the result, so that a caller can still
// return an error stack if the assert comes back.
bool buffer_holds(vd_cycle_buffer_t *buffer, uint32_t count) {
    vd_cycle_buffer_check(buffer);
    if (buffer->capacity < count) {
        ZR_ASSERT_FAIL("Cycle buffer is not large enough.");
        return false;
    }
    return true;
}

} // namespace

zr_errstack_t *vd_cycle_read(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                             const vd_settings_t *settings, vd_cycle_t *cycle, uint32_t number) {
    add_statistic(stats, log, VD_STAT_CYCLE_READ_COUNT, 1);
    if (cycle == nullptr) {
        ZR_ASSERT_FAIL("Cycle is NULL!");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle is NULL!");
    }
    // Goes in as 1 and is read back after the call, where a non-zero value leads to the truncation
    // warning.
    uint32_t short_read = 1;
    uint64_t bytes = 0;
    zr_errstack_t *error =
        vd_timed_disk_array_read(stats, log, array, number, 1, &short_read, cycle, &bytes);
    if (error != nullptr) {
        zr_errstack_add(error, "Error reading index cycle %u.", number);
        return error;
    }
    // Truncation does not stop the load: the cycle is still prepared and the call succeeds. With
    // 10 blocks in the array, cycle 9 passes the second test and cycle 10 triggers the warning.
    if (short_read || number >= zr_disk_array_get_block_count(array))
        VD_LOG(log, ZR_LOG_WARNING, "%s", truncated_text);
    vd_cycle_prepare_loaded(settings, cycle, number);
    return nullptr;
}

zr_errstack_t *vd_cycle_write(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                              vd_cycle_t *cycle) {
    vd_cycle_check(cycle, ZR_CHECK_NORMAL);
    add_statistic(stats, log, VD_STAT_CYCLE_WRITE_COUNT, 1);
    // The block to write comes from the cycle itself, so its stored number must be right before
    // this call.
    uint32_t number = vd_cycle_get_number(cycle);
    int64_t grown = 0;
    zr_errstack_t *error =
        vd_timed_disk_array_write_grow(stats, log, array, number, 1, cycle, &grown);
    if (error != nullptr) {
        zr_errstack_add(error, "Error writing index cycle %u.", number);
        return error;
    }
    if (grown != 0)
        add_statistic(stats, log, VD_STAT_DISK, grown);
    return nullptr;
}

zr_errstack_t *vd_cycle_read_many(zr_buffered_disk_array_t *array, zr_log_t *log,
                                  vd_statistics_t *stats, const vd_settings_t *settings,
                                  vd_cycle_buffer_t *buffer, uint32_t first, uint32_t count) {
    if (!buffer_holds(buffer, count))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle buffer is not large enough.");
    // Counts one per call, not one per cycle: a run of 64 cycles adds 1.
    add_statistic(stats, log, VD_STAT_CYCLE_READ_COUNT, 1);
    uint32_t short_read = 1;
    zr_errstack_t *error = vd_timed_buffered_disk_array_read(stats, log, array, 0, first, count,
                                                             &short_read, buffer->memory);
    if (error != nullptr) {
        zr_errstack_add(error, "Error reading %u index cycles starting at cycle %u.", count, first);
        return error;
    }
    // The sum is taken in 64 bits because it could wrap in 32: first 4294967290 with count 10 must
    // compare as 4294967300, not as 4.
    if (short_read || uint64_t{first} + count > zr_disk_array_get_block_count(array->array))
        VD_LOG(log, ZR_LOG_WARNING, "%s", truncated_text);
    // Slot i of the buffer holds cycle first + i, and each one needs its own number to be
    // prepared.
    for (uint32_t i = 0; i < count; ++i)
        vd_cycle_prepare_loaded(settings, vd_cycle_buffer_get(buffer, i), first + i);
    return nullptr;
}

zr_errstack_t *vd_cycle_write_many(zr_buffered_disk_array_t *array, zr_log_t *log,
                                   vd_statistics_t *stats, vd_cycle_buffer_t *buffer,
                                   uint32_t first, uint32_t count) {
    if (!buffer_holds(buffer, count))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle buffer is not large enough.");
    add_statistic(stats, log, VD_STAT_CYCLE_WRITE_COUNT, 1);
    // The whole run is checked before any of it goes to disk. Placement follows first and the slot
    // position, not the numbers stored in the cycles, so the caller must have filled slot i with
    // cycle first + i.
    for (uint32_t i = 0; i < count; ++i)
        vd_cycle_check(vd_cycle_buffer_get(buffer, i), ZR_CHECK_NORMAL);
    int64_t grown = 0;
    zr_errstack_t *error = vd_timed_buffered_disk_array_write(stats, log, array, 0, first, count,
                                                              buffer->memory, &grown);
    if (error != nullptr) {
        zr_errstack_add(error, "Error writing %u index cycles starting at cycle %u.", count, first);
        return error;
    }
    if (grown != 0)
        add_statistic(stats, log, VD_STAT_DISK, grown);
    return nullptr;
}

// Writes the buffered cycles one at a time in ascending number order without moving them in
// memory. Each pass scans the buffer for the smallest number above the last one written, so slots
// holding 7, 3 and 5 are written as 3, 5, 7. The work grows with the square of count. If two slots
// carry the same number, the lower slot is written and the other is passed over.
zr_errstack_t *vd_cycle_write_buffer_in_order(zr_disk_array_t *array, zr_log_t *log,
                                              vd_statistics_t *stats, vd_cycle_buffer_t *buffer,
                                              uint32_t count) {
    if (!buffer_holds(buffer, count))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle buffer is not large enough.");
    bool any_written = false;
    uint32_t last = 0;
    for (uint32_t pass = 0; pass < count; ++pass) {
        vd_cycle_t *next = nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            vd_cycle_t *c = vd_cycle_buffer_get(buffer, i);
            uint32_t number = vd_cycle_get_number(c);
            // any_written is needed because last starts at 0: without it, cycle 0 would be skipped
            // in the first pass.
            if (any_written && number <= last)
                continue;
            if (next == nullptr || number < vd_cycle_get_number(next))
                next = c;
        }
        // Reached when repeated numbers leave fewer distinct cycles than passes.
        if (next == nullptr)
            break;
        // A failure ends the run here; cycles with lower numbers have already been written.
        if (zr_errstack_t *error = vd_cycle_write(array, log, stats, next))
            return error;
        last = vd_cycle_get_number(next);
        any_written = true;
    }
    return nullptr;
}

zr_errstack_t *vd_cycle_read_bucket(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                    vd_blob_budget_t *budget, vd_index_bucket_t *bucket,
                                    uint32_t cycle, uint32_t b) {
    add_statistic(stats, log, VD_STAT_BUCKET_READ_COUNT, 1);
    // The budget is optional and is charged before the read, so a failed read costs the same as a
    // good one.
    if (budget != nullptr)
        vd_blob_budget_consume(budget, VD_BLOB_BUDGET_INDEX_BUCKET_READS);
    uint32_t short_read = 1;
    // Buckets lie back to back after the cycle header, so bucket 0 starts at VD_CYCLE_HEADER_SIZE
    // and bucket 3 three bucket sizes later. The caller must keep b below the cycle's bucket
    // count.
    zr_errstack_t *error = vd_timed_disk_array_read_partial(
        stats, log, array, cycle, VD_CYCLE_HEADER_SIZE + VD_INDEX_BUCKET_SIZE * b, &short_read,
        bucket, VD_INDEX_BUCKET_SIZE);
    if (error != nullptr) {
        zr_errstack_add(error, "Error reading bucket in index cycle %u.", cycle);
        return error;
    }
    if (short_read || cycle >= zr_disk_array_get_block_count(array))
        VD_LOG(log, ZR_LOG_WARNING, "%s", truncated_text);
    vd_cycle_bucket_from_le(bucket);
    return nullptr;
}

zr_errstack_t *vd_cycle_write_bucket(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                     vd_index_bucket_t *bucket, uint32_t cycle, uint32_t b) {
    add_statistic(stats, log, VD_STAT_BUCKET_WRITE_COUNT, 1);
    // The conversion happens in place, so the caller's bucket is in disk order while the write
    // runs and must not be read by others meanwhile.
    vd_cycle_bucket_to_le(bucket);
    zr_errstack_t *error = vd_timed_disk_array_write_partial(
        stats, log, array, cycle, VD_CYCLE_HEADER_SIZE + VD_INDEX_BUCKET_SIZE * b, bucket,
        VD_INDEX_BUCKET_SIZE);
    // Converting back before the error test returns the bucket to host order on failure as well as
    // on success.
    vd_cycle_bucket_from_le(bucket);
    if (error != nullptr)
        zr_errstack_add(error, "Error writing bucket in index cycle %u.", cycle);
    return error;
}

zr_errstack_t *vd_cycle_buffer_create(zr_log_t *, const char *name, const vd_settings_t *settings,
                                      uint32_t capacity, vd_cycle_buffer_t **out) {
    *out = nullptr;
    uint32_t cycle_size = vd_cycle_size(settings);
    // Widened before multiplying: 32768 bytes times 131072 cycles is 4294967296, which would
    // become 0 in 32 bits.
    uint64_t bytes = uint64_t{cycle_size} * capacity;
    void *memory = nullptr;
    // A run larger than one block can hold is refused as the allocator refuses it.
    zr_errstack_t *error = vd_wrapper_aligned_alloc(
        name, bytes >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes), VD_INDEX_BUCKET_SIZE,
        &memory);
    if (error != nullptr)
        return error;
    // Slots start zeroed, so a buffer that has not been read into holds no leftover memory.
    memset(memory, 0, bytes);
    auto *b = static_cast<vd_cycle_buffer_t *>(zr_mem_alloc(sizeof(vd_cycle_buffer_t)));
    b->head_guard = VD_CYCLE_BUFFER_HEAD;
    b->cycle_size = cycle_size;
    b->capacity = capacity;
    b->memory = static_cast<uint8_t *>(memory);
    b->tail_guard = VD_CYCLE_BUFFER_TAIL;
    *out = b;
    return nullptr;
}

vd_cycle_t *vd_cycle_buffer_get(vd_cycle_buffer_t *buffer, uint32_t index) {
    vd_cycle_buffer_check(buffer);
    if (index >= buffer->capacity) {
        ZR_ASSERT_FAIL("Request for cycle at index %u, but buffer only has room for %u.", index,
                       buffer->capacity);
        return nullptr;
    }
    // The slot offset is computed in 64 bits, since cycle_size times index can exceed 32 bits. The
    // result points into the buffer and is valid only until the buffer is destroyed.
    return reinterpret_cast<vd_cycle_t *>(buffer->memory + uint64_t{buffer->cycle_size} * index);
}

void vd_cycle_buffer_destroy(vd_cycle_buffer_t *buffer) {
    if (buffer == nullptr)
        return;
    vd_cycle_buffer_check(buffer);
    // The memory came from the aligned allocator and goes back through its matching free, while
    // the struct itself uses the plain one.
    zr_mem_aligned_free(buffer->memory);
    buffer->head_guard = VD_CYCLE_BUFFER_HEAD_DEAD;
    buffer->tail_guard = VD_CYCLE_BUFFER_TAIL_DEAD;
    zr_mem_free(buffer);
}

void vd_cycle_buffer_check(const vd_cycle_buffer_t *buffer) {
    // Returns early because the tests below would dereference the pointer.
    if (buffer == nullptr) {
        ZR_ASSERT_FAIL("Cycle buffer is NULL.");
        return;
    }
    if (buffer->head_guard != VD_CYCLE_BUFFER_HEAD)
        ZR_ASSERT_FAIL("Cycle buffer magic 1.");
    if (buffer->tail_guard != VD_CYCLE_BUFFER_TAIL)
        ZR_ASSERT_FAIL("Cycle buffer magic 2.");
    if (buffer->memory == nullptr)
        ZR_ASSERT_FAIL("Cycle buffer has no buffer.");
}
