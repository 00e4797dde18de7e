// Compaction runs: on an engine transaction, the clusters the cluster table flags for
// compaction are walked in batches, each batch held open in the session journal, and each
// cluster compacted on the caller's thread or handed to "compact_cluster" threads.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_view_t;
struct vd_compact_t;
struct vd_compact_thread_t;
struct vd_transaction_t;
struct vd_vollerand_t;
struct zr_mutex_variable_t;

inline constexpr uint32_t VD_COMPACT_HEAD = 0xA1D1516E;
inline constexpr uint32_t VD_COMPACT_TAIL = 0xD0622351;
inline constexpr uint32_t VD_COMPACT_HEAD_DEAD = 0x5E2EAE91;
inline constexpr uint32_t VD_COMPACT_TAIL_DEAD = 0x2F9DDCAE;
inline constexpr uint32_t VD_COMPACT_THREAD_HEAD = 0x17C07385;
inline constexpr uint32_t VD_COMPACT_THREAD_TAIL = 0xB5758CD2;
inline constexpr uint32_t VD_COMPACT_THREAD_HEAD_DEAD = 0xE83F8C7A;
inline constexpr uint32_t VD_COMPACT_THREAD_TAIL_DEAD = 0x4A8A732D;

struct vd_compact_statistics_t {
    uint64_t reclaimed_bytes;
    uint32_t compacted_clusters;
    uint32_t remaining_clusters;
};

// flags: 0 or 1. Starts an operation on the transaction, which the destroy ends.
zr_errstack_t *vd_compact_create(vd_transaction_t *transaction, uint32_t flags,
                                 vd_compact_t **compaction, zr_log_t *log);
// Compacts up to batch more flagged clusters; *done once none is left or on an error.
zr_errstack_t *vd_compact_step(vd_compact_t *compaction, uint32_t batch, bool *done);
// A whole run; a cancel ends it without an error, *cancelled set unless it had finished.
zr_errstack_t *vd_compact_run(vd_transaction_t *transaction, bool *cancelled, zr_log_t *log);
// Stops the threads and ends the operation; answers the first error a thread kept.
zr_errstack_t *vd_compact_destroy(vd_compact_t *compaction);

uint32_t vd_compact_get_compacted_count(const vd_compact_t *compaction);
uint64_t vd_compact_get_reclaimed_bytes(const vd_compact_t *compaction);
zr_errstack_t *vd_compact_get_remaining_count(vd_compact_t *compaction, uint32_t *count);
zr_errstack_t *vd_compact_get_statistics(vd_compact_t *compaction,
                                         vd_compact_statistics_t *statistics);
// How many compaction threads the run started (none when it compacts on the caller's thread).
uint32_t vd_compact_get_thread_count(const vd_compact_t *compaction);
void vd_compact_check(const vd_compact_t *compaction);

// One compaction thread: idle (awake 1) until a cluster is assigned, busy (awake 0) until done.
zr_errstack_t *vd_compact_thread_create(vd_compact_thread_t **thread, vd_vollerand_t *pool,
                                        vd_cluster_view_t *view, zr_mutex_variable_t *active,
                                        zr_log_t *log);
void vd_compact_thread_assign(vd_compact_thread_t *thread, uint32_t cluster);
// The pending error of an idle thread (cleared); *idle false while it works.
zr_errstack_t *vd_compact_thread_poll(vd_compact_thread_t *thread, bool *idle);
// Waits until idle; the pending error and what it did since the last collect, then reset.
zr_errstack_t *vd_compact_thread_collect(vd_compact_thread_t *thread, uint32_t *count,
                                         uint64_t *bytes);
zr_errstack_t *vd_compact_thread_destroy(vd_compact_thread_t *thread);
void vd_compact_thread_check(const vd_compact_thread_t *thread);
