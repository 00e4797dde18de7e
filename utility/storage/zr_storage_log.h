// Log lines of the storage structures, which take their caller's log and write nothing when it
// is NULL.
#pragma once

#include "utility/core/zr_check.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

void zr_storage_log(zr_log_t *log, uint32_t level, const char *format, ...) ZR_PRINTF(3, 4);
// The line followed by the error stack's text.
void zr_storage_log_error(zr_log_t *log, uint32_t level, zr_errstack_t *error, const char *format,
                          ...) ZR_PRINTF(4, 5);
