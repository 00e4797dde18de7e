// Blocklets the parsed store knows by hash only: stored when the pool holds them, stored from a
// cluster the caller names, or asked about without storing anything.
#include "engine/streams/vd_store_parsed.h"
#include "engine/streams/vd_store_parsed_int.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "utility/core/zr_assert.h"

using namespace vd_store_parsed_steps;

namespace {

// Turns a blocklet without data into an entry of the BLOB, or tells whether that could be done.
// The search widens step by step: the cluster already held, one the caller names, the cached
// clusters, and last the index under a cycle lock. At most one cluster may be checked out, so the
// held one is handed back before another is taken. A blocklet that is not found is no error: the
// stored or present output stays false and the offset does not move. Real errors roll the store
// back in the hash and reference calls, while a query marks it failed.
uint32_t expected_length(const vd_parsed_blocklet_t *b) {
    // A length of 0 means that the caller does not know it, so the match then rests on the hash
    // alone.
    return b->blocklet_length != 0 ? b->blocklet_length : VD_BLOCKLET_MATCH_ANY_LENGTH;
}

// The matcher's cluster is recorded when it matched, else handed back.
zr_errstack_t *take_found(vd_store_parsed_t *s, zr_log_t *log, vd_cluster_t *c, int64_t at,
                          bool matched, vd_parsed_blocklet_t *b, bool *stored) {
    if (c == nullptr)
        return nullptr;
    // The stored output is set before the outcome of record_match is known; vd_store_parsed_hash
    // resets it on an error. The cluster passes to record_match here and is not checked in.
    if (matched && at >= 0) {
        *stored = true;
        return record_match(s, log, c, static_cast<uint32_t>(at), b);
    }
    return vd_cluster_view_checkin(s->view, c);
}

// Searches place by place and stops at the first match. A budget refusal at the held or the hinted
// cluster ends the search with nothing stored and no error.
zr_errstack_t *store_by_hash(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b,
                             uint32_t hint, bool *stored) {
    // A pattern blocklet needs no cluster, so it is stored without any search.
    if (stores_as_pattern(s, b)) {
        *stored = true;
        return store_pattern(s, log, b);
    }
    bool matched = false, limited = false, collided = false;
    zr_errstack_t *error = match_held(s, log, b, &matched, &limited, &collided);
    if (error != nullptr || matched) {
        *stored = matched;
        return error;
    }
    if (hint != 0 && !limited) {
        // A match adds references in the cluster's header, so the budget is asked before the
        // hinted cluster is read. A refusal is counted and sets limited, which skips the wider
        // searches too.
        if (vd_blob_budget_allows_header_write(s->budget, hint)) {
            vd_cluster_t *c = nullptr;
            if ((error = hand_all_back(s, log)) == nullptr)
                error = vd_cluster_view_checkout(s->view, log, hint, 0, &c);
            if (error != nullptr || c == nullptr)
                return error;
            const int64_t at = vd_cluster_find_blocklet(c, b->hash.bytes);
            uint32_t i = at < 0 ? 0 : static_cast<uint32_t>(at);
            if (at >= 0)
                error = match_at(s, log, c, &i, b, &matched, &collided);
            // The index is handed to match_at by address and may come back changed, so the match
            // is recorded at i and not at the position first found.
            if (error == nullptr && matched) {
                *stored = true;
                return record_match(s, log, c, i, b);
            }
            error = zr_errstack_keep_first(error, vd_cluster_view_checkin(s->view, c));
            if (error != nullptr)
                return error;
        } else {
            vd_statistics_add(s->pool->statistics, log, VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE,
                              1);
            limited = true;
        }
    }
    if (limited)
        return nullptr;
    const uint32_t width = hash_length(s);
    // The matchers below check out clusters themselves, so none may be held when they start.
    if ((error = hand_all_back(s, log)))
        return error;
    uint32_t m = 0, coll = 0;
    vd_cluster_t *c = nullptr;
    int64_t at = -1;
    error = vd_blocklet_matcher_find_in_view(s->pool->statistics, s->view, log, s->budget,
                                             s->cluster_list, b->hash.bytes, width,
                                             expected_length(b), 0, &m, &c, &at, &coll);
    if (error == nullptr)
        error = take_found(s, log, c, at, m != 0, b, stored);
    if (error != nullptr || *stored)
        return error;
    // The lock covers only the index lookup. It is released before the match is recorded.
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(s->pool->index, log, b->hash.bytes, &lock);
    c = nullptr;
    at = -1;
    error = vd_blocklet_matcher_find_in_index(s->pool->index, s->pool->statistics, s->view, log,
                                              s->budget, b->hash.bytes, width, expected_length(b),
                                              0, &lock, &c, &at, &coll);
    unlock_cycle(s, log, &lock);
    // take_found runs even after a failed lookup, with matched false, so that a cluster the
    // matcher still returned is checked in and not kept.
    return zr_errstack_keep_first(error, take_found(s, log, c, at, error == nullptr, b, stored));
}

} // namespace

// Checks the call, then the range, then searches. A wrong call (data present, data checking on, or
// a collided blocklet) is answered before anything changes, so the store stays usable after it.
zr_errstack_t *vd_store_parsed_hash(vd_store_parsed_t *s, zr_log_t *log, vd_parsed_blocklet_t *b,
                                    uint32_t hint, bool *stored) {
    *stored = false;
    if (zr_errstack_t *error = state_error(s, "The file has already been stored/cancelled."))
        return error;
    if (s->options.check_data != 0) {
        ZR_ASSERT_FAIL("I can't check data without the data!");
        return zr_errstack_create(7, "I can't check data without the data!");
    }
    if (b->flags & VD_PARSED_BLOCKLET_COLLIDED) {
        ZR_ASSERT_FAIL("Cannot hash-match collided blocklets.");
        return zr_errstack_create(8, "Cannot hash-match collided blocklets.");
    }
    if (b->data != nullptr) {
        ZR_ASSERT_FAIL("Call vd_store_parsed_data() instead.");
        return zr_errstack_create(8, "Call vd_store_parsed_data() instead.");
    }
    if (b->flags & VD_PARSED_BLOCKLET_META_DATA)
        s->meta_data_seen = true;
    zr_errstack_t *error = tick(s, log, 0);
    if (error == nullptr)
        error = check_range(s, b);
    if (error == nullptr)
        error = store_by_hash(s, log, b, hint, stored);
    if (error == nullptr) {
        // The offset moves only for a stored blocklet. Otherwise it stays, and the caller can send
        // the same blocklet with its data for the same place.
        if (*stored)
            advance(s, b);
        return nullptr;
    }
    *stored = false;
    zr_errstack_add(error, "Error storing BLOB.");
    return roll_back(s, log, error);
}

// Takes the blocklet from one named cluster and looks nowhere else. When that cluster does not
// hold it, the call succeeds with stored false.
zr_errstack_t *vd_store_parsed_reference(vd_store_parsed_t *s, zr_log_t *log,
                                         vd_parsed_blocklet_t *b, uint32_t number,
                                         bool accept_corrupt, bool *corrupt, bool *stored) {
    bool stored_here = false;
    // The reference lets callers pass null for stored while the code below still tracks the
    // outcome in one place.
    bool &done = stored != nullptr ? *stored : stored_here;
    done = false;
    if (corrupt != nullptr)
        *corrupt = false;
    if (zr_errstack_t *error = state_error(s, "The file has already been stored/cancelled."))
        return error;
    if (b->flags & VD_PARSED_BLOCKLET_META_DATA)
        s->meta_data_seen = true;
    zr_errstack_t *error = tick(s, log, 0);
    if (error == nullptr)
        error = check_range(s, b);
    if (error == nullptr && stores_as_pattern(s, b)) {
        error = store_pattern(s, log, b);
        done = error == nullptr;
    } else if (error == nullptr) {
        vd_cluster_t *c = held(s);
        // A run of blocklets from the same cluster reuses the one held and pays for a single
        // checkout. For another number the held cluster goes back first.
        if (c == nullptr || vd_cluster_get_number(c) != number) {
            c = nullptr;
            error = hand_all_back(s, log);
            if (error == nullptr)
                error = vd_cluster_view_checkout(s->view, log, number, 0, &c);
            // The cluster is put in the match slot at once, so the store knows it is held even if
            // the blocklet is not in it.
            s->match_cluster = c;
        }
        const int64_t at = c != nullptr ? vd_cluster_find_blocklet(c, b->hash.bytes) : -1;
        if (error == nullptr && at >= 0) {
            vd_cluster_blocklet_t record{};
            vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(at), &record);
            const bool bad = (record.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0;
            if (corrupt != nullptr)
                *corrupt = bad;
            if (bad && !accept_corrupt) {
                // The caller may find another copy: the store stays usable.
                zr_errstack_t *missing = zr_errstack_create(6, "Internal reference #0F24591C");
                zr_errstack_add(missing, "BLOB or blocklet data is missing or corrupt.");
                // Returns past the roll_back below, with the offset unmoved and the cluster still
                // held.
                return missing;
            }
            error = record_match(s, log, c, static_cast<uint32_t>(at), b);
            // An accepted corrupt copy marks the whole BLOB, which finish logs and the increment
            // by tag checks.
            if (error == nullptr && bad)
                vd_blob_set_flag(s->blob, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true);
            done = error == nullptr;
        }
    }
    if (error == nullptr) {
        if (done)
            advance(s, b);
        return nullptr;
    }
    done = false;
    zr_errstack_add(error, "Error storing BLOB.");
    return roll_back(s, log, error);
}

// Makes no BLOB entry and does not move the offset, but may change which cluster is held: the one
// that answered stays checked out for the next query.
zr_errstack_t *vd_store_parsed_query(vd_store_parsed_t *s, zr_log_t *log,
                                     const vd_parsed_blocklet_t *b, bool *present,
                                     uint32_t *cluster) {
    *present = false;
    if (cluster != nullptr)
        *cluster = 0;
    if (zr_errstack_t *error = state_error(s, "The BLOB has already been stored/cancelled."))
        return error;
    // A pattern counts as present although no cluster holds it, so the cluster output stays 0.
    if (stores_as_pattern(s, b)) {
        *present = true;
        return nullptr;
    }
    const uint32_t width = hash_length(s);
    uint32_t collided = 0;
    bool found = false;
    zr_errstack_t *error = nullptr;
    // Blocklets asked for in a row often lie together, so the last cluster that answered is tried
    // first. The number outlives the checkout: if cluster 12 answered and was handed back since,
    // it is checked out again here.
    if (s->query_number != 0) {
        if (s->query_cluster == nullptr) {
            vd_cluster_t *c = nullptr;
            error = hand_all_back(s, log);
            if (error == nullptr)
                error = vd_cluster_view_checkout(s->view, log, s->query_number, 0, &c);
            s->query_cluster = c;
        }
        const int64_t at = s->query_cluster != nullptr
                               ? vd_cluster_find_blocklet(s->query_cluster, b->hash.bytes)
                               : -1;
        if (error == nullptr && at >= 0)
            found = vd_blocklet_matcher_match_in_cluster(
                        log, s->pool->statistics, s->query_cluster, static_cast<uint32_t>(at),
                        b->hash.bytes, expected_length(b), width, VD_BLOCKLET_MATCH_NON_COPIES, 0,
                        &collided) == 1;
    }
    // The last cluster a query found does not hold it: the cached clusters, then the index.
    if (error == nullptr && !found && collided == 0) {
        uint32_t m = 0;
        vd_cluster_t *c = nullptr;
        int64_t at = -1;
        error = hand_all_back(s, log);
        if (error == nullptr)
            error = vd_blocklet_matcher_find_in_view(s->pool->statistics, s->view, log, s->budget,
                                                     s->cluster_list, b->hash.bytes, width,
                                                     expected_length(b), 0, &m, &c, &at, &collided);
        s->query_cluster = c;
        s->query_number = c != nullptr ? vd_cluster_get_number(c) : 0;
        found = error == nullptr && m != 0;
    }
    if (error == nullptr && !found && collided == 0) {
        vd_cluster_t *c = nullptr;
        int64_t at = -1;
        error = hand_all_back(s, log);
        // The remembered cluster has been handed back, so its number is cleared and is set again
        // only if the index yields a cluster.
        s->query_number = 0;
        if (error == nullptr) {
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle(s->pool->index, log, b->hash.bytes, &lock);
            error = vd_blocklet_matcher_find_in_index(
                s->pool->index, s->pool->statistics, s->view, log, s->budget, b->hash.bytes, width,
                expected_length(b), 0, &lock, &c, &at, &collided);
            unlock_cycle(s, log, &lock);
        }
        s->query_cluster = c;
        s->query_number = c != nullptr ? vd_cluster_get_number(c) : 0;
        found = error == nullptr && c != nullptr && at >= 0;
    }
    if (error != nullptr) {
        zr_errstack_add(error, "Error storing BLOB.");
        // Later calls that check the state are refused from here on.
        s->failed = true;
        return error;
    }
    *present = found && collided == 0;
    if (*present && cluster != nullptr)
        *cluster = s->query_number;
    return nullptr;
}
