// Compaction runs (stand-in).
#include "engine/maintenance/vd_compact.h"

zr_errstack_t *vd_compact_create(vd_transaction_t *, uint32_t, vd_compact_t **compaction,
                                 zr_log_t *) {
    *compaction = nullptr;
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

zr_errstack_t *vd_compact_destroy(vd_compact_t *) {
    return nullptr;
}
