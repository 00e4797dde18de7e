// The disk heap's data lists: store (alone, linked, as an array), read, overwrite in place and
// delete. A data list is written tail first, its first span last.
#include "utility/storage/zr_disk_heap1_int.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr const char *NO_LIST = "No data_list information found in first block_span";

// Lets a buffer_t be given up with release() to a caller who frees it with zr_mem_free, as
// dh1_read_list does; on the error paths it frees itself.
struct freer {
    void operator()(uint8_t *p) const { zr_mem_free(p); }
};
using buffer_t = std::unique_ptr<uint8_t, freer>;

// Empty when the memory is refused, so each caller tests it and returns dh1_no_memory before
// reading into it.
buffer_t first_block(uint32_t block_size) {
    return buffer_t(static_cast<uint8_t *>(zr_mem_try_alloc(block_size)));
}

// Reports code 122, damage confined to one data list; the reference may be null.
zr_errstack_t *structure(const char *reference, const char *message) {
    return dh1_error(ZR_DISK_HEAP1_LIST_CORRUPT, reference, "%s", message);
}

// The spans of one data list, read and checked from its first span on.
// A first span without a data-list header fails with 161, the reference and the message.
zr_errstack_t *chain_of(const dh1_io_t &io, uint64_t address, bool from_caller,
                        std::vector<zr_disk_heap1_block_span_t> &spans, const char *reference,
                        const char *no_list) {
    // One block-sized buffer serves the whole walk, since only the parsed span is kept from each
    // read.
    buffer_t block = first_block(io.block_size);
    if (!block)
        return dh1_no_memory();
    zr_disk_heap1_block_span_t span{};
    zr_errstack_t *error = dh1_span_read_head(io, address, from_caller, ZR_DISK_HEAP1_LIST_CORRUPT,
                                              &span, block.get());
    if (error != nullptr)
        return error;
    if (!span.has_list)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, reference, "%s", no_list);
    spans.push_back(span);
    // The span count in the list header bounds the walk, so a loop among the next addresses ends
    // in an error: with a count of 3 and three spans held, any further next address is refused.
    uint32_t count = span.list.spans;
    for (uint64_t next = span.next; next != 0; next = span.next) {
        if (spans.size() >= count)
            return structure(nullptr, "Invalid data-list structure");
        error = dh1_span_read_head(io, next, false, ZR_DISK_HEAP1_LIST_CORRUPT, &span, block.get());
        if (error != nullptr)
            return error;
        // Following spans are numbered by their place in the chain. With one span held the next
        // must have kind 2, then 3, and so on; a span from elsewhere in a chain, or another list's
        // first span, is refused.
        if (span.has_list || span.kind != spans.size() + 1)
            return structure(nullptr, "Invalid data-list structure");
        spans.push_back(span);
    }
    return nullptr;
}

// A run this call allocated, given back when the call fails before anything names it.
struct taken_t {
    uint64_t address;
    uint32_t blocks;
};

void give_back(zr_disk_heap1_t *heap, zr_log_t *log, const std::vector<taken_t> &taken) {
    for (const taken_t &run : taken) {
        heap->space_statistic[0] -= 1;
        // These runs skip zr_disk_heap1_release, whose runs wait for the next flush. That wait
        // protects blocks which something on disk may still name, and callers come here only when
        // nothing does.
        zr_errstack_t *error = dh1_release_now(heap, log, run.address, run.blocks);
        if (error != nullptr) {
            // A failure here is logged and dropped, and the loop goes on to the other runs: the
            // caller returns the error that made the store fail.
            zr_storage_log_error(log, ZR_LOG_ERROR, error,
                                 "Unable to give back %u blocks at %" PRIu64
                                 " after a failed store.",
                                 run.blocks, run.address);
            zr_errstack_destroy(error);
        }
    }
}

// Asks for no more than one span may hold; the callers put what is left into further spans. The
// comparison is made in 64 bits before the result is narrowed.
uint32_t blocks_to_ask(uint32_t block_size, uint64_t rest, bool first) {
    uint64_t wanted = dh1_blocks_wanted(block_size, rest, first);
    uint32_t most = dh1_max_span_blocks(block_size);
    return wanted < most ? static_cast<uint32_t>(wanted) : most;
}

// Fills a span of the granted blocks with what it takes of the rest of the data.
uint32_t fill(zr_disk_heap1_block_span_t &span, uint32_t block_size, uint64_t rest) {
    // has_list must be set before this call, as the capacity depends on it. The lesser value never
    // exceeds the rest, which comes from a 32-bit length, so the cast loses nothing.
    uint64_t capacity = dh1_span_capacity(block_size, span.blocks, span.has_list);
    span.data_bytes = static_cast<uint32_t>(rest < capacity ? rest : capacity);
    return span.data_bytes;
}

// True when the data need exactly the blocks the span has. A span of 3 blocks whose data would fit
// in 2 gives false; an allocation treats that as a broken promise, an overwrite as a reason to
// refuse.
bool fills_every_block(const zr_disk_heap1_block_span_t &span, uint32_t block_size) {
    return dh1_blocks_wanted(block_size, span.data_bytes, span.has_list) == span.blocks;
}

// Zeroes the first block of a first span, so that no scan finds its data list again.
zr_errstack_t *erase_first_block(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address) {
    uint32_t b = heap->block_size;
    buffer_t zeros(static_cast<uint8_t *>(zr_mem_try_alloc(b)));
    if (!zeros)
        return dh1_no_memory();
    memset(zeros.get(), 0, b);
    return dh1_write_at(heap, log, address, zeros.get(), b, ZR_DISK_HEAP1_LIST_CORRUPT);
}

// Releases the spans (each waits for the next flush).
zr_errstack_t *release_spans(zr_disk_heap1_t *heap, zr_log_t *log,
                             const std::vector<zr_disk_heap1_block_span_t> &spans, size_t from) {
    uint32_t b = heap->block_size;
    zr_errstack_t *error = nullptr;
    // The start index lets an overwrite keep the leading spans it reused and release only those
    // behind them; a deletion starts at 0.
    for (size_t i = from; i < spans.size() && error == nullptr; ++i) {
        const zr_disk_heap1_block_span_t &span = spans[i];
        error = zr_disk_heap1_release(heap, log, span.address, span.blocks);
        // Entry 0 loses the blocks, entry 1 the data bytes and entry 2 the remaining bytes of
        // those blocks. With blocks of 4096 bytes, a span of 2 blocks holding 5000 data bytes
        // takes off 2, 5000 and 3192.
        heap->space_statistic[0] -= span.blocks;
        heap->space_statistic[1] -= span.data_bytes;
        heap->space_statistic[2] -= uint64_t(span.blocks) * b - span.data_bytes;
    }
    // The header is written even after a failed release, because the counts in memory have changed
    // by then.
    return zr_errstack_keep_first(error, dh1_header_write(heap, log));
}

// Takes one data list (found as a chain) off the heap: its spans and its count. The first
// block is erased first, so that no scan finds the list again; when that fails the list stays
// whole and counted.
zr_errstack_t *delete_one(zr_disk_heap1_t *heap, zr_log_t *log,
                          const std::vector<zr_disk_heap1_block_span_t> &spans) {
    const zr_disk_heap1_block_span_t &first = spans.front();
    if (zr_errstack_t *error = erase_first_block(heap, log, first.address))
        return error;
    // Pending links from and to this list have to go before its blocks are released, or a later
    // flush would try to link a list that no longer exists.
    dh1_forget_links(heap, first.address);
    // No other list is looked for: the next store that finds 0 here puts its own address in.
    if (heap->first_data_list == first.address)
        heap->first_data_list = 0;
    // The changed count goes out with the header write at the end of release_spans.
    if (first.list.primary)
        --heap->primary_count;
    else
        --heap->linked_count;
    return release_spans(heap, log, spans, 0);
}

// Writes only the span header and the list header and leaves the data behind them alone. The
// list's MD5 covers the user data only, so it stays valid when just the link changes.
zr_errstack_t *rewrite_first_headers(zr_disk_heap1_t *heap, zr_log_t *log,
                                     const zr_disk_heap1_block_span_t &span) {
    uint8_t bytes[DH1_FIRST_FRAME];
    dh1_span_header_format(bytes, span);
    dh1_list_header_format(bytes + DH1_SPAN_HEADER, span.list);
    return dh1_write_at(heap, log, span.address, bytes, sizeof bytes, ZR_DISK_HEAP1_LIST_CORRUPT);
}

} // namespace

// A pending link takes precedence over the one read from disk, which stays 0 until dh1_write_links
// has put the link there and dropped the entry.
uint64_t dh1_linked(const zr_disk_heap1_t *heap, uint64_t address, uint64_t on_disk) {
    auto it = heap->links->to.find(address);
    return it == heap->links->to.end() ? on_disk : it->second;
}

// Works in both directions: with A to B and B to C pending, forgetting B drops both entries.
void dh1_forget_links(zr_disk_heap1_t *heap, uint64_t address) {
    auto &to = heap->links->to;
    to.erase(address);
    // The target is not the key, so every entry is looked at; erase hands back the next iterator,
    // which keeps the loop valid.
    for (auto it = to.begin(); it != to.end();)
        it = it->second == address ? to.erase(it) : std::next(it);
}

zr_errstack_t *dh1_write_links(zr_disk_heap1_t *heap, zr_log_t *log) {
    auto &to = heap->links->to;
    // With nothing pending the sync below is spared.
    if (to.empty())
        return nullptr;
    // A link that reached the disk before its list would name blocks that may still hold
    // another list's older bytes under a valid digest.
    if (zr_errstack_t *error = dh1_sync(heap, log))
        return error;
    buffer_t block = first_block(heap->block_size);
    if (!block)
        return dh1_no_memory();
    // An entry leaves the map only after its header has been written, so a failure keeps it and
    // those not yet handled pending, and reads go on seeing them.
    while (!to.empty()) {
        const auto [address, linked] = *to.begin();
        zr_disk_heap1_block_span_t span{};
        zr_errstack_t *error = dh1_span_read_head(dh1_io(heap, log), address, true,
                                                  ZR_DISK_HEAP1_LIST_CORRUPT, &span, block.get());
        // zr_disk_heap1_store_linked accepts only a list without a link, so the header on disk
        // must still show 0. Anything else means the list changed in between, and its header is
        // not overwritten.
        if (error == nullptr && (!span.has_list || span.list.linked != 0))
            error =
                dh1_error(ZR_DISK_HEAP1_LIST_CORRUPT, nullptr,
                          "Data list at %" PRIu64 " changed before its link was written.", address);
        if (error == nullptr) {
            span.list.linked = linked;
            error = rewrite_first_headers(heap, log, span);
        }
        if (error != nullptr)
            return error;
        to.erase(to.begin());
    }
    return nullptr;
}

// Reads the first span, then follows the next addresses and appends each span's data to one
// buffer. The outputs are cleared first and filled only after the span count, the length and the
// MD5 have matched, so a failure hands out nothing. The link returned is the one on disk; pending
// links are added by zr_disk_heap1_read.
zr_errstack_t *dh1_read_list(const dh1_io_t &io, uint64_t address, uint8_t **data, uint32_t *length,
                             uint64_t *linked) {
    *data = nullptr;
    *length = 0;
    *linked = 0;
    buffer_t block = first_block(io.block_size);
    if (!block)
        return dh1_no_memory();
    zr_disk_heap1_block_span_t span{};
    zr_errstack_t *error =
        dh1_span_read_head(io, address, true, ZR_DISK_HEAP1_LIST_CORRUPT, &span, block.get());
    if (error != nullptr)
        return error;
    if (!span.has_list)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, "#15E80E66",
                         "No data_list information found in first block_span");
    // Copied because span is overwritten by each following span, while the length, the span count
    // and the digest are needed up to the end.
    const zr_disk_heap1_data_list_t list = span.list;
    if (span.data_bytes > list.length)
        return structure("#813342A0", "Too much data retrieved for data-list");
    // Only an empty list may have an empty first span. Following spans without data are refused as
    // well, so each step of the walk adds at least one byte.
    if (span.data_bytes == 0 && span.next != 0)
        return structure(nullptr, "Invalid data-list structure");
    // The buffer grows as spans arrive: the length in the header sizes nothing by itself.
    buffer_t gathered(
        static_cast<uint8_t *>(zr_mem_try_alloc(span.data_bytes ? span.data_bytes : 1)));
    // An empty list still asks for 1 byte, so a null pointer here can only mean refused memory.
    if (!gathered)
        return dh1_no_memory();
    error = dh1_span_gather(io, span, block.get(), ZR_DISK_HEAP1_LIST_CORRUPT, gathered.get());
    uint64_t got = span.data_bytes;
    uint32_t spans = 1;
    for (uint64_t next = span.next; error == nullptr && next != 0; next = span.next) {
        // Stops a chain that loops or runs on past the number of spans its header states.
        if (spans >= list.spans)
            return structure(nullptr, "Invalid data-list structure");
        error = dh1_span_read_head(io, next, false, ZR_DISK_HEAP1_LIST_CORRUPT, &span, block.get());
        if (error != nullptr)
            break;
        if (span.has_list || span.kind != spans + 1 || span.data_bytes == 0)
            return structure(nullptr, "Invalid data-list structure");
        // Tested before the buffer grows, so damaged spans cannot push it beyond the stated
        // length: with a length of 10000 and 8000 bytes gathered, a span of 2500 is refused.
        if (got + span.data_bytes > list.length)
            return structure("#7F74B0E8", "Too much data retrieved for data-list");
        // Ownership leaves the smart pointer during the resize, because the block may move and the
        // old pointer must not be freed a second time. On refusal grown is freed by hand.
        void *grown = gathered.release();
        if (zr_mem_try_realloc(&grown, static_cast<uint32_t>(got + span.data_bytes)) == 0) {
            zr_mem_free(grown);
            return dh1_no_memory();
        }
        gathered.reset(static_cast<uint8_t *>(grown));
        // The new bytes go directly behind those gathered so far, so got may advance only after
        // this call.
        error = dh1_span_gather(io, span, block.get(), ZR_DISK_HEAP1_LIST_CORRUPT,
                                gathered.get() + got);
        got += span.data_bytes;
        ++spans;
    }
    if (error != nullptr)
        return error;
    // Catches a chain that ends early; the check in the loop catches only one that is too long.
    if (spans != list.spans)
        return structure(nullptr, "Invalid data-list structure");
    uint8_t digest[16];
    // The digest is taken over the joined data, not span by span, so it also shows a span that is
    // sound in itself but carries the wrong bytes.
    sf_md5_buffer(gathered.get(), static_cast<uint32_t>(got), digest);
    if (got != list.length || memcmp(digest, list.md5, 16) != 0)
        return structure(nullptr, "Invalid disk heap user data");
    *length = static_cast<uint32_t>(got);
    *linked = list.linked;
    // For length 0 the buffer frees itself and *data stays null, as callers are promised;
    // otherwise it passes to the caller.
    if (got != 0)
        *data = gathered.release();
    return nullptr;
}

zr_errstack_t *zr_disk_heap1_read(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                  uint8_t **data, uint32_t *length, uint64_t *linked) {
    zr_disk_heap1_check(heap);
    zr_errstack_t *error = dh1_read_list(dh1_io(heap, log), address, data, length, linked);
    // Without this step a list appended since the last flush could not be reached from the one
    // before it.
    if (error == nullptr)
        *linked = dh1_linked(heap, address, *linked);
    return error;
}

zr_errstack_t *zr_disk_heap1_read_file(zr_file_parallel_t *file, zr_counter_set_t *counters,
                                       uint64_t heap_size, uint32_t block_size, iostat_t *iostat,
                                       zr_log_t *log, uint64_t address, uint8_t **data,
                                       uint32_t *length, uint64_t *linked) {
    *data = nullptr;
    *length = 0;
    *linked = 0;
    // The size comes from the caller and sets the size of a buffer and the layout of each span, so
    // it is tested first: 4096 passes, 4098 is not a multiple of 4 and is refused.
    if (block_size < ZR_DISK_HEAP1_MIN_BLOCK_SIZE || block_size > ZR_DISK_HEAP1_MAX_BLOCK_SIZE ||
        block_size % 4 != 0)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr, "Invalid disk heap block size %u.",
                         block_size);
    // The io structure takes the rope's text, so the rope has to live until the read is over; it
    // is finalised on success and failure alike.
    zr_rope_t description;
    zr_rope_initialise(&description, nullptr);
    zr_rope_printf(&description, "%s disk heap", zr_file_parallel_name(file));
    dh1_io_t io{file, counters, iostat, log, heap_size, block_size, zr_rope_text(&description)};
    zr_errstack_t *error = dh1_read_list(io, address, data, length, linked);
    zr_rope_finalise(&description);
    return error;
}

// Allocates spans from the front but writes each following span one step late, once the address of
// its successor is known. With three spans, the second is written after the third is allocated,
// then the third with next 0, then the first. Nothing names the following spans on disk until the
// first is written, so an earlier failure only has to give the blocks back.
zr_errstack_t *dh1_store_list(zr_disk_heap1_t *heap, zr_log_t *log, const void *data,
                              uint32_t length, bool primary, uint64_t linked, uint64_t *address) {
    *address = 0;
    if (linked > heap->heap_size)
        ZR_ASSERT_FAIL("Bad linked address.");
    uint32_t b = heap->block_size;
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<taken_t> taken;
    zr_disk_heap1_block_span_t first{};
    first.kind = 1;
    first.has_list = true;
    // The grant may be smaller than the request; whatever does not fit goes into following spans.
    zr_errstack_t *error = zr_disk_heap1_allocate(heap, log, blocks_to_ask(b, length, true),
                                                  &first.address, &first.blocks);
    // A run granted before the free list's write failed is taken all the same.
    if (first.blocks != 0)
        taken.push_back({first.address, first.blocks});
    if (error == nullptr) {
        fill(first, b, length);
        // No more blocks are asked for than the data need, so each granted block must carry data.
        if (!fills_every_block(first, b))
            ZR_ASSERT_FAIL("First span space allocation error.");
    }
    uint64_t done = first.data_bytes;
    uint32_t spans = 1;
    zr_disk_heap1_block_span_t previous{};
    uint64_t previous_at = 0; // where the previous following span's data start
    // Not entered when the first span holds everything, which includes a length of 0; first.next
    // then stays 0.
    while (error == nullptr && done < length) {
        zr_disk_heap1_block_span_t span{};
        span.kind = spans + 1;
        error = zr_disk_heap1_allocate(heap, log, blocks_to_ask(b, length - done, false),
                                       &span.address, &span.blocks);
        if (span.blocks != 0)
            taken.push_back({span.address, span.blocks});
        if (error != nullptr)
            break;
        fill(span, b, length - done);
        if (!fills_every_block(span, b))
            ZR_ASSERT_FAIL("Non-first span space allocation error.");
        // From the second following span on, previous is itself a following span and can now be
        // written. The first span only notes its successor, since it is written last.
        if (spans > 1) {
            previous.next = span.address;
            error = dh1_span_write(heap, log, previous, bytes + previous_at);
        } else {
            first.next = span.address;
        }
        previous = span;
        // Must be taken before done advances. With spans of 4000, 4000 and 2000 bytes, the second
        // span's data start at 4000 and the third's at 8000.
        previous_at = done;
        done += span.data_bytes;
        ++spans;
    }
    // The last following span is still unwritten when the loop ends, as no successor came to
    // trigger its write.
    if (error == nullptr && spans > 1) {
        previous.next = 0;
        error = dh1_span_write(heap, log, previous, bytes + previous_at);
    }
    bool first_tried = false, whole = false; // the first span's write begun, and done
    if (error == nullptr) {
        // The list header is built only now because the final number of spans is known only after
        // the last allocation.
        first.list = {first.address, b, spans, length, linked, {}, primary};
        sf_md5_buffer(bytes, length, first.list.md5);
        // Set before the write, as a failed write may still have left a part of the first span on
        // disk that has to be erased.
        first_tried = true;
        error = dh1_span_write(heap, log, first, bytes);
        whole = error == nullptr;
    }
    const uint64_t first_list_before = heap->first_data_list;
    // The counter is unsigned, so adding a step of -1 wraps around to a plain decrement.
    auto count = [&](int64_t step) {
        (primary ? heap->primary_count : heap->linked_count) += step;
    };
    if (error == nullptr) {
        // The count and the first list's address change in memory first, because the header write
        // that follows carries them to disk.
        count(1);
        if (heap->first_data_list == 0)
            heap->first_data_list = first.address;
        error = dh1_header_write(heap, log);
        if (error == nullptr) {
            *address = first.address;
            return nullptr;
        }
        // The header that counts the list never reached the disk: the store is undone below.
        count(-1);
        heap->first_data_list = first_list_before;
    }
    // A first span that reached the disk, even in part, is erased before its blocks are free
    // again, or a scan would find it there and count a list that is not stored.
    if (first_tried) {
        zr_errstack_t *erased = erase_first_block(heap, log, first.address);
        if (erased != nullptr && whole) {
            // The list stays as stored, counted and named, the call failing all the same.
            zr_storage_log_error(log, ZR_LOG_ERROR, erased,
                                 "Unable to undo a failed disk heap store at address %" PRIu64 ".",
                                 first.address);
            zr_errstack_destroy(erased);
            count(1);
            if (heap->first_data_list == 0)
                heap->first_data_list = first.address;
            *address = first.address;
            // This failure comes with a nonzero *address, which names a list still on disk; on the
            // other failure paths *address stays 0.
            return error;
        }
        if (erased != nullptr)
            zr_errstack_destroy(erased);
    }
    // Nothing names these blocks any more.
    give_back(heap, log, taken);
    return error;
}

// The link given here goes into the header at once, unlike that of zr_disk_heap1_store_linked, so
// the list it names must already be stored.
zr_errstack_t *zr_disk_heap1_store(zr_disk_heap1_t *heap, zr_log_t *log, const void *data,
                                   uint32_t length, uint64_t linked, uint64_t *address) {
    zr_disk_heap1_check(heap);
    return dh1_store_list(heap, log, data, length, true, linked, address);
}

// Appends at the tail of a chain only: the list at *address must have no link yet. On failure
// *address is left as it was, so the caller still holds the old tail.
zr_errstack_t *zr_disk_heap1_store_linked(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t *address,
                                          const void *data, uint32_t length) {
    zr_disk_heap1_check(heap);
    buffer_t block = first_block(heap->block_size);
    if (!block)
        return dh1_no_memory();
    zr_disk_heap1_block_span_t span{};
    // The address comes from the caller, so a failure to read a first span there is reported as a
    // bad address, not as a damaged list.
    zr_errstack_t *error =
        dh1_recode(dh1_span_read_head(dh1_io(heap, log), *address, true, ZR_DISK_HEAP1_LIST_CORRUPT,
                                      &span, block.get()),
                   ZR_DISK_HEAP1_BAD_ADDRESS);
    if (error != nullptr)
        return error;
    if (!span.has_list)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, "#1EFB3080",
                         "No data_list information found in first block_span");
    // Asks through dh1_linked so that a link still waiting for the flush counts too; the header on
    // disk alone would allow a second list to replace the first.
    if (dh1_linked(heap, *address, span.list.linked) != 0)
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr,
                         "Datalist already has linked data_list.");
    uint64_t added = 0;
    error = dh1_store_list(heap, log, data, length, false, 0, &added);
    if (error != nullptr)
        return error;
    // The link waits for the flush, which makes the new list durable before it writes it.
    heap->links->to[*address] = added;
    *address = added;
    return nullptr;
}

// Stores from the last block to the first, so each header can name a successor that already exists
// and no pending link is needed. With three blocks, the third gets link 0, the second links to the
// third, and the first, the only primary one, links to the second.
zr_errstack_t *zr_disk_heap1_store_array(zr_disk_heap1_t *heap, zr_log_t *log,
                                         const zr_array_t *blocks, zr_array_t *addresses) {
    zr_disk_heap1_check(heap);
    uint32_t n = zr_array_count(blocks);
    if (n == 0) {
        ZR_ASSERT_FAIL("No data blocks supplied.");
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr, "No data blocks supplied.");
    }
    // The slots must exist beforehand, since results are set by index and each step reads the
    // address its predecessor stored.
    if (zr_array_count(addresses) != n) {
        ZR_ASSERT_FAIL("Length of p_addresses must exactly match length of p_data_blocks.");
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr,
                         "Length of p_addresses must exactly match length of p_data_blocks.");
    }
    zr_errstack_t *error = nullptr;
    uint32_t stored = n; // blocks from this index on are stored
    // Testing before decrementing lets the unsigned index reach 0 without wrapping in the body.
    for (uint32_t i = n; i-- > 0 && error == nullptr;) {
        auto *block = static_cast<const zr_block_t *>(zr_array_get(blocks, i));
        uint64_t linked = i + 1 < n ? *static_cast<uint64_t *>(zr_array_get(addresses, i + 1)) : 0;
        uint64_t at = 0;
        error = dh1_store_list(heap, log, block->address, block->length, i == 0, linked, &at);
        if (error == nullptr) {
            zr_array_set(addresses, i, &at);
            stored = i;
        }
    }
    if (error == nullptr) {
        if (n >= 2) {
            uint64_t a0 = *static_cast<uint64_t *>(zr_array_get(addresses, 0));
            uint64_t a1 = *static_cast<uint64_t *>(zr_array_get(addresses, 1));
            // The distance is signed, as the second list may lie before the first: addresses 5000
            // and 3000 add -2000.
            zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_ARRAY_DISTANCE,
                               static_cast<int64_t>(a1 - a0));
            zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_ARRAY_STORES, 1);
        }
        return nullptr;
    }
    // The undo runs from the front of the partial chain to its end, so no list still stored links
    // to one already deleted. If block 0 of three fails, list 1 goes first, then list 2.
    for (uint32_t i = stored; i < n; ++i) {
        uint64_t at = *static_cast<uint64_t *>(zr_array_get(addresses, i));
        std::vector<zr_disk_heap1_block_span_t> spans;
        zr_errstack_t *undo = chain_of(dh1_io(heap, log), at, true, spans, nullptr, NO_LIST);
        if (undo == nullptr)
            undo = delete_one(heap, log, spans);
        // A zeroed slot marks a list that is gone; where the undo fails the slot keeps its
        // address, and the error returned is still that of the store.
        if (undo == nullptr) {
            uint64_t none = 0;
            zr_array_set(addresses, i, &none);
        } else {
            zr_storage_log_error(
                log, ZR_LOG_ERROR, undo,
                "Unable to roll-back failed disk heap array write at address %" PRIu64 ".", at);
            zr_errstack_destroy(undo);
        }
    }
    return error;
}

// The list keeps its address, so links to it stay valid. The new data go into the old spans in
// order; missing space is allocated at the end, and surplus spans are released after the new first
// span is written.
zr_errstack_t *zr_disk_heap1_overwrite(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                       const void *data, uint32_t length, bool keep_link) {
    zr_disk_heap1_check(heap);
    uint32_t b = heap->block_size;
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<zr_disk_heap1_block_span_t> old;
    zr_errstack_t *error = chain_of(dh1_io(heap, log), address, true, old, "#B9C54D10", NO_LIST);
    if (error != nullptr)
        return error;
    // The whole new chain is laid out before anything is written: each old span is reused as
    // it stands and must carry data in every block; a refusal then changes nothing.
    zr_disk_heap1_block_span_t first = old.front();
    first.list.linked = keep_link ? first.list.linked : 0;
    fill(first, b, length);
    // A span cannot be shortened here: if the first one has 3 blocks and the new data need only 2,
    // the call is refused.
    if (!fills_every_block(first, b))
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, "#886BABF5",
                         "Too little data during overwrite");
    std::vector<zr_disk_heap1_block_span_t> rest; // the following spans
    uint64_t done = first.data_bytes;
    // Counts the old spans that carry new data, and so is also the index of the first surplus one.
    // If 3 of 5 old spans are enough, spans 3 and 4 are released at the end.
    size_t reused = 1;
    for (; done < length && reused < old.size(); ++reused) {
        zr_disk_heap1_block_span_t span = old[reused];
        // The first span is not in rest, so the first entry gets kind 2, matching the numbering
        // that chain_of checks.
        span.kind = static_cast<uint32_t>(rest.size() + 2);
        done += fill(span, b, length - done);
        if (!fills_every_block(span, b))
            return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, "#A899B982",
                             "Too little data during overwrite");
        rest.push_back(span);
    }
    std::vector<taken_t> taken;
    // Reached with data left over only when all old spans are full.
    while (done < length) {
        zr_disk_heap1_block_span_t span{};
        span.kind = static_cast<uint32_t>(rest.size() + 2);
        error = zr_disk_heap1_allocate(heap, log, blocks_to_ask(b, length - done, false),
                                       &span.address, &span.blocks);
        if (span.blocks != 0)
            taken.push_back({span.address, span.blocks});
        if (error != nullptr) {
            give_back(heap, log, taken); // nothing names them yet
            return error;
        }
        done += fill(span, b, length - done);
        if (!fills_every_block(span, b))
            ZR_ASSERT_FAIL("Non-first span space allocation error.");
        rest.push_back(span);
    }
    // Tail first, the first span last; from the first write on, the blocks stay taken, as the
    // spans already rewritten may name them.
    first.next = rest.empty() ? 0 : rest.front().address;
    // Every next address is set again, because reused spans carry their old ones: the last may
    // point to a span about to be released, or lack a link to a new one.
    for (size_t i = 0; i < rest.size(); ++i)
        rest[i].next = i + 1 < rest.size() ? rest[i + 1].address : 0;
    uint64_t at = first.data_bytes;
    for (size_t i = 0; i < rest.size() && error == nullptr; ++i) {
        error = dh1_span_write(heap, log, rest[i], bytes + at);
        at += rest[i].data_bytes;
    }
    if (error == nullptr) {
        first.list.block_size = b;
        first.list.spans = static_cast<uint32_t>(rest.size() + 1);
        first.list.length = length;
        sf_md5_buffer(bytes, length, first.list.md5);
        error = dh1_span_write(heap, log, first, bytes);
    }
    // Only the link going out of this list is dropped, and only once its new header is written. A
    // pending link to the list stays, since its address has not changed.
    if (error == nullptr && !keep_link)
        heap->links->to.erase(address);
    // The old spans the data no longer reach wait for the next flush.
    if (error == nullptr && reused < old.size())
        error = release_spans(heap, log, old, reused);
    return error;
}

// Removes this one list; a list linked behind it stays stored and counted.
zr_errstack_t *zr_disk_heap1_delete(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address) {
    zr_disk_heap1_check(heap);
    std::vector<zr_disk_heap1_block_span_t> spans;
    zr_errstack_t *error = chain_of(dh1_io(heap, log), address, true, spans, "#5D0A93C4", NO_LIST);
    if (error == nullptr)
        error = delete_one(heap, log, spans);
    return error;
}

// Deletes from the head on, one list at a time. After a failure the lists already passed are gone,
// and *deleted tells whether there was at least one.
zr_errstack_t *zr_disk_heap1_delete_chain(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                          bool *deleted) {
    zr_disk_heap1_check(heap);
    *deleted = false;
    uint64_t blocks = (heap->heap_size - ZR_DISK_HEAP1_HEADER_SIZE) / heap->block_size;
    zr_errstack_t *error = nullptr;
    // Each data list takes at least one block, and a deleted one is never found again: the walk
    // ends within the heap's block count.
    for (uint64_t at = address, step = 0; at != 0 && error == nullptr; ++step) {
        std::vector<zr_disk_heap1_block_span_t> spans;
        if (step > blocks) {
            error = structure(nullptr, "Invalid data-list structure");
            break;
        }
        error = chain_of(dh1_io(heap, log), at, true, spans, "#9EE948D5",
                         "Invalid incremental delete disk_address");
        if (error != nullptr)
            break;
        // The walk may start only at the head of a chain, or the list before it would keep a link
        // to a deleted one. Later lists are not held to this.
        if (step == 0 && !spans.front().list.primary) {
            error = dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, "#94800BC9",
                              "Invalid incremental delete disk_address");
            break;
        }
        // The link has to be read before delete_one, which erases the header that holds it and
        // forgets any pending one.
        at = dh1_linked(heap, spans.front().address, spans.front().list.linked);
        error = delete_one(heap, log, spans);
        *deleted = *deleted || error == nullptr;
    }
    return error;
}

// Looks only at the two headers at the start of the span; data, following spans and the digest are
// not read. The answer is the error alone, null when the headers hold.
zr_errstack_t *zr_disk_heap1_check_first_span(zr_disk_heap1_t *heap, zr_log_t *log,
                                              uint64_t address) {
    zr_disk_heap1_check(heap);
    // Tested before any read, as the address is the caller's and may lie outside the heap or
    // between blocks.
    if (!dh1_valid_address(address, heap->heap_size, heap->block_size))
        return dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr,
                         "Invalid block span address %" PRIu64 ".", address);
    uint8_t bytes[DH1_FIRST_FRAME];
    uint32_t got = 0;
    zr_errstack_t *error = dh1_read_at(dh1_io(heap, log), address, bytes, sizeof bytes, &got);
    if (error != nullptr)
        return error;
    // The parsers need both headers whole, so a short read ends here instead of leaving them
    // uninitialised bytes.
    if (got < sizeof bytes)
        return dh1_error(ZR_DISK_HEAP1_READ_FAILED, nullptr, "Disk heap unexpected short read.");
    zr_disk_heap1_block_span_t span{};
    error = dh1_span_header_parse(bytes, address, ZR_DISK_HEAP1_BAD_ADDRESS, &span);
    // A following span has a valid span header too; only kind 1 is followed by a list header that
    // can be parsed.
    if (error == nullptr && span.kind != 1)
        error = dh1_error(ZR_DISK_HEAP1_BAD_ADDRESS, nullptr, "Not first block span.");
    if (error == nullptr)
        error =
            dh1_list_header_parse(bytes + DH1_SPAN_HEADER, ZR_DISK_HEAP1_BAD_ADDRESS, &span.list);
    return error;
}
