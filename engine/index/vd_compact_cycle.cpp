// The Compact cache mode.
#include "engine/index/vd_compact_cycle.h"

#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

// One bit per bucket in 64-bit words, rounded up: 64 buckets take one word, 65 take two. The spare
// bits of the last word stay zero and so read as buckets with room, which first_with_room has to
// cut off.
uint32_t full_words(uint32_t m) {
    return (m + 63) / 64;
}

// An empty array of m buckets, none full.
void new_buckets(vd_compact_cycle_t *c, uint32_t m) {
    // The zeroing is needed, not tidiness: cluster 0 marks an empty slot, so zeroed buckets are
    // empty ones. Arrays already held by c are not freed here; the caller frees them or keeps its
    // own pointers to them.
    c->buckets = static_cast<vd_index_bucket_t *>(zr_mem_alloc(uint64_t{m} * VD_INDEX_BUCKET_SIZE));
    memset(c->buckets, 0, uint64_t{m} * VD_INDEX_BUCKET_SIZE);
    c->full = static_cast<uint64_t *>(zr_mem_alloc(full_words(m) * sizeof(uint64_t)));
    memset(c->full, 0, full_words(m) * sizeof(uint64_t));
    c->bucket_count = m;
}

void free_buckets(vd_compact_cycle_t *c) {
    zr_mem_free(c->buckets);
    zr_mem_free(c->full);
    c->buckets = nullptr;
    c->full = nullptr;
}

// After every change of bucket b's count.
void note_count(vd_compact_cycle_t *c, uint32_t b) {
    // Fullness is read back from the bucket itself, so the same call serves after an add and after
    // a delete. A bit left stale would send a probe into a full bucket or past one with room.
    uint64_t bit = uint64_t{1} << (b % 64);
    if (vd_cycle_bucket_is_full(&c->buckets[b]))
        c->full[b / 64] |= bit;
    else
        c->full[b / 64] &= ~bit;
}

// The first bucket in [from, to) that is not full, or to.
uint32_t first_with_room(const vd_compact_cycle_t *c, uint32_t from, uint32_t to) {
    while (from < to) {
        // Inverted, a set bit means room, and the shift drops the buckets before from. For from =
        // 70 the word is 1 and the shift 6; if buckets 70 to 73 are full, the lowest set bit is 4
        // and the answer 74. The min with to hides the spare bits past the last bucket.
        uint64_t room = ~c->full[from / 64] >> (from % 64);
        if (room != 0)
            return std::min(to, from + static_cast<uint32_t>(__builtin_ctzll(room)));
        // On to the first bucket of the next word. This may step past to, which ends the loop and
        // returns to.
        from = (from / 64 + 1) * 64;
    }
    return to;
}

// Sets the numbers only. The arrays must be allocated for the new bucket_count before a bucket is
// touched, as homes are computed from it at once.
void size_for(vd_compact_cycle_t *c, uint32_t entries) {
    c->bucket_count = vd_compact_cycle_buckets_for(entries, c->target);
    vd_compact_cycle_watermarks_for(c->bucket_count, c->target, c->tolerance, &c->low_watermark,
                                    &c->high_watermark);
}

// The home depends on bucket_count, so a bucket number kept across a resize no longer belongs to
// its key.
uint32_t home_of(const vd_compact_cycle_t *c, uint64_t key) {
    return vd_cycle_home_bucket(c->bucket_count, key);
}

// The first bucket from home on (wrapping) that is not full; home when every bucket is full.
uint32_t probe_from(const vd_compact_cycle_t *c, uint32_t home) {
    uint32_t b = first_with_room(c, home, c->bucket_count);
    if (b < c->bucket_count)
        return b;
    // The second leg covers the buckets before home. It returns home itself when they are full
    // too, and place_entry then replaces an entry there.
    b = first_with_room(c, 0, home);
    return b < home ? b : home;
}

uint32_t probe(vd_compact_cycle_t *c, uint64_t key) {
    return probe_from(c, home_of(c, key));
}

// Into the first bucket of the probe that is not full; no watermark is looked at.
void place_entry(vd_compact_cycle_t *c, zr_log_t *log, uint32_t b, uint32_t cluster, uint64_t key) {
    // Slots fill from the front without gaps, so the count is also the index of the first free
    // slot. Loops that stop at the first cluster 0 rely on this.
    vd_index_bucket_t *bucket = &c->buckets[b];
    uint32_t count = vd_cycle_bucket_entry_count(bucket);
    // Only reached when the probe found no room or the caller named a full bucket. One entry
    // replaces another, so neither entry_count nor the full bit changes.
    if (count >= VD_INDEX_BUCKET_SLOTS) {
        vd_cycle_add_entry(bucket, log, cluster, key); // clobbers slot 0, with its line
        return;
    }
    // As vd_cycle_add_entry with room, in place: a rebuild moves every entry through here.
    vd_index_entry_set(&bucket->slots[count], key, cluster);
    bucket->count = static_cast<uint8_t>(count + 1);
    if (count + 1 == VD_INDEX_BUCKET_SLOTS)
        c->full[b / 64] |= uint64_t{1} << (b % 64);
    ++c->entry_count;
}

// The entries move into the new array without resizing on the way, so that no resize ever runs
// inside another over the array it is emptying.
void rebuild(vd_compact_cycle_t *c, zr_log_t *log, uint32_t m) {
    // The old arrays are kept aside because new_buckets overwrites the pointers and bucket_count.
    // Both sets exist until the move is done. The count restarts at zero and place_entry brings it
    // back up.
    vd_index_bucket_t *old = c->buckets;
    uint64_t *old_full = c->full;
    uint32_t old_m = c->bucket_count;
    new_buckets(c, m);
    c->entry_count = 0;
    // Every entry moves at each growth of a few percent, so the homes are taken without a
    // division.
    uint64_t reciprocal = vd_index_reciprocal(m);
    for (uint32_t b = 0; b < old_m; ++b)
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            uint32_t cluster = vd_index_entry_cluster(&old[b].slots[j]);
            if (cluster == 0)
                break;
            uint64_t key = vd_index_entry_key(&old[b].slots[j]);
            // This must give the same bucket as home_of does for the key, or later lookups would
            // start their walk in the wrong place.
            uint32_t home = vd_index_remainder(static_cast<uint32_t>(vd_index_mask_low_word(key)),
                                               reciprocal, m);
            place_entry(c, log, probe_from(c, home), cluster, key);
        }
    zr_mem_free(old);
    zr_mem_free(old_full);
}

// Fits the array to the present entry_count, up or down. When the bucket count is already right,
// only the watermarks are set again and no entry moves.
void resize(vd_compact_cycle_t *c, zr_log_t *log) {
    uint32_t m = vd_compact_cycle_buckets_for(c->entry_count, c->target);
    if (m == c->bucket_count) {
        vd_compact_cycle_watermarks_for(m, c->target, c->tolerance, &c->low_watermark,
                                        &c->high_watermark);
        return;
    }
    // A shrink takes the watermarks of its new size at once. A growth leaves high_watermark at the
    // old value, so add's loop finds the count still at it and calls resize again; that second
    // call sees an unchanged bucket count and sets the watermarks of the new size.
    if (m < c->bucket_count)
        vd_compact_cycle_watermarks_for(m, c->target, c->tolerance, &c->low_watermark,
                                        &c->high_watermark);
    else
        c->low_watermark = c->high_watermark;
    rebuild(c, log, m);
}

// The add of an entry, into the bucket given (at >= 0) or found by a probe. Two resizes at most:
// a target and tolerance whose high watermark falls below the count would otherwise resize for
// ever.
void add(vd_compact_cycle_t *c, zr_log_t *log, uint32_t cluster, uint64_t key, int64_t at) {
    // Cluster 0 is the mark of an empty slot, so an entry with it would be invisible and would end
    // the scan of its bucket early.
    if (cluster == 0) {
        ZR_ASSERT_FAIL("Cluster none.");
        return;
    }
    if (c->entry_count >= c->full_capacity) {
        // A full cycle: as in the Memory mode, the entry replaces slot 0 of its home bucket.
        vd_index_bucket_t *home = &c->buckets[home_of(c, key)];
        VD_LOG(log, ZR_LOG_DEBUG, "Adding entry to full index bucket. Clobbering old entry.");
        // Only an occupied slot 0 is overwritten, which leaves the bucket's count, its full bit
        // and entry_count as they were. With an empty home bucket the entry is dropped.
        if (vd_cycle_bucket_entry_count(home) != 0)
            vd_index_entry_set(&home->slots[0], key, cluster);
        return;
    }
    for (uint32_t resizes = 0;;) {
        uint32_t b = at >= 0 ? static_cast<uint32_t>(at) : probe(c, key);
        if (resizes < 2 && c->entry_count >= c->high_watermark) {
            // A growth, then the watermarks of the new size; a resize that changes nothing
            // ends the loop.
            uint32_t m = c->bucket_count, high = c->high_watermark;
            resize(c, log);
            // An ordinary growth takes three passes: the first changes the bucket count and makes
            // resizes 1, the second changes only the watermarks and makes it 2, the third places
            // the entry. The bucket given by the caller is forgotten after a resize, since the
            // numbering has changed, and the key is probed again.
            resizes = m == c->bucket_count && high == c->high_watermark ? 2 : resizes + 1;
            at = -1;
            continue;
        }
        place_entry(c, log, b, cluster, key);
        return;
    }
}

// Expects empty buckets already sized for the cycle and full_capacity already set. Entries go
// through add, so the array may still be resized on the way, and entries beyond full_capacity
// replace others or are dropped.
void fill(vd_compact_cycle_t *c, zr_log_t *log, const vd_cycle_t *cycle) {
    c->entry_count = 0;
    c->mask_bits = vd_cycle_get_mask_bits(cycle);
    c->prefix = vd_cycle_get_prefix(cycle);
    auto *full = const_cast<vd_cycle_t *>(cycle);
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    for (uint32_t b = 0; b < n; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(full, b);
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            uint32_t cluster = vd_index_entry_cluster(&bucket->slots[j]);
            if (cluster == 0)
                break;
            add(c, log, cluster, vd_index_entry_key(&bucket->slots[j]), -1);
        }
    }
}

uint32_t recount(const vd_cycle_t *cycle) {
    return vd_cycle_count_entries(const_cast<vd_cycle_t *>(cycle));
}

// The clamp keeps the value within a uint8_t: a setting of 300 becomes 100, not the 44 a bare cast
// would leave.
uint8_t percent_setting(const vd_settings_t *settings, uint32_t id) {
    return static_cast<uint8_t>(std::clamp<int64_t>(vd_settings_get(settings, id), 0, 100));
}

} // namespace

// Rounded up, and at least one bucket so that a home always exists. 1000 entries at target 90 give
// (110000 + 4199) / 4200 = 27. A higher target gives fewer, fuller buckets; targets above 100
// count as 100.
uint32_t vd_compact_cycle_buckets_for(uint32_t entries, uint32_t target) {
    uint64_t m = (uint64_t{entries} * (200 - std::min<uint32_t>(target, 100)) + 4199) / 4200;
    return m == 0 ? 1 : static_cast<uint32_t>(m);
}

// The entry counts at which add grows the array and delete shrinks it, both rounded up. For 1000
// slots, target 90 and tolerance 2, high is 920 and low is 880. A tolerance no smaller than the
// target gives low 0, and then no delete leads to a resize.
void vd_compact_cycle_watermarks_for(uint32_t buckets, uint32_t target, uint32_t tolerance,
                                     uint32_t *low, uint32_t *high) {
    uint64_t slots = uint64_t{buckets} * VD_INDEX_BUCKET_SLOTS;
    *high = static_cast<uint32_t>((slots * (target + tolerance) + 99) / 100);
    *low =
        target <= tolerance ? 0 : static_cast<uint32_t>((slots * (target - tolerance) + 99) / 100);
}

// The cycle is only read and stays the caller's; the result is released with
// vd_compact_cycle_unload.
vd_compact_cycle_t *vd_compact_cycle_build(zr_log_t *log, const vd_settings_t *settings,
                                           const vd_cycle_t *cycle) {
    auto *c = static_cast<vd_compact_cycle_t *>(zr_mem_alloc(sizeof(vd_compact_cycle_t)));
    memset(c, 0, sizeof *c);
    c->number = vd_cycle_get_number(cycle);
    c->mask_bits = vd_cycle_get_mask_bits(cycle);
    c->prefix = vd_cycle_get_prefix(cycle);
    c->full_capacity = vd_cycle_get_capacity(cycle);
    c->target = percent_setting(settings, VD_SETTING_INDEX_COMPACT_TARGET);
    c->tolerance = percent_setting(settings, VD_SETTING_INDEX_COMPACT_TOLERANCE);
    // The sum is taken as int, so it cannot wrap. Target 95 with tolerance 10 is cut to tolerance
    // 5, which keeps the high watermark within the number of slots.
    if (c->target + c->tolerance > 100) {
        ZR_ASSERT_FAIL("Target fullness greater than 100%%");
        c->tolerance = static_cast<uint8_t>(100 - c->target);
    }
    // Order matters: the size comes before the arrays, the arrays before the entries, and
    // full_capacity, target and tolerance before all three.
    size_for(c, recount(cycle));
    new_buckets(c, c->bucket_count);
    fill(c, log, cycle);
    vd_compact_cycle_check(c);
    return c;
}

zr_errstack_t *vd_compact_cycle_load(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                     const vd_settings_t *settings, uint32_t number,
                                     const vd_cycle_t *image, vd_compact_cycle_t **compact,
                                     uint32_t *count) {
    *compact = nullptr;
    *count = 0;
    // An image in memory spares the read from the array and is not freed here.
    if (image != nullptr) {
        *compact = vd_compact_cycle_build(log, settings, image);
        *count = recount(image);
        return nullptr;
    }
    vd_cycle_t *cycle = vd_cycle_create(settings, number, 0, 0);
    // On a failed read *compact stays null and *count zero; the temporary cycle is freed either
    // way.
    zr_errstack_t *error = vd_cycle_read(array, log, stats, settings, cycle, number);
    if (error == nullptr) {
        *compact = vd_compact_cycle_build(log, settings, cycle);
        *count = recount(cycle);
    }
    vd_cycle_free(cycle);
    return error;
}

void vd_compact_cycle_unload(vd_compact_cycle_t *compact) {
    if (compact == nullptr)
        return;
    free_buckets(compact);
    zr_mem_free(compact);
}

void vd_compact_cycle_check(const vd_compact_cycle_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("Compact Cycle is NULL");
        return;
    }
    if (c->buckets == nullptr || c->full == nullptr)
        ZR_ASSERT_FAIL("Bucket array is NULL!");
    if (c->entry_count > c->full_capacity)
        ZR_ASSERT_FAIL("Entry count too high");
    if (c->bucket_count == 0)
        ZR_ASSERT_FAIL("Bucket count is zero.");
}

void vd_compact_cycle_expand(const vd_compact_cycle_t *c, zr_log_t *log,
                             const vd_settings_t *settings, vd_cycle_t *cycle) {
    vd_compact_cycle_check(c);
    // Bucket numbers do not carry over to a cycle with another bucket count, so the cycle is reset
    // and each entry is inserted by its key.
    vd_cycle_reset(cycle, settings, c->number, c->mask_bits, c->prefix);
    for (uint32_t b = 0; b < c->bucket_count; ++b)
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            uint32_t cluster = vd_index_entry_cluster(&c->buckets[b].slots[j]);
            if (cluster != 0)
                vd_cycle_insert_entry(cycle, log, cluster,
                                      vd_index_entry_key(&c->buckets[b].slots[j]));
        }
}

zr_errstack_t *vd_compact_cycle_save(vd_compact_cycle_t *compact, zr_disk_array_t *array,
                                     zr_log_t *log, vd_statistics_t *stats,
                                     const vd_settings_t *settings) {
    vd_cycle_t *cycle = vd_cycle_create(settings, compact->number, 0, 0);
    vd_compact_cycle_expand(compact, log, settings, cycle);
    zr_errstack_t *error = vd_cycle_write(array, log, stats, cycle);
    vd_cycle_free(cycle);
    return error;
}

// Like vd_compact_cycle_save, but expands into the caller's spare cycle, whose content is
// overwritten, instead of creating and freeing one.
zr_errstack_t *vd_compact_cycle_roll_out(vd_compact_cycle_t *compact, zr_disk_array_t *array,
                                         zr_log_t *log, vd_statistics_t *stats,
                                         const vd_settings_t *settings, vd_cycle_t *spare) {
    vd_compact_cycle_expand(compact, log, settings, spare);
    return vd_cycle_write(array, log, stats, spare);
}

// The caller owns the cycle returned, and vd_compact_cycle_check_in frees it. The compact cycle
// keeps its entries meanwhile, but changes made to it are lost at check-in, which rebuilds it from
// the cycle.
vd_cycle_t *vd_compact_cycle_check_out(const vd_compact_cycle_t *compact, zr_log_t *log,
                                       const vd_settings_t *settings) {
    vd_cycle_t *cycle = vd_cycle_create(settings, compact->number, 0, 0);
    vd_compact_cycle_expand(compact, log, settings, cycle);
    return cycle;
}

zr_errstack_t *vd_compact_cycle_check_in(vd_compact_cycle_t *compact, zr_disk_array_t *array,
                                         zr_log_t *log, vd_statistics_t *stats,
                                         const vd_settings_t *settings, vd_cycle_t *cycle,
                                         uint32_t *count) {
    // The buckets are rebuilt before the write, so after a write error the compact cycle already
    // holds the new entries, *count is set and the cycle is freed all the same.
    free_buckets(compact);
    compact->full_capacity = vd_cycle_capacity(settings);
    size_for(compact, recount(cycle));
    new_buckets(compact, compact->bucket_count);
    fill(compact, log, cycle);
    zr_errstack_t *error = vd_cycle_write(array, log, stats, cycle);
    *count = recount(cycle);
    vd_cycle_free(cycle);
    return error;
}

// Walks from the home bucket to the first one that is not full; an entry lies further on only if
// the buckets before it were full. An equal key is just a candidate, and match decides. On a miss,
// place names the bucket where vd_compact_cycle_insert_at can put the entry; on a hit, the bucket
// holding it.
zr_errstack_t *vd_compact_cycle_lookup(vd_compact_cycle_t *c, zr_log_t *log,
                                       const vd_settings_t *settings, uint64_t key,
                                       const uint8_t *hash, vd_index_match_function_t match,
                                       void *match_state, vd_index_lookup_place_t *place,
                                       uint32_t *cluster) {
    *cluster = 0;
    place->key = key;
    uint32_t home = home_of(c, key);
    uint32_t b = home;
    for (uint32_t walked = 0; walked < c->bucket_count; ++walked) {
        place->bucket = b;
        vd_index_bucket_t *bucket = &c->buckets[b];
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS && match != nullptr; ++j) {
            uint32_t candidate = vd_index_entry_cluster(&bucket->slots[j]);
            if (candidate == 0 || vd_index_entry_key(&bucket->slots[j]) != key)
                continue;
            int matched = 0;
            if (zr_errstack_t *error = match(match_state, log, hash, candidate, &matched))
                return error;
            if (matched) {
                *cluster = candidate;
                if (vd_settings_get(settings, VD_SETTING_INDEX_SIFT_METHOD) == 6)
                    vd_cycle_bucket_touch(bucket, j);
                return nullptr;
            }
        }
        if (!vd_cycle_bucket_is_full(bucket))
            return nullptr;
        b = vd_cycle_next_bucket(b, c->bucket_count);
    }
    // Every bucket is full: place falls back to home, the same choice probe_from makes.
    place->bucket = home;
    return nullptr;
}

void vd_compact_cycle_insert(vd_compact_cycle_t *compact, zr_log_t *log,
                             const vd_settings_t *settings, uint32_t cluster, uint64_t key,
                             vd_index_lookup_place_t *place) {
    (void)settings;
    // The place a lookup without a match function leaves: the first bucket with room.
    place->key = key;
    place->bucket = probe(compact, key);
    // The count and the end of the slots, where the entry most likely goes, come in together.
    const char *p = reinterpret_cast<const char *>(&compact->buckets[place->bucket]);
    // The second argument asks for the lines with the intent to write.
    __builtin_prefetch(p + VD_INDEX_BUCKET_SIZE - 128, 1);
    __builtin_prefetch(p + VD_INDEX_BUCKET_SIZE - 64, 1);
    // A resize inside add does not update place, so place->bucket may be out of date afterwards.
    vd_compact_cycle_insert_at(compact, log, place, cluster, key);
}

// The bucket is used as given, so place must come from a lookup of the same key with no change to
// the cycle in between. Only its range is checked.
void vd_compact_cycle_insert_at(vd_compact_cycle_t *compact, zr_log_t *log,
                                const vd_index_lookup_place_t *place, uint32_t cluster,
                                uint64_t key) {
    if (place->bucket >= compact->bucket_count) {
        ZR_ASSERT_FAIL("Requested bucket larger than current number of buckets");
        return;
    }
    add(compact, log, cluster, key, place->bucket);
}

int vd_compact_cycle_delete(vd_compact_cycle_t *c, zr_log_t *log, uint32_t cluster, uint64_t key,
                            int report) {
    uint32_t m = c->bucket_count;
    uint32_t b = home_of(c, key);
    int64_t found = -1;
    for (uint32_t walked = 0; walked < m && found < 0; ++walked) {
        bool has_empty = false;
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            const vd_index_entry_t *e = &c->buckets[b].slots[j];
            if (vd_index_entry_cluster(e) == 0)
                has_empty = true;
            else if (vd_index_entry_cluster(e) == cluster && vd_index_entry_key(e) == key)
                found = b;
        }
        // A bucket with an empty slot ends the chain, as in the lookup; walked stops the search
        // when every bucket is full.
        if (found < 0 && has_empty)
            break;
        b = vd_cycle_next_bucket(b, m);
    }
    if (found < 0) {
        if (report)
            VD_LOG(log, ZR_LOG_WARNING, "Error deleting cycle entry, entry is missing.");
        return 0;
    }
    uint32_t d = static_cast<uint32_t>(found);
    // Taken before the delete, which makes room. If the bucket was not full, no entry had to go
    // past it and nothing needs to be shifted back.
    int last_full = vd_cycle_bucket_is_full(&c->buckets[d]);
    if (!vd_cycle_bucket_delete(&c->buckets[d], log, cluster, key, 0)) {
        ZR_ASSERT_FAIL("Entry was there a moment ago!");
        return 0;
    }
    note_count(c, d);
    --c->entry_count;
    // Back-shift as in a full cycle; a moved entry changes no count.
    uint32_t f = d, g = d;
    // f is the bucket with the gap and g the one searched for an entry to fill it. Without this, a
    // lookup would stop at the gap and miss entries that had overflowed beyond it. The walk ends
    // after a bucket that was not full, or on returning to d.
    while (last_full) {
        g = vd_cycle_next_bucket(g, m);
        if (g == d)
            break;
        vd_index_bucket_t *next = &c->buckets[g];
        last_full = vd_cycle_bucket_is_full(next);
        for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
            uint32_t moved = vd_index_entry_cluster(&next->slots[j]);
            uint64_t k = vd_index_entry_key(&next->slots[j]);
            if (moved == 0)
                continue;
            uint32_t h = home_of(c, k);
            uint32_t a = vd_cycle_next_bucket(f, m);
            // An entry whose home lies after f, up to g, must stay, as its own walk starts past
            // the gap. With f = 3 and g = 5, homes 4 and 5 stay and home 3 moves. With wrapping, f
            // = 8 and g = 1 of 10 buckets, homes 9, 0 and 1 stay and home 8 moves.
            bool inside = a <= g ? (h >= a && h <= g) : (h >= a || h <= g);
            if (inside)
                continue;
            vd_cycle_add_entry(&c->buckets[f], log, moved, k);
            if (!vd_cycle_bucket_delete(next, log, moved, k, 1))
                ZR_ASSERT_FAIL("Overflow entry disappeared!");
            note_count(c, f);
            note_count(c, g);
            // The gap is now in g, and one entry was enough to fill the old one. last_full still
            // tells how g was before the move, so the walk goes on if g had been full.
            f = g;
            break;
        }
    }
    // Last, because a rebuild renumbers the buckets that d, f and g refer to.
    if (c->entry_count < c->low_watermark)
        resize(c, log);
    return 1;
}

// Counts the two arrays as new_buckets sizes them, plus a fixed amount for the record.
uint64_t vd_compact_cycle_memory_bytes(const vd_compact_cycle_t *compact) {
    return uint64_t{compact->bucket_count} * VD_INDEX_BUCKET_SIZE +
           full_words(compact->bucket_count) * sizeof(uint64_t) + VD_COMPACT_CYCLE_RECORD_BYTES;
}
