// What the verify jobs of the work queue share: the waiter error slots through which callers
// learn a job's first error, also callers that join the job later by a merge.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"

#include <vector>

// The addresses of callers' error variables.
using vd_work_waiters_t = std::vector<zr_errstack_t **>;

// Empties the caller's variable and records its address; nothing when slot is NULL.
void vd_work_entry_register_waiter(vd_work_waiters_t **waiters, zr_errstack_t **slot);
// Every slot receives its own copy of the error; without slots the error is logged at Warning.
// The error stays the caller's.
void vd_work_entry_report_error(const zr_errstack_t *error, vd_work_waiters_t *waiters,
                                zr_log_t *log);
// A later error of the same job: logged at Warning and destroyed.
void vd_work_entry_log_error(zr_errstack_t *error, zr_log_t *log);
// Under the existing job's mutex, the new entry's slots join the existing ones; when the job
// failed already they receive its error at once. The incoming array stays its owner's.
void vd_work_entry_merge_waiters(const vd_work_waiters_t *incoming, zr_mutex_t *existing_mutex,
                                 const zr_errstack_t *existing_error, vd_work_waiters_t **existing);
// The held error a job keeps: the first; a later one is logged and dropped, the first reported.
void vd_work_entry_hold_error(zr_errstack_t **held, zr_errstack_t *error,
                              vd_work_waiters_t *waiters, zr_log_t *log);
