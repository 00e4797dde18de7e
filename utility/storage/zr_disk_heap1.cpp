// The disk heap's record and its life: create, open, flush and close.
#include "utility/storage/zr_disk_heap1_int.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr uint32_t OPEN_FLAGS = FILE_READ_WRITE | FILE_BINARY | FILE_HINT_RANDOM; // 0x181

// Rounds 1 MiB up to whole blocks and takes ten times that, so a growth is at least 10 MiB. With
// 4096-byte blocks, 1048575 / 4096 + 1 is 256, giving 2560 blocks. A block above 1 MiB counts as
// one, giving 10. block_size divides here, so it must not be 0.
uint32_t default_growth(uint32_t block_size) {
    uint32_t blocks = 0xFFFFF / block_size + 1;
    return (blocks > 1 ? blocks : 1) * 10;
}

// block_size must already be set, because the least list size depends on it. On open, a config
// without growth_blocks leaves the growth already in the record, though still raised to the least.
void apply_config(zr_disk_heap1_t *heap, const zr_disk_heap1_config_t *config, bool creating) {
    uint32_t least = dh1_smallest_list_blocks(heap->block_size);
    if (config != nullptr && config->growth_blocks != 0)
        heap->growth_blocks = config->growth_blocks;
    else if (creating)
        heap->growth_blocks = default_growth(heap->block_size);
    // A growth or a free-list span too small to hold a list entry could never serve a request.
    if (heap->growth_blocks < least)
        heap->growth_blocks = least;
    // Unlike the growth, the span is set afresh on every call: a missing or zero setting gives the
    // default, not an earlier value.
    heap->free_list_span_blocks = config != nullptr && config->free_list_preferred_blocks != 0
                                      ? config->free_list_preferred_blocks
                                      : ZR_DISK_HEAP1_DEFAULT_FREE_LIST_BLOCKS;
    if (heap->free_list_span_blocks < least)
        heap->free_list_span_blocks = least;
    if (config != nullptr) {
        heap->minimum_allocation_percent = config->minimum_allocation_percent;
        // The maximum is never left below the minimum: a config with minimum 1000 and maximum 0
        // stores 1000. The minimum itself is not stored here; creation reads it from the config
        // for the reservation.
        heap->maximum_allocation = config->maximum_allocation > config->minimum_allocation
                                       ? config->maximum_allocation
                                       : config->minimum_allocation;
    }
}

// Creation, opening and the reopen in a flush all come through here, so they use the same flags.
// The handle goes straight into heap->file, overwriting what the field held.
zr_errstack_t *open_file(zr_disk_heap1_t *heap, zr_log_t *log) {
    return dh1_recode(zr_wrapper_file_parallel_open(heap->iostat, nullptr, log, &heap->file,
                                                    zr_rope_text(&heap->path), OPEN_FLAGS),
                      ZR_DISK_HEAP1_OPEN_FAILED);
}

} // namespace

// Flushes first, then syncs; a failed flush returns at once without a sync. A null result
// therefore means that both steps succeeded.
zr_errstack_t *dh1_sync(zr_disk_heap1_t *heap, zr_log_t *log) {
    zr_errstack_t *error = zr_wrapper_file_parallel_flush(heap->iostat, nullptr, log, heap->file);
    if (error != nullptr) {
        dh1_recode(error, ZR_DISK_HEAP1_WRITE_FAILED);
        zr_errstack_add(error, "Unable to flush disk heap to disk.");
        return error;
    }
    error = zr_wrapper_file_parallel_sync(heap->iostat, nullptr, log, heap->file);
    if (error != nullptr) {
        dh1_recode(error, ZR_DISK_HEAP1_WRITE_FAILED);
        zr_errstack_add(error, "Unable to sync disk heap to disk.");
    }
    return error;
}

void zr_disk_heap1_check(const zr_disk_heap1_t *heap) {
    // The null test must come first, since the guard tests read through the pointer. The guards
    // are checked one after the other, so at most one message is raised.
    if (heap == nullptr)
        ZR_ASSERT_FAIL("Disk heap NULL.");
    else if (heap->head_guard != ZR_DISK_HEAP1_HEAD)
        ZR_ASSERT_FAIL("Disk heap MAG1 incorrect.");
    else if (heap->tail_guard != ZR_DISK_HEAP1_TAIL)
        ZR_ASSERT_FAIL("Disk heap MAG2 incorrect.");
}

zr_disk_heap1_t *dh1_record_create(const char *path, const char *description) {
    auto *heap = static_cast<zr_disk_heap1_t *>(zr_mem_alloc(sizeof(zr_disk_heap1_t)));
    // Zeroing leaves file, head and span_buffer null until something fills them.
    // dh1_record_destroy relies on this when creation or opening stops early.
    memset(static_cast<void *>(heap), 0, sizeof *heap);
    heap->head_guard = ZR_DISK_HEAP1_HEAD;
    heap->version = ZR_DISK_HEAP1_VERSION;
    zr_rope_initialise(&heap->path, path);
    zr_rope_initialise(&heap->description, nullptr);
    // The text is passed as an argument to "%s", so a percent sign in a description or path is not
    // read as a format.
    if (description != nullptr)
        zr_rope_printf(&heap->description, "%s", description);
    else
        zr_rope_printf(&heap->description, "Disk heap at %s", path);
    heap->counters = zr_counter_set_create();
    heap->pending = zr_array_create(sizeof(zr_disk_heap1_run_t));
    heap->links = new zr_disk_heap1_links_t;
    heap->tail_guard = ZR_DISK_HEAP1_TAIL;
    return heap;
}

// Closes the file and frees the record, but writes no header or free list; a caller that wants
// those on disk must write them first. A close error is returned only after everything has been
// freed, so the heap is gone whatever the result.
zr_errstack_t *dh1_record_destroy(zr_disk_heap1_t *heap) {
    zr_errstack_t *error = nullptr;
    if (heap->file != nullptr) {
        error = zr_wrapper_file_parallel_close(heap->iostat, nullptr, nullptr, heap->file);
        if (error != nullptr) {
            dh1_recode(error, ZR_DISK_HEAP1_WRITE_FAILED);
            zr_errstack_add(error, "Unable to close disk heap file.");
        }
        heap->file = nullptr;
    }
    zr_disk_heap1_free_list_destroy(heap->head);
    zr_array_destroy(heap->pending);
    // links was made with new, so it needs delete, not zr_mem_free.
    delete heap->links;
    zr_mem_free(heap->span_buffer);
    zr_counter_set_destroy(heap->counters);
    zr_rope_finalise(&heap->path);
    zr_rope_finalise(&heap->description);
    heap->head_guard = ZR_DISK_HEAP1_HEAD_DEAD;
    heap->tail_guard = ZR_DISK_HEAP1_TAIL_DEAD;
    zr_mem_free(heap);
    return error;
}

// Replaces whatever file is at the path with a new, empty heap and closes it again; the caller
// gets only its size and must open it to use it.
zr_errstack_t *zr_disk_heap1_create(const char *path, iostat_t *iostat, uint32_t block_size,
                                    const zr_disk_heap1_config_t *config, zr_log_t *log,
                                    uint64_t *heap_size) {
    *heap_size = 0;
    // The size checks run before the record exists and before the old file is deleted, so a
    // refusal has nothing to free and leaves the path untouched.
    if (block_size < ZR_DISK_HEAP1_MIN_BLOCK_SIZE)
        return dh1_error(ZR_DISK_HEAP1_OPEN_FAILED, nullptr, "Block data size too small.");
    if (block_size % 4 != 0)
        return dh1_error(ZR_DISK_HEAP1_OPEN_FAILED, nullptr,
                         "Block data size must be a multiple of %u.", 4u);
    if (block_size > ZR_DISK_HEAP1_MAX_BLOCK_SIZE)
        return dh1_error(ZR_DISK_HEAP1_OPEN_FAILED, nullptr, "Block data size too large.");
    zr_disk_heap1_t *heap = dh1_record_create(path, "Disk Heap File Creation");
    heap->iostat = iostat;
    heap->block_size = block_size;
    apply_config(heap, config, true);

    // The reservation the file is created with: whole growths beyond the first.
    uint64_t step = uint64_t(heap->growth_blocks) * block_size;
    uint64_t least = step + ZR_DISK_HEAP1_HEADER_SIZE;
    uint64_t wanted = config != nullptr ? config->minimum_allocation : 0;
    uint64_t reserve = wanted > least ? wanted : least;
    // Rounds down to whole growths above the least. With a step of 10485760 bytes and 25000000
    // wanted above the least, the remainder of 4028480 is dropped and two extra growths stay.
    // reserve is at least least here, so the unsigned subtraction cannot wrap.
    reserve -= (reserve - least) % step;

    uint32_t exists = 0;
    zr_errstack_t *error = file_exists(path, &exists);
    // A failed probe does not stop creation; only exists decides whether there is a file to
    // delete.
    if (error != nullptr) {
        zr_errstack_destroy(error);
        error = nullptr;
    }
    if (exists != 0) {
        zr_errstack_t *ignored = zr_wrapper_file_delete(
            iostat, nullptr, log, path, static_cast<uint32_t>(strlen(path)), ZR_FT_FILE);
        // A failed delete is dropped as well; the result of the create call below decides.
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
    }
    error = dh1_recode(
        zr_wrapper_file_create_allocated(iostat, nullptr, log, path, reserve, ZR_FT_FILE, 0, 0),
        ZR_DISK_HEAP1_OPEN_FAILED);
    if (error == nullptr)
        error = open_file(heap, log);
    if (error == nullptr) {
        uint8_t zeros[ZR_DISK_HEAP1_HEADER_SIZE] = {};
        error = dh1_write_at(heap, log, 0, zeros, sizeof zeros, ZR_DISK_HEAP1_CORRUPT);
        heap->heap_size = ZR_DISK_HEAP1_HEADER_SIZE;
    }
    if (error == nullptr)
        error = dh1_lay_out_free_space(heap, log);
    // The header follows the layout because a fresh record has free_list_head and free_list_spans
    // at 0, and opening refuses a header with either at 0. Until this write, the file's header is
    // the zeros written above.
    if (error == nullptr)
        error = dh1_header_write(heap, log);
    if (error == nullptr)
        error = dh1_sync(heap, log);
    *heap_size = heap->heap_size;
    // The record is destroyed on success and failure alike, which is why its size is copied out
    // first.
    return zr_errstack_keep_first(error, dh1_record_destroy(heap));
}

zr_errstack_t *zr_disk_heap1_open(zr_disk_heap1_t **out, const char *description,
                                  const zr_disk_heap1_config_t *config, iostat_t *iostat,
                                  const char *path, zr_log_t *log) {
    *out = nullptr;
    zr_disk_heap1_t *heap = dh1_record_create(path, description);
    heap->iostat = iostat;
    zr_errstack_t *error = open_file(heap, log);
    if (error == nullptr) {
        uint8_t bytes[ZR_DISK_HEAP1_HEADER_SIZE];
        dh1_io_t io = dh1_io(heap, log);
        error = dh1_read_at(io, 0, bytes, sizeof bytes, nullptr);
        if (error == nullptr)
            error = dh1_header_parse(heap, bytes);
    }
    // Waits for the parsed header, since apply_config needs the block size.
    if (error == nullptr) {
        apply_config(heap, config, false);
        uint64_t length = 0;
        error = dh1_recode(zr_wrapper_file_get_size(iostat, nullptr, log, path, &length),
                           ZR_DISK_HEAP1_READ_FAILED);
        const char *name = zr_rope_text(&heap->description);
        // With 4096-byte blocks, a file 8192 bytes longer than the header says is accepted as two
        // more blocks; one 100 bytes longer, or shorter by any amount, is refused. Only the record
        // is corrected here, not the header on disk.
        if (error == nullptr && length != heap->heap_size) {
            // A growth that reached the disk before its header did: the head free list may
            // already name the new blocks, so the file's length is the heap's.
            if (length > heap->heap_size && (length - heap->heap_size) % heap->block_size == 0) {
                zr_storage_log(log, ZR_LOG_WARNING, "Corrected %s length error.", name);
                heap->heap_size = length;
            } else {
                error =
                    dh1_error(ZR_DISK_HEAP1_CORRUPT, nullptr, "%s corrupt, length mismatch.", name);
            }
        }
    }
    if (error == nullptr) {
        // Counted from the corrected size, so blocks accepted above are included. In a heap of 10
        // blocks, free_list_spans may be 1 to 10; 0 or 11 is refused before the list is read.
        uint64_t blocks = (heap->heap_size - ZR_DISK_HEAP1_HEADER_SIZE) / heap->block_size;
        // Every heap laid out has a head free list; the chain is never longer than the heap.
        if (heap->free_list_head == 0 || heap->free_list_spans == 0 ||
            heap->free_list_spans > blocks)
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, "#2F64B8D0", "Corrupt disk heap header.");
        else
            error = zr_disk_heap1_free_list_read(heap, log, heap->free_list_head, &heap->head);
    }
    // On failure *out stays null and the file is closed with the record. On success the caller
    // owns the heap and ends it with zr_disk_heap1_close.
    if (error != nullptr)
        return zr_errstack_keep_first(error, dh1_record_destroy(heap));
    *out = heap;
    return nullptr;
}

// Works in a fixed order: write the links, make the file durable, then join the pending runs. A
// failure in the first two returns early, so the pending runs stay unjoined and their blocks are
// not reused while the disk may still refer to them.
zr_errstack_t *zr_disk_heap1_flush(zr_disk_heap1_t *heap, zr_log_t *log) {
    zr_disk_heap1_check(heap);
    if (zr_errstack_t *error = dh1_write_links(heap, log))
        return error;
    uint32_t rebuilt = 0;
    zr_errstack_t *error = zr_file_parallel_reconstruct(heap->file, &rebuilt);
    if (error != nullptr)
        return dh1_recode(error, ZR_DISK_HEAP1_WRITE_FAILED);
    if (rebuilt != 0) {
        // The name had vanished: the rebuilt file under it is the heap's from now on.
        zr_file_parallel_t *old = heap->file;
        // open_file writes into this field, so the old handle is kept aside. If the reopen fails
        // it is put back, and the heap still has a file to close.
        heap->file = nullptr;
        error = open_file(heap, log);
        if (error != nullptr) {
            heap->file = old;
            return error;
        }
        zr_errstack_t *dropped = zr_wrapper_file_parallel_close(heap->iostat, nullptr, log, old);
        if (dropped != nullptr)
            zr_errstack_destroy(dropped);
    } else {
        error = dh1_sync(heap, log);
        if (error != nullptr)
            return error;
    }
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_FLUSHES, 1);
    // What the released runs held is gone for good now: they may be reused.
    return dh1_join_pending(heap, log);
}

// Carries on after a failed step so that the file is closed and the memory freed in any case; the
// heap must not be used afterwards, even when an error comes back.
zr_errstack_t *zr_disk_heap1_close(zr_disk_heap1_t *heap, zr_log_t *log) {
    zr_disk_heap1_check(heap);
    zr_errstack_t *error = zr_disk_heap1_flush(heap, log);
    // Comes after the flush, which joins the pending runs to the free space, so header and head
    // free list are written with that change. The second sync below covers these writes. If the
    // header fails, the free list is not written.
    zr_errstack_t *written = dh1_header_write(heap, log);
    if (written == nullptr && heap->head != nullptr)
        written = zr_disk_heap1_free_list_write(heap, heap->head, log);
    error = zr_errstack_keep_first(error, written);
    error = zr_errstack_keep_first(error, dh1_sync(heap, log));
    return zr_errstack_keep_first(error, dh1_record_destroy(heap));
}

// Gives the size held in the record, header included, without asking the disk.
uint64_t zr_disk_heap1_get_size(const zr_disk_heap1_t *heap) {
    zr_disk_heap1_check(heap);
    return heap->heap_size;
}

uint64_t zr_disk_heap1_data_list_count(const zr_disk_heap1_t *heap) {
    zr_disk_heap1_check(heap);
    return heap->primary_count;
}

zr_errstack_t *zr_disk_heap1_get_file_size(const char *path, iostat_t *iostat, uint64_t *size) {
    *size = 0;
    uint32_t exists = 0;
    zr_errstack_t *error = zr_wrapper_file_exists(iostat, nullptr, nullptr, path, &exists);
    // A missing file is not an error: the size stays 0 and the result is null. After a failed
    // probe the size is also 0, so callers must look at the error to tell the two apart.
    if (error != nullptr || exists == 0)
        return dh1_recode(error, ZR_DISK_HEAP1_READ_FAILED);
    return dh1_recode(zr_wrapper_file_get_size(iostat, nullptr, nullptr, path, size),
                      ZR_DISK_HEAP1_READ_FAILED);
}

// True only when the probe succeeded and found nothing. A failed probe gives false, so an
// unreadable path is not taken for a free one.
bool zr_disk_heap1_is_absent(const char *path) {
    uint32_t exists = 0;
    zr_errstack_t *error = file_exists(path, &exists);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return false;
    }
    return exists == 0;
}
