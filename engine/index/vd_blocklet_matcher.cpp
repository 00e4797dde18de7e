// Blocklet matchers: the match state, one blocklet of a cluster against a hash, stale entries.
#include "engine/index/vd_blocklet_matcher.h"

#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/index/vd_blocklet_matcher_int.h"
#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Without statistics this does nothing, so callers can pass a null stats pointer on unchecked.
void count(vd_statistics_t *stats, zr_log_t *log, uint32_t id) {
    if (stats != nullptr)
        vd_statistics_add(stats, log, id, 1);
}

// Compares the first length bytes; the caller keeps length within VD_BLOCKLET_HASH_MAX_WIDTH.
bool same_hash(const vd_cluster_blocklet_t &b, const uint8_t *hash, uint32_t length) {
    return memcmp(b.hash.bytes, hash, length) == 0;
}

} // namespace

// The pointers are stored as given, so the hash bytes, view, budget and lock must outlive the
// state.
void vd_blocklet_match_state_init(vd_blocklet_match_state_t *state, vd_statistics_t *stats,
                                  vd_cluster_view_t *view, vd_blob_budget_t *budget,
                                  vd_cycle_lock_t *lock, vd_cluster_t *held, const uint8_t *hash,
                                  uint32_t hash_length, uint32_t expected_length) {
    // Zeroing clears the results and leaves copy_mode at VD_BLOCKLET_MATCH_NON_COPIES and
    // accept_corrupt at 0; a caller that wants other options sets them after this call.
    memset(state, 0, sizeof *state);
    state->head_guard = VD_BLOCKLET_MATCH_STATE_HEAD;
    state->tail_guard = VD_BLOCKLET_MATCH_STATE_TAIL;
    state->stats = stats;
    state->view = view;
    state->budget = budget;
    state->lock = lock;
    state->held = held;
    state->hash = hash;
    state->hash_length = hash_length;
    state->expected_length = expected_length;
    // Index 0 is a real blocklet, so "none" needs a value of its own.
    state->blocklet = -1;
}

void vd_blocklet_match_state_check(const vd_blocklet_match_state_t *state) {
    if (state == nullptr) {
        ZR_ASSERT_FAIL("Blocklet match is NULL.");
        return;
    }
    if (state->head_guard != VD_BLOCKLET_MATCH_STATE_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (state->tail_guard != VD_BLOCKLET_MATCH_STATE_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

void vd_blocklet_match_state_finish(vd_blocklet_match_state_t *state, zr_log_t *log) {
    vd_blocklet_match_state_check(state);
    // A skip alone is not enough: a candidate number that no cluster has also sets skipped, and so
    // does a refused bucket read. budget_denied stays set once a header write was refused, while
    // skipped follows the latest candidate.
    if (state->skipped && state->budget_denied)
        count(state->stats, log, VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE);
    // The dead guards make a later check, or a second finish, assert.
    state->head_guard = VD_BLOCKLET_MATCH_STATE_HEAD_DEAD;
    state->tail_guard = VD_BLOCKLET_MATCH_STATE_TAIL_DEAD;
}

int vd_blocklet_matcher_match_in_cluster(zr_log_t *log, vd_statistics_t *stats,
                                         const vd_cluster_t *cluster, uint32_t i,
                                         const uint8_t *hash, uint32_t expected_length,
                                         uint32_t hash_length, uint32_t copy_mode,
                                         uint32_t accept_corrupt, uint32_t *collided) {
    *collided = 0;
    const vd_blocklet_matcher_stored_t b = vd_blocklet_matcher_stored(cluster, i);
    // A caller's hash may be longer than the stored one; the comparison stops at the stored
    // maximum.
    uint32_t width =
        hash_length < VD_BLOCKLET_HASH_MAX_WIDTH ? hash_length : VD_BLOCKLET_HASH_MAX_WIDTH;
    if (!vd_blocklet_matcher_same_hash(b, hash, width)) {
        // For example, with a width of 32, hashes that agree in bytes 0 to 7 but differ at byte 20
        // count a fault, while a difference at byte 3 is a plain mismatch.
        if (vd_blocklet_matcher_same_hash(b, hash, width < 8 ? width : 8))
            count(stats, log, VD_STAT_CLUSTER_HEADER_FAULT_COUNT);
        return 0;
    }
    if (expected_length != VD_BLOCKLET_MATCH_ANY_LENGTH && expected_length != b.length) {
        VD_LOG(log, ZR_LOG_WARNING, "Blocklet hash collision detected by blocklet length check.");
        count(stats, log, VD_STAT_BLOCKLET_HASH_COLLISION_COUNT);
        *collided = 1;
        return 0;
    }
    *collided = (b.flags & VD_BLOCKLET_FLAG_COLLIDED) != 0 ? 1 : 0;
    // *collided is already set here, so a refused corrupt blocklet still reports its collision
    // flag to the caller.
    if ((b.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0 && !accept_corrupt)
        return 0;
    bool copy = (b.flags & VD_BLOCKLET_FLAG_COPY) != 0;
    switch (copy_mode) {
    case VD_BLOCKLET_MATCH_NON_COPIES:
        return copy ? 0 : 1;
    case VD_BLOCKLET_MATCH_ANY:
        return 1;
    case VD_BLOCKLET_MATCH_COPIES:
        return copy ? 1 : 0;
    default:
        ZR_ASSERT_FAIL("Unknown match blocklet copy flag.");
        return 0;
    }
}

void vd_blocklet_matcher_note_stale(vd_blocklet_match_state_t *state, zr_log_t *log,
                                    const vd_cluster_t *cluster, const uint8_t *hash) {
    vd_blocklet_match_state_check(state);
    // Stale entries are noted in the lock; without one nothing is noted or counted.
    if (state->lock == nullptr)
        return;
    count(state->stats, log, VD_STAT_STALE_ENTRIES_FOLLOWED);
    uint32_t number = vd_cluster_get_number(cluster);
    uint32_t compacted = vd_cluster_get_compacted_count(cluster);
    uint32_t width = state->hash_length < VD_BLOCKLET_HASH_MAX_WIDTH ? state->hash_length
                                                                     : VD_BLOCKLET_HASH_MAX_WIDTH;
    bool compacted_away = false;
    // Looks for the wanted hash among the compacted records and stops at the first hit. A record
    // flagged VD_BLOCKLET_FLAG_SKIPPED_DEDUPE does not count as one.
    for (uint32_t j = 0; j < compacted && !compacted_away; ++j) {
        vd_cluster_blocklet_t b{};
        vd_cluster_get_compacted_record(cluster, j, &b);
        compacted_away =
            same_hash(b, hash, width) && (b.flags & VD_BLOCKLET_FLAG_SKIPPED_DEDUPE) == 0;
    }
    // Compaction does not explain the absence, so just the entry that led here is noted.
    if (!compacted_away) {
        vd_cycle_lock_add_stale(state->lock, hash, number);
        count(state->stats, log, VD_STAT_STALE_ENTRIES_REMOVED);
        return;
    }
    // Compaction took the blocklet out: every compacted blocklet that was indexed and that the
    // cluster no longer holds leaves an entry behind.
    for (uint32_t j = 0; j < compacted; ++j) {
        vd_cluster_blocklet_t b{};
        vd_cluster_get_compacted_record(cluster, j, &b);
        // With compacted records A, B and C, where B was not indexed and C is still found in the
        // cluster, A alone is noted.
        if ((b.flags & VD_BLOCKLET_FLAG_NOT_INDEXED) != 0 ||
            vd_cluster_find_blocklet(cluster, b.hash.bytes) >= 0)
            continue;
        vd_cycle_lock_add_stale(state->lock, b.hash.bytes, number);
        count(state->stats, log, VD_STAT_STALE_ENTRIES_REMOVED);
    }
}
