// Random numbers: the Mersenne Twister MT19937 with its initialisation by array, in a guarded
// record, with ranges, truth values, bytes and 64-bit values. Not locked: one thread at a time.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZR_RANDOM_HEAD = 0x187404AA;
inline constexpr uint32_t ZR_RANDOM_TAIL = 0x69A9B7E6;
inline constexpr uint32_t ZR_RANDOM_HEAD_DEAD = 0xE78BFB55;
inline constexpr uint32_t ZR_RANDOM_TAIL_DEAD = 0x96564819;
inline constexpr uint32_t ZR_RANDOM_STATE_WORDS = 624;
// Index values: regenerate before the next output; never seeded.
inline constexpr uint32_t ZR_RANDOM_INDEX_REGENERATE = 624;
inline constexpr uint32_t ZR_RANDOM_INDEX_UNSEEDED = 625;

struct zr_random_t {
    uint32_t head_guard;
    uint32_t state[ZR_RANDOM_STATE_WORDS];
    uint32_t index;
    uint32_t tail_guard;
};

// Seeds by the array {b, a}.
zr_random_t *zr_random_create(uint32_t a, uint32_t b);
void zr_random_initialise(zr_random_t *generator, uint32_t a, uint32_t b);
void zr_random_finalise(zr_random_t *generator);
void zr_random_destroy(zr_random_t *generator);
// The two seedings of the generator.
void zr_random_seed(zr_random_t *generator, uint32_t seed);
void zr_random_seed_array(zr_random_t *generator, const uint32_t *key, uint32_t length);

uint32_t zr_random_next(zr_random_t *generator);
// 1 to n.
uint32_t zr_random_range(zr_random_t *generator, uint32_t n);
bool zr_random_bool(zr_random_t *generator);
// Each byte is the top 8 bits of one output.
void zr_random_bytes(zr_random_t *generator, void *buffer, uint32_t length);
// Whole outputs (little-endian) for the first length / 4 words, then one output's top byte for
// each remaining byte.
void zr_random_fill(zr_random_t *generator, void *buffer, uint32_t length);
uint64_t zr_random_u64(zr_random_t *generator);
