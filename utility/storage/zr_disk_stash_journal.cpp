// The disk stash's commit: the journal image (a copy of the new header region, a preamble with
// two digests, the changed overflow lists and the user blocks) written and synced, then the
// blocks in place, the header region last; reading the journal back and applying it.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_stash.h"
#include "utility/storage/zr_disk_stash_int.h"
#include "utility/storage/zr_storage_bytes.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

using namespace zr_disk_stash_int;

namespace {

// Byte offsets within a journal image: S ends the header region copy and starts the preamble, D
// starts the block slots and L is the total length. The writing, reading and in-place code all
// take their offsets from here, so a change of layout must suit all of them.
struct layout_t {
    uint64_t S, D, L;
};

// The preamble takes 108 bytes plus an 8-byte block index for each of the n slots, rounded up to
// whole blocks. With B = 512 and H = 1, n = 50 needs 508 bytes, so one block and D = 1024; n = 51
// needs 516, so two blocks and D = 1536. L is a whole number of blocks because S, D and the slots
// all are.
layout_t layout_of(uint32_t B, uint32_t H, uint64_t n) {
    layout_t l{};
    l.S = uint64_t{H} * B;
    l.D = uint64_t{B} * ((8 * n + 107) / B + H + 1);
    l.L = l.D + n * B;
    return l;
}

uint32_t block_size_of(const zr_disk_stash_t *stash) {
    return zr_array_file_get_block_size(stash->file);
}

// A failure once the journal is durable (or a sync failed) leaves the block file holding part
// of a commit: the stash answers it from now on, until reopened.
zr_errstack_t *broken(zr_disk_stash_t *stash, zr_errstack_t *error) {
    zr_errstack_add(error, "Disk stash %s must be reopened.", zr_rope_text(&stash->display_name));
    // The first failure is kept as a copy of its own; the caller gets the original error, and
    // later failures do not replace the stored one.
    if (stash->failed == nullptr)
        stash->failed = zr_errstack_copy(error);
    return error;
}

zr_errstack_t *write_failed(zr_errstack_t *error) {
    recode(error, ZR_DISK_STASH_WRITE_FAILED);
    zr_errstack_add(error, "Unable to write disk stash.");
    return error;
}

// Overflow slots to their blocks, user slots to theirs, sync, the header region, sync: the
// in-place half of a commit and of applying a journal.
zr_errstack_t *write_in_place(zr_disk_stash_t *stash, iostat_t *iostat, uint32_t k, uint32_t m) {
    const uint32_t B = block_size_of(stash), H = stash->header_blocks;
    const layout_t l = layout_of(B, H, uint64_t{k} + m);
    uint8_t *cache = stash->journal_cache.address;
    zr_disk_stash_overflow_t *record = overflow_first(stash);
    zr_errstack_t *error = nullptr;
    // Slot i belongs to the i-th record because the k modified lists are the front of the chain.
    // Only the record's block number is used here, so this also works for records from
    // read_journal, which have no list; the bytes come from the cache.
    for (uint32_t i = 0; i < k && error == nullptr; ++i) {
        if (record == nullptr) {
            ZR_ASSERT_FAIL("Insufficient overflows.");
            return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED, "Insufficient overflows.");
        }
        error = zr_array_file_write(stash->file, iostat, record->block, 1,
                                    cache + l.D + uint64_t{i} * B);
        record = overflow_next(stash, record);
    }
    for (uint32_t i = 0; i < m && error == nullptr; ++i) {
        uint64_t index = *static_cast<uint64_t *>(zr_array_get(stash->user_blocks, i));
        error =
            zr_array_file_write(stash->file, iostat, index, 1, cache + l.D + (uint64_t{k} + i) * B);
    }
    // The slots must be durable before the header region is written. Otherwise a crash could leave
    // a header whose free list leads to overflow blocks that never reached the disk.
    if (error == nullptr)
        error = zr_array_file_sync(stash->file);
    if (error == nullptr)
        error = zr_array_file_write(stash->file, iostat, 0, H, cache);
    if (error == nullptr)
        error = zr_array_file_sync(stash->file);
    return error;
}

} // namespace

uint64_t zr_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t k,
                                      uint64_t m) {
    return layout_of(block_size, header_blocks, k + m).L;
}

zr_errstack_t *zr_disk_stash_prepare_journal(zr_disk_stash_t *stash, uint32_t user_blocks) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    // The count of changed overflow lists is fixed here, as it decides where each user slot lies.
    // An allocation or a free after this point could add or change a list and make the layout
    // stale, which zr_disk_stash_commit asserts against.
    const uint32_t k = overflow_modified_count(stash);
    const uint64_t L =
        zr_disk_stash_journal_length(block_size_of(stash), stash->header_blocks, k, user_blocks);
    // A journal past the limit could never be read back, so nothing of it is written.
    if (L > ZR_DISK_STASH_JOURNAL_LIMIT)
        return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED,
                                  "A commit of %u blocks needs a journal of %" PRIu64
                                  " bytes, over the limit of %" PRIu64 " bytes.",
                                  k + user_blocks, L, ZR_DISK_STASH_JOURNAL_LIMIT);
    // The limit just checked is far below 4 GiB, so the length fits the 32-bit cast here and the
    // 32-bit length field of the preamble.
    size_journal_cache(stash, static_cast<uint32_t>(L));
    stash->journal_overflows = k;
    zr_array_set_count(stash->user_blocks, user_blocks);
    return nullptr;
}

// Hands out the U bytes after the 108-byte primary header, where the caller writes its header
// before the commit. Fetch it again after each prepare, since that resizes the cache. It must be
// filled before build_image runs, because the digests made there cover it.
void zr_disk_stash_get_user_header(zr_disk_stash_t *stash, zr_block_t *header) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    const uint32_t U = stash->user_header_length;
    if (stash->journal_cache.address == nullptr) {
        ZR_ASSERT_FAIL("Attempt to retrieve user header journal cache not initialized.");
        zr_block_set(header, nullptr, 0);
        return;
    }
    if (stash->journal_cache.length < ZR_DISK_STASH_PRIMARY_BYTES + U) {
        ZR_ASSERT_FAIL("Journal cache too small.");
        zr_block_set(header, nullptr, 0);
        return;
    }
    zr_block_set(header,
                 U == 0 ? nullptr : stash->journal_cache.address + ZR_DISK_STASH_PRIMARY_BYTES, U);
}

// Records which block slot i is for and hands out the slot's B bytes in the cache for the caller
// to fill. It needs a prepared journal, and each i below the prepared count must be set before the
// commit, since the commit writes every slot to its recorded index.
void zr_disk_stash_set_user_block(zr_disk_stash_t *stash, uint32_t i, uint64_t index,
                                  zr_block_t *block) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    if (i >= zr_array_count(stash->user_blocks)) {
        ZR_ASSERT_FAIL("Block index too high.");
        zr_block_set(block, nullptr, 0);
        return;
    }
    zr_array_set(stash->user_blocks, i, &index);
    const uint32_t B = block_size_of(stash);
    const uint32_t k = stash->journal_overflows, m = zr_array_count(stash->user_blocks);
    const layout_t l = layout_of(B, stash->header_blocks, uint64_t{k} + m);
    // User slots follow the k overflow slots. With B = 512, H = 1, k = 1 and m = 2, D is 1024, so
    // i = 1 lies at 1024 + 2 * 512 = 2048 and ends at 2560, exactly the journal's length.
    const uint64_t at = l.D + (uint64_t{k} + i) * B;
    if (at + B > stash->journal_cache.length) {
        ZR_ASSERT_FAIL("Specified block index not in journal cache.");
        zr_block_set(block, nullptr, 0);
        return;
    }
    zr_block_set(block, stash->journal_cache.address + at, B);
}

namespace {

// The journal image in the cache: header region, preamble, overflow slots (the user slots are
// as the caller filled them).
void build_image(zr_disk_stash_t *stash, uint32_t k, uint32_t m) {
    const uint32_t B = block_size_of(stash), H = stash->header_blocks,
                   U = stash->user_header_length;
    if (zr_array_file_get_block_size(stash->journal) != B)
        ZR_ASSERT_FAIL("Block sizes are not the same.");
    const layout_t l = layout_of(B, H, uint64_t{k} + m);
    if (stash->journal_cache.address == nullptr)
        ZR_ASSERT_FAIL("Unexpected empty journal cache.");
    if (stash->journal_cache.length != l.L)
        ZR_ASSERT_FAIL("Journal cache too small.");
    // Each image gets a new sequence number, written at both offset 0 and offset 92 of the
    // preamble; read_journal refuses a journal in which the two differ.
    ++stash->sequence;
    uint8_t *cache = stash->journal_cache.address;
    // The primary header goes in before seal_header, which needs it and the user header in place.
    // The caller has already written the user header through zr_disk_stash_get_user_header.
    put_primary(cache, stash->version, B, H, U, stash->block_count);
    seal_header(cache, static_cast<uint32_t>(l.S), U, stash->free_list);

    uint8_t *p = cache + l.S;
    // Clears the whole preamble area, so the padding after the index table holds zeros and not
    // bytes left in the cache by an earlier image.
    memset(p, 0, l.D - l.S);
    zr_put_le64(p, stash->sequence);
    zr_put_le64(p + 8, stash->committed_block_count);
    zr_put_le64(p + 16, stash->block_count);
    zr_put_le32(p + 24, static_cast<uint32_t>(l.L));
    // The first digest covers the header region and the preamble's first 60 bytes, so the length
    // at offset 24 can be verified before anything relies on it. The fields above must therefore
    // be final by now.
    sf_md5_buffer(cache, static_cast<uint32_t>(l.S + 60), p + 60);
    zr_put_le64(p + 92, stash->sequence);
    zr_put_le32(p + 100, k);
    zr_put_le32(p + 104, m);
    uint8_t *at = p + PREAMBLE;
    // Follows the chain as the lists themselves record it: the main list names the first overflow
    // block and each list names the next. A record out of step with that would put a list in a
    // block the chain does not lead to.
    uint64_t expected = zr_free_list_get_overflow_index(stash->free_list);
    zr_disk_stash_overflow_t *record = overflow_first(stash);
    for (uint32_t i = 0; i < k; ++i, at += 8) {
        if (record == nullptr || record->list == nullptr) {
            ZR_ASSERT_FAIL("Unexpected missing overflow.");
            return;
        }
        if (record->block == 0)
            ZR_ASSERT_FAIL("Unexpected missing free list overflow index.");
        if (record->block != expected)
            ZR_ASSERT_FAIL("Overflow index mismatch.");
        if (record->modified == 0)
            ZR_ASSERT_FAIL("Unexpected unmodified free list overflow.");
        zr_put_le64(at, record->block);
        put_overflow_block(cache + l.D + uint64_t{i} * B, B, record->list);
        expected = zr_free_list_get_overflow_index(record->list);
        record = overflow_next(stash, record);
    }
    for (uint32_t i = 0; i < m; ++i, at += 8)
        zr_put_le64(at, *static_cast<uint64_t *>(zr_array_get(stash->user_blocks, i)));
    if (static_cast<uint64_t>(at - cache) > l.D)
        ZR_ASSERT_FAIL("Journal overhead too big.");
    // The second digest covers everything from offset 92 of the preamble to the end: sequence,
    // counts, indexes and all slots. It has to come last. With B = 512, H = 1 and three slots,
    // that is 2560 - 512 - 92 = 1956 bytes.
    sf_md5_buffer(p + 92, static_cast<uint32_t>(l.L - l.S - 92), p + 76);
}

} // namespace

zr_errstack_t *zr_disk_stash_commit(zr_disk_stash_t *stash, iostat_t *iostat, zr_log_t *) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    const uint32_t B = block_size_of(stash);
    const uint32_t k = stash->journal_overflows, m = zr_array_count(stash->user_blocks);
    if (overflow_modified_count(stash) != k)
        ZR_ASSERT_FAIL("Journal cache too small.");
    const uint64_t L = layout_of(B, stash->header_blocks, uint64_t{k} + m).L;
    zr_errstack_t *error = nullptr;
    // The journal file is only ever grown here. After a large commit a smaller one leaves old
    // bytes past its own end, which is why read_journal takes the length from the preamble and not
    // from the file.
    if (zr_array_file_get_allocated_block_count(stash->journal) * B < L) {
        if (L % B != 0)
            ZR_ASSERT_FAIL("Journal buffer not whole number of file blocks.");
        error = zr_array_file_set_allocation(stash->journal, iostat, L / B);
        if (error != nullptr)
            return write_failed(error);
    }
    // Records that only name their block have no list to write. The read_ahead at the end finds
    // the chain again from the main free list.
    zr_disk_stash_overflow_t *first = overflow_first(stash);
    if (first != nullptr && first->list == nullptr)
        overflow_drop_all(stash);
    build_image(stash, k, m);
    // Up to here the block file is untouched, so a failure is returned without marking the stash
    // as failed.
    error = zr_array_file_write(stash->journal, iostat, 0, L / B, stash->journal_cache.address);
    if (error != nullptr)
        return write_failed(error);
    // From the journal's sync on, a failure may leave part of this commit in the block file
    // (and a failed sync may have lost what it should have made durable).
    if ((error = zr_array_file_sync(stash->journal)) != nullptr)
        return broken(stash, write_failed(error));
    stash->journal_block_count = stash->block_count;
    if (stash->block_count > stash->committed_block_count) {
        error = zr_array_file_set_allocation(stash->file, iostat, stash->block_count);
        if (error != nullptr)
            return broken(stash, write_failed(error));
    }
    // Raised before read_ahead runs, because that refuses chain blocks at or past the committed
    // count, and a changed overflow list may live in a block this commit added.
    stash->committed_block_count = stash->block_count;
    if ((error = write_in_place(stash, iostat, k, m)) != nullptr)
        return broken(stash, write_failed(error));
    // Memory and disk now agree. A flag left set would make the next commit write the list again
    // and would keep trim from dropping it.
    for (zr_disk_stash_overflow_t *r = overflow_first(stash); r != nullptr;
         r = overflow_next(stash, r))
        r->modified = 0;
    // The commit is already durable at this point. An error from the read-ahead neither undoes it
    // nor marks the stash as failed.
    return read_ahead(stash, iostat);
}

namespace zr_disk_stash_int {

// Checks run from the outside in: file length, primary header, extended header, then the two
// preamble digests, each before the fields it covers are used. Until all have passed only the
// journal cache changes; the overflow records, user blocks and sequence are replaced at the end.
zr_errstack_t *read_journal(zr_disk_stash_t *stash, iostat_t *iostat, zr_block_t **user_header) {
    if (stash->journal == nullptr) {
        ZR_ASSERT_FAIL("Can't read NULL journal.");
        return corrupt("Can't read NULL journal.");
    }
    const uint32_t B = block_size_of(stash), H = stash->header_blocks,
                   U = stash->user_header_length;
    uint64_t J = zr_array_file_get_length(stash->journal);
    // The shortest possible journal, one with no slots. With B = 512 and H = 1 it is 1024 bytes:
    // one header block and one preamble block.
    const layout_t empty = layout_of(B, H, 0);
    if (J > ZR_DISK_STASH_JOURNAL_LIMIT)
        return corrupt("Disk stash journal too big.");
    if (J == 0)
        return corrupt("Disk stash journal empty.");
    if (J < empty.L)
        return corrupt("Disk stash journal too small.");
    J -= J % B; // a partial last block is no part of any journal
    // The shortest length is a multiple of B, so rounding J down cannot take it below that, and
    // the header region and fixed preamble read below lie inside the cache.
    size_journal_cache(stash, static_cast<uint32_t>(J));
    uint8_t *cache = stash->journal_cache.address;
    uint32_t flag = 0;
    if (zr_errstack_t *error = zr_array_file_read(stash->journal, iostat, 0, J / B, &flag, cache))
        return recode(error, ZR_DISK_STASH_READ_FAILED);
    header_t h{};
    if (zr_errstack_t *error = read_primary(cache, &h))
        return error;
    // The offsets used below come from the open stash's B, H and U, so a journal made with other
    // sizes would be read at the wrong places.
    if (h.block_size != B)
        return corrupt("Journal block size mismatch.");
    if (h.header_blocks != H)
        return corrupt("Journal header block count mismatch.");
    if (h.user_header_length != U)
        return corrupt("Journal user header size mismatch.");
    const uint64_t S = empty.S;
    if (!sf_md5_verify(cache + ZR_DISK_STASH_PRIMARY_BYTES,
                       static_cast<uint32_t>(S - DIGEST - ZR_DISK_STASH_PRIMARY_BYTES),
                       cache + S - DIGEST))
        return corrupt("Disk stash journal extended header corrupt.");
    const uint8_t *p = cache + S;
    if (!sf_md5_verify(cache, static_cast<uint32_t>(S + 60), p + 60))
        return corrupt("Disk stash journal corrupt.");
    const uint64_t L = zr_get_le32(p + 24);
    if (J < L)
        return corrupt("Disk stash journal incomplete.");
    // Keeps the length of the next digest from wrapping below zero: the shortest journal has at
    // least 108 bytes after S, and 92 are subtracted.
    if (L < empty.L)
        return corrupt("Disk stash journal corrupt.");
    if (!sf_md5_verify(p + 92, static_cast<uint32_t>(L - S - 92), p + 76))
        return corrupt("Disk stash journal corrupt.");
    if (zr_get_le64(p) != zr_get_le64(p + 92))
        return corrupt("Disk stash journal incomplete, ID mismatch.");
    const uint32_t k = zr_get_le32(p + 100), m = zr_get_le32(p + 104);
    // The counts must give back the recorded length, so the index table and all slots lie within
    // L. The sum is made in 64 bits so that two large counts cannot wrap.
    if (layout_of(B, H, uint64_t{k} + m).L != L)
        return corrupt("Journal length mismatch.");
    const uint64_t blocks = zr_get_le64(p + 16);
    if (blocks != h.block_count)
        return corrupt("Disk stash journal corrupt.");
    // The journal's own slots count as if on disk, since a commit may have been cut short before
    // the block file grew. A file of 100 blocks with k = 1 and m = 2 is judged as 103.
    if (blocks > block_count_reach(B, H, U,
                                   zr_array_file_get_length(stash->file) / B + uint64_t{k} + m))
        return corrupt("Disk stash journal corrupt.");
    // Every slot must name a data block: one below H would overwrite the header region.
    const uint8_t *at = p + PREAMBLE;
    for (uint32_t i = 0; i < k; ++i) {
        uint64_t index = zr_get_le64(at + 8 * uint64_t{i});
        if (index < H || index > blocks - 1)
            return corrupt("Disk stash journal has overflow blocks out of range.");
    }
    for (uint32_t i = 0; i < m; ++i) {
        uint64_t index = zr_get_le64(at + 8 * (uint64_t{k} + i));
        if (index < H || index > blocks - 1)
            return corrupt("Disk stash journal has user blocks out of range.");
    }
    overflow_drop_all(stash);
    // These records only name their blocks. The lists stay in serialised form in the cache, which
    // is all write_in_place needs.
    for (uint32_t i = 0; i < k; ++i)
        overflow_append(stash, zr_get_le64(at + 8 * uint64_t{i}), nullptr, 1);
    zr_array_set_count(stash->user_blocks, m);
    for (uint32_t i = 0; i < m; ++i) {
        uint64_t index = zr_get_le64(at + 8 * (uint64_t{k} + i));
        zr_array_set(stash->user_blocks, i, &index);
    }
    stash->journal_overflows = k;
    stash->journal_block_count = blocks;
    // Takes the higher number so that the next commit is numbered above both. A stash at 7 that
    // reads a journal at 9 goes to 9 and commits next as 10.
    stash->sequence = std::max(stash->sequence, zr_get_le64(p));
    size_journal_cache(stash, static_cast<uint32_t>(L));
    if (user_header != nullptr)
        *user_header = U == 0 ? zr_block_create(nullptr, 0)
                              : zr_block_create_copy(
                                    stash->journal_cache.address + ZR_DISK_STASH_PRIMARY_BYTES, U);
    return nullptr;
}

} // namespace zr_disk_stash_int

zr_errstack_t *zr_disk_stash_apply_journal(zr_disk_stash_t *stash, iostat_t *iostat, zr_log_t *) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    if (zr_errstack_t *error = read_journal(stash, iostat, nullptr))
        return error;
    const uint32_t H = stash->header_blocks, U = stash->user_header_length;
    const uint32_t B = block_size_of(stash);
    const uint64_t blocks = stash->journal_block_count;
    // Blocks named by the journal may lie past the file's end, so the file grows first. No
    // existing block has been overwritten yet, so a failure here does not mark the stash as
    // failed.
    if (blocks > zr_array_file_get_allocated_block_count(stash->file)) {
        zr_errstack_t *error = zr_array_file_set_allocation(stash->file, iostat, blocks);
        if (error != nullptr) {
            recode(error, ZR_DISK_STASH_WRITE_FAILED);
            zr_errstack_add(error, "Unable to increase stash size to accommodate journal.");
            return error;
        }
    }
    // The state the journal recorded, its main free list included, or blocks it made live
    // would be handed out again.
    zr_free_list_t *list = nullptr;
    const uint32_t region = B * H;
    // The list is parsed before any block is written, so a bad one is refused while the blocks
    // still hold their old contents. It lies between the user header and the region's final
    // digest: with B = 512, H = 1 and U = 100, at offset 208 with 288 bytes.
    zr_errstack_t *error = zr_free_list_deserialise(
        &list, stash->journal_cache.address + ZR_DISK_STASH_PRIMARY_BYTES + U,
        region - DIGEST - ZR_DISK_STASH_PRIMARY_BYTES - U, H, blocks - 1);
    if (error == nullptr && zr_free_list_get_capacity(list) < 4) {
        zr_free_list_destroy(list);
        return corrupt("Disk stash free list capacity too small.");
    }
    if (error != nullptr) {
        zr_errstack_set_code(error, ZR_DISK_STASH_CORRUPT);
        return error;
    }
    if ((error = write_in_place(stash, iostat, stash->journal_overflows,
                                zr_array_count(stash->user_blocks))) != nullptr) {
        zr_free_list_destroy(list);
        return broken(stash, write_failed(error));
    }
    // The old list is replaced only once the blocks are durable; on the failure path above it
    // stays in place and the new one is destroyed.
    zr_free_list_destroy(stash->free_list);
    stash->free_list = list;
    stash->block_count = stash->committed_block_count = blocks;
    // The records from read_journal have no lists, so they are dropped and the chain is read from
    // the blocks just written, starting at the new main list.
    overflow_drop_all(stash);
    return read_ahead(stash, iostat);
}

// A commit leaves its image in the cache, so after one this still answers that journal's length.
uint32_t zr_disk_stash_get_journal_cache_size(const zr_disk_stash_t *stash) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    return stash->journal_cache.length;
}

uint32_t zr_disk_stash_get_journal_cache_peak(const zr_disk_stash_t *stash) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    return stash->journal_cache_peak;
}
