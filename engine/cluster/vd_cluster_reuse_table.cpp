// The cluster reuse table.
#include "engine/cluster/vd_cluster_reuse_table.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>

namespace {

// Hands out cluster numbers, either ones the cluster table records as reusable or new ones from
// next_new upwards. vd_cluster_reuse_table_allocate looks for them in one run of the table at a
// time, kept pinned, with a cursor that remembers where to resume; choose_run picks the next run
// when that one gives nothing. The mark and check calls bring the table's flags and next_new in
// line with what the caller knows. The mutex guards this shared state. Number 0 means none
// throughout, and without a table only new numbers are given.
constexpr uint32_t HEAD = 0xB96C34F8;
constexpr uint32_t TAIL = 0xC982AACB;
// The complements of the live guards, written on destruction so that the guard check fails for a
// table already destroyed.
constexpr uint32_t HEAD_DEAD = 0x4693CB07;
constexpr uint32_t TAIL_DEAD = 0x367D5534;
constexpr int32_t RANK = 29;

// Valid numbers run from 1 to limit. With a limit of 100, 99 gives 100 and 100 gives 0, which ends
// the loops that use this.
uint32_t next_of(const vd_cluster_reuse_table_t *reuse, uint32_t n) {
    return n < reuse->limit ? n + 1 : 0;
}

zr_errstack_t *full(const char *reference) {
    zr_errstack_t *error =
        zr_errstack_create(VD_ERROR_POOL_FULL, "Internal reference: #%s.", reference);
    zr_errstack_add(error, "Cluster reuse table reached cluster limit.");
    zr_errstack_add(error, "Vollerand is full.");
    return error;
}

// A null list excludes nothing.
bool excluded_has(zr_range_list_t *excluded, uint32_t n) {
    return excluded != nullptr && zr_range_list_contains(excluded, n, n);
}

// 1 reusable, 0 not, VD_CLUSTER_TABLE_MAYBE when cheap and its run is not cached.
zr_errstack_t *reusable(vd_cluster_reuse_table_t *reuse, uint32_t n, bool cheap, uint32_t *result) {
    *result = 0;
    if (n == 0 || n > reuse->limit)
        return nullptr;
    // Numbers from next_new on count as reusable without asking the table. A next_new of 0 means
    // that no new numbers are left.
    if (reuse->next_new != 0 && n >= reuse->next_new) {
        *result = 1;
        return nullptr;
    }
    if (reuse->table == nullptr)
        return nullptr;
    // The flag is inverted: set means not reusable, clear means reusable. A skip of 0 therefore
    // becomes a result of 1.
    uint32_t skip = 0;
    if (cheap) {
        vd_cluster_table_test_flags_cached(reuse->table, n, VD_CLUSTER_TABLE_REUSE, 0, &skip);
    } else if (zr_errstack_t *error =
                   vd_cluster_table_test_flags(reuse->table, n, VD_CLUSTER_TABLE_REUSE, 0, &skip)) {
        return error;
    }
    *result = skip == VD_CLUSTER_TABLE_MAYBE ? VD_CLUSTER_TABLE_MAYBE : (skip == 0 ? 1 : 0);
    return nullptr;
}

// The first reusable number from n on by cheap tests; n itself where a test cannot tell.
uint32_t position_from(vd_cluster_reuse_table_t *reuse, uint32_t n) {
    for (uint32_t k = n; k != 0; k = next_of(reuse, k)) {
        uint32_t r = 0;
        zr_errstack_t *error = reusable(reuse, k, true, &r);
        // Falling back to n instead of k only costs a longer scan later, while moving on could
        // pass over a reusable number.
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return n;
        }
        if (r == 1)
            return k;
        if (r == VD_CLUSTER_TABLE_MAYBE)
            return n;
    }
    return 0;
}

zr_errstack_t *choose_run(vd_cluster_reuse_table_t *reuse, zr_range_list_t *excluded) {
    // The list is extended below, so a copy is taken and the caller's list stays as it was.
    zr_range_list_t *copy =
        excluded != nullptr ? zr_range_list_copy(excluded) : zr_range_list_create(16);
    // New numbers are kept out of the search, so that the count reflects only used numbers that
    // became reusable.
    if (reuse->next_new != 0)
        zr_range_list_add(copy, reuse->next_new, UINT32_MAX);
    uint32_t start = 0, count = 0;
    zr_errstack_t *error = vd_cluster_table_find_best_run(
        reuse->table, copy, VD_CLUSTER_TABLE_REUSE, 0, &start, &count);
    zr_range_list_destroy(copy);
    if (error != nullptr)
        return error;
    uint32_t run = 0;
    // With a threshold of 50 and a best run of 20, the run holding next_new is preferred. Once no
    // new numbers are left, the run of 20 is taken after all, and only a count of 0 means full.
    if (count >= reuse->threshold)
        run = start;
    else if (reuse->next_new != 0)
        run = vd_cluster_table_get_run_start(reuse->table, reuse->next_new);
    else if (count != 0)
        run = start;
    else
        return full("EE0315DF");
    ZR_ASSERT(run != 0, "No place found, but no error returned.");
    // The run is pinned already, so only the cursor is looked at again.
    if (run == reuse->current_run) {
        reuse->cursor = position_from(reuse, reuse->cursor);
        return nullptr;
    }
    if (reuse->current_run != 0) {
        if ((error = vd_cluster_table_pin_runs(reuse->table, reuse->current_run, reuse->current_run,
                                               VD_CLUSTER_TABLE_REUSE, false)))
            return error;
        // Cleared before the new run is pinned: should that fail, nothing is unpinned a second
        // time later.
        reuse->current_run = 0;
    }
    if ((error = vd_cluster_table_pin_runs(reuse->table, run, run, VD_CLUSTER_TABLE_REUSE, true)))
        return error;
    // Recorded only once the pin has succeeded, as vd_cluster_reuse_table_destroy unpins whatever
    // run is named here.
    reuse->current_run = run;
    reuse->cursor = position_from(reuse, run);
    return nullptr;
}

zr_errstack_t *allocate_from_table(vd_cluster_reuse_table_t *reuse, zr_range_list_t *excluded,
                                   uint32_t *answer) {
    *answer = 0;
    zr_errstack_t *error = nullptr;
    if (reuse->current_run == 0 && (error = choose_run(reuse, excluded)) != nullptr)
        return error;
    // The first scan, from the cursor, jumping to clear bits through the table's searches.
    bool known = false;
    // known says that k came from the table's own search with a clear flag, so it needs no further
    // test.
    for (uint32_t k = reuse->cursor; k != 0;) {
        if (!excluded_has(excluded, k)) {
            if (known) {
                *answer = k;
                break;
            }
            uint32_t r = 0;
            if ((error = reusable(reuse, k, true, &r)) != nullptr)
                return error;
            if (r == 1) {
                *answer = k;
                break;
            }
            // The cache cannot tell, so the decision is left to the second scan, which may read
            // the table.
            if (r == VD_CLUSTER_TABLE_MAYBE)
                break;
            // The cursor moves only over numbers found not reusable. An excluded number stops it,
            // because a later call with another list may still take that number.
            if (k == reuse->cursor)
                reuse->cursor = next_of(reuse, k);
        }
        if (k >= reuse->limit)
            break;
        const uint32_t u = reuse->next_new;
        uint32_t candidate = k + 1;
        known = false;
        if (u != 0) {
            // While new numbers remain, the jump covers only used ones. With next_new 500 and k at
            // 120 it searches 121 to 499; finding nothing ends this scan, so that choose_run can
            // weigh the runs before a new number is taken.
            if (candidate > u)
                break;
            uint32_t found = 0;
            if (candidate < u &&
                (error = vd_cluster_table_find_first(reuse->table, candidate, u - 1,
                                                     VD_CLUSTER_TABLE_REUSE, 0, &found)))
                return error;
            candidate = found != 0 ? found : u;
            known = found != 0;
            if (candidate >= u)
                break;
        }
        k = candidate;
    }
    if (*answer == 0) {
        // The second scan, after choosing a run again.
        if ((error = choose_run(reuse, excluded)) != nullptr)
            return error;
        // Goes number by number up to the limit, across the end of the run and into the new
        // numbers. If it finds nothing, the answer stays 0 and the caller reports a full table.
        for (uint32_t k = reuse->cursor; k != 0; k = next_of(reuse, k)) {
            if (excluded_has(excluded, k))
                continue;
            uint32_t r = 0;
            if ((error = reusable(reuse, k, true, &r)) != nullptr)
                return error;
            // A number the cache cannot judge is read before it is handed out: a cluster still
            // in use must never be given again.
            if (r == VD_CLUSTER_TABLE_MAYBE && (error = reusable(reuse, k, false, &r)) != nullptr)
                return error;
            if (r == 1) {
                *answer = k;
                break;
            }
        }
    }
    return nullptr;
}

} // namespace

void vd_cluster_reuse_table_check_guards(const vd_cluster_reuse_table_t *reuse) {
    ZR_ASSERT(reuse != nullptr, "Cluster reuse table is NULL.");
    // Keeps a null pointer from being read below should the assertion return.
    if (reuse == nullptr)
        return;
    ZR_ASSERT(reuse->head_guard == HEAD, "MAG1.");
    ZR_ASSERT(reuse->tail_guard == TAIL, "MAG2.");
}

zr_errstack_t *vd_cluster_reuse_table_create(vd_cluster_reuse_table_t **out,
                                             vd_cluster_table_t *table, vd_statistics_t *,
                                             zr_log_t *log, const vd_settings_t *settings) {
    ZR_ASSERT(out != nullptr, "pp_table should not be NULL!");
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    // The mutex comes first, so a failure leaves nothing allocated and *out null.
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, RANK, "cluster reuse table mutex"))
        return error;
    auto *reuse =
        static_cast<vd_cluster_reuse_table_t *>(zr_mem_alloc(sizeof(vd_cluster_reuse_table_t)));
    reuse->head_guard = HEAD;
    // With the setting off the table is left out, which turns reuse off in every method here; the
    // highest number is still taken from it below.
    reuse->table =
        vd_settings_get(settings, VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) != 0 ? table : nullptr;
    reuse->mutex = mutex;
    reuse->limit = static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAX_CLUSTER_COUNT));
    const uint32_t highest = table != nullptr ? vd_cluster_table_get_highest(table) : 0;
    // With a limit of 1000, a highest number of 999 gives 1000, while 1000 gives 0 for no new
    // numbers. An empty table starts at 1.
    reuse->next_new = highest >= reuse->limit ? 0 : highest + 1;
    reuse->current_run = 0;
    reuse->cursor = 0;
    reuse->threshold =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD));
    reuse->log = log;
    reuse->tail_guard = TAIL;
    *out = reuse;
    return nullptr;
}

// Nobody else may be using the table, as its mutex is destroyed here. An error from unpinning is
// returned, but the table is gone all the same.
zr_errstack_t *vd_cluster_reuse_table_destroy(vd_cluster_reuse_table_t *reuse) {
    vd_cluster_reuse_table_check_guards(reuse);
    zr_errstack_t *error = nullptr;
    if (reuse->table != nullptr && reuse->current_run != 0)
        error = vd_cluster_table_pin_runs(reuse->table, reuse->current_run, reuse->current_run,
                                          VD_CLUSTER_TABLE_REUSE, false);
    zr_mutex_destroy(reuse->mutex);
    reuse->head_guard = HEAD_DEAD;
    reuse->tail_guard = TAIL_DEAD;
    zr_mem_free(reuse);
    return error;
}

// A number taken from the table keeps its clear flag here. The caller has to mark it as in use, or
// exclude it, before asking again, or it can be given twice.
zr_errstack_t *vd_cluster_reuse_table_allocate(vd_cluster_reuse_table_t *reuse,
                                               zr_range_list_t *excluded, uint32_t *number) {
    vd_cluster_reuse_table_check_guards(reuse);
    *number = 0;
    zr_mutex_hold hold(reuse->mutex);
    uint32_t answer = 0;
    // Without a table there is no other candidate, so an excluded next number ends as a full
    // table.
    if (reuse->table == nullptr) {
        answer = reuse->next_new;
        ZR_ASSERT(answer == 0 || !excluded_has(excluded, answer),
                  "Next unused cluster is excluded.");
        if (answer != 0 && excluded_has(excluded, answer))
            answer = 0;
    } else if (zr_errstack_t *error = allocate_from_table(reuse, excluded, &answer)) {
        return error;
    }
    if (answer == 0)
        return full("E857EFF4");
    // Moves past the answer, not just by one. If 10 was excluded and 11 given, next_new becomes
    // 12, and from then on the table's flag decides about 10.
    if (reuse->next_new != 0 && answer >= reuse->next_new)
        reuse->next_new = next_of(reuse, answer);
    *number = answer;
    return nullptr;
}

namespace {

// The mark under the reuse table mutex; only_flag leaves the next new number alone.
zr_errstack_t *mark_locked(vd_cluster_reuse_table_t *reuse, uint32_t cluster, bool reusable_now,
                           uint32_t tag, bool only_flag) {
    // The caller holds the mutex. The argument is negated because a set flag means not reusable.
    if (reuse->table != nullptr) {
        if (zr_errstack_t *error = vd_cluster_table_set_flags(
                reuse->table, cluster, VD_CLUSTER_TABLE_REUSE, !reusable_now, tag))
            return error;
        // Brings the cursor back to a number freed behind it in the scanned part: with a run from
        // 100 and the cursor at 150, freeing 120 sets it to 120. Numbers before the run are left
        // for choose_run to find.
        if (reusable_now && cluster < reuse->cursor && cluster >= reuse->current_run)
            reuse->cursor = cluster;
    }
    // Applies whether the cluster is in use or reusable, since either way it now has a flag of its
    // own and is no longer new.
    if (!only_flag && reuse->next_new != 0 && cluster >= reuse->next_new)
        reuse->next_new = next_of(reuse, cluster);
    return nullptr;
}

} // namespace

zr_errstack_t *vd_cluster_reuse_table_mark(vd_cluster_reuse_table_t *reuse, uint32_t cluster,
                                           bool reusable_now, uint32_t tag) {
    vd_cluster_reuse_table_check_guards(reuse);
    zr_mutex_hold hold(reuse->mutex);
    return mark_locked(reuse, cluster, reusable_now, tag, false);
}

zr_errstack_t *vd_cluster_reuse_table_check(vd_cluster_reuse_table_t *reuse, uint32_t cluster,
                                            bool reusable_now) {
    vd_cluster_reuse_table_check_guards(reuse);
    zr_mutex_hold hold(reuse->mutex);
    if (reuse->table != nullptr) {
        uint32_t skip = 0;
        // Uses the reading test, not the cached one, so the answer has to be 0 or 1.
        if (zr_errstack_t *error = vd_cluster_table_test_flags(reuse->table, cluster,
                                                               VD_CLUSTER_TABLE_REUSE, 0, &skip))
            return error;
        ZR_ASSERT(skip <= 1, "Invalid result.");
        const bool recorded = skip == 0;
        if (recorded != reusable_now) {
            VD_LOG(reuse->log, ZR_LOG_DEBUG,
                   "Cluster reuse table cluster %" PRIu32
                   ", incorrectly recorded as %s, correcting...",
                   cluster, recorded ? "reusable" : "not reusable");
            // Corrects only the flag, as the mutex is held already and next_new is moved below,
            // where it also happens without a table.
            if (zr_errstack_t *error =
                    mark_locked(reuse, cluster, reusable_now, VD_CLUSTER_TABLE_TAG_PLAIN, true))
                return error;
        }
    }
    if (reuse->next_new != 0 && cluster >= reuse->next_new)
        reuse->next_new = next_of(reuse, cluster);
    return nullptr;
}
