// Cluster key maps.
#include "engine/cluster/vd_cluster_key_map.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

size_t slot_count(const vd_cluster_key_map_t *map) {
    return static_cast<size_t>(map->mask) + 1;
}

} // namespace

vd_cluster_key_map_t *vd_cluster_key_map_create(uint32_t capacity) {
    auto *map = static_cast<vd_cluster_key_map_t *>(zr_mem_alloc(sizeof(vd_cluster_key_map_t)));
    // A free slot always remains, so that every probe ends.
    uint64_t slots = 4;
    uint32_t bits = 2;
    // Stops once capacity is at most three quarters of the slots, minus one. Capacity 5 gives 8
    // slots, since 8 * 3 = 24 is not below 4 * 5 + 4 = 24, while capacity 6 needs 28 and gets 16.
    // The sums are 64-bit so that a large capacity cannot wrap.
    while (slots * 3 < 4 * static_cast<uint64_t>(capacity) + 4) {
        slots *= 2;
        ++bits;
    }
    ZR_ASSERT(slots <= 0x80000000u, "Requested array size is too large.");
    map->mask = static_cast<uint32_t>(slots - 1);
    map->limit = capacity;
    // The home slot is the top bits of the 64-bit product: 8 slots give a shift of 61 and homes 0
    // to 7.
    map->shift = 64 - bits;
    map->slots =
        static_cast<vd_cluster_key_slot_t *>(zr_mem_alloc(slots * sizeof(vd_cluster_key_slot_t)));
    memset(map->slots, 0, slots * sizeof(vd_cluster_key_slot_t));
    map->count = 0;
    return map;
}

void vd_cluster_key_map_destroy(vd_cluster_key_map_t *map) {
    zr_mem_free(map->slots);
    zr_mem_free(map);
}

void vd_cluster_key_map_clear(vd_cluster_key_map_t *map) {
    if (map->count != 0) // keys are only ever added: an empty map has every slot zero
        memset(map->slots, 0, slot_count(map) * sizeof(vd_cluster_key_slot_t));
    map->count = 0;
}

// Slots can be copied byte for byte because equal masks imply equal shifts, so each key keeps its
// home and probe path.
void vd_cluster_key_map_copy(vd_cluster_key_map_t *destination,
                             const vd_cluster_key_map_t *source) {
    ZR_ASSERT(destination->mask == source->mask, "Must have same settings.");
    if (destination->mask != source->mask)
        return;
    memcpy(destination->slots, source->slots, slot_count(source) * sizeof(vd_cluster_key_slot_t));
    destination->count = source->count;
}

uint64_t vd_cluster_key_map_memory_size(const vd_cluster_key_map_t *map) {
    return sizeof(vd_cluster_key_map_t) + slot_count(map) * sizeof(vd_cluster_key_slot_t);
}

// The first free slot on the probe path proves the key absent, since single keys are never
// removed. The index must be below 0xFFFFFFFF, or index + 1 would wrap to the free mark.
int vd_cluster_key_map_put(vd_cluster_key_map_t *map, uint64_t key, uint32_t index) {
    for (uint32_t i = vd_cluster_key_map_home(map, key);; i = (i + 1) & map->mask) {
        vd_cluster_key_slot_t &slot = map->slots[i];
        if (slot.index == 0) {
            // Replacing the index of a present key does not come here, so it still works when the
            // map is at its limit.
            ZR_ASSERT(map->count < map->limit, "Hash table is full.");
            slot.key = key;
            slot.index = index + 1;
            ++map->count;
            return 0;
        }
        if (slot.key == key) {
            slot.index = index + 1;
            return 1;
        }
    }
}
