// The disk heap's own declarations: the on-disk layout, spans in memory and the helpers that the
// heap's files share.
#pragma once

#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_heap1.h"
#include "utility/storage/zr_storage_log.h"

#include <cstdint>
#include <map>

inline constexpr uint32_t DH1_SPAN_MAGIC = 0x6C5009A2;
inline constexpr uint32_t DH1_SPAN_TAIL = 0x701CAE0F;
inline constexpr uint32_t DH1_BLOCK_MAGIC = 0x3F918E56;
inline constexpr uint32_t DH1_BLOCK_TAIL = 0x701CAE0F;
inline constexpr uint32_t DH1_PRIMARY_HEAD = 0x09AB81FE;
inline constexpr uint32_t DH1_PRIMARY_TAIL = 0x1F234AB9;
inline constexpr uint32_t DH1_LINKED_HEAD = 0xEA77C90B;
inline constexpr uint32_t DH1_LINKED_TAIL = 0x60B281F5;
inline constexpr uint32_t DH1_FREE_KIND = 0xFFFFFFFF;
inline constexpr uint32_t DH1_SPAN_HEADER = 28;
inline constexpr uint32_t DH1_LIST_HEADER = 44;
inline constexpr uint32_t DH1_FIRST_FRAME = DH1_SPAN_HEADER + DH1_LIST_HEADER; // 72
inline constexpr uint32_t DH1_FRAME = 8;           // the two magics around a piece
inline constexpr uint32_t DH1_FREE_LIST_HEAD = 16; // entry count, blocks, next
inline constexpr uint32_t DH1_FREE_ENTRY = 12;
inline constexpr uint32_t DH1_MD5 = 16;

// Big-endian fields.
void dh1_put32(uint8_t *at, uint32_t value);
void dh1_put64(uint8_t *at, uint64_t value);
uint32_t dh1_get32(const uint8_t *at);
uint64_t dh1_get64(const uint8_t *at);

// The data-list header in memory.
struct zr_disk_heap1_data_list_t {
    uint64_t first_span;
    uint32_t block_size;
    uint32_t spans;
    uint32_t length;
    uint64_t linked;
    uint8_t md5[16];
    bool primary;
};

// A span's header in memory (and its data-list header in a data list's first span).
struct zr_disk_heap1_block_span_t {
    uint64_t address;
    uint64_t next;
    uint32_t kind; // 1, 2, ... in a data list; DH1_FREE_KIND for a free-list span
    uint32_t data_bytes;
    uint32_t blocks;
    bool has_list;
    zr_disk_heap1_data_list_t list;
};

// What reading needs of a heap: the open heap's, or those of a file no heap has open.
struct dh1_io_t {
    zr_file_parallel_t *file;
    zr_counter_set_t *counters;
    iostat_t *iostat;
    zr_log_t *log;
    uint64_t heap_size;
    uint32_t block_size;
    const char *description;
};

dh1_io_t dh1_io(zr_disk_heap1_t *heap, zr_log_t *log);

// Geometry.
bool dh1_valid_address(uint64_t address, uint64_t heap_size, uint32_t block_size);
// Data bytes a span of so many blocks holds; first: a data list's first span.
uint64_t dh1_span_capacity(uint32_t block_size, uint32_t blocks, bool first);
// Blocks wanted for the rest of the data (at least 1).
uint64_t dh1_blocks_wanted(uint32_t block_size, uint64_t rest, bool first);
// The most blocks one span may have: its bytes stay below 4 GiB.
uint32_t dh1_max_span_blocks(uint32_t block_size);
uint32_t dh1_free_list_data_bytes(uint32_t block_size, uint32_t blocks);

// Errors: the code, the reference line ("#XXXXXXXX", or NULL) and the message.
zr_errstack_t *dh1_error(uint32_t code, const char *reference, const char *format, ...)
    ZR_PRINTF(3, 4);
// The file package's failure as a heap failure: 50007 as 181, 50010 as 182, else the code.
zr_errstack_t *dh1_recode(zr_errstack_t *error, uint32_t code);
zr_errstack_t *dh1_no_memory();

// The file header.
void dh1_header_format(const zr_disk_heap1_t *heap, uint8_t out[ZR_DISK_HEAP1_HEADER_SIZE]);
zr_errstack_t *dh1_header_parse(zr_disk_heap1_t *heap, const uint8_t in[ZR_DISK_HEAP1_HEADER_SIZE]);
zr_errstack_t *dh1_header_write(zr_disk_heap1_t *heap, zr_log_t *log);

// Span and data-list headers; parse fails with the code given.
void dh1_span_header_format(uint8_t *at, const zr_disk_heap1_block_span_t &span);
zr_errstack_t *dh1_span_header_parse(const uint8_t *at, uint64_t address, uint32_t code,
                                     zr_disk_heap1_block_span_t *span);
void dh1_list_header_format(uint8_t *at, const zr_disk_heap1_data_list_t &list);
zr_errstack_t *dh1_list_header_parse(const uint8_t *at, uint32_t code,
                                     zr_disk_heap1_data_list_t *list);

// Free lists in their serial form (size: the span's data bytes).
void dh1_free_list_serialise(const zr_disk_heap1_free_list_t *list, uint8_t *buffer, uint32_t size);
zr_errstack_t *dh1_free_list_deserialise(const uint8_t *buffer, uint32_t size, uint64_t heap_size,
                                         uint32_t block_size, uint32_t span_blocks,
                                         uint64_t address, zr_disk_heap1_free_list_t **list);

// I/O. A NULL count asks for exactly n bytes.
zr_errstack_t *dh1_read_at(const dh1_io_t &io, uint64_t offset, void *buffer, uint32_t n,
                           uint32_t *count);
zr_errstack_t *dh1_write_at(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t offset, const void *data,
                            uint32_t n, uint32_t code);
// Reads a span's first block (block_size bytes into first_block) and its headers, checked:
// from_caller makes a bad address code 161; code is the code of a bad structure.
zr_errstack_t *dh1_span_read_head(const dh1_io_t &io, uint64_t address, bool from_caller,
                                  uint32_t code, zr_disk_heap1_block_span_t *span,
                                  uint8_t *first_block);
// Gathers the span's data_bytes into `into`, reading its other blocks.
zr_errstack_t *dh1_span_gather(const dh1_io_t &io, const zr_disk_heap1_block_span_t &span,
                               const uint8_t *first_block, uint32_t code, uint8_t *into);
// A whole span: its head, then its data.
zr_errstack_t *dh1_span_read(const dh1_io_t &io, uint64_t address, bool from_caller, uint32_t code,
                             zr_disk_heap1_block_span_t *span, uint8_t **data);
zr_errstack_t *dh1_span_write(zr_disk_heap1_t *heap, zr_log_t *log,
                              const zr_disk_heap1_block_span_t &span, const uint8_t *data);

// Free space.
// The Part's release: the run joins the head free list now (a full head starts a new one).
zr_errstack_t *dh1_release_now(zr_disk_heap1_t *heap, zr_log_t *log, uint64_t address,
                               uint32_t blocks);
zr_errstack_t *dh1_join_pending(zr_disk_heap1_t *heap, zr_log_t *log);
zr_errstack_t *dh1_lay_out_free_space(zr_disk_heap1_t *heap, zr_log_t *log);
// The fewest blocks whose free list holds an entry.
uint32_t dh1_smallest_list_blocks(uint32_t block_size);

// Flushes and syncs the heap's file (failures 142).
zr_errstack_t *dh1_sync(zr_disk_heap1_t *heap, zr_log_t *log);

// Links not yet on disk: data list -> the linked list stored behind it.
struct zr_disk_heap1_links_t {
    std::map<uint64_t, uint64_t> to;
};
// The list's link as the heap sees it: a link waiting for the flush, else the one on disk.
uint64_t dh1_linked(const zr_disk_heap1_t *heap, uint64_t address, uint64_t on_disk);
// A list taken off the heap: no link from it or to it is written any more.
void dh1_forget_links(zr_disk_heap1_t *heap, uint64_t address);
// Syncs the lists stored behind waiting links, then writes the links (without a sync).
zr_errstack_t *dh1_write_links(zr_disk_heap1_t *heap, zr_log_t *log);

// A heap record not yet open, and its end (closing its file, if any; the record is freed).
zr_disk_heap1_t *dh1_record_create(const char *path, const char *description);
zr_errstack_t *dh1_record_destroy(zr_disk_heap1_t *heap);

// Data lists.
zr_errstack_t *dh1_read_list(const dh1_io_t &io, uint64_t address, uint8_t **data, uint32_t *length,
                             uint64_t *linked);
zr_errstack_t *dh1_store_list(zr_disk_heap1_t *heap, zr_log_t *log, const void *data,
                              uint32_t length, bool primary, uint64_t linked, uint64_t *address);
