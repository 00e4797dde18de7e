// Buckets and whole cycles in memory: add, delete, touch, insert, find, delete with back-shift,
// recount and rehash.
#include "engine/index/vd_cycle.h"

#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

constexpr const char *clobber_text = "Adding entry to full index bucket. Clobbering old entry.";
constexpr const char *missing_text = "Error deleting cycle entry, entry is missing.";

// The key alone does not identify an entry, since one key may be stored for several clusters, so
// both halves have to agree.
bool slot_matches(const vd_index_entry_t *e, uint32_t cluster, uint64_t key) {
    return vd_index_entry_cluster(e) == cluster && vd_index_entry_key(e) == key;
}

// h lies in the cyclic range [a, b] of n buckets.
bool in_cyclic_range(uint32_t h, uint32_t a, uint32_t b) {
    // When a > b the range wraps past the last bucket. With n = 8, a = 6 and b = 1 it covers 6, 7,
    // 0 and 1, so h = 7 lies inside and h = 3 outside.
    return a <= b ? (h >= a && h <= b) : (h >= a || h <= b);
}

} // namespace

// Used slots are packed from slot 0, so the count is also the index of the first free slot. In a
// full bucket the new entry replaces slot 0 and the count stays 42.
void vd_cycle_add_entry(vd_index_bucket_t *bucket, zr_log_t *log, uint32_t cluster, uint64_t key) {
    uint32_t count = vd_cycle_bucket_entry_count(bucket);
    if (count < VD_INDEX_BUCKET_SLOTS) {
        vd_index_entry_set(&bucket->slots[count], key, cluster);
        bucket->count = static_cast<uint8_t>(count + 1);
        return;
    }
    vd_index_entry_set(&bucket->slots[0], key, cluster);
    VD_LOG(log, ZR_LOG_DEBUG, "%s", clobber_text);
}

int vd_cycle_bucket_delete(vd_index_bucket_t *bucket, zr_log_t *log, uint32_t cluster, uint64_t key,
                           int report) {
    uint32_t count = vd_cycle_bucket_entry_count(bucket);
    for (uint32_t i = 0; i < count; ++i) {
        if (!slot_matches(&bucket->slots[i], cluster, key))
            continue;
        // The whole tail moves down, keeping the used slots packed and in order. Slot 41 has
        // nothing behind it to move.
        if (i < VD_INDEX_BUCKET_SLOTS - 1)
            memmove(&bucket->slots[i], &bucket->slots[i + 1],
                    (VD_INDEX_BUCKET_SLOTS - 1 - i) * sizeof(vd_index_entry_t));
        // Without this, deleting from a full bucket would leave a second copy of its last entry in
        // slot 41, which vd_cycle_rehash would pick up because it looks at slots beyond the count.
        memset(&bucket->slots[VD_INDEX_BUCKET_SLOTS - 1], 0, sizeof(vd_index_entry_t));
        bucket->count = static_cast<uint8_t>(count - 1);
        return 1;
    }
    if (report)
        VD_LOG(log, ZR_LOG_DEBUG, "%s", missing_text);
    return 0;
}

void vd_cycle_bucket_touch(vd_index_bucket_t *bucket, uint32_t slot) {
    uint32_t count = bucket->count;
    if (count > VD_INDEX_BUCKET_SLOTS) {
        ZR_ASSERT_FAIL("Entry count too high.");
        return;
    }
    // The last used slot is already in place, and an unused slot or an empty bucket has nothing to
    // move.
    if (slot + 1 >= count)
        return;
    // With four entries A B C D and slot 1, B is saved, C and D move down, and B goes to slot 3,
    // giving A C D B. The count does not change.
    vd_index_entry_t saved = bucket->slots[slot];
    memmove(&bucket->slots[slot], &bucket->slots[slot + 1],
            (count - 1 - slot) * sizeof(vd_index_entry_t));
    bucket->slots[count - 1] = saved;
}

int32_t vd_cycle_bucket_find(vd_index_bucket_t *bucket, uint32_t cluster, uint64_t key) {
    uint32_t count = vd_cycle_bucket_entry_count(bucket);
    for (uint32_t i = 0; i < count; ++i)
        if (slot_matches(&bucket->slots[i], cluster, key))
            return static_cast<int32_t>(i);
    return -1;
}

// The accessors read and write the stored little-endian image directly, so there is nothing to
// convert in place.
void vd_cycle_bucket_to_le(vd_index_bucket_t *) {}
void vd_cycle_bucket_from_le(vd_index_bucket_t *) {}

// A remainder too small for a whole bucket is dropped: a setting of 8400 gives (8400 - 512) / 512
// = 15 buckets. A setting no larger than the header gives 0, which also keeps the unsigned
// subtraction from wrapping.
uint32_t vd_cycle_buckets_per_cycle(const vd_settings_t *settings) {
    uint64_t size = static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_SIZE));
    return size <= VD_CYCLE_HEADER_SIZE
               ? 0
               : static_cast<uint32_t>((size - VD_CYCLE_HEADER_SIZE) / VD_INDEX_BUCKET_SIZE);
}

uint32_t vd_cycle_capacity(const vd_settings_t *settings) {
    return vd_cycle_buckets_per_cycle(settings) * VD_INDEX_BUCKET_SLOTS;
}

// This is built from whole buckets, so it can be below the setting: 8400 gives 15 x 512 + 512 =
// 8192 bytes.
uint32_t vd_cycle_size(const vd_settings_t *settings) {
    return vd_cycle_buckets_per_cycle(settings) * VD_INDEX_BUCKET_SIZE + VD_CYCLE_HEADER_SIZE;
}

void vd_cycle_check(const vd_cycle_t *cycle, uint32_t) {
    if (cycle == nullptr)
        ZR_ASSERT_FAIL("Cycle is NULL.");
}

namespace {

void set_bucket_count(vd_cycle_t *c, uint32_t n) {
    vd_index_store_le32(c->header + 16, n);
}

} // namespace

void vd_cycle_reset(vd_cycle_t *cycle, const vd_settings_t *settings, uint32_t number,
                    uint32_t mask_bits, uint64_t prefix) {
    if (cycle == nullptr) {
        ZR_ASSERT_FAIL("Cycle is NULL!");
        return;
    }
    uint32_t n = vd_cycle_buckets_per_cycle(settings);
    // The block must be at least vd_cycle_size(settings) bytes long. Zeroing makes every bucket
    // empty, and it has to come before the header fields are stored or it would erase them.
    memset(cycle, 0, uint64_t{n} * VD_INDEX_BUCKET_SIZE + VD_CYCLE_HEADER_SIZE);
    vd_cycle_set_number(cycle, number);
    vd_cycle_set_mask_bits(cycle, mask_bits);
    vd_cycle_set_prefix(cycle, prefix);
    set_bucket_count(cycle, n);
}

vd_cycle_t *vd_cycle_create(const vd_settings_t *settings, uint32_t number, uint32_t mask_bits,
                            uint64_t prefix) {
    auto *c = static_cast<vd_cycle_t *>(
        zr_mem_aligned_alloc(vd_cycle_size(settings), VD_INDEX_BUCKET_SIZE));
    vd_cycle_reset(c, settings, number, mask_bits, prefix);
    return c;
}

void vd_cycle_free(vd_cycle_t *cycle) {
    vd_cycle_check(cycle, ZR_CHECK_NORMAL);
    if (cycle != nullptr)
        zr_mem_aligned_free(cycle);
}

// Puts the pair in the first bucket with room, walking from the key's home and wrapping at the
// end. Every bucket passed over is full, which is what lets a search stop early. Duplicates are
// not looked for, so inserting a pair twice stores it twice.
void vd_cycle_insert_entry(vd_cycle_t *cycle, zr_log_t *log, uint32_t cluster, uint64_t key) {
    if (cluster == 0) {
        ZR_ASSERT_FAIL("Cluster none.");
        return;
    }
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    // The home bucket is a remainder by n, so zero buckets must be ruled out first.
    if (n == 0)
        return;
    uint32_t home = vd_cycle_home_bucket(n, key);
    uint32_t b = home;
    for (uint32_t walked = 0; walked < n; ++walked) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        if (!vd_cycle_bucket_is_full(bucket)) {
            vd_cycle_add_entry(bucket, log, cluster, key);
            return;
        }
        b = vd_cycle_next_bucket(b, n);
    }
    // All n buckets are full, so the entry overwrites slot 0 of its home bucket, where a search
    // for it looks first.
    vd_cycle_add_entry(vd_cycle_get_bucket(cycle, home), log, cluster, key);
}

void vd_cycle_insert_entries(vd_cycle_t *cycle, zr_log_t *log, const vd_index_entry_t *entries,
                             uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        vd_cycle_insert_entry(cycle, log, vd_index_entry_cluster(&entries[i]),
                              vd_index_entry_key(&entries[i]));
}

int64_t vd_cycle_find_entry(vd_cycle_t *cycle, uint32_t cluster, uint64_t key) {
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    if (n == 0)
        return -1;
    uint32_t b = vd_cycle_home_bucket(n, key);
    for (uint32_t walked = 0; walked < n; ++walked) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        if (vd_cycle_bucket_find(bucket, cluster, key) >= 0)
            return b;
        // Tested after the bucket's own slots, because the pair may sit in this last bucket of the
        // path. An insert would have used the room here, so the pair cannot lie further on.
        if (!vd_cycle_bucket_is_full(bucket))
            return -1;
        b = vd_cycle_next_bucket(b, n);
    }
    return -1;
}

// The caller receives the array, which is empty when the key is absent or the cycle has no
// buckets. A cluster stored twice under the key is listed twice.
zr_array_t *vd_cycle_lookup_clusters(vd_cycle_t *cycle, uint64_t key) {
    zr_array_t *clusters = zr_array_create(sizeof(uint32_t));
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    uint32_t b = n != 0 ? vd_cycle_home_bucket(n, key) : 0;
    for (uint32_t walked = 0; walked < n; ++walked) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        uint32_t count = vd_cycle_bucket_entry_count(bucket);
        for (uint32_t i = 0; i < count; ++i)
            if (vd_index_entry_key(&bucket->slots[i]) == key) {
                uint32_t cluster = vd_index_entry_cluster(&bucket->slots[i]);
                zr_array_append(clusters, &cluster);
            }
        if (count < VD_INDEX_BUCKET_SLOTS)
            break;
        b = vd_cycle_next_bucket(b, n);
    }
    return clusters;
}

int vd_cycle_delete_entry(vd_cycle_t *cycle, zr_log_t *log, uint32_t cluster, uint64_t key,
                          int report) {
    if (cluster == 0) {
        ZR_ASSERT_FAIL("Cluster none.");
        return 0;
    }
    int64_t found = vd_cycle_find_entry(cycle, cluster, key);
    if (found < 0) {
        if (report)
            VD_LOG(log, ZR_LOG_DEBUG, "%s", missing_text);
        return 0;
    }
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    uint32_t d = static_cast<uint32_t>(found);
    vd_index_bucket_t *hole = vd_cycle_get_bucket(cycle, d);
    // Taken before the delete, which lowers the count. If the bucket already had room, no entry
    // probed past it and nothing needs to move back.
    int last_full = vd_cycle_bucket_is_full(hole);
    if (!vd_cycle_bucket_delete(hole, log, cluster, key, 0)) {
        ZR_ASSERT_FAIL("Entry was there a moment ago!");
        return 0;
    }
    // Entries that probed past the freed slot move back towards their home, one per bucket, so
    // that a lookup may stop at the first bucket that is not full.
    uint32_t f = d;
    uint32_t g = d;
    // f is the bucket with the free slot and g the one being examined. The walk goes on while the
    // bucket just examined was full before losing an entry, and ends on returning to d if the
    // whole cycle was full.
    while (last_full) {
        g = vd_cycle_next_bucket(g, n);
        if (g == d)
            break;
        vd_index_bucket_t *next = vd_cycle_get_bucket(cycle, g);
        last_full = vd_cycle_bucket_is_full(next);
        uint32_t count = vd_cycle_bucket_entry_count(next);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t c = vd_index_entry_cluster(&next->slots[i]);
            uint64_t k = vd_index_entry_key(&next->slots[i]);
            // An entry whose home lies after f, up to g, must stay, since at f it would sit before
            // the start of its own probe path. With n = 8, f = 2 and g = 4, homes 3 and 4 stay
            // while home 2 or 1 moves to bucket 2.
            if (c == 0 ||
                in_cyclic_range(vd_cycle_home_bucket(n, k), vd_cycle_next_bucket(f, n), g))
                continue;
            // Bucket f has just lost an entry, so this fills its free slot and overwrites nothing.
            // c and k are copies, so they stay valid while the delete shifts the slots of next.
            vd_cycle_add_entry(vd_cycle_get_bucket(cycle, f), log, c, k);
            if (!vd_cycle_bucket_delete(next, log, c, k, 1))
                ZR_ASSERT_FAIL("Overflow entry disappeared!");
            // The free slot is now in g, and later entries are judged against it. If nothing in g
            // could move, f stays where it was and the walk continues.
            f = g;
            break;
        }
    }
    return 1;
}

// Pairs that are not found add 0, so the result can be less than count.
uint32_t vd_cycle_delete_entries(vd_cycle_t *cycle, zr_log_t *log, const vd_index_entry_t *entries,
                                 uint32_t count, int report) {
    uint32_t deleted = 0;
    for (uint32_t i = 0; i < count; ++i)
        deleted += vd_cycle_delete_entry(cycle, log, vd_index_entry_cluster(&entries[i]),
                                         vd_index_entry_key(&entries[i]), report);
    return deleted;
}

uint32_t vd_cycle_count_entries(vd_cycle_t *cycle) {
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    uint32_t total = 0;
    for (uint32_t b = 0; b < n; ++b)
        total += vd_cycle_bucket_entry_count(vd_cycle_get_bucket(cycle, b));
    return total;
}

// Scans all 42 slots and goes by the cluster number, not the count byte, so entries beyond a low
// count are recovered and the counts come out right again.
uint32_t vd_cycle_rehash(vd_cycle_t *cycle, zr_log_t *log, const vd_settings_t *settings) {
    vd_cycle_t *fresh = vd_cycle_create(settings, vd_cycle_get_number(cycle),
                                        vd_cycle_get_mask_bits(cycle), vd_cycle_get_prefix(cycle));
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    uint32_t placed = 0;
    for (uint32_t b = 0; b < n; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        for (uint32_t i = 0; i < VD_INDEX_BUCKET_SLOTS; ++i) {
            uint32_t c = vd_index_entry_cluster(&bucket->slots[i]);
            if (c == 0)
                continue;
            vd_cycle_insert_entry(fresh, log, c, vd_index_entry_key(&bucket->slots[i]));
            ++placed;
        }
    }
    // The size comes from the settings, not from the cycle's header, so the cycle's memory must be
    // at least that large.
    memcpy(cycle, fresh, vd_cycle_size(settings));
    vd_cycle_free(fresh);
    return placed;
}

void vd_cycle_prepare_loaded(const vd_settings_t *settings, vd_cycle_t *cycle, uint32_t number) {
    vd_cycle_set_number(cycle, number);
    uint32_t bits = vd_cycle_get_mask_bits(cycle);
    // Clamped before the prefix is cut, because the cut below uses the same number of bits.
    if (bits > VD_CYCLE_MAX_MASK_BITS)
        bits = VD_CYCLE_MAX_MASK_BITS;
    vd_cycle_set_mask_bits(cycle, bits);
    // Replaces the stored count, so that later bucket walks stay within a block sized by the
    // settings.
    set_bucket_count(cycle, vd_cycle_buckets_per_cycle(settings));
    vd_cycle_set_prefix(cycle, vd_index_mask_top_bits(vd_cycle_get_prefix(cycle), bits));
}
