// Whole transfers on a descriptor.
#include "platform/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// No call asks for more: the kernel moves at most about 2 GiB at once anyway.
constexpr uint64_t PIECE = uint64_t(1) << 30;

} // namespace

// Loops until length bytes have arrived, the file ends or a call fails. A length of 0 makes no
// system call and succeeds.
korvane_io_t korvane_read_all(int fd, void *buf, uint64_t length, int64_t offset) {
    korvane_io_t r;
    auto *p = static_cast<char *>(buf);
    while (r.moved < length) {
        const size_t ask = static_cast<size_t>(std::min(length - r.moved, PIECE));
        // read advances the descriptor's position itself, while pread leaves it alone, so only
        // pread needs the bytes already moved added to its offset.
        ssize_t n = offset == KORVANE_IO_AT_POSITION
                        ? ::read(fd, p + r.moved, ask)
                        : ::pread(fd, p + r.moved, ask, static_cast<off_t>(offset + r.moved));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Bytes read before the failure stay counted in moved.
            r.error = errno;
            break;
        }
        // The error stays 0 here, so a caller that needs every byte must compare moved with
        // length.
        if (n == 0)
            break; // the end of the file
        r.moved += static_cast<uint64_t>(n);
    }
    return r;
}

korvane_io_t korvane_write_all(int fd, const void *buf, uint64_t length, int64_t offset,
                               korvane_pwrite_fn pwrite_fn) {
    korvane_io_t r;
    auto *p = static_cast<const char *>(buf);
    // Assumes a socket until send says otherwise, which spares a separate check of the descriptor
    // type.
    bool socket = offset == KORVANE_IO_AT_POSITION;
    while (r.moved < length) {
        const size_t ask = static_cast<size_t>(std::min(length - r.moved, PIECE));
        ssize_t n;
        if (offset != KORVANE_IO_AT_POSITION) {
            // pwrite_fn takes effect only with an explicit offset; writes at the position ignore
            // it.
            n = (pwrite_fn ? pwrite_fn : ::pwrite)(fd, p + r.moved, ask,
                                                   static_cast<off_t>(offset + r.moved));
        } else if (socket) {
            n = ::send(fd, p + r.moved, ask, MSG_NOSIGNAL);
            // ENOTSOCK means nothing was sent, so the same piece is retried with write, and later
            // pieces go straight there.
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = ::write(fd, p + r.moved, ask);
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Stopping on 0 keeps the loop from spinning without progress; errno is not set in that
        // case, hence the fixed EIO.
        if (n <= 0) {
            r.error = n < 0 ? errno : EIO;
            break;
        }
        r.moved += static_cast<uint64_t>(n);
    }
    return r;
}
