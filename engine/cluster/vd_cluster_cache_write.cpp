// The cluster cache's write-back: one cluster, a commit's list, the engine flush, dropping clean
// clusters, flushing and emptying at close, resizing and the queue waits.
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_index.h"
#include "engine/cluster/vd_cluster_cache_int.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_queue.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_cache.h"
#include "utility/core/zr_mutex.h"

#include <cinttypes>
#include <cstring>
#include <vector>

using namespace vd_cluster_cache_int;

namespace {

// Short names for the bits of a cluster's modified type; several can be set at once.
constexpr uint8_t HEADER = VD_CLUSTER_MODIFIED_HEADER;
constexpr uint8_t BODY = VD_CLUSTER_MODIFIED_BODY;
constexpr uint8_t SHRINK = VD_CLUSTER_MODIFIED_SHRINK_ALLOCATION;
constexpr uint8_t REWRITTEN = VD_CLUSTER_MODIFIED_BELOW_STORED;

// Cache mutex held on entry and return; released for the queue.
zr_errstack_t *write_body(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster,
                          bool keep_complete) {
    // Read before anything changes: the queue call needs the type as it was, and was_complete
    // decides at the end whether budget has to be returned.
    const uint8_t type = vd_cluster_get_modified_type(cluster);
    const bool was_complete = vd_cluster_is_complete(cluster);
    zr_errstack_t *error = nullptr;
    if (type & BODY) {
        // Finalising changes the body, so one that the queue still shares from an earlier write
        // has to be copied first.
        if ((error = own_body(c, log, cluster)) != nullptr)
            return error;
        vd_cluster_finalise_body(cluster);
        // A cluster that stays complete shares its body with the queue: nobody changes it
        // before its next check-out, which copies it if the queue still holds it.
        const bool copy = keep_complete;
        // Either way the queue gets a reference of its own: a second one to a body the cluster
        // keeps, or the cluster's own, which leaves it incomplete.
        vd_cluster_body_t *body = copy ? vd_cluster_body_share(vd_cluster_get_body(cluster))
                                       : vd_cluster_release_body(cluster);
        zr_mutex_unlock(c->mutex);
        error = vd_cluster_queue_write_body(c->queue, log, cluster, body,
                                            c->preallocator != nullptr, (type & REWRITTEN) != 0);
        zr_mutex_lock(c->mutex);
        if (error != nullptr) {
            // The cluster still has its body, so dropping the extra reference is enough.
            if (copy) {
                vd_cluster_body_destroy(body);
            } else {
                // The body had been taken out of the cluster, and it holds changes that are not on
                // disk. It is put back and marked modified, so that a later write can try again.
                zr_errstack_t *again =
                    vd_cluster_complete(cluster, nullptr, c->stats, body, true, nullptr);
                ZR_ASSERT(again == nullptr, "This can't fail.");
                if (again != nullptr)
                    zr_errstack_destroy(again);
                vd_cluster_set_modified(cluster, BODY);
            }
        }
    } else if (type & SHRINK) {
        // The queue is asked to shrink just when there is a preallocator. In both cases a complete
        // cluster then gives up its body.
        if (c->preallocator != nullptr) {
            zr_mutex_unlock(c->mutex);
            error = vd_cluster_queue_shrink_body(c->queue, vd_cluster_get_number(cluster));
            zr_mutex_lock(c->mutex);
        }
        if (error == nullptr && was_complete)
            vd_cluster_body_destroy(vd_cluster_release_body(cluster));
    } else {
        ZR_ASSERT_FAIL("Cluster body hasn't been modified!");
    }
    // The budget follows the cluster's actual state: a failed write that put the body back, or a
    // cluster kept complete, returns nothing here.
    if (was_complete && !vd_cluster_is_complete(cluster)) {
        give_back(c, c->body_size);
        bodies_remove(c, vd_cluster_get_number(cluster));
    }
    return error;
}

// The body alone, so that the bodies of a list go to the queue together: a header waits in the
// queue for its body, and written cluster by cluster the bodies would go to disk one at a time.
zr_errstack_t *write_body_only(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster) {
    const uint8_t type = vd_cluster_get_modified_type(cluster);
    if (!vd_cluster_is_modified(cluster) || !(type & (BODY | SHRINK)))
        return nullptr;
    zr_errstack_t *error = write_body(c, log, cluster, true);
    if (error == nullptr) {
        // Takes off the bits the body write has dealt with. BODY | HEADER leaves HEADER for the
        // second pass; BODY alone leaves nothing and becomes CLEAN. CLEAN is masked out first so
        // that it does not stand beside another bit. After an error the bits stay as they are.
        const uint8_t left =
            uint8_t(vd_cluster_get_modified_type(cluster) & ~(BODY | SHRINK | REWRITTEN));
        vd_cluster_header_set_modified_type(vd_cluster_get_header(cluster),
                                            (left & ~VD_CLUSTER_MODIFIED_CLEAN) != 0
                                                ? uint8_t(left & ~VD_CLUSTER_MODIFIED_CLEAN)
                                                : VD_CLUSTER_MODIFIED_CLEAN);
    }
    return error;
}

// Writes what is listed, the busy ones after the others; keys are taken without the cache mutex.
// Every body goes to the queue, and is written, before the headers.
zr_errstack_t *write_listed(vd_cluster_cache_t *c, zr_log_t *log,
                            const std::vector<uint32_t> &numbers) {
    zr_errstack_t *error = nullptr;
    // Two full passes over the list, bodies and then headers. An error stops neither pass: the
    // first one is kept and the other clusters are still written.
    for (bool bodies : {true, false}) {
        auto write_one = [&](uint32_t n) {
            zr_mutex_hold hold(c->mutex);
            // The cluster may have left the cache since the list was made, so it is looked up
            // again under the mutex and skipped if gone.
            if (vd_cluster_cache_entry_t *e = peek(c, n); e != nullptr)
                error =
                    zr_errstack_keep_first(error, bodies ? write_body_only(c, log, e->cluster)
                                                         : write_cluster(c, log, e->cluster, true));
        };
        std::vector<uint32_t> busy;
        for (uint32_t n : numbers) {
            // A busy cluster is put off rather than waited for, so that one long check-out does
            // not hold up the rest.
            if (!try_key(c, n)) {
                busy.push_back(n);
                continue;
            }
            write_one(n);
            release_key(c, n);
        }
        for (uint32_t n : busy) {
            // Waits with no other key in hand, since each key is released before the next is
            // taken; two writers therefore cannot block each other through their lists.
            take_key(c, n);
            write_one(n);
            release_key(c, n);
        }
        // The headers follow once every body is done, so that the first of them syncs the
        // names of all the new bodies at once.
        if (bodies)
            vd_cluster_queue_wait_bodies(c->queue, numbers.data(), uint32_t(numbers.size()));
    }
    return error;
}

std::vector<uint32_t> numbers_of(const zr_array_t *array) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < zr_array_count(array); ++i)
        out.push_back(*static_cast<const uint32_t *>(zr_array_get(array, i)));
    return out;
}

// Cached clusters in eviction order.
std::vector<uint32_t> cached(vd_cluster_cache_t *c) {
    std::vector<uint32_t> out;
    // A snapshot of the numbers, so that callers can write or remove clusters without changing the
    // cache under a running walk.
    walk(c->headers, [&](void *data) {
        out.push_back(static_cast<vd_cluster_cache_entry_t *>(data)->number);
        return true;
    });
    return out;
}

// Evicts the first entry nobody holds that passes the test; false when there was none.
template <typename F>
bool evict_first(vd_cluster_cache_t *c, zr_log_t *log, F &&wanted, zr_errstack_t **error) {
    uint32_t victim = 0;
    walk(c->headers, [&](void *data) {
        auto *e = static_cast<vd_cluster_cache_entry_t *>(data);
        const uint32_t n = e->number;
        // Entries in use are passed over. A key taken here is released if the entry is not wanted,
        // but kept for the victim, so that nobody can check it out between the walk and the
        // eviction.
        if (!try_key(c, n))
            return true;
        if (!wanted(e)) {
            release_key(c, n);
            return true;
        }
        victim = n;
        return false;
    });
    // Zero stands for no victim, which relies on cluster numbers starting at 1.
    if (victim == 0)
        return false;
    *error = evict(c, log, victim);
    release_key(c, victim);
    // True means that a victim was found, not that it went: a failed eviction shows in the error
    // alone, and callers have to look at both.
    return true;
}

void shrink_headers(vd_cluster_cache_t *c, zr_log_t *log) {
    const uint64_t count = zr_cache_count(c->headers);
    // The number of tries is fixed beforehand: 120 entries with room for 100 give 20. An eviction
    // that fails uses up its try, so the loop ends even if the same entry keeps failing.
    for (uint64_t i = count > c->header_capacity ? count - c->header_capacity : 0; i > 0; --i) {
        zr_errstack_t *error = nullptr;
        if (!evict_first(
                c, log, [](vd_cluster_cache_entry_t *) { return true; }, &error))
            break;
        if (error != nullptr)
            zr_errstack_destroy(error);
    }
    // Entries that are checked out or could not be written stay, and the capacity is raised to fit
    // them. Callers must read header_capacity again afterwards.
    if (zr_cache_count(c->headers) > c->header_capacity) {
        c->header_capacity = uint32_t(zr_cache_count(c->headers));
        VD_LOG(log, ZR_LOG_INFORMATION,
               "Cluster header cache is too small. Increasing cache size.");
    }
}

} // namespace

namespace vd_cluster_cache_int {

// Writes the body first and the header after it, and marks the cluster clean when both have
// succeeded. A failed body write leaves the header unwritten, so no header goes out for a body the
// queue did not take. The cache mutex is held on entry and return, but released around the queue
// calls, so entries looked up earlier may be stale.
zr_errstack_t *write_cluster(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster,
                             bool keep_complete) {
    const uint8_t type = vd_cluster_get_modified_type(cluster);
    if (!vd_cluster_is_modified(cluster))
        return nullptr;
    zr_errstack_t *error = nullptr;
    if (type & (BODY | SHRINK))
        error = write_body(c, log, cluster, keep_complete);
    if (error == nullptr && (type & HEADER)) {
        zr_mutex_unlock(c->mutex);
        // The tag moves on before the header is queued, so that the header written carries the new
        // value.
        vd_cluster_increment_modified_tag(cluster);
        error = vd_cluster_queue_write_header(c->queue, cluster);
        zr_mutex_lock(c->mutex);
    }
    if (error == nullptr)
        vd_cluster_set_clean(cluster);
    return error;
}

// Copy on write: the cluster drops its reference to the shared body and goes on with the copy,
// while the queue finishes with the old one. If the copy fails, the cluster keeps the shared body
// and the error is returned.
zr_errstack_t *own_body(vd_cluster_cache_t *, zr_log_t *log, vd_cluster_t *cluster) {
    if (!vd_cluster_is_complete(cluster) || !vd_cluster_body_is_shared(vd_cluster_get_body(cluster)))
        return nullptr;
    vd_cluster_body_t *copy = nullptr;
    if (zr_errstack_t *error =
            vd_cluster_body_copy(vd_cluster_get_body(cluster), log, "4DFCFB7A", &copy);
        error != nullptr)
        return error;
    vd_cluster_body_destroy(cluster->body);
    cluster->body = copy;
    return nullptr;
}

zr_errstack_t *make_incomplete(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster) {
    ZR_ASSERT(vd_cluster_is_complete(cluster), "Cluster is not complete.");
    zr_errstack_t *error = nullptr;
    // A modified body has to be written before it can be given up; write_body then returns the
    // budget and the bodies entry itself.
    if (vd_cluster_get_modified_type(cluster) & (BODY | SHRINK)) {
        error = write_body(c, log, cluster, false);
    } else {
        // let_go expects the body's bytes to be still counted, so it comes before give_back.
        let_go(c, vd_cluster_release_body(cluster));
        give_back(c, c->body_size);
        bodies_remove(c, vd_cluster_get_number(cluster));
    }
    ZR_ASSERT(error != nullptr || !vd_cluster_is_complete(cluster), "Should be incomplete.");
    return error;
}

} // namespace vd_cluster_cache_int

// The cluster must be complete on entry. After an error it may still be complete, with its changes
// kept.
zr_errstack_t *vd_cluster_cache_make_incomplete(vd_cluster_cache_t *c, vd_cluster_t *cluster,
                                                zr_log_t *log) {
    vd_cluster_cache_check(c);
    zr_mutex_hold hold(c->mutex);
    zr_errstack_t *error = make_incomplete(c, log, cluster);
    ZR_ASSERT(error != nullptr || !vd_cluster_is_complete(cluster), "Complete?!");
    return error;
}

// Makes a commit's clusters durable in steps that depend on one another: queue the writes, wait
// for them, flush the directories of the bodies, then flush the header log. The first error ends
// the chain, so the log is not flushed here after a body or directory has failed.
zr_errstack_t *vd_cluster_cache_write_clusters(vd_cluster_cache_t *c, zr_log_t *log,
                                               const zr_array_t *numbers) {
    vd_cluster_cache_check(c);
    if (zr_array_count(numbers) == 0 || !vd_cluster_cache_is_started(c))
        return nullptr;
    zr_errstack_t *error = write_listed(c, log, numbers_of(numbers));
    if (error == nullptr)
        error = vd_cluster_queue_wait_clusters(c->queue, numbers);
    // The bodies' directories before the log that points at them.
    if (error == nullptr)
        error = vd_cluster_body_tree_flush(c->tree, log);
    if (error == nullptr)
        error = vd_cluster_header_log_flush(c->header_log, log, false);
    return error;
}

// Queues the modified clusters without waiting for their headers to be written. Clusters checked
// out at the time of the walk are left out.
zr_errstack_t *vd_cluster_cache_flush(vd_cluster_cache_t *c, zr_log_t *log) {
    if (c == nullptr || !vd_cluster_cache_is_started(c))
        return nullptr;
    std::vector<uint32_t> modified;
    {
        zr_mutex_hold hold(c->mutex);
        walk(c->headers, [&](void *data) {
            auto *e = static_cast<vd_cluster_cache_entry_t *>(data);
            const uint32_t n = e->number;
            // The key is held just long enough to look at the cluster, since its holder could be
            // changing it.
            if (try_key(c, n)) {
                if (vd_cluster_is_modified(e->cluster))
                    modified.push_back(n);
                release_key(c, n);
            }
            return true;
        });
    }
    // Outside the mutex, because write_listed takes it for each cluster and may wait for keys.
    return modified.empty() ? nullptr : write_listed(c, log, modified);
}

zr_errstack_t *vd_cluster_cache_drop_clean(vd_cluster_cache_t *c, zr_log_t *log, bool *evicted) {
    if (evicted != nullptr)
        *evicted = false;
    if (c == nullptr || !vd_cluster_cache_is_started(c))
        return nullptr;
    zr_mutex_hold hold(c->mutex);
    zr_errstack_t *error = nullptr;
    // Each round walks again from the oldest entry, as an eviction changes the cache. It ends when
    // no free clean entry is left or an eviction fails.
    while (error == nullptr &&
           evict_first(
               c, log,
               [](vd_cluster_cache_entry_t *e) { return !vd_cluster_is_modified(e->cluster); },
               &error))
        if (evicted != nullptr && error == nullptr)
            *evicted = true;
    return error;
}

// Answers 1 when at least one cluster was evicted, even if a later eviction failed; the error
// itself is dropped.
int vd_cluster_cache_release_memory(vd_cluster_cache_t *c) {
    if (c == nullptr)
        return 0;
    bool evicted = false;
    if (zr_errstack_t *error = vd_cluster_cache_drop_clean(c, c->log, &evicted); error != nullptr)
        zr_errstack_destroy(error);
    return evicted ? 1 : 0;
}

zr_errstack_t *vd_cluster_cache_flush_all(vd_cluster_cache_t *c, zr_log_t *log) {
    if (c == nullptr || !vd_cluster_cache_is_started(c))
        return nullptr;
    zr_errstack_t *error = nullptr;
    {
        zr_mutex_hold hold(c->mutex);
        // Numbers are used rather than entries because write_cluster lets go of the mutex; each
        // one is looked up again before its turn.
        const std::vector<uint32_t> numbers = cached(c);
        if (!numbers.empty()) {
            zr_progress_t *progress =
                vd_progress_create(log, "Flushing cluster cache", numbers.size(), nullptr);
            uint64_t done = 0;
            for (uint32_t n : numbers) {
                // Passing false for keep_complete makes a cluster give up its body as it is
                // written, so the body budget drains along the way.
                if (vd_cluster_cache_entry_t *e = peek(c, n); e != nullptr)
                    error = zr_errstack_keep_first(error, write_cluster(c, log, e->cluster, false));
                if (progress != nullptr)
                    vd_progress_update(progress, ++done);
            }
            if (progress != nullptr)
                vd_progress_destroy(progress);
        }
    }
    // The queue is waited for without the mutex. Errors do not cut the work short: the wait and
    // the directory flush run in any case, and the first error is returned.
    error = zr_errstack_keep_first(error, vd_cluster_queue_wait_idle(c->queue));
    zr_mutex_hold hold(c->mutex);
    return zr_errstack_keep_first(error, vd_cluster_body_tree_flush(c->tree, log));
}

// Writes everything out, returns the clusters to the pool and ends by freeing the cache's record.
// An error does not stop it, so changes that could not be written are lost with their clusters.
zr_errstack_t *vd_cluster_cache_empty(vd_cluster_cache_t *c, zr_log_t *log) {
    if (c == nullptr)
        return nullptr;
    vd_cluster_cache_check(c);
    zr_errstack_t *error = nullptr;
    if (vd_cluster_cache_is_started(c)) {
        error = vd_cluster_cache_flush_all(c, log);
        zr_mutex_hold hold(c->mutex);
        const std::vector<uint32_t> numbers = cached(c);
        zr_progress_t *progress =
            numbers.empty()
                ? nullptr
                : vd_progress_create(log, "Emptying cluster cache", numbers.size(), nullptr);
        uint64_t done = 0;
        for (uint32_t n : numbers) {
            vd_cluster_cache_entry_t *e = peek(c, n);
            error = zr_errstack_keep_first(error, drop_data(c, log, n));
            // Looked up again because drop_data may release the mutex, during which the earlier
            // pointer could go stale.
            e = peek(c, n);
            // A copy, since the cluster is still needed for the pool after the entry has been
            // removed from the headers.
            vd_cluster_cache_entry_t entry = *e;
            if (vd_cluster_is_complete(entry.cluster)) {
                // Its body could not be written: it goes with the cluster.
                give_back(c, c->body_size);
                bodies_remove(c, n);
            }
            if (entry.blocklets != nullptr)
                vd_blocklet_cache_destroy(entry.blocklets);
            zr_cache_remove(c->headers, &n);
            vd_cluster_pool_put(c->pool, entry.cluster);
            if (progress != nullptr)
                vd_progress_update(progress, ++done);
        }
        if (progress != nullptr)
            vd_progress_destroy(progress);
        // With no error each body has returned its bytes, so anything left over points to an
        // accounting mistake.
        ZR_ASSERT(error != nullptr || c->body_in_use == 0, "Cache size is too big.");
    }
    // Runs for a cache that was never started as well, and after the mutex hold has ended, because
    // the record that contains the mutex is freed here.
    return zr_errstack_keep_first(error, take_apart_record(c, log));
}

zr_errstack_t *vd_cluster_cache_resize(vd_cluster_cache_t *c, zr_log_t *log) {
    if (c == nullptr)
        return nullptr;
    const uint32_t capacity = vd_cluster_cache_header_cache_size(c->settings, c->states);
    if (!vd_cluster_cache_is_started(c))
        return nullptr;
    zr_mutex_hold hold(c->mutex);
    if (capacity == c->header_capacity)
        return nullptr;
    c->header_capacity = capacity;
    // May raise header_capacity again when entries cannot be evicted. Pool and index are therefore
    // sized from the field and not from the local value: with 100 wanted and 110 entries stuck,
    // both get 110.
    shrink_headers(c, log);
    zr_errstack_t *error = vd_cluster_pool_resize(c->pool, c->header_capacity);
    if (c->index != nullptr)
        vd_cluster_cache_index_resize(c->index, c->settings, c->states, c->header_capacity);
    return error;
}

// Starts the cache if need be, so that there is a queue to wait for; a failed start is returned as
// the error.
zr_errstack_t *vd_cluster_cache_wait_queue_idle(vd_cluster_cache_t *c, zr_log_t *log) {
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr)
        return error;
    return vd_cluster_queue_wait_idle(c->queue);
}

// Unlike the idle wait this does not start the cache: with no queue there can be no progress, and
// the answer is false.
bool vd_cluster_cache_wait_queue_progress(vd_cluster_cache_t *c) {
    if (!vd_cluster_cache_is_started(c))
        return false;
    return vd_cluster_queue_wait_progress(c->queue) != 0;
}

zr_errstack_t *vd_cluster_cache_delete_temp_body(vd_cluster_cache_t *c, zr_log_t *log,
                                                 uint32_t number) {
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr)
        return error;
    return vd_cluster_queue_delete_temp_body(c->queue, number);
}

// Zero can also mean that the cache is not started or has no index, so it does not prove that the
// blocklet is absent.
uint32_t vd_cluster_cache_find_cached_clusters(vd_cluster_cache_t *c, const uint8_t *hash,
                                               zr_array_t *clusters) {
    if (!vd_cluster_cache_is_started(c) || c->index == nullptr)
        return 0;
    return vd_cluster_cache_index_find(c->index, c->stats, hash, clusters);
}

uint64_t vd_cluster_cache_get_index_entry_count(vd_cluster_cache_t *c) {
    if (!vd_cluster_cache_is_started(c) || c->index == nullptr)
        return 0;
    return vd_cluster_cache_index_count(c->index);
}

// Both outputs are left untouched when the cache is not started, so callers have to set them
// beforehand.
uint32_t vd_cluster_cache_get_counts(vd_cluster_cache_t *c, uint32_t *pool_clusters,
                                     bool *index_full) {
    if (!vd_cluster_cache_is_started(c))
        return 0;
    // The index takes its own mutex inside this one. That order has to hold everywhere: code
    // holding the index mutex must not ask for the cache mutex.
    zr_mutex_hold hold(c->mutex);
    *pool_clusters = vd_cluster_pool_get_count(c->pool);
    *index_full = c->index != nullptr && vd_cluster_cache_index_is_full(c->index);
    return uint32_t(zr_cache_count(c->headers));
}

void vd_cluster_cache_get_statistics(vd_cluster_cache_t *c, vd_memory_report_t *report) {
    if (c == nullptr)
        return;
    // Starts the cache to have something to measure. If that fails, the error is dropped and the
    // report keeps the values it came with.
    if (zr_errstack_t *error = vd_cluster_cache_start(c, c->log); error != nullptr) {
        zr_errstack_destroy(error);
        return;
    }
    uint64_t read_ahead = 0, log_index = 0;
    {
        zr_mutex_hold hold(c->mutex);
        report->cluster_headers =
            vd_cluster_pool_memory_size(c->pool) + zr_cache_memory_size(c->headers) +
            (c->index != nullptr ? vd_cluster_cache_index_memory_size(c->index) : 0);
        // The spare belongs to no cluster and is not part of body_in_use, so its capacity is added
        // separately.
        report->cluster_bodies = zr_cache_memory_size(c->bodies) + c->body_in_use +
                                 (c->spare != nullptr ? vd_cluster_body_get_capacity(c->spare) : 0);
    }
    vd_cluster_header_log_get_statistics(c->header_log, &read_ahead, &log_index);
    // Added after the mutex is released; the header log, table and queue are asked without it, so
    // the figures need not all describe the same moment.
    report->cluster_headers += read_ahead + log_index + vd_cluster_table_get_memory(c->table);
    report->cluster_queue = vd_cluster_queue_get_queued_bytes(c->queue);
}
