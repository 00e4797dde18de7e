// Feeds arbitrary bytes to the settings-file reader as admin/settings.dat: whatever the file
// holds, the read ends with an error or with a record of at least 171 values that verifies.
#include "engine/settings/vd_settings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("korvane-settings", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 ||
        (size != 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    vd_settings_t *settings = vd_settings_create();
    bool upgraded = false;
    zr_errstack_t *error =
        vd_settings_read_file(nullptr, nullptr, settings, path.c_str(), &upgraded);
    if (error != nullptr) {
        zr_errstack_destroy(error);
    } else {
        zr_errstack_t *check = vd_settings_verify_all(settings, nullptr);
        if (check != nullptr || settings->count < VD_SETTINGS_COUNT)
            abort();
        zr_rope_destroy(vd_settings_serialise(settings));
    }
    vd_settings_destroy(settings);
    return 0;
}
