// The Xerox secure hash function Snefru in its four combinations of passes (4 or 8) and output
// words (4 or 8), with a finishing step that always compresses one more data block.
#pragma once

#include "filters/signature/signature.h"

#include <cstdint>

struct sf_snefru_context_t {
    uint8_t passes;       // 4 or 8
    uint8_t output_words; // 4 or 8
    uint8_t input_words;  // 16 - output words: a data block is 4 x this many bytes
    uint8_t pending;
    uint8_t buffer[48];
    uint32_t bits_low; // wraps modulo 2^64 with bits_high
    uint32_t bits_high;
    uint32_t block[16]; // words 0 to OS - 1: the chaining value; the rest: the last data
};

extern const uint32_t sf_snefru_sboxes[16][256];

// The descriptor of id 16 to 19; any other id asserts "Invalid case %d." and answers NULL.
const sgf_implementation_t *sf_snefru_implementation(int32_t id);

void sf_snefru44_init(void *context);
void sf_snefru48_init(void *context);
void sf_snefru84_init(void *context);
void sf_snefru88_init(void *context);
void sf_snefru_update(void *context, const void *data, uint32_t length);
void sf_snefru_final(const void *context, uint8_t *digest); // 4 x output words bytes
void sf_snefru_transform(sf_snefru_context_t *context);
const char *sf_snefru44_answer(uint32_t test);
const char *sf_snefru48_answer(uint32_t test);
const char *sf_snefru84_answer(uint32_t test);
const char *sf_snefru88_answer(uint32_t test);
// The S-boxes' check value (59925) and the pad table's (0xFFFF); asserts on a mismatch.
void sf_snefru_self_test();

extern const sgf_implementation_t sf_snefru44_descriptor;
extern const sgf_implementation_t sf_snefru48_descriptor;
extern const sgf_implementation_t sf_snefru84_descriptor;
extern const sgf_implementation_t sf_snefru88_descriptor;
