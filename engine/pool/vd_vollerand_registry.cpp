// The registry of open pools, its memory-pressure hook, and the engine library's start and
// stop.
#include "filters/signature/sgf_hooks.h"
#include "engine/pool/vd_vollerand.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_usebanks.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Keeps a list of the open pools so that memory pressure can be passed on to them. The library's
// initialise starts one registry and publishes it through started_registry, vd_vollerand_open adds
// a pool as its last step, and the memory hook goes through the list until a pool gives memory
// back. Start must come before add, remove and contains, which assert and do nothing on a stopped
// registry. The mutex guards the list; start and stop do not take it, so their callers must order
// them against other use.
vd_vollerand_registry_t library_registry;
std::atomic<vd_vollerand_registry_t *> started_registry{nullptr};

// Reads the fields without the mutex, since the mutex is itself one of the things tested. The
// started flag comes first because the array and the mutex are null in a registry that is
// initialised but not started.
bool usable(const vd_vollerand_registry_t *registry) {
    if (registry == nullptr) {
        ZR_ASSERT_FAIL("Vollerand registry pointer is NULL.");
        return false;
    }
    if (registry->started == 0) {
        ZR_ASSERT_FAIL("Vollerand registry is not started.");
        return false;
    }
    if (registry->pools == nullptr) {
        ZR_ASSERT_FAIL("Vollerand registry array is NULL.");
        return false;
    }
    if (registry->mutex == nullptr) {
        ZR_ASSERT_FAIL("Vollerand registry mutex is NULL.");
        return false;
    }
    return true;
}

bool usable(const vd_vollerand_registry_t *registry, const vd_vollerand_t *pool) {
    if (!usable(registry))
        return false;
    if (pool == nullptr) {
        ZR_ASSERT_FAIL("Vollerand pointer is NULL.");
        return false;
    }
    return true;
}

// The array's elements are pool pointers, so the lookup yields the address of a slot, which is
// read once more to get the pool.
vd_vollerand_t *pool_at(const vd_vollerand_registry_t *registry, uint32_t i) {
    return *static_cast<vd_vollerand_t **>(zr_array_get(registry->pools, i));
}

// A registry that is not running is an ordinary case for the hook, so it is answered with 0 here
// before usable could assert on it.
int32_t memory_pressure(uint32_t, zr_mem_bank_t *, uint32_t, uint64_t) {
    vd_vollerand_registry_t *registry = started_registry.load();
    if (registry == nullptr || registry->started == 0)
        return 0;
    return vd_vollerand_registry_release_memory(registry);
}

} // namespace

void vd_vollerand_registry_initialise(vd_vollerand_registry_t *registry) {
    if (registry == nullptr) {
        ZR_ASSERT_FAIL("Vollerand registry pointer is NULL.");
        return;
    }
    registry->started = 0;
    registry->pools = nullptr;
    registry->mutex = nullptr;
}

// The registry must have been initialised, as started is read at once. If the mutex cannot be
// made, the registry stays unstarted and the caller owns the error.
zr_errstack_t *vd_vollerand_registry_start(vd_vollerand_registry_t *registry) {
    if (registry->started != 0) {
        ZR_ASSERT_FAIL("Vollerand registry is already started.");
        return nullptr;
    }
    zr_errstack_t *error = vd_wrapper_create_mutex(nullptr, &registry->mutex, ZR_MUTEX_RANK_DEFAULT,
                                                   "%s", "vollerand mutex");
    if (error != nullptr)
        return error;
    registry->pools = zr_array_create(sizeof(vd_vollerand_t *));
    // The memory banks take the hook once they run (the utility library's start).
    if (zr_usebanks_is_initialised())
        zr_usebanks_set_handler(memory_pressure);
    // The hook may already be set at this point, but it answers 0 until started is 1; so started
    // is set last, once the mutex and the array are in place.
    started_registry.store(registry);
    registry->started = 1;
    return nullptr;
}

void vd_vollerand_registry_stop(vd_vollerand_registry_t *registry) {
    if (!usable(registry))
        return;
    // Switched off before anything is destroyed: from here usable refuses and the hook answers 0.
    // Pools still listed are forgotten, not closed.
    registry->started = 0;
    started_registry.store(nullptr);
    if (zr_usebanks_is_initialised())
        zr_usebanks_set_handler(nullptr);
    zr_mutex_destroy(registry->mutex);
    zr_array_destroy(registry->pools);
    registry->mutex = nullptr;
    registry->pools = nullptr;
}

void vd_vollerand_registry_finalise(vd_vollerand_registry_t *registry) {
    if (registry != nullptr && registry->started != 0)
        vd_vollerand_registry_stop(registry);
    vd_vollerand_registry_initialise(registry);
}

bool vd_vollerand_registry_is_started(const vd_vollerand_registry_t *registry) {
    return registry != nullptr && registry->started != 0;
}

// No earlier entry is looked for: a pool added twice takes two slots, and one remove clears only
// the first of them.
void vd_vollerand_registry_add(vd_vollerand_registry_t *registry, vd_vollerand_t *pool) {
    if (!usable(registry, pool))
        return;
    zr_mutex_hold hold(registry->mutex);
    // A refused growth asks the pool itself for memory first; the memory-pressure hook, which
    // takes this mutex, is not reached from here.
    while (zr_array_try_append(registry->pools, &pool) == 0) {
        // Each further try needs some memory released first. When the pool has nothing to give,
        // the loop ends and the pool stays unregistered.
        if (vd_vollerand_release_memory(pool) == 0) {
            ZR_ASSERT_FAIL("Out of memory.");
            return;
        }
    }
}

void vd_vollerand_registry_remove(vd_vollerand_registry_t *registry, vd_vollerand_t *pool) {
    if (!usable(registry, pool))
        return;
    zr_mutex_hold hold(registry->mutex);
    for (uint32_t i = 0; i < zr_array_count(registry->pools); ++i)
        if (pool_at(registry, i) == pool) {
            zr_array_remove(registry->pools, i);
            return;
        }
    ZR_ASSERT_FAIL("Vollerand not found.");
}

bool vd_vollerand_registry_contains(vd_vollerand_registry_t *registry, vd_vollerand_t *pool) {
    if (!usable(registry, pool))
        return false;
    zr_mutex_hold hold(registry->mutex);
    for (uint32_t i = 0; i < zr_array_count(registry->pools); ++i)
        if (pool_at(registry, i) == pool)
            return true;
    return false;
}

// The mutex is held while the pools are asked, so a remove on another thread waits until the walk
// is over. Returns 1 at the first pool that releases something, 0 if none does or the list is
// empty.
int vd_vollerand_registry_release_memory(vd_vollerand_registry_t *registry) {
    if (!usable(registry))
        return 0;
    zr_mutex_hold hold(registry->mutex);
    uint32_t n = zr_array_count(registry->pools);
    // The sort works on the registry's own array, so the order of adding is lost; the other
    // methods search by pointer and do not depend on it.
    auto **pools = static_cast<vd_vollerand_t **>(zr_array_data(registry->pools));
    // The pools holding most of their index in memory are asked first.
    std::stable_sort(pools, pools + n, [](const vd_vollerand_t *a, const vd_vollerand_t *b) {
        uint64_t am = vd_vollerand_get_mode_cycle_count(a, 2),
                 bm = vd_vollerand_get_mode_cycle_count(b, 2);
        if (am != bm)
            return am < bm;
        return vd_vollerand_get_mode_cycle_count(a, 1) < vd_vollerand_get_mode_cycle_count(b, 1);
    });
    // The sort is ascending, so the walk starts at the end. With (mode 2, mode 1) counts of A (3,
    // 9), B (5, 1) and C (5, 4), the array becomes A, B, C and C is asked first, then B, then A.
    for (uint32_t i = n; i-- > 0;)
        if (vd_vollerand_release_memory(pools[i]) != 0)
            return 1;
    return 0;
}

// Null until a registry is started and again after the stop.
vd_vollerand_registry_t *vd_vollerand_registry() {
    return started_registry.load();
}

zr_errstack_t *vd_library_initialise() {
    if (vd_vollerand_registry_is_started(&library_registry)) {
        ZR_ASSERT_FAIL("vd_library_initialise: Vollerand library is already initialised.");
        return nullptr;
    }
    // The master filters read their settings through the engine's settings, and the core's hash
    // workers (a Hash tag's thread, file stores) reach the signature functions through its hooks.
    vd_master_filter_set_settings_reader(vd_settings_get);
    sgf_register_library_hooks();
    // The utility library's error texts name a BLOB by its tag's hexadecimal form.
    zr_hooks_set_blob_tag_text(vd_blob_tag_text_hook);
    vd_filter_package_initialise();
    vd_vollerand_registry_initialise(&library_registry);
    // A failed start leaves the library uninitialised and undoes the filter package here, so
    // vd_library_finalise must not follow it.
    zr_errstack_t *error = vd_vollerand_registry_start(&library_registry);
    if (error != nullptr)
        vd_filter_package_finalise();
    return error;
}

void vd_library_finalise() {
    if (!vd_vollerand_registry_is_started(&library_registry)) {
        ZR_ASSERT_FAIL("vd_library_finalise: Vollerand library is not initialised.");
        return;
    }
    // The reverse of the initialise: the registry stops before the filter package is finalised.
    vd_vollerand_registry_stop(&library_registry);
    vd_vollerand_registry_initialise(&library_registry);
    vd_filter_package_finalise();
}

bool vd_library_is_initialised() {
    return vd_vollerand_registry_is_started(&library_registry);
}
