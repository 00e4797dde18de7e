// The cluster header log iterator.
#include "engine/cluster/vd_cluster_header_log_iterator.h"

#include "engine/cluster/vd_cluster_header_log_int.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

// Hands out cluster numbers one per call, in two phases. The first follows live log offsets
// through the header index; once it yields 0, log_order is cleared for good and the same call
// turns to the numbers whose bit in seen is still clear. Both phases share that bitmap, which is
// what prevents repeats. The log may change between calls, so its mutex is taken afresh for each
// log-order step and each growth of the bitmap.
constexpr uint32_t HEAD = 0x442C8D68;
constexpr uint32_t TAIL = 0x827E3D07;
// The dead values are the bitwise complements of the live ones, so an iterator marked dead no
// longer matches what the check expects.
constexpr uint32_t HEAD_DEAD = 0xBBD37297;
constexpr uint32_t TAIL_DEAD = 0x7D81C2F8;
constexpr uint32_t ENDED = 0xFFFFFFFF;
// Offsets go up to 0xFFFFFFFE, so the one after the last may be 0xFFFFFFFF.
constexpr uint64_t NOT_STARTED = UINT64_MAX;

// Log mutex held.
void grow_seen(vd_cluster_header_log_iterator_t *it) {
    // Bits start at number 0, so a highest number m needs m + 1 of them: highest cluster 1500 with
    // minimum count 1200 gives at least 1501 bits.
    const uint32_t m =
        std::max(vd_cluster_header_index_get_highest(it->log->index), it->minimum_count);
    if (bitmap2_count(it->seen) <= m)
        bitmap2_set_count(it->seen, m + 1);
}

// 0 when the log-order walk is over.
uint32_t next_in_log_order(vd_cluster_header_log_iterator_t *it) {
    vd_cluster_header_log_t *chl = it->log;
    zr_mutex_lock(chl->mutex);
    const uint64_t start = chl->guard_set != 0 ? chl->guard : vd_cluster_header_log_get_head(chl);
    uint64_t offset = VD_CLUSTER_HEADER_LOG_NO_OFFSET;
    // A saved position that has fallen outside the range from guard (or head) to tail restarts at
    // the head; the seen test below then decides whether the walk goes on.
    if (it->next_offset == NOT_STARTED || start == VD_CLUSTER_HEADER_LOG_NO_OFFSET ||
        !vd_cluster_header_log_in_cyclic_range(it->next_offset, start, chl->tail)) {
        offset = vd_cluster_header_log_get_head(chl);
    } else {
        const uint32_t live = vd_cluster_header_index_next_live(chl->index, it->next_offset);
        offset = live == VD_CLUSTER_HEADER_INDEX_NONE ? VD_CLUSTER_HEADER_LOG_NO_OFFSET : live;
    }
    uint32_t cluster = 0;
    if (offset != VD_CLUSTER_HEADER_LOG_NO_OFFSET) {
        cluster = vd_cluster_header_index_cluster_at(chl->index, offset);
        ZR_ASSERT(cluster != 0, "A live log offset holds no cluster.");
        it->next_offset = offset + 1;
        // A cluster added since the last call may lie above the old count, so the bitmap grows
        // before its bit is tested.
        grow_seen(it);
        if (cluster == 0 || bitmap2_test(it->seen, cluster))
            cluster = 0; // wrapped round to a cluster already returned
        else
            bitmap2_set(it->seen, cluster);
    }
    zr_mutex_unlock(chl->mutex);
    return cluster;
}

// Numbers passed over for lack of an entry are marked too, so they are not looked up again. With
// bits 0, 1 and 3 set and no entry for 2, the search marks 2 and goes on to 4.
uint32_t next_by_number(vd_cluster_header_log_iterator_t *it) {
    vd_cluster_header_log_t *chl = it->log;
    zr_mutex_lock(chl->mutex);
    grow_seen(it);
    zr_mutex_unlock(chl->mutex);
    for (;;) {
        // The end is final, even if grow_seen has just added clear bits for new clusters.
        if (it->current == ENDED)
            return 0;
        uint32_t bit = BITMAP2_NONE;
        bitmap2_find_from(it->seen, 0, it->current, &bit);
        if (bit == BITMAP2_NONE) {
            it->current = ENDED;
            return 0;
        }
        it->current = bit;
        bitmap2_set(it->seen, bit);
        if (it->all_clusters != 0 ||
            vd_cluster_header_index_find_cluster(chl->index, bit) != VD_CLUSTER_HEADER_INDEX_NONE)
            return bit;
    }
}

} // namespace

void vd_cluster_header_log_iterator_check(const vd_cluster_header_log_iterator_t *iterator) {
    ZR_ASSERT(iterator != nullptr, "NULL.");
    if (iterator == nullptr)
        return;
    ZR_ASSERT(iterator->log != nullptr, "Cluster header log object is NULL.");
    ZR_ASSERT(iterator->head_guard == HEAD, "Mag1.");
    ZR_ASSERT(iterator->tail_guard == TAIL, "Mag2.");
}

vd_cluster_header_log_iterator_t *
vd_cluster_header_log_iterator_create(vd_cluster_header_log_t *log, uint32_t minimum_count,
                                      bool all_clusters) {
    auto *it = static_cast<vd_cluster_header_log_iterator_t *>(
        zr_mem_alloc(sizeof(vd_cluster_header_log_iterator_t)));
    memset(static_cast<void *>(it), 0, sizeof *it);
    it->head_guard = HEAD;
    it->tail_guard = TAIL;
    it->log = log;
    it->minimum_count = minimum_count;
    it->next_offset = NOT_STARTED;
    it->log_order = 1;
    it->all_clusters = all_clusters;
    it->seen = bitmap2_create(0, 1024);
    zr_mutex_lock(log->mutex);
    grow_seen(it);
    zr_mutex_unlock(log->mutex);
    // Number 0 means the end of the walk, so it must never be found as a clear bit. grow_seen has
    // already made room for it.
    bitmap2_set(it->seen, 0);
    return it;
}

uint32_t vd_cluster_header_log_iterator_next(vd_cluster_header_log_iterator_t *iterator) {
    vd_cluster_header_log_iterator_check(iterator);
    if (iterator->log_order != 0) {
        const uint32_t cluster = next_in_log_order(iterator);
        if (cluster != 0)
            return cluster;
        iterator->log_order = 0;
    }
    return next_by_number(iterator);
}

uint32_t vd_cluster_header_log_iterator_count(vd_cluster_header_log_iterator_t *iterator) {
    vd_cluster_header_log_iterator_check(iterator);
    return bitmap2_count(iterator->seen) - 1;
}

void vd_cluster_header_log_iterator_destroy(vd_cluster_header_log_iterator_t *iterator) {
    vd_cluster_header_log_iterator_check(iterator);
    bitmap2_destroy(iterator->seen);
    iterator->head_guard = HEAD_DEAD;
    iterator->tail_guard = TAIL_DEAD;
    zr_mem_free(iterator);
}
