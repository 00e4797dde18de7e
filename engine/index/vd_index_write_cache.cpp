// The write cache of a Hybrid cycle.
#include "engine/index/vd_index_write_cache.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_random.h"

#include <algorithm>
#include <cstring>

namespace {

// The setting is in bytes and an entry takes 12. The upper clamp keeps the multiplication by 4 in
// vd_index_write_cache_max_capacity within 32 bits; zero or a negative setting gives no entries.
uint32_t base_entries(const vd_settings_t *settings) {
    int64_t size = vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE);
    return size <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(size / 12, UINT32_MAX / 4));
}

// Front slots that may hold inserts, pending or flushed.
uint32_t scan_limit(const vd_index_write_cache_t *c) {
    // Flushed inserts stay readable until overwritten from slot 0 up, hence the larger of the two
    // counts. Deletes grow down from the back and may have overwritten some of them: with capacity
    // 10, 6 flushed, 2 pending and 5 deletes, slots 0 to 4 are scanned.
    return std::min(std::max(c->insert_count, c->flushed_count), c->capacity - c->delete_count);
}

bool entry_is(const vd_index_write_cache_entry_t *e, uint32_t cluster, uint64_t key) {
    return e->cluster == cluster && vd_index_write_cache_entry_key(e) == key;
}

void set_entry(vd_index_write_cache_entry_t *e, uint32_t cluster, uint64_t key) {
    e->key_low = static_cast<uint32_t>(key);
    e->key_high = static_cast<uint32_t>(key >> 32);
    e->cluster = cluster;
}

// Cluster 0 marks an empty slot, so it cannot be stored as an entry.
bool may_add(vd_index_write_cache_t *cache, uint32_t cluster) {
    vd_index_write_cache_check(cache);
    if (cluster == 0) {
        ZR_ASSERT_FAIL("Can't add VD_CLUSTER_NONE.");
        return false;
    }
    return true;
}

bool has_slot_for_one(const vd_index_write_cache_t *cache) {
    if (vd_index_write_cache_is_full(cache)) {
        ZR_ASSERT_FAIL("Cache is already full.");
        return false;
    }
    return true;
}

} // namespace

uint32_t vd_index_write_cache_max_capacity(const vd_settings_t *settings) {
    return base_entries(settings) * 4 / 3;
}

// The seed depends on the cycle number alone, so a cycle gets the same capacity each time, while
// different cycles can differ and need not fill up together. With 300 base entries c is 200, and a
// draw of 50 gives 249, below the maximum of 400.
void vd_index_write_cache_init(vd_index_write_cache_t *cache, const vd_settings_t *settings,
                               uint32_t cycle) {
    uint32_t e = base_entries(settings);
    uint32_t c = e * 2 / 3;
    zr_random_t generator;
    // Widened before the addition, so the highest cycle number does not wrap to a zero seed but
    // carries into the upper word.
    uint64_t seed = uint64_t{cycle} + 1;
    zr_random_initialise(&generator, static_cast<uint32_t>(seed),
                         static_cast<uint32_t>(seed >> 32));
    uint32_t r = zr_random_range(&generator, c + 1);
    zr_random_finalise(&generator);
    uint32_t capacity = c + r - 1;
    if (capacity > vd_index_write_cache_max_capacity(settings)) {
        ZR_ASSERT_FAIL("Out of sync.");
        capacity = vd_index_write_cache_max_capacity(settings);
    }
    cache->head_guard = VD_INDEX_WRITE_CACHE_HEAD;
    cache->capacity = capacity;
    cache->insert_count = 0;
    cache->delete_count = 0;
    cache->flushed_count = 0;
    // At least one entry is allocated, so that a capacity of 0 still has a real block behind it.
    uint64_t bytes =
        uint64_t{std::max<uint32_t>(capacity, 1)} * sizeof(vd_index_write_cache_entry_t);
    cache->entries =
        static_cast<vd_index_write_cache_entry_t *>(zr_mem_alloc(static_cast<uint32_t>(bytes)));
    // Zeroed slots have cluster 0 and therefore read as empty.
    memset(cache->entries, 0, bytes);
    cache->tail_guard = VD_INDEX_WRITE_CACHE_TAIL;
}

void vd_index_write_cache_destroy(vd_index_write_cache_t *cache) {
    vd_index_write_cache_check(cache);
    zr_mem_free(cache->entries);
    cache->entries = nullptr;
    // The changed guards make vd_index_write_cache_check fail if the cache is used after this.
    cache->head_guard = VD_INDEX_WRITE_CACHE_HEAD_DEAD;
    cache->tail_guard = VD_INDEX_WRITE_CACHE_TAIL_DEAD;
}

void vd_index_write_cache_check(const vd_index_write_cache_t *cache) {
    if (cache == nullptr) {
        ZR_ASSERT_FAIL("Index write cache is NULL.");
        return;
    }
    if (cache->head_guard != VD_INDEX_WRITE_CACHE_HEAD)
        ZR_ASSERT_FAIL("Index write cache mag1.");
    if (uint64_t{cache->insert_count} + cache->delete_count > cache->capacity)
        ZR_ASSERT_FAIL("Index write Cache is overfull.");
    if (cache->tail_guard != VD_INDEX_WRITE_CACHE_TAIL)
        ZR_ASSERT_FAIL("Index write cache mag2.");
}

// Searches pending and flushed inserts. An equal key is not yet a hit: the match callback decides
// by the hash and the cluster, and the scan goes on if it says no. ABSENT means that the cache has
// no answer and the buckets must be read; an error from the callback also leaves the result at
// ABSENT.
zr_errstack_t *vd_index_write_cache_lookup(vd_index_write_cache_t *cache, zr_log_t *log,
                                           uint64_t key, const uint8_t *hash,
                                           vd_index_match_function_t match, void *match_state,
                                           vd_statistics_t *stats, uint32_t *result,
                                           uint32_t *cluster) {
    vd_index_write_cache_check(cache);
    *result = VD_WRITE_CACHE_ABSENT;
    *cluster = 0;
    uint32_t limit = scan_limit(cache);
    const auto low = static_cast<uint32_t>(key);
    const auto high = static_cast<uint32_t>(key >> 32);
    for (uint32_t i = 0; i < limit; ++i) {
        const vd_index_write_cache_entry_t *e = &cache->entries[i];
        if (e->key_low != low || e->key_high != high || e->cluster == 0)
            continue;
        int matched = 0;
        if (zr_errstack_t *error = match(match_state, log, hash, e->cluster, &matched))
            return error;
        if (matched) {
            *result = VD_WRITE_CACHE_FOUND;
            *cluster = e->cluster;
            if (stats != nullptr)
                vd_statistics_add(stats, log, VD_STAT_WRITE_CACHE_HITS, 1);
            return nullptr;
        }
    }
    // A pending delete hides only its own pair: the buckets may still hold the key for another
    // cluster (a copy of a blocklet in a second cluster is indexed under the same key), so the
    // answer is left to the bucket read, which the filter keeps from finding the deleted pairs.
    for (uint32_t i = cache->capacity - cache->delete_count; i < cache->capacity; ++i)
        if (cache->entries[i].cluster == 0)
            ZR_ASSERT_FAIL("Entry in cache is empty.");
    return nullptr;
}

// Appends behind the pending inserts, overwriting a flushed entry if one is there. Pairs are not
// compared with those already stored, and a full cache asserts and drops the insert, so the caller
// has to make room first.
void vd_index_write_cache_add_insert(vd_index_write_cache_t *cache, uint32_t cluster,
                                     uint64_t key) {
    if (!may_add(cache, cluster) || !has_slot_for_one(cache))
        return;
    set_entry(&cache->entries[cache->insert_count], cluster, key);
    ++cache->insert_count;
}

// Takes the pair out of the front slots and also records a delete, because the buckets may hold it
// as well.
void vd_index_write_cache_add_delete(vd_index_write_cache_t *cache, uint32_t cluster,
                                     uint64_t key) {
    if (!may_add(cache, cluster))
        return;
    uint32_t limit = scan_limit(cache);
    for (uint32_t i = 0; i < limit; ++i) {
        if (!entry_is(&cache->entries[i], cluster, key))
            continue;
        // Pending inserts must stay packed, as the flush reads them as one run, so the last one
        // fills the hole: with 5 inserts and a match at 1, entry 4 moves to slot 1 and slot 4 is
        // cleared. A flushed entry is no part of that run and is simply emptied.
        if (i < cache->insert_count) {
            uint32_t last = cache->insert_count - 1;
            cache->entries[i] = cache->entries[last];
            memset(&cache->entries[last], 0, sizeof(vd_index_write_cache_entry_t));
            --cache->insert_count;
        } else {
            memset(&cache->entries[i], 0, sizeof(vd_index_write_cache_entry_t));
        }
        break;
    }
    // A pending delete of the key for another cluster does not stand for this one: without its
    // own record the flush would leave the pair in the buckets.
    if (vd_index_write_cache_has_delete(cache, cluster, key) || !has_slot_for_one(cache))
        return;
    // Counted first, so that the index below gives the new slot: the first delete in a cache of 10
    // goes to slot 9, the next to slot 8.
    ++cache->delete_count;
    set_entry(&cache->entries[cache->capacity - cache->delete_count], cluster, key);
}

const vd_index_write_cache_entry_t *
vd_index_write_cache_get_inserts(const vd_index_write_cache_t *cache) {
    vd_index_write_cache_check(cache);
    return cache->insert_count != 0 ? &cache->entries[0] : nullptr;
}

// The run starts with the newest delete and ends at the last slot. It is null when there are none,
// and points into the cache, so later changes show through it.
const vd_index_write_cache_entry_t *
vd_index_write_cache_get_deletes(const vd_index_write_cache_t *cache) {
    vd_index_write_cache_check(cache);
    return cache->delete_count != 0 ? &cache->entries[cache->capacity - cache->delete_count]
                                    : nullptr;
}

uint32_t vd_index_write_cache_insert_count(const vd_index_write_cache_t *cache) {
    return cache->insert_count;
}
uint32_t vd_index_write_cache_delete_count(const vd_index_write_cache_t *cache) {
    return cache->delete_count;
}
uint32_t vd_index_write_cache_total_count(const vd_index_write_cache_t *cache) {
    return cache->insert_count + cache->delete_count;
}

int vd_index_write_cache_has_delete(const vd_index_write_cache_t *cache, uint32_t cluster,
                                    uint64_t key) {
    for (uint32_t i = cache->capacity - cache->delete_count; i < cache->capacity; ++i)
        if (entry_is(&cache->entries[i], cluster, key))
            return 1;
    return 0;
}

namespace {

// Stands in for the caller's match function and answers no for pairs with a pending delete. The
// original is called for the rest, so another cluster with the same key can still be found.
zr_errstack_t *filtered_match(void *state, zr_log_t *log, const uint8_t *hash, uint32_t cluster,
                              int *matched) {
    auto *f = static_cast<vd_index_write_cache_filter_t *>(state);
    if (vd_index_write_cache_has_delete(f->cache, cluster, f->key)) {
        *matched = 0;
        return nullptr;
    }
    return f->match(f->match_state, log, hash, cluster, matched);
}

} // namespace

// Wraps the match function for a search of one key. The originals are saved in the filter before
// being replaced, and the new state points to the filter, which must therefore outlive the search.
// Without pending deletes nothing is changed.
void vd_index_write_cache_filter(const vd_index_write_cache_t *cache, uint64_t key,
                                 vd_index_write_cache_filter_t *filter,
                                 vd_index_match_function_t *match, void **match_state) {
    if (cache->delete_count == 0)
        return;
    *filter = {cache, key, *match, *match_state};
    *match = filtered_match;
    *match_state = filter;
}

int vd_index_write_cache_has_room(const vd_index_write_cache_t *cache, uint32_t n) {
    // The comparison is strict, so one slot stays unused: with capacity 10 and 9 entries, 9 + 1 <
    // 10 fails and the cache counts as full.
    return uint64_t{cache->insert_count} + cache->delete_count + n < cache->capacity ? 1 : 0;
}

int vd_index_write_cache_is_full(const vd_index_write_cache_t *cache) {
    return vd_index_write_cache_has_room(cache, 1) ? 0 : 1;
}

// To be called once the pending changes are in the buckets. The inserts are not erased but stay
// readable for lookups up to flushed_count, while new inserts overwrite them from the front. The
// deletes are forgotten and stop hiding pairs, so calling this too early would bring deleted pairs
// back.
void vd_index_write_cache_mark_flushed(vd_index_write_cache_t *cache) {
    vd_index_write_cache_check(cache);
    cache->flushed_count = cache->insert_count;
    cache->insert_count = 0;
    cache->delete_count = 0;
}

uint64_t vd_index_write_cache_size(const vd_index_write_cache_t *cache) {
    return uint64_t{cache->capacity} * 12 + 20;
}
