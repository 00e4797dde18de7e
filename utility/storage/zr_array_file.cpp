// Array files over the library's parallel files.
#include "utility/storage/zr_array_file.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_pathname.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

// The two sets differ only in their last flag; zr_array_file_open_file picks between them by the
// file's direct field.
constexpr uint32_t OPEN_FLAGS = FILE_READ_WRITE | FILE_BINARY | FILE_HINT_OTHER;    // 0x481
constexpr uint32_t OPEN_DIRECT_FLAGS = FILE_READ_WRITE | FILE_BINARY | FILE_DIRECT; // 0x881

// The guards are checked before the file pointer is read. The code does not count on
// ZR_ASSERT_FAIL stopping the program, so callers pair a false result with not_open() to leave
// with an error.
bool open_checked(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    if (file->file == nullptr) {
        ZR_ASSERT_FAIL("Array file not open.");
        return false;
    }
    return true;
}

zr_errstack_t *not_open() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Array file not open.");
}

// The length as writers inside the file read it while a growing write moves it: writes to
// different blocks of one file run at once (each caller holds only its own blocks).
uint64_t length_of(const zr_array_file_t *file) {
    // The acquire pairs with the release stores in set_sizes and grew_to.
    return __atomic_load_n(&file->length, __ATOMIC_ACQUIRE);
}

uint64_t allocated_of(const zr_array_file_t *file) {
    return __atomic_load_n(&file->allocated, __ATOMIC_ACQUIRE);
}

// Sets the length and the allocated length together, keeping the caller's count of unused
// allocated bytes equal to allocated - length; the allocation never ends below the length.
void set_sizes(zr_array_file_t *file, iostat_t *iostat, uint64_t length, uint64_t allocated) {
    if (allocated < length)
        allocated = length;
    // Both differences are taken before the stores below, because the old fields are the only
    // record of what was counted. With length 8192 and allocated 65536, growing the length to
    // 16384 moves the unused bytes from 57344 to 49152, so -8192 is added.
    int64_t before = static_cast<int64_t>(file->allocated - file->length);
    int64_t after = static_cast<int64_t>(allocated - length);
    iostat_add_unused_alloc(iostat, after - before);
    // The allocation is stored first, so on growth a thread that sees the new length also sees an
    // allocation that covers it.
    __atomic_store_n(&file->allocated, allocated, __ATOMIC_RELEASE);
    __atomic_store_n(&file->length, length, __ATOMIC_RELEASE);
}

// A grown length after a transfer: counted as a size change. Two transfers that grow the file
// at once both end here, so the length only ever moves up: the one that ends further wins,
// whichever stores last. Transfers end within the allocation (their range is checked first).
void grew_to(zr_array_file_t *file, iostat_t *iostat, uint64_t end) {
    uint64_t seen = length_of(file);
    while (end > seen) {
        // A failed exchange reloads seen, so the loop retries or ends once another transfer has
        // gone further. From length 8192, with transfers ending at 16384 and 24576, the smaller
        // one either counts 8192 before the larger adds 8192, or finds 24576 and counts nothing;
        // the total is 16384 both ways.
        if (__atomic_compare_exchange_n(&file->length, &seen, end, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            uint64_t allocated = allocated_of(file);
            iostat_add_size_change(iostat, 1, static_cast<int64_t>(end - seen));
            // Only growth inside the allocation uses up unused bytes, hence the clamping. With
            // seen 8192, end 24576 and allocated 16384, 8192 bytes are taken off rather than
            // 16384, which would push the count below zero.
            iostat_add_unused_alloc(iostat, -static_cast<int64_t>(std::min(end, allocated) -
                                                                  std::min(seen, allocated)));
            if (allocated < end)
                __atomic_store_n(&file->allocated, end, __ATOMIC_RELEASE);
            return;
        }
    }
}

// The flag works both ways. Nonzero on entry means the caller accepts a short read inside the
// file; on return it is 1 if one happened. Bytes past the length are filled with zeros and are not
// reported as short.
zr_errstack_t *read_at(zr_array_file_t *file, iostat_t *iostat, uint64_t offset, void *buffer,
                       uint32_t n, uint32_t *flag) {
    // Saved first, because the same word carries the answer back.
    uint32_t tolerated = *flag;
    *flag = 0;
    uint32_t got = 0;
    zr_errstack_t *error = zr_wrapper_file_parallel_read(iostat, nullptr, nullptr, file->file,
                                                         buffer, offset, n, &got);
    if (error != nullptr)
        return error;
    if (got < n) {
        // With length 20480, a read of 8192 bytes at 16384 that gets 4096 has reached the end, so
        // the rest is just zeros. If it gets only 2048 it stopped at 18432, inside the file, and
        // the flag is set.
        bool inside = offset + got < length_of(file);
        if (inside)
            *flag = 1;
        // On this path the flag stays 1 next to the error, and the tail of the buffer is not
        // zeroed. A tolerated short read goes on to the memset instead, so its caller must look at
        // the flag to tell missing data from real zeros.
        if (inside && tolerated == 0) {
            zr_errstack_t *short_read =
                zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #3DBF924F.");
            zr_errstack_add(short_read, "Short read.");
            return short_read;
        }
        memset(static_cast<uint8_t *>(buffer) + got, 0, n - got);
    }
    return nullptr;
}

// The length moves only after the write has succeeded, so a failed write leaves the length and the
// statistics as they were. A write that ends at or below the current length changes neither.
zr_errstack_t *write_at(zr_array_file_t *file, iostat_t *iostat, uint64_t offset, const void *data,
                        uint32_t n) {
    uint64_t written = 0;
    zr_errstack_t *error = zr_wrapper_file_parallel_write(iostat, nullptr, nullptr, file->file,
                                                          data, n, offset, &written);
    if (error == nullptr)
        grew_to(file, iostat, offset + n);
    return error;
}

uint64_t block_offset_of(const zr_array_file_t *file, uint64_t block) {
    return block * file->block_size;
}

// Asks the file package for more allocation: only a full disk is an error, since this platform
// refuses every request and the bookkeeping alone has effect.
zr_errstack_t *allocate_to(zr_array_file_t *file, iostat_t *iostat, uint64_t target) {
    // A dropped error makes this return null, and the callers then record the target as allocated.
    // It is destroyed here because nobody else will receive it.
    zr_errstack_t *error = zr_wrapper_file_parallel_allocate(iostat, nullptr, nullptr, file->file,
                                                             target, file->allocated);
    if (error != nullptr && zr_errstack_get_code(error) != 50007) {
        zr_errstack_destroy(error);
        error = nullptr;
    }
    return error;
}

} // namespace

// A failure is only asserted, not returned, and the chain reports the first problem alone. The
// size comparison applies to open files only, since closing resets the length but not the
// allocation.
void zr_array_file_check(const zr_array_file_t *file, uint32_t strength) {
    if (file == nullptr)
        ZR_ASSERT_FAIL("NULL.");
    else if (file->head_guard != ZR_ARRAY_FILE_HEAD)
        ZR_ASSERT_FAIL("MAG1");
    else if (file->tail_guard != ZR_ARRAY_FILE_TAIL)
        ZR_ASSERT_FAIL("MAG2");
    else if (strength == ZR_CHECK_FULL && file->file != nullptr && file->allocated < file->length)
        ZR_ASSERT_FAIL("Allocated length below length.");
}

// The mask keeps the remainder modulo 512, so block sizes must be multiples of 512: 4096 leaves 0
// and passes, while 1000 leaves 488 and is refused.
bool zr_array_file_direct_aligned(uint32_t block_size) {
    return (block_size & 0x1FF) == 0;
}

// Touches no file on disk. The zeroed memory leaves the file pointer null and both sizes 0, which
// is the closed state that zr_array_file_open_file expects.
zr_array_file_t *zr_array_file_new(const char *name, uint32_t block_size, uint32_t direct) {
    auto *file = static_cast<zr_array_file_t *>(zr_mem_alloc(sizeof(zr_array_file_t)));
    memset(static_cast<void *>(file), 0, sizeof *file);
    file->head_guard = ZR_ARRAY_FILE_HEAD;
    file->block_size = block_size;
    zr_rope_initialise(&file->name, name);
    file->direct = direct;
    file->tail_guard = ZR_ARRAY_FILE_TAIL;
    return file;
}

// With open equal to 0 the caller gets a closed handle to open later. If opening fails, the handle
// is destroyed and *out is set to null, so the caller has nothing to free.
zr_errstack_t *zr_array_file_create(const char *name, uint32_t block_size, uint32_t direct,
                                    uint32_t open, iostat_t *iostat, zr_array_file_t **out) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("NULL handle.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "NULL handle.");
    }
    *out = zr_array_file_new(name, block_size, direct);
    if (open == 0)
        return nullptr;
    zr_errstack_t *error = zr_array_file_open_file(*out, iostat);
    if (error != nullptr) {
        // The open error is passed first and the destroy error second. The destroy frees the
        // memory, so *out must be cleared afterwards or the caller would hold a dangling pointer.
        error = zr_errstack_keep_first(error, zr_array_file_destroy(*out, iostat, nullptr));
        *out = nullptr;
    }
    return error;
}

// Works on the disk alone and builds no handle. The block size is widened before multiplying, so
// 8192 * 1000000 gives 8192000000 bytes instead of wrapping at 32 bits. The absolute name is a
// temporary that must outlive the create call, and it is destroyed whether or not that call
// succeeds.
zr_errstack_t *zr_array_file_create_file(iostat_t *iostat, const char *name, uint32_t block_size,
                                         uint64_t block_count) {
    zr_rope_t *absolute = zr_pathname_make_absolute(name);
    zr_errstack_t *error =
        zr_wrapper_file_create_allocated(iostat, nullptr, nullptr, zr_rope_text(absolute),
                                         uint64_t(block_size) * block_count, ZR_FT_FILE, 0, 0);
    zr_rope_destroy(absolute);
    return error;
}

zr_errstack_t *zr_array_file_open(zr_array_file_t *file, iostat_t *iostat, uint32_t direct) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    // Must be set before the call below, which takes the flags and the alignment test from this
    // field. The choice stays in the handle even if the open fails.
    file->direct = direct;
    return zr_array_file_open_file(file, iostat);
}

// On success the handle owns an open file, both sizes are loaded from disk, and the unused
// allocation has been added to the caller's statistics; zr_array_file_close takes that amount off
// again.
zr_errstack_t *zr_array_file_open_file(zr_array_file_t *file, iostat_t *iostat) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    // Opening over a live pointer would lose the only reference to the file that is already open.
    if (file->file != nullptr) {
        ZR_ASSERT_FAIL("Already open.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Already open.");
    }
    if (file->direct != 0 && !zr_array_file_direct_aligned(file->block_size)) {
        ZR_ASSERT_FAIL("Direct IO unsupported.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Direct IO unsupported.");
    }
    const char *name = zr_rope_text(&file->name);
    zr_errstack_t *error =
        zr_wrapper_file_parallel_open(iostat, nullptr, nullptr, &file->file, name,
                                      file->direct != 0 ? OPEN_DIRECT_FLAGS : OPEN_FLAGS);
    if (error != nullptr)
        return error;
    uint64_t allocated = 0, size = 0;
    error = file_get_allocated_size(name, &allocated, &size);
    if (error != nullptr) {
        // The size query failed, so the file is closed again and the handle returns to the closed
        // state. A close error is destroyed so that the caller receives the query's error, which
        // came first.
        zr_errstack_t *closing =
            zr_wrapper_file_parallel_close(iostat, nullptr, nullptr, file->file);
        if (closing != nullptr)
            zr_errstack_destroy(closing);
        file->file = nullptr;
        return error;
    }
    file->length = size;
    // A sparse file can occupy less disk space than its size. Raising the allocation to the size
    // keeps allocated - length from wrapping, here and wherever the difference is taken later.
    file->allocated = allocated > size ? allocated : size;
    iostat_add_unused_alloc(iostat, static_cast<int64_t>(file->allocated - file->length));
    return nullptr;
}

// Syncs, gives the file package a chance to reconstruct, then closes. A failing step does not stop
// the later ones; the errors are combined in the order they occurred, and the handle ends up
// closed whatever the result.
zr_errstack_t *zr_array_file_close(zr_array_file_t *file, iostat_t *iostat, zr_log_t *log) {
    zr_array_file_check(file, ZR_CHECK_FULL);
    if (file->file == nullptr) {
        ZR_ASSERT_FAIL("Array file is not open.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Array file is not open.");
    }
    zr_errstack_t *error = zr_array_file_sync(file);
    uint32_t rebuilt = 0;
    zr_errstack_t *rebuilding = zr_array_file_reconstruct(file, nullptr, &rebuilt);
    if (rebuilding == nullptr) {
        if (rebuilt != 0 && log != nullptr)
            zr_log_write(log, ZR_LOG_WARNING, nullptr, nullptr, 0,
                         "Successfully reconstructed \"%s\".", zr_rope_text(&file->name));
        // Has to run before the length is reset below. With allocated 65536 and length 49152 it
        // takes back the 16384 unused bytes; after the reset it would take back the whole
        // allocation.
        iostat_add_unused_alloc(iostat, -static_cast<int64_t>(file->allocated - file->length));
    }
    error = zr_errstack_keep_first(error, rebuilding);
    // The reconstruction may have closed the old file and failed to open it again, which can leave
    // nothing to close here.
    if (file->file != nullptr)
        error = zr_errstack_keep_first(
            error, zr_wrapper_file_parallel_close(iostat, nullptr, log, file->file));
    // Cleared even after a failed close, so that zr_array_file_destroy does not close the same
    // file a second time.
    file->file = nullptr;
    file->length = 0;
    return error;
}

// Closes the file first if it is still open. The memory is released even when that close fails, so
// the handle must not be used again whatever is returned.
zr_errstack_t *zr_array_file_destroy(zr_array_file_t *file, iostat_t *iostat, zr_log_t *log) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    zr_errstack_t *error = file->file != nullptr ? zr_array_file_close(file, iostat, log) : nullptr;
    zr_rope_finalise(&file->name);
    // The guards are overwritten before the free so that a stale handle still showing these bytes
    // fails zr_array_file_check.
    file->head_guard = ZR_ARRAY_FILE_HEAD_DEAD;
    file->tail_guard = ZR_ARRAY_FILE_TAIL_DEAD;
    zr_mem_free(file);
    return error;
}

// When nothing was reconstructed the open file is kept as it is. Otherwise it is closed and opened
// again by name, so file->file may be a different pointer afterwards. The recorded length and
// allocation are not reloaded.
zr_errstack_t *zr_array_file_reconstruct(zr_array_file_t *file, iostat_t *iostat,
                                         uint32_t *reconstructed) {
    *reconstructed = 0;
    if (!open_checked(file))
        return not_open();
    zr_errstack_t *error = zr_file_parallel_reconstruct(file->file, reconstructed);
    if (error != nullptr || *reconstructed == 0)
        return error;
    zr_errstack_t *closing = zr_wrapper_file_parallel_close(iostat, nullptr, nullptr, file->file);
    if (closing != nullptr)
        zr_errstack_destroy(closing);
    // Cleared before the reopen so that the pointer just closed is not left behind if the open
    // fails.
    file->file = nullptr;
    return zr_wrapper_file_parallel_open(iostat, nullptr, nullptr, &file->file,
                                         zr_rope_text(&file->name), OPEN_FLAGS);
}

zr_errstack_t *zr_array_file_flush(zr_array_file_t *file) {
    if (!open_checked(file))
        return not_open();
    return zr_wrapper_file_parallel_flush(nullptr, nullptr, nullptr, file->file);
}

zr_errstack_t *zr_array_file_sync(zr_array_file_t *file) {
    if (!open_checked(file))
        return not_open();
    zr_errstack_t *error = zr_wrapper_file_parallel_flush(nullptr, nullptr, nullptr, file->file);
    // The sync is attempted even if the flush failed. It follows the flush so that it also covers
    // what the flush has just passed on.
    return zr_errstack_keep_first(
        error, zr_wrapper_file_parallel_sync(nullptr, nullptr, nullptr, file->file));
}

bool zr_array_file_is_open(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return file->file != nullptr;
}

uint32_t zr_array_file_get_block_size(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return file->block_size;
}

// A refused change leaves the old size in place. Block numbers turn into byte offsets through this
// value, so block 3 moves from byte 24576 to 12288 when the size goes from 8192 to 4096; the
// length and allocation stay in bytes and are not converted.
void zr_array_file_set_block_size(zr_array_file_t *file, uint32_t block_size) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    if (file->direct != 0 && !zr_array_file_direct_aligned(block_size)) {
        ZR_ASSERT_FAIL("Direct IO unsupported.");
        return;
    }
    file->block_size = block_size;
}

// Builds a new rope from the text, which the caller has to destroy; the handle's own name is not
// handed out.
zr_rope_t *zr_array_file_get_name(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return zr_rope_create(zr_rope_text(&file->name));
}

uint64_t zr_array_file_get_length(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return length_of(file);
}

// Rounds down, so a trailing partial block is not counted: 20480 bytes in blocks of 8192 give 2.
// zr_array_file_refresh_length is the way to learn whether such a remainder exists.
uint64_t zr_array_file_get_block_count(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return length_of(file) / file->block_size;
}

uint64_t zr_array_file_get_allocated_block_count(const zr_array_file_t *file) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return allocated_of(file) / file->block_size;
}

// Needs only the name, so it also works on a closed handle.
zr_errstack_t *zr_array_file_exists(const zr_array_file_t *file, iostat_t *iostat,
                                    uint32_t *exists) {
    zr_array_file_check(file, ZR_CHECK_GUARDS);
    return zr_wrapper_file_exists(iostat, nullptr, nullptr, zr_rope_text(&file->name), exists);
}

// A buffer length of 0 selects whole blocks, and the block offset then appears only in the
// message; otherwise the range is buffer_length bytes from the offset, and the block count is only
// reported. The limit is the allocation, not the length, because writes may extend the file up to
// there. Violations are asserted, not returned.
void zr_array_file_check_range(const zr_array_file_t *file, uint64_t block_start,
                               uint64_t block_offset, uint64_t block_count,
                               uint32_t buffer_length) {
    uint64_t b = file->block_size;
    uint64_t allocated = allocated_of(file);
    uint64_t allowed = allocated / b;
    uint64_t start = block_start * b, bytes;
    if (buffer_length == 0) {
        // Dividing avoids a product that could itself overflow. With blocks of 8192 the limit is
        // 524287 blocks; one more would make 4 GiB, which no longer fits the 32-bit transfer size.
        if (block_count > UINT32_MAX / b) {
            ZR_ASSERT_FAIL("IO too long.\nblock_start: %" PRIu64 "\nblock_offset: %" PRIu64
                           "\nblock_count: %" PRIu64 "\nbuffer_length: %u\nblock_size: %u\n"
                           "blocks_allowed: %" PRIu64 "\n",
                           block_start, block_offset, block_count, buffer_length, file->block_size,
                           allowed);
            return;
        }
        bytes = block_count * b;
    } else {
        start += block_offset;
        bytes = buffer_length;
    }
    // The second test catches a sum that wrapped around 64 bits. With blocks of 8192 and 65536
    // bytes allocated, block 7 ends exactly at 65536 and is allowed, while block 8 would end at
    // 73728 and asserts.
    if (start + bytes > allocated || start + bytes < start)
        ZR_ASSERT_FAIL("IO out of bounds.\nblock_start: %" PRIu64 "\nblock_offset: %" PRIu64
                       "\nblock_count: %" PRIu64 "\nbuffer_length: %u\nblock_size: %u\n"
                       "blocks allowed: %" PRIu64 "\n",
                       block_start, block_offset, block_count, buffer_length, file->block_size,
                       allowed);
}

zr_errstack_t *zr_array_file_read(zr_array_file_t *file, iostat_t *iostat, uint64_t block_start,
                                  uint64_t block_count, uint32_t *flag, void *buffer) {
    if (!open_checked(file))
        return not_open();
    // The transfer size is cast to 32 bits below, so a larger request is turned away before it
    // could be cut to a wrong size.
    if (block_count * file->block_size > UINT32_MAX) {
        ZR_ASSERT_FAIL("Read too large.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Read too large.");
    }
    zr_array_file_check_range(file, block_start, 0, block_count, 0);
    return read_at(file, iostat, block_offset_of(file, block_start), buffer,
                   static_cast<uint32_t>(block_count * file->block_size), flag);
}

// Fills separate buffers from one consecutive run of blocks, with one read per entry.
zr_errstack_t *zr_array_file_read_vector(zr_array_file_t *file, iostat_t *iostat,
                                         uint64_t block_start, const zr_array_file_io_t *vector,
                                         uint32_t count, uint32_t *flag) {
    if (!open_checked(file))
        return not_open();
    // read_at overwrites the flag, so the caller's tolerance is kept here and put back before each
    // entry.
    uint32_t tolerated = *flag;
    uint64_t block = block_start;
    for (uint32_t i = 0; i < count; ++i) {
        *flag = tolerated;
        zr_array_file_check_range(file, block, 0, vector[i].blocks, 0);
        zr_errstack_t *error = read_at(file, iostat, block_offset_of(file, block), vector[i].buffer,
                                       vector[i].blocks * file->block_size, flag);
        // Stops at the first short entry even if short reads are tolerated. The flag is then still
        // set, and the buffers after that entry are left untouched.
        if (error != nullptr || *flag != 0)
            return error;
        block += vector[i].blocks;
    }
    return nullptr;
}

zr_errstack_t *zr_array_file_read_partial(zr_array_file_t *file, iostat_t *iostat,
                                          uint64_t block_start, uint32_t block_offset,
                                          uint32_t *flag, void *buffer, uint32_t buffer_length) {
    if (!open_checked(file))
        return not_open();
    zr_array_file_check_range(file, block_start, block_offset, 0, buffer_length);
    // The offset is in bytes from the start of the block: block 2 with offset 96 and blocks of
    // 8192 reads at 16480. The range may run over into following blocks.
    return read_at(file, iostat, block_offset_of(file, block_start) + block_offset, buffer,
                   buffer_length, flag);
}

// The start may lie past the current length, as long as the whole range lies inside the
// allocation. On success the length moves to the end of the write if that is further.
zr_errstack_t *zr_array_file_write(zr_array_file_t *file, iostat_t *iostat, uint64_t block_start,
                                   uint64_t block_count, const void *buffer) {
    if (!open_checked(file))
        return not_open();
    if (block_count * file->block_size > UINT32_MAX) {
        ZR_ASSERT_FAIL("Write too large.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Write too large.");
    }
    zr_array_file_check_range(file, block_start, 0, block_count, 0);
    return write_at(file, iostat, block_offset_of(file, block_start), buffer,
                    static_cast<uint32_t>(block_count * file->block_size));
}

zr_errstack_t *zr_array_file_write_vector(zr_array_file_t *file, iostat_t *iostat,
                                          uint64_t block_start, const zr_array_file_io_t *vector,
                                          uint32_t count) {
    if (!open_checked(file))
        return not_open();
    uint64_t block = block_start;
    for (uint32_t i = 0; i < count; ++i) {
        zr_array_file_check_range(file, block, 0, vector[i].blocks, 0);
        // Each entry is a write of its own. If a later one fails, the earlier ones stay on disk
        // and the length already covers them.
        zr_errstack_t *error = write_at(file, iostat, block_offset_of(file, block),
                                        vector[i].buffer, vector[i].blocks * file->block_size);
        if (error != nullptr)
            return error;
        block += vector[i].blocks;
    }
    return nullptr;
}

zr_errstack_t *zr_array_file_write_partial(zr_array_file_t *file, iostat_t *iostat,
                                           uint64_t block_start, uint32_t block_offset,
                                           const void *buffer, uint32_t buffer_length) {
    if (!open_checked(file))
        return not_open();
    zr_array_file_check_range(file, block_start, block_offset, 0, buffer_length);
    // May leave the length in the middle of a block: writing 100 bytes at the start of an empty
    // file gives length 100 and a whole-block count of 0.
    return write_at(file, iostat, block_offset_of(file, block_start) + block_offset, buffer,
                    buffer_length);
}

zr_errstack_t *zr_array_file_zero(zr_array_file_t *file, iostat_t *iostat, uint64_t block_start,
                                  uint64_t block_count, uint32_t extend) {
    if (!open_checked(file))
        return not_open();
    uint64_t end = (block_start + block_count) * file->block_size;
    // Unlike zr_array_file_check_range, which only asserts, this also returns an error before
    // anything is zeroed.
    if (end > file->allocated) {
        ZR_ASSERT_FAIL(
            "IO out of bounds.\nblock_start: %" PRIu64 "\nblock_offset: 0\nblock_count: %" PRIu64
            "\nbuffer_length: 0\nblock_size: %u\nblocks allowed: %" PRIu64 "\n",
            block_start, block_count, file->block_size, file->allocated / file->block_size);
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "IO out of bounds.");
    }
    int64_t written = 0;
    uint64_t length = 0;
    zr_errstack_t *error = zr_wrapper_file_parallel_zero_range(
        iostat, nullptr, nullptr, file->file, block_offset_of(file, block_start),
        block_count * file->block_size, extend != 0 ? 1 : 0, &written, &length);
    // The wrapper reports the resulting length, and grew_to ignores a value that is not above the
    // recorded one, so zeroing inside the file changes no sizes.
    if (error == nullptr)
        grew_to(file, iostat, length);
    return error;
}

// The delta counts from the allocated blocks, not from the length. With 10 blocks allocated and 6
// in use, +4 gives 14, -2 gives 8 and keeps the data, and -7 gives 3 and cuts 3 blocks off the
// file. With allocate 0 the first two change only the bookkeeping, but the cut is made regardless.
zr_errstack_t *zr_array_file_change_allocation(zr_array_file_t *file, iostat_t *iostat,
                                               int64_t block_delta, uint32_t allocate) {
    if (!open_checked(file))
        return not_open();
    if (block_delta == 0)
        return nullptr;
    uint64_t b = file->block_size;
    uint64_t blocks = file->allocated / b;
    uint64_t wanted;
    // Shrinking by more than there is stops at 0: 10 blocks with a delta of -12 give 0 instead of
    // wrapping.
    if (block_delta < 0)
        wanted = uint64_t(-block_delta) >= blocks ? 0 : blocks - uint64_t(-block_delta);
    else
        wanted = blocks + uint64_t(block_delta);
    // The first test protects the multiplication below; the second catches an addition that
    // wrapped.
    if (wanted > UINT64_MAX / b || (block_delta > 0 && wanted < blocks)) {
        ZR_ASSERT_FAIL("Block delta too large.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Block delta too large.");
    }
    uint64_t target = wanted * b;
    uint64_t length = file->length;
    if (target > file->allocated) {
        if (allocate != 0)
            if (zr_errstack_t *error = allocate_to(file, iostat, target))
                return error;
    } else if (target < length) {
        // The reduce call takes the number of bytes to cut, not the new length.
        zr_errstack_t *error =
            zr_wrapper_file_parallel_reduce(iostat, nullptr, nullptr, file->file, length - target);
        if (error != nullptr)
            return error;
        length = target;
    } else if (target < file->allocated && allocate != 0) {
        zr_errstack_t *error = zr_wrapper_file_parallel_unallocate(
            iostat, nullptr, nullptr, file->file, file->allocated, target);
        if (error != nullptr)
            return error;
    }
    // Reached only when the file operations succeeded or none was needed, so an early error return
    // leaves the recorded sizes unchanged.
    set_sizes(file, iostat, length, target);
    return nullptr;
}

// Takes an absolute block count, where zr_array_file_change_allocation takes a difference, and
// does not cut data.
zr_errstack_t *zr_array_file_set_allocation(zr_array_file_t *file, iostat_t *iostat,
                                            uint64_t block_count) {
    if (!open_checked(file))
        return not_open();
    uint64_t target = block_count * file->block_size;
    // With length 20480 and blocks of 8192, asking for 2 blocks would give 16384, so the target is
    // raised to 20480. The allocation can therefore end inside a block.
    if (target < file->length)
        target = file->length;
    if (target > file->allocated) {
        if (zr_errstack_t *error = allocate_to(file, iostat, target))
            return error;
    } else if (target < file->allocated) {
        zr_errstack_t *error = zr_wrapper_file_parallel_unallocate(
            iostat, nullptr, nullptr, file->file, file->allocated, target);
        if (error != nullptr)
            return error;
    }
    set_sizes(file, iostat, file->length, target);
    return nullptr;
}

zr_errstack_t *zr_array_file_truncate(zr_array_file_t *file, iostat_t *iostat,
                                      uint64_t block_count) {
    if (!open_checked(file))
        return not_open();
    uint64_t target = block_count * file->block_size;
    // This function does not grow a file. With blocks of 8192 and length 20480 there are 2 whole
    // blocks, so a count of 3 changes nothing, while a count of 2 goes on and cuts 4096 bytes.
    if (file->length / file->block_size < block_count)
        return nullptr;
    if (file->length > target) {
        zr_errstack_t *error = zr_wrapper_file_parallel_reduce(iostat, nullptr, nullptr, file->file,
                                                               file->length - target);
        if (error != nullptr)
            return error;
    }
    // The recorded allocation drops to the new length as well, even when the length already
    // matched and nothing was cut, so no unused bytes remain counted.
    set_sizes(file, iostat, target, target);
    return nullptr;
}

// Replaces the recorded length with the one the open file reports and tells whether it ends on a
// block boundary. The two outputs are written only on success.
zr_errstack_t *zr_array_file_refresh_length(zr_array_file_t *file, uint64_t *block_count,
                                            uint32_t *complete) {
    if (block_count == nullptr)
        ZR_ASSERT_FAIL("Passed NULL count pointer.");
    if (complete == nullptr)
        ZR_ASSERT_FAIL("Passed NULL complete pointer.");
    if (!open_checked(file) || block_count == nullptr || complete == nullptr)
        return not_open();
    uint64_t length = 0;
    zr_errstack_t *error =
        zr_wrapper_file_parallel_get_length(nullptr, nullptr, nullptr, file->file, &length);
    if (error != nullptr)
        return error;
    // No statistics record here: the unused bytes move with the caller's next size change.
    set_sizes(file, nullptr, length, file->allocated);
    *block_count = length / file->block_size;
    *complete = length % file->block_size == 0 ? 1 : 0;
    return nullptr;
}

zr_errstack_t *zr_array_file_trim_partial_block(zr_array_file_t *file, iostat_t *iostat,
                                                uint32_t *trimmed, uint64_t *bytes_cut) {
    *trimmed = 0;
    *bytes_cut = 0;
    uint64_t blocks = 0;
    uint32_t complete = 0;
    zr_errstack_t *error = zr_array_file_refresh_length(file, &blocks, &complete);
    // An error or a file that already ends on a block boundary leaves both outputs at the 0 set
    // above.
    if (error != nullptr || complete != 0)
        return error;
    // The length was refreshed just above and is known not to be a whole number of blocks, so the
    // cut is at least 1 byte. For 20480 bytes in blocks of 8192 it is 4096, leaving 2 blocks.
    uint64_t cut = file->length % file->block_size;
    error = zr_wrapper_file_parallel_reduce(iostat, nullptr, nullptr, file->file, cut);
    if (error != nullptr)
        return error;
    // The allocation is passed on unchanged, so the bytes cut from the length are now counted as
    // unused.
    set_sizes(file, iostat, blocks * file->block_size, file->allocated);
    *trimmed = 1;
    *bytes_cut = cut;
    return nullptr;
}

// Scans downwards from start_block, or from the last block if that is lower, and returns the first
// block holding a nonzero byte. *block stays ZR_ARRAY_FILE_NO_BLOCK if the file is empty, if all
// scanned blocks are zero, or if that value was passed as the start.
zr_errstack_t *zr_array_file_find_last_used_block(zr_array_file_t *file, iostat_t *iostat,
                                                  uint64_t start_block, uint64_t *block) {
    *block = ZR_ARRAY_FILE_NO_BLOCK;
    if (!open_checked(file))
        return not_open();
    if (start_block == ZR_ARRAY_FILE_NO_BLOCK)
        return nullptr;
    uint32_t b = file->block_size;
    // The file may be open for direct IO, which needs an aligned buffer as well as an aligned
    // size.
    auto *bytes = static_cast<uint8_t *>(zr_mem_aligned_alloc(b, 512));
    zr_errstack_t *error = nullptr;
    // Past the end there is nothing but zeros.
    uint64_t last = (file->length + b - 1) / b;
    // The count above is rounded up, so 20480 bytes in blocks of 8192 give 3 and the partial block
    // is scanned too. A count of 0 must leave here, since last - 1 would wrap.
    if (last == 0) {
        zr_mem_aligned_free(bytes);
        return nullptr;
    }
    // k starts one past the first block to read and is decremented within the test, so block 0 is
    // still visited and the unsigned counter cannot wrap inside the body. With last 3 and
    // start_block 10 the body sees 2, 1 and 0.
    for (uint64_t k = (start_block < last - 1 ? start_block : last - 1) + 1; k-- > 0;) {
        // With 0 a short read inside the file is an error, so missing data is not mistaken for an
        // empty block. Bytes past the end arrive as zeros and do not make a partial block look
        // used.
        uint32_t flag = 0;
        error = read_at(file, iostat, k * b, bytes, b, &flag);
        // Leaves by break rather than return so that the buffer is freed below.
        if (error != nullptr)
            break;
        if (!zr_block_memory_is_filled(bytes, b, 0)) {
            *block = k;
            break;
        }
    }
    zr_mem_aligned_free(bytes);
    return error;
}
