// The disk heap's verification, its scan for the first spans of primary data lists, and the
// repair of a damaged file into a new heap.
#include "utility/storage/zr_disk_heap1_int.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_observe.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace {

// Checks a heap against its own counters and copies what is still readable in a damaged file into
// another heap. Both walk the file region by region through one scan, which picks out blocks that
// look like the start of a primary data list; each candidate is then read in full to learn whether
// it holds. Verification stops at the first failure and compares the number of lists found with
// the heap's count. Repair skips damaged lists and follows the links of good ones, so a linked
// list comes back only through its primary.
constexpr uint32_t REGION_BLOCKS = 1000;
constexpr uint64_t REGION_BYTES_MOST = 64 * 1024 * 1024;

struct freer {
    void operator()(uint8_t *p) const { zr_mem_free(p); }
};
using buffer_t = std::unique_ptr<uint8_t, freer>;

// 1,000 blocks a scan, fewer where blocks are so large that 1,000 would not fit in memory.
uint32_t region_blocks(uint32_t block_size) {
    // With 4096-byte blocks the limit would be 16384, so 1000 are taken; with 1 MiB blocks it is
    // 64. The floor of 1 matters because the callers step by this number and would never advance
    // on 0.
    uint64_t most = REGION_BYTES_MOST / block_size;
    return most < REGION_BLOCKS ? static_cast<uint32_t>(most < 1 ? 1 : most) : REGION_BLOCKS;
}

// Tests the four magics at offsets 0, 24, 28 and 68 and nothing else, so a match is a candidate
// and no proof. Linked lists have other head and tail magics and do not match, nor does a span's
// later block, which starts with the block magic.
bool candidate(const uint8_t *at) {
    return dh1_get32(at) == DH1_SPAN_MAGIC && dh1_get32(at + 24) == DH1_SPAN_TAIL &&
           dh1_get32(at + DH1_SPAN_HEADER) == DH1_PRIMARY_HEAD &&
           dh1_get32(at + DH1_SPAN_HEADER + 40) == DH1_PRIMARY_TAIL;
}

void test_blocks(const uint8_t *bytes, uint64_t got, uint64_t start, uint32_t block_size,
                 zr_array_t *out) {
    // Candidates start on block boundaries only. The last test reads up to byte 71, hence the 72
    // bytes that must be present: a shorter tail of the file is passed over.
    for (uint64_t b = 0; b + DH1_FIRST_FRAME <= got; b += block_size)
        if (candidate(bytes + b)) {
            uint64_t address = start + b;
            zr_array_append(out, &address);
        }
}

// A cancelled progress is the heap's code 171.
zr_errstack_t *progress_step(zr_progress_t *progress, uint64_t done) {
    zr_errstack_t *error = zr_progress_update_check_cancel(progress, done, nullptr, nullptr);
    // The code is set whatever made the update fail, so callers see a stopped run and repair does
    // not take it for a damaged list.
    if (error != nullptr)
        zr_errstack_set_code(error, ZR_DISK_HEAP1_CANCELLED);
    return error;
}

uint32_t code_of(const zr_errstack_t *error) {
    return zr_errstack_get_code(error);
}

} // namespace

// Gives the addresses of likely primary lists among the given blocks from start on, in rising
// order. On success the caller owns the array, which may be empty; on failure the pointer stays
// null. tolerant turns short and failed reads into fewer candidates instead of an error.
zr_errstack_t *zr_disk_heap1_scan(zr_file_parallel_t *file, zr_log_t *log, uint64_t file_length,
                                  uint64_t start, uint32_t blocks, uint32_t block_size,
                                  bool tolerant, iostat_t *iostat, zr_array_t **candidates) {
    *candidates = nullptr;
    if (start < ZR_DISK_HEAP1_HEADER_SIZE || start > file_length)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr,
                         "Bad scan start position during disk heap scan");
    // Candidates are looked for at block steps from start, so a start off the grid would miss
    // every list. That is a mistake in the calling code and not damage in the file, hence an
    // assertion.
    if ((start - ZR_DISK_HEAP1_HEADER_SIZE) % block_size != 0)
        ZR_ASSERT_FAIL("Start disk address is not block aligned.");
    uint64_t length = uint64_t(blocks) * block_size;
    // The last region is cut to the file's end. It may then finish in the middle of a block.
    if (file_length - start < length)
        length = file_length - start;
    // A read takes a 32-bit size, so a longer region is cut to the whole blocks that fit. With 1
    // MiB blocks that is 4095 blocks.
    if (length > UINT32_MAX)
        length = UINT32_MAX / block_size * block_size;
    dh1_io_t io{file, nullptr, iostat, log, file_length, block_size, zr_file_parallel_name(file)};
    buffer_t bytes(static_cast<uint8_t *>(zr_mem_try_alloc(length ? uint32_t(length) : 1)));
    if (!bytes)
        return dh1_no_memory();
    memset(bytes.get(), 0, length);
    zr_array_t *out = zr_array_create(sizeof(uint64_t));
    uint32_t got = 0;
    // Passing got lets a short read come back without an error, so that tolerant can decide below
    // what it means.
    zr_errstack_t *error = dh1_read_at(io, start, bytes.get(), static_cast<uint32_t>(length), &got);
    if (error == nullptr) {
        if (got < length && !tolerant)
            error = dh1_error(ZR_DISK_HEAP1_READ_FAILED, nullptr,
                              "Disk heap read didn't return enough data.");
        else if (got < length)
            zr_storage_log(log, ZR_LOG_INFORMATION, "Continue processing partially read data.");
        if (error == nullptr)
            test_blocks(bytes.get(), got, start, block_size, out);
    } else if (tolerant && code_of(error) == ZR_DISK_HEAP1_READ_FAILED) {
        // One bad place fails the read of a whole region. Reading again block by block loses just
        // the blocks that cannot be read; failures with another code are not retried.
        zr_storage_log_error(log, ZR_LOG_NOTICE, error,
                             "Rescanning %" PRIu64 " region in smaller ranges.", start);
        zr_errstack_destroy(error);
        error = nullptr;
        for (uint64_t at = 0; at < length && error == nullptr; at += block_size) {
            uint32_t n = static_cast<uint32_t>(length - at < block_size ? length - at : block_size);
            memset(bytes.get(), 0, n);
            error = dh1_read_at(io, start + at, bytes.get(), n, &got);
            if (error != nullptr && code_of(error) == ZR_DISK_HEAP1_READ_FAILED) {
                zr_errstack_destroy(error); // an unreadable block is skipped
                error = nullptr;
                continue;
            }
            // The address comes from start + at, as the buffer now holds this one block. A short
            // read leaves got small, and the block is tested only if its headers arrived.
            if (error == nullptr)
                test_blocks(bytes.get(), got, start + at, block_size, out);
        }
    }
    if (error != nullptr) {
        zr_array_destroy(out);
        return error;
    }
    *candidates = out;
    return nullptr;
}

// Follows the chain from the head and compares its length with the heap's counter. Reading each
// list does the checking of its structure.
zr_errstack_t *zr_disk_heap1_verify_free_lists(zr_disk_heap1_t *heap, zr_log_t *log) {
    zr_disk_heap1_check(heap);
    zr_progress_t *progress =
        zr_progress_create_format(log, heap->free_list_spans, nullptr, "Verifying %s free lists",
                                  zr_rope_text(&heap->description));
    zr_progress_begin(progress);
    zr_errstack_t *error = nullptr;
    uint64_t found = 0;
    // The count bounds the walk: a chain that loops is longer than any count.
    for (uint64_t at = heap->free_list_head; at != 0 && error == nullptr;) {
        // With a counter of 2 and a chain A, B, A, the third step finds found already at 2 and
        // stops. The huge value then makes the comparison after the loop fail.
        if (found >= heap->free_list_spans) {
            found = UINT64_MAX;
            break;
        }
        zr_disk_heap1_free_list_t *list = nullptr;
        error = zr_disk_heap1_free_list_read(heap, log, at, &list);
        if (error != nullptr)
            break;
        // Taken before the list is destroyed, since the next address lives in it.
        at = list->next;
        zr_disk_heap1_free_list_destroy(list);
        ++found;
        error = progress_step(progress, found);
    }
    if (error == nullptr && found != heap->free_list_spans)
        error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr,
                          "Free list found does not equal free_list counter");
    zr_progress_end(progress, error);
    zr_progress_destroy(progress);
    return error;
}

// Scans the file for primary lists, reads each to check it, and compares their number with
// primary_count. Linked lists are not followed from here; the linked address that a read gives
// back is dropped.
zr_errstack_t *zr_disk_heap1_verify_data_lists(zr_disk_heap1_t *heap, zr_log_t *log) {
    zr_disk_heap1_check(heap);
    zr_progress_t *progress = zr_progress_create_format(
        log, heap->heap_size, nullptr, "Verifying %s data lists", zr_rope_text(&heap->description));
    zr_progress_begin(progress);
    // Made once for the whole run, so the heap's size has to be settled before this call;
    // zr_disk_heap1_verify corrects it first.
    dh1_io_t io = dh1_io(heap, log);
    uint32_t b = heap->block_size, region = region_blocks(b);
    uint64_t found = 0;
    zr_errstack_t *error = nullptr;
    for (uint64_t start = ZR_DISK_HEAP1_HEADER_SIZE; start < heap->heap_size && error == nullptr;
         start += uint64_t(region) * b) {
        zr_array_t *candidates = nullptr;
        // Not tolerant: an unreadable region has to fail the verification, as its lists would be
        // missing from the count.
        error = zr_disk_heap1_scan(heap->file, log, heap->heap_size, start, region, b, false,
                                   heap->iostat, &candidates);
        if (error != nullptr)
            break;
        uint32_t n = zr_array_count(candidates);
        for (uint32_t i = 0; i < n && error == nullptr; ++i) {
            uint64_t at = *static_cast<uint64_t *>(zr_array_get(candidates, i));
            if (!dh1_valid_address(at, heap->heap_size, b)) {
                error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Invalid disk_address found");
                break;
            }
            uint8_t *data = nullptr;
            uint32_t length = 0;
            uint64_t linked = 0;
            error = dh1_read_list(io, at, &data, &length, &linked);
            zr_mem_free(data);
        }
        // Added once per region. If a list in it failed, error is set and the total is not
        // compared.
        found += n;
        zr_array_destroy(candidates);
        if (error == nullptr)
            error = progress_step(progress, start + uint64_t(region) * b);
    }
    if (error == nullptr && found != heap->primary_count)
        error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr,
                          "Data lists found does not match data_lists stored during verify.");
    zr_progress_end(progress, error);
    zr_progress_destroy(progress);
    return error;
}

// Checks the size first, then the free lists, then the data lists unless quick is set, and stops
// at the first failure. Nothing is mended on disk here: repair only changes the code of a failed
// read.
zr_errstack_t *zr_disk_heap1_verify(zr_disk_heap1_t *heap, bool repair, bool quick, zr_log_t *log) {
    zr_disk_heap1_check(heap);
    uint64_t length = 0;
    zr_errstack_t *error = dh1_recode(
        zr_wrapper_file_get_size(heap->iostat, nullptr, log, zr_rope_text(&heap->path), &length),
        ZR_DISK_HEAP1_READ_FAILED);
    const char *name = zr_rope_text(&heap->description);
    if (error == nullptr && length != heap->heap_size) {
        // Longer by whole blocks: a growth whose header never reached the disk. Anything else
        // is no heap of this header.
        if (length > heap->heap_size && (length - heap->heap_size) % heap->block_size == 0) {
            // Changed in memory only, and before the walks below, which take their limits from it.
            // With 4096-byte blocks, 8192 extra bytes are accepted as two blocks, while 100 extra
            // bytes or a shorter file are an error.
            heap->heap_size = length;
            zr_storage_log(log, ZR_LOG_WARNING, "Corrected %s length error.", name);
        } else {
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "%s corrupt, length mismatch.", name);
        }
    }
    if (error == nullptr)
        error = zr_disk_heap1_verify_free_lists(heap, log);
    if (error == nullptr && !quick)
        error = zr_disk_heap1_verify_data_lists(heap, log);
    // With repair set, a file that cannot be read is reported as corrupt, so the caller meets one
    // code for both.
    if (error != nullptr && repair && code_of(error) == ZR_DISK_HEAP1_READ_FAILED)
        zr_errstack_set_code(error, ZR_DISK_HEAP1_CORRUPT);
    return error;
}

namespace {

// Damage of one data list: a structure, a digest or an address that does not hold.
bool skippable(const zr_errstack_t *error, bool tolerant) {
    // Codes outside this set, such as a cancelled run, end the repair. A failed read counts as
    // damage only when the caller asked for tolerance.
    uint32_t code = code_of(error);
    return code == ZR_DISK_HEAP1_CORRUPT || code == ZR_DISK_HEAP1_LIST_CORRUPT ||
           code == ZR_DISK_HEAP1_BAD_ADDRESS || (tolerant && code == ZR_DISK_HEAP1_READ_FAILED);
}

// State of one repair, shared by all its candidates. The length is the damaged file's own and
// takes the place of a heap size, and the block size comes from the caller, as the damaged header
// is not read.
struct damaged_t {
    zr_file_parallel_t *file;
    uint64_t length;
    uint32_t block_size;
    bool tolerant;
    const char *path;
    // The linked data list of each primary one brought back, with that primary's address.
    std::unordered_map<uint64_t, uint64_t> seconds;
};

// Reads with the damaged file's length and block size, but counts on the new heap's counters and
// iostat.
zr_errstack_t *read_damaged(zr_disk_heap1_t *heap, zr_log_t *log, const damaged_t &d,
                            uint64_t address, uint8_t **data, uint32_t *length, uint64_t *linked) {
    return zr_disk_heap1_read_file(d.file, heap->counters, d.length, d.block_size, heap->iostat,
                                   log, address, data, length, linked);
}

// One candidate's chain into the new heap. Damage in it is logged and skipped.
zr_errstack_t *rebuild(zr_disk_heap1_t *heap, zr_log_t *log, damaged_t &d, uint64_t address) {
    // Nothing has been stored yet, so a candidate can be passed over by returning success.
    if (!dh1_valid_address(address, d.length, d.block_size)) {
        zr_storage_log(log, ZR_LOG_WARNING,
                       "Ignoring unexpected start address processing %s repair.",
                       zr_rope_text(&heap->description));
        return nullptr;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint64_t linked = 0;
    zr_errstack_t *error = read_damaged(heap, log, d, address, &data, &length, &linked);
    if (error != nullptr) {
        // A data list whose own bytes fail their digest is one damaged record: the others are
        // still worth bringing back.
        if (!skippable(error, d.tolerant))
            return error;
        zr_storage_log_error(log, ZR_LOG_WARNING, error, "Corrupt possible data list found in %s.",
                             d.path);
        zr_errstack_destroy(error);
        return nullptr;
    }
    if (linked != 0) {
        // Two primary lists over one chain (a record re-headed by a change the crash cut short):
        // copying both would make two records of one, each with its own copy of the chain.
        auto [it, added] = d.seconds.emplace(linked, address);
        // The key is the first linked address. If primaries at 5000 and 9000 both link to 20000,
        // the one scanned first is copied and the other is skipped; primaries without a link are
        // not compared.
        if (!added) {
            zr_storage_log(log, ZR_LOG_WARNING,
                           "Data list at %llu in %s links to the data lists of the one at %llu; "
                           "skipped.",
                           static_cast<unsigned long long>(address), d.path,
                           static_cast<unsigned long long>(it->second));
            zr_mem_free(data);
            return nullptr;
        }
    }
    uint64_t first = 0;
    // Stored with link 0, because the old link is an address in the damaged file and means nothing
    // in the new heap. The chain is joined up again as its lists are stored below.
    error = dh1_store_list(heap, log, data, length, true, 0, &first);
    zr_mem_free(data);
    if (error != nullptr)
        return error;
    uint64_t last = first;
    // The number of blocks in the damaged file. Each list takes at least one block, so a chain
    // without a loop cannot have more links than this.
    uint64_t steps = (d.length - ZR_DISK_HEAP1_HEADER_SIZE) / d.block_size;
    // Each successful read replaces linked with the next address, and 0 ends the chain. A loop
    // never reaches 0 and is stopped by the step count, which then counts as damage like any bad
    // list.
    for (uint64_t step = 0; linked != 0; ++step) {
        if (step > steps)
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Invalid data-list structure");
        else
            error = read_damaged(heap, log, d, linked, &data, &length, &linked);
        if (error != nullptr) {
            if (!skippable(error, d.tolerant))
                return error;
            zr_storage_log_error(log, ZR_LOG_WARNING, error, "Corrupt data list found in %s.",
                                 d.path);
            zr_errstack_destroy(error);
            bool deleted = false;
            // A chain is brought back whole or not at all: the lists already stored are deleted
            // from first on, and the repair goes on with the next candidate unless the deletion
            // fails.
            return zr_disk_heap1_delete_chain(heap, log, first, &deleted);
        }
        // last is passed by address so that the next list is stored behind this one, which keeps
        // the chain's order.
        error = zr_disk_heap1_store_linked(heap, log, &last, data, length);
        zr_mem_free(data);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

} // namespace

// Copies into heap, which must be open already, what can be read of the file at path. Success
// means that the run got to the end, not that every list was recovered: skipped ones are only
// logged.
zr_errstack_t *zr_disk_heap1_repair(const char *path, zr_disk_heap1_t *heap, uint32_t block_size,
                                    bool tolerant, zr_log_t *log) {
    zr_disk_heap1_check(heap);
    if (block_size < ZR_DISK_HEAP1_MIN_BLOCK_SIZE || block_size > ZR_DISK_HEAP1_MAX_BLOCK_SIZE ||
        block_size % 4 != 0)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr, "Invalid disk heap block size %u.",
                         block_size);
    // The order follows the struct's members. seconds starts empty and lasts for the whole run, so
    // two primaries over one chain are noticed even when they lie in different regions.
    damaged_t d{nullptr, 0, block_size, tolerant, path};
    zr_errstack_t *error =
        dh1_recode(zr_wrapper_file_parallel_open(heap->iostat, nullptr, log, &d.file, path,
                                                 FILE_READ_WRITE | FILE_BINARY | FILE_HINT_RANDOM),
                   ZR_DISK_HEAP1_OPEN_FAILED);
    if (error != nullptr)
        return error;
    error = zr_wrapper_file_get_size(heap->iostat, nullptr, log, path, &d.length);
    if (error != nullptr) {
        dh1_recode(error, ZR_DISK_HEAP1_READ_FAILED);
        // Falls through to the end instead of returning, because the file is open by now and has
        // to be closed.
        zr_errstack_add(error, "Unable to get corrupted disk_heap file size.");
    } else if (d.length <= ZR_DISK_HEAP1_HEADER_SIZE) {
        // A file with no more than a header holds no blocks. This is logged and still counts as
        // success, leaving the new heap without additions.
        zr_storage_log(log, ZR_LOG_WARNING, "Repairing %s, file too small, no data recovered.",
                       zr_rope_text(&heap->description));
    } else {
        zr_progress_t *progress = zr_progress_create_format(log, d.length, nullptr, "Repairing %s",
                                                            zr_rope_text(&heap->description));
        zr_progress_begin(progress);
        uint32_t region = region_blocks(block_size);
        // The same region steps as in verification, over the damaged file's length and the
        // caller's block size. A wrong block size puts the steps off the old block boundaries and
        // finds few lists or none.
        for (uint64_t start = ZR_DISK_HEAP1_HEADER_SIZE; start < d.length && error == nullptr;
             start += uint64_t(region) * block_size) {
            zr_array_t *candidates = nullptr;
            error = zr_disk_heap1_scan(d.file, log, d.length, start, region, block_size, tolerant,
                                       heap->iostat, &candidates);
            if (error != nullptr)
                break;
            uint32_t n = zr_array_count(candidates);
            for (uint32_t i = 0; i < n && error == nullptr; ++i)
                error =
                    rebuild(heap, log, d, *static_cast<uint64_t *>(zr_array_get(candidates, i)));
            zr_array_destroy(candidates);
            if (error == nullptr)
                error = progress_step(progress, start + uint64_t(region) * block_size);
        }
        zr_progress_end(progress, error);
        zr_progress_destroy(progress);
    }
    // A failed close is dropped: the damaged file was only read, so nothing written depends on it,
    // and the result of the repair itself is what the caller needs.
    zr_errstack_t *closing = zr_wrapper_file_parallel_close(heap->iostat, nullptr, log, d.file);
    if (closing != nullptr)
        zr_errstack_destroy(closing);
    return error;
}
