// Whole transfers on a descriptor: every byte asked for, resuming after interruptions and short
// transfers, in pieces the kernel takes. The one read-all and write-all of the product's files,
// pipes and sockets.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The offset of a transfer at the descriptor's own position (read and write, not pread/pwrite).
inline constexpr int64_t KORVANE_IO_AT_POSITION = -1;

struct korvane_io_t {
    uint64_t moved = 0; // the bytes that moved
    int error = 0;      // 0 when all moved (a read: or the end came first), else the call's errno
};

// Reads up to length bytes at offset (or at the position); short only at the end of the file.
korvane_io_t korvane_read_all(int fd, void *buf, uint64_t length,
                              int64_t offset = KORVANE_IO_AT_POSITION);

// Writes length bytes at offset (or at the position); a call that writes nothing is EIO. A socket
// is written without SIGPIPE: a peer that has gone is an EPIPE. pwrite_fn, where given, stands in
// for pwrite (a test's failing file).
using korvane_pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);
korvane_io_t korvane_write_all(int fd, const void *buf, uint64_t length,
                               int64_t offset = KORVANE_IO_AT_POSITION,
                               korvane_pwrite_fn pwrite_fn = nullptr);
