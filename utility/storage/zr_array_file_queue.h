// The array file queue: worker threads ("array_file_queue") that run partial reads, partial
// writes and syncs on array files for a caller that serves several files at once. Entries are
// grouped by job id; waiting for a job gives back the errors of its failed entries.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/storage/zr_array_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_HEAD = 0xEB6B825C;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_TAIL = 0xDDEDCE9B;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_HEAD_DEAD = 0x14947DA3;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_TAIL_DEAD = 0x22123164;

// Entry types and states.
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_WRITE = 0;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_READ = 1;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_SYNC = 2;
// A gathered write: buffer points to length zr_array_file_io_t pieces, written from block on.
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_WRITE_VECTOR = 3;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_RUNNING = 0;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_QUEUED = 1;
inline constexpr uint32_t ZR_ARRAY_FILE_QUEUE_FAILED = 2;

struct zr_array_file_queue_entry_t {
    uint64_t job;
    uint32_t type;
    uint32_t state;
    zr_array_file_t *file;
    iostat_t *iostat;
    void *buffer;
    uint32_t length;
    uint64_t block;
    uint32_t offset;
    uint32_t *flag; // reads only
    zr_errstack_t *error;
    uint32_t worker;   // the worker it is meant for: its place among the entries submitted with it
    int64_t submitted; // steady clock, nanoseconds: when it was queued
};

struct zr_array_file_queue_t {
    uint32_t head_guard;
    zr_array_t *threads; // zr_thread_t *, in start order
    zr_mutex_t *mutex;
    // Conditions bound to the mutex. condition: work for the workers, one notified per entry;
    // done: a job's last active entry finished or the queue stopped, notified to every waiter.
    // Both are notified after the mutex is let go, so that a woken thread does not at once
    // block on it; the workers are joined before either is destroyed.
    std::condition_variable_any *condition;
    std::condition_variable_any *done;
    uint64_t last_job;
    zr_array_t *entries; // zr_array_file_queue_entry_t *, in submission order
    uint32_t queued;
    uint32_t running;
    uint32_t stop;
    uint32_t waiters; // threads asleep on done: in a wait for a job or in stop
    uint32_t idle;    // workers asleep on condition
    // Moves on every submission, finished entry and stop: a worker that has just finished, or
    // a waiter, watches it for a moment before it sleeps, so that back-to-back jobs are passed
    // on without a wake-up through the kernel.
    std::atomic<uint64_t> changes;
    uint32_t started;               // workers that have taken their number
    std::vector<uint8_t> *watching; // per worker: 1 while it watches for work
    uint32_t tail_guard;
};

void zr_array_file_queue_check(const zr_array_file_queue_t *queue, uint32_t strength);
zr_errstack_t *zr_array_file_queue_create(zr_log_t *log, uint32_t threads, const char *name,
                                          zr_array_file_queue_t **out);
uint64_t zr_array_file_queue_new_job(zr_array_file_queue_t *queue);
void zr_array_file_queue_write(zr_array_file_queue_t *queue, uint64_t job, zr_array_file_t *file,
                               iostat_t *iostat, uint64_t block, uint32_t offset,
                               const void *buffer, uint32_t length);
void zr_array_file_queue_read(zr_array_file_queue_t *queue, uint64_t job, zr_array_file_t *file,
                              iostat_t *iostat, uint64_t block, uint32_t offset, uint32_t *flag,
                              void *buffer, uint32_t length);
void zr_array_file_queue_submit(zr_array_file_queue_t *queue, uint64_t job, uint32_t type,
                                zr_array_file_t *file, iostat_t *iostat, uint64_t block,
                                uint32_t offset, uint32_t *flag, void *buffer, uint32_t length);
// Submits the entries (their state, error, worker and time set here) under one taking of the mutex,
// and wakes idle workers in one call when there are several: one round of wake-ups for all the
// files of a transfer.
void zr_array_file_queue_submit_all(zr_array_file_queue_t *queue,
                                    const zr_array_file_queue_entry_t *entries, uint32_t n);
// The joined errors of the job's failed entries (the first kept), or NULL.
zr_errstack_t *zr_array_file_queue_wait(zr_array_file_queue_t *queue, uint64_t job);
void zr_array_file_queue_stop(zr_array_file_queue_t *queue);
void zr_array_file_queue_destroy(zr_array_file_queue_t *queue);
