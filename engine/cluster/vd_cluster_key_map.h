// The map from blocklet key to table index that every cluster header keeps for lookups by hash:
// open addressing over a power-of-two slot count at most three quarters full, key and index
// side by side so that a probe reads one cache line.
#pragma once

#include <cstdint>

struct vd_cluster_key_slot_t {
    uint64_t key;
    uint32_t index; // index + 1; 0 marks a free slot
};

struct vd_cluster_key_map_t {
    vd_cluster_key_slot_t *slots;
    uint32_t mask; // slot count - 1
    uint32_t count;
    uint32_t limit; // the most keys it takes
    uint32_t shift; // 64 - log2(slot count)
};

// Room for capacity keys, never grown.
vd_cluster_key_map_t *vd_cluster_key_map_create(uint32_t capacity);
void vd_cluster_key_map_destroy(vd_cluster_key_map_t *map);
void vd_cluster_key_map_clear(vd_cluster_key_map_t *map);
void vd_cluster_key_map_copy(vd_cluster_key_map_t *destination, const vd_cluster_key_map_t *source);
uint64_t vd_cluster_key_map_memory_size(const vd_cluster_key_map_t *map);
// 0 when the key was added, 1 when it was present (its index is then replaced).
int vd_cluster_key_map_put(vd_cluster_key_map_t *map, uint64_t key, uint32_t index);

inline uint32_t vd_cluster_key_map_home(const vd_cluster_key_map_t *map, uint64_t key) {
    // Keys of real hashes are uniform already; the multiply spreads keys that are not.
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ULL) >> map->shift);
}

// The index of the key, or -1.
inline int64_t vd_cluster_key_map_find(const vd_cluster_key_map_t *map, uint64_t key) {
    for (uint32_t i = vd_cluster_key_map_home(map, key);; i = (i + 1) & map->mask) {
        const vd_cluster_key_slot_t &slot = map->slots[i];
        if (slot.index == 0)
            return -1;
        if (slot.key == key)
            return static_cast<int64_t>(slot.index) - 1;
    }
}
