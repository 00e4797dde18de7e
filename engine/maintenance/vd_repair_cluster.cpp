// Repair of damaged blocklets from copies in other clusters, and re-indexing of those that stay
// damaged.
#include "engine/maintenance/vd_repair_cluster.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_repair.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"

namespace {

// Restores blocklets flagged corrupt by looking up the same hash in another cluster, reading that
// copy and writing it into the damaged cluster. The hashes are collected first and the cluster is
// given back before any repair begins. After the repairs the flags are read again, and the
// blocklets still corrupt are entered in the index if it lacks them. Each cluster checked out from
// the view is checked in again by the function that got it. The code below marks a copy that is
// itself damaged, which ends the search without a failure.
constexpr uint32_t DAMAGED_DATA = 6;

// A checkout can succeed and still give no cluster. That case becomes an error here, so callers
// can use the cluster whenever no error is returned.
zr_errstack_t *checkout(vd_cluster_view_t *view, zr_log_t *log, uint32_t number, uint32_t flags,
                        vd_cluster_t **cluster) {
    zr_errstack_t *error = vd_cluster_view_checkout(view, log, number, flags, cluster);
    if (error == nullptr && *cluster == nullptr)
        error = vd_cluster_corrupt("#5A0C31D7");
    return error;
}

// The hashes of the referenced blocklets flagged corrupt; with unindex, their not-indexed flag
// is cleared on the way.
zr_errstack_t *collect_corrupt(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                               uint32_t hash_length, bool unindex,
                               std::vector<std::vector<uint8_t>> *hashes) {
    hashes->clear();
    vd_cluster_t *cluster = nullptr;
    if (zr_errstack_t *error = checkout(view, log, number, 0, &cluster))
        return error;
    const uint32_t count = vd_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < count; ++i) {
        vd_cluster_blocklet_t record{};
        vd_cluster_get_blocklet_record(cluster, i, &record);
        // Blocklets without references are skipped, as nothing needs their data any more.
        if (record.reference_count == 0 || (record.flags & VD_BLOCKLET_FLAG_CORRUPT) == 0)
            continue;
        // Copies the bytes, since the record lasts only for this round and the hashes are used
        // after the cluster has been checked in.
        hashes->emplace_back(record.hash.bytes, record.hash.bytes + hash_length);
        if (unindex && (record.flags & VD_BLOCKLET_FLAG_NOT_INDEXED) != 0)
            vd_cluster_set_blocklet_flags(cluster, i, VD_BLOCKLET_FLAG_NOT_INDEXED, false);
    }
    return vd_cluster_view_checkin(view, cluster);
}

} // namespace

// Reports through result how far the repair got, even when it also returns an error: with three
// corrupt blocklets, two repairs and then a failure give "some" and the error.
zr_errstack_t *vd_repair_cluster(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                                 uint32_t *result, zr_log_t *log) {
    *result = VD_REPAIR_NONE;
    std::vector<std::vector<uint8_t>> hashes;
    zr_errstack_t *error = collect_corrupt(
        view, log, number, vd_vollerand_get_blocklet_hash_length(pool), false, &hashes);
    if (error != nullptr)
        return error;
    size_t repaired = 0;
    for (const auto &hash : hashes) {
        bool done = false;
        if ((error = vd_repair_blocklet(pool, view, number, hash.data(), &done, log)) != nullptr)
            break;
        repaired += done ? 1 : 0;
    }
    // The first test keeps a cluster without corrupt blocklets at "none", where 0 of 0 would
    // otherwise count as all.
    if (repaired != 0 && repaired == hashes.size()) {
        *result = VD_REPAIR_ALL;
        VD_LOG(log, ZR_LOG_WARNING, "Repaired all referenced blocklets in cluster %u.", number);
    } else if (repaired != 0) {
        *result = VD_REPAIR_SOME;
        VD_LOG(log, ZR_LOG_WARNING, "Repaired some blocklets in cluster %u.", number);
    }
    // Runs only after a pass without errors, also when nothing could be repaired.
    if (error == nullptr)
        error = vd_repair_reindex_corrupt(pool, log, view, number);
    return error;
}

zr_errstack_t *vd_repair_blocklet(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                                  const uint8_t *hash, bool *repaired, zr_log_t *log) {
    *repaired = false;
    zr_rope_t *data = zr_rope_create_size(0);
    zr_errstack_t *error = vd_repair_find_good_copy(pool, view, number, hash, data, log);
    // An empty rope without an error means that no usable copy was found. Repaired then stays
    // false and the caller goes on with the next hash.
    if (error == nullptr && zr_rope_length(data) != 0)
        error = vd_repair_write_blocklet(view, number, hash, zr_rope_text(data),
                                         zr_rope_length(data), repaired, log);
    zr_rope_destroy(data);
    return error;
}

zr_errstack_t *vd_repair_find_good_copy(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                        uint32_t number, const uint8_t *hash, zr_rope_t *data,
                                        zr_log_t *log) {
    ZR_ASSERT(zr_rope_length(data) == 0, "Blocklet rope should be empty.");
    vd_index_t *index = vd_vollerand_get_index(pool);
    const uint32_t hash_length = vd_vollerand_get_blocklet_hash_length(pool);
    vd_cycle_lock_t lock{};
    // The lock covers only the lookup; it is released before the cluster is completed and the copy
    // is read.
    vd_index_lock_cycle(index, log, hash, &lock);
    vd_cluster_t *found = nullptr;
    int64_t at = -1;
    uint32_t collided = 0;
    zr_errstack_t *error = vd_blocklet_matcher_find_for_repair(
        index, vd_vollerand_get_statistics(pool), view, log, nullptr, number, hash, hash_length,
        &lock, &found, &at, &collided);
    vd_index_unlock_cycle(index, log, &lock);
    // With no cluster found there is nothing to check in. The error is null when the search simply
    // had no match.
    if (found == nullptr)
        return error;
    if (error == nullptr && vd_cluster_get_number(found) == number) {
        ZR_ASSERT_FAIL("It can't be in same cluster!");
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "It can't be in same cluster!");
    }
    if (error == nullptr)
        error = vd_cluster_view_complete(view, log, found);
    if (error == nullptr) {
        // The position is looked up again by hash in the completed cluster and replaces the one
        // from the index search.
        at = vd_cluster_find_blocklet_by_key(found, vd_cluster_header_key_of(hash, hash_length));
        if (at < 0) {
            error = vd_cluster_corrupt("#1F6B0A94");
        } else {
            const uint32_t i = static_cast<uint32_t>(at);
            const uint32_t length =
                vd_cluster_blocklets_get_length(vd_cluster_get_blocklets(found), i);
            zr_rope_set_length(data, length);
            error = vd_cluster_read_blocklet(found, log, nullptr, i, zr_rope_text(data), length);
            // A copy that turns out damaged itself (its read has flagged it) is no copy: the
            // blocklet stays to be repaired by a later store, and the search is not a failure.
            if (error != nullptr) {
                // Clears the buffer already sized for the read, because the caller takes a
                // non-empty rope for a good copy.
                zr_rope_set_length(data, 0);
                if (zr_errstack_get_code(error) == DAMAGED_DATA) {
                    zr_errstack_destroy(error);
                    error = nullptr;
                }
            }
        }
    }
    // Checks the cluster in on success and failure alike; an earlier error takes precedence over
    // one from the checkin.
    return zr_errstack_keep_first(error, vd_cluster_view_checkin(view, found));
}

// Writes into the damaged cluster, checked out complete. Finding no blocklet to repair is not an
// error: repaired stays false.
zr_errstack_t *vd_repair_write_blocklet(vd_cluster_view_t *view, uint32_t number,
                                        const uint8_t *hash, const void *data, uint32_t length,
                                        bool *repaired, zr_log_t *log) {
    *repaired = false;
    vd_cluster_t *cluster = nullptr;
    if (zr_errstack_t *error = checkout(view, log, number, VD_CLUSTER_CACHE_COMPLETE, &cluster))
        return error;
    int64_t at = -1;
    int done = 0;
    vd_cluster_find_and_repair_blocklet(cluster, log, &at, hash, data, length, &done);
    *repaired = done != 0;
    return vd_cluster_view_checkin(view, cluster);
}

// Collects the hashes anew instead of taking the earlier list, so the current flags decide. The
// not-indexed flag is cleared on the way because the index step follows.
zr_errstack_t *vd_repair_reindex_corrupt(vd_vollerand_t *pool, zr_log_t *log,
                                         vd_cluster_view_t *view, uint32_t number) {
    std::vector<std::vector<uint8_t>> hashes;
    if (zr_errstack_t *error = collect_corrupt(
            view, log, number, vd_vollerand_get_blocklet_hash_length(pool), true, &hashes))
        return error;
    return vd_repair_index_blocklets(pool, log, view, number, hashes);
}

zr_errstack_t *vd_repair_index_blocklets(vd_vollerand_t *pool, zr_log_t *log,
                                         vd_cluster_view_t *view, uint32_t number,
                                         const std::vector<std::vector<uint8_t>> &hashes) {
    vd_index_t *index = vd_vollerand_get_index(pool);
    const uint32_t hash_length = vd_vollerand_get_blocklet_hash_length(pool);
    for (const auto &hash : hashes) {
        // Each hash gets its own lock, held from the lookup to the insert, so that no one else can
        // insert the same entry in between.
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, log, hash.data(), &lock);
        uint32_t matched = 0;
        zr_errstack_t *error =
            vd_blocklet_matcher_find_for_verify(index, vd_vollerand_get_statistics(pool), view, log,
                                                number, hash.data(), hash_length, &lock, &matched);
        // Inserts only when the lookup found no match for this cluster, which avoids a second
        // entry.
        if (error == nullptr && matched == 0)
            error = vd_index_insert_after_lookup(index, log, &lock, number, hash.data());
        // Unlocks before the error is looked at, so the early return leaves no lock behind. Hashes
        // after a failed one are not processed.
        vd_index_unlock_cycle(index, log, &lock);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}
