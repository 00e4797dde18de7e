// Listening sockets on bind, listen, poll and accept4.
#include "utility/net/zr_listener.h"

#include "utility/net/zr_net_int.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// Must be called straight after the failing call, and saves errno first because the calls below
// may change it. The format needs exactly one %s, for the system's error text; errno itself
// becomes the code.
zr_errstack_t *socket_failure(const char *format, const char *host, uint32_t port) {
    int error = errno;
    zr_errstack_t *e =
        zr_errstack_create(static_cast<uint32_t>(error), format, zr_os_error_text(error));
    zr_errstack_add(e, "Error listening on %s port %u.", host, port);
    return e;
}

} // namespace

void zr_listener_check(const zr_listener_t *listener) {
    if (listener == nullptr) {
        ZR_ASSERT_FAIL("Listener object is NULL");
        return;
    }
    ZR_ASSERT(listener->head_guard == ZR_LISTENER_HEAD, "Invalid listener magic number 1");
    ZR_ASSERT(listener->tail_guard == ZR_LISTENER_TAIL, "Invalid listener magic number 2");
}

// On success the listener owns both the descriptor and the local address. The steps run as one
// chain that stops at the first failure, so the cleanup below is needed just once.
zr_errstack_t *zr_listener_create(const char *host, uint32_t port, uint32_t backlog,
                                  zr_listener_t **listener) {
    *listener = nullptr;
    zr_socket_addr_t *address = nullptr;
    if (zr_errstack_t *e = zr_socket_addr_create_from_host(host, port, &address))
        return e;
    int fd = ::socket(zr_socket_addr_get_family(address), SOCK_STREAM | SOCK_CLOEXEC, 0);
    zr_errstack_t *e = nullptr;
    int one = 1;
    if (fd < 0)
        e = socket_failure("Error creating listening socket: %s.", host, port);
    else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        e = socket_failure("Error setting SO_REUSEADDR: %s.", host, port);
    else if (::bind(fd, zr_socket_addr_get_sockaddr(address), zr_socket_addr_get_length(address)) !=
             0)
        e = socket_failure("Error binding socket: %s.", host, port);
    else if (::listen(fd, static_cast<int>(backlog)) != 0)
        e = socket_failure("Error listening on socket: %s.", host, port);
    // The requested address has served its purpose after bind. The variable then takes the address
    // the socket really has, which differs when port 0 was asked for and the system chose a free
    // one.
    zr_socket_addr_destroy(address);
    address = nullptr;
    if (e == nullptr) {
        sockaddr_storage name{};
        socklen_t n = sizeof name;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&name), &n) != 0)
            e = socket_failure("getsockname failed: %s", host, port);
        else
            e = zr_socket_addr_create(reinterpret_cast<sockaddr *>(&name), n, &address);
    }
    if (e != nullptr) {
        if (fd >= 0)
            ::close(fd);
        return e;
    }
    auto *l = static_cast<zr_listener_t *>(zr_mem_alloc(sizeof(zr_listener_t)));
    l->head_guard = ZR_LISTENER_HEAD;
    l->fd = fd;
    l->local = address;
    l->tail_guard = ZR_LISTENER_TAIL;
    *listener = l;
    return nullptr;
}

// Null is accepted. The local address is destroyed too, so a pointer from
// zr_listener_get_local_addr must not be used after this.
void zr_listener_close(zr_listener_t *listener) {
    if (listener == nullptr)
        return;
    zr_listener_check(listener);
    ::close(listener->fd);
    zr_socket_addr_destroy(listener->local);
    listener->head_guard = 0;
    listener->tail_guard = 0;
    zr_mem_free(listener);
}

zr_socket_addr_t *zr_listener_get_local_addr(const zr_listener_t *listener) {
    zr_listener_check(listener);
    return listener->local;
}

int zr_listener_get_fd(const zr_listener_t *listener) {
    zr_listener_check(listener);
    return listener->fd;
}

// Gives the port actually bound, even if the listener was created with port 0. An error from the
// lookup is dropped, and port starts at 0 for that case.
uint16_t zr_listener_get_port(const zr_listener_t *listener) {
    uint16_t port = 0;
    zr_net_drop(zr_socket_addr_get_port(zr_listener_get_local_addr(listener), &port));
    return port;
}

// Running out of time is no failure: the answer is null and *socket stays null, so callers must
// test both. The timeout is in microseconds.
zr_errstack_t *zr_listener_accept(zr_listener_t *listener, uint64_t timeout, uint32_t flags,
                                  uint32_t socket_timeout, zr_socket_t **socket) {
    zr_listener_check(listener);
    *socket = nullptr;
    // Fixed once, so that signals and lost connections, which go round the loop again, do not
    // lengthen the total wait.
    uint64_t deadline = zr_time_microseconds() + timeout;
    while (true) {
        uint64_t now = zr_time_microseconds();
        // The test keeps the unsigned subtraction from wrapping once the deadline has passed; a
        // wait of 0 still picks up a connection that is ready. With 1500000 left, wait is 1 second
        // and 500000000 nanoseconds.
        uint64_t left = now >= deadline ? 0 : deadline - now;
        timespec wait{static_cast<time_t>(left / 1000000),
                      static_cast<long>(left % 1000000) * 1000};
        pollfd p{listener->fd, POLLIN, 0};
        int rc = ppoll(&p, 1, &wait, nullptr);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            int error = errno;
            return zr_errstack_create(zr_os_error_to_code(error), "%s", zr_os_error_text(error));
        }
        if (rc == 0)
            return nullptr;
        // These flags apply to the accepted socket, not the listener. Since it is made
        // non-blocking here, ZR_SOCKET_NONBLOCKING is added below so that the socket object knows
        // the mode of its descriptor.
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // A connection that went away before we took it, or a signal: wait again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED || errno == EPROTO)
                continue;
            int error = errno;
            return zr_errstack_create(static_cast<uint32_t>(error),
                                      "Error accepting a connection: %s.", zr_os_error_text(error));
        }
        return zr_socket_create_from_fd(fd, socket_timeout, flags | ZR_SOCKET_NONBLOCKING, nullptr,
                                        socket);
    }
}
