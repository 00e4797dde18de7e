// Local file objects: the data mover's shadow files, with positioned transfers and the I/O-record
// interface the page cache drives.
#include "transport/file_io.h"

#include "platform/io.h"
#include "transport/transport_errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Identifiers handed to each open file; several threads open files, so they are atomic.
std::atomic<uint16_t> g_next_file_id{0};
// The 16-bit identifier wraps to 0 after 65535, so over a long run two files can share one; this
// 32-bit number repeats far later.
std::atomic<uint32_t> g_next_file_number{0};
std::atomic<file_io_pwrite_fn> g_pwrite{nullptr};

// Accepts only an object whose magic file_io_open has set, which it does as its last step.
bool usable(const file_io_t *f) {
    return f != nullptr && f->magic == FILE_IO_MAGIC_IN_USE;
}

// Bytes read (short only at the end of the file) or -errno.
int64_t read_all(int fd, void *buffer, uint64_t offset, size_t length) {
    korvane_io_t r = korvane_read_all(fd, buffer, length, static_cast<int64_t>(offset));
    return r.error != 0 ? -r.error : static_cast<int64_t>(r.moved);
}

// The same result form as read_all: bytes moved, or -errno. The write routine is loaded per call,
// so a replacement set by a test applies from the next transfer.
int64_t write_all(int fd, const void *buffer, uint64_t offset, size_t length) {
    korvane_io_t r =
        korvane_write_all(fd, buffer, length, static_cast<int64_t>(offset), g_pwrite.load());
    return r.error != 0 ? -r.error : static_cast<int64_t>(r.moved);
}

// Turns -errno into the module's codes and lets byte counts, 0 included, pass. A full disk and
// lack of memory stay distinguishable; every other error becomes FILE_ERR_IO.
int64_t map_errno(int64_t rc) {
    if (rc >= 0)
        return rc;
    if (rc == -ENOSPC)
        return FILE_ERR_NOSPC;
    if (rc == -ENOMEM)
        return FILE_ERR_NOMEM;
    return FILE_ERR_IO;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

// Returns an object only for a regular file that could be opened and examined; on any failure
// everything is released and null comes back with the reason in *result.
file_io_t *file_io_open(const char *name, int *result, int open_flags) {
    int dummy;
    if (result == nullptr)
        result = &dummy;
    if (name == nullptr) {
        *result = FILE_ERR_OPEN;
        errno = EINVAL;
        return nullptr;
    }
    auto *f = new (std::nothrow) file_io_t{};
    if (f == nullptr) {
        *result = FILE_ERR_NOMEM;
        return nullptr;
    }
    // A name longer than 253 characters is cut, and the cut name is the one opened.
    std::strncpy(f->name, name, FILE_IO_NAME_MAX);
    f->name[FILE_IO_NAME_MAX] = '\0';
    f->open_flags = open_flags;
    f->descriptor = ::open(f->name, open_flags | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (f->descriptor < 0) {
        // The cleanup may change errno, and dm_shadow_open reads it afterwards to tell an existing
        // file (EEXIST) from other failures.
        int saved = errno;
        delete f;
        *result = FILE_ERR_OPEN;
        errno = saved;
        return nullptr;
    }
    int rc = 0;
    if (::fstat(f->descriptor, &f->status) != 0)
        rc = FILE_ERR_STAT;
    // Numbers are drawn before the file type is checked, so a rejected file uses one up and the
    // sequence can have gaps.
    f->file_id = g_next_file_id.fetch_add(1);
    f->file_number = g_next_file_number.fetch_add(1);
    if (rc == 0 && !S_ISREG(f->status.st_mode))
        rc = FILE_ERR_NOTFILE;
    if (rc != 0) {
        int saved = errno;
        ::close(f->descriptor);
        delete f;
        *result = rc;
        errno = saved;
        return nullptr;
    }
    f->recorded_error = 0;
    f->magic = FILE_IO_MAGIC_IN_USE;
    *result = 0;
    return f;
}

int file_io_close(file_io_t *file) {
    if (!usable(file))
        return FILE_ERR_IO;
    ::close(file->descriptor);
    // The object is marked as freed before it is deleted; the caller must drop its pointer.
    file->descriptor = -1;
    file->magic = FILE_IO_MAGIC_FREED;
    delete file;
    return 0;
}

int file_io_pread(file_io_t *file, void *buffer, uint64_t offset, size_t length) {
    if (!usable(file) || (buffer == nullptr && length != 0))
        return FILE_ERR_IO;
    // The byte count is discarded, so a caller cannot tell from the result that the file ended
    // early.
    return read_all(file->descriptor, buffer, offset, length) < 0 ? -1 : 0;
}

int file_io_pwrite(file_io_t *file, const void *buffer, uint64_t offset, size_t length) {
    if (!usable(file) || (buffer == nullptr && length != 0))
        return FILE_ERR_IO;
    return write_all(file->descriptor, buffer, offset, length) < 0 ? FILE_ERR_IO : 0;
}

// Runs the transfer on the calling thread before returning, with or without FILE_IO_SYNC; the flag
// only decides whether the record is filled.
int64_t file_io_aio(file_io_t *file, void *buffer, file_io_aio_t *record, int type, uint64_t offset,
                    size_t length) {
    if (!usable(file))
        return FILE_ERR_IO;
    // Clears 0x10 and FILE_IO_SYNC to leave the direction: 0x21 and 0x11 both give 1, a read,
    // while 0x20 and 0x10 give 0, a write. Any other remainder, such as 2, moves nothing and
    // returns 0.
    int op = type & ~(0x10 | FILE_IO_SYNC);
    if (op != 0 && op != FILE_IO_READ)
        return 0;
    bool read = op == FILE_IO_READ;
    if ((type & FILE_IO_SYNC) == 0 && record != nullptr) {
        record->descriptor = file->descriptor;
        record->operation = read ? 0 : 1;
        record->buffer = buffer;
        record->length = length;
        record->file = file;
        record->offset = offset;
        // The record reads as incomplete until the transfer's own result replaces this below.
        record->result = -1;
    }
    int64_t rc = read ? read_all(file->descriptor, buffer, offset, length)
                      : write_all(file->descriptor, buffer, offset, length);
    rc = map_errno(rc);
    if ((type & FILE_IO_SYNC) == 0 && record != nullptr)
        record->result = rc;
    return rc;
}

int file_io_unlink(const char *name) {
    if (name == nullptr || ::unlink(name) != 0)
        return FILE_ERR_DELETE;
    return 0;
}

// Works in place: /a/b becomes /a, /a becomes /, and a name without a separator becomes a single
// dot. The buffer needs room for two bytes even when the path is empty. The root stays the root,
// so a loop climbing upwards needs its own stop.
char *file_io_dirname(char *path) {
    if (path == nullptr)
        return nullptr;
    size_t len = std::strlen(path);
    // One trailing separator is dropped first, so /a/b/ is treated like /a/b.
    if (len > 1 && is_separator(path[len - 1]))
        path[--len] = '\0';
    size_t last = len;
    for (size_t i = 0; i < len; ++i)
        if (is_separator(path[i]))
            last = i;
    if (last == len) {
        std::strcpy(path, ".");
    } else if (last == 0) {
        path[1] = '\0';
    } else {
        path[last] = '\0';
    }
    return path;
}

// A null name gives an empty string, and a longer one is cut so that the terminator still fits.
char *file_io_path_to_slashes(const char *name, char buffer[FILE_IO_NAME_MAX + 1]) {
    size_t i = 0;
    for (; name != nullptr && name[i] != '\0' && i < FILE_IO_NAME_MAX; ++i)
        buffer[i] = name[i] == '\\' ? '/' : name[i];
    buffer[i] = '\0';
    return buffer;
}

void file_io_set_pwrite_for_test(file_io_pwrite_fn fn) {
    g_pwrite.store(fn);
}
