// XCOMM's operating-system layer on POSIX sockets.
#include "transport/platform_xcomm.h"

#include "transport/transport_errors.h"
#include "transport/transport_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>

// Converts 64-bit values to and from network order, creates one process-wide mutex, moves scatter
// lists through sockets without blocking, and applies socket options. The mutex is created by
// whichever thread first swaps lock_taken from 0 to 1; other callers wait on two further flags for
// the outcome. Option settings live in a process-wide atomic array, and xcomm_set_config_sockopts
// turns their current values into a table for xcomm_set_sockopts. A table that switches keep-alive
// on must be applied to a socket before those settings, because xcomm_set_keepalive skips a socket
// where it is off.
uint64_t htonll(uint64_t value) {
    unsigned char b[8];
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    uint64_t out;
    // The bytes now lie in memory in network order, so out is meant to be stored or sent, not used
    // in arithmetic.
    std::memcpy(&out, b, 8);
    return out;
}

// Works by shifting, so the host's byte order does not matter and source needs no alignment: bytes
// 0 0 0 0 0 0 1 2 give 1 * 256 + 2 = 258.
void ntohll(const void *source, uint64_t *destination) {
    const unsigned char *b = static_cast<const unsigned char *>(source);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | b[i];
    *destination = v;
}

namespace {

std::atomic<int> lock_taken{0};
std::atomic<int> lock_available{0};
std::atomic<int> lock_failed{0};
pthread_mutex_t global_mutex;

void sleep_10ms() {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

} // namespace

// Initialises the mutex but does not lock it; callers still lock what xcomm_global_mutex returns.
int xcomm_global_lock() {
    int expected = 0;
    // The swap succeeds for one caller only, so the mutex cannot be initialised twice.
    if (lock_taken.compare_exchange_strong(expected, 1)) {
        xcomm_log_trace(1, __FILE__, __LINE__, "Acquiring global lock.\n");
        int rc = pthread_mutex_init(&global_mutex, nullptr);
        if (rc != 0) {
            char text[128];
            xcomm_errmsg(rc, text, sizeof text);
            xcomm_log_sev(__FILE__, __LINE__, XCOMM_LOG_ERROR,
                          "Global lock acquisition failed with error: %s.\n", text);
            // Failure is permanent: lock_taken stays 1, so later callers reach the wait loop, see
            // this flag and return 0 instead of sleeping for ever.
            lock_failed = 1;
            return 0;
        }
        // Must follow the initialisation, since xcomm_global_mutex hands out the address as soon
        // as this reads 1.
        lock_available = 1;
        xcomm_log_trace(1, __FILE__, __LINE__, "Global lock acquired.\n");
        return 1;
    }
    if (lock_available.load())
        return 1;
    xcomm_log_trace(1, __FILE__, __LINE__, "Waiting for global_lock.\n");
    while (!lock_available.load()) {
        if (lock_failed.load()) {
            xcomm_log_sev(__FILE__, __LINE__, XCOMM_LOG_ERROR, "Global lock acquisition failed.\n");
            return 0;
        }
        sleep_10ms();
    }
    xcomm_log_trace(1, __FILE__, __LINE__, "Global lock is available.\n");
    return 1;
}

pthread_mutex_t *xcomm_global_mutex() {
    return lock_available.load() ? &global_mutex : nullptr;
}

void xcomm_platform_init() {
    int ok = xcomm_global_lock();
    assert(ok && "0");
    (void)ok;
}

ssize_t xcomm_sendmsg(const xcomm_msghdr_t *msg, int sock) {
    // The strict comparison admits three entries here, while xcomm_recvmsg admits four.
    assert(MAX_BUF_COUNT > msg->msg_iovlen);
    struct msghdr mh = {};
    mh.msg_iov = msg->msg_iov;
    mh.msg_iovlen = static_cast<size_t>(msg->msg_iovlen);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process. MSG_DONTWAIT covers this call whatever mode the socket is in.
    // Fewer bytes than the list holds may be written, and the caller must send the rest.
    return ::sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t xcomm_sendmsg_gather(const xcomm_msghdr_t *msg, int sock) {
    assert(msg->msg_iovlen <= XCOMM_GATHER_MAX);
    struct msghdr mh = {};
    mh.msg_iov = msg->msg_iov;
    mh.msg_iovlen = static_cast<size_t>(msg->msg_iovlen);
    return ::sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t xcomm_recvmsg(int flags, const xcomm_msghdr_t *msg, int sock) {
    assert(msg->msg_iovlen <= MAX_BUF_COUNT);
    struct msghdr mh = {};
    mh.msg_iov = msg->msg_iov;
    mh.msg_iovlen = static_cast<size_t>(msg->msg_iovlen);
    return ::recvmsg(sock, &mh, (flags & MSG_PEEK) | MSG_DONTWAIT);
}

int xcomm_errmsg(int error, char *text, size_t size) {
    // errno is read before any library call here can change it.
    if (error == 0)
        error = errno;
    if (text != nullptr && size > 0) {
        // The GNU form may return a static text instead of filling the buffer.
        const char *s = strerror_r(error, text, size);
        if (s != text) {
            std::strncpy(text, s, size - 1);
            text[size - 1] = '\0';
        }
    }
    return error;
}

char *xcomm_inet_ntop(const struct in_addr *address, char *buffer) {
    return inet_ntop(AF_INET, address, buffer, 80) ? buffer : nullptr;
}

int xcomm_set_nonblocking(int sock, bool nonblocking) {
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0)
        return -1;
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes.
    fl = nonblocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(sock, F_SETFL, fl);
}

const xcomm_sockopt_t xcomm_server_sockopts[] = {
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1},
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

const xcomm_sockopt_t xcomm_client_sockopts[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

int xcomm_set_sockopts(const xcomm_sockopt_t *table, int sock) {
    for (const xcomm_sockopt_t *o = table; o->name[0] != '\0'; o++) {
        xcomm_log_debug(__FILE__, __LINE__, "name=%s, opt=%d\n", o->name, o->value);
        int v = o->value;
        int rc = setsockopt(sock, o->level, o->opt, &v, sizeof v);
        if (rc != 0) {
            char text[128];
            // Passing 0 picks up errno from setsockopt, so this has to come before the logging,
            // whose own calls may overwrite it.
            int err = xcomm_errmsg(0, text, sizeof text);
            xcomm_log_sev(__FILE__, __LINE__, XCOMM_LOG_ERROR,
                          "%s: setsockopt() - errno: %d, errmsg: %s rc = %d name = %s val = %d\n",
                          __func__, err, text, rc, o->name, o->value);
            // Options from earlier entries stay set on the socket; nothing is rolled back.
            return XCOMM_ERR_SOCKOPT;
        }
    }
    return 0;
}

namespace {

// No-delay is on unless the administrator switches it off: request, acknowledgement and the
// next request would otherwise each wait for the peer's delayed TCP acknowledgement.
std::atomic<int32_t> config_opts[7] = {0, 5242880, 2097152, 1, -1, -1, -1};

// Keep-alive times are configured in milliseconds; TCP takes whole seconds.
int ms_to_keepalive_seconds(int32_t ms) {
    // Rounds up, and never down to 0: 1 gives 1, 1500 gives 2499 / 1000 = 2, and 2000 gives 2999 /
    // 1000 = 2.
    return ms < 1000 ? 1 : (ms + 999) / 1000;
}

} // namespace

int xcomm_config_set(int option, int32_t value) {
    // Options count from 1, so element 0 of the array is filler and this check keeps the index
    // within 1 to 6.
    if (option < XCOMM_OPT_RCVBUF || option > XCOMM_OPT_KEEPINTVL)
        return -1;
    config_opts[option] = value;
    return 0;
}

int32_t xcomm_config_get(int option) {
    if (option < XCOMM_OPT_RCVBUF || option > XCOMM_OPT_KEEPINTVL)
        return -1;
    return config_opts[option].load();
}

int xcomm_set_config_sockopts(int sock) {
    // Room for the three possible options and the terminator; another option needs a larger array.
    xcomm_sockopt_t table[4];
    int n = 0;
    int32_t rcv = xcomm_config_get(XCOMM_OPT_RCVBUF);
    int32_t snd = xcomm_config_get(XCOMM_OPT_SNDBUF);
    int32_t nodelay = xcomm_config_get(XCOMM_OPT_NODELAY);
    if (rcv != 0)
        table[n++] = {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, rcv};
    if (snd != 0)
        table[n++] = {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, snd};
    if (nodelay >= 0)
        table[n++] = {"TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, nodelay};
    table[n] = {"", 0, 0, 0};
    int rc = xcomm_set_sockopts(table, sock);
    if (rc != 0)
        return rc;
    if (xcomm_config_get(XCOMM_OPT_KEEPIDLE) > 0 || xcomm_config_get(XCOMM_OPT_KEEPINTVL) > 0)
        return xcomm_set_keepalive(sock);
    return 0;
}

int xcomm_set_keepalive(int sock) {
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0)
        return XCOMM_ERR_SOCKOPT;
    if (!on)
        return 0;
    int32_t idle = xcomm_config_get(XCOMM_OPT_KEEPIDLE);
    int32_t intvl = xcomm_config_get(XCOMM_OPT_KEEPINTVL);
    // A time of 0 leaves the system's own value in place.
    if (idle > 0) {
        int s = ms_to_keepalive_seconds(idle);
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s) != 0)
            return XCOMM_ERR_SOCKOPT;
    }
    if (intvl > 0) {
        int s = ms_to_keepalive_seconds(intvl);
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s) != 0)
            return XCOMM_ERR_SOCKOPT;
    }
    return 0;
}
