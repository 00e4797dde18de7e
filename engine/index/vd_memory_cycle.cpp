// The Memory cache mode.
#include "engine/index/vd_memory_cycle.h"

#include "utility/core/zr_assert.h"

#include <cstring>

// Keeps one whole cycle in memory and serves it through the vd_cycle functions. Loading allocates
// a cycle and fills it from an image or from disk, and save and check-in write it back. A lookup
// probes bucket by bucket and leaves in the place the bucket where a later insert_at should add,
// so the usual order is lookup first, then insert_at with the same place. Inserts and deletes
// change memory only and reach the disk with the next save or check-in.
zr_errstack_t *vd_memory_cycle_load(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                    const vd_settings_t *settings, uint32_t number,
                                    const vd_cycle_t *image, vd_cycle_t **cycle, uint32_t *count) {
    *cycle = nullptr;
    *count = 0;
    vd_cycle_t *c = vd_cycle_create(settings, number, 0, 0);
    if (image != nullptr) {
        // The copy covers all vd_cycle_size(settings) bytes, so the image must come from a cycle
        // of the same settings; it replaces everything vd_cycle_create set up.
        memcpy(c, image, vd_cycle_size(settings));
    } else if (zr_errstack_t *error = vd_cycle_read(array, log, stats, settings, c, number)) {
        vd_cycle_free(c);
        return error;
    }
    *cycle = c;
    *count = vd_cycle_count_entries(c);
    return nullptr;
}

void vd_memory_cycle_unload(vd_cycle_t *cycle) {
    vd_cycle_free(cycle);
}

zr_errstack_t *vd_memory_cycle_save(zr_disk_array_t *array, zr_log_t *log, vd_statistics_t *stats,
                                    vd_cycle_t *cycle) {
    return vd_cycle_write(array, log, stats, cycle);
}

// The count is taken before the write, so the caller has it even when the write fails. A wrong
// cycle leaves *count untouched and writes nothing.
zr_errstack_t *vd_memory_cycle_check_in(zr_disk_array_t *array, zr_log_t *log,
                                        vd_statistics_t *stats, vd_cycle_t *cached,
                                        vd_cycle_t *returned, uint32_t *count) {
    if (returned != cached) {
        ZR_ASSERT_FAIL("Attempting to put wrong index cycle.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Attempting to put wrong index cycle.");
    }
    *count = vd_cycle_count_entries(cached);
    return vd_cycle_write(array, log, stats, cached);
}

zr_errstack_t *vd_memory_cycle_lookup(vd_cycle_t *cycle, zr_log_t *log,
                                      const vd_settings_t *settings, uint64_t key,
                                      const uint8_t *hash, vd_index_match_function_t match,
                                      void *match_state, vd_index_lookup_place_t *place,
                                      uint32_t *cluster) {
    *cluster = 0;
    place->key = key;
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    // With no buckets place->bucket is not set; insert_at then refuses any value, as every bucket
    // number is at least 0.
    if (n == 0)
        return nullptr;
    uint32_t home = vd_cycle_home_bucket(n, key);
    uint32_t b = home;
    for (uint32_t walked = 0; walked < n; ++walked) {
        place->bucket = b;
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(cycle, b);
        uint32_t count = vd_cycle_bucket_entry_count(bucket);
        // Without a match function the slots are skipped and only the fill count decides where the
        // walk ends.
        for (uint32_t i = 0; i < count && match != nullptr; ++i) {
            if (vd_index_entry_key(&bucket->slots[i]) != key)
                continue;
            // Equal keys do not settle the matter: several slots may hold the key for different
            // clusters, and the match function picks one.
            uint32_t candidate = vd_index_entry_cluster(&bucket->slots[i]);
            int matched = 0;
            if (zr_errstack_t *error = match(match_state, log, hash, candidate, &matched))
                return error;
            if (matched) {
                *cluster = candidate;
                // The touch reorders the slots, which is harmless here because the cluster number
                // is already copied out and the loop ends.
                if (vd_settings_get(settings, VD_SETTING_INDEX_SIFT_METHOD) == 6)
                    vd_cycle_bucket_touch(bucket, i);
                return nullptr;
            }
        }
        // A bucket with a free slot ends the probe, since an insert would have used that slot
        // before going further. The place now names this bucket, so insert_at fills the gap.
        if (count < VD_INDEX_BUCKET_SLOTS)
            return nullptr;
        b = vd_cycle_next_bucket(b, n);
    }
    // All n buckets are full. The place goes back to the home bucket, so a following insert_at
    // gives up an entry there, where the next lookup of the key looks first.
    place->bucket = home;
    return nullptr;
}

void vd_memory_cycle_insert(vd_cycle_t *cycle, zr_log_t *log, const vd_settings_t *settings,
                            uint32_t cluster, uint64_t key, vd_index_lookup_place_t *place) {
    uint32_t found = 0;
    // Errors of the lookup come only from the match function, and none is passed, hence the
    // assertion. The call just finds the place; it does not tell whether the key is there already.
    if (zr_errstack_t *error = vd_memory_cycle_lookup(cycle, log, settings, key, nullptr, nullptr,
                                                      nullptr, place, &found)) {
        ZR_ASSERT_FAIL("An error shouldn't occur here!");
        zr_errstack_destroy(error);
    }
    vd_memory_cycle_insert_at(cycle, log, place, cluster, key);
}

void vd_memory_cycle_insert_at(vd_cycle_t *cycle, zr_log_t *log,
                               const vd_index_lookup_place_t *place, uint32_t cluster,
                               uint64_t key) {
    // A place may be older than the cycle's current bucket count, so it is checked before the
    // bucket is touched; the entry is dropped when it does not fit.
    if (place->bucket >= vd_cycle_get_bucket_count(cycle)) {
        ZR_ASSERT_FAIL("Requested bucket larger than current number of buckets");
        return;
    }
    vd_cycle_add_entry(vd_cycle_get_bucket(cycle, place->bucket), log, cluster, key);
}

int vd_memory_cycle_delete(vd_cycle_t *cycle, zr_log_t *log, uint32_t cluster, uint64_t key,
                           int report) {
    return vd_cycle_delete_entry(cycle, log, cluster, key, report);
}

uint64_t vd_memory_cycle_memory_bytes(const vd_settings_t *settings) {
    return vd_cycle_size(settings);
}
