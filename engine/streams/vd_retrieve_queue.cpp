// The retrieve queue: jobs split into one entry per cluster run (a long run into pieces, one per
// worker), workers that gather the pending entries of other jobs on the same cluster and group
// key into one read, and waits that collect a job's outcome.
#include "engine/streams/vd_retrieve_queue.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_read_blocklets.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <algorithm>
#include <cstdlib>

// The braces fill the struct by position, so they must follow its field order. The index starts
// unknown, which makes the sort fall back to the hash key until a read has looked it up.
void vd_retrieve_blocklet_init(vd_retrieve_blocklet_t *r, vd_parsed_blocklet_t *parsed,
                               uint8_t *destination, uint64_t hash_key, uint32_t cluster,
                               uint32_t pattern, uint32_t length) {
    // Cluster 0 marks a pattern blocklet, so two non-zero values contradict each other. Both may
    // be zero: that is a pattern of zero bytes.
    if (cluster != 0 && pattern != 0)
        ZR_ASSERT_FAIL("Blocklet must either be real data or a pattern, but not both.");
    *r = {cluster, pattern, hash_key, VD_RETRIEVE_INDEX_UNKNOWN, destination, length, parsed};
}

// Three-way result as qsort wants it. The cluster is the first key because the run length and the
// splitting in submit need the records of one cluster side by side.
int vd_retrieve_blocklet_compare(const void *left, const void *right) {
    const auto *a = static_cast<const vd_retrieve_blocklet_t *>(left);
    const auto *b = static_cast<const vd_retrieve_blocklet_t *>(right);
    if (a->cluster != b->cluster)
        return a->cluster < b->cluster ? -1 : 1;
    // The left record alone picks the key, so the records of one cluster are expected to be either
    // all looked up or all not.
    if (a->index != VD_RETRIEVE_INDEX_UNKNOWN) {
        if (a->index != b->index)
            return a->index < b->index ? -1 : 1;
        return 0;
    }
    if (a->hash_key != b->hash_key)
        return a->hash_key < b->hash_key ? -1 : 1;
    return 0;
}

void vd_retrieve_blocklet_sort(vd_retrieve_blocklet_t *records, uint32_t count) {
    if (count > 1)
        std::qsort(records, count, sizeof(*records), vd_retrieve_blocklet_compare);
}

// Needs records grouped by cluster, as the sort leaves them. With clusters 5, 5, 5, 9 a start of 0
// gives 3 and a start of 3 gives 1; a start at or past count gives 0.
uint32_t vd_retrieve_blocklet_run_length(const vd_retrieve_blocklet_t *records, uint32_t count,
                                         uint32_t start) {
    uint32_t end = start;
    while (end < count && records[end].cluster == records[start].cluster)
        ++end;
    return end - start;
}

namespace {

// The fewest blocklets of one cluster a job's piece holds.
constexpr uint32_t PIECE_MIN = 16;

void check_entry(const vd_retrieve_queue_entry_t *e, uint32_t strength) {
    if (e == nullptr) {
        ZR_ASSERT_FAIL("Entry is NULL.");
        return;
    }
    if (e->head_guard != VD_RETRIEVE_ENTRY_HEAD)
        ZR_ASSERT_FAIL("Entry mag1.");
    if (e->tail_guard != VD_RETRIEVE_ENTRY_TAIL)
        ZR_ASSERT_FAIL("Entry mag2.");
    if (strength >= ZR_CHECK_NORMAL) {
        // FAILED is the highest of the three states, so one comparison catches every unknown
        // value.
        if (e->state > VD_RETRIEVE_ENTRY_FAILED)
            ZR_ASSERT_FAIL("Unknown entry state.");
        if (e->error != nullptr && e->state != VD_RETRIEVE_ENTRY_FAILED)
            ZR_ASSERT_FAIL("Error set on non-error state.");
    }
}

// Frees an error that is still attached, so whoever takes the error over must clear the field
// first, as the wait does. The blocklets belong to the submitter and are left alone.
void destroy_entry(vd_retrieve_queue_entry_t *e) {
    if (e->error != nullptr)
        zr_errstack_destroy(e->error);
    e->head_guard = VD_RETRIEVE_ENTRY_HEAD_DEAD;
    e->tail_guard = VD_RETRIEVE_ENTRY_TAIL_DEAD;
    delete e;
}

// Failed entries count here too: a job number stays taken until its error has been collected, or a
// new job could inherit an old failure.
bool job_in_use(const vd_retrieve_queue_t *q, uint64_t job) {
    return std::any_of(q->entries->begin(), q->entries->end(),
                       [job](const vd_retrieve_queue_entry_t *e) { return e->job == job; });
}

// A run that was read has its entry removed, so a job is finished once no entry of it is pending
// or being served. A number without entries therefore counts as finished.
bool job_active(const vd_retrieve_queue_t *q, uint64_t job) {
    return std::any_of(q->entries->begin(), q->entries->end(),
                       [job](const vd_retrieve_queue_entry_t *e) {
                           return e->job == job && e->state != VD_RETRIEVE_ENTRY_FAILED;
                       });
}

bool job_pending(const vd_retrieve_queue_t *q, uint64_t job) {
    return q->stop == 0 && job_active(q, job);
}

// Searches by pointer, because the list may have changed while serve had the mutex released and an
// index from before would point elsewhere.
void remove_entry(vd_retrieve_queue_t *q, vd_retrieve_queue_entry_t *e) {
    auto it = std::find(q->entries->begin(), q->entries->end(), e);
    if (it == q->entries->end()) {
        ZR_ASSERT_FAIL("Entry not found.");
        return;
    }
    q->entries->erase(it);
    destroy_entry(e);
}

// Pending entries of a failed job are not worth reading.
void drop_pending_of(vd_retrieve_queue_t *q, uint64_t job) {
    auto &v = *q->entries;
    // The index stays put after an erase, since the next entry slides into its place. Dropped
    // entries leave no error behind; the entry that serve marked as failed carries it for the job.
    for (size_t i = 0; i < v.size();) {
        if (v[i]->job == job && v[i]->state == VD_RETRIEVE_ENTRY_PENDING) {
            destroy_entry(v[i]);
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            --q->pending_count;
        } else {
            ++i;
        }
    }
}

// The default read function. It takes the cluster from the first record, so it needs at least one
// record and all of them from the same cluster; serve gathers them that way.
zr_errstack_t *read_from_session(void *, vd_session_handle_t *session, uint64_t group_key,
                                 vd_cluster_context_t *context, vd_retrieve_blocklet_t *blocklets,
                                 uint32_t count, zr_log_t *log) {
    if (vd_session_handle_get_type(session) != VD_SESSION_HANDLE_TYPE_LOCAL) {
        ZR_ASSERT_FAIL("Expected VD_SESSION_HANDLE_TYPE_LOCAL, didn't get it.");
        return zr_errstack_create(7, "Vollerand feature is not supported.");
    }
    // Entries of several sessions may be merged into one read; the pool and cluster view used are
    // those of the session serve passes, the first entry's.
    vd_transaction_t *t = vd_session_handle_get_transaction(session);
    return vd_retrieve_blocklets_from_cluster(
        vd_transaction_get_vollerand(t), blocklets[0].cluster, group_key, context,
        vd_transaction_get_cluster_view(t), blocklets, count, log);
}

// With the mutex held; gives it up while the cluster is read.
void serve(vd_retrieve_queue_t *q, vd_retrieve_thread_t *worker, size_t at) {
    vd_retrieve_queue_entry_t *first = (*q->entries)[at];
    check_entry(first, ZR_CHECK_NORMAL);
    if (first->state != VD_RETRIEVE_ENTRY_PENDING)
        ZR_ASSERT_FAIL("Entry is not pending.");
    std::vector<vd_retrieve_queue_entry_t *> gathered;
    std::vector<vd_retrieve_blocklet_t> blocklets;
    // Starting at this entry misses nothing: next_entry picks the oldest pending entry of the
    // cluster it settles on, so no earlier one can match.
    for (size_t i = at; i < q->entries->size(); ++i) {
        vd_retrieve_queue_entry_t *e = (*q->entries)[i];
        // The first's own job was split on purpose: its other pieces are left to other workers.
        if (e->state != VD_RETRIEVE_ENTRY_PENDING || e->cluster != first->cluster ||
            e->group_key != first->group_key || (e != first && e->job == first->job))
            continue;
        // Set under the mutex, so no other worker takes the entry. It also keeps the entry alive
        // during the read: drops touch pending entries alone, and a wait does not collect while
        // one of its job's entries is being served.
        e->state = VD_RETRIEVE_ENTRY_SERVING;
        gathered.push_back(e);
        blocklets.insert(blocklets.end(), e->blocklets, e->blocklets + e->count);
    }
    const uint32_t n = static_cast<uint32_t>(gathered.size());
    // Counts entries, not workers: one worker serving three merged entries adds 3 here and takes 3
    // off at the end.
    q->active_count += n;
    if (q->pending_count < n)
        ZR_ASSERT_FAIL("Pending entry count is invalid.");
    q->pending_count -= std::min(q->pending_count, n);

    vd_session_handle_t *session = first->session;
    const uint64_t group_key = first->group_key;
    zr_mutex_unlock(q->mutex);
    zr_errstack_t *error =
        q->read(q->read_data, session, group_key, worker->context, blocklets.data(),
                static_cast<uint32_t>(blocklets.size()), q->log);
    // The read filled copies of the records: the submitters' arrays get the indexes found.
    size_t k = 0;
    // Walks the entries in the order they were gathered, so the read must leave the records in
    // their places. Writing without the mutex works because the submitter may not touch its array
    // before the job is complete, and these entries still count as active.
    for (vd_retrieve_queue_entry_t *e : gathered)
        for (uint32_t i = 0; i < e->count; ++i)
            e->blocklets[i].index = blocklets[k++].index;
    zr_mutex_lock(q->mutex);

    if (error != nullptr) {
        // Each entry owns and frees its error, so every one gets its own copy and the original is
        // destroyed below.
        for (vd_retrieve_queue_entry_t *e : gathered) {
            e->state = VD_RETRIEVE_ENTRY_FAILED;
            e->error = zr_errstack_copy(error);
        }
        // The gathered entries are marked FAILED by now, so dropping pending ones leaves these
        // pointers valid.
        for (vd_retrieve_queue_entry_t *e : gathered)
            drop_pending_of(q, e->job);
        zr_errstack_destroy(error);
    } else {
        for (vd_retrieve_queue_entry_t *e : gathered)
            remove_entry(q, e);
    }
    // Lowered after the entries are settled, because stop_queue takes a zero as the sign that no
    // read is under way.
    q->active_count -= n;
    // Idle workers, waiting callers and stop_queue share this one condition, so all are woken and
    // each tests its own reason again.
    windows_condition_broadcast(q->condition);
}

// Whether another worker reads the cluster now: the pool lends a cluster to one reader at a
// time, so a second reader of it would only wait.
bool cluster_busy(const vd_retrieve_queue_t *q, uint32_t cluster) {
    // Pattern entries carry cluster 0 and have no cluster to compete for, so they are never busy.
    return cluster != 0 &&
           std::any_of(q->entries->begin(), q->entries->end(),
                       [cluster](const vd_retrieve_queue_entry_t *e) {
                           return e->state == VD_RETRIEVE_ENTRY_SERVING && e->cluster == cluster;
                       });
}

// The oldest pending entry of a cluster no other worker reads, else the oldest pending one.
size_t next_entry(const vd_retrieve_queue_t *q) {
    // The list size stands for "nothing to do"; the worker loop tests against it.
    const size_t none = q->entries->size();
    size_t oldest = none;
    if (q->pending_count == 0)
        return none;
    for (size_t i = 0; i < q->entries->size(); ++i) {
        const vd_retrieve_queue_entry_t *e = (*q->entries)[i];
        if (e->state != VD_RETRIEVE_ENTRY_PENDING)
            continue;
        // With pending entries on clusters 4, 4 and 9 while 4 is being read, the third is returned
        // although it is the youngest. If 9 were busy as well, the first would be.
        if (!cluster_busy(q, e->cluster))
            return i;
        if (oldest == none)
            oldest = i;
    }
    return oldest;
}

void worker_loop(void *argument) {
    auto *worker = static_cast<vd_retrieve_thread_t *>(argument);
    vd_retrieve_queue_t *q = worker->queue;
    zr_mutex_lock(q->mutex);
    // The mutex is held through the loop except inside serve's read and the wait. The list is
    // searched afresh after every wake-up, so a wake-up without work does no harm.
    while (q->stop == 0) {
        const size_t at = next_entry(q);
        if (at < q->entries->size())
            serve(q, worker, at);
        else
            windows_condition_wait(q->condition);
    }
    zr_mutex_unlock(q->mutex);
}

// Joins before the context goes, since the running worker reads with it. Stop must be set already
// and the mutex not held, or the join would not end.
void destroy_worker(vd_retrieve_thread_t *w) {
    if (w->thread != nullptr)
        zr_thread_join(w->thread);
    vd_cluster_context_destroy(w->context);
    w->head_guard = VD_RETRIEVE_THREAD_HEAD_DEAD;
    w->tail_guard = VD_RETRIEVE_THREAD_TAIL_DEAD;
    delete w;
}

// Sets stop, fails what is still pending (its waiters get 10017) and lets the workers and the
// waiters leave.
void stop_queue(vd_retrieve_queue_t *q) {
    zr_mutex_lock(q->mutex);
    q->stop = 1;
    for (vd_retrieve_queue_entry_t *e : *q->entries)
        if (e->state == VD_RETRIEVE_ENTRY_PENDING) {
            e->state = VD_RETRIEVE_ENTRY_FAILED;
            e->error = zr_errstack_create(10017, "Hard terminating, operation cancelled.");
            zr_errstack_add(e->error, "The retrieve queue stopped before this read was served.");
        }
    q->pending_count = 0;
    windows_condition_broadcast(q->condition);
    // Reads under way are left to finish, and callers inside a wait must get out before the mutex
    // and condition are destroyed. The timed wait wakes everyone again in each round.
    while (q->active_count != 0 || q->waiters != 0) {
        windows_condition_timed_wait(q->condition, 100);
        windows_condition_broadcast(q->condition);
    }
    // Released before the joins: each worker needs the mutex to see stop and leave its loop.
    zr_mutex_unlock(q->mutex);
    for (vd_retrieve_thread_t *w : *q->threads)
        destroy_worker(w);
    q->threads->clear();
}

// Copes with a queue whose mutex or condition was never created. Workers must be gone by now; the
// entries still here are those whose errors nobody collected.
void free_queue(vd_retrieve_queue_t *q) {
    if (q->condition != nullptr)
        windows_condition_destroy(q->condition);
    if (q->mutex != nullptr)
        zr_mutex_destroy(q->mutex);
    for (vd_retrieve_queue_entry_t *e : *q->entries)
        destroy_entry(e);
    delete q->entries;
    delete q->threads;
    q->tail_guard = VD_RETRIEVE_QUEUE_TAIL_DEAD;
    delete q;
}

} // namespace

void vd_retrieve_queue_check(const vd_retrieve_queue_t *q, uint32_t) {
    if (q == nullptr) {
        ZR_ASSERT_FAIL("Retrieve queue is NULL.");
        return;
    }
    if (q->head_guard != VD_RETRIEVE_QUEUE_HEAD)
        ZR_ASSERT_FAIL("Retrieve queue MAG1.");
    if (q->tail_guard != VD_RETRIEVE_QUEUE_TAIL)
        ZR_ASSERT_FAIL("Retrieve queue MAG2.");
}

zr_errstack_t *vd_retrieve_queue_create(const vd_settings_t *settings, vd_states_t *states,
                                        zr_log_t *log, vd_retrieve_queue_t **out) {
    *out = nullptr;
    auto *q = new vd_retrieve_queue_t{};
    q->head_guard = VD_RETRIEVE_QUEUE_HEAD;
    q->tail_guard = VD_RETRIEVE_QUEUE_TAIL;
    q->log = log;
    // Both lists exist before the first step that can fail, because free_queue walks the entries.
    q->entries = new std::vector<vd_retrieve_queue_entry_t *>();
    q->threads = new std::vector<vd_retrieve_thread_t *>();
    // Numbering starts at 1, as the wait refuses job 0.
    q->next_job = 1;
    q->read = read_from_session;
    zr_errstack_t *error = vd_wrapper_create_mutex(log, &q->mutex, 18, "retrieve queue mutex");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, q->mutex, &q->condition);
    if (error != nullptr) {
        free_queue(q);
        return error;
    }
    const int64_t wanted = vd_settings_get(settings, VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT);
    // A setting of 0 still gives one worker, and 1000 gives 256.
    const uint32_t workers = static_cast<uint32_t>(std::clamp<int64_t>(wanted, 1, 256));
    for (uint32_t i = 0; error == nullptr && i < workers; ++i) {
        auto *w = new vd_retrieve_thread_t{VD_RETRIEVE_THREAD_HEAD, nullptr,
                                           vd_cluster_context_create(settings, states), q,
                                           VD_RETRIEVE_THREAD_TAIL};
        error = vd_wrapper_create_thread(log, worker_loop, w, "retrieve_queue", &w->thread);
        if (error != nullptr) {
            // Without a thread there is nothing to join; the null pointer makes destroy_worker
            // free just the context and the record.
            w->thread = nullptr;
            destroy_worker(w);
        } else {
            q->threads->push_back(w);
        }
    }
    if (error != nullptr) {
        stop_queue(q);
        free_queue(q);
        return error;
    }
    *out = q;
    return nullptr;
}

void vd_retrieve_queue_set_read(vd_retrieve_queue_t *q, vd_retrieve_queue_read_t read, void *data) {
    vd_retrieve_queue_check(q, ZR_CHECK_NORMAL);
    zr_mutex_lock(q->mutex);
    q->read = read != nullptr ? read : read_from_session;
    q->read_data = read != nullptr ? data : nullptr;
    zr_mutex_unlock(q->mutex);
}

uint64_t vd_retrieve_queue_submit(vd_retrieve_queue_t *q, vd_session_handle_t *session,
                                  uint64_t group_key, vd_retrieve_blocklet_t *blocklets,
                                  uint32_t count) {
    vd_retrieve_queue_check(q, ZR_CHECK_NORMAL);
    vd_retrieve_blocklet_sort(blocklets, count);
    zr_mutex_lock(q->mutex);
    uint64_t job = q->next_job;
    // Skips 0 when the counter wraps, and numbers that still have entries in the list.
    while (job == 0 || job_in_use(q, job))
        ++job;
    q->next_job = job + 1;
    const uint32_t workers = std::max<uint32_t>(static_cast<uint32_t>(q->threads->size()), 1);
    for (uint32_t at = 0; at < count;) {
        const uint32_t run = vd_retrieve_blocklet_run_length(blocklets, count, at);
        // A long run of one cluster is cut into pieces for the workers to read side by side
        // (reading, checking and decompressing the blocklets is what takes the time); a piece
        // stays long enough that checking the cluster out again costs little beside it.
        const uint32_t cluster = blocklets[at].cluster;
        // A run of 40 with 4 workers gives 40 / 16 = 2 pieces; a run of 100 would give 6 and is
        // held to 4. Pattern runs stay whole.
        uint32_t pieces = cluster == 0 ? 1 : std::clamp<uint32_t>(run / PIECE_MIN, 1, workers);
        for (uint32_t done = 0; done < run; --pieces) {
            // Rounds up over the pieces left, so sizes differ by at most one. A run of 50 in 3
            // pieces gives 17, 17 and 16, and the last piece takes exactly what remains.
            const uint32_t n = (run - done + pieces - 1) / pieces;
            auto *e = new vd_retrieve_queue_entry_t{VD_RETRIEVE_ENTRY_HEAD,
                                                    group_key,
                                                    session,
                                                    job,
                                                    cluster,
                                                    VD_RETRIEVE_ENTRY_PENDING,
                                                    blocklets + at + done,
                                                    n,
                                                    nullptr,
                                                    VD_RETRIEVE_ENTRY_TAIL};
            // On a stopped queue the entry is born failed, so the wait returns its error instead
            // of sleeping for a worker that will not come.
            if (q->stop != 0) {
                e->state = VD_RETRIEVE_ENTRY_FAILED;
                e->error = zr_errstack_create(10017, "Hard terminating, operation cancelled.");
            } else {
                ++q->pending_count;
            }
            q->entries->push_back(e);
            done += n;
        }
        at += run;
    }
    windows_condition_broadcast(q->condition);
    zr_mutex_unlock(q->mutex);
    return job;
}

// Gives 0 for a failed job as well as a finished one, and collects nothing: the error stays queued
// until the wait.
int vd_retrieve_queue_is_pending(vd_retrieve_queue_t *q, uint64_t job) {
    vd_retrieve_queue_check(q, ZR_CHECK_NORMAL);
    zr_mutex_lock(q->mutex);
    const bool pending = job_pending(q, job);
    zr_mutex_unlock(q->mutex);
    return pending ? 1 : 0;
}

zr_errstack_t *vd_retrieve_queue_wait(vd_retrieve_queue_t *q, uint64_t job) {
    vd_retrieve_queue_check(q, ZR_CHECK_NORMAL);
    if (job == 0) {
        ZR_ASSERT_FAIL("Invalid job number.");
        return zr_errstack_create(8, "Invalid job number.");
    }
    zr_mutex_lock(q->mutex);
    // Counted under the mutex before any sleep, so that stop_queue cannot free the queue under
    // this thread.
    ++q->waiters;
    // A stopping queue has failed every pending run; a run being served ends either way.
    while (job_active(q, job))
        windows_condition_wait(q->condition);
    zr_errstack_t *result = nullptr;
    auto &v = *q->entries;
    for (size_t i = 0; i < v.size();) {
        vd_retrieve_queue_entry_t *e = v[i];
        if (e->job != job) {
            ++i;
            continue;
        }
        if (e->state != VD_RETRIEVE_ENTRY_FAILED)
            ZR_ASSERT_FAIL("Job is still active.");
        // The first error in list order is kept. The entry's pointer is cleared next, or
        // destroy_entry would free an error that has been handed on.
        result = zr_errstack_keep_first(result, e->error);
        e->error = nullptr;
        destroy_entry(e);
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    }
    --q->waiters;
    // Lets stop_queue notice that a waiter has left.
    windows_condition_broadcast(q->condition);
    zr_mutex_unlock(q->mutex);
    return result;
}

void vd_retrieve_queue_destroy(vd_retrieve_queue_t *q) {
    if (q == nullptr)
        return;
    vd_retrieve_queue_check(q, ZR_CHECK_NORMAL);
    stop_queue(q);
    q->head_guard = VD_RETRIEVE_QUEUE_HEAD_DEAD;
    free_queue(q);
}
