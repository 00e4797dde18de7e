// Reference-count verification: passes over the clusters, each summing the BLOBs' references
// into per-cluster slots and then correcting the clusters from them.
#include "engine/maintenance/vd_verify_references.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_header.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_rope.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace {

// Starts the threads of both halves of a pass. It is atomic so that it can be replaced while
// another thread loads it.
std::atomic<vd_verify_references_thread_create_t> thread_create{vd_wrapper_create_thread};

// One cluster's references while a pass sums them.
struct slot_t {
    // Filled from the front without gaps. The first entry with count 0 ends the used part, so an
    // entry in use must never have count 0.
    std::vector<vd_verify_reference_t> entries; // K of them
    // One mutex for each slot, so calc threads that count into different clusters do not wait for
    // each other.
    std::mutex mutex;
};

// The clusters of one pass in the iterator's order, and where each one's slot is.
struct pass_map_t {
    // The slot is the position in this vector, so the clusters of a pass use slots 0 to size - 1.
    std::vector<std::pair<uint32_t, uint32_t>> order; // cluster, slot
    // The way back from a blocklet's cluster number to its slot. A number that is absent belongs
    // to another pass or to no pass of this run.
    std::unordered_map<uint32_t, uint32_t> slot_of;
};

// The setting is held between 1 and 999: 0 starts one thread and 5000 starts 999.
uint32_t thread_count(vd_vollerand_t *pool) {
    // None would count nothing and make every referenced blocklet an orphan.
    const int64_t t = vd_settings_get(pool->settings, VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT);
    return static_cast<uint32_t>(std::clamp<int64_t>(t, 1, 999));
}

bool has_code(const zr_errstack_t *error, uint32_t code) {
    return error != nullptr && zr_errstack_get_code(error) == code;
}

// The first error is the one kept; the caller owns neither afterwards.
void keep(zr_errstack_t **first, zr_errstack_t *error) {
    *first = zr_errstack_keep_first(*first, error);
}

// Starts n threads of the body, named by the format, joins them. One that cannot start stores
// its error as the context's first, so those already running stop at their next step.
template <typename context_t>
void run_threads(context_t &c, const char *format, zr_thread_body_t body) {
    const uint32_t n = thread_count(c.pool);
    std::vector<zr_thread_t *> threads;
    threads.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
        char name[ZR_THREAD_NAME_SIZE];
        std::snprintf(name, sizeof name, format, i);
        zr_thread_t *thread = nullptr;
        zr_errstack_t *error = thread_create.load()(c.log, body, &c, name, &thread);
        // A creator that reports success but gives no thread is treated as a failure, so no null
        // thread reaches the join below.
        if (error == nullptr && thread == nullptr)
            error = zr_errstack_create(10009, "Thread %s could not be started.", name);
        if (error != nullptr) {
            std::lock_guard<std::mutex> hold(c.mutex);
            keep(&c.error, error);
            break;
        }
        threads.push_back(thread);
    }
    // The threads that did start are joined even after a failed start, because they hold a pointer
    // to the context, which lives on the caller's stack.
    for (zr_thread_t *thread : threads)
        zr_thread_join(thread);
}

// What the calc threads of a pass share.
struct calc_t {
    vd_vollerand_t *pool;
    zr_log_t *log;
    std::vector<slot_t> *slots;
    uint32_t pass;
    const pass_map_t *map;
    // The smallest and largest cluster number of the pass, used to drop a BLOB without reading its
    // list.
    uint32_t lowest, highest;
    uint64_t estimate;
    // Guards the iterator, the progress, the overflow bits, the skipped count and the error. The
    // reference sums are guarded by the slot mutexes instead.
    std::mutex mutex;
    zr_progress_t *progress;
    // Neighbouring bits of a vector<bool> can share a word, so even writes for different slots
    // need the mutex.
    std::vector<bool> *overflow;
    zr_errstack_t *error = nullptr;
    vd_blob_tree_iterator_t *iterator;
    uint64_t skipped = 0; // BLOBs whose lists could not be read
};

// The references of one BLOB into the slots of the pass's clusters. A list that reads code 6
// ends the BLOB without an error and counts it skipped.
zr_errstack_t *count_blob(calc_t &c, vd_blob_t *blob) {
    const vd_blob_header_t *header = vd_blob_get_header(blob);
    uint32_t lowest = vd_blob_header_get_lowest_cluster(header);
    uint32_t highest = vd_blob_header_get_highest_cluster(header);
    // A header with either bound at 0 gives no usable range, so the BLOB is treated as if it could
    // name any cluster and its list is read.
    if (lowest == 0 || highest == 0) {
        lowest = 1;
        highest = 0xFFFFFFFF;
    }
    // Example: in a pass over clusters 100 to 180, a BLOB with range 20 to 99 is dropped here,
    // while one with range 90 to 100 is read.
    if (highest < c.lowest || lowest > c.highest)
        return nullptr;
    // Each mention of a blocklet weighs this much: a BLOB with 3 references that names one
    // blocklet twice adds 6 to it, up to the limit.
    const uint32_t references = vd_blob_get_blocklet_references(blob);
    const uint64_t count = vd_blob_get_blocklet_count(blob);
    vd_blob_blocklet_t *blocklet = vd_blob_create_blocklet(blob);
    zr_errstack_t *error = nullptr;
    for (uint64_t n = 0; n < count; ++n) {
        if ((error = vd_blob_get_blocklet(blob, n, c.log, blocklet)) != nullptr)
            break;
        // Pattern blocklets are left out of the sums before their cluster number is looked at.
        if (vd_blob_blocklet_test_flag(blocklet, VD_BLOB_BLOCKLET_PATTERN))
            continue;
        // The range test above is coarse, so clusters between the bounds that are not in this pass
        // are filtered out here.
        const auto at = c.map->slot_of.find(vd_blob_blocklet_get_cluster(blocklet));
        if (at == c.map->slot_of.end())
            continue;
        slot_t &slot = (*c.slots)[at->second];
        int recorded;
        {
            std::lock_guard<std::mutex> hold(slot.mutex);
            recorded = vd_verify_references_accumulate(c.pool, blocklet, slot.entries, references);
        }
        // The slot had no room for another key. The slot mutex has already been released, so the
        // two mutexes are never held together.
        if (recorded == 0) {
            std::lock_guard<std::mutex> hold(c.mutex);
            (*c.overflow)[at->second] = true;
        }
    }
    vd_blob_blocklet_destroy(blocklet);
    // What was counted before the unreadable place stays in the slots. The sums may then be too
    // small, which is why a skipped BLOB stops counts from being lowered.
    if (has_code(error, VD_ERROR_CORRUPT)) {
        zr_errstack_destroy(error);
        std::lock_guard<std::mutex> hold(c.mutex);
        ++c.skipped;
        return nullptr;
    }
    return error;
}

// Body of a calc thread. The threads share one iterator and step it under the mutex; the BLOB each
// of them receives is then counted outside it, so lists are read in parallel.
void calculate_references(void *argument) {
    calc_t &c = *static_cast<calc_t *>(argument);
    zr_errstack_t *error = nullptr;
    vd_blob_t *blob = nullptr;
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (c.error == nullptr)
            error = vd_blob_tree_iterator_next(c.iterator, c.log, &blob);
    }
    while (error == nullptr && blob != nullptr) {
        error = count_blob(c, blob);
        vd_blob_destroy(blob);
        // Cleared at once, because the code after the loop destroys whatever blob still points to.
        blob = nullptr;
        if (error != nullptr)
            break;
        std::lock_guard<std::mutex> hold(c.mutex);
        // Another thread has failed or was cancelled: stop before taking a further BLOB.
        if (c.error != nullptr)
            break;
        if ((error = vd_blob_tree_iterator_next(c.iterator, c.log, &blob)) != nullptr)
            break;
        const double visited = static_cast<double>(vd_blob_tree_iterator_get_visited(c.iterator));
        // Counting fills the first half of the pass's 100 steps. With an estimate of 400, 100
        // visited BLOBs give 12.5, so pass 1 reports 112. The cap holds it at 50 when more BLOBs
        // turn up than were estimated.
        const double part = std::min(50.0, visited * 50.0 / static_cast<double>(c.estimate));
        error = vd_progress_update_check_cancel(
            c.progress, uint64_t{c.pass} * 100 + static_cast<uint64_t>(part), c.log);
    }
    // Reached with a BLOB still in hand when the progress update returned an error after the
    // iterator had already delivered it.
    if (blob != nullptr)
        vd_blob_destroy(blob);
    std::lock_guard<std::mutex> hold(c.mutex);
    keep(&c.error, error);
}

// Blocklets of a rebuilt header that no BLOB names, by cluster: their flags went with the old
// header, so whether each is an orphan or the copy of another cluster's blocklet is decided
// once the update threads are done.
struct rebuilt_t {
    uint32_t cluster;
    // Whole hashes rather than table positions, since the cluster is released and can change
    // before they are used.
    std::vector<std::vector<uint8_t>> hashes;
};

// What the update threads of a pass share.
struct update_t {
    vd_vollerand_t *pool;
    zr_log_t *log;
    vd_cluster_view_t *view;
    const pass_map_t *map;
    bool no_compaction;
    // False once any BLOB was skipped: counts may then rise but not fall, and no orphans are
    // looked for.
    bool lower;
    uint32_t pass;
    const std::vector<bool> *overflow;
    std::vector<slot_t> *slots;
    std::mutex mutex;
    zr_progress_t *progress;
    zr_errstack_t *error = nullptr;
    // Next place in the map's order to hand to a thread. It runs ahead of done by the clusters
    // still being worked on.
    size_t position = 0;
    uint64_t done = 0;
    std::vector<rebuilt_t> rebuilt;
};

uint32_t used_entries(const std::vector<vd_verify_reference_t> &entries) {
    uint32_t n = 0;
    while (n < entries.size() && entries[n].count != 0)
        ++n;
    return n;
}

// Corrects one cluster from its slot. The sums are read without the slot mutex, because the calc
// threads have been joined before any update thread starts.
zr_errstack_t *update_cluster(update_t &u, uint32_t number, uint32_t slot) {
    vd_cluster_t *cluster = nullptr;
    if (zr_errstack_t *error = vd_cluster_view_checkout(u.view, u.log, number, 0, &cluster))
        return error;
    const std::vector<vd_verify_reference_t> &entries = (*u.slots)[slot].entries;
    if (cluster == nullptr) {
        // No header under the number: every reference to it is to a missing blocklet.
        if (const uint32_t missing = used_entries(entries); missing != 0)
            VD_LOG(u.log, ZR_LOG_WARNING,
                   "Cluster %u is missing %u referenced blocklets. NOT fixed.", number, missing);
        return nullptr;
    }
    rebuilt_t rebuilt{number, {}};
    // This call also ends the check-out made above, so cluster must not be used after it.
    zr_errstack_t *error =
        vd_verify_references_fix_cluster(u.pool, u.log, u.view, cluster, u.no_compaction,
                                         (*u.overflow)[slot], u.lower, entries, &rebuilt.hashes);
    if (error == nullptr && !rebuilt.hashes.empty()) {
        std::lock_guard<std::mutex> hold(u.mutex);
        u.rebuilt.push_back(std::move(rebuilt));
    }
    return error;
}

void update_references(void *argument) {
    update_t &u = *static_cast<update_t *>(argument);
    // No division by zero: a pass without clusters returns before its update starts.
    const double step = 50.0 / static_cast<double>(u.map->order.size());
    zr_errstack_t *error = nullptr;
    std::pair<uint32_t, uint32_t> next{0, 0};
    bool have = false;
    {
        std::lock_guard<std::mutex> hold(u.mutex);
        if (u.error == nullptr && u.position < u.map->order.size()) {
            next = u.map->order[u.position++];
            have = true;
        }
    }
    while (have) {
        // The work is done without the mutex; only taking the next cluster and reporting progress
        // are serialised.
        if ((error = update_cluster(u, next.first, next.second)) != nullptr)
            break;
        std::lock_guard<std::mutex> hold(u.mutex);
        have = false;
        if (u.error != nullptr)
            break;
        ++u.done;
        // Updating fills the second half of the pass's steps. With 100 clusters the step is 0.5,
        // so 30 finished clusters in pass 2 report 200 + 50 + 15 = 265.
        error = vd_progress_update_check_cancel(
            u.progress,
            uint64_t{u.pass} * 100 + 50 + static_cast<uint64_t>(static_cast<double>(u.done) * step),
            u.log);
        if (error == nullptr && u.position < u.map->order.size()) {
            next = u.map->order[u.position++];
            have = true;
        }
    }
    std::lock_guard<std::mutex> hold(u.mutex);
    keep(&u.error, error);
}

// What the passes of one run share.
struct run_t {
    vd_vollerand_t *pool;
    zr_log_t *log;
    vd_cluster_view_t *view;
    vd_cluster_iterator_t *iterator;
    bool no_compaction;
    zr_progress_t *progress;
    std::vector<slot_t> slots;
    uint64_t estimate;
    bool ended = false;
    uint64_t skipped = 0; // over every pass
};

// Fills the slots and overflow bits for the clusters in the map. They must be clear on entry,
// since the threads add to what they find there.
zr_errstack_t *calculate(run_t &r, uint32_t pass, const pass_map_t &map,
                         std::vector<bool> &overflow) {
    ZR_ASSERT(!map.order.empty(), "No clusters in hash table.");
    uint32_t lowest = 0xFFFFFFFF, highest = 0;
    for (const auto &[number, slot] : map.order) {
        lowest = std::min(lowest, number);
        highest = std::max(highest, number);
    }
    calc_t c{r.pool,  r.log,      &r.slots, pass,       &map,     lowest,
             highest, r.estimate, {},       r.progress, &overflow};
    c.iterator = vd_blob_tree_iterator_create(r.pool->blob_tree, nullptr, VD_BLOB_LOCK_READ);
    run_threads(c, "calc_refs_%u", calculate_references);
    if (c.error == nullptr) {
        const uint64_t visited = vd_blob_tree_iterator_get_visited(c.iterator);
        // The BLOBs this walk met replace the estimate for the next pass's progress. At least 1 is
        // kept because the estimate is a divisor. A walk that ended in an error leaves the old
        // value, as it may have stopped early.
        r.estimate = visited != 0 ? visited : 1;
    }
    vd_blob_tree_iterator_destroy(c.iterator);
    r.skipped += c.skipped;
    return c.error;
}

// Whether another cluster holds a sound blocklet of the hash. Nothing is held on entry, so the
// cycle can be waited for and the candidates checked out.
zr_errstack_t *held_elsewhere(run_t &r, uint32_t number, const std::vector<uint8_t> &hash,
                              bool *found) {
    *found = false;
    // Without an index nothing can be looked up, and found stays false: settle_rebuilt then treats
    // the blocklet as an orphan.
    vd_index_t *index = vd_vollerand_get_index(r.pool);
    if (index == nullptr)
        return nullptr;
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(index, r.log, hash.data(), &lock);
    vd_cluster_t *held = nullptr;
    int64_t at = -1;
    uint32_t collided = 0;
    zr_errstack_t *error = vd_blocklet_matcher_find_for_repair(
        index, r.pool->statistics, r.view, r.log, nullptr, number, hash.data(),
        static_cast<uint32_t>(hash.size()), &lock, &held, &at, &collided);
    if (held != nullptr) {
        *found = error == nullptr && at >= 0 && vd_cluster_get_number(held) != number;
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(r.view, held));
    }
    // The matched cluster has been checked in by now, so both the cluster and the cycle are free
    // again before the caller checks out its own.
    vd_index_unlock_cycle(index, r.log, &lock);
    return error;
}

// The unnamed blocklets of a rebuilt header. One whose data another cluster holds is the copy
// the store made of that blocklet: a header rebuilt from the body cannot know its copy flag, and
// taken for an orphan it would be compacted away with the redundancy it gave. It is flagged a
// copy again with the one reference a copy keeps; the others are orphans as any.
zr_errstack_t *settle_rebuilt(run_t &r, const rebuilt_t &rebuilt) {
    // The answers are collected for all hashes before the cluster is checked out, because the
    // lookups wait for cycles and check out other clusters.
    std::vector<bool> copy(rebuilt.hashes.size(), false);
    for (size_t k = 0; k < rebuilt.hashes.size(); ++k) {
        bool found = false;
        if (zr_errstack_t *error = held_elsewhere(r, rebuilt.cluster, rebuilt.hashes[k], &found))
            return error;
        copy[k] = found;
    }
    vd_cluster_t *cluster = nullptr;
    if (zr_errstack_t *error =
            vd_cluster_view_checkout(r.view, r.log, rebuilt.cluster, 0, &cluster))
        return error;
    if (cluster == nullptr)
        return nullptr;
    vd_cluster_blocklets_t *table = vd_cluster_get_blocklets(cluster);
    uint32_t copies = 0, orphans = 0;
    for (size_t k = 0; k < rebuilt.hashes.size(); ++k) {
        // Found again by hash, since the cluster was released in between and a compaction may have
        // moved or removed its blocklets. One that is gone is passed over.
        const int64_t at = vd_cluster_find_blocklet(cluster, rebuilt.hashes[k].data());
        if (at < 0)
            continue;
        const auto i = static_cast<uint32_t>(at);
        // The state is tested afresh too: a blocklet already at count 0 or already flagged a copy
        // needs nothing more.
        if (vd_cluster_blocklets_get_reference_count(table, i) == 0 ||
            (vd_cluster_blocklets_get_flags(table, i) & VD_BLOCKLET_FLAG_COPY) != 0)
            continue;
        if (copy[k]) {
            vd_cluster_set_blocklet_flags(cluster, i, VD_BLOCKLET_FLAG_COPY, true);
            vd_cluster_set_blocklet_reference_count(cluster, r.log, r.pool->statistics, i, 1,
                                                    nullptr);
            ++copies;
        } else {
            vd_cluster_set_blocklet_reference_count(cluster, r.log, r.pool->statistics, i, 0,
                                                    nullptr);
            ++orphans;
        }
        vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER);
    }
    const bool compact = orphans != 0 && !r.no_compaction &&
                         vd_states_get(r.pool->states, VD_STATES_COMPACT_DISABLED) != 1;
    uint64_t freed = 0;
    // Compaction takes the checked-out cluster over in place of the check-in, so exactly one of
    // the two calls is made.
    zr_errstack_t *error =
        compact ? vd_cluster_compact_checked_out(r.pool, r.view, cluster, &freed, r.log)
                : vd_cluster_view_checkin(r.view, cluster);
    if (copies != 0)
        VD_LOG(r.log, ZR_LOG_WARNING,
               "Cluster %u had %u copies of blocklets in other clusters that its rebuilt header "
               "no longer flagged as copies. Fixed.",
               rebuilt.cluster, copies);
    if (orphans != 0)
        VD_LOG(r.log, ZR_LOG_WARNING,
               "Cluster %u had %u orphan blocklets in its rebuilt header. Fixed.", rebuilt.cluster,
               orphans);
    return error;
}

// Second half of a pass. The rebuilt list is read without the mutex, as the update threads have
// been joined; the first error from either stage ends the settling.
zr_errstack_t *update(run_t &r, uint32_t pass, const pass_map_t &map,
                      const std::vector<bool> &overflow, bool lower) {
    update_t u{r.pool, r.log,     r.view,   &map, r.no_compaction, lower,
               pass,   &overflow, &r.slots, {},   r.progress};
    run_threads(u, "update_refs_%u", update_references);
    // On this thread alone: the search checks out other clusters under a cycle lock, which an
    // update thread holding a cluster must never wait for.
    for (size_t k = 0; u.error == nullptr && k < u.rebuilt.size(); ++k)
        u.error = settle_rebuilt(r, u.rebuilt[k]);
    return u.error;
}

// Takes up to n clusters from the iterator, sums the references to them, then corrects them. The
// clusters are updated only if the summing ended without an error.
zr_errstack_t *one_pass(run_t &r, uint32_t pass, uint32_t n) {
    pass_map_t map;
    map.order.reserve(n);
    while (map.order.size() < n) {
        uint32_t number = 0;
        if (zr_errstack_t *error = vd_cluster_iterator_next(r.iterator, &number))
            return error;
        // Cluster numbers start at 1, so 0 marks the end of the iterator. The flag also stops the
        // caller's loop, even if fewer clusters came than were counted.
        if (number == 0) {
            r.ended = true;
            break;
        }
        const auto slot = static_cast<uint32_t>(map.order.size());
        // A number met twice keeps its first slot and does not use up a place, so the loop goes on
        // to the next number. Two slots for one cluster would correct it once from its sums and
        // once from an empty slot.
        if (map.slot_of.emplace(number, slot).second)
            map.order.emplace_back(number, slot);
    }
    if (map.order.empty())
        return nullptr;
    std::vector<bool> overflow(map.order.size(), false);
    zr_errstack_t *error = calculate(r, pass, map, overflow);
    if (error == nullptr) {
        // A BLOB left out may hold references the sums lack: counts only go up then.
        const bool lower = r.skipped == 0;
        error = update(r, pass, map, overflow, lower);
    }
    return error;
}

zr_errstack_t *out_of_memory(const char *reference) {
    zr_errstack_t *error = zr_errstack_create(10009, "Out of memory.");
    zr_errstack_add(error, "Internal reference #%s.", reference);
    return error;
}

} // namespace

// Null restores the default creator. A replacement applies to threads started after this call.
void vd_verify_references_set_thread_create(vd_verify_references_thread_create_t create) {
    thread_create.store(create != nullptr ? create : vd_wrapper_create_thread);
}

// Divides the cache setting by the memory reckoned for one cluster. With a capacity of 1000 and a
// cache of 1000000 that is 1000000 / 12084, so 82 clusters a pass. A cache that is too small, zero
// or negative still gives 1, so each pass makes progress.
uint32_t vd_verify_references_clusters_per_pass(vd_vollerand_t *pool) {
    const uint64_t k = vd_cluster_header_capacity(pool->settings, pool->states);
    const int64_t cache =
        vd_settings_get(pool->settings, VD_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE);
    const uint64_t p = cache > 0 ? static_cast<uint64_t>(cache) / (12 * k + 28 + 56) : 0;
    return static_cast<uint32_t>(std::clamp<uint64_t>(p, 1, 0xFFFFFFFF));
}

// Adds references to the entry of the blocklet's key, or takes the first free entry for it.
// Returns 1 when recorded and 0 when every entry belongs to another key. The caller must hold
// whatever guards entries.
int vd_verify_references_accumulate(vd_vollerand_t *pool, const vd_blob_blocklet_t *blocklet,
                                    std::vector<vd_verify_reference_t> &entries,
                                    uint32_t references) {
    // Nothing to add, and storing a count of 0 would leave the entry looking free.
    if (references == 0)
        return 1;
    const auto limit = static_cast<uint32_t>(std::clamp<int64_t>(
        vd_settings_get(pool->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD), 0, 0xFFFFFFFF));
    const uint64_t key = vd_blob_blocklet_get_hash_prefix(blocklet);
    for (vd_verify_reference_t &e : entries) {
        if (e.count == 0) {
            e.key = key;
            e.count = std::min(references, limit);
            return 1;
        }
        if (e.key == key) {
            // Sums stop at the tenure threshold: with a limit of 10, adding 4, 3 and 5 gives 4, 7
            // and 10. The addition is done in 64 bits so that it cannot wrap before the limit is
            // applied.
            e.count =
                static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.count} + references, limit));
            return 1;
        }
    }
    return 0;
}

// Corrects the counts of a checked-out cluster and ends its check-out. Blocklets no entry names
// are handled first, then each entry is compared with the stored count. When rebuilt is given,
// unnamed reconstructed blocklets are listed there and left as they are for settle_rebuilt.
zr_errstack_t *vd_verify_references_fix_cluster(vd_vollerand_t *pool, zr_log_t *log,
                                                vd_cluster_view_t *view, vd_cluster_t *cluster,
                                                bool no_compaction, bool overflow, bool lower,
                                                const std::vector<vd_verify_reference_t> &entries,
                                                std::vector<std::vector<uint8_t>> *rebuilt) {
    const uint32_t number = vd_cluster_get_number(cluster);
    vd_cluster_blocklets_t *table = vd_cluster_get_blocklets(cluster);
    // The override is turned off before any count is read or set below, and the header is marked
    // modified even if every count then proves right.
    if (table->override_active != 0) {
        vd_cluster_blocklets_set_reference_count_override(table, VD_CLUSTER_BLOCKLETS_OVERRIDE_OFF);
        vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER);
    }
    const uint32_t used = used_entries(entries);
    uint32_t orphans = 0, high = 0, low = 0, tenure = 0, missing = 0;
    // A missing key proves an orphan only if the sums are complete. After an overflow some keys
    // were never recorded, and after a skipped BLOB some references were never seen.
    if (!overflow && lower) {
        std::unordered_set<uint64_t> keys;
        for (uint32_t i = 0; i < used; ++i)
            ZR_ASSERT(keys.insert(entries[i].key).second,
                      "The array shouldn't contain any duplicates.");
        const uint32_t count = vd_cluster_get_blocklet_count(cluster);
        for (uint32_t i = 0; i < count; ++i) {
            // No BLOB names a copy: BLOBs name the cluster of the original, and the copy's
            // count goes with the original's release. Taken for an orphan it would be compacted
            // away, and with it the only good bytes a later repair of the original could use.
            const uint32_t flags = vd_cluster_blocklets_get_flags(table, i);
            if (vd_cluster_blocklets_get_reference_count(table, i) == 0 ||
                (flags & VD_BLOCKLET_FLAG_COPY) != 0 ||
                keys.count(vd_cluster_blocklets_get_key(table, i)) != 0)
                continue;
            // With rebuilt null, a reconstructed blocklet is treated like any other orphan.
            if (rebuilt != nullptr && (flags & VD_BLOCKLET_FLAG_RECONSTRUCTED) != 0) {
                const uint8_t *hash = vd_cluster_blocklets_get_hash(table, i);
                // Copied out, because the table is not ours any more once the cluster is checked
                // in or compacted.
                rebuilt->emplace_back(hash, hash + vd_vollerand_get_blocklet_hash_length(pool));
                continue;
            }
            vd_cluster_set_blocklet_reference_count(cluster, log, pool->statistics, i, 0, nullptr);
            ++orphans;
        }
    }
    const auto limit = static_cast<uint32_t>(std::clamp<int64_t>(
        vd_settings_get(pool->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD), 0, 0xFFFFFFFF));
    // This also runs after an overflow: a key that did get an entry kept adding up, and only the
    // keys without one were lost.
    for (uint32_t e = 0; e < used; ++e) {
        const int64_t at = vd_cluster_find_blocklet_by_key(cluster, entries[e].key);
        // The BLOBs name a blocklet the cluster does not hold. There is no count to correct, so it
        // is only reported.
        if (at < 0) {
            ++missing;
            continue;
        }
        const auto i = static_cast<uint32_t>(at);
        const uint32_t c = vd_cluster_blocklets_get_reference_count(table, i);
        const uint32_t should = entries[e].count;
        // Example: a stored 5 that should be 3 is lowered, but left alone when lower is false; a
        // stored 2 that should be 3 is raised in both cases.
        if (c == should || (!lower && c > should))
            continue;
        // The sums never exceed the limit, so a stored count at or above it that differs is always
        // too high. With a limit of 10, a stored 10 that should be 4 is counted here and gets no
        // message of its own.
        if (c >= limit) {
            ++tenure;
        } else {
            zr_rope_t *hash = vd_cluster_blocklets_hash_text(table, i);
            VD_LOG(log, ZR_LOG_INFORMATION,
                   "Cluster %u contains a blocklet with hash %s, with %s reference count %u, "
                   "should be %u. Fixed.",
                   number, zr_rope_text(hash), c < should ? "low" : "high", c, should);
            zr_rope_destroy(hash);
            ++(c < should ? low : high);
        }
        vd_cluster_set_blocklet_reference_count(cluster, log, pool->statistics, i, should, nullptr);
        vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER);
    }
    // While compaction is disabled (the counts were suspect) the cluster cache refuses it; the
    // orphans stay at count 0 for a later compaction rather than failing the pass.
    const bool compact = orphans != 0 && !no_compaction &&
                         vd_states_get(pool->states, VD_STATES_COMPACT_DISABLED) != 1;
    zr_errstack_t *error = nullptr;
    if (compact) {
        uint64_t freed = 0;
        error = vd_cluster_compact_checked_out(pool, view, cluster, &freed, log);
    } else {
        // Either branch gives the cluster up, so the messages below use only the number and the
        // counters taken earlier.
        error = vd_cluster_view_checkin(view, cluster);
    }
    if (overflow)
        VD_LOG(log, ZR_LOG_WARNING,
               "Too many distinct blocklet references to cluster %u. NOT fixed.", number);
    if (orphans + high + low + tenure != 0)
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster %u had %u orphan blocklets, %u blocklets with high reference counts, %u "
               "blocklets with low reference counts and %u blocklets in tenure. Fixed.",
               number, orphans, high, low, tenure);
    if (missing != 0)
        VD_LOG(log, ZR_LOG_WARNING, "Cluster %u is missing %u referenced blocklets. NOT fixed.",
               number, missing);
    return error;
}

// Splits the iterator's clusters into passes that fit the cache setting and walks the BLOBs once
// for each pass. Reference counting must be enabled, and the iterator stays the caller's.
zr_errstack_t *vd_verify_references_run(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_cluster_iterator_t *iterator,
                                        bool no_compaction, zr_observe_t *progress_parent) {
    ZR_ASSERT(vd_settings_get(pool->settings, VD_SETTING_REFERENCE_COUNTING) == 1,
              "Reference counting disabled.");
    uint32_t n = 0;
    if (zr_errstack_t *error = vd_cluster_iterator_count(iterator, &n))
        return error;
    const uint32_t per_pass = vd_verify_references_clusters_per_pass(pool);
    const int64_t blobs = vd_statistics_get(pool->statistics, VD_STAT_DATA_BLOBS);
    // Rounded up: 200 clusters at 82 a pass give (200 + 81) / 82 = 3 passes and a progress total
    // of 300. An empty iterator still counts as one pass, so the total is not 0.
    const uint64_t passes = std::max<uint64_t>(1, (uint64_t{n} + per_pass - 1) / per_pass);
    const uint32_t k = vd_cluster_header_capacity(pool->settings, pool->states);

    run_t r{pool, log, view, iterator, no_compaction, nullptr, {}, blobs > 0 ? uint64_t(blobs) : 1};
    try {
        // Built at full size in one go, since a slot holds a mutex and cannot be moved. The slots
        // are reused by each pass, and a last pass with fewer clusters leaves the rest idle.
        r.slots = std::vector<slot_t>(std::min(per_pass, n));
        // One entry for each blocklet a cluster header can hold. More distinct keys than that can
        // only come from references to blocklets the cluster lacks.
        for (slot_t &slot : r.slots)
            slot.entries.assign(k, vd_verify_reference_t{0, 0});
    } catch (const std::bad_alloc &) {
        // The progress does not exist yet, so there is nothing to finish or destroy here.
        return out_of_memory("9EE4B429");
    }
    r.progress = vd_progress_create(log, "Verifying blocklet reference counts", passes * 100,
                                    progress_parent);
    vd_progress_start(r.progress);
    zr_errstack_t *error = nullptr;
    uint32_t done = 0;
    for (uint32_t pass = 0; done < n && !r.ended; ++pass) {
        // The last pass takes what is left: with 200 clusters and 82 a pass the sizes are 82, 82
        // and 36.
        const uint32_t size = std::min(per_pass, n - done);
        error = one_pass(r, pass, size);
        if (pass == 0)
            vd_progress_set_total(r.progress, passes * 100);
        if (error != nullptr)
            break;
        done += size;
        // The next pass gives the slots to other clusters, and stale entries would be added to
        // their sums.
        for (slot_t &slot : r.slots)
            std::fill(slot.entries.begin(), slot.entries.end(), vd_verify_reference_t{0, 0});
    }
    if (error == nullptr && r.skipped != 0) {
        VD_LOG(log, ZR_LOG_WARNING,
               "%llu BLOBs could not be read and were left out of the reference counts: counts "
               "were only raised, no orphans were removed and the counts stay suspect.",
               static_cast<unsigned long long>(r.skipped));
    } else if (error == nullptr) {
        // Reached only when every pass succeeded and no BLOB was left out. Until here a set
        // compaction-disabled state stays in force, so orphans found by such a run remain at count
        // 0 and are not compacted by it.
        vd_states_t *states = pool->states;
        vd_states_set(states, VD_STATES_REFERENCE_COUNTS_SUSPECT, 0);
        vd_states_set(states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
        vd_states_set(states, VD_STATES_COMPACT_DISABLED, 0);
    }
    vd_progress_finish(r.progress, error);
    vd_progress_destroy(r.progress);
    return error;
}

namespace {

// Compares instead of subtracting: the difference of 3000000000 and 1 does not fit an int and
// could turn the order round.
int compare_numbers(const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // namespace

// Verifies the listed clusters, or all of them when the list is null or empty. The caller's array
// is not reordered, as a duplicate is sorted.
zr_errstack_t *vd_verify_references_of_clusters(vd_vollerand_t *pool, zr_log_t *log,
                                                vd_cluster_view_t *view, bool no_compaction,
                                                zr_observe_t *progress_parent,
                                                const zr_array_t *clusters) {
    vd_cluster_iterator_t *iterator = nullptr;
    if (clusters != nullptr && zr_array_count(clusters) != 0) {
        zr_array_t *sorted = zr_array_duplicate(clusters);
        zr_array_sort(sorted, compare_numbers);
        // Once sorted, the two ends speak for the whole list. With 10 as the highest cluster, the
        // list 7, 3, 12 sorts to 3, 7, 12 and is refused with code 8 because of 12, before any
        // cluster is touched.
        const uint32_t first = *static_cast<const uint32_t *>(zr_array_first(sorted));
        const uint32_t last = *static_cast<const uint32_t *>(zr_array_last(sorted));
        const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view, log);
        zr_errstack_t *error = nullptr;
        if (last > highest)
            error = zr_errstack_create(8, "Cluster number %u doesn't exist.", last);
        else if (first == 0)
            error = zr_errstack_create(
                8, "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
        if (error != nullptr) {
            zr_array_destroy(sorted);
            return error;
        }
        iterator = vd_cluster_iterator_create_from_list(view, sorted);
    } else if (zr_errstack_t *error = vd_cluster_iterator_create_all(view, &iterator)) {
        return error;
    }
    zr_errstack_t *error =
        vd_verify_references_run(pool, log, view, iterator, no_compaction, progress_parent);
    vd_cluster_iterator_destroy(iterator);
    return error;
}
