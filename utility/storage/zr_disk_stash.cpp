// Disk stashes: the block file's header region, create, open (with the journal's copy of the
// header when the block file's is corrupt), close, block reads and the operations by name.
// Commit and journal: zr_disk_stash_journal.cpp; free blocks: zr_disk_stash_free.cpp.
#include "utility/storage/zr_disk_stash.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"
#include "utility/storage/zr_disk_stash_int.h"
#include "utility/storage/zr_storage_bytes.h"
#include "utility/storage/zr_storage_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <vector>

using namespace zr_disk_stash_int;

namespace zr_disk_stash_int {

std::string block_path(const char *name) {
    return std::string(name) + ".dat";
}

std::string journal_path(const char *name) {
    return std::string(name) + "_journal.dat";
}

// Changes the code of the given error in place and returns the same object, so ownership stays
// with whoever held it. Null passes straight through, which lets callers wrap a call directly
// without testing its result first. Two lower-level codes keep a distinct stash code; the rest
// collapse into the caller's fallback.
zr_errstack_t *recode(zr_errstack_t *error, uint32_t fallback) {
    if (error == nullptr)
        return nullptr;
    switch (zr_errstack_get_code(error)) {
    case 50007:
        zr_errstack_set_code(error, ZR_DISK_STASH_DISK_FULL);
        break;
    case 50010:
        zr_errstack_set_code(error, ZR_DISK_STASH_NO_RESOURCES);
        break;
    default:
        zr_errstack_set_code(error, fallback);
    }
    return error;
}

// Builds an error whose code is ZR_DISK_STASH_CORRUPT. That code matters beyond the message:
// zr_disk_stash_open retries from the journal's header copy for this code and no other, so a plain
// read failure must not be reported through here.
zr_errstack_t *corrupt(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error = zr_errstack_create_v(ZR_DISK_STASH_CORRUPT, format, args);
    va_end(args);
    return error;
}

// Lays out the primary header in little-endian at fixed offsets that read_primary must match:
// version 0, block size 4, header blocks 8, user header length 16, block count 20. The digest has
// to be computed last, since it covers all bytes before PRIMARY_DIGEST_AT.
void put_primary(uint8_t *region, uint32_t version, uint32_t block_size, uint32_t header_blocks,
                 uint32_t user_header_length, uint64_t block_count) {
    // Clearing first leaves the four bytes at offset 12 zero, and read_primary rejects a header
    // where they are not. It also gives the unused bytes under the digest a fixed value.
    memset(region, 0, ZR_DISK_STASH_PRIMARY_BYTES);
    zr_put_le32(region, version);
    zr_put_le32(region + 4, block_size);
    zr_put_le32(region + 8, header_blocks);
    zr_put_le32(region + 16, user_header_length);
    zr_put_le64(region + 20, block_count);
    sf_md5_buffer(region, PRIMARY_DIGEST_AT, region + PRIMARY_DIGEST_AT);
}

// Fills in the part of the header region after the primary header: the free list behind the user
// header, then a digest in the last DIGEST bytes. The digest covers the user header too, so the
// caller must have copied that into the region before calling.
void seal_header(uint8_t *region, uint32_t region_length, uint32_t user_header_length,
                 const zr_free_list_t *list) {
    const uint32_t at = ZR_DISK_STASH_PRIMARY_BYTES + user_header_length;
    // The list needs room for its own header and at least four 8-byte entries, the same minimum
    // that create and open enforce.
    if (region_length < at + 4 * 8 + ZR_FREE_LIST_HEADER_BYTES + DIGEST) {
        ZR_ASSERT_FAIL("Complete header wrong length.");
        return;
    }
    zr_free_list_serialise(list, region + at, region_length - DIGEST - at);
    sf_md5_buffer(region + ZR_DISK_STASH_PRIMARY_BYTES,
                  region_length - DIGEST - ZR_DISK_STASH_PRIMARY_BYTES,
                  region + region_length - DIGEST);
}

// An overflow block is a serialised free list filling the block up to its final DIGEST bytes,
// which hold the MD5 of everything before them. The list must therefore have been made for
// block_size - DIGEST bytes, not for the whole block.
void put_overflow_block(uint8_t *block, uint32_t block_size, const zr_free_list_t *list) {
    zr_free_list_serialise(list, block, block_size - DIGEST);
    sf_md5_buffer(block, block_size - DIGEST, block + block_size - DIGEST);
}

// Decodes and checks the primary header alone, which has its own digest so that it can be verified
// before the block size, and thus the length of the rest, is known. On failure the contents of
// header may be partly filled and must not be used.
zr_errstack_t *read_primary(const uint8_t *bytes, header_t *header) {
    if (!sf_md5_verify(bytes, PRIMARY_DIGEST_AT, bytes + PRIMARY_DIGEST_AT))
        return corrupt("Disk stash primary header corrupt.");
    if (zr_get_le32(bytes + 12) != 0)
        return corrupt("Disk stash primary header contains invalid magic number.");
    header->version = zr_get_le32(bytes);
    header->block_size = zr_get_le32(bytes + 4);
    header->header_blocks = zr_get_le32(bytes + 8);
    header->user_header_length = zr_get_le32(bytes + 16);
    header->block_count = zr_get_le64(bytes + 20);
    // The product is taken in 64 bits so that two large 32-bit values cannot wrap. Keeping it
    // within UINT32_MAX lets open_from_header hold the region length in 32 bits. The 180 covers
    // the fixed parts plus four free-list entries: a 20-byte user header needs a region of at
    // least 200 bytes. A zero block size or zero header count gives region 0 and fails here,
    // before the division further down.
    const uint64_t region = uint64_t{header->block_size} * header->header_blocks;
    if (region > UINT32_MAX || region < uint64_t{header->user_header_length} + 180)
        return corrupt("Disk stash header size mismatch.");
    if (header->block_size < ZR_DISK_STASH_MIN_BLOCK)
        return corrupt("Disk stash header corrupt, blocks too small.");
    // A count below the header or past what a file can hold is no stash's.
    if (header->block_count < header->header_blocks ||
        header->block_count > (uint64_t{1} << 62) / header->block_size)
        return corrupt("Disk stash header size mismatch.");
    return nullptr;
}

// Gives the largest block count a header can plausibly claim. A block that is not on disk has to
// be listed as free, either in the header's list or in an overflow list, and each block on disk
// could hold at most one such list. With 10 blocks on disk, room for 100 entries in the header and
// 50 per overflow block, the limit is 10 + 100 + 10 * 50 = 610.
uint64_t block_count_reach(uint32_t block_size, uint32_t header_blocks,
                           uint32_t user_header_length, uint64_t on_disk) {
    // Entries are 8 bytes each after the list's own header; a region too small for that header
    // holds none, and testing first keeps the unsigned subtraction from wrapping.
    const auto capacity = [](uint64_t region) {
        return region < ZR_FREE_LIST_HEADER_BYTES ? 0 : (region - ZR_FREE_LIST_HEADER_BYTES) / 8;
    };
    const uint64_t region = uint64_t{block_size} * header_blocks;
    // The subtraction relies on read_primary having required the region to exceed the user header
    // by at least 180 bytes.
    const uint64_t main = capacity(region - DIGEST - ZR_DISK_STASH_PRIMARY_BYTES -
                                   std::min<uint64_t>(user_header_length, region));
    const uint64_t per_block = capacity(block_size - DIGEST);
    // Saturating: the counts come from disk.
    if (on_disk > (UINT64_MAX - main) / (per_block + 1))
        return UINT64_MAX;
    return on_disk + main + on_disk * per_block;
}

// Hands out a copy because callers own and destroy the errors they receive, while the stash keeps
// its original to report again on the next call and frees it in free_record.
zr_errstack_t *failed_state(const zr_disk_stash_t *stash) {
    return stash->failed == nullptr ? nullptr : zr_errstack_copy(stash->failed);
}

// Makes the journal cache exactly n bytes, aligned to 512, and reuses the buffer as it is when the
// length already matches. The address may change, so pointers into the cache must be fetched again
// after a call. The peak only grows, and free_journal_cache leaves it alone.
void size_journal_cache(zr_disk_stash_t *stash, uint32_t n) {
    if (n == 0) {
        ZR_ASSERT_FAIL("Attempt to allocate empty journal cache.");
        return;
    }
    zr_block_t &cache = stash->journal_cache;
    if (cache.address == nullptr)
        cache.address = static_cast<uint8_t *>(zr_mem_aligned_alloc(n, 512));
    else if (n != cache.length)
        zr_mem_aligned_realloc(reinterpret_cast<void **>(&cache.address), n);
    cache.length = n;
    stash->journal_cache_peak = std::max(stash->journal_cache_peak, n);
}

// Resets address and length, so it can be called repeatedly and a later size_journal_cache
// allocates afresh.
void free_journal_cache(zr_disk_stash_t *stash) {
    if (stash->journal_cache.address != nullptr)
        zr_mem_aligned_free(stash->journal_cache.address);
    stash->journal_cache.address = nullptr;
    stash->journal_cache.length = 0;
}

// Overflow records.

zr_disk_stash_overflow_t *record_of(zr_link_t *link) {
    // Steps back from the link embedded in a record to the record itself. It must not be given the
    // list head, which lives inside the stash and has no record around it.
    return reinterpret_cast<zr_disk_stash_overflow_t *>(reinterpret_cast<uint8_t *>(link) -
                                                        offsetof(zr_disk_stash_overflow_t, link));
}

// Together with overflow_next this walks the circular list from its head; zr_link_next turns
// arrival back at the head into null, which ends the loops.
zr_disk_stash_overflow_t *overflow_first(const zr_disk_stash_t *stash) {
    zr_link_t *link = zr_link_next(&stash->overflows, &stash->overflows);
    return link == nullptr ? nullptr : record_of(link);
}

zr_disk_stash_overflow_t *overflow_next(const zr_disk_stash_t *stash,
                                        const zr_disk_stash_overflow_t *record) {
    zr_link_t *link = zr_link_next(&stash->overflows, &record->link);
    return link == nullptr ? nullptr : record_of(link);
}

zr_disk_stash_overflow_t *overflow_last(const zr_disk_stash_t *stash) {
    // The list is circular, so the head's previous link is the tail. On an empty list that link
    // would not belong to a record, hence the test first.
    return zr_link_is_empty(&stash->overflows) ? nullptr : record_of(stash->overflows.previous);
}

namespace {

// Creates an unlinked record that takes ownership of list, which overflow_drop later destroys;
// list may be null. Block 0 holds the primary header, so it can never be an overflow block.
zr_disk_stash_overflow_t *new_record(uint64_t block, zr_free_list_t *list, uint32_t modified) {
    if (block == 0)
        ZR_ASSERT_FAIL("Attempt to create overflow at index 0.");
    auto *record =
        static_cast<zr_disk_stash_overflow_t *>(zr_mem_alloc(sizeof(zr_disk_stash_overflow_t)));
    record->head_guard = ZR_DISK_STASH_OVERFLOW_HEAD;
    zr_link_initialise(&record->link);
    record->block = block;
    record->modified = modified;
    record->list = list;
    record->tail_guard = ZR_DISK_STASH_OVERFLOW_TAIL;
    return record;
}

} // namespace

// Inserting before the head of a circular list puts the record at the tail. The place matters,
// because overflow_modified_count counts only from the front.
zr_disk_stash_overflow_t *overflow_append(zr_disk_stash_t *stash, uint64_t block,
                                          zr_free_list_t *list, uint32_t modified) {
    zr_disk_stash_overflow_t *record = new_record(block, list, modified);
    zr_link_insert_before(&stash->overflows, &record->link);
    return record;
}

// Inserting after the head makes this the first record, the one overflow_first returns.
zr_disk_stash_overflow_t *overflow_prepend(zr_disk_stash_t *stash, uint64_t block,
                                           zr_free_list_t *list, uint32_t modified) {
    zr_disk_stash_overflow_t *record = new_record(block, list, modified);
    zr_link_insert_after(&stash->overflows, &record->link);
    return record;
}

// Unlinks the record and frees it together with its list, so no pointer to either may be used
// afterwards. A loop over the records must fetch the next one before dropping the current one.
void overflow_drop(zr_disk_stash_overflow_t *record) {
    overflow_check(record);
    zr_link_remove(&record->link);
    if (record->list != nullptr)
        zr_free_list_destroy(record->list);
    // Inverting the guards before freeing makes a stale pointer fail overflow_check for as long as
    // the memory has not been reused.
    record->head_guard = ~ZR_DISK_STASH_OVERFLOW_HEAD;
    record->tail_guard = ~ZR_DISK_STASH_OVERFLOW_TAIL;
    zr_mem_free(record);
}

void overflow_drop_all(zr_disk_stash_t *stash) {
    // Starts again from the head each round, since the record just dropped can no longer lead to
    // its successor.
    while (zr_disk_stash_overflow_t *record = overflow_first(stash))
        overflow_drop(record);
}

void overflow_check(const zr_disk_stash_overflow_t *record) {
    if (record == nullptr)
        ZR_ASSERT_FAIL("NULL overflow.");
    else if (record->head_guard != ZR_DISK_STASH_OVERFLOW_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    else if (record->tail_guard != ZR_DISK_STASH_OVERFLOW_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

// Counts the unbroken run of modified records at the front and stops at the first unmodified one.
// Flags 1, 1, 0, 1 give 2, so the result is the full number of modified records only while those
// are kept ahead of the others.
uint32_t overflow_modified_count(const zr_disk_stash_t *stash) {
    uint32_t k = 0;
    for (zr_disk_stash_overflow_t *r = overflow_first(stash); r != nullptr && r->modified != 0;
         r = overflow_next(stash, r))
        ++k;
    return k;
}

} // namespace zr_disk_stash_int

namespace {

// The declaration stands apart from the definition to carry the format attribute: the format is
// parameter 3 and its arguments start at 4, so the compiler can check the calls.
void log_line(zr_log_t *log, uint32_t level, const char *format, ...) ZR_PRINTF(3, 4);
void log_line(zr_log_t *log, uint32_t level, const char *format, ...) {
    // Longer messages are cut to 1023 characters by vsnprintf, which still terminates the text.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in a display name or an error text is
    // not taken as a format again.
    zr_storage_log(log, level, "%s", text);
}

// Opens the stash's state from the header of the block file, or of the journal (whose image
// starts with a copy of the header region) in from-journal mode.
zr_errstack_t *open_from_header(zr_array_file_t *file, zr_array_file_t *journal, bool from_journal,
                                uint32_t free_target, uint32_t growth, const char *display_name,
                                iostat_t *iostat, zr_log_t *log, zr_disk_stash_t **out,
                                zr_block_t **user_header) {
    zr_array_file_t *source = from_journal ? journal : file;
    // The real block size is not known yet, so the source is first read with a block size equal to
    // the primary header. Block 0 is then exactly that header, whatever the stash's own block size
    // is.
    zr_array_file_set_block_size(source, ZR_DISK_STASH_PRIMARY_BYTES);
    if (zr_array_file_get_length(source) < ZR_DISK_STASH_PRIMARY_BYTES)
        return corrupt("Disk stash corrupt, too small.");
    uint8_t primary[ZR_DISK_STASH_PRIMARY_BYTES];
    uint32_t flag = 0;
    if (zr_errstack_t *error = zr_array_file_read(source, iostat, 0, 1, &flag, primary))
        return recode(error, ZR_DISK_STASH_READ_FAILED);
    header_t h{};
    if (zr_errstack_t *error = read_primary(primary, &h))
        return error;
    const uint32_t B = h.block_size, H = h.header_blocks, U = h.user_header_length;
    // From here on, block indices in the source count stash blocks, so the H header blocks can be
    // read as one run from index 0.
    zr_array_file_set_block_size(source, B);
    if (zr_array_file_get_block_count(source) < H)
        return corrupt("Disk stash corrupt, too small.");
    uint32_t trimmed = 0;
    uint64_t cut = 0;
    // A tail shorter than a block is cut off first, so the counts below work in whole blocks.
    zr_errstack_t *error = zr_array_file_trim_partial_block(source, iostat, &trimmed, &cut);
    if (error == nullptr) {
        // With the journal, its blocks are on disk too once it is applied.
        const uint64_t on_disk = zr_array_file_get_length(file) / B +
                                 (from_journal ? zr_array_file_get_length(journal) / B : 0);
        // Stops a count too large for the file from driving the allocation below. No free list has
        // been read yet, so this is an upper limit and not an exact test.
        if (h.block_count > block_count_reach(B, H, U, on_disk))
            return corrupt("Disk stash header size mismatch.");
    }
    // Brings the block file to the size its header states: longer files are cut, and a short
    // allocation is extended. With a count of 102, a file of 110 blocks is cut to 102, and one
    // with 2 allocated blocks gains 100. In from-journal mode the file is left alone here, since
    // its own header could not be used.
    if (error == nullptr && !from_journal) {
        if (zr_array_file_get_block_count(file) > h.block_count) {
            error = zr_array_file_truncate(file, iostat, h.block_count);
            trimmed = 1;
        }
        const uint64_t allocated = zr_array_file_get_allocated_block_count(file);
        if (error == nullptr && allocated < h.block_count)
            error = zr_array_file_change_allocation(
                file, iostat, static_cast<int64_t>(h.block_count - allocated), 1);
    }
    if (error != nullptr)
        return recode(error, ZR_DISK_STASH_WRITE_FAILED);
    if (trimmed != 0)
        log_line(log, ZR_LOG_WARNING, "Ignoring excess trailing bytes in %s.", display_name);

    // Fits in 32 bits because read_primary has already rejected larger regions.
    const uint32_t region = B * H;
    std::vector<uint8_t> bytes(region);
    if ((error = zr_array_file_read(source, iostat, 0, H, &flag, bytes.data())) != nullptr)
        return recode(error, ZR_DISK_STASH_READ_FAILED);
    // This digest covers the user header and the free list, the part that read_primary's digest
    // leaves out. It must pass before either is parsed or handed to the caller.
    if (!sf_md5_verify(bytes.data() + ZR_DISK_STASH_PRIMARY_BYTES,
                       region - DIGEST - ZR_DISK_STASH_PRIMARY_BYTES,
                       bytes.data() + region - DIGEST))
        return corrupt("Disk stash extended header corrupt.");
    zr_free_list_t *list = nullptr;
    // The list lies between the user header and the closing digest, as seal_header wrote it. Free
    // blocks have to lie from H to the last block; the subtraction cannot wrap, because the count
    // is at least H and H is not zero.
    error = zr_free_list_deserialise(&list, bytes.data() + ZR_DISK_STASH_PRIMARY_BYTES + U,
                                     region - DIGEST - ZR_DISK_STASH_PRIMARY_BYTES - U, H,
                                     h.block_count - 1);
    if (error == nullptr && zr_free_list_get_capacity(list) < 4) {
        // Create never makes one so small, and growth and spills need room to move entries.
        zr_free_list_destroy(list);
        return corrupt("Disk stash free list capacity too small.");
    }
    if (error != nullptr) {
        zr_errstack_set_code(error, ZR_DISK_STASH_CORRUPT);
        return error;
    }
    *user_header = U == 0 ? zr_block_create(nullptr, 0)
                          : zr_block_create_copy(bytes.data() + ZR_DISK_STASH_PRIMARY_BYTES, U);
    // The other file still has a different block size setting, and both must agree once the stash
    // is in use. Nothing after this point can return an error, so a failed call leaves neither a
    // stash nor a user header behind.
    zr_array_file_set_block_size(from_journal ? file : journal, B);

    auto *stash = static_cast<zr_disk_stash_t *>(zr_mem_alloc(sizeof(zr_disk_stash_t)));
    // The zeroed fields count as state: a null journal cache, failed error and journal error mean
    // "none" to free_record and failed_state.
    memset(static_cast<void *>(stash), 0, sizeof *stash);
    stash->head_guard = ZR_DISK_STASH_HEAD;
    stash->version = h.version;
    stash->user_blocks = zr_array_create(sizeof(uint64_t));
    stash->free_list = list;
    stash->free_target = free_target;
    zr_link_initialise(&stash->overflows);
    // Both counts start equal because nothing is pending yet; block_count is the one that
    // read_block and the getters use.
    stash->committed_block_count = stash->block_count = h.block_count;
    // From here the stash owns both files, and zr_disk_stash_close destroys them with it.
    stash->journal = journal;
    stash->file = file;
    const uint32_t capacity = zr_free_list_get_capacity(list);
    // Growth is never more than the header's free list can hold, and 0 asks for that full
    // capacity. With a capacity of 500, a request of 0 gives 500, 64 gives 64 and 1000 gives 500.
    stash->growth = growth == 0 ? capacity : std::min(growth, capacity);
    stash->header_blocks = H;
    stash->user_header_length = U;
    zr_rope_initialise(&stash->display_name, display_name);
    stash->tail_guard = ZR_DISK_STASH_TAIL;
    *out = stash;
    return nullptr;
}

// Frees the record and what it holds; the files are the caller's.
void free_record(zr_disk_stash_t *stash) {
    // Each step copes with members that were never filled in, so a stash from an open that failed
    // half-way can be freed too. The dead guards are written last, just before the memory goes, so
    // that later use trips zr_disk_stash_check.
    free_journal_cache(stash);
    zr_array_destroy(stash->user_blocks);
    if (stash->free_list != nullptr)
        zr_free_list_destroy(stash->free_list);
    overflow_drop_all(stash);
    if (stash->failed != nullptr)
        zr_errstack_destroy(stash->failed);
    if (stash->journal_error != nullptr)
        zr_errstack_destroy(stash->journal_error);
    zr_rope_finalise(&stash->display_name);
    stash->head_guard = ZR_DISK_STASH_HEAD_DEAD;
    stash->tail_guard = ZR_DISK_STASH_TAIL_DEAD;
    zr_mem_free(stash);
}

// For clean-up paths where an error cannot be reported: destroys it, so that it does not leak, and
// accepts null.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

} // namespace

// Each public operation on an open stash begins with this. ZR_CHECK_GUARDS looks only at the
// record's own two guards; stronger levels go on to the files, the free list and every overflow
// record, so their cost grows with the number of overflows. A failed guard returns at once, as the
// other members cannot be relied on then.
void zr_disk_stash_check(const zr_disk_stash_t *stash, uint32_t strength) {
    if (stash == nullptr) {
        ZR_ASSERT_FAIL("Stash is NULL.");
        return;
    }
    if (stash->head_guard != ZR_DISK_STASH_HEAD) {
        ZR_ASSERT_FAIL("Header magic invalid.");
        return;
    }
    if (stash->tail_guard != ZR_DISK_STASH_TAIL) {
        ZR_ASSERT_FAIL("Trailer magic invalid.");
        return;
    }
    if (strength == ZR_CHECK_GUARDS)
        return;
    zr_array_file_check(stash->file, ZR_CHECK_GUARDS);
    zr_array_file_check(stash->journal, ZR_CHECK_GUARDS);
    zr_free_list_check(stash->free_list, strength);
    for (zr_disk_stash_overflow_t *r = overflow_first(stash); r != nullptr;
         r = overflow_next(stash, r))
        overflow_check(r);
}

// Rounds up the bytes needed: 148 fixed bytes, the user header and 8 per free-list entry; adding
// 147, dividing and adding 1 is that rounding. With no user header and 4096-byte blocks, 493
// entries need 3944 + 148 = 4092 bytes, so 1 block, while 494 need 4100, so 2. A block size of 0
// gives 0, and a result too large for 32 bits is capped rather than wrapped.
uint32_t zr_disk_stash_header_blocks(uint32_t user_header_length, uint32_t free_list_size,
                                     uint32_t block_size) {
    if (block_size == 0)
        return 0;
    uint64_t h =
        (uint64_t{user_header_length} + uint64_t{8} * free_list_size + 147) / block_size + 1;
    return h > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(h);
}

// Writes a new block file with a sealed header and then an empty journal. On success size receives
// the length of the header region in bytes, not of the whole file, and on failure it is 0.
zr_errstack_t *zr_disk_stash_create(const char *name, const zr_block_t *user_header,
                                    uint32_t block_size, uint32_t free_list_size,
                                    uint64_t initial_blocks, iostat_t *iostat, uint64_t *size) {
    const uint32_t U = user_header == nullptr ? 0 : zr_block_get_length(user_header);
    const uint32_t B = block_size;
    if (size == nullptr) {
        ZR_ASSERT_FAIL("NULL stash size pointer.");
        return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED, "NULL stash size pointer.");
    }
    *size = 0;
    if (B < ZR_DISK_STASH_MIN_BLOCK) {
        ZR_ASSERT_FAIL("Block size too small.");
        return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED, "Block size too small.");
    }
    if (free_list_size < 4) {
        ZR_ASSERT_FAIL("Free list size too small.");
        return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED, "Free list size too small.");
    }
    const uint32_t H = zr_disk_stash_header_blocks(U, free_list_size, B);
    // Checked in 64 bits before narrowing. A capped result from zr_disk_stash_header_blocks also
    // ends here, since any valid block size multiplies it past the limit.
    const uint64_t region64 = uint64_t{B} * H;
    if (region64 > UINT32_MAX)
        return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED,
                                  "Disk stash header of %" PRIu64 " bytes is too large.", region64);
    const uint32_t region = static_cast<uint32_t>(region64);
    if (uint64_t{U} + 180 > region) {
        ZR_ASSERT_FAIL("Header too short.");
        return zr_errstack_create(ZR_DISK_STASH_WRITE_FAILED, "Header too short.");
    }
    // The 124 bytes are the primary header and the closing digest, so the list gets the same
    // length that seal_header will serialise it into. Rounding up to whole blocks can make its
    // capacity larger than free_list_size.
    zr_free_list_t *list = zr_free_list_create(region - U - 124, H, UINT64_MAX);
    // All initial blocks start out free and must fit in the header's list, as there are no
    // overflow blocks yet; a larger request is reduced without an error.
    const uint64_t c = std::min<uint64_t>(initial_blocks, zr_free_list_get_capacity(list));
    const std::string path = block_path(name);
    zr_array_file_t *file = nullptr;
    zr_errstack_t *error = zr_array_file_create_file(iostat, path.c_str(), B, H + c);
    if (error == nullptr)
        error = zr_array_file_create(path.c_str(), B, 0, 1, iostat, &file);
    if (error != nullptr) {
        zr_free_list_destroy(list);
        return recode(error, ZR_DISK_STASH_READ_FAILED);
    }
    // The free blocks follow the header directly. With H = 2 and c = 100, blocks 2 to 101 are free
    // and the stored count is 102.
    zr_free_list_push_range(list, H, static_cast<uint32_t>(c));
    std::vector<uint8_t> bytes(region, 0);
    // The order matters: primary header, then user header, then seal_header, whose digest covers
    // the user header bytes.
    put_primary(bytes.data(), 2, B, H, U, H + c);
    if (U != 0)
        memcpy(bytes.data() + ZR_DISK_STASH_PRIMARY_BYTES, zr_block_get_address(user_header), U);
    seal_header(bytes.data(), region, U, list);
    zr_free_list_destroy(list);
    // Only the header blocks need space now, because the others are free and hold no data. Open
    // extends the allocation to the full count later.
    if (zr_array_file_get_allocated_block_count(file) < H)
        error = zr_array_file_set_allocation(file, iostat, H);
    if (error == nullptr)
        error = zr_array_file_write(file, iostat, 0, H, bytes.data());
    // The file is closed even if the write failed. The first error wins, so a failing close does
    // not hide the cause, yet a failing close alone still makes create fail.
    error = recode(zr_errstack_keep_first(error, zr_array_file_destroy(file, iostat, nullptr)),
                   ZR_DISK_STASH_WRITE_FAILED);
    if (error == nullptr)
        error = recode(zr_array_file_create_file(iostat, journal_path(name).c_str(), B, 0),
                       ZR_DISK_STASH_READ_FAILED);
    if (error == nullptr)
        *size = region64;
    return error;
}

zr_errstack_t *zr_disk_stash_open(const char *name, uint32_t allow_journal_header,
                                  uint32_t free_target, uint32_t growth_increment,
                                  const char *display_name, iostat_t *iostat, zr_log_t *log,
                                  zr_disk_stash_t **out, zr_block_t **user_header,
                                  uint32_t *journal_existed, uint32_t *used_journal,
                                  zr_block_t **journal_user_header) {
    // The required pointers are tested before any of them is written through, so a call rejected
    // here leaves the caller's variables untouched.
    const struct {
        const void *pointer;
        const char *text;
    } required[] = {{out, "Passed NULL stash handle."},
                    {user_header, "Passed NULL user header handle."},
                    {journal_user_header, "Passed NULL journal header handle."},
                    {used_journal, "Passed NULL used journal pointer."},
                    {journal_existed, "Passed NULL journal existed pointer."},
                    {log, "Passed NULL log object."}};
    for (const auto &r : required)
        if (r.pointer == nullptr) {
            ZR_ASSERT_FAIL("%s", r.text);
            return zr_errstack_create(ZR_DISK_STASH_READ_FAILED, "%s", r.text);
        }
    *out = nullptr;
    *user_header = nullptr;
    *journal_user_header = nullptr;
    *used_journal = 0;
    *journal_existed = 0;

    const std::string path = block_path(name), jpath = journal_path(name);
    zr_array_file_t *file = nullptr, *journal = nullptr;
    zr_disk_stash_t *stash = nullptr;
    // Both files are opened with the primary header's length as block size; open_from_header sets
    // the real one once it has read it.
    zr_errstack_t *error =
        recode(zr_array_file_create(path.c_str(), ZR_DISK_STASH_PRIMARY_BYTES, 0, 1, iostat, &file),
               ZR_DISK_STASH_READ_FAILED);
    uint32_t present = 0;
    if (error == nullptr) {
        uint32_t exists = 0;
        uint64_t length = 0;
        error = file_exists(jpath.c_str(), &exists);
        if (error == nullptr && exists != 0)
            error = zr_wrapper_file_get_size(iostat, nullptr, log, jpath.c_str(), &length);
        error = recode(error, ZR_DISK_STASH_READ_FAILED);
        // An empty journal counts as no journal: nothing is read from it, and journal_existed
        // reports 0. A missing or empty one is created so that the stash always has a journal file
        // to open.
        present = exists != 0 && length > 0 ? 1 : 0;
        if (error == nullptr && present == 0)
            error = recode(
                zr_array_file_create_file(iostat, jpath.c_str(), ZR_DISK_STASH_PRIMARY_BYTES, 0),
                ZR_DISK_STASH_WRITE_FAILED);
    }
    if (error == nullptr)
        error = recode(zr_array_file_create(jpath.c_str(), ZR_DISK_STASH_PRIMARY_BYTES, 0, 1,
                                            iostat, &journal),
                       ZR_DISK_STASH_READ_FAILED);
    *journal_existed = present;
    bool from_journal = false;
    if (error == nullptr) {
        error = open_from_header(file, journal, false, free_target, growth_increment, display_name,
                                 iostat, log, &stash, user_header);
        // The journal's header copy is tried only when the block file's header is corrupt, the
        // caller allows it and the journal has content. The first attempt set neither stash nor
        // user_header, as a corrupt result returns before those are assigned, so the second can
        // fill them without a leak.
        if (error != nullptr && zr_errstack_get_code(error) == ZR_DISK_STASH_CORRUPT &&
            allow_journal_header != 0 && present != 0) {
            zr_errstack_t *second =
                open_from_header(file, journal, true, free_target, growth_increment, display_name,
                                 iostat, log, &stash, user_header);
            if (second == nullptr) {
                log_line(log, ZR_LOG_DEBUG, "%s using journal, error was: %s", display_name,
                         zr_errstack_get_text(error, 3));
                zr_errstack_destroy(error);
                error = nullptr;
                from_journal = true;
            } else {
                // When both headers fail, the caller gets the error from the block file and the
                // journal's is discarded.
                zr_errstack_destroy(second);
            }
        }
    }
    if (error == nullptr && from_journal) {
        log_line(log, ZR_LOG_WARNING, "%s header corrupt. Attempting to apply journal.",
                 display_name);
        // The stash so far rests on the journal's header while the block file still has its bad
        // one, so a failed apply makes the whole open fail.
        error = zr_disk_stash_apply_journal(stash, iostat, log);
        if (error != nullptr) {
            log_line(log, ZR_LOG_DEBUG, "%s failed to be repaired with journal.", display_name);
        } else {
            log_line(log, ZR_LOG_NOTICE, "%s journal applied.", display_name);
            *used_journal = 1;
            // The list's upper bound was set from the count in the header that was read; it is set
            // again from the count that holds after the apply. If the list does not accept it, the
            // stash is reported as corrupt.
            error = zr_free_list_set_max(stash->free_list, stash->block_count - 1);
            if (error != nullptr)
                zr_errstack_set_code(error, ZR_DISK_STASH_CORRUPT);
        }
    } else if (error == nullptr && present != 0) {
        // A journal that cannot be read does not stop the open when the block file's header is
        // good. The error is logged and kept in the stash, which owns it from then on.
        zr_errstack_t *journal_error = read_journal(stash, iostat, journal_user_header);
        if (journal_error != nullptr) {
            log_line(log, ZR_LOG_DEBUG, "%s journal error: %s", display_name,
                     zr_errstack_get_text(journal_error, 3));
            stash->journal_error = journal_error;
        }
    }
    if (error == nullptr && !from_journal)
        error = read_ahead(stash, iostat);
    if (error == nullptr) {
        zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
        *out = stash;
        return nullptr;
    }
    zr_errstack_add(error, "Unable to open disk stash %s.", path.c_str());
    // Ownership decides the clean-up: once a stash exists it holds both files and closing it frees
    // them, so destroying them here as well would free them twice. Without a stash they still
    // belong to this function.
    if (stash != nullptr) {
        zr_disk_stash_close(stash, iostat, nullptr);
    } else {
        if (journal != nullptr)
            drop(zr_array_file_destroy(journal, iostat, nullptr));
        if (file != nullptr)
            drop(zr_array_file_destroy(file, iostat, nullptr));
    }
    // The user headers may already have been filled when a later step failed. They are destroyed
    // and set to null, so the caller has nothing to free after an error.
    for (zr_block_t **block : {user_header, journal_user_header}) {
        if (*block != nullptr)
            zr_block_destroy(*block);
        *block = nullptr;
    }
    return error;
}

// Frees the stash whatever happens: errors from closing the files are discarded, since the caller
// could do nothing with a half-closed stash. It does not commit, so changes that must last have to
// be committed before. The files go first because free_record does not touch them.
void zr_disk_stash_close(zr_disk_stash_t *stash, iostat_t *iostat, zr_log_t *log) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    drop(zr_array_file_destroy(stash->journal, iostat, log));
    drop(zr_array_file_destroy(stash->file, iostat, log));
    free_record(stash);
}

// Reads one data block into a buffer that must be exactly one block long. A stash with a recorded
// failure refuses and returns a copy of that failure. With 2 header blocks and a count of 102,
// valid indices are 2 to 101.
zr_errstack_t *zr_disk_stash_read_block(zr_disk_stash_t *stash, iostat_t *iostat, uint64_t index,
                                        zr_block_t *buffer) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    const uint32_t B = zr_array_file_get_block_size(stash->file);
    if (zr_block_get_length(buffer) != B) {
        ZR_ASSERT_FAIL("Buffer incorrect size.");
        return zr_errstack_create(ZR_DISK_STASH_READ_FAILED, "Buffer incorrect size.");
    }
    // Indices come from the user's own blocks on disk: one outside the data blocks is corrupt.
    if (index < stash->header_blocks || index >= stash->block_count)
        return corrupt("Disk stash block %" PRIu64 " outside blocks %u to %" PRIu64 ".", index,
                       stash->header_blocks, stash->block_count - 1);
    // A block added since the last commit lies past the file's allocation: never written.
    if (index >= zr_array_file_get_allocated_block_count(stash->file)) {
        // Zeros are returned rather than whatever the buffer held before, so the result does not
        // depend on the caller's memory.
        memset(zr_block_get_address(buffer), 0, B);
        return nullptr;
    }
    uint32_t flag = 0;
    zr_errstack_t *error =
        zr_array_file_read(stash->file, iostat, index, 1, &flag, zr_block_get_address(buffer));
    if (error == nullptr && flag != 0)
        ZR_ASSERT_FAIL("Unexpected short read.");
    return recode(error, ZR_DISK_STASH_READ_FAILED);
}

uint32_t zr_disk_stash_get_block_size(const zr_disk_stash_t *stash) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    return zr_array_file_get_block_size(stash->file);
}

uint32_t zr_disk_stash_get_header_block_count(const zr_disk_stash_t *stash) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    return stash->header_blocks;
}

uint64_t zr_disk_stash_get_block_count(const zr_disk_stash_t *stash) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    return stash->block_count;
}

// Adds the lengths of both open files, so the journal counts too. zr_disk_stash_get_size_by_name
// gives the same sum for a stash that is not open.
uint64_t zr_disk_stash_get_size(const zr_disk_stash_t *stash) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    return zr_array_file_get_length(stash->file) + zr_array_file_get_length(stash->journal);
}

zr_errstack_t *zr_disk_stash_reconstruct(zr_disk_stash_t *stash, iostat_t *iostat) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    uint32_t done = 0;
    zr_errstack_t *error = zr_array_file_reconstruct(stash->file, iostat, &done);
    // The journal is handled even if the block file failed, and the first of the two errors is the
    // one returned.
    error = zr_errstack_keep_first(error, zr_array_file_reconstruct(stash->journal, iostat, &done));
    return recode(error, ZR_DISK_STASH_WRITE_FAILED);
}

// Returns 1 only when neither file exists, so a leftover journal alone makes the name taken. If a
// check fails, the answer is 0 as well: in doubt a name is treated as used, not handed out.
uint32_t zr_disk_stash_name_free(const char *name) {
    for (const std::string &path : {block_path(name), journal_path(name)}) {
        uint32_t exists = 0;
        zr_errstack_t *error = file_exists(path.c_str(), &exists);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return 0;
        }
        if (exists != 0)
            return 0;
    }
    return 1;
}

// Looks at the block file alone, so a lone journal does not count as a stash here, although
// zr_disk_stash_name_free treats that name as taken.
zr_errstack_t *zr_disk_stash_exists(const char *name, iostat_t *iostat, zr_log_t *log,
                                    uint32_t *exists) {
    *exists = 0;
    return recode(zr_wrapper_file_exists(iostat, nullptr, log, block_path(name).c_str(), exists),
                  ZR_DISK_STASH_READ_FAILED);
}

zr_errstack_t *zr_disk_stash_get_size_by_name(const char *name, uint64_t *size) {
    if (size == nullptr) {
        ZR_ASSERT_FAIL("NULL p_size supplied.");
        return zr_errstack_create(ZR_DISK_STASH_READ_FAILED, "NULL p_size supplied.");
    }
    *size = 0;
    for (const std::string &path : {block_path(name), journal_path(name)}) {
        uint64_t n = 0;
        uint32_t exists = 0;
        zr_errstack_t *error = file_exists(path.c_str(), &exists);
        if (error == nullptr && exists == 0)
            continue; // a missing file counts 0
        if (error == nullptr)
            error = zr_wrapper_file_get_size(nullptr, nullptr, nullptr, path.c_str(), &n);
        if (error != nullptr) {
            *size = 0;
            // The size goes back to 0 so that a partial sum, such as the block file without its
            // journal, is not mistaken for a result.
            return recode(error, ZR_DISK_STASH_READ_FAILED);
        }
        *size += n;
    }
    return nullptr;
}

// Tries both files whatever happens to the first and discards the errors, so the caller is not
// told whether anything was removed.
void zr_disk_stash_delete(const char *name) {
    for (const std::string &path : {block_path(name), journal_path(name)})
        drop(zr_wrapper_file_delete(nullptr, nullptr, nullptr, path.c_str(),
                                    static_cast<uint32_t>(path.size()), ZR_FT_FILE));
}

// Each step runs only if the one before succeeded: remove the target's journal, move the block
// file, then move the journal. The first failure ends the sequence and is returned as a write
// failure.
zr_errstack_t *zr_disk_stash_rename(const char *old_name, const char *new_name) {
    // The target's journal goes first, so that a crash part-way never leaves the old stash's
    // block file beside a journal of another; the file package syncs the directory after each
    // step.
    const std::string target_journal = journal_path(new_name);
    uint32_t exists = 0;
    zr_errstack_t *error = file_exists(target_journal.c_str(), &exists);
    if (error == nullptr && exists != 0)
        error = zr_wrapper_file_delete(nullptr, nullptr, nullptr, target_journal.c_str(),
                                       static_cast<uint32_t>(target_journal.size()), ZR_FT_FILE);
    if (error == nullptr)
        error = zr_wrapper_file_rename(nullptr, nullptr, nullptr, block_path(old_name).c_str(),
                                       block_path(new_name).c_str(), ZR_FT_FILE);
    if (error == nullptr)
        error = zr_wrapper_file_rename(nullptr, nullptr, nullptr, journal_path(old_name).c_str(),
                                       target_journal.c_str(), ZR_FT_FILE);
    return recode(error, ZR_DISK_STASH_WRITE_FAILED);
}
