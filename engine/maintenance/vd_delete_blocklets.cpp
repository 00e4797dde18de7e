// Releasing a BLOB's blocklets: chunk by chunk, the chunk's records sorted so that cluster
// headers are visited in the order they lie in the header log, each cluster checked out once
// per run of records, its counts lowered, copies elsewhere released with their index entries,
// and clusters left holding unreferenced blocklets compacted unless that is deferred.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/maintenance/vd_flush.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_blocklet_hash.h"
#include "engine/streams/vd_sort_blocklet.h"
#include "utility/core/zr_miscsys.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Atomic so that it can be set while another thread is releasing; process_chunk loads it once per
// record.
std::atomic<vd_delete_probe_t> probe{nullptr};

constexpr uint32_t COPY_FLAG = VD_BLOCKLET_FLAG_DUPLICATED; // a copy lies in another cluster
// Marks the record that is itself the copy, whereas COPY_FLAG marks the one that has a copy
// elsewhere. release_copy lowers a count only on a record with this flag.
constexpr uint32_t IS_COPY = VD_BLOCKLET_FLAG_COPY;
constexpr uint32_t FILTERED = VD_BLOCKLET_FLAG_META_DATA; // counted as filtered

// Chooses the rows that count() raises.
enum kind_t { ORDINARY = 0, FILTERED_KIND = 1, RELEASED_COPY = 2 };

// What one release does, and the amounts that come off the pool's statistics at its end.
struct release_t {
    vd_vollerand_t *pool;
    vd_cluster_view_t *view;
    vd_session_journal_t *journal;
    vd_blob_t *blob;
    // Blocklet references taken from each blocklet record; a copy in another cluster gives up one,
    // whatever delta is.
    uint32_t delta;
    bool no_compact;
    vd_operation_statistics_t *operation;
    zr_log_t *log;
    vd_statistics_t *stats;
    uint32_t hash_length;
    // Pairs of bytes and blocklets: rows 0 and 1 for what was taken, 2 and 3 for the filtered part
    // of it, 4 and 5 for released copies. The first four are per BLOB reference and multiplied at
    // the end.
    int64_t rows[6]{};
    // A blocklet or cluster that is not found does not fail the release; it sets this, and one
    // warning for the BLOB follows at the end.
    bool missing = false;
    // The cluster checked out, whether it was left with an unreferenced blocklet, and the hashes
    // of its blocklets whose copies go.
    vd_cluster_t *held = nullptr;
    bool unreferenced = false;
    std::vector<std::vector<uint8_t>> copies;
};

// A filtered blocklet of 4096 bytes raises rows 0 to 3, by 4096 and 1 in each pair. A released
// copy touches rows 4 and 5 alone, as it was not part of the BLOB's input.
void count(release_t *r, kind_t kind, uint64_t length) {
    const int64_t l = int64_t(length);
    if (kind == RELEASED_COPY) {
        r->rows[4] += l;
        r->rows[5] += 1;
        return;
    }
    r->rows[0] += l;
    r->rows[1] += 1;
    if (kind == FILTERED_KIND) {
        r->rows[2] += l;
        r->rows[3] += 1;
    }
}

// Takes ownership: the error is logged as a warning if there is a log, and destroyed either way.
// Used where a failure must not replace the release's own result.
void log_dropped(zr_log_t *log, zr_errstack_t *error) {
    if (error == nullptr)
        return;
    if (log != nullptr)
        zr_log_errstack(log, ZR_LOG_WARNING, __FILE__, __func__, __LINE__, error);
    zr_errstack_destroy(error);
}

// Polls first, so that a request raised since the last blocklet is seen. Code 10017 matters:
// process_chunk, vd_delete_blocklets and delete_if_empty all recognise a cancel by it.
zr_errstack_t *hard_cancel() {
    zr_miscsys_poll_cancel();
    if (!zr_miscsys_hard_cancel_requested())
        return nullptr;
    zr_errstack_t *error = zr_errstack_create(10017, "Internal reference #%s.", "85313D3A");
    zr_errstack_add(error, "Hard terminating, operation cancelled.");
    return error;
}

// Needs the record's cluster checked out in r->held. Cluster-wide work, such as compacting and
// releasing copies, is only noted here and done by finish_cluster, so that it happens once per
// cluster.
void release_one(release_t *r, uint64_t key) {
    vd_cluster_t *c = r->held;
    const int64_t i = vd_cluster_find_blocklet_by_key(c, key);
    if (i < 0) {
        r->missing = true;
        uint8_t bytes[8];
        // The lowest byte of the key comes first, which puts the hash bytes in reading order: key
        // 0x0102030405060708 is logged as 0807060504030201.
        for (int b = 0; b < 8; ++b)
            bytes[b] = uint8_t(key >> (8 * b));
        char text[17];
        for (int b = 0; b < 8; ++b)
            snprintf(text + 2 * b, 3, "%02x", bytes[b]);
        VD_LOG(r->log, ZR_LOG_WARNING,
               "Error deleting blocklet with partial hash %s in cluster %u: blocklet is missing.",
               text, vd_cluster_get_number(c));
        return;
    }
    const auto index = uint32_t(i);
    // The count returned decides what follows: zero makes the cluster due for compaction, and a
    // low count may make its copy superfluous.
    const uint32_t now = vd_cluster_decrement_blocklet_reference_count(r->stats, r->log, c, index,
                                                                       r->delta, r->operation);
    if (now == 0)
        r->unreferenced = true;
    vd_cluster_blocklet_t record;
    vd_cluster_get_blocklet_record(c, index, &record);
    // A copy elsewhere is given up once the count is down to the deduplicate threshold. With a
    // threshold of 100, a fall from 101 to 100 queues the copy, a fall from 102 to 101 keeps it.
    // Clearing the flag stops a later release from queueing it again.
    if (int64_t(now) <=
            vd_settings_get(vd_vollerand_get_settings(r->pool), VD_SETTING_DEDUPLICATE_THRESHOLD) &&
        (record.flags & COPY_FLAG)) {
        vd_cluster_set_blocklet_flags(c, index, COPY_FLAG, false);
        // The hash is copied, since the cluster may have been compacted or checked in by the time
        // release_copies uses it.
        r->copies.emplace_back(record.hash.bytes, record.hash.bytes + r->hash_length);
    }
    count(r, (record.flags & FILTERED) ? FILTERED_KIND : ORDINARY, record.second_length);
}

// Gives up one copy's reference and, once it has none, its index entry; the copy's cluster is
// left checked out in *copy_cluster.
zr_errstack_t *release_copy(release_t *r, const std::vector<uint8_t> &hash, uint32_t home,
                            vd_cluster_t **copy_cluster) {
    vd_index_t *index = vd_vollerand_get_index(r->pool);
    *copy_cluster = nullptr;
    // Copies are found through the index; without one there is nothing to look up, and that is not
    // an error.
    if (index == nullptr)
        return nullptr;
    vd_cycle_lock_t lock{};
    // Held from the lookup until the entry is deleted, so that the copy's count and its index
    // entry change under one lock.
    vd_index_lock_cycle(index, r->log, hash.data(), &lock);
    vd_cluster_t *held = nullptr;
    int64_t i = -1;
    uint32_t collided = 0;
    zr_errstack_t *error =
        vd_blocklet_matcher_find_copy(index, r->stats, r->view, r->log, nullptr, home, hash.data(),
                                      r->hash_length, &lock, &held, &i, &collided);
    if (error == nullptr && held != nullptr && i >= 0) {
        const auto b = uint32_t(i);
        const uint32_t number = vd_cluster_get_number(held);
        vd_cluster_blocklet_t record;
        vd_cluster_get_blocklet_record(held, b, &record);
        char text[2 * VD_BLOCKLET_HASH_MAX_WIDTH + 1];
        // The lookup may lead to a record that is not flagged as a copy. Its count belongs to
        // BLOBs, so it is left alone with a warning.
        if (!(record.flags & IS_COPY)) {
            vd_cluster_hash_text(held, hash.data(), text);
            VD_LOG(r->log, ZR_LOG_WARNING,
                   "Blocklet with hash %s in cluster %u is not a copy. Left as it is.", text,
                   number);
        } else {
            const uint32_t now = vd_cluster_decrement_blocklet_reference_count(
                r->stats, r->log, held, b, 1, r->operation);
            if (now == 0) {
                // The index entry goes only when the copy has no references left, as an entry for
                // a blocklet still in use must stay findable.
                error = vd_index_delete_entry(index, r->log, &lock, hash.data(), number);
                // An ordinary copy adds nothing to the statistics; a filtered one comes off the
                // filtered rows.
                if (record.flags & FILTERED)
                    count(r, RELEASED_COPY, record.second_length);
            } else {
                // A tenured count stays where it is: the copy keeps its data and its entry.
                vd_cluster_hash_text(held, hash.data(), text);
                VD_LOG(r->log, ZR_LOG_WARNING,
                       "Copy of blocklet with hash %s in cluster %u keeps reference count %u. "
                       "Kept.",
                       text, number, now);
            }
        }
    }
    // Unlocked on success and failure alike. The cluster goes out still checked out even with an
    // error, and the caller must check it in.
    vd_index_unlock_cycle(index, r->log, &lock);
    *copy_cluster = held;
    return error;
}

// For a cluster already checked in, addressed by its number. The freed amount is not used.
zr_errstack_t *compact(release_t *r, uint32_t number) {
    uint64_t freed = 0;
    return vd_cluster_compact(r->pool, r->view, number, &freed, r->log);
}

// Compaction waits until the copies move on to another cluster, so neighbours share one pass: for
// copies in clusters 7, 7 and 9, cluster 7 is compacted when 9 turns up and 9 after the loop.
// previous is 0 until a copy has been found.
zr_errstack_t *release_copies(release_t *r, const std::vector<std::vector<uint8_t>> &hashes,
                              uint32_t home) {
    zr_errstack_t *error = nullptr;
    uint32_t previous = 0;
    for (const auto &hash : hashes) {
        vd_cluster_t *copy = nullptr;
        error = release_copy(r, hash, home, &copy);
        uint32_t number = 0;
        if (copy != nullptr) {
            number = vd_cluster_get_number(copy);
            // Checked in before any compaction and also after a failed release, whose error is
            // kept in preference to the one from the checkin.
            error = zr_errstack_keep_first(error, vd_cluster_view_checkin(r->view, copy));
        }
        if (error == nullptr && number != 0 && number != previous && previous != 0 &&
            !r->no_compact)
            error = compact(r, previous);
        if (number != 0)
            previous = number;
        // Stops at the first error; the cluster still waiting in previous is then not compacted
        // here.
        if (error != nullptr)
            return error;
    }
    if (previous != 0 && !r->no_compact)
        error = compact(r, previous);
    return error;
}

// Ends the work on the held cluster: it is compacted or checked in first, then the copies queued
// by release_one are released. Harmless when nothing is held, which lets process_chunk call it
// unconditionally at its end.
zr_errstack_t *finish_cluster(release_t *r) {
    if (r->held == nullptr)
        return nullptr;
    vd_cluster_t *c = r->held;
    // Cleared before anything can fail, so that a second call does not give the same cluster back
    // twice.
    r->held = nullptr;
    const uint32_t number = vd_cluster_get_number(c);
    zr_errstack_t *error = nullptr;
    if (r->unreferenced && !r->no_compact) {
        uint64_t freed = 0;
        // The compaction takes over the checked-out cluster, so no checkin follows on this path.
        error = vd_cluster_compact_checked_out(r->pool, r->view, c, &freed, r->log);
    } else {
        error = vd_cluster_view_checkin(r->view, c);
    }
    r->unreferenced = false;
    std::vector<std::vector<uint8_t>> hashes;
    // The swap empties the queue for the next cluster. The copies are released even if the
    // compaction or checkin failed, because their flags were already cleared in this cluster.
    hashes.swap(r->copies);
    return zr_errstack_keep_first(error, release_copies(r, hashes, number));
}

// Clusters 7, 3, 7 give 3, 7, so the journal gets each number once. The caller destroys the array.
zr_array_t *distinct_clusters(const std::vector<vd_sort_blocklet_t> &records) {
    std::vector<uint32_t> numbers;
    for (const auto &s : records)
        numbers.push_back(s.cluster);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    zr_array_t *a = zr_array_create(sizeof(uint32_t));
    for (uint32_t n : numbers)
        zr_array_append(a, &n);
    return a;
}

// Processes the records in their order; on a cancel those not done stay in the vector.
zr_errstack_t *process_chunk(release_t *r, std::vector<vd_sort_blocklet_t> &records) {
    // The journal is told of the chunk's clusters before the first count changes, and they are
    // closed together after the last one has been given back.
    zr_array_t *clusters = distinct_clusters(records);
    zr_errstack_t *error = vd_session_journal_open_cluster(r->journal, r->log, clusters);
    if (error != nullptr) {
        zr_array_destroy(clusters);
        return error;
    }
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(r->view, r->log);
    size_t done = 0;
    for (; done < records.size(); ++done) {
        const vd_sort_blocklet_t &s = records[done];
        // Called ahead of the cancel check, so a cancel raised by the probe stops the release
        // before this very blocklet.
        if (vd_delete_probe_t p = probe.load(); p != nullptr)
            p(s.blocklet_number);
        // done is not advanced on a cancel, so this record still counts as not released.
        if ((error = hard_cancel()) != nullptr)
            break;
        // Cluster numbers start at 1; a number outside the view's range marks the blocklet as
        // missing and the rest goes on.
        if (s.cluster > highest || s.cluster == 0) {
            r->missing = true;
            continue;
        }
        // The sort has put records of one cluster side by side, so a change of number means the
        // held cluster is finished. It must be given back before the next checkout overwrites
        // r->held.
        if (r->held != nullptr && vd_cluster_get_number(r->held) != s.cluster) {
            if ((error = finish_cluster(r)) != nullptr)
                break;
        }
        if (r->held == nullptr) {
            error = vd_cluster_view_checkout(r->view, r->log, s.cluster, 0, &r->held);
            if (error != nullptr)
                break;
            // A checkout can answer no error and still no cluster; that is treated as missing too.
            if (r->held == nullptr) {
                r->missing = true;
                continue;
            }
        }
        release_one(r, s.hash_prefix);
    }
    // Drops the records already dealt with, leaving what rescue has to save: a cancel at done = 4
    // of 10 records keeps the last 6.
    if (error != nullptr && zr_errstack_get_code(error) == 10017)
        records.erase(records.begin(), records.begin() + long(done));
    // The held cluster is given back after an error as well, with the earlier error kept.
    error = zr_errstack_keep_first(error, finish_cluster(r));
    error = zr_errstack_keep_first(error,
                                   vd_session_journal_close_clusters(r->journal, r->log, clusters));
    zr_array_destroy(clusters);
    return error;
}

// A BLOB flagged "Cancelled" that keeps the references of every blocklet not released: the
// records left of the chunk and the blocklets the release had not reached.
zr_errstack_t *rescue(release_t *r, std::vector<vd_sort_blocklet_t> left, uint32_t amount,
                      uint64_t below_first, uint64_t below_count, uint64_t above_first,
                      uint64_t above_end) {
    // Counts lowered so far are committed before a BLOB is written that covers the remaining
    // blocklets.
    zr_errstack_t *error = vd_cluster_view_commit(r->view, r->log);
    if (error != nullptr)
        return error;
    // The chunk was sorted by cluster position; the new BLOB needs its blocklets in their original
    // order.
    std::sort(left.begin(), left.end(),
              [](const vd_sort_blocklet_t &a, const vd_sort_blocklet_t &b) {
                  return a.blocklet_number < b.blocklet_number;
              });
    vd_blob_blocklet_list_t *list = vd_blob_create_blocklet_list(r->blob);
    vd_blob_blocklet_t *blocklet = vd_blob_create_blocklet(r->blob);
    for (const auto &s : left) {
        if ((error = vd_blob_get_blocklet(r->blob, s.blocklet_number, r->log, blocklet)) != nullptr)
            break;
        vd_blob_blocklet_list_append(list, blocklet);
    }
    vd_blob_t *saved = nullptr;
    if (error == nullptr)
        error = vd_blob_tree_create_blob(vd_vollerand_get_blob_tree(r->pool), r->log,
                                         vd_blob_get_hash_width(r->blob), false, &saved);
    if (error == nullptr) {
        vd_blob_set_tag(saved, vd_blob_header_get_tag_data(r->blob->header));
        vd_blob_set_flag(saved, r->log, VD_BLOB_FLAG_CANCELLED, true);
        // Given the counts this release was to take, so that deleting the saved BLOB later removes
        // exactly the references still outstanding.
        vd_blob_set_references(saved, r->log, amount, r->delta);
        // Appended in the order below, left, above, which keeps the blocklet order. The forward
        // case passes nothing below and the reverse case nothing above.
        if (below_count != 0)
            error = vd_blob_copy_blocklets(saved, r->blob, below_first, below_count, r->log);
        if (error == nullptr)
            error = vd_blob_append_blocklet_list(saved, list, r->log);
        if (error == nullptr && above_end > above_first)
            error = vd_blob_copy_blocklets(saved, r->blob, above_first, above_end - above_first,
                                           r->log);
        // Saved only when every part was copied; otherwise the object is destroyed without having
        // been saved.
        if (error == nullptr)
            error = vd_blob_save(saved, r->log);
        vd_blob_destroy(saved);
    }
    vd_blob_blocklet_destroy(blocklet);
    vd_blob_blocklet_list_destroy(list);
    return error;
}

void apply_statistics(release_t *r, uint32_t amount) {
    int64_t rows[6];
    memcpy(rows, r->rows, sizeof rows);
    // Rows 0 to 3 count for each BLOB reference given up: amount 3 and one blocklet of 4096 bytes
    // make 12288 bytes and 3 blocklets. Released copies in rows 4 and 5 exist once and are not
    // multiplied.
    for (int i = 0; i < 4; ++i)
        rows[i] *= int64_t(amount);
    const vd_stat_entry_t list[] = {
        {VD_STAT_INPUT_BYTES, rows[0]},
        {VD_STAT_INPUT_BLOCKLETS, rows[1]},
        {VD_STAT_FILTERED_BYTES, rows[2]},
        {VD_STAT_FILTERED_BLOCKLETS, rows[3]},
        {VD_STAT_FILTERED_BYTES, rows[4]},
        {VD_STAT_FILTERED_BLOCKLETS, rows[5]},
        {VD_STAT_NONE, 0},
    };
    vd_statistics_subtract_list(r->stats, r->log, list);
    // A failed flush is logged and dropped, as the blocklets are already released.
    zr_errstack_t *error = vd_flush_statistics(r->pool, r->log);
    log_dropped(r->log, error);
}

} // namespace

void vd_delete_set_probe(vd_delete_probe_t p) {
    probe.store(p);
}

zr_errstack_t *vd_delete_blocklets(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                   vd_session_journal_t *journal, vd_blob_t *blob, uint64_t first,
                                   uint64_t count_of, uint32_t amount, uint32_t delta,
                                   bool no_compact, bool reverse, bool apply,
                                   vd_operation_statistics_t *operation, zr_log_t *log) {
    // While compaction is disabled, emptied clusters are only checked in: a delete-all still
    // releases its blocklets and leaves them to a later compaction run.
    if (vd_states_get(vd_vollerand_get_states(pool), VD_STATES_COMPACT_DISABLED) == 1)
        no_compact = true;
    release_t r{pool,
                view,
                journal,
                blob,
                delta,
                no_compact,
                operation,
                log,
                vd_vollerand_get_statistics(pool),
                vd_vollerand_get_blocklet_hash_length(pool)};
    // Sets how many records are gathered, sorted and journalled at a time, counting 32 bytes a
    // record.
    const int64_t buffer =
        vd_settings_get(vd_vollerand_get_settings(pool), VD_SETTING_DELETE_BUFFER_SIZE);
    const uint32_t limit = count_of > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count_of);
    // A buffer of 65536 allows 2048 records, but a BLOB of 100 blocklets needs only 100. A buffer
    // below 64 gives 1, and the result is at least 1, so the loop below advances.
    const uint32_t chunk = std::max<uint32_t>(
        1, std::min<uint64_t>(buffer < 64 ? 1 : uint64_t(buffer) / 32, std::max(limit, 1u)));
    zr_errstack_t *error = nullptr;
    uint64_t done = 0; // blocklets taken so far, from the start or from the end
    vd_blob_blocklet_t *blocklet = vd_blob_create_blocklet(blob);
    std::vector<vd_sort_blocklet_t> records;
    records.reserve(std::min<uint64_t>(chunk, count_of));
    bool last = false;
    while (done < count_of && !last && error == nullptr) {
        // The last chunk may be shorter. With first 0, 10 blocklets and chunks of 4, the reverse
        // walk has low at 6, 2 and 0 with n at 4, 4 and 2; forward it is 0, 4 and 8.
        const uint64_t n = std::min<uint64_t>(chunk, count_of - done);
        // Normal: [first + done, first + done + n); reverse: the n highest not yet taken.
        const uint64_t low = reverse ? first + (count_of - done - n) : first + done;
        records.clear();
        // Used by the reverse walk: cluster number to the highest blocklet number of this chunk
        // that lies in it.
        std::unordered_map<uint32_t, uint64_t> last_use;
        for (uint64_t k = 0; k < n && error == nullptr; ++k) {
            const uint64_t number = reverse ? low + n - 1 - k : low + k;
            error = vd_blob_get_blocklet(blob, number, log, blocklet);
            if (error != nullptr)
                break;
            // Pattern blocklets are counted here and get no record, as there is no cluster count
            // to lower for them.
            if (vd_blob_blocklet_get_flags(blocklet) & VD_BLOB_BLOCKLET_PATTERN) {
                count(&r, ORDINARY, vd_blob_blocklet_get_stored_length(blocklet));
                continue;
            }
            const uint32_t cluster = vd_blob_blocklet_get_cluster(blocklet);
            uint64_t offset = VD_SORT_BLOCKLET_NO_POSITION;
            error = vd_cluster_view_get_header_log_offset(view, log, cluster, &offset);
            if (error != nullptr)
                break;
            vd_sort_blocklet_t s;
            // Offsets beyond the 32-bit field are capped to the no-position value, so such
            // clusters sort after those with a known position.
            vd_sort_blocklet_initialise(&s, cluster, vd_blob_blocklet_get_hash_prefix(blocklet),
                                        offset > VD_SORT_BLOCKLET_NO_POSITION
                                            ? VD_SORT_BLOCKLET_NO_POSITION
                                            : uint32_t(offset),
                                        number);
            // Numbers descend in this walk and emplace keeps the first value, so the whole cluster
            // shares the highest number seen in it.
            if (reverse)
                s.group = last_use.emplace(cluster, number).first->second;
            records.push_back(s);
        }
        // Code 6 means a corrupt blocklet list: the records read so far are still released, then
        // the loop ends without an error. Other errors leave at once, and this chunk's records are
        // not released.
        if (error != nullptr) {
            if (zr_errstack_get_code(error) != 6)
                break;
            VD_LOG(log, ZR_LOG_WARNING,
                   "Error deleting blocklets, blocklet list corrupt. Ignored.");
            zr_errstack_destroy(error);
            error = nullptr;
            last = true;
        }
        // Either order keeps one cluster's records together. Reverse: blocklets 9, 8, 7, 6 in
        // clusters 5, 3, 5, 3 get groups 9, 8, 9, 8 and are taken as 9, 7, 8, 6; the stable sort
        // keeps descending numbers within a group. Forward: equal positions, such as several
        // clusters without one, are separated by cluster number.
        std::stable_sort(records.begin(), records.end(),
                         [reverse](const vd_sort_blocklet_t &a, const vd_sort_blocklet_t &b) {
                             if (reverse)
                                 return a.group > b.group;
                             if (a.header_position != b.header_position)
                                 return a.header_position < b.header_position;
                             if (a.cluster != b.cluster)
                                 return a.cluster < b.cluster;
                             return a.hash_prefix < b.hash_prefix;
                         });
        error = process_chunk(&r, records);
        // With 100 blocklets in chunks of 40, a cancel in the second chunk saves its leftover
        // records plus 80 to 99 going forward, or 0 to 19 plus the leftovers in reverse. A failed
        // rescue is only logged, and the caller still gets the cancel.
        if (error != nullptr && zr_errstack_get_code(error) == 10017) {
            // Normal: the records left, then everything after the chunk. Reverse: everything
            // below the chunk, then the records left.
            zr_errstack_t *lost =
                reverse ? rescue(&r, records, amount, first, low - first, 0, 0)
                        : rescue(&r, records, amount, 0, 0, low + n, first + count_of);
            log_dropped(log, lost);
        }
        done += n;
    }
    vd_blob_blocklet_destroy(blocklet);
    if (r.missing && count_of != 0) {
        char text[2 * VD_BLOB_TAG_MAX_WIDTH + 1];
        vd_blob_tag_data_to_ascii(vd_blob_header_get_tag_data(blob->header),
                                  vd_blob_get_tag_width(blob), text);
        VD_LOG(log, ZR_LOG_WARNING,
               "Error deleting BLOB %s blocklets %" PRIu64 "-%" PRIu64
               ", some blocklets were missing. Ignored.",
               text, first, first + count_of - 1);
    }
    // After a failure the caller does not book the deletion, so what was released comes off here
    // even without apply.
    if (error != nullptr || apply)
        apply_statistics(&r, amount);
    return error;
}

// The whole BLOB is released with its statistics applied here, and no operation statistics are
// kept.
zr_errstack_t *vd_delete_cancelled_store(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                         vd_session_journal_t *journal, vd_blob_t *blob,
                                         uint32_t amount, uint32_t delta, bool no_compact,
                                         bool reverse, zr_log_t *log) {
    return vd_delete_blocklets(pool, view, journal, blob, 0, vd_blob_get_blocklet_count(blob),
                               amount, delta, no_compact, reverse, true, nullptr, log);
}
