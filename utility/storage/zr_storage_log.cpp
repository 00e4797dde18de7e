// Log lines of the storage structures.
#include "utility/storage/zr_storage_log.h"

#include <cstdarg>
#include <cstdio>

// Forwards printf-style lines to the log, either straight from the argument list or, with an error
// stack, formatted into a local buffer first.
void zr_storage_log(zr_log_t *log, uint32_t level, const char *format, ...) {
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    zr_log_vwrite(log, level, nullptr, nullptr, 0, format, args);
    va_end(args);
}

void zr_storage_log_error(zr_log_t *log, uint32_t level, zr_errstack_t *error, const char *format,
                          ...) {
    if (log == nullptr)
        return;
    // Longer text is cut to 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed through "%s" so that a percent sign in the finished text is not read as a conversion.
    zr_log_write_with_errstack(log, level, error, nullptr, nullptr, 0, "%s", text);
}
