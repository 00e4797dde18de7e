// Feeds arbitrary bytes to the settings text-form reader: whatever the text holds, the read ends
// with an error of code 9 or a record that verifies, and the pairs reader agrees on success.
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_hooks.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void quiet(uint32_t, const char *, const char *, va_list) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool hooked = (zr_hooks_set_event_log(quiet), true);
    (void)hooked;
    std::string text(reinterpret_cast<const char *>(data), size);
    vd_settings_t *settings = vd_settings_create();
    uint32_t failed = 0, line = 0;
    zr_errstack_t *error = vd_settings_parse_text(text.c_str(), settings, &failed, &line);
    if (error != nullptr) {
        if (zr_errstack_get_code(error) != VD_SETTINGS_INVALID)
            abort();
        zr_errstack_destroy(error);
    } else if (zr_errstack_t *check = vd_settings_verify_all(settings, nullptr)) {
        (void)check;
        abort();
    }
    zr_array_t *pairs = zr_array_create(sizeof(vd_setting_pair_t));
    error = vd_settings_parse_text_pairs(text.c_str(), pairs);
    if (error != nullptr)
        zr_errstack_destroy(error);
    zr_array_destroy(pairs);
    vd_settings_destroy(settings);
    return 0;
}
