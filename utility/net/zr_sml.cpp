// The SML instance's log rule.
#include "utility/net/zr_sml.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"

#include <cstdarg>

// Prepares, checks and logs for an SML instance. zr_sml_init runs first, as it writes the guard
// words that zr_sml_check tests.
void zr_sml_init(zr_sml_t *sml) {
    *sml = zr_sml_t{};
    sml->head_guard = ZR_SML_HEAD;
    sml->tail_guard = ZR_SML_TAIL;
    sml->port = ZR_SML_DEFAULT_PORT;
    sml->writer_poke = -1;
    sml->control_poke = -1;
}

void zr_sml_check(const zr_sml_t *sml) {
    if (sml == nullptr) {
        ZR_ASSERT_FAIL("SML is NULL.");
        return;
    }
    ZR_ASSERT(sml->head_guard == ZR_SML_HEAD, "SML Magic 1.");
    ZR_ASSERT(sml->tail_guard == ZR_SML_TAIL, "SML Magic 2.");
}

void zr_sml_log(const zr_sml_t *sml, uint32_t level, uint32_t trace_class, const char *format,
                ...) {
    // Debug level and below must also share a bit with the mask: class 2 is dropped under mask 5
    // but written under 6. Higher levels ignore the mask.
    if (sml->log == nullptr || level < sml->minimum_level ||
        (level <= ZR_EVENT_LEVEL_DEBUG && (trace_class & sml->trace_mask) == 0))
        return;
    va_list args;
    va_start(args, format);
    zr_log_vwrite(sml->log, level, nullptr, nullptr, 0, format, args);
    va_end(args);
}
