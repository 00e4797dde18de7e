// PID files over the file package's open-file-description locks, which exclude every other
// handle, in this process or another, and which the system drops when the owner's handle
// closes.
#include "utility/core/zr_pid_file.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_string.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// A lock taken on a file that another owner removed on its way out (between this call's open
// and its lock) guards nothing: the name may already lead to a new file. Taken again then.
constexpr int lock_attempts = 10;

// Ends an error that is deliberately not reported; NULL is accepted.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// True when the open file is still the one the name leads to.
bool still_named(zr_file_t *file, const char *name) {
    // Inode numbers are unique only within one device, so both numbers are compared. If the name
    // is gone, stat fails and the answer is false, which makes pid_file_lock open the name again.
    struct stat open_file, named;
    return fstat(file->handle, &open_file) == 0 && stat(name, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

} // namespace

zr_errstack_t *pid_file_read(void *context, uint32_t *pid, zr_file_t *file) {
    // One byte longer than the read and zeroed, so the text is terminated even when the file
    // supplies all 50 bytes.
    char buffer[ZR_PID_FILE_BYTES + 1];
    memset(buffer, 0, sizeof buffer);
    uint32_t count = 0;
    zr_errstack_t *error =
        zr_wrapper_file_read(nullptr, context, context, file, buffer, ZR_PID_FILE_BYTES, &count);
    if (error != nullptr) {
        zr_errstack_add(error, "Error reading PID from PID file.");
        return error;
    }
    // A file holding "123" and a newline then parses like a zero-padded "123".
    if (char *newline = strchr(buffer, '\n'))
        *newline = '\0';
    const char *reason = zr_string_to_uint32(buffer, pid);
    if (reason != nullptr) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", reason);
        zr_errstack_add(error, "Error reading from file \"%s\".", file_get_name(file));
        zr_errstack_add(error, "Error parsing PID from PID file.");
    }
    return error;
}

zr_errstack_t *pid_file_write(zr_file_t *file, void *context) {
    char digits[ZR_STRING_NUMBER_BUFFER];
    zr_string_from_uint32(zr_miscsys_process_id(), digits);
    // All 50 bytes are written whatever the length of the id, to cover a longer one left by an
    // earlier owner: "77" over "12345" would otherwise read as "77345".
    char buffer[ZR_PID_FILE_BYTES];
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, digits, strlen(digits));
    int64_t written = 0;
    zr_errstack_t *error =
        zr_wrapper_file_write(nullptr, context, context, file, buffer, sizeof buffer, &written);
    // Other processes read the id through handles of their own, so it is flushed before success is
    // answered.
    if (error == nullptr)
        error = zr_wrapper_file_flush(nullptr, context, context, file);
    if (error != nullptr)
        zr_errstack_add(error, "Error writing PID to PID file.");
    return error;
}

// Opens or creates the file, tries the lock, then either writes its own id (OWNED) or reads the
// holder's id (HELD or STALE). Only OWNED hands out the file, open and locked; otherwise the
// handle is closed here and *out stays NULL. An error comes only with FAILED, which is set first
// so that each early way out reports it.
zr_errstack_t *pid_file_lock(const char *name, void *context, uint32_t *outcome, uint32_t *pid,
                             zr_file_t **out) {
    *outcome = ZR_PID_FILE_FAILED;
    *pid = 0;
    *out = nullptr;
    zr_errstack_t *error = nullptr;
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        zr_file_t *file = nullptr;
        error = zr_wrapper_file_open(nullptr, context, context, &file, name,
                                     FILE_READ_WRITE | FILE_CREATE | FILE_TEXT);
        if (error != nullptr) {
            zr_errstack_add(error, "Error opening PID file.");
            break;
        }
        uint32_t state = ZR_FILE_LOCK_ERROR;
        error = zr_wrapper_file_lock(nullptr, context, context, file, &state);
        if (error != nullptr)
            zr_errstack_add(error, "Error locking PID file.");
        const bool locked = error == nullptr && state == ZR_FILE_LOCKED;
        if (locked && !still_named(file, name)) {
            // This lock is on a file the name no longer leads to, so errors in giving it up do not
            // matter; the next attempt opens the name anew.
            drop(zr_wrapper_file_unlock(nullptr, context, context, file));
            drop(zr_wrapper_file_close(nullptr, context, context, file));
            continue;
        }
        if (locked) {
            error = pid_file_write(file, context);
            if (error == nullptr) {
                *outcome = ZR_PID_FILE_OWNED;
                *out = file;
                // The handle stays open because the lock lives with it; pid_file_release ends
                // both.
                return nullptr;
            }
        } else if (error == nullptr && state == ZR_FILE_LOCK_HELD) {
            uint32_t owner = 0;
            error = pid_file_read(context, &owner, file);
            if (error == nullptr) {
                // The lock is held, yet the process recorded in the file may be gone. STALE then
                // leaves *pid at 0, and neither outcome carries an error.
                if (zr_miscsys_process_is_running(owner)) {
                    *outcome = ZR_PID_FILE_HELD;
                    *pid = owner;
                } else {
                    *outcome = ZR_PID_FILE_STALE;
                }
            }
        } else if (error == nullptr) {
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error locking PID file.");
        }
        // The lock is still ours here only when writing the id failed.
        if (locked)
            drop(zr_wrapper_file_unlock(nullptr, context, context, file));
        drop(zr_wrapper_file_close(nullptr, context, context, file));
        break;
    }
    // Also reached when all ten attempts locked a file that had lost its name: error is NULL then,
    // and FAILED must come with one.
    if (*outcome == ZR_PID_FILE_FAILED && error == nullptr) {
        ZR_ASSERT_FAIL("pid_file_lock: Inconsistent error status returned.");
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error locking PID file.");
    }
    return error;
}

// Goes through all its steps even when one fails, so the handle is closed in any case and must not
// be used afterwards. The errors are combined in the order unlock, close, removal.
zr_errstack_t *pid_file_release(zr_file_t *file, void *context, int delete_file) {
    const std::string name = file_get_name(file);
    // Removed while still locked: once unlocked, a new owner may already have taken the name,
    // and its file must not be the one removed.
    zr_errstack_t *removed = nullptr;
    if (delete_file != 0)
        removed = zr_wrapper_file_delete(nullptr, context, context, name.c_str(),
                                         static_cast<uint32_t>(name.size()), ZR_FT_FILE);
    zr_errstack_t *error = zr_wrapper_file_unlock(nullptr, context, context, file);
    if (error != nullptr)
        zr_errstack_add(error, "Error unlocking PID file.");
    zr_errstack_t *closed = zr_wrapper_file_close(nullptr, context, context, file);
    if (closed != nullptr) {
        zr_errstack_add(closed, "Error closing PID file.");
        error = zr_errstack_keep_first(error, closed);
    }
    return zr_errstack_keep_first(error, removed);
}

// Removes the file as well; pid_file_release with delete flag 0 keeps it.
zr_errstack_t *pid_file_unlock(zr_file_t *file, void *context) {
    return pid_file_release(file, context, 1);
}
