// The verify-BLOBs job of the work queue: every BLOB (or, after a recovery, those the journals
// held open) checked in fast mode, in batches of whole tags, one batch per execution, so that
// the job gives way to other work between batches and resumes at the tag where it stopped.
#pragma once

#include "engine/maintenance/vd_work_queue.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_verify_blobs_t;
struct vd_vollerand_t;

// waiter: the caller's error variable, which receives a copy of the job's first error; may be
// NULL. The context goes to the work queue as a VD_WORK_TYPE_SBF entry.
zr_errstack_t *vd_verify_blobs_create(vd_vollerand_t *pool, bool recovery, zr_log_t *log,
                                      zr_errstack_t **waiter, vd_verify_blobs_t **out);

uint32_t vd_verify_blobs_execute(void *context, zr_log_t *log);
int vd_verify_blobs_compare(const void *a, const void *b);
void vd_verify_blobs_merge(void *existing, void *incoming);
void vd_verify_blobs_work_units(const void *context, uint64_t *done, uint64_t *remaining);
void vd_verify_blobs_destroy(void *context, zr_log_t *log);

extern const vd_work_entry_type_t vd_verify_blobs_type;
