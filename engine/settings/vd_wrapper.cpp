// File and directory wrappers: the call, its count and the engine's error code.
#include "engine/settings/vd_wrapper.h"

#include "engine/settings/vd_file_replace.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_pid_file.h"

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// These wrappers sit between the engine and the file library. The usual path is to make the
// library call, add its cost to the statistics record, and pass the error through one mapping
// function that swaps the library's code for an engine code. A null error means success, and
// pool_file chooses between the codes for pool files and those for other files. Larger operations,
// such as reading a range or giving back reserved space, are built from the smaller wrappers.
constexpr uint32_t CODE_DISK_FULL = 50007;
constexpr uint32_t CODE_RESOURCES = 50010;
// This code and the next have no case of their own in the mapping, which turns them into a general
// I/O error. Functions that treat them specially must test for them before they map.
constexpr uint32_t CODE_NOT_FOUND = 50005;
constexpr uint32_t CODE_EXISTS = 50006;

// One multi-counter add; nothing without a record.
void count(vd_statistics_t *stats, zr_log_t *log, std::initializer_list<vd_stat_entry_t> entries) {
    if (stats == nullptr)
        return;
    for (const vd_stat_entry_t &e : entries)
        vd_statistics_add(stats, log, e.id, e.amount);
}

uint32_t length_of(const char *text) {
    return static_cast<uint32_t>(strlen(text));
}

} // namespace

zr_errstack_t *vd_wrapper_map_error(zr_errstack_t *error, bool pool_file) {
    if (error == nullptr)
        return nullptr;
    // The code is changed in place, so the message lines gathered so far stay on the same error.
    // Only the resource case ignores pool_file.
    switch (zr_errstack_get_code(error)) {
    case CODE_DISK_FULL:
        zr_errstack_set_code(error, pool_file ? VD_ERROR_POOL_DISK_FULL : VD_ERROR_FILE_DISK_FULL);
        break;
    case CODE_RESOURCES:
        zr_errstack_set_code(error, VD_ERROR_OUT_OF_RESOURCES);
        break;
    default:
        zr_errstack_set_code(error, pool_file ? VD_ERROR_IO : VD_ERROR_FILE_IO);
        break;
    }
    return error;
}

// The result is an error even when none is passed in, so a caller can use this for an allocation
// that failed without an error of its own.
zr_errstack_t *vd_wrapper_out_of_resources(zr_errstack_t *error) {
    if (error == nullptr)
        return zr_errstack_create(VD_ERROR_OUT_OF_RESOURCES,
                                  "Out of memory or other system resources.");
    zr_errstack_set_code(error, VD_ERROR_OUT_OF_RESOURCES);
    zr_errstack_add(error, "Out of memory or other system resources.");
    return error;
}

zr_errstack_t *vd_wrapper_sync_directory(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                         const char *path) {
    zr_errstack_t *error = zr_filemisc_sync_directory(path);
    count(stats, log, {{VD_STAT_OPEN_COUNT, 1}});
    return vd_wrapper_map_error(error, pool_file);
}

namespace {

// The open with its count and context line, its error still in the library's code.
zr_errstack_t *open_counted(vd_statistics_t *stats, zr_log_t *log, const char *path, uint32_t flags,
                            zr_file_t **file, const char *root = nullptr) {
    // The code is left unmapped here because the range read has to recognise a file that was not
    // found. Only a successful open is counted.
    zr_errstack_t *error =
        root != nullptr ? file_open_beneath(file, root, path, flags) : file_open(file, path, flags);
    if (error == nullptr) {
        count(stats, log, {{VD_STAT_OPEN_COUNT, 1}});
        return nullptr;
    }
    if ((flags & FILE_CREATE) != 0)
        zr_errstack_add(error, "Error creating file \"%s\".", path);
    return error;
}

} // namespace

zr_errstack_t *vd_wrapper_open_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t flags, zr_file_t **file) {
    return vd_wrapper_map_error(open_counted(stats, log, path, flags, file), pool_file);
}

zr_errstack_t *vd_wrapper_open_file_beneath(vd_statistics_t *stats, zr_log_t *log,
                                            bool pool_file, const char *root, const char *path,
                                            uint32_t flags, zr_file_t **file) {
    return vd_wrapper_map_error(open_counted(stats, log, path, flags, file, root), pool_file);
}

zr_errstack_t *vd_wrapper_read_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    zr_file_t *file, void *buffer, uint32_t length,
                                    uint32_t *bytes_read) {
    // The count goes to a local first, so that a failed read reports zero bytes to both the caller
    // and the statistics, whatever the library stored.
    uint32_t got = 0;
    zr_errstack_t *error = file_read(file, buffer, length, &got);
    count(stats, log, {{VD_STAT_READ_COUNT, 1}, {VD_STAT_READ_BYTES, error == nullptr ? got : 0}});
    *bytes_read = error == nullptr ? got : 0;
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_read_line(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    zr_file_t *file, uint32_t line_number, zr_rope_t *line,
                                    uint32_t maximum) {
    // The file's position decides which line is read. The line_number argument serves the error
    // message alone, so the caller has to keep it in step.
    zr_errstack_t *error = file_read_line(file, line, maximum);
    count(stats, log, {{VD_STAT_READ_COUNT, 1}, {VD_STAT_READ_BYTES, zr_rope_length(line)}});
    if (error == nullptr)
        return nullptr;
    zr_errstack_add(error, "Maximum line length reached (%" PRIu32 ") on line %" PRIu32 ".",
                    maximum, line_number);
    zr_errstack_add(error, "Error reading from file \"%s\".", file_get_name(file));
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_load_rope(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t mode, zr_rope_t *data) {
    zr_errstack_t *error = file_load(path, mode != 0 ? mode : FILE_BINARY, data);
    int64_t length = zr_rope_length(data);
    // The number of reads is worked out from the length: one for each full piece and one for the
    // end. Two and a half pieces give 3, exactly two pieces also give 3, and an empty result gives
    // 1.
    count(stats, log,
          {{VD_STAT_OPEN_COUNT, 1},
           {VD_STAT_READ_BYTES, length},
           {VD_STAT_READ_COUNT, length / ZR_FILE_LOAD_PIECE + 1}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_load_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t maximum, uint32_t mode,
                                    bool *missing, void *buffer, uint32_t *length) {
    if (missing != nullptr)
        *missing = false;
    // The load gathers its own figures here, and they reach the statistics only when it succeeds.
    // This path does not go through count, so it needs its own test for a null record.
    iostat_t io;
    iostat_initialise(&io);
    zr_errstack_t *error =
        zr_wrapper_file_load(&io, nullptr, nullptr, path, buffer, maximum, length);
    (void)mode; // every load reads binary bytes
    if (error == nullptr) {
        if (stats != nullptr)
            vd_statistics_add_io_stat(stats, log, &io);
        return nullptr;
    }
    // This has to come before the mapping, which overwrites the code that tells a missing file
    // from other failures.
    if (missing != nullptr)
        *missing = zr_errstack_get_code(error) == CODE_NOT_FOUND;
    return vd_wrapper_map_error(error, pool_file);
}

// A missing file and a short one both return success with a warning in the log, so the caller must
// compare bytes_read with length. Asking for 8192 bytes where 5000 remain gives no error and a
// bytes_read of 5000.
zr_errstack_t *vd_wrapper_read_file_range(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                          const char *path, uint64_t offset, uint32_t length,
                                          uint32_t extra_flags, void *buffer,
                                          uint32_t *bytes_read) {
    *bytes_read = 0;
    zr_file_t *file = nullptr;
    zr_errstack_t *error =
        open_counted(stats, log, path, extra_flags | FILE_BINARY | FILE_READ_ONLY, &file);
    if (error != nullptr) {
        if (zr_errstack_get_code(error) == CODE_NOT_FOUND) {
            // The error ends here instead of going to the caller, so it has to be destroyed.
            // Nothing was opened, so there is no file to close.
            zr_errstack_destroy(error);
            VD_LOG(log, ZR_LOG_WARNING, "File \"%s\" is missing.", path);
            return nullptr;
        }
        return vd_wrapper_map_error(error, pool_file);
    }
    // A new handle already stands at the start, so offset 0 needs no seek and none is counted.
    if (offset != 0)
        error = vd_wrapper_seek_file(stats, log, pool_file, file, offset, 0);
    if (error == nullptr) {
        error = vd_wrapper_read_file(stats, log, pool_file, file, buffer, length, bytes_read);
        if (error == nullptr && *bytes_read < length)
            VD_LOG(log, ZR_LOG_WARNING, "File \"%s\" is truncated.", path);
    }
    // The close runs after a failed seek or read too, or the handle would leak. The earlier error
    // is the one kept, as it tells the cause.
    error = zr_errstack_keep_first(error, vd_wrapper_close_file(nullptr, log, pool_file, file));
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_seek_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    zr_file_t *file, uint64_t offset, uint32_t origin) {
    zr_errstack_t *error = file_seek(file, offset, origin);
    count(stats, log, {{VD_STAT_SEEK_COUNT, 1}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_truncate_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                        const char *path, uint64_t length) {
    zr_errstack_t *error = file_truncate_name(path, length);
    count(stats, log, {{VD_STAT_TRUNCATE_COUNT, 1}});
    return vd_wrapper_map_error(error, pool_file);
}

// Works on an open file where the function above takes a path. Both count as a truncation, even
// when the new length is greater.
zr_errstack_t *vd_wrapper_set_file_length(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                          zr_file_t *file, uint64_t length) {
    zr_errstack_t *error = file_set_length(file, length);
    count(stats, log, {{VD_STAT_TRUNCATE_COUNT, 1}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_write_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                     zr_file_t *file, const void *data, uint32_t length) {
    int64_t written = 0;
    zr_errstack_t *error = file_write(file, data, length, &written);
    // The amount is signed, and a value below zero must not lower the running total, so it counts
    // as 0.
    count(stats, log, {{VD_STAT_WRITE_COUNT, 1}, {VD_STAT_WRITE_BYTES, written > 0 ? written : 0}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_write_line(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                     zr_file_t *file, const char *text) {
    zr_errstack_t *error = file_write_text(file, 1, text);
    // The bytes counted are the length of the text passed in, whether or not the write succeeded.
    // The text "hello" adds 5.
    count(stats, log, {{VD_STAT_WRITE_COUNT, 1}, {VD_STAT_WRITE_BYTES, length_of(text)}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_file_exists(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                      const char *path, uint32_t *exists) {
    zr_errstack_t *error = file_exists(path, exists);
    count(stats, log, {{VD_STAT_OPEN_COUNT, 1}});
    return vd_wrapper_map_error(error, pool_file);
}

// Nothing is counted for a close, so the statistics argument may be null even where the caller has
// a record.
zr_errstack_t *vd_wrapper_close_file(vd_statistics_t *, zr_log_t *, bool pool_file,
                                     zr_file_t *file) {
    return vd_wrapper_map_error(file_close(file), pool_file);
}

zr_errstack_t *vd_wrapper_close_named_file(zr_log_t *, bool pool_file, zr_file_t *file) {
    // The name is copied before the close, because the message needs it at a point where the file
    // object can no longer be used.
    std::string name = file_get_name(file);
    zr_errstack_t *error = vd_wrapper_map_error(file_close(file), pool_file);
    if (error != nullptr)
        zr_errstack_add(error, "Error closing file \"%s\".", name.c_str());
    return error;
}

zr_errstack_t *vd_wrapper_get_path_type(vd_statistics_t *stats, zr_log_t *log, const char *path,
                                        uint32_t length, uint32_t *kind) {
    // Counted as two opens before the call, whatever its outcome. The error goes back with the
    // library's code, as there is no pool_file here to map it by.
    count(stats, log, {{VD_STAT_OPEN_COUNT, 2}});
    return file_get_type(path, length, kind);
}

zr_errstack_t *vd_wrapper_create_directory(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                           const char *path, uint32_t length, uint32_t kind) {
    zr_errstack_t *error = zr_filemisc_create(path, length, kind);
    count(stats, log, {{VD_STAT_OPEN_COUNT, 1}});
    // An existing directory returns early with a code of its own. Going on to the mapping would
    // turn it into a general I/O error, and the caller could not tell the two apart.
    if (error != nullptr && zr_errstack_get_code(error) == CODE_EXISTS) {
        zr_errstack_set_code(error, 2);
        return error;
    }
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_delete_path(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                      const char *path, uint32_t length, uint32_t kind) {
    // Directories are refused before anything is deleted or counted. The caller gets an error as
    // well as the assertion, so it cannot take the request for done.
    if (kind == ZR_FT_DIRECTORY) {
        ZR_ASSERT_FAIL("Wrapper does not capture dir delete stats.");
        return zr_errstack_create(pool_file ? VD_ERROR_IO : VD_ERROR_FILE_IO,
                                  "Wrapper does not capture dir delete stats.");
    }
    zr_errstack_t *error = zr_filemisc_delete(path, length, kind);
    count(stats, log, {{VD_STAT_DELETE_COUNT, 1}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_replace_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                       const char *source, const char *destination) {
    // The destination has to be probed before the copy, since afterwards it would exist in either
    // case. A delete is counted only when there was a file to replace.
    bool replaces = file_can_open(destination) != 0;
    count(stats, log, {{VD_STAT_OPEN_COUNT, 2}, {VD_STAT_DELETE_COUNT, replaces ? 1 : 0}});
    return vd_wrapper_map_error(
        zr_filemisc_copy_file(source, length_of(source), destination, length_of(destination)),
        pool_file);
}

zr_errstack_t *vd_wrapper_directory_exists(vd_statistics_t *stats, zr_log_t *log, const char *path,
                                           uint32_t *exists) {
    zr_errstack_t *error = zr_filemisc_directory_exists(path, exists);
    count(stats, log, {{VD_STAT_OPEN_COUNT, 1}});
    // Without a pool_file argument, every failure gets the same I/O code, including a lack of
    // resources.
    if (error != nullptr)
        zr_errstack_set_code(error, VD_ERROR_IO);
    return error;
}

zr_errstack_t *vd_wrapper_save_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t flags, const void *data,
                                    uint32_t length, int64_t *bytes_written) {
    int64_t written = 0;
    // A caller that names neither text nor binary gets binary. An explicit choice is left alone.
    if ((flags & (FILE_TEXT | FILE_BINARY)) == 0)
        flags |= FILE_BINARY;
    zr_errstack_t *error = file_save(path, flags, 1, data, length, &written);
    count(stats, log,
          {{VD_STAT_OPEN_COUNT, 1},
           {VD_STAT_WRITE_COUNT, 1},
           {VD_STAT_WRITE_BYTES, written > 0 ? written : 0}});
    // The caller gets the amount exactly as the library set it, also on failure, while the
    // statistics above take only a positive one.
    if (bytes_written != nullptr)
        *bytes_written = written;
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_replace_contents(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                           const char *path, const void *data, uint32_t length) {
    zr_errstack_t *error = vd_file_replace(path, data, length);
    // A replacement is counted as all or nothing: the full length when it succeeds and 0 bytes
    // when it fails, with the open and the write counted either way.
    count(stats, log,
          {{VD_STAT_OPEN_COUNT, 1},
           {VD_STAT_WRITE_COUNT, 1},
           {VD_STAT_WRITE_BYTES, error == nullptr ? length : 0}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_open_directory(zr_log_t *, bool pool_file, zr_dirread_t *reader,
                                         const char *path, uint32_t length) {
    return vd_wrapper_map_error(zr_dirread_open(reader, path, length), pool_file);
}

zr_errstack_t *vd_wrapper_read_directory(zr_log_t *, bool pool_file, zr_dirread_t *reader,
                                         zr_rope_t *name, uint32_t *end, uint32_t *kind) {
    return vd_wrapper_map_error(zr_dirread_next(reader, name, end, kind), pool_file);
}

zr_errstack_t *vd_wrapper_close_directory(zr_log_t *, bool pool_file, zr_dirread_t *reader) {
    return vd_wrapper_map_error(zr_dirread_close(reader), pool_file);
}

zr_errstack_t *vd_wrapper_rename_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                      const char *from, const char *to) {
    // The attempt is counted before the rename, so failures are included.
    count(stats, log, {{VD_STAT_RENAME_COUNT, 1}});
    zr_errstack_t *failed = file_rename(from, length_of(from), to, length_of(to), ZR_FT_FILE);
    if (failed == nullptr)
        return nullptr;
    // The system's reason first, then where and what.
    zr_errstack_t *error =
        zr_errstack_create(zr_errstack_get_code(failed), "%s", zr_errstack_get_line(failed, 0));
    // The new error has taken its code and first line from this one, so it can be destroyed only
    // now. The text was passed through "%s" so that a percent sign in a file name is not read as a
    // format.
    zr_errstack_destroy(failed);
    zr_errstack_add(error, "Internal reference #5BD2D47A.");
    zr_errstack_add(error, "Error renaming file from \"%s\" to \"%s\".", from, to);
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_get_file_size(zr_log_t *, bool pool_file, const char *path,
                                        uint64_t *size, uint64_t *allocated, bool *exists) {
    *size = 0;
    *allocated = 0;
    if (exists != nullptr)
        *exists = false;
    // The allocation is what the file system reports it holds (blocks of 512 bytes), so that a
    // zero-length file with space reserved ahead reads as allocated.
    struct stat record;
    if (stat(path, &record) != 0) {
        // The value of errno is saved at once, because any later library call may change it.
        int failure = errno;
        // Only these two codes show that the path is not there. With a refusal such as EACCES the
        // file may well exist, so exists becomes true although an error is returned.
        if (exists != nullptr)
            *exists = failure != ENOENT && failure != ENOTDIR;
        return vd_wrapper_map_error(
            zr_errstack_create_os(failure, "Error reading the size of \"%s\".", path), pool_file);
    }
    // A file of length 0 with 2048 blocks reserved gives size 0 and allocated 1048576. A sparse
    // file goes the other way, with allocated below size.
    if (exists != nullptr)
        *exists = true;
    *size = static_cast<uint64_t>(record.st_size);
    *allocated = static_cast<uint64_t>(record.st_blocks) * 512;
    return nullptr;
}

zr_file_t *vd_wrapper_open_console(uint32_t kind) {
    switch (kind) {
    case 1:
        return file_standard_stream(ZR_STANDARD_INPUT);
    case 2:
        return file_standard_stream(ZR_STANDARD_ERROR);
    // Any kind other than 1 or 2 means standard output, 0 included.
    default:
        return file_standard_stream(ZR_STANDARD_OUTPUT);
    }
}

zr_errstack_t *vd_wrapper_lock_pool(vd_statistics_t *stats, bool pool_file, const char *path,
                                    zr_log_t *log, zr_file_t **file) {
    *file = nullptr;
    // The outcome starts as failed, so a lock call that returns without setting it is not taken
    // for ownership.
    uint32_t outcome = ZR_PID_FILE_FAILED, pid = 0;
    zr_errstack_t *error = pid_file_lock(path, log, &outcome, &pid, file);
    count(stats, log,
          {{VD_STAT_OPEN_COUNT, 1},
           {VD_STAT_READ_COUNT, 1},
           {VD_STAT_READ_BYTES, VD_WRAPPER_LOCK_FILE_BYTES}});
    // A failed outcome and an error must come together. If the outcome is failed with no error,
    // one is made here, since the default case below would otherwise return null and read as
    // success.
    if ((outcome == ZR_PID_FILE_FAILED) != (error != nullptr)) {
        ZR_ASSERT_FAIL("Lock outcome and error disagree.");
        if (error == nullptr)
            return zr_errstack_create(VD_ERROR_IO, "Error locking PID file.");
    }
    // Only an owned lock counts a write and returns success. The held and stale cases build their
    // own errors and skip the mapping, which would replace the locked code that callers can test
    // for.
    switch (outcome) {
    case ZR_PID_FILE_OWNED:
        count(stats, log,
              {{VD_STAT_WRITE_COUNT, 1}, {VD_STAT_WRITE_BYTES, VD_WRAPPER_LOCK_FILE_BYTES}});
        return nullptr;
    case ZR_PID_FILE_HELD:
        return zr_errstack_create(
            VD_ERROR_LOCKED,
            "It appears that the Vollerand is currently opened by a process with a\nprocess ID "
            "of %" PRIu32 ". Please wait until that process has closed the\nVollerand.",
            pid);
    case ZR_PID_FILE_STALE:
        return zr_errstack_create(
            VD_ERROR_LOCKED,
            "The Vollerand lock file is currently still locked, but it appears\nthat the "
            "Vollerand is no longer open. Either wait for the\noperating system to free the "
            "lock or delete the lock file\n\"%s\".",
            path);
    default:
        return vd_wrapper_map_error(error, pool_file);
    }
}

zr_errstack_t *vd_wrapper_unlock_pool(vd_statistics_t *stats, bool pool_file, zr_file_t *file,
                                      zr_log_t *log) {
    zr_errstack_t *error = pid_file_unlock(file, log);
    if (error == nullptr) {
        // A delete is counted only when the unlock succeeds.
        count(stats, log, {{VD_STAT_DELETE_COUNT, 1}});
        return nullptr;
    }
    return vd_wrapper_map_error(error, pool_file);
}

namespace {

// A new empty file (an existing one is cut to empty) with size bytes reserved for it; its length
// becomes size only when expand is set. Reserving is a hint where the file system cannot.
zr_errstack_t *create_reserved(const char *path, uint64_t size, bool expand) {
    zr_file_t *file = nullptr;
    zr_errstack_t *error =
        file_open(&file, path, FILE_WRITE_ONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    // A size of 0 skips the reservation, because fallocate rejects a zero length as invalid. The
    // empty file is then the whole result.
    if (error == nullptr && size != 0) {
        int rc;
        do
            rc = fallocate(file->handle, expand ? 0 : FALLOC_FL_KEEP_SIZE, 0,
                           static_cast<off_t>(size));
        while (rc != 0 && errno == EINTR);
        // The call is repeated while a signal interrupts it. After that, a file system without
        // support is tolerated: with expand the length is set by truncation, which reserves no
        // blocks, and without expand the file stays empty. Other failures, such as a full disk,
        // become the error.
        if (rc != 0 && errno != EOPNOTSUPP)
            error = zr_errstack_create_last_error("Error allocating %" PRIu64 " bytes.", size);
        else if (rc != 0 && expand)
            error = file_truncate_name(path, size);
    }
    // The file is null only if the open failed. Otherwise it is closed on failure too, and an
    // allocation error takes precedence over a close error.
    if (file != nullptr)
        error = zr_errstack_keep_first(error, file_close(file));
    if (error != nullptr)
        zr_errstack_add(error, "Creation and Allocation of file \"%s\" failed.", path);
    return error;
}

} // namespace

zr_errstack_t *vd_wrapper_allocate_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                        const char *path, uint64_t size, bool expand) {
    zr_errstack_t *error = create_reserved(path, size, expand);
    // The requested size is counted even when the allocation fails, unlike the bulk version below.
    count(stats, log,
          {{VD_STAT_ALLOC_NEW_COUNT, 1}, {VD_STAT_ALLOC_BYTES, static_cast<int64_t>(size)}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_allocate_files(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                         const zr_file_bulk_entry_t *files, uint32_t count_of,
                                         bool expand) {
    uint64_t total = 0;
    zr_errstack_t *error = nullptr;
    // The error test also ends the loop after an undo. The inner loop leaves i wrapped to
    // 4294967295 and the increment brings it back to 0, so without this test the batch would start
    // again.
    for (uint32_t i = 0; i < count_of && error == nullptr; ++i) {
        error = create_reserved(zr_rope_text(files[i].name), files[i].size, expand);
        if (error == nullptr) {
            total += files[i].size;
            continue;
        }
        // What this call made goes again, so that a failed batch leaves nothing behind.
        while (i-- > 0) {
            zr_errstack_t *undo = zr_filemisc_delete(zr_rope_text(files[i].name),
                                                     zr_rope_length(files[i].name), ZR_FT_FILE);
            // A failed delete is dropped, so that the caller sees why the allocation failed and
            // not why the cleanup did.
            if (undo != nullptr)
                zr_errstack_destroy(undo);
        }
        total = 0;
        zr_errstack_add(error, "Bulk file allocation failed.");
    }
    // Three files of 100, 200 and 300 bytes count 600 bytes when all succeed. If one fails, the
    // bytes are 0, but the call and its three files are still counted.
    count(stats, log,
          {{VD_STAT_BULK_ALLOC_COUNT, 1},
           {VD_STAT_BULK_ALLOC_FILES_COUNT, count_of},
           {VD_STAT_ALLOC_BYTES, static_cast<int64_t>(total)}});
    return vd_wrapper_map_error(error, pool_file);
}

zr_errstack_t *vd_wrapper_release_unused_allocation(vd_statistics_t *stats, zr_log_t *log,
                                                    bool pool_file, const char *path,
                                                    uint64_t *released, bool *exists) {
    uint64_t bytes = 0, size = 0, before = 0, after = 0;
    bool there = false;
    // The gain is found by measuring the allocation before and after the cut. Each step runs only
    // if the one before succeeded, so a missing file is never passed on to the truncation.
    zr_errstack_t *error = vd_wrapper_get_file_size(log, pool_file, path, &size, &before, &there);
    // Cutting a file to its own length gives back the blocks reserved past its end.
    if (error == nullptr)
        error = file_truncate_name(path, size);
    if (error == nullptr)
        error = vd_wrapper_get_file_size(log, pool_file, path, &size, &after, &there);
    // Going from 1048576 to 4096 allocated bytes releases 1044480. The comparison guards the
    // unsigned subtraction, which would wrap to a huge number if the allocation had grown in the
    // meantime.
    if (error == nullptr)
        bytes = before > after ? before - after : 0;
    else
        zr_errstack_add(error, "Error shrinking file \"%s\".", path);
    count(stats, log,
          {{VD_STAT_UNALLOC_COUNT, 1}, {VD_STAT_UNALLOC_BYTES, static_cast<int64_t>(bytes)}});
    // Both results are optional and are set on failure as well, with released at 0 because bytes
    // changes only on success.
    if (released != nullptr)
        *released = bytes;
    if (exists != nullptr)
        *exists = there;
    return vd_wrapper_map_error(error, pool_file);
}
