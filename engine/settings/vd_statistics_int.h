// What the statistics file code uses of the record beyond the public calls.
#pragma once

#include "engine/settings/vd_statistics.h"

// Adds to any counter the record holds (beyond 481 too), reporting a negative result but not
// counting the crossing.
void vd_statistics_add_loaded(vd_statistics_t *stats, zr_log_t *log, uint32_t index,
                              int64_t amount);
// Grows the record to n counters (and its warned-once set with it); the new ones start at 0.
void vd_statistics_grow(vd_statistics_t *stats, uint32_t n);
uint64_t vd_statistics_raw(const vd_statistics_t *stats, uint32_t index);
void vd_statistics_raw_set(vd_statistics_t *stats, uint32_t index, uint64_t value);
void vd_statistics_refresh_saved(vd_statistics_t *stats);
// A tracked counter has moved by VD_STATISTICS_SAVE_STEP or more since the saved values.
bool vd_statistics_moved(vd_statistics_t *stats);
