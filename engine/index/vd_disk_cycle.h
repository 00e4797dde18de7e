// The Disk and Extended cache modes: nothing of a cycle stays in memory; lookups, inserts and
// deletes read and write single buckets of index_data.dat. The bucket lookup is also the last
// step of a Hybrid lookup. The caller's cycle lock supplies the lookup place and a 512-byte
// bucket buffer, which after a lookup holds the bucket where the probe ended.
#pragma once

#include "engine/index/vd_cycle.h"

#include <cstdint>

struct vd_blob_budget_t;

// *cluster the matched cluster or 0. Without a match function a pure probe: it ends at the first
// bucket that is not full, with that bucket in the buffer and its number in the place.
zr_errstack_t *vd_disk_cycle_lookup(zr_disk_array_t *array, zr_log_t *log,
                                    const vd_settings_t *settings, vd_statistics_t *stats,
                                    vd_blob_budget_t *budget, uint32_t cycle, const uint8_t *hash,
                                    uint64_t key, vd_index_match_function_t match,
                                    void *match_state, uint32_t *cluster,
                                    vd_index_lookup_place_t *place, vd_index_bucket_t *bucket);
// *added 1 when the entry was written.
zr_errstack_t *vd_disk_cycle_insert(zr_disk_array_t *array, zr_log_t *log,
                                    const vd_settings_t *settings, vd_statistics_t *stats,
                                    uint32_t cycle, uint32_t cluster, uint64_t key,
                                    vd_index_lookup_place_t *place, vd_index_bucket_t *bucket,
                                    uint32_t *added);
// Adds to the bucket in the buffer and writes it at the place's bucket, when the buffer holds the
// bucket the last lookup of this key ended on; otherwise probes first, as an insert does.
zr_errstack_t *vd_disk_cycle_insert_at(zr_disk_array_t *array, zr_log_t *log,
                                       const vd_settings_t *settings, vd_statistics_t *stats,
                                       uint32_t cycle, vd_index_lookup_place_t *place,
                                       uint32_t cluster, uint64_t key, vd_index_bucket_t *bucket,
                                       uint32_t *added);
// *deleted 1 when the entry was deleted and written.
zr_errstack_t *vd_disk_cycle_delete(zr_disk_array_t *array, zr_log_t *log,
                                    const vd_settings_t *settings, vd_statistics_t *stats,
                                    uint32_t cycle, uint32_t cluster, uint64_t key,
                                    vd_index_lookup_place_t *place, vd_index_bucket_t *bucket,
                                    int report, uint32_t *deleted);
// A new cycle read from the file; check-in writes it, answers its count and frees it.
zr_errstack_t *vd_disk_cycle_check_out(zr_disk_array_t *array, zr_log_t *log,
                                       const vd_settings_t *settings, vd_statistics_t *stats,
                                       uint32_t cycle, vd_cycle_t **out);
zr_errstack_t *vd_disk_cycle_check_in(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                      vd_cycle_t *cycle, uint32_t *count);
