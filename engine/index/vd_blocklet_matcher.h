// Blocklet matchers: whether a candidate cluster that the index or the cluster cache names really
// holds a blocklet. This file holds the match state, the test of one blocklet of a cluster
// against a hash, and the noting of index entries that point at clusters which no longer hold
// their blocklet (deleted when the cycle lock is released).
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_header.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>
#include <cstring>

inline constexpr uint32_t VD_BLOCKLET_MATCH_STATE_HEAD = 0x8606E513;
inline constexpr uint32_t VD_BLOCKLET_MATCH_STATE_TAIL = 0xD626DCFF;
inline constexpr uint32_t VD_BLOCKLET_MATCH_STATE_HEAD_DEAD = 0x79F91AEC;
inline constexpr uint32_t VD_BLOCKLET_MATCH_STATE_TAIL_DEAD = 0x29D92300;
// An expected length that accepts any.
inline constexpr uint32_t VD_BLOCKLET_MATCH_ANY_LENGTH = 0xFFFFFFFF;
// Which blocklets may match by their copy flag.
inline constexpr uint32_t VD_BLOCKLET_MATCH_NON_COPIES = 0;
inline constexpr uint32_t VD_BLOCKLET_MATCH_ANY = 1;
inline constexpr uint32_t VD_BLOCKLET_MATCH_COPIES = 2;

struct vd_blob_budget_t;
struct vd_cluster_view_t;

struct vd_blocklet_match_state_t {
    uint32_t head_guard;
    vd_statistics_t *stats;
    vd_cluster_view_t *view;
    vd_blob_budget_t *budget;
    vd_cycle_lock_t *lock; // or none
    uint32_t reference_cluster;
    const uint8_t *hash;
    uint32_t hash_length;
    uint32_t expected_length;
    uint32_t data_compare;
    uint32_t copy_mode;
    uint32_t accept_corrupt;
    // Results.
    uint32_t matched;
    vd_cluster_t *held;
    int64_t blocklet; // -1 when none
    uint32_t collided;
    uint32_t skipped;
    uint32_t budget_denied;
    uint32_t tail_guard;
};

void vd_blocklet_match_state_init(vd_blocklet_match_state_t *state, vd_statistics_t *stats,
                                  vd_cluster_view_t *view, vd_blob_budget_t *budget,
                                  vd_cycle_lock_t *lock, vd_cluster_t *held, const uint8_t *hash,
                                  uint32_t hash_length, uint32_t expected_length);
void vd_blocklet_match_state_check(const vd_blocklet_match_state_t *state);
// Counts a denied header write when the last candidate was skipped for the budget.
void vd_blocklet_match_state_finish(vd_blocklet_match_state_t *state, zr_log_t *log);

// Blocklet i of the cluster against the hash (hash_length bytes): 1 when it matches. A hash
// that differs only past the key counts a header fault; equal hashes with another length are a
// collision, logged and counted, and *collided is 1.
int vd_blocklet_matcher_match_in_cluster(zr_log_t *log, vd_statistics_t *stats,
                                         const vd_cluster_t *cluster, uint32_t i,
                                         const uint8_t *hash, uint32_t expected_length,
                                         uint32_t hash_length, uint32_t copy_mode,
                                         uint32_t accept_corrupt, uint32_t *collided);
// The cluster holds no blocklet with the hash's key: the index entry (key, cluster) is stale,
// unless compaction removed the blocklet for another reason; then the entries of the cluster's
// compacted blocklets that it cannot find are. Noted in the state's lock.
void vd_blocklet_matcher_note_stale(vd_blocklet_match_state_t *state, zr_log_t *log,
                                    const vd_cluster_t *cluster, const uint8_t *hash);

// Candidate clusters named by the index or found in the cluster cache, tested against a hash.
// Each takes the caller's held cluster (or none) in *held and may check it in and hand back
// another: the matched cluster, still checked out, which the caller checks in. *blocklet is its
// blocklet's index, -1 when nothing matched. A candidate numbered 0 or above the highest
// cluster is logged and skipped; so is one the budget refuses a header write for. A lock, where
// one is taken, must be held; stale entries met on the way are noted in it.
struct vd_index_t;
zr_errstack_t *vd_blocklet_matcher_find_in_index(vd_index_t *index, vd_statistics_t *stats,
                                                 vd_cluster_view_t *view, zr_log_t *log,
                                                 vd_blob_budget_t *budget, const uint8_t *hash,
                                                 uint32_t hash_length, uint32_t expected_length,
                                                 uint32_t accept_corrupt, vd_cycle_lock_t *lock,
                                                 vd_cluster_t **held, int64_t *blocklet,
                                                 uint32_t *collided);
// clusters: a u32 array the walk reuses.
zr_errstack_t *vd_blocklet_matcher_find_in_view(vd_statistics_t *stats, vd_cluster_view_t *view,
                                                zr_log_t *log, vd_blob_budget_t *budget,
                                                zr_array_t *clusters, const uint8_t *hash,
                                                uint32_t hash_length, uint32_t expected_length,
                                                uint32_t accept_corrupt, uint32_t *matched,
                                                vd_cluster_t **held, int64_t *blocklet,
                                                uint32_t *collided);
// Whether the index holds the hash's key for this cluster; no cluster is checked out.
zr_errstack_t *vd_blocklet_matcher_find_for_verify(vd_index_t *index, vd_statistics_t *stats,
                                                   vd_cluster_view_t *view, zr_log_t *log,
                                                   uint32_t cluster, const uint8_t *hash,
                                                   uint32_t hash_length, vd_cycle_lock_t *lock,
                                                   uint32_t *matched);
// A sound blocklet of the hash in any cluster but the damaged one: the cached clusters first,
// then the index.
zr_errstack_t *vd_blocklet_matcher_find_for_repair(vd_index_t *index, vd_statistics_t *stats,
                                                   vd_cluster_view_t *view, zr_log_t *log,
                                                   vd_blob_budget_t *budget, uint32_t damaged,
                                                   const uint8_t *hash, uint32_t hash_length,
                                                   vd_cycle_lock_t *lock, vd_cluster_t **held,
                                                   int64_t *blocklet, uint32_t *collided);
// A copy of the hash's blocklet (corrupt ones too) in any cluster but skip.
zr_errstack_t *vd_blocklet_matcher_find_copy(vd_index_t *index, vd_statistics_t *stats,
                                             vd_cluster_view_t *view, zr_log_t *log,
                                             vd_blob_budget_t *budget, uint32_t skip,
                                             const uint8_t *hash, uint32_t hash_length,
                                             vd_cycle_lock_t *lock, vd_cluster_t **held,
                                             int64_t *blocklet, uint32_t *collided);

struct vd_cluster_context_t;
// The whole test below, out of line: the inline decides the common case before calling it.
zr_errstack_t *vd_blocklet_matcher_test_parsed_blocklet(
    vd_cluster_view_t *view, zr_log_t *log, vd_statistics_t *stats, vd_cluster_context_t *context,
    vd_cluster_t *cluster, uint32_t *i, const vd_parsed_blocklet_t *parsed, uint32_t hash_length,
    bool data_compare, uint32_t *matched, uint32_t *collided);

// Blocklet *i of the cluster against a parsed blocklet (its hash over hash_length bytes): 1 in
// *matched when it holds the same blocklet. Equal hashes match by length, or by data with
// data_compare; a length or data that differs marks the stored blocklet collided and counts a
// collision. A corrupt stored blocklet is repaired from the parsed data first, unless it is
// collided: then the parsed bytes may belong to the other blocklet of the hash, and only equal
// data that reads back matches. The cluster is completed where data is needed; *i follows the
// blocklet when a repair moves it.
inline zr_errstack_t *vd_blocklet_matcher_match_parsed_blocklet(
    vd_cluster_view_t *view, zr_log_t *log, vd_statistics_t *stats, vd_cluster_context_t *context,
    vd_cluster_t *cluster, uint32_t *i, const vd_parsed_blocklet_t *parsed, uint32_t hash_length,
    bool data_compare, uint32_t *matched, uint32_t *collided) {
    // Nearly every test of a store: a sound, plain blocklet of the same hash and length, found in
    // the cluster it holds. Decided here, in the caller's loop; anything else takes the call.
    const vd_cluster_blocklets_t *t = cluster->header->blocklets;
    const uint32_t width = t->widths[5];
    if (!data_compare && *i < t->count && width == hash_length && width % 8 == 0 &&
        width <= VD_BLOCKLET_HASH_MAX_WIDTH &&
        vd_cluster_blocklets_length_of(t, *i) == parsed->blocklet_length &&
        (vd_cluster_blocklets_flags_of(t, *i) &
         (VD_BLOCKLET_FLAG_COLLIDED | VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_COPY)) == 0) {
        const uint8_t *stored = vd_cluster_blocklets_hash_of(t, *i);
        bool same = true;
        for (uint32_t b = 0; b < width && same; b += 8) {
            uint64_t x, y;
            memcpy(&x, stored + b, 8);
            memcpy(&y, parsed->hash.bytes + b, 8);
            same = x == y;
        }
        if (same) {
            *collided = 0;
            *matched = 1;
            return nullptr;
        }
    }
    return vd_blocklet_matcher_test_parsed_blocklet(view, log, stats, context, cluster, i, parsed,
                                                    hash_length, data_compare, matched, collided);
}

// The parsed blocklet through the index's cached cycles (*code 0 matched, 1 not in the index, 2
// undecided without a bucket read), a bucket read (refused when the budget has none left:
// counted, *skipped 1) or the clusters the cluster cache holds. Compressed parsed data cannot
// be compared: code 7 with data_compare.
zr_errstack_t *vd_blocklet_matcher_match_parsed_cached(
    vd_index_t *index, vd_statistics_t *stats, vd_cluster_view_t *view,
    vd_cluster_context_t *context, zr_log_t *log, vd_blob_budget_t *budget,
    const vd_parsed_blocklet_t *parsed, uint32_t hash_length, bool data_compare,
    vd_cycle_lock_t *lock, uint32_t *code, vd_cluster_t **held, int64_t *blocklet,
    uint32_t *collided, uint32_t *skipped);
zr_errstack_t *vd_blocklet_matcher_match_parsed_on_disk(
    vd_index_t *index, vd_statistics_t *stats, vd_cluster_view_t *view,
    vd_cluster_context_t *context, zr_log_t *log, vd_blob_budget_t *budget,
    const vd_parsed_blocklet_t *parsed, uint32_t hash_length, bool data_compare,
    vd_cycle_lock_t *lock, uint32_t *matched, vd_cluster_t **held, int64_t *blocklet,
    uint32_t *collided, uint32_t *skipped);
zr_errstack_t *vd_blocklet_matcher_match_parsed_in_view(
    vd_statistics_t *stats, vd_cluster_view_t *view, vd_cluster_context_t *context, zr_log_t *log,
    vd_blob_budget_t *budget, zr_array_t *clusters, const vd_parsed_blocklet_t *parsed,
    uint32_t hash_length, bool data_compare, uint32_t *matched, vd_cluster_t **held,
    int64_t *blocklet, uint32_t *collided, uint32_t *skipped);
