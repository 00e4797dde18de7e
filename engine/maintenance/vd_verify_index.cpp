// Index verification and repopulation over the pool's index and clusters.
#include "engine/maintenance/vd_verify_index.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_header.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"

namespace {

// The one error code that the header link check treats as an interruption to resume from; after
// other errors it leaves the saved cluster number as it was.
constexpr uint32_t CANCELLED = 10017;

bool has_code(const zr_errstack_t *error, uint32_t code) {
    return error != nullptr && zr_errstack_get_code(error) == code;
}

// A progress reporter for the length of one pass; finished with the pass's error.
struct progress_t {
    // There is no destructor, so each path after construction must reach finish exactly once.
    // Callers therefore do whatever can fail early, such as creating an iterator, before they
    // construct it, and end with a return of finish.
    zr_progress_t *p;
    zr_log_t *log;
    progress_t(zr_log_t *l, const char *title, uint64_t total, zr_observe_t *parent)
        : p(vd_progress_create(l, title, total, parent)), log(l) {
        vd_progress_start(p);
    }
    zr_errstack_t *update(uint64_t done) { return vd_progress_update_check_cancel(p, done, log); }
    zr_errstack_t *finish(zr_errstack_t *error) {
        vd_progress_finish(p, error);
        vd_progress_destroy(p);
        return error;
    }
};

// Clears the caller's pointer even when the checkin fails, so that a cluster is never checked in
// twice. An earlier error takes precedence over the one from the checkin.
zr_errstack_t *checkin_held(vd_cluster_view_t *view, vd_cluster_t **held, zr_errstack_t *error) {
    if (*held != nullptr) {
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, *held));
        *held = nullptr;
    }
    return error;
}

// Cycles are reported by index, starting at 0, so the total is the last index: 4 cycles give a
// total of 3 and updates 0, 1, 2, 3. Zero cycles must not wrap around.
uint32_t cycle_total(uint32_t cycles) {
    return cycles > 0 ? cycles - 1 : 0;
}

// The step for each key the cluster should have indexed, under the key's cycle lock; the
// cluster is held (and checked in at the end) unless a cycle had to be waited for.
template <typename step_t>
zr_errstack_t *for_each_key(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                            uint32_t number, bool recompute, const step_t &step) {
    vd_cluster_t *held = nullptr;
    if (zr_errstack_t *error = vd_cluster_view_checkout(view, log, number, 0, &held))
        return error;
    // A number without a cluster is not an error; there is simply nothing to index.
    if (held == nullptr)
        return nullptr;
    vd_index_t *index = vd_vollerand_get_index(pool);
    zr_errstack_t *error = nullptr;
    // The keys are copies collected up front, so the loop can go on after the cluster has been
    // checked in to wait for a cycle. From then on held is NULL and the remaining keys are locked
    // without a cluster.
    for (const std::vector<uint8_t> &hash : vd_verify_collect_index_keys(pool, held, recompute)) {
        vd_cycle_lock_t lock{};
        // On failure no cycle lock was taken, so the loop leaves without unlocking.
        if ((error = vd_verify_lock_cycle_for_hash(index, log, view, &held, hash.data(), &lock)) !=
            nullptr)
            break;
        error = step(hash.data(), &lock);
        // Unlocked before the step's error is looked at, so that a failing step does not leave the
        // cycle locked.
        vd_index_unlock_cycle(index, log, &lock);
        if (error != nullptr)
            break;
    }
    return checkin_held(view, &held, error);
}

} // namespace

// Checks the cycles one at a time, each under its own lock, against the highest cluster number
// read at the start. No cluster is checked out here. The first error or a cancellation stops the
// pass.
zr_errstack_t *vd_verify_index_fast(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                    zr_observe_t *progress_parent) {
    vd_index_t *index = vd_vollerand_get_index(pool);
    progress_t progress(log, "Verifying index", cycle_total(vd_index_get_cycle_count(index)),
                        progress_parent);
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view, log);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; error == nullptr && i < vd_index_get_cycle_count(index); ++i) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, i, &lock);
        int fixed = 0;
        error = vd_index_verify_cycle(index, log, &lock, highest, &fixed);
        // The lock is released before progress is reported, so a cancellation cannot leave the
        // cycle locked.
        vd_index_unlock_cycle(index, log, &lock);
        if (error == nullptr)
            error = progress.update(i);
    }
    return progress.finish(error);
}

// Runs the fast pass first, then decides whether each cluster's keys should be looked up as well.
// An exact index gets the second pass whatever the size limit. An index that is not exact gets it
// only when the limit is 0, meaning unlimited; with a limit, missing links are expected and the
// check is skipped without error.
zr_errstack_t *vd_verify_index_references(vd_transaction_t *transaction, zr_log_t *log) {
    vd_vollerand_t *pool = vd_transaction_get_vollerand(transaction);
    vd_cluster_view_t *view = vd_transaction_get_cluster_view(transaction);
    zr_observe_t *observe = vd_transaction_get_observe(transaction);
    if (zr_errstack_t *error = vd_verify_index_fast(pool, log, view, observe))
        return error;
    const int64_t max_size = vd_settings_get(pool->settings, VD_SETTING_INDEX_MAX_SIZE);
    if (!vd_index_is_exact(vd_vollerand_get_index(pool))) {
        if (max_size != 0) {
            VD_LOG(log, ZR_LOG_NOTICE,
                   "Cluster header links check skipped since index is not expected to be "
                   "complete.");
            return nullptr;
        }
        VD_LOG(log, ZR_LOG_NOTICE,
               "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster "
               "links check will be performed to build the index to completeness.\nExpect "
               "missing blocklet warnings.");
    } else if (max_size != 0) {
        VD_LOG(log, ZR_LOG_NOTICE,
               "The cluster links check will be performed since the index has not been\nsifted, "
               "despite the IndexMaxSize setting not being Unlimited.");
    }
    return vd_verify_cluster_header_links(pool, log, view, observe);
}

// Walks the clusters and inserts the index links they lack. A cancelled walk saves the cluster it
// had reached. For example, with clusters 5, 9 and 12 and a cancellation at 9, the next call skips
// 5, checks 9 again and goes on to 12.
zr_errstack_t *vd_verify_cluster_header_links(vd_vollerand_t *pool, zr_log_t *log,
                                              vd_cluster_view_t *view,
                                              zr_observe_t *progress_parent) {
    vd_states_t *states = pool->states;
    // The cluster an interrupted check reached: the clusters met before it were checked then.
    const auto resume_at =
        static_cast<uint32_t>(vd_states_get(states, VD_STATES_REPOPULATE_INDEX_CLUSTER));
    vd_cluster_iterator_t *iterator = nullptr;
    if (zr_errstack_t *error = vd_cluster_iterator_create_logged(view, &iterator))
        return error;
    progress_t progress(log, "Verifying cluster header links",
                        vd_cluster_view_get_highest_cluster_number(view, log), progress_parent);
    bool skipping = resume_at != 0;
    uint32_t number = 0, reached = 0;
    uint64_t done = 0;
    zr_errstack_t *error = nullptr;
    // The second walk happens only if the first ended without meeting the saved cluster. If 9 was
    // saved but only 5 and 12 exist now, the first walk skips both and the second checks both.
    for (int walk = 0; walk < 2 && error == nullptr; ++walk) {
        while (error == nullptr) {
            if ((error = vd_cluster_iterator_next(iterator, &number)) != nullptr || number == 0)
                break;
            if (skipping && number != resume_at) {
                // Skipped clusters still count as done, so the progress continues from where the
                // interrupted check stood.
                ++done;
                continue;
            }
            skipping = false;
            // Noted before the check, so that a cancellation during this cluster makes the next
            // call start with it again rather than after it.
            reached = number;
            bool added = false;
            if ((error = vd_verify_cluster_index_links(pool, log, view, number, &added)) != nullptr)
                break;
            if (added)
                VD_LOG(log, ZR_LOG_WARNING, "Index missing links to cluster %u. Fixed.", number);
            error = progress.update(++done);
        }
        if (error != nullptr || !skipping)
            break;
        // The cluster it reached is gone: nothing can be skipped, so walk everything.
        skipping = false;
        done = 0;
        vd_cluster_iterator_destroy(iterator);
        iterator = nullptr;
        error = vd_cluster_iterator_create_logged(view, &iterator);
    }
    // NULL only if the iterator for the second walk could not be created.
    if (iterator != nullptr)
        vd_cluster_iterator_destroy(iterator);
    // A complete walk clears the saved number, so the next call starts from the beginning. A
    // cancellation before any cluster was reached leaves an older saved number in place.
    if (error == nullptr)
        vd_states_set(states, VD_STATES_REPOPULATE_INDEX_CLUSTER, 0);
    else if (has_code(error, CANCELLED) && reached != 0)
        vd_states_set(states, VD_STATES_REPOPULATE_INDEX_CLUSTER, reached);
    return progress.finish(error);
}

// Looks up each key the cluster should have in the index and inserts those that are not found.
// Sets added as soon as one insert succeeds, and it stays set even if a later key fails.
zr_errstack_t *vd_verify_cluster_index_links(vd_vollerand_t *pool, zr_log_t *log,
                                             vd_cluster_view_t *view, uint32_t number,
                                             bool *added) {
    *added = false;
    vd_index_t *index = vd_vollerand_get_index(pool);
    const uint32_t length = vd_vollerand_get_blocklet_hash_length(pool);
    return for_each_key(pool, log, view, number, false,
                        [&](const uint8_t *hash, vd_cycle_lock_t *lock) -> zr_errstack_t * {
                            uint32_t matched = 0;
                            zr_errstack_t *error = vd_blocklet_matcher_find_for_verify(
                                index, pool->statistics, view, log, number, hash, length, lock,
                                &matched);
                            // A match needs no work. The insert below relies on the lookup just
                            // made, with the cycle lock held throughout, so no other thread can
                            // change the cycle in between.
                            if (error != nullptr || matched != 0)
                                return error;
                            error = vd_index_insert_after_lookup(index, log, lock, number, hash);
                            if (error == nullptr)
                                *added = true;
                            return error;
                        });
}

// Returns copies of the hashes of the blocklets not flagged as unindexed. It may also correct that
// flag in the cluster, so the cluster must be checked out. With recompute the flag is decided anew
// for every blocklet; without it, only for reconstructed blocklets that do not carry it.
std::vector<std::vector<uint8_t>>
vd_verify_collect_index_keys(vd_vollerand_t *pool, vd_cluster_t *cluster, bool recompute) {
    vd_index_t *index = vd_vollerand_get_index(pool);
    const uint32_t length = vd_vollerand_get_blocklet_hash_length(pool);
    vd_cluster_blocklets_t *table = vd_cluster_get_blocklets(cluster);
    std::vector<std::vector<uint8_t>> keys;
    const uint32_t count = vd_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *hash = vd_cluster_blocklets_get_hash(table, i);
        uint32_t flags = vd_cluster_blocklets_get_flags(table, i);
        if (recompute || ((flags & VD_BLOCKLET_FLAG_RECONSTRUCTED) != 0 &&
                          (flags & VD_BLOCKLET_FLAG_NOT_INDEXED) == 0)) {
            // A blocklet stays out of the index if deduplication was skipped for it or if the
            // index passes over its hash.
            const bool not_indexed = (flags & VD_BLOCKLET_FLAG_SKIPPED_DEDUPE) != 0 ||
                                     vd_index_skips_hash(index, hash) != 0;
            // Writes only on a difference, so a cluster whose flags are already right is not
            // marked modified. With recompute, a blocklet flagged as unindexed that now qualifies
            // loses the flag, and its hash joins the keys below.
            if (not_indexed != ((flags & VD_BLOCKLET_FLAG_NOT_INDEXED) != 0)) {
                vd_cluster_set_blocklet_flags(cluster, i, VD_BLOCKLET_FLAG_NOT_INDEXED,
                                              not_indexed);
                vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER);
            }
            // Read again because the flag may just have changed, and the test below must see the
            // new value.
            flags = vd_cluster_blocklets_get_flags(table, i);
        }
        if ((flags & VD_BLOCKLET_FLAG_NOT_INDEXED) == 0)
            keys.emplace_back(hash, hash + length);
    }
    return keys;
}

// Returns with the cycle locked, or with an error and no lock. The caller must look at held
// afterwards: it is NULL if the cluster had to be given up.
zr_errstack_t *vd_verify_lock_cycle_for_hash(vd_index_t *index, zr_log_t *log,
                                             vd_cluster_view_t *view, vd_cluster_t **held,
                                             const uint8_t *hash, vd_cycle_lock_t *lock) {
    ZR_ASSERT(!vd_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    if (*held != nullptr) {
        // With the cluster held, only an attempt that cannot block is made. The entry link check
        // takes the two in the opposite order, a cycle and then clusters, so waiting here could
        // leave two threads waiting for each other.
        if (vd_index_try_lock_cycle(index, hash, lock) != 0)
            return nullptr;
        // Never wait for a cycle while holding a cluster.
        if (zr_errstack_t *error = checkin_held(view, held, nullptr))
            return error;
    }
    vd_index_lock_cycle(index, log, hash, lock);
    return nullptr;
}

// The opposite direction to the header link check: each index entry must lead to a cluster that
// holds its key. Each cycle is locked, checked out, examined, checked in and unlocked before the
// next is touched.
zr_errstack_t *vd_verify_index_entry_links(vd_vollerand_t *pool, zr_log_t *log,
                                           vd_cluster_view_t *view, zr_observe_t *progress_parent) {
    vd_index_t *index = vd_vollerand_get_index(pool);
    const uint32_t n = vd_index_get_cycle_count(index);
    progress_t progress(log, "Verifying index entry links", cycle_total(n), progress_parent);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; error == nullptr && i < n; ++i) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, i, &lock);
        vd_cycle_t *cycle = nullptr;
        error = vd_index_checkout_cycle(index, log, &lock, &cycle);
        if (error == nullptr) {
            error = vd_verify_cycle_links(pool, log, view, &lock, cycle);
            // The cycle is checked in even when its check failed, since entries may already have
            // been cleared in it; the check's error is the one kept.
            error = zr_errstack_keep_first(error, vd_index_checkin_cycle(index, log, &lock, cycle));
        }
        vd_index_unlock_cycle(index, log, &lock);
        if (error == nullptr)
            error = progress.update(i);
    }
    return progress.finish(error);
}

// Needs the cycle both locked and checked out, because entries are cleared in place. Stops at the
// first error, leaving later slots unexamined.
zr_errstack_t *vd_verify_cycle_links(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                     vd_cycle_lock_t *lock, vd_cycle_t *cycle) {
    ZR_ASSERT(vd_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view, log);
    bool bad = false;
    zr_errstack_t *error = nullptr;
    const uint32_t buckets = vd_cycle_get_bucket_count(cycle);
    for (uint32_t b = 0; error == nullptr && b < buckets; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        for (uint32_t s = 0; error == nullptr && s < VD_INDEX_BUCKET_SLOTS; ++s)
            error = vd_verify_index_entry(log, view, highest, &bucket->slots[s], &bad);
    }
    // Entries cleared before an error stay cleared: the count must follow them.
    if (bad) {
        error = zr_errstack_keep_first(error, vd_index_update_cycle_entry_count(
                                                  vd_vollerand_get_index(pool), log, lock, cycle));
        VD_LOG(log, ZR_LOG_WARNING, "Cycle %u contained bad links. Fixed.",
               vd_cycle_get_number(cycle));
    }
    return error;
}

// Clears an entry whose cluster does not exist or does not hold its key, and sets bad. An error
// leaves the entry as it was, because a cluster that could not be read proves nothing about the
// link.
zr_errstack_t *vd_verify_index_entry(zr_log_t *log, vd_cluster_view_t *view, uint32_t highest,
                                     vd_index_entry_t *entry, bool *bad) {
    const uint32_t number = vd_index_entry_cluster(entry);
    // Cluster number 0 marks an empty slot, which is neither checked nor counted as bad.
    if (number == 0)
        return nullptr;
    bool holds = false;
    // A number above the highest cannot be a cluster, so it is not looked up: with a highest of
    // 40, an entry for 57 is cleared at once.
    if (number <= highest) {
        vd_cluster_t *cluster = nullptr;
        if (zr_errstack_t *error = vd_cluster_view_checkout(view, log, number, 0, &cluster))
            return error;
        if (cluster != nullptr) {
            // The search gives a position, so 0 is a hit and only a negative result means that the
            // key is absent.
            holds = vd_cluster_find_blocklet_by_key(cluster, vd_index_entry_key(entry)) >= 0;
            if (zr_errstack_t *error = vd_cluster_view_checkin(view, cluster))
                return error;
        }
    }
    if (!holds) {
        vd_index_entry_set(entry, 0, 0);
        *bad = true;
    }
    return nullptr;
}

// Fills an empty index from the clusters in the iterator's order. It can end early without error
// once the index starts to sift, so success does not mean that every cluster was indexed.
zr_errstack_t *vd_verify_repopulate_index(vd_vollerand_t *pool, zr_log_t *log,
                                          vd_cluster_view_t *view, zr_observe_t *progress_parent) {
    // The clusters' keys are inserted without a lookup, so entries already present could be
    // doubled.
    if (vd_index_get_entry_count(vd_vollerand_get_index(pool)) != 0)
        return zr_errstack_create(7, "This operation can only repopulate an empty index.");
    vd_cluster_iterator_t *iterator = nullptr;
    if (zr_errstack_t *error = vd_cluster_iterator_create_logged(view, &iterator))
        return error;
    progress_t progress(log, "Repopulating index",
                        vd_cluster_view_get_highest_cluster_number(view, log), progress_parent);
    // Cleared before the first insert, so that a nonzero value seen in the loop means sifting
    // began during this pass.
    vd_states_set(pool->states, VD_STATES_HAS_SIFTED_INDEX, 0);
    uint64_t done = 0;
    zr_errstack_t *error = nullptr;
    while (error == nullptr) {
        uint32_t number = 0;
        if ((error = vd_cluster_iterator_next(iterator, &number)) != nullptr || number == 0)
            break;
        if ((error = vd_verify_repopulate_cluster(pool, log, view, number)) != nullptr)
            break;
        error = progress.update(++done);
        // Once the index has begun to drop entries, adding more clusters would push out others, so
        // the loop stops.
        if (error == nullptr && vd_states_get(pool->states, VD_STATES_HAS_SIFTED_INDEX) != 0) {
            VD_LOG(log, ZR_LOG_NOTICE, "Index has started to sift. Stopping index repopulation...");
            break;
        }
    }
    vd_cluster_iterator_destroy(iterator);
    return progress.finish(error);
}

// Uses the current frequency setting for both the minimum and the maximum, since entries of a
// repopulated index are all chosen under that one setting. Both are written before the keys are
// collected.
zr_errstack_t *vd_verify_repopulate_cluster(vd_vollerand_t *pool, zr_log_t *log,
                                            vd_cluster_view_t *view, uint32_t number) {
    const int64_t frequency = vd_settings_get(pool->settings, VD_SETTING_BLOCKLET_INDEX_FREQUENCY);
    vd_states_set(pool->states, VD_STATES_MIN_INDEX_FREQUENCY, frequency);
    vd_states_set(pool->states, VD_STATES_MAX_INDEX_FREQUENCY, frequency);
    vd_index_t *index = vd_vollerand_get_index(pool);
    // Recomputing is asked for here, so the cluster's unindexed flags are decided again instead of
    // being carried over from the index that was lost.
    return for_each_key(pool, log, view, number, true,
                        [&](const uint8_t *hash, vd_cycle_lock_t *lock) {
                            return vd_index_insert(index, log, lock, number, hash);
                        });
}
