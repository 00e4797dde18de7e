// Session journals: the two tables of what a transaction has open, the open entries made
// durable before the call returns, and the settling of close entries once the data behind them
// is written.
#include "engine/maintenance/vd_session_journal.h"

#include "engine/maintenance/vd_journal.h"
#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

// Tracks which BLOB tags and clusters a transaction has open, in two hash tables that share one
// sequence counter. An open goes to the lent journal first and into its table second, so a failed
// journal write changes nothing here. A close only marks the table entry. The close entry reaches
// the journal later, once the cache reports the cluster idle, the clusters are reported written,
// or a sync has written them. A closed BLOB also waits until the clusters opened before its close
// have left the table. Without a lent journal the same bookkeeping runs in memory alone.
bool cache_started(const vd_session_journal_t *j) {
    return j->cache != nullptr && vd_maintenance_cache_calls()->is_started(j->cache);
}

// Without a cache there is nothing to wait for, so a closed cluster counts as idle and
// settle_clusters finishes it at once.
bool cluster_idle(const vd_session_journal_t *j, uint32_t cluster) {
    return j->cache == nullptr || vd_maintenance_cache_calls()->is_cluster_idle(j->cache, cluster);
}

// Buffered closes fail only on a wrong array, which these callers never pass.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// Room for a key of either table: a BLOB tag or a four byte cluster number at the front, zeros
// behind it.
struct tag_key {
    uint8_t bytes[VD_BLOB_TAG_MAX_WIDTH] = {};
};

// The bytes behind the tag must be zero, because the table compares key_size bytes, which can be
// more than the tag has. A tag of 2 bytes gives a key of 4 whose last two bytes are zero, the same
// at each call.
tag_key key_of(const vd_session_journal_t *j, const vd_blob_tag_t *tag) {
    tag_key key;
    memcpy(key.bytes, tag->data, std::min(j->tag_width, VD_BLOB_TAG_MAX_WIDTH));
    return key;
}

// Takes only tag_width bytes of the key, so the zeros that pad a short tag do not become part of
// the tag written to the journal.
vd_blob_tag_t tag_of(const vd_session_journal_t *j, const void *key) {
    vd_blob_tag_t tag;
    vd_blob_tag_initialise(&tag, key, j->tag_width);
    return tag;
}

// A table's values follow their keys unaligned: entries are copied in and out.
vd_session_entry_t entry_at(const void *value) {
    vd_session_entry_t entry;
    memcpy(&entry, value, sizeof entry);
    return entry;
}

// Gives back a copy, so a change to the entry counts only after store has put it back under the
// same key.
std::optional<vd_session_entry_t> find(const zr_hash_table_t *table, const void *key) {
    const void *value = zr_hash_table_find(table, key);
    if (value == nullptr)
        return std::nullopt;
    return entry_at(value);
}

std::optional<vd_session_entry_t> find_blob(const vd_session_journal_t *j, const tag_key &key) {
    return find(j->blobs, key.bytes);
}

std::optional<vd_session_entry_t> find_cluster(const vd_session_journal_t *j, uint32_t cluster) {
    return find(j->clusters, &cluster);
}

// Also called for keys the table already holds, when an entry is closed or reopened; the new entry
// then has to take the place of the old one.
void store(zr_hash_table_t *table, const void *key, const vd_session_entry_t &entry) {
    zr_hash_table_insert(table, key, &entry);
}

void remove_key(zr_hash_table_t *table, const void *key) {
    if (zr_hash_table_remove(table, key) == 0)
        ZR_ASSERT_FAIL("Missing cluster.");
}

// The closed entries of a table, as their keys (copied, so the table may change).
template <typename pick_t>
std::vector<tag_key> closed_keys(const zr_hash_table_t *table, uint32_t key_size, pick_t pick) {
    std::vector<tag_key> keys;
    uint32_t position = 0;
    zr_hash_table_iterator_start(table, &position);
    void *value = nullptr;
    while (const void *key = zr_hash_table_iterator_next(table, &position, &value)) {
        vd_session_entry_t entry = entry_at(value);
        // The state is tested before pick is asked, so settle_clusters does not question the cache
        // about clusters that are still open.
        if (entry.state == VD_SESSION_ENTRY_CLOSED && pick(key, entry)) {
            tag_key copy;
            memcpy(copy.bytes, key, key_size);
            keys.push_back(copy);
        }
    }
    return keys;
}

uint32_t cluster_of(const tag_key &key) {
    uint32_t cluster = 0;
    memcpy(&cluster, key.bytes, sizeof cluster);
    return cluster;
}

// Once its entry is gone, a cluster no longer holds back any BLOB in settle_blobs. Callers must
// therefore come here only when the cluster's data needs no more waiting.
void close_cluster_entry(vd_session_journal_t *j, uint32_t cluster) {
    if (j->journal != nullptr)
        drop(vd_journal_add_close_cluster(j->journal, cluster));
    remove_key(j->clusters, &cluster);
}

// Closed clusters without unwritten changes in the cache are done.
void settle_clusters(vd_session_journal_t *j) {
    auto keys = closed_keys(j->clusters, sizeof(uint32_t), [j](const void *key, auto &) {
        uint32_t cluster = 0;
        memcpy(&cluster, key, sizeof cluster);
        return cluster_idle(j, cluster);
    });
    for (const tag_key &key : keys)
        close_cluster_entry(j, cluster_of(key));
}

// A closed BLOB is done once no cluster it may have written to is still tracked: every cluster
// entry, open or closed, that is older than the BLOB's close keeps it.
void settle_blobs(vd_session_journal_t *j) {
    if (j->blobs->entry_count != 0) {
        // Starting at the largest value lets each closed BLOB through when no cluster is tracked.
        // A cluster carries the number of its first opening, a BLOB that of its close: a BLOB
        // closed at 5 waits for a cluster opened at 3, as 5 < 3 is false, but not for one opened
        // at 7.
        uint64_t oldest = std::numeric_limits<uint64_t>::max();
        uint32_t position = 0;
        zr_hash_table_iterator_start(j->clusters, &position);
        void *value = nullptr;
        while (zr_hash_table_iterator_next(j->clusters, &position, &value) != nullptr)
            oldest = std::min(oldest, entry_at(value).sequence);
        auto keys = closed_keys(j->blobs, j->key_size, [oldest](const void *, auto &entry) {
            return entry.sequence < oldest;
        });
        for (const tag_key &key : keys) {
            if (j->journal != nullptr) {
                vd_blob_tag_t tag = tag_of(j, key.bytes);
                drop(vd_journal_add_close_blob(j->journal, &tag));
            }
            remove_key(j->blobs, key.bytes);
        }
    }
    // With both tables empty no stored number is left to compare with, so the count may start
    // again. Resetting it earlier would give new entries lower numbers than older ones and break
    // the order settle_blobs relies on.
    if (j->blobs->entry_count == 0 && j->clusters->entry_count == 0)
        j->counter = 0;
}

// A journal that has filled is cut back as soon as nothing is open.
zr_errstack_t *roll_check(vd_session_journal_t *j, zr_log_t *log) {
    // The close that brings the open count to zero triggers this, and it asks for the file sync.
    // While anything is open, a full journal is left alone.
    if (j->open_count == 0 && j->journal != nullptr && vd_journal_is_full(j->journal))
        return vd_journal_sync_if_needed(j->journal, log, true);
    return nullptr;
}

// cluster_at reads elements as u32 without a test of its own, so each function that takes an array
// comes through here first.
bool is_cluster_array(const zr_array_t *clusters) {
    if (clusters == nullptr || zr_array_element_size(clusters) != sizeof(uint32_t)) {
        ZR_ASSERT_FAIL("Not an array of cluster numbers.");
        return false;
    }
    return true;
}

uint32_t cluster_at(const zr_array_t *clusters, uint32_t i) {
    return *static_cast<const uint32_t *>(zr_array_get(clusters, i));
}

// The entry stays in the table with the number of its opening, and so keeps holding back BLOBs
// closed after it until close_cluster_entry removes it. A cluster that is not open changes
// nothing, the open count included.
bool close_one_cluster(vd_session_journal_t *j, uint32_t cluster) {
    auto entry = find_cluster(j, cluster);
    if (!entry || entry->state != VD_SESSION_ENTRY_OPEN) {
        ZR_ASSERT_FAIL("Cluster not open.");
        return false;
    }
    entry->state = VD_SESSION_ENTRY_CLOSED;
    store(j->clusters, &cluster, *entry);
    // The count is unsigned: taking one from zero would wrap to a huge number, and roll_check
    // would no longer find it at zero.
    if (j->open_count == 0)
        ZR_ASSERT_FAIL("Open count too low.");
    else
        --j->open_count;
    return true;
}

} // namespace

// NULL is tested first because the guards are read through the pointer. The guards sit at both
// ends of the record, so a write running over either end shows up at the next call.
void vd_session_journal_check(const vd_session_journal_t *journal, uint32_t) {
    if (journal == nullptr)
        ZR_ASSERT_FAIL("Session journal is NULL.");
    else if (journal->head_guard != VD_SESSION_JOURNAL_HEAD)
        ZR_ASSERT_FAIL("Magic1.");
    else if (journal->tail_guard != VD_SESSION_JOURNAL_TAIL)
        ZR_ASSERT_FAIL("Magic2.");
}

zr_errstack_t *vd_session_journal_create(const vd_settings_t *settings, zr_log_t *log,
                                         vd_cluster_cache_t *cache, vd_master_journal_t *master,
                                         vd_session_journal_t **out) {
    *out = nullptr;
    // Borrowed before anything is allocated, so that a failure can return with nothing to free and
    // the result still NULL.
    vd_journal_t *lent = nullptr;
    if (master != nullptr)
        if (zr_errstack_t *error = vd_master_journal_take(master, log, &lent))
            return error;
    auto *j = static_cast<vd_session_journal_t *>(zr_mem_alloc(sizeof(vd_session_journal_t)));
    // Clearing the record also starts the sequence counter and the open count at zero; neither is
    // set below.
    memset(static_cast<void *>(j), 0, sizeof *j);
    j->head_guard = VD_SESSION_JOURNAL_HEAD;
    j->tail_guard = VD_SESSION_JOURNAL_TAIL;
    // Limited to the bytes a tag_key can hold.
    j->tag_width = std::min(vd_settings_get_blob_tag_length(settings), VD_BLOB_TAG_MAX_WIDTH);
    j->key_size = std::max<uint32_t>(j->tag_width, 4);
    j->cache = cache;
    j->master = master;
    j->journal = lent;
    j->blobs = zr_hash_table_create(64, j->key_size, sizeof(vd_session_entry_t));
    j->clusters = zr_hash_table_create(1024, sizeof(uint32_t), sizeof(vd_session_entry_t));
    *out = j;
    return nullptr;
}

zr_errstack_t *vd_session_journal_close(vd_session_journal_t *j, zr_log_t *log) {
    vd_session_journal_check(j, 0);
    if (j->open_count != 0)
        ZR_ASSERT_FAIL("Open entries in journal.");
    zr_errstack_t *error = nullptr;
    // Nothing is settled on this path: closed entries still waiting in the tables get no close
    // entry in the journal. A caller who wants them written syncs first.
    if (j->master != nullptr && j->journal != nullptr)
        error = vd_master_journal_release(j->master, log, j->journal, true);
    zr_hash_table_destroy(j->blobs);
    zr_hash_table_destroy(j->clusters);
    // The dead values are the live guards with all bits inverted, so a later call through a stale
    // pointer fails the check as long as the memory has not been reused.
    j->head_guard = VD_SESSION_JOURNAL_HEAD_DEAD;
    j->tail_guard = VD_SESSION_JOURNAL_TAIL_DEAD;
    zr_mem_free(j);
    // The record is freed even when the release failed, so the caller must not close it a second
    // time.
    return error;
}

zr_errstack_t *vd_session_journal_open_blob(vd_session_journal_t *j, zr_log_t *log,
                                            const vd_blob_tag_t *tag) {
    vd_session_journal_check(j, 0);
    tag_key key = key_of(j, tag);
    auto entry = find_blob(j, key);
    if (entry && entry->state == VD_SESSION_ENTRY_OPEN) {
        ZR_ASSERT_FAIL("BLOB is already open.");
        return nullptr;
    }
    // A BLOB closed earlier in this session still has its open entry in the journal.
    if (!entry && j->journal != nullptr)
        if (zr_errstack_t *error = vd_journal_add_open_blob(j->journal, log, tag))
            return error;
    // Reached only after the journal has accepted the open. A reopened BLOB loses the number of
    // its earlier close and gets a fresh one when it is closed again.
    store(j->blobs, key.bytes, {VD_SESSION_ENTRY_OPEN, 0, j->counter++});
    ++j->open_count;
    return nullptr;
}

zr_errstack_t *vd_session_journal_close_blob(vd_session_journal_t *j, zr_log_t *log,
                                             const vd_blob_tag_t *tag) {
    vd_session_journal_check(j, 0);
    tag_key key = key_of(j, tag);
    auto entry = find_blob(j, key);
    if (!entry || entry->state != VD_SESSION_ENTRY_OPEN) {
        ZR_ASSERT_FAIL("BLOB is not open.");
        return nullptr;
    }
    // The close takes a new number, higher than that of each cluster opened so far. With the BLOB
    // opened at 0, a cluster at 1 and the BLOB closed at 2, the BLOB waits for that cluster.
    store(j->blobs, key.bytes, {VD_SESSION_ENTRY_CLOSED, 0, j->counter++});
    if (j->open_count == 0)
        ZR_ASSERT_FAIL("Open count is too low.");
    else
        --j->open_count;
    // Clusters go first: each one removed can raise the oldest number left, which may let this
    // very BLOB settle in the next step.
    settle_clusters(j);
    settle_blobs(j);
    return roll_check(j, log);
}

zr_errstack_t *vd_session_journal_open_cluster(vd_session_journal_t *j, zr_log_t *log,
                                               const zr_array_t *clusters) {
    vd_session_journal_check(j, 0);
    if (!is_cluster_array(clusters))
        return nullptr;
    uint32_t n = zr_array_count(clusters);
    zr_array_t *fresh = zr_array_create(sizeof(uint32_t));
    // Catches a number listed twice in one array. The table cannot show it, since nothing is
    // stored before the second loop. The search is linear, so the cost grows with the square of
    // the array's length.
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t cluster = cluster_at(clusters, i);
        auto entry = find_cluster(j, cluster);
        bool repeated = std::find(seen.begin(), seen.end(), cluster) != seen.end();
        if (repeated || (entry && entry->state == VD_SESSION_ENTRY_OPEN)) {
            zr_array_destroy(fresh);
            ZR_ASSERT_FAIL("Cluster is already open.");
            return nullptr;
        }
        seen.push_back(cluster);
        // A cluster that is closed but still tracked already has its open entry in the journal and
        // needs no second one.
        if (!entry)
            zr_array_append(fresh, &cluster);
    }
    zr_errstack_t *error = nullptr;
    // The new clusters are journalled in one call before the table or the open count changes, so
    // an error leaves both as they were.
    if (j->journal != nullptr && zr_array_count(fresh) != 0)
        error = vd_journal_add_open_clusters(j->journal, log, fresh);
    zr_array_destroy(fresh);
    if (error != nullptr)
        return error;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t cluster = cluster_at(clusters, i);
        // A cluster closed earlier in this session keeps its place in the order.
        if (auto entry = find_cluster(j, cluster)) {
            // Its old number still holds back BLOBs closed since: a cluster opened at 3 and
            // reopened after a BLOB closed at 5 keeps that BLOB waiting.
            entry->state = VD_SESSION_ENTRY_OPEN;
            store(j->clusters, &cluster, *entry);
        } else {
            store(j->clusters, &cluster, {VD_SESSION_ENTRY_OPEN, 0, j->counter++});
        }
        ++j->open_count;
    }
    return nullptr;
}

zr_errstack_t *vd_session_journal_close_cluster(vd_session_journal_t *j, zr_log_t *log,
                                                uint32_t cluster) {
    vd_session_journal_check(j, 0);
    // Closing a cluster settles nothing by itself. Its close entry follows with a later BLOB
    // close, a report of written clusters, or a sync.
    if (!close_one_cluster(j, cluster))
        return nullptr;
    return roll_check(j, log);
}

zr_errstack_t *vd_session_journal_close_clusters(vd_session_journal_t *j, zr_log_t *log,
                                                 const zr_array_t *clusters) {
    vd_session_journal_check(j, 0);
    if (!is_cluster_array(clusters))
        return nullptr;
    // A cluster that is not open raises the assertion and is passed over; the rest of the array is
    // still closed.
    for (uint32_t i = 0; i < zr_array_count(clusters); ++i)
        close_one_cluster(j, cluster_at(clusters, i));
    return roll_check(j, log);
}

void vd_session_journal_clusters_written(vd_session_journal_t *j, const zr_array_t *clusters) {
    vd_session_journal_check(j, 0);
    if (!is_cluster_array(clusters))
        return;
    for (uint32_t i = 0; i < zr_array_count(clusters); ++i) {
        uint32_t cluster = cluster_at(clusters, i);
        auto entry = find_cluster(j, cluster);
        // Open clusters stay tracked although they were written, as more may follow under them.
        // Untracked numbers are ignored. BLOBs that waited for these clusters are settled at the
        // next BLOB close or sync.
        if (entry && entry->state == VD_SESSION_ENTRY_CLOSED)
            close_cluster_entry(j, cluster);
    }
}

zr_errstack_t *vd_session_journal_sync(vd_session_journal_t *j, zr_log_t *log,
                                       bool with_file_sync) {
    vd_session_journal_check(j, 0);
    // Idle or not, each closed cluster is taken, since the cache is told to write them below
    // instead of being asked whether it already has.
    auto keys =
        closed_keys(j->clusters, sizeof(uint32_t), [](const void *, auto &) { return true; });
    if (!keys.empty() && cache_started(j)) {
        zr_array_t *list = zr_array_create(sizeof(uint32_t));
        for (const tag_key &key : keys) {
            uint32_t cluster = cluster_of(key);
            zr_array_append(list, &cluster);
        }
        zr_errstack_t *error = vd_maintenance_cache_calls()->write_clusters(j->cache, log, list);
        zr_array_destroy(list);
        // Leaving before any close entry is added keeps the clusters tracked as closed, so a later
        // sync picks them up again.
        if (error != nullptr)
            return error;
    }
    for (const tag_key &key : keys)
        close_cluster_entry(j, cluster_of(key));
    // Has to follow the loop above, because the clusters it removes are what the closed BLOBs were
    // waiting for.
    settle_blobs(j);
    return j->journal != nullptr ? vd_journal_sync_if_needed(j->journal, log, with_file_sync)
                                 : nullptr;
}

zr_errstack_t *vd_session_journal_commit(vd_session_journal_t *journal, zr_log_t *log, uint32_t) {
    return vd_session_journal_sync(journal, log, false);
}
