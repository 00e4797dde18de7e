// Disk array transfers: batches of 32 blocks sorted by file and block, one call per run of
// blocks that lie together on disk and in memory; buffers moved file by file, all at once.
#include "utility/storage/zr_array_file_queue.h"
#include "utility/storage/zr_disk_array.h"
#include "utility/storage/zr_disk_array_buffer.h"
#include "utility/storage/zr_disk_array_int.h"

#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

// Moves blocks between memory and the files of a disk array. Plain reads, zeroings and growing
// writes go through plan, which turns a batch of array blocks into sorted, joined transfers for
// the calling thread. Region buffers go through move_buffer, and piece vectors and block reads
// through shares_of; when several files are involved and the array has a queue, these hand all but
// the last file to the queue's workers and wait for the job. Writes call da_ensure_allocation
// before they touch a file and da_recount at the end, while reads fill with zeros whatever lies
// past a file's allocation.
bool compare_io(const zr_disk_array_io_t &a, const zr_disk_array_io_t &b) {
    return a.file != b.file ? a.file < b.file : a.block < b.block;
}

// The transfers of one batch: each a run of blocks consecutive in one file and in memory.
std::vector<zr_disk_array_io_t> plan(const zr_disk_array_t *array, uint64_t first, uint32_t n,
                                     uint8_t *buffer) {
    std::vector<zr_disk_array_io_t> blocks(n);
    for (uint32_t k = 0; k < n; ++k) {
        zr_disk_array_io_t &io = blocks[k];
        // Each block is located on its own, so the planning needs no knowledge of where runs end;
        // the joining below finds the neighbours again.
        zr_disk_array_locate(array->file_count, array->run_length, first + k, &io.file, &io.block);
        io.count = 1;
        // A null buffer means a zeroing, which has no memory side.
        io.buffer = buffer != nullptr ? buffer + uint64_t(k) * array->block_size : nullptr;
    }
    // The sort brings blocks of one file together in rising order, so that each block needs
    // comparing only with the run built last.
    std::sort(blocks.begin(), blocks.end(), compare_io);
    std::vector<zr_disk_array_io_t> runs;
    for (const zr_disk_array_io_t &io : blocks) {
        if (!runs.empty()) {
            zr_disk_array_io_t &last = runs.back();
            if (last.file == io.file && last.block == io.block)
                ZR_ASSERT_FAIL("2 same IOs!");
            // Both sides must adjoin, because one call takes one stretch of file and one stretch
            // of memory. With 4096-byte blocks, file blocks 4 and 5 whose memory lies at offsets 0
            // and 8192 stay two transfers, since 0 + 4096 is not 8192. With a null buffer the same
            // two become one transfer of count 2.
            if (last.file == io.file && last.block + last.count == io.block &&
                (io.buffer == nullptr ||
                 last.buffer + uint64_t(last.count) * array->block_size == io.buffer)) {
                ++last.count;
                continue;
            }
        }
        runs.push_back(io);
    }
    return runs;
}

zr_array_file_t *file_of(const zr_disk_array_t *array, uint32_t file) {
    return zr_disk_array_get_file(array, file);
}

// A region's transfer cut at its file's allocation; what lies past it is zeros.
uint32_t cut_to_allocation(zr_array_file_t *file, uint64_t offset, uint8_t *memory,
                           uint32_t length) {
    // Another thread may be growing the file: its allocation is stored atomically.
    uint64_t allocated = __atomic_load_n(&file->allocated, __ATOMIC_ACQUIRE);
    // With 12288 bytes allocated, a transfer of 8192 bytes at offset 8192 ends at 16384, so 4096
    // bytes are inside and the other 4096 become zeros. One that ends exactly at the allocation
    // counts as wholly inside.
    uint32_t inside = offset >= allocated           ? 0
                      : offset + length > allocated ? static_cast<uint32_t>(allocated - offset)
                                                    : length;
    // This runs in every case: a piece wholly past the allocation is cleared in full, and one
    // wholly inside clears zero bytes.
    memset(memory + inside, 0, length - inside);
    return inside;
}

// Reads one file's region on the calling thread. The region's offset is a byte offset within that
// file, not within the array.
zr_errstack_t *read_region(zr_disk_array_t *array, zr_disk_array_buffer_t *buffer, iostat_t *iostat,
                           uint32_t file, uint32_t *flag) {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint8_t *memory = zr_disk_array_buffer_get_region(buffer, file, &offset, &length);
    if (length == 0)
        ZR_ASSERT_FAIL("Length is 0.");
    if (memory == nullptr) {
        ZR_ASSERT_FAIL("Input buffer cannot be NULL.");
        return nullptr;
    }
    zr_array_file_t *f = file_of(array, file);
    uint32_t inside = cut_to_allocation(f, offset, memory, length);
    // Nothing of the region is allocated, and cut_to_allocation has already filled the memory with
    // zeros, so no read is issued.
    if (inside == 0)
        return nullptr;
    // The file wants a block number and an offset inside that block: with 4096-byte blocks, byte
    // offset 10000 becomes block 2, offset 1808.
    return zr_array_file_read_partial(f, iostat, offset / array->block_size,
                                      static_cast<uint32_t>(offset % array->block_size), flag,
                                      memory, inside);
}

// The region is written at its full length, without a cut at the allocation. The files must
// therefore have been grown beforehand, as zr_disk_array_write_buffer does before it calls
// move_buffer.
zr_errstack_t *write_region(zr_disk_array_t *array, zr_disk_array_buffer_t *buffer,
                            iostat_t *iostat, uint32_t file) {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint8_t *memory = zr_disk_array_buffer_get_region(buffer, file, &offset, &length);
    // A touched file with an empty region has nothing to write, which is no error here.
    if (length == 0 || memory == nullptr)
        return nullptr;
    return zr_array_file_write_partial(file_of(array, file), iostat, offset / array->block_size,
                                       static_cast<uint32_t>(offset % array->block_size), memory,
                                       length);
}

// The bit number is the file number, so the result is in rising file order; move_buffer relies on
// the list only to split off its last entry.
std::vector<uint32_t> touched_files(zr_disk_array_buffer_t *buffer) {
    const bitmap_t *bits = zr_disk_array_buffer_get_bitmap(buffer);
    std::vector<uint32_t> files;
    for (uint32_t i = 0; i < bitmap_get_bit_count(bits); ++i)
        if (bitmap_get(bits, i) != 0)
            files.push_back(i);
    return files;
}

// Every touched file but the last on the queue's workers, the last on this thread.
zr_errstack_t *move_buffer(zr_disk_array_t *array, iostat_t *iostat, zr_disk_array_buffer_t *buffer,
                           uint32_t *flag, bool reading) {
    std::vector<uint32_t> files = touched_files(buffer);
    if (files.empty())
        return nullptr;
    // With one file there is nothing to run side by side, and without a queue there are no
    // workers, so the calling thread does it all.
    if (files.size() == 1 || array->queue == nullptr) {
        zr_errstack_t *error = nullptr;
        // A failure does not end the loop: the remaining files are still moved, and the first
        // error is the one returned.
        for (uint32_t file : files)
            error = zr_errstack_keep_first(error,
                                           reading ? read_region(array, buffer, iostat, file, flag)
                                                   : write_region(array, buffer, iostat, file));
        return error;
    }
    // The flag works both ways: on entry it says whether a short read is tolerated, on return
    // whether one happened. The entry value is saved here because each file needs its own copy of
    // it.
    uint32_t tolerated = flag != nullptr ? *flag : 0;
    // All entries carry this job number, and the wait below names it.
    uint64_t job = zr_array_file_queue_new_job(array->queue);
    std::vector<iostat_t *> stats;
    // Sized once and not resized afterwards, since the queue entries hold pointers to its
    // elements. A vector that grew while entries were being built could move and leave the workers
    // writing to freed memory.
    std::vector<uint32_t> flags(files.size(), tolerated);
    std::vector<zr_array_file_queue_entry_t> entries;
    // The bound i + 1 leaves out the last file, which this thread moves itself.
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        uint64_t offset = 0;
        uint32_t length = 0;
        uint8_t *memory = zr_disk_array_buffer_get_region(buffer, files[i], &offset, &length);
        if (memory == nullptr || length == 0) {
            ZR_ASSERT_FAIL("Input buffer cannot be NULL.");
            continue;
        }
        zr_array_file_t *f = file_of(array, files[i]);
        // Each worker gets its own statistics object, so that no two threads add to the caller's
        // at once.
        stats.push_back(iostat_create());
        uint64_t block = offset / array->block_size;
        uint32_t within = static_cast<uint32_t>(offset % array->block_size);
        // Only a read is cut. A write needs its whole length, and its files have been grown
        // already.
        uint32_t inside = reading ? cut_to_allocation(f, offset, memory, length) : length;
        // A read with nothing inside the allocation is complete once its memory is zeroed, so it
        // gets no entry; its unused statistics object is still released below.
        if (inside != 0)
            entries.push_back({job, reading ? ZR_ARRAY_FILE_QUEUE_READ : ZR_ARRAY_FILE_QUEUE_WRITE,
                               ZR_ARRAY_FILE_QUEUE_QUEUED, f, stats.back(), memory, inside, block,
                               within, reading ? &flags[i] : nullptr, nullptr, 0, 0});
    }
    // Every worker's entry goes out at once, before this thread starts on its own file.
    zr_array_file_queue_submit_all(array->queue, entries.data(),
                                   static_cast<uint32_t>(entries.size()));
    uint32_t own = tolerated;
    // An error here must not return early: the workers may still be using the buffer's memory, the
    // flags and the statistics objects until the wait is over.
    zr_errstack_t *error = reading ? read_region(array, buffer, iostat, files.back(), &own)
                                   : write_region(array, buffer, iostat, files.back());
    // This thread's own error takes precedence over one from the workers.
    error = zr_errstack_keep_first(error, zr_array_file_queue_wait(array->queue, job));
    // Merging has to follow the wait, when the workers have finished with these objects.
    for (iostat_t *s : stats) {
        iostat_merge(iostat, s);
        iostat_destroy(s);
    }
    // The flags of all files are joined into a plain 0 or 1, so one short file marks the whole
    // transfer.
    if (flag != nullptr) {
        *flag = own;
        for (size_t i = 0; i + 1 < files.size(); ++i)
            *flag = *flag != 0 || flags[i] != 0 ? 1 : 0;
    }
    return error;
}

// One file's share of a transfer of consecutive blocks: they are consecutive in the file too,
// so a start and the memory pieces in order describe it.
struct file_share {
    uint32_t file;
    uint64_t block;
    // In file order and without gaps: a piece starts at block plus the blocks of the pieces before
    // it, so no piece stores its own file position.
    std::vector<zr_array_file_io_t> pieces;
};

// Walks the memory pieces in array order and cuts them wherever a run ends, giving each cut to the
// share of the file that holds it. With several files, a run length of 4 and 7 blocks from block
// 6, the cuts are 2 blocks (6 and 7), 4 blocks (8 to 11) and 1 block (12). Shares stand in the
// order in which their files are first met.
std::vector<file_share> shares_of(const zr_disk_array_t *array, uint64_t first,
                                  const zr_array_file_io_t *vector, uint32_t count) {
    std::vector<file_share> shares;
    // Maps a file number to its index in shares; -1 means that the file has not been met yet.
    std::vector<int32_t> slot(array->file_count, -1);
    uint64_t block = first;
    for (uint32_t i = 0; i < count; ++i) {
        auto *memory = static_cast<uint8_t *>(vector[i].buffer);
        // The step is k, which is at least 1 because a position within a run is less than the run
        // length. A piece of zero blocks adds nothing and creates no share.
        for (uint32_t done = 0; done < vector[i].blocks;) {
            // One file holds every block in order, whatever its runs.
            const uint64_t in_run = array->file_count == 1
                                        ? vector[i].blocks - done
                                        : array->run_length - block % array->run_length;
            const auto k =
                static_cast<uint32_t>(std::min<uint64_t>(vector[i].blocks - done, in_run));
            uint32_t file = 0;
            uint64_t file_block = 0;
            zr_disk_array_locate(array->file_count, array->run_length, block, &file, &file_block);
            // Only the file's first cut records a start block; later cuts of the same file
            // continue from there.
            if (slot[file] < 0) {
                slot[file] = static_cast<int32_t>(shares.size());
                shares.push_back({file, file_block, {}});
            }
            std::vector<zr_array_file_io_t> &pieces = shares[size_t(slot[file])].pieces;
            uint8_t *at = memory + uint64_t(done) * array->block_size;
            // Memory that carries on where the last piece ended is added to that piece. In a
            // one-file array, two vector entries of 8 blocks that touch in memory become one piece
            // of 16.
            if (!pieces.empty() && static_cast<uint8_t *>(pieces.back().buffer) +
                                           uint64_t(pieces.back().blocks) * array->block_size ==
                                       at)
                pieces.back().blocks += k;
            else
                pieces.push_back({at, k});
            done += k;
            block += k;
        }
    }
    return shares;
}

// One piece of a share read, cut at its file's allocation (zeros past it); *flag as a read's.
zr_errstack_t *read_piece(zr_disk_array_t *array, iostat_t *iostat, uint32_t file, uint64_t block,
                          const zr_array_file_io_t &piece, uint32_t *flag) {
    zr_array_file_t *f = file_of(array, file);
    // A piece starts on a block boundary, so its byte offset is a plain product and the read below
    // passes 0 as the offset within the block.
    const uint32_t inside =
        cut_to_allocation(f, block * array->block_size, static_cast<uint8_t *>(piece.buffer),
                          piece.blocks * array->block_size);
    // Zeros past the allocation are a proper result, not a short read, so the flag is cleared
    // rather than left at the tolerated value.
    if (inside == 0) {
        *flag = 0;
        return nullptr;
    }
    return zr_array_file_read_partial(f, iostat, block, 0, flag, piece.buffer, inside);
}

} // namespace

// Reads whole blocks on the calling thread, batch by batch, without growing the array. The first
// error returns at once and leaves *bytes at 0; on success *bytes is the full size asked for,
// including blocks that were filled with zeros.
zr_errstack_t *zr_disk_array_read(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                  uint64_t count, uint32_t *flag, void *buffer, uint64_t *bytes) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    // *flag carries the caller's tolerance in and the result out, so the tolerance is saved before
    // it is cleared.
    uint32_t tolerated = *flag;
    *flag = 0;
    *bytes = 0;
    auto *memory = static_cast<uint8_t *>(buffer);
    uint32_t b = array->block_size;
    for (uint64_t done = 0; done < count;) {
        // A count of 70 gives batches of 32, 32 and 6 blocks.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ZR_DISK_ARRAY_BATCH, count - done));
        for (const zr_disk_array_io_t &io : plan(array, first + done, n, memory + done * b)) {
            zr_array_file_t *f = file_of(array, io.file);
            uint64_t allocated = zr_array_file_get_allocated_block_count(f);
            // The cut is made in whole blocks here: a run of 4 from file block 6 in a file with 8
            // allocated has 2 inside, and the last 2 blocks of its memory are zeroed.
            uint32_t inside = io.block >= allocated ? 0
                              : io.block + io.count > allocated
                                  ? static_cast<uint32_t>(allocated - io.block)
                                  : io.count;
            memset(io.buffer + uint64_t(inside) * b, 0, uint64_t(io.count - inside) * b);
            if (inside == 0)
                continue;
            // A fresh copy for every call, because the call overwrites it with its own outcome and
            // the next one needs the tolerance again.
            uint32_t short_read = tolerated;
            zr_errstack_t *error =
                zr_array_file_read(f, iostat, io.block, inside, &short_read, io.buffer);
            if (error != nullptr)
                return error;
            *flag = *flag != 0 || short_read != 0 ? 1 : 0;
        }
        done += n;
    }
    *bytes = count * b;
    return nullptr;
}

// Reads part of one block. A block past its file's allocation comes back as zeros with *flag
// cleared, and nothing is grown.
zr_errstack_t *zr_disk_array_read_partial(zr_disk_array_t *array, iostat_t *iostat, uint64_t block,
                                          uint32_t offset, uint32_t *flag, void *buffer,
                                          uint32_t length) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    // The sum is made in 64 bits so that a large offset cannot wrap past the test. In a 4096-byte
    // block, offset 4000 allows 96 bytes and refuses 97.
    if (uint64_t(offset) + length > array->block_size) {
        ZR_ASSERT_FAIL("Attempt to read outside block.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Attempt to read outside block.");
    }
    uint32_t file = 0;
    uint64_t file_block = 0;
    zr_disk_array_locate(array->file_count, array->run_length, block, &file, &file_block);
    zr_array_file_t *f = file_of(array, file);
    // Comparing the block number is enough, since the test above keeps the range within a single
    // block.
    if (file_block >= zr_array_file_get_allocated_block_count(f)) {
        memset(buffer, 0, length);
        *flag = 0;
        return nullptr;
    }
    return zr_array_file_read_partial(f, iostat, file_block, offset, flag, buffer, length);
}

// Zeroes a range of array blocks after making sure they are allocated. The first failing file ends
// the work, leaving earlier transfers zeroed.
zr_errstack_t *zr_disk_array_zero(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                  uint64_t count, uint32_t extend) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    // An empty range must leave here: with first at 0, first + count - 1 would wrap to the largest
    // block number.
    if (count == 0)
        return nullptr;
    zr_errstack_t *error = da_ensure_allocation(array, iostat, first + count - 1);
    for (uint64_t done = 0; error == nullptr && done < count;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ZR_DISK_ARRAY_BATCH, count - done));
        // Without a buffer the plan joins blocks by file position alone, so each stretch of a file
        // is zeroed by one call.
        for (const zr_disk_array_io_t &io : plan(array, first + done, n, nullptr)) {
            error = zr_array_file_zero(file_of(array, io.file), iostat, io.block, io.count, extend);
            if (error != nullptr)
                break;
        }
        done += n;
    }
    // A zeroing that extended the files has grown the array: the count follows at once.
    if (extend != 0)
        da_recount(array);
    return error;
}

// Writes whole blocks, and may start past the present end of the array: the gap is filled with
// zeros first.
zr_errstack_t *zr_disk_array_write_grow(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                        uint64_t count, const void *buffer) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    if (count == 0)
        return nullptr;
    zr_errstack_t *error = da_ensure_allocation(array, iostat, first + count - 1);
    uint64_t have = zr_disk_array_get_block_count(array);
    // With 10 blocks present and a write at block 14, blocks 10 to 13 are zeroed as an extension
    // before the data goes out.
    if (error == nullptr && first > have)
        error = zr_disk_array_zero(array, iostat, have, first - have, 1);
    // The transfer type holds a writable pointer; the cast serves that alone, as the memory is
    // only passed to file writes here.
    auto *memory = static_cast<uint8_t *>(const_cast<void *>(buffer));
    uint32_t b = array->block_size;
    for (uint64_t done = 0; error == nullptr && done < count;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ZR_DISK_ARRAY_BATCH, count - done));
        for (const zr_disk_array_io_t &io : plan(array, first + done, n, memory + done * b)) {
            error =
                zr_array_file_write(file_of(array, io.file), iostat, io.block, io.count, io.buffer);
            if (error != nullptr)
                break;
        }
        done += n;
    }
    // Runs after a failure too, since transfers that succeeded before it may have lengthened their
    // files.
    da_recount(array);
    return error;
}

// Writes part of one block, growing the array up to and including that block when it lies past the
// end.
zr_errstack_t *zr_disk_array_write_partial(zr_disk_array_t *array, iostat_t *iostat, uint64_t block,
                                           uint32_t offset, const void *buffer, uint32_t length) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    if (uint64_t(offset) + length > array->block_size) {
        ZR_ASSERT_FAIL("Attempt to write outside single block.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Attempt to write outside single block.");
    }
    zr_errstack_t *error = da_ensure_allocation(array, iostat, block);
    // A block past the end is made whole first: a partial last block would be no block of the
    // array, and the next growth would zero what this write put there.
    uint64_t have = zr_disk_array_get_block_count(array);
    // With 10 blocks present and a write into block 12, 12 - 10 + 1 = 3 blocks are zeroed: 10, 11
    // and 12. Unlike in zr_disk_array_write_grow, the target is included, because the write covers
    // only part of it.
    if (error == nullptr && block >= have)
        error = zr_disk_array_zero(array, iostat, have, block - have + 1, 1);
    if (error == nullptr) {
        uint32_t file = 0;
        uint64_t file_block = 0;
        zr_disk_array_locate(array->file_count, array->run_length, block, &file, &file_block);
        error = zr_array_file_write_partial(file_of(array, file), iostat, file_block, offset,
                                            buffer, length);
    }
    da_recount(array);
    return error;
}

// Fills the regions of the touched files without growing anything.
zr_errstack_t *zr_disk_array_read_buffer(zr_disk_array_t *array, iostat_t *iostat,
                                         zr_disk_array_buffer_t *buffer, uint32_t *flag) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    return move_buffer(array, iostat, buffer, flag, true);
}

// Grows the files to fit the furthest region, then writes all regions through move_buffer.
zr_errstack_t *zr_disk_array_write_buffer(zr_disk_array_t *array, iostat_t *iostat,
                                          zr_disk_array_buffer_t *buffer) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    uint64_t largest = 0;
    for (uint32_t file : touched_files(buffer)) {
        uint64_t offset = 0;
        uint32_t length = 0;
        zr_disk_array_buffer_get_region(buffer, file, &offset, &length);
        // The region's end rounded up to whole blocks: offset 8192 and length 100 with 4096-byte
        // blocks end within the third block, so 3 are needed.
        uint64_t blocks = (offset + length + array->block_size - 1) / array->block_size;
        largest = blocks > largest ? blocks : largest;
    }
    zr_errstack_t *error = nullptr;
    // Turns blocks per file into an array block number: 3 blocks in each of 4 files make 12, the
    // last being block 11. The test keeps 0 - 1 from wrapping when nothing is touched.
    if (largest != 0)
        error = da_ensure_allocation(array, iostat, largest * array->file_count - 1);
    // The regions go out at full length, so a failed growth must stop the write.
    if (error == nullptr)
        error = move_buffer(array, iostat, buffer, nullptr, false);
    da_recount(array);
    return error;
}

// Cuts each touched region at its file's length, not at its allocation, so the buffer no longer
// covers bytes beyond what the file holds.
void zr_disk_array_clip_buffer(zr_disk_array_t *array, zr_disk_array_buffer_t *buffer) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    for (uint32_t file : touched_files(buffer)) {
        // The number is tested before file_of uses it to look up a file.
        if (file >= zr_disk_array_get_file_count(array)) {
            ZR_ASSERT_FAIL("File number must be less than file count.");
            continue;
        }
        zr_disk_array_buffer_clip_tail(buffer, file,
                                       zr_array_file_get_length(file_of(array, file)));
    }
}

// Writes consecutive array blocks gathered from several memory pieces, with one vector write per
// file.
zr_errstack_t *zr_disk_array_write_vector(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                          const zr_array_file_io_t *vector, uint32_t count) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    std::vector<file_share> shares = shares_of(array, first, vector, count);
    // Without blocks there is no share. Past this point every share has at least one block, so the
    // subtraction for the growth cannot wrap.
    if (shares.empty())
        return nullptr;
    uint64_t largest = 0;
    for (const file_share &s : shares) {
        // A share starting at file block 5 with pieces of 3 and 2 blocks ends at 10, the number of
        // blocks its file must have.
        uint64_t end = s.block;
        for (const zr_array_file_io_t &p : s.pieces)
            end += p.blocks;
        largest = std::max(largest, end);
    }
    zr_errstack_t *error = da_ensure_allocation(array, iostat, largest * array->file_count - 1);
    if (error == nullptr && (shares.size() == 1 || array->queue == nullptr)) {
        // On one thread the first failure ends the loop, and the remaining shares are not written.
        for (const file_share &s : shares) {
            error =
                zr_array_file_write_vector(file_of(array, s.file), iostat, s.block, s.pieces.data(),
                                           static_cast<uint32_t>(s.pieces.size()));
            if (error != nullptr)
                break;
        }
    } else if (error == nullptr) {
        // As a buffer's files: every share but the last on the queue's workers.
        const uint64_t job = zr_array_file_queue_new_job(array->queue);
        std::vector<iostat_t *> stats;
        std::vector<zr_array_file_queue_entry_t> entries;
        for (size_t i = 0; i + 1 < shares.size(); ++i) {
            stats.push_back(iostat_create());
            // For a vector write, the entry's memory field points to the array of pieces and its
            // length field is their number, not a byte count. The shares own those arrays and must
            // stay untouched until the wait returns.
            entries.push_back({job, ZR_ARRAY_FILE_QUEUE_WRITE_VECTOR, ZR_ARRAY_FILE_QUEUE_QUEUED,
                               file_of(array, shares[i].file), stats.back(),
                               shares[i].pieces.data(),
                               static_cast<uint32_t>(shares[i].pieces.size()), shares[i].block, 0,
                               nullptr, nullptr, 0, 0});
        }
        zr_array_file_queue_submit_all(array->queue, entries.data(),
                                       static_cast<uint32_t>(entries.size()));
        const file_share &own = shares.back();
        error =
            zr_array_file_write_vector(file_of(array, own.file), iostat, own.block,
                                       own.pieces.data(), static_cast<uint32_t>(own.pieces.size()));
        // The wait comes even if this thread's own write failed, as the workers still use the
        // pieces and the statistics.
        error = zr_errstack_keep_first(error, zr_array_file_queue_wait(array->queue, job));
        for (iostat_t *s : stats) {
            iostat_merge(iostat, s);
            iostat_destroy(s);
        }
    }
    da_recount(array);
    return error;
}

// Reads consecutive blocks into one stretch of memory, spreading the files over the queue's
// workers when the range leaves a single run.
zr_errstack_t *zr_disk_array_read_blocks(zr_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                         uint32_t count, uint32_t *flag, void *buffer) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    const uint32_t tolerated = *flag;
    *flag = 0;
    const zr_array_file_io_t whole{buffer, count};
    // Blocks inside one run lie in one file, in order: one piece, read on this thread.
    if (count != 0 && (array->file_count == 1 ||
                       first % array->run_length + count <= array->run_length)) {
        // With a run length of 8, 3 blocks from block 13 fit, since 13 % 8 + 3 = 8; a fourth would
        // cross into the next run and take the path below.
        uint32_t file = 0;
        uint64_t block = 0;
        zr_disk_array_locate(array->file_count, array->run_length, first, &file, &block);
        uint32_t own = tolerated;
        zr_errstack_t *error = read_piece(array, iostat, file, block, whole, &own);
        *flag = error == nullptr && own != 0 ? 1 : 0;
        return error;
    }
    std::vector<file_share> shares = shares_of(array, first, &whole, 1);
    // Reached with a count of 0, when *flag is already 0.
    if (shares.empty())
        return nullptr;
    // Every piece of every share but the last on the queue's workers, as a buffer's files.
    const bool queued = shares.size() > 1 && array->queue != nullptr;
    const uint64_t job = queued ? zr_array_file_queue_new_job(array->queue) : 0;
    std::vector<iostat_t *> stats;
    std::vector<zr_array_file_queue_entry_t> entries;
    // The pieces are counted beforehand so that flags has its final size before the entries take
    // pointers into it.
    size_t pieces = 0;
    for (size_t i = 0; queued && i + 1 < shares.size(); ++i)
        pieces += shares[i].pieces.size();
    std::vector<uint32_t> flags(pieces, tolerated);
    // k numbers the pieces across all queued shares and keeps step with flags.
    for (size_t i = 0, k = 0; queued && i + 1 < shares.size(); ++i) {
        uint64_t block = shares[i].block;
        // A read entry takes one stretch of memory, so each piece becomes an entry of its own.
        for (const zr_array_file_io_t &p : shares[i].pieces) {
            zr_array_file_t *f = file_of(array, shares[i].file);
            const uint32_t inside =
                cut_to_allocation(f, block * array->block_size, static_cast<uint8_t *>(p.buffer),
                                  p.blocks * array->block_size);
            if (inside != 0) {
                stats.push_back(iostat_create());
                entries.push_back({job, ZR_ARRAY_FILE_QUEUE_READ, ZR_ARRAY_FILE_QUEUE_QUEUED, f,
                                   stats.back(), p.buffer, inside, block, 0, &flags[k], nullptr, 0,
                                   0});
            } else {
                // Nothing is read for this piece, so no worker will overwrite the tolerated value;
                // left in place, it would be reported as a short read.
                flags[k] = 0;
            }
            block += p.blocks;
            ++k;
        }
    }
    if (queued)
        zr_array_file_queue_submit_all(array->queue, entries.data(),
                                       static_cast<uint32_t>(entries.size()));
    zr_errstack_t *error = nullptr;
    // Starts at the last share when the others are queued, otherwise at 0, so that this thread
    // reads them all.
    for (size_t i = queued ? shares.size() - 1 : 0; i < shares.size(); ++i) {
        uint64_t block = shares[i].block;
        for (const zr_array_file_io_t &p : shares[i].pieces) {
            uint32_t own = tolerated;
            // After an error the remaining pieces are passed over. Their own flag still holds the
            // tolerance, which is why the flag below is joined only while there is no error.
            if (error == nullptr)
                error = read_piece(array, iostat, shares[i].file, block, p, &own);
            *flag = *flag != 0 || (error == nullptr && own != 0) ? 1 : 0;
            block += p.blocks;
        }
    }
    if (queued) {
        // Waits whatever happened above; only then are the statistics and flags settled and fit to
        // be merged.
        error = zr_errstack_keep_first(error, zr_array_file_queue_wait(array->queue, job));
        for (iostat_t *s : stats) {
            iostat_merge(iostat, s);
            iostat_destroy(s);
        }
        for (uint32_t f : flags)
            *flag = *flag != 0 || f != 0 ? 1 : 0;
    }
    return error;
}
