// Defaults of the services the higher layers register with the library.
#include "utility/core/zr_hooks.h"

#include <atomic>
#include <cstdio>
#include <syslog.h>

namespace {

// The message is cut to 511 characters plus the terminator when it is longer, and the level then
// picks the syslog priority. Levels 4 and 5 match no branch and stay LOG_INFO, while 8 gives
// LOG_ERR just as 7 does.
void default_event_log(uint32_t level, const char *source, const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    int priority = LOG_INFO;
    if (level >= ZR_EVENT_LEVEL_ERROR)
        priority = LOG_ERR;
    else if (level == ZR_EVENT_LEVEL_WARNING)
        priority = LOG_WARNING;
    else if (level <= ZR_EVENT_LEVEL_DEBUG)
        priority = LOG_DEBUG;
    // The finished text is passed as an argument of "%s", not as the format, so a percent sign in
    // it is not expanded a second time.
    if (source != nullptr && source[0] != '\0')
        syslog(LOG_USER | priority, "%s: %s", source, text);
    else
        syslog(LOG_USER | priority, "%s", text);
}

const char *default_program_text(zr_program_text which) {
    switch (which) {
    case ZR_PROGRAM_PRODUCT_NAME:
    case ZR_PROGRAM_SHORT_NAME:
        return "Vollerand";
    default:
        return "";
    }
}

// Both pointers start at a default and their setters swap NULL for it, so callers can load and
// call them without a test.
std::atomic<zr_event_log_hook_t> event_log_hook{default_event_log};
std::atomic<zr_program_text_hook_t> program_text_hook{default_program_text};

} // namespace

void zr_hooks_set_event_log(zr_event_log_hook_t hook) {
    event_log_hook.store(hook != nullptr ? hook : default_event_log);
}

void zr_hooks_event_log_v(uint32_t level, const char *source, const char *format, va_list args) {
    event_log_hook.load()(level, source, format, args);
}

void zr_hooks_event_log(uint32_t level, const char *source, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_hooks_event_log_v(level, source, format, args);
    va_end(args);
}

void zr_hooks_set_program_text(zr_program_text_hook_t hook) {
    program_text_hook.store(hook != nullptr ? hook : default_program_text);
}

const char *zr_hooks_program_text(zr_program_text which) {
    const char *text = program_text_hook.load()(which);
    // A registered hook may answer NULL; the empty string stands in for it here.
    return text != nullptr ? text : "";
}
