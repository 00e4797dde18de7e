// A cluster's header, always in memory while the cluster is cached: its number, blocklet table,
// a key map for lookups by hash, the pool's integrity tag, and what the cache must write. Blocklet
// reference counts change only here, under the pool's tenure rule and with the statistics.
#pragma once

#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_key_map.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>
#include <cstring>

struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;
struct vd_operation_statistics_t;
struct zr_array_t;

// Modified type bits.
inline constexpr uint8_t VD_CLUSTER_MODIFIED_CLEAN = 1;
inline constexpr uint8_t VD_CLUSTER_MODIFIED_HEADER = 2;
inline constexpr uint8_t VD_CLUSTER_MODIFIED_BODY = 4;
inline constexpr uint8_t VD_CLUSTER_MODIFIED_SHRINK_ALLOCATION = 8;
inline constexpr uint8_t VD_CLUSTER_MODIFIED_BELOW_STORED = 0x10;

struct vd_cluster_header_t {
    uint32_t head_guard;
    uint8_t modified_type;
    uint32_t number;
    uint32_t integrity_tag;
    uint64_t modified_tag;
    vd_cluster_key_map_t *key_map; // blocklet key -> index
    vd_cluster_blocklets_t *blocklets;
    const vd_settings_t *settings;
    vd_states_t *states;
    uint32_t signature_function;
    uint32_t compression_function;
    uint32_t tail_guard;
};

vd_cluster_header_t *vd_cluster_header_create(uint32_t number, const vd_settings_t *settings,
                                              vd_states_t *states);
void vd_cluster_header_reset(vd_cluster_header_t *header, vd_states_t *states, uint32_t number);
// vd_cluster_header_reset but for the integrity tag, which keeps its value: for a header whose
// serialised record is loaded next, bringing its own tag.
void vd_cluster_header_reset_for_load(vd_cluster_header_t *header, uint32_t number);
void vd_cluster_header_clear(vd_cluster_header_t *header);
void vd_cluster_header_copy(vd_cluster_header_t *destination, const vd_cluster_header_t *source);
void vd_cluster_header_destroy(vd_cluster_header_t *header);
uint64_t vd_cluster_header_get_memory_size(const vd_cluster_header_t *header);
// The table area of a serialised header whose checks passed.
void vd_cluster_header_deserialise_table(
    vd_cluster_header_t *header, const uint8_t *area, uint32_t n, uint32_t m,
    vd_cluster_blocklets_gap_t gap = VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN);

uint32_t vd_cluster_header_get_number(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_integrity_tag(const vd_cluster_header_t *header);
void vd_cluster_header_set_integrity_tag(vd_cluster_header_t *header, uint32_t tag);
uint64_t vd_cluster_header_get_modified_tag(const vd_cluster_header_t *header);
void vd_cluster_header_set_modified_tag(vd_cluster_header_t *header, uint64_t tag);
uint32_t vd_cluster_header_get_compression_function(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_hash_width(const vd_cluster_header_t *header);
vd_cluster_blocklets_t *vd_cluster_header_get_blocklets(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_blocklet_count(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_capacity(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_compacted_count(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_unreferenced_count(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_unreferenced_length(const vd_cluster_header_t *header);
uint32_t vd_cluster_header_get_corrupt_count(const vd_cluster_header_t *header);
bool vd_cluster_header_take_corrupt_changed(vd_cluster_header_t *header);
bool vd_cluster_header_has_room(const vd_cluster_header_t *header, uint32_t k,
                                bool unreferenced_free);
void vd_cluster_header_get_blocklet_record(const vd_cluster_header_t *header, uint32_t i,
                                           vd_cluster_blocklet_t *record);
void vd_cluster_header_get_compacted_record(const vd_cluster_header_t *header, uint32_t j,
                                            vd_cluster_blocklet_t *record);
uint32_t vd_cluster_header_capacity(const vd_settings_t *settings, vd_states_t *states);
uint32_t vd_cluster_header_serialised_size(const vd_settings_t *settings, vd_states_t *states);

uint8_t vd_cluster_header_get_modified_type(const vd_cluster_header_t *header);
bool vd_cluster_header_is_modified(const vd_cluster_header_t *header);
void vd_cluster_header_set_modified(vd_cluster_header_t *header, uint8_t bits);
void vd_cluster_header_set_modified_type(vd_cluster_header_t *header, uint8_t value);
void vd_cluster_header_set_clean(vd_cluster_header_t *header);

// -1 when absent.
int64_t vd_cluster_header_find_blocklet_by_key(const vd_cluster_header_t *header, uint64_t key);
// -1 when absent or when the key's blocklet has another full hash.

void vd_cluster_header_add_blocklet(vd_cluster_header_t *header, uint32_t length,
                                    uint32_t second_length, uint32_t offset,
                                    uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                                    uint32_t reference_count);
void vd_cluster_header_add_placeholder(vd_cluster_header_t *header, uint32_t length,
                                       uint32_t second_length, uint32_t offset, const uint8_t *hash,
                                       uint32_t flags, uint32_t reference_count);
void vd_cluster_header_add_compacted(vd_cluster_header_t *header, uint32_t length,
                                     uint32_t second_length, const uint8_t *hash, uint32_t flags);
void vd_cluster_header_move_placeholder_to_end(vd_cluster_header_t *header, uint32_t *i);
void vd_cluster_header_change_blocklet_flags(vd_cluster_header_t *header, uint32_t i, uint32_t bits,
                                             bool set);

void vd_cluster_header_set_reference_count(vd_cluster_header_t *header, zr_log_t *log,
                                           vd_statistics_t *statistics, uint32_t i, uint32_t count,
                                           vd_operation_statistics_t *operation);
uint32_t vd_cluster_header_increment_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                     vd_cluster_header_t *header, uint32_t i,
                                                     uint32_t amount);
uint32_t vd_cluster_header_decrement_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                     vd_cluster_header_t *header, uint32_t i,
                                                     uint32_t amount,
                                                     vd_operation_statistics_t *operation);

uint32_t vd_cluster_header_get_cluster_flags(const vd_cluster_header_t *header);
void vd_cluster_header_merge_corrupt_changed(vd_cluster_header_t *header,
                                             vd_cluster_header_t *previous);
// An array of hash-width elements.
zr_array_t *vd_cluster_header_list_unreferenced_indexed(const vd_cluster_header_t *header);

// The blocklet key of a hash: its first eight bytes, little-endian.
inline uint64_t vd_cluster_header_key_of(const uint8_t *hash, uint32_t width) {
    uint64_t key = 0;
    if (width >= 8) {
        // A fixed count, so that the compiler makes it one load.
        for (uint32_t b = 0; b < 8; ++b)
            key |= static_cast<uint64_t>(hash[b]) << (8 * b);
        return key;
    }
    for (uint32_t b = 0; b < width; ++b)
        key |= static_cast<uint64_t>(hash[b]) << (8 * b);
    return key;
}

// The index of the blocklet with this full hash, or -1. Inline, reading the table's fields
// directly: every deduplicated blocklet is looked up so.
inline int64_t vd_cluster_header_find_blocklet(const vd_cluster_header_t *header,
                                               const uint8_t *hash) {
    const vd_cluster_blocklets_t *t = header->blocklets;
    uint32_t width = t->widths[5];
    int64_t i = vd_cluster_key_map_find(header->key_map, vd_cluster_header_key_of(hash, width));
    if (i < 0)
        return -1;
    ZR_ASSERT(i < t->count, "Out of bounds.");
    // Equal keys are equal first eight bytes; the rest of the hash decides.
    const uint8_t *stored =
        t->records + static_cast<size_t>(i) * t->record_size + t->field_offsets[4];
    uint32_t b = 8;
    for (; b + 8 <= width; b += 8) {
        uint64_t x, y;
        memcpy(&x, stored + b, 8);
        memcpy(&y, hash + b, 8);
        if (x != y)
            return -1;
    }
    for (; b < width; ++b)
        if (stored[b] != hash[b])
            return -1;
    return i;
}
