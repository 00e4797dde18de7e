// The Hybrid cache mode.
#include "engine/index/vd_hybrid_cycle.h"

#include "engine/index/vd_disk_cycle.h"
#include "engine/index/vd_index_disk_cache.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// The pending deletes, then the pending inserts, into a cycle read from the file.
void merge_into(vd_hybrid_cycle_t *h, zr_log_t *log, vd_cycle_t *cycle) {
    // Deletes go first, so an entry that is both deleted and inserted ends up present. The write
    // cache itself is left alone here; callers mark it flushed once the merged cycle has been
    // dealt with.
    const vd_index_write_cache_entry_t *d = vd_index_write_cache_get_deletes(&h->cache);
    for (uint32_t i = 0; i < vd_index_write_cache_delete_count(&h->cache); ++i)
        vd_cycle_delete_entry(cycle, log, d[i].cluster, vd_index_write_cache_entry_key(&d[i]), 0);
    const vd_index_write_cache_entry_t *ins = vd_index_write_cache_get_inserts(&h->cache);
    for (uint32_t i = 0; i < vd_index_write_cache_insert_count(&h->cache); ++i)
        vd_cycle_insert_entry(cycle, log, ins[i].cluster, vd_index_write_cache_entry_key(&ins[i]));
}

// Needed after a rebuild from a cycle that lacks the pending inserts: without their bits
// vd_hybrid_cycle_lookup_cached would turn those keys away before it searched the write cache.
void set_pending_bits(vd_hybrid_cycle_t *h) {
    const vd_index_write_cache_entry_t *ins = vd_index_write_cache_get_inserts(&h->cache);
    for (uint32_t i = 0; i < vd_index_write_cache_insert_count(&h->cache); ++i)
        vd_bitmap_set_key(&h->bitmap, vd_index_write_cache_entry_key(&ins[i]));
}

} // namespace

// Returns after the assertion on null, so the guards are not read through a null pointer where
// assertions do not stop the program.
void vd_hybrid_cycle_check(const vd_hybrid_cycle_t *h) {
    if (h == nullptr) {
        ZR_ASSERT_FAIL("Hybrid cycle is NULL.");
        return;
    }
    if (h->head_guard != VD_HYBRID_CYCLE_HEAD)
        ZR_ASSERT_FAIL("Hybrid cycle mag1.");
    if (h->tail_guard != VD_HYBRID_CYCLE_TAIL)
        ZR_ASSERT_FAIL("Hybrid cycle mag2.");
}

// Builds the in-memory state from a temporary cycle that is freed before returning; what stays is
// the write cache and the bitmap. The saved record is applied first, because the bitmap and the
// count must both include it. On failure *hybrid stays null and *count 0.
zr_errstack_t *vd_hybrid_cycle_load(const vd_cycle_context_t *x, uint32_t number,
                                    uint32_t split_threshold, const vd_cycle_t *image,
                                    vd_hybrid_cycle_t **hybrid, uint32_t *count) {
    *hybrid = nullptr;
    *count = 0;
    vd_cycle_t *cycle = vd_cycle_create(x->settings, number, 0, 0);
    // A given image stands in for the read from the file. It is copied, so the caller keeps it,
    // and it must span vd_cycle_size(settings) bytes.
    if (image != nullptr) {
        memcpy(cycle, image, vd_cycle_size(x->settings));
    } else if (zr_errstack_t *error =
                   vd_cycle_read(x->array, x->log, x->stats, x->settings, cycle, number)) {
        vd_cycle_free(cycle);
        return error;
    }
    auto *h = static_cast<vd_hybrid_cycle_t *>(zr_mem_alloc(sizeof(vd_hybrid_cycle_t)));
    // Zeroing leaves bitmap_enabled at 0 until the bitmap is set up further down.
    memset(h, 0, sizeof *h);
    h->head_guard = VD_HYBRID_CYCLE_HEAD;
    h->tail_guard = VD_HYBRID_CYCLE_TAIL;
    h->number = number;
    vd_index_write_cache_init(&h->cache, x->settings, number);
    // The record of the last save: into the write cache when it has room, else into the cycle,
    // written back at once. A record larger than the write cache can take is no error.
    if (x->disk_cache != nullptr) {
        // The record is counted and finalised below even when the read reports an error, so the
        // read has to leave it initialised in either case.
        vd_disk_cache_cycle_t record;
        zr_errstack_t *error =
            vd_index_disk_cache_read_cycle(x->disk_cache, x->log, number, 0, &record);
        uint32_t pending = vd_disk_cache_cycle_count(&record);
        if (error == nullptr && pending != 0) {
            if (vd_index_write_cache_has_room(&h->cache, pending)) {
                vd_disk_cache_cycle_apply_to_write_cache(&record, cycle, &h->cache);
            } else {
                // The cycle is temporary, so changes applied to it would be lost at the end of the
                // load without this write.
                vd_disk_cache_cycle_apply_to_cycle(&record, x->log, cycle);
                error = vd_cycle_write(x->array, x->log, x->stats, cycle);
            }
        }
        vd_disk_cache_cycle_finalise(&record);
        // The bitmap is not initialised yet at this point, so just the write cache, the struct and
        // the cycle are released.
        if (error != nullptr) {
            vd_index_write_cache_destroy(&h->cache);
            zr_mem_free(h);
            vd_cycle_free(cycle);
            return error;
        }
    }
    h->bitmap_enabled = vd_settings_get(x->settings, VD_SETTING_BITMAP_SIZE) > 0 ? 1 : 0;
    if (h->bitmap_enabled) {
        vd_bitmap_init(&h->bitmap, x->settings, split_threshold);
        vd_bitmap_rebuild(&h->bitmap, x->log, cycle);
        set_pending_bits(h);
    }
    // Signed 64-bit arithmetic, because the deletes can exceed the rest. 10 entries with 3 inserts
    // and 5 deletes give 8; 2 entries with 5 deletes give -3, which is stored as 0 instead of
    // wrapping.
    int64_t entries = int64_t{vd_cycle_count_entries(cycle)} +
                      vd_index_write_cache_insert_count(&h->cache) -
                      vd_index_write_cache_delete_count(&h->cache);
    *count = entries < 0 ? 0 : static_cast<uint32_t>(entries);
    vd_cycle_free(cycle);
    *hybrid = h;
    return nullptr;
}

// Pending changes are dropped, not written: whoever wants to keep them calls flush or save first.
// The guards are overwritten before the free so that a later check through a stale pointer can
// notice it.
void vd_hybrid_cycle_unload(vd_hybrid_cycle_t *h) {
    if (h == nullptr)
        return;
    vd_hybrid_cycle_check(h);
    if (h->bitmap_enabled)
        vd_bitmap_destroy(&h->bitmap);
    vd_index_write_cache_destroy(&h->cache);
    h->head_guard = VD_HYBRID_CYCLE_HEAD_DEAD;
    h->tail_guard = VD_HYBRID_CYCLE_TAIL_DEAD;
    zr_mem_free(h);
}

// Reads the cycle, merges the pending changes and writes it back. On an error the cache is not
// marked flushed, so the changes stay pending and a later flush can try again. *count is set on a
// successful write, and left alone when nothing was pending.
zr_errstack_t *vd_hybrid_cycle_flush(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                     uint32_t *count) {
    vd_hybrid_cycle_check(h);
    if (vd_index_write_cache_total_count(&h->cache) == 0)
        return nullptr;
    vd_cycle_t *cycle = vd_cycle_create(x->settings, h->number, 0, 0);
    zr_errstack_t *error = vd_cycle_read(x->array, x->log, x->stats, x->settings, cycle, h->number);
    if (error == nullptr) {
        // Taken before the cache is marked flushed, since the test below needs to know what was
        // merged.
        bool deletes = vd_index_write_cache_delete_count(&h->cache) != 0;
        merge_into(h, x->log, cycle);
        error = vd_cycle_write(x->array, x->log, x->stats, cycle);
        if (error == nullptr) {
            vd_index_write_cache_mark_flushed(&h->cache);
            *count = vd_cycle_count_entries(cycle);
            // Inserts set their bits when they were queued, so they need no rebuild. Deletes leave
            // bits behind, and those go away by building the bitmap anew from the merged cycle.
            if (deletes && h->bitmap_enabled)
                vd_bitmap_rebuild(&h->bitmap, x->log, cycle);
        }
    }
    vd_cycle_free(cycle);
    return error;
}

// *count changes only on the flush path. A record written to the disk cache leaves the cycle in
// the file, and the number of entries, as they were.
zr_errstack_t *vd_hybrid_cycle_save(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                    uint32_t *count) {
    // With a disk cache the pending changes become the cycle's record and stay pending.
    if (x->disk_cache != nullptr &&
        vd_index_disk_cache_can_hold(x->disk_cache, vd_index_write_cache_total_count(&h->cache))) {
        vd_index_disk_cache_write_cycle(x->disk_cache, h->number, &h->cache);
        return nullptr;
    }
    return vd_hybrid_cycle_flush(h, x, count);
}

// A flush that uses the caller's spare cycle instead of allocating one. Its content is overwritten
// and it stays with the caller. The bitmap is not rebuilt: bits left by deletes cost a needless
// search but hide no entry.
zr_errstack_t *vd_hybrid_cycle_roll_out(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                        vd_cycle_t *spare) {
    vd_hybrid_cycle_check(h);
    if (vd_index_write_cache_total_count(&h->cache) == 0)
        return nullptr;
    if (zr_errstack_t *error =
            vd_cycle_read(x->array, x->log, x->stats, x->settings, spare, h->number))
        return error;
    merge_into(h, x->log, spare);
    zr_errstack_t *error = vd_cycle_write(x->array, x->log, x->stats, spare);
    if (error == nullptr)
        vd_index_write_cache_mark_flushed(&h->cache);
    return error;
}

zr_errstack_t *vd_hybrid_cycle_check_out(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                         vd_cycle_t **out, uint32_t *count) {
    vd_hybrid_cycle_check(h);
    *out = nullptr;
    vd_cycle_t *cycle = vd_cycle_create(x->settings, h->number, 0, 0);
    if (zr_errstack_t *error =
            vd_cycle_read(x->array, x->log, x->stats, x->settings, cycle, h->number)) {
        vd_cycle_free(cycle);
        return error;
    }
    merge_into(h, x->log, cycle);
    // The changes now exist in the returned cycle alone, as nothing has been written yet. The
    // caller must pass it to vd_hybrid_cycle_check_in for them to reach the file.
    vd_index_write_cache_mark_flushed(&h->cache);
    *count = vd_cycle_count_entries(cycle);
    *out = cycle;
    return nullptr;
}

// Bitmap and count are taken from the cycle as the caller changed it, before the write, so they
// are set even if that fails. set_pending_bits is not called here, so no insert should be queued
// between check-out and check-in. The cycle is freed in either case.
zr_errstack_t *vd_hybrid_cycle_check_in(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                        vd_cycle_t *cycle, uint32_t *count) {
    vd_hybrid_cycle_check(h);
    if (h->bitmap_enabled)
        vd_bitmap_rebuild(&h->bitmap, x->log, cycle);
    *count = vd_cycle_count_entries(cycle);
    zr_errstack_t *error = vd_cycle_write(x->array, x->log, x->stats, cycle);
    vd_cycle_free(cycle);
    return error;
}

zr_errstack_t *vd_hybrid_cycle_insert(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                      uint32_t cluster, uint64_t key, uint32_t *count) {
    vd_hybrid_cycle_check(h);
    // Room is made before the entry is queued. If the flush fails, the entry is not taken and
    // *count is unchanged. If it succeeds, it has set *count from the merged cycle, say to 100,
    // and the increment below makes it 101.
    if (vd_index_write_cache_is_full(&h->cache))
        if (zr_errstack_t *error = vd_hybrid_cycle_flush(h, x, count))
            return error;
    if (vd_index_write_cache_is_full(&h->cache))
        return nullptr; // a cache with no room at all (capacity below 2) takes nothing
    // The bit goes in with the entry; a pending insert without it would be reported as missing by
    // the bitmap test.
    if (h->bitmap_enabled)
        vd_bitmap_set_key(&h->bitmap, key);
    vd_index_write_cache_add_insert(&h->cache, cluster, key);
    ++*count;
    return nullptr;
}

zr_errstack_t *vd_hybrid_cycle_delete(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                      uint32_t cluster, uint64_t key, uint32_t *count) {
    vd_hybrid_cycle_check(h);
    if (vd_index_write_cache_is_full(&h->cache))
        if (zr_errstack_t *error = vd_hybrid_cycle_flush(h, x, count))
            return error;
    if (vd_index_write_cache_is_full(&h->cache))
        return nullptr;
    // Queued without looking whether the cycle has such an entry. The bitmap keeps its bit,
    // because another entry may rely on it.
    vd_index_write_cache_add_delete(&h->cache, cluster, key);
    // Guards against wrapping below 0. The count is an estimate if the entry did not exist; the
    // next successful flush replaces it with the counted number.
    if (*count != 0)
        --*count;
    return nullptr;
}

zr_errstack_t *vd_hybrid_cycle_lookup_cached(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                             uint64_t key, const uint8_t *hash,
                                             vd_index_match_function_t match, void *match_state,
                                             uint32_t *result, uint32_t *cluster) {
    vd_hybrid_cycle_check(h);
    *cluster = 0;
    // A clear bit proves that the key is neither in the cycle nor among the pending inserts, so
    // the write cache need not be searched. A set bit proves nothing and the search goes on.
    // Without a bitmap each lookup goes straight to the write cache.
    if (h->bitmap_enabled) {
        int present = vd_bitmap_test_key(&h->bitmap, key);
        if (x->stats != nullptr)
            vd_statistics_add2(x->stats, x->log, VD_STAT_BITMAP_TEST_COUNT, 1,
                               VD_STAT_BITMAP_HIT_COUNT, present ? 1 : 0);
        if (!present) {
            *result = 1;
            return nullptr;
        }
    }
    return vd_index_write_cache_lookup(&h->cache, x->log, key, hash, match, match_state, x->stats,
                                       result, cluster);
}

// Memory first, then the file. No place is passed on to the disk step, so the bucket this lookup
// leaves in the buffer cannot serve a following vd_disk_cycle_insert_at.
zr_errstack_t *vd_hybrid_cycle_lookup(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                      vd_blob_budget_t *budget, uint64_t key, const uint8_t *hash,
                                      vd_index_match_function_t match, void *match_state,
                                      uint32_t *cluster, vd_index_bucket_t *bucket) {
    uint32_t result = 0;
    if (zr_errstack_t *error =
            vd_hybrid_cycle_lookup_cached(h, x, key, hash, match, match_state, &result, cluster))
        return error;
    // ABSENT is the one answer that leads to a disk read. Any other settles the lookup here, and
    // unless it is FOUND the cluster is reset to 0.
    if (result != VD_WRITE_CACHE_ABSENT) {
        if (result != VD_WRITE_CACHE_FOUND)
            *cluster = 0;
        return nullptr;
    }
    return vd_hybrid_cycle_lookup_disk(h, x, budget, key, hash, match, match_state, cluster,
                                       nullptr, bucket);
}

zr_errstack_t *vd_hybrid_cycle_lookup_disk(vd_hybrid_cycle_t *h, const vd_cycle_context_t *x,
                                           vd_blob_budget_t *budget, uint64_t key,
                                           const uint8_t *hash, vd_index_match_function_t match,
                                           void *match_state, uint32_t *cluster,
                                           vd_index_lookup_place_t *place,
                                           vd_index_bucket_t *bucket) {
    vd_hybrid_cycle_check(h);
    // The file does not know the pending deletes yet, so a bucket can still hold an entry deleted
    // in memory. The filter receives the write cache and the addresses of match and match_state,
    // and can replace both before the probe. It lives on this stack frame, which outlasts the
    // lookup.
    vd_index_write_cache_filter_t filter{};
    vd_index_write_cache_filter(&h->cache, key, &filter, &match, &match_state);
    vd_index_lookup_place_t own{};
    return vd_disk_cycle_lookup(x->array, x->log, x->settings, x->stats, budget, h->number, hash,
                                key, match, match_state, cluster, place != nullptr ? place : &own,
                                bucket);
}

// With room left, 0 or 1 pending inserts answer 1 and 2 or more answer 0; a full cache answers 1
// whatever it holds. Pending deletes are not looked at separately.
int vd_hybrid_cycle_ready_for_split(const vd_hybrid_cycle_t *h) {
    return vd_index_write_cache_is_full(&h->cache) ||
                   vd_index_write_cache_insert_count(&h->cache) < 2
               ? 1
               : 0;
}

// The bitmap is asked for its size only when enabled, as it is not initialised otherwise.
uint64_t vd_hybrid_cycle_memory_bytes(const vd_hybrid_cycle_t *h) {
    return vd_index_write_cache_size(&h->cache) +
           (h->bitmap_enabled ? vd_bitmap_memory_size(&h->bitmap) : 0) + 12;
}
