// Routines for NUL-terminated texts: comparisons under an explicit case word, tests, searches,
// in-place edits, splitting, and the strict decimal conversions whose failures come back as
// fixed message texts for the caller's error stack.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_CASE_SENSITIVE = 0x727E2EDC;
inline constexpr uint32_t ZR_CASE_INSENSITIVE = 0x7A79488A;

// The texts a conversion answers instead of NULL.
extern const char zr_string_empty_decimal[];     // "Empty decimal constant."
extern const char zr_string_bad_decimal[];       // "Bad decimal constant."
extern const char zr_string_decimal_too_large[]; // "Decimal constant is too large."

inline constexpr uint32_t ZR_STRING_NUMBER_BUFFER = 30;

bool zr_string_equal(const char *a, const char *b, uint32_t case_word);
int zr_string_compare(const char *a, const char *b, uint32_t case_word);
bool zr_string_is_prefix(const char *prefix, const char *text, uint32_t case_word);
bool zr_string_is_suffix(const char *suffix, const char *text, uint32_t case_word);
bool zr_string_list_contains(const zr_rope_t *list, const char *name, uint32_t case_word);
bool zr_string_consists_of(const char *text, const char *set);
bool zr_string_contains_char(const char *text, char c);
bool zr_string_is_printable(const char *text);
uint32_t zr_string_length(const char *text);

const char *zr_string_find_char(const char *text, char c);
const char *zr_string_find_text(const char *text, const char *find);
uint32_t zr_string_count_char(const char *text, char c);
uint32_t zr_string_skip_space(const char *text);
uint32_t zr_string_find_char_or_space(const char *text, char c);

void zr_string_to_upper(char *text);
void zr_string_to_lower(char *text);
char *zr_string_replace_char(char *text, char from, char to);
void zr_string_remove_char(char *text, char c);
char *zr_string_fold_newlines(char *text, char c);
void zr_string_strip_leading_blanks(char *text);
void zr_string_strip_trailing_blanks(char *text);

// Pointers to new copies of the non-empty pieces; the caller frees each with zr_mem_free and
// the array with zr_array_destroy.
zr_array_t *zr_string_split(const char *text, char separator);

// NULL on success (out written), else one of the three message texts (out untouched).
const char *zr_string_to_uint32_range(const char *text, uint32_t offset, uint32_t count,
                                      uint32_t *out);
const char *zr_string_to_uint32(const char *text, uint32_t *out);
const char *zr_string_to_uint16(const char *text, uint16_t *out);
const char *zr_string_to_uint64(const char *text, uint64_t *out);
const char *zr_string_to_int64(const char *text, int64_t *out);
bool zr_string_extract_uint32(const char *text, uint32_t *out);
// Into a buffer of ZR_STRING_NUMBER_BUFFER bytes; a NULL buffer writes nothing and gives NULL.
char *zr_string_from_uint32(uint32_t value, char *buffer);
char *zr_string_from_int64(int64_t value, char *buffer);
char *zr_string_from_uint64(uint64_t value, char *buffer);
