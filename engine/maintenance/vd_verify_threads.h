// The clusters passes of a verify on a fixed pool of "verify_cluster" workers: the calling thread
// walks a cluster iterator and hands each number to an idle worker, which runs the check-and-
// repair step of one cluster with a cluster context of its own.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct vd_cluster_context_t;
struct vd_cluster_iterator_t;
struct vd_cluster_view_t;
struct vd_statistics_t;
struct vd_vollerand_t;

inline constexpr uint32_t VD_VERIFY_THREAD_HEAD = 0xBD014ABE;
inline constexpr uint32_t VD_VERIFY_THREAD_TAIL = 0xD74040A0;
inline constexpr uint32_t VD_VERIFY_THREAD_HEAD_DEAD = 0x42FEB541;
inline constexpr uint32_t VD_VERIFY_THREAD_TAIL_DEAD = 0x28BFBF5F;

// What the pass runs: the walk of the caller's iterator, the step of one cluster, and the
// creation of a worker thread (code 10009 when it cannot be made). The pool's own are the
// cluster iterator, the cluster check step and the engine's thread wrapper; tests put others.
struct vd_verify_cluster_ops_t {
    zr_errstack_t *(*next)(vd_cluster_iterator_t *iterator, uint32_t *number);
    zr_errstack_t *(*count)(vd_cluster_iterator_t *iterator, uint32_t *count);
    zr_errstack_t *(*check)(vd_vollerand_t *pool, vd_cluster_view_t *view,
                            vd_statistics_t *statistics, bool recovery, bool table_only, bool full,
                            vd_cluster_context_t *context, uint32_t number, bool reload,
                            bool *repair_incomplete, zr_log_t *log);
    zr_errstack_t *(*create_thread)(zr_log_t *log, zr_thread_body_t body, void *argument,
                                    const char *name, zr_thread_t **thread);
};
// NULL puts the pool's own back. The operations are read when a pass starts.
void vd_verify_cluster_set_ops(const vd_verify_cluster_ops_t *ops);

// A count of rings and a condition to sleep on until it moves. Ringing never waits for the
// sleeper, as a broadcast of a mutex variable does.
struct vd_verify_bell_t {
    std::mutex mutex;
    std::condition_variable moved;
    uint64_t rings = 0;
};

struct vd_verify_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    zr_mutex_variable_t *awake; // 1 idle, 0 work given (or stop asked)
    vd_vollerand_t *pool;
    vd_cluster_view_t *view;
    vd_statistics_t *statistics; // or NULL
    bool recovery;
    bool table_only;
    bool full;
    vd_cluster_context_t *context;
    zr_mutex_variable_t *active; // the pass's count of busy workers
    // Rung after every change of the awake value that gives work: the worker sleeps on this, so
    // that handing out a cluster never waits for the worker to wake.
    vd_verify_bell_t bell;
    vd_verify_bell_t *freed; // the pass's, rung by each worker that went idle
    std::atomic<bool> stop;
    uint32_t cluster;    // of the current work
    zr_errstack_t *held; // the first error since it was last taken
    zr_log_t *log;
    vd_verify_cluster_ops_t ops;
    uint32_t tail_guard;
};

void vd_verify_thread_check(const vd_verify_thread_t *worker);
zr_errstack_t *vd_verify_thread_create(vd_verify_thread_t **out, vd_vollerand_t *pool,
                                       vd_cluster_view_t *view, vd_statistics_t *statistics,
                                       bool recovery, bool table_only, bool full,
                                       zr_mutex_variable_t *active, zr_log_t *log);
void vd_verify_thread_submit(vd_verify_thread_t *worker, uint32_t cluster);
zr_errstack_t *vd_verify_thread_poll(vd_verify_thread_t *worker, bool *idle);
zr_errstack_t *vd_verify_thread_wait(vd_verify_thread_t *worker);
zr_errstack_t *vd_verify_thread_destroy(vd_verify_thread_t *worker);

// The workers of one pass.
struct vd_verify_thread_pool_t {
    vd_verify_thread_t **workers;
    uint32_t count;
    zr_mutex_variable_t *active;
    // Rung by each worker after it lowered the active count; the calling thread sleeps on it
    // while every worker is busy.
    vd_verify_bell_t freed;
};

// On a failure the workers made so far are destroyed (their errors dropped).
zr_errstack_t *vd_verify_thread_pool_create(vd_verify_thread_pool_t *workers, uint32_t n,
                                            vd_vollerand_t *pool, vd_cluster_view_t *view,
                                            vd_statistics_t *statistics, bool recovery,
                                            bool table_only, bool full, zr_log_t *log);
// A worker's held error ends the submit and the number is not handed out.
zr_errstack_t *vd_verify_thread_pool_submit(vd_verify_thread_pool_t *workers, uint32_t cluster);
// Every worker in order; the first error.
zr_errstack_t *vd_verify_thread_pool_wait(vd_verify_thread_pool_t *workers);
zr_errstack_t *vd_verify_thread_pool_destroy(vd_verify_thread_pool_t *workers);

// The pass: VerifyThreadCount workers, progress under "Verifying cluster table" (table only),
// "Verifying cluster tree" (full) or "Verifying cluster tree (fast)"; a cancel (10017) stops the
// hand-out and returns once the clusters handed out are done.
zr_errstack_t *vd_verify_cluster_tree_run(vd_vollerand_t *pool, zr_log_t *log,
                                          vd_cluster_view_t *view, vd_cluster_iterator_t *iterator,
                                          vd_statistics_t *statistics, bool recovery,
                                          bool table_only, bool full,
                                          zr_observe_t *progress_parent);
