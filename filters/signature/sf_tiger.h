// The Tiger hash (the first definition: pad byte 0x01) as tiger192, and tiger160, its first 20
// bytes.
#pragma once

#include "filters/signature/signature.h"

#include <cstdint>

struct sf_tiger_context_t {
    uint64_t a, b, c;
    uint8_t block[64];
    uint8_t pending;     // 0 to 63 between calls
    uint32_t byte_count; // bytes compressed in whole blocks; wraps modulo 2^32
};

extern const uint64_t sf_tiger_sboxes[4][256];

const sgf_implementation_t *sf_tiger192_implementation();
const sgf_implementation_t *sf_tiger160_implementation();

void sf_tiger_init(void *context);
void sf_tiger_update(void *context, const void *data, uint32_t length);
void sf_tiger_final(const void *context, uint8_t *digest);     // 24 bytes
void sf_tiger_160_final(const void *context, uint8_t *digest); // 20 bytes
void sf_tiger_compress(sf_tiger_context_t *context, const uint8_t *block);
const char *sf_tiger_answer(uint32_t test);
const char *sf_tiger_160_answer(uint32_t test);

extern const sgf_implementation_t sf_tiger192_descriptor;
extern const sgf_implementation_t sf_tiger160_descriptor;
