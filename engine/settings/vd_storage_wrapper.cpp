// Storage-structure wrappers: a fresh I/O record per call (on the stack), added to the statistics
// afterwards, and the pool-file re-coding with the call site's reference line.
#include "engine/settings/vd_storage_wrapper.h"

#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_iostat.h"

namespace {

// One counted call: the record handed to it, then added to the statistics whatever happened.
template <typename Call> zr_errstack_t *counted(vd_statistics_t *stats, zr_log_t *log, Call call) {
    // A fresh record for each call means its figures are added to the statistics exactly once,
    // with nothing carried over from an earlier call.
    iostat_t record;
    iostat_initialise(&record);
    zr_errstack_t *error = call(&record);
    // Without statistics the call still gets a record to fill; it is simply dropped. The addition
    // does not look at the error, so I/O done before a failure is counted.
    if (stats != nullptr)
        vd_statistics_add_io_stat(stats, log, &record);
    return error;
}

// Counted, and on failure the reference line (when there is one) and the pool-file rule.
template <typename Call>
zr_errstack_t *counted_mapped(vd_statistics_t *stats, zr_log_t *log, const char *reference,
                              Call call) {
    // The reference line is added before the code is mapped. The mapping is also reached on
    // success, with a null error.
    zr_errstack_t *error = counted(stats, log, call);
    if (error != nullptr && reference != nullptr)
        zr_errstack_add(error, "Internal reference #%s.", reference);
    return vd_wrapper_map_error(error, true);
}

// Hands the error straight through so that it can close a return statement. A null amount is
// accepted, and on success the amount is left alone.
template <typename T> zr_errstack_t *zero_on_failure(zr_errstack_t *error, T *amount) {
    if (error != nullptr && amount != nullptr)
        *amount = 0;
    return error;
}

} // namespace

zr_errstack_t *vd_timed_disk_array_open(vd_statistics_t *stats, zr_log_t *log,
                                        zr_disk_array_t **array, const char *directory,
                                        const char *name, uint32_t max_file_count,
                                        uint64_t max_file_size, uint64_t blocks_per_run,
                                        uint32_t block_size, uint32_t growth_blocks,
                                        uint32_t direct, uint32_t *changed) {
    // The library opens into a local, so that a partly opened array can still be reached for
    // closing when the open reports an error.
    zr_disk_array_t *opened = nullptr;
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_array_open(&opened, directory, name, max_file_count, max_file_size,
                                  blocks_per_run, block_size, growth_blocks, direct, io, changed);
    });
    // The clean-up goes through the counted close, so a failed open may add two records to the
    // statistics: one for the open and one for the close. Only the open's error is returned.
    if (error != nullptr) {
        // The caller never holds a half-open array; the close's own failure is dropped.
        if (opened != nullptr)
            zr_errstack_destroy(vd_timed_disk_array_close(stats, log, opened));
        return error;
    }
    *array = opened;
    return nullptr;
}

// Closing null succeeds and adds nothing to the statistics, so callers can close without testing
// first.
zr_errstack_t *vd_timed_disk_array_close(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_array_t *array) {
    if (array == nullptr)
        return nullptr;
    return counted_mapped(stats, log, nullptr,
                          [&](iostat_t *io) { return zr_disk_array_close(array, io, log); });
}

// Works from directory and name, with no open array needed. What the library puts in *created is
// passed on as it is, also after an error.
zr_errstack_t *vd_timed_disk_array_create(vd_statistics_t *stats, zr_log_t *log,
                                          const char *directory, const char *name, uint32_t files,
                                          uint64_t blocks_per_run, uint32_t block_size,
                                          uint64_t block_count, uint32_t *created) {
    return counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_array_create(directory, name, io, files, blocks_per_run, block_size,
                                    block_count, created);
    });
}

// A failed check and an absent array are different answers: look at the returned error first, and
// at *exists only when it is null.
zr_errstack_t *vd_timed_disk_array_exists(vd_statistics_t *stats, zr_log_t *log,
                                          const char *directory, const char *name, uint32_t files,
                                          uint32_t *exists) {
    return counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_array_exists(directory, name, files, io, log, exists);
    });
}

// Takes no array handle, only the names and the number of files. The I/O of a deletion that fails
// part way is still added to the statistics.
zr_errstack_t *vd_timed_disk_array_delete(vd_statistics_t *stats, zr_log_t *log,
                                          const char *directory, const char *name, uint32_t files) {
    return counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_array_delete(directory, name, files, io, log);
    });
}

zr_errstack_t *vd_timed_disk_array_read(vd_statistics_t *stats, zr_log_t *log,
                                        zr_disk_array_t *array, uint64_t first, uint64_t count,
                                        uint32_t *flag, void *buffer, uint64_t *bytes) {
    // The literal ends up in the error text as "Internal reference #B3A41DE0.". Each literal in
    // these wrappers is different, so a failure can be traced to one wrapper; keep them distinct
    // when adding another.
    return counted_mapped(stats, log, "B3A41DE0", [&](iostat_t *io) {
        return zr_disk_array_read(array, io, first, count, flag, buffer, bytes);
    });
}

// Differs from the plain read in that the target is a library buffer object, which takes the place
// of the block range and the raw pointer.
zr_errstack_t *vd_timed_disk_array_read_buffer(vd_statistics_t *stats, zr_log_t *log,
                                               zr_disk_array_t *array,
                                               zr_disk_array_buffer_t *buffer, uint32_t *flag) {
    return counted_mapped(stats, log, "146F590E", [&](iostat_t *io) {
        return zr_disk_array_read_buffer(array, io, buffer, flag);
    });
}

// Addresses bytes inside one block by block number and offset. The range is not checked here; it
// goes to the library as given.
zr_errstack_t *vd_timed_disk_array_read_partial(vd_statistics_t *stats, zr_log_t *log,
                                                zr_disk_array_t *array, uint64_t block,
                                                uint32_t offset, uint32_t *flag, void *buffer,
                                                uint32_t length) {
    return counted_mapped(stats, log, "495C349B", [&](iostat_t *io) {
        return zr_disk_array_read_partial(array, io, block, offset, flag, buffer, length);
    });
}

zr_errstack_t *vd_timed_disk_array_write_grow(vd_statistics_t *stats, zr_log_t *log,
                                              zr_disk_array_t *array, uint64_t first,
                                              uint64_t count, const void *buffer,
                                              int64_t *size_change) {
    *size_change = 0;
    // The growth must be read inside the lambda, since the record lives only as long as the
    // counted call.
    zr_errstack_t *error = counted_mapped(stats, log, "164B8B93", [&](iostat_t *io) {
        zr_errstack_t *e = zr_disk_array_write_grow(array, io, first, count, buffer);
        *size_change = iostat_get_size_change(io);
        return e;
    });
    // If a write grew the array by 8192 bytes and then failed, the lambda would have stored 8192,
    // but the caller gets 0. The statistics have already received the full record by then.
    return zero_on_failure(error, size_change);
}

// Reports no size change, unlike the growing write; what the record holds reaches the statistics
// only.
zr_errstack_t *vd_timed_disk_array_write_partial(vd_statistics_t *stats, zr_log_t *log,
                                                 zr_disk_array_t *array, uint64_t block,
                                                 uint32_t offset, const void *buffer,
                                                 uint32_t length) {
    return counted_mapped(stats, log, "675DC012", [&](iostat_t *io) {
        return zr_disk_array_write_partial(array, io, block, offset, buffer, length);
    });
}

// Makes the same library call as the growing write but keeps the size change from the caller. A
// caller that tracks the size of the array needs the other wrapper.
zr_errstack_t *vd_timed_disk_array_write(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_array_t *array, uint64_t first, uint64_t count,
                                         const void *buffer) {
    // The library's whole-block write is the growing one.
    return counted_mapped(stats, log, "F516478D", [&](iostat_t *io) {
        return zr_disk_array_write_grow(array, io, first, count, buffer);
    });
}

// The pointer must not be null: it is multiplied through before the null test in zero_on_failure.
zr_errstack_t *vd_timed_disk_array_truncate(vd_statistics_t *stats, zr_log_t *log,
                                            zr_disk_array_t *array, uint64_t block_count,
                                            uint64_t *released) {
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        // The library stores a number of blocks here. Three released blocks of 8192 bytes become
        // 24576 once multiplied below.
        return zr_disk_array_truncate(array, io, block_count, released);
    });
    // The array answers blocks; its callers count bytes.
    *released *= zr_disk_array_get_block_size(array);
    // Zeroing comes after the multiplication, so whatever was in *released after a failed
    // truncation is discarded.
    return zero_on_failure(error, released);
}

// Takes no statistics and hands the library no I/O record, so this sync is not counted; only the
// pool-file error rule applies. The log is unused.
zr_errstack_t *vd_disk_array_sync_files(zr_log_t *, zr_disk_array_t *array) {
    return vd_wrapper_map_error(zr_disk_array_sync(array), true);
}

// Also uncounted, with its log unused. A failure is mapped but gets no reference line.
zr_errstack_t *vd_disk_array_rename(zr_log_t *, const char *from_directory,
                                    const char *to_directory, const char *name, uint32_t files) {
    return vd_wrapper_map_error(zr_disk_array_rename(from_directory, to_directory, name, files),
                                true);
}

// This and the next two are plain queries: they return no error and add nothing to the statistics.
// This one gives the size, the others give numbers of blocks.
uint64_t vd_disk_array_size_bytes(zr_disk_array_t *array) {
    return zr_disk_array_get_size(array);
}

uint64_t vd_disk_array_block_count(zr_disk_array_t *array) {
    return zr_disk_array_get_block_count(array);
}

uint64_t vd_disk_array_allocated_blocks(zr_disk_array_t *array) {
    return zr_disk_array_get_allocated_block_count(array);
}

const zr_rope_t *vd_disk_array_directory(zr_disk_array_t *array) {
    return zr_disk_array_get_name(array);
}

zr_rope_t *vd_disk_array_block_location(zr_disk_array_t *array, uint64_t block, uint64_t *offset) {
    return zr_disk_array_get_block_path(array, block, offset); // already a new rope
}

// No I/O record is involved, so creation adds nothing to the statistics. Only its error is mapped,
// and *out is whatever the library stored.
zr_errstack_t *vd_buffered_disk_array_create(zr_log_t *log, zr_disk_array_t *array,
                                             uint32_t read_ahead_blocks, uint32_t fixup_alignment,
                                             zr_buffered_disk_array_t **out) {
    return vd_wrapper_map_error(
        zr_buffered_disk_array_create(log, array, read_ahead_blocks, fixup_alignment, out), true);
}

void vd_buffered_disk_array_destroy(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_destroy(record);
}

void vd_buffered_disk_array_set_padding(zr_buffered_disk_array_t *record, const uint8_t *pattern,
                                        uint32_t length) {
    zr_buffered_disk_array_set_pad_sequence(record, pattern, length);
}

// Unlike creation, reads through the buffer are counted, with the record filled by the buffered
// layer. The flags go through unchanged.
zr_errstack_t *vd_timed_buffered_disk_array_read(vd_statistics_t *stats, zr_log_t *log,
                                                 zr_buffered_disk_array_t *record, uint32_t flags,
                                                 uint64_t first, uint32_t count, uint32_t *flag,
                                                 void *destination) {
    return counted_mapped(stats, log, "34B6FCA8", [&](iostat_t *io) {
        return zr_buffered_disk_array_read(record, io, flags, first, count, flag, destination);
    });
}

zr_errstack_t *vd_timed_buffered_disk_array_write(vd_statistics_t *stats, zr_log_t *log,
                                                  zr_buffered_disk_array_t *record, uint32_t flags,
                                                  uint64_t first, uint32_t count,
                                                  const void *source, int64_t *size_change) {
    *size_change = 0;
    // Follows the same pattern as the growing array write: the change is taken from the record
    // while it exists and is cleared again if the write failed.
    zr_errstack_t *error = counted_mapped(stats, log, "DE1AFA2D", [&](iostat_t *io) {
        zr_errstack_t *e = zr_buffered_disk_array_write(record, io, flags, first, count, source);
        *size_change = iostat_get_size_change(io);
        return e;
    });
    return zero_on_failure(error, size_change);
}

// One record spans the whole list, so the statistics and *size_change describe all items together,
// with no figure for a single item.
zr_errstack_t *vd_timed_buffered_disk_array_write_list(vd_statistics_t *stats, zr_log_t *log,
                                                       zr_buffered_disk_array_t *record,
                                                       uint32_t flags, uint64_t first,
                                                       const zr_array_file_io_t *items,
                                                       uint32_t item_count, int64_t *size_change) {
    *size_change = 0;
    zr_errstack_t *error = counted_mapped(stats, log, "6791813E", [&](iostat_t *io) {
        zr_errstack_t *e =
            zr_buffered_disk_array_write_vector(record, io, flags, first, items, item_count);
        *size_change = iostat_get_size_change(io);
        return e;
    });
    // A failure reports 0 for the whole list, even if the record showed growth from part of it.
    return zero_on_failure(error, size_change);
}

// Repeats by hand the two failure steps of counted_mapped, reference line and then mapping,
// because there is no I/O record to count here.
zr_errstack_t *vd_buffered_disk_array_sync(zr_log_t *, zr_buffered_disk_array_t *record) {
    zr_errstack_t *error = zr_buffered_disk_array_sync(record);
    if (error != nullptr)
        zr_errstack_add(error, "Internal reference #45A5A1DC.");
    return vd_wrapper_map_error(error, true);
}

uint64_t vd_buffered_disk_array_memory_size(zr_buffered_disk_array_t *record) {
    return zr_buffered_disk_array_memory_size(record);
}

void vd_buffered_disk_array_drop_buffer(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_drop_cache(record);
}

uint64_t vd_buffered_disk_array_allocated_blocks(zr_buffered_disk_array_t *record) {
    return zr_buffered_disk_array_get_allocated_block_count(record);
}

// The error of a failed clean-up close is not dropped here, unlike in the array open: both errors
// go to zr_errstack_keep_first, with the open's error in first place.
zr_errstack_t *vd_timed_disk_bitmap_open(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_bitmap_t **bitmap, const char *name,
                                         uint64_t run_bits, uint32_t fill, uint32_t direct,
                                         uint32_t *created, uint32_t *trimmed, uint64_t *bytes) {
    zr_disk_bitmap_t *opened = nullptr;
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_bitmap_open(name, run_bits, fill, direct, io, log, &opened, created, trimmed,
                                   bytes);
    });
    if (error != nullptr) {
        // The close is counted with a record of its own and its error is already mapped when the
        // two are combined. If nothing was opened, the open's error is returned alone.
        if (opened != nullptr)
            error = zr_errstack_keep_first(error, vd_timed_disk_bitmap_close(stats, log, opened));
        return error;
    }
    *bitmap = opened;
    // Reached only on success, after the caller's pointer has been set; from here on the caller
    // must close the bitmap.
    return nullptr;
}

// Null is accepted as for arrays, and gives success with nothing counted.
zr_errstack_t *vd_timed_disk_bitmap_close(vd_statistics_t *stats, zr_log_t *log,
                                          zr_disk_bitmap_t *bitmap) {
    if (bitmap == nullptr)
        return nullptr;
    return counted_mapped(stats, log, nullptr,
                          [&](iostat_t *io) { return zr_disk_bitmap_close(bitmap, io, log); });
}

// Works on a name, without an open bitmap. The size is cleared only after a failure, so a result
// of 0 can mean an error as well as a size: test the error first.
zr_errstack_t *vd_timed_disk_bitmap_get_file_size(vd_statistics_t *stats, zr_log_t *log,
                                                  const char *name, uint64_t *size) {
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_bitmap_get_file_size(name, io, log, size);
    });
    return zero_on_failure(error, size);
}

zr_errstack_t *vd_wrapper_disk_bitmap_create(vd_statistics_t *stats, zr_log_t *log,
                                             const char *name, uint64_t *size) {
    *size = 0;
    // The size was cleared before the call and is cleared again on failure, so a value stored by a
    // creation that then failed does not reach the caller.
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_bitmap_create(name, io, log, size);
    });
    return zero_on_failure(error, size);
}

// Takes neither statistics nor log, so a deletion leaves no trace in the counters, in contrast to
// deleting a disk array.
zr_errstack_t *vd_disk_bitmap_delete(const char *name) {
    return vd_wrapper_map_error(zr_disk_bitmap_delete(name), true);
}

zr_errstack_t *vd_timed_disk_bitmap_read_run(vd_statistics_t *stats, zr_log_t *log,
                                             zr_disk_bitmap_t *bitmap, zr_memory_bitmap_t *memory,
                                             uint64_t run, uint64_t *amount) {
    *amount = 0;
    // Uses the plain counted call, since counted_mapped would replace the codes that callers need
    // to tell bitmap errors apart.
    zr_errstack_t *error = counted(stats, log, [&](iostat_t *io) {
        return zr_disk_bitmap_read_run(bitmap, memory, run, io, log, amount);
    });
    // Only an error without a code of its own is mapped. The mapping's return value is not used
    // and the same error is returned below, so this relies on the code being changed in place.
    if (error != nullptr && zr_errstack_get_code(error) == ZR_ERRSTACK_NO_CODE)
        vd_wrapper_map_error(error, true);
    return zero_on_failure(error, amount);
}

zr_errstack_t *vd_timed_disk_bitmap_write_run(vd_statistics_t *stats, zr_log_t *log,
                                              zr_disk_bitmap_t *bitmap,
                                              const zr_memory_bitmap_t *memory, uint64_t run,
                                              uint64_t *grown) {
    *grown = 0;
    // The library stores the growth itself through the pointer, so the record needs no reading
    // here as it does in the array writes.
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        return zr_disk_bitmap_write(bitmap, memory, run, io, grown);
    });
    return zero_on_failure(error, grown);
}

// Flush and sync of a bitmap both get an I/O record and are counted, while the syncs of arrays and
// buffered arrays are not.
zr_errstack_t *vd_timed_disk_bitmap_flush(vd_statistics_t *stats, zr_log_t *log,
                                          zr_disk_bitmap_t *bitmap) {
    return counted_mapped(stats, log, nullptr,
                          [&](iostat_t *io) { return zr_disk_bitmap_flush(bitmap, io, log); });
}

zr_errstack_t *vd_timed_disk_bitmap_sync(vd_statistics_t *stats, zr_log_t *log,
                                         zr_disk_bitmap_t *bitmap) {
    return counted_mapped(stats, log, nullptr,
                          [&](iostat_t *io) { return zr_disk_bitmap_sync(bitmap, io, log); });
}

// Reports a signed change taken from the I/O record, so a shrink can show as a negative number.
// The array truncation instead gives an unsigned number of released bytes.
zr_errstack_t *vd_timed_disk_bitmap_truncate(vd_statistics_t *stats, zr_log_t *log,
                                             zr_disk_bitmap_t *bitmap, uint64_t runs,
                                             int64_t *size_change) {
    *size_change = 0;
    zr_errstack_t *error = counted_mapped(stats, log, nullptr, [&](iostat_t *io) {
        // The result is held back until the change has been read from the record, which is gone
        // once the counted call returns.
        zr_errstack_t *e = zr_disk_bitmap_truncate(bitmap, runs, io);
        *size_change = iostat_get_size_change(io);
        return e;
    });
    return zero_on_failure(error, size_change);
}
