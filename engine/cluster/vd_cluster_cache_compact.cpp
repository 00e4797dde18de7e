// Compaction of a checked-out cluster through the cluster cache: truncation when every
// unreferenced blocklet lies at the end (only the header changes and the body file is cut),
// otherwise the body is brought in, its live blocklets only where it is not cached, and
// compacted in memory.
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_index.h"
#include "engine/cluster/vd_cluster_cache_int.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_queue.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace vd_cluster_cache_int;

namespace {

constexpr uint8_t NOT_READ = 0xFB;

// The byte ranges of the blocklets that are still referenced, close ones merged.
std::vector<vd_range_t> live_ranges(const vd_cluster_t *cluster, uint64_t max_gap) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    std::vector<vd_range_t> out;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i) {
        // Unreferenced blocklets and placeholders add no range, so their bytes are read only where
        // they fall in a merged gap or in the rounding to transfer size.
        if (vd_cluster_blocklets_get_stored_reference_count(t, i) == 0 ||
            vd_cluster_blocklets_is_placeholder(t, i))
            continue;
        const vd_range_t next{vd_cluster_blocklets_get_offset(t, i),
                              vd_cluster_blocklets_get_serialised_length(t, i)};
        vd_range_t merged;
        // Each blocklet is compared with the last range only. With a max_gap of 4096, bytes 0 to
        // 1000 and 3000 to 3500 become one range of 3500 bytes: one longer read in place of two
        // short ones.
        if (!out.empty() && vd_range_merge(out.back(), next, max_gap, &merged) != 0)
            out.back() = merged;
        else
            out.push_back(next);
    }
    return out;
}

// Makes the cluster complete from the bytes of its referenced blocklets alone; the rest of the
// body reads 0xFB, which compaction then drops. Cache mutex not held.
zr_errstack_t *read_live_parts(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster) {
    const uint32_t number = vd_cluster_get_number(cluster);
    {
        zr_mutex_hold hold(c->mutex);
        vd_cluster_cache_entry_t *e = peek(c, number);
        ZR_ASSERT(e != nullptr, "Cluster has disappeared.");
        if (e == nullptr)
            return zr_errstack_create(6, "Cluster %u is not in the cluster cache.", number);
        // A complete cluster never has a blocklet cache, so it goes before room for the whole body
        // is reserved.
        drop_blocklets(c, e);
        // The reservation is for a full body_size, whatever this body's length, and the failure
        // path below gives back exactly that. The hold ends with this block, so the reads run
        // without the mutex.
        if (zr_errstack_t *error = reserve(c, log, c->body_size, true); error != nullptr)
            return error;
    }
    const uint32_t length = vd_cluster_get_body_length(cluster);
    vd_cluster_body_t *body = nullptr;
    zr_errstack_t *error = vd_cluster_body_create_sized(log, "5CB93951", length, &body);
    if (error == nullptr) {
        // The fill comes before the reads, which then overwrite the parts that are needed;
        // otherwise the gaps would hold whatever was in the buffer.
        memset(vd_cluster_body_get_buffer(body), NOT_READ, length);
        const uint64_t t = c->transfer_size;
        for (const vd_range_t &r : live_ranges(cluster, c->max_gap)) {
            ZR_ASSERT(r.start + r.length <= length, "Attempt to read past end of cluster body.");
            // A range past the end would make the read write beyond the buffer. The error sends
            // vd_cluster_cache_compact_cluster to its full read instead.
            if (r.start + r.length > length) {
                error = zr_errstack_create(6, "Cluster %u: a blocklet lies past its body's end.",
                                           number);
                break;
            }
            // Reads are widened to whole transfer units. With t at 4096, a range at 5000 of 3000
            // bytes becomes 4096 to 8192. If the body ends at 8100, the end is cut to 8100, since
            // the buffer is no longer than that.
            const uint64_t start = r.start / t * t;
            const uint64_t end = std::min<uint64_t>((r.start + r.length + t - 1) / t * t, length);
            uint32_t got = 0;
            error = vd_cluster_queue_read_range(c->queue, log, number, uint32_t(start),
                                                uint32_t(end - start),
                                                vd_cluster_body_get_buffer(body) + start, &got);
            if (error != nullptr)
                break;
        }
    }
    bool attached = false;
    if (error == nullptr) {
        error = vd_cluster_complete(cluster, log, c->stats, body, false, nullptr);
        attached = true;
    }
    zr_mutex_hold hold(c->mutex);
    if (error != nullptr) {
        // The cluster may have taken the body before the failure. It has to let go of it first, or
        // it would keep a pointer to the buffer destroyed next.
        if (attached && vd_cluster_is_complete(cluster))
            vd_cluster_release_body(cluster);
        if (body != nullptr)
            vd_cluster_body_destroy(body);
        give_back(c, c->body_size);
        return error;
    }
    // The reservation now belongs to the entry in bodies and is not given back here.
    bodies_add(c, number);
    return nullptr;
}

} // namespace

// The caller has the cluster checked out, so its header and body are worked on without the cache
// mutex; the mutex is taken only for the index and for bringing in the body. *freed is zeroed
// first, so the early returns report 0.
zr_errstack_t *vd_cluster_cache_compact_cluster(vd_cluster_cache_t *cache, zr_log_t *log,
                                                vd_cluster_t *cluster, uint64_t *freed) {
    vd_cluster_cache_check(cache);
    if (freed != nullptr)
        *freed = 0;
    if (vd_states_get(cache->states, VD_STATES_COMPACT_DISABLED) == 1)
        return zr_errstack_create(17, "Compact operations are temporarily unavailable.");
    if (zr_errstack_t *error = vd_cluster_cache_start(cache, log); error != nullptr)
        return error;
    const uint32_t number = vd_cluster_get_number(cluster);
    // The cluster itself no longer asks for compaction, so the table's flag is cleared to agree
    // with it and nothing is freed.
    if (!(vd_cluster_get_cluster_flags(cluster) & VD_CLUSTER_TABLE_COMPACT))
        return vd_cluster_table_set_flags(cache->table, number, VD_CLUSTER_TABLE_COMPACT, false,
                                          VD_CLUSTER_TABLE_TAG_PLAIN);
    vd_statistics_add(cache->stats, log, VD_STAT_CLUSTER_COMPACT_COUNT, 1);
    if (vd_cluster_can_truncate(cluster)) {
        // The index has to drop the unreferenced blocklets while the cluster still lists them;
        // after the truncation they could no longer be found through it.
        if (cache->index != nullptr) {
            zr_mutex_hold hold(cache->mutex);
            vd_cluster_cache_index_remove_unreferenced(cache->index, cluster);
        }
        vd_cluster_truncate(cluster, cache->stats, freed, log);
        return vd_cluster_queue_truncate_body(cache->queue, cluster);
    }
    zr_errstack_t *error = nullptr;
    if (!vd_cluster_is_complete(cluster)) {
        // Reading only the live parts is an attempt to save I/O, so its error is discarded and the
        // whole body is read instead. The failed attempt has already returned its reservation, and
        // complete needs the mutex held.
        if (zr_errstack_t *partial = read_live_parts(cache, log, cluster); partial != nullptr) {
            zr_errstack_destroy(partial);
            zr_mutex_hold hold(cache->mutex);
            error = complete(cache, log, cluster);
        }
    }
    // As with truncation, this must come before the compaction that removes these blocklets from
    // the cluster.
    if (cache->index != nullptr) {
        zr_mutex_hold hold(cache->mutex);
        vd_cluster_cache_index_remove_unreferenced(cache->index, cluster);
    }
    if (error != nullptr)
        return error;
    // Only the copy in memory is compacted here; writing it to disk is left to the cache's
    // write-back.
    vd_cluster_compact_body(cluster, cache->stats, freed, log);
    return nullptr;
}
