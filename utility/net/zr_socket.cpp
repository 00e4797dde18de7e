// Connected TCP sockets on BSD sockets and poll.
#include "utility/net/zr_socket.h"

#include "utility/net/zr_net_int.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Opens, configures, polls, reads, writes and closes TCP descriptors wrapped in a guarded
// zr_socket_t. Options go onto the bare descriptor first, the connect or takeover follows, and the
// object is built only once both end addresses are known, so a failed set-up leaves the caller no
// socket. Reads and writes branch on the tls pointer: null means plain system calls, and a TLS
// connect or accept on an open socket switches the path. zr_socket_tls_shutdown ends the session
// and clears that pointer, while zr_socket_close deals with the descriptor and the addresses.
// Public calls on a socket check its guards.
struct option_map_t {
    int level;
    int name;
    const char *text;
};

option_map_t option_of(uint8_t option) {
    switch (option) {
    case ZR_SOCKET_OPTION_NODELAY:
        return {IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY"};
    case ZR_SOCKET_OPTION_REUSEADDR:
        return {SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"};
    case ZR_SOCKET_OPTION_KEEPALIVE:
        return {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE"};
    case ZR_SOCKET_OPTION_SNDBUF:
        return {SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF"};
    case ZR_SOCKET_OPTION_RCVBUF:
        return {SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF"};
    }
    // Falls through to a "?" entry so that the caller gets a value even if the assertion returns;
    // zr_socket_set_option tests for that mark.
    ZR_ASSERT_FAIL("Invalid socket option");
    return {0, 0, "?"};
}

// Answers null on success. A failure carries two layers: the system error with the option's
// number, then a line with its readable name.
zr_errstack_t *set_int(int fd, int level, int name, int value, const char *text) {
    if (setsockopt(fd, level, name, &value, sizeof value) == 0)
        return nullptr;
    zr_errstack_t *e = zr_errstack_create_socket_error("Failed to set socket option: %d", name);
    zr_errstack_add(e, "Error applying %s to the socket.", text);
    return e;
}

zr_errstack_t *set_nonblocking(int fd) {
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop the other status flags.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        return nullptr;
    zr_errstack_t *e = zr_errstack_create_socket_error("Failed to set socket option: %d", 0);
    zr_errstack_add(e, "Error applying %s to the socket.", "non-blocking mode");
    return e;
}

// Works in both directions, since connect_entry must switch to non-blocking and back again. A
// failed F_GETFL gives -1, and the test on flags keeps that value from being written.
zr_errstack_t *set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (flags >= 0 && fcntl(fd, F_SETFL, wanted) == 0)
        return nullptr;
    return zr_errstack_create_socket_error("Error setting the socket's blocking mode.");
}

// The flags other than non-blocking, then the table's entries.
zr_errstack_t *apply_options(int fd, uint32_t flags, const zr_hash_table_t *options) {
    // The first failure stops everything after it, because each step runs only while e is null.
    // Options set before the failure stay set, and both callers then close the descriptor.
    zr_errstack_t *e = nullptr;
    if ((flags & ZR_SOCKET_NODELAY) != 0)
        e = set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    if (e == nullptr && (flags & ZR_SOCKET_KEEPALIVE) != 0) {
        e = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
        // The probe timings override the system defaults for this socket alone. With 60 s idle and
        // 6 probes 10 s apart, a silent peer is given up after about 60 + 6 * 10 = 120 s.
        if (e == nullptr)
            e = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, ZR_SOCKET_KEEPALIVE_IDLE_S, "TCP_KEEPIDLE");
        if (e == nullptr)
            e = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, ZR_SOCKET_KEEPALIVE_INTERVAL_S,
                        "TCP_KEEPINTVL");
        if (e == nullptr)
            e = set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, ZR_SOCKET_KEEPALIVE_COUNT, "TCP_KEEPCNT");
    }
    if (e == nullptr && (flags & ZR_SOCKET_SNDBUF) != 0)
        e = set_int(fd, SOL_SOCKET, SO_SNDBUF, ZR_SOCKET_SNDBUF_SIZE, "SO_SNDBUF");
    if (e == nullptr && (flags & ZR_SOCKET_RCVBUF) != 0)
        e = set_int(fd, SOL_SOCKET, SO_RCVBUF, ZR_SOCKET_RCVBUF_SIZE, "SO_RCVBUF");
    if (e == nullptr && options != nullptr) {
        uint32_t position;
        zr_hash_table_iterator_start(options, &position);
        void *value;
        const void *key;
        // e is tested before the iterator moves, so a failed option ends the walk at once. Table
        // entries come after the flags and therefore win where both set the same option.
        while (e == nullptr && (key = zr_hash_table_iterator_next(options, &position, &value))) {
            uint64_t v;
            // Key and value are copied out with memcpy, so nothing is assumed about how the table
            // aligns its storage.
            std::memcpy(&v, value, sizeof v);
            uint32_t option;
            std::memcpy(&option, key, sizeof option);
            e = zr_socket_set_option(static_cast<uint8_t>(option), fd, v);
        }
    }
    return e;
}

// Waits for a non-blocking connect to finish, at most timeout ms (0: no limit of our own).
int finish_connect(int fd, uint32_t timeout) {
    uint64_t deadline = zr_time_milliseconds() + timeout;
    while (true) {
        // A wait of -1 lets poll block without limit, which leaves the end of the attempt to the
        // system's own connect time-out.
        int wait = -1;
        if (timeout != 0) {
            // The remaining time is worked out anew on every pass, so signals cannot stretch the
            // limit. With a timeout of 3000 and an interruption after 1200 ms, the next poll waits
            // 1800 ms.
            uint64_t now = zr_time_milliseconds();
            if (now >= deadline)
                return ETIMEDOUT;
            wait = static_cast<int>(deadline - now);
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return errno;
        // An expired poll goes round once more, and the deadline test at the top turns it into
        // ETIMEDOUT.
        if (rc == 0)
            continue;
        // poll reports a refused connect as ready too, so readiness alone proves nothing. SO_ERROR
        // holds the real outcome: 0 for connected, otherwise the errno of the failed attempt.
        int error = 0;
        socklen_t n = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0)
            return errno;
        return error;
    }
}

// Makes one attempt on the entry remote is positioned on. On success *fd is the connected
// descriptor and the caller owns it; on failure the descriptor is closed here and *fd stays -1.
// option_failed tells zr_socket_connect whether trying another address makes sense.
zr_errstack_t *connect_entry(zr_socket_addr_t *remote, uint32_t timeout, uint32_t flags,
                             const zr_hash_table_t *options, int *fd, bool *option_failed) {
    *fd = -1;
    *option_failed = false;
    errno = 0;
    int s = ::socket(zr_socket_addr_get_family(remote),
                     zr_socket_addr_get_socktype(remote) | SOCK_CLOEXEC,
                     zr_socket_addr_get_protocol(remote));
    if (s < 0) {
        // errno is saved before any other call can overwrite it; the raw number also becomes the
        // error's code.
        int error = errno;
        return zr_errstack_create(static_cast<uint32_t>(error), "Error creating client socket: %s.",
                                  zr_os_error_text(error));
    }
    // Options go on before connect because the receive buffer size affects the TCP window scaling
    // agreed in the handshake.
    if (zr_errstack_t *e = apply_options(s, flags, options)) {
        ::close(s);
        *option_failed = true;
        return e;
    }
    // Connect without blocking, so that the time-out holds; the mode asked for comes after.
    int error = 0;
    if (zr_errstack_t *e = set_blocking(s, false)) {
        ::close(s);
        return e;
    }
    // A connect that succeeds at once skips the wait and leaves error at 0. EINPROGRESS is the
    // normal answer of a non-blocking socket, and any other errno is final for this address.
    if (::connect(s, zr_socket_addr_get_sockaddr(remote), zr_socket_addr_get_length(remote)) != 0)
        error = errno == EINPROGRESS ? finish_connect(s, timeout) : errno;
    if (error != 0) {
        ::close(s);
        return zr_errstack_create(static_cast<uint32_t>(error), "Error connecting socket: %s.",
                                  zr_os_error_text(error));
    }
    // The flag decides the mode the caller gets: without it the descriptor goes back to blocking
    // now that the timed part is over.
    if ((flags & ZR_SOCKET_NONBLOCKING) == 0)
        if (zr_errstack_t *e = set_blocking(s, true)) {
            ::close(s);
            return e;
        }
    *fd = s;
    return nullptr;
}

// Asks the system which address and port the descriptor was bound to, which for a client is known
// only after connect. The caller owns *local.
zr_errstack_t *local_address(int fd, zr_socket_addr_t **local) {
    sockaddr_storage name{};
    socklen_t n = sizeof name;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&name), &n) != 0) {
        int error = errno;
        return zr_errstack_create(static_cast<uint32_t>(error), "getsockname failed: %s",
                                  zr_os_error_text(error));
    }
    zr_errstack_t *e = zr_socket_addr_create(reinterpret_cast<sockaddr *>(&name), n, local);
    if (e != nullptr)
        zr_errstack_add(e, "zr_socket_addr_create failed on already  connected socket.");
    return e;
}

// Takes ownership of fd, remote and local, which zr_socket_close later releases. The memory comes
// raw from the allocator and no constructor runs, so every field is assigned here.
zr_socket_t *new_socket(int fd, zr_socket_addr_t *remote, zr_socket_addr_t *local, uint32_t timeout,
                        uint32_t flags, const char *peer_name) {
    auto *s = static_cast<zr_socket_t *>(zr_mem_alloc(sizeof(zr_socket_t)));
    s->head_guard = ZR_SOCKET_HEAD;
    s->fd = fd;
    s->tls = nullptr;
    s->remote = remote;
    s->local = local;
    s->timeout = timeout;
    s->flags = flags;
    zr_rope_initialise(&s->peer_name, peer_name);
    s->tail_guard = ZR_SOCKET_TAIL;
    return s;
}

// Waits for one event, with the timeout in microseconds. Running out of time is not an error: the
// answer is null with *available at 0, so callers must look at both.
zr_errstack_t *poll_one(zr_socket_t *socket, short events, uint64_t timeout, uint32_t *available) {
    zr_socket_check(socket);
    ZR_ASSERT(available != nullptr, "p_available cannot be NULL.");
    *available = 0;
    // Splits microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000 * 1000 =
    // 500000000 ns.
    timespec wait{static_cast<time_t>(timeout / 1000000),
                  static_cast<long>(timeout % 1000000) * 1000};
    uint64_t deadline = zr_time_microseconds() + timeout;
    while (true) {
        pollfd p{socket->fd, events, 0};
        int rc = ppoll(&p, 1, &wait, nullptr);
        // Error and hang-up conditions also count as available, since poll reports them unasked;
        // the read or write that follows then shows the failure.
        if (rc > 0) {
            *available = 1;
            return nullptr;
        }
        if (rc == 0)
            return nullptr;
        if (errno != EINTR) {
            int error = errno;
            return zr_errstack_create(zr_os_error_to_code(error), "%s", zr_os_error_text(error));
        }
        uint64_t now = zr_time_microseconds();
        // After a signal only the rest of the time is waited for. The subtraction is unsigned, so
        // a passed deadline is held at 0, which makes the next ppoll a single look without
        // waiting.
        uint64_t left = now >= deadline ? 0 : deadline - now;
        wait = {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    }
}

} // namespace

// The guards at both ends of the object catch overwritten memory and pointers that are not
// sockets; closing writes different values, so a stale pointer can be noticed as well.
void zr_socket_check(const zr_socket_t *socket) {
    if (socket == nullptr) {
        ZR_ASSERT_FAIL("Socket object is NULL");
        // Keeps the guard reads below off a null pointer if the assertion returns.
        return;
    }
    ZR_ASSERT(socket->head_guard == ZR_SOCKET_HEAD, "Invalid socket magic number 1");
    ZR_ASSERT(socket->tail_guard == ZR_SOCKET_TAIL, "Invalid socket magic number 2");
}

// Works on a bare descriptor because options are applied before a zr_socket_t exists. NONE does
// nothing and succeeds; NONBLOCKING is a descriptor flag rather than a socket option, so it goes
// through fcntl and is not read back.
zr_errstack_t *zr_socket_set_option(uint8_t option, int fd, uint64_t value) {
    if (option == ZR_SOCKET_OPTION_NONE)
        return nullptr;
    if (option == ZR_SOCKET_OPTION_NONBLOCKING)
        return set_nonblocking(fd);
    option_map_t o = option_of(option);
    if (o.text[0] == '?')
        return zr_errstack_create(50004, "Invalid socket option");
    int v = static_cast<int>(static_cast<uint32_t>(value));
    if (setsockopt(fd, o.level, o.name, &v, sizeof v) != 0)
        return zr_errstack_create_socket_error("Failed to set socket option: %d", o.name);
    int got = 0;
    socklen_t n = sizeof got;
    if (getsockopt(fd, o.level, o.name, &got, &n) != 0)
        return zr_errstack_create_socket_error("Failed to get socket option: %d", o.name);
    // The system may keep more buffer than asked (Linux doubles it for its own bookkeeping);
    // less than asked is a failure.
    bool buffer = option == ZR_SOCKET_OPTION_SNDBUF || option == ZR_SOCKET_OPTION_RCVBUF;
    uint64_t read_back = static_cast<uint32_t>(got);
    // Buffers must read back at least as large as asked: 65536 reads as 131072 on Linux and
    // passes, while a request cut by the system's limit to less than was asked fails. On/off
    // options are compared as zero or non-zero only, so a value of 5 that reads back as 1 passes.
    bool ok = buffer ? read_back >= static_cast<uint32_t>(value)
                     : (read_back != 0) == (static_cast<uint32_t>(value) != 0);
    // Only the low 32 bits reach the system, so a value that needs more is answered as an error.
    if (!ok || (value >> 32) != 0)
        return zr_errstack_create(50004, "Failed to verify socket option: %d", o.name);
    return nullptr;
}

zr_errstack_t *zr_socket_connect(const char *host, uint32_t port, uint32_t timeout, uint32_t flags,
                                 const zr_hash_table_t *options, zr_socket_t **socket) {
    *socket = nullptr;
    zr_socket_addr_t *remote = nullptr;
    if (zr_errstack_t *e = zr_socket_addr_create_from_host(host, port, &remote))
        return e;
    // Holds the error of the earliest failed address while later ones are tried. It is returned
    // when the list runs out and dropped once an address connects.
    zr_errstack_t *first = nullptr;
    int fd = -1;
    while (true) {
        bool option_failed;
        zr_errstack_t *e = connect_entry(remote, timeout, flags, options, &fd, &option_failed);
        if (e == nullptr)
            break;
        // The same options would be applied to every address, so an option failure ends the search
        // and is returned in place of earlier connect errors.
        if (option_failed) {
            zr_net_drop(first);
            zr_socket_addr_destroy(remote);
            return e;
        }
        // Suppose a name gives an IPv6 and an IPv4 entry and the first is unreachable: its error
        // is kept, remote moves on, and if the second connects, remote stays positioned on it for
        // zr_socket_get_remote_addr.
        first = zr_errstack_keep_first(first, e);
        if (zr_socket_addr_next(remote) == 0) {
            zr_socket_addr_destroy(remote);
            return first;
        }
    }
    zr_net_drop(first);
    zr_socket_addr_t *local = nullptr;
    if (zr_errstack_t *e = local_address(fd, &local)) {
        zr_socket_addr_destroy(remote);
        ::close(fd);
        return e;
    }
    *socket = new_socket(fd, remote, local, timeout, flags, host);
    return nullptr;
}

zr_errstack_t *zr_socket_create_from_fd(int fd, uint32_t timeout, uint32_t flags,
                                        const zr_hash_table_t *options, zr_socket_t **socket) {
    *socket = nullptr;
    // The descriptor belongs to this function from here on, so a caller must not close it even
    // when an error comes back.
    zr_errstack_t *e = apply_options(fd, flags, options);
    if (e == nullptr)
        e = set_blocking(fd, (flags & ZR_SOCKET_NONBLOCKING) == 0);
    sockaddr_storage peer{};
    socklen_t n = sizeof peer;
    // Each step runs only while e is null, so all failures meet in the one clean-up block below.
    if (e == nullptr && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &n) != 0) {
        int error = errno;
        e = zr_errstack_create(static_cast<uint32_t>(error), "getpeername failed: %s",
                               zr_os_error_text(error));
    }
    zr_socket_addr_t *remote = nullptr;
    zr_socket_addr_t *local = nullptr;
    if (e == nullptr)
        e = zr_socket_addr_create(reinterpret_cast<sockaddr *>(&peer), n, &remote);
    if (e == nullptr)
        e = local_address(fd, &local);
    zr_rope_t host;
    // Initialised before the outcome is known, so that both exits can finalise it.
    zr_rope_initialise(&host, "");
    if (e == nullptr)
        e = zr_socket_addr_get_host(remote, &host);
    if (e != nullptr) {
        zr_rope_finalise(&host);
        // Either address may still be null here, depending on which step failed;
        // zr_socket_addr_destroy accepts that.
        zr_socket_addr_destroy(remote);
        zr_socket_addr_destroy(local);
        ::close(fd);
        return e;
    }
    *socket = new_socket(fd, remote, local, timeout, flags, zr_rope_text(&host));
    zr_rope_finalise(&host);
    return nullptr;
}

// Null is accepted and does nothing. A failing close is only logged, and the object is released
// all the same, so the pointer is invalid afterwards in every case.
void zr_socket_close(zr_socket_t *socket) {
    if (socket == nullptr)
        return;
    zr_socket_check(socket);
    zr_socket_addr_destroy(socket->local);
    zr_socket_addr_destroy(socket->remote);
    if (::close(socket->fd) != 0)
        zr_low_log_event(ZR_EVENT_LEVEL_WARNING, nullptr, "Failed to close socket. %s",
                         zr_os_error_text(errno));
    zr_rope_finalise(&socket->peer_name);
    socket->fd = -1;
    socket->timeout = 0;
    // Marks the object as dead before the memory is given back, so that zr_socket_check can catch
    // a later use while the memory still holds these values.
    socket->head_guard = ZR_SOCKET_HEAD_DEAD;
    socket->tail_guard = ZR_SOCKET_TAIL_DEAD;
    zr_mem_free(socket);
}

int zr_socket_shutdown(zr_socket_t *socket, int how) {
    zr_socket_check(socket);
    ZR_ASSERT(how >= 0 && how <= 2, "Unknown shutdown mode.");
    // Maps the caller's 0, 1 and 2 onto the platform's constants. Any other number is passed on
    // unchanged for the system call to refuse, which gives 0.
    static const int modes[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    int mode = how >= 0 && how <= 2 ? modes[how] : how;
    return ::shutdown(socket->fd, mode) == 0 ? 1 : 0;
}

namespace {

// One read or write: through TLS when a session is attached, else the system call, repeated
// only when a signal interrupted it.
template <typename Buffer, typename Tls, typename System>
int32_t move_bytes(zr_socket_t *socket, Buffer buffer, int32_t length, Tls tls, System system) {
    zr_socket_check(socket);
    if (length < 0) {
        ZR_ASSERT_FAIL("Length is negative.");
        return -1;
    }
    if (socket->tls != nullptr) {
        // Starts at -1 so that a TLS call that fails without setting a count still reads as a
        // failure. The error itself is dropped, and the caller sees only the count.
        int32_t count = -1;
        zr_net_drop(tls(socket->tls, buffer, static_cast<uint32_t>(length), &count));
        return count;
    }
    zr_socket_clear_error();
    ssize_t rc;
    do
        rc = system(socket->fd, buffer, static_cast<size_t>(length));
    while (rc < 0 && errno == EINTR);
    // The count cannot exceed length, so it fits in 32 bits. It may be smaller than length, and
    // callers that need everything moved must loop.
    return static_cast<int32_t>(rc);
}

} // namespace

// On a plain socket, 0 for a non-zero length means that the peer has finished sending; -1 leaves
// the cause in errno.
int32_t zr_socket_read(zr_socket_t *socket, void *buffer, int32_t length) {
    return move_bytes(socket, buffer, length, zr_secure_socket_read,
                      [](int fd, void *b, size_t n) { return ::recv(fd, b, n, 0); });
}

int32_t zr_socket_write(zr_socket_t *socket, const void *buffer, int32_t length) {
    // MSG_NOSIGNAL turns a write to a closed connection into -1 with EPIPE; without it SIGPIPE
    // would end a process that does not handle the signal.
    return move_bytes(
        socket, buffer, length, zr_secure_socket_write,
        [](int fd, const void *b, size_t n) { return ::send(fd, b, n, MSG_NOSIGNAL); });
}

// If a record of 1000 bytes was decrypted and only 100 were read, the other 900 sit in the TLS
// session and the descriptor may stay silent, so polling it alone could wait out the timeout. Null
// arguments skip the shortcut and reach the checks in poll_one.
zr_errstack_t *zr_socket_poll_read(zr_socket_t *socket, uint64_t timeout, uint32_t *available) {
    // Bytes TLS has already taken off the socket are readable too.
    if (socket != nullptr && socket->tls != nullptr && available != nullptr &&
        SSL_pending(socket->tls->connection) > 0) {
        *available = 1;
        return nullptr;
    }
    return poll_one(socket, POLLIN, timeout, available);
}

zr_errstack_t *zr_socket_poll_write(zr_socket_t *socket, uint64_t timeout, uint32_t *available) {
    return poll_one(socket, POLLOUT, timeout, available);
}

// The address remains the socket's property: callers must not destroy it or use it after
// zr_socket_close.
zr_socket_addr_t *zr_socket_get_local_addr(const zr_socket_t *socket) {
    zr_socket_check(socket);
    return socket->local;
}

zr_socket_addr_t *zr_socket_get_remote_addr(const zr_socket_t *socket) {
    zr_socket_check(socket);
    return socket->remote;
}

int zr_socket_get_fd(const zr_socket_t *socket) {
    zr_socket_check(socket);
    return socket->fd;
}

// Answers from the flags given at creation, not from the descriptor, so a mode changed later
// through the descriptor is not seen.
bool zr_socket_is_nonblocking(const zr_socket_t *socket) {
    zr_socket_check(socket);
    return (socket->flags & ZR_SOCKET_NONBLOCKING) != 0;
}

// Hands over the stored peer name, which is the host text given to zr_socket_connect, or the
// numeric address for a taken-over descriptor. The session lands in socket->tls, and from then on
// reads and writes go through it.
zr_errstack_t *zr_socket_tls_connect(zr_socket_t *socket,
                                     const zr_secure_socket_credential_t *credential) {
    zr_socket_check(socket);
    return zr_secure_socket_connect(socket->fd, credential, zr_rope_text(&socket->peer_name),
                                    socket->timeout, &socket->tls);
}

zr_errstack_t *zr_socket_tls_accept(zr_socket_t *socket,
                                    const zr_secure_socket_credential_t *credential) {
    zr_socket_check(socket);
    return zr_secure_socket_accept(socket->fd, credential, socket->timeout, &socket->tls);
}

zr_errstack_t *zr_socket_tls_shutdown(zr_socket_t *socket) {
    zr_socket_check(socket);
    if (socket->tls == nullptr)
        return nullptr;
    zr_errstack_t *e = zr_secure_socket_shutdown(socket->tls);
    // Cleared even when the shutdown reports an error, so the session is not used again and a
    // second call simply succeeds.
    socket->tls = nullptr;
    return e;
}

int zr_socket_tls_enabled(const zr_socket_t *socket) {
    zr_socket_check(socket);
    return socket->tls != nullptr ? 1 : 0;
}
