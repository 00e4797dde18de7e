// Blocklet reads through the cluster cache: a complete cluster answers from its body, an
// incomplete one from the extents of its blocklet cache, loading the aligned body ranges around
// the blocklets it lacks.
#include "engine/cluster/vd_blocklet_cache.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_int.h"
#include "engine/cluster/vd_cluster_queue.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"

#include <algorithm>
#include <vector>

using namespace vd_cluster_cache_int;

namespace {

// A stretch of the cluster body in bytes, counted from the body's start.
struct range_t {
    uint32_t offset;
    uint32_t length;
};

// The serialised length is used because the extents hold the bytes as they lie in the body.
range_t blocklet_range(const vd_cluster_t *cluster, uint32_t index) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    return {vd_cluster_blocklets_get_offset(t, index),
            vd_cluster_blocklets_get_serialised_length(t, index)};
}

// Brings [offset, offset + length) of the body into the blocklet cache as one aligned extent,
// cut at the body's end. The cluster is checked out; the cache mutex is taken for the budget.
zr_errstack_t *load(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster,
                    vd_blocklet_cache_t *bc, range_t r) {
    const uint32_t t = c->transfer_size;
    // Start rounds down and end rounds up to the transfer size. With t = 4096, offset 5000 and
    // length 3000, start is 4096 and end 8192; a body of 8100 bytes cuts the end to 8100, so b is
    // 4004. The end never falls below the requested range, even if the body length does.
    const uint64_t start = r.offset / t * t;
    const uint64_t body_end = vd_cluster_get_body_length(cluster);
    const uint64_t end = std::min<uint64_t>((uint64_t(r.offset) + r.length + t - 1) / t * t,
                                            std::max(body_end, uint64_t(r.offset) + r.length));
    const uint32_t s = uint32_t(start);
    const uint32_t b = uint32_t(end - start);
    const uint32_t a = b + VD_BLOCKLET_CACHE_EXTENT_OVERHEAD;
    const uint32_t before = vd_blocklet_cache_get_size(bc);
    // Extents inside the new range would be held twice, so they go first. Their bytes are still
    // counted in the budget and are put towards the new extent.
    const uint32_t freed = vd_blocklet_cache_remove_contained(bc, s, b);
    zr_errstack_t *error = nullptr;
    {
        zr_mutex_hold hold(c->mutex);
        // Whichever branch is taken, the budget ends up holding exactly a bytes for the new
        // extent. With a = 5000 and freed = 2000, another 3000 are reserved; with freed = 6000,
        // 1000 go back.
        if (freed < a) {
            bool reserved = false;
            // A cluster that already held extents first asks without blocking. One that held none
            // has nothing to surrender and goes straight to the blocking request.
            if (before != 0) {
                error = reserve(c, log, a - freed, false);
                if (error == nullptr) {
                    reserved = true;
                } else if (zr_errstack_get_code(error) == 10019) {
                    // Our own extents go before we wait, so that nobody waits on us meanwhile.
                    zr_errstack_destroy(error);
                    error = nullptr;
                    const uint32_t rest = vd_blocklet_cache_get_size(bc);
                    vd_blocklet_cache_clear(bc);
                    // The clear took the remaining extents, and the freed bytes were still
                    // counted, so both go back. The blocking request below then asks for the full
                    // a.
                    give_back(c, uint64_t(rest) + freed);
                } else {
                    // Any other failure ends the load: the removed extents are gone, so their
                    // bytes must not stay counted.
                    give_back(c, freed);
                    return error;
                }
            }
            if (!reserved && (error = reserve(c, log, a, true)) != nullptr)
                return error;
        } else if (freed > a) {
            give_back(c, freed - a);
        }
    }
    uint8_t *buffer = nullptr;
    // The queue reads straight into the extent's buffer. If that fails the extent is removed
    // again, since it would otherwise pass for loaded data.
    error = vd_blocklet_cache_add_extent(bc, log, s, b, &buffer);
    if (error == nullptr) {
        uint32_t got = 0;
        error = vd_cluster_queue_read_range(c->queue, log, vd_cluster_get_number(cluster), s, b,
                                            buffer, &got);
        if (error != nullptr)
            vd_blocklet_cache_remove_extent(bc, s, b);
    }
    if (error != nullptr) {
        zr_mutex_hold hold(c->mutex);
        // The extent does not exist after either failure, so its whole charge is returned.
        give_back(c, a);
    }
    return error;
}

// Loads and reads the misses, in their order, a range of close blocklets at a time.
zr_errstack_t *read_misses(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster,
                           vd_blocklet_cache_t *bc, uint64_t methods, vd_cluster_context_t *context,
                           std::vector<vd_cluster_blocklet_read_t> &misses) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    vd_range_t running{0, 0};
    uint32_t first = 0;
    // Loads the running range as one extent and reads the misses first..upto - 1 from it. The read
    // follows at once because the next load may clear the cache to make room.
    auto flush = [&](uint32_t upto) -> zr_errstack_t * {
        if (upto == first)
            return nullptr;
        zr_errstack_t *error =
            load(c, log, cluster, bc, {uint32_t(running.start), uint32_t(running.length)});
        if (error == nullptr)
            error = vd_blocklet_cache_read(bc, log, vd_cluster_get_header(cluster), methods,
                                           context, misses.data(), first, upto - first);
        first = upto;
        return error;
    };
    for (uint32_t k = 0; k < misses.size(); ++k) {
        // Returns before the pending range is flushed, so the misses gathered so far are not read
        // either.
        if (vd_cluster_blocklets_get_flags(t, misses[k].index) & VD_BLOCKLET_FLAG_CORRUPT)
            return vd_cluster_corrupt("#1AD947DD");
        const range_t r = blocklet_range(cluster, misses[k].index);
        const vd_range_t next{r.offset, r.length};
        vd_range_t merged;
        // Close neighbours share one load: with a max_gap of 1000, ranges 0..4000 and 4500..6000
        // can become 0..6000. The test k != first keeps the initial {0, 0} from being merged with
        // the first miss.
        if (k != first && vd_range_merge(running, next, c->max_gap, &merged) != 0) {
            running = merged;
            continue;
        }
        if (zr_errstack_t *error = flush(k); error != nullptr)
            return error;
        // The flush moved first to k, so this miss opens the next range.
        running = next;
    }
    return flush(uint32_t(misses.size()));
}

} // namespace

// The caller has the cluster checked out, which keeps its blocklet cache in place after the mutex
// is released. Requests are split into hits and misses, served in that order and copied back to
// their own positions.
zr_errstack_t *vd_cluster_cache_read_blocklets(vd_cluster_cache_t *c, zr_log_t *log,
                                               vd_cluster_t *cluster, uint64_t methods,
                                               vd_cluster_context_t *context,
                                               vd_cluster_blocklet_read_t *requests,
                                               uint32_t count) {
    vd_cluster_cache_check(c);
    vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, count);
    if (vd_cluster_is_complete(cluster)) {
        vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, count);
        return vd_cluster_read_blocklets(cluster, log, methods, context, requests, count);
    }
    const uint32_t number = vd_cluster_get_number(cluster);
    vd_blocklet_cache_t *bc = nullptr;
    {
        zr_mutex_hold hold(c->mutex);
        vd_cluster_cache_entry_t *e = peek(c, number);
        ZR_ASSERT(e != nullptr, "Cluster is not in cache.");
        if (e == nullptr)
            return zr_errstack_create(6, "Cluster %u is not in the cache.", number);
        // The blocklet cache is made at the first read of an incomplete cluster, and the cluster
        // is entered among the bodies at the same moment.
        if (e->blocklets == nullptr) {
            e->blocklets = vd_blocklet_cache_create();
            bodies_add(c, number);
        }
        bc = e->blocklets;
    }
    // Positions rather than requests are kept, so that the results can be put back: with requests
    // 0 and 2 cached and 1 not, hit_at is {0, 2} and miss_at is {1}.
    std::vector<uint32_t> hit_at, miss_at;
    for (uint32_t i = 0; i < count; ++i) {
        const range_t r = blocklet_range(cluster, requests[i].index);
        (vd_blocklet_cache_contains(bc, r.offset, r.length) ? hit_at : miss_at).push_back(i);
    }
    if (miss_at.empty()) {
        vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, count);
        return vd_blocklet_cache_read(bc, log, vd_cluster_get_header(cluster), methods, context,
                                      requests, 0, count);
    }
    std::vector<vd_cluster_blocklet_read_t> hits, misses;
    for (uint32_t i : hit_at)
        hits.push_back(requests[i]);
    for (uint32_t i : miss_at)
        misses.push_back(requests[i]);
    vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, hits.size());
    // Hits are read before any miss is loaded, because load may clear the extents they were found
    // in.
    zr_errstack_t *error = vd_blocklet_cache_read(bc, log, vd_cluster_get_header(cluster), methods,
                                                  context, hits.data(), 0, uint32_t(hits.size()));
    if (error == nullptr)
        error = read_misses(c, log, cluster, bc, methods, context, misses);
    // Copied back on failure too, so that the caller sees whatever the reads set in the requests.
    for (size_t k = 0; k < hits.size(); ++k)
        requests[hit_at[k]] = hits[k];
    for (size_t k = 0; k < misses.size(); ++k)
        requests[miss_at[k]] = misses[k];
    return error;
}
