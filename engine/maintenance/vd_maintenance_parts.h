// The parts of engine maintenance an open pool holds besides its states: the work queue, the
// master journal and the unclean-shutdown tracker. This build declares them for the pool object;
// engine maintenance defines them.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

struct vd_work_queue_t;
struct vd_master_journal_t;
struct vd_integrity_t;

void vd_work_queue_destroy(vd_work_queue_t *queue);
// Takes the throttle percentage from the settings and logs the change.
void vd_work_queue_set_throttle(vd_work_queue_t *queue, zr_log_t *log);
zr_errstack_t *vd_master_journal_close(vd_master_journal_t *journal, zr_log_t *log);
void vd_integrity_destroy(vd_integrity_t *integrity);
