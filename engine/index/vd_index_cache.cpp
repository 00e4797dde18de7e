// The index cache: entries, cycle locks, mode counts, memory release and memory statistics.
#include "engine/index/vd_index_cache.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps one entry per index cycle, hands out the cycles' locks and, when memory is short, steps
// cycles down to leaner modes one at a time. The cache mutex guards the entry array, the mode
// counts and the state of the rolldown; a pool lock chosen by cycle number guards an entry's mode
// and data. Lockers find the entry under the mutex and let it go before they wait for the cycle,
// while the rolldown, which holds the mutex, only tries cycle locks. A release first lowers the
// mode for new cycles, then sweeps existing ones from Memory or Compact to Hybrid, and from Hybrid
// to Disk.
constexpr int32_t cache_rank = 40;
constexpr int32_t lock_rank = 12;

// Logs the pending Notices of mode changes; called with the cache mutex held, which it lets go
// while it logs.
void flush_messages(vd_index_cache_t *cache) {
    if (!cache->memory_message && !cache->hybrid_message)
        return;
    // Both flags are taken and cleared before the mutex goes, so that two threads coming through
    // here can't log the same change twice. Callers must not rely on cache state they read before
    // this call, unless they kept it in a local.
    uint32_t memory = cache->memory_message, hybrid = cache->hybrid_message;
    cache->memory_message = cache->hybrid_message = 0;
    zr_mutex_unlock(cache->mutex);
    const char *text = "Running low on memory. Rolling index cache mode from %s to %s mode. "
                       "Unknown reason.";
    if (memory)
        VD_LOG(cache->context.log, ZR_LOG_NOTICE, text, "memory", "hybrid");
    if (hybrid)
        VD_LOG(cache->context.log, ZR_LOG_NOTICE, text, "hybrid", "disk");
    zr_mutex_lock(cache->mutex);
}

uint32_t lock_pool_size(const vd_settings_t *settings) {
    int64_t n = vd_settings_get(settings, VD_SETTING_INDEX_MUTEX_COUNT);
    // Held to 1..1048576: a setting of 0 or -5 still gives one lock, and 2000000 gives 1048576.
    return n < 1 ? 1 : static_cast<uint32_t>(std::min<int64_t>(n, 1 << 20));
}

// Whether a sweep of the rolling mode may take a cycle in the given mode. Memory and Compact
// sweeps take just their own kind; a Hybrid sweep also takes Memory and Compact cycles that an
// earlier sweep left behind because they were busy or failed to roll. In Disk and Extended nothing
// qualifies.
bool eligible(uint32_t rolling, uint32_t mode) {
    if (rolling == VD_CACHE_MODE_MEMORY || rolling == VD_CACHE_MODE_COMPACT)
        return mode == rolling;
    if (rolling == VD_CACHE_MODE_HYBRID)
        return mode == VD_CACHE_MODE_HYBRID || mode == VD_CACHE_MODE_MEMORY ||
               mode == VD_CACHE_MODE_COMPACT;
    return false;
}

// Lets a sweep end without a pass or a sleep once the counts show nothing left to roll. A cycle
// being added is counted before it is in the array, so the result can briefly exceed what a pass
// can find.
uint32_t remaining(const vd_index_cache_t *cache) {
    switch (cache->rolling_mode) {
    case VD_CACHE_MODE_MEMORY:
        return cache->mode_counts[VD_CACHE_MODE_MEMORY];
    case VD_CACHE_MODE_COMPACT:
        return cache->mode_counts[VD_CACHE_MODE_COMPACT];
    default:
        return cache->mode_counts[VD_CACHE_MODE_HYBRID] + cache->mode_counts[VD_CACHE_MODE_MEMORY] +
               cache->mode_counts[VD_CACHE_MODE_COMPACT];
    }
}

// Rolls one locked cycle down. A failed roll-out keeps the cycle's mode and data: the pending
// changes stay with it, and the sweep goes on to the next cycle.
bool roll(vd_index_cache_t *cache, vd_cycle_cache_entry_t *entry) {
    if (entry->mode == VD_CACHE_MODE_DISK || entry->mode == VD_CACHE_MODE_EXTENDED) {
        ZR_ASSERT_FAIL("Can't rollover cycle.");
        return false;
    }
    // The spare cycle is one scratch buffer for the whole cache, so this needs the cache mutex as
    // well as the cycle's lock.
    if (zr_errstack_t *error = vd_cycle_cache_roll_out(entry, &cache->context, cache->spare)) {
        zr_log_errstack(cache->context.log, ZR_LOG_ERROR, __FILE__, __func__, __LINE__, error);
        zr_errstack_destroy(error);
        return false;
    }
    uint32_t old = entry->mode;
    // The entry's mode, both counts and the stale mark change together under the mutex; a count
    // out of step would end sweeps too early or keep them running for nothing.
    vd_cycle_cache_entry_set_mode(entry, cache->new_mode);
    ++cache->mode_counts[cache->new_mode];
    --cache->mode_counts[old];
    cache->memory_valid = 0;
    return true;
}

// Rolls at most one cycle, starting from the saved position, and returns 1 if it did. Called with
// the cache mutex held.
int pass(vd_index_cache_t *cache) {
    bool skipped = false;
    auto &cycles = *cache->cycles;
    for (uint32_t c = cache->sweep_position; c < cycles.size(); ++c) {
        // Waiting here would stall every thread that needs the cache mutex, so a busy cycle is
        // passed over.
        if (!zr_mutex_pool_try_lock(cache->locks, c)) {
            skipped = true;
            continue;
        }
        bool rolled = eligible(cache->rolling_mode, cycles[c]->mode) && !cycles[c]->checked_out &&
                      roll(cache, cycles[c]);
        zr_mutex_pool_unlock(cache->locks, c);
        // The position stops at the first busy cycle so that the next call tries it again. With
        // cycle 3 busy and cycle 4 rolled, it stays at 3. Cycles that were not eligible, were
        // checked out or failed to roll are stepped over until the position returns to 0.
        if (!skipped)
            cache->sweep_position = c + 1;
        if (rolled)
            return 1;
    }
    return 0;
}

// Sleeps between passes without the cache mutex, so that cycle locks and adds go on meanwhile.
int sweep(vd_index_cache_t *cache) {
    int64_t count = vd_settings_get(cache->context.settings, VD_SETTING_INDEX_SWEEP_COUNT);
    int64_t delay = vd_settings_get(cache->context.settings, VD_SETTING_INDEX_SWEEP_DELAY);
    for (int64_t i = 0; i < count && remaining(cache) != 0; ++i) {
        if (pass(cache))
            return 1;
        // A pass without success has reached the end of the array, so the next one starts over to
        // catch cycles that were busy or failed.
        cache->sweep_position = 0;
        if (delay > 0) {
            zr_mutex_unlock(cache->mutex);
            // The delay is in milliseconds and capped at one minute: 60000 * 1000 = 60000000
            // microseconds, which fits the 32-bit argument.
            zr_sleep_microseconds(static_cast<uint32_t>(std::min<int64_t>(delay, 60000) * 1000));
            zr_mutex_lock(cache->mutex);
        }
    }
    return 0;
}

} // namespace

void vd_index_cache_check(const vd_index_cache_t *cache) {
    if (cache == nullptr) {
        ZR_ASSERT_FAIL("vd_index_cache_check: NULL.");
        return;
    }
    if (cache->head_guard != VD_INDEX_CACHE_HEAD)
        ZR_ASSERT_FAIL("vd_index_cache_check: Mag1.");
    if (cache->tail_guard != VD_INDEX_CACHE_TAIL)
        ZR_ASSERT_FAIL("vd_index_cache_check: Mag2.");
}

// Copies the context record but not what it points to, so the log and settings must outlive the
// cache. On failure *out stays NULL and nothing is left allocated.
zr_errstack_t *vd_index_cache_create(vd_index_cache_t **out, const vd_cycle_context_t *context,
                                     uint32_t mode) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(context->log, &mutex, cache_rank, "index cache mutex"))
        return error;
    zr_mutex_pool_t *locks = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex_pool(context->log, lock_pool_size(context->settings), lock_rank,
                                         "index cache mutex pool", &locks)) {
        zr_mutex_destroy(mutex);
        return error;
    }
    auto *c = static_cast<vd_index_cache_t *>(zr_mem_alloc(sizeof(vd_index_cache_t)));
    memset(c, 0, sizeof *c);
    c->head_guard = VD_INDEX_CACHE_HEAD;
    c->tail_guard = VD_INDEX_CACHE_TAIL;
    c->mutex = mutex;
    c->locks = locks;
    c->context = *context;
    c->spare = vd_cycle_create(context->settings, 0, 0, 0);
    // Equal modes mean that no rolldown has begun for this mode; the first release tells by this
    // that it has to lower the mode for new cycles.
    c->new_mode = c->rolling_mode = mode;
    c->cycles = new std::vector<vd_cycle_cache_entry_t *>();
    *out = c;
    return nullptr;
}

// Takes neither the mutex nor the cycle locks, so no other thread may still be using the cache or
// an entry.
void vd_index_cache_destroy(vd_index_cache_t *cache) {
    if (cache == nullptr)
        return;
    vd_index_cache_check(cache);
    for (vd_cycle_cache_entry_t *e : *cache->cycles)
        vd_cycle_cache_entry_destroy(e);
    delete cache->cycles;
    vd_cycle_free(cache->spare);
    zr_mutex_pool_destroy(cache->locks);
    zr_mutex_destroy(cache->mutex);
    cache->head_guard = VD_INDEX_CACHE_HEAD_DEAD;
    cache->tail_guard = VD_INDEX_CACHE_TAIL_DEAD;
    zr_mem_free(cache);
}

// Appends a cycle whose number is the current array size. The mutex is let go between choosing the
// number and appending, so adds and removals must not overlap, or two entries could get the same
// number.
zr_errstack_t *vd_index_cache_add_cycle(vd_index_cache_t *cache, uint32_t entry_count,
                                        uint32_t split_threshold, int load,
                                        const vd_cycle_t *image) {
    vd_index_cache_check(cache);
    zr_mutex_lock(cache->mutex);
    // Kept in a local so that the count and the new entry agree even if a release lowers the mode
    // meanwhile.
    uint32_t mode = cache->new_mode;
    auto number = static_cast<uint32_t>(cache->cycles->size());
    ++cache->mode_counts[mode];
    cache->memory_valid = 0;
    flush_messages(cache);
    zr_mutex_unlock(cache->mutex);
    // Done without the mutex, so that a release of memory entered from these allocations can still
    // get it and roll a cycle.
    vd_cycle_cache_entry_t *entry =
        vd_cycle_cache_entry_create(mode, number, entry_count, split_threshold);
    zr_errstack_t *error = nullptr;
    if (load && !entry->loaded)
        error = vd_cycle_cache_load(entry, &cache->context, image);
    zr_mutex_lock(cache->mutex);
    // Appended even when the load failed: the error goes to the caller, and the cycle exists with
    // its number and its count.
    cache->cycles->push_back(entry);
    zr_mutex_unlock(cache->mutex);
    return error;
}

// Frees the entry without taking its cycle lock; the caller must make sure that nobody holds or
// waits for the last cycle.
void vd_index_cache_remove_last_cycle(vd_index_cache_t *cache) {
    vd_index_cache_check(cache);
    zr_mutex_hold hold(cache->mutex);
    if (cache->cycles->empty()) {
        ZR_ASSERT_FAIL("There are no cycles in the index cache.");
        return;
    }
    vd_cycle_cache_entry_t *last = cache->cycles->back();
    // Decrementing a zero count would wrap it to 4294967295 and make sweeps believe there is work
    // left.
    if (cache->mode_counts[last->mode] == 0)
        ZR_ASSERT_FAIL("The index cache mode count is wrong.");
    else
        --cache->mode_counts[last->mode];
    cache->cycles->pop_back();
    cache->memory_valid = 0;
    vd_cycle_cache_entry_destroy(last);
}

uint32_t vd_index_cache_get_cycle_count(vd_index_cache_t *cache) {
    zr_mutex_hold hold(cache->mutex);
    return static_cast<uint32_t>(cache->cycles->size());
}

// Waits for the cycle's lock after letting the mutex go, so a long wait holds up nobody else. The
// array stores pointers, so the entry stays valid if the array grows meanwhile. Read its mode only
// once the lock is held, since a rolldown may change it before then.
vd_cycle_cache_entry_t *vd_index_cache_lock_cycle(vd_index_cache_t *cache, uint32_t cycle) {
    vd_index_cache_check(cache);
    zr_mutex_lock(cache->mutex);
    if (cycle >= cache->cycles->size()) {
        zr_mutex_unlock(cache->mutex);
        ZR_ASSERT_FAIL("Cycle number too high.");
        return nullptr;
    }
    vd_cycle_cache_entry_t *entry = (*cache->cycles)[cycle];
    flush_messages(cache);
    zr_mutex_unlock(cache->mutex);
    zr_mutex_pool_lock(cache->locks, cycle);
    return entry;
}

// Never waits. NULL can mean that the cache mutex was busy as well as the cycle, so it doesn't
// prove that the cycle is locked. Pending Notices are left for a blocking lock or an add.
vd_cycle_cache_entry_t *vd_index_cache_try_lock_cycle(vd_index_cache_t *cache, uint32_t cycle) {
    vd_index_cache_check(cache);
    if (!zr_mutex_try_lock(cache->mutex))
        return nullptr;
    if (cycle >= cache->cycles->size()) {
        zr_mutex_unlock(cache->mutex);
        ZR_ASSERT_FAIL("Cycle number too high.");
        return nullptr;
    }
    vd_cycle_cache_entry_t *entry = (*cache->cycles)[cycle];
    zr_mutex_unlock(cache->mutex);
    return zr_mutex_pool_try_lock(cache->locks, cycle) ? entry : nullptr;
}

void vd_index_cache_unlock_cycle(vd_index_cache_t *cache, vd_cycle_cache_entry_t *entry) {
    // The entry's own number must equal its array index, because locking went by the index.
    zr_mutex_pool_unlock(cache->locks, entry->cycle);
}

uint32_t vd_index_cache_get_new_mode(vd_index_cache_t *cache) {
    zr_mutex_hold hold(cache->mutex);
    return cache->new_mode;
}

uint32_t vd_index_cache_get_mode_cycle_count(vd_index_cache_t *cache, uint32_t mode) {
    if (mode >= VD_CACHE_MODES) {
        ZR_ASSERT_FAIL("vd_index_cache_get_mode_cycle_count: Unknown index cache mode.");
        return 0;
    }
    zr_mutex_hold hold(cache->mutex);
    return cache->mode_counts[mode];
}

int vd_index_cache_release_memory(vd_index_cache_t *cache) {
    vd_index_cache_check(cache);
    // Entered from an allocation under the cache mutex (the cycle array growing), or while
    // another thread holds it: nothing is released rather than a deadlock or a long stall.
    if (!zr_mutex_try_lock(cache->mutex))
        return 0;
    int rolled = 0;
    if (cache->rolling_mode == VD_CACHE_MODE_MEMORY ||
        cache->rolling_mode == VD_CACHE_MODE_COMPACT) {
        // Lowered before the sweep, so that cycles added from now on don't use up the memory being
        // given back. Example with three Memory cycles, none busy: calls one to three roll cycles
        // 0, 1 and 2 to Hybrid; the fourth finds none left, moves on to the Hybrid stage and rolls
        // cycle 0 to Disk.
        if (cache->new_mode == cache->rolling_mode) {
            cache->new_mode = VD_CACHE_MODE_HYBRID;
            cache->memory_message = 1;
        }
        rolled = sweep(cache);
        if (!rolled) {
            cache->rolling_mode = VD_CACHE_MODE_HYBRID;
            cache->sweep_position = 0;
        }
    }
    if (!rolled && cache->rolling_mode == VD_CACHE_MODE_HYBRID) {
        if (cache->new_mode == VD_CACHE_MODE_HYBRID) {
            cache->new_mode = VD_CACHE_MODE_DISK;
            cache->hybrid_message = 1;
        }
        rolled = sweep(cache);
        if (!rolled) {
            cache->rolling_mode = VD_CACHE_MODE_DISK;
            cache->sweep_position = 0;
        }
    }
    if (!rolled && (cache->rolling_mode == VD_CACHE_MODE_DISK ||
                    cache->rolling_mode == VD_CACHE_MODE_EXTENDED))
        rolled = sweep(cache);
    zr_mutex_unlock(cache->mutex);
    return rolled;
}

void vd_index_cache_add_memory_statistics(vd_index_cache_t *cache, vd_index_memory_use_t *use) {
    vd_index_cache_check(cache);
    zr_mutex_lock(cache->mutex);
    // The kept totals are reused only while no cycle was added, removed or rolled and no size
    // depends on content, as it does for Compact cycles and compressed Hybrid bitmaps.
    bool recount =
        !cache->memory_valid || cache->mode_counts[VD_CACHE_MODE_COMPACT] != 0 ||
        (cache->mode_counts[VD_CACHE_MODE_HYBRID] != 0 &&
         vd_settings_get(cache->context.settings, VD_SETTING_BITMAP_COMPRESSION_FUNCTION) != 0);
    if (recount) {
        // Marked valid before the mutex goes: a roll or an add during the count clears the mark
        // again, and the next call recounts. Setting it afterwards would hide that change.
        cache->memory_valid = 1;
        auto count = static_cast<uint32_t>(cache->cycles->size());
        zr_mutex_unlock(cache->mutex);
        uint32_t words[VD_CYCLE_MEMORY_WORDS] = {};
        for (uint32_t c = 0; c < count; ++c) {
            vd_cycle_cache_entry_t *e = vd_index_cache_lock_cycle(cache, c);
            if (e == nullptr)
                continue;
            vd_cycle_cache_add_memory(e, cache->context.settings, words);
            vd_index_cache_unlock_cycle(cache, e);
        }
        zr_mutex_lock(cache->mutex);
        memcpy(cache->memory, words, sizeof words);
    }
    // Adds to the caller's record rather than setting it, so the record must hold meaningful
    // values beforehand.
    use->total += cache->memory[1];
    use->fixed += 36;
    use->bitmaps += cache->memory[4];
    use->write_caches += cache->memory[5];
    use->cycles += cache->memory[6];
    zr_mutex_unlock(cache->mutex);
}
