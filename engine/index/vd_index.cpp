// The blocklet index as an open pool holds it: none exists in this build.
#include "engine/index/vd_index.h"

zr_errstack_t *vd_index_close(vd_index_t *, zr_log_t *) {
    return nullptr;
}

uint32_t vd_index_get_cache_mode(const vd_index_t *) {
    return 1; // Hybrid, the default mode
}

uint64_t vd_index_get_mode_cycle_count(const vd_index_t *, uint32_t) {
    return 0;
}

void vd_index_get_statistics(const vd_index_t *, vd_memory_report_t *) {}

int vd_index_release_memory(vd_index_t *) {
    return 0;
}
