// The RSA Data Security message digests MD2 (RFC 1319) and MD4 (RFC 1320) as signature
// functions.
#pragma once

#include "filters/signature/signature.h"

#include <cstdint>

struct sf_md2_context_t {
    uint8_t pending; // 0 to 15 between calls
    uint8_t block[16];
    uint8_t state[16];
    uint8_t checksum[16];
};

struct sf_md4_context_t {
    uint8_t pending; // 0 to 63 between calls
    uint8_t block[64];
    uint32_t bits_low; // wraps modulo 2^64 with bits_high
    uint32_t bits_high;
    uint32_t abcd[4];
};

// The substitution table of MD2, a permutation of 0 to 255 from the digits of pi.
extern const uint8_t pi_perm[256];

const sgf_implementation_t *sf_md2_implementation();
const sgf_implementation_t *sf_md4_implementation();

void sf_md2_init(void *context);
void sf_md2_update(void *context, const void *data, uint32_t length);
void sf_md2_final(const void *context, uint8_t *digest);
void sf_md2_transform(sf_md2_context_t *context);
const char *sf_md2_answer(uint32_t test);
// Checks the pad strings and pi_perm's check value (56100); asserts on a mismatch.
void sf_md2_self_test();

void sf_md4_init(void *context);
void sf_md4_update(void *context, const void *data, uint32_t length);
void sf_md4_final(const void *context, uint8_t *digest);
void sf_md4_transform(const uint8_t *block, uint32_t abcd[4]);
const char *sf_md4_answer(uint32_t test);

extern const sgf_implementation_t sf_md2_descriptor;
extern const sgf_implementation_t sf_md4_descriptor;
