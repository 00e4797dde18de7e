// The cluster cache index.
#include "engine/cluster/vd_cluster_cache_index.h"

#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <algorithm>

namespace {

// Guard words that stand at both ends of a live index. The check function compares them, and
// destroy overwrites them with the _DEAD pair just before the memory is freed.
constexpr uint32_t HEAD = 0xB8CC98BD;
constexpr uint32_t TAIL = 0x8DD312E9;
constexpr uint32_t HEAD_DEAD = 0x47336742;
constexpr uint32_t TAIL_DEAD = 0x722CED16;
constexpr int32_t RANK = 21;

// One record read serves both answers: the map key derived from the hash, and the reference count
// that adding and remove_unreferenced filter on.
uint64_t key_of(const vd_cluster_t *cluster, uint32_t i, uint32_t *references) {
    vd_cluster_blocklet_t record;
    vd_cluster_get_blocklet_record(cluster, i, &record);
    *references = record.reference_count;
    return vd_blocklet_hash_key(&record.hash);
}

// The number is the value stored under each key, and it picks out this cluster's entry when
// several clusters hold the same key.
uint32_t number_of(const vd_cluster_t *cluster) {
    const uint32_t n = vd_cluster_get_number(cluster);
    ZR_ASSERT(n != 0, "Bad cluster number.");
    return n;
}

// Widened before the multiplication: 100000 clusters of 50000 blocklets give 5000000000, which 32
// bits could not hold. Both callers clamp the result to UINT32_MAX / 2.
uint64_t capacity_for(const vd_settings_t *settings, vd_states_t *states, uint32_t clusters) {
    return uint64_t(clusters) * vd_cluster_blocklets_compute_capacity(settings, states);
}

} // namespace

void vd_cluster_cache_index_check(const vd_cluster_cache_index_t *index) {
    ZR_ASSERT(index != nullptr, "Cluster cache index is NULL.");
    // Repeats the asserted condition, so that the guards are not read through a null pointer if
    // the assertion lets execution go on.
    if (index == nullptr)
        return;
    ZR_ASSERT(index->head_guard == HEAD, "Cluster cache index mag1.");
    ZR_ASSERT(index->tail_guard == TAIL, "Cluster cache index mag2.");
}

// The index owns its mutex and map, while the log stays the caller's. On failure *out is null and
// the mutex, if it was already made, is destroyed again.
zr_errstack_t *vd_cluster_cache_index_create(const vd_settings_t *settings, vd_states_t *states,
                                             zr_log_t *log, uint32_t clusters,
                                             vd_cluster_cache_index_t **out) {
    *out = nullptr;
    const uint32_t capacity = static_cast<uint32_t>(
        std::min<uint64_t>(capacity_for(settings, states, clusters), UINT32_MAX / 2));
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, RANK, "cluster cache index mutex"))
        return error;
    vd_blocklet_map_t *map = nullptr;
    if (zr_errstack_t *error = vd_blocklet_map_create(capacity, log, &map)) {
        zr_mutex_destroy(mutex);
        return error;
    }
    auto *index =
        static_cast<vd_cluster_cache_index_t *>(zr_mem_alloc(sizeof(vd_cluster_cache_index_t)));
    *index = {HEAD, log, mutex, capacity, map, 0, TAIL};
    // The prediction is for one cluster, so it is scaled by the cluster count; doubles keep that
    // product from wrapping.
    ZR_ASSERT(double(vd_blocklet_map_memory_size(map)) <=
                  double(clusters) *
                      double(vd_cluster_cache_index_predict_memory(settings, states)),
              "Cluster cache index uses more memory than predicted.");
    *out = index;
    return nullptr;
}

// Nobody may be using the index any more: the mutex that would keep them apart is destroyed here
// too.
void vd_cluster_cache_index_destroy(vd_cluster_cache_index_t *index) {
    vd_cluster_cache_index_check(index);
    vd_blocklet_map_destroy(index->map);
    zr_mutex_destroy(index->mutex);
    index->head_guard = HEAD_DEAD;
    index->tail_guard = TAIL_DEAD;
    zr_mem_free(index);
}

// Maps the key of each wanted blocklet to the cluster's number, under one hold of the mutex. A
// full index ends the loop early and is not an error, so the cluster may be indexed in part.
void vd_cluster_cache_index_add_cluster(vd_cluster_cache_index_t *index,
                                        const vd_cluster_t *cluster, uint32_t first, uint32_t count,
                                        bool all) {
    vd_cluster_cache_index_check(index);
    const uint32_t number = number_of(cluster);
    zr_mutex_hold hold(index->mutex);
    // A 64-bit counter, so that first + count may pass UINT32_MAX without wrapping.
    for (uint64_t i = first; i < uint64_t(first) + count; ++i) {
        // Tested before the blocklet is read, so a full index stops the loop even at a blocklet
        // the reference filter would have skipped. The warning goes out the first time;
        // full_logged then keeps later adds quiet.
        if (vd_blocklet_map_count(index->map) >= index->capacity) {
            // Keys that do not fit are absent: lookups then miss those clusters.
            if (index->full_logged == 0)
                VD_LOG(index->log, ZR_LOG_WARNING, "Cluster cache index is full.");
            index->full_logged = 1;
            return;
        }
        uint32_t references = 0;
        const uint64_t key = key_of(cluster, uint32_t(i), &references);
        if (all || references != 0)
            vd_blocklet_map_put(index->map, key, number);
    }
}

void vd_cluster_cache_index_remove_cluster(vd_cluster_cache_index_t *index,
                                           const vd_cluster_t *cluster) {
    vd_cluster_cache_index_check(index);
    const uint32_t number = number_of(cluster);
    zr_mutex_hold hold(index->mutex);
    // Covers all blocklets, although some may never have been put: they were unreferenced, or the
    // index was full. The pair of key and number is removed, so other clusters with the same key
    // stay findable.
    for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(cluster); ++i) {
        uint32_t references = 0;
        vd_blocklet_map_remove(index->map, key_of(cluster, i, &references), number);
    }
}

void vd_cluster_cache_index_remove_unreferenced(vd_cluster_cache_index_t *index,
                                                const vd_cluster_t *cluster) {
    vd_cluster_cache_index_check(index);
    const uint32_t number = number_of(cluster);
    zr_mutex_hold hold(index->mutex);
    // Thins out a cluster that stays indexed: entries whose blocklet still has references are left
    // alone.
    for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(cluster); ++i) {
        uint32_t references = 0;
        const uint64_t key = key_of(cluster, i, &references);
        if (references == 0)
            vd_blocklet_map_remove(index->map, key, number);
    }
}

uint32_t vd_cluster_cache_index_find(vd_cluster_cache_index_t *index, vd_statistics_t *stats,
                                     const uint8_t *hash, zr_array_t *clusters) {
    vd_cluster_cache_index_check(index);
    uint64_t key = 0;
    // Builds the key from the first eight hash bytes, lowest byte first: 01 02 followed by zeros
    // gives 0x0201. It has to agree with the key that key_of stores, or lookups would find
    // nothing.
    for (uint32_t b = 0; b < 8; ++b)
        key |= uint64_t(hash[b]) << (8 * b);
    zr_mutex_hold hold(index->mutex);
    const uint32_t found = vd_blocklet_map_get_all(index->map, key, clusters);
    // One hit is counted per lookup, however many clusters were found; stats may be null.
    if (found != 0 && stats != nullptr)
        vd_statistics_add(stats, index->log, VD_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT, 1);
    return found;
}

void vd_cluster_cache_index_resize(vd_cluster_cache_index_t *index, const vd_settings_t *settings,
                                   vd_states_t *states, uint32_t clusters) {
    vd_cluster_cache_index_check(index);
    zr_mutex_hold hold(index->mutex);
    // The capacity does not go below the entries already held, short of the upper clamp: with 500
    // entries and a computed 300 it becomes 500, so shrinking drops no keys.
    index->capacity = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(capacity_for(settings, states, clusters),
                                              vd_blocklet_map_count(index->map)),
                           UINT32_MAX / 2));
    vd_blocklet_map_resize(index->map, index->capacity);
}

uint64_t vd_cluster_cache_index_memory_size(vd_cluster_cache_index_t *index) {
    vd_cluster_cache_index_check(index);
    zr_mutex_hold hold(index->mutex);
    return vd_blocklet_map_memory_size(index->map) + sizeof(vd_cluster_cache_index_t);
}

uint32_t vd_cluster_cache_index_count(vd_cluster_cache_index_t *index) {
    vd_cluster_cache_index_check(index);
    zr_mutex_hold hold(index->mutex);
    return vd_blocklet_map_count(index->map);
}

// Tells whether an add has ever been cut short by the capacity, not whether the count equals it at
// this moment.
bool vd_cluster_cache_index_is_full(vd_cluster_cache_index_t *index) {
    vd_cluster_cache_index_check(index);
    zr_mutex_hold hold(index->mutex);
    return index->full_logged != 0;
}

// Memory for the blocklets of a single cluster; callers multiply it by their number of clusters.
uint64_t vd_cluster_cache_index_predict_memory(const vd_settings_t *settings, vd_states_t *states) {
    return vd_blocklet_map_predict_memory(vd_cluster_blocklets_compute_capacity(settings, states));
}
