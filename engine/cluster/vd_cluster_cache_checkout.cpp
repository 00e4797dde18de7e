// The cluster cache's check-out and check-in, and the idle test.
#include "engine/cluster/vd_cluster_allocator.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_index.h"
#include "engine/cluster/vd_cluster_cache_int.h"
#include "engine/cluster/vd_cluster_creator.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_preallocator.h"
#include "engine/cluster/vd_cluster_queue.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_verify.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_cache.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_quarantine.h"

#include <cinttypes>
#include <cstdio>

using namespace vd_cluster_cache_int;

namespace {

// Cache mutex held; released for the queue's read.
zr_errstack_t *read_header(vd_cluster_cache_t *c, zr_log_t *log, vd_blob_budget_t *budget,
                           uint32_t number, uint32_t flags, vd_cluster_t **out) {
    *out = nullptr;
    // A refusal counts only while the header cache holds fewer entries than its capacity: with a
    // capacity of 100, a refused budget stops the read at 99 cached headers but not at 100. The
    // refusal leaves both the cluster and the error null, so the callers must test for a missing
    // cluster as well as for an error.
    if (budget != nullptr && !vd_blob_budget_allows(budget, VD_BLOB_BUDGET_CLUSTER_HEADER_READS) &&
        zr_cache_count(c->headers) < c->header_capacity) {
        vd_statistics_add(c->stats, log, VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
        return nullptr;
    }
    vd_cluster_t *cluster = nullptr;
    // The disk read runs without the mutex, so other clusters stay available meanwhile. The
    // check-out key for this number, taken before the mutex in vd_cluster_cache_checkout, keeps a
    // second caller from reading the same header and inserting it twice.
    zr_mutex_unlock(c->mutex);
    zr_errstack_t *error = vd_cluster_queue_read_header(c->queue, log, number, &cluster);
    // The read is charged to the budget even when it failed.
    if (budget != nullptr)
        vd_blob_budget_consume(budget, VD_BLOB_BUDGET_CLUSTER_HEADER_READS);
    // While the stored reference counts are suspect, the override goes on before insert, so no
    // other thread can find the cluster in the cache without it.
    if (error == nullptr && vd_states_get(c->states, VD_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
        vd_cluster_blocklets_set_reference_count_override(
            vd_cluster_get_blocklets(cluster),
            uint64_t(vd_settings_get(c->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD)));
    zr_mutex_lock(c->mutex);
    if (error == nullptr)
        error = insert(c, log, cluster, false, (flags & VD_CLUSTER_CACHE_REFERENCED) != 0);
    // A cluster that was read but could not be inserted belongs to nobody, so it goes back to the
    // pool here. The pointer is null when the read itself failed.
    if (error != nullptr) {
        if (cluster != nullptr)
            vd_cluster_pool_put(c->pool, cluster);
        return error;
    }
    *out = cluster;
    return nullptr;
}

// Cache mutex held.
zr_errstack_t *create_new(vd_cluster_cache_t *c, zr_log_t *log, uint32_t number,
                          vd_cluster_t **out) {
    *out = nullptr;
    // The room for a whole body is reserved before anything is created, so a refusal here leaves
    // nothing to undo. Every failure further down must give back the same body_size, or the budget
    // would stay short by that amount.
    if (zr_errstack_t *error = reserve(c, log, c->body_size, true); error != nullptr)
        return error;
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error = vd_cluster_creator_create_cluster(c->creator, log, number, &cluster);
    if (error != nullptr) {
        give_back(c, c->body_size);
        return error;
    }
    if (c->preallocator != nullptr)
        error = vd_cluster_preallocator_request(c->preallocator, number);
    if (error == nullptr)
        error = insert(c, log, cluster, true, false);
    // Reached when either the preallocator's request or insert failed: the creator takes its
    // cluster back and the reservation is returned.
    if (error != nullptr) {
        vd_cluster_creator_uncreate(c->creator, cluster);
        give_back(c, c->body_size);
        return error;
    }
    // Only a body that is still empty is exchanged, so no bytes are lost by destroying it.
    if (c->spare != nullptr && vd_cluster_body_get_size(cluster->body) == 0) {
        // The spare's pages are in memory already: the new body fills without page faults.
        vd_cluster_body_destroy(cluster->body);
        cluster->body = new_body(c);
    }
    // From here the reservation made at the top belongs to this entry in the bodies cache and is
    // no longer given back by this function.
    bodies_add(c, number);
    *out = cluster;
    return nullptr;
}

// Cache mutex held.
zr_errstack_t *find_existing(vd_cluster_cache_t *c, zr_log_t *log, vd_blob_budget_t *budget,
                             uint32_t number, uint32_t flags, vd_cluster_t **out, bool *check) {
    *out = nullptr;
    *check = false;
    // Both lookups find the same entry, but zr_cache_get also refreshes its age, which a PEEK
    // check-out must not do.
    vd_cluster_cache_entry_t *e = static_cast<vd_cluster_cache_entry_t *>(
        (flags & VD_CLUSTER_CACHE_PEEK) ? zr_cache_peek(c->headers, &number)
                                        : zr_cache_get(c->headers, &number));
    // A cluster with a whole body or a blocklet cache must be listed in bodies too. The lookup
    // tests that rule and also refreshes the age there, so that the header and the body of a
    // cluster in use age together.
    if (e != nullptr && !(flags & VD_CLUSTER_CACHE_PEEK) &&
        (vd_cluster_is_complete(e->cluster) || e->blocklets != nullptr)) {
        const bool there = zr_cache_get(c->bodies, &number) != nullptr;
        ZR_ASSERT(there, "Cached cluster should also be in data cache.");
    }
    // The entry must not be touched after evict, hence the null. Without CACHED_ONLY the header is
    // then read afresh below; with both flags the cached copy is dropped and the answer is no
    // cluster.
    if (e != nullptr && (flags & VD_CLUSTER_CACHE_RELOAD)) {
        if (zr_errstack_t *error = evict(c, log, number); error != nullptr)
            return error;
        e = nullptr;
    }
    vd_cluster_t *cluster = e != nullptr ? e->cluster : nullptr;
    // This may succeed and still leave the cluster null, when the budget refused the read, so each
    // step below tests the pointer again.
    if (cluster == nullptr && !(flags & VD_CLUSTER_CACHE_CACHED_ONLY))
        if (zr_errstack_t *error = read_header(c, log, budget, number, flags, &cluster);
            error != nullptr)
            return error;
    // A cluster the integrity tracker still distrusts is checked whole before it is lent out.
    *check = cluster != nullptr && c->integrity != nullptr &&
             vd_integrity_must_check(c->integrity, cluster);
    if (cluster != nullptr)
        upgrade_account(c, log, cluster);
    // The body is brought in when the caller asked for it or when the integrity check needs it.
    // CACHED_ONLY rules out this read just as it rules out the header read.
    if (cluster != nullptr && ((flags & VD_CLUSTER_CACHE_COMPLETE) || *check) &&
        !vd_cluster_is_complete(cluster) && !(flags & VD_CLUSTER_CACHE_CACHED_ONLY))
        if (zr_errstack_t *error = complete(c, log, cluster); error != nullptr)
            return error;
    *out = cluster;
    return nullptr;
}

// Copies of the cluster's body, its newest header, the settings, states and statistics and the
// cluster as it is now, for whoever looks into the corruption later. Never fails the caller.
void collect_forensics(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster,
                       const char *text) {
    const uint32_t number = vd_cluster_get_number(cluster);
    if (c->quarantine == nullptr)
        return;
    // The quota is a size: a body that would take the quarantine past it is not copied, so that
    // repeated corruption cannot fill the disk with copies.
    const int64_t quota = vd_settings_get(c->settings, VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA);
    const int64_t held = vd_statistics_get(c->stats, VD_STAT_QUARANTINE_DISK);
    const uint32_t body = vd_cluster_get_stored_body_length(cluster);
    // A body that exactly fills the quota is still copied: with a quota of 100 MB and 90 MB held,
    // a body of 10 MB passes and one of 12 MB is skipped. The sum is made in 64 bits, so a large
    // body length cannot wrap it.
    if (held + int64_t(body) > quota) {
        VD_LOG(log, ZR_LOG_WARNING,
               "Corruption forensics for cluster %" PRIu32 " skipped: the quarantine holds %" PRId64
               " bytes and the cluster body %" PRIu32
               " more, beyond ClusterBodyQuarantineQuota (%" PRId64 " bytes).",
               number, held, body, quota);
        return;
    }
    // Writes still queued for this cluster are waited for first, so that the body and header
    // copied below are not overtaken by them.
    zr_errstack_t *error = vd_cluster_queue_wait_cluster(c->queue, number);
    if (error != nullptr) {
        zr_errstack_add(error, "Error flushing cluster %" PRIu32 ".", number);
    } else {
        zr_quarantine_event_t *event = nullptr;
        error = zr_quarantine_event_create(c->quarantine, log, nullptr, text, &event);
        if (error == nullptr) {
            // The first failing copy skips the ones after it, but the event is closed and its size
            // booked either way, so partial copies count towards the quota as well.
            error = vd_cluster_body_tree_preserve(c->tree, event, log, number);
            if (error == nullptr)
                error = vd_cluster_header_log_quarantine_entry(c->header_log, event, log, number);
            if (error == nullptr)
                error = vd_settings_quarantine(c->settings, event, log);
            if (error == nullptr)
                error = vd_states_quarantine(c->states, event, log);
            if (error == nullptr)
                error = vd_statistics_quarantine(c->stats, event, log);
            if (error == nullptr)
                error = vd_cluster_quarantine(cluster, event, log, "new");
            uint64_t usage = 0;
            zr_quarantine_event_close(event, log, &usage);
            // The first of these statistics is the one read as the held size above, which is how
            // one collection limits the next.
            vd_statistics_add2(c->stats, log, VD_STAT_QUARANTINE_DISK, int64_t(usage), VD_STAT_DISK,
                               int64_t(usage));
        }
    }
    // The error ends here as a warning in the log and is destroyed, so a failed collection cannot
    // turn a good check-in into a failed one.
    if (error != nullptr) {
        zr_errstack_add(error, "Error collecting corruption forensics for cluster %" PRIu32 ".",
                        number);
        zr_log_write_with_errstack(log, ZR_LOG_WARNING, error, __FILE__, __func__, __LINE__, "%s",
                                   "Corruption forensics.");
        zr_errstack_destroy(error);
    }
}

} // namespace

// Takes the cluster's key, then finds, reads or creates the cluster under the cache mutex, then
// checks it if the integrity tracker asks for that. On success the key stays taken until
// vd_cluster_cache_checkin; on an error or an answer of no cluster it is given back here. The key
// comes before the mutex because the check-in of a modified cluster needs the mutex before it can
// give its key back.
zr_errstack_t *vd_cluster_cache_checkout(vd_cluster_cache_t *c, zr_log_t *log,
                                         vd_blob_budget_t *budget, uint32_t number, uint32_t flags,
                                         vd_cluster_t **out) {
    vd_cluster_cache_check(c);
    *out = nullptr;
    ZR_ASSERT(number != 0, "Bad cluster number.");
    // This is refused before a key is taken, so there is none to release.
    if (number == 0)
        return zr_errstack_create(6, "Bad cluster number.");
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr)
        return error;
    vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
    if (flags & VD_CLUSTER_CACHE_COMPLETE)
        vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    if (flags & VD_CLUSTER_CACHE_TRY) {
        // The key was not obtained, so this return must not release it: it belongs to another
        // holder.
        if (!try_key(c, number))
            return nullptr;
    } else {
        take_key(c, number);
    }
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error = nullptr;
    bool check = false;
    {
        // The hold ends with this block because vd_cluster_cache_verify_cluster below takes the
        // same mutex itself.
        zr_mutex_hold hold(c->mutex);
        // A number the creator reports as new is built in memory instead of being read. The budget
        // and the flags play no part in that case.
        if (vd_cluster_creator_is_new(c->creator, number))
            error = create_new(c, log, number, &cluster);
        else
            error = find_existing(c, log, budget, number, flags, &cluster, &check);
        if (error == nullptr && cluster != nullptr)
            error = own_body(c, log, cluster);
    }
    if (error == nullptr && check && vd_cluster_is_complete(cluster)) {
        // A corrupt cluster is lent out all the same: the check marked what it found. A check
        // that could not run lends nothing: the cluster stays cached and distrusted, and the
        // caller gets the error.
        bool corrupt = false;
        error = vd_cluster_cache_verify_cluster(c, log, nullptr, cluster, 1, &corrupt);
        if (error != nullptr)
            cluster = nullptr;
    }
    ZR_ASSERT(error == nullptr || cluster == nullptr, "Must not return a cluster on error.");
    if (error != nullptr)
        cluster = nullptr;
    // Past this test the caller owns the key, so each way out without a cluster has to give it
    // back here or the number would stay locked.
    if (cluster == nullptr) {
        // A missing cluster without an error is legitimate only after a budget refusal or under
        // CACHED_ONLY; a failed TRY has already returned above.
        ZR_ASSERT(error != nullptr || budget != nullptr || (flags & VD_CLUSTER_CACHE_CACHED_ONLY),
                  "No cluster and no budget.");
        release_key(c, number);
        return error;
    }
    ZR_ASSERT(!(flags & VD_CLUSTER_CACHE_COMPLETE) || vd_cluster_is_complete(cluster),
              "Cluster should be complete.");
    ZR_ASSERT(vd_cluster_get_number(cluster) == number, "Checked out wrong cluster!");
    *out = cluster;
    return nullptr;
}

// A null budget skips both the refusal and the charge in read_header, so an answer of no cluster
// and no error can come only from TRY or CACHED_ONLY.
zr_errstack_t *vd_cluster_cache_checkout_no_budget(vd_cluster_cache_t *c, zr_log_t *log,
                                                   uint32_t number, uint32_t flags,
                                                   vd_cluster_t **out) {
    return vd_cluster_cache_checkout(c, log, nullptr, number, flags, out);
}

// An unmodified cluster only gives its key back. A modified one is compared with what its cache
// entry recorded at the last check-in, and the differences go to the statistics, the allocator,
// the table and the index. The key is held throughout, so no other check-out or check-in of this
// number can come between.
zr_errstack_t *vd_cluster_cache_checkin(vd_cluster_cache_t *c, vd_cluster_t *cluster) {
    vd_cluster_cache_check(c);
    const uint32_t number = vd_cluster_get_number(cluster);
    zr_errstack_t *error = nullptr;
    if (vd_cluster_is_modified(cluster)) {
        const bool reusable = vd_cluster_is_reusable(cluster);
        const uint32_t count = vd_cluster_get_blocklet_count(cluster);
        const uint32_t corrupt = vd_cluster_get_corrupt_count(cluster);
        const uint8_t flags = uint8_t(vd_cluster_get_cluster_flags(cluster));
        // A copy of the entry is taken so that the comparisons and the calls below can run without
        // the mutex. If the entry is missing, the zeroed copy stands for a cluster with no
        // blocklets and no flags.
        vd_cluster_cache_entry_t before{};
        {
            zr_mutex_hold hold(c->mutex);
            vd_cluster_cache_entry_t *e = peek(c, number);
            ZR_ASSERT(e != nullptr, "Cluster is not in cache.");
            if (e != nullptr)
                before = *e;
        }
        // Growth from 0 to 5 blocklets counts as a new cluster if this check-out created it,
        // otherwise as a refilled empty one; growth from 40 to 45 counts as neither.
        if (count > before.blocklet_count) {
            if (before.is_new)
                vd_statistics_add(c->stats, c->log, VD_STAT_STORED_CLUSTER_NEW, 1);
            else if (before.blocklet_count == 0)
                vd_statistics_add(c->stats, c->log, VD_STAT_STORED_CLUSTER_EMPTY, 1);
        }
        // Only a change of bit 0x02 moves the statistic, so checking in the same cluster
        // repeatedly does not count it twice.
        if ((flags & 0x02) && !(before.table_flags & 0x02))
            vd_statistics_add(c->stats, c->log, VD_STAT_DELETED_CLUSTERS, 1);
        else if (!(flags & 0x02) && (before.table_flags & 0x02))
            vd_statistics_subtract(c->stats, c->log, VD_STAT_DELETED_CLUSTERS, 1);
        // The exclusive or leaves just the bits that changed. Going from 0x01 to 0x05 gives 0x04,
        // so the allocator is left alone and only the table is told; going from 0x03 to 0x02 gives
        // 0x01, so only the allocator is.
        if ((flags ^ before.table_flags) & 0x01)
            error = vd_cluster_allocator_mark(c->allocator, number, reusable,
                                              VD_CLUSTER_TABLE_TAG_PLAIN);
        // The table is updated even if the allocator failed, and the earlier of the two errors is
        // the one returned.
        if ((flags ^ before.table_flags) & 0x3E)
            error = zr_errstack_keep_first(
                error, vd_cluster_table_set_flags_masked(c->table, number, flags, 0x3E,
                                                         VD_CLUSTER_TABLE_TAG_PLAIN));
        if (count > before.blocklet_count && c->index != nullptr)
            vd_cluster_cache_index_add_cluster(c->index, cluster, before.blocklet_count,
                                               count - before.blocklet_count, true);
        const bool changed = vd_cluster_take_corrupt_changed(cluster);
        // A fall to zero counts as a change by itself, so going from 3 corrupt blocklets to 0 is
        // recorded even when the cluster reports no change. A quota of 0 turns the collection off.
        if ((changed || (before.corrupt_count != 0 && corrupt == 0)) &&
            vd_settings_get(c->settings, VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA) != 0) {
            char text[128];
            snprintf(text, sizeof text,
                     "Corrupt blocklet count in cluster %" PRIu32 " changed from %" PRIu32
                     " to %" PRIu32,
                     number, before.corrupt_count, corrupt);
            collect_forensics(c, c->log, cluster, text);
        }
        zr_mutex_hold hold(c->mutex);
        // The entry is looked up again because the mutex was free in between. These values are
        // what the next check-in compares with, and with is_new cleared, later growth from 0
        // counts as a refilled empty cluster.
        if (vd_cluster_cache_entry_t *e = peek(c, number); e != nullptr) {
            e->table_flags = flags;
            e->blocklet_count = count;
            e->corrupt_count = corrupt;
            e->is_new = 0;
        }
    }
    release_key(c, number);
    if (error != nullptr)
        zr_errstack_add(error, "An error occurred while checking in cluster %" PRIu32 ".", number);
    return error;
}

// Never waits for a holder: a cluster that is checked out is simply not idle. A cache that has not
// started and a cluster that is not cached both answer true.
bool vd_cluster_cache_is_cluster_idle(vd_cluster_cache_t *c, uint32_t number) {
    if (!vd_cluster_cache_is_started(c))
        return true;
    if (!try_key(c, number))
        return false;
    bool idle = true;
    {
        zr_mutex_hold hold(c->mutex);
        // Holding the key keeps the cluster from being changed by a holder during the test. It is
        // idle only when it has no unwritten changes and the queue holds nothing for it.
        if (vd_cluster_cache_entry_t *e = peek(c, number); e != nullptr)
            idle = !vd_cluster_is_modified(e->cluster) &&
                   vd_cluster_queue_holds(c->queue, number) == 0;
    }
    release_key(c, number);
    return idle;
}

// The caller has the cluster checked out but must not hold the cache mutex, which is taken here
// for the shared complete helper. The request is counted even when the body is already in memory.
zr_errstack_t *vd_cluster_cache_complete(vd_cluster_cache_t *c, zr_log_t *log,
                                         vd_cluster_t *cluster) {
    vd_cluster_cache_check(c);
    vd_statistics_add(c->stats, log, VD_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    zr_mutex_hold hold(c->mutex);
    zr_errstack_t *error = complete(c, log, cluster);
    ZR_ASSERT(error != nullptr || vd_cluster_is_complete(cluster), "Cluster should be complete.");
    return error;
}

// The caller has the cluster checked out and does not hold the cache mutex. The index entries are
// taken out before the check and put back after it, because a damaged cluster gets a rebuilt
// header and the old entries might no longer match its blocklets.
zr_errstack_t *vd_cluster_cache_verify_cluster(vd_cluster_cache_t *c, zr_log_t *log,
                                               vd_cluster_context_t *context, vd_cluster_t *cluster,
                                               uint32_t strength, bool *corrupt) {
    *corrupt = false;
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr)
        return error;
    const uint32_t number = vd_cluster_get_number(cluster);
    zr_errstack_t *error = vd_cluster_queue_delete_temp_body(c->queue, number);
    if (c->index != nullptr) {
        zr_mutex_hold hold(c->mutex);
        vd_cluster_cache_index_remove_cluster(c->index, cluster);
    }
    if (error == nullptr)
        error = vd_cluster_verify(cluster, log, context, strength > 1);
    // Runs after a failure too, since the entries were removed above in any case. It starts from
    // blocklet 0 with the count as it is now, which may differ from the count before the check.
    if (c->index != nullptr) {
        zr_mutex_hold hold(c->mutex);
        vd_cluster_cache_index_add_cluster(c->index, cluster, 0,
                                           vd_cluster_get_blocklet_count(cluster), true);
    }
    // Error code 6 is the finding that the cluster is damaged, so it becomes the *corrupt answer.
    // Any other code means the check could not be carried out and goes to the caller.
    if (error != nullptr && zr_errstack_get_code(error) == 6) {
        zr_errstack_destroy(error);
        error = nullptr;
        *corrupt = true;
    }
    if (error == nullptr && c->integrity != nullptr)
        vd_integrity_mark_checked(c->integrity, cluster);
    return error;
}
