// BLOB headers: a stored BLOB's reference counts, blocklet counts, length, flags, cluster
// statistics, sequence number and tag; counted while the BLOB is written, and converted to and
// from three versions of a big-endian body and the stored form of body, tag and MD5.
#pragma once

#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_settings_t;

inline constexpr uint32_t VD_BLOB_HEADER_HEAD = 0xD462DB23;
inline constexpr uint32_t VD_BLOB_HEADER_TAIL = 0x8C3FE926;
inline constexpr uint32_t VD_BLOB_HEADER_HEAD_DEAD = 0x2B9D24DC;
inline constexpr uint32_t VD_BLOB_HEADER_TAIL_DEAD = 0x73C016D9;
inline constexpr uint32_t VD_BLOB_HEADER_MAGIC = 0xEAEBE84E;
inline constexpr uint32_t VD_BLOB_HEADER_MD5_LENGTH = 16;
inline constexpr uint32_t VD_BLOB_HEADER_MAX_CLUSTERS = 0x40000;

// The two ways of looking at the first bytes: a stored form (body, tag and MD5), or a body alone.
inline constexpr uint32_t VD_BLOB_HEADER_DETECT_STORED = 0x21951434;
inline constexpr uint32_t VD_BLOB_HEADER_DETECT_BODY = 0x628F9690;

// BLOB flags, one bit each.
inline constexpr uint32_t VD_BLOB_FLAG_POSSIBLY_CORRUPT = 1;
inline constexpr uint32_t VD_BLOB_FLAG_CANCELLED = 2;
inline constexpr uint32_t VD_BLOB_FLAG_PARTIAL = 4;
inline constexpr uint32_t VD_BLOB_FLAG_FILTERED = 8;
inline constexpr uint32_t VD_BLOB_FLAG_FULL_HASH = 16;
inline constexpr uint32_t VD_BLOB_FLAG_SKIPPED_FILTER = 32;
inline constexpr uint32_t VD_BLOB_FLAG_BUDGET_LIMITED = 64;
inline constexpr uint32_t VD_BLOB_FLAG_SUPPORT_NON_LINEAR = 128;
inline constexpr uint32_t VD_BLOB_FLAG_NON_LINEAR = 256;
inline constexpr uint32_t VD_BLOB_FLAG_NEW_STATS = 512;
inline constexpr uint32_t VD_BLOB_FLAG_REFERENCES_REQUIRED = 1024;
inline constexpr uint32_t VD_BLOB_FLAG_COUNT = 11;

// Blocklet flag of a meta-data blocklet, which takes no room in the BLOB's bytes.
inline constexpr uint32_t VD_BLOB_BLOCKLET_FLAG_META_DATA = 1;

struct vd_blob_header_t {
    uint32_t head_guard;
    uint64_t version; // 1, 2 or 3
    uint32_t blob_references;
    uint32_t blocklet_references;
    uint64_t blocklet_count; // meta-data blocklets included
    uint64_t meta_data_blocklet_count;
    uint64_t length; // highest end of a data blocklet
    uint64_t filtered_bytes;
    uint32_t flags;
    uint8_t *tag; // tag width bytes, owned
    uint32_t tag_width;
    uint32_t store_id;
    uint32_t unique_cluster_count;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t sequence_number;
    uint64_t previous_end; // not stored
    uint64_t non_linear_steps;
    uint32_t references_modified;
    uint32_t modified;
    uint32_t tail_guard;
};

void vd_blob_header_check(const vd_blob_header_t *header);
// Version 3, one reference of each kind, a zeroed tag of the pool's tag length.
vd_blob_header_t *vd_blob_header_create(const vd_settings_t *settings);
vd_blob_header_t *vd_blob_header_duplicate(const vd_blob_header_t *header);
// Every field; the destination keeps its tag buffer and receives the source's tag bytes.
void vd_blob_header_copy(vd_blob_header_t *destination, const vd_blob_header_t *source);
void vd_blob_header_assign(vd_blob_header_t *destination, const vd_blob_header_t *source);
void vd_blob_header_destroy(vd_blob_header_t *header);

// Setters mark the header modified (a changed BLOB reference count only references-modified).
uint32_t vd_blob_header_get_blob_references(const vd_blob_header_t *header);
uint32_t vd_blob_header_get_blocklet_references(const vd_blob_header_t *header);
void vd_blob_header_set_references(vd_blob_header_t *header, uint32_t blob_references,
                                   uint32_t blocklet_references);
uint64_t vd_blob_header_get_blocklet_count(const vd_blob_header_t *header);
uint64_t vd_blob_header_get_meta_data_blocklet_count(const vd_blob_header_t *header);
uint64_t vd_blob_header_get_length(const vd_blob_header_t *header);
void vd_blob_header_set_length(vd_blob_header_t *header, uint64_t length);
uint64_t vd_blob_header_get_filtered_bytes(const vd_blob_header_t *header);
uint32_t vd_blob_header_get_flags(const vd_blob_header_t *header);
const uint8_t *vd_blob_header_get_tag_data(const vd_blob_header_t *header);
void vd_blob_header_set_tag(vd_blob_header_t *header, const void *tag);
uint32_t vd_blob_header_get_tag_width(const vd_blob_header_t *header);
uint32_t vd_blob_header_get_store_id(const vd_blob_header_t *header);
void vd_blob_header_set_store_id(vd_blob_header_t *header, uint32_t store_id);
uint32_t vd_blob_header_get_unique_cluster_count(const vd_blob_header_t *header);
uint32_t vd_blob_header_get_lowest_cluster(const vd_blob_header_t *header);
uint32_t vd_blob_header_get_highest_cluster(const vd_blob_header_t *header);
void vd_blob_header_set_cluster_statistics(vd_blob_header_t *header, uint32_t unique,
                                           uint32_t lowest, uint32_t highest);
uint64_t vd_blob_header_get_sequence_number(const vd_blob_header_t *header);
void vd_blob_header_set_sequence_number(vd_blob_header_t *header, uint64_t sequence_number);
uint64_t vd_blob_header_get_non_linear_count(const vd_blob_header_t *header);
uint64_t vd_blob_header_get_version(const vd_blob_header_t *header);

// Flags: any value but one of the eleven bits is a program error.
void vd_blob_header_check_flag(uint32_t flag);
// The name the BLOB object prints for one flag bit ("Possibly Corrupt" ... "References
// required"), NULL for any other value.
const char *vd_blob_header_flag_name(uint32_t flag);
bool vd_blob_header_test_flag(const vd_blob_header_t *header, uint32_t flag);
// Setting Cancelled or Partial zeroes the tag; clearing a set Possibly Corrupt logs the repair.
void vd_blob_header_set_flag(vd_blob_header_t *header, zr_log_t *log, uint32_t flag, bool on);

// Counts one blocklet of the BLOB being written.
void vd_blob_header_add_blocklet(vd_blob_header_t *header, uint64_t offset, uint32_t blocklet_flags,
                                 uint32_t stored_length, uint32_t span);
// Hash bytes a blocklet-list element keeps: the whole hash with Full hash, else 8.
uint32_t vd_blob_header_get_list_hash_width(const vd_blob_header_t *header,
                                            const vd_settings_t *settings);

bool vd_blob_header_is_equal(const vd_blob_header_t *a, const vd_blob_header_t *b);
bool vd_blob_header_is_modified(const vd_blob_header_t *header);
bool vd_blob_header_only_references_modified(const vd_blob_header_t *header);
void vd_blob_header_clear_modified(vd_blob_header_t *header);

uint64_t vd_blob_header_get_current_version();
uint32_t vd_blob_header_get_current_body_length();
// 41, 81 or 104; 0, 32 or 24. Other versions are program errors.
uint32_t vd_blob_header_get_body_length(uint64_t version);
uint32_t vd_blob_header_get_padding_length(uint64_t version);
uint32_t vd_blob_header_get_tagged_length(uint64_t version, uint32_t tag_width);
uint32_t vd_blob_header_get_stored_length(uint64_t version, uint32_t tag_width);
uint32_t vd_blob_header_get_own_stored_length(const vd_blob_header_t *header);

// The stored form (body, tag, MD5) and the short header (the body zero-padded to 104 bytes),
// new blocks owned by the caller. Without keep_version the header becomes version 3.
void vd_blob_header_serialise(vd_blob_header_t *header, bool keep_version, zr_block_t **stored,
                              zr_block_t **short_header);
// Reads a stored form at the cursor, which advances by its length. A stored form that does not
// check (its MD5, its length, its version word) is code -1 "BLOB header checksum failed.".
zr_errstack_t *vd_blob_header_deserialise(const vd_settings_t *settings, zr_log_t *log,
                                          const uint8_t **cursor, uint32_t available,
                                          uint32_t store_id, vd_blob_header_t **out);
// A header from a bare body and the tag bytes (the index keeps both). Damaged bodies are code 6.
zr_errstack_t *vd_blob_header_deserialise_body(const vd_settings_t *settings,
                                               const zr_block_t *body, const zr_block_t *tag,
                                               uint32_t store_id, zr_log_t *log,
                                               vd_blob_header_t **out);
zr_errstack_t *vd_blob_header_read_v1(const vd_settings_t *settings, const zr_block_t *body,
                                      const zr_block_t *tag, uint32_t store_id,
                                      vd_blob_header_t **out);
zr_errstack_t *vd_blob_header_read_v2(const vd_settings_t *settings, const zr_block_t *body,
                                      const zr_block_t *tag, uint32_t store_id,
                                      vd_blob_header_t **out);
zr_errstack_t *vd_blob_header_read_v3(const vd_settings_t *settings, const zr_block_t *body,
                                      const zr_block_t *tag, uint32_t store_id,
                                      vd_blob_header_t **out);
// The version of the bytes in one of the two modes, or 0.
uint64_t vd_blob_header_detect_version(const uint8_t *bytes, uint32_t length, uint32_t mode,
                                       uint32_t tag_width, zr_log_t *log);
// False for an unknown version or a length below the version's stored length.
bool vd_blob_header_verify_checksum(uint64_t version, const uint8_t *bytes, uint32_t length,
                                    uint32_t tag_width, zr_log_t *log);
// Grows an old short header into a wider block: the version found is written explicitly with
// the magic and answered. A block of no known version is copied unchanged, zero-extended, with
// a Warning, and answers 0: its record then fails with code 6 when it is read.
uint8_t vd_blob_header_reserialise(const zr_block_t *old_header, zr_block_t *new_header,
                                   zr_log_t *log);
