// Viridiz (method 9): an order-2 byte predictor. Each input byte costs one flag bit, set when the
// prediction for its context (the previous byte and 7 bits of the one before) missed, and a
// missed byte follows among the literals after all the flag bytes.
#pragma once

#include <cstdint>

struct zr_viridiz_t {
    uint16_t context;
    uint8_t bit;
    uint8_t *flag;      // the current flag byte
    uint8_t *literal;   // the next literal
    uint64_t remaining; // bytes still to process
    uint8_t *start;
    uint8_t *end;
    uint8_t table[32768]; // the prediction of each context
};

// The buffer holds the flags of count bytes, then the literals, up to buffer + length.
void zr_viridiz_init(zr_viridiz_t *state, uint8_t *buffer, uint64_t length, uint64_t count);
// 0 when a literal would be written at or past the end, else 1.
int zr_viridiz_compress(zr_viridiz_t *state, const uint8_t *source, uint64_t length);
// 0 when a literal would be read at or past the end, else 1.
int zr_viridiz_decompress(zr_viridiz_t *state, uint8_t *destination, uint64_t length);
int64_t zr_viridiz_output_length(const zr_viridiz_t *state);

bool cf_viridiz_compress(const uint8_t *source, uint32_t n, uint8_t *destination, uint32_t capacity,
                         uint32_t *body_length);
// Succeeds only when the body holds the flags of d bytes and exactly their literals.
bool cf_viridiz_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d);
