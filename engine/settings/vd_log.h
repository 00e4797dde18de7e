// The engine's log line: a message to a log that may be absent (nothing is written then), with
// the place of the call.
#pragma once

#include "utility/core/zr_log.h"

#include <cstdarg>
#include <cstdint>

void vd_log_write(zr_log_t *log, uint32_t level, const char *file, const char *function,
                  int32_t line, const char *format, ...) ZR_PRINTF(6, 7);

#define VD_LOG(log, level, ...)                                                                    \
    vd_log_write((log), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
