// Engine transactions on a local pool: the unit of work with its session journal, cluster view,
// the access lock of the operation it runs, an optional compaction and observation context.
// Finishing one commits what it wrote and flushes the pool.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

struct vd_vollerand_t;
struct vd_session_journal_t;
struct vd_cluster_view_t;
struct vd_access_lock_t;
struct vd_compact_t;

inline constexpr uint32_t VD_TRANSACTION_HEAD = 0xB8D0C1F5;
inline constexpr uint32_t VD_TRANSACTION_TAIL = 0x99A7F5B0;
inline constexpr uint32_t VD_TRANSACTION_HEAD_DEAD = 0x472F3E0A;
inline constexpr uint32_t VD_TRANSACTION_TAIL_DEAD = 0x66580A4F;
// The code of requests that do not fit the transaction's state.
inline constexpr uint32_t VD_TRANSACTION_STATE = 10010;

struct vd_transaction_t {
    uint32_t head_guard;
    vd_vollerand_t *pool; // borrowed
    vd_session_journal_t *journal;
    vd_cluster_view_t *view;
    zr_observe_t *observe;  // borrowed
    vd_access_lock_t *lock; // of the running operation
    uint32_t read_only;     // cleared once an operation that writes has started
    vd_compact_t *compaction;
    uint32_t tail_guard;
};

void vd_transaction_check(const vd_transaction_t *transaction);
zr_errstack_t *vd_transaction_create(vd_vollerand_t *pool, zr_log_t *log,
                                     vd_transaction_t **transaction);
// Always frees the record; the flush's error comes back with "Error finishing transaction.".
zr_errstack_t *vd_transaction_destroy(vd_transaction_t *transaction, zr_log_t *log);
// refuse: 10019 at once instead of waiting when the access does not fit.
zr_errstack_t *vd_transaction_start_operation(vd_transaction_t *transaction, zr_log_t *log,
                                              zr_log_t *operation_log, uint32_t mode, uint32_t kind,
                                              bool refuse);
void vd_transaction_finish_operation(vd_transaction_t *transaction);
int vd_transaction_in_operation(const vd_transaction_t *transaction);
zr_errstack_t *vd_transaction_start_compaction(vd_transaction_t *transaction, zr_log_t *log);
zr_errstack_t *vd_transaction_finish_compaction(vd_transaction_t *transaction);
// Commits the cluster view and the journal and flushes the pool (part of destroy).
zr_errstack_t *vd_transaction_flush(vd_transaction_t *transaction, zr_log_t *log);

vd_vollerand_t *vd_transaction_get_vollerand(const vd_transaction_t *transaction);
vd_session_journal_t *vd_transaction_get_session_journal(const vd_transaction_t *transaction);
vd_cluster_view_t *vd_transaction_get_cluster_view(const vd_transaction_t *transaction);
zr_observe_t *vd_transaction_get_observe(const vd_transaction_t *transaction);
void vd_transaction_set_observe(vd_transaction_t *transaction, zr_observe_t *observe);
