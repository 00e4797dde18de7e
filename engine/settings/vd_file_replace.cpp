// Whole-file replacement through a synced new file and an atomic rename.
#include "engine/settings/vd_file_replace.h"

#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"

#include <cstring>
#include <string>

namespace {

// The new file's data, synced. Its name needs no directory sync of its own: until the rename
// nothing reads it after a crash, and the rename's directory sync makes the final name durable.
// The creation's directory sync is therefore gathered into a batch of its own and dropped.
zr_errstack_t *write_new_file(const std::string &name, const void *data, uint32_t length) {
    zr_dir_sync_batch_t *unsynced = zr_dir_sync_batch_create();
    zr_dir_sync_batch_t *outer = zr_dir_sync_batch_attach(unsynced);
    int64_t written = 0;
    zr_errstack_t *error =
        file_save(name.c_str(), FILE_BINARY | FILE_TRUNC, 1, data, length, &written);
    zr_dir_sync_batch_attach(outer);
    zr_dir_sync_batch_destroy(unsynced);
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
