// Cluster views: check-out and check-in through the cache, the modified set a commit writes,
// the fill cluster search over the transaction's allocated numbers, and the stale table flags
// corrected from a cluster's header.
#include "engine/cluster/vd_cluster_view.h"

#include "engine/cluster/vd_cluster_allocator.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_flags.h"
#include "engine/cluster/vd_cluster_header.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Gives a transaction its access to clusters: calls pass through to the cluster cache, while the
// view keeps the numbers it has modified and those it has allocated for new blocklets. A fill
// request tries the allocated numbers first, then takes new batches from the allocator, and
// journals new numbers before they join the allocated list. Checking in a modified cluster puts
// its number in the modified set, and commit releases the allocated numbers and writes that set.
// The view mutex, held through this scope lock, covers updates of the modified set. Allocated
// numbers must be released before the view is destroyed.
struct view_lock {
    explicit view_lock(vd_cluster_view_t *view) : mutex(view->mutex) { zr_mutex_lock(mutex); }
    ~view_lock() { zr_mutex_unlock(mutex); }
    zr_mutex_t *mutex;
};

uint32_t number_at(const zr_array_t *a, uint32_t i) {
    return *static_cast<const uint32_t *>(zr_array_get(a, i));
}

// Linear search; a null array simply holds nothing. The result is 64 bits wide so that -1 cannot
// be confused with a 32-bit index.
int64_t index_of(const zr_array_t *a, uint32_t number) {
    if (a == nullptr)
        return -1;
    for (uint32_t i = 0; i < zr_array_count(a); ++i)
        if (number_at(a, i) == number)
            return i;
    return -1;
}

zr_errstack_t *no_cache() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster cache.");
}

// Under the view mutex. A full set first loses the clusters the cache has written back.
void add_modified(vd_cluster_view_t *view, uint32_t number) {
    zr_hash_table_t *set = view->modified;
    // The capacity is a threshold for pruning, not a hard limit. Numbers the cache reports idle
    // are dropped, and if that frees no room the threshold doubles, so a set of busy clusters is
    // not walked again on every insertion.
    if (set->entry_count >= view->modified_capacity) {
        std::vector<uint32_t> idle;
        uint32_t position = 0;
        zr_hash_table_iterator_start(set, &position);
        void *value = nullptr;
        while (const void *key = zr_hash_table_iterator_next(set, &position, &value)) {
            uint32_t n = 0;
            memcpy(&n, key, sizeof n);
            if (vd_cluster_cache_is_cluster_idle(view->cache, n))
                idle.push_back(n);
        }
        // Removal waits until the walk is over, so the table does not change under its own
        // iterator.
        for (uint32_t n : idle)
            if (zr_hash_table_remove(set, &n) == 0)
                ZR_ASSERT_FAIL("The entry in the hash table has just disappeared.");
        if (set->entry_count >= view->modified_capacity)
            view->modified_capacity *= 2;
    }
    zr_hash_table_insert_new(set, &number, nullptr);
    view->is_modified = true;
}

// A candidate can take another blocklet: the current fill cluster while it has room and is
// sound, any other while it is worth reusing.
bool is_thin(const vd_cluster_view_t *view, const vd_cluster_t *cluster) {
    // The fill cluster gets the looser test, so the view can keep filling it after it has stopped
    // counting as worth reusing.
    if (vd_cluster_get_number(cluster) != view->fill_cluster)
        return vd_cluster_is_reusable(cluster);
    return !vd_cluster_is_full(cluster) && vd_cluster_get_corrupt_count(cluster) == 0;
}

// Reads the first eight hash bytes as a little-endian number, whatever the byte order of the
// machine. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
uint64_t key_of(const uint8_t *hash) {
    uint64_t key = 0;
    for (int i = 7; i >= 0; --i)
        key = key << 8 | hash[i];
    return key;
}

// Indexed directly by the fill status, so the order must follow the VD_FILL values: success,
// match, not thin, collision, error.
constexpr uint32_t STATUS_STATISTIC[] = {
    VD_STAT_CHECKOUT_THIN_SUCCESS, VD_STAT_CHECKOUT_THIN_MATCH, VD_STAT_CHECKOUT_THIN_NOT_THIN,
    VD_STAT_CHECKOUT_THIN_COLLISION, VD_STAT_CHECKOUT_THIN_ERROR};

// Checks one cluster out and classifies it. On every status except error the cluster is handed
// back checked out, and the caller must check it in or release it; on error it has been checked in
// already and out is null.
uint32_t try_candidate(vd_cluster_view_t *view, zr_log_t *log, uint32_t number, const uint8_t *hash,
                       bool match_wanted, vd_cluster_t **out, zr_errstack_t **error) {
    *out = nullptr;
    vd_cluster_t *cluster = nullptr;
    uint32_t status = VD_FILL_SUCCESS;
    *error = vd_cluster_cache_checkout_no_budget(
        view->cache, log, number, view->store_compact ? VD_CLUSTER_CACHE_REFERENCED : 0, &cluster);
    if (*error == nullptr && cluster == nullptr)
        *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cluster %u could not be checked out.", number);
    if (*error != nullptr) {
        status = VD_FILL_ERROR;
    } else if (match_wanted && vd_cluster_get_corrupt_count(cluster) == 0 &&
               vd_cluster_find_blocklet(cluster, hash) >= 0) {
        status = VD_FILL_MATCH;
    } else if (!is_thin(view, cluster)) {
        status = VD_FILL_NOT_THIN;
    } else if (vd_cluster_find_blocklet_by_key(cluster, key_of(hash)) >= 0) {
        status = VD_FILL_COLLISION;
    }
    // Only a cluster about to be used is completed. Its state is then tested again, because the
    // earlier answers were taken before completion, and one that no longer qualifies is turned
    // into not thin so that the search releases it.
    if (status == VD_FILL_SUCCESS || status == VD_FILL_MATCH) {
        if ((*error = vd_cluster_cache_complete(view->cache, log, cluster)) != nullptr)
            status = VD_FILL_ERROR;
        else if (status == VD_FILL_SUCCESS && !is_thin(view, cluster))
            status = VD_FILL_NOT_THIN;
        else if (status == VD_FILL_MATCH && vd_cluster_get_corrupt_count(cluster) != 0)
            status = VD_FILL_NOT_THIN;
    }
    if (status == VD_FILL_ERROR && cluster != nullptr) {
        *error = zr_errstack_keep_first(*error, vd_cluster_cache_checkin(view->cache, cluster));
        cluster = nullptr;
    }
    if (view->statistics != nullptr)
        vd_statistics_add(view->statistics, log, STATUS_STATISTIC[status], 1);
    *out = cluster;
    return status;
}

// Gives one cluster of the view's (owned) or of the not yet journaled numbers back to the
// allocator as not worth reusing, checked in. Every step runs; the first error is returned.
zr_errstack_t *release_one(vd_cluster_view_t *view, zr_log_t *log, vd_cluster_t *cluster,
                           zr_array_t *owned, zr_array_t *unjournaled) {
    // The number and its place in the owned list are taken first, because the cluster is checked
    // in further down and must not be read after that.
    const uint32_t number = vd_cluster_get_number(cluster);
    const int64_t in_owned = index_of(owned, number);
    vd_cluster_allocator_t *allocator = nullptr;
    zr_errstack_t *error = vd_cluster_cache_get_allocator(view->cache, log, &allocator);
    if (allocator == nullptr)
        ZR_ASSERT_FAIL("Cluster allocator must be created at this point.");
    error =
        zr_errstack_keep_first(error, vd_cluster_cache_make_incomplete(view->cache, cluster, log));
    // Without an allocator the marking is skipped, but the check-in and the list update still run,
    // so the cluster does not stay checked out.
    if (allocator != nullptr) {
        error = zr_errstack_keep_first(
            error, vd_cluster_allocator_mark(allocator, number, false, VD_CLUSTER_TABLE_TAG_PLAIN));
        vd_cluster_allocator_release(allocator, number, false);
    }
    if (view->fill_cluster == number)
        view->fill_cluster = 0;
    error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    // A number that is not owned has no open entry in the journal yet, so removing it from the
    // unjournaled list is enough. An owned one needs a close entry as well.
    if (in_owned < 0) {
        const int64_t in_unjournaled = index_of(unjournaled, number);
        if (unjournaled == nullptr)
            ZR_ASSERT_FAIL("Expected unjournaled array not to be NULL at this point.");
        else if (in_unjournaled < 0)
            ZR_ASSERT_FAIL("Cluster should belong in one of the arrays.");
        else
            zr_array_remove(unjournaled, static_cast<uint32_t>(in_unjournaled));
    } else {
        if (view->journal != nullptr)
            error = zr_errstack_keep_first(
                error, vd_session_journal_close_cluster(view->journal, log, number));
        zr_array_remove(owned, static_cast<uint32_t>(in_owned));
    }
    return error;
}

// Tries the numbers of a list from index i until one takes the blocklet.
zr_errstack_t *search(vd_cluster_view_t *view, zr_log_t *log, const uint8_t *hash,
                      bool match_wanted, zr_array_t *list, uint32_t i, zr_array_t *owned,
                      zr_array_t *unjournaled, vd_cluster_t **out, bool *matched) {
    zr_errstack_t *error = nullptr;
    vd_cluster_t *cluster = nullptr;
    // Ends on an error, on a cluster, or at the end of the list. Running out is not an error: both
    // results are then null, and the caller goes on to allocate.
    while (error == nullptr && cluster == nullptr && i < zr_array_count(list)) {
        const uint32_t number = number_at(list, i);
        vd_cluster_t *candidate = nullptr;
        uint32_t status = try_candidate(view, log, number, hash, match_wanted, &candidate, &error);
        if (error != nullptr && status != VD_FILL_ERROR)
            ZR_ASSERT_FAIL("Error stack is not NULL but checkout status is not in error.");
        switch (status) {
        case VD_FILL_SUCCESS:
            cluster = candidate;
            break;
        case VD_FILL_MATCH:
            cluster = candidate;
            *matched = true;
            break;
        // The candidate is handed back to the allocator and leaves its list. When owned itself is
        // being searched, the next number slides into place: with 5 and 9 at index 0 and 1,
        // releasing 5 puts 9 at index 0, so i must stay. A snapshot keeps its elements, so there i
        // has to advance.
        case VD_FILL_NOT_THIN:
            if (view->fill_cluster == number)
                view->fill_cluster = 0;
            error = release_one(view, log, candidate, owned, unjournaled);
            // Releasing from the list searched removed its element i already.
            if (list != owned || unjournaled != nullptr)
                ++i;
            break;
        // The cluster is still good for other blocklets, so it is checked in and stays on its list
        // for later requests.
        case VD_FILL_COLLISION:
            error = vd_cluster_view_checkin(view, candidate);
            ++i;
            break;
        case VD_FILL_ERROR:
            if (candidate != nullptr)
                ZR_ASSERT_FAIL("Cluster should be NULL.");
            break;
        default:
            ZR_ASSERT_FAIL("Unknown checkout status.");
        }
    }
    // Checks that the answer agrees with the matched flag: a match must be free of corruption,
    // while a cluster meant to take the blocklet must still have room.
    if (cluster != nullptr) {
        if (*matched && vd_cluster_get_corrupt_count(cluster) != 0)
            ZR_ASSERT_FAIL("Cluster is corrupt!");
        else if (!*matched && !is_thin(view, cluster))
            ZR_ASSERT_FAIL("Cluster is not reusable!");
    }
    *out = cluster;
    return error;
}

// New numbers from the allocator, batch by batch, until one of them takes the blocklet. The
// numbers are journaled open before the transaction may write into any of them.
zr_errstack_t *allocate_new(vd_cluster_view_t *view, zr_log_t *log, const uint8_t *hash,
                            bool match_wanted, vd_cluster_t **out, bool *matched) {
    *out = nullptr;
    vd_cluster_allocator_t *allocator = nullptr;
    zr_errstack_t *error = vd_cluster_cache_get_allocator(view->cache, log, &allocator);
    if (error != nullptr)
        return error;
    // Candidates are searched in a copy, because releases during the search shrink the unjournaled
    // list and would shift indexes in it. The copy also keeps numbers already tried in earlier
    // rounds.
    zr_array_t *snapshot = zr_array_duplicate(view->allocated);
    zr_array_t *unjournaled = zr_array_create(sizeof(uint32_t));
    zr_array_t *batch = zr_array_create(sizeof(uint32_t));
    vd_cluster_t *cluster = nullptr;
    while (error == nullptr && cluster == nullptr) {
        uint32_t fill = 0;
        if ((error = vd_cluster_allocator_allocate(allocator, view->batch_size, &fill, batch)) !=
            nullptr)
            break;
        // The allocator's suggested fill cluster goes to the front when the batch lacks it, so it
        // is tried first. Zero means there is no suggestion.
        if (fill != 0 && index_of(batch, fill) < 0)
            zr_array_insert(batch, 0, &fill);
        // An empty batch has to end the loop with an error, since otherwise it would ask the
        // allocator again without end.
        if (zr_array_count(batch) == 0) {
            ZR_ASSERT_FAIL("Cluster allocator did not allocate us any clusters.");
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "No cluster could be allocated.");
            break;
        }
        // The search begins where the new batch starts. With 3 and 4 allocated and a batch of 7
        // and 8, start is 2 and only 7 and 8 are tried; the next round starts at 4.
        const uint32_t start = zr_array_count(snapshot);
        zr_array_add_array(batch, snapshot);
        zr_array_add_array(batch, unjournaled);
        error = search(view, log, hash, match_wanted, snapshot, start, view->allocated, unjournaled,
                       &cluster, matched);
        zr_array_clear(batch);
    }
    // Everything still unjournaled is kept, including numbers passed over for a collision, so the
    // next fill request finds them in the allocated list.
    if (error == nullptr && zr_array_count(unjournaled) != 0) {
        if (view->journal != nullptr)
            error = vd_session_journal_open_cluster(view->journal, log, unjournaled);
        if (error == nullptr) {
            zr_array_add_array(unjournaled, view->allocated);
            // Emptying the list marks the handover as done; otherwise a later look at it would
            // treat these numbers as still unowned.
            zr_array_clear(unjournaled);
        }
    }
    // Reached with numbers left when the search, the allocator or the journal failed. They never
    // joined the allocated list, so they are given back here or nobody would release them.
    if (error != nullptr && zr_array_count(unjournaled) != 0) {
        vd_cluster_allocator_release_array(allocator, view->fill_cluster, unjournaled, true);
        view->fill_cluster = 0;
    }
    // Both can be set only when opening the journal entries failed after a cluster was found. It
    // is checked in, so a caller that gets an error holds no cluster.
    if (error != nullptr && cluster != nullptr) {
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
        cluster = nullptr;
    }
    zr_array_destroy(batch);
    zr_array_destroy(unjournaled);
    zr_array_destroy(snapshot);
    *out = cluster;
    return error;
}

} // namespace

// The guards sit in two fields set at creation, so a wrong pointer or an overwritten view tends to
// show up here before its other fields are used.
void vd_cluster_view_check(const vd_cluster_view_t *view) {
    if (view == nullptr)
        ZR_ASSERT_FAIL("Cluster view is NULL.");
    else if (view->head_guard != VD_CLUSTER_VIEW_HEAD)
        ZR_ASSERT_FAIL("Magic1.");
    else if (view->tail_guard != VD_CLUSTER_VIEW_TAIL)
        ZR_ASSERT_FAIL("Magic2.");
}

zr_errstack_t *vd_cluster_view_create(vd_cluster_view_t **out, zr_log_t *log,
                                      vd_cluster_cache_t *cache, const vd_settings_t *settings,
                                      vd_statistics_t *statistics, vd_states_t *states,
                                      vd_session_journal_t *journal) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    // The mutex comes first because its creation is the step that can fail, and at this point
    // there is nothing else to undo.
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, VD_CLUSTER_VIEW_LOCK_RANK, "cluster view mutex"))
        return error;
    auto *view = static_cast<vd_cluster_view_t *>(zr_mem_alloc(sizeof(vd_cluster_view_t)));
    // Zeroing gives the starting state: no fill cluster, which is number 0, and nothing modified.
    memset(static_cast<void *>(view), 0, sizeof *view);
    view->head_guard = VD_CLUSTER_VIEW_HEAD;
    view->tail_guard = VD_CLUSTER_VIEW_TAIL;
    // Cache, statistics and journal are borrowed; vd_cluster_view_destroy leaves them alone. Any
    // of the three may be null, and the functions below test for the ones they need or rely on a
    // cluster that came from the cache.
    view->cache = cache;
    view->statistics = statistics;
    view->journal = journal;
    view->mutex = mutex;
    uint64_t capacity = VD_CLUSTER_VIEW_MIN_MODIFIED;
    if (cache != nullptr && states != nullptr)
        capacity = std::max<uint64_t>(capacity,
                                      2ull * vd_cluster_cache_header_cache_size(settings, states));
    // Capped at half the 32-bit range, 2147483647, so that doubling it in add_modified gives
    // 4294967294 and still fits.
    view->modified_capacity = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX / 2));
    view->modified = zr_hash_table_create(VD_CLUSTER_VIEW_MIN_MODIFIED, sizeof(uint32_t), 0);
    const int64_t batch = vd_settings_get(settings, VD_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT);
    // A setting of zero or less falls back to 16, and a large one is cut, so 100000 becomes 65536.
    // The cap also keeps the doubled minimum on the allocated array far from overflow.
    view->batch_size = batch > 0 ? static_cast<uint32_t>(std::min<int64_t>(batch, 65536)) : 16;
    view->allocated = zr_array_create(sizeof(uint32_t));
    zr_array_set_minimum(view->allocated, 2 * view->batch_size);
    view->store_compact = vd_settings_get(settings, VD_SETTING_STORE_COMPACT_CLUSTERS) == 1;
    *out = view;
    return nullptr;
}

void vd_cluster_view_destroy(vd_cluster_view_t *view) {
    vd_cluster_view_check(view);
    // Allocated numbers belong to the allocator and may have open journal entries, so they must go
    // back through vd_cluster_view_release_allocated or a commit before this call.
    if (zr_array_count(view->allocated) != 0)
        ZR_ASSERT_FAIL("Clusters are still allocated.");
    zr_hash_table_destroy(view->modified);
    zr_array_destroy(view->allocated);
    zr_mutex_destroy(view->mutex);
    // The dead markers replace the live ones before the memory is freed, so that
    // vd_cluster_view_check can recognise a destroyed view as long as the memory still holds them.
    view->head_guard = VD_CLUSTER_VIEW_HEAD_DEAD;
    view->tail_guard = VD_CLUSTER_VIEW_TAIL_DEAD;
    zr_mem_free(view);
}

zr_errstack_t *vd_cluster_view_checkout(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                                        uint32_t flags, vd_cluster_t **out) {
    vd_cluster_view_check(view);
    *out = nullptr;
    // A view may exist without a cache. The out pointer is already null here, so the caller sees
    // no cluster along with the error.
    if (view->cache == nullptr)
        return no_cache();
    return vd_cluster_cache_checkout_no_budget(view->cache, log, number, flags, out);
}

zr_errstack_t *vd_cluster_view_checkout_with_budget(vd_cluster_view_t *view, zr_log_t *log,
                                                    vd_blob_budget_t *budget, uint32_t number,
                                                    uint32_t flags, vd_cluster_t **out) {
    vd_cluster_view_check(view);
    *out = nullptr;
    if (view->cache == nullptr)
        return no_cache();
    return vd_cluster_cache_checkout(view->cache, log, budget, number, flags, out);
}

// Records the number even when the check-in returns an error, so a modified cluster is not lost
// from the next commit.
zr_errstack_t *vd_cluster_view_checkin(vd_cluster_view_t *view, vd_cluster_t *cluster) {
    vd_cluster_view_check(view);
    // State and number are read while the cluster is still checked out; after the check-in the
    // caller has no claim on it and the cache may reuse it.
    const bool modified = vd_cluster_get_modified_type(cluster) != VD_CLUSTER_MODIFIED_CLEAN;
    const uint32_t number = vd_cluster_get_number(cluster);
    zr_errstack_t *error = vd_cluster_cache_checkin(view->cache, cluster);
    if (modified) {
        // Taken after the cache call, so the mutex is not held during the check-in. add_modified
        // does call the cache with it held, so code running inside the cache must not take the
        // view mutex.
        view_lock hold(view);
        add_modified(view, number);
    }
    return error;
}

zr_errstack_t *vd_cluster_view_complete(vd_cluster_view_t *view, zr_log_t *log,
                                        vd_cluster_t *cluster) {
    // There is no test for a missing cache here: a cluster can only have been checked out through
    // one.
    vd_cluster_view_check(view);
    return vd_cluster_cache_complete(view->cache, log, cluster);
}

zr_errstack_t *vd_cluster_view_read_blocklets(vd_cluster_view_t *view, zr_log_t *log,
                                              vd_cluster_t *cluster, uint64_t methods,
                                              vd_cluster_context_t *context,
                                              vd_cluster_blocklet_read_t *requests,
                                              uint32_t count) {
    vd_cluster_view_check(view);
    return vd_cluster_cache_read_blocklets(view->cache, log, cluster, methods, context, requests,
                                           count);
}

zr_errstack_t *vd_cluster_view_verify_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                              vd_cluster_context_t *context, vd_cluster_t *cluster,
                                              uint32_t strength, bool *corrupt) {
    vd_cluster_view_check(view);
    return vd_cluster_cache_verify_cluster(view->cache, log, context, cluster, strength, corrupt);
}

zr_errstack_t *vd_cluster_view_delete_temp_body(vd_cluster_view_t *view, zr_log_t *log,
                                                uint32_t number) {
    vd_cluster_view_check(view);
    if (view->cache == nullptr)
        return no_cache();
    return vd_cluster_cache_delete_temp_body(view->cache, log, number);
}

uint32_t vd_cluster_view_find_cached_clusters(vd_cluster_view_t *view, const uint8_t *hash,
                                              zr_array_t *clusters) {
    vd_cluster_view_check(view);
    // Without a cache nothing can be cached, so the count is 0 and the caller's array stays as it
    // was.
    if (view->cache == nullptr)
        return 0;
    return vd_cluster_cache_find_cached_clusters(view->cache, hash, clusters);
}

// Returns a checked-out cluster that either has room for the blocklet or, when match_wanted is
// set, already holds it, with matched telling which. Numbers the view already has are used up
// before new ones are allocated, which keeps the transaction's blocklets in few clusters.
zr_errstack_t *vd_cluster_view_get_fill_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                                const uint8_t *hash, bool match_wanted,
                                                vd_cluster_t **out, bool *matched) {
    vd_cluster_view_check(view);
    *out = nullptr;
    *matched = false;
    if (view->cache == nullptr)
        return no_cache();
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error = nullptr;
    // The list searched is the owned list itself and no unjournaled list is passed; search relies
    // on exactly this pairing to keep its index right after a release.
    if (zr_array_count(view->allocated) != 0)
        error = search(view, log, hash, match_wanted, view->allocated, 0, view->allocated, nullptr,
                       &cluster, matched);
    if (error == nullptr && cluster == nullptr)
        error = allocate_new(view, log, hash, match_wanted, &cluster, matched);
    if (error != nullptr)
        return error;
    if (cluster == nullptr) {
        ZR_ASSERT_FAIL("No cluster returned.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "No cluster returned.");
    }
    // Remembered for matches too. From now on is_thin applies the looser fill cluster test to this
    // number.
    view->fill_cluster = vd_cluster_get_number(cluster);
    *out = cluster;
    return nullptr;
}

zr_errstack_t *vd_cluster_view_release_fill_cluster(vd_cluster_view_t *view, zr_log_t *log,
                                                    vd_cluster_t *cluster) {
    vd_cluster_view_check(view);
    // With no unjournaled list to fall back on, the cluster's number must be in the allocated
    // list.
    return release_one(view, log, cluster, view->allocated, nullptr);
}

zr_errstack_t *vd_cluster_view_release_allocated(vd_cluster_view_t *view, zr_log_t *log) {
    vd_cluster_view_check(view);
    if (zr_array_count(view->allocated) == 0)
        return nullptr;
    vd_cluster_allocator_t *allocator = nullptr;
    zr_errstack_t *error = vd_cluster_cache_get_allocator(view->cache, log, &allocator);
    // The fill cluster number is passed along with the list, so it may be reset only after this
    // call.
    if (allocator != nullptr)
        vd_cluster_allocator_release_array(allocator, view->fill_cluster, view->allocated, true);
    view->fill_cluster = 0;
    if (view->journal != nullptr)
        error = zr_errstack_keep_first(
            error, vd_session_journal_close_clusters(view->journal, log, view->allocated));
    // Emptied even if the allocator lookup or the journal failed; the first of those errors is
    // still returned.
    zr_array_clear(view->allocated);
    return error;
}

zr_errstack_t *vd_cluster_view_commit(vd_cluster_view_t *view, zr_log_t *log) {
    vd_cluster_view_check(view);
    zr_array_t *numbers = nullptr;
    {
        view_lock hold(view);
        // An unmodified view returns before the release below, so a commit without changes leaves
        // the allocated numbers with the view.
        if (!view->is_modified) {
            if (view->modified->entry_count != 0)
                ZR_ASSERT_FAIL("There should be no unmodified clusters.");
            return nullptr;
        }
        // The set is copied and cleared under the mutex, and the slow work then runs on the copy
        // without holding it.
        numbers = zr_hash_table_to_array(view->modified);
        zr_hash_table_clear(view->modified);
    }
    zr_errstack_t *error = vd_cluster_view_release_allocated(view, log);
    // The write is attempted even if the release failed, and the release error is the one reported
    // when both fail.
    zr_errstack_t *written = vd_cluster_cache_write_clusters(view->cache, log, numbers);
    if (written == nullptr) {
        // The journal hears of the numbers only after a successful write, so it does not count
        // clusters as written that are not.
        if (view->journal != nullptr)
            vd_session_journal_clusters_written(view->journal, numbers);
    } else {
        // The numbers go back into the set, so that a retried commit writes them again and
        // their close entries still come.
        view_lock hold(view);
        for (uint32_t i = 0; i < zr_array_count(numbers); ++i)
            zr_hash_table_insert_new(view->modified, zr_array_get(numbers, i), nullptr);
    }
    zr_array_destroy(numbers);
    error = zr_errstack_keep_first(error, written);
    // After a failure the flag must stay set. Otherwise a retried commit would take the early
    // return and trip the assertion there over the numbers just put back.
    if (error == nullptr)
        view->is_modified = false;
    return error;
}

uint32_t vd_cluster_view_get_cluster_count(vd_cluster_view_t *view, zr_log_t *log) {
    vd_cluster_view_check(view);
    return view->cache == nullptr ? 0 : vd_cluster_cache_get_cluster_count(view->cache, log);
}

uint32_t vd_cluster_view_get_highest_cluster_number(vd_cluster_view_t *view, zr_log_t *log) {
    vd_cluster_view_check(view);
    return view->cache == nullptr ? 0
                                  : vd_cluster_cache_get_highest_cluster_number(view->cache, log);
}

// May return null for a view created without a cache. The view does not own the cache, so the
// pointer is not for the caller to destroy.
vd_cluster_cache_t *vd_cluster_view_get_cluster_cache(const vd_cluster_view_t *view) {
    vd_cluster_view_check(view);
    return view->cache;
}

void vd_cluster_view_get_statistics(vd_cluster_view_t *view, vd_memory_report_t *report) {
    vd_cluster_view_check(view);
    if (view->cache != nullptr)
        vd_cluster_cache_get_statistics(view->cache, report);
}

uint32_t vd_cluster_view_get_cache_counts(vd_cluster_view_t *view, uint32_t *pool_clusters,
                                          bool *index_full) {
    vd_cluster_view_check(view);
    // Both outputs are set here too, so callers can read them without asking whether a cache
    // exists.
    if (view->cache == nullptr) {
        *pool_clusters = 0;
        *index_full = false;
        return 0;
    }
    return vd_cluster_cache_get_counts(view->cache, pool_clusters, index_full);
}

uint64_t vd_cluster_view_get_index_entry_count(vd_cluster_view_t *view) {
    vd_cluster_view_check(view);
    return view->cache == nullptr ? 0 : vd_cluster_cache_get_index_entry_count(view->cache);
}

zr_errstack_t *vd_cluster_view_test_table_flags(vd_cluster_view_t *view, zr_log_t *log,
                                                uint32_t number, uint8_t flags, uint32_t mode,
                                                uint32_t *result) {
    vd_cluster_view_check(view);
    // A missing cache and a missing table end in the same error, since both leave no table to ask.
    vd_cluster_table_t *table =
        view->cache == nullptr ? nullptr : vd_cluster_cache_get_cluster_table(view->cache, log);
    if (table == nullptr)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster table.");
    return vd_cluster_table_test_flags(table, number, flags, mode, result);
}

zr_errstack_t *vd_cluster_view_get_header_log_offset(vd_cluster_view_t *view, zr_log_t *log,
                                                     uint32_t number, uint64_t *offset) {
    vd_cluster_view_check(view);
    *offset = 0;
    if (view->cache == nullptr)
        return no_cache();
    vd_cluster_header_log_t *header_log = nullptr;
    // The offset was set to 0 above, so it has a defined value on every error path.
    if (zr_errstack_t *error = vd_cluster_cache_get_header_log(view->cache, log, &header_log))
        return error;
    *offset = vd_cluster_header_log_get_offset(header_log, number);
    return nullptr;
}

// Adds the disk sizes of the cluster table and the header log. The size is written only on
// success, so a caller must not read it after an error unless it set a value itself.
zr_errstack_t *vd_cluster_view_get_metadata_size(vd_cluster_view_t *view, zr_log_t *log,
                                                 uint64_t *size) {
    vd_cluster_view_check(view);
    if (view->cache == nullptr)
        return no_cache();
    vd_cluster_table_t *table = vd_cluster_cache_get_cluster_table(view->cache, log);
    vd_cluster_header_log_t *header_log = nullptr;
    if (zr_errstack_t *error = vd_cluster_cache_get_header_log(view->cache, log, &header_log))
        return error;
    if (table == nullptr)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster table.");
    *size = vd_cluster_table_get_disk_size(table) + vd_cluster_header_log_get_disk_size(header_log);
    return nullptr;
}

// Takes the cluster's header as the truth and brings the allocator and the cluster table in line
// with it.
zr_errstack_t *vd_cluster_view_correct_table_flags(vd_cluster_view_t *view, vd_cluster_t *cluster,
                                                   zr_log_t *log) {
    vd_cluster_view_check(view);
    if (view->cache == nullptr)
        return no_cache();
    const uint32_t number = vd_cluster_get_number(cluster);
    const uint32_t header_flags = vd_cluster_get_cluster_flags(cluster);
    vd_cluster_allocator_t *allocator = nullptr;
    zr_errstack_t *error = vd_cluster_cache_get_allocator(view->cache, log, &allocator);
    // The allocator is checked first against whether the cluster is reusable. If that fails, the
    // table is not fetched and no flag is touched.
    if (error == nullptr)
        error = vd_cluster_allocator_check(allocator, number, vd_cluster_is_reusable(cluster));
    vd_cluster_table_t *table =
        error == nullptr ? vd_cluster_cache_get_cluster_table(view->cache, log) : nullptr;
    if (error == nullptr && table == nullptr)
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster table.");
    // Flags are updated one at a time so that each stale one can be logged by name. An error ends
    // the loop, and flags corrected before it stay corrected.
    for (uint32_t flag : {VD_CLUSTER_FLAG_SKIPPED_COMPACTION, VD_CLUSTER_FLAG_SKIPPED_COMPRESSION,
                          VD_CLUSTER_FLAG_SKIPPED_DEDUPE, VD_CLUSTER_FLAG_CORRUPT}) {
        if (error != nullptr)
            break;
        const bool in_header = (header_flags & flag) != 0;
        uint32_t changed = 0;
        // The cast requires these flags to fit in one byte. A changed result means that the table
        // disagreed with the header.
        error = vd_cluster_table_update_flags(table, number, static_cast<uint8_t>(flag),
                                              in_header ? 1 : 0, &changed);
        // The message gives the table's old state, the opposite of the header's: if the header has
        // the corrupt flag and the table lacked it, the flag is reported as stale (clear).
        if (error == nullptr && changed != 0)
            VD_LOG(log, ZR_LOG_DEBUG,
                   "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the "
                   "header. Correcting. Internal reference #%s.",
                   number, vd_cluster_flags_name(flag), in_header ? "clear" : "set", "7916F0E2");
    }
    return error;
}

// Lets the caller start the cache ahead of first use and see a startup error here.
zr_errstack_t *vd_cluster_view_start_cache(vd_cluster_view_t *view, zr_log_t *log) {
    vd_cluster_view_check(view);
    if (view->cache == nullptr)
        return no_cache();
    return vd_cluster_cache_ensure_started(view->cache, log);
}
