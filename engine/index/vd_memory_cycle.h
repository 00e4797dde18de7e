// The Memory cache mode: a cycle held whole in memory, read from index_data.dat when it is
// loaded and written back when it is saved, rolled out or checked in. Lookups and inserts need no
// disk I/O. The cycle cache entry owns the cycle and keeps its entry count.
#pragma once

#include "engine/index/vd_cycle.h"

#include <cstdint>

// The cycle from the image when one is given, else read from index_data.dat; *count its
// entries. Nothing is kept after an error.
zr_errstack_t *vd_memory_cycle_load(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                    const vd_settings_t *settings, uint32_t number,
                                    const vd_cycle_t *image, vd_cycle_t **cycle, uint32_t *count);
void vd_memory_cycle_unload(vd_cycle_t *cycle);
// Save and roll out write the cycle.
zr_errstack_t *vd_memory_cycle_save(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                    vd_cycle_t *cycle);
// The cycle given back must be the cached one; it is recounted and written.
zr_errstack_t *vd_memory_cycle_check_in(zr_disk_array_t *array, zr_log_t *log,
                                        vd_statistics_t *stats, vd_cycle_t *cached,
                                        vd_cycle_t *returned, uint32_t *count);
// Probes from the key's home bucket; *cluster is the matched cluster or 0. Without a match
// function nothing matches and the lookup only finds the place. With IndexSiftMethod_ 6 a hit
// moves to the back of its bucket.
zr_errstack_t *vd_memory_cycle_lookup(vd_cycle_t *cycle, zr_log_t *log,
                                      const vd_settings_t *settings, uint64_t key,
                                      const uint8_t *hash, vd_index_match_function_t match,
                                      void *match_state, vd_index_lookup_place_t *place,
                                      uint32_t *cluster);
void vd_memory_cycle_insert(vd_cycle_t *cycle, zr_log_t *log, const vd_settings_t *settings,
                            uint32_t cluster, uint64_t key, vd_index_lookup_place_t *place);
// Adds to the place's bucket, clobbering its slot 0 when it is full.
void vd_memory_cycle_insert_at(vd_cycle_t *cycle, zr_log_t *log,
                               const vd_index_lookup_place_t *place, uint32_t cluster,
                               uint64_t key);
int vd_memory_cycle_delete(vd_cycle_t *cycle, zr_log_t *log, uint32_t cluster, uint64_t key,
                           int report);
uint64_t vd_memory_cycle_memory_bytes(const vd_settings_t *settings);
