// The index's operations under a cycle lock: locking the owner of a key, lookups, inserts with
// the overflow rule (split or sift), deletes, stale entries, bucket buffers and whole-cycle work.
#include "engine/index/vd_hybrid_cycle.h"
#include "engine/index/vd_index.h"
#include "engine/index/vd_index_mask.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>
#include <vector>

namespace {

// Joins the error of a clean-up step to one already held. The split uses it when the old cycle is
// checked back in after a failed write, so that the write's error stays the one reported.
void keep(zr_errstack_t **first, zr_errstack_t *next) {
    *first = zr_errstack_keep_first(*first, next);
}

// Answers false after the assert instead of relying on it to stop the program, so each caller
// still has a path that leaves before lock->entry is used.
bool require_locked(const vd_cycle_lock_t *lock) {
    if (vd_cycle_lock_is_locked(lock))
        return true;
    ZR_ASSERT_FAIL("Cycle lock object must be locked.");
    return false;
}

// A lock object stands for one entry. Filling it a second time would lose track of the first
// cycle, whose mutex would then stay held.
bool require_unlocked(const vd_cycle_lock_t *lock) {
    if (!vd_cycle_lock_is_locked(lock))
        return true;
    ZR_ASSERT_FAIL("Cycle lock object must not be locked.");
    return false;
}

zr_errstack_t *not_locked() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle lock object must be locked.");
}

// Built anew for each operation and returned by value, so the caller's copy lives on its own stack
// and picks up the index's disk cache as it is at that moment.
vd_cycle_context_t context_of(vd_index_t *index) {
    return vd_index_context(index, index->disk_cache);
}

// A generator for one sift, seeded from the index's own under the index mutex, so that sifts
// running at once (the index mutex released) never share one.
void seed_from_index(vd_index_t *index, zr_random_t *random) {
    uint32_t a = zr_random_next(&index->random), b = zr_random_next(&index->random);
    zr_random_initialise(random, a, b);
}

// Reached after a sift whose passes reported a loss. The state flag also records that the Notice
// was given, so later sifts stay quiet. Without a states object nothing could remember it, and
// nothing is logged.
void note_loss(vd_index_t *index, zr_log_t *log) {
    if (index->states == nullptr || vd_states_get(index->states, VD_STATES_HAS_SIFTED_INDEX) != 0)
        return;
    vd_states_set(index->states, VD_STATES_HAS_SIFTED_INDEX, 1);
    VD_LOG(log, ZR_LOG_NOTICE, "Maximum index size reached. Index cycles will now be sifted.");
}

// Entered and left with the index mutex held; the passes run without it.
zr_errstack_t *sift_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_cache_entry_t *entry,
                          vd_cycle_t *cycle) {
    uint32_t c = entry->cycle;
    // Read while the index mutex is still held, because the tree belongs to that mutex. The passes
    // below compare against this copy and need no further look at the tree.
    uint32_t threshold = vd_index_tree_get_split_threshold(index->tree, c);
    zr_random_t random;
    seed_from_index(index, &random);
    // The caller's hold object will release this mutex when it goes out of scope, so every way out
    // of this function has to lock it again first. The cycle itself stays protected by its own
    // lock during the passes.
    zr_mutex_unlock(index->mutex);
    int lost = 0;
    // A pass may remove nothing (every entry protected by its rule): the loop ends there
    // rather than spinning.
    while (vd_cycle_count_entries(cycle) > threshold) {
        int loss = 0;
        // One pass may not be enough. With a threshold of 1000 and 1040 entries, a pass that
        // removes 30 leaves 1010 and the loop runs again; a second 30 leaves 980 and it ends.
        uint32_t removed = vd_cycle_sift(cycle, log, index->settings, &random, &loss);
        lost |= loss;
        if (removed == 0)
            break;
    }
    zr_random_finalise(&random);
    if (lost)
        note_loss(index, log);
    vd_cycle_context_t x = context_of(index);
    // The sifted cycle goes back to its entry first, and the save works from the entry. A failed
    // check-in therefore skips the save and is the error returned.
    zr_errstack_t *error = vd_cycle_cache_check_in(entry, &x, cycle);
    if (error == nullptr)
        error = vd_cycle_cache_save(entry, &x);
    // Taken again both for the tree update below and to restore the state the caller's hold object
    // expects.
    zr_mutex_lock(index->mutex);
    // Runs on failure too, so the tree follows whatever count the entry now has.
    vd_index_tree_set_entry_count(index->tree, log, c, entry->entry_count);
    return error;
}

// Puts a split back: the moved entries return to the old cycle and the two leaves join again.
void undo_split(vd_index_t *index, zr_log_t *log, vd_cycle_t *cycle, vd_cycle_t *fresh,
                uint32_t n) {
    for (uint32_t b = 0; b < vd_cycle_get_bucket_count(fresh); ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(fresh, b);
        // Bounded by the slot count as well as by the bucket's own count, so a count that is too
        // large cannot carry the loop past the slots.
        for (uint32_t i = 0; i < bucket->count && i < VD_INDEX_BUCKET_SLOTS; ++i)
            vd_cycle_insert_entry(cycle, log, vd_index_entry_cluster(&bucket->slots[i]),
                                  vd_index_entry_key(&bucket->slots[i]));
    }
    // The steps of the split are undone in reverse: it changed the tree first and moved the
    // entries second, so the entries are back in the old cycle before the tree gives it the whole
    // key range again.
    vd_index_tree_merge_last_cycle(index->tree, cycle, fresh);
    vd_index_tree_set_entry_count(index->tree, log, vd_cycle_get_number(cycle),
                                  vd_cycle_count_entries(cycle));
    // The failed write may or may not have grown the array. With n = 8 the blocks 0 to 7 belong to
    // older cycles: a count of 9 is cut back to 8, and a count of 8 needs nothing.
    if (vd_disk_array_block_count(index->array) > n) {
        uint64_t released = 0;
        if (zr_errstack_t *error =
                vd_timed_disk_array_truncate(index->stats, log, index->array, n, &released))
            zr_errstack_destroy(error);
    }
}

// The overflow rule after an insert: a cycle over its threshold is split or sifted.
zr_errstack_t *handle_full_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock) {
    // Called with the cycle's lock held and the new entry already in place. The cheap tests come
    // first, so an ordinary insert costs one count update and one comparison; the whole cycle is
    // checked out only when the tree finds it over its threshold.
    vd_cycle_cache_entry_t *entry = lock->entry;
    uint32_t c = entry->cycle;
    // Held through the decision and the split, so no other thread sees the tree between its change
    // and the matching counts. Only sift_cycle lets go of it for a while.
    zr_mutex_hold hold(index->mutex);
    vd_index_tree_set_entry_count(index->tree, log, c, entry->entry_count);
    if (!vd_index_tree_cycle_over_threshold(index->tree, c))
        return nullptr;
    // The cast is valid only for a loaded Hybrid entry, hence the two tests before it. A cycle
    // that is not ready stays over its threshold without an error, and a later insert asks again.
    if (entry->mode == VD_CACHE_MODE_HYBRID && entry->loaded &&
        !vd_hybrid_cycle_ready_for_split(static_cast<vd_hybrid_cycle_t *>(entry->data)))
        return nullptr;
    vd_cycle_context_t x = context_of(index);
    vd_cycle_t *cycle = nullptr;
    if (zr_errstack_t *error = vd_cycle_cache_check_out(entry, &x, &cycle))
        return error;
    zr_errstack_t *error = nullptr;
    // The decision so far rests on the entry's own count. With the whole cycle at hand the entries
    // are counted again: if the entry said 1005 against a threshold of 1000 and the cycle holds
    // 990, it goes back unchanged and the tree keeps 990.
    if (entry->mode == VD_CACHE_MODE_HYBRID && !vd_index_is_exact(index)) {
        vd_index_tree_set_entry_count(index->tree, log, c, vd_cycle_count_entries(cycle));
        if (!vd_index_tree_cycle_over_threshold(index->tree, c)) {
            VD_LOG(log, ZR_LOG_DEBUG,
                   "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
            return vd_cycle_cache_check_in(entry, &x, cycle);
        }
    }
    int64_t max = vd_settings_get(index->settings, VD_SETTING_INDEX_MAX_SIZE);
    // Widened to 64 bits before the multiplication, so a large index does not wrap around and
    // appear small.
    uint64_t size =
        uint64_t{vd_index_tree_get_cycle_count(index->tree)} * vd_cycle_size(index->settings);
    // Asks whether one more cycle would still fit; a maximum of zero or less means no limit. With
    // a maximum of 1000 and cycles of 32, 30 cycles give 960 + 32 = 992 and may split, while 31
    // give 1024 and must sift.
    bool at_max = max > 0 && size + vd_cycle_size(index->settings) > uint64_t(max);
    // From here on the called function checks the cycle in, whether it sifts or splits, so this
    // function must not do it again.
    if (at_max)
        return sift_cycle(index, log, entry, cycle);
    if (vd_index_tree_cycle_can_split(index->tree, c, index->frequency_mask)) {
        error = vd_index_split_cycle(index, log, entry, cycle);
    } else {
        // The tree cannot divide this cycle any further, so entries are removed to bring it under
        // its threshold although the index has not reached its maximum size.
        error = sift_cycle(index, log, entry, cycle);
        VD_LOG(log, ZR_LOG_WARNING,
               "Index cycle too deep. Index is either unbalanced or nearly full.");
    }
    return error;
}

// A NULL bucket without an error is a normal result: it means the cycle's mode needs no buffer.
zr_errstack_t *take_bucket(vd_index_t *index, vd_cycle_lock_t *lock, vd_index_bucket_t **bucket) {
    zr_errstack_t *error = nullptr;
    *bucket = vd_index_get_bucket_buffer(index, lock, &error);
    return error;
}

// Inserts and deletes read and write a bucket in place only in Disk and Extended cycles; the
// other modes change what they hold in memory (a Hybrid cycle its write cache), so they leave
// the slab alone.
zr_errstack_t *take_bucket_for_change(vd_index_t *index, vd_cycle_lock_t *lock,
                                      vd_index_bucket_t **bucket) {
    // In the other modes the caller gets whatever bucket the lock already has from an earlier
    // lookup, which may be NULL.
    uint32_t mode = lock->entry->mode;
    if (mode != VD_CACHE_MODE_DISK && mode != VD_CACHE_MODE_EXTENDED) {
        *bucket = lock->bucket;
        return nullptr;
    }
    return take_bucket(index, lock, bucket);
}

void give_bucket_back(vd_index_t *index, vd_index_bucket_t *bucket) {
    // Guards the slab and heap_buckets together, as in vd_index_get_bucket_buffer.
    zr_mutex_hold hold(index->bucket_mutex);
    // The lock does not record where its bucket came from, so the slab is asked. Passing a heap
    // bucket to the slab, or a slab frame to the heap, would corrupt the allocator.
    if (zr_mem_slab_contains(index->slab, bucket)) {
        zr_mem_slab_free(index->slab, bucket);
    } else {
        zr_mem_aligned_free(bucket);
        --index->heap_buckets;
    }
}

// Runs after the lock that collected the entries is gone. Each entry is found again by its key,
// because a split may have moved it to another cycle in the meantime.
void delete_stale_entries(vd_index_t *index, zr_log_t *log,
                          const std::vector<vd_index_entry_t> &stale) {
    uint32_t deleted = 0;
    for (const vd_index_entry_t &e : stale) {
        uint64_t key = vd_index_entry_key(&e);
        vd_cycle_lock_t other{};
        // A busy cycle is passed over rather than waited for: this is only tidying, and the thread
        // that is unlocking should not be held up by it. The entry simply stays in the index.
        if (!vd_index_try_lock_cycle_key(index, key, &other))
            continue;
        zr_errstack_t *error =
            vd_index_delete_entry_key(index, log, &other, key, vd_index_entry_cluster(&e));
        // Unlocking has no way to report an error, so a failed delete is dropped and merely left
        // out of the count.
        if (error == nullptr)
            ++deleted;
        else
            zr_errstack_destroy(error);
        // This calls back into the function that called us. The recursion ends because this lock
        // object starts without stale entries and a delete runs no match function that could add
        // some.
        vd_index_unlock_cycle(index, log, &other);
    }
    if (deleted != 0)
        VD_LOG(log, ZR_LOG_DEBUG, "Deleted %u stale index entries referencing cluster %u et. al.",
               deleted, vd_index_entry_cluster(&stale[0]));
}

} // namespace

// Waits until the cycle is free. It says nothing about which keys the cycle owns; callers that
// start from a key need vd_index_lock_cycle_key, which checks ownership after the wait.
void vd_index_lock_cycle_number(vd_index_t *index, uint32_t cycle, vd_cycle_lock_t *lock) {
    vd_index_check(index);
    if (!require_unlocked(lock))
        return;
    vd_cycle_lock_init(lock, vd_index_cache_lock_cycle(index->cache, cycle));
}

// A 0 leaves the lock object as it was, so it must not be passed to the unlock.
int vd_index_try_lock_cycle_number(vd_index_t *index, uint32_t cycle, vd_cycle_lock_t *lock) {
    vd_index_check(index);
    if (!require_unlocked(lock))
        return 0;
    vd_cycle_cache_entry_t *entry = vd_index_cache_try_lock_cycle(index->cache, cycle);
    if (entry == nullptr)
        return 0;
    vd_cycle_lock_init(lock, entry);
    return 1;
}

// Tries first without waiting, and falls back to waiting for the cycle and then checking that it
// still owns the key. It returns only with the owner locked, unless the lock object was already in
// use.
void vd_index_lock_cycle_key(vd_index_t *index, zr_log_t *log, uint64_t key,
                             vd_cycle_lock_t *lock) {
    vd_index_check(index);
    if (!require_unlocked(lock))
        return;
    for (uint32_t pass = 0;; ++pass) {
        uint32_t c = 0;
        vd_cycle_cache_entry_t *entry = nullptr;
        {
            // A cycle taken without waiting under the index mutex owns the key: the tree
            // cannot change meanwhile. Only a wait needs the check that follows.
            zr_mutex_hold hold(index->mutex);
            c = vd_index_tree_find_cycle(index->tree, key);
            // Here the index mutex is held before the cycle's lock, while an insert takes them the
            // other way round. That cannot deadlock, because the try form never waits.
            entry = vd_index_cache_try_lock_cycle(index->cache, c);
        }
        if (entry != nullptr) {
            vd_cycle_lock_init(lock, entry);
            return;
        }
        // The index mutex has been released by now. The thread that has the cycle needs that mutex
        // to finish an insert or delete, so waiting here with it held would leave both stuck.
        vd_index_lock_cycle_number(index, c, lock);
        int owner = 0;
        {
            zr_mutex_hold hold(index->mutex);
            // Suppose the key was in cycle 4 and, during the wait, cycle 4 was split and the key
            // moved to cycle 9. Cycle 4 no longer owns it, so it is unlocked and the next pass
            // finds 9.
            owner = vd_index_tree_cycle_owns_key(index->tree, c, key);
        }
        if (owner)
            return;
        // Every failed pass follows a split or merge that moved the key while this thread
        // waited, so the loop ends; a lock on a cycle that does not own the key would put an
        // insert where no lookup looks.
        if (pass == VD_INDEX_LOCK_PASSES &&
            !__atomic_exchange_n(&index->lock_warned, 1, __ATOMIC_ACQ_REL))
            VD_LOG(log, ZR_LOG_DEBUG, "The index tree cycle map is causing problems.");
        // Empties the lock object too, which the next pass needs before it can fill it again.
        vd_index_unlock_cycle(index, log, lock);
    }
}

void vd_index_lock_cycle(vd_index_t *index, zr_log_t *log, const uint8_t *hash,
                         vd_cycle_lock_t *lock) {
    vd_index_lock_cycle_key(index, log, vd_index_key_from_hash(hash), lock);
}

// Waits for neither the index mutex nor the cycle. A 0 means something was busy and tells nothing
// about whether the key is in the index.
int vd_index_try_lock_cycle_key(vd_index_t *index, uint64_t key, vd_cycle_lock_t *lock) {
    vd_index_check(index);
    if (!require_unlocked(lock))
        return 0;
    if (!zr_mutex_try_lock(index->mutex))
        return 0;
    uint32_t c = vd_index_tree_find_cycle(index->tree, key);
    vd_cycle_cache_entry_t *entry = vd_index_cache_try_lock_cycle(index->cache, c);
    zr_mutex_unlock(index->mutex);
    if (entry == nullptr)
        return 0;
    vd_cycle_lock_init(lock, entry);
    return 1;
}

int vd_index_try_lock_cycle(vd_index_t *index, const uint8_t *hash, vd_cycle_lock_t *lock) {
    return vd_index_try_lock_cycle_key(index, vd_index_key_from_hash(hash), lock);
}

// The order matters: the cycle is released first, then the bucket goes back, the lock object is
// cleared, and only then are the stale entries deleted. The lock object can be used again
// afterwards.
void vd_index_unlock_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock) {
    vd_index_check(index);
    if (!require_locked(lock))
        return;
    vd_cycle_cache_entry_t *entry = lock->entry;
    // Whoever checked the cycle out has to check it in before unlocking, or the next holder would
    // find an entry whose cycle is still in someone else's hands.
    if (entry->checked_out)
        ZR_ASSERT_FAIL("Cycle is still checked out.");
    vd_index_cache_unlock_cycle(index->cache, entry);
    // Copied out because the deletes come after the lock object has been cleared.
    std::vector<vd_index_entry_t> stale;
    if (lock->stale != nullptr)
        for (uint32_t i = 0; i < zr_array_count(lock->stale); ++i)
            stale.push_back(*static_cast<vd_index_entry_t *>(zr_array_get(lock->stale, i)));
    if (lock->bucket != nullptr)
        give_bucket_back(index, lock->bucket);
    // The frame may already serve another lock. A pointer left here would be handed out again by
    // vd_index_get_bucket_buffer.
    lock->bucket = nullptr;
    vd_cycle_lock_clear(lock);
    // No cycle is held at this point, so the try locks inside can take this same cycle again,
    // which is where most stale entries are likely to be found.
    if (!stale.empty())
        delete_stale_entries(index, log, stale);
}

// Gives the lock one buffer at its first request and the same one on later requests, until the
// unlock returns it.
vd_index_bucket_t *vd_index_get_bucket_buffer(vd_index_t *index, vd_cycle_lock_t *lock,
                                              zr_errstack_t **error) {
    *error = nullptr;
    if (!require_locked(lock))
        return nullptr;
    // Modes that need no buffer answer NULL with no error set, so callers must test the error and
    // not the pointer.
    uint32_t mode = lock->entry->mode;
    if (mode != VD_CACHE_MODE_DISK && mode != VD_CACHE_MODE_HYBRID &&
        mode != VD_CACHE_MODE_EXTENDED)
        return nullptr;
    if (lock->bucket != nullptr)
        return lock->bucket;
    void *frame = nullptr;
    {
        zr_mutex_hold hold(index->bucket_mutex);
        frame = zr_mem_slab_allocate(index->slab, 1);
        // More locks than frames: the rest borrow from the heap until their unlock.
        if (frame == nullptr) {
            // Size and alignment are both those of a bucket, so the rest of the code can treat a
            // heap buffer like a slab frame. The count goes up only when the allocation succeeds,
            // to match the decrement on return.
            frame = zr_mem_aligned_try_alloc(VD_INDEX_BUCKET_SIZE, VD_INDEX_BUCKET_SIZE);
            if (frame != nullptr)
                ++index->heap_buckets;
        }
    }
    // Reached only when both the slab and the heap have nothing left. The lock stays held and
    // without a bucket, so the caller can still unlock it normally.
    if (frame == nullptr) {
        *error = zr_errstack_create(10009, "Out of memory or other system resources.");
        zr_errstack_add(*error, "Index ran out of buckets.");
        return nullptr;
    }
    vd_cycle_lock_set_bucket(lock, static_cast<vd_index_bucket_t *>(frame));
    return lock->bucket;
}

namespace {

enum class lookup_kind { full, cached, disk };

// Shared body of the three public lookups: they differ only in the cache function called at the
// end and in the starting value of the result. Both outputs are set before the first check, so an
// early error leaves them defined.
zr_errstack_t *lookup(vd_index_t *index, zr_log_t *log, vd_blob_budget_t *budget,
                      vd_cycle_lock_t *lock, const uint8_t *hash, vd_index_match_function_t match,
                      void *state, uint32_t *result, uint32_t *cluster, lookup_kind kind) {
    vd_index_check(index);
    *result = kind == lookup_kind::cached ? 2 : 0;
    *cluster = 0;
    if (!require_locked(lock))
        return not_locked();
    if (match == nullptr) {
        ZR_ASSERT_FAIL("Missing match function.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Missing match function.");
    }
    uint64_t key = vd_index_key_from_hash(hash);
    // Kept for vd_index_insert_after_lookup, which takes the key from here and not from its hash
    // argument.
    lock->place.key = key;
    vd_index_bucket_t *bucket = nullptr;
    if (zr_errstack_t *error = take_bucket(index, lock, &bucket))
        return error;
    vd_cycle_context_t x = context_of(index);
    (void)log;
    switch (kind) {
    case lookup_kind::full:
        return vd_cycle_cache_lookup(lock->entry, &x, budget, hash, key, match, state, result,
                                     cluster, &lock->place, bucket);
    case lookup_kind::cached:
        return vd_cycle_cache_lookup_cached(lock->entry, &x, budget, hash, key, match, state,
                                            result, cluster, &lock->place, bucket);
    default:
        return vd_cycle_cache_lookup_disk(lock->entry, &x, budget, hash, key, match, state, result,
                                          cluster, &lock->place, bucket);
    }
}

} // namespace

zr_errstack_t *vd_index_lookup(vd_index_t *index, zr_log_t *log, vd_blob_budget_t *budget,
                               vd_cycle_lock_t *lock, const uint8_t *hash,
                               vd_index_match_function_t match, void *state, uint32_t *found,
                               uint32_t *cluster) {
    return lookup(index, log, budget, lock, hash, match, state, found, cluster, lookup_kind::full);
}

zr_errstack_t *vd_index_lookup_cached(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                      const uint8_t *hash, vd_index_match_function_t match,
                                      void *state, uint32_t *result, uint32_t *cluster) {
    return lookup(index, log, nullptr, lock, hash, match, state, result, cluster,
                  lookup_kind::cached);
}

zr_errstack_t *vd_index_lookup_disk(vd_index_t *index, zr_log_t *log, vd_blob_budget_t *budget,
                                    vd_cycle_lock_t *lock, const uint8_t *hash,
                                    vd_index_match_function_t match, void *state, uint32_t *found,
                                    uint32_t *cluster) {
    return lookup(index, log, budget, lock, hash, match, state, found, cluster, lookup_kind::disk);
}

// Needs no earlier lookup: the key comes from the hash and the cache finds the place itself.
zr_errstack_t *vd_index_insert(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                               uint32_t cluster, const uint8_t *hash) {
    vd_index_check(index);
    if (!require_locked(lock))
        return not_locked();
    uint64_t key = vd_index_key_from_hash(hash);
    vd_index_bucket_t *bucket = nullptr;
    if (zr_errstack_t *error = take_bucket_for_change(index, lock, &bucket))
        return error;
    vd_cycle_context_t x = context_of(index);
    if (zr_errstack_t *error =
            vd_cycle_cache_insert(lock->entry, &x, cluster, key, &lock->place, bucket))
        return error;
    // The entry is already in when this runs, so an error from here concerns the split or sift and
    // does not mean that the insert failed.
    return handle_full_cycle(index, log, lock);
}

// Must follow a lookup of the same hash under the same lock, because the place and key that lookup
// left in the lock decide where the entry goes.
zr_errstack_t *vd_index_insert_after_lookup(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                            uint32_t cluster, const uint8_t *hash) {
    vd_index_check(index);
    if (!require_locked(lock))
        return not_locked();
    // A pair the matcher found stale is right after all: it stays, and nothing is added.
    if (vd_cycle_lock_has_stale(lock, hash, cluster)) {
        // Taking the pair off the list is what saves it: the unlock deletes every pair still
        // listed.
        vd_cycle_lock_remove_stale(lock, hash, cluster);
        return nullptr;
    }
    vd_index_bucket_t *bucket = nullptr;
    if (zr_errstack_t *error = take_bucket_for_change(index, lock, &bucket))
        return error;
    vd_cycle_context_t x = context_of(index);
    if (zr_errstack_t *error = vd_cycle_cache_insert_at(lock->entry, &x, &lock->place, cluster,
                                                        lock->place.key, bucket))
        return error;
    return handle_full_cycle(index, log, lock);
}

// Removes the pair of key and cluster from the locked cycle. A cycle that becomes small is not
// merged here; only its count in the tree changes.
zr_errstack_t *vd_index_delete_entry_key(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                         uint64_t key, uint32_t cluster) {
    vd_index_check(index);
    if (!require_locked(lock))
        return not_locked();
    vd_index_bucket_t *bucket = nullptr;
    if (zr_errstack_t *error = take_bucket_for_change(index, lock, &bucket))
        return error;
    vd_cycle_context_t x = context_of(index);
    if (zr_errstack_t *error =
            vd_cycle_cache_delete(lock->entry, &x, cluster, key, &lock->place, bucket, 1))
        return error;
    // Needed for the tree alone, so it is taken after the cycle has been changed and held only
    // briefly.
    zr_mutex_hold hold(index->mutex);
    vd_index_tree_set_entry_count(index->tree, log, lock->entry->cycle, lock->entry->entry_count);
    return nullptr;
}

zr_errstack_t *vd_index_delete_entry(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                     const uint8_t *hash, uint32_t cluster) {
    return vd_index_delete_entry_key(index, log, lock, vd_index_key_from_hash(hash), cluster);
}

// Hands the whole cycle to the caller, who must return it through vd_index_checkin_cycle before
// unlocking.
zr_errstack_t *vd_index_checkout_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                       vd_cycle_t **cycle) {
    vd_index_check(index);
    *cycle = nullptr;
    (void)log;
    if (!require_locked(lock))
        return not_locked();
    if (lock->entry->checked_out) {
        ZR_ASSERT_FAIL("Cycle is already checked out.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle is already checked out.");
    }
    vd_cycle_context_t x = context_of(index);
    return vd_cycle_cache_check_out(lock->entry, &x, cycle);
}

zr_errstack_t *vd_index_checkin_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                      vd_cycle_t *cycle) {
    vd_index_check(index);
    (void)log;
    if (!require_locked(lock))
        return not_locked();
    if (!lock->entry->checked_out) {
        ZR_ASSERT_FAIL("Cycle is not checked out.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle is not checked out.");
    }
    vd_cycle_context_t x = context_of(index);
    return vd_cycle_cache_check_in(lock->entry, &x, cycle);
}

// The tree does the checking and may alter the cycle, so the count is taken from the cycle
// afterwards and the cycle is checked in even when nothing was fixed.
zr_errstack_t *vd_index_verify_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock,
                                     uint32_t highest_cluster, int *fixed) {
    *fixed = 0;
    vd_cycle_t *cycle = nullptr;
    if (zr_errstack_t *error = vd_index_checkout_cycle(index, log, lock, &cycle))
        return error;
    int exact = vd_index_is_exact(index);
    {
        // Covers only the work on the tree; the check-in below runs without it.
        zr_mutex_hold hold(index->mutex);
        *fixed = vd_index_tree_verify_cycle(index->tree, log, cycle, exact, highest_cluster);
        vd_index_tree_set_entry_count(index->tree, log, lock->entry->cycle,
                                      vd_cycle_count_entries(cycle));
    }
    return vd_index_checkin_cycle(index, log, lock, cycle);
}

zr_errstack_t *vd_index_update_cycle_entry_count(vd_index_t *index, zr_log_t *log,
                                                 vd_cycle_lock_t *lock, vd_cycle_t *cycle) {
    vd_index_check(index);
    if (!require_locked(lock))
        return not_locked();
    // The count is stored under the lock's cycle number, so a different cycle would give the tree
    // a wrong count for this one.
    if (vd_cycle_get_number(cycle) != lock->entry->cycle) {
        ZR_ASSERT_FAIL("Lock/cycle mismatch.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Lock/cycle mismatch.");
    }
    // Done before taking the index mutex: the cycle's lock is enough for the cycle's own contents.
    uint32_t count = vd_cycle_rehash(cycle, log, index->settings);
    zr_mutex_hold hold(index->mutex);
    vd_index_tree_set_entry_count(index->tree, log, lock->entry->cycle, count);
    return nullptr;
}

zr_errstack_t *vd_index_load_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_lock_t *lock) {
    vd_index_check(index);
    (void)log;
    if (!require_locked(lock))
        return not_locked();
    // Tested before the loaded flag, so a checked-out cycle is reported as misuse whatever that
    // flag says.
    if (lock->entry->checked_out) {
        ZR_ASSERT_FAIL("Cycle is checked out.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle is checked out.");
    }
    if (lock->entry->loaded)
        return nullptr;
    vd_cycle_context_t x = context_of(index);
    return vd_cycle_cache_load(lock->entry, &x, nullptr);
}

// Expects a checked-out cycle and checks it in on every path. It changes the tree without taking
// the index mutex; handle_full_cycle calls it with the mutex held, and any other caller needs the
// same.
zr_errstack_t *vd_index_split_cycle(vd_index_t *index, zr_log_t *log, vd_cycle_cache_entry_t *entry,
                                    vd_cycle_t *cycle) {
    vd_index_check(index);
    vd_cycle_context_t x = context_of(index);
    // The tree is divided first, because the new cycle's number and header come from it. Without a
    // new number nothing has changed: the cycle goes back as it was, still over its threshold, and
    // no error is raised.
    uint32_t n = vd_index_tree_split_cycle(index->tree, cycle);
    if (n == VD_INDEX_TREE_NO_CYCLE)
        return vd_cycle_cache_check_in(entry, &x, cycle);
    vd_cycle_t *fresh = vd_cycle_create(index->settings, n, 0, 0);
    vd_index_tree_init_cycle_header(index->tree, fresh, n);
    uint32_t kept = 0, moved = 0;
    // Shares the entries between the two cycles by the new tree. Of 1000 entries, 510 might stay
    // and 490 move, and these two counts are what the tree receives further down.
    vd_index_tree_distribute_split(index->tree, log, cycle, fresh, &kept, &moved);
    // The new cycle is on disk before the narrowed one goes back: until then the old cycle
    // still holds every moved entry, and a failed write is undone whole.
    zr_errstack_t *error = vd_cycle_write(index->array, log, index->stats, fresh);
    // A write that has not been synced does not count as done: a failed sync is undone just like a
    // failed write.
    if (error == nullptr)
        error = vd_disk_array_sync_files(log, index->array);
    if (error != nullptr) {
        undo_split(index, log, cycle, fresh, n);
        vd_cycle_free(fresh);
        // The old cycle has all its entries again by now, so it is checked in even though the
        // split failed.
        keep(&error, vd_cycle_cache_check_in(entry, &x, cycle));
        return error;
    }
    vd_index_tree_set_entry_count(index->tree, log, entry->cycle, kept);
    // The cache numbers entries by the order they are added, so each successful split must add
    // exactly one entry to keep its numbers in step with the tree's.
    vd_index_tree_set_entry_count(index->tree, log, n, moved);
    // The new entry loads from its image; should that fail, it loads from disk at first use.
    if (zr_errstack_t *load = vd_index_cache_add_cycle(
            index->cache, moved, vd_index_tree_get_split_threshold(index->tree, n), 1, fresh))
        zr_errstack_destroy(load);
    vd_cycle_free(fresh);
    // Comes last, as this is the step that gives up the old copies of the moved entries.
    return vd_cycle_cache_check_in(entry, &x, cycle);
}
