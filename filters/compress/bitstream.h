// A bit cursor over a byte buffer or a rope, most significant bit of each byte first. Over a
// rope, bits can be inserted at the cursor (the rope grows), so that a compressed bitmap can be
// edited in place.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

struct bitstream_t {
    zr_rope_t *rope;      // NULL for a plain buffer
    uint8_t *buffer;      // the buffer, or the rope's text when the stream was made
    uint32_t byte_length; // of the buffer
    uint64_t bit_length;  // of the stream
    uint8_t *current;     // the current byte
    uint32_t bit;         // within it, 0 = most significant
    uint64_t index;       // of the current byte
};

void bitstream_init_buffer(bitstream_t *s, void *data, uint32_t byte_length, uint64_t bit_length);
void bitstream_init_rope(bitstream_t *s, zr_rope_t *rope, uint64_t bit_length);

bool bitstream_at_end(const bitstream_t *s);
uint64_t bitstream_bits_left(const bitstream_t *s);
uint64_t bitstream_position(const bitstream_t *s);

// Reading or writing at the end of the stream asserts.
uint32_t bitstream_read_bit(bitstream_t *s);
void bitstream_write_bit(bitstream_t *s, uint32_t value);
// The k-th bit read becomes bit k mod 8 of out[k / 8]: the first bit read is the least
// significant. Writing is the inverse.
void bitstream_read_bits(bitstream_t *s, uint32_t count, void *out);
void bitstream_write_bits(bitstream_t *s, uint32_t count, const void *data);
// Zero bits up to and including the next 1 bit (or the end); answers the zeros.
uint64_t bitstream_count_zeros(bitstream_t *s);
// The 1 bits from the cursor to the end, all read.
uint64_t bitstream_count_ones(bitstream_t *s);

void bitstream_seek(bitstream_t *s, uint64_t position);
void bitstream_skip(bitstream_t *s, uint64_t n);
void bitstream_back(bitstream_t *s, uint64_t n);
// Rope streams only: n zero bits at the cursor, the bits after it moved along; the cursor stays
// on the first inserted bit.
void bitstream_insert_bits(bitstream_t *s, uint64_t n);
