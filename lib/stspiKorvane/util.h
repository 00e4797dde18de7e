// STS texts (and, through sts_map.h, the maps of the error families), the appliance's status
// words as STS numbers, the assertion
// report, server-name qualification, the plugin's tokenizer, and the small text helpers the
// bodies share.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/stspiKorvane/host_interface.h"
#include "lib/stspiKorvane/sts_map.h"

// The text of an STS number; "Unknown Error" (with an ERROR line) for numbers outside the table.
const char *getStsErrStr(sts_t sts);

// An appliance status word (tested for 0 by the caller first) as an STS number. Words that would
// lie outside the host's range 2060001-2060060 are reported as 2060022 with an ERROR line.
sts_t ostServerErrortoStsErr(int32_t status);

// Logs the assertion and aborts the process.
[[noreturn]] void pgn_assert_report(const char *file, const char *function, int line,
                                    const char *format, ...) __attribute__((format(printf, 4, 5)));

// Replaces the text of a 512-byte buffer by "Korvane:<old text>" (cut to 511 characters).
void pgn_qualify_server_name(char *name /* char[512] */);

// Takes the next token of the writable text at *cursor up to the first delimiter (which is
// overwritten with NUL); leading delimiters are not skipped. A NULL *cursor answers NULL; the
// last token sets *cursor to NULL.
char *pgn_strtok(const char *delimiters, char **cursor);

// Copies a text into a field of width bytes: at most width - 1 characters, then a NUL. At most
// src_width bytes of the source are read, so a text of the host's that does not end within its
// array is never read past it; a null source reads as empty.
void pgn_text_copy(char *dst, size_t width, const char *src, size_t src_width);
// From a NUL-terminated text of any length (null reads as empty).
inline void pgn_copy_text(char *dst, size_t width, const char *src) {
    pgn_text_copy(dst, width, src, src ? std::strlen(src) : 0);
}
// Between two fields of the same width, the source read no further than its array.
template <size_t N> char *pgn_copy_field(char (&dst)[N], const char (&src)[N]) {
    pgn_text_copy(dst, N, src, N);
    return dst;
}
// The text of a fixed-size field, bounded by it.
template <size_t N> std::string pgn_field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The ERROR line and answer of a body called before stspi_init.
sts_t pgn_not_initialized(const char *body, const stspi_host_context_t *ctx);
