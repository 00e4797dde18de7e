// The system calls of the file package, made through one table: the POSIX calls unless a test
// installs a table of its own (one that fails, tears or counts operations, or keeps a record of
// what is durable). Nothing in the product installs one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct zr_file_os_t {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t n);
    ssize_t (*pread)(int fd, void *buffer, size_t n, off_t offset);
    ssize_t (*write)(int fd, const void *data, size_t n);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat *record);
    int (*ftruncate)(int fd, off_t length);
    int (*fdatasync)(int fd);
    // Also the sync of a directory, through a descriptor opened on it.
    int (*fsync)(int fd);
    int (*rename)(const char *from, const char *to);
    // A file or an empty directory, as remove(3).
    int (*remove)(const char *path);
    int (*mkdir)(const char *path, mode_t mode);
    int (*rmdir)(const char *path);
    // fallocate(2). A table without it (NULL) has files grown by writing zeros instead.
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
};

// The table in force.
const zr_file_os_t &zr_file_os();
const zr_file_os_t *zr_file_os_posix();
// Installs a table (NULL: the POSIX one) and answers the one it replaces. Calls already under way
// finish on the table they started with.
const zr_file_os_t *zr_file_os_install(const zr_file_os_t *table);
