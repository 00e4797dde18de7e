// The parsed store: creation, the shared steps (progress tick, cluster slots, cycle locks,
// matching and recording), and the storing of blocklets with data.
#include "engine/streams/vd_store_parsed.h"
#include "engine/streams/vd_store_parsed_int.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/maintenance/vd_flush.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_miscsys.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace vd_store_parsed_steps {

namespace {

// Amount of data, 1 MiB, after which the next tick runs the periodic checks.
constexpr uint64_t TICK_BYTES = 0x100000;

// Bytes stored since the last disk-usage check, for every store of the process: the checks run
// once per MiB of data however many stores share the work.
std::atomic<uint64_t> tick_counter{0};

vd_statistics_t *stats_of(const vd_store_parsed_t *s) {
    return s->pool->statistics;
}

uint32_t references(const vd_store_parsed_t *s) {
    return s->options.blob_references;
}

// Finds which slot holds the cluster. NULL is turned away first, because it would otherwise match
// any empty slot.
vd_cluster_t **slot_of(vd_store_parsed_t *s, vd_cluster_t *c) {
    if (c == nullptr)
        return nullptr;
    if (s->match_cluster == c)
        return &s->match_cluster;
    if (s->fill_cluster == c)
        return &s->fill_cluster;
    if (s->query_cluster == c)
        return &s->query_cluster;
    return nullptr;
}

// Widens the range of cluster numbers this store has touched and tells the budget of the header
// write. A lowest number of 0 means none yet: after clusters 7, 3 and 9 the range is 3 to 9.
void note_cluster(vd_store_parsed_t *s, uint32_t number) {
    if (s->lowest_cluster == 0 || number < s->lowest_cluster)
        s->lowest_cluster = number;
    if (number > s->highest_cluster)
        s->highest_cluster = number;
    vd_blob_budget_note_header_write(s->budget, number);
}

uint8_t entry_flags(const vd_parsed_blocklet_t *b) {
    uint8_t flags = 0;
    if (b->flags & VD_PARSED_BLOCKLET_META_DATA)
        flags |= VD_STORE_ENTRY_META_DATA;
    if (b->flags & VD_PARSED_BLOCKLET_HOLE_FILLER)
        flags |= VD_STORE_ENTRY_HOLE_FILLER;
    return flags;
}

// The error codes for which roll_back cancels the whole store instead of only marking it failed.
bool indexed_elsewhere_code(uint32_t code) {
    return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

} // namespace

uint32_t hash_length(const vd_store_parsed_t *s) {
    return s->pool->blocklet_hash_length;
}

uint64_t hash_key(const vd_parsed_blocklet_t *b) {
    return vd_parsed_blocklet_get_hash_key(b);
}

// NULL while the store may go on. A failure is looked at before the end, so a store that is both
// reports the failure.
zr_errstack_t *state_error(const vd_store_parsed_t *s, const char *ended_text) {
    if (s->failed)
        return zr_errstack_create(VD_STORE_PARSED_STATE, "Attempt to continue on error.");
    if (s->ended)
        return zr_errstack_create(VD_STORE_PARSED_STATE, "%s", ended_text);
    return nullptr;
}

// The cluster the store has checked out at the moment, or NULL. The steps in this code keep one
// slot filled at a time, so the order of the tests matters little to them; a step that filled a
// second slot would hide one cluster from the callers.
vd_cluster_t *held(const vd_store_parsed_t *s) {
    if (s->match_cluster != nullptr)
        return s->match_cluster;
    if (s->fill_cluster != nullptr)
        return s->fill_cluster;
    return s->query_cluster;
}

// Only forgets the pointers; nothing is checked in. A caller must have the cluster in hand or
// already returned, or the view never gets it back.
void empty_slots(vd_store_parsed_t *s) {
    s->match_cluster = s->fill_cluster = s->query_cluster = nullptr;
}

// Returns the cluster of one slot to the view. The slot is cleared before anything can fail, so a
// pointer that has been given up is not used again. The bytes added to the cluster are moved into
// the store's statistics and reset in the cluster, so the next check-in does not count them twice.
// With release_fill, a cluster that can take no more data goes back as a used-up fill cluster.
zr_errstack_t *hand_back(vd_store_parsed_t *s, zr_log_t *log, vd_cluster_t **slot,
                         bool release_fill) {
    vd_cluster_t *c = *slot;
    if (c == nullptr) {
        ZR_ASSERT_FAIL("Must not be NULL.");
        return nullptr;
    }
    *slot = nullptr;
    uint64_t pre = 0, post = 0;
    vd_cluster_get_added_bytes(c, &pre, &post);
    vd_operation_statistics_add(&s->statistics, 0, pre, post);
    vd_cluster_reset_added_bytes(c);
    if (release_fill && !vd_cluster_is_reusable(c))
        return vd_cluster_view_release_fill_cluster(s->view, log, c);
    return vd_cluster_view_checkin(s->view, c);
}

// Stops at the first error; clusters in later slots then stay checked out in their slots.
zr_errstack_t *hand_all_back(vd_store_parsed_t *s, zr_log_t *log) {
    zr_errstack_t *error = nullptr;
    for (vd_cluster_t **slot : {&s->match_cluster, &s->fill_cluster, &s->query_cluster})
        if (error == nullptr && *slot != nullptr)
            error = hand_back(s, log, slot);
    return error;
}

// Locks the index cycle that belongs to the hash. With a cluster in a slot it first tries without
// waiting, and if that fails it returns every cluster before it waits. Callers must therefore take
// the held cluster anew after this call: the slots may have been emptied. The lock passed in must
// be free.
zr_errstack_t *lock_cycle(vd_store_parsed_t *s, zr_log_t *log, const uint8_t *hash,
                          vd_cycle_lock_t *lock) {
    if (vd_cycle_lock_is_locked(lock)) {
        ZR_ASSERT_FAIL("Cycle lock object must not be locked.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Cycle lock object must not be locked.");
    }
    vd_index_t *index = s->pool->index;
    if (held(s) != nullptr) {
        if (vd_index_try_lock_cycle(index, hash, lock))
            return nullptr;
        // Never wait for a cycle while holding a cluster another store may wait for.
        if (zr_errstack_t *error = hand_all_back(s, log))
            return error;
    }
    vd_index_lock_cycle(index, log, hash, lock);
    return nullptr;
}

// Does nothing for a lock that is not held, so error paths can call it without knowing how far
// they got.
void unlock_cycle(vd_store_parsed_t *s, zr_log_t *log, vd_cycle_lock_t *lock) {
    if (vd_cycle_lock_is_locked(lock))
        vd_index_unlock_cycle(s->pool->index, log, lock);
}

// Runs before each blocklet. A hard cancel is looked for every time; the soft cancel, the disk
// usage and the statistics flush only when about a MiB has gone by in the whole process. With
// blocklets of 65536 bytes, 16 ticks bring the counter to 1048576, and the 17th restarts it at
// 65536 and runs the checks.
zr_errstack_t *tick(vd_store_parsed_t *s, zr_log_t *log, uint64_t bytes) {
    zr_miscsys_poll_cancel();
    if (zr_miscsys_hard_cancel_requested()) {
        // An orderly end on hard cancel: clusters return to the view, unused allocations are
        // released, the view is committed, and the BLOB is saved as cancelled and not partial.
        // Each step runs only if the one before succeeded. An error among them is dropped in
        // favour of the cancel error.
        zr_errstack_t *dropped = hand_all_back(s, log);
        if (dropped == nullptr)
            dropped = vd_cluster_view_release_allocated(s->view, log);
        if (dropped == nullptr)
            dropped = vd_cluster_view_commit(s->view, log);
        if (dropped == nullptr && s->blob != nullptr) {
            vd_blob_set_flag(s->blob, log, VD_BLOB_FLAG_CANCELLED, true);
            vd_blob_set_flag(s->blob, log, VD_BLOB_FLAG_PARTIAL, false);
            dropped = vd_blob_save(s->blob, log);
        }
        if (dropped != nullptr)
            zr_errstack_destroy(dropped);
        // Tells roll_back that the store is already closed, so it does not cancel a second time.
        s->ended = true;
        return vd_wrapper_check_hard_cancel(VD_ERROR_CANCELLED, log, "B78A38F3");
    }
    // Relaxed ordering is enough, as the counter guards no other data. A failed exchange loads the
    // current value into seen, and the loop decides again from that, since another store may have
    // crossed or restarted the counter meanwhile.
    uint64_t seen = tick_counter.load(std::memory_order_relaxed);
    for (;;) {
        if (seen < TICK_BYTES) {
            if (tick_counter.compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed))
                return nullptr;
            continue;
        }
        // The one tick that restarts the counter runs the checks.
        if (tick_counter.compare_exchange_weak(seen, bytes, std::memory_order_relaxed))
            break;
    }
    // Reached only by the tick that restarted the counter, so a soft cancel may be noticed some
    // blocklets late.
    if (zr_miscsys_soft_cancel_requested()) {
        zr_errstack_t *error =
            zr_errstack_create(VD_ERROR_CANCELLED, "Internal reference #1FD3315D.");
        zr_errstack_add(error, "Soft terminating, operation cancelled.");
        return error;
    }
    if (zr_errstack_t *error = vd_vollerand_check_disk_usage(s->pool))
        return error;
    return vd_flush_statistics(s->pool, log);
}

// Refuses a blocklet whose range in the BLOB is already taken. One with an unfiltered length of 0
// covers no range and passes, and advance() does not move the offset for it.
zr_errstack_t *check_range(vd_store_parsed_t *s, const vd_parsed_blocklet_t *b) {
    if (b->unfiltered_length != 0 &&
        !vd_blob_range_is_free(s->blob, s->offset, b->unfiltered_length))
        return zr_errstack_create(7, "Store does not support overwriting data.");
    return nullptr;
}

// A pattern blocklet takes the short way only when the BLOB keeps full hashes and no data check
// was asked for. Otherwise it is stored like any other blocklet.
bool stores_as_pattern(const vd_store_parsed_t *s, const vd_parsed_blocklet_t *b) {
    return (b->flags & VD_PARSED_BLOCKLET_PATTERN) != 0 && s->full_hash != 0 &&
           s->options.check_data == 0;
}

// Records the pattern in the BLOB entry alone: the cluster number is 0, and neither a cluster nor
// the index is touched. It repeats the conditions of stores_as_pattern because it can be called
// without that test.
zr_errstack_t *store_pattern(vd_store_parsed_t *s, zr_log_t *log, const vd_parsed_blocklet_t *b) {
    if (s->full_hash == 0 || s->options.check_data != 0) {
        ZR_ASSERT_FAIL("Can't store pattern blocklets when not storing complete hash.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Pattern blocklet without the full hash.");
    }
    if ((b->flags & VD_PARSED_BLOCKLET_PATTERN) == 0) {
        ZR_ASSERT_FAIL("Not a pattern blocklet.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Not a pattern blocklet.");
    }
    if (zr_errstack_t *error = check_range(s, b))
        return error;
    const uint8_t flags = VD_STORE_ENTRY_PATTERN | entry_flags(b);
    zr_errstack_t *error =
        vd_blob_add_blocklet(s->blob, s->offset, 0, b->pattern, b->hash.bytes, b->hash.width,
                             b->blocklet_length, b->unfiltered_length, flags, log);
    if (error != nullptr)
        return error;
    const uint32_t r = references(s);
    // Widened before the multiplication: 100000 bytes times 50000 references is more than 32 bits
    // hold.
    vd_operation_statistics_add(&s->statistics, uint64_t{b->input_length} * r, 0, 0);
    vd_statistics_add2(stats_of(s), log, VD_STAT_INPUT_BLOCKLETS, r, VD_STAT_INPUT_BYTES,
                       int64_t{b->blocklet_length} * r);
    return nullptr;
}

// Tests whether the blocklet is the one at index *i of the cluster. With data, the matcher decides
// and may move *i; without data, the hash and the length decide. *matched is set on every call,
// while *collided is only ever raised, so a caller can gather collisions over several attempts.
zr_errstack_t *match_at(vd_store_parsed_t *s, zr_log_t *log, vd_cluster_t *c, uint32_t *i,
                        vd_parsed_blocklet_t *b, bool *matched, bool *collided) {
    *matched = false;
    uint32_t m = 0, coll = 0;
    if (b->data != nullptr) {
        const bool compare = s->options.check_data != 0 || (b->flags & VD_PARSED_BLOCKLET_COLLIDED);
        zr_errstack_t *error = vd_blocklet_matcher_match_parsed_blocklet(
            s->view, log, stats_of(s), s->context, c, i, b, hash_length(s), compare, &m, &coll);
        if (error != nullptr)
            return error;
    } else {
        // A length of 0 means the sender did not give one. Any length is then accepted, and the
        // length of the matching record is filled in, as the BLOB entry and the statistics need
        // it.
        const uint32_t expected =
            b->blocklet_length != 0 ? b->blocklet_length : VD_BLOCKLET_MATCH_ANY_LENGTH;
        m = vd_blocklet_matcher_match_in_cluster(log, stats_of(s), c, *i, b->hash.bytes, expected,
                                                 hash_length(s), VD_BLOCKLET_MATCH_NON_COPIES, 0,
                                                 &coll) == 1;
        if (m && b->blocklet_length == 0) {
            vd_cluster_blocklet_t record{};
            vd_cluster_get_blocklet_record(c, *i, &record);
            b->blocklet_length = record.length;
        }
    }
    *matched = m != 0;
    if (coll != 0)
        *collided = true;
    return nullptr;
}

// Makes the BLOB refer to record i of a checked-out cluster instead of storing data. The BLOB
// entry comes first and the reference count rises only if it succeeded. The cluster ends in the
// match slot even on error, so that it is still returned later. Callers release their cycle lock
// before calling, because the duplicate step below locks the cycle of the same hash itself.
zr_errstack_t *record_match(vd_store_parsed_t *s, zr_log_t *log, vd_cluster_t *c, uint32_t i,
                            vd_parsed_blocklet_t *b) {
    vd_cluster_blocklet_t record{};
    vd_cluster_get_blocklet_record(c, i, &record);
    zr_errstack_t *error = nullptr;
    // The entry takes its hash from the blocklet and its length from the record, so both must mean
    // the same data. A width other than the pool's would compare too few or too many bytes.
    if (b->hash.width != hash_length(s)) {
        ZR_ASSERT_FAIL("Hash width conflict.");
        error = zr_errstack_create(VD_ERROR_PROGRAM, "Hash width conflict.");
    } else if (std::memcmp(record.hash.bytes, b->hash.bytes, b->hash.width) != 0) {
        ZR_ASSERT_FAIL("Passed incorrect cluster/record.");
        error = zr_errstack_create(VD_ERROR_PROGRAM, "Passed incorrect cluster/record.");
    }
    const uint32_t number = vd_cluster_get_number(c);
    if (error == nullptr)
        error = vd_blob_add_blocklet(s->blob, s->offset, number, 0, b->hash.bytes, b->hash.width,
                                     record.length, b->unfiltered_length, entry_flags(b), log);
    if (error == nullptr) {
        if (b->blocklet_length == 0)
            b->blocklet_length = record.length;
        const uint32_t r = references(s);
        vd_operation_statistics_add(&s->statistics, uint64_t{b->input_length} * r, 0, 0);
        if (s->reference_counting)
            vd_cluster_increment_blocklet_reference_count(stats_of(s), log, c, i, r);
        const int64_t bytes = int64_t{r} * record.second_length;
        if (record.flags & VD_BLOCKLET_FLAG_META_DATA)
            vd_statistics_add4(stats_of(s), log, VD_STAT_INPUT_BLOCKLETS, r, VD_STAT_INPUT_BYTES,
                               bytes, VD_STAT_FILTERED_BLOCKLETS, r, VD_STAT_FILTERED_BYTES, bytes);
        else
            vd_statistics_add2(stats_of(s), log, VD_STAT_INPUT_BLOCKLETS, r, VD_STAT_INPUT_BYTES,
                               bytes);
    }
    empty_slots(s);
    s->match_cluster = c;
    note_cluster(s, number);
    if (error == nullptr && s->reference_counting && s->duplicate_threshold != 0) {
        // Read again, because the reference count has just changed. With a threshold of 100, a
        // count going from 99 to 100 starts the copy. Later matches find the record marked as
        // duplicated and skip it.
        vd_cluster_get_blocklet_record(c, i, &record);
        const uint32_t not_again = VD_BLOCKLET_FLAG_DUPLICATED | VD_BLOCKLET_FLAG_CORRUPT;
        if (record.reference_count >= s->duplicate_threshold && (record.flags & not_again) == 0)
            error = store_duplicate(s, log, i);
    }
    return error;
}

// The cheapest attempt: looks for the hash in the cluster already checked out, without the index
// or a cycle lock. *limited reports that the data is there but the budget allows no header write
// to that cluster; the blocklet then counts as unmatched and is stored anew.
zr_errstack_t *match_held(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b,
                          bool *matched, bool *limited, bool *collided) {
    *matched = false;
    vd_cluster_t *c = held(s);
    if (c == nullptr)
        return nullptr;
    const int64_t at = vd_cluster_find_blocklet(c, b->hash.bytes);
    if (at < 0)
        return nullptr;
    uint32_t i = static_cast<uint32_t>(at);
    bool m = false;
    if (zr_errstack_t *error = match_at(s, log, c, &i, b, &m, collided))
        return error;
    if (!m)
        return nullptr;
    if (!vd_blob_budget_allows_header_write(s->budget, vd_cluster_get_number(c))) {
        VD_LOG(log, ZR_LOG_DEBUG, "BLOB budget denied a write to a checked out cluster.");
        vd_statistics_add(stats_of(s), log, VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
        *limited = true;
        return nullptr;
    }
    *matched = true;
    return record_match(s, log, c, i, b);
}

// Takes the held cluster out of its slot for a matcher that may return it and come back with
// another. While it is lent no slot names it, so take_back must follow on every path.
vd_cluster_t *lend_held(vd_store_parsed_t *s, vd_cluster_t ***slot) {
    vd_cluster_t *c = held(s);
    *slot = slot_of(s, c);
    if (*slot != nullptr)
        **slot = nullptr;
    return c;
}

// Counterpart of lend_held. The same cluster goes back to the slot it came from, so a fill cluster
// stays the fill cluster. Any other cluster goes into the match slot, and NULL leaves all slots
// empty.
void take_back(vd_store_parsed_t *s, vd_cluster_t *given, vd_cluster_t **given_slot,
               vd_cluster_t *returned) {
    if (returned != nullptr && returned == given && given_slot != nullptr) {
        *given_slot = returned;
        return;
    }
    empty_slots(s);
    s->match_cluster = returned;
}

// Called only after the blocklet is stored. The length is the furthest end reached, so it does not
// shrink when set_offset has moved the store backwards.
void advance(vd_store_parsed_t *s, const vd_parsed_blocklet_t *b) {
    s->offset += b->unfiltered_length;
    if (s->offset > s->length)
        s->length = s->offset;
    vd_blob_budget_credit_bytes(s->budget, b->unfiltered_length);
}

// Marks the store as failed, so that state_error turns away later blocklets, and returns the error
// it was given. For the codes listed above it cancels the store first, unless the store has ended
// or failed before. An error of the cancel itself is destroyed, so the caller sees the first
// cause.
zr_errstack_t *roll_back(vd_store_parsed_t *s, zr_log_t *log, zr_errstack_t *error) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("Rollback should only be called in error.");
        return nullptr;
    }
    if (!s->ended && !s->failed && indexed_elsewhere_code(zr_errstack_get_code(error)))
        if (zr_errstack_t *cancelled = vd_store_parsed_cancel(s, log))
            zr_errstack_destroy(cancelled);
    s->failed = true;
    return error;
}

} // namespace vd_store_parsed_steps

using namespace vd_store_parsed_steps;

namespace {

bool counted_as_not_empty(vd_cluster_t *c) {
    return vd_cluster_get_blocklet_count(c) != 0;
}

// A fill cluster the view hands out is compacted first when it holds blocklets nobody refers to
// any more, so that new data takes their room. The caller's cycle lock, if any, is given up for
// the compaction (which takes cycle locks of its own) and taken again; the lookup it made is
// then stale (*lookup_made cleared). *c comes back NULL when the compacted cluster may no longer
// take new data: it has gone back to the allocator and the view is asked for another.
zr_errstack_t *compact_fill_cluster(vd_store_parsed_t *s, zr_log_t *log, const uint8_t *hash,
                                    vd_cycle_lock_t *lock, bool *lookup_made, vd_cluster_t **c,
                                    bool *hit) {
    // The lock and the lookup flag belong together: giving up the lock makes the lookup stale, and
    // without the flag the caller could not learn of it.
    if ((lock == nullptr) != (lookup_made == nullptr)) {
        ZR_ASSERT_FAIL("Index context with no cycle lock, or reverse.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Index context with no cycle lock, or reverse.");
    }
    if (!s->compact_fill_clusters || vd_cluster_get_unreferenced_count(*c) == 0 ||
        vd_states_get(s->pool->states, VD_STATES_COMPACT_DISABLED) != 0)
        return nullptr;
    // Remembered so that the lock is taken again only if it was held on entry.
    const bool relock = lock != nullptr && vd_cycle_lock_is_locked(lock);
    if (relock) {
        unlock_cycle(s, log, lock);
        *lookup_made = false;
    }
    vd_statistics_add(stats_of(s), log, VD_STAT_CLUSTER_COMPACTED_REUSE_COUNT, 1);
    const uint32_t number = vd_cluster_get_number(*c);
    uint64_t freed = 0;
    // The compaction takes over the checked-out cluster, so the pointer is dropped here and the
    // cluster is checked out anew by its number.
    zr_errstack_t *error = vd_cluster_compact_checked_out(s->pool, s->view, *c, &freed, log);
    *c = nullptr;
    // Taken again before errors are looked at, so the caller finds its lock held on failure as
    // well. No slot holds a cluster at this point, so waiting here keeps no other store from one.
    if (relock)
        vd_index_lock_cycle(s->pool->index, log, hash, lock);
    if (error == nullptr)
        error = vd_cluster_view_checkout(s->view, log, number, VD_CLUSTER_CACHE_COMPLETE, c);
    if (error == nullptr && *c == nullptr)
        error = zr_errstack_create(6, "Cluster %u is gone after its compaction.", number);
    if (error != nullptr)
        return error;
    // The compaction may have removed the very blocklet that made the hit.
    if (*hit && vd_cluster_find_blocklet(*c, hash) < 0)
        *hit = false;
    // Clearing *c makes view_fill_cluster go round again and ask for another cluster.
    if (!vd_cluster_is_reusable(*c)) {
        error = vd_cluster_view_release_fill_cluster(s->view, log, *c);
        *c = nullptr;
        *hit = false;
    }
    return error;
}

// A cluster from the view with room for the hash, compacted when that frees room; the view is
// asked again for as long as compaction leaves a cluster that takes no new data.
zr_errstack_t *view_fill_cluster(vd_store_parsed_t *s, zr_log_t *log, const uint8_t *hash,
                                 bool try_match, vd_cycle_lock_t *lock, bool *lookup_made,
                                 vd_cluster_t **c, bool *hit) {
    *c = nullptr;
    while (*c == nullptr) {
        *hit = false;
        if (zr_errstack_t *error =
                vd_cluster_view_get_fill_cluster(s->view, log, hash, try_match, c, hit))
            return error;
        if (*c == nullptr)
            return zr_errstack_create(VD_ERROR_INTERNAL, "No fill cluster for a new blocklet.");
        if (zr_errstack_t *error = compact_fill_cluster(s, log, hash, lock, lookup_made, c, hit))
            return error;
    }
    return nullptr;
}

// A fill cluster for the blocklet, checked out complete in the fill slot: the last one while it
// can take it, else one the view finds. *hit: the view's cluster holds the hash already.
zr_errstack_t *find_fill_cluster(vd_store_parsed_t *s, zr_log_t *log, const uint8_t *hash,
                                 uint32_t stored_length, bool first_try, vd_cycle_lock_t *lock,
                                 bool *lookup_made, bool *hit) {
    *hit = false;
    // The number outlives the slot: the last fill cluster may have been returned in between and is
    // tried again before the view is asked. 0 means there is none.
    if (s->fill_number != 0) {
        zr_errstack_t *error = nullptr;
        vd_cluster_t *h = held(s);
        if (s->fill_cluster == nullptr && h != nullptr &&
            vd_cluster_get_number(h) == s->fill_number) {
            // The last match was in the fill cluster: it is still checked out.
            empty_slots(s);
            s->fill_cluster = h;
        }
        // Either way the cluster must be complete before data is added. If it is no longer held,
        // whatever is held goes back first, so the store does not keep two clusters checked out.
        if (s->fill_cluster != nullptr) {
            error = vd_cluster_view_complete(s->view, log, s->fill_cluster);
        } else {
            error = hand_all_back(s, log);
            vd_cluster_t *c = nullptr;
            if (error == nullptr)
                error = vd_cluster_view_checkout(s->view, log, s->fill_number,
                                                 VD_CLUSTER_CACHE_COMPLETE, &c);
            s->fill_cluster = c;
        }
        if (error != nullptr)
            return error;
        if (s->fill_cluster != nullptr &&
            vd_cluster_can_add_blocklet(s->fill_cluster, hash, stored_length))
            return nullptr;
        // No room left for this blocklet: the cluster is released as a fill cluster, and its
        // number forgotten so that it is not tried again.
        if (s->fill_cluster != nullptr)
            error = hand_back(s, log, &s->fill_cluster, true);
        s->fill_number = 0;
        if (error != nullptr)
            return error;
    }
    if (zr_errstack_t *error = hand_all_back(s, log))
        return error;
    vd_cluster_t *c = nullptr;
    // The view may offer a cluster that holds the hash already, but only on the first try and only
    // when no data check was asked for. The second try comes after such a hit turned out not to
    // match and needs a cluster without the hash.
    const bool try_match = first_try && s->options.check_data == 0;
    if (zr_errstack_t *error = view_fill_cluster(s, log, hash, try_match, lock, lookup_made, &c, hit))
        return error;
    if (!*hit && counted_as_not_empty(c))
        vd_statistics_add(s->pool->statistics, log, VD_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    s->fill_cluster = c;
    s->fill_number = vd_cluster_get_number(c);
    return nullptr;
}

} // namespace

namespace vd_store_parsed_steps {

// Record i of the cluster in the match slot has reached DuplicateThreshold references: it is
// marked as copied, so that it is copied only once, and a second copy of its data goes into
// another cluster with a reference of its own and an index entry, for a repair to take from
// should the first copy be damaged. The cluster in the match slot is handed back on the way.
zr_errstack_t *store_duplicate(vd_store_parsed_t *s, zr_log_t *log, uint32_t i) {
    vd_cluster_t *c = s->match_cluster;
    // From here the local pointer stands for the cluster; it is returned below whether or not
    // reading succeeds.
    s->match_cluster = nullptr;
    // Set before the copy is made, so a later match does not start another copy, even if this one
    // fails.
    vd_cluster_set_blocklet_flags(c, i, VD_BLOCKLET_FLAG_DUPLICATED, true);
    vd_cluster_blocklet_t record{};
    vd_cluster_get_blocklet_record(c, i, &record);
    const uint32_t width = hash_length(s);
    uint8_t hash[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    std::memcpy(hash, record.hash.bytes, width);
    std::vector<uint8_t> data;
    zr_errstack_t *error = vd_cluster_view_complete(s->view, log, c);
    if (error == nullptr) {
        // The data is read at the place found by the hash key after the cluster has been
        // completed, not at the index passed in.
        const int64_t at = vd_cluster_find_blocklet_by_key(c, vd_cluster_header_key_of(hash, width));
        if (at < 0) {
            error = zr_errstack_create(6, "Blocklet %u of cluster %u is gone from its cluster.", i,
                                       vd_cluster_get_number(c));
        } else {
            data.resize(vd_cluster_blocklets_get_length(vd_cluster_get_blocklets(c), uint32_t(at)));
            error = vd_cluster_read_blocklet(c, log, s->context, uint32_t(at), data.data(),
                                             uint32_t(data.size()));
        }
    }
    // The first cluster goes back before one is sought for the copy, so only one is checked out at
    // a time. An error from reading takes precedence over one from returning.
    error = zr_errstack_keep_first(error, hand_back(s, log, &c));
    if (error != nullptr)
        return error;
    vd_cluster_t *f = nullptr;
    bool hit = false;
    // Asked for without matching, as a cluster that already holds the hash is no use for a second
    // copy. No cycle lock is held, so the compaction inside has none to give up.
    error = view_fill_cluster(s, log, hash, false, nullptr, nullptr, &f, &hit);
    if (error != nullptr)
        return error;
    if (hit) {
        ZR_ASSERT_FAIL("Shouldn't match a full hash.");
        error = zr_errstack_create(VD_ERROR_PROGRAM, "Shouldn't match a full hash.");
    }
    if (error == nullptr && counted_as_not_empty(f))
        vd_statistics_add(stats_of(s), log, VD_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    const bool meta = (record.flags & VD_BLOCKLET_FLAG_META_DATA) != 0;
    const uint32_t function = vd_vollerand_get_compression_function(s->pool);
    compress_t *fresh = function != 0 ? compress_create(function, 2) : nullptr;
    const uint32_t number = vd_cluster_get_number(f);
    // The copy starts with a single reference of its own, whatever the count of the first record,
    // and carries over the metadata flag.
    if (error == nullptr &&
        vd_cluster_add_blocklet(f, stats_of(s), fresh, data.data(), uint32_t(data.size()),
                                record.second_length, hash,
                                VD_BLOCKLET_FLAG_COPY | (meta ? VD_BLOCKLET_FLAG_META_DATA : 0), 1,
                                log) != 1) {
        ZR_ASSERT_FAIL("Couldn't add blocklet?");
        error = zr_errstack_create(VD_ERROR_INTERNAL, "Cluster %u refused a blocklet it had room for.",
                                   number);
    }
    if (fresh != nullptr)
        compress_destroy(fresh);
    error = zr_errstack_keep_first(error, hand_back(s, log, &f, true));
    if (error != nullptr)
        return error;
    // Locked only now, when the copy is in its cluster and the cluster has been returned: the
    // index gets no entry for data that is not there, and waiting for the cycle holds up no
    // cluster.
    vd_cycle_lock_t lock{};
    if ((error = lock_cycle(s, log, hash, &lock)) != nullptr)
        return error;
    error = vd_index_insert(s->pool->index, log, &lock, number, hash);
    unlock_cycle(s, log, &lock);
    if (error != nullptr)
        return error;
    vd_statistics_add2(stats_of(s), log, VD_STAT_DUPLICATE_BLOCKLETS, 1, VD_STAT_DUPLICATE_BYTES,
                       record.second_length);
    if (meta)
        vd_statistics_add2(stats_of(s), log, VD_STAT_FILTERED_BLOCKLETS, 1,
                           VD_STAT_FILTERED_BYTES, record.second_length);
    return nullptr;
}

} // namespace vd_store_parsed_steps

namespace {

// Translates the state of the blocklet and the options of the store into record flags. Skipped
// compression is noted only for data that is neither compressed nor known to be incompressible. A
// store that skips deduplication also marks its blocklets as not indexed: a plain one then gets
// SKIPPED_DEDUPE and NOT_INDEXED.
uint32_t cluster_flags(const vd_store_parsed_t *s, const vd_parsed_blocklet_t *b, bool not_indexed,
                       bool limited) {
    uint32_t f = 0;
    if (b->flags & VD_PARSED_BLOCKLET_COLLIDED)
        f |= VD_BLOCKLET_FLAG_COLLIDED;
    if (b->flags & VD_PARSED_BLOCKLET_META_DATA)
        f |= VD_BLOCKLET_FLAG_META_DATA;
    const bool compressed = (b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0;
    const bool incompressible = (b->flags & VD_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0;
    if (s->compression_skipped && !compressed && !incompressible)
        f |= VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION;
    if (compressed)
        f |= VD_BLOCKLET_FLAG_COMPRESSED;
    if (s->options.skip_deduplication)
        f |= VD_BLOCKLET_FLAG_SKIPPED_DEDUPE | VD_BLOCKLET_FLAG_NOT_INDEXED;
    if (not_indexed)
        f |= VD_BLOCKLET_FLAG_NOT_INDEXED;
    if (limited)
        f |= VD_BLOCKLET_FLAG_BUDGET_LIMITED;
    if (s->options.skipped_filter)
        f |= VD_BLOCKLET_FLAG_STORE_OPTION;
    if (incompressible)
        f |= VD_BLOCKLET_FLAG_INCOMPRESSIBLE;
    return f;
}

// Adds the blocklet as new. The cycle lock, when one is given, is held and released here.
zr_errstack_t *add_new(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b,
                       vd_cycle_lock_t *lock, bool lookup_made, bool not_indexed, bool limited,
                       bool quiet) {
    const bool compressed = (b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0;
    // Room is needed for the bytes as they arrive: a blocklet of 65536 bytes compressed to 20000
    // asks the cluster for 20000.
    const uint32_t stored = compressed ? b->compressed_length : b->blocklet_length;
    if (compressed && (b->flags & VD_PARSED_BLOCKLET_INCOMPRESSIBLE))
        return zr_errstack_create(8, "Compressed blocklet flagged as incompressible.");
    bool hit = false;
    zr_errstack_t *error = find_fill_cluster(s, log, b->hash.bytes, stored, true, lock,
                                             lock != nullptr ? &lookup_made : nullptr, &hit);
    // The chosen cluster holds the hash already, which the earlier lookups did not find. If the
    // data matches too, a reference replaces the second copy; otherwise another cluster is needed.
    if (error == nullptr && hit) {
        const int64_t at = vd_cluster_find_blocklet(s->fill_cluster, b->hash.bytes);
        bool m = false, collided = false;
        uint32_t i = at < 0 ? 0 : static_cast<uint32_t>(at);
        if (at < 0) {
            ZR_ASSERT_FAIL("We just found this blocklet, where is it?");
            error =
                zr_errstack_create(VD_ERROR_PROGRAM, "We just found this blocklet, where is it?");
        } else {
            error = match_at(s, log, s->fill_cluster, &i, b, &m, &collided);
        }
        if (error == nullptr && m) {
            char text[2 * 32 + 1] = {};
            vd_cluster_hash_text(s->fill_cluster, b->hash.bytes, text);
            if (!quiet)
                VD_LOG(log, ZR_LOG_WARNING,
                       "Cluster %u already contains the blocklet %s we are trying to add. Matching "
                       "blocklet instead.",
                       s->fill_number, text);
            vd_cluster_t *c = s->fill_cluster;
            // The cluster moves to the match slot inside record_match, but fill_number is kept:
            // the next new blocklet finds it there by its number and uses it for filling again.
            s->fill_cluster = nullptr;
            // Must come before record_match, which can reach store_duplicate and lock the cycle of
            // this same hash.
            if (lock != nullptr)
                unlock_cycle(s, log, lock);
            return record_match(s, log, c, i, b);
        }
        if (collided)
            b->flags |= VD_PARSED_BLOCKLET_COLLIDED;
        // The hash is there but the data differs. This cluster is given up for filling, and the
        // second search does not ask for a match, so another hit would be a program error.
        if (error == nullptr)
            error = hand_back(s, log, &s->fill_cluster);
        s->fill_number = 0;
        if (error == nullptr)
            error = find_fill_cluster(s, log, b->hash.bytes, stored, false, lock,
                                      lock != nullptr ? &lookup_made : nullptr, &hit);
        if (error == nullptr && hit) {
            ZR_ASSERT_FAIL("Shouldn't match a full hash.");
            error = zr_errstack_create(VD_ERROR_PROGRAM, "Shouldn't match a full hash.");
        }
    }
    vd_cluster_t *c = s->fill_cluster;
    if (error == nullptr) {
        const uint32_t flags = cluster_flags(s, b, not_indexed, limited);
        const uint32_t r = references(s);
        int added = 0;
        if (compressed)
            added = vd_cluster_add_compressed_blocklet(
                c, s->pool->statistics, b->data, b->blocklet_length, b->input_length,
                b->compressed_length, b->hash.bytes, flags, r, log);
        else
            added = vd_cluster_add_blocklet(c, s->pool->statistics, s->compressor, b->data,
                                            b->blocklet_length, b->input_length, b->hash.bytes,
                                            flags, r, log);
        // Room was checked before, so a refusal is an internal error and not a reason to try the
        // next cluster.
        if (added != 1)
            error = zr_errstack_create(VD_ERROR_INTERNAL,
                                       "Cluster %u refused a blocklet it had room for.",
                                       vd_cluster_get_number(c));
    }
    // The index learns of the blocklet only once the cluster holds it.
    if (error == nullptr && !not_indexed && !s->options.skip_deduplication && lock != nullptr)
        error = lookup_made
                    ? vd_index_insert_after_lookup(s->pool->index, log, lock, s->fill_number,
                                                   b->hash.bytes)
                    : vd_index_insert(s->pool->index, log, lock, s->fill_number, b->hash.bytes);
    // Released on success and failure alike, and before the BLOB entry is written: the lock covers
    // only the lookup and the index insert.
    if (lock != nullptr)
        unlock_cycle(s, log, lock);
    if (error != nullptr)
        return error;
    uint8_t entry = VD_STORE_ENTRY_ADDED | entry_flags(b);
    // Recorded in the BLOB entry and on the store, so the data can be told from blocklets that
    // were looked up in full.
    if (limited) {
        entry |= VD_STORE_ENTRY_BUDGET_LIMITED;
        s->budget_limited = true;
    }
    const uint32_t r = references(s);
    vd_operation_statistics_add(&s->statistics, uint64_t{b->input_length} * r, 0, 0);
    error =
        vd_blob_add_blocklet(s->blob, s->offset, s->fill_number, 0, b->hash.bytes, b->hash.width,
                             b->blocklet_length, b->unfiltered_length, entry, log);
    // The fill cluster stays checked out for the next blocklet.
    s->match_cluster = s->query_cluster = nullptr;
    note_cluster(s, s->fill_number);
    const int64_t input = int64_t{b->input_length} * r;
    vd_statistics_t *st = s->pool->statistics;
    vd_statistics_add2(st, log, VD_STAT_INPUT_BLOCKLETS, r, VD_STAT_INPUT_BYTES, input);
    if (b->flags & VD_PARSED_BLOCKLET_META_DATA)
        vd_statistics_add2(st, log, VD_STAT_FILTERED_BLOCKLETS, r, VD_STAT_FILTERED_BYTES, input);
    // Counts the blocklet once, not once per reference like the input figures above.
    if (limited)
        vd_statistics_add2(st, log, VD_STAT_BUDGET_LIMITED_BLOCKLETS, 1,
                           VD_STAT_BUDGET_LIMITED_BYTES, b->input_length);
    return error;
}

// A budget-limited blocklet is indexed like any other: under the cycle lock of its hash.
zr_errstack_t *add_new_locked(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b,
                              bool not_indexed, bool limited) {
    vd_cycle_lock_t lock{};
    // A hash the index leaves out needs no cycle lock, since nothing is looked up or inserted for
    // it.
    if (not_indexed)
        return add_new(s, log, b, nullptr, false, true, limited, false);
    if (zr_errstack_t *error = lock_cycle(s, log, b->hash.bytes, &lock))
        return error;
    return add_new(s, log, b, &lock, false, false, limited, false);
}

// Looks for the data from the nearest place to the farthest: the held cluster, what the index has
// cached, the clusters of the view, then the index on disk. The first match becomes a reference;
// without one the blocklet is added as new. disk is false for cached stores, which leave out the
// last step. Once the budget has denied something, the remaining searches are skipped and the
// blocklet is stored as budget-limited.
zr_errstack_t *store_with_data(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b,
                               bool disk) {
    zr_errstack_t *error = nullptr;
    if (s->query_cluster != nullptr && (error = hand_back(s, log, &s->query_cluster)))
        return error;
    const bool not_indexed = vd_index_skips_hash(s->pool->index, b->hash.bytes) != 0;
    const bool compare = s->options.check_data != 0 || (b->flags & VD_PARSED_BLOCKLET_COLLIDED);
    bool matched = false, limited = false, collided = false;
    // Without deduplication only the held cluster is tried, as that costs no lookup. The blocklet
    // is then added without lock or index entry, and quietly, because meeting data that exists
    // already is to be expected here.
    if (disk && s->options.skip_deduplication) {
        if ((error = match_held(s, log, b, &matched, &limited, &collided)) || matched)
            return error;
        return add_new(s, log, b, nullptr, false, true, false, true);
    }
    if ((error = match_held(s, log, b, &matched, &limited, &collided)) || matched)
        return error;
    // The data exists in the held cluster, but its header may not be written. A new copy is stored
    // and marked as limited.
    if (limited) {
        if (collided)
            b->flags |= VD_PARSED_BLOCKLET_COLLIDED;
        return add_new_locked(s, log, b, not_indexed, true);
    }
    const uint32_t width = hash_length(s);
    vd_cycle_lock_t lock{};
    vd_cluster_t **slot = nullptr;
    vd_cluster_t *given = nullptr;
    int64_t at = -1;
    uint32_t coll = 0, skipped = 0, code = 1;
    if (!disk && not_indexed) {
        // The index leaves this hash out: only the clusters in memory may hold it.
        uint32_t m = 0;
        given = lend_held(s, &slot);
        vd_cluster_t *h = given;
        error = vd_blocklet_matcher_match_parsed_in_view(s->pool->statistics, s->view, s->context,
                                                         log, s->budget, s->cluster_list, b, width,
                                                         compare, &m, &h, &at, &coll, &skipped);
        take_back(s, given, slot, h);
        if (coll)
            collided = true;
        if (error == nullptr && m != 0 && h != nullptr)
            return record_match(s, log, h, static_cast<uint32_t>(at), b);
        if (error != nullptr)
            return error;
        if (collided)
            b->flags |= VD_PARSED_BLOCKLET_COLLIDED;
        return add_new(s, log, b, nullptr, false, true, false, false);
    }
    // Held from the lookup until the new blocklet is in the index, so another store cannot add the
    // same hash in between. It has to come before lend_held, because waiting for the lock may
    // return the held cluster.
    if ((error = lock_cycle(s, log, b->hash.bytes, &lock)))
        return error;
    given = lend_held(s, &slot);
    vd_cluster_t *h = given;
    error = vd_blocklet_matcher_match_parsed_cached(s->pool->index, s->pool->statistics, s->view,
                                                    s->context, log, s->budget, b, width, compare,
                                                    &lock, &code, &h, &at, &coll, &skipped);
    take_back(s, given, slot, h);
    if (coll)
        collided = true;
    if (skipped)
        limited = true;
    // A match needs no insert, so the lock is given up before record_match, which may lock the
    // same cycle.
    if (error == nullptr && !limited && code == 0 && h != nullptr && at >= 0) {
        unlock_cycle(s, log, &lock);
        return record_match(s, log, h, static_cast<uint32_t>(at), b);
    }
    // 0 is a match and 2 asks for the lookup on disk below; anything above 2 is outside what this
    // code can act on.
    if (error == nullptr && !limited && code > 2) {
        ZR_ASSERT_FAIL("Unknown index return code.");
        error = zr_errstack_create(VD_ERROR_PROGRAM, "Unknown index return code.");
    }
    if (error == nullptr && !limited && disk) {
        uint32_t m = 0;
        given = lend_held(s, &slot);
        h = given;
        error = vd_blocklet_matcher_match_parsed_in_view(s->pool->statistics, s->view, s->context,
                                                         log, s->budget, s->cluster_list, b, width,
                                                         compare, &m, &h, &at, &coll, &skipped);
        take_back(s, given, slot, h);
        if (coll)
            collided = true;
        if (error == nullptr && m != 0 && h != nullptr) {
            unlock_cycle(s, log, &lock);
            return record_match(s, log, h, static_cast<uint32_t>(at), b);
        }
        // Only code 2 leads to the disk, and only if the budget allows header reads. When it does
        // not, the blocklet is stored again rather than looked up, trading space for speed.
        if (error == nullptr && code == 2) {
            if (!vd_blob_budget_allows(s->budget, VD_BLOB_BUDGET_CLUSTER_HEADER_READS)) {
                vd_statistics_add(s->pool->statistics, log, VD_STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
                limited = true;
            } else {
                given = lend_held(s, &slot);
                h = given;
                // Cleared because the search before used the same variable: only a denial during
                // this lookup may mark the blocklet as limited.
                skipped = 0;
                error = vd_blocklet_matcher_match_parsed_on_disk(
                    s->pool->index, s->pool->statistics, s->view, s->context, log, s->budget, b,
                    width, compare, &lock, &m, &h, &at, &coll, &skipped);
                take_back(s, given, slot, h);
                if (coll)
                    collided = true;
                if (skipped)
                    limited = true;
                if (error == nullptr && m != 0 && h != nullptr) {
                    unlock_cycle(s, log, &lock);
                    return record_match(s, log, h, static_cast<uint32_t>(at), b);
                }
            }
        }
    }
    if (error != nullptr) {
        unlock_cycle(s, log, &lock);
        return error;
    }
    if (collided)
        b->flags |= VD_PARSED_BLOCKLET_COLLIDED;
    // disk doubles as lookup_made: a cached store has not searched the index in full, so add_new
    // uses the plain insert for it. add_new also releases the lock.
    return add_new(s, log, b, &lock, disk, not_indexed, limited, false);
}

// Stores one blocklet at the current offset and moves the offset on only if all went well. A wrong
// state or an overlong blocklet is refused before anything is touched and leaves the store as it
// was. From the tick onward each error goes through roll_back, after which the store takes no more
// blocklets.
zr_errstack_t *store_one(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b, bool disk) {
    if (zr_errstack_t *error = state_error(s, "The file has already been stored/cancelled."))
        return error;
    // A peer's blocklet longer than any of the pool's would not fit a cluster.
    const auto longest = static_cast<uint64_t>(
        vd_settings_get(s->pool->settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    if (b->blocklet_length > longest)
        return zr_errstack_create(8,
                                  "A blocklet of %u bytes is longer than the pool's longest, "
                                  "%llu bytes.",
                                  b->blocklet_length, static_cast<unsigned long long>(longest));
    zr_errstack_t *error = tick(s, log, b->blocklet_length);
    if (error == nullptr) {
        if (b->flags & VD_PARSED_BLOCKLET_META_DATA)
            s->meta_data_seen = true;
        error = check_range(s, b);
    }
    if (error == nullptr)
        error =
            stores_as_pattern(s, b) ? store_pattern(s, log, b) : store_with_data(s, log, b, disk);
    if (error == nullptr) {
        advance(s, b);
        return nullptr;
    }
    zr_errstack_add(error, "Error storing BLOB.");
    return roll_back(s, log, error);
}

// Stores in array order and stops at the first error; the blocklets before it stay stored and the
// offset stays behind them. The elements are changed on the way, for example when a missing length
// is filled in or a collision is flagged, although the array is passed as const.
zr_errstack_t *store_array(vd_store_parsed_t *s, zr_log_t *log, const zr_array_t *blocklets,
                           bool disk) {
    const uint32_t n = blocklets != nullptr ? zr_array_count(blocklets) : 0;
    if (n == 0)
        return zr_errstack_create(8, "Empty blocklet array passed in.");
    if (zr_array_element_size(blocklets) != sizeof(vd_parsed_blocklet_t))
        return zr_errstack_create(8, "Invalid blocklet array size.");
    for (uint32_t i = 0; i < n; ++i)
        if (zr_errstack_t *error = store_one(
                s, log, static_cast<vd_parsed_blocklet_t *>(zr_array_get(blocklets, i)), disk))
            return error;
    return nullptr;
}

} // namespace

// Opens an operation on the transaction, creates the BLOB, and copies the pool settings into the
// store, so a setting changed later does not affect this store. On success the operation stays
// open while the store lives; if the disk check or the BLOB creation fails, it is finished here
// and *out stays NULL.
zr_errstack_t *vd_store_parsed_create(vd_transaction_t *transaction,
                                      const vd_store_parsed_options_t *options, zr_log_t *log,
                                      vd_store_parsed_t **out) {
    *out = nullptr;
    zr_errstack_t *error = vd_transaction_start_operation(
        transaction, log, log, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false);
    if (error != nullptr)
        return error;
    vd_vollerand_t *pool = vd_transaction_get_vollerand(transaction);
    vd_statistics_add(pool->statistics, log, VD_STAT_OP_STORE_BLOB_COUNT, 1);
    vd_blob_t *blob = nullptr;
    error = vd_vollerand_check_disk_usage(pool);
    if (error == nullptr)
        error = vd_blob_tree_create_blob(pool->blob_tree, log, 0, true, &blob);
    if (error != nullptr) {
        vd_transaction_finish_operation(transaction);
        return error;
    }
    auto *s = new vd_store_parsed_t{};
    s->mag1 = VD_STORE_PARSED_HEAD;
    s->mag2 = VD_STORE_PARSED_TAIL;
    s->transaction = transaction;
    s->pool = pool;
    s->view = vd_transaction_get_cluster_view(transaction);
    s->journal = vd_transaction_get_session_journal(transaction);
    const uint32_t function = vd_vollerand_get_compression_function(pool);
    s->compressor = function != 0 ? compress_create(function, 2) : nullptr;
    s->context = vd_cluster_context_create(pool->settings, pool->states);
    s->options = *options;
    // Without a compression function nothing can be skipped, so the option counts only when the
    // pool has one.
    s->compression_skipped = function != 0 ? options->skip_compression : 0;
    s->full_hash = vd_settings_get(pool->settings, VD_SETTING_BLOB_STORES_FULL_HASH) == 1;
    s->reference_counting = vd_settings_get(pool->settings, VD_SETTING_REFERENCE_COUNTING) == 1;
    s->budget = options->budget != 0 ? vd_blob_budget_create_from_settings(pool->settings)
                                     : vd_blob_budget_create_unlimited();
    s->cluster_list = zr_array_create(sizeof(uint32_t));
    s->blob = blob;
    vd_blob_set_references(blob, log, options->blob_references, options->blob_references);
    s->compact_fill_clusters =
        vd_settings_get(pool->settings, VD_SETTING_STORE_COMPACT_CLUSTERS) == 1;
    const int64_t threshold = vd_settings_get(pool->settings, VD_SETTING_DUPLICATE_THRESHOLD);
    // 0 switches the copying of popular blocklets off. A negative setting or one beyond 32 bits
    // ends as 0 too, where a plain cast would turn 4294967297 into a threshold of 1.
    s->duplicate_threshold = threshold > 0 && threshold <= UINT32_MAX ? uint32_t(threshold) : 0;
    vd_operation_statistics_initialise(&s->statistics);
    s->statistics.valid = 1;
    *out = s;
    return nullptr;
}

// Full store: searches the index on disk when the cached lookup asks for it.
zr_errstack_t *vd_store_parsed_data(vd_store_parsed_t *store, zr_log_t *log,
                                    vd_parsed_blocklet_t *blocklet) {
    return store_one(store, log, blocklet, true);
}

// Stores with what is in memory: a blocklet known only on disk is stored again.
zr_errstack_t *vd_store_parsed_data_cached(vd_store_parsed_t *store, zr_log_t *log,
                                           vd_parsed_blocklet_t *blocklet) {
    return store_one(store, log, blocklet, false);
}

zr_errstack_t *vd_store_parsed_data_array(vd_store_parsed_t *store, zr_log_t *log,
                                          const zr_array_t *blocklets) {
    return store_array(store, log, blocklets, true);
}

zr_errstack_t *vd_store_parsed_data_cached_array(vd_store_parsed_t *store, zr_log_t *log,
                                                 const zr_array_t *blocklets) {
    return store_array(store, log, blocklets, false);
}

// Moves the place of the next blocklet. Nothing is checked against the BLOB here; an overlap shows
// as an error when a blocklet is stored there. The length is not changed.
void vd_store_parsed_set_offset(vd_store_parsed_t *store, uint64_t offset) {
    ZR_ASSERT(!store->failed, "Attempt to continue on error.");
    ZR_ASSERT(!store->ended, "The file has already been stored/cancelled.");
    store->offset = offset;
}

uint64_t vd_store_parsed_get_offset(vd_store_parsed_t *store) {
    ZR_ASSERT(!store->failed, "Attempt to continue on error.");
    ZR_ASSERT(!store->ended, "The file has already been stored/cancelled.");
    return store->offset;
}

// Returns the checked-out clusters to the view. The number of the fill cluster is kept, so the
// next new blocklet checks the same one out again and goes on filling it.
zr_errstack_t *vd_store_parsed_flush(vd_store_parsed_t *store, zr_log_t *log) {
    return hand_all_back(store, log);
}
