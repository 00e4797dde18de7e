// Free lists: the stack, its bounds, balancing against the overflow list, and the serial form.
#include "utility/storage/zr_free_list.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/zr_storage_bytes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Wraps a message in the 501 error that validation and deserialising return. The text goes through
// "%s" so that a percent sign in it is not read as a format directive.
zr_errstack_t *corrupt(const char *text) {
    return zr_errstack_create(ZR_FREE_LIST_CORRUPT, "%s", text);
}

// Worked out in 64 bits because capacity may come straight from a stored region: UINT32_MAX gives
// 34359738384, which a 32-bit product would wrap to a small length that passes the size tests.
uint64_t serial_length(uint32_t capacity) {
    return ZR_FREE_LIST_HEADER_BYTES + uint64_t{8} * capacity;
}

} // namespace

// The smallest region accepted is 56 bytes, which gives 4 slots; anything shorter asserts and
// yields 0.
uint32_t zr_free_list_capacity_for(uint64_t region_length) {
    if (region_length < ZR_FREE_LIST_HEADER_BYTES + 32) {
        ZR_ASSERT_FAIL("Buffer too small.");
        return 0;
    }
    // The division drops a tail shorter than one entry: a region of 100 bytes leaves 76 after the
    // header, so 9 slots and 4 unused bytes.
    uint64_t capacity = (region_length - ZR_FREE_LIST_HEADER_BYTES) / 8;
    return capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
}

// NULL is tested first because the later tests read through the pointer. With ZR_CHECK_GUARDS the
// two count comparisons are skipped and just the guards are looked at.
void zr_free_list_check(const zr_free_list_t *list, uint32_t strength) {
    if (list == nullptr)
        ZR_ASSERT_FAIL("Free list is NULL.");
    else if (list->head_guard != ZR_FREE_LIST_HEAD)
        ZR_ASSERT_FAIL("Free list MAG1.");
    else if (list->tail_guard != ZR_FREE_LIST_TAIL)
        ZR_ASSERT_FAIL("Free list MAG2.");
    else if (strength != ZR_CHECK_GUARDS && list->count > list->capacity)
        ZR_ASSERT_FAIL("Active count to long.");
    else if (strength != ZR_CHECK_GUARDS && list->overflow_count > list->overflow_capacity)
        ZR_ASSERT_FAIL("Overflow active count to long.");
}

// Builds the struct from explicit counts, lowering a count that exceeds its capacity. The entry
// slots are not filled here, so a caller passing a nonzero count must write that many entries
// before the list is used, as deserialising does.
zr_free_list_t *zr_free_list_new(uint32_t count, uint32_t capacity, uint64_t minimum,
                                 uint64_t maximum, uint64_t overflow_index,
                                 uint32_t overflow_capacity, uint32_t overflow_count) {
    if (count > capacity) {
        ZR_ASSERT_FAIL("Inconsistent lengths.");
        count = capacity;
    }
    if (overflow_count > overflow_capacity) {
        ZR_ASSERT_FAIL("Inconsistent overflow lengths.");
        overflow_count = overflow_capacity;
    }
    auto *list = static_cast<zr_free_list_t *>(zr_mem_alloc(sizeof(zr_free_list_t)));
    list->head_guard = ZR_FREE_LIST_HEAD;
    list->minimum = minimum;
    list->maximum = maximum;
    // A capacity of 0 still gets one slot, so the allocation is never asked for zero bytes.
    list->entries = static_cast<uint64_t *>(
        zr_mem_alloc(static_cast<uint32_t>(uint64_t{8} * (capacity == 0 ? 1 : capacity))));
    list->capacity = capacity;
    list->count = count;
    list->overflow_index = overflow_index;
    list->overflow_capacity = overflow_capacity;
    list->overflow_count = overflow_count;
    list->tail_guard = ZR_FREE_LIST_TAIL;
    return list;
}

// Overflow index 0 means that there is no next list, and its capacity and count are then 0 as
// well.
zr_free_list_t *zr_free_list_create(uint32_t region_length, uint64_t minimum, uint64_t maximum) {
    return zr_free_list_create_overflow(region_length, minimum, maximum, 0, 0, 0);
}

zr_free_list_t *zr_free_list_create_overflow(uint32_t region_length, uint64_t minimum,
                                             uint64_t maximum, uint64_t overflow_index,
                                             uint32_t overflow_capacity, uint32_t overflow_count) {
    return zr_free_list_new(0, zr_free_list_capacity_for(region_length), minimum, maximum,
                            overflow_index, overflow_capacity, overflow_count);
}

void zr_free_list_destroy(zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    // The guards are overwritten while the struct is still owned; the dead values differ from the
    // ones the check accepts. The entries go before the struct, which holds the pointer to them.
    list->head_guard = ZR_FREE_LIST_HEAD_DEAD;
    list->tail_guard = ZR_FREE_LIST_TAIL_DEAD;
    zr_mem_free(list->entries);
    zr_mem_free(list);
}

uint32_t zr_free_list_get_capacity(const zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    return list->capacity;
}

uint32_t zr_free_list_get_count(const zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    return list->count;
}

uint64_t zr_free_list_get_min(const zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    return list->minimum;
}

uint64_t zr_free_list_get_max(const zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    return list->maximum;
}

uint64_t zr_free_list_get_overflow_index(const zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    return list->overflow_index;
}

bool zr_free_list_is_empty(const zr_free_list_t *list) {
    return zr_free_list_get_count(list) == 0;
}

// Reading capacity directly is fine here because get_count has already checked the list. A list of
// capacity 0 is both empty and full.
bool zr_free_list_is_full(const zr_free_list_t *list) {
    return zr_free_list_get_count(list) == list->capacity;
}

// A list that still points to a next one does not count as completely empty, even when the
// recorded overflow count is 0, since the next list's own block is still in use.
bool zr_free_list_is_completely_empty(const zr_free_list_t *list) {
    return zr_free_list_is_empty(list) && list->overflow_index == 0;
}

// Looks at the recorded capacity and count of the next list, not at lists further down the chain.
bool zr_free_list_is_completely_full(const zr_free_list_t *list) {
    return zr_free_list_is_full(list) &&
           (list->overflow_index == 0 || list->overflow_count == list->overflow_capacity);
}

// Both bounds are inclusive, and a refused index leaves the list unchanged. Duplicates are not
// looked for here; validate does that.
void zr_free_list_push(zr_free_list_t *list, uint64_t index) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    if (list->count >= list->capacity) {
        ZR_ASSERT_FAIL("Attempt to push overflowing free list.");
        return;
    }
    if (index > list->maximum) {
        ZR_ASSERT_FAIL("Attempt to add an index higher than allowed.");
        return;
    }
    if (index < list->minimum) {
        ZR_ASSERT_FAIL("Attempt to add an index lower than allowed.");
        return;
    }
    // Count is also the position of the first unused slot, so the entry is stored there before
    // count moves up.
    list->entries[list->count++] = index;
}

// A NULL index pointer leaves the list untouched, and an empty list hands back 0.
void zr_free_list_pop(zr_free_list_t *list, uint64_t *index) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    if (index == nullptr) {
        ZR_ASSERT_FAIL("NULL index pointer.");
        return;
    }
    if (list->count == 0) {
        ZR_ASSERT_FAIL("Attempt to pop underflowing free list.");
        *index = 0;
        return;
    }
    *index = list->entries[--list->count];
}

void zr_free_list_push_range(zr_free_list_t *list, uint64_t first, uint32_t n) {
    for (uint32_t i = n; i-- > 0;)
        zr_free_list_push(list, first + i);
}

// Both sizes are tested before the first pop, so a refused transfer moves nothing. The lists
// should share their bounds, because an index is already off the source when push tests it against
// the destination's limits.
void zr_free_list_transfer(uint32_t n, zr_free_list_t *destination, zr_free_list_t *source) {
    zr_free_list_check(destination, ZR_CHECK_NORMAL);
    zr_free_list_check(source, ZR_CHECK_NORMAL);
    if (n > source->count) {
        ZR_ASSERT_FAIL("Transfer too large for source.");
        return;
    }
    if (uint64_t{destination->count} + n > destination->capacity) {
        ZR_ASSERT_FAIL("Transfer too large for destination.");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t index = 0;
        zr_free_list_pop(source, &index);
        zr_free_list_push(destination, index);
    }
}

void zr_free_list_raise_max(zr_free_list_t *list, uint32_t n) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    list->maximum += n;
}

zr_errstack_t *zr_free_list_set_max(zr_free_list_t *list, uint64_t maximum) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    // Only a lower maximum can put existing values out of bounds, so raising it skips the scan. On
    // failure the old maximum stays in place.
    if (maximum < list->maximum) {
        if (list->overflow_index > maximum)
            return zr_errstack_create(ZR_FREE_LIST_BOUNDS,
                                      "Overflow buffer index larger than new free list max index.");
        for (uint32_t i = 0; i < list->count; ++i)
            if (list->entries[i] > maximum)
                return zr_errstack_create(ZR_FREE_LIST_BOUNDS,
                                          "Existing entry larger than new free list max index.");
    }
    list->maximum = maximum;
    return nullptr;
}

zr_errstack_t *zr_free_list_validate(const zr_free_list_t *list) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    if (list->overflow_index > list->maximum)
        return corrupt("Overflow buffer index larger than new free list max index.");
    // Index 0 is exempt from the minimum because it marks the end of the chain.
    if (list->overflow_index != 0 && list->overflow_index < list->minimum)
        return corrupt("Overflow buffer index smaller than new free list max index.");
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i] < list->minimum)
            return corrupt("Free list contains entry too low.");
        if (list->entries[i] > list->maximum)
            return corrupt("Free list contains entry too high.");
    }
    // A block listed twice would be handed out twice.
    std::vector<uint64_t> sorted(list->entries, list->entries + list->count);
    // Sorting brings equal values side by side for the neighbour test. It works on a copy because
    // the order of the entries is the order in which blocks are handed out.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return corrupt("Free list contains an entry twice.");
    return nullptr;
}

// Aims at a half-full list. The overflow list is either left with slack or filled or absorbed, and
// the list's record of it is brought up to date in each case.
void zr_free_list_balance(zr_free_list_t *list, zr_free_list_t *overflow, uint32_t *in_use) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    zr_free_list_check(overflow, ZR_CHECK_NORMAL);
    *in_use = 1;
    const uint32_t half = list->capacity / 2;
    // A quarter of the smaller capacity, the margin that decides between evening out and filling
    // or absorbing the overflow list.
    const uint32_t q = std::min(list->capacity / 4, overflow->capacity / 4);
    // With both capacities 100, q is 25. A list of 80 and an overflow of 10 move 30, giving 50 and
    // 40. With an overflow of 50, moving 30 would leave just 20 free, so all 50 free slots are
    // filled and the list drops to 30.
    if (list->count > half) {
        uint32_t excess = list->count - half, room = overflow->capacity - overflow->count;
        zr_free_list_transfer(excess <= room && room - excess >= q ? excess : room, overflow, list);
    } else {
        uint32_t deficit = half - list->count;
        // Absorbs when the overflow list cannot cover the deficit, or would keep fewer than q
        // entries while everything fits. With capacities of 100, a list of 20 and an overflow of
        // 40 would leave 10, so the list takes all 40 plus the block and ends at 61. An overflow
        // of 80 instead gives 30 and both end at 50.
        if (deficit > overflow->count ||
            (overflow->count - deficit < q &&
             uint64_t{overflow->count} + list->count < list->capacity)) {
            // Absorbed: the overflow list's block becomes free too, and the list points on to
            // the one after it.
            zr_free_list_transfer(overflow->count, list, overflow);
            // There is a slot left for this block: the combined count is below half in the first
            // case and below capacity in the second. It must be pushed before overflow_index is
            // replaced on the next line.
            zr_free_list_push(list, list->overflow_index);
            list->overflow_index = overflow->overflow_index;
            list->overflow_capacity = overflow->overflow_capacity;
            list->overflow_count = overflow->overflow_count;
            *in_use = 0;
            return;
        }
        zr_free_list_transfer(deficit, list, overflow);
    }
    list->overflow_count = overflow->count;
}

void zr_free_list_spill(zr_free_list_t *list, uint32_t region_length, zr_free_list_t **overflow) {
    if (overflow == nullptr) {
        ZR_ASSERT_FAIL("Attempt to create an overflow with a NULL handle.");
        return;
    }
    *overflow = nullptr;
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    // The extra 1 pays for the block popped below: with capacity 100 at least 52 entries are
    // needed, so 51 remain and balance still finds a surplus to move.
    if (list->count <= list->capacity / 2 + 1)
        return;
    uint64_t block = 0;
    zr_free_list_pop(list, &block);
    // The new list takes over the old chain fields, so it must be created before they are
    // overwritten with its own block and capacity.
    zr_free_list_t *next = zr_free_list_create_overflow(
        region_length, list->minimum, list->maximum, list->overflow_index, list->overflow_capacity,
        list->overflow_count);
    list->overflow_index = block;
    list->overflow_capacity = next->capacity;
    list->overflow_count = 0;
    uint32_t in_use = 1;
    // The list is still above half here, so balance takes the surplus branch, which leaves in_use
    // at 1, and then records the new overflow count. A full list of 100 spilling into another of
    // 100 pops one, moves 49 and keeps 50.
    zr_free_list_balance(list, next, &in_use);
    if (in_use == 0)
        ZR_ASSERT_FAIL("Unexpected failure to overflow.");
    *overflow = next;
}

// The region must have room for the full capacity, not just for the current count. Minimum and
// maximum are not stored, so the reader has to supply them again.
void zr_free_list_serialise(const zr_free_list_t *list, uint8_t *region, uint32_t region_length) {
    zr_free_list_check(list, ZR_CHECK_NORMAL);
    if (region_length < serial_length(list->capacity)) {
        ZR_ASSERT_FAIL("Block too small.");
        return;
    }
    zr_put_le32(region, list->capacity);
    zr_put_le32(region + 4, list->count);
    zr_put_le64(region + 8, list->overflow_index);
    zr_put_le32(region + 16, list->overflow_capacity);
    zr_put_le32(region + 20, list->overflow_count);
    uint8_t *at = region + ZR_FREE_LIST_HEADER_BYTES;
    for (uint32_t i = 0; i < list->count; ++i, at += 8)
        zr_put_le64(at, list->entries[i]);
    // Clears the unused slots and any tail. With capacity 4, count 2 and a 56-byte region, the
    // entries end at offset 40 and the last 16 bytes become zero.
    memset(at, 0, region_length - (at - region));
}

zr_errstack_t *zr_free_list_deserialise(zr_free_list_t **out, const uint8_t *region,
                                        uint32_t region_length, uint64_t minimum,
                                        uint64_t maximum) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Passed NULL handle.");
        return corrupt("Passed NULL handle.");
    }
    *out = nullptr;
    // The header must be present in full before its fields are read.
    if (region_length < ZR_FREE_LIST_HEADER_BYTES)
        return corrupt("Free list creation failed, length error.");
    const uint32_t capacity = zr_get_le32(region), count = zr_get_le32(region + 4);
    const uint64_t overflow_index = zr_get_le64(region + 8);
    const uint32_t overflow_capacity = zr_get_le32(region + 16);
    const uint32_t overflow_count = zr_get_le32(region + 20);
    if (overflow_index > maximum)
        return corrupt("Overflow index too big.");
    if (overflow_index != 0 && overflow_index < minimum)
        return corrupt("Overflow index too small.");
    // Tested before the list is created, so that nothing is allocated for a capacity the region
    // cannot hold and the loop below stays inside the region. The stored capacity may be smaller
    // than the region allows.
    if (serial_length(capacity) > region_length || count > capacity ||
        overflow_count > overflow_capacity)
        return corrupt("Free list creation failed, length error.");
    zr_free_list_t *list = zr_free_list_new(count, capacity, minimum, maximum, overflow_index,
                                            overflow_capacity, overflow_count);
    const uint8_t *at = region + ZR_FREE_LIST_HEADER_BYTES;
    // Loads the slots above count too, but validate looks only at the first count entries.
    for (uint32_t i = 0; i < capacity; ++i, at += 8)
        list->entries[i] = zr_get_le64(at);
    if (zr_errstack_t *error = zr_free_list_validate(list)) {
        zr_errstack_add(error, "Free list creation failed, values out of range.");
        zr_free_list_destroy(list);
        return error;
    }
    *out = list;
    return nullptr;
}
