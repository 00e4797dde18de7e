// Blocklet matchers over candidate clusters: the candidate check-out and release, the hash,
// cluster and other-cluster tests, and the entry points that run them through the index or over
// the clusters the cluster cache holds.
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_header.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/settings/vd_log.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Selects what run_test does with a candidate number: hash checks the cluster out and compares the
// stored blocklet, cluster just compares numbers, other_cluster is hash with one cluster left out,
// and parsed compares against a parsed blocklet.
enum class test_kind { hash, cluster, other_cluster, parsed };

// One search from begin to finish. It is passed as the opaque data pointer to the index lookups,
// which hand it back to run_test for each candidate, so it must stay in place until the lookup
// returns. Matches, the held cluster and skips build up in state, and finish copies them out.
struct find_run {
    vd_blocklet_match_state_t state;
    zr_log_t *log;
    test_kind kind;
    // Set by begin_parsed after begin and null for the other kinds; parsed_test reads it without a
    // check.
    const vd_parsed_blocklet_t *parsed;
    vd_cluster_context_t *context;
    bool data_compare;
};

// Cluster c as the candidate: the held one when it is c; else, budget permitting, c checked out
// in place of the held one. Nothing (skipped) for a number no cluster has.
zr_errstack_t *get_candidate(vd_blocklet_match_state_t *s, zr_log_t *log, uint32_t c,
                             vd_cluster_t **out) {
    *out = nullptr;
    // The held cluster is already checked out, so it is reused without asking the budget. skipped
    // is cleared because an earlier candidate may have set it.
    if (s->held != nullptr && vd_cluster_get_number(s->held) == c) {
        *out = s->held;
        s->skipped = 0;
        return nullptr;
    }
    zr_errstack_t *error = nullptr;
    // No budget means no limit. On a refusal the held cluster stays checked out: with 5 held and 7
    // refused, *out is null, skipped and budget_denied become 1, and 5 is still held.
    if (s->budget == nullptr || vd_blob_budget_allows_header_write(s->budget, c)) {
        if (s->held != nullptr) {
            // The held cluster goes back before the next one is taken, so a search keeps at most
            // one cluster checked out. held is cleared even when the check-in fails, so finish
            // does not hand the caller a cluster that was already given back.
            error = vd_cluster_view_checkin(s->view, s->held);
            s->held = nullptr;
        }
        if (error == nullptr) {
            // The number comes from an index entry or the cache and may name no cluster; that is
            // logged and skipped, not an error, so the search can go on to other candidates.
            if (c != 0 && c <= vd_cluster_view_get_highest_cluster_number(s->view, log))
                error = vd_cluster_view_checkout_with_budget(s->view, log, s->budget, c, 0, out);
            else
                VD_LOG(log, ZR_LOG_WARNING, "Request for non-existent cluster %u. Ignored.", c);
        }
    } else {
        s->budget_denied = 1;
    }
    // An error is not a skip: skipped means that the candidate was passed over without a failure.
    s->skipped = *out == nullptr && error == nullptr ? 1 : 0;
    return error;
}

// A matched candidate becomes the held cluster; any other goes back unless it is the held one.
zr_errstack_t *release_candidate(vd_blocklet_match_state_t *s, vd_cluster_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return nullptr;
    }
    // Overwriting held loses nothing: get_candidate either returned the held cluster itself or had
    // already checked it in and cleared held.
    if (s->matched) {
        s->held = c;
        return nullptr;
    }
    // An unmatched held cluster stays checked out, since the caller gets it back through finish.
    return c == s->held ? nullptr : vd_cluster_view_checkin(s->view, c);
}

// Tests one candidate by its stored hash. It finds the blocklet by key, lets
// vd_blocklet_matcher_match_in_cluster decide on full hash, length, copy flag and corruption, and
// records the result in the state. A skipped candidate returns no error and no match, so the
// caller's walk continues.
zr_errstack_t *hash_test(vd_blocklet_match_state_t *s, zr_log_t *log, const uint8_t *hash,
                         uint32_t number, int *matched) {
    *matched = 0;
    // The lookup must offer candidates for the hash of this run, because the steps below use
    // s->hash and not the argument.
    if (memcmp(hash, s->hash, s->hash_length) != 0)
        ZR_ASSERT_FAIL("Different hash!");
    vd_cluster_t *c = nullptr;
    if (zr_errstack_t *error = get_candidate(s, log, number, &c); error != nullptr || c == nullptr)
        return error;
    // The key covers just part of the hash, so a hit here is a candidate that still needs the full
    // comparison.
    const int64_t i =
        vd_cluster_find_blocklet_by_key(c, vd_cluster_header_key_of(s->hash, s->hash_length));
    if (i >= 0) {
        uint32_t collided = 0;
        if (vd_blocklet_matcher_match_in_cluster(log, s->stats, c, static_cast<uint32_t>(i),
                                                 s->hash, s->expected_length, s->hash_length,
                                                 s->copy_mode, s->accept_corrupt, &collided)) {
            s->matched = 1;
            s->blocklet = i;
        }
        // Each candidate whose key is found overwrites this, so the caller sees the flag of the
        // last such one, matched or not.
        s->collided = collided;
    } else if (s->lock != nullptr) {
        // The entry is stale only when the key itself is absent; a blocklet that is found but
        // rejected leaves it alone. This has to run before the release below, while the cluster is
        // still checked out.
        vd_blocklet_matcher_note_stale(s, log, c, s->hash);
    }
    *matched = static_cast<int>(s->matched);
    return release_candidate(s, c);
}

// Like hash_test, but the comparison is with a parsed blocklet and may complete or repair the
// stored one, so it can fail after the check-out.
zr_errstack_t *parsed_test(find_run *run, zr_log_t *log, const uint8_t *hash, uint32_t number,
                           int *matched) {
    vd_blocklet_match_state_t *s = &run->state;
    *matched = 0;
    if (memcmp(hash, run->parsed->hash.bytes, s->hash_length) != 0)
        ZR_ASSERT_FAIL("Different hash!");
    vd_cluster_t *c = nullptr;
    if (zr_errstack_t *error = get_candidate(s, log, number, &c); error != nullptr || c == nullptr)
        return error;
    const int64_t i =
        vd_cluster_find_blocklet_by_key(c, vd_cluster_header_key_of(s->hash, s->hash_length));
    zr_errstack_t *error = nullptr;
    if (i >= 0) {
        // k is passed by address because a repair can move the blocklet; the index recorded below
        // is the one after the move, not i.
        uint32_t k = static_cast<uint32_t>(i), found = 0, collided = 0;
        error = vd_blocklet_matcher_match_parsed_blocklet(s->view, log, s->stats, run->context, c,
                                                          &k, run->parsed, s->hash_length,
                                                          run->data_compare, &found, &collided);
        if (error == nullptr && found) {
            s->matched = 1;
            s->blocklet = k;
        }
        s->collided = collided;
    } else if (s->lock != nullptr) {
        vd_blocklet_matcher_note_stale(s, log, c, s->hash);
    }
    *matched = static_cast<int>(s->matched);
    // The candidate is released even when the comparison failed, or it would stay checked out. The
    // comparison's error takes precedence over one from the check-in.
    return zr_errstack_keep_first(error, release_candidate(s, c));
}

// The callback given to the index lookups and also called directly by walk_view. *matched tells
// the caller whether to stop; the details stay in the state.
zr_errstack_t *run_test(void *data, zr_log_t *log, const uint8_t *hash, uint32_t number,
                        int *matched) {
    auto *run = static_cast<find_run *>(data);
    vd_blocklet_match_state_t *s = &run->state;
    vd_blocklet_match_state_check(s);
    switch (run->kind) {
    case test_kind::cluster:
        // The entry's cluster number is the whole answer here, so no cluster is checked out and no
        // stale entry is noted.
        s->matched = number == s->reference_cluster ? 1 : 0;
        *matched = static_cast<int>(s->matched);
        return nullptr;
    case test_kind::other_cluster:
        // The excluded cluster is passed over before the check-out, so it neither replaces the
        // held cluster nor uses budget.
        if (number == s->reference_cluster) {
            *matched = 0;
            return nullptr;
        }
        return hash_test(s, log, hash, number, matched);
    case test_kind::parsed:
        return parsed_test(run, log, hash, number, matched);
    case test_kind::hash:
        break;
    }
    return hash_test(s, log, hash, number, matched);
}

// Fills every field of a find_run, which the entry points declare uninitialised. It must come
// before walk_view or look_up, and be paired with finish on success and failure alike.
void begin(find_run *run, zr_log_t *log, test_kind kind, vd_statistics_t *stats,
           vd_cluster_view_t *view, vd_blob_budget_t *budget, vd_cycle_lock_t *lock,
           vd_cluster_t *held, const uint8_t *hash, uint32_t hash_length, uint32_t expected_length,
           uint32_t copy_mode, uint32_t accept_corrupt) {
    // A null lock is allowed and turns off the noting of stale entries.
    if (lock != nullptr && !vd_cycle_lock_is_locked(lock))
        ZR_ASSERT_FAIL("Cycle lock object must be locked.");
    vd_blocklet_match_state_init(&run->state, stats, view, budget, lock, held, hash, hash_length,
                                 expected_length);
    // These follow the init because it zeroes the whole state.
    run->state.copy_mode = copy_mode;
    run->state.accept_corrupt = accept_corrupt;
    run->log = log;
    run->kind = kind;
    run->parsed = nullptr;
    run->context = nullptr;
    run->data_compare = false;
}

// The cached clusters that hold the hash, each tested until one matches or a test fails.
zr_errstack_t *walk_view(find_run *run, zr_array_t *clusters) {
    // The array may carry numbers from an earlier walk; leftovers would be tested as candidates
    // for this hash.
    zr_array_clear(clusters);
    vd_cluster_view_find_cached_clusters(run->state.view, run->state.hash, clusters);
    for (uint32_t k = 0; k < zr_array_count(clusters); ++k) {
        int matched = 0;
        const uint32_t number = *static_cast<const uint32_t *>(zr_array_get(clusters, k));
        // An error ends the walk at once. The state still says which cluster is held, so the
        // caller must run finish even then.
        if (zr_errstack_t *error = run_test(run, run->log, run->state.hash, number, &matched))
            return error;
        if (matched)
            break;
    }
    return nullptr;
}

// The index's candidates for the state's hash, each tested until one matches.
zr_errstack_t *look_up(find_run *run, vd_index_t *index, vd_blob_budget_t *budget) {
    // The lookup's own outputs are dropped, since run_test has already recorded the match in the
    // state. The budget passed here limits the index lookup; the one in the state, which may be
    // null, governs cluster check-outs.
    uint32_t found = 0, number = 0;
    return vd_index_lookup(index, run->log, budget, run->state.lock, run->state.hash, run_test, run,
                           &found, &number);
}

// Copies the results out and retires the state. Each output may be null, as in the verify search,
// which has no cluster to return.
void finish(find_run *run, vd_cluster_t **held, int64_t *blocklet, uint32_t *collided) {
    // Written after errors too: the cluster the caller passed in may have been checked in on the
    // way, and its old pointer must not be used again.
    if (held != nullptr)
        *held = run->state.held;
    // -1 whenever nothing matched, even if a cluster is still held.
    if (blocklet != nullptr)
        *blocklet = run->state.matched ? run->state.blocklet : -1;
    if (collided != nullptr)
        *collided = run->state.collided;
    vd_blocklet_match_state_finish(&run->state, run->log);
}

} // namespace

zr_errstack_t *vd_blocklet_matcher_find_in_index(vd_index_t *index, vd_statistics_t *stats,
                                                 vd_cluster_view_t *view, zr_log_t *log,
                                                 vd_blob_budget_t *budget, const uint8_t *hash,
                                                 uint32_t hash_length, uint32_t expected_length,
                                                 uint32_t accept_corrupt, vd_cycle_lock_t *lock,
                                                 vd_cluster_t **held, int64_t *blocklet,
                                                 uint32_t *collided) {
    find_run run;
    // The state gets no budget, so header writes are not refused in this search; the budget goes
    // to the index lookup alone.
    begin(&run, log, test_kind::hash, stats, view, nullptr, lock, *held, hash, hash_length,
          expected_length, VD_BLOCKLET_MATCH_NON_COPIES, accept_corrupt);
    zr_errstack_t *error = look_up(&run, index, budget);
    finish(&run, held, blocklet, collided);
    return error;
}

zr_errstack_t *vd_blocklet_matcher_find_in_view(vd_statistics_t *stats, vd_cluster_view_t *view,
                                                zr_log_t *log, vd_blob_budget_t *budget,
                                                zr_array_t *clusters, const uint8_t *hash,
                                                uint32_t hash_length, uint32_t expected_length,
                                                uint32_t accept_corrupt, uint32_t *matched,
                                                vd_cluster_t **held, int64_t *blocklet,
                                                uint32_t *collided) {
    find_run run;
    // Here the budget does go to the state and can refuse candidates. There is no lock, so a
    // cached cluster without the key is passed over with nothing noted.
    begin(&run, log, test_kind::hash, stats, view, budget, nullptr, *held, hash, hash_length,
          expected_length, VD_BLOCKLET_MATCH_NON_COPIES, accept_corrupt);
    zr_errstack_t *error = walk_view(&run, clusters);
    *matched = run.state.matched;
    finish(&run, held, blocklet, collided);
    return error;
}

zr_errstack_t *vd_blocklet_matcher_find_for_verify(vd_index_t *index, vd_statistics_t *stats,
                                                   vd_cluster_view_t *view, zr_log_t *log,
                                                   uint32_t cluster, const uint8_t *hash,
                                                   uint32_t hash_length, vd_cycle_lock_t *lock,
                                                   uint32_t *matched) {
    find_run run;
    // No cluster is held or checked out, so the length, copy and corrupt options are not
    // consulted.
    begin(&run, log, test_kind::cluster, stats, view, nullptr, lock, nullptr, hash, hash_length,
          VD_BLOCKLET_MATCH_ANY_LENGTH, VD_BLOCKLET_MATCH_ANY, 1);
    // Set after begin, which zeroes the state; the lookup compares each candidate number with it.
    run.state.reference_cluster = cluster;
    zr_errstack_t *error = look_up(&run, index, nullptr);
    *matched = run.state.matched;
    finish(&run, nullptr, nullptr, nullptr);
    return error;
}

// Tries the cached clusters and turns to the index only if none matched. Both passes share one
// state, so a cluster still held after the first is reused or checked in by the second.
zr_errstack_t *vd_blocklet_matcher_find_for_repair(vd_index_t *index, vd_statistics_t *stats,
                                                   vd_cluster_view_t *view, zr_log_t *log,
                                                   vd_blob_budget_t *budget, uint32_t damaged,
                                                   const uint8_t *hash, uint32_t hash_length,
                                                   vd_cycle_lock_t *lock, vd_cluster_t **held,
                                                   int64_t *blocklet, uint32_t *collided) {
    find_run run;
    // Copies are as good as originals for a repair, and the length is left open, but a corrupt
    // blocklet is refused.
    begin(&run, log, test_kind::other_cluster, stats, view, nullptr, lock, *held, hash, hash_length,
          VD_BLOCKLET_MATCH_ANY_LENGTH, VD_BLOCKLET_MATCH_ANY, 0);
    run.state.reference_cluster = damaged;
    zr_array_t *clusters = zr_array_create(sizeof(uint32_t));
    zr_errstack_t *error = walk_view(&run, clusters);
    // Released before the error is looked at, so a failed walk does not leak the array.
    zr_array_destroy(clusters);
    if (error == nullptr && !run.state.matched) {
        error = look_up(&run, index, budget);
    }
    finish(&run, held, blocklet, collided);
    return error;
}

zr_errstack_t *vd_blocklet_matcher_find_copy(vd_index_t *index, vd_statistics_t *stats,
                                             vd_cluster_view_t *view, zr_log_t *log,
                                             vd_blob_budget_t *budget, uint32_t skip,
                                             const uint8_t *hash, uint32_t hash_length,
                                             vd_cycle_lock_t *lock, vd_cluster_t **held,
                                             int64_t *blocklet, uint32_t *collided) {
    find_run run;
    // Corrupt copies are accepted, and a blocklet without the copy flag does not match.
    begin(&run, log, test_kind::other_cluster, stats, view, nullptr, lock, *held, hash, hash_length,
          VD_BLOCKLET_MATCH_ANY_LENGTH, VD_BLOCKLET_MATCH_COPIES, 1);
    run.state.reference_cluster = skip;
    zr_errstack_t *error = look_up(&run, index, budget);
    finish(&run, held, blocklet, collided);
    return error;
}

namespace {

// Checks the parsed blocklet, then starts the run. When it returns an error the run was never
// begun, so the caller must return without calling finish; its held cluster is then untouched and
// still its own to check in.
zr_errstack_t *begin_parsed(find_run *run, zr_log_t *log, vd_statistics_t *stats,
                            vd_cluster_view_t *view, vd_cluster_context_t *context,
                            vd_blob_budget_t *budget, vd_cycle_lock_t *lock, vd_cluster_t *held,
                            const vd_parsed_blocklet_t *parsed, uint32_t hash_length,
                            bool data_compare) {
    if (parsed->data == nullptr)
        ZR_ASSERT_FAIL("Parsed blocklet contains no blocklet data.");
    // Parsed blocklets come from peers: refused, not asserted.
    if (data_compare && (parsed->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0)
        return zr_errstack_create(7, "Checking compressed blocklet data is not currently "
                                     "supported.");
    // The state points into parsed->hash, so the parsed blocklet must outlive the run.
    begin(run, log, test_kind::parsed, stats, view, budget, lock, held, parsed->hash.bytes,
          hash_length, parsed->blocklet_length, VD_BLOCKLET_MATCH_NON_COPIES, 0);
    run->parsed = parsed;
    run->context = context;
    run->data_compare = data_compare;
    return nullptr;
}

// Adds the skip result that the parsed searches report, so their caller can tell "not matched"
// from "not looked at".
void finish_parsed(find_run *run, vd_cluster_t **held, int64_t *blocklet, uint32_t *collided,
                   uint32_t *skipped) {
    *skipped = run->state.skipped;
    finish(run, held, blocklet, collided);
}

} // namespace

zr_errstack_t *vd_blocklet_matcher_match_parsed_cached(
    vd_index_t *index, vd_statistics_t *stats, vd_cluster_view_t *view,
    vd_cluster_context_t *context, zr_log_t *log, vd_blob_budget_t *budget,
    const vd_parsed_blocklet_t *parsed, uint32_t hash_length, bool data_compare,
    vd_cycle_lock_t *lock, uint32_t *code, vd_cluster_t **held, int64_t *blocklet,
    uint32_t *collided, uint32_t *skipped) {
    find_run run;
    *code = 1;
    // On a refusal *code stays 1 and the held, blocklet, collided and skipped outputs are not
    // written.
    if (zr_errstack_t *error = begin_parsed(&run, log, stats, view, context, budget, lock, *held,
                                            parsed, hash_length, data_compare))
        return error;
    uint32_t cluster = 0;
    // The lookup takes no budget of its own; the one in the state still limits the check-outs that
    // run_test makes.
    zr_errstack_t *error =
        vd_index_lookup_cached(index, log, lock, run.state.hash, run_test, &run, code, &cluster);
    finish_parsed(&run, held, blocklet, collided, skipped);
    return error;
}

zr_errstack_t *vd_blocklet_matcher_match_parsed_on_disk(
    vd_index_t *index, vd_statistics_t *stats, vd_cluster_view_t *view,
    vd_cluster_context_t *context, zr_log_t *log, vd_blob_budget_t *budget,
    const vd_parsed_blocklet_t *parsed, uint32_t hash_length, bool data_compare,
    vd_cycle_lock_t *lock, uint32_t *matched, vd_cluster_t **held, int64_t *blocklet,
    uint32_t *collided, uint32_t *skipped) {
    find_run run;
    *matched = 0;
    if (zr_errstack_t *error = begin_parsed(&run, log, stats, view, context, budget, lock, *held,
                                            parsed, hash_length, data_compare))
        return error;
    zr_errstack_t *error = nullptr;
    // The budget is asked before the lookup, so a refusal reads no bucket and tests no candidate.
    // It is a skip and not an error: *matched is 0, *skipped is 1 and the held cluster is handed
    // back unchanged.
    if (budget != nullptr && !vd_blob_budget_allows(budget, VD_BLOB_BUDGET_INDEX_BUCKET_READS)) {
        // budget_denied stays 0, so finishing the state does not count the same refusal again as a
        // denied header write.
        run.state.skipped = 1;
        if (stats != nullptr)
            vd_statistics_add(stats, log, VD_STAT_BUDGET_DENIED_INDEX_BUCKET_READ, 1);
    } else {
        uint32_t found = 0, cluster = 0;
        // During the lookup get_candidate takes over skipped, so *skipped then describes the last
        // candidate tried.
        error = vd_index_lookup_disk(index, log, budget, lock, run.state.hash, run_test, &run,
                                     &found, &cluster);
    }
    *matched = run.state.matched;
    finish_parsed(&run, held, blocklet, collided, skipped);
    return error;
}

zr_errstack_t *vd_blocklet_matcher_match_parsed_in_view(
    vd_statistics_t *stats, vd_cluster_view_t *view, vd_cluster_context_t *context, zr_log_t *log,
    vd_blob_budget_t *budget, zr_array_t *clusters, const vd_parsed_blocklet_t *parsed,
    uint32_t hash_length, bool data_compare, uint32_t *matched, vd_cluster_t **held,
    int64_t *blocklet, uint32_t *collided, uint32_t *skipped) {
    find_run run;
    *matched = 0;
    // No lock is passed, so a cached cluster that lacks the key leads to no stale entry.
    if (zr_errstack_t *error = begin_parsed(&run, log, stats, view, context, budget, nullptr, *held,
                                            parsed, hash_length, data_compare))
        return error;
    // *skipped reflects the last cluster tried: if the first of two is refused by the budget and
    // the second is checked out, it ends as 0.
    zr_errstack_t *error = walk_view(&run, clusters);
    *matched = run.state.matched;
    finish_parsed(&run, held, blocklet, collided, skipped);
    return error;
}
