// Whole-file replacement through a synced new file and an atomic rename.
#include "engine/settings/vd_file_replace.h"

#include "utility/core/zr_file.h"
#include "utility/core/zr_file_os.h"
#include "utility/core/zr_filemisc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

constexpr int NEW_FILE_MODE = 0600;

// The new file's data, synced. Its name needs no directory sync of its own: until the rename
// nothing reads it after a crash, and the rename's directory sync makes the final name durable.
zr_errstack_t *write_new_file(const std::string &name, const void *data, uint32_t length) {
    int fd =
        zr_file_os().open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0)
        return zr_errstack_create_last_error("Error opening file \"%s\".", name.c_str());
    zr_errstack_t *error = nullptr;
    if (zr_os_write_all(fd, data, length) != length)
        error = zr_errstack_create_last_error("Error writing file \"%s\".", name.c_str());
    int rc = 0;
    if (error == nullptr) {
        do
            rc = zr_file_os().fdatasync(fd);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            error = zr_errstack_create_last_error("Error syncing file \"%s\".", name.c_str());
    }
    // A close interrupted by a signal has still released the descriptor.
    if (zr_file_os().close(fd) != 0 && errno != EINTR && error == nullptr)
        error = zr_errstack_create_last_error("Error closing file \"%s\".", name.c_str());
    return error;
}

} // namespace

zr_errstack_t *vd_file_replace(const char *path, const void *data, uint32_t length) {
    std::string fresh = std::string(path) + ".new";
    zr_errstack_t *error = write_new_file(fresh, data, length);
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
