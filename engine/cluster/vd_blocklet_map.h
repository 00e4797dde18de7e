// A fixed-size open-addressing table of (64-bit blocklet key, 32-bit value) pairs: linear
// probing from a home slot chosen by the key's low 32 bits, several values per key, removal by
// backward shifting. Value 0 marks an empty slot.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blocklet_map_t {
    uint32_t head_guard;
    uint32_t count; // occupied slots
    uint32_t slots;
    zr_array_t *pairs; // two slots per element, keys on 8-byte boundaries
    uint32_t tail_guard;
};

void vd_blocklet_map_check(const vd_blocklet_map_t *map, uint32_t strength);
zr_errstack_t *vd_blocklet_map_create(uint32_t entries, zr_log_t *log, vd_blocklet_map_t **out);
void vd_blocklet_map_destroy(vd_blocklet_map_t *map);
// The slots of the same key passed before the free one (or before an identical pair, which is
// then not stored again).
uint32_t vd_blocklet_map_put(vd_blocklet_map_t *map, uint64_t key, uint32_t value);
uint32_t vd_blocklet_map_get(const vd_blocklet_map_t *map, uint64_t key);
// Appends every value of the key, in probe order, to an array of 4-byte values.
uint32_t vd_blocklet_map_get_all(const vd_blocklet_map_t *map, uint64_t key, zr_array_t *values);
uint32_t vd_blocklet_map_remove(vd_blocklet_map_t *map, uint64_t key, uint32_t value);
void vd_blocklet_map_resize(vd_blocklet_map_t *map, uint32_t entries);
uint32_t vd_blocklet_map_count(const vd_blocklet_map_t *map);
uint64_t vd_blocklet_map_memory_size(const vd_blocklet_map_t *map);
uint64_t vd_blocklet_map_predict_memory(uint32_t entries);
// 1 with the next occupied slot at or after *position (which moves past it), else 0.
uint32_t vd_blocklet_map_iterator_next(const vd_blocklet_map_t *map, uint32_t *position,
                                       uint64_t *key, uint32_t *value);
uint32_t vd_blocklet_map_verify(const vd_blocklet_map_t *map);
// The slot count a map for that many entries has.
uint32_t vd_blocklet_map_slots_for(uint32_t entries);
