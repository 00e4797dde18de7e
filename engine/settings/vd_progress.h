// Progress of long engine operations, over the utility library's progress reporter, and the
// cancel test made at each step: a termination of the process, or the transaction's
// observation "Cancel Transaction" holding "TRUE".
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

// The code of a cancelled operation.
inline constexpr uint32_t VD_CANCELLED = 10017;

zr_progress_t *vd_progress_create(zr_log_t *log, const char *title, uint64_t total,
                                  zr_observe_t *observations);
zr_progress_t *vd_progress_create_format(zr_log_t *log, uint64_t total, zr_observe_t *observations,
                                         const char *format, ...) ZR_PRINTF(4, 5);
void vd_progress_set_total(zr_progress_t *progress, uint64_t total);
void vd_progress_start(zr_progress_t *progress);
void vd_progress_update(zr_progress_t *progress, uint64_t done);
// The update, then code 10017 when the operation is to stop.
zr_errstack_t *vd_progress_update_check_cancel(zr_progress_t *progress, uint64_t done,
                                               zr_log_t *log);
// The error stays the caller's.
void vd_progress_finish(zr_progress_t *progress, zr_errstack_t *error);
void vd_progress_destroy(zr_progress_t *progress);
void vd_progress_check(const zr_progress_t *progress);
