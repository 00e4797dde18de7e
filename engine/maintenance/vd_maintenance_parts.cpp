// Maintenance parts of an open pool: none exist in this build, so there is nothing to stop.
#include "engine/maintenance/vd_maintenance_parts.h"


void vd_work_queue_set_throttle(vd_work_queue_t *, zr_log_t *) {}

zr_errstack_t *vd_master_journal_close(vd_master_journal_t *, zr_log_t *) {
    return nullptr;
}

void vd_integrity_destroy(vd_integrity_t *) {}
