// The disk heap's file format: the header, span and data-list headers, the geometry of blocks
// and the serial form of free lists.
#include "utility/storage/zr_disk_heap1_int.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"

#include <cstdarg>
#include <cstring>

// Writes the value big-endian: the loop runs from the last byte to the first and sheds the low
// byte after each store, so 0x01020304 lands as 01 02 03 04. The file bytes are thus the same
// whatever the byte order of the machine. The caller provides 4 writable bytes, and no alignment
// is needed.
void dh1_put32(uint8_t *at, uint32_t value) {
    for (int i = 3; i >= 0; --i, value >>= 8)
        at[i] = static_cast<uint8_t>(value);
}

// The 8-byte counterpart of dh1_put32, with the same high-byte-first order; dh1_get64 has to stay
// its exact inverse.
void dh1_put64(uint8_t *at, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8)
        at[i] = static_cast<uint8_t>(value);
}

// Rebuilds the value from the high byte down: the bytes 00 00 01 02 give 258. There is no bounds
// check, so the caller must know that 4 bytes are there.
uint32_t dh1_get32(const uint8_t *at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | at[i];
    return value;
}

uint64_t dh1_get64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | at[i];
    return value;
}

// An address counts as valid when it lies a whole number of blocks after the header. The zero test
// comes first because it guards the remainder, and the lower bound comes before the subtraction,
// which would otherwise wrap. An address equal to the heap size passes, so whoever uses the result
// must still check that the blocks behind it fit.
bool dh1_valid_address(uint64_t address, uint64_t heap_size, uint32_t block_size) {
    return block_size != 0 && address >= ZR_DISK_HEAP1_HEADER_SIZE && address <= heap_size &&
           (address - ZR_DISK_HEAP1_HEADER_SIZE) % block_size == 0;
}

// Payload bytes of a span: each block loses its frame, and the first block also loses the larger
// header of a chain's first span or the plain span header. With first false, 3 blocks hold 3 *
// (block_size - DH1_FRAME) - DH1_SPAN_HEADER bytes. The block size must exceed these headers,
// because the result is unsigned.
uint64_t dh1_span_capacity(uint32_t block_size, uint32_t blocks, bool first) {
    if (blocks == 0)
        return 0;
    uint64_t head = block_size - (first ? DH1_FIRST_FRAME : DH1_SPAN_HEADER) - DH1_FRAME;
    return head + uint64_t(blocks - 1) * (block_size - DH1_FRAME);
}

// The inverse of dh1_span_capacity: the smallest number of blocks whose payload holds rest bytes.
// Even a rest of 0 takes one block, since the headers need a place.
uint64_t dh1_blocks_wanted(uint32_t block_size, uint64_t rest, bool first) {
    uint64_t head = block_size - (first ? DH1_FIRST_FRAME : DH1_SPAN_HEADER) - DH1_FRAME;
    if (rest <= head)
        return 1;
    uint64_t other = block_size - DH1_FRAME;
    // Rounds up what the first block leaves over. With head 100, other 120 and rest 230, (130 +
    // 119) / 120 + 1 gives 3, as two blocks would hold just 220.
    return (rest - head + other - 1) / other + 1;
}

// Keeps the byte size of a span within 32 bits: for blocks of 4096 bytes the limit is 1048575,
// which makes 4294963200 bytes. The block size must not be zero.
uint32_t dh1_max_span_blocks(uint32_t block_size) {
    return UINT32_MAX / block_size;
}

// A free-list span declares its whole payload as data, however few entries it has. The writer
// stores this figure and the reader compares it, so both must take it from here.
uint32_t dh1_free_list_data_bytes(uint32_t block_size, uint32_t blocks) {
    return static_cast<uint32_t>(dh1_span_capacity(block_size, blocks, false));
}

// How many entries fit after the span header, the list head and the digest; the division drops a
// partial entry. A span too small for that overhead has capacity 0 instead of a wrapped
// difference. zr_disk_heap1_free_list_add stops one entry short of this figure, so a capacity of 2
// means one usable entry.
uint32_t zr_disk_heap1_free_list_capacity(uint32_t block_size, uint32_t span_blocks) {
    if (span_blocks == 0)
        return 0;
    uint64_t bytes = uint64_t(span_blocks) * (block_size - DH1_FRAME);
    uint64_t overhead = DH1_SPAN_HEADER + DH1_FREE_LIST_HEAD + DH1_MD5;
    return bytes < overhead ? 0 : static_cast<uint32_t>((bytes - overhead) / DH1_FREE_ENTRY);
}

// With a reference, the error starts with the reference line and the formatted text is added to
// it; without one, the formatted text is the first message. The arguments are consumed once, in
// whichever branch runs.
zr_errstack_t *dh1_error(uint32_t code, const char *reference, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error;
    if (reference != nullptr) {
        error = zr_errstack_create(code, "Internal reference %s.", reference);
        zr_errstack_add_v(error, format, args);
    } else {
        error = zr_errstack_create_v(code, format, args);
    }
    va_end(args);
    return error;
}

// Changes the code in place and hands back the same error, so a caller may ignore the result. A
// null error passes through, which lets calls be wrapped without a test for success.
zr_errstack_t *dh1_recode(zr_errstack_t *error, uint32_t code) {
    if (error == nullptr)
        return nullptr;
    uint32_t was = zr_errstack_get_code(error);
    // A full disk and refused resources keep their meaning through every layer of the heap.
    if (was == 50007 || was == ZR_DISK_HEAP1_DISK_FULL)
        code = ZR_DISK_HEAP1_DISK_FULL;
    else if (was == 50010 || was == ZR_DISK_HEAP1_NO_RESOURCES)
        code = ZR_DISK_HEAP1_NO_RESOURCES;
    zr_errstack_set_code(error, code);
    return error;
}

zr_errstack_t *dh1_no_memory() {
    return dh1_error(ZR_DISK_HEAP1_NO_RESOURCES, "#B3D82A61",
                     "Not enough memory for disk heap data.");
}

// The offsets here and in dh1_header_parse form one layout and must change together. Clearing the
// buffer first gives bytes 92 to 107, which hold no field but are covered by the digest, a fixed
// value.
void dh1_header_format(const zr_disk_heap1_t *heap, uint8_t out[ZR_DISK_HEAP1_HEADER_SIZE]) {
    memset(out, 0, ZR_DISK_HEAP1_HEADER_SIZE);
    dh1_put32(out, ZR_DISK_HEAP1_HEAD);
    dh1_put32(out + 4, ZR_DISK_HEAP1_VERSION);
    dh1_put32(out + 8, heap->block_size);
    dh1_put32(out + 12, heap->growth_blocks);
    dh1_put64(out + 16, heap->heap_size);
    dh1_put64(out + 24, heap->first_data_list);
    dh1_put64(out + 32, heap->free_list_head);
    dh1_put64(out + 40, heap->space_statistic[0]);
    dh1_put64(out + 48, heap->primary_count);
    dh1_put64(out + 56, heap->linked_count);
    dh1_put64(out + 64, heap->space_statistic[1]);
    dh1_put64(out + 72, heap->space_statistic[2]);
    dh1_put64(out + 80, heap->free_list_spans);
    dh1_put32(out + 88, ZR_DISK_HEAP1_TAIL);
    // The digest comes last because it covers the 108 bytes before it; a field stored after this
    // point would make the header unreadable.
    sf_md5_buffer(out, 108, out + 108);
}

// The digest is compared before a field is copied, so a damaged header leaves the heap as it was.
// The later checks run on values already stored, so after those errors the heap's fields must not
// be used.
zr_errstack_t *dh1_header_parse(zr_disk_heap1_t *heap,
                                const uint8_t in[ZR_DISK_HEAP1_HEADER_SIZE]) {
    uint8_t digest[16];
    sf_md5_buffer(in, 108, digest);
    if (memcmp(digest, in + 108, 16) != 0)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#ED281674", "Corrupt disk heap header.");
    heap->version = dh1_get32(in + 4);
    heap->block_size = dh1_get32(in + 8);
    heap->growth_blocks = dh1_get32(in + 12);
    heap->heap_size = dh1_get64(in + 16);
    heap->first_data_list = dh1_get64(in + 24);
    heap->free_list_head = dh1_get64(in + 32);
    heap->space_statistic[0] = dh1_get64(in + 40);
    heap->primary_count = dh1_get64(in + 48);
    heap->linked_count = dh1_get64(in + 56);
    heap->space_statistic[1] = dh1_get64(in + 64);
    heap->space_statistic[2] = dh1_get64(in + 72);
    heap->free_list_spans = dh1_get64(in + 80);
    if (dh1_get32(in) != ZR_DISK_HEAP1_HEAD || dh1_get32(in + 88) != ZR_DISK_HEAP1_TAIL)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#F515FB8E", "Corrupt disk heap header.");
    // Every address check divides by the block size, and every block read is sized by it.
    uint32_t b = heap->block_size;
    // The heap must be its header plus whole blocks: a size of the header and ten and a half
    // blocks is refused. The lower bound on the heap size is tested first so that the subtraction
    // can't wrap.
    if (b < ZR_DISK_HEAP1_MIN_BLOCK_SIZE || b > ZR_DISK_HEAP1_MAX_BLOCK_SIZE || b % 4 != 0 ||
        heap->heap_size < ZR_DISK_HEAP1_HEADER_SIZE ||
        (heap->heap_size - ZR_DISK_HEAP1_HEADER_SIZE) % b != 0)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#4C1D7E20", "Corrupt disk heap header.");
    return nullptr;
}

void dh1_span_header_format(uint8_t *at, const zr_disk_heap1_block_span_t &span) {
    dh1_put32(at, DH1_SPAN_MAGIC);
    dh1_put64(at + 4, span.next);
    dh1_put32(at + 12, span.kind);
    dh1_put32(at + 16, span.data_bytes);
    dh1_put32(at + 20, span.blocks);
    dh1_put32(at + 24, DH1_SPAN_TAIL);
}

// Fills the span before judging it, so its fields mean something only when null is returned. A
// span that names itself as its successor is refused, as following it would never end. The code
// comes from the caller, which knows what the read was for.
zr_errstack_t *dh1_span_header_parse(const uint8_t *at, uint64_t address, uint32_t code,
                                     zr_disk_heap1_block_span_t *span) {
    span->address = address;
    span->next = dh1_get64(at + 4);
    span->kind = dh1_get32(at + 12);
    span->data_bytes = dh1_get32(at + 16);
    span->blocks = dh1_get32(at + 20);
    span->has_list = false;
    if (dh1_get32(at) != DH1_SPAN_MAGIC || dh1_get32(at + 24) != DH1_SPAN_TAIL ||
        span->next == address)
        return dh1_error(code, nullptr, "Invalid block_span header");
    return nullptr;
}

// The kind of list is stored as the choice of head and tail marks, not as a field of its own.
void dh1_list_header_format(uint8_t *at, const zr_disk_heap1_data_list_t &list) {
    dh1_put32(at, list.primary ? DH1_PRIMARY_HEAD : DH1_LINKED_HEAD);
    dh1_put32(at + 4, list.block_size);
    dh1_put32(at + 8, list.spans);
    dh1_put32(at + 12, list.length);
    dh1_put64(at + 16, list.linked);
    memcpy(at + 24, list.md5, 16);
    dh1_put32(at + 40, list.primary ? DH1_PRIMARY_TAIL : DH1_LINKED_TAIL);
}

zr_errstack_t *dh1_list_header_parse(const uint8_t *at, uint32_t code,
                                     zr_disk_heap1_data_list_t *list) {
    uint32_t head = dh1_get32(at), tail = dh1_get32(at + 40);
    list->block_size = dh1_get32(at + 4);
    list->spans = dh1_get32(at + 8);
    list->length = dh1_get32(at + 12);
    list->linked = dh1_get64(at + 16);
    memcpy(list->md5, at + 24, 16);
    list->primary = head == DH1_PRIMARY_HEAD;
    // Both marks must belong to the same kind: a primary head with a linked tail is refused,
    // though the line above has already set primary from the head alone.
    if (!(head == DH1_PRIMARY_HEAD && tail == DH1_PRIMARY_TAIL) &&
        !(head == DH1_LINKED_HEAD && tail == DH1_LINKED_TAIL))
        return dh1_error(code, nullptr, "Invalid data_list header");
    return nullptr;
}

// Lays out the head, the entries in list order and then the digest, and zero-fills the remainder.
// The size may be less than the whole span, as zr_disk_heap1_free_list_write passes the part it
// rewrites. If the list does not fit, the buffer is left untouched.
void dh1_free_list_serialise(const zr_disk_heap1_free_list_t *list, uint8_t *buffer,
                             uint32_t size) {
    uint32_t n = zr_array_count(list->entries);
    uint64_t used = DH1_FREE_LIST_HEAD + uint64_t(n) * DH1_FREE_ENTRY + DH1_MD5;
    if (used > size) {
        ZR_ASSERT_FAIL("Bad serialisation.");
        return;
    }
    memset(buffer, 0, size);
    dh1_put32(buffer, n);
    dh1_put32(buffer + 4, list->span_blocks);
    dh1_put64(buffer + 8, list->next);
    uint8_t *at = buffer + DH1_FREE_LIST_HEAD;
    for (uint32_t i = 0; i < n; ++i, at += DH1_FREE_ENTRY) {
        auto *run = static_cast<const zr_disk_heap1_run_t *>(zr_array_get(list->entries, i));
        dh1_put64(at, run->address);
        dh1_put32(at + 8, run->blocks);
    }
    // The digest sits right behind the last entry, so its place moves with the count, and the zero
    // padding is not covered by it.
    sf_md5_buffer(buffer, static_cast<uint32_t>(at - buffer), at);
}

zr_errstack_t *dh1_free_list_deserialise(const uint8_t *buffer, uint32_t size, uint64_t heap_size,
                                         uint32_t block_size, uint32_t span_blocks,
                                         uint64_t address, zr_disk_heap1_free_list_t **out) {
    *out = nullptr;
    // The count bounds the digest's run, so it is checked against what the span can hold
    // before anything is taken from the bytes.
    uint32_t n = size >= DH1_FREE_LIST_HEAD ? dh1_get32(buffer) : UINT32_MAX;
    uint32_t room = zr_disk_heap1_free_list_capacity(block_size, span_blocks);
    if (n >= room || DH1_FREE_LIST_HEAD + uint64_t(n) * DH1_FREE_ENTRY + DH1_MD5 > size)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#E6C020E9", "Bad free_list deserialisation");
    // The sum fits 32 bits because the check above has bounded it by size.
    uint32_t digested = DH1_FREE_LIST_HEAD + n * DH1_FREE_ENTRY;
    uint8_t digest[16];
    sf_md5_buffer(buffer, digested, digest);
    if (memcmp(digest, buffer + digested, 16) != 0)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#56476524", "Bad free_list deserialisation");
    uint32_t blocks = dh1_get32(buffer + 4);
    uint64_t next = dh1_get64(buffer + 8);
    // The span header and the serial form each record the block count, and the two must agree.
    if (zr_disk_heap1_free_list_capacity(block_size, blocks) < n || blocks != span_blocks)
        return dh1_error(ZR_DISK_HEAP1_CORRUPT, "#E6C020E9", "Bad free_list deserialisation");
    zr_disk_heap1_free_list_t *list =
        zr_disk_heap1_free_list_create(address, blocks, block_size, next);
    const uint8_t *at = buffer + DH1_FREE_LIST_HEAD;
    for (uint32_t i = 0; i < n; ++i, at += DH1_FREE_ENTRY) {
        uint64_t start = dh1_get64(at);
        uint32_t count = dh1_get32(at + 8);
        zr_errstack_t *error = nullptr;
        // The order matters: a valid start is at most the heap size, so the subtraction in the
        // last test can't wrap. That test also catches what the address check lets through: with 2
        // blocks left after start, a count of 3 is refused, and a start at the very end fails for
        // a count of 1.
        if (!dh1_valid_address(start, heap_size, block_size))
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, "#1D2BF407", "Bad free_list deserialisation");
        else if (count == 0 || count > heap_size)
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, "#2A7B9C73", "Bad free_list deserialisation");
        else if (uint64_t(count) * block_size > heap_size - start)
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, "#93E1C25A", "Bad free_list deserialisation");
        bool added = false;
        // Entries go in through the normal insertion, so overlapping runs are refused and the list
        // ends up sorted and merged whatever order the bytes had.
        if (error == nullptr)
            error = zr_disk_heap1_free_list_add(list, block_size, start, count, &added);
        if (error == nullptr && !added)
            error = dh1_error(ZR_DISK_HEAP1_CORRUPT, "#0C58E3B7", "Bad free_list deserialisation");
        if (error != nullptr) {
            zr_disk_heap1_free_list_destroy(list);
            return error;
        }
    }
    // Counts the bytes found in the span, not those the merged list would need, so that the next
    // write covers the old content.
    list->on_disk = digested + DH1_MD5;
    *out = list;
    return nullptr;
}
