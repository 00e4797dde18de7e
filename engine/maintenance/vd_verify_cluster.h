// The verify-one-cluster job of the work queue: one cluster checked (in full or fast) and
// repaired from other copies, in its own transaction or in its creator's.
#pragma once

#include "engine/maintenance/vd_work_queue.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_transaction_t;
struct vd_verify_cluster_t;
struct vd_vollerand_t;

// action: 0x1000 (full) or 0x2000 (fast). The first opens its own transaction on the pool when
// it runs; the second works in the caller's transaction and copies its error to the waiter.
vd_verify_cluster_t *vd_verify_cluster_create(uint32_t number, uint32_t action,
                                              vd_vollerand_t *pool, zr_log_t *log);
vd_verify_cluster_t *vd_verify_cluster_create_in_transaction(uint32_t number, uint32_t action,
                                                             vd_transaction_t *transaction,
                                                             zr_log_t *log, zr_errstack_t **waiter);
// Code 8 for a number above the highest; code 6 when the cluster stays damaged.
zr_errstack_t *vd_verify_cluster_run(vd_transaction_t *transaction, vd_verify_cluster_t *job,
                                     zr_log_t *log);

uint32_t vd_verify_cluster_execute(void *context, zr_log_t *log);
int vd_verify_cluster_compare(const void *a, const void *b);
void vd_verify_cluster_merge(void *existing, void *incoming);
void vd_verify_cluster_work_units(const void *context, uint64_t *done, uint64_t *remaining);
void vd_verify_cluster_destroy(void *context, zr_log_t *log);

extern const vd_work_entry_type_t vd_verify_cluster_type;
