// The disk heap's free space: the merging insertion into a free list, the choice of a run, the
// chain of free-list spans, growth, and releases that wait for the next flush.
#include "utility/storage/zr_disk_heap1_int.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <cstring>

namespace {

// The pointer leads to the stored run itself, so callers change entries through it.
zr_disk_heap1_run_t *entry(const zr_disk_heap1_free_list_t *list, uint32_t i) {
    return static_cast<zr_disk_heap1_run_t *>(zr_array_get(list->entries, i));
}

// The address just past the run; the widening comes before the product, which can exceed 32 bits.
uint64_t end_of(const zr_disk_heap1_run_t &run, uint32_t block_size) {
    return run.address + uint64_t(run.blocks) * block_size;
}

zr_errstack_t *overlap() {
    return dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Overlapping spans in disk heap free list.");
}

// The entry for a request of k blocks: an exact fit, else the first of the largest.
uint32_t choose(const zr_disk_heap1_free_list_t *list, uint32_t k) {
    // The list must not be empty, since entry 0 is read without a test. For k = 5, runs of 3, 9
    // and 5 give index 2; for k = 4, runs of 3, 9 and 9 give index 1, because a later run must be
    // strictly larger to win. If even the largest is below k, it is still chosen and the caller
    // gets fewer blocks.
    uint32_t taken = 0;
    uint32_t n = zr_array_count(list->entries);
    if (entry(list, 0)->blocks == k)
        return 0;
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t blocks = entry(list, i)->blocks;
        if (blocks == k)
            return i;
        if (blocks > entry(list, taken)->blocks)
            taken = i;
    }
    return taken;
}

// Queues a run without touching a free list, so it can't be allocated until dh1_join_pending moves
// it there.
void pend(zr_disk_heap1_t *heap, uint64_t address, uint32_t blocks) {
    zr_disk_heap1_run_t run{address, blocks, 0};
    zr_array_append(heap->pending, &run);
}

// The head list is empty and names an older one: that one becomes the head, and the old head's
// own span joins the free space (or, when the new head is full, the old head stays and takes
// the run chosen for the request).
zr_errstack_t *pop(zr_disk_heap1_t *heap, zr_log_t *log, uint32_t k) {
    zr_disk_heap1_free_list_t *old = heap->head;
    if (heap->free_list_head != old->address)
        ZR_ASSERT_FAIL("Inconsistent free list address.");
    // A chain longer than its count loops, or runs into something that is no free list.
    if (heap->free_list_spans <= 1)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#7A3E0C55",
                         "Free list found does not equal free_list counter");
    // The failing path below restores this address, so memory keeps naming the old head, which is
    // still in place.
    heap->free_list_head = old->next;
    zr_disk_heap1_free_list_t *fresh = nullptr;
    zr_errstack_t *error = zr_disk_heap1_free_list_read(heap, log, old->next, &fresh);
    bool added = false;
    if (error == nullptr)
        error = zr_disk_heap1_free_list_add(fresh, heap->block_size, old->address, old->span_blocks,
                                            &added);
    if (error != nullptr) {
        if (fresh != nullptr)
            zr_disk_heap1_free_list_destroy(fresh);
        heap->free_list_head = old->address;
        return error;
    }
    // The fresh list has absorbed the old span in memory only; zr_disk_heap1_allocate writes it
    // after taking its run. Until then the span on disk still holds its earlier, complete list, so
    // the header may name it already.
    if (added) {
        --heap->free_list_spans;
        zr_disk_heap1_free_list_destroy(old);
        heap->head = fresh;
    } else {
        // The chain keeps its length here, so the span count stays. The shrunken list is written
        // before the run appears in the old head, so on disk the run is never in both lists at
        // once and can't be handed out twice.
        uint32_t i = choose(fresh, k);
        zr_disk_heap1_run_t taken = *entry(fresh, i);
        zr_array_remove(fresh->entries, i);
        error = zr_disk_heap1_free_list_write(heap, fresh, log);
        zr_disk_heap1_free_list_destroy(fresh);
        heap->free_list_head = old->address;
        // Comes before the error check, so the run is not lost from memory if the write failed.
        zr_array_append(old->entries, &taken);
        if (error != nullptr)
            return error;
    }
    // The header names the head: keep the two together on disk.
    return dh1_header_write(heap, log);
}

uint32_t smallest_list_blocks(uint32_t block_size) {
    // A list must hold at least one entry: capacity 2 and more.
    uint32_t blocks = 1;
    // Ends because capacity grows with the block count, as long as a block is larger than its
    // frame.
    while (zr_disk_heap1_free_list_capacity(block_size, blocks) < 2)
        ++blocks;
    return blocks;
}

} // namespace

// Starts an empty list in memory; nothing reaches the span until the first write. A next of 0
// marks the end of the chain, and on_disk at 0 makes that first write cover the whole span.
zr_disk_heap1_free_list_t *zr_disk_heap1_free_list_create(uint64_t address, uint32_t span_blocks,
                                                          uint32_t block_size, uint64_t next) {
    auto *list =
        static_cast<zr_disk_heap1_free_list_t *>(zr_mem_alloc(sizeof(zr_disk_heap1_free_list_t)));
    list->address = address;
    list->span_blocks = span_blocks;
    list->capacity = zr_disk_heap1_free_list_capacity(block_size, span_blocks);
    list->next = next;
    list->entries = zr_array_create(sizeof(zr_disk_heap1_run_t));
    list->on_disk = 0;
    return list;
}

// Frees the memory only and leaves the span on disk alone; null is accepted, so error paths need
// no test.
void zr_disk_heap1_free_list_destroy(zr_disk_heap1_free_list_t *list) {
    if (list == nullptr)
        return;
    zr_array_destroy(list->entries);
    zr_mem_free(list);
}

// Keeps the entries sorted by address, without overlaps, and merges neighbours. There are three
// outcomes: an error for an overlap, null with added set, and null with added false when a new
// entry is needed but the list is full. Merging needs no new entry and so works in a full list
// too. The run must have at least one block and an end that does not wrap; callers check this.
zr_errstack_t *zr_disk_heap1_free_list_add(zr_disk_heap1_free_list_t *list, uint32_t block_size,
                                           uint64_t address, uint32_t blocks, bool *added) {
    *added = false;
    uint64_t end = address + uint64_t(blocks) * block_size;
    uint32_t n = zr_array_count(list->entries);
    // One entry of the capacity stays free: with capacity 2, a list holding one run is full.
    bool full = uint64_t(n) + 1 >= list->capacity;
    zr_disk_heap1_run_t run{address, blocks, 0};
    // A shortcut for runs beyond the last entry. The comparison is strict because a run that
    // starts exactly at that end has to reach the merge below.
    if (n == 0 || address > end_of(*entry(list, n - 1), block_size)) {
        if (!full) {
            zr_array_append(list->entries, &run);
            *added = true;
        }
        return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) {
        zr_disk_heap1_run_t *e = entry(list, i);
        uint64_t e_end = end_of(*e, block_size);
        // The new run ends where this entry starts, so the entry grows downwards. The entry before
        // it was tested in the previous round and neither touches nor overlaps the run.
        if (e->address == end) {
            // The block count has 32 bits, so a merge that would exceed it is given up and the two
            // runs stay side by side as separate entries.
            if (uint64_t(e->blocks) + blocks > UINT32_MAX) {
                if (!full) {
                    zr_array_insert(list->entries, i, &run);
                    *added = true;
                }
                return nullptr;
            }
            e->address = address;
            e->blocks += blocks;
            *added = true;
            return nullptr;
        }
        if (e_end == address) {
            zr_disk_heap1_run_t *next = i + 1 < n ? entry(list, i + 1) : nullptr;
            // Tested before the entry is changed, so an overlap leaves the list as it was.
            if (next != nullptr && next->address < end)
                return overlap();
            if (uint64_t(e->blocks) + blocks > UINT32_MAX) {
                if (!full) {
                    zr_array_insert(list->entries, i + 1, &run);
                    *added = true;
                }
                return nullptr;
            }
            e->blocks += blocks;
            // The run may close the gap exactly. With blocks of 100 bytes, an entry of 3 blocks at
            // 1000 and one of 4 at 1500, adding 2 blocks at 1300 leaves one entry of 9 at 1000. If
            // the sum is too large for 32 bits, the next entry simply stays.
            if (next != nullptr && next->address == end &&
                uint64_t(e->blocks) + next->blocks <= UINT32_MAX) {
                e->blocks += next->blocks;
                zr_array_remove(list->entries, i + 1);
            }
            *added = true;
            return nullptr;
        }
        // Covers both directions: the run starts inside this entry, or starts before it and
        // reaches into it.
        if ((e->address <= address && address < e_end) ||
            (address < e->address && e->address < end))
            return overlap();
        // The first entry that lies beyond the run with a gap marks its place in the order;
        // earlier entries all end before the run starts.
        if (e->address > end) {
            if (!full) {
                zr_array_insert(list->entries, i, &run);
                *added = true;
            }
            return nullptr;
        }
    }
    return nullptr;
}

zr_errstack_t *zr_disk_heap1_free_list_write(zr_disk_heap1_t *heap, zr_disk_heap1_free_list_t *list,
                                             zr_log_t *log) {
    uint32_t b = heap->block_size;
    uint32_t size = dh1_free_list_data_bytes(b, list->span_blocks);
    uint32_t used = DH1_FREE_LIST_HEAD + zr_array_count(list->entries) * DH1_FREE_ENTRY + DH1_MD5;
    // The span on disk differs from the new version only in its first bytes: the rest is zero
    // padding and frames, as a whole write would leave them. So only the blocks that hold what
    // either version uses are written (all of them while the span holds no whole list).
    uint32_t reach = list->on_disk == 0 ? size : used > list->on_disk ? used : list->on_disk;
    // If the list on disk used 400 bytes and the new one needs 340, reach is 400, so the 60 stale
    // bytes are overwritten with zeros.
    if (reach > size)
        reach = size;
    // Rounds reach up to whole blocks, and part is the payload of exactly those blocks, so the
    // copy loop below uses up the serial buffer to its last byte.
    uint32_t blocks = static_cast<uint32_t>(dh1_blocks_wanted(b, reach, false));
    uint32_t part = static_cast<uint32_t>(dh1_span_capacity(b, blocks, false));
    uint64_t total = uint64_t(blocks) * b;
    auto *serial = static_cast<uint8_t *>(zr_mem_try_alloc(part));
    auto *bytes = static_cast<uint8_t *>(zr_mem_try_alloc(static_cast<uint32_t>(total)));
    if (serial == nullptr || bytes == nullptr) {
        zr_mem_free(serial);
        zr_mem_free(bytes);
        return dh1_no_memory();
    }
    dh1_free_list_serialise(list, serial, part);
    zr_disk_heap1_block_span_t span{};
    span.next = 0; // a free-list span is a chain of one; the lists chain in their serial form
    span.kind = DH1_FREE_KIND;
    // The header describes the whole span even when fewer blocks are written, as
    // zr_disk_heap1_free_list_read insists on the full data size.
    span.data_bytes = size;
    span.blocks = list->span_blocks;
    dh1_span_header_format(bytes, span);
    const uint8_t *from = serial;
    // Wraps the serial form in block frames. The first block carries less of it, because the span
    // header takes up its start.
    for (uint32_t i = 0; i < blocks; ++i) {
        uint8_t *block = bytes + uint64_t(i) * b;
        uint32_t start = i == 0 ? DH1_SPAN_HEADER : 0;
        uint32_t piece = b - start - DH1_FRAME;
        dh1_put32(block + start, DH1_BLOCK_MAGIC);
        memcpy(block + start + 4, from, piece);
        dh1_put32(block + start + 4 + piece, DH1_BLOCK_TAIL);
        from += piece;
    }
    zr_errstack_t *error = dh1_write_at(heap, log, list->address, bytes,
                                        static_cast<uint32_t>(total), ZR_DISK_HEAP1_CORRUPT);
    // After a failed write the content of the span is unknown; 0 forces the next write to replace
    // all of it.
    list->on_disk = error == nullptr ? used : 0;
    zr_mem_free(serial);
    zr_mem_free(bytes);
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_FREE_LIST_WRITES, 1);
    return error;
}

// The checks run in sequence and stop at the first error. On success the caller owns the list; on
// failure the pointer is null.
zr_errstack_t *zr_disk_heap1_free_list_read(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                            zr_disk_heap1_free_list_t **list) {
    *list = nullptr;
    zr_disk_heap1_block_span_t span{};
    uint8_t *data = nullptr;
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_FREE_LIST_READS, 1);
    zr_errstack_t *error =
        dh1_span_read(dh1_io(heap, log), address, false, ZR_DISK_HEAP1_CORRUPT, &span, &data);
    if (error == nullptr && span.kind != DH1_FREE_KIND)
        error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr,
                          "Attempted to read non-free_list block_span as free_list");
    if (error == nullptr &&
        span.data_bytes != dh1_free_list_data_bytes(heap->block_size, span.blocks))
        error =
            dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Invalid data size while reading free_list");
    if (error == nullptr)
        error = dh1_free_list_deserialise(data, span.data_bytes, heap->heap_size, heap->block_size,
                                          span.blocks, address, list);
    zr_mem_free(data);
    // Catches a list that names itself. Longer loops can't be seen from one list; pop finds them
    // through the span count.
    if (error == nullptr && (*list)->next == address)
        error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Freelist circular reference");
    if (error == nullptr && (*list)->next != 0 &&
        !dh1_valid_address((*list)->next, heap->heap_size, heap->block_size))
        error = dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Invalid free_list address");
    if (error != nullptr) {
        zr_disk_heap1_free_list_destroy(*list);
        *list = nullptr;
    }
    return error;
}

// May grant fewer blocks than asked for, so the caller must look at granted and ask again for the
// remainder. The run is contiguous, and granted does not exceed the request.
zr_errstack_t *zr_disk_heap1_allocate(zr_disk_heap1_t *heap, zr_log_t *log, uint32_t blocks,
                                      uint64_t *address, uint32_t *granted) {
    zr_disk_heap1_check(heap);
    *address = 0;
    *granted = 0;
    if (blocks == 0) {
        ZR_ASSERT_FAIL("Attempt to allocate no blocks.");
        blocks = 1;
    }
    zr_disk_heap1_free_list_t *head = heap->head;
    // An empty head is refilled from the next list of the chain if there is one; the file grows
    // only when the chain ends here.
    if (zr_array_count(head->entries) == 0) {
        zr_errstack_t *error =
            head->next != 0 ? pop(heap, log, blocks) : zr_disk_heap1_grow(heap, log, true);
        if (error != nullptr)
            return error;
        // Read again because pop may have destroyed the old head and put another in its place.
        head = heap->head;
    }
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_ALLOCATIONS, 1);
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_BLOCKS_REQUESTED, blocks);
    uint32_t i = choose(head, blocks);
    zr_disk_heap1_run_t *e = entry(head, i);
    *address = e->address;
    // Takes the blocks from the front of the run: a request for 4 from a run of 9 leaves 5,
    // starting 4 blocks further on.
    if (e->blocks > blocks) {
        e->address += uint64_t(blocks) * heap->block_size;
        e->blocks -= blocks;
        *granted = blocks;
        zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_PARTIAL_GRANTS, 1);
    } else {
        *granted = e->blocks;
        zr_array_remove(head->entries, i);
    }
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_BLOCKS_GRANTED, *granted);
    // If this fails, address and granted stay set, since the run has already left the list in
    // memory; dh1_release_now relies on that to queue it again.
    zr_errstack_t *error = zr_disk_heap1_free_list_write(heap, head, log);
    heap->space_statistic[0] += 1;
    return error;
}

// Only queues the run. Its blocks can't be handed out again until dh1_join_pending has put them in
// a free list.
zr_errstack_t *zr_disk_heap1_release(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                                     uint32_t blocks) {
    zr_disk_heap1_check(heap);
    if (blocks == 0) {
        ZR_ASSERT_FAIL("Attempt to add a zero length entry.");
        return nullptr;
    }
    // True when the end wraps past 64 bits; the merging code compares ends and would misplace such
    // a run.
    if (address + uint64_t(blocks) * heap->block_size < address) {
        ZR_ASSERT_FAIL("Adding span with end too big.");
        return nullptr;
    }
    pend(heap, address, blocks);
    return nullptr;
}

// Puts a run into the head list at once. When it fits, the change stays in memory and the caller
// has to see that the head is written. When it does not, a new head list is built in blocks taken
// from the full one.
zr_errstack_t *dh1_release_now(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                               uint32_t blocks) {
    uint32_t b = heap->block_size;
    zr_disk_heap1_free_list_t *old = heap->head;
    bool added = false;
    zr_errstack_t *error = zr_disk_heap1_free_list_add(old, b, address, blocks, &added);
    if (error != nullptr || added)
        return error;
    // The head is full: a new head list starts in blocks taken from it.
    uint64_t at = 0;
    uint32_t granted = 0;
    error = zr_disk_heap1_allocate(heap, log, heap->free_list_span_blocks, &at, &granted);
    if (error != nullptr) {
        // The allocation can fail after the run has left the list, so it is queued along with the
        // run being released.
        if (granted != 0)
            pend(heap, at, granted);
        pend(heap, address, blocks);
        return error;
    }
    if (zr_disk_heap1_free_list_capacity(b, granted) < 2) {
        // Too small a run to hold a list: both wait for a later flush, when the head has room.
        pend(heap, at, granted);
        pend(heap, address, blocks);
        return nullptr;
    }
    // The new list points to the old head and so extends the chain at the front; its capacity of
    // at least 2 leaves room for the released run.
    zr_disk_heap1_free_list_t *fresh = zr_disk_heap1_free_list_create(at, granted, b, old->address);
    zr_disk_heap1_free_list_add(fresh, b, address, blocks, &added);
    if (!added)
        ZR_ASSERT_FAIL("Unexpected failure to add span to free list.");
    // The new head reaches its span before the header names it.
    error = zr_disk_heap1_free_list_write(heap, fresh, log);
    if (error == nullptr)
        error = zr_disk_heap1_free_list_write(heap, old, log);
    ++heap->free_list_spans;
    heap->free_list_head = at;
    heap->head = fresh;
    // From here the old list exists only in its span; pop reads it back once the new head is
    // empty.
    zr_disk_heap1_free_list_destroy(old);
    return zr_errstack_keep_first(error, dh1_header_write(heap, log));
}

zr_errstack_t *dh1_join_pending(zr_disk_heap1_t *heap, zr_log_t *log) {
    zr_array_t *runs = heap->pending;
    // The queue is swapped for an empty one first, because dh1_release_now may queue runs itself.
    // Those wait for the next call instead of being met again in this loop.
    heap->pending = zr_array_create(sizeof(zr_disk_heap1_run_t));
    zr_errstack_t *error = nullptr;
    uint32_t n = zr_array_count(runs);
    for (uint32_t i = 0; i < n; ++i) {
        auto *run = static_cast<zr_disk_heap1_run_t *>(zr_array_get(runs, i));
        if (error == nullptr)
            error = dh1_release_now(heap, log, run->address, run->blocks);
        else
            pend(heap, run->address, run->blocks); // kept for the next flush
    }
    zr_array_destroy(runs);
    return error;
}

// The order is fixed: extend the file, sync it, raise the heap size, then write the header. The
// run added to the head list stays in memory here; zr_disk_heap1_allocate writes that list
// afterwards.
zr_errstack_t *zr_disk_heap1_grow(zr_disk_heap1_t *heap, zr_log_t *log, bool add_to_free_list) {
    zr_disk_heap1_check(heap);
    if (add_to_free_list &&
        uint64_t(zr_array_count(heap->head->entries)) + 1 >= heap->head->capacity)
        ZR_ASSERT_FAIL("Attempt to extend disk heap with full free list.");
    const char *name = zr_rope_text(&heap->path);
    uint64_t length = 0;
    zr_errstack_t *error =
        zr_wrapper_file_parallel_get_length(heap->iostat, nullptr, log, heap->file, &length);
    if (error != nullptr)
        return dh1_recode(error, ZR_DISK_HEAP1_READ_FAILED);
    uint64_t old_size = heap->heap_size;
    uint64_t end = old_size + uint64_t(heap->growth_blocks) * heap->block_size;
    if (end <= length)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "Disk heap %s is too small.", name);
    // The file is extended by what is missing up to the new end, not by the growth amount: with a
    // heap of 1000 bytes, a growth of 400 and a file of 1100, that is 300. One step must stay
    // below 4 GiB.
    if (end - length >= (uint64_t(1) << 32))
        return dh1_error(ZR_DISK_HEAP1_WRITE_FAILED, nullptr,
                         "Attempt to grow disk heap %s by too much.", name);
    int64_t written = 0;
    error = zr_file_parallel_extend_allocated(heap->file, end - length, &written);
    iostat_add_write(heap->iostat, 1, written > 0 ? uint64_t(written) : 0);
    if (error != nullptr) {
        dh1_recode(error, ZR_DISK_HEAP1_WRITE_FAILED);
        zr_errstack_add(error, "Internal reference #60DF7E4A.");
        // A ragged end would keep the next open out: the file goes back to the heap's size.
        uint64_t now = 0;
        if (zr_file_parallel_get_length(heap->file, &now) == nullptr && now > old_size) {
            zr_errstack_t *cut = zr_wrapper_file_parallel_reduce(heap->iostat, nullptr, log,
                                                                 heap->file, now - old_size);
            // The failed extension is the error worth reporting, so a failure of the cut is
            // dropped.
            if (cut != nullptr)
                zr_errstack_destroy(cut);
        }
        return error;
    }
    // The new blocks are on disk before any header or free list names them.
    error = dh1_sync(heap, log);
    if (error != nullptr)
        return error;
    heap->heap_size = end;
    if (add_to_free_list) {
        bool added = false;
        // The new run starts at the old end of the heap, so it merges with a free run that reached
        // up to there.
        error = zr_disk_heap1_free_list_add(heap->head, heap->block_size, old_size,
                                            heap->growth_blocks, &added);
        if (error != nullptr || !added)
            ZR_ASSERT_FAIL("Unable to insert span in free list.");
        if (error != nullptr)
            zr_errstack_destroy(error);
    }
    return dh1_header_write(heap, log);
}

// Builds the first free list from newly added space. The list is placed at the start of that space
// and holds the remainder as its entry. The header on disk was last written by the growth, before
// the list address and span count were set, so it has to be written again before it names the
// list.
zr_errstack_t *dh1_lay_out_free_space(zr_disk_heap1_t *heap, zr_log_t *log) {
    uint32_t b = heap->block_size;
    uint32_t least = smallest_list_blocks(b);
    if (heap->free_list_span_blocks < least)
        heap->free_list_span_blocks = least;
    if (heap->growth_blocks < least)
        heap->growth_blocks = least;
    uint64_t before = heap->heap_size;
    // The space is not added to a free list, because the list that will describe it is created
    // below, inside that same space.
    zr_errstack_t *error = zr_disk_heap1_grow(heap, log, false);
    if (error != nullptr)
        return error;
    uint64_t added = heap->heap_size - before;
    if (added == 0)
        ZR_ASSERT_FAIL("Attempt to add no space.");
    if (added % b != 0)
        ZR_ASSERT_FAIL("Attempt to add fractional blocks.");
    uint64_t v = added / b;
    if (v >= (uint64_t(1) << 32))
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "New free space too big.");
    // If 16 blocks were added and a list span takes 2, the list gets the first 2 and the other 14
    // become free. If the space is smaller than a list span, the list takes it whole and starts
    // empty.
    uint32_t head_blocks = static_cast<uint32_t>(
        v < heap->free_list_span_blocks ? v : uint64_t(heap->free_list_span_blocks));
    zr_disk_heap1_free_list_destroy(heap->head);
    heap->head = zr_disk_heap1_free_list_create(before, head_blocks, b, 0);
    heap->free_list_head = before;
    heap->free_list_spans = 1;
    // The new list is empty and has room for an entry, so this call appends the run without having
    // to allocate a further list.
    if (v > head_blocks)
        error = dh1_release_now(heap, log, before + uint64_t(head_blocks) * b,
                                static_cast<uint32_t>(v - head_blocks));
    if (error == nullptr)
        error = zr_disk_heap1_free_list_write(heap, heap->head, log);
    return error;
}

// Gives code outside this file access to the helper in the unnamed namespace.
uint32_t dh1_smallest_list_blocks(uint32_t block_size) {
    return smallest_list_blocks(block_size);
}
