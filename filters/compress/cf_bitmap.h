// Bitmap compression methods, under which a bitmap's single bits can still be tested and set:
// RLC (byte-aligned counts of the zero bits between set bits), Merrow (a Golomb-Rice coding of
// the same gaps with a parameter chosen from the bitmap's density) and Null (the bitmap as it
// is). Bit i of a bitmap is the bit of value 1 << (7 - i mod 8) in byte i / 8.
//
// The bit operations work on streams their callers made; a stream taken from outside is first
// checked with the method's check (a non-NULL answer names what is wrong).
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

// RLC: a count v as 1 byte (v <= 253), FE and 2 bytes, or FF and 4 bytes (big-endian).
uint32_t cf_rlc_put_count(uint32_t value, uint8_t out[5]);
// The count at data (n bytes left); its size, or 0 for a truncated or over-long form.
uint32_t cf_rlc_get_count(const uint8_t *data, uint32_t n, uint32_t *value);
bool cf_rlc_compress_bitmap(const uint8_t *bitmap, uint32_t n, uint8_t *destination,
                            uint32_t capacity, uint32_t *out_length);
struct cf_rlc_location_t {
    bool found;
    bool set;
    uint32_t position; // of the count in the rope
    uint32_t value;    // the count
    uint32_t rest;     // zero bits of the count before bit i
};
cf_rlc_location_t cf_rlc_locate(const zr_rope_t *rope, uint64_t i);
uint32_t cf_rlc_test_bit(const zr_rope_t *rope, uint64_t i);
// Sets bit i; answers its old value.
uint32_t cf_rlc_set_bit(zr_rope_t *rope, uint64_t i);
// NULL when the stream is the RLC form of a bitmap of bit_length bits.
const char *cf_rlc_check_bitmap(const uint8_t *data, uint32_t n, uint64_t bit_length);

// Merrow. The parameter, clamped to 0 to 31 (0 is always a valid code).
uint32_t cf_merrow_rice_parameter(uint64_t set_bits, uint64_t total_bits);
// Fails where Merrow does not pay: the bitmap too dense for the parameter, or a result not
// smaller than the bitmap; the caller then keeps the bitmap as it is.
bool cf_merrow_compress(const uint8_t *bitmap, uint32_t n, uint8_t *destination, uint32_t capacity,
                        uint32_t *out_length);
bool cf_merrow_decompress(const uint8_t *compressed, uint32_t m, uint8_t *bitmap, uint32_t n);
struct cf_merrow_location_t {
    bool set;
    uint64_t cursor; // stream bit where an edit for bit i begins
    uint64_t rest;   // what is left of i at the cursor
};
cf_merrow_location_t cf_merrow_locate(const zr_rope_t *rope, uint64_t i);
uint32_t cf_merrow_test_bit(const zr_rope_t *rope, uint64_t i);
// Sets bit i, in place where the parameter stays; answers its old value.
uint32_t cf_merrow_set_bit(zr_rope_t *rope, uint64_t i);
// Expands the bitmap, sets bit i and codes it again with the parameter of its new density.
void cf_merrow_rebuild(zr_rope_t *rope, uint64_t i);
const char *cf_merrow_name();
// NULL when the stream is a Merrow stream: its header, and codes that end exactly at its used
// bits with its set-bit count, inside its bitmap bits.
const char *cf_merrow_check(const uint8_t *data, uint32_t n);

// Null: the bitmap itself. cf_null_compress (cf_methods.h) is its compressor.
uint32_t cf_null_test_bit(const zr_rope_t *rope, uint64_t i);
uint32_t cf_null_set_bit(zr_rope_t *rope, uint64_t i);  // answers the old value
uint32_t cf_null_mark_bit(zr_rope_t *rope, uint64_t i); // answers 1
const char *cf_null_check(const uint8_t *data, uint32_t n, uint64_t bit_length);
