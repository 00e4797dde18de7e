// Numeric helpers: padding, rounding, cyclic ranges and primes; hexadecimal text of bytes; and
// the readable size (K, M, G, T, P) and time (s, m, h, d) texts that settings accept and print.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

uint32_t calcpad(uint32_t length, uint32_t block);
uint32_t misc_divide_round_up(uint32_t a, uint32_t b);
uint64_t misc_divide_round_up64(uint64_t a, uint64_t b);
uint32_t misc_round_down(uint32_t value, uint32_t multiple);
uint32_t misc_round_up(uint32_t value, uint32_t multiple);
uint64_t misc_round_down64(uint64_t value, uint64_t multiple);
uint64_t misc_round_up64(uint64_t value, uint64_t multiple);
// first <= last: first <= value <= last; otherwise the range wraps round the top.
bool misc_in_cyclic_range(uint32_t value, uint32_t first, uint32_t last);
bool misc_in_cyclic_range64(uint64_t value, uint64_t first, uint64_t last);
bool misc_is_power_of_two_multiple(uint64_t base, uint64_t limit, uint64_t value);
bool misc_is_prime(uint32_t n);
uint32_t misc_find_nearest_prime(uint32_t n);
double misc_log2(double x);

// 2n upper-case digits, no NUL.
void misc_bintohex(const void *bytes, uint32_t n, char *buffer, uint32_t size);
void misc_bintohex_rope(const void *bytes, uint32_t n, zr_rope_t *rope);
// NULL, or "Output buffer too small.", "Expecting an even number of hexadecimal digits.",
// "Value must consist only of hexadecimal digits." (tested in that order).
const char *misc_hextobin_buffer(const char *text, uint32_t n, void *buffer, uint32_t size);
const char *misc_hextobin(const char *text, uint32_t n, zr_rope_t *rope);

// NULL or a message; out is 0 on failure.
const char *misc_text_to_uint64_size(const char *text, uint64_t default_multiplier, uint64_t *out);
const char *misc_text_to_int64_size(const char *text, int64_t *out);
const char *misc_text_to_time(const char *text, int64_t *out);
void misc_split_time_suffix(zr_rope_t *rope, uint64_t *multiplier);
// Buffers of 30 bytes; a NULL buffer writes nothing.
char *misc_size_to_text(uint64_t bytes, char *buffer);
zr_rope_t *misc_size_to_rope(uint64_t bytes);
char *misc_int64_to_text(int64_t value, char *buffer);
char *misc_uint64_to_text(uint64_t value, char *buffer);
char *misc_time_to_text(int64_t seconds, char *buffer);
