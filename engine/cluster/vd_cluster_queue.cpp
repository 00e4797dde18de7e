// The cluster I/O queue: entries, conflicts, workers, merges and waits.
#include "engine/cluster/vd_cluster_queue.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

// Carries out body and header writes, truncates, shrinks and temporary-body deletions on worker
// threads, while reads run on the calling thread. An entry joins the list once wait_room finds
// space and no older conflicting entry; workers pick it with take and run it with perform, which
// removes it or leaves it in error. A call may instead use or change a queued write: activate
// claims the entry, and make_pending hands it back. The list, entry states and entry counts change
// under q->mutex and must agree. The progress condition wakes waiting callers, and work wakes
// workers.
constexpr uint32_t HEAD = 0xDA27D539;
constexpr uint32_t TAIL = 0xEE4AFBFA;
// The dead values replace the guards before a queue or an entry is freed, so that a later check
// through a stale pointer fails while the memory is not reused.
constexpr uint32_t HEAD_DEAD = 0x25D82AC6;
constexpr uint32_t TAIL_DEAD = 0x11B50405;
constexpr uint32_t ENTRY_HEAD = 0xDFE6C924;
constexpr uint32_t ENTRY_TAIL = 0xEF3C9212;
constexpr uint32_t ENTRY_HEAD_DEAD = 0x201936DB;
constexpr uint32_t ENTRY_TAIL_DEAD = 0x10C36DED;
constexpr int32_t RANK = 22;
// Fills the part of a range read that lies beyond the end of a queued body.
constexpr uint8_t FILL = 0xFE;

using entry_t = vd_cluster_queue_entry_t;

// Steps back from the link member to the entry around it. The list head q->entries is a bare link
// inside the queue, so loops must stop at it before calling this.
entry_t *entry_of(zr_link_t *link) {
    return reinterpret_cast<entry_t *>(reinterpret_cast<char *>(link) - offsetof(entry_t, link));
}

// These types carry no data to write, so wait_room lets them in whatever the number of queued
// bytes.
bool is_read(uint32_t type) {
    return type == VD_CLUSTER_QUEUE_BODY_READ || type == VD_CLUSTER_QUEUE_HEADER_READ ||
           type == VD_CLUSTER_QUEUE_BODY_RANDOM;
}

// Shrinks and temporary deletions are left out, so a header write, a body read or wait_bodies does
// not wait for them.
bool is_body_change(uint32_t type) {
    return type == VD_CLUSTER_QUEUE_BODY_WRITE || type == VD_CLUSTER_QUEUE_BODY_TRUNCATE;
}

// Whether a new entry of one type waits for an older entry of the other on the same cluster.
// A header write waits for the body write or truncate before it, so that no header reaches the
// log ahead of the body it describes.
bool conflicts(uint32_t young, uint32_t old) {
    switch (young) {
    case VD_CLUSTER_QUEUE_BODY_READ:
    case VD_CLUSTER_QUEUE_BODY_RANDOM:
    case VD_CLUSTER_QUEUE_HEADER_WRITE:
        // An older read does not hold up another read, so several callers can read one body at a
        // time.
        return is_body_change(old);
    case VD_CLUSTER_QUEUE_HEADER_READ:
        return old == VD_CLUSTER_QUEUE_HEADER_WRITE;
    case VD_CLUSTER_QUEUE_BODY_WRITE:
    case VD_CLUSTER_QUEUE_BODY_TRUNCATE:
        // A new body write or truncate also waits for older body reads, so the file does not
        // change under a read in progress. Header entries do not touch the body and are ignored.
        return old != VD_CLUSTER_QUEUE_HEADER_WRITE && old != VD_CLUSTER_QUEUE_HEADER_READ;
    case VD_CLUSTER_QUEUE_BODY_SHRINK:
    case VD_CLUSTER_QUEUE_TEMP_DELETE:
        // Reads are absent here: a shrink or temporary deletion may be queued while a body read is
        // still in the list.
        return is_body_change(old) || old == VD_CLUSTER_QUEUE_BODY_SHRINK ||
               old == VD_CLUSTER_QUEUE_TEMP_DELETE;
    default:
        ZR_ASSERT_FAIL("Bad entry type %" PRIu32 ".", young);
        return false;
    }
}

bool holds(const entry_t *e, uint32_t number) {
    if (number < e->first || number > e->last)
        return false;
    // Other types cover one number, so the range test settles it. A merged header write covers a
    // range with gaps: with headers for 7 and 12 its range is 7 to 12, and 9 is ruled out only by
    // the scan of its items.
    if (e->type != VD_CLUSTER_QUEUE_HEADER_WRITE)
        return true;
    for (uint32_t i = 0; i < e->count; ++i)
        if (e->items[i].cluster == number)
            return true;
    return false;
}

// Searches from the oldest entry, as append adds at the tail. The mutex must be held for the
// search and for as long as the result is used, unless the entry has been made active.
template <typename F> entry_t *find(vd_cluster_queue_t *q, F &&match) {
    for (zr_link_t *l = q->entries.next; l != &q->entries; l = l->next)
        if (match(entry_of(l)))
            return entry_of(l);
    return nullptr;
}

// The newest match.
template <typename F> entry_t *find_last(vd_cluster_queue_t *q, F &&match) {
    for (zr_link_t *l = q->entries.previous; l != &q->entries; l = l->previous)
        if (match(entry_of(l)))
            return entry_of(l);
    return nullptr;
}

entry_t *entry_create(uint32_t type, uint32_t state, uint32_t number) {
    auto *e = static_cast<entry_t *>(zr_mem_alloc(sizeof(entry_t)));
    memset(static_cast<void *>(e), 0, sizeof *e);
    zr_link_initialise(&e->link);
    e->head_guard = ENTRY_HEAD;
    e->tail_guard = ENTRY_TAIL;
    e->type = type;
    e->state = state;
    // A new entry covers one number. Only a header write grows beyond that, when
    // vd_cluster_queue_write_header merges into it.
    e->first = e->last = number;
    e->count = 1;
    return e;
}

// Frees the entry; its body or item buffers too unless a merge handed them on.
void entry_free(vd_cluster_queue_t *q, entry_t *e, bool with_data) {
    vd_cluster_queue_entry_check(e);
    if (with_data) {
        if (e->body != nullptr)
            vd_cluster_body_destroy(e->body);
        // An item whose serialised header was handed to another entry has a null pointer and is
        // skipped. The item array itself belongs to this entry and is freed either way.
        if (e->items != nullptr)
            for (uint32_t i = 0; i < e->count; ++i)
                if (e->items[i].entry != nullptr)
                    q->header_io->free_entry(e->items[i].entry);
    }
    if (e->items != nullptr)
        zr_mem_free(e->items);
    if (e->error != nullptr)
        zr_errstack_destroy(e->error);
    e->head_guard = ENTRY_HEAD_DEAD;
    e->tail_guard = ENTRY_TAIL_DEAD;
    zr_mem_free(e);
}

// One idle worker per entry that became pending. A signal returns at once, where a broadcast
// would hold the queue mutex until every idle worker had woken, on every entry queued.
void wake_workers(vd_cluster_queue_t *q, uint32_t entries = 1) {
    // With 4 threads, 3 of them busy and 5 new entries, one signal is sent. The busy workers need
    // none, because each looks for pending work again before it sleeps.
    for (uint32_t i = 0; i < entries && q->busy + i < q->thread_count; ++i)
        windows_condition_signal(q->work);
}

void log_retry(vd_cluster_queue_t *q, entry_t *e, const char *reason) {
    zr_log_write_with_errstack(q->log, ZR_LOG_WARNING, e->error, __FILE__, __func__, __LINE__,
                               "Retrying a write entry of type \"%s\" for %" PRIu32
                               " clusters in range [%" PRIu32 ", %" PRIu32 "] due to %s.",
                               vd_cluster_queue_type_name(e->type), e->count, e->first, e->last,
                               reason);
    // The old failure ends with the retry. Clearing the pointer keeps the rule that only an entry
    // in error carries one, and keeps entry_free from destroying it twice.
    zr_errstack_destroy(e->error);
    e->error = nullptr;
}

// Every entry in error (of one cluster, or all when number is 0) goes back to pending.
void retry(vd_cluster_queue_t *q, uint32_t number, const char *reason) {
    uint32_t retried = 0;
    for (zr_link_t *l = q->entries.next; l != &q->entries; l = l->next) {
        entry_t *e = entry_of(l);
        if (e->state != VD_CLUSTER_QUEUE_ERROR || (number != 0 && !holds(e, number)))
            continue;
        // The attempt number stays as it was until a worker or a caller activates the entry again.
        log_retry(q, e, reason);
        e->state = VD_CLUSTER_QUEUE_PENDING;
        ++retried;
    }
    // With number 0 each entry in error was visited, so the tally must equal q->errors. A
    // difference means a state was changed without its count.
    ZR_ASSERT(number != 0 || retried == q->errors, "Unexpected error count.");
    q->errors -= retried;
    q->pending += retried;
    if (retried != 0)
        wake_workers(q, retried);
}

// A foreground call or a worker takes an entry that is pending or in error.
void activate(vd_cluster_queue_t *q, entry_t *e, const char *reason) {
    // Claims the entry for one user. Once it is active, workers and find_body_write pass it over,
    // so its data can be used with the mutex released.
    ZR_ASSERT(e->state != VD_CLUSTER_QUEUE_READING, "Read entry.");
    ZR_ASSERT(e->state != VD_CLUSTER_QUEUE_ACTIVE, "Entry already active.");
    if (e->state == VD_CLUSTER_QUEUE_PENDING) {
        --q->pending;
    } else {
        --q->errors;
        log_retry(q, e, reason);
    }
    e->state = VD_CLUSTER_QUEUE_ACTIVE;
    // Attempts are numbered in one rising sequence. A waiter notes q->attempts on arrival and can
    // later tell a failure of work begun before it came from one begun afterwards.
    e->attempt = ++q->attempts;
    ++q->active;
}

// Gives back an entry claimed by activate. Once the mutex is released a worker may write and free
// it, so the caller must not touch the entry after that.
void make_pending(vd_cluster_queue_t *q, entry_t *e) {
    e->state = VD_CLUSTER_QUEUE_PENDING;
    --q->active;
    ++q->pending;
    // Waiters are woken although nothing was removed: a resize just before may have made the room
    // that wait_room is waiting for.
    windows_condition_broadcast(q->progress);
    wake_workers(q);
}

// Keeps q->queued_bytes equal to the sum of the sizes of the listed entries, so a listed entry
// must change size through here with the mutex held. Going from 262144 to 65536 lowers the total
// by 196608.
void resize(vd_cluster_queue_t *q, entry_t *e, uint32_t size) {
    ZR_ASSERT(q->queued_bytes >= e->size, "Cluster queue size is too small.");
    q->queued_bytes = q->queued_bytes - e->size + size;
    e->size = size;
}

// A not-active body write of the cluster. The search visits the second-oldest to the newest and
// the oldest last.
entry_t *find_body_write(vd_cluster_queue_t *q, uint32_t number) {
    // An entry in error also matches, so newer data can replace a body whose write failed, and
    // that write is then tried again.
    auto mergeable = [number](const entry_t *e) {
        return e->type == VD_CLUSTER_QUEUE_BODY_WRITE && e->state != VD_CLUSTER_QUEUE_ACTIVE &&
               holds(e, number);
    };
    // In an empty list the next link is the head itself, which is not part of any entry.
    if (zr_link_is_empty(&q->entries))
        return nullptr;
    zr_link_t *oldest = q->entries.next;
    for (zr_link_t *l = oldest->next; l != &q->entries; l = l->next)
        if (mergeable(entry_of(l)))
            return entry_of(l);
    return mergeable(entry_of(oldest)) ? entry_of(oldest) : nullptr;
}

// Mutex held: waits until the entry has room and no older entry it conflicts with is queued.
zr_errstack_t *wait_room(vd_cluster_queue_t *q, entry_t *e) {
    bool counted = false;
    // Taken on arrival. With attempts at 7, a failure numbered 6 is older work and earns a retry;
    // the retry gets number 8 or higher, and if that fails too its error is returned.
    const uint64_t since = q->attempts;
    for (;;) {
        // An empty queue admits an entry of any size, or one larger than the limit could never be
        // written. With a limit of 100, an entry of 150 enters an empty queue, and one of 10
        // behind it waits because 160 exceeds 100.
        const bool by_size =
            !is_read(e->type) && q->all != 0 && q->queued_bytes + e->size > q->limit;
        entry_t *conflict = nullptr;
        for (zr_link_t *l = q->entries.next; l != &q->entries; l = l->next) {
            entry_t *old = entry_of(l);
            // Among several conflicts one in error is preferred, since it will not clear by
            // waiting and has to be retried or reported.
            if ((holds(old, e->first) || holds(old, e->last)) && conflicts(e->type, old->type) &&
                (conflict == nullptr || old->state == VD_CLUSTER_QUEUE_ERROR)) {
                conflict = old;
                if (old->state == VD_CLUSTER_QUEUE_ERROR)
                    break;
            }
        }
        if (!by_size && conflict == nullptr)
            return nullptr;
        // A stall is counted once per call, however many times the loop goes round.
        if (!counted) {
            counted = true;
            vd_statistics_add(q->stats, q->log,
                              by_size ? VD_STAT_CLUSTER_QUEUE_FULL_COUNT
                                      : VD_STAT_CLUSTER_QUEUE_CONFLICT_COUNT,
                              1);
            if (q->errors != 0) {
                retry(q, 0, "queue flush");
                // The retry changed entry states, so the conflict found above is out of date and
                // the list is searched again.
                continue;
            }
        }
        if (conflict != nullptr && conflict->state == VD_CLUSTER_QUEUE_ERROR) {
            // One that was under way when this entry came failed: it is tried once more, as
            // what made it fail may have passed since.
            if (conflict->attempt <= since) {
                retry(q, 0, "queue flush");
                continue;
            }
            return zr_errstack_copy(conflict->error);
        }
        // With all entries in error nothing is left that could free space, and waiting would not
        // end.
        if (by_size && q->errors == q->all) {
            entry_t *first =
                find(q, [](const entry_t *x) { return x->state == VD_CLUSTER_QUEUE_ERROR; });
            ZR_ASSERT(first != nullptr, "No error entry found.");
            zr_errstack_t *error = zr_errstack_copy(first->error);
            zr_errstack_add(error, "Cluster queue is full with all entries in error.");
            return error;
        }
        // The mutex is released while waiting, so the list may be quite different afterwards. Both
        // tests start afresh on each round.
        windows_condition_wait(q->progress);
    }
}

// The caller must hold the mutex and have settled room and conflicts without releasing it since. A
// read entry is counted in q->all but not as pending, so it wakes no worker.
void append(vd_cluster_queue_t *q, entry_t *e) {
    e->queued = zr_time_milliseconds();
    zr_link_insert_before(&q->entries, &e->link);
    ++q->all;
    q->queued_bytes += e->size;
    if (e->state == VD_CLUSTER_QUEUE_PENDING) {
        ++q->pending;
        wake_workers(q);
    }
}

// Takes ownership of nothing on failure: the entry is not linked, and the caller still has to free
// it.
zr_errstack_t *add(vd_cluster_queue_t *q, entry_t *e) {
    zr_errstack_t *error = wait_room(q, e);
    if (error == nullptr)
        append(q, e);
    return error;
}

// Unlinks the entry and takes it out of the count that matches its state, but does not free it.
// The state must therefore still be the one it was counted under.
void remove(vd_cluster_queue_t *q, entry_t *e) {
    vd_statistics_add(q->stats, q->log, VD_STAT_CLUSTER_Q_WAIT,
                      static_cast<int64_t>(zr_time_milliseconds() - e->queued));
    zr_link_remove(&e->link);
    zr_link_initialise(&e->link);
    switch (e->state) {
    case VD_CLUSTER_QUEUE_PENDING:
        --q->pending;
        break;
    case VD_CLUSTER_QUEUE_ACTIVE:
        --q->active;
        break;
    case VD_CLUSTER_QUEUE_ERROR:
        --q->errors;
        break;
    // A read entry is in none of the three state counts, only in q->all.
    default:
        break;
    }
    --q->all;
    ZR_ASSERT(q->queued_bytes >= e->size, "Cluster queue size too small.");
    q->queued_bytes -= e->size;
    // Both room and conflicts can clear here, and different callers wait for different things, so
    // all are woken.
    windows_condition_broadcast(q->progress);
}

// Mutex held on entry and exit; released during the I/O.
void perform(vd_cluster_queue_t *q, entry_t *e) {
    // Must come before the mutex is released, so that no other worker takes the entry and no
    // caller merges into it during the I/O.
    activate(q, e, "piggyback");
    if (e->type == VD_CLUSTER_QUEUE_HEADER_WRITE) {
        ZR_ASSERT(q->header_write_active == 0, "Header write active.");
        // Lets take hold back the other header writes until this append is done.
        q->header_write_active = 1;
    }
    ++q->busy;
    zr_mutex_unlock(q->mutex);
    zr_errstack_t *error = nullptr;
    switch (e->type) {
    case VD_CLUSTER_QUEUE_BODY_TRUNCATE:
        error =
            vd_cluster_body_tree_truncate(q->tree, q->log, e->first, e->new_size, e->disk_change);
        if (error == nullptr)
            e->disk_change = 0;
        break;
    case VD_CLUSTER_QUEUE_HEADER_WRITE:
        // A header names its body: the body's name reaches the disk first.
        error = zr_dir_sync_batch_commit(q->new_names);
        if (error == nullptr)
            error = q->header_io->append(q->header_log, q->log, e->items, e->count);
        break;
    case VD_CLUSTER_QUEUE_BODY_WRITE: {
        // The batch is attached just for this write and the previous one is put back afterwards.
        // Names gathered here are committed before a later header append, or when the queue is
        // destroyed.
        zr_dir_sync_batch_t *before = zr_dir_sync_batch_attach(q->new_names);
        error = vd_cluster_body_tree_write(q->tree, q->log, e->first, e->body, e->temporary != 0,
                                           &e->disk_change);
        zr_dir_sync_batch_attach(before);
        break;
    }
    case VD_CLUSTER_QUEUE_BODY_SHRINK:
        error = vd_cluster_body_tree_shrink(q->tree, q->log, e->first);
        break;
    case VD_CLUSTER_QUEUE_TEMP_DELETE:
        error = vd_cluster_body_tree_delete_temp(q->tree, q->log, e->first);
        break;
    default:
        ZR_ASSERT_FAIL("Unexpected entry type.");
        break;
    }
    zr_mutex_lock(q->mutex);
    --q->busy;
    if (e->type == VD_CLUSTER_QUEUE_HEADER_WRITE)
        q->header_write_active = 0;
    if (error != nullptr) {
        // A failed entry stays in the list with its data, so it can be retried, read from or
        // replaced, and it still counts towards the queued bytes. It goes back to pending through
        // retry, or is claimed by activate.
        e->state = VD_CLUSTER_QUEUE_ERROR;
        e->error = error;
        --q->active;
        ++q->errors;
        windows_condition_broadcast(q->progress);
        return;
    }
    // Both values are copied now because entry_free releases the entry before they are used.
    const bool shrink = e->type == VD_CLUSTER_QUEUE_BODY_WRITE && e->shrink_after != 0;
    const uint32_t number = e->first;
    remove(q, e);
    entry_free(q, e, true);
    // Added straight away: the write just removed was the cluster's only body entry, and a
    // size-0 entry takes no room, so a worker never waits here.
    if (shrink)
        append(q, entry_create(VD_CLUSTER_QUEUE_BODY_SHRINK, VD_CLUSTER_QUEUE_PENDING, number));
}

entry_t *take(vd_cluster_queue_t *q) {
    // Header writes reach the log in the order they were queued, so that a cluster's last logged
    // header is its newest: one held by a piggyback read holds back those queued after it.
    if (q->header_write_active == 0) {
        for (zr_link_t *l = q->entries.next; l != &q->entries; l = l->next) {
            entry_t *e = entry_of(l);
            if (e->type != VD_CLUSTER_QUEUE_HEADER_WRITE)
                continue;
            // A piggyback read makes a header write active without setting header_write_active, so
            // the state has to be tested as well.
            if (e->state == VD_CLUSTER_QUEUE_ACTIVE)
                break;
            if (e->state == VD_CLUSTER_QUEUE_PENDING)
                return e;
        }
    }
    // The oldest pending entry of another type will do, as wait_room has already kept conflicting
    // entries from being queued together.
    return find(q, [](const entry_t *x) {
        return x->state == VD_CLUSTER_QUEUE_PENDING && x->type != VD_CLUSTER_QUEUE_HEADER_WRITE;
    });
}

void worker(void *argument) {
    auto *q = static_cast<vd_cluster_queue_t *>(argument);
    zr_mutex_lock(q->mutex);
    while (q->stop == 0) {
        entry_t *e = q->pending != 0 ? take(q) : nullptr;
        // This can happen with pending entries in the queue, when they are header writes that are
        // being held back. The wait is entered with the mutex held since the search, so a signal
        // cannot slip in between.
        if (e == nullptr) {
            windows_condition_wait(q->work);
            continue;
        }
        perform(q, e);
    }
    zr_mutex_unlock(q->mutex);
}

void stop_threads(vd_cluster_queue_t *q) {
    // Creation failed before any thread was made, and the mutex or conditions used below may not
    // exist.
    if (q->threads == nullptr)
        return;
    zr_mutex_lock(q->mutex);
    // Lets the workers drain what is pending before they are told to stop. Entries in error are
    // not waited for, and if no thread was started nothing would drain the queue.
    while (q->started != 0 && q->pending + q->active != 0)
        windows_condition_wait(q->progress);
    q->stop = 1;
    windows_condition_broadcast(q->work);
    zr_mutex_unlock(q->mutex);
    // Joined with the mutex released, since each worker needs it to leave its wait and see the
    // stop flag. Only the first q->started slots hold threads.
    for (uint32_t i = 0; i < q->started; ++i)
        zr_thread_join(q->threads[i]);
    q->started = 0;
}

// Accepts a queue that was only partly made, as members not yet created are null. The threads must
// have been joined and the list emptied before.
void release_record(vd_cluster_queue_t *q) {
    if (q->threads != nullptr)
        zr_mem_free(q->threads);
    if (q->progress != nullptr)
        windows_condition_destroy(q->progress);
    if (q->work != nullptr)
        windows_condition_destroy(q->work);
    if (q->mutex != nullptr)
        zr_mutex_destroy(q->mutex);
    zr_dir_sync_batch_destroy(q->new_names);
    q->head_guard = HEAD_DEAD;
    q->tail_guard = TAIL_DEAD;
    zr_mem_free(q);
}

// The cluster's new body length becomes the stored one; the difference is what the disk gains.
int64_t take_disk_change(vd_cluster_t *cluster) {
    // The lengths are widened so that a shrinking body gives a negative change: a body length of
    // 65536 with 262144 stored gives -196608, and 65536 becomes the stored length.
    const int64_t change = int64_t(vd_cluster_get_body_length(cluster)) -
                           int64_t(vd_cluster_get_stored_body_length(cluster));
    vd_cluster_set_stored_body_length(cluster, vd_cluster_get_body_length(cluster));
    return change;
}

// Undoes take_disk_change when the entry could not be queued. With a length of 65536 and a change
// of -196608 the stored length is 262144 again, so a later attempt computes the same difference.
void give_back_disk_change(vd_cluster_t *cluster, int64_t change) {
    vd_cluster_set_stored_body_length(
        cluster, static_cast<uint32_t>(int64_t(vd_cluster_get_body_length(cluster)) - change));
}

} // namespace

void vd_cluster_queue_check(const vd_cluster_queue_t *queue, uint32_t) {
    ZR_ASSERT(queue != nullptr, "Cluster queue is NULL.");
    if (queue == nullptr)
        return;
    ZR_ASSERT(queue->head_guard == HEAD, "Mag1.");
    ZR_ASSERT(queue->tail_guard == TAIL, "Mag2.");
}

void vd_cluster_queue_entry_check(const vd_cluster_queue_entry_t *entry) {
    ZR_ASSERT(entry != nullptr, "Entry is NULL.");
    if (entry == nullptr)
        return;
    ZR_ASSERT(entry->head_guard == ENTRY_HEAD, "Mag1.");
    ZR_ASSERT(entry->tail_guard == ENTRY_TAIL, "Mag2.");
}

const char *vd_cluster_queue_type_name(uint32_t type) {
    static const char *const names[] = {
        "body read",    "header read", "body random",       "body truncate",
        "header write", "body write",  "body shrink alloc", "temp body delete",
    };
    // The names are indexed by type value, so a new type needs its name at the matching place and
    // both bounds raised.
    ZR_ASSERT(type < 8, "Bad entry type %" PRIu32 ".", type);
    return type < 8 ? names[type] : "unknown";
}

zr_errstack_t *vd_cluster_queue_create(vd_cluster_queue_t **out, zr_log_t *log,
                                       vd_cluster_body_tree_t *tree,
                                       vd_cluster_header_log_t *header_log,
                                       const vd_cluster_queue_header_io_t *header_io,
                                       vd_statistics_t *stats, const vd_settings_t *settings,
                                       vd_states_t *states) {
    *out = nullptr;
    auto *q = static_cast<vd_cluster_queue_t *>(zr_mem_alloc(sizeof(vd_cluster_queue_t)));
    memset(static_cast<void *>(q), 0, sizeof *q);
    q->head_guard = HEAD;
    q->tail_guard = TAIL;
    q->tree = tree;
    q->header_log = header_log;
    q->header_io = header_io;
    q->log = log;
    q->stats = stats;
    q->new_names = zr_dir_sync_batch_create();
    zr_link_initialise(&q->entries);
    // Without a worker nothing queued would ever be written.
    q->thread_count = static_cast<uint32_t>(std::clamp<int64_t>(
        vd_settings_get(settings, VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT), 1, 256));
    q->limit = static_cast<uint64_t>(
        std::max<int64_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_QUEUE_SIZE), 0));
    // Kept at 1 or more because vd_cluster_queue_write_body divides by it to check the body's
    // size.
    q->transfer_size = static_cast<uint32_t>(
        std::max<int64_t>(vd_settings_get(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE), 1));
    // Each queued header is charged at this size, so headers count towards the same byte limit as
    // bodies.
    q->entry_size = vd_cluster_header_log_entry_size(settings, states);
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &q->mutex, RANK, "%s", "cluster queue mutex");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, q->mutex, &q->progress);
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, q->mutex, &q->work);
    if (error == nullptr) {
        q->threads =
            static_cast<zr_thread_t **>(zr_mem_alloc(sizeof(zr_thread_t *) * q->thread_count));
        // Stops at the first failure, so the threads that did start fill the front of the array
        // and q->started tells stop_threads how many to join.
        for (uint32_t i = 0; i < q->thread_count && error == nullptr; ++i) {
            error = vd_wrapper_create_thread(log, worker, q, "clu_queue_bg", &q->threads[i]);
            if (error == nullptr)
                ++q->started;
        }
    }
    if (error != nullptr) {
        stop_threads(q);
        release_record(q);
        return error;
    }
    *out = q;
    return nullptr;
}

zr_errstack_t *vd_cluster_queue_destroy(vd_cluster_queue_t *q) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    // Pending writes are finished here first, so the entries left for the loop below are those
    // whose last attempt failed.
    stop_threads(q);
    zr_errstack_t *first = nullptr;
    while (!zr_link_is_empty(&q->entries)) {
        entry_t *e = entry_of(q->entries.next);
        ZR_ASSERT(e->state != VD_CLUSTER_QUEUE_ACTIVE, "Active entry found!");
        if (e->state == VD_CLUSTER_QUEUE_ERROR) {
            // The data of a failed write is lost with the entry: say which.
            zr_log_write_with_errstack(q->log, ZR_LOG_ERROR, e->error, __FILE__, __func__, __LINE__,
                                       "Discarding a failed write entry of type \"%s\" for %" PRIu32
                                       " clusters in range [%" PRIu32 ", %" PRIu32 "].",
                                       vd_cluster_queue_type_name(e->type), e->count, e->first,
                                       e->last);
            if (first == nullptr) {
                // The first failure moves to the caller, and clearing the entry's pointer keeps
                // entry_free from destroying it. Later failures are logged and freed with their
                // entries.
                first = e->error;
                e->error = nullptr;
            }
        }
        remove(q, e);
        entry_free(q, e, true);
    }
    ZR_ASSERT(q->queued_bytes == 0, "Cluster queue size not zero.");
    ZR_ASSERT(q->all == 0, "Queue is not empty.");
    // Names of bodies whose headers never followed.
    first = zr_errstack_keep_first(first, zr_dir_sync_batch_commit(q->new_names));
    release_record(q);
    return first;
}

// On success the queue owns the body and frees it after the write. On failure the body stays with
// the caller and the cluster's stored length is put back.
zr_errstack_t *vd_cluster_queue_write_body(vd_cluster_queue_t *q, zr_log_t *log,
                                           vd_cluster_t *cluster, vd_cluster_body_t *body,
                                           bool shrink_after, bool temporary) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    const uint32_t size = vd_cluster_body_get_size(body);
    ZR_ASSERT(size % q->transfer_size == 0, "Cluster body is improperly sized.");
    const uint32_t number = vd_cluster_get_number(cluster);
    entry_t *e = entry_create(VD_CLUSTER_QUEUE_BODY_WRITE, VD_CLUSTER_QUEUE_PENDING, number);
    e->size = size;
    e->body = body;
    e->shrink_after = shrink_after ? 1 : 0;
    e->temporary = temporary ? 1 : 0;
    e->disk_change = take_disk_change(cluster);
    zr_mutex_lock(q->mutex);
    entry_t *m = nullptr;
    // A body that grows past the limit is not merged but goes through add, where it waits for
    // room. A change of zero or less takes no more disk and may merge at once.
    if (e->disk_change <= 0 || q->queued_bytes + uint64_t(e->disk_change) <= q->limit)
        m = find_body_write(q, number);
    if (m != nullptr) {
        // Claims the queued write so that its body can be exchanged with the mutex released. No
        // worker can take or free the entry until make_pending.
        activate(q, m, "piggyback");
        zr_mutex_unlock(q->mutex);
        vd_cluster_body_destroy(m->body);
        m->body = body;
        // The flags add up: if either write asked for a shrink afterwards, or was marked
        // temporary, the merged one is too.
        m->shrink_after |= e->shrink_after;
        m->temporary |= e->temporary;
        // The older body never reached the disk, so the changes are summed. With nothing stored, a
        // body of 100 gives 100, a second of 60 gives -40, and the one write left reports 60.
        m->disk_change += e->disk_change;
        e->body = nullptr;
        entry_free(q, e, false);
        vd_statistics_add2(q->stats, log, VD_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK, 1,
                           VD_STAT_CLUSTER_Q_WRITE_BODY_TOTAL, 1);
        zr_mutex_lock(q->mutex);
        // Done under the mutex because it changes the shared byte total, and before make_pending
        // so that a worker sees the new size.
        resize(q, m, size);
        make_pending(q, m);
        zr_mutex_unlock(q->mutex);
        return nullptr;
    }
    zr_errstack_t *error = add(q, e);
    zr_mutex_unlock(q->mutex);
    vd_statistics_add(q->stats, log, VD_STAT_CLUSTER_Q_WRITE_BODY_TOTAL, 1);
    if (error != nullptr) {
        give_back_disk_change(cluster, e->disk_change);
        // Detaches the caller's body from the entry before the entry is freed.
        e->body = nullptr;
        entry_free(q, e, false);
    }
    return error;
}

zr_errstack_t *vd_cluster_queue_truncate_body(vd_cluster_queue_t *q, vd_cluster_t *cluster) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    const uint32_t number = vd_cluster_get_number(cluster);
    entry_t *e = entry_create(VD_CLUSTER_QUEUE_BODY_TRUNCATE, VD_CLUSTER_QUEUE_PENDING, number);
    e->new_size = vd_cluster_get_body_length(cluster);
    e->disk_change = take_disk_change(cluster);
    zr_mutex_lock(q->mutex);
    // If the body write is still queued, its buffer is cut and no separate truncate entry is
    // needed.
    entry_t *m = find_body_write(q, number);
    // A body the cache still shares is not cut here: the truncate follows its write instead.
    if (m != nullptr && vd_cluster_body_is_shared(m->body))
        m = nullptr;
    if (m == nullptr) {
        zr_errstack_t *error = add(q, e);
        zr_mutex_unlock(q->mutex);
        if (error != nullptr) {
            give_back_disk_change(cluster, e->disk_change);
            entry_free(q, e, false);
            return error;
        }
        vd_statistics_add(q->stats, q->log, VD_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL, 1);
        return nullptr;
    }
    activate(q, m, "piggyback");
    zr_mutex_unlock(q->mutex);
    // m->size can be read without the mutex, since the entry is active and nobody else may change
    // it.
    ZR_ASSERT(e->new_size <= m->size,
              "Attempt to truncate a cluster body to a larger size. New size %" PRIu32
              ", old size %" PRIu32 ".",
              e->new_size, m->size);
    // A queued body of 262144 with a new size of 65536 is written at 65536. The smaller value is
    // taken so that a truncate does not lengthen the body.
    const uint32_t size = std::min(e->new_size, m->size);
    vd_cluster_body_set_size(m->body, size);
    m->disk_change += e->disk_change;
    zr_mutex_lock(q->mutex);
    resize(q, m, size);
    make_pending(q, m);
    zr_mutex_unlock(q->mutex);
    entry_free(q, e, false);
    vd_statistics_add2(q->stats, q->log, VD_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK, 1,
                       VD_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL, 1);
    return nullptr;
}

zr_errstack_t *vd_cluster_queue_write_header(vd_cluster_queue_t *q, vd_cluster_t *cluster) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    const uint32_t number = vd_cluster_get_number(cluster);
    entry_t *e = entry_create(VD_CLUSTER_QUEUE_HEADER_WRITE, VD_CLUSTER_QUEUE_PENDING, number);
    e->size = q->entry_size;
    e->items = static_cast<vd_cluster_header_log_item_t *>(
        zr_mem_alloc(sizeof(vd_cluster_header_log_item_t) * VD_CLUSTER_QUEUE_HEADER_ITEMS));
    // Only the first item needs clearing. The others are assigned whole when a header is merged
    // in, and count keeps loops from reaching them before that.
    memset(e->items, 0, sizeof(vd_cluster_header_log_item_t));
    e->items[0].cluster = number;
    // The header is serialised before the mutex is taken, so workers are not held up. Later
    // changes to the cluster are not part of this entry.
    zr_errstack_t *error =
        q->header_io->make_entry(q->header_log, q->log, cluster, &e->items[0].entry);
    if (error != nullptr) {
        entry_free(q, e, true);
        return error;
    }
    zr_mutex_lock(q->mutex);
    // Called directly and not through add, because the entry may be merged. The mutex stays held
    // from here to the append or merge, so the room and conflict answer still stands.
    error = wait_room(q, e);
    if (error != nullptr) {
        zr_mutex_unlock(q->mutex);
        entry_free(q, e, true);
        return error;
    }
    ZR_ASSERT(e->count == 1, "This function can only merge entries with a single header.");
    // Only into the newest header write: merged into an older one, this header would be logged
    // before one queued after that entry, and the older header would win.
    entry_t *m =
        find_last(q, [](const entry_t *x) { return x->type == VD_CLUSTER_QUEUE_HEADER_WRITE; });
    if (m != nullptr &&
        (m->state == VD_CLUSTER_QUEUE_ACTIVE || m->count >= VD_CLUSTER_QUEUE_HEADER_ITEMS))
        m = nullptr;
    if (m == nullptr) {
        append(q, e);
        zr_mutex_unlock(q->mutex);
        return nullptr;
    }
    // The serialised header now belongs to m. Items are added at the end, so of two headers for
    // one cluster the later one has the higher index, which vd_cluster_queue_read_header relies
    // on.
    m->items[m->count++] = e->items[0];
    // Widens the range that holds tests first: merging 7 into an entry that covers 12 gives 7 to
    // 12.
    m->first = std::min(m->first, number);
    m->last = std::max(m->last, number);
    resize(q, m, m->size + q->entry_size);
    zr_mutex_unlock(q->mutex);
    e->items[0].entry = nullptr;
    entry_free(q, e, false);
    return nullptr;
}

namespace {

// Queues an operation that needs just a cluster number. Its size stays 0, so it adds nothing to
// the queued bytes, but it can still wait for a conflict or for a queue already over its limit.
zr_errstack_t *queue_small(vd_cluster_queue_t *q, uint32_t type, uint32_t number) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    entry_t *e = entry_create(type, VD_CLUSTER_QUEUE_PENDING, number);
    zr_mutex_lock(q->mutex);
    zr_errstack_t *error = add(q, e);
    zr_mutex_unlock(q->mutex);
    if (error != nullptr)
        entry_free(q, e, false);
    return error;
}

// A read entry lives for the call.
entry_t read_entry(uint32_t type, uint32_t number) {
    entry_t e;
    memset(static_cast<void *>(&e), 0, sizeof e);
    zr_link_initialise(&e.link);
    e.head_guard = ENTRY_HEAD;
    e.tail_guard = ENTRY_TAIL;
    e.type = type;
    // This state keeps the entry out of the pending, active and error counts. Workers do not pick
    // it, and flushes do not wait for it.
    e.state = VD_CLUSTER_QUEUE_READING;
    e.first = e.last = number;
    e.count = 1;
    return e;
}

// Mutex held on entry, released on return: the read runs once no write it must follow is
// queued, with its entry in the list meanwhile.
template <typename F>
zr_errstack_t *read_after_writes(vd_cluster_queue_t *q, entry_t *e, F &&read) {
    zr_errstack_t *error = add(q, e);
    zr_mutex_unlock(q->mutex);
    // The entry was never linked, so there is nothing to remove.
    if (error != nullptr)
        return error;
    error = read();
    // The entry must leave the list before the caller returns, since it sits in the caller's stack
    // frame. Its removal wakes body writes that were waiting for this read.
    zr_mutex_lock(q->mutex);
    remove(q, e);
    zr_mutex_unlock(q->mutex);
    return error;
}

} // namespace

zr_errstack_t *vd_cluster_queue_shrink_body(vd_cluster_queue_t *q, uint32_t number) {
    return queue_small(q, VD_CLUSTER_QUEUE_BODY_SHRINK, number);
}

zr_errstack_t *vd_cluster_queue_delete_temp_body(vd_cluster_queue_t *q, uint32_t number) {
    return queue_small(q, VD_CLUSTER_QUEUE_TEMP_DELETE, number);
}

zr_errstack_t *vd_cluster_queue_read_body(vd_cluster_queue_t *q, zr_log_t *log,
                                          vd_cluster_t *cluster, vd_cluster_body_t *body) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    const uint32_t number = vd_cluster_get_number(cluster);
    // A cluster without blocklets may have no body file. That is a success with the body argument
    // left as it was, not a read error.
    if (vd_cluster_get_blocklet_count(cluster) == 0) {
        bool exists = false;
        zr_errstack_t *error =
            vd_cluster_body_tree_body_exists(q->tree, log, number, false, &exists);
        if (error != nullptr || !exists)
            return error;
    }
    entry_t e = read_entry(VD_CLUSTER_QUEUE_BODY_READ, number);
    zr_mutex_lock(q->mutex);
    if (entry_t *m = find_body_write(q, number); m != nullptr) {
        // The mutex stays held throughout this branch, but the claim still matters: it turns an
        // entry in error into one that make_pending can queue again.
        activate(q, m, "piggyback");
        zr_errstack_t *error =
            vd_cluster_body_set(body, log, "DE41A0C7", vd_cluster_body_get_buffer(m->body),
                                vd_cluster_body_get_size(m->body));
        if (error == nullptr)
            vd_statistics_add2(q->stats, log, VD_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK, 1,
                               VD_STAT_CLUSTER_Q_READ_BODY_TOTAL, 1);
        make_pending(q, m);
        zr_mutex_unlock(q->mutex);
        return error;
    }
    return read_after_writes(q, &e, [&] {
        zr_errstack_t *error = vd_cluster_body_tree_read(q->tree, log, number, body);
        vd_statistics_add(q->stats, log, VD_STAT_CLUSTER_Q_READ_BODY_TOTAL, 1);
        return error;
    });
}

zr_errstack_t *vd_cluster_queue_read_range(vd_cluster_queue_t *q, zr_log_t *log, uint32_t number,
                                           uint32_t offset, uint32_t length, void *buffer,
                                           uint32_t *bytes_read) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    *bytes_read = 0;
    entry_t e = read_entry(VD_CLUSTER_QUEUE_BODY_RANDOM, number);
    zr_mutex_lock(q->mutex);
    // The queued body is newer than the file, so it answers the read without waiting for the
    // write.
    if (entry_t *m = find_body_write(q, number); m != nullptr) {
        activate(q, m, "piggyback");
        zr_mutex_unlock(q->mutex);
        // Only what lies inside the queued body is copied; the rest reads as past the end of a
        // body on disk does.
        const uint32_t size = vd_cluster_body_get_size(m->body);
        // With a body of 1000, an offset of 900 and a length of 200, inside is 100 and the other
        // 100 bytes are filled. At offset 1000 or beyond it is 0, and the test also keeps size -
        // offset from wrapping.
        const uint32_t inside =
            offset < size ? static_cast<uint32_t>(std::min<uint64_t>(length, size - offset)) : 0;
        if (inside != 0)
            memcpy(buffer, vd_cluster_body_get_buffer(m->body) + offset, inside);
        if (inside < length)
            memset(static_cast<uint8_t *>(buffer) + inside, FILL, length - inside);
        *bytes_read = inside;
        vd_statistics_add2(q->stats, log, VD_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK, 1,
                           VD_STAT_CLUSTER_Q_READ_RANDOM_TOTAL, 1);
        zr_mutex_lock(q->mutex);
        // Only now may a worker write and free the body, so the copying has to be finished by this
        // point.
        make_pending(q, m);
        zr_mutex_unlock(q->mutex);
        return nullptr;
    }
    return read_after_writes(q, &e, [&] {
        zr_errstack_t *error = vd_cluster_body_tree_read_range(q->tree, log, number, offset, length,
                                                               buffer, bytes_read);
        vd_statistics_add(q->stats, log, VD_STAT_CLUSTER_Q_READ_RANDOM_TOTAL, 1);
        return error;
    });
}

zr_errstack_t *vd_cluster_queue_read_header(vd_cluster_queue_t *q, zr_log_t *log, uint32_t number,
                                            vd_cluster_t **out) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    *out = nullptr;
    entry_t e = read_entry(VD_CLUSTER_QUEUE_HEADER_READ, number);
    zr_mutex_lock(q->mutex);
    // The newest queued header of the cluster, or none while that one is being written: an
    // older entry can still hold a header this one replaced.
    entry_t *m = find_last(q, [number](const entry_t *x) {
        return x->type == VD_CLUSTER_QUEUE_HEADER_WRITE && holds(x, number);
    });
    // Falling through lets the read wait in wait_room until that write has left the queue, after
    // which the header is read from the log.
    if (m != nullptr && m->state == VD_CLUSTER_QUEUE_ACTIVE)
        m = nullptr;
    if (m != nullptr) {
        activate(q, m, "piggyback");
        zr_mutex_unlock(q->mutex);
        const uint8_t *entry = nullptr;
        // Runs from the last item to the first, because a merged entry can hold two headers of one
        // cluster and the later one is the current one.
        for (uint32_t i = m->count; i-- > 0 && entry == nullptr;)
            if (m->items[i].cluster == number)
                entry = m->items[i].entry;
        ZR_ASSERT(entry != nullptr, "Failed to find header.");
        zr_errstack_t *error =
            q->header_io->entry_to_cluster(q->header_log, log, number, entry, out);
        vd_statistics_add2(q->stats, log, VD_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK, 1,
                           VD_STAT_CLUSTER_Q_READ_HEADERS_TOTAL, 1);
        // The item stayed valid while the mutex was released, as an active entry is neither
        // written, merged into nor freed by others.
        zr_mutex_lock(q->mutex);
        make_pending(q, m);
        zr_mutex_unlock(q->mutex);
        return error;
    }
    return read_after_writes(q, &e, [&] {
        zr_errstack_t *error = q->header_io->read_cluster(q->header_log, log, number, out);
        if (error == nullptr)
            vd_statistics_add(q->stats, log, VD_STAT_CLUSTER_Q_READ_HEADERS_TOTAL, 1);
        return error;
    });
}

// Counts pending, active and failed entries, but not reads. The answer holds for the moment of the
// call, as the mutex is released on return.
int vd_cluster_queue_holds(vd_cluster_queue_t *q, uint32_t number) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(q->mutex);
    return find(q,
                [number](const entry_t *x) {
                    return x->state != VD_CLUSTER_QUEUE_READING && holds(x, number);
                }) != nullptr
               ? 1
               : 0;
}

zr_errstack_t *vd_cluster_queue_wait_cluster(vd_cluster_queue_t *q, uint32_t number) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    auto holding = [number](const entry_t *x) {
        return x->state != VD_CLUSTER_QUEUE_READING && holds(x, number);
    };
    auto failed = [number](const entry_t *x) {
        return x->state == VD_CLUSTER_QUEUE_ERROR && holds(x, number);
    };
    zr_mutex_hold hold(q->mutex);
    // Noted before the retry, so the retried attempts get higher numbers and a second failure is
    // reported instead of being retried again.
    const uint64_t since = q->attempts;
    if (find(q, failed) != nullptr)
        retry(q, number, "cluster flush");
    for (;;) {
        // Success means that no entry but reads is left for the cluster. Entries queued by others
        // during the wait are waited for as well.
        if (find(q, holding) == nullptr)
            return nullptr;
        if (entry_t *e = find(q, failed); e != nullptr) {
            // A write that was under way when the flush began failed: what made it fail may
            // have passed since (room again on the disk), so it is tried once more first.
            if (e->attempt <= since) {
                retry(q, number, "cluster flush");
                continue;
            }
            // The failed entry stays in the queue with its own error, so a later flush can try it
            // again.
            return zr_errstack_copy(e->error);
        }
        windows_condition_wait(q->progress);
    }
}

zr_errstack_t *vd_cluster_queue_wait_clusters(vd_cluster_queue_t *q, const zr_array_t *numbers) {
    ZR_ASSERT(zr_array_element_size(numbers) == 4, "Array is not an array of cluster numbers.");
    // Clusters are waited for in array order, and the first failure ends the call with the
    // remaining ones unchecked. An empty array succeeds at once.
    for (uint32_t i = 0; i < zr_array_count(numbers); ++i) {
        zr_errstack_t *error = vd_cluster_queue_wait_cluster(
            q, *static_cast<const uint32_t *>(zr_array_get(numbers, i)));
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

void vd_cluster_queue_wait_bodies(vd_cluster_queue_t *q, const uint32_t *numbers, uint32_t count) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    auto under_way = [&](const entry_t *x) {
        // An entry in error does not count, so returning from this wait does not mean that the
        // bodies were written, just that no write or truncate of them is pending or active.
        if (!is_body_change(x->type) ||
            (x->state != VD_CLUSTER_QUEUE_PENDING && x->state != VD_CLUSTER_QUEUE_ACTIVE))
            return false;
        for (uint32_t i = 0; i < count; ++i)
            if (holds(x, numbers[i]))
                return true;
        return false;
    };
    zr_mutex_hold hold(q->mutex);
    while (find(q, under_way) != nullptr)
        windows_condition_wait(q->progress);
}

zr_errstack_t *vd_cluster_queue_wait_idle(vd_cluster_queue_t *q) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(q->mutex);
    const uint64_t since = q->attempts;
    for (;;) {
        if (q->errors != 0)
            retry(q, 0, "queue flush");
        // Waits for both counts to reach zero, so each entry has either left the queue or failed
        // by the time errors are looked at.
        while (q->pending + q->active != 0)
            windows_condition_wait(q->progress);
        entry_t *e = find(q, [](const entry_t *x) { return x->state == VD_CLUSTER_QUEUE_ERROR; });
        if (e == nullptr)
            return nullptr;
        // As for one cluster: a failure of a write begun before the flush is tried again.
        if (find(q, [since](const entry_t *x) {
                return x->state == VD_CLUSTER_QUEUE_ERROR && x->attempt <= since;
            }) == nullptr)
            return zr_errstack_copy(e->error);
    }
}

// Samples pending plus active entries up to ten times with a sleep in between, and returns 1 if
// the last sample is below the first: 12 falling to 9 gives 1, and 12 staying at 12 gives 0.
// Entries in error are not counted.
int vd_cluster_queue_wait_progress(vd_cluster_queue_t *q) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    uint64_t first = 0, last = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        last = 0;
        // A try-lock is used so that this call does not itself block on a mutex that is held for
        // long.
        if (zr_mutex_try_lock(q->mutex) != 0) {
            last = uint64_t(q->pending) + q->active;
            zr_mutex_unlock(q->mutex);
        }
        if (i == 0)
            first = last;
        if (last == 0)
            break;
        zr_miscsys_sleep(1000);
    }
    return last < first ? 1 : 0;
}

vd_cluster_body_tree_t *vd_cluster_queue_get_body_tree(vd_cluster_queue_t *q) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    return q->tree;
}

vd_cluster_header_log_t *vd_cluster_queue_get_header_log(vd_cluster_queue_t *q) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    return q->header_log;
}

uint64_t vd_cluster_queue_get_queued_bytes(vd_cluster_queue_t *q) {
    vd_cluster_queue_check(q, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(q->mutex);
    // Includes entries being written and entries in error, as the bytes are taken off only when an
    // entry is removed or resized.
    return q->queued_bytes;
}
