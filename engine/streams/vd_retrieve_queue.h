// The retrieve queue of an open pool: readers describe the blocklets they want, submit them as a
// numbered job and wait for it, while a few worker threads read them cluster by cluster, merging
// the pending runs of every job that needs the same cluster into one pass, and sharing a long
// run of one job between them, a free worker taking a cluster no other one reads first.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_thread.h"

#include <cstdint>
#include <vector>

struct vd_cluster_context_t;
struct vd_parsed_blocklet_t;
struct vd_session_handle_t;
struct vd_settings_t;
struct vd_states_t;

inline constexpr uint32_t VD_RETRIEVE_QUEUE_HEAD = 0xA481E7B5;
inline constexpr uint32_t VD_RETRIEVE_QUEUE_HEAD_DEAD = 0x5B7E184A;
inline constexpr uint32_t VD_RETRIEVE_QUEUE_TAIL = 0xF0AED4CB;
inline constexpr uint32_t VD_RETRIEVE_QUEUE_TAIL_DEAD = 0x0F512B34;
inline constexpr uint32_t VD_RETRIEVE_ENTRY_HEAD = 0xFC9F2369;
inline constexpr uint32_t VD_RETRIEVE_ENTRY_HEAD_DEAD = 0x0360DC96;
inline constexpr uint32_t VD_RETRIEVE_ENTRY_TAIL = 0xDE8A4BF8;
inline constexpr uint32_t VD_RETRIEVE_ENTRY_TAIL_DEAD = 0x2175B407;
inline constexpr uint32_t VD_RETRIEVE_THREAD_HEAD = 0xD6516DCE;
inline constexpr uint32_t VD_RETRIEVE_THREAD_HEAD_DEAD = 0x29AE9231;
inline constexpr uint32_t VD_RETRIEVE_THREAD_TAIL = 0xE0B285BA;
inline constexpr uint32_t VD_RETRIEVE_THREAD_TAIL_DEAD = 0x1F4D7A45;

inline constexpr uint32_t VD_RETRIEVE_INDEX_UNKNOWN = 0xFFFFFFFF;
// The group key that has every blocklet delivered as plain data.
inline constexpr uint64_t VD_RETRIEVE_PLAIN = ~0ULL;

// Entry states.
inline constexpr uint32_t VD_RETRIEVE_ENTRY_SERVING = 0;
inline constexpr uint32_t VD_RETRIEVE_ENTRY_PENDING = 1;
inline constexpr uint32_t VD_RETRIEVE_ENTRY_FAILED = 2;

// One blocklet to deliver: where it lives, how long its stored form is, where it goes.
struct vd_retrieve_blocklet_t {
    uint32_t cluster;  // 0 for a pattern blocklet
    uint32_t pattern;  // fill byte in all four bytes; 0 otherwise
    uint64_t hash_key; // first 8 hash bytes, little-endian
    uint32_t index;    // in the cluster; VD_RETRIEVE_INDEX_UNKNOWN until looked up
    uint8_t *destination;
    uint32_t length;
    vd_parsed_blocklet_t *parsed; // completed by the read, or NULL
};

void vd_retrieve_blocklet_init(vd_retrieve_blocklet_t *record, vd_parsed_blocklet_t *parsed,
                               uint8_t *destination, uint64_t hash_key, uint32_t cluster,
                               uint32_t pattern, uint32_t length);
// Cluster, then index where known, else hash key.
int vd_retrieve_blocklet_compare(const void *left, const void *right);
void vd_retrieve_blocklet_sort(vd_retrieve_blocklet_t *records, uint32_t count);
uint32_t vd_retrieve_blocklet_run_length(const vd_retrieve_blocklet_t *records, uint32_t count,
                                         uint32_t start);

struct vd_retrieve_queue_t;

struct vd_retrieve_queue_entry_t {
    uint32_t head_guard;
    uint64_t group_key;
    vd_session_handle_t *session;
    uint64_t job;
    uint32_t cluster;
    uint32_t state;
    vd_retrieve_blocklet_t *blocklets; // the submitter's, not owned
    uint32_t count;
    zr_errstack_t *error;
    uint32_t tail_guard;
};

struct vd_retrieve_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    vd_cluster_context_t *context;
    vd_retrieve_queue_t *queue;
    uint32_t tail_guard;
};

// How a worker reads one gathered run of a cluster; the queue's own is the cluster read of the
// session's pool.
using vd_retrieve_queue_read_t = zr_errstack_t *(*)(void *data, vd_session_handle_t *session,
                                                    uint64_t group_key,
                                                    vd_cluster_context_t *context,
                                                    vd_retrieve_blocklet_t *blocklets,
                                                    uint32_t count, zr_log_t *log);

struct vd_retrieve_queue_t {
    uint32_t head_guard;
    zr_log_t *log;
    zr_mutex_t *mutex;
    windows_condition_t *condition;
    std::vector<vd_retrieve_thread_t *> *threads;
    uint32_t pending_count;
    uint32_t active_count;
    std::vector<vd_retrieve_queue_entry_t *> *entries; // oldest first
    uint64_t next_job;
    uint32_t stop;
    uint32_t waiters; // threads inside a wait; the destroy lets them leave first
    vd_retrieve_queue_read_t read;
    void *read_data;
    uint32_t tail_guard;
};

// Starts RetrieveQueueThreadCount workers, each with a cluster context of the pool's settings.
zr_errstack_t *vd_retrieve_queue_create(const vd_settings_t *settings, vd_states_t *states,
                                        zr_log_t *log, vd_retrieve_queue_t **queue);
// Sorts the array in place; it must stay untouched until the job is complete. An empty array
// gives a job that is complete at once.
uint64_t vd_retrieve_queue_submit(vd_retrieve_queue_t *queue, vd_session_handle_t *session,
                                  uint64_t group_key, vd_retrieve_blocklet_t *blocklets,
                                  uint32_t count);
// The job's first error, or NULL once every run has been read. A job still pending when the
// queue stops fails with code 10017.
zr_errstack_t *vd_retrieve_queue_wait(vd_retrieve_queue_t *queue, uint64_t job);
int vd_retrieve_queue_is_pending(vd_retrieve_queue_t *queue, uint64_t job);
// Replaces how runs are read (NULL: the cluster read); for rigs that count or hold reads.
void vd_retrieve_queue_set_read(vd_retrieve_queue_t *queue, vd_retrieve_queue_read_t read,
                                void *data);
// Stops the workers and frees the queue; NULL does nothing.
void vd_retrieve_queue_destroy(vd_retrieve_queue_t *queue);
void vd_retrieve_queue_check(const vd_retrieve_queue_t *queue, uint32_t strength);
