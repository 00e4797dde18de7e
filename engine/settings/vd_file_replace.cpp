// Whole-file replacement through a synced new file and an atomic rename.
#include "engine/settings/vd_file_replace.h"

#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"

#include <cstring>
#include <string>

zr_errstack_t *vd_file_replace(const char *path, const void *data, uint32_t length) {
    std::string fresh = std::string(path) + ".new";
    int64_t written = 0;
    zr_errstack_t *error =
        file_save(fresh.c_str(), FILE_BINARY | FILE_TRUNC, 1, data, length, &written);
    if (error == nullptr)
        error = file_rename(fresh.c_str(), static_cast<uint32_t>(fresh.size()), path,
                            static_cast<uint32_t>(strlen(path)), ZR_FT_FILE);
    if (error != nullptr) {
        if (zr_errstack_t *left =
                zr_filemisc_delete(fresh.c_str(), static_cast<uint32_t>(fresh.size()), ZR_FT_FILE))
            zr_errstack_destroy(left);
    }
    return error;
}
