// STS texts and the maps between the library's error families and STS numbers, the assertion
// report, server-name qualification and the plugin's tokenizer.
#pragma once

#include <cstdint>

#include "lib/stspiKorvane/host_interface.h"

// The text of an STS number; "Unknown Error" (with an ERROR line) for numbers outside the table.
const char *getStsErrStr(sts_t sts);

sts_t errnoToStsErr(int err);
int stsErrToErrno(sts_t sts);
sts_t reqErrToStsErr(int req_err);
sts_t transportErrtoStsErr(int code);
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
