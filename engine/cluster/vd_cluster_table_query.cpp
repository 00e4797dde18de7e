// Cluster table queries over many clusters, pins, corrections, the iterator and the upgrades of
// older pools.
#include "engine/cluster/vd_cluster_table.h"

#include "engine/cluster/vd_cluster_table_int.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <string>

namespace {

// Set at creation, tested on each call that takes an iterator, and replaced by their bitwise
// complements before the memory is freed. A stale or overwritten iterator then fails the check
// instead of being used.
constexpr uint32_t ITERATOR_HEAD = 0xDD57FE69;
constexpr uint32_t ITERATOR_TAIL = 0xE845520A;
constexpr uint32_t ITERATOR_HEAD_DEAD = 0x22A80196;
constexpr uint32_t ITERATOR_TAIL_DEAD = 0x17BAADF5;

// The set-bit count of a run: the cached one when the run is cached, else the stored one.
uint32_t current_count(vd_cluster_table_t *table, uint32_t index, uint32_t run) {
    // The cached count has to win: the entry may hold changes that are not written back yet, and
    // the stored count would lag behind them. Peeking leaves the cache's ageing alone, so a count
    // over many runs does not disturb it.
    vd_cluster_table_run_t *entry =
        vd_cluster_table_peek_run(table, vd_cluster_table_flags[index].flag, run);
    return entry != nullptr ? entry->set_count : vd_cluster_table_stored_count(table, index, run);
}

// Walks the runs in ascending order and stops at the first one holding a match, taking the lowest
// bit over the wanted flags. With value nonzero a cluster matches if any of the flags is set, with
// value 0 if any is clear. Number stays 0 when nothing matches, which is unambiguous because
// clusters start at 1. The caller holds the table mutex.
zr_errstack_t *find_first(vd_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                          uint32_t value, uint32_t *number) {
    *number = 0;
    const uint32_t r = table->run_bits;
    const uint32_t first_run = vd_cluster_table_run_of(table, first);
    const uint32_t last_run = vd_cluster_table_run_of(table, last);
    for (uint32_t i = first_run; i <= last_run; ++i) {
        // Only the first and last runs are cut to the range. With run_bits 8, first 3 and last 20,
        // run 0 is searched from bit 2, run 1 in full and run 2 up to bit 3.
        const uint32_t lo = i == first_run ? vd_cluster_table_bit_of(table, first) : 0;
        const uint32_t hi = i == last_run ? vd_cluster_table_bit_of(table, last) : r - 1;
        bool found = false;
        uint32_t best = 0;
        for (uint32_t f = 0; f < VD_CLUSTER_TABLE_FLAG_COUNT; ++f) {
            const uint8_t flag = vd_cluster_table_flags[f].flag;
            if ((flags & flag) == 0)
                continue;
            // A set bit needs a count above 0 and a clear bit a count below run_bits. A run past
            // the end of a flag's file has a stored count of 0, so it can match a search for clear
            // clusters but not one for set clusters.
            auto can_match = [&](uint32_t s) { return value != 0 ? s != 0 : s != r; };
            vd_cluster_table_run_t *entry = vd_cluster_table_peek_run(table, flag, i);
            if (entry == nullptr) {
                // Runs that cannot hold a match are passed over without being read.
                if (!can_match(vd_cluster_table_stored_count(table, f, i)))
                    continue;
                if (zr_errstack_t *error = vd_cluster_table_get_run(table, flag, i, &entry))
                    return error;
            }
            // Tested again on the entry itself, since a run that was already cached has not been
            // through the stored-count test.
            if (!can_match(entry->set_count))
                continue;
            uint32_t bit = 0;
            // The whole run's count may come from bits outside lo..hi, so the search can still
            // find nothing. All wanted flags are tried before returning, because a later flag may
            // hold a lower bit than an earlier one.
            if (zr_bitmap_find(entry->bits, value != 0 ? 1 : 0, lo, hi - lo + 1, &bit) != 0 &&
                (!found || bit < best)) {
                best = bit;
                found = true;
            }
        }
        if (found) {
            *number = i * r + best + 1;
            ZR_ASSERT(*number >= first && *number <= last, "Cluster out of range.");
            return nullptr;
        }
    }
    return nullptr;
}

// The flagged clusters of bits lo..hi of run i.
zr_errstack_t *count_run(vd_cluster_table_t *table, uint32_t i, uint32_t lo, uint32_t hi,
                         uint8_t flags, uint64_t *count) {
    *count = 0;
    const uint32_t r = table->run_bits;
    // Bits lo and hi are both included, so width is at least 1. A result of 0 can therefore stand
    // for "not answered yet" further down.
    const uint32_t width = hi - lo + 1;
    zr_memory_bitmap_t *scratch = nullptr;
    zr_errstack_t *error = nullptr;
    for (uint32_t f = 0; f < VD_CLUSTER_TABLE_FLAG_COUNT && error == nullptr; ++f) {
        const uint8_t flag = vd_cluster_table_flags[f].flag;
        if ((flags & flag) == 0)
            continue;
        const uint32_t s = current_count(table, f, i);
        // With every bit of one flag set, each cluster in lo..hi already counts, so the other
        // flags can add nothing. This overrides whatever has been gathered in scratch.
        if (s == r) {
            *count = width;
            break;
        }
        // One flag over a whole run is answered by its count alone, without reading the bits.
        if (flags == flag && width == r) {
            *count = s;
            break;
        }
        if (s == 0)
            continue;
        vd_cluster_table_run_t *entry = nullptr;
        if ((error = vd_cluster_table_get_run(table, flag, i, &entry)) != nullptr)
            break;
        // One flag over part of a run: the count does not tell which bits are set, so they are
        // counted in place and no scratch bitmap is needed.
        if (flags == flag) {
            *count = zr_bitmap_count_range(entry->bits, lo, width);
            break;
        }
        // Several flags are merged before counting, since adding their counts would count a
        // cluster once per flag. Bits 1 and 2 under one flag and bits 2 and 3 under another make 3
        // clusters, not 4. Each run is merged as soon as it is fetched, so no entry pointer has to
        // outlive the next fetch.
        if (scratch == nullptr) {
            scratch = zr_bitmap_create(r);
            zr_bitmap_clear_all(scratch);
        }
        zr_bitmap_or(scratch, entry->bits);
    }
    // A nonzero count here means a full run has already given the answer, and the partly merged
    // scratch must not replace it.
    if (error == nullptr && scratch != nullptr && *count == 0)
        *count = zr_bitmap_count_range(scratch, lo, width);
    if (scratch != nullptr)
        zr_bitmap_destroy(scratch);
    return error;
}

// Splits the range into a partial first run, a partial last run and the whole runs between. With
// run_bits 8, clusters 3 to 20 become bits 2..7 of run 0, all of run 1 and bits 0..3 of run 2. The
// caller holds the table mutex.
zr_errstack_t *count_range(vd_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                           uint64_t *count) {
    *count = 0;
    const uint32_t r = table->run_bits;
    const uint32_t first_run = vd_cluster_table_run_of(table, first);
    const uint32_t last_run = vd_cluster_table_run_of(table, last);
    const uint32_t lo = vd_cluster_table_bit_of(table, first);
    const uint32_t hi = vd_cluster_table_bit_of(table, last);
    // Handled apart, because the split below would count from lo to the run's end and again from
    // its start to hi.
    if (first_run == last_run)
        return count_run(table, first_run, lo, hi, flags, count);
    uint64_t part = 0;
    uint32_t whole_first = first_run, whole_last = last_run;
    if (lo != 0) {
        if (zr_errstack_t *error = count_run(table, first_run, lo, r - 1, flags, &part))
            return error;
        ZR_ASSERT(part <= uint64_t(r - lo), "Error counting clusters.");
        *count += part;
        ++whole_first;
    }
    if (hi != r - 1) {
        if (zr_errstack_t *error = count_run(table, last_run, 0, hi, flags, &part))
            return error;
        ZR_ASSERT(part <= uint64_t(hi) + 1, "Error counting clusters.");
        *count += part;
        // This cannot wrap below 0, as last_run is greater than first_run here. For clusters 3 to
        // 12 with run_bits 8, whole_first becomes 1 and whole_last 0, and the loop over whole runs
        // does nothing.
        --whole_last;
    }
    // True when just one bit is set: 8 & 7 is 0, while 6 & 5 leaves 4. Whole runs of a single flag
    // are then summed from their counts with no bitmap read, which keeps counts over large ranges
    // cheap.
    const bool single = (flags & (flags - 1)) == 0;
    for (uint64_t i = whole_first; i <= whole_last && whole_first <= whole_last; ++i) {
        if (single) {
            *count += current_count(table, vd_cluster_table_flag_index(flags), uint32_t(i));
            continue;
        }
        if (zr_errstack_t *error = count_run(table, uint32_t(i), 0, r - 1, flags, &part))
            return error;
        *count += part;
    }
    return nullptr;
}

// Tests first and changes only on a difference. Changed becomes 1 only after the change has
// succeeded. The caller holds the table mutex.
zr_errstack_t *update(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags, uint32_t value,
                      uint32_t *changed) {
    *changed = 0;
    uint32_t result = 0;
    // The test may read runs from disk (cached_only is false), so a "maybe" cannot be a proper
    // answer here.
    if (zr_errstack_t *error = vd_cluster_table_test(table, cluster, flags, 1, false, &result))
        return error;
    ZR_ASSERT(result != VD_CLUSTER_TABLE_MAYBE, "Unexpected 'maybe' result returned.");
    if (result == (value != 0 ? 1u : 0u))
        return nullptr;
    // Must come before the change, which expects the highest number to reach this cluster already.
    table->highest = std::max(table->highest, cluster);
    if (zr_errstack_t *error =
            vd_cluster_table_change(table, cluster, flags, value != 0, VD_CLUSTER_TABLE_TAG_PLAIN))
        return error;
    *changed = 1;
    return nullptr;
}

} // namespace

zr_errstack_t *vd_cluster_table_find_first(vd_cluster_table_t *table, uint32_t first, uint32_t last,
                                           uint8_t flags, uint32_t value, uint32_t *number) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_range(first, last);
    vd_cluster_table_check_flags(flags);
    zr_mutex_hold hold(table->mutex);
    return find_first(table, first, last, flags, value, number);
}

zr_errstack_t *vd_cluster_table_count(vd_cluster_table_t *table, uint32_t first, uint32_t last,
                                      uint8_t flags, uint32_t *count) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_range(first, last);
    vd_cluster_table_check_flags(flags);
    // Summed in 64 bits and capped when handed out; on an error the caller gets 0, not a partial
    // sum.
    uint64_t n = 0;
    zr_errstack_t *error = count_range(table, first, last, flags, &n);
    *count = error == nullptr ? static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)) : 0;
    return error;
}

// Scores each run by how many of its clusters have the flag in the wanted state and lie outside
// the excluded ranges. The result is that run's first cluster and its score, not a stretch of
// adjacent clusters. Equal scores keep the lowest run. If no run scores, both results are 0.
zr_errstack_t *vd_cluster_table_find_best_run(vd_cluster_table_t *table, zr_range_list_t *excluded,
                                              uint8_t flag, uint32_t value, uint32_t *first,
                                              uint32_t *count) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    *first = 0;
    *count = 0;
    const uint32_t index = vd_cluster_table_flag_index(flag);
    const uint64_t r = table->run_bits;
    zr_mutex_hold hold(table->mutex);
    const uint64_t runs = vd_cluster_table_run_count(table, index);
    // With no stored runs each cluster counts as clear, so a search for clear clusters gets the
    // whole first run and a search for set ones gets a count of 0.
    if (runs == 0) {
        *first = 1;
        *count = value == 0 ? table->run_bits : 0;
        return nullptr;
    }
    uint64_t best_count = 0, best_first = 0;
    for (uint64_t i = 0; i < runs; ++i) {
        // Kept in 64 bits because the last run may reach past the largest 32-bit cluster number.
        const uint64_t run_first = i * r + 1, run_last = run_first + r - 1;
        if (run_first > UINT32_MAX)
            break;
        uint64_t c = 0;
        low_rbtree_node_t *node = nullptr;
        uint32_t range_first = 0, range_last = 0;
        bool has = false;
        if (excluded != nullptr) {
            zr_range_list_iterator_start(excluded, static_cast<uint32_t>(run_first), &node);
            has = zr_range_list_iterator_next(excluded, &node, &range_first, &range_last) != 0;
        }
        // Only a run that overlaps an excluded range is read, since counts cannot tell which bits
        // fall inside it. With run_bits 8, clusters 9 to 16 all clear and 12 to 14 excluded, a
        // search for clear clusters scores 5.
        if (has && range_last >= run_first && range_first <= run_last) {
            vd_cluster_table_run_t *entry = nullptr;
            if (zr_errstack_t *error =
                    vd_cluster_table_get_run(table, flag, static_cast<uint32_t>(i), &entry))
                return error;
            for (uint32_t b = 0; b < r; ++b) {
                const uint64_t k = run_first + b;
                // Moves on to the next range once k has passed the current one. One pass is enough
                // as long as the list yields its ranges in ascending order.
                while (has && k > range_last)
                    has = zr_range_list_iterator_next(excluded, &node, &range_first, &range_last) !=
                          0;
                const bool inside = has && k >= range_first && k <= range_last;
                if (!inside && zr_bitmap_test(entry->bits, b) == (value != 0))
                    ++c;
            }
        } else {
            // No exclusion touches this run, so its count is enough and nothing is read.
            const uint32_t s = current_count(table, index, static_cast<uint32_t>(i));
            c = value != 0 ? s : r - s;
        }
        ZR_ASSERT(c <= UINT32_MAX, "Too many bits for 1 flag.");
        if (c > best_count) {
            best_count = c;
            best_first = run_first;
        }
    }
    *first = static_cast<uint32_t>(best_first);
    *count = static_cast<uint32_t>(best_count);
    return nullptr;
}

// Runs count from 0 and clusters from 1: with run_bits 8, cluster 20 is in run 2, which starts at
// cluster 17. Cluster 0 is refused because the subtraction in run_of would wrap.
uint32_t vd_cluster_table_get_run_start(const vd_cluster_table_t *table, uint32_t cluster) {
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    return vd_cluster_table_run_of(table, cluster) * table->run_bits + 1;
}

zr_errstack_t *vd_cluster_table_pin_runs(vd_cluster_table_t *table, uint32_t first, uint32_t last,
                                         uint8_t flag, bool pinned) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_range(first, last);
    vd_cluster_table_flag_index(flag);
    zr_mutex_hold hold(table->mutex);
    for (uint32_t i = vd_cluster_table_run_of(table, first);
         i <= vd_cluster_table_run_of(table, last); ++i) {
        vd_cluster_table_run_t *entry = nullptr;
        // Unpinning also goes through here, so a run that is not cached is read in first. If a
        // read fails, the runs before it keep the state they were just given.
        if (zr_errstack_t *error = vd_cluster_table_get_run(table, flag, i, &entry))
            return error;
        // A plain mark, not a count: one unpin releases the run however often it was pinned.
        entry->pinned = pinned ? 1 : 0;
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_table_update_flags(vd_cluster_table_t *table, uint32_t cluster,
                                             uint8_t flags, uint32_t value, uint32_t *changed) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_flags(flags);
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    zr_mutex_hold hold(table->mutex);
    return update(table, cluster, flags, value, changed);
}

// Goes through update cluster by cluster, so only bits that are set cause a change. Changed tells
// whether at least one was cleared, and on an error it still reports those cleared before it.
zr_errstack_t *vd_cluster_table_clear_flag_above(vd_cluster_table_t *table, uint32_t cluster,
                                                 uint8_t flag, uint32_t *changed) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    *changed = 0;
    const uint32_t index = vd_cluster_table_flag_index(flag);
    zr_mutex_hold hold(table->mutex);
    const uint64_t runs = vd_cluster_table_run_count(table, index);
    if (runs == 0 || cluster == UINT32_MAX)
        return nullptr;
    // The limit comes from the flag's file, not from the highest cluster number. With 3 runs of 8
    // bits and cluster 20, clusters 21 to 24 are visited.
    const uint64_t end = runs * table->run_bits;
    ZR_ASSERT(end <= UINT32_MAX, "Disk bitmap too big.");
    // Through the last cluster the flag's file holds.
    for (uint64_t n = uint64_t(cluster) + 1; n <= std::min<uint64_t>(end, UINT32_MAX); ++n) {
        uint32_t one = 0;
        if (zr_errstack_t *error = update(table, static_cast<uint32_t>(n), flag, 0, &one))
            return error;
        *changed |= one;
    }
    return nullptr;
}

bool vd_cluster_table_get_verify_required(const vd_cluster_table_t *table) {
    return table->verify_required != 0;
}

// Clears the request in memory only. The marks in the states that make the upgrade ask for a
// verify are left as they are.
void vd_cluster_table_clear_verify_flags(vd_cluster_table_t *table) {
    table->verify_required = 0;
    table->automatic_verify = 0;
}

// For clusters 3 and 7 the text ends in "clusters 3, 7."; the last number takes a full stop in
// place of the comma.
zr_rope_t *vd_cluster_table_dump_label(const zr_array_t *numbers) {
    if (numbers == nullptr)
        return zr_rope_create("Dumping cluster table flags for each cluster.");
    const uint32_t n = zr_array_count(numbers);
    std::string text = "Dumping cluster table flags for cluster";
    if (n > 1)
        text += "s";
    for (uint32_t i = 0; i < n; ++i) {
        char piece[32];
        snprintf(piece, sizeof piece, " %" PRIu32 "%c",
                 *static_cast<const uint32_t *>(zr_array_get(numbers, i)), i + 1 < n ? ',' : '.');
        text += piece;
    }
    return zr_rope_create(text.c_str());
}

// The iterator borrows the table, which must outlive it. Flags of 0 are accepted and give an empty
// iteration.
vd_cluster_table_iterator_t *vd_cluster_table_iterator_create(vd_cluster_table_t *table,
                                                              uint8_t flags) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    // The six flags fill bits 0 to 5, so 63 is the largest valid combination.
    ZR_ASSERT(flags < 64, "Unknown cluster flags.");
    auto *iterator = static_cast<vd_cluster_table_iterator_t *>(
        zr_mem_alloc(sizeof(vd_cluster_table_iterator_t)));
    *iterator = {ITERATOR_HEAD, table, flags, 0, 0, ITERATOR_TAIL};
    return iterator;
}

static void iterator_check(const vd_cluster_table_iterator_t *iterator) {
    ZR_ASSERT(iterator != nullptr, "NULL.");
    ZR_ASSERT(iterator->head_guard == ITERATOR_HEAD, "Mag1.");
    ZR_ASSERT(iterator->tail_guard == ITERATOR_TAIL, "Mag2.");
}

zr_errstack_t *vd_cluster_table_iterator_next(vd_cluster_table_iterator_t *iterator,
                                              uint32_t *number) {
    iterator_check(iterator);
    *number = 0;
    vd_cluster_table_t *table = iterator->table;
    zr_mutex_hold hold(table->mutex);
    // Also guarantees that last + 1 neither wraps nor passes the highest number. The highest
    // number is read afresh on each call, so clusters added during the iteration are reached too.
    if (iterator->flags == 0 || iterator->last >= table->highest)
        return nullptr;
    // Calls the inner search, as the mutex is already held here and the public function would take
    // it again.
    zr_errstack_t *error =
        find_first(table, iterator->last + 1, table->highest, iterator->flags, 1, number);
    if (error != nullptr) {
        *number = 0;
        return error;
    }
    // At the end last stays where it is, so a later call searches the remainder again and can
    // return a cluster flagged since.
    if (*number != 0) {
        iterator->last = *number;
        ++iterator->returned;
    }
    return nullptr;
}

// Gives the total for the iteration: clusters already returned plus those flagged ahead of the
// position. After 3 returned with 5 ahead it is 8. The position does not move, and returned
// clusters still count if their flags have since been cleared.
zr_errstack_t *vd_cluster_table_iterator_count(vd_cluster_table_iterator_t *iterator,
                                               uint32_t *count) {
    iterator_check(iterator);
    ZR_ASSERT(count != nullptr, "Count pointer is NULL");
    *count = 0;
    vd_cluster_table_t *table = iterator->table;
    zr_mutex_hold hold(table->mutex);
    uint64_t ahead = 0;
    if (iterator->flags != 0 && iterator->last < table->highest)
        if (zr_errstack_t *error =
                count_range(table, iterator->last + 1, table->highest, iterator->flags, &ahead))
            return error;
    *count = static_cast<uint32_t>(std::min<uint64_t>(iterator->returned + ahead, UINT32_MAX));
    return nullptr;
}

void vd_cluster_table_iterator_destroy(vd_cluster_table_iterator_t *iterator) {
    iterator_check(iterator);
    iterator->head_guard = ITERATOR_HEAD_DEAD;
    iterator->tail_guard = ITERATOR_TAIL_DEAD;
    zr_mem_free(iterator);
}

// A ladder of version steps, each leaving the version its successor tests, so an old pool climbs
// all of them in one call. From 111 the steps raise it to 113, 117, 119, 120 and 122. From 120
// only the last step runs, which reports upgraded files but no verify unless a pending mark is
// found in the states.
zr_errstack_t *vd_cluster_table_upgrade(zr_log_t *log, const zr_rope_t *pool_directory,
                                        vd_settings_t *settings, vd_states_t *states,
                                        bool *upgrade_files, bool *verify_required,
                                        bool *automatic_verify) {
    *upgrade_files = *verify_required = *automatic_verify = false;
    uint32_t v = vd_settings_get_loaded_version(settings);
    bool moved = false, settings_upgrade = false, old_verify = false, deleted = false,
         created = false;
    // Keeps the local copy in step with the settings; without it the later tests would still see
    // the loaded version.
    auto raise = [&](uint32_t to) {
        vd_settings_raise_version(settings, log, to);
        v = to;
    };
    if (v <= 112) {
        VD_LOG(log, ZR_LOG_NOTICE, "Upgrading cluster fat table to cluster reuse table.");
        std::string dir = zr_rope_text(pool_directory);
        // An empty directory gets no slash, which would turn the relative path into one from the
        // root. "/pool" becomes "/pool/cluster_table/".
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        dir += "cluster_table/";
        zr_rope_t *path = zr_rope_create(dir.c_str());
        zr_errstack_t *error = zr_filemisc_create_directory_path(path);
        zr_rope_destroy(path);
        uint32_t done = 0;
        if (error == nullptr)
            error = zr_disk_bitmap_rename((dir + "fat").c_str(), (dir + "reuse").c_str(), nullptr,
                                          log, 0, &done);
        // Leaves before the version is raised, so the next open tries this step again.
        if (error != nullptr)
            return vd_wrapper_map_error(error, true);
        moved = done != 0;
        raise(113);
    }
    if (v <= 116) {
        VD_LOG(log, ZR_LOG_INFORMATION,
               "Upgrading settings major version from %" PRIu32
               ", an automatic cluster table verify will be run. Internal reference #%s.",
               v, "6D0B6227");
        raise(117);
        settings_upgrade = true;
    }
    if (v <= 118) {
        const bool verify_old = v >= 110;
        VD_LOG(log, ZR_LOG_INFORMATION,
               "Upgrading settings major version from %" PRIu32 "%s. Internal reference #A89EC742.",
               v, verify_old ? ", an automatic cluster table verify will be run" : "");
        raise(119);
        old_verify = verify_old;
    }
    const int64_t deleted_bytes =
        states == nullptr ? 0 : vd_states_get(states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES);
    // The mark is still set from an earlier open whose verify did not finish, so the verify is
    // asked for again at any version. A version below 120 is not raised here, but the last step
    // still takes it to 122.
    if (deleted_bytes == 1) {
        VD_LOG(log, ZR_LOG_INFORMATION,
               "A background cluster table verify did not complete, an automatic cluster table "
               "verify will be run. Internal reference #%s.",
               "310C553B");
        deleted = true;
    } else if (v < 120) {
        VD_LOG(log, ZR_LOG_INFORMATION,
               "Upgrading settings major version from %" PRIu32
               ", an automatic cluster table verify will be run. Internal reference #%s.",
               v, "656C2D28");
        // Records the verify as pending so that a later open can ask for it again. This function
        // does not reset the mark.
        if (states != nullptr)
            vd_states_set(states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
        raise(120);
        deleted = true;
    }
    // A second pending mark, only read here; it asks for a verify whatever the version.
    if (states != nullptr &&
        vd_states_get(states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        VD_LOG(log, ZR_LOG_INFORMATION,
               "A background cluster table verify did not complete, an automatic cluster table "
               "verify will be run. Internal reference #%s.",
               "B1083D0E");
        deleted = true;
    }
    if (v <= 121) {
        VD_LOG(log, ZR_LOG_NOTICE, "Upgrade cluster table to include \"Verified\" table.");
        raise(122);
        created = true;
    }
    *upgrade_files = moved || settings_upgrade || created;
    *verify_required = settings_upgrade || old_verify || deleted;
    *automatic_verify = settings_upgrade;
    return nullptr;
}
