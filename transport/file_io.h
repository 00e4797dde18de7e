// Local file objects: the data mover's shadow files, with positioned transfers and the I/O-record
// interface the page cache drives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct pcache_entry_t;

inline constexpr uint32_t FILE_IO_MAGIC_IN_USE = 0xFEEDFACE;
inline constexpr uint32_t FILE_IO_MAGIC_FREED = 0xDEADBEEF;
inline constexpr size_t FILE_IO_NAME_MAX = 253;

// Transfer kinds of file_io_aio. Without FILE_IO_SYNC the record is filled and the transfer
// done at once; with it the low bits (other than 0x10) choose a read (1) or a write (0).
inline constexpr int FILE_IO_READ = 0x1;
inline constexpr int FILE_IO_SYNC = 0x20;

struct file_io_t {
    int descriptor;
    int open_flags;
    uint32_t page_count;
    uint16_t file_id;
    uint32_t file_number;
    pcache_entry_t *pages; // this file's pages in the page cache (guarded by the cache lock)
    // 0, or the first error of an asynchronous write or failed page transfer. Completions run on
    // whatever thread collects them, so it is atomic.
    std::atomic<int> recorded_error;
    char name[FILE_IO_NAME_MAX + 1];
    struct stat status;
    uint32_t magic;
};

// One transfer record; the page cache owns them.
struct file_io_aio_t {
    int descriptor;
    int operation; // 1 write, 0 read
    void *buffer;
    size_t length;
    file_io_t *file;
    int64_t result; // -1 while not complete, else bytes moved or a negative FILE_ERR_ code
    uint64_t offset;
};

// Opens name with the POSIX open flags given (0600 for a file it creates). *result gets 0,
// FILE_ERR_NOMEM, FILE_ERR_OPEN, FILE_ERR_STAT or FILE_ERR_NOTFILE; errno tells why an open
// failed.
file_io_t *file_io_open(const char *name, int *result, int open_flags);
int file_io_close(file_io_t *file);

// 0 on success (a read that meets the end of the file included), -1 when the read fails;
// FILE_ERR_IO for a bad object.
int file_io_pread(file_io_t *file, void *buffer, uint64_t offset, size_t length);
// 0, or FILE_ERR_IO when any step fails.
int file_io_pwrite(file_io_t *file, const void *buffer, uint64_t offset, size_t length);

// The page cache's transfer: bytes moved, or FILE_ERR_NOSPC / FILE_ERR_NOMEM / FILE_ERR_IO.
int64_t file_io_aio(file_io_t *file, void *buffer, file_io_aio_t *record, int type, uint64_t offset,
                    size_t length);

int file_io_unlink(const char *name);
// Cuts path (in place) to its directory part; slashes and backslashes both separate.
char *file_io_dirname(char *path);
// A copy of name (at most 253 characters) with every backslash turned into a slash.
char *file_io_path_to_slashes(const char *name, char buffer[FILE_IO_NAME_MAX + 1]);

// Replaces the write call the transfers use, so tests can make the disk fail (null restores).
using file_io_pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);
void file_io_set_pwrite_for_test(file_io_pwrite_fn fn);
