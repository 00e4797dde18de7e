// Space in the cluster header log: its capacity and free space, the read-ahead thread "CHL_read"
// that reads the oldest live entries before the tail reaches them, the moves that write them
// again at the tail, the critical-space handler and the moves at open.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_header_log_int.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

void count(vd_cluster_header_log_t *chl, zr_log_t *log, uint32_t id, int64_t amount) {
    if (chl->stats != nullptr && amount != 0)
        vd_statistics_add(chl->stats, log, id, amount);
}

bool caught_up(vd_cluster_header_log_t *chl) {
    const vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    return ra.read_position == chl->tail || (chl->tail == 0 && ra.read_position == chl->log_count);
}

// Whether the tail has written offset o since it stood at tail_then with written_then entries
// written (a write in flight then counts as written since: the tail moves when it ends).
bool written_since(const vd_cluster_header_log_t *chl, uint64_t o, uint64_t tail_then,
                   uint64_t written_then) {
    const uint64_t moved = chl->entries_written - written_then;
    if (moved == 0)
        return false;
    if (moved >= chl->log_count)
        return true;
    const bool wrapped = chl->tail < tail_then || moved > chl->tail - tail_then;
    return wrapped ? (o >= tail_then || o < chl->tail) : (o >= tail_then && o < chl->tail);
}

// Builds the move item of the buffered entry at offset o; false when o is dead. A copy older
// than what its offset holds now never comes here (the read-ahead's takers pass over what the
// tail has written since the read, and the moves at open read as they move), so an entry whose
// cluster number is not the index's is wrong in itself and moves under the index's number:
// passed over, it would stay the oldest live entry and free nothing, however often read again.
bool prepare_move(vd_cluster_header_log_t *chl, zr_log_t *log, uint8_t *entry, uint64_t o,
                  vd_cluster_header_log_item_t *item) {
    const uint32_t live = vd_cluster_header_index_cluster_at(chl->index, o);
    if (live == 0)
        return false;
    uint32_t cluster = 0, move_count = 0;
    uint64_t stamp = 0, at = 0;
    const bool readable =
        vd_cluster_header_log_decode_entry(chl, log, entry, o, &cluster, &move_count, &stamp, &at);
    const bool header_read = readable && at != UINT64_MAX;
    if (!readable) {
        cluster = live;
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster %u log entry and header are corrupt at offset %" PRIu64 ". Ignored.", live,
               o);
    }
    if (cluster != live) {
        const uint32_t elsewhere = vd_cluster_header_index_find_cluster(chl->index, cluster);
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster log entry at offset %" PRIu64
               " contains invalid cluster number %u(valid at offset %" PRIu64
               "), expected %u. Fixed.",
               o, cluster, uint64_t(elsewhere), live);
        cluster = live;
    }
    item->cluster = cluster;
    item->kind = VD_CLUSTER_HEADER_LOG_KIND_KNOWN;
    item->entry = entry;
    item->move_count = vd_cluster_header_log_next_move_count(move_count, header_read);
    if (vd_settings_get(chl->settings, VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) == 1) {
        const char *part = "";
        const uint32_t held =
            vd_cluster_check_header_summary(chl->settings, chl->states, log, entry, &part);
        if (held == 0)
            VD_LOG(log, ZR_LOG_WARNING,
                   "Cluster header in log entry %u is corrupt, failed %s checksum. Ignoring.",
                   cluster, part);
        else if (held != cluster)
            VD_LOG(log, ZR_LOG_WARNING,
                   "Log entry for cluster header %u contains cluster header %u. Ignoring.", cluster,
                   held);
    }
    return true;
}

// Fills entries from the cache while the clusters are cached and idle: a cluster that is modified
// or that the I/O queue holds may have counts that are not durable yet, and a move must never
// make them so. Mutex not held. Answers the entries filled.
uint32_t fill_from_cache(vd_cluster_header_log_t *chl, const std::vector<uint32_t> &clusters,
                         uint64_t first, uint8_t *buffer) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    if (ra.cache == nullptr || ra.ops == nullptr)
        return 0;
    const uint32_t e = chl->entry_size;
    uint32_t k = 0;
    for (; k < clusters.size(); ++k) {
        uint8_t *entry = buffer + uint64_t(k) * e;
        if (clusters[k] == 0) {
            memset(entry, 0, e);
            continue;
        }
        vd_cluster_t *cluster = ra.ops->checkout(ra.cache, ra.log, clusters[k]);
        if (cluster == nullptr)
            break;
        const bool idle =
            !vd_cluster_is_modified(cluster) && ra.ops->queue_holds(ra.cache, clusters[k]) == 0;
        if (idle) {
            const vd_cluster_header_log_header_t header{first + k, 0, clusters[k], 0, {}};
            vd_cluster_header_log_header_write(entry, &header);
            vd_cluster_serialise_header(cluster, entry);
        }
        ra.ops->checkin(ra.cache, ra.log, cluster);
        if (!idle)
            break;
    }
    return k;
}

// One chunk of the oldest live entries into the read-ahead.
void read_chunk(vd_cluster_header_log_t *chl) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    zr_log_t *log = ra.log;
    const uint32_t e = chl->entry_size;
    uint64_t n = (ra.capacity - ra.bytes_buffered) / e;
    if (!ra.reads->empty()) {
        // Reads follow on from what is buffered: a read position set back by a roll-over or by
        // the tail would read buffered entries again, and the second copy would be moved after
        // the first had left its offset to newer entries.
        const vd_cluster_header_log_buffered_t &last = ra.reads->back();
        ra.read_position = (last.first + last.count) % chl->log_count;
    } else if (const uint64_t head = vd_cluster_header_log_get_head(chl);
               head != VD_CLUSTER_HEADER_LOG_NO_OFFSET) {
        // Nothing buffered: start again at the oldest live entry. An entry passed over while
        // buffered (taken as written over since its read) may still be the oldest; read on
        // from the last position, the read-ahead would leave it until the tail came round to
        // it, moving newer entries that free no space meanwhile.
        ra.read_position = head;
    } else if (vd_cluster_header_log_in_cyclic_range(ra.read_position, ra.last_tail, chl->tail)) {
        ra.read_position = chl->tail;
    }
    const uint32_t live = vd_cluster_header_index_next_live(chl->index, ra.read_position);
    ZR_ASSERT(live != VD_CLUSTER_HEADER_INDEX_NONE, "No valid clusters headers in log.");
    ZR_ASSERT(live < chl->log_count, "Log offset is out of range.");
    // Nothing live between the read position and the tail: everything is read.
    const uint64_t ring = chl->log_count;
    const uint64_t from = ra.read_position % ring;
    const uint64_t to_live = (live + ring - from) % ring;
    const uint64_t to_tail = (chl->tail % ring + ring - from) % ring;
    if (!ra.reads->empty() && to_live >= to_tail) {
        ra.read_position = chl->tail;
        return;
    }
    ra.read_position = live;
    n = std::min(n, chl->log_count - ra.read_position);
    if (ra.read_position < chl->tail)
        n = std::min(n, chl->tail - ra.read_position);
    uint32_t m =
        vd_cluster_header_log_chunk_length(chl, ra.read_position, static_cast<uint32_t>(n));
    std::vector<uint32_t> clusters(m);
    for (uint32_t i = 0; i < m; ++i)
        clusters[i] = vd_cluster_header_index_cluster_at(chl->index, ra.read_position + i);
    const uint64_t first = ra.read_position;
    const uint64_t tail_before = chl->tail, written_before = chl->entries_written;
    zr_mutex_unlock(chl->mutex);
    void *block = nullptr;
    zr_errstack_t *error = vd_wrapper_malloc("98441CE9", m * e, &block);
    auto *buffer = static_cast<uint8_t *>(block);
    uint32_t k = 0;
    if (error == nullptr)
        k = fill_from_cache(chl, clusters, first, buffer);
    zr_mutex_lock(chl->mutex);
    if (error == nullptr && k < m) {
        error = vd_cluster_header_log_read_entries(chl, log, first + k, m - k,
                                                   buffer + uint64_t(k) * e);
        count(chl, log, VD_STAT_CLUSTER_HEADER_REREAD_COUNT, m - k);
        count(chl, log, VD_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
    }
    // Appends go on while the chunk is read: what they wrote over it (from the tail as it was
    // to the tail as it is) may have reached the disk before or after the read, so the chunk
    // ends before it and the rest is read again later.
    uint32_t kept = m;
    for (uint32_t i = 0; error == nullptr && i < m; ++i)
        if (written_since(chl, first + i, tail_before, written_before)) {
            kept = i;
            break;
        }
    if (error == nullptr && kept == 0) {
        zr_mem_free(buffer);
        buffer = nullptr;
        ra.read_position = first;
        ZR_ASSERT(ra.pending_error == nullptr, "A read-ahead error is already pending.");
        return;
    }
    m = kept;
    if (error == nullptr) {
        ra.reads->push_back({buffer, uint64_t(m) * e, first, m, 0, tail_before, written_before});
        ra.bytes_buffered += uint64_t(m) * e;
        ra.read_position = first + m;
        ra.last_tail = chl->tail;
    } else if (buffer != nullptr) {
        zr_mem_free(buffer);
    }
    ZR_ASSERT(ra.pending_error == nullptr, "A read-ahead error is already pending.");
    ra.pending_error = error;
}

void read_thread(void *argument) {
    auto *chl = static_cast<vd_cluster_header_log_t *>(argument);
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    zr_mutex_lock(chl->mutex);
    ra.started = 1;
    windows_condition_broadcast(chl->condition);
    for (;;) {
        if (ra.stop != 0)
            break;
        ra.idle = 1;
        windows_condition_wait(ra.wake);
        ra.idle = 0;
        const bool asked = ra.critical_only == 0 || ra.critical_request != 0;
        ra.critical_request = 0;
        if (asked && ra.pending_error == nullptr && ra.stop == 0 &&
            vd_cluster_header_log_short_of_space(chl, chl->low, 0) &&
            ra.bytes_buffered + ra.minimum_read <= ra.capacity) {
            do
                read_chunk(chl);
            while (ra.bytes_buffered + ra.minimum_read <= ra.capacity && !caught_up(chl) &&
                   ra.pending_error == nullptr);
        }
        windows_condition_broadcast(chl->condition);
    }
    zr_mutex_unlock(chl->mutex);
}

// Reads m entries at offset h, and writes those still live again at the tail.
zr_errstack_t *move_batch(vd_cluster_header_log_t *chl, zr_log_t *log, uint64_t h, uint32_t b,
                          uint8_t *buffer, std::vector<vd_cluster_header_log_item_t> *items) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(b, chl->log_count - h));
    const uint32_t m = vd_cluster_header_log_chunk_length(chl, h, n);
    if (m == 0)
        return nullptr;
    zr_errstack_t *error = vd_cluster_header_log_read_entries(chl, log, h, m, buffer);
    count(chl, log, VD_STAT_CLUSTER_HEADER_REREAD_COUNT, m);
    if (m > 1)
        count(chl, log, VD_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
    if (error != nullptr)
        return error;
    items->clear();
    for (uint32_t i = 0; i < m; ++i) {
        vd_cluster_header_log_item_t item{};
        if (prepare_move(chl, log, buffer + uint64_t(i) * chl->entry_size, h + i, &item))
            items->push_back(item);
    }
    if (items->empty())
        return nullptr;
    std::vector<uint32_t> clusters;
    for (const auto &item : *items)
        clusters.push_back(item.cluster);
    vd_cluster_header_log_claim(chl, clusters.data(), clusters.size());
    error = vd_cluster_header_log_write_items(chl, log, items->data(),
                                              static_cast<uint32_t>(items->size()), 0);
    vd_cluster_header_log_release(chl, clusters.data(), clusters.size());
    return error;
}

} // namespace

uint64_t vd_cluster_header_log_capacity(vd_cluster_header_log_t *chl, uint64_t new_count) {
    const uint64_t ratio =
        vd_cluster_header_log_setting(chl->settings, VD_SETTING_CLUSTER_HEADER_RATIO);
    ZR_ASSERT(ratio >= 100, "ClusterHeaderRatio is below 100.");
    const uint64_t live = vd_cluster_header_index_get_live_count(chl->index);
    const uint64_t n = std::max(
        (live + new_count) * ratio / 100,
        vd_cluster_header_log_setting(chl->settings, VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY) /
            chl->entry_size);
    const uint64_t capacity = std::max(n + chl->low, chl->log_count);
    ZR_ASSERT(capacity <= UINT32_MAX, "Cluster header log capacity is too big.");
    return capacity;
}

uint64_t vd_cluster_header_log_get_head(vd_cluster_header_log_t *chl) {
    ZR_ASSERT(chl->tail <= UINT32_MAX, "Tail offset is too big.");
    // Refreshed before it is returned, so that every caller (the appender, the read-ahead
    // thread, the guard) sees the same head for the same log.
    const uint64_t from =
        chl->cached_head == VD_CLUSTER_HEADER_LOG_NO_OFFSET ? chl->tail : chl->cached_head;
    const uint32_t head = vd_cluster_header_index_next_live(chl->index, from);
    chl->cached_head =
        head == VD_CLUSTER_HEADER_INDEX_NONE ? VD_CLUSTER_HEADER_LOG_NO_OFFSET : head;
    return chl->cached_head;
}

uint64_t vd_cluster_header_log_free_space(vd_cluster_header_log_t *chl, uint64_t new_count) {
    const uint64_t capacity = vd_cluster_header_log_capacity(chl, new_count);
    const uint64_t h = vd_cluster_header_log_get_head(chl);
    if (h == VD_CLUSTER_HEADER_LOG_NO_OFFSET)
        return capacity; // nothing lives: every offset may be written
    const uint64_t t = chl->tail;
    const uint64_t free_space = t <= h ? h - t : capacity - t + h;
    ZR_ASSERT(free_space <= UINT32_MAX, "Available space is too big.");
    return free_space;
}

bool vd_cluster_header_log_short_of_space(vd_cluster_header_log_t *chl, uint64_t threshold,
                                          uint64_t new_count) {
    if (vd_cluster_header_index_get_live_count(chl->index) == 0)
        return false;
    return vd_cluster_header_log_free_space(chl, new_count) < threshold;
}

uint64_t vd_cluster_header_log_room_to_end(vd_cluster_header_log_t *chl, uint64_t new_count) {
    const uint64_t capacity = vd_cluster_header_log_capacity(chl, new_count);
    return chl->tail < capacity ? capacity - chl->tail : 0;
}

uint32_t vd_cluster_header_log_chunk_length(vd_cluster_header_log_t *chl, uint64_t o, uint32_t n) {
    uint32_t m = 0;
    uint64_t gap = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (vd_cluster_header_index_cluster_at(chl->index, o + i) != 0) {
            m = i + 1;
            gap = 0;
        } else if (m != 0 && ++gap > chl->max_gap) {
            break;
        }
    }
    return m;
}

zr_errstack_t *vd_cluster_header_log_start_read_thread(vd_cluster_header_log_t *chl,
                                                       zr_log_t *log) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    const uint64_t e = chl->entry_size;
    ra.log = log;
    ra.entry_size = chl->entry_size;
    ra.capacity = misc_round_up64(
        std::max<uint64_t>(
            e, vd_cluster_header_log_setting(chl->settings, VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE)),
        e);
    ra.minimum_read = misc_round_up64(
        std::max<uint64_t>(e, vd_cluster_header_log_setting(
                                  chl->settings, VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE)),
        e);
    ra.idle = 1;
    ra.reads = new std::vector<vd_cluster_header_log_buffered_t>();
    zr_errstack_t *error = vd_wrapper_create_condition(log, chl->mutex, &ra.wake);
    if (error == nullptr) {
        zr_mutex_lock(chl->mutex);
        error = vd_wrapper_create_thread(log, read_thread, chl, "CHL_read", &ra.thread);
        while (error == nullptr && ra.started == 0)
            windows_condition_wait(chl->condition);
        zr_mutex_unlock(chl->mutex);
    }
    if (error != nullptr) {
        if (ra.wake != nullptr)
            windows_condition_destroy(ra.wake);
        ra.wake = nullptr;
        delete ra.reads;
        ra.reads = nullptr;
    }
    return error;
}

void vd_cluster_header_log_stop_read_thread(vd_cluster_header_log_t *chl) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    if (ra.thread == nullptr)
        return;
    zr_mutex_lock(chl->mutex);
    ra.stop = 1;
    windows_condition_signal(ra.wake);
    zr_mutex_unlock(chl->mutex);
    zr_thread_join(ra.thread);
    ra.thread = nullptr;
    for (auto &read : *ra.reads)
        zr_mem_free(read.buffer);
    delete ra.reads;
    ra.reads = nullptr;
    ra.bytes_buffered = 0;
    windows_condition_destroy(ra.wake);
    ra.wake = nullptr;
    if (ra.pending_error != nullptr)
        zr_errstack_destroy(ra.pending_error);
    ra.pending_error = nullptr;
}

void vd_cluster_header_log_signal_read_thread(vd_cluster_header_log_t *chl) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    if (ra.idle != 0) {
        windows_condition_signal(ra.wake);
        ra.idle = 0;
    }
}

bool vd_cluster_header_log_has_buffered(vd_cluster_header_log_t *chl) {
    return !chl->read_ahead.reads->empty() || chl->read_ahead.pending_error != nullptr;
}

zr_errstack_t *vd_cluster_header_log_take_buffered(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                   uint64_t limit, uint32_t *skipped,
                                                   std::vector<vd_cluster_header_log_item_t> *items,
                                                   uint32_t *moved) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    *skipped = 0;
    *moved = 0;
    if (ra.pending_error != nullptr) {
        zr_errstack_t *error = ra.pending_error;
        ra.pending_error = nullptr;
        return error;
    }
    ZR_ASSERT(!ra.reads->empty(), "No buffered cluster header log entries.");
    for (auto &read : *ra.reads) {
        read.taken = 0;
        while (read.taken < read.count && *moved < limit) {
            vd_cluster_header_log_item_t item{};
            uint8_t *entry = read.buffer + uint64_t(read.taken) * chl->entry_size;
            const uint64_t o = read.first + read.taken;
            // The chunk was chosen and read while appends went on: one that was writing its
            // cluster's newer entry elsewhere, and a later one that wrote the cluster again at
            // this offset, leave the buffered copy looking live. It is older than what the
            // offset holds now.
            const bool stale = written_since(chl, o, read.tail_at_read, read.written_at_read);
            if (!stale && prepare_move(chl, log, entry, o, &item)) {
                items->push_back(item);
                ++*moved;
            } else {
                ++*skipped;
            }
            ++read.taken;
        }
        if (*moved >= limit)
            break;
    }
    return nullptr;
}

void vd_cluster_header_log_release_buffered(vd_cluster_header_log_t *chl, uint64_t n) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    const uint64_t e = chl->entry_size;
    auto &reads = *ra.reads;
    size_t freed = 0;
    for (; freed < reads.size() && n != 0; ++freed) {
        vd_cluster_header_log_buffered_t &read = reads[freed];
        if (read.count > n) {
            const uint64_t keep = read.count - n;
            auto *buffer = static_cast<uint8_t *>(zr_mem_alloc(static_cast<uint32_t>(keep * e)));
            memcpy(buffer, read.buffer + n * e, keep * e);
            zr_mem_free(read.buffer);
            read.buffer = buffer;
            read.first += n;
            read.count = static_cast<uint32_t>(keep);
            read.size = keep * e;
            read.taken = 0;
            ra.bytes_buffered -= n * e;
            break;
        }
        n -= read.count;
        ra.bytes_buffered -= read.size;
        zr_mem_free(read.buffer);
    }
    reads.erase(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(freed));
}

zr_errstack_t *vd_cluster_header_log_critical_space(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                    uint32_t new_count) {
    vd_cluster_header_log_read_ahead_t &ra = chl->read_ahead;
    VD_LOG(log, ZR_LOG_DEBUG, "Invoking cluster header log critical low space handler.");
    zr_errstack_t *error = nullptr;
    while (error == nullptr && vd_cluster_header_log_short_of_space(chl, chl->low, new_count)) {
        const uint64_t f = vd_cluster_header_log_free_space(chl, new_count);
        if (f == 0) {
            // Nothing can be moved without overwriting the oldest live entry.
            error = zr_errstack_create(VD_ERROR_IO, "The cluster header log is full.");
            break;
        }
        if (!vd_cluster_header_log_has_buffered(chl)) {
            ra.critical_request = 1;
            if (ra.idle != 0) {
                windows_condition_signal(ra.wake);
                ra.idle = 0;
            }
            // Wait until the thread has read something or gone idle again.
            do
                windows_condition_wait(chl->condition);
            while (!vd_cluster_header_log_has_buffered(chl) && ra.idle == 0);
            count(chl, log, VD_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
            if (!vd_cluster_header_log_has_buffered(chl)) {
                if (!vd_cluster_header_log_short_of_space(chl, chl->low, new_count))
                    break;
                error = zr_errstack_create(
                    VD_ERROR_IO, "The cluster header log read-ahead found nothing to move.");
                break;
            }
        }
        std::vector<vd_cluster_header_log_item_t> items;
        uint32_t skipped = 0, moved = 0;
        error = vd_cluster_header_log_take_buffered(chl, log, f, &skipped, &items, &moved);
        if (error != nullptr)
            break;
        count(chl, log, VD_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
        if (!items.empty()) {
            std::vector<uint32_t> clusters;
            for (const auto &item : items)
                clusters.push_back(item.cluster);
            vd_cluster_header_log_claim(chl, clusters.data(), clusters.size());
            error = vd_cluster_header_log_write_items(
                chl, log, items.data(), static_cast<uint32_t>(items.size()), new_count);
            vd_cluster_header_log_release(chl, clusters.data(), clusters.size());
        }
        vd_cluster_header_log_release_buffered(chl, uint64_t(moved) + skipped);
    }
    return error;
}

zr_errstack_t *vd_cluster_header_log_make_space_at_open(vd_cluster_header_log_t *chl,
                                                        zr_log_t *log) {
    const uint64_t e = chl->entry_size;
    const uint64_t b64 = misc_round_up64(vd_cluster_header_log_setting(
                                             chl->settings, VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE),
                                         e) /
                         e;
    ZR_ASSERT(b64 != 0, "Round log count shouldn't be 0.");
    const uint32_t b =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(b64, 1), 1u << 20));
    const uint64_t f0 = vd_cluster_header_log_free_space(chl, 0);
    const uint64_t target = chl->critical + 1;
    VD_LOG(log, ZR_LOG_NOTICE, "The cluster header log is in critical low space during open.");
    VD_LOG(log, ZR_LOG_NOTICE,
           "Moving cluster header log entries to create more space after tail offset.");
    zr_progress_t *progress =
        vd_progress_create(log, "Moving cluster header log entries", target - f0, nullptr);
    uint8_t *buffer = vd_cluster_header_log_alloc_entries(chl, b);
    std::vector<vd_cluster_header_log_item_t> items;
    items.reserve(b);
    zr_errstack_t *error = nullptr;
    uint64_t f = f0;
    while (error == nullptr && vd_cluster_header_log_short_of_space(chl, target, 0)) {
        // A batch never writes more entries than are free, so that no live entry is
        // overwritten before its copy is written.
        const uint64_t room = vd_cluster_header_log_free_space(chl, 0);
        const uint64_t h = vd_cluster_header_log_get_head(chl);
        if (room == 0) {
            error = zr_errstack_create(VD_ERROR_IO, "The cluster header log is full.");
            break;
        }
        error = move_batch(chl, log, h, static_cast<uint32_t>(std::min<uint64_t>(b, room)), buffer,
                           &items);
        if (error != nullptr)
            break;
        chl->cached_head = vd_cluster_header_index_next_live(chl->index, chl->tail);
        const uint64_t now = vd_cluster_header_log_free_space(chl, 0);
        if (now > f) {
            f = now;
            error = vd_progress_update_check_cancel(progress, f - f0, log);
            if (f >= target)
                break;
        }
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error moving cluster header entries.");
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    zr_mem_free(buffer);
    return error;
}

void vd_cluster_header_log_set_cluster_cache(vd_cluster_header_log_t *chl,
                                             vd_cluster_cache_t *cache,
                                             const vd_cluster_header_log_cache_ops_t *ops) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    zr_mutex_lock(chl->mutex);
    while (chl->read_ahead.idle == 0)
        windows_condition_wait(chl->condition);
    chl->read_ahead.cache = cache;
    chl->read_ahead.ops = cache == nullptr ? nullptr : ops;
    zr_mutex_unlock(chl->mutex);
}

void vd_cluster_header_log_clear_cluster_cache(vd_cluster_header_log_t *chl) {
    vd_cluster_header_log_set_cluster_cache(chl, nullptr, nullptr);
}
