// The blocklet index of an open pool and its pattern blocklet matcher, as the pool object holds
// them. This build declares the index; the blocklet index defines it.
#pragma once

#include "engine/index/vd_pattern_blocklet_matcher.h"
#include "engine/pool/vd_memory_report.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_index_t;

// Saves and closes the index.
zr_errstack_t *vd_index_close(vd_index_t *index, zr_log_t *log);
uint32_t vd_index_get_cache_mode(const vd_index_t *index);
uint64_t vd_index_get_mode_cycle_count(const vd_index_t *index, uint32_t mode);
void vd_index_get_statistics(const vd_index_t *index, vd_memory_report_t *report);
// Non-zero when the index cache gave memory back.
int vd_index_release_memory(vd_index_t *index);
