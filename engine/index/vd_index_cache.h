// The index cache: one cycle cache entry per cycle number, the per-cycle locks (a mutex pool
// keyed by cycle number), the count of cycles per cache mode, and the memory release that rolls
// cycles down from Memory or Compact to Hybrid and from Hybrid to Disk, one cycle per request.
#pragma once

#include "engine/index/vd_cycle_cache.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_shared.h"

#include <cstdint>
#include <vector>

inline constexpr uint32_t VD_INDEX_CACHE_HEAD = 0xD8F12032;
inline constexpr uint32_t VD_INDEX_CACHE_TAIL = 0xE2840497;
inline constexpr uint32_t VD_INDEX_CACHE_HEAD_DEAD = 0x270EDFCD;
inline constexpr uint32_t VD_INDEX_CACHE_TAIL_DEAD = 0x1D7BFB68;
inline constexpr uint32_t VD_CACHE_MODES = 5;

// The index's part of the pool's memory-use record.
struct vd_index_memory_use_t {
    uint64_t total;
    uint64_t per_cycle;
    uint64_t fixed;
    uint64_t bitmaps;
    uint64_t write_caches;
    uint64_t cycles;
};

struct vd_index_cache_t {
    uint32_t head_guard;
    zr_mutex_t *mutex;      // "index cache mutex"
    zr_mutex_pool_t *locks; // "index cache mutex pool": cycle c uses mutex c mod its size
    vd_cycle_context_t context;
    vd_cycle_t *spare; // rolled-out cycles pass through it
    uint32_t new_mode;
    uint32_t rolling_mode;
    uint32_t sweep_position;
    uint32_t memory_message; // pending Notices of mode changes
    uint32_t hybrid_message;
    std::vector<vd_cycle_cache_entry_t *> *cycles;
    uint32_t mode_counts[VD_CACHE_MODES];
    uint32_t memory_valid;
    uint32_t memory[VD_CYCLE_MEMORY_WORDS];
    uint32_t tail_guard;
};

zr_errstack_t *vd_index_cache_create(vd_index_cache_t **out, const vd_cycle_context_t *context,
                                     uint32_t mode);
void vd_index_cache_destroy(vd_index_cache_t *cache);
void vd_index_cache_check(const vd_index_cache_t *cache);
// Appends the entry of the next cycle number in the new-cycle mode, loading it when asked (from
// the image or the file). The entry stays even when the load fails.
zr_errstack_t *vd_index_cache_add_cycle(vd_index_cache_t *cache, uint32_t entry_count,
                                        uint32_t split_threshold, int load,
                                        const vd_cycle_t *image);
void vd_index_cache_remove_last_cycle(vd_index_cache_t *cache);
uint32_t vd_index_cache_get_cycle_count(vd_index_cache_t *cache);
// The entry with the cycle's lock held; the try form answers NULL when the cache mutex or the
// cycle's lock is busy.
vd_cycle_cache_entry_t *vd_index_cache_lock_cycle(vd_index_cache_t *cache, uint32_t cycle);
vd_cycle_cache_entry_t *vd_index_cache_try_lock_cycle(vd_index_cache_t *cache, uint32_t cycle);
void vd_index_cache_unlock_cycle(vd_index_cache_t *cache, vd_cycle_cache_entry_t *entry);
uint32_t vd_index_cache_get_new_mode(vd_index_cache_t *cache);
uint32_t vd_index_cache_get_mode_cycle_count(vd_index_cache_t *cache, uint32_t mode);
// Rolls one cycle down when it can: 1 when memory was given back. Runs from the memory banks'
// refusal hook on any thread: it answers 0 at once when the cache mutex is busy or held by the
// caller, and sleeps between sweeps without holding it.
int vd_index_cache_release_memory(vd_index_cache_t *cache);
void vd_index_cache_add_memory_statistics(vd_index_cache_t *cache, vd_index_memory_use_t *use);
