// MT19937: seeding by one word and by an array, regeneration of the 624-word state and
// tempering, as the generator's authors define them.
#include "utility/core/zr_random.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Produces a reproducible stream of 32-bit outputs from a seeded state and derives ranges, truth
// values, bytes and 64-bit values from it. Seeding only fills the state and marks it as used up;
// the next call of zr_random_next regenerates all words at once and then hands them out one by
// one, tempered. The other output functions draw through zr_random_next, so how many outputs each
// one consumes is part of the sequence a seed yields.
constexpr uint32_t N = ZR_RANDOM_STATE_WORDS;
constexpr uint32_t M = 397;
constexpr uint32_t MATRIX_A = 0x9908B0DFu;
constexpr uint32_t UPPER_MASK = 0x80000000u;
constexpr uint32_t LOWER_MASK = 0x7FFFFFFFu;

// Works in place: from k = 227 on, the far word wraps round to mt[0] and onwards, which this pass
// has already renewed. The order of the loops therefore matters to the output.
void regenerate(zr_random_t *g) {
    uint32_t *mt = g->state;
    auto twist = [](uint32_t upper, uint32_t lower, uint32_t far) {
        uint32_t y = (upper & UPPER_MASK) | (lower & LOWER_MASK);
        return far ^ (y >> 1) ^ ((y & 1u) != 0 ? MATRIX_A : 0u);
    };
    uint32_t k = 0;
    for (; k < N - M; ++k)
        mt[k] = twist(mt[k], mt[k + 1], mt[k + M]);
    for (; k < N - 1; ++k)
        mt[k] = twist(mt[k], mt[k + 1], mt[k + M - N]);
    mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
    g->index = 0;
}

void store_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

void zr_random_seed(zr_random_t *g, uint32_t seed) {
    g->state[0] = seed;
    for (uint32_t i = 1; i < N; ++i)
        g->state[i] = 1812433253u * (g->state[i - 1] ^ (g->state[i - 1] >> 30)) + i;
    g->index = ZR_RANDOM_INDEX_REGENERATE;
}

// The key needs at least one word, since key[0] is read in the first round. The first loop runs
// for the longer of state and key, so a short key is repeated and a long one is used in full.
void zr_random_seed_array(zr_random_t *g, const uint32_t *key, uint32_t length) {
    zr_random_seed(g, 19650218u);
    uint32_t *mt = g->state;
    uint32_t i = 1;
    uint32_t j = 0;
    for (uint32_t k = N > length ? N : length; k != 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + j;
        // Slot 0 takes the last word before the index restarts at 1, because the next round reads
        // mt[i - 1].
        if (++i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (++j >= length)
            j = 0;
    }
    for (uint32_t k = N - 1; k != 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - i;
        if (++i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000u; // a non-zero initial state is assured
    g->index = ZR_RANDOM_INDEX_REGENERATE;
}

void zr_random_initialise(zr_random_t *g, uint32_t a, uint32_t b) {
    if (g == nullptr) {
        ZR_ASSERT_FAIL("NULL random object!");
        return;
    }
    g->head_guard = ZR_RANDOM_HEAD;
    g->tail_guard = ZR_RANDOM_TAIL;
    memset(g->state, 0, sizeof g->state);
    g->index = ZR_RANDOM_INDEX_UNSEEDED;
    // The order b, a is part of the seeding: swapping the two gives a different stream.
    const uint32_t key[2] = {b, a};
    zr_random_seed_array(g, key, 2);
}

zr_random_t *zr_random_create(uint32_t a, uint32_t b) {
    auto *g = static_cast<zr_random_t *>(zr_mem_alloc(sizeof(zr_random_t)));
    zr_random_initialise(g, a, b);
    return g;
}

// For a generator in storage the caller owns; zr_random_destroy also frees the record and so suits
// only those from zr_random_create.
void zr_random_finalise(zr_random_t *g) {
    g->index = 0;
    memset(g->state, 0, sizeof g->state);
    g->head_guard = ZR_RANDOM_HEAD_DEAD;
    g->tail_guard = ZR_RANDOM_TAIL_DEAD;
}

void zr_random_destroy(zr_random_t *g) {
    zr_random_finalise(g);
    zr_mem_free(g);
}

uint32_t zr_random_next(zr_random_t *g) {
    if (g->index >= ZR_RANDOM_INDEX_REGENERATE) {
        // A generator never seeded gets the default seed first, so it still yields a defined
        // stream.
        if (g->index == ZR_RANDOM_INDEX_UNSEEDED)
            zr_random_seed(g, 5489u);
        regenerate(g);
    }
    uint32_t y = g->state[g->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// For n = 6 the output 0x80000000 gives 3 + 1 = 4, and the largest output gives 5 + 1 = 6.
uint32_t zr_random_range(zr_random_t *g, uint32_t n) {
    if (n == 0) {
        ZR_ASSERT_FAIL("Argument is zero!");
        return 1;
    }
    // The output taken as a fraction of 2^32, times n, truncated: exact in 64 bits.
    return static_cast<uint32_t>((uint64_t{zr_random_next(g)} * n) >> 32) + 1;
}

// True when the top bit of the output is clear.
bool zr_random_bool(zr_random_t *g) {
    return zr_random_next(g) < 0x80000000u;
}

void zr_random_bytes(zr_random_t *g, void *buffer, uint32_t length) {
    auto *p = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i < length; ++i)
        p[i] = static_cast<uint8_t>(zr_random_next(g) >> 24);
}

// Ten bytes take four outputs here, two for the words and two for the last bytes, where
// zr_random_bytes would take ten; the two are not interchangeable for a given seed.
void zr_random_fill(zr_random_t *g, void *buffer, uint32_t length) {
    auto *p = static_cast<uint8_t *>(buffer);
    uint32_t words = length / 4;
    for (uint32_t i = 0; i < words; ++i)
        store_le32(p + 4 * i, zr_random_next(g));
    zr_random_bytes(g, p + 4 * words, length - 4 * words);
}

uint64_t zr_random_u64(zr_random_t *g) {
    uint8_t bytes[8];
    zr_random_bytes(g, bytes, sizeof bytes);
    uint64_t value = 0;
    // The first byte drawn ends up lowest, whatever the byte order of the machine.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}
