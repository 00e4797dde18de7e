// The file package's table of system calls.
#include "utility/core/zr_file_os.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// open(2) takes its mode as a variadic argument, so this wrapper gives it the fixed
// three-parameter type of the table's slot.
int posix_open(const char *path, int flags, mode_t mode) {
    return open(path, flags, mode);
}

// Filled by position: the order must match the members of zr_file_os_t.
const zr_file_os_t posix_table = {
    posix_open, close, read,   pread,  write, lseek, fstat,     ftruncate,
    fdatasync,  fsync, rename, remove, mkdir, rmdir, fallocate,
};

std::atomic<const zr_file_os_t *> current{&posix_table};

} // namespace

const zr_file_os_t &zr_file_os() {
    return *current.load(std::memory_order_acquire);
}

const zr_file_os_t *zr_file_os_posix() {
    return &posix_table;
}

const zr_file_os_t *zr_file_os_install(const zr_file_os_t *table) {
    // One atomic step swaps and fetches the old table, which the caller can reinstall.
    return current.exchange(table != nullptr ? table : &posix_table, std::memory_order_acq_rel);
}
