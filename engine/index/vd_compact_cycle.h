// The Compact cache mode: a cycle's entries in a bucket array sized to the entries present at a
// target fullness, grown and shrunk as the count crosses its watermarks, and expanded into a full
// cycle only to write it or to hand it out. Its buckets follow a cycle's rules with m buckets.
#pragma once

#include "engine/index/vd_cycle.h"

#include <cstdint>

struct vd_compact_cycle_t {
    uint32_t number;
    uint32_t mask_bits;
    uint32_t full_capacity; // the full cycle's bucket count x 42
    uint32_t bucket_count;  // m, at least 1
    uint32_t entry_count;
    uint32_t low_watermark;
    uint32_t high_watermark;
    uint8_t target;    // IndexCompactTarget_, percent
    uint8_t tolerance; // IndexCompactTolerance_, percent
    uint64_t prefix;
    vd_index_bucket_t *buckets;
    // Bit b set while bucket b is full: an insert finds the first bucket with room from its
    // home through these words rather than through the count of every full bucket it passes.
    uint64_t *full;
};

// Bytes a compact cycle is counted as.
inline constexpr uint64_t VD_COMPACT_CYCLE_RECORD_BYTES = 42;

// ceil(e (200 - T) / 4200) buckets, at least 1; exact for every count.
uint32_t vd_compact_cycle_buckets_for(uint32_t entries, uint32_t target);
// ceil(m x 42 x (T + t) / 100) and ceil(m x 42 x (T - t) / 100), at least 0.
void vd_compact_cycle_watermarks_for(uint32_t buckets, uint32_t target, uint32_t tolerance,
                                     uint32_t *low, uint32_t *high);

// Built from the image when one is given, else from the cycle read from index_data.dat; *count
// the entries. Nothing is kept after an error.
zr_errstack_t *vd_compact_cycle_load(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                     const vd_settings_t *settings, uint32_t number,
                                     const vd_cycle_t *image, vd_compact_cycle_t **compact,
                                     uint32_t *count);
// From a full cycle in memory.
vd_compact_cycle_t *vd_compact_cycle_build(zr_log_t *log, const vd_settings_t *settings,
                                           const vd_cycle_t *cycle);
void vd_compact_cycle_unload(vd_compact_cycle_t *compact);
void vd_compact_cycle_check(const vd_compact_cycle_t *compact);
// The entries into a full cycle (reset with the compact cycle's header).
void vd_compact_cycle_expand(const vd_compact_cycle_t *compact, zr_log_t *log,
                             const vd_settings_t *settings, vd_cycle_t *cycle);
zr_errstack_t *vd_compact_cycle_save(vd_compact_cycle_t *compact, zr_disk_array_t *array,
                                     zr_log_t *log, vd_statistics_t *stats,
                                     const vd_settings_t *settings);
zr_errstack_t *vd_compact_cycle_roll_out(vd_compact_cycle_t *compact, zr_disk_array_t *array,
                                         zr_log_t *log, vd_statistics_t *stats,
                                         const vd_settings_t *settings, vd_cycle_t *spare);
// A new full cycle, given back through check-in.
vd_cycle_t *vd_compact_cycle_check_out(const vd_compact_cycle_t *compact, zr_log_t *log,
                                       const vd_settings_t *settings);
// Recompacts from the cycle, writes it and frees it; *count its entries. The compact cycle holds
// the cycle's entries even when the write fails.
zr_errstack_t *vd_compact_cycle_check_in(vd_compact_cycle_t *compact, zr_disk_array_t *array,
                                         zr_log_t *log, vd_statistics_t *stats,
                                         const vd_settings_t *settings, vd_cycle_t *cycle,
                                         uint32_t *count);

// As the memory lookup over the m buckets.
zr_errstack_t *vd_compact_cycle_lookup(vd_compact_cycle_t *compact, zr_log_t *log,
                                       const vd_settings_t *settings, uint64_t key,
                                       const uint8_t *hash, vd_index_match_function_t match,
                                       void *match_state, vd_index_lookup_place_t *place,
                                       uint32_t *cluster);
void vd_compact_cycle_insert(vd_compact_cycle_t *compact, zr_log_t *log,
                             const vd_settings_t *settings, uint32_t cluster, uint64_t key,
                             vd_index_lookup_place_t *place);
void vd_compact_cycle_insert_at(vd_compact_cycle_t *compact, zr_log_t *log,
                                const vd_index_lookup_place_t *place, uint32_t cluster,
                                uint64_t key);
// 1 when the pair was deleted (the array may shrink).
int vd_compact_cycle_delete(vd_compact_cycle_t *compact, zr_log_t *log, uint32_t cluster,
                            uint64_t key, int report);
uint64_t vd_compact_cycle_memory_bytes(const vd_compact_cycle_t *compact);
