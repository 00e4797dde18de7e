// Locale-free character classes and conversions, and two-byte Unicode texts (UTF-16
// little-endian, ASCII only on the way back).
#pragma once

#include "utility/core/zr_block.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

// Hexadecimal case rules.
inline constexpr uint32_t ZR_HEX_UPPER = 23; // 0-9, A-F
inline constexpr uint32_t ZR_HEX_LOWER = 45; // 0-9, a-f
inline constexpr uint32_t ZR_HEX_MIXED = 109;

bool zr_char_is_digit(char c);
bool zr_char_is_letter(char c);
bool zr_char_is_upper(char c);
bool zr_char_is_printable(char c);
bool zr_char_is_blank(char c);
char zr_char_to_upper(char c);
char zr_char_to_lower(char c);
int zr_char_digit_value(char c);
bool zr_char_is_hex_digit(char c, uint32_t rule);
char zr_char_hex_digit(uint32_t value, bool upper);
// 0-15; any other byte asserts "Bad argument." and answers 100.
uint32_t zr_char_hex_value(char c);

// Append to an empty rope.
void zr_unicode_from_ascii(const char *text, uint32_t length, zr_rope_t *out);
// Asserts for an odd length or a unit above 0xFF and then leaves the rope empty; callers with
// text from outside test it first with zr_unicode_is_ascii.
void zr_unicode_to_ascii(const zr_block_t *block, uint32_t length, zr_rope_t *out);
bool zr_unicode_is_ascii(const void *bytes, uint32_t length);
void zr_unicode_rope_to_ascii(zr_rope_t *rope);
void zr_unicode_rope_from_ascii(zr_rope_t *rope);
