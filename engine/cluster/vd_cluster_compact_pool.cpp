// Compaction of one cluster of a pool through a cluster view, and the removal of the index
// entries of the blocklets that compaction took out.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/pool/vd_vollerand.h"

namespace {

// Stops at the first failure, leaving the entries after it in place.
zr_errstack_t *delete_index_entries(vd_index_t *index, zr_log_t *log, const zr_array_t *hashes,
                                    uint32_t number) {
    // With no index there are no entries to delete, which counts as success.
    if (index == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < zr_array_count(hashes); ++i) {
        const auto *hash = static_cast<const uint8_t *>(zr_array_get(hashes, i));
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, log, hash, &lock);
        zr_errstack_t *error = vd_index_delete_entry(index, log, &lock, hash, number);
        // Unlocked before the error is looked at, so that the early return does not leave the
        // cycle locked.
        vd_index_unlock_cycle(index, log, &lock);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

} // namespace

zr_errstack_t *vd_cluster_compact_checked_out(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                              vd_cluster_t *cluster, uint64_t *freed,
                                              zr_log_t *log) {
    // Read while the cluster is still checked out, because the index step needs it after the
    // check-in.
    const uint32_t number = vd_cluster_get_number(cluster);
    // Must be listed before compaction, which turns these blocklets into compacted records.
    zr_array_t *hashes = vd_cluster_list_unreferenced_indexed(cluster);
    zr_errstack_t *error = vd_cluster_view_compact_cluster(view, log, cluster, freed);
    // The check-in also runs after a failed compaction, whose error then takes precedence over one
    // from the check-in.
    error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    // Entries go only once compaction and check-in have both succeeded; otherwise they stay.
    if (error == nullptr && hashes != nullptr)
        error = delete_index_entries(vd_vollerand_get_index(pool), log, hashes, number);
    if (hashes != nullptr)
        zr_array_destroy(hashes);
    return error;
}

zr_errstack_t *vd_cluster_compact(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                                  uint64_t *freed, zr_log_t *log, bool *compacted) {
    // Both results are preset so that each early return reports nothing freed.
    if (freed != nullptr)
        *freed = 0;
    if (compacted != nullptr)
        *compacted = false;
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error = vd_cluster_view_checkout(
        view, log, number, VD_CLUSTER_CACHE_REFERENCED | VD_CLUSTER_CACHE_TRY, &cluster);
    // A null cluster without an error means that the try found it held elsewhere, and the null
    // error is returned as success.
    if (error != nullptr || cluster == nullptr)
        return error;
    error = vd_cluster_compact_checked_out(pool, view, cluster, freed, log);
    // Set only when the index step has succeeded as well.
    if (error == nullptr && compacted != nullptr)
        *compacted = true;
    return error;
}
