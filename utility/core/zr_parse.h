// Field parsers of the record reader over an input stream: blanks and comments, keywords,
// decimal and hexadecimal numbers, name and value lines, and once-only fields of the kinds
// Yes/No, number, number or "Unlimited", IP address text and network address. Each answers NULL
// or a new error stack without code; "quiet" leaves out the " on line %u" of the messages.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

// Case rules of hexadecimal digits.
inline constexpr uint32_t ZR_HEX_UPPER = 23;
inline constexpr uint32_t ZR_HEX_LOWER = 45;
inline constexpr uint32_t ZR_HEX_MIXED = 109;

inline constexpr uint32_t ZR_PARSE_SUFFIX_SIZE = 32;

// Skips blanks, newlines and "#" comments: the next significant character, or 1 at the end.
int zr_parse_skip_blanks(zr_i_stream_t *stream);
// Skips blanks and newlines only.
void zr_parse_skip_white(zr_i_stream_t *stream);
// Skips blanks on the line, never a newline.
void zr_parse_skip_spaces(zr_i_stream_t *stream);
// Appends the rest of the line, its newline left in the stream, without the blanks and tabs that
// end it.
void zr_parse_rest_of_line(zr_i_stream_t *stream, zr_rope_t *value);
zr_errstack_t *zr_parse_expect(zr_i_stream_t *stream, const char *keyword, int quiet);
zr_errstack_t *zr_parse_skip_and_expect(zr_i_stream_t *stream, const char *keyword, int quiet);
// digits: at most (and exactly) that many when not 0.
zr_errstack_t *zr_parse_decimal(zr_i_stream_t *stream, uint32_t digits, int quiet, uint32_t *out);
zr_errstack_t *zr_parse_hexadecimal(zr_i_stream_t *stream, uint32_t digits, uint32_t rule,
                                    int quiet, uint32_t *out);
zr_errstack_t *zr_parse_name_and_value(zr_i_stream_t *stream, int add_line, zr_rope_t *name,
                                       zr_rope_t *value);

// A once-only field's slot is NULL until the field appears in the current record; then it
// holds a copy of the value (the caller destroys it).
zr_errstack_t *zr_parse_field_once(zr_i_stream_t *stream, int quiet, zr_rope_t **slot,
                                   const zr_rope_t *value);
zr_errstack_t *zr_parse_field_yes_no(zr_i_stream_t *stream, int quiet, zr_rope_t **slot,
                                     uint32_t *out, const zr_rope_t *value);
// add_line: add "Parsing error on line %u." to a failure (and give the line in the once-only
// message).
zr_errstack_t *zr_parse_field_number(zr_i_stream_t *stream, int add_line, zr_rope_t **slot,
                                     uint32_t *out, const zr_rope_t *value);
zr_errstack_t *zr_parse_field_number_or_unlimited(zr_i_stream_t *stream, int add_line,
                                                  zr_rope_t **slot, uint32_t *out,
                                                  const zr_rope_t *value);
zr_errstack_t *zr_parse_field_ip_address(zr_i_stream_t *stream, int quiet, zr_rope_t **slot,
                                         const zr_rope_t *value);
zr_errstack_t *zr_parse_field_net_address(zr_i_stream_t *stream, int add_line, zr_rope_t **slot,
                                          const zr_rope_t *value);

// "" when quiet, else " on line %u" with the stream's current line.
char *zr_parse_line_suffix(char buffer[ZR_PARSE_SUFFIX_SIZE], const zr_i_stream_t *stream,
                           int quiet);
