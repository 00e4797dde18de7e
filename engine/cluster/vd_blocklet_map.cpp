// The blocklet map.
#include "engine/cluster/vd_blocklet_map.h"

#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cmath>

namespace {

// Walks the slots from a key's home until it meets an empty one, and every lookup depends on that
// stop. Putting fills the first empty slot, and removing closes the gap it leaves so that no later
// pair is cut off from its home. The slot count is fixed at creation with at least one slot to
// spare; resizing puts all pairs again into a new array. Callers must keep the count within the
// entries asked for, because looking up an absent key in a full table ends in an assertion.
constexpr uint32_t HEAD = 0xBC68FAFD;
constexpr uint32_t TAIL = 0x0743F3D7;
constexpr uint32_t HEAD_DEAD = 0x43970502;
constexpr uint32_t TAIL_DEAD = 0xF8BC0C28;

// Key0 lies at byte 0, the values at 8 and 12, key1 at 16, so a slot costs 12 bytes. A struct of
// one key and one value would be padded to 16.
struct pair_t {
    uint64_t key0;
    uint32_t value0;
    uint32_t value1;
    uint64_t key1;
};
static_assert(sizeof(pair_t) == 24);

// Rounds up: 5 slots take 3 elements, and the second half of the last one stays unused.
uint32_t elements_for(uint32_t slots) {
    return static_cast<uint32_t>((uint64_t(slots) + 1) / 2);
}

pair_t *pair_at(const vd_blocklet_map_t *map, uint32_t slot) {
    return static_cast<pair_t *>(zr_array_get(map->pairs, slot / 2));
}

uint64_t &key_at(const vd_blocklet_map_t *map, uint32_t slot) {
    pair_t *p = pair_at(map, slot);
    return slot % 2 == 0 ? p->key0 : p->key1;
}

uint32_t &value_at(const vd_blocklet_map_t *map, uint32_t slot) {
    pair_t *p = pair_at(map, slot);
    return slot % 2 == 0 ? p->value0 : p->value1;
}

// Scales the low 32 bits to [0, slots) by multiply and shift: with 4 slots, 0x80000000 gives slot
// 2. Keys with close low halves share a home or neighbour each other, so an even spread needs low
// halves spread over the whole 32-bit range.
uint32_t home(const vd_blocklet_map_t *map, uint64_t key) {
    return static_cast<uint32_t>(((key & 0xFFFFFFFFu) * uint64_t(map->slots)) >> 32);
}

uint32_t next(const vd_blocklet_map_t *map, uint32_t slot) {
    return slot + 1 == map->slots ? 0 : slot + 1;
}

// x within [lo, hi], cyclically.
bool within(uint32_t x, uint32_t lo, uint32_t hi) {
    // With lo above hi the range wraps: [7, 1] in a table of 8 slots holds 7, 0 and 1.
    return lo <= hi ? x >= lo && x <= hi : x >= lo || x <= hi;
}

zr_array_t *zeroed(uint32_t slots) {
    zr_array_t *pairs = zr_array_create_with_count(sizeof(pair_t), elements_for(slots));
    for (uint32_t i = 0; i < zr_array_count(pairs); ++i)
        *static_cast<pair_t *>(zr_array_get(pairs, i)) = {};
    return pairs;
}

} // namespace

uint32_t vd_blocklet_map_slots_for(uint32_t entries) {
    // 3 entries give 4 slots and 100 give 134. The two numbers are equal only for 0 entries, where
    // the extra slot keeps the table from having none.
    const uint64_t slots = static_cast<uint64_t>(std::ceil(double(entries) / 0.75));
    return static_cast<uint32_t>(slots == entries ? slots + 1 : slots);
}

void vd_blocklet_map_check(const vd_blocklet_map_t *map, uint32_t strength) {
    ZR_ASSERT(map != nullptr, "Blocklet map is NULL.");
    if (map == nullptr)
        return;
    ZR_ASSERT(map->head_guard == HEAD, "Blocklet map MAG1.");
    ZR_ASSERT(map->tail_guard == TAIL, "Blocklet map MAG2.");
    if (strength == ZR_CHECK_FULL)
        zr_array_check(map->pairs, strength);
}

zr_errstack_t *vd_blocklet_map_create(uint32_t entries, zr_log_t *, vd_blocklet_map_t **out) {
    *out = nullptr;
    const uint32_t slots = vd_blocklet_map_slots_for(entries);
    zr_array_t *pairs = nullptr;
    // The array is made before the map, so an error here leaves nothing to free and *out null.
    if (zr_errstack_t *error =
            vd_wrapper_array_create("DB64CA84", sizeof(pair_t), elements_for(slots), &pairs))
        return error;
    for (uint32_t i = 0; i < zr_array_count(pairs); ++i)
        *static_cast<pair_t *>(zr_array_get(pairs, i)) = {};
    auto *map = static_cast<vd_blocklet_map_t *>(zr_mem_alloc(sizeof(vd_blocklet_map_t)));
    *map = {HEAD, 0, slots, pairs, TAIL};
    *out = map;
    return nullptr;
}

void vd_blocklet_map_destroy(vd_blocklet_map_t *map) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    zr_array_destroy(map->pairs);
    // The changed guards make a later vd_blocklet_map_check through a stale pointer fail for as
    // long as the memory is not reused.
    map->head_guard = HEAD_DEAD;
    map->tail_guard = TAIL_DEAD;
    zr_mem_free(map);
}

uint32_t vd_blocklet_map_put(vd_blocklet_map_t *map, uint64_t key, uint32_t value) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    ZR_ASSERT(value != 0, "Must not put the \"empty slot\" value.");
    uint32_t same = 0;
    uint32_t slot = home(map, key);
    for (uint32_t probed = 0; probed < map->slots; ++probed, slot = next(map, slot)) {
        uint32_t &v = value_at(map, slot);
        if (v == 0) {
            key_at(map, slot) = key;
            v = value;
            ++map->count;
            return same;
        }
        // A key holding 5 and 9 in that order answers 1 when 9 is put again, with nothing stored,
        // and 2 when 7 is put, which takes the next empty slot.
        if (key_at(map, slot) == key) {
            if (v == value)
                return same;
            ++same;
        }
    }
    ZR_ASSERT_FAIL("Blocklet map hash table is full.");
    return same;
}

// Answers the first value in probe order when the key has several; 0 can stand for "absent"
// because it is not allowed as a stored value.
uint32_t vd_blocklet_map_get(const vd_blocklet_map_t *map, uint64_t key) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    uint32_t slot = home(map, key);
    for (uint32_t probed = 0; probed < map->slots; ++probed, slot = next(map, slot)) {
        const uint32_t v = value_at(map, slot);
        if (v == 0)
            return 0;
        if (key_at(map, slot) == key)
            return v;
    }
    ZR_ASSERT_FAIL("Blocklet map hash table is full.");
    return 0;
}

uint32_t vd_blocklet_map_get_all(const vd_blocklet_map_t *map, uint64_t key, zr_array_t *values) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    uint32_t found = 0;
    uint32_t slot = home(map, key);
    for (uint32_t probed = 0; probed < map->slots; ++probed, slot = next(map, slot)) {
        const uint32_t v = value_at(map, slot);
        if (v == 0)
            return found;
        if (key_at(map, slot) == key) {
            zr_array_append(values, &v);
            ++found;
        }
    }
    ZR_ASSERT_FAIL("Blocklet map hash table is full.");
    return found;
}

uint32_t vd_blocklet_map_remove(vd_blocklet_map_t *map, uint64_t key, uint32_t value) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    ZR_ASSERT(value != 0, "Cannot remove the \"empty slot\" value.");
    uint32_t slot = home(map, key);
    uint32_t probed = 0;
    for (; probed < map->slots; ++probed, slot = next(map, slot)) {
        const uint32_t v = value_at(map, slot);
        if (v == 0)
            return 0;
        if (v == value && key_at(map, slot) == key)
            break;
    }
    if (probed == map->slots)
        return 0;
    // Entries after the hole move back unless their home lies between the hole and them.
    uint32_t hole = slot;
    value_at(map, hole) = 0;
    key_at(map, hole) = 0;
    // A plain hole would end the walk for pairs beyond it. With 8 slots and the hole at 6, a pair
    // at 7 whose home is 7 stays, while one at 0 whose home is 6 moves to 6 and slot 0 becomes the
    // hole. The loop ends at the latest on coming round to the hole, whose value is 0.
    for (uint32_t b = next(map, hole); value_at(map, b) != 0; b = next(map, b)) {
        const uint32_t h = home(map, key_at(map, b));
        if (within(h, next(map, hole), b))
            continue;
        key_at(map, hole) = key_at(map, b);
        value_at(map, hole) = value_at(map, b);
        key_at(map, b) = 0;
        value_at(map, b) = 0;
        hole = b;
    }
    --map->count;
    return 1;
}

// The new size must still hold the current count, since the pairs go back in through
// vd_blocklet_map_put.
void vd_blocklet_map_resize(vd_blocklet_map_t *map, uint32_t entries) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    const uint32_t slots = vd_blocklet_map_slots_for(entries);
    if (slots == map->slots)
        return;
    zr_array_t *old = map->pairs;
    const uint32_t old_slots = map->slots;
    // A copy of the map that keeps the old array and slot count lets the slot accessors read the
    // old table while the map already points to the new one.
    vd_blocklet_map_t scratch = *map;
    map->pairs = zeroed(slots);
    map->slots = slots;
    map->count = 0;
    scratch.pairs = old;
    scratch.slots = old_slots;
    // The walk starts at slot 0, so values of one key that had wrapped past the end are put first,
    // and the key's probe order can change.
    for (uint32_t s = 0; s < old_slots; ++s)
        if (value_at(&scratch, s) != 0)
            vd_blocklet_map_put(map, key_at(&scratch, s), value_at(&scratch, s));
    zr_array_destroy(old);
}

uint32_t vd_blocklet_map_count(const vd_blocklet_map_t *map) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    return map->count;
}

uint64_t vd_blocklet_map_memory_size(const vd_blocklet_map_t *map) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    return zr_array_memory_size(map->pairs) + sizeof(vd_blocklet_map_t);
}

uint64_t vd_blocklet_map_predict_memory(uint32_t entries) {
    // Builds a real array just to measure it, so the answer counts whatever the array adds to its
    // elements, as vd_blocklet_map_memory_size does.
    zr_array_t *pairs = zr_array_create_with_count(
        sizeof(pair_t), elements_for(vd_blocklet_map_slots_for(entries)));
    const uint64_t bytes = zr_array_memory_size(pairs) + sizeof(vd_blocklet_map_t);
    zr_array_destroy(pairs);
    return bytes;
}

// Start with *position at 0 and leave the map unchanged between calls: a removal may shift a pair
// back to a slot already passed. At the end the key and value are 0, and further calls answer 0
// again.
uint32_t vd_blocklet_map_iterator_next(const vd_blocklet_map_t *map, uint32_t *position,
                                       uint64_t *key, uint32_t *value) {
    vd_blocklet_map_check(map, ZR_CHECK_GUARDS);
    *key = 0;
    *value = 0;
    ZR_ASSERT(*position <= map->slots, "Iterator advanced past end.");
    for (; *position < map->slots; ++*position) {
        if (value_at(map, *position) != 0) {
            *key = key_at(map, *position);
            *value = value_at(map, *position);
            ++*position;
            return 1;
        }
    }
    return 0;
}

uint32_t vd_blocklet_map_verify(const vd_blocklet_map_t *map) {
    vd_blocklet_map_check(map, ZR_CHECK_NORMAL);
    return 0;
}
