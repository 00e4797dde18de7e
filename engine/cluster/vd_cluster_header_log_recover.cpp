// What the cluster header log repairs when it opens: the tail and time stamp from the entries
// themselves, the index rebuilt from the log, entries a lost write left past the tail, and the
// clusters the log knows but the body tree does not.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log_int.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

namespace {

// Without a states table nothing is saved, so callers also set the matching field of the log
// themselves where they need the value at once.
void set_state(vd_cluster_header_log_t *chl, uint32_t state, uint64_t value) {
    if (chl->states != nullptr)
        vd_states_set(chl->states, state, static_cast<int64_t>(value));
}

// Entries per scan buffer.
uint32_t buffer_entries(vd_cluster_header_log_t *chl) {
    // The setting is in bytes and is rounded up to whole entries: 10000 bytes with entries of 4096
    // round to 12288, which gives 3. The clamp keeps the result between 1 and 65536, so a scan
    // can't stall on an empty buffer or ask for an enormous one.
    const uint64_t e = chl->entry_size;
    const uint64_t b = misc_round_up64(vd_cluster_header_log_setting(
                                           chl->settings, VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE),
                                       e) /
                       e;
    ZR_ASSERT(b != 0, "Round log count shouldn't be 0.");
    return static_cast<uint32_t>(std::clamp<uint64_t>(b, 1, 1u << 16));
}

// The entry header, when it passes its check and its fields can belong to this log.
bool read_header(vd_cluster_header_log_t *chl, zr_log_t *log, const uint8_t *entry,
                 vd_cluster_header_log_header_t *header) {
    // Reads into a local copy, so a refused entry leaves the caller's header untouched. The offset
    // inside the header isn't compared with the entry's real position here; callers that care must
    // do that.
    vd_cluster_header_log_header_t h{};
    if (!vd_cluster_header_log_header_read(entry, log, &h))
        return false;
    const uint64_t limit =
        vd_cluster_header_log_setting(chl->settings, VD_SETTING_MAX_CLUSTER_COUNT);
    // Cluster numbers start at 1 and end at the configured maximum, both inclusive. A dummy's time
    // stamp is refused too, because it says nothing about the order of writes.
    if (h.time_stamp == VD_CLUSTER_HEADER_LOG_DUMMY || h.cluster == 0 || h.cluster > limit)
        return false;
    *header = h;
    return true;
}

// Turns the zero ranges of the list into one write each.
zr_errstack_t *zero_entries(vd_cluster_header_log_t *chl, zr_log_t *log,
                            const std::vector<uint64_t> &offsets) {
    const uint8_t *zeros = nullptr;
    // One zeroed block of a single entry serves for all the writes. The first failing write ends
    // the loop, and the entries before it stay zeroed.
    std::vector<uint8_t> block(chl->entry_size, 0);
    zeros = block.data();
    for (uint64_t o : offsets) {
        int64_t grown = 0;
        if (zr_errstack_t *error = vd_timed_buffered_disk_array_write(
                chl->stats, log, chl->buffered, 0, o, 1, zeros, &grown))
            return error;
    }
    return nullptr;
}

} // namespace

// There are three outcomes. A good header fills all outputs. With a bad header but a usable
// cluster summary, the result is still true, but only the cluster is known: the stamp stays 0, the
// move count 0xFFFFFFFF and the offset UINT64_MAX. Otherwise the result is false and the cluster
// is 0. Callers recognise the second case by the offset of UINT64_MAX.
bool vd_cluster_header_log_decode_entry(vd_cluster_header_log_t *chl, zr_log_t *log,
                                        const uint8_t *entry, uint64_t offset, uint32_t *cluster,
                                        uint32_t *move_count, uint64_t *time_stamp,
                                        uint64_t *entry_offset) {
    *cluster = 0;
    *move_count = 0xFFFFFFFF;
    *time_stamp = 0;
    *entry_offset = UINT64_MAX;
    vd_cluster_header_log_header_t header{};
    if (read_header(chl, log, entry, &header)) {
        *cluster = header.cluster;
        *move_count = header.move_count;
        *time_stamp = header.time_stamp;
        *entry_offset = header.offset;
        return true;
    }
    const char *part = "";
    // The header failed, so the cluster number is sought in the cluster data behind it. Zero means
    // that no number was found there, and a number above the maximum is refused as in the header.
    const uint32_t held =
        vd_cluster_check_header_summary(chl->settings, chl->states, log, entry, &part);
    if (held == 0 ||
        held > vd_cluster_header_log_setting(chl->settings, VD_SETTING_MAX_CLUSTER_COUNT))
        return false;
    VD_LOG(log, ZR_LOG_WARNING,
           "Cluster %u log entry header is corrupt at offset %" PRIu64 ". Ignored.", held, offset);
    *cluster = held;
    return true;
}

// Starts at the entry just before the stored tail and follows rising time stamps round the ring
// until a readable entry has a lower one. With 8 entries, a stored tail of 3, stamps 11, 12 and 13
// at offsets 2 to 4 and stamp 6 at offset 5, the tail becomes 5 and the next stamp 14. An empty
// log, or one with no usable entry, ends with tail 0 and next stamp 1.
zr_errstack_t *vd_cluster_header_log_find_tail(vd_cluster_header_log_t *chl, zr_log_t *log) {
    const uint64_t t0 = chl->tail;
    const uint64_t s0 = chl->next_time_stamp;
    const uint64_t n_all = chl->log_count;
    const uint32_t b = buffer_entries(chl);
    zr_mutex_lock(chl->mutex);
    uint64_t tail = 0, next = 1;
    zr_errstack_t *error = nullptr;
    if (n_all != 0) {
        // A tail of 0 means the last write ended at the end of the ring, so the scan starts at the
        // last entry. A tail beyond the log is treated the same way.
        uint64_t p = t0 == 0 || t0 > n_all ? n_all - 1 : t0 - 1;
        uint8_t *buffer = vd_cluster_header_log_alloc_entries(chl, std::min<uint64_t>(b, n_all));
        bool accepted = false, found = false;
        for (uint64_t scanned = 0; scanned < n_all && !found && error == nullptr;) {
            // A read stops at the buffer size, at one full turn of the ring and at the end of the
            // log, so it never wraps within one call.
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>({b, n_all - scanned, n_all - p}));
            if ((error = vd_cluster_header_log_read_entries(chl, log, p, n, buffer)) != nullptr)
                break;
            for (uint32_t i = 0; i < n && !found; ++i) {
                vd_cluster_header_log_header_t h{};
                const uint64_t at = p + i;
                if (!read_header(chl, log, buffer + uint64_t(i) * chl->entry_size, &h)) {
                    VD_LOG(log, ZR_LOG_WARNING,
                           "Corrupt cluster header log entry found at offset %" PRIu64
                           ". Ignoring.",
                           at);
                } else if (h.offset != at) {
                    VD_LOG(log, ZR_LOG_WARNING,
                           "Cluster log entry at offset %" PRIu64
                           " expected to be at offset %" PRIu64 ". Ignoring.",
                           at, h.offset);
                } else if (h.time_stamp < next) {
                    // A lower stamp marks the oldest part of the ring, but it ends the scan only
                    // once an entry has been accepted. Before that, a stamp of 0 is merely passed
                    // over.
                    found = accepted;
                } else {
                    // The tail is one past the newest entry, so it equals the log count, not 0,
                    // when that entry is the last. Gaps in the stamps are accepted, since
                    // unreadable entries in between were skipped.
                    tail = at + 1;
                    next = h.time_stamp + 1;
                    accepted = true;
                }
            }
            scanned += n;
            p += n;
            ZR_ASSERT(p <= n_all, "Log offset is larger than log count.");
            if (p == n_all)
                p = 0;
        }
        zr_mem_free(buffer);
    }
    // After a read error the scan is incomplete, so the tail, the next stamp and the saved states
    // stay as they were.
    if (error == nullptr) {
        if (tail != t0) {
            VD_LOG(log, ZR_LOG_WARNING,
                   "The cluster header log tail offset state %" PRIu64 " is invalid. Found %" PRIu64
                   ". Fixed.",
                   t0, tail);
            set_state(chl, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, tail);
        }
        if (next != s0) {
            VD_LOG(log, ZR_LOG_WARNING,
                   "The cluster header log time stamp state %" PRIu64 " is invalid. Found %" PRIu64
                   ". Fixed.",
                   s0, next);
            // The saved state holds the last stamp used, while the field in memory holds the next
            // one to give out, hence the difference of one.
            set_state(chl, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, next - 1);
        }
        chl->tail = tail;
        chl->next_time_stamp = next;
    }
    zr_mutex_unlock(chl->mutex);
    return error;
}

// Needs the tail and the next time stamp to be settled first, as both decide whether the index
// lags and where its rebuild starts.
zr_errstack_t *vd_cluster_header_log_open_index(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                const zr_rope_t *pool_directory) {
    zr_errstack_t *error = vd_cluster_header_index_create(
        chl->settings, log, chl->stats, chl->states, pool_directory, chl->log_count, &chl->index);
    if (error != nullptr)
        return error;
    // The index carries the stamp up to which it knows the log. A lower one than the log's means
    // that the newest entries are absent from it, and just those are read again.
    const uint64_t x = vd_cluster_header_index_get_time_stamp(chl->index);
    if (x < chl->next_time_stamp)
        error = vd_cluster_header_log_rebuild_index(chl, log, x);
    if (error == nullptr)
        ZR_ASSERT(vd_cluster_header_index_get_time_stamp(chl->index) == chl->next_time_stamp,
                  "Cluster header index and log time stamps differ.");
    if (error != nullptr) {
        // The error that stopped the opening is the one to report, so an error from closing is
        // dropped. The pointer is cleared so that nobody uses the closed index.
        zr_errstack_t *ignored = vd_cluster_header_index_close(chl->index, log);
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
        chl->index = nullptr;
    }
    return error;
}

// Reads the entries the index lacks, from oldest to newest, and adds them in that order. The mutex
// is held from before the first read until the progress ends, and the index is synced only when no
// step failed or was cancelled.
zr_errstack_t *vd_cluster_header_log_rebuild_index(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                   uint64_t index_time_stamp) {
    const uint64_t y = chl->next_time_stamp;
    const uint64_t n_all = chl->log_count;
    ZR_ASSERT(index_time_stamp < y && n_all != 0, "Nothing to rebuild the index from.");
    const uint64_t index_bytes = vd_cluster_header_index_get_disk_size(chl->index);
    const uint64_t log_bytes = vd_disk_array_size_bytes(chl->file);
    const uint32_t b = buffer_entries(chl);
    zr_mutex_lock(chl->mutex);
    // Entries take consecutive stamps, so the difference is the number of entries to read: a next
    // stamp of 21 and an index at 18 leave three.
    uint64_t missing = y - index_time_stamp;
    uint64_t never_written = 0;
    const char *mode = "Partial";
    zr_errstack_t *error = nullptr;
    // A stamp of 1 is that of an index that has recorded no entry, so the whole ring is read.
    if (index_time_stamp == 1) {
        mode = "Complete";
        const uint64_t t = chl->tail == n_all ? 0 : chl->tail;
        // Fewer stamps than offsets means that part of the log was never filled. With 10 offsets
        // and a next stamp of 8, seven entries were written and three offsets never were.
        if (y - 1 <= n_all)
            never_written = n_all - (y - 1);
        // The full scan starts at the tail, so the offsets before it come last. They get dummy
        // records first, to be replaced when the scan wraps round to them.
        if (t != 0)
            error = vd_cluster_header_index_add_dummies(chl->index, log, t, 0);
        // The ring has been overwritten, and entries older than one turn are gone. With 10 offsets
        // and a next stamp of 26, the index starts at 16, so that the ten entries read bring it to
        // 26.
        if (y - 1 > n_all)
            vd_cluster_header_index_set_time_stamp(chl->index, y - n_all);
        missing = n_all;
    } else {
        VD_LOG(log, ZR_LOG_WARNING,
               "The entries are missing from the tail of the cluster header log index. Log count "
               "%" PRIu64 ", tail offset %" PRIu64 ", missing log count %" PRIu64
               ". Disk sizes: Index %" PRIu64 ", Log %" PRIu64 ".",
               n_all, chl->tail, missing, index_bytes, log_bytes);
    }
    // Steps back from the tail by the missing entries, across the start of the log if need be.
    // With 10 offsets, tail 2 and three missing, the start is 2 + 10 - 3 = 9, and offsets 9, 0 and
    // 1 are read.
    uint64_t s = chl->tail >= missing ? chl->tail - missing : chl->tail + n_all - missing;
    if (s == n_all)
        s = 0;
    ZR_ASSERT(s < n_all, "Rebuild start is beyond the log.");
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(b, missing));
    uint8_t *buffer = vd_cluster_header_log_alloc_entries(chl, chunk);
    std::vector<vd_cluster_header_log_item_t> items(chunk);
    zr_progress_t *progress =
        vd_progress_create(log, "Rebuilding cluster header log index", missing, nullptr);
    uint64_t done = 0, unreadable = 0, dummies = 0;
    while (error == nullptr && done < missing) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>({chunk, missing - done, n_all - s}));
        if ((error = vd_cluster_header_log_read_entries(chl, log, s, n, buffer)) != nullptr)
            break;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = s + i;
            uint32_t cluster = 0, move_count = 0;
            uint64_t stamp = 0, where = 0;
            const bool readable =
                vd_cluster_header_log_decode_entry(chl, log, buffer + uint64_t(i) * chl->entry_size,
                                                   at, &cluster, &move_count, &stamp, &where);
            if (!readable) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "Corrupt cluster header log entry found at offset %" PRIu64 ". Ignoring.",
                       at);
                // The offset still gets a record with no cluster, so that the records added stay
                // in step with the offsets read.
                cluster = 0;
                move_count = 0;
                ++unreadable;
            }
            // A header written by a write that was lost (its time stamp is not below the
            // log's next one) does not belong to the log: the cluster keeps its earlier entry.
            const bool stale = readable && where == at && stamp >= y;
            if (stale)
                cluster = 0;
            // Stamps start at 1 and writes at offset 0, so offset 5 can't hold a stamp below 6. An
            // entry known only from its cluster summary has stamp 0 and no matching offset, so
            // it's doubtful as well.
            const bool doubtful = !readable || stale || where != at || stamp < at + 1;
            uint32_t kind = VD_CLUSTER_HEADER_LOG_KIND_KNOWN;
            // A doubtful entry passes as never written while that allowance lasts. The scan starts
            // at the tail, where the unwritten offsets of a log not yet full lie, so they use it
            // up first.
            if (doubtful && never_written > 0) {
                kind = VD_CLUSTER_HEADER_LOG_KIND_DUMMY;
                --never_written;
                ++dummies;
                if (!readable)
                    --unreadable; // never written, not lost
            }
            // The index needs no entry data, hence the null pointer. An unknown move count is
            // stored as 0.
            items[i] = {cluster, kind, nullptr, move_count == 0xFFFFFFFF ? 0 : move_count};
        }
        if ((error = vd_cluster_header_index_add(chl->index, log, items.data(), n, s)) != nullptr)
            break;
        done += n;
        s += n;
        if (s == n_all)
            s = 0;
        error = vd_progress_update_check_cancel(progress, done, log);
    }
    if (error == nullptr) {
        // Both conditions test the same sum: all unwritten offsets must have been met, and the
        // entries added must have brought the index to the log's stamp.
        if (never_written != 0 || vd_cluster_header_index_get_time_stamp(chl->index) != y) {
            // Entries past the tail that look written where none should be: the index takes the
            // log's time stamp, its records are checked again at the next open.
            VD_LOG(log, ZR_LOG_WARNING,
                   "The cluster header log holds %" PRIu64
                   " unexpected entries past its tail. Ignored.",
                   never_written);
            vd_cluster_header_index_set_time_stamp(chl->index, y);
        }
        error = vd_cluster_header_index_sync(chl->index, log);
    }
    if (error == nullptr) {
        VD_LOG(log, ZR_LOG_WARNING,
               "%s cluster header log index rebuild finished. %" PRIu64 " index entries rebuilt.",
               mode, done);
        if (unreadable != 0) {
            // The clusters whose newest entries these were now read an older one: their counts
            // can no longer be trusted until a cluster verify has run.
            VD_LOG(log, ZR_LOG_WARNING,
                   "%" PRIu64
                   " cluster header log entries could not be read while rebuilding the index. "
                   "Reference counts are suspect until a cluster verify has run.",
                   unreadable);
            set_state(chl, VD_STATES_REFERENCE_COUNTS_SUSPECT, 1);
            set_state(chl, VD_STATES_CLUSTER_TABLE_VERIFY, VD_STATES_CLUSTER_TABLE_VERIFY_DUE);
        }
    } else {
        zr_errstack_add(error, "Error rebuilding cluster header log index.");
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    zr_mutex_unlock(chl->mutex);
    zr_mem_free(buffer);
    (void)dummies;
    return error;
}

// Must be called with the mutex held, and returns with it held. A leftover entry with a high stamp
// is harmful because the tail search accepts any rising stamp: once new writes reached it, the
// next open could take it for part of the log.
zr_errstack_t *vd_cluster_header_log_clear_stale(vd_cluster_header_log_t *chl, zr_log_t *log) {
    const uint64_t n_all = chl->log_count;
    if (n_all == 0)
        return nullptr;
    const uint64_t start = chl->tail >= n_all ? 0 : chl->tail;
    const uint32_t head = vd_cluster_header_index_next_live(chl->index, start);
    // Only the gap between the tail and the oldest live entry is searched. With 10 entries, start
    // 7 and head 2, it's (2 + 10 - 7) % 10 = 5 entries: 7, 8, 9, 0 and 1. A head at the start
    // itself gives 0 and nothing is read; with no live entry the whole ring is searched.
    const uint64_t span =
        head == VD_CLUSTER_HEADER_INDEX_NONE ? n_all : (head + n_all - start) % n_all;
    const uint32_t b = buffer_entries(chl);
    uint8_t *buffer = vd_cluster_header_log_alloc_entries(
        chl, std::min<uint64_t>(b, std::max<uint64_t>(span, 1)));
    std::vector<uint64_t> stale;
    zr_errstack_t *error = nullptr;
    for (uint64_t done = 0, p = start; done < span && error == nullptr;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({b, span - done, n_all - p}));
        if ((error = vd_cluster_header_log_read_entries(chl, log, p, n, buffer)) != nullptr)
            break;
        for (uint32_t i = 0; i < n; ++i) {
            vd_cluster_header_log_header_t h{};
            // The cluster number isn't tested here, so an entry with a valid header and a stamp
            // from the future is cleared whatever cluster it names.
            if (vd_cluster_header_log_header_read(buffer + uint64_t(i) * chl->entry_size, log,
                                                  &h) &&
                h.time_stamp != VD_CLUSTER_HEADER_LOG_DUMMY && h.time_stamp >= chl->next_time_stamp)
                stale.push_back(p + i);
        }
        done += n;
        p = (p + n) % n_all;
    }
    zr_mem_free(buffer);
    if (error == nullptr && !stale.empty()) {
        VD_LOG(log, ZR_LOG_WARNING,
               "%zu cluster header log entries past the tail offset %" PRIu64
               " were left by writes lost at an unclean shutdown. Cleared.",
               stale.size(), start);
        // The mutex is released for the writes and the sync. The offsets were collected
        // beforehand, so they must not come into use meanwhile.
        zr_mutex_unlock(chl->mutex);
        error = zero_entries(chl, log, stale);
        if (error == nullptr)
            error = vd_disk_array_sync_files(log, chl->file);
        zr_mutex_lock(chl->mutex);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error clearing cluster header log entries past the tail.");
    return error;
}

// When the index ends below the tree, only its highest number is raised. When it reaches further,
// the clusters beyond the tree's highest are completed one by one, and whatever that changes is
// written back.
zr_errstack_t *vd_cluster_header_log_check_bodies(vd_cluster_header_log_t *chl, zr_log_t *log) {
    if (chl->bodies == nullptr)
        return nullptr;
    const uint32_t bh = vd_cluster_body_tree_get_highest(chl->bodies);
    const uint32_t ih = vd_cluster_header_index_get_highest(chl->index);
    if (ih < bh) {
        vd_cluster_header_index_set_highest(chl->index, bh);
        VD_LOG(log, ZR_LOG_WARNING,
               "The cluster header log is too small. Index had %u log entries, changed it to match "
               "the number of cluster bodies of %u.",
               ih, bh);
        return nullptr;
    }
    if (bh == ih || chl->analysis != 0 || vd_settings_is_playback_parser(chl->settings))
        return nullptr;
    zr_errstack_t *error = nullptr;
    // The test for 0 ends the loop if the counter wraps after the largest 32-bit number.
    for (uint32_t c = bh + 1; c <= ih && c != 0 && error == nullptr; ++c) {
        vd_cluster_t *cluster = nullptr;
        if ((error = vd_cluster_header_log_read_cluster(chl, log, c, &cluster)) != nullptr)
            break;
        vd_cluster_body_t *body = vd_cluster_body_create();
        // A cluster with blocklets must have a body, so it's read without asking. One without
        // blocklets may still have a body, so the tree is asked, and if there is none the empty
        // body is used.
        bool exists = vd_cluster_get_blocklet_count(cluster) != 0;
        if (!exists)
            error = vd_cluster_body_tree_body_exists(chl->bodies, log, c, false, &exists);
        if (error == nullptr && exists)
            error = vd_cluster_body_tree_read(chl->bodies, log, c, body);
        if (error == nullptr)
            error = vd_cluster_complete(cluster, log, chl->stats, body, true, nullptr);
        // The body is still owned here when completing fails, so it's destroyed. After success the
        // cluster holds it, and it must be released from there.
        if (error != nullptr) {
            vd_cluster_body_destroy(body);
            vd_cluster_pool_put(chl->pool, cluster);
            break;
        }
        // Taken once, before the body is written. The body goes first, because the header entry
        // made afterwards has to carry the stored body length set in between.
        const uint8_t modified = vd_cluster_get_modified_type(cluster);
        if ((modified & VD_CLUSTER_MODIFIED_BODY) != 0) {
            vd_cluster_finalise_body(cluster);
            vd_cluster_body_t *written = vd_cluster_release_body(cluster);
            vd_cluster_set_stored_body_length(cluster, vd_cluster_get_body_length(cluster));
            int64_t adjustment = 0;
            error = vd_cluster_body_tree_write(chl->bodies, log, c, written, false, &adjustment);
            vd_cluster_body_destroy(written);
        } else if (vd_cluster_is_complete(cluster)) {
            vd_cluster_body_destroy(vd_cluster_release_body(cluster));
        }
        if (error == nullptr && (modified & VD_CLUSTER_MODIFIED_HEADER) != 0) {
            uint8_t *entry = vd_cluster_header_log_make_entry(chl, cluster);
            vd_cluster_header_log_item_t item{c, 0, entry, 0};
            error = vd_cluster_header_log_append(chl, log, &item, 1);
            zr_mem_free(entry);
        }
        // Marked clean only when the needed writes have succeeded. The cluster returns to the pool
        // either way.
        if (error == nullptr)
            vd_cluster_set_clean(cluster);
        vd_cluster_pool_put(chl->pool, cluster);
    }
    return error;
}
