// I/O statistics and the file operation wrappers.
#include "utility/core/zr_iostat.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Guard values written by iostat_destroy. They differ from the live pair, so iostat_check reports
// a block that still holds them.
constexpr uint32_t DEAD_HEAD = 0x11263DCD;
constexpr uint32_t DEAD_TAIL = 0x15981665;

} // namespace

iostat_t *iostat_create() {
    auto *stats = static_cast<iostat_t *>(zr_mem_alloc(sizeof(iostat_t)));
    iostat_initialise(stats);
    return stats;
}

// Overwrites the whole block without looking at its guards, so it also works on raw memory, such
// as the fresh allocation in iostat_create.
void iostat_initialise(iostat_t *stats) {
    if (stats == nullptr)
        return;
    memset(stats, 0, sizeof *stats);
    stats->head_guard = IOSTAT_HEAD;
    stats->tail_guard = IOSTAT_TAIL;
}

// The check runs first, while the live guards should still be in place; the dead values go in just
// before the memory is released.
void iostat_destroy(iostat_t *stats) {
    iostat_check(stats);
    stats->head_guard = DEAD_HEAD;
    stats->tail_guard = DEAD_TAIL;
    zr_mem_free(stats);
}

// Sets the counters back to zero by initialising again, which also rewrites the guards, so a
// damaged guard is replaced here and not reported.
void iostat_reset(iostat_t *stats) {
    if (stats != nullptr)
        iostat_initialise(stats);
}

// Reports only the first problem found. The NULL test has to lead, because the later branches read
// through the pointer.
void iostat_check(const iostat_t *stats) {
    if (stats == nullptr)
        ZR_ASSERT_FAIL("iostat_check: NULL.");
    else if (stats->head_guard != IOSTAT_HEAD)
        ZR_ASSERT_FAIL("iostat_check: MAG1");
    else if (stats->tail_guard != IOSTAT_TAIL)
        ZR_ASSERT_FAIL("iostat_check: MAG2");
}

// Adds each counter of the source to the target and leaves the source as it was, so merging the
// same source twice counts it twice. The guards are not touched, and a NULL on either side makes
// the call do nothing.
void iostat_merge(iostat_t *into, const iostat_t *from) {
    if (into == nullptr || from == nullptr)
        return;
    into->opens += from->opens;
    into->read_operations += from->read_operations;
    into->read_bytes += from->read_bytes;
    into->seeks += from->seeks;
    into->write_operations += from->write_operations;
    into->size_change_operations += from->size_change_operations;
    into->write_bytes += from->write_bytes;
    // The signed totals are added as unsigned numbers because signed overflow is undefined in C++
    // while unsigned addition wraps. Negative amounts still come out right: -4096 plus 1000 gives
    // -3096.
    into->size_change_bytes = static_cast<int64_t>(static_cast<uint64_t>(into->size_change_bytes) +
                                                   static_cast<uint64_t>(from->size_change_bytes));
    into->alloc_bytes += from->alloc_bytes;
    into->alloc_new_count += from->alloc_new_count;
    into->alloc_existing_count += from->alloc_existing_count;
    into->unalloc_bytes += from->unalloc_bytes;
    into->unalloc_count += from->unalloc_count;
    into->unused_alloc_bytes =
        static_cast<int64_t>(static_cast<uint64_t>(into->unused_alloc_bytes) +
                             static_cast<uint64_t>(from->unused_alloc_bytes));
}

// NULL statistics are accepted here and in the other add functions, which lets the wrappers below
// pass their pointer on without testing it.
void iostat_add_open(iostat_t *stats, uint64_t n) {
    if (stats != nullptr)
        stats->opens += n;
}

void iostat_add_seek(iostat_t *stats, uint64_t n) {
    if (stats != nullptr)
        stats->seeks += n;
}

// The operation count rises even when bytes is 0, so failed and empty reads stay visible. The size
// and allocation counters below treat 0 bytes differently.
void iostat_add_read(iostat_t *stats, uint64_t operations, uint64_t bytes) {
    if (stats == nullptr)
        return;
    stats->read_operations += operations;
    stats->read_bytes += bytes;
}

void iostat_add_write(iostat_t *stats, uint64_t operations, uint64_t bytes) {
    if (stats == nullptr)
        return;
    stats->write_operations += operations;
    stats->write_bytes += bytes;
}

// The byte amount is signed, negative for a file that shrinks, so the total is a net change:
// growing by 8192 and then shrinking by 4096 leaves 4096 and two operations. A change of 0 bytes
// is not counted as an operation.
void iostat_add_size_change(iostat_t *stats, uint64_t operations, int64_t bytes) {
    if (stats == nullptr)
        return;
    stats->size_change_bytes = static_cast<int64_t>(
        static_cast<uint64_t>(stats->size_change_bytes) + static_cast<uint64_t>(bytes));
    if (bytes != 0)
        stats->size_change_operations += operations;
}

// Shares alloc_bytes with iostat_add_alloc_existing; only the operation counts tell the two kinds
// of allocation apart. As there, 0 bytes adds no operation.
void iostat_add_alloc_new(iostat_t *stats, uint64_t operations, uint64_t bytes) {
    if (stats == nullptr)
        return;
    stats->alloc_bytes += bytes;
    if (bytes != 0)
        stats->alloc_new_count += operations;
}

void iostat_add_alloc_existing(iostat_t *stats, uint64_t operations, uint64_t bytes) {
    if (stats == nullptr)
        return;
    stats->alloc_bytes += bytes;
    if (bytes != 0)
        stats->alloc_existing_count += operations;
}

// Released space has its own total and is not taken off alloc_bytes, so the net allocation is
// alloc_bytes minus unalloc_bytes.
void iostat_add_unalloc(iostat_t *stats, uint64_t operations, uint64_t bytes) {
    if (stats == nullptr)
        return;
    stats->unalloc_bytes += bytes;
    if (bytes != 0)
        stats->unalloc_count += operations;
}

// Keeps a signed running balance with no operation count, so a negative amount lowers it.
void iostat_add_unused_alloc(iostat_t *stats, int64_t bytes) {
    if (stats != nullptr)
        stats->unused_alloc_bytes = static_cast<int64_t>(
            static_cast<uint64_t>(stats->unused_alloc_bytes) + static_cast<uint64_t>(bytes));
}

// The getters read straight through the pointer. Unlike the add functions they need statistics
// that are not NULL.
uint64_t iostat_get_open_count(const iostat_t *s) {
    return s->opens;
}
uint64_t iostat_get_read_count(const iostat_t *s) {
    return s->read_operations;
}
uint64_t iostat_get_read_bytes(const iostat_t *s) {
    return s->read_bytes;
}
uint64_t iostat_get_seek_count(const iostat_t *s) {
    return s->seeks;
}
uint64_t iostat_get_write_count(const iostat_t *s) {
    return s->write_operations;
}
uint64_t iostat_get_write_bytes(const iostat_t *s) {
    return s->write_bytes;
}
int64_t iostat_get_size_change(const iostat_t *s) {
    return s->size_change_bytes;
}
uint64_t iostat_get_alloc_bytes(const iostat_t *s) {
    return s->alloc_bytes;
}
uint64_t iostat_get_alloc_new_count(const iostat_t *s) {
    return s->alloc_new_count;
}
uint64_t iostat_get_alloc_existing_count(const iostat_t *s) {
    return s->alloc_existing_count;
}
uint64_t iostat_get_unalloc_bytes(const iostat_t *s) {
    return s->unalloc_bytes;
}
uint64_t iostat_get_unalloc_count(const iostat_t *s) {
    return s->unalloc_count;
}
int64_t iostat_get_unused_alloc_bytes(const iostat_t *s) {
    return s->unused_alloc_bytes;
}

// Accepts any arguments and does nothing with them.
void zr_empty_check(...) {}

// Counts the open only when it succeeded. Like the other wrappers it returns the error stack of
// the call beneath, NULL meaning success, and the caller receives it.
zr_errstack_t *zr_wrapper_file_open(iostat_t *stats, void *, void *, zr_file_t **file,
                                    const char *name, uint32_t flags) {
    zr_errstack_t *error = file_open(file, name, flags);
    if (error == nullptr)
        iostat_add_open(stats, 1);
    return error;
}

zr_errstack_t *zr_wrapper_file_close(iostat_t *, void *, void *, zr_file_t *file) {
    return file_close(file);
}

// A failed read counts as one operation of 0 bytes; *count is looked at only after success. The
// file name is added to the error here, so callers need not add it again.
zr_errstack_t *zr_wrapper_file_read(iostat_t *stats, void *, void *, zr_file_t *file, void *buffer,
                                    uint32_t n, uint32_t *count) {
    zr_errstack_t *error = file_read(file, buffer, n, count);
    iostat_add_read(stats, 1, error == nullptr ? *count : 0);
    if (error != nullptr)
        zr_errstack_add(error, "Error reading from file \"%s\".", file_get_name(file));
    return error;
}

zr_errstack_t *zr_wrapper_file_write(iostat_t *stats, void *, void *, zr_file_t *file,
                                     const void *data, uint32_t n, int64_t *written) {
    zr_errstack_t *error = file_write(file, data, n, written);
    // The operation is counted whether or not the write failed. A zero or negative *written adds
    // no bytes, because casting a negative count directly would add a huge unsigned number.
    iostat_add_write(stats, 1, *written > 0 ? static_cast<uint64_t>(*written) : 0);
    return error;
}

// Counted before the call, so a seek that fails is included.
zr_errstack_t *zr_wrapper_file_seek(iostat_t *stats, void *, void *, zr_file_t *file,
                                    uint64_t offset, uint32_t whence) {
    iostat_add_seek(stats, 1);
    return file_seek(file, offset, whence);
}

zr_errstack_t *zr_wrapper_file_get_length(iostat_t *, void *, void *, zr_file_t *file,
                                          uint64_t *length) {
    return file_get_length(file, length);
}

// Looking up a size by name is booked as an open, before the call and whatever its outcome. The
// name must be a terminated string, since its length is measured here.
zr_errstack_t *zr_wrapper_file_get_size(iostat_t *stats, void *, void *, const char *name,
                                        uint64_t *size) {
    iostat_add_open(stats, 1);
    return zr_filemisc_get_size(name, static_cast<uint32_t>(strlen(name)), 0, size);
}

// Booked as an open like the size lookup, even when the file turns out not to exist; the directory
// test below adds nothing.
zr_errstack_t *zr_wrapper_file_exists(iostat_t *stats, void *, void *, const char *name,
                                      uint32_t *exists) {
    iostat_add_open(stats, 1);
    return file_exists(name, exists);
}

zr_errstack_t *zr_wrapper_directory_exists(iostat_t *, void *, void *, const char *name,
                                           uint32_t *exists) {
    return zr_filemisc_directory_exists(name, exists);
}

zr_errstack_t *zr_wrapper_file_flush(iostat_t *, void *, void *, zr_file_t *file) {
    return file_flush(file);
}

zr_errstack_t *zr_wrapper_file_sync(iostat_t *, void *, void *, zr_file_t *file) {
    return file_sync(file);
}

// The state is set to the error value before the call, so the caller finds a defined answer even
// if file_lock returns without storing one.
zr_errstack_t *zr_wrapper_file_lock(iostat_t *, void *, void *, zr_file_t *file, uint32_t *state) {
    *state = ZR_FILE_LOCK_ERROR;
    return file_lock(file, state);
}

zr_errstack_t *zr_wrapper_file_unlock(iostat_t *, void *, void *, zr_file_t *file) {
    return file_unlock(file);
}

// Passes the file to a call that truncates and closes in one step, so it does more than its own
// name says. No size change is recorded here; a caller that wants one must add it.
zr_errstack_t *zr_wrapper_file_truncate(iostat_t *, void *, void *, zr_file_t *file,
                                        uint64_t length) {
    return file_truncate_and_close(file, length);
}

zr_errstack_t *zr_wrapper_file_create_allocated(iostat_t *stats, void *, void *, const char *name,
                                                uint64_t size, uint32_t kind, int expand,
                                                int zero) {
    // Success always books the size as new allocation, and also as a size change when expand is
    // set. Creating 1048576 bytes with expand adds that amount to both totals; without expand only
    // the allocation grows. A size of 0 adds no operation to either.
    zr_errstack_t *error = file_create_allocated(name, size, kind, expand, zero);
    if (error == nullptr) {
        if (expand != 0)
            iostat_add_size_change(stats, 1, static_cast<int64_t>(size));
        iostat_add_alloc_new(stats, 1, size);
    }
    return error;
}

// Leaves the statistics alone, so bytes saved this way do not appear in the write totals, whereas
// zr_wrapper_file_load does count its reads.
zr_errstack_t *zr_wrapper_file_save(iostat_t *, void *, void *, const char *name, uint32_t flags,
                                    const void *data, uint32_t n, int64_t *written) {
    return file_save(name, flags, 1, data, n, written);
}

zr_errstack_t *zr_wrapper_file_load(iostat_t *stats, void *, void *, const char *name, void *buffer,
                                    uint32_t n, uint32_t *count) {
    // The open is counted before the load and stays counted when it fails; the failure then adds
    // one read of 0 bytes.
    iostat_add_open(stats, 1);
    zr_errstack_t *error = file_read_name(name, 0, buffer, n, count);
    if (error != nullptr) {
        iostat_add_read(stats, 1, 0);
        zr_errstack_add(error, "Error loading from file \"%s\".", name);
        return error;
    }
    // The number of reads is worked out from the size: one per full piece plus one. An empty file
    // counts as 1 read, exactly one piece as 2, and two and a half pieces as 3.
    iostat_add_read(stats, *count / ZR_FILE_LOAD_PIECE + 1, *count);
    return nullptr;
}

zr_errstack_t *zr_wrapper_file_delete(iostat_t *, void *, void *, const char *name, uint32_t length,
                                      uint32_t kind) {
    zr_errstack_t *error = zr_filemisc_delete(name, length, kind);
    if (error != nullptr) {
        // The reference is added before the line with the file name, and both go on top of what
        // zr_filemisc_delete reported.
        zr_errstack_add(error, "Internal reference #D41231BA.");
        zr_errstack_add(error, "Error deleting file \"%s\".", name);
    }
    return error;
}

// Both names must be terminated strings, because their lengths are measured here and handed on.
zr_errstack_t *zr_wrapper_file_rename(iostat_t *, void *, void *, const char *old_name,
                                      const char *new_name, uint32_t kind) {
    return file_rename(old_name, static_cast<uint32_t>(strlen(old_name)), new_name,
                       static_cast<uint32_t>(strlen(new_name)), kind);
}

zr_errstack_t *zr_wrapper_filemisc_create(iostat_t *, void *, void *, const char *name,
                                          uint32_t kind) {
    return zr_filemisc_create(name, static_cast<uint32_t>(strlen(name)), kind);
}

zr_errstack_t *zr_wrapper_create_directory_path(iostat_t *, void *, void *, const zr_rope_t *path) {
    return zr_filemisc_create_directory_path(path);
}

// The buffer must come from the allocator that zr_mem_free belongs to.
void zr_wrapper_free(iostat_t *, void *, void *, void *buffer) {
    zr_mem_free(buffer);
}

// Here the second argument is used: it is the context handed to zr_file_parallel_open, while the
// other wrappers ignore it. Only a successful open is counted.
zr_errstack_t *zr_wrapper_file_parallel_open(iostat_t *stats, void *file_context, void *,
                                             zr_file_parallel_t **file, const char *name,
                                             uint32_t flags) {
    zr_errstack_t *error = zr_file_parallel_open(file_context, file, name, flags);
    if (error == nullptr)
        iostat_add_open(stats, 1);
    return error;
}

zr_errstack_t *zr_wrapper_file_parallel_close(iostat_t *, void *, void *,
                                              zr_file_parallel_t *file) {
    return zr_file_parallel_close(file);
}

// The offset comes with each call, so every read is booked as one read and one seek, failed ones
// included. Clearing *count first gives the caller 0 if the call beneath stores nothing.
zr_errstack_t *zr_wrapper_file_parallel_read(iostat_t *stats, void *, void *,
                                             zr_file_parallel_t *file, void *buffer,
                                             uint64_t offset, uint32_t n, uint32_t *count) {
    *count = 0;
    zr_errstack_t *error = zr_file_parallel_read_at(file, buffer, offset, n, count);
    iostat_add_read(stats, 1, error == nullptr ? *count : 0);
    iostat_add_seek(stats, 1);
    if (error != nullptr)
        zr_errstack_add(error, "Error reading from file \"%s\".", zr_file_parallel_name(file));
    return error;
}

// Unlike zr_wrapper_file_write, a failure adds nothing, neither the write nor the seek. Here n
// comes before the offset, while the parallel read takes them the other way round.
zr_errstack_t *zr_wrapper_file_parallel_write(iostat_t *stats, void *, void *,
                                              zr_file_parallel_t *file, const void *data,
                                              uint32_t n, uint64_t offset, uint64_t *written) {
    zr_errstack_t *error = zr_file_parallel_write_at(file, data, n, offset, written);
    if (error == nullptr) {
        iostat_add_write(stats, 1, *written);
        iostat_add_seek(stats, 1);
    }
    return error;
}

// Zeroed bytes go into the ordinary write totals, taken from *written and not from the requested
// n. The length is passed through for the caller and does not affect the statistics.
zr_errstack_t *zr_wrapper_file_parallel_zero_range(iostat_t *stats, void *, void *,
                                                   zr_file_parallel_t *file, uint64_t offset,
                                                   uint64_t n, int extend, int64_t *written,
                                                   uint64_t *length) {
    zr_errstack_t *error = zr_file_parallel_zero_range(file, offset, n, extend, written, length);
    if (error == nullptr) {
        iostat_add_write(stats, 1, *written > 0 ? static_cast<uint64_t>(*written) : 0);
        iostat_add_seek(stats, 1);
    }
    return error;
}

zr_errstack_t *zr_wrapper_file_parallel_get_length(iostat_t *, void *, void *,
                                                   zr_file_parallel_t *file, uint64_t *length) {
    return zr_file_parallel_get_length(file, length);
}

zr_errstack_t *zr_wrapper_file_parallel_flush(iostat_t *, void *, void *,
                                              zr_file_parallel_t *file) {
    return zr_file_parallel_flush(file);
}

zr_errstack_t *zr_wrapper_file_parallel_sync(iostat_t *, void *, void *, zr_file_parallel_t *file) {
    return zr_file_parallel_sync(file);
}

// Here n is the amount to cut off, not the new length: reducing by 8192 adds -8192 to the size
// change. With n at 0 a success still counts a seek but no size change operation.
zr_errstack_t *zr_wrapper_file_parallel_reduce(iostat_t *stats, void *, void *,
                                               zr_file_parallel_t *file, uint64_t n) {
    zr_errstack_t *error = zr_file_parallel_reduce(file, n);
    if (error == nullptr) {
        iostat_add_size_change(stats, 1, -static_cast<int64_t>(n));
        iostat_add_seek(stats, 1);
    }
    return error;
}

zr_errstack_t *zr_wrapper_file_parallel_allocate(iostat_t *stats, void *, void *,
                                                 zr_file_parallel_t *file, uint64_t new_size,
                                                 uint64_t old_size) {
    // Clamped because the sizes are unsigned: growing from 100 to 300 gives 200, while going from
    // 300 to 100 gives 0 and not a number wrapped around near 2^64.
    uint64_t added = new_size > old_size ? new_size - old_size : 0;
    zr_errstack_t *error = zr_file_parallel_allocate(file, added);
    // Booked whether or not the call succeeded, as extending an existing file and not as a new
    // allocation.
    iostat_add_alloc_existing(stats, 1, added);
    return error;
}

// The old size comes before the new one here, the reverse of zr_wrapper_file_parallel_allocate;
// swapped arguments would compile and give 0. Going from 300 to 100 releases 200, which is counted
// whatever the call returns.
zr_errstack_t *zr_wrapper_file_parallel_unallocate(iostat_t *stats, void *, void *,
                                                   zr_file_parallel_t *file, uint64_t old_size,
                                                   uint64_t new_size) {
    uint64_t released = old_size > new_size ? old_size - new_size : 0;
    zr_errstack_t *error = zr_file_parallel_unallocate(file, released);
    iostat_add_unalloc(stats, 1, released);
    return error;
}
