// BLOB blocklets and blocklet lists: a BLOB's contents as fixed-size elements (offset, cluster
// or pattern, stored length, span, flags, hash), one page of them in memory at a time, and the
// little-endian records in which list pages are stored.
#pragma once

#include "utility/core/zr_array.h"

#include <cstdint>

inline constexpr uint32_t VD_BLOB_BLOCKLET_LIST_HEAD = 0x85DD0F5E;
inline constexpr uint32_t VD_BLOB_BLOCKLET_LIST_TAIL = 0xD1F03F05;
inline constexpr uint32_t VD_BLOB_BLOCKLET_LIST_HEAD_DEAD = 0x7A22F0A1;
inline constexpr uint32_t VD_BLOB_BLOCKLET_LIST_TAIL_DEAD = 0x2E0FC0FA;
inline constexpr uint32_t VD_BLOB_BLOCKLET_GUARD = 0x0B8D170A;

// Hash widths: at least the 8-byte prefix, at most a blocklet hash.
inline constexpr uint32_t VD_BLOB_BLOCKLET_MIN_HASH = 8;
inline constexpr uint32_t VD_BLOB_BLOCKLET_MAX_HASH = 32;
// An element is the hash width plus this many bytes.
inline constexpr uint32_t VD_BLOB_BLOCKLET_ELEMENT_EXTRA = 24;

// Blocklet flags.
inline constexpr uint8_t VD_BLOB_BLOCKLET_META_DATA = 1;
inline constexpr uint8_t VD_BLOB_BLOCKLET_NEW = 2;
inline constexpr uint8_t VD_BLOB_BLOCKLET_BUDGET_LIMITED = 4;
inline constexpr uint8_t VD_BLOB_BLOCKLET_PATTERN = 8;
inline constexpr uint8_t VD_BLOB_BLOCKLET_HOLE_FILLER = 16;

// Element layout (hash width w): offset u64 at 0, cluster or pattern u32 at 8, stored length
// u32 at 12, span u32 at 16, flags u8 at 20, hash prefix u64 at 24, the rest of the hash at 32.
struct vd_blob_blocklet_list_t {
    uint32_t head_guard;
    zr_array_t *elements; // of w + 24 bytes
    uint32_t hash_width;
    uint32_t non_linear; // the stored records keep each span
    uint32_t tail_guard;
};

struct vd_blob_blocklet_t {
    uint32_t guard;
    uint32_t empty;
    uint32_t hash_width;
    uint8_t element[VD_BLOB_BLOCKLET_MAX_HASH + VD_BLOB_BLOCKLET_ELEMENT_EXTRA];
};

// Lists.
void vd_blob_blocklet_list_check(const vd_blob_blocklet_list_t *list);
vd_blob_blocklet_list_t *vd_blob_blocklet_list_create(uint32_t hash_width, bool non_linear);
// Takes the array, whose element size must be the list's.
vd_blob_blocklet_list_t *
vd_blob_blocklet_list_create_from_array(uint32_t hash_width, bool non_linear, zr_array_t *elements);
vd_blob_blocklet_list_t *vd_blob_blocklet_list_duplicate(const vd_blob_blocklet_list_t *list);
void vd_blob_blocklet_list_destroy(vd_blob_blocklet_list_t *list);
uint32_t vd_blob_blocklet_list_get_count(const vd_blob_blocklet_list_t *list);
// A larger count adds zeroed elements.
void vd_blob_blocklet_list_set_count(vd_blob_blocklet_list_t *list, uint32_t count);
void vd_blob_blocklet_list_set_capacity(vd_blob_blocklet_list_t *list, uint32_t capacity);
uint32_t vd_blob_blocklet_list_get_capacity(const vd_blob_blocklet_list_t *list);
uint32_t vd_blob_blocklet_list_get_hash_width(const vd_blob_blocklet_list_t *list);
bool vd_blob_blocklet_list_is_non_linear(const vd_blob_blocklet_list_t *list);
// A pattern blocklet (flag 8) has a pattern and no cluster; any other a cluster and no pattern.
void vd_blob_blocklet_list_add(vd_blob_blocklet_list_t *list, uint64_t offset, const void *hash,
                               uint32_t hash_width, uint32_t cluster, uint32_t pattern,
                               uint32_t stored_length, uint32_t span, uint8_t flags);
void vd_blob_blocklet_list_append(vd_blob_blocklet_list_t *list,
                                  const vd_blob_blocklet_t *blocklet);
void vd_blob_blocklet_list_get(const vd_blob_blocklet_list_t *list, uint32_t i,
                               vd_blob_blocklet_t *blocklet);
uint64_t vd_blob_blocklet_list_get_offset(const vd_blob_blocklet_list_t *list, uint32_t i);
uint32_t vd_blob_blocklet_list_get_stored_length(const vd_blob_blocklet_list_t *list, uint32_t i);
uint32_t vd_blob_blocklet_list_get_span_length(const vd_blob_blocklet_list_t *list, uint32_t i);
void vd_blob_blocklet_list_get_hash(const vd_blob_blocklet_list_t *list, uint32_t i, void *out,
                                    uint32_t hash_width);
// Elements first .. first + n - 1 of the source (n = 0: all from first); the source may be the
// destination itself.
void vd_blob_blocklet_list_append_range(vd_blob_blocklet_list_t *destination,
                                        const vd_blob_blocklet_list_t *source, uint32_t first,
                                        uint32_t n);
void vd_blob_blocklet_list_insert_range(vd_blob_blocklet_list_t *destination, uint32_t index,
                                        const vd_blob_blocklet_list_t *source, uint32_t first,
                                        uint32_t n);
void vd_blob_blocklet_list_remove_range(vd_blob_blocklet_list_t *list, uint32_t i, uint32_t n);
// By cluster (pattern elements as 0), then hash prefix.
void vd_blob_blocklet_list_sort_by_cluster(vd_blob_blocklet_list_t *list);
// Stable, by offset.
void vd_blob_blocklet_list_sort_by_offset(vd_blob_blocklet_list_t *list);
bool vd_blob_blocklet_list_is_contiguous(const vd_blob_blocklet_list_t *list);
bool vd_blob_blocklet_list_is_equal(const vd_blob_blocklet_list_t *a,
                                    const vd_blob_blocklet_list_t *b);
int vd_blob_blocklet_compare_by_cluster(const void *a, const void *b);
int vd_blob_blocklet_compare_by_offset(const void *a, const void *b);

// Stored records: w + 21 bytes in the non-linear form, w + 17 without the span.
uint32_t vd_blob_blocklet_list_get_record_size(uint32_t hash_width, bool non_linear);
uint32_t vd_blob_blocklet_list_get_serialised_length(const vd_blob_blocklet_list_t *list);
void vd_blob_blocklet_list_serialise(const vd_blob_blocklet_list_t *list, uint8_t **cursor);
// Reads n records from the bytes, which come from the store: false, with the list unchanged and
// the cursor where it was, when n records do not fit in the available length.
bool vd_blob_blocklet_list_deserialise(vd_blob_blocklet_list_t *list, uint32_t n,
                                       const uint8_t **cursor, uint64_t available);
// Elements per page: the buffer size / (w + 24), at least 1, at most the maximum (0: none).
uint32_t vd_blob_blocklet_list_page_size(uint32_t hash_width, uint32_t maximum,
                                         uint64_t buffer_size);
uint32_t vd_blob_blocklet_list_get_page_size(const vd_blob_blocklet_list_t *list, uint32_t maximum,
                                             uint64_t buffer_size);
vd_blob_blocklet_t *vd_blob_blocklet_list_create_blocklet(const vd_blob_blocklet_list_t *list);

// Blocklet records; the accessors need a record holding a blocklet.
void vd_blob_blocklet_check(const vd_blob_blocklet_t *blocklet, bool require_full);
vd_blob_blocklet_t *vd_blob_blocklet_create(uint32_t hash_width);
void vd_blob_blocklet_destroy(vd_blob_blocklet_t *blocklet);
void vd_blob_blocklet_clear(vd_blob_blocklet_t *blocklet);
bool vd_blob_blocklet_is_empty(const vd_blob_blocklet_t *blocklet);
uint64_t vd_blob_blocklet_get_offset(const vd_blob_blocklet_t *blocklet);
uint32_t vd_blob_blocklet_get_stored_length(const vd_blob_blocklet_t *blocklet);
uint32_t vd_blob_blocklet_get_span_length(const vd_blob_blocklet_t *blocklet);
uint8_t vd_blob_blocklet_get_flags(const vd_blob_blocklet_t *blocklet);
uint64_t vd_blob_blocklet_get_hash_prefix(const vd_blob_blocklet_t *blocklet);
uint32_t vd_blob_blocklet_get_cluster(const vd_blob_blocklet_t *blocklet);
uint32_t vd_blob_blocklet_get_pattern(const vd_blob_blocklet_t *blocklet);
bool vd_blob_blocklet_test_flag(const vd_blob_blocklet_t *blocklet, uint8_t bit);
void vd_blob_blocklet_get_hash(const vd_blob_blocklet_t *blocklet, void *out, uint32_t hash_width);
bool vd_blob_blocklet_is_same(const vd_blob_blocklet_t *a, const vd_blob_blocklet_t *b);
