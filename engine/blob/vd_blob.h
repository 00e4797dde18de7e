// An open BLOB of a local pool: its header, one page of its blocklet list in memory, its record
// in a sub-tree, its volatile reference and tag lock in the BLOB space, and its map; writing,
// saving, re-filing, reference counts, flags and locks.
#pragma once

#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_lock.h"
#include "engine/blob/vd_blob_map.h"
#include "engine/blob/vd_blob_space.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

struct vd_blob_tag_t;
struct vd_session_handle_t;
struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct vd_vollerand_t;

inline constexpr uint32_t VD_BLOB_HEAD = 0xD54EBD59;
inline constexpr uint32_t VD_BLOB_TAIL = 0xCDFA0AA0;

struct vd_blob_t {
    uint32_t head_guard;
    uint32_t header_modified;
    uint32_t page_modified;
    uint32_t unsaved;
    uint32_t deleted;
    vd_settings_t *settings;
    vd_statistics_t *statistics;
    vd_blob_header_t *header;
    uint64_t cached_number; // where the last offset search ended
    uint64_t last_offset_request;
    uint64_t cached_offset;
    // Where the last request for the blocklets at one offset ended: a cursor of its own, since
    // it names the offset asked for, not the start of the blocklet an offset search stops at.
    uint64_t request_number;
    uint64_t request_offset;
    uint64_t page_base; // blocklet number of the page's first element
    uint32_t page_size;
    vd_blob_blocklet_list_t *page;
    // The page read before the current one: a read by offset that peeks at the next page's first
    // offset comes back to it without reading it again. Never modified; empty when unknown.
    vd_blob_blocklet_list_t *spare_page;
    uint64_t spare_base;
    uint32_t on_disk;
    vd_blob_space_t *space;
    vd_blob_bplus_tree_t *sub_tree;
    vd_blob_store_t *store;
    uint32_t tag_width;
    std::vector<uint8_t> registered_tag;
    vd_blob_space_record_t *record; // holds one volatile reference
    uint32_t generation_seen;
    vd_blob_lock_type_t lock_type;
    vd_blob_map_t *map;
    uint32_t tail_guard;
};

void vd_blob_check(const vd_blob_t *blob);

// Life.
vd_blob_t *vd_blob_create_new(vd_settings_t *settings, vd_statistics_t *statistics, zr_log_t *log,
                              vd_blob_space_t *space, vd_blob_bplus_tree_t *sub_tree,
                              uint32_t hash_width, bool support_non_linear);
// Takes the header and the store handle.
vd_blob_t *vd_blob_create(vd_settings_t *settings, vd_statistics_t *statistics,
                          vd_blob_space_t *space, vd_blob_bplus_tree_t *sub_tree,
                          vd_blob_header_t *header, vd_blob_store_t *store);
zr_errstack_t *vd_blob_open(vd_settings_t *settings, vd_statistics_t *statistics,
                            vd_blob_space_t *space, vd_blob_lock_type_t lock_type,
                            vd_blob_bplus_tree_t *sub_tree, const vd_blob_header_t *header,
                            zr_log_t *log, vd_blob_t **out);
zr_errstack_t *vd_blob_reload(vd_blob_t *blob, zr_log_t *log);
// The BLOB of the tag through a local session, with its pool; a BLOB without BLOB references is
// not handed out (code 5).
zr_errstack_t *vd_blob_open_referenced(vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                       vd_blob_lock_type_t lock_type, zr_log_t *log,
                                       vd_blob_t **blob, vd_vollerand_t **pool);
void vd_blob_destroy(vd_blob_t *blob);

// Writing.
zr_errstack_t *vd_blob_add_blocklet(vd_blob_t *blob, uint64_t offset, uint32_t cluster,
                                    uint32_t pattern, const void *hash, uint32_t hash_width,
                                    uint32_t stored_length, uint32_t span, uint8_t flags,
                                    zr_log_t *log);
// Appends blocklets numbered first .. first + count - 1 of another BLOB (in the order its reads
// number them), or every element of a list; neither enters the map.
zr_errstack_t *vd_blob_copy_blocklets(vd_blob_t *destination, vd_blob_t *source, uint64_t first,
                                      uint64_t count, zr_log_t *log);
zr_errstack_t *vd_blob_append_blocklet_list(vd_blob_t *blob, const vd_blob_blocklet_list_t *list,
                                            zr_log_t *log);
zr_errstack_t *vd_blob_flush_page(vd_blob_t *blob, zr_log_t *log);
zr_errstack_t *vd_blob_save(vd_blob_t *blob, zr_log_t *log);
zr_errstack_t *vd_blob_update_header(vd_blob_t *blob, uint32_t deferred, bool force, zr_log_t *log);
zr_errstack_t *vd_blob_delete(vd_blob_t *blob, zr_log_t *log);
void vd_blob_set_tag(vd_blob_t *blob, const void *tag);
void vd_blob_set_flag(vd_blob_t *blob, zr_log_t *log, uint32_t flag, bool on);
zr_errstack_t *vd_blob_update_flag(vd_blob_t *blob, zr_log_t *log, uint32_t flag, bool on);
void vd_blob_set_cluster_statistics(vd_blob_t *blob, zr_log_t *log, uint32_t unique,
                                    uint32_t lowest, uint32_t highest);
void vd_blob_set_references(vd_blob_t *blob, zr_log_t *log, uint32_t blob_references,
                            uint32_t blocklet_references);
void vd_blob_add_references(vd_blob_t *blob, zr_log_t *log, uint32_t blob_increment,
                            uint32_t blocklet_increment);
// Code 6, the counts unchanged, when a decrement is larger than its count.
zr_errstack_t *vd_blob_remove_references(vd_blob_t *blob, uint32_t blob_decrement,
                                         uint32_t blocklet_decrement);
void vd_blob_set_sequence_number(vd_blob_t *blob, vd_states_t *states);
// The BLOB's next 16-byte sequence tag (zeros when none can be reserved; see the error form).
inline constexpr uint32_t VD_BLOB_SEQUENCE_TAG_SIZE = 16;
void vd_blob_next_sequence_tag(vd_blob_t *blob, uint8_t *tag);
zr_errstack_t *vd_blob_next_sequence_tag_checked(vd_blob_t *blob, zr_log_t *log, uint8_t *tag);
vd_blob_blocklet_t *vd_blob_create_blocklet(const vd_blob_t *blob);
vd_blob_blocklet_list_t *vd_blob_create_blocklet_list(const vd_blob_t *blob);

// Header fields.
uint64_t vd_blob_get_blob_references(vd_blob_t *blob);
uint32_t vd_blob_get_blocklet_references(vd_blob_t *blob);
uint64_t vd_blob_get_blocklet_count(vd_blob_t *blob);
uint64_t vd_blob_get_filtered_blocklet_count(vd_blob_t *blob);
uint64_t vd_blob_get_length(vd_blob_t *blob);
uint64_t vd_blob_get_filtered_bytes(vd_blob_t *blob);
bool vd_blob_test_flag(vd_blob_t *blob, uint32_t flag);
uint32_t vd_blob_get_store_id(vd_blob_t *blob);
uint32_t vd_blob_get_flags(vd_blob_t *blob);
uint64_t vd_blob_get_sequence_number(vd_blob_t *blob);
const uint8_t *vd_blob_get_tag_data(vd_blob_t *blob);
const vd_blob_header_t *vd_blob_get_header(vd_blob_t *blob);
uint32_t vd_blob_get_tag_width(const vd_blob_t *blob);
uint32_t vd_blob_get_hash_width(const vd_blob_t *blob);
uint64_t vd_blob_get_tag_prefix(const vd_blob_t *blob);

// Map queries.
bool vd_blob_range_is_free(vd_blob_t *blob, uint64_t offset, uint64_t length);
bool vd_blob_offset_is_mapped(vd_blob_t *blob, uint64_t offset);
bool vd_blob_find_hole(vd_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length);

// "Normal" for 0, else the names of the set flag bits joined by "|".
void vd_blob_format_flags(uint32_t flags, std::string &text);

// Tag locks.
zr_errstack_t *vd_blob_take_lock(vd_blob_t *blob, zr_log_t *log, vd_blob_lock_type_t type);
zr_errstack_t *vd_blob_try_lock(vd_blob_t *blob, zr_log_t *log, vd_blob_lock_type_t type,
                                bool *locked);
zr_errstack_t *vd_blob_change_lock(vd_blob_t *blob, zr_log_t *log, vd_blob_lock_type_t old_type,
                                   vd_blob_lock_type_t new_type);
void vd_blob_unlock(vd_blob_t *blob);

// Reads by blocklet number (in offset order for a "Non-linear" BLOB) and by byte offset. A stored
// list whose offsets contradict each other answers code 6.
zr_errstack_t *vd_blob_get_blocklet(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                    vd_blob_blocklet_t *blocklet);
zr_errstack_t *vd_blob_map_checked(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                   uint64_t *stored);
zr_errstack_t *vd_blob_get_blocklet_length(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                           uint32_t *length);
zr_errstack_t *vd_blob_get_blocklet_offset(vd_blob_t *blob, uint64_t stored, zr_log_t *log,
                                           uint64_t *offset);
zr_errstack_t *vd_blob_get_blocklet_range(vd_blob_t *blob, uint64_t first, uint64_t count,
                                          zr_log_t *log, vd_blob_blocklet_list_t *list);
zr_errstack_t *vd_blob_find_offset(vd_blob_t *blob, uint64_t offset, zr_log_t *log,
                                   uint64_t *number, uint64_t *position);
zr_errstack_t *vd_blob_get_blocklet_at_offset(vd_blob_t *blob, uint64_t offset, uint64_t request,
                                              zr_log_t *log, bool *more,
                                              vd_blob_blocklet_t *blocklet);
zr_errstack_t *vd_blob_find_meta_data_blocklets(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                                uint64_t *first, uint64_t *count);
zr_errstack_t *vd_blob_compare(vd_blob_t *a, vd_blob_t *b, zr_log_t *log, bool *equal);
// The clusters its blocklets lie in (patterns have none): the lowest and highest (0 and 0 when
// none) and the set of them, which stops growing at 0x40000 entries.
zr_errstack_t *vd_blob_collect_clusters(vd_blob_t *blob, zr_log_t *log, uint32_t *lowest,
                                        uint32_t *highest, std::unordered_set<uint32_t> *clusters);
zr_errstack_t *vd_blob_count_new_blocklets(vd_blob_t *blob, zr_log_t *log, uint64_t *count);
