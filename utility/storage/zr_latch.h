// The latch: a value that, once moved off its initial value, never returns to it (an iterator
// remembers with one that a call met an unavailable part). And the counter set: 16 signed 64-bit
// counters, each under its own lock, to which several threads add their I/O counts.
#pragma once

#include "utility/core/zr_locked.h"

#include <cstdint>

inline constexpr uint32_t ZR_LATCH_HEAD = 0x5FF9816C;
inline constexpr uint32_t ZR_LATCH_TAIL = 0xA3B8A03D;
inline constexpr uint32_t ZR_LATCH_HEAD_DEAD = 0xA0067E93;
inline constexpr uint32_t ZR_LATCH_TAIL_DEAD = 0x5C475FC2;

inline constexpr uint32_t ZR_COUNTER_SET_HEAD = 0x4F226DAC;
inline constexpr uint32_t ZR_COUNTER_SET_TAIL = 0xF0430384;
inline constexpr uint32_t ZR_COUNTER_SET_SIZE = 16;

// Kept inside its owner's record; a plain value, not a lock: its owner serialises its use.
struct zr_latch_t {
    uint32_t head_guard;
    uint32_t initial;
    uint32_t current;
    uint32_t tail_guard;
};

void zr_latch_check(const zr_latch_t *latch);
void zr_latch_initialise(zr_latch_t *latch, uint32_t initial);
// Setting the initial value does nothing; any other value becomes the current one.
void zr_latch_set(zr_latch_t *latch, uint32_t value);
uint32_t zr_latch_get(const zr_latch_t *latch);
void zr_latch_finalise(zr_latch_t *latch);

struct zr_counter_set_t {
    uint32_t head_guard;
    zr_locked_u64_t *counters; // ZR_COUNTER_SET_SIZE of them, allocated together
    uint32_t tail_guard;
};

// The callers' indexes (0 to 15) and pointers are trusted: the set is on the I/O path.
zr_counter_set_t *zr_counter_set_create();
void zr_counter_set_add(zr_counter_set_t *set, uint32_t index, int64_t amount);
int64_t zr_counter_set_get(zr_counter_set_t *set, uint32_t index);
void zr_counter_set_destroy(zr_counter_set_t *set);
