// The array file queue: one mutex over the record and its entries, a condition that hands each
// entry to one worker and one that tells waiters their job finished; the array file calls are
// made outside the mutex. A transfer of a buffer over n files is n - 1 entries and one wait, so
// every wake-up counts: a worker is woken once per entry, a waiter once per job.
#include "utility/storage/zr_array_file_queue.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_thread.h"
#include "utility/core/zr_wrapper.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace {

// A moment's pause in a loop that waits for another thread.
void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes the mutex, trying a while before sleeping on it: it is only ever held for a few
// instructions, so a sleep through the kernel costs more than the wait.
void lock_queue(zr_array_file_queue_t *queue) {
    for (int i = 0; i < 256; ++i) {
        if (zr_mutex_try_lock(queue->mutex) != 0)
            return;
        relax();
    }
    zr_mutex_lock(queue->mutex);
}

// The queue's mutex as the standard conditions take it.
class held_mutex {
public:
    explicit held_mutex(zr_array_file_queue_t *queue) : queue_(queue) {}
    void lock() { lock_queue(queue_); }
    void unlock() { zr_mutex_unlock(queue_->mutex); }

private:
    zr_array_file_queue_t *queue_;
};

// How long a worker or a waiter watches for a change before it sleeps: about one transfer of a
// buffer's region, so that the next job of a caller moving buffer after buffer finds the workers
// awake, and short enough to cost little when none comes.
constexpr auto spin_time = std::chrono::microseconds(50);

// Called with the mutex held, which it lets go meanwhile: watches the change count until it
// moves or the deadline passes; true when it moved. A worker says meanwhile that it watches.
bool watch_for_change(zr_array_file_queue_t *queue, std::chrono::steady_clock::time_point deadline,
                      uint32_t worker = UINT32_MAX) {
    uint64_t seen = queue->changes.load(std::memory_order_relaxed);
    if (worker != UINT32_MAX)
        (*queue->watching)[worker] = 1;
    zr_mutex_unlock(queue->mutex);
    bool moved = false;
    for (uint32_t i = 1; !moved; ++i) {
        moved = queue->changes.load(std::memory_order_acquire) != seen;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
    }
    lock_queue(queue);
    if (worker != UINT32_MAX)
        (*queue->watching)[worker] = 0;
    return moved;
}

void note_change(zr_array_file_queue_t *queue) {
    queue->changes.fetch_add(1, std::memory_order_release);
}

// Waits on the condition with the queue's mutex held.
void wait_on(zr_array_file_queue_t *queue, std::condition_variable_any *condition) {
    held_mutex held(queue);
    condition->wait(held);
}

// A wait for finished work, counted so that the workers know whether anyone is listening.
void wait_for_done(zr_array_file_queue_t *queue) {
    ++queue->waiters;
    wait_on(queue, queue->done);
    --queue->waiters;
}

zr_array_file_queue_entry_t *entry_at(const zr_array_file_queue_t *queue, uint32_t i) {
    return *static_cast<zr_array_file_queue_entry_t **>(zr_array_get(queue->entries, i));
}

void remove_entry(zr_array_file_queue_t *queue, zr_array_file_queue_entry_t *entry) {
    uint32_t n = zr_array_count(queue->entries);
    for (uint32_t i = 0; i < n; ++i)
        if (entry_at(queue, i) == entry) {
            zr_array_remove(queue->entries, i);
            zr_mem_free(entry);
            return;
        }
    ZR_ASSERT_FAIL("Entry not in the array.");
}

zr_errstack_t *execute(zr_array_file_queue_entry_t *entry) {
    switch (entry->type) {
    case ZR_ARRAY_FILE_QUEUE_WRITE:
        return zr_array_file_write_partial(entry->file, entry->iostat, entry->block, entry->offset,
                                           entry->buffer, entry->length);
    case ZR_ARRAY_FILE_QUEUE_READ:
        return zr_array_file_read_partial(entry->file, entry->iostat, entry->block, entry->offset,
                                          entry->flag, entry->buffer, entry->length);
    case ZR_ARRAY_FILE_QUEUE_SYNC:
        return zr_array_file_sync(entry->file);
    case ZR_ARRAY_FILE_QUEUE_WRITE_VECTOR:
        return zr_array_file_write_vector(entry->file, entry->iostat, entry->block,
                                          static_cast<const zr_array_file_io_t *>(entry->buffer),
                                          entry->length);
    default:
        ZR_ASSERT_FAIL("Invalid entry type.");
        return nullptr;
    }
}

bool job_active(const zr_array_file_queue_t *queue, uint64_t job) {
    for (uint32_t i = 0, n = zr_array_count(queue->entries); i < n; ++i) {
        const zr_array_file_queue_entry_t *e = entry_at(queue, i);
        if (e->job == job && e->state != ZR_ARRAY_FILE_QUEUE_FAILED)
            return true;
    }
    return false;
}

// Called with the mutex held; runs the entry without it. True when a waiter must be told: the
// entry was its job's last active one, or the last running one (which stop waits for).
bool run_entry(zr_array_file_queue_t *queue, zr_array_file_queue_entry_t *entry) {
    if (entry->state != ZR_ARRAY_FILE_QUEUE_QUEUED)
        ZR_ASSERT_FAIL("Invalid entry state.");
    entry->state = ZR_ARRAY_FILE_QUEUE_RUNNING;
    ++queue->running;
    --queue->queued;
    zr_mutex_unlock(queue->mutex);
    zr_errstack_t *error = execute(entry);
    lock_queue(queue);
    entry->error = error;
    if (error != nullptr)
        entry->state = ZR_ARRAY_FILE_QUEUE_FAILED;
    uint64_t job = entry->job;
    if (error == nullptr)
        remove_entry(queue, entry);
    --queue->running;
    note_change(queue);
    return queue->waiters != 0 && (queue->running == 0 || !job_active(queue, job));
}

// How long an entry meant for a worker that watches for work is left to it: long enough for a
// worker on a processor to see it, short enough that one the system has preempted holds no
// transfer up.
constexpr auto grace_time = std::chrono::microseconds(20);

int64_t clock_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The first queued entry the worker may take: one meant for it, or for a worker that is not
// watching for work (busy or asleep), or one left waiting past the grace. An entry meant for a
// watching worker is otherwise left to it, so that a file's transfers keep to one worker and
// its bytes to that worker's caches.
zr_array_file_queue_entry_t *pick(const zr_array_file_queue_t *queue, uint32_t me,
                                  std::chrono::steady_clock::time_point now) {
    int64_t aged = clock_ns(now - grace_time);
    for (uint32_t i = 0, n = zr_array_count(queue->entries); queue->queued != 0 && i < n; ++i) {
        zr_array_file_queue_entry_t *e = entry_at(queue, i);
        if (e->state != ZR_ARRAY_FILE_QUEUE_QUEUED)
            continue;
        uint32_t meant = e->worker;
        if (meant == me || meant >= queue->watching->size() || (*queue->watching)[meant] == 0 ||
            e->submitted <= aged)
            return e;
    }
    return nullptr;
}

void worker(void *argument) {
    auto *queue = static_cast<zr_array_file_queue_t *>(argument);
    zr_mutex_lock(queue->mutex);
    uint32_t me = queue->started++;
    auto awake_until = std::chrono::steady_clock::now() + spin_time;
    while (queue->stop == 0) {
        auto now = std::chrono::steady_clock::now();
        zr_array_file_queue_entry_t *next = pick(queue, me, now);
        if (next != nullptr) {
            if (run_entry(queue, next)) {
                zr_mutex_unlock(queue->mutex);
                queue->done->notify_all();
                lock_queue(queue);
            }
            awake_until = std::chrono::steady_clock::now() + spin_time;
        } else if (queue->queued != 0) {
            // Entries left to other workers: look again when they are anyone's.
            watch_for_change(queue, now + grace_time, me);
        } else if (now < awake_until) {
            watch_for_change(queue, awake_until, me);
        } else {
            ++queue->idle;
            wait_on(queue, queue->condition);
            --queue->idle;
            awake_until = std::chrono::steady_clock::now() + spin_time;
        }
    }
    zr_mutex_unlock(queue->mutex);
}

zr_errstack_t *start_threads(zr_array_file_queue_t *queue, zr_log_t *log, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        zr_thread_t *thread = nullptr;
        zr_errstack_t *error =
            zr_wrapper_thread_create(nullptr, log, worker, queue, "array_file_queue", &thread);
        if (error != nullptr) {
            zr_array_file_queue_stop(queue);
            return error;
        }
        zr_array_append(queue->threads, &thread);
    }
    return nullptr;
}

} // namespace

void zr_array_file_queue_check(const zr_array_file_queue_t *queue, uint32_t strength) {
    if (queue == nullptr)
        ZR_ASSERT_FAIL("Array file queue is NULL.");
    else if (queue->head_guard != ZR_ARRAY_FILE_QUEUE_HEAD)
        ZR_ASSERT_FAIL("Array file queue MAG1.");
    else if (queue->tail_guard != ZR_ARRAY_FILE_QUEUE_TAIL)
        ZR_ASSERT_FAIL("Array file queue MAG2.");
    else if (strength != ZR_CHECK_GUARDS) {
        zr_array_check(queue->threads, strength);
        zr_array_check(queue->entries, strength);
    }
}

zr_errstack_t *zr_array_file_queue_create(zr_log_t *log, uint32_t threads, const char *name,
                                          zr_array_file_queue_t **out) {
    *out = nullptr;
    if (threads == 0) {
        ZR_ASSERT_FAIL("Thread count is 0.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Thread count is 0.");
    }
    auto *queue = static_cast<zr_array_file_queue_t *>(zr_mem_alloc(sizeof(zr_array_file_queue_t)));
    memset(static_cast<void *>(queue), 0, sizeof *queue);
    queue->head_guard = ZR_ARRAY_FILE_QUEUE_HEAD;
    queue->tail_guard = ZR_ARRAY_FILE_QUEUE_TAIL;
    queue->threads = zr_array_create(sizeof(zr_thread_t *));
    queue->entries = zr_array_create(sizeof(zr_array_file_queue_entry_t *));
    zr_array_set_minimum(queue->entries, threads);
    zr_errstack_t *error = zr_wrapper_mutex_create_format(nullptr, log, &queue->mutex, "%s (%s)",
                                                          "Array File Queue Mutex", name);
    if (error == nullptr) {
        queue->condition = new std::condition_variable_any;
        queue->done = new std::condition_variable_any;
        queue->watching = new std::vector<uint8_t>(threads, 0);
    }
    if (error == nullptr)
        error = start_threads(queue, log, threads);
    if (error != nullptr) {
        zr_array_file_queue_destroy(queue);
        return error;
    }
    zr_array_file_queue_check(queue, ZR_CHECK_FULL);
    *out = queue;
    return nullptr;
}

uint64_t zr_array_file_queue_new_job(zr_array_file_queue_t *queue) {
    zr_array_file_queue_check(queue, ZR_CHECK_GUARDS);
    zr_mutex_lock(queue->mutex);
    uint64_t job = ++queue->last_job;
    zr_mutex_unlock(queue->mutex);
    return job;
}

void zr_array_file_queue_submit(zr_array_file_queue_t *queue, uint64_t job, uint32_t type,
                                zr_array_file_t *file, iostat_t *iostat, uint64_t block,
                                uint32_t offset, uint32_t *flag, void *buffer, uint32_t length) {
    zr_array_file_queue_entry_t entry = {job,    type,    ZR_ARRAY_FILE_QUEUE_QUEUED,
                                         file,   iostat,  buffer,
                                         length, block,   offset,
                                         flag,   nullptr, 0,
                                         0};
    zr_array_file_queue_submit_all(queue, &entry, 1);
}

void zr_array_file_queue_submit_all(zr_array_file_queue_t *queue,
                                    const zr_array_file_queue_entry_t *entries, uint32_t n) {
    if (n == 0)
        return;
    std::vector<zr_array_file_queue_entry_t *> made(n);
    int64_t now = clock_ns(std::chrono::steady_clock::now());
    for (uint32_t i = 0; i < n; ++i) {
        made[i] = static_cast<zr_array_file_queue_entry_t *>(
            zr_mem_alloc(sizeof(zr_array_file_queue_entry_t)));
        *made[i] = entries[i];
        made[i]->state = ZR_ARRAY_FILE_QUEUE_QUEUED;
        made[i]->error = nullptr;
        made[i]->worker = i;
        made[i]->submitted = now;
    }
    lock_queue(queue);
    for (zr_array_file_queue_entry_t *entry : made)
        zr_array_append(queue->entries, &entry);
    queue->queued += n;
    note_change(queue);
    uint32_t asleep = queue->idle;
    zr_mutex_unlock(queue->mutex);
    // One entry, one worker: waking more would only send the others back to sleep.
    if (asleep != 0 && n == 1)
        queue->condition->notify_one();
    else if (asleep != 0)
        queue->condition->notify_all();
}

void zr_array_file_queue_write(zr_array_file_queue_t *queue, uint64_t job, zr_array_file_t *file,
                               iostat_t *iostat, uint64_t block, uint32_t offset,
                               const void *buffer, uint32_t length) {
    zr_array_file_queue_check(queue, ZR_CHECK_GUARDS);
    zr_array_file_queue_submit(queue, job, ZR_ARRAY_FILE_QUEUE_WRITE, file, iostat, block, offset,
                               nullptr, const_cast<void *>(buffer), length);
}

void zr_array_file_queue_read(zr_array_file_queue_t *queue, uint64_t job, zr_array_file_t *file,
                              iostat_t *iostat, uint64_t block, uint32_t offset, uint32_t *flag,
                              void *buffer, uint32_t length) {
    zr_array_file_queue_check(queue, ZR_CHECK_GUARDS);
    zr_array_file_queue_submit(queue, job, ZR_ARRAY_FILE_QUEUE_READ, file, iostat, block, offset,
                               flag, buffer, length);
}

zr_errstack_t *zr_array_file_queue_wait(zr_array_file_queue_t *queue, uint64_t job) {
    zr_array_file_queue_check(queue, ZR_CHECK_GUARDS);
    lock_queue(queue);
    auto awake_until = std::chrono::steady_clock::now() + spin_time;
    while (queue->stop == 0 && job_active(queue, job)) {
        if (std::chrono::steady_clock::now() >= awake_until ||
            !watch_for_change(queue, awake_until)) {
            if (queue->stop == 0 && job_active(queue, job))
                wait_for_done(queue);
        }
    }
    zr_errstack_t *result = nullptr;
    for (uint32_t i = 0; i < zr_array_count(queue->entries);) {
        zr_array_file_queue_entry_t *e = entry_at(queue, i);
        if (e->job != job) {
            ++i;
            continue;
        }
        if (e->state != ZR_ARRAY_FILE_QUEUE_FAILED)
            ZR_ASSERT_FAIL("Job is still active.");
        result = zr_errstack_keep_first(result, e->error);
        zr_array_remove(queue->entries, i);
        zr_mem_free(e);
    }
    zr_mutex_unlock(queue->mutex);
    return result;
}

void zr_array_file_queue_stop(zr_array_file_queue_t *queue) {
    if (queue->mutex == nullptr)
        return;
    zr_mutex_lock(queue->mutex);
    while (queue->running != 0)
        wait_for_done(queue);
    queue->stop = 1;
    note_change(queue);
    zr_mutex_unlock(queue->mutex);
    queue->condition->notify_all();
    queue->done->notify_all();
    for (uint32_t i = 0; i < zr_array_count(queue->threads); ++i)
        zr_thread_join(*static_cast<zr_thread_t **>(zr_array_get(queue->threads, i)));
    zr_array_clear(queue->threads);
}

void zr_array_file_queue_destroy(zr_array_file_queue_t *queue) {
    zr_array_file_queue_check(queue, ZR_CHECK_GUARDS);
    zr_array_file_queue_stop(queue);
    delete queue->condition;
    delete queue->done;
    delete queue->watching;
    if (queue->mutex != nullptr)
        zr_mutex_destroy(queue->mutex);
    // Entries never waited for are freed with the queue (their errors too).
    for (uint32_t i = 0; i < zr_array_count(queue->entries); ++i) {
        zr_array_file_queue_entry_t *e = entry_at(queue, i);
        if (e->error != nullptr)
            zr_errstack_destroy(e->error);
        zr_mem_free(e);
    }
    zr_array_destroy(queue->entries);
    zr_array_destroy(queue->threads);
    queue->head_guard = ZR_ARRAY_FILE_QUEUE_HEAD_DEAD;
    queue->tail_guard = ZR_ARRAY_FILE_QUEUE_TAIL_DEAD;
    zr_mem_free(queue);
}
