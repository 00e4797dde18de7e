// A cycle cache entry and the dispatch of each operation to its cache mode.
#include "engine/index/vd_cycle_cache.h"

#include "engine/index/vd_compact_cycle.h"
#include "engine/index/vd_disk_cycle.h"
#include "engine/index/vd_hybrid_cycle.h"
#include "engine/index/vd_index_disk_cache.h"
#include "engine/index/vd_memory_cycle.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// The three casts below trust the caller completely: data is untyped, so each is valid only when
// mode names the matching record and the entry is loaded. Call them from inside the matching
// switch case, after ensure_loaded or a test of loaded.
vd_hybrid_cycle_t *hybrid(vd_cycle_cache_entry_t *e) {
    return static_cast<vd_hybrid_cycle_t *>(e->data);
}
vd_cycle_t *memory(vd_cycle_cache_entry_t *e) {
    return static_cast<vd_cycle_t *>(e->data);
}
vd_compact_cycle_t *compact(vd_cycle_cache_entry_t *e) {
    return static_cast<vd_compact_cycle_t *>(e->data);
}

// Depends on the modes being numbered without gaps from 0 to 4, so one comparison covers them: 4
// passes, 5 asserts with the given text and yields false. A mode added above Extended needs this
// bound raised, as well as a case in each switch.
bool known_mode(uint32_t mode, const char *text) {
    if (mode <= VD_CACHE_MODE_EXTENDED)
        return true;
    ZR_ASSERT_FAIL("%s", text);
    return false;
}

// Pairs with known_mode, which only asserts. Execution can continue past an assertion, so callers
// still need an error to hand back.
zr_errstack_t *unknown_mode() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unknown index cache mode.");
}

// The operations marked to load first.
zr_errstack_t *ensure_loaded(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x) {
    vd_cycle_cache_entry_check(e);
    return e->loaded ? nullptr : vd_cycle_cache_load(e, x, nullptr);
}

// Serves both a fresh allocation and a mode change. The memset also clears checked_out, loaded and
// data, so a loaded entry has to be unloaded first or the pointer to its record is lost.
void initialise(vd_cycle_cache_entry_t *e, uint32_t mode, uint32_t cycle, uint32_t count,
                uint32_t threshold) {
    memset(e, 0, sizeof *e);
    e->head_guard = VD_CYCLE_CACHE_ENTRY_HEAD;
    e->tail_guard = VD_CYCLE_CACHE_ENTRY_TAIL;
    e->cycle = cycle;
    e->entry_count = count;
    e->split_threshold = threshold;
    e->mode = mode;
}

// A lookup that reads nothing still records its key; the buffer holds nothing of it.
void note_place(vd_index_lookup_place_t *place, uint64_t key, uint32_t n) {
    if (place == nullptr)
        return;
    place->key = key;
    // With no buckets there is no home bucket to compute, so bucket 0 stands in and
    // vd_cycle_home_bucket is not called with a zero count.
    place->bucket = n != 0 ? vd_cycle_home_bucket(n, key) : 0;
    place->buffer_holds_bucket = 0;
}

} // namespace

// The mode is not validated here; an unknown value is first reported by vd_cycle_cache_load. The
// entry starts unloaded, and entry_count is the caller's figure until a successful load replaces
// it with the one the mode reports.
vd_cycle_cache_entry_t *vd_cycle_cache_entry_create(uint32_t mode, uint32_t cycle,
                                                    uint32_t entry_count,
                                                    uint32_t split_threshold) {
    auto *e = static_cast<vd_cycle_cache_entry_t *>(zr_mem_alloc(sizeof(vd_cycle_cache_entry_t)));
    initialise(e, mode, cycle, entry_count, split_threshold);
    return e;
}

// The guards sit at both ends of the struct, so an overrun from either side, or use after destroy
// has stamped the dead values, shows up as a mismatch. The two are tested separately so that the
// message tells which end is damaged.
void vd_cycle_cache_entry_check(const vd_cycle_cache_entry_t *e) {
    if (e == nullptr) {
        ZR_ASSERT_FAIL("Cycle cache entry is NULL.");
        return;
    }
    if (e->head_guard != VD_CYCLE_CACHE_ENTRY_HEAD)
        ZR_ASSERT_FAIL("Cycle cache entry mag1.");
    if (e->tail_guard != VD_CYCLE_CACHE_ENTRY_TAIL)
        ZR_ASSERT_FAIL("Cycle cache entry mag2.");
}

// Nothing is saved here. Unloading drops the mode's record, so changes held only in memory must be
// written with vd_cycle_cache_save beforehand. A null entry is accepted and ignored.
void vd_cycle_cache_entry_destroy(vd_cycle_cache_entry_t *e) {
    if (e == nullptr)
        return;
    vd_cycle_cache_entry_check(e);
    if (e->checked_out)
        ZR_ASSERT_FAIL("Cycle is checked out.");
    if (e->loaded)
        vd_cycle_cache_unload(e);
    // The dead values go in only after the unload, because vd_cycle_cache_unload checks the live
    // guards itself.
    e->head_guard = VD_CYCLE_CACHE_ENTRY_HEAD_DEAD;
    e->tail_guard = VD_CYCLE_CACHE_ENTRY_TAIL_DEAD;
    zr_mem_free(e);
}

void vd_cycle_cache_entry_set_mode(vd_cycle_cache_entry_t *e, uint32_t mode) {
    vd_cycle_cache_entry_check(e);
    // Setting the mode the entry already has changes nothing, so its loaded data survives.
    if (e->mode == mode)
        return;
    if (e->loaded)
        vd_cycle_cache_unload(e);
    // The cycle, count and threshold are passed by value, so they are read before initialise
    // zeroes the entry. Turning those parameters into references or a pointer to the entry would
    // carry zeros over instead.
    initialise(e, mode, e->cycle, e->entry_count, e->split_threshold);
}

// When image is given, it stands for the cycle's content and the loaders receive it; check-in uses
// this to load from the cycle it was just handed. With a null image the content has to come
// through the context. Entry state is committed at the end: loaded and entry_count change only if
// every step succeeded.
zr_errstack_t *vd_cycle_cache_load(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                   const vd_cycle_t *image) {
    vd_cycle_cache_entry_check(e);
    if (e->loaded) {
        ZR_ASSERT_FAIL("Already loaded.");
        return nullptr;
    }
    if (!known_mode(e->mode, "Unknown cache mode."))
        return unknown_mode();
    // The modes other than Hybrid take the cycle's disk cache record into the cycle first: Disk
    // and Extended write it back, Memory and Compact load from it.
    vd_cycle_t *applied = nullptr;
    // Hybrid is left out because its loader receives the whole context, disk cache included, while
    // the Memory and Compact loaders get only the array, log, stats and settings. An empty disk
    // cache skips the extra cycle and its read.
    if (x->disk_cache != nullptr && e->mode != VD_CACHE_MODE_HYBRID &&
        !vd_index_disk_cache_is_empty(x->disk_cache)) {
        applied = vd_cycle_create(x->settings, e->cycle, 0, 0);
        // The image is const and belongs to the caller, so the disk cache is applied to a private
        // copy. The copy takes vd_cycle_size bytes for these settings, so the image must have been
        // built under the same settings.
        zr_errstack_t *error =
            image != nullptr
                ? (memcpy(applied, image, vd_cycle_size(x->settings)), nullptr)
                : vd_cycle_read(x->array, x->log, x->stats, x->settings, applied, e->cycle);
        uint32_t changed = 0;
        if (error == nullptr)
            error = vd_index_disk_cache_apply_to_cycle(x->disk_cache, x->log, applied, &changed);
        // Disk and Extended have no record in memory to carry the merged entries, so the array
        // must receive them now. When applying changed nothing, the write is skipped.
        if (error == nullptr && changed &&
            (e->mode == VD_CACHE_MODE_DISK || e->mode == VD_CACHE_MODE_EXTENDED))
            error = vd_cycle_write(x->array, x->log, x->stats, applied);
        if (error != nullptr) {
            vd_cycle_free(applied);
            return error;
        }
        // From here the loaders see the merged cycle in place of the caller's image or the stored
        // one.
        image = applied;
    }
    zr_errstack_t *error = nullptr;
    // Starts from the present count, so Disk and Extended, which load nothing, keep the figure
    // they had.
    uint32_t count = e->entry_count;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID: {
        vd_hybrid_cycle_t *h = nullptr;
        error = vd_hybrid_cycle_load(x, e->cycle, e->split_threshold, image, &h, &count);
        e->data = h;
        break;
    }
    case VD_CACHE_MODE_MEMORY: {
        vd_cycle_t *c = nullptr;
        error = vd_memory_cycle_load(x->array, x->log, x->stats, x->settings, e->cycle, image, &c,
                                     &count);
        e->data = c;
        break;
    }
    case VD_CACHE_MODE_COMPACT: {
        vd_compact_cycle_t *c = nullptr;
        error = vd_compact_cycle_load(x->array, x->log, x->stats, x->settings, e->cycle, image, &c,
                                      &count);
        e->data = c;
        break;
    }
    default: // Disk and Extended keep nothing
        break;
    }
    // Freed only after the switch, because image points into this copy while the mode loader runs.
    // A loader therefore must not keep the image pointer.
    if (applied != nullptr)
        vd_cycle_free(applied);
    if (error == nullptr) {
        e->loaded = 1;
        e->entry_count = count;
    }
    return error;
}

// Drops the mode's record without asking for a save; no context is passed in, so any save has to
// come first. The checked_out flag is left alone, which is why check-in can meet an entry that is
// no longer loaded.
void vd_cycle_cache_unload(vd_cycle_cache_entry_t *e) {
    vd_cycle_cache_entry_check(e);
    if (!e->loaded) {
        ZR_ASSERT_FAIL("Not loaded.");
        return;
    }
    if (!known_mode(e->mode, "Unknown cache mode."))
        return;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        vd_hybrid_cycle_unload(hybrid(e));
        break;
    case VD_CACHE_MODE_MEMORY:
        vd_memory_cycle_unload(memory(e));
        break;
    case VD_CACHE_MODE_COMPACT:
        vd_compact_cycle_unload(compact(e));
        break;
    default:
        break;
    }
    // Both fields are reset together, so a later operation reloads instead of casting a stale
    // pointer.
    e->data = nullptr;
    e->loaded = 0;
}

// Refused while the cycle is checked out, since the caller may be halfway through changing it. An
// entry that is not loaded has no record to write and reports success.
zr_errstack_t *vd_cycle_cache_save(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x) {
    vd_cycle_cache_entry_check(e);
    if (e->checked_out) {
        ZR_ASSERT_FAIL("Cycle is checked out.");
        return nullptr;
    }
    if (!e->loaded)
        return nullptr;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        // Hybrid is given the entry's own counter, so a save can correct entry_count as well as
        // write the cycle.
        return vd_hybrid_cycle_save(hybrid(e), x, &e->entry_count);
    case VD_CACHE_MODE_MEMORY:
        return vd_memory_cycle_save(x->array, x->log, x->stats, memory(e));
    case VD_CACHE_MODE_COMPACT:
        return vd_compact_cycle_save(compact(e), x->array, x->log, x->stats, x->settings);
    default:
        // Disk and Extended keep no record, so there is nothing to save and the result is success.
        // A mode outside the known range asserts and returns an error.
        return known_mode(e->mode, "Unknown index cache mode.") ? nullptr : unknown_mode();
    }
}

// Follows the same gates as save, but gives Hybrid and Compact a spare cycle from the caller to
// work with. Memory already holds a whole cycle, so it needs no spare and simply saves.
zr_errstack_t *vd_cycle_cache_roll_out(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                       vd_cycle_t *spare) {
    vd_cycle_cache_entry_check(e);
    if (e->checked_out) {
        ZR_ASSERT_FAIL("Cycle is checked out.");
        return nullptr;
    }
    if (!e->loaded)
        return nullptr;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        return vd_hybrid_cycle_roll_out(hybrid(e), x, spare);
    case VD_CACHE_MODE_MEMORY:
        return vd_memory_cycle_save(x->array, x->log, x->stats, memory(e));
    case VD_CACHE_MODE_COMPACT:
        return vd_compact_cycle_roll_out(compact(e), x->array, x->log, x->stats, x->settings,
                                         spare);
    default:
        return known_mode(e->mode, "Unknown index cache mode.") ? nullptr : unknown_mode();
    }
}

// Hands the whole cycle to one caller at a time. The flag is set only when the mode delivered the
// cycle, so a failed check-out needs no check-in. Until check-in, save, roll-out and destroy
// assert.
zr_errstack_t *vd_cycle_cache_check_out(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                        vd_cycle_t **out) {
    *out = nullptr;
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    if (e->checked_out) {
        ZR_ASSERT_FAIL("Cycle is already checked out.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle is already checked out.");
    }
    zr_errstack_t *error = nullptr;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        error = vd_hybrid_cycle_check_out(hybrid(e), x, out, &e->entry_count);
        break;
    // Memory lends its own record, not a copy: the caller's edits land directly in the cached
    // cycle, and data keeps pointing at it.
    case VD_CACHE_MODE_MEMORY:
        *out = memory(e);
        break;
    case VD_CACHE_MODE_COMPACT:
        *out = vd_compact_cycle_check_out(compact(e), x->log, x->settings);
        break;
    // With no cached record, the cycle is fetched by its number, using the context's array and
    // log.
    case VD_CACHE_MODE_DISK:
    case VD_CACHE_MODE_EXTENDED:
        error = vd_disk_cycle_check_out(x->array, x->log, x->settings, x->stats, e->cycle, out);
        break;
    default:
        return unknown_mode();
    }
    if (error == nullptr)
        e->checked_out = 1;
    return error;
}

zr_errstack_t *vd_cycle_cache_check_in(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                       vd_cycle_t *cycle) {
    vd_cycle_cache_entry_check(e);
    // Tested before anything changes: on a mismatch the entry stays checked out and the cycle
    // passed in is not consumed.
    if (vd_cycle_get_number(cycle) != e->cycle) {
        ZR_ASSERT_FAIL("The cycle cache is caching a different cycle!");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "The cycle cache is caching a different cycle!");
    }
    if (!e->checked_out)
        ZR_ASSERT_FAIL("Cycle is not checked out.");
    e->checked_out = 0;
    // The entry may have been unloaded while the cycle was out. The returned cycle then serves as
    // the image, so its content is used in place of the stored one. The check-in below still runs
    // afterwards, since loading does not finish with the cycle.
    if (!e->loaded) {
        zr_errstack_t *error = vd_cycle_cache_load(e, x, cycle);
        if (error != nullptr) {
            if (e->mode != VD_CACHE_MODE_MEMORY || e->data != cycle)
                vd_cycle_free(cycle);
            return error;
        }
    }
    // Seeded with the present count, so if the mode's check-in leaves it untouched the assignment
    // after the switch changes nothing.
    uint32_t count = e->entry_count;
    zr_errstack_t *error = nullptr;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        error = vd_hybrid_cycle_check_in(hybrid(e), x, cycle, &count);
        break;
    case VD_CACHE_MODE_MEMORY:
        error = vd_memory_cycle_check_in(x->array, x->log, x->stats, memory(e), cycle, &count);
        break;
    case VD_CACHE_MODE_COMPACT:
        error = vd_compact_cycle_check_in(compact(e), x->array, x->log, x->stats, x->settings,
                                          cycle, &count);
        break;
    case VD_CACHE_MODE_DISK:
    case VD_CACHE_MODE_EXTENDED:
        error = vd_disk_cycle_check_in(x->array, x->log, x->stats, cycle, &count);
        break;
    default:
        return unknown_mode();
    }
    e->entry_count = count;
    return error;
}

// Adds an entry without relying on an earlier lookup. Only Disk and Extended use the caller's
// place and bucket; the other modes find the position themselves, so the place must not be taken
// as updated after this call.
zr_errstack_t *vd_cycle_cache_insert(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                     uint32_t cluster, uint64_t key, vd_index_lookup_place_t *place,
                                     vd_index_bucket_t *bucket) {
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    uint32_t added = 0;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        return vd_hybrid_cycle_insert(hybrid(e), x, cluster, key, &e->entry_count);
    case VD_CACHE_MODE_MEMORY: {
        // Receives the position the insert works out, which is then dropped.
        vd_index_lookup_place_t own{};
        vd_memory_cycle_insert(memory(e), x->log, x->settings, cluster, key, &own);
        // The Memory insert reports no count, so every call adds one here. Compact differs: its
        // record keeps its own count, which is copied back after the change.
        ++e->entry_count;
        return nullptr;
    }
    case VD_CACHE_MODE_COMPACT: {
        vd_index_lookup_place_t own{};
        vd_compact_cycle_insert(compact(e), x->log, x->settings, cluster, key, &own);
        e->entry_count = compact(e)->entry_count;
        return nullptr;
    }
    case VD_CACHE_MODE_DISK:
    case VD_CACHE_MODE_EXTENDED: {
        zr_errstack_t *error = vd_disk_cycle_insert(x->array, x->log, x->settings, x->stats,
                                                    e->cycle, cluster, key, place, bucket, &added);
        // added starts at 0, so a disk insert that fails before setting it leaves the count
        // unchanged. It is applied before the error is returned, so both outcomes go through the
        // same line.
        e->entry_count += added;
        return error;
    }
    default:
        known_mode(e->mode, "Unknown index cache mode.");
        return unknown_mode();
    }
}

// Saves the second search when a lookup has just filled the place. Hybrid takes no place and uses
// only the key test; its lookups note the key for this reason, so that the test passes.
zr_errstack_t *vd_cycle_cache_insert_at(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                        vd_index_lookup_place_t *place, uint32_t cluster,
                                        uint64_t key, vd_index_bucket_t *bucket) {
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    // A mismatch means the place came from another lookup or was already used. Its bucket cannot
    // be used for this key, so past the assertion the insert searches afresh.
    if (place->key != key) {
        ZR_ASSERT_FAIL("Context does not match blocklet.");
        return vd_cycle_cache_insert(e, x, cluster, key, place, bucket);
    }
    zr_errstack_t *error = nullptr;
    uint32_t added = 0;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        error = vd_hybrid_cycle_insert(hybrid(e), x, cluster, key, &e->entry_count);
        break;
    case VD_CACHE_MODE_MEMORY:
        vd_memory_cycle_insert_at(memory(e), x->log, place, cluster, key);
        ++e->entry_count;
        break;
    case VD_CACHE_MODE_COMPACT:
        vd_compact_cycle_insert_at(compact(e), x->log, place, cluster, key);
        e->entry_count = compact(e)->entry_count;
        break;
    case VD_CACHE_MODE_DISK:
    case VD_CACHE_MODE_EXTENDED:
        error = vd_disk_cycle_insert_at(x->array, x->log, x->settings, x->stats, e->cycle, place,
                                        cluster, key, bucket, &added);
        e->entry_count += added;
        break;
    default:
        known_mode(e->mode, "Unknown index cache mode.");
        return unknown_mode();
    }
    // The place is good for one insert, since the insert may have changed what it describes. For a
    // nonzero key, a second call with the same place fails the key test above and takes the
    // searching insert. This happens on error too.
    place->key = 0;
    return error;
}

// Keeps entry_count in step with what was really removed: Memory and Disk report whether they
// deleted, Compact's own count is copied, and Hybrid adjusts the counter through the pointer.
zr_errstack_t *vd_cycle_cache_delete(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                     uint32_t cluster, uint64_t key, vd_index_lookup_place_t *place,
                                     vd_index_bucket_t *bucket, int report) {
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    uint32_t deleted = 0;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        return vd_hybrid_cycle_delete(hybrid(e), x, cluster, key, &e->entry_count);
    case VD_CACHE_MODE_MEMORY:
        // The test for 0 keeps the unsigned count from wrapping: taking one from 0 would give
        // 4294967295. The delete runs first in the condition, so it happens whatever the count is.
        if (vd_memory_cycle_delete(memory(e), x->log, cluster, key, report) && e->entry_count != 0)
            --e->entry_count;
        return nullptr;
    case VD_CACHE_MODE_COMPACT:
        vd_compact_cycle_delete(compact(e), x->log, cluster, key, report);
        e->entry_count = compact(e)->entry_count;
        return nullptr;
    case VD_CACHE_MODE_DISK:
    case VD_CACHE_MODE_EXTENDED: {
        zr_errstack_t *error =
            vd_disk_cycle_delete(x->array, x->log, x->settings, x->stats, e->cycle, cluster, key,
                                 place, bucket, report, &deleted);
        if (deleted && e->entry_count != 0)
            --e->entry_count;
        return error;
    }
    default:
        // Called only for its assertion; the error itself comes from the next line.
        known_mode(e->mode, "Unknown index cache mode.");
        return unknown_mode();
    }
}

namespace {

// The lookups of the modes that hold what they answer from, as matched or not.
zr_errstack_t *memory_lookup(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                             const uint8_t *hash, uint64_t key, vd_index_match_function_t match,
                             void *state, uint32_t *cluster, vd_index_lookup_place_t *place) {
    vd_index_lookup_place_t own{};
    // The mode lookups write their position through this pointer, so a caller that wants none gets
    // a local one.
    vd_index_lookup_place_t *p = place != nullptr ? place : &own;
    zr_errstack_t *error = e->mode == VD_CACHE_MODE_MEMORY
                               ? vd_memory_cycle_lookup(memory(e), x->log, x->settings, key, hash,
                                                        match, state, p, cluster)
                               : vd_compact_cycle_lookup(compact(e), x->log, x->settings, key, hash,
                                                         match, state, p, cluster);
    // These lookups never see the caller's bucket buffer. Clearing the flag stops a place reused
    // from an earlier disk lookup from claiming that the buffer still matches.
    p->buffer_holds_bucket = 0;
    return error;
}

zr_errstack_t *disk_lookup(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                           vd_blob_budget_t *budget, const uint8_t *hash, uint64_t key,
                           vd_index_match_function_t match, void *state, uint32_t *cluster,
                           vd_index_lookup_place_t *place, vd_index_bucket_t *bucket) {
    vd_index_lookup_place_t own{};
    return vd_disk_cycle_lookup(x->array, x->log, x->settings, x->stats, budget, e->cycle, hash,
                                key, match, state, cluster, place != nullptr ? place : &own,
                                bucket);
}

} // namespace

// The complete answer in one call, going to the disk where the mode needs it. A cluster of 0 means
// no match, so cluster 0 cannot be reported as a hit: cluster 57 gives result 1, cluster 0 gives
// result 0. An error also gives 0, so check the returned error before reading 0 as absent.
zr_errstack_t *vd_cycle_cache_lookup(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                     vd_blob_budget_t *budget, const uint8_t *hash, uint64_t key,
                                     vd_index_match_function_t match, void *match_state,
                                     uint32_t *result, uint32_t *cluster,
                                     vd_index_lookup_place_t *place, vd_index_bucket_t *bucket) {
    *result = 0;
    *cluster = 0;
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    zr_errstack_t *error = nullptr;
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID:
        // The Hybrid lookup is not given the place, so the key is noted here; without it a
        // following vd_cycle_cache_insert_at would assert.
        note_place(place, key, vd_cycle_buckets_per_cycle(x->settings));
        error = vd_hybrid_cycle_lookup(hybrid(e), x, budget, key, hash, match, match_state, cluster,
                                       bucket);
        break;
    case VD_CACHE_MODE_MEMORY:
    case VD_CACHE_MODE_COMPACT:
        error = memory_lookup(e, x, hash, key, match, match_state, cluster, place);
        break;
    case VD_CACHE_MODE_DISK:
    case VD_CACHE_MODE_EXTENDED:
        error = disk_lookup(e, x, budget, hash, key, match, match_state, cluster, place, bucket);
        break;
    default:
        known_mode(e->mode, "Unknown index cache mode.");
        return unknown_mode();
    }
    *result = error == nullptr && *cluster != 0 ? 1 : 0;
    return error;
}

// First half of a two-step lookup, with vd_cycle_cache_lookup_disk as the second. Its result runs
// opposite to the other two lookups: a match is 0 here and 1 there, so the values must not be
// mixed. It starts at 2, which is what Disk returns and what a failed load leaves.
zr_errstack_t *vd_cycle_cache_lookup_cached(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                            vd_blob_budget_t *budget, const uint8_t *hash,
                                            uint64_t key, vd_index_match_function_t match,
                                            void *match_state, uint32_t *result, uint32_t *cluster,
                                            vd_index_lookup_place_t *place,
                                            vd_index_bucket_t *bucket) {
    *result = 2;
    *cluster = 0;
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    zr_errstack_t *error = nullptr;
    switch (e->mode) {
    case VD_CACHE_MODE_DISK:
        note_place(place, key, vd_cycle_buckets_per_cycle(x->settings));
        return nullptr;
    case VD_CACHE_MODE_HYBRID:
        note_place(place, key, vd_cycle_buckets_per_cycle(x->settings));
        return vd_hybrid_cycle_lookup_cached(hybrid(e), x, key, hash, match, match_state, result,
                                             cluster);
    case VD_CACHE_MODE_MEMORY:
    case VD_CACHE_MODE_COMPACT:
        error = memory_lookup(e, x, hash, key, match, match_state, cluster, place);
        break;
    // Extended does its disk lookup already in this step, so it decides between matched and absent
    // and never leaves 2 on success.
    case VD_CACHE_MODE_EXTENDED:
        error = disk_lookup(e, x, budget, hash, key, match, match_state, cluster, place, bucket);
        break;
    default:
        known_mode(e->mode, "Unknown index cache mode.");
        return unknown_mode();
    }
    // The whole cycle was searched, so no match means known absent: cluster 57 gives 0, cluster 0
    // gives 1. On error the result stays 2.
    if (error == nullptr)
        *result = *cluster != 0 ? 0 : 1;
    return error;
}

zr_errstack_t *vd_cycle_cache_lookup_disk(vd_cycle_cache_entry_t *e, const vd_cycle_context_t *x,
                                          vd_blob_budget_t *budget, const uint8_t *hash,
                                          uint64_t key, vd_index_match_function_t match,
                                          void *match_state, uint32_t *result, uint32_t *cluster,
                                          vd_index_lookup_place_t *place,
                                          vd_index_bucket_t *bucket) {
    *result = 0;
    *cluster = 0;
    if (zr_errstack_t *error = ensure_loaded(e, x))
        return error;
    // Memory, Compact and Extended gave their final answer in the cached step, so a repeat here
    // would find nothing new. Only Disk and Hybrid can have left the question open.
    if (e->mode != VD_CACHE_MODE_DISK && e->mode != VD_CACHE_MODE_HYBRID) {
        if (!known_mode(e->mode, "Unknown index cache mode."))
            return unknown_mode();
        note_place(place, key, vd_cycle_buckets_per_cycle(x->settings));
        return nullptr;
    }
    zr_errstack_t *error =
        e->mode == VD_CACHE_MODE_HYBRID
            ? vd_hybrid_cycle_lookup_disk(hybrid(e), x, budget, key, hash, match, match_state,
                                          cluster, place, bucket)
            : disk_lookup(e, x, budget, hash, key, match, match_state, cluster, place, bucket);
    *result = error == nullptr && *cluster != 0 ? 1 : 0;
    return error;
}

// Adds to the words and never clears them, so one accumulator can be passed over many entries; the
// caller zeroes it first. An entry that is not loaded, or is in Disk or Extended mode, adds only
// the fixed 36 to word 1.
void vd_cycle_cache_add_memory(const vd_cycle_cache_entry_t *e, const vd_settings_t *settings,
                               uint32_t accumulator[VD_CYCLE_MEMORY_WORDS]) {
    accumulator[1] += 36;
    if (!e->loaded)
        return;
    // The cast helpers take a non-const entry, hence the const_cast.
    auto *entry = const_cast<vd_cycle_cache_entry_t *>(e);
    switch (e->mode) {
    case VD_CACHE_MODE_HYBRID: {
        vd_hybrid_cycle_t *h = hybrid(entry);
        auto cache = static_cast<uint32_t>(vd_index_write_cache_size(&h->cache));
        auto bits =
            h->bitmap_enabled ? static_cast<uint32_t>(vd_bitmap_memory_size(&h->bitmap)) : 0;
        // Word 1 takes everything and the other words break it down. With a write cache of 1000
        // and a bitmap of 200, word 1 grows by 1212 on top of the 36, word 5 by 1000 and word 4 by
        // 200. The fixed 12 appears only in the total, so the parts do not add up to it.
        accumulator[1] += cache + bits + 12;
        accumulator[5] += cache;
        accumulator[4] += bits;
        break;
    }
    case VD_CACHE_MODE_MEMORY: {
        // The size follows from the settings alone, so all loaded Memory entries under the same
        // settings count the same. Compact is measured from its own record instead.
        auto bytes = static_cast<uint32_t>(vd_memory_cycle_memory_bytes(settings));
        accumulator[1] += bytes;
        accumulator[6] += bytes;
        break;
    }
    case VD_CACHE_MODE_COMPACT: {
        auto bytes = static_cast<uint32_t>(vd_compact_cycle_memory_bytes(compact(entry)));
        accumulator[1] += bytes;
        accumulator[6] += bytes;
        break;
    }
    default:
        break;
    }
}
