// The cluster cache: record, start, body budget, insertion, eviction and completion.
#include "engine/cluster/vd_cluster_cache.h"

#include "engine/cluster/vd_cluster_allocator.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache_index.h"
#include "engine/cluster/vd_cluster_cache_int.h"
#include "engine/cluster/vd_cluster_creator.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_preallocator.h"
#include "engine/cluster/vd_cluster_queue.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_cache.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_space.h"
#include "utility/core/zr_rope.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

using namespace vd_cluster_cache_int;

namespace {

// The live guards are written when the record is made and tested by vd_cluster_cache_check. The
// dead pair replaces them just before the record is freed, so a check through a stale pointer
// fails for as long as that memory still holds them.
constexpr uint32_t HEAD = 0xD732BACF;
constexpr uint32_t TAIL = 0xE79AD5EE;
constexpr uint32_t HEAD_DEAD = 0x28CD4530;
constexpr uint32_t TAIL_DEAD = 0x18652A11;
constexpr int32_t RANK = 20;
constexpr int32_t KEY_RANK = 13;
constexpr uint32_t KEY_TABLE = 1501;
// A reservation that finds every body in memory held by other callers gives up after this.
constexpr uint64_t RESERVATION_LIMIT_MS = 60000;

// The queue reaches the header log through these.
zr_errstack_t *log_make_entry(vd_cluster_header_log_t *h, zr_log_t *, vd_cluster_t *cluster,
                              uint8_t **entry) {
    *entry = vd_cluster_header_log_make_entry(h, cluster);
    // The header log reports failure only as a null entry, while the queue expects an error
    // object, so null is turned into an out-of-memory error here.
    return *entry != nullptr ? nullptr : vd_error_out_of_memory("6A0E93C4", false, 0);
}
// Entries go to zr_mem_free, so whatever log_make_entry hands out has to come from the matching
// allocator.
void log_free_entry(uint8_t *entry) {
    zr_mem_free(entry);
}
zr_errstack_t *log_append(vd_cluster_header_log_t *h, zr_log_t *log,
                          vd_cluster_header_log_item_t *items, uint32_t count) {
    return vd_cluster_header_log_append(h, log, items, count);
}
zr_errstack_t *log_read(vd_cluster_header_log_t *h, zr_log_t *log, uint32_t number,
                        vd_cluster_t **out) {
    return vd_cluster_header_log_read_cluster(h, log, number, out);
}
// Reports no error of its own: *out is whatever the conversion returned, so a caller has to look
// at *out as well as at the result.
zr_errstack_t *log_entry_to_cluster(vd_cluster_header_log_t *h, zr_log_t *, uint32_t number,
                                    const uint8_t *entry, vd_cluster_t **out) {
    *out = vd_cluster_header_log_entry_to_cluster(h, number, entry);
    return nullptr;
}
// Initialised by position, so the order here must follow the order of the members in
// vd_cluster_queue_header_io_t.
const vd_cluster_queue_header_io_t HEADER_LOG_IO = {log_make_entry, log_free_entry, log_append,
                                                    log_read, log_entry_to_cluster};

// The read-ahead moves old entries forward from memory only for clusters nobody is changing.
vd_cluster_t *idle_checkout(vd_cluster_cache_t *c, zr_log_t *, uint32_t number) {
    // The key is tried before the mutex is taken, and never waited for: a cluster somebody has
    // checked out is simply not offered to the read-ahead. On success the key stays held after
    // this function returns, and idle_checkin gives it back.
    if (!try_key(c, number))
        return nullptr;
    vd_cluster_t *cluster = nullptr;
    {
        zr_mutex_hold hold(c->mutex);
        vd_cluster_cache_entry_t *e = peek(c, number);
        // Idle means three things at once: the cluster is in the header cache, has no unsaved
        // change, and has nothing waiting in the queue. If one fails, the copy in memory is not
        // offered.
        if (e != nullptr && !vd_cluster_is_modified(e->cluster) &&
            vd_cluster_queue_holds(c->queue, number) == 0)
            cluster = e->cluster;
    }
    // Each path that returns null after the key was taken must release it here, otherwise the
    // cluster could never be checked out or evicted again.
    if (cluster == nullptr)
        release_key(c, number);
    // The mutex is already released. What keeps the cluster in memory from here on is its key,
    // because the eviction paths take only victims whose key they can get.
    return cluster;
}
uint32_t idle_queue_holds(vd_cluster_cache_t *c, uint32_t number) {
    return uint32_t(vd_cluster_queue_holds(c->queue, number));
}
void idle_checkin(vd_cluster_cache_t *c, zr_log_t *, vd_cluster_t *cluster) {
    release_key(c, vd_cluster_get_number(cluster));
}
// Positional as well: check out, ask the queue, check in.
const vd_cluster_header_log_cache_ops_t READ_AHEAD_OPS = {idle_checkout, idle_queue_holds,
                                                          idle_checkin};

// The index is wanted for mode 0 or 1 whatever the frequency, and for other modes only from a
// frequency of 2. Mode 2 with frequency 1 gives no index, mode 2 with frequency 2 gives one. The
// header cache size uses the same test, so the memory of the index is counted exactly when
// start_parts creates one.
bool index_used(const vd_settings_t *settings) {
    const int64_t mode = vd_settings_get(settings, VD_SETTING_INDEX_CACHE_MODE);
    return mode == 0 || mode == 1 ||
           vd_settings_get(settings, VD_SETTING_BLOCKLET_INDEX_FREQUENCY) >= 2;
}

// Saturates instead of wrapping: -5 becomes 0 and 5000000000 becomes 4294967295, where a plain
// cast would give an unrelated small number.
uint32_t setting_u32(const vd_settings_t *settings, uint32_t id) {
    return uint32_t(std::clamp<int64_t>(vd_settings_get(settings, id), 0, UINT32_MAX));
}

// Everything the start made, in reverse order; the first error is kept.
zr_errstack_t *take_apart(vd_cluster_cache_t *c, zr_log_t *log) {
    // Every part is tested for null, so this also serves a start that stopped halfway. An error
    // does not end the work: the remaining parts are still destroyed.
    zr_errstack_t *error = nullptr;
    // The read-ahead callbacks use the keys, the queue and the header cache, so the header log is
    // detached from this cache before any of them goes.
    if (c->header_log != nullptr)
        vd_cluster_header_log_clear_cluster_cache(c->header_log);
    if (c->index != nullptr)
        vd_cluster_cache_index_destroy(c->index);
    // The queue was given the header log and the body tree, so it has to be destroyed while both
    // still exist.
    if (c->queue != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_queue_destroy(c->queue));
    if (c->allocator != nullptr)
        vd_cluster_allocator_destroy(c->allocator);
    upgrade_destroy(c);
    if (c->table != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_table_destroy(c->table));
    if (c->creator != nullptr)
        vd_cluster_creator_destroy(c->creator);
    // Goes after the queue, which appends through it, and before the tree and the pool it was
    // opened with.
    if (c->header_log != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_header_log_destroy(c->header_log, log));
    if (c->preallocator != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_preallocator_destroy(c->preallocator));
    // The last argument asks the tree to flush, so directory changes not yet synced are written
    // out and a failure there can reach the caller.
    if (c->tree != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_body_tree_destroy(c->tree, log, true));
    if (c->pool != nullptr)
        vd_cluster_pool_destroy(c->pool, log);
    if (c->keys != nullptr)
        zr_mutex_space_destroy(c->keys);
    if (c->released != nullptr)
        windows_condition_destroy(c->released);
    if (c->bodies != nullptr)
        zr_cache_destroy(c->bodies);
    if (c->spare != nullptr)
        vd_cluster_body_destroy(c->spare);
    c->spare = nullptr;
    if (c->headers != nullptr)
        zr_cache_destroy(c->headers);
    // With all pointers null again, a later vd_cluster_cache_start builds from scratch and a
    // second call of this function finds nothing to free.
    c->index = nullptr;
    c->queue = nullptr;
    c->allocator = nullptr;
    c->table = nullptr;
    c->creator = nullptr;
    c->header_log = nullptr;
    c->preallocator = nullptr;
    c->tree = nullptr;
    c->pool = nullptr;
    c->keys = nullptr;
    c->released = nullptr;
    c->bodies = nullptr;
    c->headers = nullptr;
    // Cleared so that the next start does not return early on the strength of parts that are gone.
    __atomic_store_n(&c->started, 0, __ATOMIC_RELEASE);
    return error;
}

// Builds the parts in order of dependence and returns at the first error without cleaning up. Each
// part is stored in the record as soon as it exists, which is how take_apart, called by
// vd_cluster_cache_start, finds what to undo.
zr_errstack_t *start_parts(vd_cluster_cache_t *c, zr_log_t *log) {
    const vd_settings_t *s = c->settings;
    const int64_t algorithm = vd_settings_get(s, VD_SETTING_CLUSTER_CACHE_AGING_ALGORITHM);
    if (algorithm < 0 || algorithm > 2)
        return zr_errstack_create(9, "ClusterCacheAgingAlgorithm_ %" PRId64 " is not 0, 1 or 2.",
                                  algorithm);
    c->header_capacity = vd_cluster_cache_header_cache_size(s, c->states);
    c->headers = zr_cache_create(c->header_capacity, 4, sizeof(vd_cluster_cache_entry_t),
                                 uint32_t(algorithm));
    // Holds only cluster numbers, as key and as value, to keep the eviction order of clusters with
    // data in memory. It is sized like the header cache because such a cluster always has a header
    // entry; the memory of the bodies is limited by body_budget, not by this count.
    c->bodies = zr_cache_create(c->header_capacity, 4, 4, uint32_t(algorithm));
    c->body_in_use = 0;
    c->body_budget = setting_u32(s, VD_SETTING_CLUSTER_BODY_CACHE_SIZE);
    c->body_size = setting_u32(s, VD_SETTING_CLUSTER_BODY_SIZE);
    // A setting of 0 or less becomes 1, so the transfer size is never zero.
    c->transfer_size =
        std::max<uint32_t>(setting_u32(s, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE), 1);
    c->max_gap = setting_u32(s, VD_SETTING_RETRIEVE_MAX_GAP_SIZE);
    // Tied to the cache mutex, so a reservation that waits on it lets go of the mutex and other
    // callers can finish and release their keys.
    zr_errstack_t *error = vd_wrapper_create_condition(log, c->mutex, &c->released);
    if (error != nullptr)
        return error;
    c->keys = zr_mutex_space_create("clusters", 4, KEY_TABLE, KEY_RANK, ZR_MUTEX_SPACE_PLAIN);
    if (c->keys == nullptr)
        return zr_errstack_create(10009, "Failed to create the cluster check-out locks.");
    if ((error = vd_cluster_pool_create(s, c->states, c->header_capacity, log, &c->pool)) !=
        nullptr)
        return error;
    // The fix runs on the fresh tree before a preallocator is created and before the header log is
    // opened on that tree.
    if ((error = vd_cluster_body_tree_create(&c->tree, log, c->stats, c->pool_directory, s)) !=
            nullptr ||
        (error = vd_cluster_preallocator_fix(c->tree, log)) != nullptr)
        return error;
    // A threshold of 0 leaves the preallocator null, which take_apart accepts.
    if (vd_settings_get(s, VD_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0 &&
        (error = vd_cluster_preallocator_create(&c->preallocator, log, c->tree, c->stats, s)) !=
            nullptr)
        return error;
    if ((error = vd_cluster_header_log_open(c->tree, c->pool, log, s, c->states, c->stats,
                                            c->pool_directory, &c->header_log)) != nullptr)
        return error;
    // The creator takes its count and highest number from the header log, and the table is opened
    // with the same highest number, so the log has to be open before either.
    const uint32_t highest = vd_cluster_header_log_get_highest_cluster(c->header_log);
    const uint64_t count = vd_cluster_header_log_get_cluster_count(c->header_log);
    if ((error = vd_cluster_creator_create(s, c->states, c->stats, log,
                                           uint32_t(std::min<uint64_t>(count, UINT32_MAX)), highest,
                                           c->tree, c->pool, &c->creator)) != nullptr)
        return error;
    if ((error = vd_cluster_table_open(&c->table, c->stats, log, c->pool_directory, c->settings,
                                       c->states, true, highest)) != nullptr)
        return error;
    upgrade_start(c, log, highest);
    // The allocator works on the table, and the queue on the tree and the header log, so these two
    // come after all of them.
    if ((error = vd_cluster_allocator_create(&c->allocator, c->table, c->stats, log, s)) !=
            nullptr ||
        (error = vd_cluster_queue_create(&c->queue, log, c->tree, c->header_log, &HEADER_LOG_IO,
                                         c->stats, s, c->states)) != nullptr)
        return error;
    if (index_used(s) && (error = vd_cluster_cache_index_create(
                              s, c->states, log, c->header_capacity, &c->index)) != nullptr)
        return error;
    // Comes last because from here the header log can call back into this cache, and the callbacks
    // need the keys, the header cache and the queue.
    vd_cluster_header_log_set_cluster_cache(c->header_log, c, &READ_AHEAD_OPS);
    return nullptr;
}

} // namespace

// Shared with the cache's other sources.
namespace vd_cluster_cache_int {

// Returns a pointer into the header cache, or null when the cluster is not there. It stays good
// only while the entry does, so look it up again after a step that may change the cache. The cache
// mutex guards the lookup.
vd_cluster_cache_entry_t *peek(vd_cluster_cache_t *c, uint32_t number) {
    return static_cast<vd_cluster_cache_entry_t *>(zr_cache_peek(c->headers, &number));
}

// Never waits, so it can be used with the cache mutex held while searching for a victim. False
// means that the key is taken and the cluster must be left alone.
bool try_key(vd_cluster_cache_t *c, uint32_t number) {
    return zr_mutex_space_try_lock(c->keys, 0, &number);
}

void take_key(vd_cluster_cache_t *c, uint32_t number) {
    zr_mutex_space_lock(c->keys, 0, &number);
}

// The broadcast follows the unlock so that a reservation woken by it can take this key at once.
// All waiters are woken, since any of them may be able to evict this cluster.
void release_key(vd_cluster_cache_t *c, uint32_t number) {
    zr_mutex_space_unlock(c->keys, 0, &number);
    windows_condition_broadcast(c->released);
}

// Call it when a cluster gets data in memory, whole or as blocklets; evict_body finds victims only
// through this list.
void bodies_add(vd_cluster_cache_t *c, uint32_t number) {
    zr_cache_put(c->bodies, &number, &number);
}

void bodies_remove(vd_cluster_cache_t *c, uint32_t number) {
    zr_cache_remove(c->bodies, &number);
}

// The assertion reports an accounting error, and the minimum keeps the unsigned counter from
// wrapping: giving back 12 with 10 in use leaves 0, not a huge number that would make every later
// reservation evict.
void give_back(vd_cluster_cache_t *c, uint64_t amount) {
    ZR_ASSERT(amount <= c->body_in_use,
              "Body cache size decreasing too far, current: %" PRIu64 ", size: %" PRIu64 ".",
              c->body_in_use, amount);
    c->body_in_use -= std::min(amount, c->body_in_use);
}

// Takes ownership of the body and either keeps it as the single spare or destroys it. A body is
// kept only when there is no spare yet, nobody shares it, its room is at least half a full body,
// and use is within budget. With a budget of 100 and bodies of 30, it is kept at 90 in use but
// destroyed at 120. Call it before give_back, as evict and complete do, so that the test still
// counts this body.
void let_go(vd_cluster_cache_t *c, vd_cluster_body_t *body) {
    // The body is still counted in use here: with it as the spare the budget holds.
    if (c->spare == nullptr && !vd_cluster_body_is_shared(body) &&
        vd_cluster_body_get_capacity(body) >= c->body_size / 2 &&
        c->body_in_use <= c->body_budget) {
        vd_cluster_body_empty_keeping_room(body);
        c->spare = body;
        return;
    }
    vd_cluster_body_destroy(body);
}

// Clears the spare as it hands it out, so a body never has two owners. The budget is not touched
// here: the caller reserves first.
vd_cluster_body_t *new_body(vd_cluster_cache_t *c) {
    vd_cluster_body_t *body = c->spare;
    c->spare = nullptr;
    return body != nullptr ? body : vd_cluster_body_create();
}

namespace {

// One body out of memory, of a cluster nobody holds; *evicted false when there was none.
zr_errstack_t *evict_body(vd_cluster_cache_t *c, zr_log_t *log, bool *evicted) {
    *evicted = false;
    ZR_ASSERT(c->body_in_use != 0, "Cluster body cache is empty!");
    // Zero stands for "no victim", which relies on no cluster having the number 0.
    uint32_t victim = 0;
    // The callback returns true to go on and false to stop, so the walk ends at the first cluster
    // whose key was free, with that key held.
    walk(c->bodies, [&](void *data) {
        const uint32_t n = *static_cast<uint32_t *>(data);
        if (!try_key(c, n))
            return true;
        victim = n;
        return false;
    });
    if (victim == 0)
        return nullptr;
    vd_cluster_cache_entry_t *e = peek(c, victim);
    ZR_ASSERT(e != nullptr, "Cluster is in data cache so must be in header cache.");
    ZR_ASSERT(e == nullptr || vd_cluster_is_complete(e->cluster) || e->blocklets != nullptr,
              "Cluster is in the data cache iterator so it must have cached data.");
    // This also takes the cluster off the bodies list. When the entry is missing, the stray number
    // is removed by hand below, otherwise the reservation loop would keep finding the same victim.
    zr_errstack_t *error = e != nullptr ? drop_data(c, log, victim) : nullptr;
    if (e == nullptr)
        bodies_remove(c, victim);
    // Released on failure too, because the key was taken in the walk above.
    release_key(c, victim);
    *evicted = error == nullptr;
    return error;
}

} // namespace

// Evicts one body at a time until the amount fits. With a budget of 100, 80 in use and 40 asked
// for, it evicts until at most 60 is in use. With nothing in use, 150 is granted at once. The
// cache mutex must be held, and since waiting releases it, a caller must not rely on entry
// pointers taken before a blocking call.
zr_errstack_t *reserve(vd_cluster_cache_t *c, zr_log_t *log, uint32_t amount, bool blocking) {
    uint64_t deadline = 0;
    // With nothing in memory a reservation larger than the whole budget goes through: the budget
    // must never stop the only body a caller needs.
    while (c->body_in_use != 0 && c->body_in_use + amount > c->body_budget) {
        bool evicted = false;
        if (zr_errstack_t *error = evict_body(c, log, &evicted); error != nullptr)
            return error;
        if (evicted)
            continue;
        if (!blocking)
            return zr_errstack_create(10019,
                                      "Could not increase cluster body cache size by %" PRIu32
                                      " bytes without blocking.",
                                      amount);
        const uint64_t now = zr_time_milliseconds();
        // The limit runs from the first pass that found nothing to evict, and a later successful
        // eviction does not extend it.
        if (deadline == 0)
            deadline = now + c->reservation_limit_ms;
        if (now >= deadline)
            return zr_errstack_create(
                10019,
                "Could not increase cluster body cache size by %" PRIu32
                " bytes: every cluster body in memory stayed in use for %" PRIu64 " seconds.",
                amount, c->reservation_limit_ms / 1000);
        // The wait is cut into slices of at most a second, so the loop looks for a victim again
        // even if no broadcast arrives. The difference cannot be zero or negative, because now >=
        // deadline has already returned.
        windows_condition_timed_wait(c->released,
                                     uint32_t(std::min<uint64_t>(1000, deadline - now)));
    }
    // Counted before the caller has allocated anything, so others see the space as taken while the
    // mutex is released for a read. A caller that fails afterwards must call give_back.
    c->body_in_use += amount;
    return nullptr;
}

// Makes room, records the cluster in the allocator and the table, and only then puts it into the
// header cache. An error therefore leaves the cluster out of the cache, although a victim may
// already have been evicted.
zr_errstack_t *insert(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster, bool is_new,
                      bool referenced_only) {
    const uint32_t number = vd_cluster_get_number(cluster);
    if (zr_cache_count(c->headers) >= c->header_capacity) {
        uint32_t victim = 0;
        walk(c->headers, [&](void *data) {
            const uint32_t n = static_cast<vd_cluster_cache_entry_t *>(data)->number;
            if (!try_key(c, n))
                return true;
            victim = n;
            return false;
        });
        // Every cached cluster is checked out, so waiting could last as long as their holders do.
        // The limit grows by one instead, and it stays raised afterwards.
        if (victim == 0) {
            ++c->header_capacity;
            VD_LOG(log, ZR_LOG_INFORMATION,
                   "Cluster header cache is too small. Increasing cache size.");
        } else {
            zr_errstack_t *error = evict(c, log, victim);
            // The victim's key is released before the error is looked at, so a failed eviction
            // does not leave it locked.
            release_key(c, victim);
            if (error != nullptr)
                return error;
        }
    }
    vd_cluster_cache_entry_t entry{};
    entry.cluster = cluster;
    entry.number = number;
    entry.table_flags = is_new ? 0 : uint8_t(vd_cluster_get_cluster_flags(cluster));
    entry.is_new = is_new ? 1 : 0;
    entry.blocklet_count = vd_cluster_get_blocklet_count(cluster);
    entry.corrupt_count = vd_cluster_get_corrupt_count(cluster);
    uint32_t tag = VD_CLUSTER_TABLE_TAG_PLAIN;
    // A new cluster passes flags 0 with mask 0x3E, which covers bits 1 to 5. One read from disk
    // passes its own flags with 0x1E, which leaves out bit 5. Bit 0 is in neither mask; its state
    // goes to the allocator in the call below.
    uint8_t mask = 0x3E;
    if (!is_new) {
        mask = 0x1E;
        tag = entry.blocklet_count != 0 ? VD_CLUSTER_TABLE_TAG_RESYNC
                                        : VD_CLUSTER_TABLE_TAG_RESYNC_DEFAULT;
    }
    // While the store still differs from the compaction setting, the allocator gets the plain tag,
    // but the table keeps the more specific one.
    const uint32_t allocator_tag =
        vd_cluster_cache_compaction_setting_changed(c->settings, c->states)
            ? VD_CLUSTER_TABLE_TAG_PLAIN
            : tag;
    zr_errstack_t *error = vd_cluster_allocator_mark(
        c->allocator, number, (entry.table_flags & 0x01) == 0, allocator_tag);
    // Runs even when marking the allocator failed; of two errors the first is returned.
    error = zr_errstack_keep_first(
        error, vd_cluster_table_set_flags_masked(c->table, number, entry.table_flags, mask, tag));
    if (error != nullptr)
        return error;
    // The entry is a local variable, so the cache keeps a copy; later changes have to go through
    // peek.
    zr_cache_put(c->headers, &number, &entry);
    if (c->index != nullptr)
        vd_cluster_cache_index_add_cluster(c->index, cluster, 0, entry.blocklet_count,
                                           !referenced_only);
    return nullptr;
}

// Returns the size the blocklet cache reports at this moment, so what was reserved for it must add
// up to the same figure. The size is read before the destroy for that reason. Without blocklets it
// does nothing.
void drop_blocklets(vd_cluster_cache_t *c, vd_cluster_cache_entry_t *e) {
    if (e->blocklets == nullptr)
        return;
    give_back(c, vd_blocklet_cache_get_size(e->blocklets));
    vd_blocklet_cache_destroy(e->blocklets);
    e->blocklets = nullptr;
    bodies_remove(c, e->number);
}

// Frees the data but keeps the header entry. A cluster has either a whole body or a blocklet
// cache, and each has its own way out. The entry must exist: it is used without a null test.
zr_errstack_t *drop_data(vd_cluster_cache_t *c, zr_log_t *log, uint32_t number) {
    vd_cluster_cache_entry_t *e = peek(c, number);
    const bool whole = vd_cluster_is_complete(e->cluster);
    ZR_ASSERT(!(whole && e->blocklets != nullptr),
              "Can't have a complete cluster with a blocklet cache.");
    if (whole)
        return make_incomplete(c, log, e->cluster);
    drop_blocklets(c, e);
    return nullptr;
}

// Removes a cluster altogether, header and data, after writing it. The caller holds its key, as
// insert does. A cluster that is not cached counts as done.
zr_errstack_t *evict(vd_cluster_cache_t *c, zr_log_t *log, uint32_t number) {
    vd_cluster_cache_entry_t *e = peek(c, number);
    if (e == nullptr)
        return nullptr;
    // A failed write returns before anything is removed, so the cluster and its changes stay in
    // memory.
    if (zr_errstack_t *error = write_cluster(c, log, e->cluster, false); error != nullptr)
        return error;
    // The pointer from before the write is not reused; the entry is looked up again and copied,
    // because its fields are needed after zr_cache_remove below.
    e = peek(c, number);
    vd_cluster_cache_entry_t entry = *e;
    ZR_ASSERT(!vd_cluster_is_modified(entry.cluster), "Cluster is modified.");
    const bool whole = vd_cluster_is_complete(entry.cluster);
    if (whole || entry.blocklets != nullptr)
        bodies_remove(c, number);
    zr_cache_remove(c->headers, &number);
    // The index is given the cluster object, so this has to happen before the cluster goes back to
    // the pool.
    if (c->index != nullptr)
        vd_cluster_cache_index_remove_cluster(c->index, entry.cluster);
    if (entry.blocklets != nullptr) {
        give_back(c, vd_blocklet_cache_get_size(entry.blocklets));
        vd_blocklet_cache_destroy(entry.blocklets);
    }
    // The body is detached before the cluster goes to the pool, and its budget is returned only at
    // the end, so that let_go still sees it counted.
    if (whole)
        let_go(c, vd_cluster_release_body(entry.cluster));
    vd_cluster_pool_put(c->pool, entry.cluster);
    if (whole)
        give_back(c, c->body_size);
    return nullptr;
}

// Replaces whatever part of the data is in memory by the whole body, read through the queue. It is
// entered and left with the cache mutex held but releases it during the read, so the caller needs
// the cluster's key to keep the entry from being evicted meanwhile.
zr_errstack_t *complete(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster) {
    const uint32_t number = vd_cluster_get_number(cluster);
    vd_cluster_cache_entry_t *e = peek(c, number);
    ZR_ASSERT(e != nullptr, "Cluster has disappeared.");
    if (e == nullptr || vd_cluster_is_complete(cluster))
        return nullptr;
    // Dropping the blocklets first makes their space available to the body: with a budget of 100,
    // 80 in use, 10 of it blocklets, and a body of 30, use falls to 70 and the body fits without
    // an eviction.
    drop_blocklets(c, e);
    if (zr_errstack_t *error = reserve(c, log, c->body_size, true); error != nullptr)
        return error;
    // The index entry may cover only part of the blocklets, so it is taken out here and added
    // again in full once the body is attached.
    if (c->index != nullptr)
        vd_cluster_cache_index_remove_cluster(c->index, cluster);
    vd_cluster_body_t *body = new_body(c);
    // Other callers can use the cache during the read. The body is still private to this call, and
    // its space is already reserved.
    zr_mutex_unlock(c->mutex);
    zr_errstack_t *error = vd_cluster_queue_read_body(c->queue, log, cluster, body);
    bool attached = false;
    if (error == nullptr) {
        error = vd_cluster_complete(cluster, log, c->stats, body, true, nullptr);
        // Set whatever vd_cluster_complete returned, because by then the cluster has the body; the
        // failure path must take it back from the cluster before letting it go.
        attached = true;
    }
    zr_mutex_lock(c->mutex);
    if (error != nullptr) {
        if (attached)
            body = vd_cluster_release_body(cluster);
        let_go(c, body);
        give_back(c, c->body_size);
        return error;
    }
    if (c->index != nullptr)
        vd_cluster_cache_index_add_cluster(c->index, cluster, 0,
                                           vd_cluster_get_blocklet_count(cluster), true);
    // Only now can evict_body choose this cluster, when there is a whole body to drop.
    bodies_add(c, number);
    return nullptr;
}

} // namespace vd_cluster_cache_int

void vd_cluster_cache_check(const vd_cluster_cache_t *cache) {
    ZR_ASSERT(cache != nullptr, "Cluster cache is NULL.");
    // Repeats the test so that the guards are not read through a null pointer if the assertion
    // returns.
    if (cache == nullptr)
        return;
    ZR_ASSERT(cache->head_guard == HEAD, "Magic1.");
    ZR_ASSERT(cache->tail_guard == TAIL, "Magic2.");
}

// Divides the configured bytes by the predicted cost of one cluster, including the index when
// there is one. With 10000 bytes and 3000 per cluster the result is 3. A budget of zero or less,
// or one smaller than a single cluster, still gives 1.
uint32_t vd_cluster_cache_header_cache_size(const vd_settings_t *settings, vd_states_t *states) {
    uint64_t per_cluster = vd_cluster_memory_size(settings, states);
    if (index_used(settings))
        per_cluster += vd_cluster_cache_index_predict_memory(settings, states);
    const int64_t bytes = vd_settings_get(settings, VD_SETTING_CLUSTER_HEADER_CACHE_SIZE);
    const uint64_t capacity = per_cluster == 0 || bytes <= 0 ? 1 : uint64_t(bytes) / per_cluster;
    return uint32_t(std::clamp<uint64_t>(capacity, 1, UINT32_MAX));
}

// Whole bodies that fit in the budget, and at least 1: a budget of 100 with bodies of 30 gives 3,
// and a budget of 20 gives 1. That minimum agrees with reserve, which lets a single body exceed
// the budget.
uint32_t vd_cluster_cache_body_cache_capacity(const vd_settings_t *settings) {
    const int64_t budget = vd_settings_get(settings, VD_SETTING_CLUSTER_BODY_CACHE_SIZE);
    const int64_t body = vd_settings_get(settings, VD_SETTING_CLUSTER_BODY_SIZE);
    return body <= 0 || budget / body < 1 ? 1
                                          : uint32_t(std::min<int64_t>(budget / body, UINT32_MAX));
}

// True while the recorded state and the setting disagree, in either direction.
bool vd_cluster_cache_compaction_setting_changed(const vd_settings_t *settings,
                                                 vd_states_t *states) {
    const bool state = vd_states_store_compact_clusters(states, settings);
    const bool setting = vd_settings_get(settings, VD_SETTING_STORE_COMPACT_CLUSTERS) != 0;
    return state != setting;
}

zr_errstack_t *vd_cluster_cache_create(zr_log_t *log, vd_statistics_t *stats, vd_states_t *states,
                                       const zr_rope_t *pool_directory, vd_settings_t *settings,
                                       vd_integrity_t *integrity, zr_quarantine_t *quarantine,
                                       bool start_now, vd_cluster_cache_t **out) {
    *out = nullptr;
    // The mutex is created before the record is allocated, so a failure here has nothing to undo.
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, RANK, "%s", "cluster cache mutex");
        error != nullptr)
        return error;
    auto *c = static_cast<vd_cluster_cache_t *>(zr_mem_alloc(sizeof(vd_cluster_cache_t)));
    // The zeros matter: take_apart decides by null pointers which parts exist, and started has to
    // begin at 0.
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->head_guard = HEAD;
    c->tail_guard = TAIL;
    c->mutex = mutex;
    c->settings = settings;
    c->states = states;
    c->stats = stats;
    c->integrity = integrity;
    c->quarantine = quarantine;
    // The cache makes its own rope from the caller's text, and take_apart_record destroys it.
    c->pool_directory = zr_rope_create(zr_rope_text(pool_directory));
    c->log = log;
    c->reservation_limit_ms = RESERVATION_LIMIT_MS;
    if (start_now) {
        // The caller gets the error of the start; one raised while cleaning up is destroyed, and
        // *out stays null.
        if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr) {
            zr_errstack_t *more = vd_cluster_cache_empty(c, log);
            if (more != nullptr)
                zr_errstack_destroy(more);
            return error;
        }
    }
    *out = c;
    return nullptr;
}

// Can be called at any time and does nothing once started. Two threads that arrive together are
// put in order by the mutex, and the second finds the work done. After a failure everything is
// taken apart again, so the next call retries from the beginning.
zr_errstack_t *vd_cluster_cache_start(vd_cluster_cache_t *c, zr_log_t *log) {
    vd_cluster_cache_check(c);
    zr_mutex_hold hold(c->mutex);
    if (__atomic_load_n(&c->started, __ATOMIC_ACQUIRE) != 0)
        return nullptr;
    zr_errstack_t *error = start_parts(c, log);
    if (error != nullptr) {
        zr_errstack_t *more = take_apart(c, log);
        if (more != nullptr)
            zr_errstack_destroy(more);
        return error;
    }
    // Stored last with release order, so a thread that reads 1 with acquire order, even without
    // the mutex, also sees the finished parts.
    __atomic_store_n(&c->started, 1, __ATOMIC_RELEASE);
    return nullptr;
}

bool vd_cluster_cache_is_started(const vd_cluster_cache_t *c) {
    vd_cluster_cache_check(c);
    return __atomic_load_n(&c->started, __ATOMIC_ACQUIRE) != 0;
}

// Ends the record itself. Nobody may be using the cache or waiting on its mutex any more, as both
// are destroyed here. Parts are taken apart only if the cache is started, since a failed start has
// already undone its own.
zr_errstack_t *vd_cluster_cache_int::take_apart_record(vd_cluster_cache_t *c, zr_log_t *log) {
    zr_errstack_t *error = c->started != 0 ? take_apart(c, log) : nullptr;
    zr_mutex_destroy(c->mutex);
    zr_rope_destroy(c->pool_directory);
    c->head_guard = HEAD_DEAD;
    c->tail_guard = TAIL_DEAD;
    zr_mem_free(c);
    return error;
}

// Starts the cache on demand. The error is dropped, so null is the only sign of a failed start.
// The table still belongs to the cache and must not be destroyed by the caller.
vd_cluster_table_t *vd_cluster_cache_get_cluster_table(vd_cluster_cache_t *c, zr_log_t *log) {
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr) {
        zr_errstack_destroy(error);
        return nullptr;
    }
    return c->table;
}

// Starts the cache if needed and, unlike the table getter, passes the error on. The log remains
// the cache's and goes away when the cache is taken apart.
zr_errstack_t *vd_cluster_cache_get_header_log(vd_cluster_cache_t *c, zr_log_t *log,
                                               vd_cluster_header_log_t **out) {
    zr_errstack_t *error = vd_cluster_cache_start(c, log);
    *out = error == nullptr ? c->header_log : nullptr;
    return error;
}

zr_errstack_t *vd_cluster_cache_get_body_tree(vd_cluster_cache_t *c, zr_log_t *log,
                                              vd_cluster_body_tree_t **out) {
    zr_errstack_t *error = vd_cluster_cache_start(c, log);
    *out = error == nullptr ? c->tree : nullptr;
    return error;
}

zr_errstack_t *vd_cluster_cache_get_allocator(vd_cluster_cache_t *c, zr_log_t *log,
                                              vd_cluster_allocator_t **out) {
    zr_errstack_t *error = vd_cluster_cache_start(c, log);
    *out = error == nullptr ? c->allocator : nullptr;
    return error;
}

// A failed start also reads as 0, so the caller cannot tell it from a pool without clusters.
uint32_t vd_cluster_cache_get_cluster_count(vd_cluster_cache_t *c, zr_log_t *log) {
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr) {
        zr_errstack_destroy(error);
        return 0;
    }
    return vd_cluster_creator_get_count(c->creator);
}

// Asks the creator, which began with the highest number from the header log. As with the count, 0
// may also mean that the start failed.
uint32_t vd_cluster_cache_get_highest_cluster_number(vd_cluster_cache_t *c, zr_log_t *log) {
    if (zr_errstack_t *error = vd_cluster_cache_start(c, log); error != nullptr) {
        zr_errstack_destroy(error);
        return 0;
    }
    return vd_cluster_creator_get_highest(c->creator);
}
