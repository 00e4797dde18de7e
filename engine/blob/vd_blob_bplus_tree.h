// BLOB sub-trees: one numbered strand system "blob" per directory, whose index maps BLOB tags to
// short headers and whose heap holds each record's stored header and blocklet-list pages; the
// record handles and iterators over it, its error classification, verification and repair.
#pragma once

#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/storage/zr_latch.h"
#include "utility/storage/zr_strand.h"

#include <cstdint>
#include <string>
#include <vector>

struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct zr_mutex_t;

inline constexpr uint32_t VD_BLOB_BPLUS_TREE_HEAD = 0xB3FF8710;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_TAIL = 0xA08FC523;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_HEAD_DEAD = 0x4C0078EF;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_TAIL_DEAD = 0x5F703ADC;
inline constexpr uint32_t VD_BLOB_STORE_HEAD = 0xF9F06F7E;
inline constexpr uint32_t VD_BLOB_STORE_TAIL = 0xE819115B;
inline constexpr uint32_t VD_BLOB_STORE_HEAD_DEAD = 0x060F9081;
inline constexpr uint32_t VD_BLOB_STORE_TAIL_DEAD = 0x17E6EEA4;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_ITERATOR_HEAD = 0xAF50C5B9;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_ITERATOR_TAIL = 0x593FC86C;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_ITERATOR_HEAD_DEAD = 0x50AF3A46;
inline constexpr uint32_t VD_BLOB_BPLUS_TREE_ITERATOR_TAIL_DEAD = 0xA6C03793;

inline constexpr int32_t VD_BLOB_BPLUS_TREE_MUTEX_RANK = 32;
// The short header every index element carries.
inline constexpr uint32_t VD_BLOB_SHORT_HEADER_LENGTH = 104;
// A page: u32 LE record count, the records, the MD5 of the records.
inline constexpr uint32_t VD_BLOB_PAGE_OVERHEAD = 20;
// Sequence numbers reserved at a time by the high-water file, which keeps tags unique for good.
inline constexpr uint64_t VD_BLOB_SEQUENCE_BATCH = 4096;
inline constexpr const char *VD_BLOB_SEQUENCE_FILE = "blob_sequence.dat";

// Engine codes the sub-tree gives its callers.
inline constexpr uint32_t VD_ERROR_AGAIN = 17;
inline constexpr uint32_t VD_ERROR_CORRUPT = 6;
inline constexpr uint32_t VD_ERROR_NOT_FOUND = 5;
inline constexpr uint32_t VD_ERROR_BAD_SETTINGS = 9;
inline constexpr uint32_t VD_ERROR_PROGRAM = 1;
inline constexpr uint32_t VD_ERROR_INTERNAL = 10000;
inline constexpr uint32_t VD_ERROR_VERSION_TOO_NEW = 10004;
inline constexpr uint32_t VD_ERROR_VERSION_TOO_OLD = 10005;
inline constexpr uint32_t VD_ERROR_CANCELLED = 10017;

// Called once each time the corruption code leaves 0, with the sub-tree mutex held.
using vd_blob_bplus_tree_corruption_handler_t = void (*)(void *context, uint32_t number,
                                                         zr_log_t *log);

struct vd_blob_bplus_tree_t {
    uint32_t head_guard;
    uint32_t number;
    std::string description; // "BLOB sub-tree 0x%08X"
    std::string directory;   // ends with '/'
    uint32_t sequence_tags;
    uint32_t tag_length;
    uint64_t sequence_counter;  // the last sequence number handed out
    uint64_t sequence_mark;     // no number above it has been handed out, ever
    zr_strand_system_t *system; // NULL while the files are closed
    iostat_t *iostat;
    zr_log_t *log;
    vd_statistics_t *statistics;
    zr_mutex_t *mutex; // "BLOB B+ tree mutex"
    vd_settings_t *settings;
    vd_states_t *states;
    uint64_t last_size;
    uint32_t quick_check_done;
    uint32_t full_check_done;
    uint32_t corruption_code;
    vd_blob_bplus_tree_corruption_handler_t handler;
    void *handler_context;
    uint32_t repair_flag;
    uint32_t tail_guard;
};

// The report of a sub-tree, and (summed) of the BLOB tree. The index counters are those of its
// information record under their own names.
struct vd_blob_tree_info_t {
    uint32_t index_height;
    uint32_t index_cache_memory;
    uint32_t index_cache_in_use;
    uint64_t leaf_hits, leaf_reads, leaf_evictions;
    uint64_t internal_hits, internal_reads, internal_evictions;
    uint32_t index_stash_blocks;
    uint32_t index_free_blocks;
    uint32_t tree_open;
    uint64_t corruption_epoch;
    uint32_t sub_tree_slots;
    uint32_t sub_trees_present;
    uint32_t index_reported;
    uint32_t complete;
    uint32_t all_complete;
};

// A line at a level, with the error's text when one is given; nothing without a log.
void vd_blob_log(zr_log_t *log, uint32_t level, zr_errstack_t *error, const char *format, ...)
    ZR_PRINTF(4, 5);

// The BLOB root of a pool ("<root>blobs/") and the directory of sub-tree n in it ("%08X/").
std::string vd_blob_bplus_tree_blob_root(const char *pool_root);
std::string vd_blob_bplus_tree_directory(const std::string &blob_root, uint32_t number);

void vd_blob_bplus_tree_check(const vd_blob_bplus_tree_t *tree);
zr_errstack_t *vd_blob_bplus_tree_create(vd_blob_bplus_tree_t **out, zr_log_t *log, uint32_t number,
                                         const char *directory, vd_settings_t *settings,
                                         vd_states_t *states, vd_statistics_t *statistics,
                                         uint32_t repair_flag,
                                         vd_blob_bplus_tree_corruption_handler_t handler,
                                         void *handler_context);
zr_errstack_t *vd_blob_bplus_tree_create_files(const char *directory, uint32_t number,
                                               vd_settings_t *settings, zr_log_t *log,
                                               vd_statistics_t *statistics);
bool vd_blob_bplus_tree_files_absent(const char *directory);
zr_errstack_t *vd_blob_bplus_tree_open(vd_blob_bplus_tree_t *tree, zr_log_t *log);
void vd_blob_bplus_tree_destroy(vd_blob_bplus_tree_t *tree, zr_log_t *log);
bool vd_blob_bplus_tree_is_available(vd_blob_bplus_tree_t *tree);
zr_errstack_t *vd_blob_bplus_tree_flush(vd_blob_bplus_tree_t *tree, zr_log_t *log);
zr_errstack_t *vd_blob_bplus_tree_empty_caches(vd_blob_bplus_tree_t *tree, zr_log_t *log);
uint64_t vd_blob_bplus_tree_get_count(vd_blob_bplus_tree_t *tree, zr_log_t *log);
zr_errstack_t *vd_blob_bplus_tree_get_size(vd_blob_bplus_tree_t *tree, uint64_t *size);
void vd_blob_bplus_tree_report(vd_blob_bplus_tree_t *tree, zr_log_t *log,
                               vd_blob_tree_info_t *info);
// The next 16-byte sequence tag: 4 zero bytes, the sub-tree number and the counter, both
// big-endian. Fails (and hands out nothing) when the high-water file cannot be raised.
zr_errstack_t *vd_blob_bplus_next_sequence_tag(vd_blob_bplus_tree_t *tree, zr_log_t *log,
                                               uint8_t tag[16]);
// The same stack with its code replaced by the engine code of a storage-layer code.
zr_errstack_t *vd_blob_bplus_tree_map_error(zr_errstack_t *error);
uint32_t vd_blob_bplus_tree_map_code(uint32_t code);

// Kinds of an error to classify: opening, or any later operation.
inline constexpr uint32_t VD_BLOB_ERROR_OPEN = 0;
inline constexpr uint32_t VD_BLOB_ERROR_READ = 1;
inline constexpr uint32_t VD_BLOB_ERROR_ITERATE = 2;
inline constexpr uint32_t VD_BLOB_ERROR_WRITE = 3;

// Classifies an error of the storage layers, with the sub-tree mutex held: corruption and
// missing files set the corruption code (calling the handler when it leaves 0) and become 17;
// other codes are mapped.
void vd_blob_bplus_tree_note_error(vd_blob_bplus_tree_t *tree, zr_log_t *log, uint32_t kind,
                                   const char *reference, zr_errstack_t **error);
// Verification and repair.
zr_errstack_t *vd_blob_bplus_tree_verify(vd_blob_bplus_tree_t *tree, bool quick, zr_log_t *log);
zr_errstack_t *vd_blob_bplus_tree_repair(vd_blob_bplus_tree_t *tree, zr_log_t *log);

// One stored record of a BLOB, open.
struct vd_blob_store_t {
    uint32_t head_guard;
    zr_strand_t *strand; // NULL after a delete
    uint64_t records_accounted;
    vd_blob_header_t *header;
    uint32_t hash_width;
    uint32_t non_linear;
    vd_blob_bplus_tree_t *tree;
    std::vector<uint32_t> page_counts; // of the accounted pages, in order
    // The serial form of the page being written, kept from page to page so that a BLOB's
    // writes do not fault in a fresh buffer of nearly a megabyte each.
    std::vector<uint8_t> page_bytes;
    uint32_t tail_guard;
};

void vd_blob_store_check(const vd_blob_store_t *store);
zr_errstack_t *vd_blob_bplus_tree_store_new(vd_blob_bplus_tree_t *tree, vd_blob_header_t *header,
                                            const vd_blob_blocklet_list_t *first_page,
                                            zr_log_t *log, vd_blob_store_t **out);
zr_errstack_t *vd_blob_store_update_header(vd_blob_store_t *store, vd_blob_header_t *header,
                                           uint32_t defer, zr_log_t *log);
zr_errstack_t *vd_blob_store_replace_header(vd_blob_store_t *store, vd_blob_header_t *header,
                                            zr_log_t *log);
zr_errstack_t *vd_blob_store_write_page(vd_blob_store_t *store, uint64_t first_record,
                                        const vd_blob_blocklet_list_t *page, zr_log_t *log);
// The page holding record k into the (emptied) list, and the page's first record; past the last
// record of a wholly known BLOB the list stays empty.
zr_errstack_t *vd_blob_store_read_page(vd_blob_store_t *store, uint64_t record,
                                       uint64_t *first_record, zr_log_t *log,
                                       vd_blob_blocklet_list_t *list);
// Closes the handle in every case.
zr_errstack_t *vd_blob_store_delete(vd_blob_store_t *store, zr_log_t *log, bool *deleted);
void vd_blob_store_close(vd_blob_store_t *store);
vd_blob_header_t *vd_blob_store_get_header(const vd_blob_store_t *store);
uint32_t vd_blob_store_get_hash_width(const vd_blob_store_t *store);
// Where the page starting at record s (the i-th page) lies in the strand.
uint64_t vd_blob_store_page_offset(const vd_blob_store_t *store, uint64_t i, uint64_t s);

// A page's bytes from a list, and a list from a page's bytes (code 6 when they do not check).
zr_block_t *vd_blob_page_serialise(const vd_blob_blocklet_list_t *list);
zr_errstack_t *vd_blob_page_deserialise(const uint8_t *bytes, uint32_t length,
                                        vd_blob_blocklet_list_t *list);

// Iterators over a sub-tree's index, styles and directions as the index's.
struct vd_blob_bplus_tree_iterator_t {
    uint32_t head_guard;
    vd_blob_bplus_tree_t *tree;
    zr_strand_iterator_t *strand_iterator;
    zr_latch_t unavailable; // set once an operation answered 17
    uint32_t tail_guard;
};

void vd_blob_bplus_tree_iterator_check(const vd_blob_bplus_tree_iterator_t *iterator, bool full);
zr_errstack_t *vd_blob_bplus_tree_iterator_create(vd_blob_bplus_tree_t *tree, uint32_t style,
                                                  uint32_t direction, const zr_block_t *start_tag,
                                                  zr_log_t *log,
                                                  vd_blob_bplus_tree_iterator_t **out);
zr_errstack_t *vd_blob_bplus_tree_iterator_next(vd_blob_bplus_tree_iterator_t *iterator,
                                                zr_log_t *log);
zr_errstack_t *vd_blob_bplus_tree_iterator_refresh(vd_blob_bplus_tree_iterator_t *iterator,
                                                   zr_log_t *log, uint32_t *changed);
bool vd_blob_bplus_tree_iterator_at_end(const vd_blob_bplus_tree_iterator_t *iterator);
const zr_block_t *
vd_blob_bplus_tree_iterator_get_tag(const vd_blob_bplus_tree_iterator_t *iterator);
uint32_t vd_blob_bplus_tree_iterator_get_store_id(const vd_blob_bplus_tree_iterator_t *iterator);
zr_errstack_t *vd_blob_bplus_tree_iterator_get_header(vd_blob_bplus_tree_iterator_t *iterator,
                                                      zr_log_t *log, vd_blob_header_t **out);
zr_errstack_t *vd_blob_bplus_tree_iterator_open_store(vd_blob_bplus_tree_iterator_t *iterator,
                                                      zr_log_t *log, vd_blob_store_t **out);
bool vd_blob_bplus_tree_iterator_is_unavailable(const vd_blob_bplus_tree_iterator_t *iterator);
void vd_blob_bplus_tree_iterator_destroy(vd_blob_bplus_tree_iterator_t *iterator);
