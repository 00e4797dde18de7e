// Latches and counter sets.
#include "utility/storage/zr_latch.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

// Implements two guarded objects: a value held inside its owner's record, and a heap-allocated set
// whose counter array is a second allocation. A latch is initialised, set and read through one
// guard check, then finalised, which inverts both guards so that a later check fails. Adding to or
// reading a counter goes straight to that counter's lock and looks at no guard, so creation must
// come before such calls and destruction after them.
constexpr uint32_t COUNTER_SET_HEAD_DEAD = ~ZR_COUNTER_SET_HEAD;
constexpr uint32_t COUNTER_SET_TAIL_DEAD = ~ZR_COUNTER_SET_TAIL;

} // namespace

void zr_latch_check(const zr_latch_t *latch) {
    if (latch == nullptr)
        ZR_ASSERT_FAIL("NULL latch object.");
    else if (latch->head_guard != ZR_LATCH_HEAD)
        ZR_ASSERT_FAIL("Invalid latch leading magic.");
    else if (latch->tail_guard != ZR_LATCH_TAIL)
        ZR_ASSERT_FAIL("Invalid latch trailing magic.");
}

void zr_latch_initialise(zr_latch_t *latch, uint32_t initial) {
    if (latch == nullptr) {
        ZR_ASSERT_FAIL("NULL latch object.");
        return;
    }
    latch->head_guard = ZR_LATCH_HEAD;
    latch->initial = initial;
    latch->current = initial;
    latch->tail_guard = ZR_LATCH_TAIL;
}

void zr_latch_set(zr_latch_t *latch, uint32_t value) {
    zr_latch_check(latch);
    // With initial 0, setting 5 and then 0 leaves 5, while a further 7 replaces it.
    if (latch != nullptr && value != latch->initial)
        latch->current = value;
}

uint32_t zr_latch_get(const zr_latch_t *latch) {
    zr_latch_check(latch);
    return latch != nullptr ? latch->current : 0;
}

void zr_latch_finalise(zr_latch_t *latch) {
    zr_latch_check(latch);
    if (latch == nullptr)
        return;
    latch->head_guard = ZR_LATCH_HEAD_DEAD;
    latch->tail_guard = ZR_LATCH_TAIL_DEAD;
}

zr_counter_set_t *zr_counter_set_create() {
    auto *set = static_cast<zr_counter_set_t *>(zr_mem_alloc(sizeof(zr_counter_set_t)));
    set->head_guard = ZR_COUNTER_SET_HEAD;
    set->counters = static_cast<zr_locked_u64_t *>(
        zr_mem_alloc(ZR_COUNTER_SET_SIZE * static_cast<uint32_t>(sizeof(zr_locked_u64_t))));
    for (uint32_t i = 0; i < ZR_COUNTER_SET_SIZE; ++i)
        zr_locked_u64_initialise(&set->counters[i], 0);
    set->tail_guard = ZR_COUNTER_SET_TAIL;
    return set;
}

void zr_counter_set_add(zr_counter_set_t *set, uint32_t index, int64_t amount) {
    zr_locked_u64_add(&set->counters[index], amount);
}

int64_t zr_counter_set_get(zr_counter_set_t *set, uint32_t index) {
    // The stored total is unsigned; the cast turns 2^64 - 1 back into -1.
    return static_cast<int64_t>(zr_locked_u64_get(&set->counters[index]));
}

void zr_counter_set_destroy(zr_counter_set_t *set) {
    // Finalising needs the counters' memory, so it comes before the array is freed.
    for (uint32_t i = 0; i < ZR_COUNTER_SET_SIZE; ++i)
        zr_locked_u64_finalise(&set->counters[i]);
    zr_mem_free(set->counters);
    set->counters = nullptr;
    set->head_guard = COUNTER_SET_HEAD_DEAD;
    set->tail_guard = COUNTER_SET_TAIL_DEAD;
    zr_mem_free(set);
}
