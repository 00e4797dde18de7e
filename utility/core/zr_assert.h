// The one assertion routine of the library and the engine: a bounded report of the message and
// the place of failure, handed to an installable handler (the default prints and aborts).
#pragma once

#include "utility/core/zr_check.h"

#include <cstdarg>
#include <cstdint>

// A report holds at most 16,383 characters and its NUL.
inline constexpr uint32_t ZR_ASSERT_REPORT_SIZE = 16384;
inline constexpr uint32_t ZR_ASSERT_MESSAGE_SIZE = 1024;

// Takes the report and answers the value the assertion routine passes back to its caller.
using zr_assert_handler_t = int (*)(const char *report);

int zr_assert_fail(const char *file, const char *function, int32_t line, const char *format, ...)
    ZR_PRINTF(4, 5);

// NULL installs the default handler again.
void zr_assert_set_handler(zr_assert_handler_t handler);
zr_assert_handler_t zr_assert_get_handler();

// Clears the calling thread's in-assertion flag, for a handler that returns to a caller that
// goes on after the failure.
void zr_assert_reset_recursion();

// Writes the report, "An assertion has failed! See the messages above." and "Aborting." to
// standard error and aborts.
[[noreturn]] int zr_assert_default_handler(const char *report);

// Filtering appends to a report buffer of ZR_ASSERT_REPORT_SIZE bytes: only printable ASCII
// and line feeds are kept, and a full report ends with the truncation note.
void zr_assert_append(char *report, const char *format, ...) ZR_PRINTF(2, 3);
void zr_assert_vappend(char *report, const char *format, va_list args);
void zr_assert_append_text(const char *text, char *report);

// The source file text is the file as the build saw it; the function text is empty.
#define ZR_ASSERT_FAIL(...) zr_assert_fail(__FILE__, "", __LINE__, __VA_ARGS__)
#define ZR_ASSERT(condition, ...)                                                                  \
    ((condition) ? (void)0 : (void)zr_assert_fail(__FILE__, "", __LINE__, __VA_ARGS__))
