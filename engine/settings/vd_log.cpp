// The engine's log line.
#include "engine/settings/vd_log.h"

// Packs the variable arguments into a va_list for zr_log_vwrite; a null log returns first, before
// va_start.
void vd_log_write(zr_log_t *log, uint32_t level, const char *file, const char *function,
                  int32_t line, const char *format, ...) {
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    zr_log_vwrite(log, level, file, function, line, format, args);
    va_end(args);
}
