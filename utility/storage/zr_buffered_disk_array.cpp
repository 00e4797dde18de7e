// Buffered disk arrays.
#include "utility/storage/zr_buffered_disk_array.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include <cstring>

namespace {

// Moves blocks between callers and a disk array, either straight from the caller's memory or
// through an aligned staging buffer; in_place makes that choice. A staged write takes in the bytes
// remembered from each file's last unit, adds padding if asked, writes, and then remembers the new
// last units. Reads that ask for read-ahead are served first from one retained buffer, which
// successful writes keep current and failed writes discard. The mutex covers the fix-up records
// and that buffer, so writes take it, and reads take it when they use the cache. A pad sequence
// has to be set before the first padded write.
constexpr uint32_t MEMORY_ALIGNMENT = 4096;

// The index is the file number, because create appends one record per file in file order.
zr_buffered_disk_array_fixup_t *fixup_of(zr_buffered_disk_array_t *record, uint32_t file) {
    return static_cast<zr_buffered_disk_array_fixup_t *>(zr_array_get(record->fixups, file));
}

// Only the low eight bits are judged: with 2 allowed, 0x102 passes and 3 fails. Higher bits go
// through unexamined.
bool flags_valid(uint32_t flags, uint32_t allowed) {
    uint32_t low = flags & 0xFF;
    if (low == 0 || low == allowed)
        return true;
    ZR_ASSERT_FAIL("Invalid flags value (%d).", static_cast<int>(flags));
    return false;
}

// Remembers, for each file, the bytes from the start of its last alignment unit to the end of what
// was written. Runs under the mutex after a successful write, while the buffer still exists.
void save_fixups(zr_buffered_disk_array_t *record, zr_disk_array_buffer_t *buffer) {
    uint32_t d = record->fixup_alignment;
    if (d == 0)
        return;
    for (uint32_t file = 0; file < record->file_count; ++file) {
        uint64_t offset = 0;
        uint32_t length = 0;
        uint8_t *memory = zr_disk_array_buffer_get_region(buffer, file, &offset, &length);
        if (length == 0)
            continue;
        // Start of the unit that holds the last written byte. With d 4096, offset 8192 and length
        // 6144, the last byte is 14335 and the unit starts at 12288. Taking the last byte rather
        // than the end makes a region that ends on a boundary keep its whole final unit instead of
        // an empty one.
        uint64_t unit = (offset + length - 1) / d * d;
        // The region starts inside its last unit, so memory lacks the unit's first bytes and unit
        // - offset would wrap below. The earlier record stays in place.
        if (unit < offset)
            continue;
        // In the example above this is 14336 - 12288 = 2048 bytes.
        uint64_t kept = offset + length - unit;
        // The rounding keeps this between 1 and d; the test protects f->buffer, which was
        // allocated with exactly d bytes.
        if (kept > d) {
            ZR_ASSERT_FAIL("Must not copy more data than the fixup alignment size.");
            continue;
        }
        zr_buffered_disk_array_fixup_t *f = fixup_of(record, file);
        f->offset = unit;
        f->length = static_cast<uint32_t>(kept);
        memcpy(f->buffer, memory + (unit - offset), kept);
    }
}

// Copies the written blocks over their cached copies, so that a later read-ahead hit returns the
// new data. Blocks the cache does not hold are passed over. The caller holds the mutex.
void update_cache(zr_buffered_disk_array_t *record, zr_disk_array_buffer_t *written) {
    if (record->read_ahead == nullptr)
        return;
    uint64_t first = 0;
    uint32_t count = 0;
    zr_disk_array_buffer_get_range(written, &first, &count);
    uint32_t b = zr_disk_array_get_block_size(record->array);
    for (uint64_t block = first; block < first + count; ++block)
        if (zr_disk_array_buffer_contains(record->read_ahead, block) != 0)
            memcpy(zr_disk_array_buffer_block_address(record->read_ahead, block),
                   zr_disk_array_buffer_block_address(written, block), b);
}

// Clearing the pointer makes a second call do nothing and sends the next cached read to the disk.
// While the record is shared, the caller must hold the mutex.
void drop_read_ahead(zr_buffered_disk_array_t *record) {
    if (record->read_ahead != nullptr)
        zr_disk_array_buffer_destroy(record->read_ahead);
    record->read_ahead = nullptr;
}

// The write of a buffer already filled with the blocks.
zr_errstack_t *write_buffer(zr_buffered_disk_array_t *record, iostat_t *iostat, uint32_t flags,
                            zr_disk_array_buffer_t *buffer) {
    bool pad = (flags & ZR_BUFFERED_DISK_ARRAY_PAD) != 0;
    if (pad && record->pad == nullptr)
        ZR_ASSERT_FAIL("If padding, pad sequence must be non-NULL.");
    // Held from the fill to the saving of the new records; otherwise another write could replace
    // the remembered bytes between their use here and their update.
    zr_mutex_lock(record->mutex);
    for (uint32_t file = 0; file < record->file_count; ++file) {
        // A file with nothing remembered yet still has offset UINT64_MAX and length 0 from create.
        zr_buffered_disk_array_fixup_t *f = fixup_of(record, file);
        zr_disk_array_buffer_fill_padding(buffer, file, f->offset, f->buffer, f->length,
                                          pad ? record->pad : nullptr,
                                          pad ? record->pad_length : 0);
    }
    if (pad)
        zr_disk_array_clip_buffer(record->array, buffer);
    zr_errstack_t *error = zr_disk_array_write_buffer(record->array, iostat, buffer);
    // After a failure the fix-up records keep the state of the last write that succeeded, since
    // save_fixups is skipped.
    if (error != nullptr) {
        drop_read_ahead(record); // no stale blocks are served
    } else {
        save_fixups(record, buffer);
        update_cache(record, buffer);
    }
    zr_mutex_unlock(record->mutex);
    return error;
}

// Blocks that are whole alignment units need no fix-up bytes and no padding: each transfer of
// them starts and ends on a unit boundary, and can use the caller's memory unless the files are
// opened for direct I/O and that memory is not aligned for it.
// A read needs no fix-up bytes at all: only direct I/O asks for whole units in aligned memory.
bool in_place(const zr_buffered_disk_array_t *record, const zr_array_file_io_t *vector,
              uint32_t count, bool reading) {
    const uint32_t d = record->fixup_alignment;
    if (reading && record->array->direct == 0)
        return true;
    // The test for zero comes first because d is the divisor. With d 4096, blocks of 131072 bytes
    // qualify, while blocks of 6144 leave a remainder of 2048 and must be staged.
    if (d != 0 && zr_disk_array_get_block_size(record->array) % d != 0)
        return false;
    if (record->array->direct == 0)
        return true;
    // One misaligned element is enough to send the whole vector through the staging buffer.
    for (uint32_t i = 0; i < count; ++i)
        if (reinterpret_cast<uintptr_t>(vector[i].buffer) % MEMORY_ALIGNMENT != 0)
            return false;
    return true;
}

// The write of whole units from the caller's memory, without a staging copy.
zr_errstack_t *write_direct(zr_buffered_disk_array_t *record, iostat_t *iostat, uint32_t flags,
                            uint64_t first, const zr_array_file_io_t *vector, uint32_t count) {
    // No padding is added on this path; a missing sequence is reported here just as it is in
    // write_buffer.
    if ((flags & ZR_BUFFERED_DISK_ARRAY_PAD) != 0 && record->pad == nullptr)
        ZR_ASSERT_FAIL("If padding, pad sequence must be non-NULL.");
    zr_mutex_lock(record->mutex);
    zr_errstack_t *error = zr_disk_array_write_vector(record->array, iostat, first, vector, count);
    if (error != nullptr) {
        drop_read_ahead(record); // no stale blocks are served
    } else if (record->read_ahead != nullptr) {
        const uint32_t b = zr_disk_array_get_block_size(record->array);
        // The block number runs on across the elements while k restarts in each. With first 10 and
        // elements of 2 and 3 blocks, block 12 comes from the start of the second element.
        uint64_t block = first;
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t k = 0; k < vector[i].blocks; ++k, ++block)
                if (zr_disk_array_buffer_contains(record->read_ahead, block) != 0)
                    memcpy(zr_disk_array_buffer_block_address(record->read_ahead, block),
                           static_cast<const uint8_t *>(vector[i].buffer) + uint64_t(k) * b, b);
    }
    zr_mutex_unlock(record->mutex);
    return error;
}

} // namespace

// The tests are chained, so the guards are read only from a non-null record and the first failure
// ends the check. Strengths above the guard check also go down into the disk array and the fix-up
// array.
void zr_buffered_disk_array_check(zr_buffered_disk_array_t *record, uint32_t strength) {
    if (record == nullptr)
        ZR_ASSERT_FAIL("Buffered disk array is NULL.");
    else if (record->head_guard != ZR_BUFFERED_DISK_ARRAY_HEAD)
        ZR_ASSERT_FAIL("Buffered disk array MAG1.");
    else if (record->tail_guard != ZR_BUFFERED_DISK_ARRAY_TAIL)
        ZR_ASSERT_FAIL("Buffered disk array MAG2.");
    else if (strength != ZR_CHECK_GUARDS) {
        zr_disk_array_check(record->array, strength);
        zr_array_check(record->fixups, strength);
    }
}

// The mutex comes first because it is the one step that can return an error, so a failure leaves
// nothing else to undo and *out stays null. The record keeps the disk array's pointer, so the
// array must outlive it.
zr_errstack_t *zr_buffered_disk_array_create(zr_log_t *log, zr_disk_array_t *array,
                                             uint32_t read_ahead_blocks, uint32_t fixup_alignment,
                                             zr_buffered_disk_array_t **out) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    zr_errstack_t *error =
        zr_wrapper_mutex_create_format(nullptr, log, &mutex, "Buffered disk array mutex (%s).",
                                       zr_rope_text(zr_disk_array_get_name(array)));
    if (error != nullptr)
        return error;
    auto *record =
        static_cast<zr_buffered_disk_array_t *>(zr_mem_alloc(sizeof(zr_buffered_disk_array_t)));
    // Zeroing leaves the cache and the pad sequence unset and the pad length 0.
    memset(static_cast<void *>(record), 0, sizeof *record);
    record->head_guard = ZR_BUFFERED_DISK_ARRAY_HEAD;
    record->tail_guard = ZR_BUFFERED_DISK_ARRAY_TAIL;
    record->fixup_alignment = fixup_alignment;
    record->mutex = mutex;
    record->array = array;
    record->read_ahead_blocks = read_ahead_blocks;
    record->file_count = zr_disk_array_get_file_count(array);
    record->fixups = zr_array_create(sizeof(zr_buffered_disk_array_fixup_t));
    for (uint32_t file = 0; file < record->file_count; ++file) {
        // UINT64_MAX with length 0 stands for no remembered unit. With no alignment the buffer
        // stays null, which save_fixups allows for by returning early.
        zr_buffered_disk_array_fixup_t f{UINT64_MAX, 0, nullptr};
        if (fixup_alignment != 0)
            f.buffer = static_cast<uint8_t *>(zr_mem_alloc(fixup_alignment));
        zr_array_append(record->fixups, &f);
    }
    *out = record;
    if ((error == nullptr) == (*out == nullptr))
        ZR_ASSERT_FAIL("Either an error stack or a buffered disk array must be returned.");
    return nullptr;
}

// No other thread may still be using the record, as the mutex goes first. The fix-up buffers are
// freed before the array that holds their pointers, and the disk array is left to its owner.
void zr_buffered_disk_array_destroy(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    zr_mutex_destroy(record->mutex);
    drop_read_ahead(record);
    for (uint32_t file = 0; file < record->file_count; ++file)
        zr_mem_free(fixup_of(record, file)->buffer);
    zr_array_destroy(record->fixups);
    record->head_guard = ZR_BUFFERED_DISK_ARRAY_HEAD_DEAD;
    record->tail_guard = ZR_BUFFERED_DISK_ARRAY_TAIL_DEAD;
    zr_mem_free(record);
}

void zr_buffered_disk_array_set_pad_sequence(zr_buffered_disk_array_t *record,
                                             const uint8_t *sequence, uint32_t length) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    if (sequence == nullptr) {
        ZR_ASSERT_FAIL("Padding sequence must not be NULL.");
        return;
    }
    if (length == 0) {
        ZR_ASSERT_FAIL("Sequence length must not be zero.");
        return;
    }
    // The pointer is kept, not the bytes, so the sequence must stay valid for as long as padded
    // writes are made.
    record->pad = sequence;
    record->pad_length = length;
}

// Copies the leading blocks that the cache holds, then fetches what remains in one read: straight
// into the destination, through a temporary buffer, or through a new read-ahead buffer that
// replaces the old one.
zr_errstack_t *zr_buffered_disk_array_read(zr_buffered_disk_array_t *record, iostat_t *iostat,
                                           uint32_t flags, uint64_t first, uint32_t count,
                                           uint32_t *flag, void *destination) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    if (!flags_valid(flags, ZR_BUFFERED_DISK_ARRAY_READ_AHEAD))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid flags value (%d).",
                                  static_cast<int>(flags));
    bool cached = (flags & 0xFF) == ZR_BUFFERED_DISK_ARRAY_READ_AHEAD;
    uint32_t b = zr_disk_array_get_block_size(record->array);
    auto *out = static_cast<uint8_t *>(destination);
    // An uncached read touches neither the cache nor the fix-up records, so it needs no lock.
    if (cached)
        zr_mutex_lock(record->mutex);
    // Stops at the first block that is not cached. With first 100, count 4 and blocks 96 to 101
    // cached, two blocks are copied, and first 102 with count 2 is left for the disk.
    while (cached && count > 0 && record->read_ahead != nullptr &&
           zr_disk_array_buffer_contains(record->read_ahead, first) != 0) {
        memcpy(out, zr_disk_array_buffer_block_address(record->read_ahead, first), b);
        out += b;
        ++first;
        --count;
    }
    zr_errstack_t *error = nullptr;
    // The count is what remains after the cache hits. A read-ahead of 8 blocks with 2 remaining
    // fetches 8 and keeps them; with 10 remaining the read bypasses the cache and leaves it as it
    // is.
    const bool keep =
        cached && record->read_ahead_blocks != 0 && record->read_ahead_blocks >= count;
    // Built after the loop because the alignment test must see the advanced output address, not
    // the original one.
    const zr_array_file_io_t whole{out, count};
    if (count == 0) {
        *flag = 0;
    } else if (!keep && in_place(record, &whole, 1, true)) {
        error = zr_disk_array_read_blocks(record->array, iostat, first, count, flag, out);
    } else {
        zr_disk_array_buffer_t *buffer = zr_disk_array_buffer_create_for_read(
            record->array, first, keep ? record->read_ahead_blocks : count, MEMORY_ALIGNMENT,
            record->fixup_alignment);
        // From here the record owns the buffer, so the cleanup below frees it only when it was not
        // kept or the read failed.
        if (keep) {
            drop_read_ahead(record);
            record->read_ahead = buffer;
        }
        error = zr_disk_array_read_buffer(record->array, iostat, buffer, flag);
        for (uint32_t k = 0; k < count; ++k)
            memcpy(out + uint64_t(k) * b, zr_disk_array_buffer_block_address(buffer, first + k), b);
        if (!keep)
            zr_disk_array_buffer_destroy(buffer);
        else if (error != nullptr)
            drop_read_ahead(record); // what it holds may be incomplete
    }
    if (cached)
        zr_mutex_unlock(record->mutex);
    return error;
}

zr_errstack_t *zr_buffered_disk_array_write(zr_buffered_disk_array_t *record, iostat_t *iostat,
                                            uint32_t flags, uint64_t first, uint32_t count,
                                            const void *source) {
    // The cast is needed because the vector element holds a non-const pointer.
    zr_array_file_io_t one{const_cast<void *>(source), count};
    return zr_buffered_disk_array_write_vector(record, iostat, flags, first, &one, 1);
}

zr_errstack_t *zr_buffered_disk_array_write_vector(zr_buffered_disk_array_t *record,
                                                   iostat_t *iostat, uint32_t flags, uint64_t first,
                                                   const zr_array_file_io_t *vector,
                                                   uint32_t count) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    if (!flags_valid(flags, ZR_BUFFERED_DISK_ARRAY_PAD))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid flags value (%d).",
                                  static_cast<int>(flags));
    // An empty write succeeds without touching the disk, but only after its flags have been
    // accepted.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += vector[i].blocks;
    if (total == 0)
        return nullptr;
    if (in_place(record, vector, count, false))
        return write_direct(record, iostat, flags, first, vector, count);
    uint32_t b = zr_disk_array_get_block_size(record->array);
    zr_disk_array_buffer_t *buffer =
        zr_disk_array_buffer_create(record->array, first, static_cast<uint32_t>(total),
                                    MEMORY_ALIGNMENT, record->fixup_alignment);
    uint64_t block = first;
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < vector[i].blocks; ++k, ++block)
            memcpy(zr_disk_array_buffer_block_address(buffer, block),
                   static_cast<const uint8_t *>(vector[i].buffer) + uint64_t(k) * b, b);
    // With first 10 and a total of 5 the walk has to end at block 15.
    if (block != first + total)
        ZR_ASSERT_FAIL("Must iterate over each block.");
    zr_errstack_t *error = write_buffer(record, iostat, flags, buffer);
    // Freed on success and on failure alike; the fix-up records and the cache have taken their own
    // copies by now.
    zr_disk_array_buffer_destroy(buffer);
    return error;
}

// Writes go to the disk array before they return, so there are no pending blocks here to flush
// first.
zr_errstack_t *zr_buffered_disk_array_sync(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    return zr_disk_array_sync(record->array);
}

void zr_buffered_disk_array_drop_cache(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    // A cached read may be copying out of the buffer, so it must not be freed without the lock.
    zr_mutex_lock(record->mutex);
    drop_read_ahead(record);
    zr_mutex_unlock(record->mutex);
}

uint64_t zr_buffered_disk_array_get_allocated_block_count(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    return zr_disk_array_get_allocated_block_count(record->array);
}

uint64_t zr_buffered_disk_array_memory_size(zr_buffered_disk_array_t *record) {
    zr_buffered_disk_array_check(record, ZR_CHECK_GUARDS);
    zr_mutex_lock(record->mutex);
    // Each file has one fix-up buffer: 20 files with an alignment of 4096 add 81920 bytes. The
    // product is taken in 64 bits, and the lock keeps the read-ahead buffer alive while its size
    // is asked.
    uint64_t n = uint64_t(record->file_count) * record->fixup_alignment +
                 zr_array_memory_size(record->fixups) + sizeof(zr_buffered_disk_array_t);
    if (record->read_ahead != nullptr)
        n += zr_disk_array_buffer_memory_size(record->read_ahead);
    zr_mutex_unlock(record->mutex);
    return n;
}
