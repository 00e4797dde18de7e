// File-system services over POSIX calls.
#include "utility/core/zr_filemisc.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_file_os.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_pathname.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Bytes asked for in one read of a copy: 524288.
constexpr uint32_t COPY_PIECE = 512 * 1024;
constexpr uint32_t CODE_INVALID_ARGUMENT = 50003;
// Access for the owner alone, as with the directories below, which also need the execute bit to be
// entered. The process umask can take away more.
constexpr int FILE_MODE = 0600;
constexpr int DIRECTORY_MODE = 0700;

// Names arrive with a length, but the system calls stop at the first NUL: the three bytes "a",
// NUL, "b" would act on the file "a". Callers therefore test before passing a name on.
bool holds_nul(const char *name, uint32_t length) {
    return memchr(name, '\0', length) != nullptr;
}

int retry_close(int fd) {
    // A close interrupted by a signal has still released the descriptor on Linux.
    int rc = zr_file_os().close(fd);
    // Reported as success and not tried again, because the number may already belong to a file
    // another thread has opened, and a second close would hit that one.
    return rc != 0 && errno == EINTR ? 0 : rc;
}

// Finds the directory whose entry names the file: "/a/b/" gives "/a", "/a" gives "/", and a bare
// "a" gives ".". Trailing separators go first, or "/a/b/" would answer with itself.
std::string directory_of(const std::string &name) {
    std::string trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return trimmed.substr(0, slash);
}

// Some file systems leave d_type unknown, and then the entry is examined itself. Links are not
// followed in either case, so a link to a directory counts as a file and a recursive delete
// removes the link without entering its target.
uint32_t entry_kind(DIR *handle, const struct dirent *entry) {
    if (entry->d_type == DT_DIR)
        return ZR_FT_DIRECTORY;
    if (entry->d_type != DT_UNKNOWN)
        return ZR_FT_FILE;
    struct stat record;
    if (fstatat(dirfd(handle), entry->d_name, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(record.st_mode))
        return ZR_FT_DIRECTORY;
    return ZR_FT_FILE;
}

// Widened before the multiplication: 2 seconds and 5 nanoseconds give 2000000005, and present-day
// times need far more than 32 bits.
uint64_t nanoseconds(const struct statx_timestamp &t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + t.tv_nsec;
}

} // namespace

// Looks at the low byte alone, as the name lookup and the switch in zr_filemisc_create do, so
// higher bits may be set. The range test relies on the kinds being numbered without a foreign
// value between the two ends.
bool zr_file_type_is_valid(uint32_t kind) {
    uint32_t low = kind & 0xFF;
    return low >= ZR_FT_DIRECTORY && low <= ZR_FT_SOCKET;
}

const char *zr_file_type_name(uint32_t kind) {
    switch (kind & 0xFF) {
    case ZR_FT_DIRECTORY:
        return "directory";
    case ZR_FT_FILE:
        return "file";
    case ZR_FT_SYMBOLIC_LINK:
        return "symbolic link";
    case ZR_FT_VOLATILE_FILE:
        return "volatile file";
    case ZR_FT_REGISTRY_KEY:
        return "registry key";
    case ZR_FT_REGISTRY_VALUE:
        return "registry value";
    case ZR_FT_SOCKET:
        return "socket";
    default:
        ZR_ASSERT_FAIL("Bad argument.");
        return "";
    }
}

// Three outcomes: a directory sets *exists, a missing name leaves it 0 without an error, and
// something else of that name or a failed stat is an error. Callers must look at both the error
// and *exists.
zr_errstack_t *zr_filemisc_directory_exists(const char *name, uint32_t *exists) {
    *exists = 0;
    // Without its trailing separators, a file named as a directory answers as the file it is.
    std::string trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    struct stat record;
    if (stat(trimmed.c_str(), &record) != 0) {
        // ENOTDIR means that an earlier part of the path is no directory, so nothing can exist
        // under this name.
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr;
        return zr_errstack_create_last_error("Error identifying presence of \"%s\".", name);
    }
    if (!S_ISDIR(record.st_mode))
        return zr_errstack_create(CODE_INVALID_ARGUMENT, "File \"%s\" is not a directory.", name);
    *exists = 1;
    return nullptr;
}

// Follows links, and answers false for a failed stat as well. Use zr_filemisc_directory_exists
// where the reason matters.
bool zr_filemisc_is_directory(const char *name) {
    struct stat record;
    return stat(name, &record) == 0 && S_ISDIR(record.st_mode);
}

// Answers nonzero for success and 0 for failure, the reverse of stat(2); file_stat depends on that
// sense.
int zr_filemisc_stat(const char *name, int flag, zr_stat_t *record) {
    if (record == nullptr) {
        ZR_ASSERT_FAIL("buffer is NULL.");
        return 0;
    }
    if (name == nullptr) {
        ZR_ASSERT_FAIL("file name is NULL.");
        return 0;
    }
    return zr_dirread_stat(name, flag, record);
}

zr_errstack_t *file_stat(uint32_t length, const char *name, int flag, zr_stat_t *record) {
    std::string copy(name, length);
    if (holds_nul(name, length))
        return zr_errstack_create(CODE_INVALID_ARGUMENT, "Nul found in file name \"%s\".",
                                  copy.c_str());
    // Cleared so that a failure which set no error can be told from one that did. Such a failure
    // is then reported as EIO rather than as a success text.
    errno = 0;
    if (zr_filemisc_stat(copy.c_str(), flag, record) != 0)
        return nullptr;
    if (errno == 0) {
        ZR_ASSERT_FAIL("file_stat() failed with no error.");
        errno = EIO;
    }
    return zr_errstack_create_last_error("Can't stat file \"%s\".", copy.c_str());
}

zr_errstack_t *zr_filemisc_get_size(const char *name, uint32_t length, int flag, uint64_t *size) {
    zr_stat_t record;
    *size = 0;
    zr_errstack_t *error = file_stat(length, name, flag, &record);
    if (error == nullptr)
        *size = static_cast<uint64_t>(record.st_size);
    return error;
}

// Makes a directory or an empty file and then syncs the parent, because the new name is an entry
// of the parent and may be lost in a crash until that is durable. The remaining kinds are answered
// with an error.
zr_errstack_t *zr_filemisc_create(const char *name, uint32_t length, uint32_t kind) {
    if (!zr_file_type_is_valid(kind))
        ZR_ASSERT_FAIL("ft_k.");
    if (holds_nul(name, length))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "File specification contains a NUL (0) byte.");
    std::string path(name, length);
    switch (kind & 0xFF) {
    case ZR_FT_DIRECTORY:
        if (zr_os_create_directory(path.c_str()) != 0)
            return zr_errstack_create_last_error("Error creating directory \"%s\".", path.c_str());
        return zr_filemisc_sync_parent(path.c_str());
    case ZR_FT_FILE: {
        errno = 0;
        // With neither O_EXCL nor O_TRUNC, a file that already exists is opened, keeps its
        // contents and counts as success.
        int fd = zr_os_create_file(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, FILE_MODE);
        if (fd < 0) {
            // Taken at once, before a later call can change errno.
            int error = errno;
            if (error == 0)
                return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unspecified error creating file.");
            return zr_errstack_create(zr_os_error_to_code(error),
                                      "Could not create file. Error was \"%s\".",
                                      zr_os_error_text(error));
        }
        errno = 0;
        if (zr_os_close(fd) != 0) {
            int error = errno;
            if (error == 0)
                return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                          "Unspecified error closing created file.");
            return zr_errstack_create(zr_os_error_to_code(error),
                                      "Could not close created file. Error was \"%s\".",
                                      zr_os_error_text(error));
        }
        return zr_filemisc_sync_parent(path.c_str());
    }
    case ZR_FT_SYMBOLIC_LINK:
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "This platform does not support symbolic links.");
    case ZR_FT_VOLATILE_FILE:
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "The creation of volatile files is not supported.");
    case ZR_FT_SOCKET:
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The creation of sockets is not supported.");
    default:
        ZR_ASSERT_FAIL("ft_k (case).");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid file type.");
    }
}

// Removes a file directly, but a directory together with its contents, calling itself for the
// entries found. The first error ends the walk, and what was removed before it stays removed.
zr_errstack_t *zr_filemisc_delete(const char *name, uint32_t length, uint32_t kind) {
    // A name such as "a/" would make the system insist on a directory, so the separators go before
    // any call sees it.
    while (length > 0 && name[length - 1] == '/')
        --length;
    if (!zr_file_type_is_valid(kind))
        ZR_ASSERT_FAIL("ft_k.");
    if (holds_nul(name, length))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "File specification contains a NUL (0) byte.");
    std::string path(name, length);
    if ((kind & 0xFF) != ZR_FT_DIRECTORY) {
        if (zr_file_os().remove(path.c_str()) != 0)
            return zr_errstack_create_last_error("Error deleting file \"%s\".", path.c_str());
        // Without a batch attached, deleting a tree syncs the parent once per removed entry.
        // Attaching one turns these into a single sync per directory at commit.
        return zr_filemisc_sync_parent(path.c_str());
    }

    // The entries are named from this text, so an absolute form keeps the names in the recursion
    // complete.
    zr_rope_t *absolute = zr_pathname_make_absolute(path.c_str());
    zr_rope_t directory;
    zr_rope_initialise(&directory, nullptr);
    const char *reason =
        zr_dirpath_normalise(zr_rope_text(absolute), zr_rope_length(absolute), &directory);
    zr_rope_destroy(absolute);
    if (reason != nullptr) {
        zr_rope_finalise(&directory);
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", reason);
    }
    zr_dirread_t *reader = zr_dirread_create();
    zr_errstack_t *error =
        zr_dirread_open(reader, zr_rope_text(&directory), zr_rope_length(&directory));
    zr_rope_t entry;
    zr_rope_initialise(&entry, nullptr);
    while (error == nullptr) {
        uint32_t end = 0, entry_type = 0;
        zr_rope_clear(&entry);
        error = zr_dirread_next(reader, &entry, &end, &entry_type);
        if (error != nullptr || end != 0)
            break;
        // The reader gives bare names. "x" found in "/a/b/" becomes "/a/b/x", and the directory
        // text brings the separator, since zr_dirread_open refuses one without it.
        zr_rope_prepend_rope(&entry, &directory);
        error = zr_filemisc_delete(zr_rope_text(&entry), zr_rope_length(&entry), entry_type);
    }
    zr_rope_finalise(&entry);
    // An open that failed leaves the flag 0, and closing such a reader would trip its check.
    if (reader->open != 0)
        error = zr_errstack_keep_first(error, zr_dirread_close(reader));
    zr_dirread_destroy(reader);
    // rmdir needs an empty directory, so it is tried only when the walk finished without an error.
    if (error == nullptr) {
        const char *text = zr_rope_text(&directory);
        errno = 0;
        if (zr_file_os().rmdir(text) != 0) {
            if (errno != 0)
                error = zr_errstack_create_last_error("Error removing directory \"%s\".", text);
            else
                error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error removing directory \"%s\".",
                                           text);
        } else {
            error = zr_filemisc_sync_parent(text);
        }
    }
    zr_rope_finalise(&directory);
    return error;
}

// Copies in pieces, then makes the contents durable and after that the name. The destination is
// truncated on opening and is not removed on failure, so after an error it may hold part of the
// copy.
zr_errstack_t *zr_filemisc_copy_file(const char *source, uint32_t source_length,
                                     const char *destination, uint32_t destination_length) {
    if (holds_nul(source, source_length))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Source filename contains a nul.");
    if (holds_nul(destination, destination_length))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Destination filename contains a nul.");
    std::string from(source, source_length), to(destination, destination_length);
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    int in = zr_file_os().open(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error opening file \"%s\".", from.c_str());
    int out = zr_file_os().open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
    if (out < 0) {
        retry_close(in);
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error opening file \"%s\".", to.c_str());
    }
    auto *buffer = static_cast<uint8_t *>(zr_mem_alloc(COPY_PIECE));
    zr_errstack_t *error = nullptr;
    for (;;) {
        ssize_t got = zr_file_os().read(in, buffer, COPY_PIECE);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // A failed read is no end of the source: a short copy would pass for a whole one.
            error = zr_errstack_create_last_error("Error reading copy source file \"%s\".",
                                                  from.c_str());
            break;
        }
        if (got == 0)
            break;
        // A count below what was read means a failure, with errno set for the message.
        if (zr_os_write_all(out, buffer, static_cast<uint64_t>(got)) !=
            static_cast<uint64_t>(got)) {
            error = zr_errstack_create_last_error("Error writing copy destination file \"%s\".",
                                                  to.c_str());
            break;
        }
    }
    zr_mem_free(buffer);
    // Must come before the close, while the descriptor is there, and before the parent is synced,
    // so that a durable name does not stand for contents that may still be lost.
    if (error == nullptr && zr_file_os().fsync(out) != 0)
        error = zr_errstack_create_last_error("Error syncing copy destination file \"%s\".",
                                              to.c_str());
    // Nothing was written through this descriptor, so a failed close cannot harm the copy and does
    // not become the result.
    if (retry_close(in) != 0)
        ZR_ASSERT_FAIL("Failed to close source. (errno=%d)", errno);
    // Some file systems report a failed write only at close, so this failure does count.
    if (retry_close(out) != 0)
        error = zr_errstack_keep_first(
            error,
            zr_errstack_create_last_error("Failed to close destination \"%s\".", to.c_str()));
    if (error == nullptr)
        error = zr_filemisc_sync_parent(to.c_str());
    return error;
}

// Compares the names as text and asks nothing of the file system: "a" and "./a" answer 0 even when
// they lead to one file. When an argument is NULL, *same is not written.
zr_errstack_t *zr_filemisc_same_file(const char *first, const char *second, uint32_t *same) {
    if (first == nullptr)
        ZR_ASSERT_FAIL("First file is NULL.");
    else if (second == nullptr)
        ZR_ASSERT_FAIL("Second file is NULL.");
    else if (same == nullptr)
        ZR_ASSERT_FAIL("p_same is NULL.");
    else
        *same = strcmp(first, second) == 0 ? 1 : 0;
    return nullptr;
}

// Unlike directory_of, this takes the last separator too, so "/" becomes empty.
void zr_filemisc_strip_trailing_separators(zr_rope_t *rope) {
    uint32_t length = zr_rope_length(rope);
    while (length > 0 && zr_rope_char_at(rope, length - 1) == '/')
        --length;
    zr_rope_truncate(rope, length);
}

// Walks the absolute path from the top and makes the directories that are missing. The walk stops
// at separators, so a component is made only if a "/" follows it.
zr_errstack_t *zr_filemisc_create_directory_path(const zr_rope_t *path) {
    zr_rope_t *absolute = zr_pathname_make_absolute(zr_rope_text(path));
    const char *text = zr_rope_text(absolute);
    uint32_t length = zr_rope_length(absolute);
    zr_errstack_t *error = nullptr;
    const char *reason = zr_dirpath_check_absolute(text, length);
    if (reason != nullptr) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                   "Invalid directory specification \"%s\". %s", text, reason);
        zr_rope_destroy(absolute);
        return error;
    }
    uint32_t exists = 0;
    // A path that is there already needs no walk, and a file in its place ends the call with an
    // error.
    error = zr_filemisc_directory_exists(zr_rope_text(path), &exists);
    if (error != nullptr || exists != 0) {
        zr_rope_destroy(absolute);
        return error;
    }
    // The first separator is the root and the second ends the first component: in "/a/b/" they are
    // at 0 and 2. The root itself is not created, so a path without a second separator has nothing
    // to make.
    const char *first = strchr(text, '/');
    const char *second = first != nullptr ? strchr(first + 1, '/') : nullptr;
    if (second == nullptr) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Missing root directory \"%s\".", text);
        zr_rope_destroy(absolute);
        return error;
    }
    // For "/a/b/" the prefixes are "/a/" and then "/a/b/". Parents come first because mkdir makes
    // one level at a time.
    for (const char *at = second; at != nullptr && error == nullptr; at = strchr(at + 1, '/')) {
        std::string prefix(text, static_cast<size_t>(at - text) + 1);
        error = zr_filemisc_directory_exists(prefix.c_str(), &exists);
        if (error != nullptr) {
            zr_errstack_add(error, "Unable to create directory \"%s\".", text);
            break;
        }
        if (exists != 0)
            continue;
        error = zr_filemisc_create(prefix.c_str(), static_cast<uint32_t>(prefix.size()),
                                   ZR_FT_DIRECTORY);
        // Another creator may have made it meanwhile.
        if (error != nullptr && zr_filemisc_is_directory(prefix.c_str())) {
            zr_errstack_destroy(error);
            error = nullptr;
        }
    }
    // Only now, since text and the loop's pointers lead into this rope.
    zr_rope_destroy(absolute);
    return error;
}

void zr_filemisc_is_symbolic_link(const char *, uint32_t *is_link) {
    *is_link = 0;
}

// Answers 1 or 0, with errno left by statx on failure. The times are nanoseconds since 1970, and
// an output passed as NULL is skipped.
int zr_filemisc_get_times(const char *name, uint64_t *creation, uint64_t *last_write,
                          uint64_t *last_access) {
    struct statx record;
    if (statx(AT_FDCWD, name, 0, STATX_BASIC_STATS | STATX_BTIME, &record) != 0)
        return 0;
    // Not all file systems record a creation time. The mask tells whether this one did, and
    // otherwise the time of the last status change stands in for it.
    if (creation != nullptr)
        *creation = (record.stx_mask & STATX_BTIME) != 0 ? nanoseconds(record.stx_btime)
                                                         : nanoseconds(record.stx_ctime);
    if (last_write != nullptr)
        *last_write = nanoseconds(record.stx_mtime);
    if (last_access != nullptr)
        *last_access = nanoseconds(record.stx_atime);
    return 1;
}

zr_errstack_t *zr_filemisc_print_status(const char *name, zr_o_stream_t *stream) {
    if (name == nullptr) {
        ZR_ASSERT_FAIL("File name must not be NULL.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "File name must not be NULL.");
    }
    struct stat s;
    if (stat(name, &s) != 0) {
        zr_errstack_t *error =
            zr_errstack_create_last_error("Error calling stat() on file \"%s\".", name);
        zr_errstack_add(error, "Error printing status for \"%s\".", name);
        return error;
    }
    zr_o_stream_printf(stream, "File \"%s\":\n", name);
    // The widths of the stat fields differ between platforms, so here and below they are cast to
    // 64 bits to match the fixed formats.
    zr_o_stream_printf(stream, "  st_dev:   %" PRIx64 "h/%" PRId64 "d\n",
                       static_cast<uint64_t>(s.st_dev), static_cast<int64_t>(s.st_dev));
    zr_o_stream_printf(stream, "  st_ino:   %" PRId64 "\n", static_cast<int64_t>(s.st_ino));
    zr_o_stream_printf(stream, "  st_mode:  %" PRIo64 "\n", static_cast<uint64_t>(s.st_mode));
    zr_o_stream_printf(stream, "  st_nlink: %" PRId64 "\n", static_cast<int64_t>(s.st_nlink));
    zr_o_stream_printf(stream, "  st_uid:   %" PRId64 "\n", static_cast<int64_t>(s.st_uid));
    zr_o_stream_printf(stream, "  st_gid:   %" PRId64 "\n", static_cast<int64_t>(s.st_gid));
    zr_o_stream_printf(stream, "  st_rdev:  %" PRId64 "\n", static_cast<int64_t>(s.st_rdev));
    zr_o_stream_printf(stream, "  st_size:  %" PRId64 "\n", static_cast<int64_t>(s.st_size));
    zr_o_stream_printf(stream, "  st_atime: %" PRId64 "\n", static_cast<int64_t>(s.st_atime));
    zr_o_stream_printf(stream, "  st_mtime: %" PRId64 "\n", static_cast<int64_t>(s.st_mtime));
    zr_o_stream_printf(stream, "  st_ctime: %" PRId64 "\n", static_cast<int64_t>(s.st_ctime));
    return nullptr;
}

// Makes entries created, renamed or removed in the directory durable; syncing a file does not by
// itself cover its name.
zr_errstack_t *zr_filemisc_sync_directory(const char *directory) {
    // O_DIRECTORY makes the open fail for anything that is not a directory.
    int fd = zr_file_os().open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return zr_errstack_create_last_error("Error opening directory \"%s\" to sync it.",
                                             directory);
    int rc;
    do
        rc = zr_file_os().fsync(fd);
    while (rc != 0 && errno == EINTR);
    zr_errstack_t *error = nullptr;
    // A file system that cannot sync directories (EINVAL) keeps its entries by other means.
    if (rc != 0 && errno != EINVAL)
        error = zr_errstack_create_last_error("Error syncing directory \"%s\".", directory);
    // Closed after the error was made, because a close can overwrite errno. Its result is ignored,
    // as nothing was written through the descriptor.
    retry_close(fd);
    return error;
}

// Directories whose sync is put off until commit. The set keeps a directory once however often it
// is noted, and the mutex lets several threads share one batch.
struct zr_dir_sync_batch_t {
    std::mutex mutex;
    std::set<std::string> directories;
};

namespace {
// Per thread: attaching a batch changes nothing for other threads, and each worker that is to
// share it must attach it itself.
thread_local zr_dir_sync_batch_t *attached_batch = nullptr;
} // namespace

zr_errstack_t *zr_filemisc_sync_parent(const char *name) {
    // With a batch attached no sync happens here, and success means only that the directory is
    // noted. The change is not durable until the commit succeeds, and a failed sync shows up
    // there.
    if (zr_dir_sync_batch_t *batch = attached_batch; batch != nullptr) {
        std::lock_guard<std::mutex> hold(batch->mutex);
        batch->directories.insert(directory_of(name));
        return nullptr;
    }
    return zr_filemisc_sync_directory(directory_of(name).c_str());
}

zr_dir_sync_batch_t *zr_dir_sync_batch_create() {
    return new zr_dir_sync_batch_t;
}

// Directories not yet committed are forgotten without a sync. No thread may still have the batch
// attached, as its next sync_parent would use freed memory.
void zr_dir_sync_batch_destroy(zr_dir_sync_batch_t *batch) {
    delete batch;
}

// Answers the batch attached before, so that nested users can put it back afterwards. NULL
// detaches, and syncs are immediate again.
zr_dir_sync_batch_t *zr_dir_sync_batch_attach(zr_dir_sync_batch_t *batch) {
    zr_dir_sync_batch_t *before = attached_batch;
    attached_batch = batch;
    return before;
}

zr_errstack_t *zr_dir_sync_batch_commit(zr_dir_sync_batch_t *batch) {
    std::set<std::string> noted;
    {
        std::lock_guard<std::mutex> hold(batch->mutex);
        // The names are taken out under the mutex and synced without it, so other threads can go
        // on noting directories during the slow part.
        noted.swap(batch->directories);
    }
    zr_errstack_t *error = nullptr;
    for (auto d = noted.begin(); d != noted.end(); ++d) {
        if ((error = zr_filemisc_sync_directory(d->c_str())) == nullptr)
            continue;
        // Names noted meanwhile join those left for the next commit.
        std::lock_guard<std::mutex> hold(batch->mutex);
        // The failed directory goes back along with those not yet tried. If b fails among a, b and
        // c, then a is done while b and c wait for the next commit.
        batch->directories.insert(d, noted.end());
        break;
    }
    return error;
}

zr_dirread_t *zr_dirread_create() {
    auto *reader = static_cast<zr_dirread_t *>(zr_mem_alloc(sizeof(zr_dirread_t)));
    // Leaves the reader closed, with no handle, which is the state zr_dirread_open checks for.
    memset(static_cast<void *>(reader), 0, sizeof *reader);
    reader->head_guard = ZR_DIRREAD_HEAD;
    reader->tail_guard = ZR_DIRREAD_TAIL;
    return reader;
}

// Reads the first entry at once, so that a directory that opens but cannot be read fails here and
// not in the walk. The entry is held for the first zr_dirread_next.
zr_errstack_t *zr_dirread_open(zr_dirread_t *reader, const char *directory, uint32_t length) {
    zr_dirread_check(reader, 0);
    if (holds_nul(directory, length))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Directory specification contains a NUL (0) byte.");
    if (length == 0 || directory[length - 1] != '/')
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Directory path specification invalid (does not end with a /).");
    std::string path(directory, length);
    reader->handle = opendir(path.c_str());
    if (reader->handle == nullptr)
        return zr_errstack_create_last_error("Error opening directory file (or empty device).");
    // readdir answers NULL both at the end and on an error, and only errno tells them apart. It is
    // cleared first because readdir leaves it alone at the end.
    errno = 0;
    reader->entry = readdir(reader->handle);
    if (reader->entry == nullptr && errno != 0) {
        zr_errstack_t *error =
            zr_errstack_create_last_error("Error opening directory file (or empty device).");
        closedir(reader->handle);
        reader->handle = nullptr;
        return error;
    }
    reader->first_pending = 1;
    reader->open = 1;
    return nullptr;
}

// Gives one entry per call, in the order of the file system. At the end it sets *end and leaves
// name and *kind untouched. The rope must be empty on entry, so callers clear it between calls.
zr_errstack_t *zr_dirread_next(zr_dirread_t *reader, zr_rope_t *name, uint32_t *end,
                               uint32_t *kind) {
    zr_dirread_check(reader, 1);
    if (!zr_rope_is_empty(name))
        ZR_ASSERT_FAIL(" Argument rope is non-empty.");
    *end = 0;
    for (;;) {
        // The entry read by the open is used before another one is fetched, or it would be lost.
        if (reader->first_pending != 0) {
            reader->first_pending = 0;
        } else {
            errno = 0;
            reader->entry = readdir(reader->handle);
            if (reader->entry == nullptr && errno != 0)
                return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                          "Error obtaining next filename within directory.");
        }
        if (reader->entry == nullptr) {
            *end = 1;
            return nullptr;
        }
        const char *entry_name = reader->entry->d_name;
        // A recursive delete would otherwise go into the directory itself and up into its parent.
        if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0)
            continue;
        zr_rope_set(name, entry_name);
        *kind = entry_kind(reader->handle, reader->entry);
        return nullptr;
    }
}

// The reader counts as closed even when closedir fails, so a later destroy does not close the
// handle a second time. It can then be opened again.
zr_errstack_t *zr_dirread_close(zr_dirread_t *reader) {
    zr_dirread_check(reader, 1);
    int rc = closedir(reader->handle);
    reader->handle = nullptr;
    reader->entry = nullptr;
    reader->open = 0;
    if (rc != 0)
        return zr_errstack_create_last_error("Error closing directory.");
    return nullptr;
}

// Closes a reader left open. There is no way to return an error from here, so a failed close is
// asserted and its error destroyed.
void zr_dirread_destroy(zr_dirread_t *reader) {
    if (reader->open != 0) {
        zr_errstack_t *error = zr_dirread_close(reader);
        if (error != nullptr) {
            ZR_ASSERT_FAIL("Attempt to close, failed.");
            zr_errstack_destroy(error);
        }
    }
    reader->head_guard = 0;
    reader->tail_guard = 0;
    zr_mem_free(reader);
}

// Turns the 0 of stat(2) into 1 and a failure into 0. The flag is ignored, and links are followed.
int zr_dirread_stat(const char *name, int, zr_stat_t *record) {
    if (record == nullptr) {
        ZR_ASSERT_FAIL("Buffer is NULL.");
        return 0;
    }
    if (name == nullptr) {
        ZR_ASSERT_FAIL("File name is NULL.");
        return 0;
    }
    return stat(name, record) == 0 ? 1 : 0;
}

// A chain, so that NULL is not dereferenced and only the first fault found is reported. The second
// argument is the open state the caller needs: 0 before opening, 1 for reading or closing.
void zr_dirread_check(const zr_dirread_t *reader, uint32_t open) {
    if (reader == nullptr)
        ZR_ASSERT_FAIL("Argument is NULL!");
    else if (reader->head_guard != ZR_DIRREAD_HEAD)
        ZR_ASSERT_FAIL("Bad header magic number.");
    else if (reader->tail_guard != ZR_DIRREAD_TAIL)
        ZR_ASSERT_FAIL("Bad trailer magic number.");
    else if (reader->open != open)
        ZR_ASSERT_FAIL("Incorrect open status.");
}

// Answers 1 on success. On failure it answers 0, and the record is all zeros with valid unset.
int zr_volume_info(zr_volume_info_t *info, const char *path) {
    memset(info, 0, sizeof *info);
    struct statvfs record;
    if (statvfs(path, &record) != 0)
        return 0;
    // statvfs counts blocks in units of f_frsize; f_bsize steps in where that is 0. With a unit of
    // 4096, 1000 free blocks are 4096000 bytes.
    uint64_t unit = record.f_frsize != 0 ? record.f_frsize : record.f_bsize;
    info->cluster_size = static_cast<uint32_t>(unit);
    // f_bavail is what unprivileged processes may use, which can be less than all the free blocks.
    // The count is widened before multiplying.
    info->free_bytes = static_cast<uint64_t>(record.f_bavail) * unit;
    info->serial = record.f_fsid;
    info->valid = 1;
    return 1;
}

zr_errstack_t *zr_filesystem_block_size(const char *path, uint32_t *size) {
    zr_volume_info_t info;
    if (zr_volume_info(&info, path) == 0) {
        *size = 0;
        zr_errstack_t *error = zr_errstack_create_os_reference("#27A96FB0");
        zr_errstack_add(error, "Unable to determine the file system block size.");
        return error;
    }
    *size = info.cluster_size;
    return nullptr;
}

zr_errstack_t *zr_filesystem_free_space(const char *directory, uint64_t *bytes) {
    *bytes = 0;
    zr_errstack_t *error = nullptr;
    zr_volume_info_t info;
    // statvfs would also accept a plain file on the volume, so the directory is tested separately.
    if (!zr_filemisc_is_directory(directory))
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "No such directory %s.", directory);
    else if (zr_volume_info(&info, directory) == 0) {
        // Read before the calls that build the error can change it.
        int os_error = errno;
        error = zr_errstack_create(zr_os_error_to_code(os_error), "%s", zr_os_error_text(os_error));
    } else {
        *bytes = info.free_bytes;
    }
    if (error != nullptr)
        zr_errstack_add(error, "Unable to determine space available on file system at %s.",
                        directory);
    return error;
}

int zr_os_open(const char *name, int flags, int mode) {
    return zr_file_os().open(name, flags, static_cast<mode_t>(mode));
}

int zr_os_close(int handle) {
    return retry_close(handle);
}

int zr_os_rename(const char *old_name, const char *new_name) {
    zr_os_clear_error();
    return zr_file_os().rename(old_name, new_name);
}

int zr_os_create_file(const char *name, int flags, int mode) {
    return zr_file_os().open(name, flags, static_cast<mode_t>(mode));
}

// Answers exactly 0 or -1, whatever nonzero value an installed table returns.
int zr_os_create_directory(const char *name) {
    return zr_file_os().mkdir(name, DIRECTORY_MODE) == 0 ? 0 : -1;
}

uint32_t zr_os_write(int handle, const void *data, uint32_t n) {
    // The count cannot exceed n, so narrowing it loses nothing.
    return static_cast<uint32_t>(zr_os_write_all(handle, data, n));
}

// Goes on after partial writes: of 10 bytes, a first result of 6 leads to a second call for 4. It
// answers the bytes written, so a result below n is the sign of failure, with errno telling why.
uint64_t zr_os_write_all(int handle, const void *data, uint64_t n) {
    auto *bytes = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    while (done < n) {
        ssize_t rc = zr_file_os().write(handle, bytes + done, n - done);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            break;
        // A write that takes nothing and reports no error would repeat forever, so it is ended as
        // an I/O error.
        if (rc == 0) {
            errno = EIO;
            break;
        }
        done += static_cast<uint64_t>(rc);
    }
    return done;
}

// A false answer can also mean that the name could not be examined, for example for lack of
// permission on a directory above it.
bool zr_os_stat_exists(const char *name) {
    struct stat record;
    return stat(name, &record) == 0;
}
