// A scripted peer's bytes on a connected pair.
#include "tests/support/peer_stream.h"

#include "platform/io.h"

#include <sys/socket.h>
#include <unistd.h>

namespace korvane_test {

bool peer_stream(const uint8_t *data, size_t size, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    // Room for all of it at once: nobody reads until the bytes are in.
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (korvane_write_all(fds[1], data, size).error != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    shutdown(fds[1], SHUT_WR);
    return true;
}

} // namespace korvane_test
