// Services the lowest layer needs from layers built above it: the system event log and the
// program's names. Each has a default here; the higher layer registers its own at start.
#pragma once

#include "utility/core/zr_check.h"

#include <cstdarg>
#include <cstdint>

// Log levels as the library's logs number them (Debug 3, Warning 6, Error 7, Severe 8).
inline constexpr uint32_t ZR_EVENT_LEVEL_DEBUG = 3;
inline constexpr uint32_t ZR_EVENT_LEVEL_INFORMATION = 4;
inline constexpr uint32_t ZR_EVENT_LEVEL_WARNING = 6;
inline constexpr uint32_t ZR_EVENT_LEVEL_ERROR = 7;
inline constexpr uint32_t ZR_EVENT_LEVEL_SEVERE = 8;

// Writes one message to the system event log under an event source name (NULL: none).
// The default formats into 512 bytes and hands the text to syslog.
using zr_event_log_hook_t = void (*)(uint32_t level, const char *source, const char *format,
                                     va_list args);

// NULL restores the default.
void zr_hooks_set_event_log(zr_event_log_hook_t hook);
void zr_hooks_event_log(uint32_t level, const char *source, const char *format, ...)
    ZR_PRINTF(3, 4);
void zr_hooks_event_log_v(uint32_t level, const char *source, const char *format, va_list args);

// The texts of the process-wide program parameters the library reads, looked up each time a
// message is written.
enum zr_program_text {
    ZR_PROGRAM_PRODUCT_NAME,      // event source of the high-water and pool-size warnings
    ZR_PROGRAM_SHORT_NAME,        // event source of leak dumps and reclaim warnings
    ZR_PROGRAM_SERVER_WORD,       // the program's word for a server
    ZR_PROGRAM_NAME,              // first part of quarantine directory names
    ZR_PROGRAM_VERSION_SEPARATOR, // one character, or empty before the parameters are applied
};

// Answers the text, never NULL. The default answers "Vollerand" for both names and empty
// texts for the rest, as the parameters stand before they are applied.
using zr_program_text_hook_t = const char *(*)(zr_program_text which);

// NULL restores the default.
void zr_hooks_set_program_text(zr_program_text_hook_t hook);
const char *zr_hooks_program_text(zr_program_text which);
