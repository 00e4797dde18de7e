// The disk heap's I/O: reads and writes through the parallel file with the heap's counters, and
// spans to and from their blocks.
#include "utility/storage/zr_disk_heap1_int.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <cstring>
#include <memory>

namespace {

// Moves spans between memory and the heap's file, counting reads and writes as it goes. A read
// checks the headers in the first block before it gathers any data, so the sizes that the gather
// uses have been tested against the heap; the gather then strips the two magics around each
// block's piece. A write does the reverse in one buffer and sends it to the file in one call.
// Reads take a dh1_io_t and so work without an open heap, while a span write needs the heap
// itself, whose kept span buffer it uses and may replace.
struct freer {
    void operator()(uint8_t *p) const { zr_mem_free(p); }
};
using buffer_t = std::unique_ptr<uint8_t, freer>;

// A null result means failure and not an empty request, as zero bytes are asked for as one. A size
// beyond 32 bits fails here, where the cast alone would cut it: 0x100000010 would become 16 bytes.
uint8_t *try_alloc(uint64_t n) {
    return n > UINT32_MAX ? nullptr
                          : static_cast<uint8_t *>(zr_mem_try_alloc(n == 0 ? 1 : uint32_t(n)));
}

// The span buffers a heap keeps between writes; larger spans get one of their own.
constexpr uint64_t KEPT_SPAN_BUFFER = 4 << 20;

// Offset of the first block's opening magic: 72 with a data-list header, else 28. It goes by
// has_list, which must therefore be set before a gather or a write.
uint32_t first_frame(const zr_disk_heap1_block_span_t &span) {
    return span.has_list ? DH1_FIRST_FRAME : DH1_SPAN_HEADER;
}

} // namespace

// heap_size is copied, so a dh1_io_t made before the heap's size changes goes on checking against
// the old size. The other members point into the heap, which must outlive the result.
dh1_io_t dh1_io(zr_disk_heap1_t *heap, zr_log_t *log) {
    return {heap->file,
            heap->counters,
            heap->iostat,
            log,
            heap->heap_size,
            heap->block_size,
            zr_rope_text(&heap->description)};
}

zr_errstack_t *dh1_read_at(const dh1_io_t &io, uint64_t offset, void *buffer, uint32_t n,
                           uint32_t *count) {
    uint32_t got = 0;
    zr_errstack_t *error =
        zr_wrapper_file_parallel_read(io.iostat, nullptr, io.log, io.file, buffer, offset, n, &got);
    // Counted before the error is looked at, so a failed read counts too. A scan passes no
    // counters at all.
    if (io.counters != nullptr) {
        zr_counter_set_add(io.counters, ZR_DISK_HEAP1_COUNT_READS, 1);
        zr_counter_set_add(io.counters, ZR_DISK_HEAP1_COUNT_READ_BYTES, got);
        if (offset == 0)
            zr_counter_set_add(io.counters, ZR_DISK_HEAP1_COUNT_HEADER_READS, 1);
    }
    if (error != nullptr)
        return dh1_recode(error, ZR_DISK_HEAP1_READ_FAILED);
    // A caller that passes count accepts a short read and must look at the number itself. Without
    // count, 100 bytes of 4096 is a failure even though the file layer reported none.
    if (count != nullptr)
        *count = got;
    else if (got != n)
        return dh1_error(ZR_DISK_HEAP1_READ_FAILED, nullptr, "Bad read size.");
    return nullptr;
}

zr_errstack_t *dh1_write_at(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t offset, const void *data,
                            uint32_t n, uint32_t code) {
    // Offset 0 is the file header, which is no block address and so skips the check. The caller's
    // code is used for a bad address alone; a failed write gets its code below.
    if (offset != 0 && !dh1_valid_address(offset, heap->heap_size, heap->block_size))
        return dh1_error(code, nullptr, "Invalid block span address %" PRIu64 ".", offset);
    uint64_t written = 0;
    zr_errstack_t *error = zr_wrapper_file_parallel_write(heap->iostat, nullptr, log, heap->file,
                                                          data, n, offset, &written);
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_WRITES, 1);
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_WRITE_BYTES, n);
    return dh1_recode(error, ZR_DISK_HEAP1_WRITE_FAILED);
}

zr_errstack_t *dh1_header_write(zr_disk_heap1_t *heap, zr_log_t *log) {
    // Counted apart from the finished writes below, so a header write that failed shows as a
    // difference between the two counters.
    zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_HEADER_WRITES_BEGUN, 1);
    uint8_t bytes[ZR_DISK_HEAP1_HEADER_SIZE];
    dh1_header_format(heap, bytes);
    zr_errstack_t *error =
        dh1_write_at(heap, log, 0, bytes, ZR_DISK_HEAP1_HEADER_SIZE, ZR_DISK_HEAP1_CORRUPT);
    if (error == nullptr)
        zr_counter_set_add(heap->counters, ZR_DISK_HEAP1_COUNT_HEADER_WRITES, 1);
    return error;
}

zr_errstack_t *dh1_span_read_head(const dh1_io_t &io, uint64_t address, bool from_caller,
                                  uint32_t code, zr_disk_heap1_block_span_t *span,
                                  uint8_t *first_block) {
    uint32_t b = io.block_size;
    // A bad address from a caller is the caller's mistake, while one taken from a link in the file
    // means that the structure holding it is damaged.
    uint32_t address_code = from_caller ? ZR_DISK_HEAP1_BAD_ADDRESS : code;
    if (!dh1_valid_address(address, io.heap_size, b))
        return dh1_error(address_code, nullptr, "Invalid block span address %" PRIu64 ".", address);
    // The read below wants a whole block, so an address too near the end is turned away here with
    // its own message.
    if (address + b > io.heap_size)
        return dh1_error(address_code, nullptr, "Attempt to read past end %s.", io.description);
    zr_errstack_t *error = dh1_read_at(io, address, first_block, b, nullptr);
    if (error == nullptr)
        error = dh1_span_header_parse(first_block, address, code, span);
    if (error != nullptr)
        return error;
    bool first = span->kind == 1;
    // Kind 1 marks a data list's first span, and that one alone carries a data-list header
    // straight after the span header.
    if (first) {
        error = dh1_list_header_parse(first_block + DH1_SPAN_HEADER, code, &span->list);
        if (error != nullptr)
            return error;
        span->has_list = true;
        span->list.first_span = address;
        // The length sizes what a read gathers: a length no heap of this size can hold is no
        // length at all. Nor is a link that names no block, or a block size of another heap:
        // the digest covers neither.
        const zr_disk_heap1_data_list_t &l = span->list;
        if (l.length > io.heap_size || l.block_size != b ||
            (l.linked != 0 && !dh1_valid_address(l.linked, io.heap_size, b)))
            return dh1_error(code, nullptr, "Invalid data_list header");
    }
    // Blocks and data bytes must agree, as every writer leaves them, and the span must lie in
    // the heap: then no read is sized by a field that nothing has checked.
    if (span->blocks == 0 || span->blocks > dh1_max_span_blocks(b) ||
        dh1_blocks_wanted(b, span->data_bytes, first) != span->blocks)
        return dh1_error(code, nullptr, "Invalid block_span header");
    // The product is taken in 64 bits, and the subtraction cannot wrap because the first block was
    // found to end within the heap.
    if (uint64_t(span->blocks) * b > io.heap_size - address)
        return dh1_error(code, nullptr, "Attempt to read past end %s.", io.description);
    return nullptr;
}

zr_errstack_t *dh1_span_gather(const dh1_io_t &io, const zr_disk_heap1_block_span_t &span,
                               const uint8_t *first_block, uint32_t code, uint8_t *into) {
    uint32_t b = io.block_size;
    uint32_t at = first_frame(span);
    uint64_t due = span.data_bytes;
    // The first piece is what the block has left after headers and magics. With 4096-byte blocks
    // and a data-list header that is 4096 - 72 - 8 = 4016 bytes, or all the data if there is less.
    uint32_t piece =
        static_cast<uint32_t>(due < b - at - DH1_FRAME ? due : uint64_t(b - at - DH1_FRAME));
    // The closing magic is looked for straight after the piece, so a wrong data_bytes tends to
    // fail here as well: it puts the tail in the wrong place.
    auto frame_ok = [&](const uint8_t *block, uint32_t start, uint32_t n) {
        return dh1_get32(block + start) == DH1_BLOCK_MAGIC &&
               dh1_get32(block + start + 4 + n) == DH1_BLOCK_TAIL;
    };
    if (!frame_ok(first_block, at, piece))
        return dh1_error(code, nullptr, "Invalid disk_block");
    memcpy(into, first_block + at + 4, piece);
    into += piece;
    due -= piece;
    if (span.blocks > 1) {
        // The blocks of a span lie side by side, so the rest comes in one read. The cast to 32
        // bits below loses nothing, since the head check held the span to dh1_max_span_blocks.
        uint64_t rest = uint64_t(span.blocks - 1) * b;
        buffer_t blocks(try_alloc(rest));
        if (!blocks)
            return dh1_no_memory();
        zr_errstack_t *error =
            dh1_read_at(io, span.address + b, blocks.get(), static_cast<uint32_t>(rest), nullptr);
        if (error != nullptr)
            return error;
        for (uint32_t i = 1; i < span.blocks && due > 0; ++i) {
            const uint8_t *block = blocks.get() + uint64_t(i - 1) * b;
            // Later blocks have no headers and hold up to b - 8 bytes, 4088 of 4096.
            piece = static_cast<uint32_t>(due < b - DH1_FRAME ? due : uint64_t(b - DH1_FRAME));
            if (!frame_ok(block, 0, piece))
                return dh1_error(code, nullptr, "Invalid disk_block");
            memcpy(into, block + 4, piece);
            into += piece;
            due -= piece;
        }
    }
    if (due != 0)
        return dh1_error(ZR_DISK_HEAP1_READ_FAILED, nullptr,
                         "Not all block_span data read by disk_heap.");
    return nullptr;
}

zr_errstack_t *dh1_span_read(const dh1_io_t &io, uint64_t address, bool from_caller, uint32_t code,
                             zr_disk_heap1_block_span_t *span, uint8_t **data) {
    *data = nullptr;
    buffer_t first(try_alloc(io.block_size));
    if (!first)
        return dh1_no_memory();
    zr_errstack_t *error = dh1_span_read_head(io, address, from_caller, code, span, first.get());
    if (error != nullptr)
        return error;
    // Sized by data_bytes, which the head check has matched to the block count. A span without
    // data still gets a buffer, so success always gives a non-null pointer.
    buffer_t bytes(try_alloc(span->data_bytes));
    if (!bytes)
        return dh1_no_memory();
    error = dh1_span_gather(io, *span, first.get(), code, bytes.get());
    // From here the caller owns the bytes and frees them with zr_mem_free. On failure the data
    // pointer stays null and the buffer is freed here.
    if (error == nullptr)
        *data = bytes.release();
    return error;
}

zr_errstack_t *dh1_span_write(zr_disk_heap1_t *heap, zr_log_t *log,
                              const zr_disk_heap1_block_span_t &span, const uint8_t *data) {
    uint32_t b = heap->block_size;
    uint64_t total = uint64_t(span.blocks) * b;
    uint64_t capacity = dh1_span_capacity(b, span.blocks, span.has_list);
    // Checked before the loop, which stops after the last block and would otherwise drop the
    // excess without a word.
    if (span.data_bytes > capacity)
        return dh1_error(ZR_DISK_HEAP1_WRITE_FAILED, nullptr,
                         span.kind == DH1_FREE_KIND
                             ? "Not all free_list data stored into block_span"
                             : "Not all data stored into block_span");
    // Every byte up to the end of the data is written below: the headers, then in each block
    // the two magics around as much data as it holds, all of a block but the last one's rest.
    buffer_t own;
    uint8_t *bytes = heap->span_buffer;
    if (total > heap->span_buffer_size) {
        own.reset(try_alloc(total));
        if (!own)
            return dh1_no_memory();
        bytes = own.get();
        // The old buffer is freed only after the new one was allocated, so running out of memory
        // leaves the heap's buffer as it was. A buffer above 4 MiB stays with own and goes when
        // the write ends.
        if (total <= KEPT_SPAN_BUFFER) {
            zr_mem_free(heap->span_buffer);
            heap->span_buffer = own.release();
            heap->span_buffer_size = total;
        }
    }
    dh1_span_header_format(bytes, span);
    if (span.has_list)
        dh1_list_header_format(bytes + DH1_SPAN_HEADER, span.list);
    uint64_t due = span.data_bytes, end = 0;
    uint32_t at = first_frame(span);
    for (uint32_t i = 0; i < span.blocks; ++i) {
        uint8_t *block = bytes + uint64_t(i) * b;
        uint32_t start = i == 0 ? at : 0;
        uint32_t piece = static_cast<uint32_t>(
            due < b - start - DH1_FRAME ? due : uint64_t(b - start - DH1_FRAME));
        dh1_put32(block + start, DH1_BLOCK_MAGIC);
        memcpy(block + start + 4, data, piece);
        dh1_put32(block + start + 4 + piece, DH1_BLOCK_TAIL);
        // Tracks where the written bytes stop. With 4096-byte blocks, 10000 data bytes in a first
        // span split into 4016, 4088 and 1896, so end is 8192 + 8 + 1896 = 10096. The unused 2192
        // bytes of the last block are not sent, as the buffer may hold an earlier span's bytes
        // there.
        end = uint64_t(i) * b + start + DH1_FRAME + piece;
        data += piece;
        due -= piece;
        if (due == 0)
            break;
    }
    return dh1_write_at(heap, log, span.address, bytes, static_cast<uint32_t>(end),
                        span.kind == DH1_FREE_KIND ? ZR_DISK_HEAP1_CORRUPT
                                                   : ZR_DISK_HEAP1_LIST_CORRUPT);
}
