// Flushing a pool (stand-in: states and statistics).
#include "engine/maintenance/vd_flush.h"

#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_statistics.h"

zr_errstack_t *vd_flush(vd_vollerand_t *pool, uint32_t flags, bool, zr_log_t *log, bool) {
    zr_errstack_t *first = nullptr;
    if ((flags & VD_FLUSH_STATES) != 0 && pool->states != nullptr)
        first = zr_errstack_keep_first(first, vd_states_write(pool->states, log, pool->statistics,
                                                              zr_rope_text(pool->states_file)));
    if ((flags & VD_FLUSH_STATISTICS) != 0 && pool->statistics != nullptr)
        first = zr_errstack_keep_first(
            first, vd_statistics_save_if_changed(pool->statistics, log, pool->statistics_file));
    return first;
}
