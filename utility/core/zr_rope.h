// Ropes: growable, length-counted byte strings always followed by a NUL, reallocated exactly on
// every change of length. Bytes a rope gains without being given them are zero.
#pragma once

#include "utility/core/zr_check.h"

#include <cstdarg>
#include <cstdint>

// Declares a counted byte-string type and the calls that build, edit, compare and search it. The
// initialise calls take a zr_rope_t from the caller, while the create calls, duplicate and
// substring return a pointer to one. Content calls come in families that differ in how the input
// arrives: counted bytes, text without a count, another rope, or a printf format. Queries take the
// rope as const, yet zr_rope_text and zr_rope_end hand out a writable char pointer.
inline constexpr uint32_t ZR_ROPE_HEAD = 0xA2B59D1F;
inline constexpr uint32_t ZR_ROPE_TAIL = 0xBB8B1783;

// The guards sit at both ends, so a stray write running into the struct from either side can show
// up as a changed value. text and length must change together, since the terminator belongs at
// text[length].
struct zr_rope_t {
    uint32_t head_guard;
    char *text; // length + 1 bytes from zr_mem_alloc; text[length] is 0
    // Leaves out the terminating NUL: "abc" has length 3 and takes 4 bytes. Zero bytes may sit
    // inside the content, so strlen(text) can be smaller than this. A change of length reallocates
    // text, so pointers into the old bytes must be fetched again.
    uint32_t length;
    uint32_t tail_guard;
};

// Creation and end. The sized forms give n zero bytes.
char *zr_rope_initialise_size(zr_rope_t *rope, uint32_t n);
void zr_rope_initialise_bytes(zr_rope_t *rope, const void *bytes, uint32_t n);
// With no count passed, the text ends at its first NUL; content with zero bytes inside needs the
// bytes form.
void zr_rope_initialise(zr_rope_t *rope, const char *text);
zr_rope_t *zr_rope_create_size(uint32_t n);
zr_rope_t *zr_rope_create_bytes(const void *bytes, uint32_t n);
zr_rope_t *zr_rope_create(const char *text);
zr_rope_t *zr_rope_create_printf(const char *format, ...) ZR_PRINTF(1, 2);
zr_rope_t *zr_rope_duplicate(const zr_rope_t *rope);
zr_rope_t *zr_rope_substring(const zr_rope_t *rope, uint32_t start, uint32_t n);
void zr_rope_finalise(zr_rope_t *rope);
void zr_rope_destroy(zr_rope_t *rope);
void zr_rope_move(zr_rope_t *source, zr_rope_t *target);

// Content.
void zr_rope_set_bytes(zr_rope_t *rope, const void *bytes, uint32_t n);
void zr_rope_set(zr_rope_t *rope, const char *text);
void zr_rope_set_rope(zr_rope_t *rope, const zr_rope_t *other);
void zr_rope_printf(zr_rope_t *rope, const char *format, ...) ZR_PRINTF(2, 3);
// Once va_arg has been applied to args here, the caller's copy is indeterminate; a caller that
// needs the arguments again must take a va_copy first.
void zr_rope_vprintf(zr_rope_t *rope, const char *format, va_list args);
void zr_rope_write_at(zr_rope_t *rope, uint32_t offset, const void *bytes, uint32_t n);
void zr_rope_append_bytes(zr_rope_t *rope, const void *bytes, uint32_t n);
void zr_rope_append(zr_rope_t *rope, const char *text);
void zr_rope_append_rope(zr_rope_t *rope, const zr_rope_t *other);
void zr_rope_append_char(zr_rope_t *rope, char byte);
void zr_rope_append_printf(zr_rope_t *rope, const char *format, ...) ZR_PRINTF(2, 3);
void zr_rope_append_vprintf(zr_rope_t *rope, const char *format, va_list args);
int32_t zr_rope_vformat_at(zr_rope_t *rope, uint32_t offset, const char *format, va_list args);
void zr_rope_prepend_bytes(zr_rope_t *rope, const void *bytes, uint32_t n);
void zr_rope_prepend(zr_rope_t *rope, const char *text);
void zr_rope_prepend_rope(zr_rope_t *rope, const zr_rope_t *other);
void zr_rope_insert_gap(zr_rope_t *rope, uint32_t position, uint32_t n);
void zr_rope_delete(zr_rope_t *rope, uint32_t position, uint32_t n);
void zr_rope_remove_head(zr_rope_t *rope, uint32_t n);
void zr_rope_truncate(zr_rope_t *rope, uint32_t n);
void zr_rope_set_length(zr_rope_t *rope, uint32_t n);
void zr_rope_extend(zr_rope_t *rope, uint32_t n);
char *zr_rope_clear(zr_rope_t *rope);
void zr_rope_sync_length(zr_rope_t *rope);
void zr_rope_remove_char(zr_rope_t *rope, char byte);
int zr_rope_replace_first(zr_rope_t *rope, const char *find, const char *replacement);

// Queries.
char *zr_rope_text(const zr_rope_t *rope);
char *zr_rope_end(const zr_rope_t *rope);
uint32_t zr_rope_length(const zr_rope_t *rope);
bool zr_rope_is_empty(const zr_rope_t *rope);
char zr_rope_char_at(const zr_rope_t *rope, uint32_t index);
bool zr_rope_equal(const zr_rope_t *a, const zr_rope_t *b, int ignore_case);
bool zr_rope_equal_text(const zr_rope_t *rope, const char *text);
int zr_rope_find(const zr_rope_t *rope, const char *text);
bool zr_rope_contains_nul(const zr_rope_t *rope);
int32_t zr_rope_find_char(const zr_rope_t *rope, char byte);
int32_t zr_rope_find_char_from(const zr_rope_t *rope, uint32_t position, char byte);
int32_t zr_rope_find_last_char(const zr_rope_t *rope, char byte);
// The object-table dump line: three blanks, the printable bytes of the first 65, quoted.
void zr_rope_ot_dump(const void *rope, char *report);
