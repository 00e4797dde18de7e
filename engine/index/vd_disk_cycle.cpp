// The Disk and Extended cache modes and the bucket lookup.
#include "engine/index/vd_disk_cycle.h"

#include "utility/core/zr_assert.h"

namespace {

// Statistics are optional: with stats null the event goes uncounted and the caller carries on.
void add_statistic(vd_statistics_t *stats, zr_log_t *log, uint32_t id) {
    if (stats != nullptr)
        vd_statistics_add(stats, log, id, 1);
}

// False is returned after the assertion so that, where the assertion comes back, the caller can
// still leave with no_buffer() instead of using a null bucket.
bool have_buffer(const vd_index_bucket_t *bucket) {
    if (bucket != nullptr)
        return true;
    ZR_ASSERT_FAIL("Bucket must not be NULL.");
    return false;
}

zr_errstack_t *no_buffer() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Bucket must not be NULL.");
}

} // namespace

// Linear probing from the home bucket of key. An entry goes into the first bucket with a free
// slot, so a bucket that is not full proves the key lies no further on, and the walk can stop
// there.
zr_errstack_t *vd_disk_cycle_lookup(zr_disk_array_t *array, zr_log_t *log,
                                    const vd_settings_t *settings, vd_statistics_t *stats,
                                    vd_blob_budget_t *budget, uint32_t cycle, const uint8_t *hash,
                                    uint64_t key, vd_index_match_function_t match,
                                    void *match_state, uint32_t *cluster,
                                    vd_index_lookup_place_t *place, vd_index_bucket_t *bucket) {
    *cluster = 0;
    if (!have_buffer(bucket))
        return no_buffer();
    place->key = key;
    place->buffer_holds_bucket = 0;
    // With no buckets the lookup succeeds with *cluster 0. buffer_holds_bucket is already 0 by
    // then, so vd_disk_cycle_insert_at will not take the buffer for a bucket of this cycle.
    uint32_t n = vd_cycle_buckets_per_cycle(settings);
    if (n == 0)
        return nullptr;
    uint32_t home = vd_cycle_home_bucket(n, key);
    uint32_t b = home;
    // The walk is bounded by n, not by finding a free slot, so a cycle whose buckets are all full
    // still ends it: with n = 4, after four reads.
    for (uint32_t walked = 0; walked < n; ++walked) {
        place->bucket = b;
        if (zr_errstack_t *error =
                vd_cycle_read_bucket(array, log, stats, budget, bucket, cycle, b)) {
            add_statistic(stats, log, VD_STAT_BUCKET_READ_ERROR_COUNT);
            return error;
        }
        // Set after the read has succeeded. place->key is set even when nothing is read,
        // buffer_key is not, and vd_disk_cycle_insert_at compares both.
        place->buffer_holds_bucket = 1;
        place->buffer_key = key;
        uint32_t count = vd_cycle_bucket_entry_count(bucket);
        for (uint32_t i = 0; i < count && match != nullptr; ++i) {
            // An equal key makes an entry a candidate, no more. match decides, and after a refusal
            // the loop goes on, so several entries with the same key each get their turn.
            if (vd_index_entry_key(&bucket->slots[i]) != key)
                continue;
            uint32_t candidate = vd_index_entry_cluster(&bucket->slots[i]);
            int matched = 0;
            if (zr_errstack_t *error = match(match_state, log, hash, candidate, &matched)) {
                add_statistic(stats, log, VD_STAT_BUCKET_READ_ERROR_COUNT);
                return error;
            }
            if (matched) {
                *cluster = candidate;
                add_statistic(stats, log, VD_STAT_BUCKET_READ_FOUND_COUNT);
                return nullptr;
            }
        }
        if (count < VD_INDEX_BUCKET_SLOTS) {
            add_statistic(stats, log, VD_STAT_BUCKET_READ_NOT_FOUND_COUNT);
            return nullptr;
        }
        // Counted once for each full bucket passed: a key found in the third bucket adds two
        // overflows and one found.
        add_statistic(stats, log, VD_STAT_BUCKET_READ_OVERFLOW_COUNT);
        b = vd_cycle_next_bucket(b, n);
    }
    // Every bucket was full and the buffer holds the last one walked. The home bucket is read
    // again so that place and buffer agree; the flag is cleared first, so a failure of this read
    // leaves the buffer unclaimed.
    place->bucket = home;
    place->buffer_holds_bucket = 0;
    add_statistic(stats, log, VD_STAT_BUCKET_READ_FULL_COUNT);
    zr_errstack_t *error = vd_cycle_read_bucket(array, log, stats, budget, bucket, cycle, home);
    if (error == nullptr) {
        place->buffer_holds_bucket = 1;
        place->buffer_key = key;
    }
    return error;
}

namespace {

// The whole bucket is written back, so the buffer must hold the present content of place->bucket,
// or other entries there would be replaced. If the write fails, *added stays 0 although the buffer
// already contains the entry.
zr_errstack_t *add_and_write(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                             uint32_t cycle, const vd_index_lookup_place_t *place, uint32_t cluster,
                             uint64_t key, vd_index_bucket_t *bucket, uint32_t *added) {
    vd_cycle_add_entry(bucket, log, cluster, key);
    zr_errstack_t *error = vd_cycle_write_bucket(array, log, stats, bucket, cycle, place->bucket);
    if (error == nullptr)
        *added = 1;
    return error;
}

} // namespace

zr_errstack_t *vd_disk_cycle_insert(zr_disk_array_t *array, zr_log_t *log,
                                    const vd_settings_t *settings, vd_statistics_t *stats,
                                    uint32_t cycle, uint32_t cluster, uint64_t key,
                                    vd_index_lookup_place_t *place, vd_index_bucket_t *bucket,
                                    uint32_t *added) {
    *added = 0;
    if (!have_buffer(bucket))
        return no_buffer();
    // The probe works on a place of its own, which leaves the caller's bucket number and key as
    // they were. The null match makes it a pure probe.
    vd_index_lookup_place_t own{};
    uint32_t found = 0;
    if (zr_errstack_t *error =
            vd_disk_cycle_lookup(array, log, settings, stats, nullptr, cycle, nullptr, key, nullptr,
                                 nullptr, &found, &own, bucket))
        return error;
    // The buffer now holds the insertion bucket, not what the caller's place describes.
    if (place != nullptr)
        place->buffer_holds_bucket = 0;
    return add_and_write(array, log, stats, cycle, &own, cluster, key, bucket, added);
}

zr_errstack_t *vd_disk_cycle_insert_at(zr_disk_array_t *array, zr_log_t *log,
                                       const vd_settings_t *settings, vd_statistics_t *stats,
                                       uint32_t cycle, vd_index_lookup_place_t *place,
                                       uint32_t cluster, uint64_t key, vd_index_bucket_t *bucket,
                                       uint32_t *added) {
    *added = 0;
    if (!have_buffer(bucket))
        return no_buffer();
    // A lookup that read nothing (a cached lookup, a budget that refused the read) leaves another
    // bucket in the buffer: writing that over the place would replace a bucket of the cycle.
    if (!place->buffer_holds_bucket || place->buffer_key != key || place->key != key)
        return vd_disk_cycle_insert(array, log, settings, stats, cycle, cluster, key, place, bucket,
                                    added);
    // One lookup pays for one insert. This entry may take the last free slot, so the flag is
    // cleared before the write and a second insert with the same place has to probe again.
    place->buffer_holds_bucket = 0;
    return add_and_write(array, log, stats, cycle, place, cluster, key, bucket, added);
}

// A missing entry is not an error: the result is null and *deleted stays 0, which is how the
// caller tells the cases apart.
zr_errstack_t *vd_disk_cycle_delete(zr_disk_array_t *array, zr_log_t *log,
                                    const vd_settings_t *settings, vd_statistics_t *stats,
                                    uint32_t cycle, uint32_t cluster, uint64_t key,
                                    vd_index_lookup_place_t *place, vd_index_bucket_t *bucket,
                                    int report, uint32_t *deleted) {
    *deleted = 0;
    if (!have_buffer(bucket))
        return no_buffer();
    if (place != nullptr)
        place->buffer_holds_bucket = 0;
    uint32_t n = vd_cycle_buckets_per_cycle(settings);
    if (n == 0)
        return nullptr;
    uint32_t home = vd_cycle_home_bucket(n, key);
    if (zr_errstack_t *error =
            vd_cycle_read_bucket(array, log, stats, nullptr, bucket, cycle, home))
        return error;
    // A free slot made in a full bucket would end later probes there and hide entries that had
    // overflowed past it. In a home bucket that is not full this cannot happen, and the entry can
    // be nowhere else, so one bucket is enough.
    if (vd_cycle_bucket_is_full(bucket)) {
        // The entry may lie further on and a back-shift may follow: the whole cycle.
        vd_cycle_t *whole = vd_cycle_create(settings, cycle, 0, 0);
        zr_errstack_t *error = vd_cycle_read(array, log, stats, settings, whole, cycle);
        // The cycle is written back when an entry was really removed; otherwise the file is left
        // as it is.
        if (error == nullptr && vd_cycle_delete_entry(whole, log, cluster, key, report)) {
            error = vd_cycle_write(array, log, stats, whole);
            if (error == nullptr)
                *deleted = 1;
        }
        vd_cycle_free(whole);
        return error;
    }
    if (!vd_cycle_bucket_delete(bucket, log, cluster, key, report))
        return nullptr;
    zr_errstack_t *error = vd_cycle_write_bucket(array, log, stats, bucket, cycle, home);
    if (error == nullptr)
        *deleted = 1;
    return error;
}

// On success the caller owns *out and hands it back through vd_disk_cycle_check_in. On a read
// error the cycle is freed here and *out stays null.
zr_errstack_t *vd_disk_cycle_check_out(zr_disk_array_t *array, zr_log_t *log,
                                       const vd_settings_t *settings, vd_statistics_t *stats,
                                       uint32_t cycle, vd_cycle_t **out) {
    *out = nullptr;
    vd_cycle_t *c = vd_cycle_create(settings, cycle, 0, 0);
    if (zr_errstack_t *error = vd_cycle_read(array, log, stats, settings, c, cycle)) {
        vd_cycle_free(c);
        return error;
    }
    *out = c;
    return nullptr;
}

// Takes ownership: cycle is freed even when the write fails, so the caller must not touch it
// afterwards. *count is taken before the free and is set in both cases.
zr_errstack_t *vd_disk_cycle_check_in(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                      vd_cycle_t *cycle, uint32_t *count) {
    zr_errstack_t *error = vd_cycle_write(array, log, stats, cycle);
    *count = vd_cycle_count_entries(cycle);
    vd_cycle_free(cycle);
    return error;
}
