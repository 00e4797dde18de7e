// A cluster's blocklet table: one packed record per blocklet of the body (lengths as narrow as
// the pool's maximum blocklet length allows, flags and hash), the reference counts beside them,
// compacted records growing down from the top, running counts, and its serialised table area.
#pragma once

#include "engine/streams/vd_blocklet_hash.h"
#include "utility/core/zr_assert.h"

#include <cstddef>
#include <cstdint>

struct vd_settings_t;
struct vd_states_t;
struct zr_array_t;
struct zr_rope_t;

inline constexpr uint32_t VD_BLOCKLET_FLAG_COLLIDED = 0x00001;
inline constexpr uint32_t VD_BLOCKLET_FLAG_CORRUPT = 0x00002;
inline constexpr uint32_t VD_BLOCKLET_FLAG_DUPLICATED = 0x00008;
inline constexpr uint32_t VD_BLOCKLET_FLAG_COPY = 0x00010;
inline constexpr uint32_t VD_BLOCKLET_FLAG_COMPRESSED = 0x00020;
inline constexpr uint32_t VD_BLOCKLET_FLAG_META_DATA = 0x00080;
inline constexpr uint32_t VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION = 0x00100;
inline constexpr uint32_t VD_BLOCKLET_FLAG_SKIPPED_DEDUPE = 0x00200;
inline constexpr uint32_t VD_BLOCKLET_FLAG_COMPACTED = 0x00400;
inline constexpr uint32_t VD_BLOCKLET_FLAG_NOT_INDEXED = 0x01000;
inline constexpr uint32_t VD_BLOCKLET_FLAG_BUDGET_LIMITED = 0x02000;
inline constexpr uint32_t VD_BLOCKLET_FLAG_STORE_OPTION = 0x04000;
inline constexpr uint32_t VD_BLOCKLET_FLAG_RECONSTRUCTED = 0x08000;
inline constexpr uint32_t VD_BLOCKLET_FLAG_INCOMPRESSIBLE = 0x10000;

// Where the table area starts inside a serialised cluster header.
inline constexpr uint32_t VD_CLUSTER_BLOCKLETS_AREA_OFFSET = 168;
// The value that makes the reference count override inactive.
inline constexpr uint64_t VD_CLUSTER_BLOCKLETS_OVERRIDE_OFF = 0x8000000000000000ULL;

// One blocklet's record as readers get it and writers give it.
struct vd_cluster_blocklet_t {
    uint32_t reference_count;
    uint32_t offset;
    uint32_t serialised_length;
    uint32_t length;
    uint32_t second_length;
    uint32_t flags;
    vd_blocklet_hash_t hash;
};

struct vd_cluster_blocklets_t {
    uint32_t head_guard;
    const vd_settings_t *settings;
    vd_states_t *states;
    uint32_t count;     // n
    uint32_t compacted; // m
    uint32_t corrupt_count;
    uint32_t skipped_compression_count;
    uint32_t skipped_dedupe_count;
    uint32_t unreferenced_count; // of the stored counts, whatever the override says
    uint32_t capacity;           // K
    uint32_t corrupt_changed;
    uint32_t unreferenced_length;
    uint32_t widths[6]; // reference count, serialised length, length, second length, flags, hash
    uint32_t field_offsets[5]; // inside a packed record
    uint32_t record_size;      // R
    uint8_t *references;       // K little-endian u32
    uint8_t *records;          // K packed records
    uint32_t *offsets;         // K body offsets
    uint32_t digest_valid;
    uint8_t digest[16];
    uint32_t override_active;
    uint32_t override_value;
    uint32_t tail_guard;
};

// 1, 2, 3 or 4 bytes: the narrowest little-endian field that holds v.
uint32_t vd_cluster_blocklets_field_width(uint32_t v);
// K for a quotient q = ClusterBodySize / MeanBlockletLength, before doubling for compression.
uint32_t vd_cluster_blocklets_capacity_of_quotient(uint64_t q);
uint32_t vd_cluster_blocklets_compute_capacity(const vd_settings_t *settings, vd_states_t *states);

vd_cluster_blocklets_t *vd_cluster_blocklets_create(const vd_settings_t *settings,
                                                    vd_states_t *states);
// A table of the pool's shape to examine serialised areas in: *table when it has that shape,
// else a new one in its place (an earlier one destroyed). The caller destroys it in the end.
vd_cluster_blocklets_t *vd_cluster_blocklets_shaped(vd_cluster_blocklets_t **table,
                                                    const vd_settings_t *settings,
                                                    vd_states_t *states);
// Loads a serialised area into a table of the pool's shape to be examined, or answers false when
// n records and m compacted ones do not fit the table or the area (any counts are taken). Only
// its loaded records are set, and its digest is not taken as valid (a write would recompute
// it): it skips testing the bytes after the records, which only a table written back needs.
bool vd_cluster_blocklets_load_to_examine(vd_cluster_blocklets_t *table, const uint8_t *area,
                                          uint32_t n, uint32_t m);
// records: an array of vd_cluster_blocklet_t, added in order.
vd_cluster_blocklets_t *vd_cluster_blocklets_create_from_records(const vd_settings_t *settings,
                                                                 vd_states_t *states,
                                                                 const zr_array_t *records);
vd_cluster_blocklets_t *vd_cluster_blocklets_duplicate(const vd_cluster_blocklets_t *table);
void vd_cluster_blocklets_copy(vd_cluster_blocklets_t *destination,
                               const vd_cluster_blocklets_t *source);
void vd_cluster_blocklets_reset(vd_cluster_blocklets_t *table);
void vd_cluster_blocklets_destroy(vd_cluster_blocklets_t *table);
void vd_cluster_blocklets_check(const vd_cluster_blocklets_t *table);

void vd_cluster_blocklets_add(vd_cluster_blocklets_t *table, uint32_t reference_count,
                              uint32_t length, uint32_t second_length, uint32_t offset,
                              uint32_t serialised_length, uint32_t flags, const uint8_t *hash);
void vd_cluster_blocklets_add_compacted(vd_cluster_blocklets_t *table, uint32_t length,
                                        uint32_t second_length, uint32_t flags,
                                        const uint8_t *hash);

void vd_cluster_blocklets_get_record(const vd_cluster_blocklets_t *table, uint32_t i,
                                     vd_cluster_blocklet_t *record);
void vd_cluster_blocklets_get_compacted_record(const vd_cluster_blocklets_t *table, uint32_t j,
                                               vd_cluster_blocklet_t *record);

// Field getters of blocklet i, unchecked.
const uint8_t *vd_cluster_blocklets_get_hash(const vd_cluster_blocklets_t *table, uint32_t i);
// A new rope with the hash as lower-case hexadecimal text.
zr_rope_t *vd_cluster_blocklets_hash_text(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_hash_width(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_length(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_second_length(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_offset(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_serialised_length(const vd_cluster_blocklets_t *table,
                                                    uint32_t i);
uint32_t vd_cluster_blocklets_get_payload_length(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_flags(const vd_cluster_blocklets_t *table, uint32_t i);
bool vd_cluster_blocklets_test_flags(const vd_cluster_blocklets_t *table, uint32_t i,
                                     uint32_t bits);
uint64_t vd_cluster_blocklets_get_key(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_length_with_header(const vd_cluster_blocklets_t *table,
                                                     uint32_t i);
// The override value while the override is active.
uint32_t vd_cluster_blocklets_get_reference_count(const vd_cluster_blocklets_t *table, uint32_t i);
// The count as stored, whatever the override says.
uint32_t vd_cluster_blocklets_get_stored_reference_count(const vd_cluster_blocklets_t *table,
                                                         uint32_t i);
bool vd_cluster_blocklets_is_placeholder(const vd_cluster_blocklets_t *table, uint32_t i);
uint32_t vd_cluster_blocklets_get_compressed_length(const vd_cluster_blocklets_t *table,
                                                    uint32_t i);

uint32_t vd_cluster_blocklets_get_count(const vd_cluster_blocklets_t *table);

// A record field of 1 to 4 little-endian bytes.
inline uint32_t vd_cluster_blocklets_read_field(const uint8_t *p, uint32_t width) {
    switch (width) {
    case 1:
        return p[0];
    case 2:
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    case 3:
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16;
    case 4:
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    default:
        ZR_ASSERT_FAIL("Unsupported field size.");
        return 0;
    }
}

// The length, flags and hash of blocklet i read in place, unchecked, for callers that test one
// candidate after another (the matchers); the getters above read the same fields.
inline uint32_t vd_cluster_blocklets_length_of(const vd_cluster_blocklets_t *table, uint32_t i) {
    return vd_cluster_blocklets_read_field(
        table->records + static_cast<size_t>(i) * table->record_size + table->field_offsets[1],
        table->widths[2]);
}
inline uint32_t vd_cluster_blocklets_flags_of(const vd_cluster_blocklets_t *table, uint32_t i) {
    return vd_cluster_blocklets_read_field(
        table->records + static_cast<size_t>(i) * table->record_size + table->field_offsets[3],
        table->widths[4]);
}
inline const uint8_t *vd_cluster_blocklets_hash_of(const vd_cluster_blocklets_t *table,
                                                   uint32_t i) {
    return table->records + static_cast<size_t>(i) * table->record_size + table->field_offsets[4];
}
uint32_t vd_cluster_blocklets_get_capacity(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_compacted_count(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_corrupt_count(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_skipped_compression_count(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_skipped_dedupe_count(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_unreferenced_count(const vd_cluster_blocklets_t *table);
uint32_t vd_cluster_blocklets_get_unreferenced_length(const vd_cluster_blocklets_t *table);
bool vd_cluster_blocklets_take_corrupt_changed(vd_cluster_blocklets_t *table);
void vd_cluster_blocklets_set_corrupt_changed(vd_cluster_blocklets_t *table, bool value);
bool vd_cluster_blocklets_has_room(const vd_cluster_blocklets_t *table, uint32_t k,
                                   bool unreferenced_free);
uint64_t vd_cluster_blocklets_get_memory_size(const vd_cluster_blocklets_t *table);

void vd_cluster_blocklets_set_record(vd_cluster_blocklets_t *table, uint32_t i,
                                     const vd_cluster_blocklet_t *record);
void vd_cluster_blocklets_write_record(vd_cluster_blocklets_t *table, uint32_t i,
                                       const vd_cluster_blocklet_t *record);
void vd_cluster_blocklets_set_flags(vd_cluster_blocklets_t *table, uint32_t i, uint32_t flags);
void vd_cluster_blocklets_set_offset(vd_cluster_blocklets_t *table, uint32_t i, uint32_t offset);
void vd_cluster_blocklets_set_reference_count(vd_cluster_blocklets_t *table, uint32_t i,
                                              uint32_t count);
void vd_cluster_blocklets_set_reference_count_override(vd_cluster_blocklets_t *table,
                                                       uint64_t value);

// R, the bytes of one packed record, for the pool's settings.
uint32_t vd_cluster_blocklets_record_size(const vd_settings_t *settings);
// Where the bytes after the records start in a serialised area of size bytes holding n records
// and m compacted ones of R bytes each; they run up to the main digest (size - 16). False when
// such counts do not fit the area.
bool vd_cluster_blocklets_gap_start(uint32_t size, uint32_t record_size, uint32_t n, uint32_t m,
                                    uint32_t *start);
// Whether the n bytes from p on are all zero (the bytes after the records of a table that is
// written back must be).
bool vd_cluster_blocklets_all_zero(const uint8_t *p, size_t n);
// S, the size of a serialised cluster header.
uint32_t vd_cluster_blocklets_serialised_size(const vd_settings_t *settings, vd_states_t *states);
// area: the S - 168 bytes of the table area.
void vd_cluster_blocklets_serialise(vd_cluster_blocklets_t *table, uint8_t *area);
// What a loader knows of the bytes between an area's records and its main digest: the stored
// digest covers them, and a write zeroes them, so it is kept for the loaded table only when they
// are zero. KNOWN_ZERO, KNOWN_NOT_ZERO: the caller tested them already.
enum vd_cluster_blocklets_gap_t {
    VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN,
    VD_CLUSTER_BLOCKLETS_GAP_KNOWN_ZERO,
    VD_CLUSTER_BLOCKLETS_GAP_KNOWN_NOT_ZERO,
};
// n and m come from a header summary whose check passed: n + m must not pass K.
void vd_cluster_blocklets_deserialise(
    vd_cluster_blocklets_t *table, const uint8_t *area, uint32_t n, uint32_t m,
    vd_cluster_blocklets_gap_t gap = VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN);
// 1 when both digests hold; else 0 and *name is "blocklet reference" or "blocklet main". An n
// whose counts and digest cannot lie inside the area fails as "blocklet reference".
int vd_cluster_blocklets_verify_serialised(const uint8_t *area, uint32_t n,
                                           const vd_settings_t *settings, vd_states_t *states,
                                           const char **name);
