// XCOMM connections below the negotiation: names and addresses, sockets, the client connect and
// reconnect, server listen, accept and the holding of a broken connection for its client.
#include "transport/xcomm.h"

#include "platform/clock.h"
#include "transport/ost_string.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Bound of one TCP connect attempt, as a Windows stack gives up on an unanswered connect.
constexpr uint64_t connect_attempt_limit_ms = 21000;
// This wait follows each failed attempt except a refused one, the last included. With three
// attempts that all time out, a connect returns after about 3 * (21 + 1) = 66 seconds.
constexpr uint64_t connect_retry_wait_ms = 1000;
constexpr int bind_attempts = 5;

// One connect with a time limit; 0 or the error number.
int timed_connect(int sock, const struct sockaddr_in *sin, uint64_t limit_ms) {
    // In non-blocking mode connect returns at once with EINPROGRESS, so the wait happens in poll,
    // where it can be bounded. The socket stays non-blocking afterwards.
    if (xcomm_set_nonblocking(sock, true) != 0)
        return errno;
    if (::connect(sock, reinterpret_cast<const struct sockaddr *>(sin), sizeof *sin) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    // The deadline is fixed once, so a poll interrupted by a signal resumes with the time that is
    // left instead of a fresh limit.
    uint64_t deadline = korvane_clock_ms() + limit_ms;
    for (;;) {
        uint64_t now = korvane_clock_ms();
        // This test must come before the subtraction below: the values are unsigned, and a
        // deadline already passed would wrap to a huge number.
        if (now >= deadline)
            return ETIMEDOUT;
        struct pollfd p = {sock, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(deadline - now));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ETIMEDOUT;
        break;
    }
    // Poll reports a failed connect as ready too, so readiness alone proves nothing. SO_ERROR
    // holds the real outcome, with 0 for an established connection.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// The connect attempts of a connect or a reconnect. The socket of an unbound connection is made
// again after a failed attempt, so each attempt starts from a clean socket.
int connect_attempts(xcomm_endp_t *endp, xcomm_fd_t *fd, bool again) {
    char name[XCOMM_NAME_SIZE];
    xcomm_svc_name(sizeof name, name, &fd->remote);
    char text[128];
    int err = 0;
    for (int attempt = 0; attempt < endp->connect_attempts; attempt++) {
        // A local.len of 0 marks an unbound socket; a bound one is tried again as it is, which
        // keeps its address. In a reconnect this holds for every connection, because
        // xcomm_client_resocket has already zeroed the local address.
        if (attempt > 0 && fd->local.len == 0) {
            int rc = xcomm_client_resocket(fd);
            if (rc != 0)
                return rc;
        }
        err = timed_connect(fd->sock, &fd->remote.sin, connect_attempt_limit_ms);
        if (err == 0)
            return 0;
        xcomm_errmsg(err, text, sizeof text);
        XLOG_DETAIL(endp,
                    again ? "%s: re-connect[%d]- errno: %d, errmsg: %s\n"
                          : "%s: connect[%d]- errno: %d, errmsg: %s\n",
                    __func__, attempt, err, text);
        // A refusal is a definite answer from the remote host, so it ends the loop without using
        // up the remaining attempts, and has its own return code. Other errors are tried again.
        if (err == ECONNREFUSED) {
            XLOG_WARN(endp,
                      again ? "re-connect to: %s failed: errno: %d, errmsg: %s\n"
                            : "connect to: %s failed: errno: %d, errmsg: %s\n",
                      name, err, text);
            XLOG_DETAIL(endp, "%s: error - connection refused\n", __func__);
            return XCOMM_ERR_CONNREFUSED;
        }
        korvane_sleep_ms(connect_retry_wait_ms);
    }
    // The number and text logged here are those of the last attempt; earlier ones appear only in
    // the detail log.
    XLOG_WARN(endp,
              again ? "re-connect to: %s failed: errno: %d, errmsg: %s\n"
                    : "connect to: %s failed: errno: %d, errmsg: %s\n",
              name, err, text);
    XLOG_DETAIL(endp, "%s: error - connection\n", __func__);
    return XCOMM_ERR_CONN;
}

// Reads back the address the system gave the socket, so fd->sock must already be set. The port is
// kept in host order in local.port, beside the network order of local.sin.
int fill_local(xcomm_fd_t *fd) {
    socklen_t len = sizeof fd->local.sin;
    if (getsockname(fd->sock, reinterpret_cast<struct sockaddr *>(&fd->local.sin), &len) != 0)
        return -1;
    fd->local.len = len;
    fd->local.port = ntohs(fd->local.sin.sin_port);
    return 0;
}

// Returns the port in host order, or 0 for an empty or unknown service name; the caller takes 0 as
// "no port found". The AF_INET hint is what makes the cast to sockaddr_in valid.
int lookup_service(const char *service) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (service[0] == '\0' || getaddrinfo(nullptr, service, &hints, &res) != 0 || res == nullptr)
        return 0;
    int port = ntohs(reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_port);
    freeaddrinfo(res);
    return port;
}

} // namespace

// Takes "port@host", where the port may be a number or a service name, or a host alone. For
// "5000@localhost" the text splits at the first '@', 5000 parses as the port and the resolver
// supplies the address.
int xcomm_name_to_svc(const char *name, xcomm_endp_t *endp, xcomm_svc_t *svc) {
    std::memset(svc, 0, sizeof *svc);
    svc->sin.sin_family = AF_INET;
    svc->sin.sin_addr.s_addr = htonl(INADDR_ANY);
    svc->len = sizeof svc->sin;
    // A null name, or one with nothing before the '@', succeeds with any address and port 0; what
    // follows the '@' is not read. Binding to such a result lets the system choose the port.
    if (name == nullptr || name[0] == '@')
        return 0;
    char port_text[256], host[256];
    const char *at = std::strchr(name, '@');
    if (at != nullptr) {
        size_t n = static_cast<size_t>(at - name);
        // Using >= keeps one byte for the terminator, so each part may have at most 255 characters
        // and the copies below fit.
        if (n >= sizeof port_text || std::strlen(at + 1) >= sizeof host)
            return XCOMM_ERR_NAME;
        std::memcpy(port_text, name, n);
        port_text[n] = '\0';
        std::strcpy(host, at + 1);
    } else {
        if (std::strlen(name) >= sizeof host)
            return XCOMM_ERR_NAME;
        port_text[0] = '\0';
        std::strcpy(host, name);
    }
    char *end = nullptr;
    // The number counts only if the whole text was consumed: "5000" is numeric, while "5000x"
    // stops at the x and is looked up as a service name. Empty text leaves end at the start and is
    // not numeric either.
    unsigned long number = std::strtoul(port_text, &end, 10);
    bool numeric = end != port_text && *end == '\0';
    // A number beyond 16 bits names no port (rather than a truncated one).
    int port = (numeric && number <= 65535) ? static_cast<int>(number) : 0;
    if (!numeric)
        port = lookup_service(port_text);
    // Several cases meet here: no port part, an unknown service, an explicit 0, and a number such
    // as 70000. All of them fall back to the endpoint's default port, which is stored in network
    // order.
    if (port == 0) {
        port = ntohs(endp->default_port);
        XLOG_INFO(endp,
                  "%s: using default port %d since we could not find the specified port in "
                  "'/etc/services'",
                  __func__, port);
        if (port == 0)
            return XCOMM_ERR_NAME;
    }
    // An empty host, as in "5000@", keeps the any-address set at the top, which suits a name used
    // for binding.
    if (host[0] != '\0') {
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        char decimal[16];
        snprintf(decimal, sizeof decimal, "%d", port);
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host, decimal, &hints, &res) != 0 || res == nullptr)
            return XCOMM_ERR_NAME;
        // Only the first address found is used; further addresses of the same host are not tried.
        svc->sin.sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    svc->sin.sin_port = htons(static_cast<uint16_t>(port));
    svc->port = static_cast<uint32_t>(port);
    return 0;
}

char *xcomm_svc_name(size_t size, char *buffer, const xcomm_svc_t *svc) {
    char addr[80];
    if (xcomm_inet_ntop(&svc->sin.sin_addr, addr) == nullptr) {
        char text[128];
        int err = xcomm_errmsg(0, text, sizeof text);
        snprintf(buffer, size, "xcomm_inet_ntop failed: errno: %d, errmsg: %s\n", err, text);
    } else {
        snprintf(buffer, size, "%d@%s", static_cast<int>(svc->port), addr);
    }
    return buffer;
}

int xcomm_is_remote(const xcomm_svc_t *svc) {
    char addr[80];
    if (xcomm_inet_ntop(&svc->sin.sin_addr, addr) == nullptr) {
        char text[128];
        int err = xcomm_errmsg(0, text, sizeof text);
        xcomm_log_sev(__FILE__, __LINE__, XCOMM_LOG_WARNING,
                      "xcomm_inet_ntop failed: errno: %d, errmsg: %s\n", err, text);
        return 1;
    }
    if (transport_log_default()->xcomm_detail.load(std::memory_order_relaxed))
        xcomm_log_detail(__FILE__, __LINE__, "%s: Service address %s \n", __func__, addr);
    return std::strcmp(addr, "127.0.0.1") == 0 ? 0 : 1;
}

// Takes a connection entry from the endpoint, gives it a socket with its options set, binds it if
// a local name is given, and puts it on the active list. The endpoint lock is held only around the
// list work, so name lookup and the bind waits do not block other threads.
int xcomm_socket(const xcomm_sockopt_t *table, const char *local_name, xcomm_endp_t *endp) {
    xcomm_endp_lock(endp);
    xcomm_fd_t *fd = xcomm_get_fd(endp);
    xcomm_endp_unlock(endp);
    if (fd == nullptr)
        return XCOMM_ERR_NOCONN;
    // Each failure after the entry was taken must leave through here, or the entry would be lost
    // to the endpoint. A negative sock means there is no socket to close yet.
    auto give_back = [&](int sock, int rc) {
        if (sock >= 0)
            close(sock);
        xcomm_endp_lock(endp);
        xcomm_put_fd(fd, endp);
        xcomm_endp_unlock(endp);
        return rc;
    };
    bool named = local_name != nullptr && local_name[0] != '\0';
    if (named) {
        int rc = xcomm_name_to_svc(local_name, endp, &fd->local);
        if (rc != 0)
            return give_back(-1, rc);
    }
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return give_back(-1, XCOMM_ERR_SOCKOPT);
    // Options are set before the bind because some, such as SO_REUSEADDR, affect a bind only if
    // they are already in place.
    int rc = xcomm_set_sockopts(table, sock);
    if (rc == 0) {
        rc = xcomm_set_config_sockopts(sock);
        if (rc != 0) {
            char text[128];
            int err = xcomm_errmsg(0, text, sizeof text);
            XLOG_ERR(endp, "%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", __func__,
                     err, text);
        }
    }
    if (rc != 0)
        return give_back(sock, rc);
    if (named) {
        ost_strlcpy(endp->rname, sizeof endp->rname, local_name);
        bool bound = false;
        for (int attempt = 0; attempt < bind_attempts && !bound; attempt++) {
            // The waits before the five attempts are 0, 2, 4, 6 and 8 seconds, so an address that
            // stays in use holds the caller for about 20 seconds before XCOMM_ERR_BIND.
            korvane_sleep_ms(static_cast<uint64_t>(attempt) * 2000);
            XLOG_DEBUG(endp, "bind to name=%s\n", local_name);
            if (::bind(sock, reinterpret_cast<struct sockaddr *>(&fd->local.sin),
                       sizeof fd->local.sin) == 0) {
                bound = true;
            } else {
                char text[128];
                int err = xcomm_errmsg(0, text, sizeof text);
                XLOG_NOTICE(endp, "%s: bind failed - errno: %d, errmsg: %s \n", __func__, err,
                            text);
            }
        }
        if (!bound)
            return give_back(sock, XCOMM_ERR_BIND);
        // fill_local works on fd->sock, so it is set before the entry is published. It goes back
        // to -1 on failure, since give_back closes the socket and the returned entry must not keep
        // its number.
        fd->sock = sock;
        if (fill_local(fd) != 0) {
            char text[128];
            int err = xcomm_errmsg(0, text, sizeof text);
            XLOG_ERR(endp, "%s: getsockname - errno: %d, errmsg: %s\n", __func__, err, text);
            fd->sock = -1;
            return give_back(sock, XCOMM_ERR_NAME);
        }
        if (xcomm_detail_on(endp)) {
            char buf[XCOMM_NAME_SIZE];
            XLOG_DETAIL(endp, "%s: %s\n", __func__, xcomm_svc_name(sizeof buf, buf, &fd->local));
        }
    } else {
        // The zero length left here is what tells connect_attempts that this connection is unbound
        // and may get a new socket.
        std::memset(&fd->local, 0, sizeof fd->local);
    }
    xcomm_endp_lock(endp);
    fd->sock = sock;
    xcomm_insert_activefd(fd, endp);
    xcomm_endp_unlock(endp);
    return 0;
}

// Replaces the socket of a client connection with a fresh, unbound one that has the client
// options. On failure fd->sock stays -1, so no later close can hit a descriptor number that has
// since been reused.
int xcomm_client_resocket(xcomm_fd_t *fd) {
    if (fd->sock >= 0)
        close(fd->sock);
    fd->sock = -1;
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return XCOMM_ERR_SOCKOPT;
    int rc = xcomm_set_sockopts(xcomm_client_sockopts, sock);
    if (rc == 0)
        rc = xcomm_set_config_sockopts(sock);
    if (rc != 0) {
        close(sock);
        return rc;
    }
    fd->sock = sock;
    // The old local address belonged to the closed socket. The new one is known only after the
    // connect, when fill_local reads it.
    std::memset(&fd->local, 0, sizeof fd->local);
    return 0;
}

// Ends the TLS state and the socket but leaves the entry itself, its list membership and its
// reconnect identity alone. That lets xcomm_server_reconnect close a connection and still hold it
// for its client.
int xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
    XLOG_INFO(endp, "%s: closing connection local: %s remote: %s, reconnect allowed=%d\n", __func__,
              xcomm_fd_addr(fd, true, lb, sizeof lb), xcomm_fd_addr(fd, false, rb, sizeof rb),
              static_cast<int>(fd->reconnect.allowed));
    // TLS is ended while the descriptor it runs over is still open.
    if (fd->ssl != nullptr)
        xcomm_ssl_close(fd, 0);
    if (fd->sock >= 0)
        close(fd->sock);
    fd->sock = -1;
    return 0;
}

// Connects each active entry of an open, non-listening endpoint to the same remote, one after
// another. Every pass of the loop starts and ends with the endpoint lock held and drops it for the
// network work, so the error returns inside the loop leave with it already released.
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name) {
    xcomm_endp_lock(endp);
    if ((endp->flags & XCOMM_ENDP_OPEN) == 0 || (endp->flags & XCOMM_ENDP_LISTEN) != 0) {
        xcomm_endp_unlock(endp);
        return XCOMM_ERR_ENDP;
    }
    xcomm_svc_t svc;
    int rc = xcomm_name_to_svc(remote_name, endp, &svc);
    if (rc != 0) {
        xcomm_endp_unlock(endp);
        return rc;
    }
    // No exception leaves the transport's exported calls: a refused allocation is an error.
    std::vector<xcomm_fd_t *> streams;
    try {
        // The entries are copied first because the lock is dropped during each connect, and the
        // linked list could change under a walk that goes on across that gap.
        for (xcomm_link_t *l = endp->active_list.next; l != &endp->active_list; l = l->next)
            streams.push_back(XCOMM_FD_OF(l));
    } catch (const std::bad_alloc &) {
        xcomm_endp_unlock(endp);
        return XCOMM_ERR_NOMEM;
    }
    for (xcomm_fd_t *fd : streams) {
        fd->remote = svc;
        char rb[XCOMM_NAME_SIZE], lb[XCOMM_NAME_SIZE];
        xcomm_svc_name(sizeof rb, rb, &fd->remote);
        XLOG_INFO(endp, "%s: connect to: %s\n", __func__, rb);
        // Connecting and negotiating can take many seconds, so they run without the lock.
        xcomm_endp_unlock(endp);
        rc = connect_attempts(endp, fd, false);
        if (rc != 0)
            return rc;
        rc = xcomm_send_negotiate(ctx, endp, XCOMM_NEGOTIATE_CONNECT, fd);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: send_negotiate failed for (%s) rc=%d\n", __func__, rb, rc);
            return XCOMM_ERR_NEGOTIATE;
        }
        xcomm_fd_t *out = nullptr;
        rc = xcomm_get_negotiate(endp, fd, &out);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: get_negotiate failed for (%s) rc=%d\n", __func__, rb, rc);
            // A server without TLS closes a connection that asks for it: say so, since the host
            // sees only the failed open otherwise.
            if (rc == XCOMM_ERR_CLOSED && (endp->ssl_flags & XCOMM_SSL_REQUIRED))
                XLOG_ERR(endp,
                         "TLS required: the server (%s) closed the connection instead of "
                         "agreeing TLS\n",
                         rb);
            return XCOMM_ERR_NEGOTIATE;
        }
        // An unbound socket gets its address and port only when it connects, so they are read now.
        if (fill_local(fd) != 0) {
            char text[128];
            int err = xcomm_errmsg(0, text, sizeof text);
            XLOG_ERR(endp, "%s: getsockname - errno: %d, errmsg: %s\n", __func__, err, text);
            return XCOMM_ERR_NAME;
        }
        XLOG_INFO(endp, "%s: successfully connected local: %s remote: %s\n", __func__,
                  xcomm_svc_name(sizeof lb, lb, &fd->local), rb);
        // Taken again for the state and statistics below, and kept for the next pass or for the
        // flag after the loop.
        xcomm_endp_lock(endp);
        fd->plain_agreed = fd->ssl == nullptr;
        fd->state |= XCOMM_FD_CONNECTED;
        xcomm_fd_touch(fd);
        endp->stats.conns_made++;
    }
    // Reached only when all entries have connected and negotiated; a failure part way returns
    // without setting the endpoint flag.
    endp->flags |= XCOMM_ENDP_CONNECTED;
    xcomm_endp_unlock(endp);
    return 0;
}

// Brings a broken client connection back in the same entry: old TLS and half-done transfers are
// dropped, a new socket is connected, and the negotiation names the connection by its object and
// key. The connected state is set again only after all steps have succeeded.
int xcomm_client_reconnect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if (xcomm_is_server(endp) || (endp->flags & XCOMM_ENDP_OPEN) == 0)
        return XCOMM_ERR_ENDP;
    char rb[XCOMM_NAME_SIZE], lb[XCOMM_NAME_SIZE];
    xcomm_svc_name(sizeof rb, rb, &fd->remote);
    XLOG_INFO(endp, "attempting re-connect to: %s\n", rb);
    // Noted before the TLS state is closed, as it decides further down whether a new handshake is
    // run on the new socket.
    bool had_ssl = fd->ssl != nullptr;
    if (had_ssl)
        xcomm_ssl_close(fd, 1);
    // Until the new socket is negotiated, reads take no more than each header needs.
    fd->plain_agreed = false;
    // What was half read on the old socket is lost with it; the server sends it again whole.
    bool failed = false;
    // A failed release is logged in the call but does not stop the reconnect; the flag is not
    // looked at here.
    xcomm_drop_receive(endp, fd, &failed);
    // A half-written message is written again from its start; which messages the server still
    // needs, and in which order, the reconnect negotiation decides.
    if (fd->send_msg != nullptr) {
        fd->send_msg = nullptr;
        fd->send_state = XCOMM_FD_INIT_HDR;
    }
    int rc = xcomm_client_resocket(fd);
    if (rc != 0) {
        XLOG_WARN(endp, "xcomm_client_resocket failed: rc=%d\n", rc);
        return rc;
    }
    rc = connect_attempts(endp, fd, true);
    if (rc != 0)
        return rc;
    XLOG_INFO(endp, "%s: calling send_negotiate for re-connect, object:key=(0x%llx:%d)\n", __func__,
              static_cast<unsigned long long>(fd->reconnect.object),
              static_cast<int>(fd->reconnect.key));
    rc = xcomm_send_negotiate(ctx, endp, XCOMM_NEGOTIATE_RECONNECT, fd);
    if (rc != 0) {
        XLOG_WARN(endp, "%s: send_negotiate for re-connect failed - %d, key=%d\n", __func__, rc,
                  static_cast<int>(fd->reconnect.key));
        return XCOMM_ERR_NEGOTIATE;
    }
    xcomm_fd_t *out = nullptr;
    rc = xcomm_get_negotiate(endp, fd, &out);
    if (rc != 0) {
        XLOG_WARN(endp, "%s: get_negotiate for re-connect failed for (%s) - %d\n", __func__, rb,
                  rc);
        return XCOMM_ERR_NEGOTIATE;
    }
    // A negotiation can return 0 and still yield no connection, so this is tested apart from rc.
    if (out == nullptr) {
        XLOG_WARN(endp, "%s: get_negotiate for re-connect unable to return fd for (%s) - %d\n",
                  __func__, rb, rc);
        return XCOMM_ERR_NEGOTIATE;
    }
    assert(out == fd && "fd == reconnected_fd");
    if (fill_local(fd) != 0) {
        char text[128];
        int err = xcomm_errmsg(0, text, sizeof text);
        XLOG_DETAIL(endp, "%s: getsockname for reconnect - errno: %d, errmsg: %s\n", __func__, err,
                    text);
        return XCOMM_ERR_NAME;
    }
    // The handshake comes after the reconnect negotiation, so the negotiation messages go over the
    // new socket before TLS is started here.
    if (had_ssl) {
        rc = xcomm_ssl_connect(endp, fd);
        if (rc != 0) {
            XLOG_WARN(endp, "%s: xcomm_ssl_connect failed: rc=%d\n", __func__, rc);
            return rc;
        }
    }
    XLOG_INFO(endp, "%s: successfully re-connected local: %s remote: %s\n", __func__,
              xcomm_svc_name(sizeof lb, lb, &fd->local), rb);
    fd->plain_agreed = fd->ssl == nullptr;
    fd->state |= XCOMM_FD_CONNECTED;
    xcomm_fd_touch(fd);
    endp->stats.reconnects++;
    endp->flags |= XCOMM_ENDP_CONNECTED;
    // A thread waiting in poll holds the old socket in its set, not the new one.
    xcomm_endp_wake(endp);
    return 0;
}

// The two sides do different things here. A client dials again and gets 0 once it is connected; a
// server cannot dial its client, so its 0 means only that the connection is now held until the
// client returns.
int xcomm_fd_try_reconnect(xcomm_ctx_t *ctx, xcomm_fd_t *fd, xcomm_endp_t *endp) {
    XLOG_DEBUG(endp,
               "%s: endp[%p] fd[%p], sock=%d, state=%d, next_send=%u, next_recv=%u, reconnect "
               "allowed=%d\n",
               __func__, static_cast<void *>(endp), static_cast<void *>(fd), fd->sock,
               static_cast<int>(fd->state), fd->next_send, fd->next_recv, endp->reconnect_allowed);
    int rc;
    if (xcomm_is_server(endp)) {
        rc = xcomm_server_reconnect(endp, fd);
    } else if (endp->reconnect_allowed && (fd->state & XCOMM_FD_CONNECTED) &&
               fd->reconnect.allowed) {
        // Without an identity from the server (it answered rval 0) no reconnect can succeed.
        rc = xcomm_client_reconnect(ctx, endp, fd);
    } else {
        rc = XCOMM_ERR_FD;
    }
    XLOG_DEBUG(endp, "%s: endp[%p] fd[%p], sock=%d, state=%d, rc=%d\n", __func__,
               static_cast<void *>(endp), static_cast<void *>(fd), fd->sock,
               static_cast<int>(fd->state), rc);
    return rc;
}

// An endpoint either listens or connects: this refuses one marked connected, as xcomm_connect
// refuses one that listens.
int xcomm_listen(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    if ((endp->flags & XCOMM_ENDP_OPEN) == 0 || (endp->flags & XCOMM_ENDP_CONNECTED) != 0)
        return XCOMM_ERR_ENDP;
    // The TLS context is made before the socket listens, so a bad key setup fails the call while
    // no client can connect yet. An existing context is kept.
    if ((endp->ssl_flags & XCOMM_SSL_ENABLED) && endp->ssl_ctx == nullptr) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                     endp->key_file ? endp->key_file : "NULL", rc);
            return rc;
        }
    }
    // The listening socket is expected in entry 0, so a socket must have been set up there
    // beforehand; a negative one fails just like a failed listen. Non-blocking mode keeps a later
    // accept from hanging when the waiting client has already gone.
    xcomm_fd_t *fd = &endp->fds[0];
    if (fd->sock < 0 || ::listen(fd->sock, endp->conns) != 0 ||
        xcomm_set_nonblocking(fd->sock, true) != 0) {
        char text[128];
        int err = xcomm_errmsg(0, text, sizeof text);
        XLOG_ERR(endp, "%s: listen - errno: %d, errmsg: %s\n", __func__, err, text);
        return XCOMM_ERR_LISTEN;
    }
    fd->state |= XCOMM_FD_READY;
    xcomm_fd_touch(fd);
    endp->flags |= XCOMM_ENDP_LISTEN;
    endp->next_key = 1;
    return 0;
}

int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *listen_fd) {
    int sock = accept4(listen_fd->sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0)
        return 0; // the client went away again, or another pass took it
    // The result is not passed on: xcomm_accept_socket closes the socket itself on failure, and
    // trouble with one client is not reported as an error of the listening connection.
    xcomm_accept_socket(endp, sock);
    return 0;
}

// Takes ownership of sock: it ends up in a connection entry or is closed on the error paths. No
// lock is taken here, so the list changes rely on what the caller holds.
int xcomm_accept_socket(xcomm_endp_t *endp, int sock) {
    xcomm_svc_t local = {}, remote = {};
    socklen_t len = sizeof local.sin;
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&local.sin), &len) != 0) {
        char text[128];
        int err = xcomm_errmsg(0, text, sizeof text);
        XLOG_NOTICE(endp, "%s: getsockname failed - error %d:%s", __func__, err, text);
        close(sock);
        return XCOMM_ERR_NOCONN;
    }
    local.len = len;
    len = sizeof remote.sin;
    // A failure here is tolerated, as the client may already have gone. The remote address then
    // stays zero and the connection is set up all the same.
    if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&remote.sin), &len) == 0)
        remote.len = len;
    // Other socket families (a test's socket pair) carry no IPv4 address.
    if (local.sin.sin_family != AF_INET)
        std::memset(&local.sin, 0, sizeof local.sin);
    if (remote.sin.sin_family != AF_INET)
        std::memset(&remote.sin, 0, sizeof remote.sin);
    local.port = ntohs(local.sin.sin_port);
    remote.port = ntohs(remote.sin.sin_port);
    // Sockets from xcomm_accept are non-blocking already; this covers those handed in from
    // elsewhere.
    xcomm_set_nonblocking(sock, true);
    xcomm_fd_t *fd = xcomm_get_fd(endp);
    if (fd == nullptr) {
        XLOG_NOTICE(endp, "%s: xcomm_get_fd failed - free_fds[%d]\n", __func__, endp->free_fds);
        close(sock);
        return XCOMM_ERR_NOCONN;
    }
    fd->sock = sock;
    fd->local = local;
    fd->remote = remote;
    // Set before the entry joins the active list. While it is set, xcomm_server_reconnect refuses
    // to hold the connection.
    fd->state |= XCOMM_FD_NEGOTIATING;
    xcomm_insert_activefd(fd, endp);
    char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
    XLOG_INFO(endp, "%s: accepted connection local: %s remote: %s\n", __func__,
              xcomm_svc_name(sizeof lb, lb, &local), xcomm_svc_name(sizeof rb, rb, &remote));
    return 0;
}

// Gives up a half-read message and sets reading back to the start of a header. It only ever sets
// *failed to true, so the caller must initialise it; an error does not stop the remaining steps.
void xcomm_drop_receive(xcomm_endp_t *endp, xcomm_fd_t *fd, bool *failed) {
    xcomm_msg_t *m = fd->receive_msg;
    if (m != nullptr) {
        XLOG_DEBUG(endp,
                   "release partial received resource, seq_no(%d),bytes_processed=%u, "
                   "total_bytes=%u, msg_p(%p)\n",
                   static_cast<int>(m->hdr.seq_no), static_cast<unsigned>(m->bytes_processed),
                   static_cast<unsigned>(m->total_bytes), static_cast<void *>(m));
        // The contents go first, because the callback is handed the message, which is freed just
        // below.
        if (m->release_cb != nullptr) {
            int rc = m->release_cb(endp, m);
            if (rc < 0) {
                XLOG_ERR(endp, "%s: error releasing msg contents. rc(%d)\n", __func__, rc);
                *failed = true;
            }
        }
        // A message marked for discard is freed by the transport itself, any other through the
        // endpoint's own free callback.
        int rc = m->status == XCOMM_MSG_DISCARD ? xcomm_msg_free(m) : endp->free_cb(m);
        if (rc < 0) {
            XLOG_ERR(endp, "%s: error releasing msg. rc(%d)\n", __func__, rc);
            *failed = true;
        }
        // Cleared even if a release failed, so the same message is not released a second time.
        fd->receive_msg = nullptr;
    }
    // Bytes counted as available belonged to the old stream and must not be taken for the start of
    // the next header.
    fd->peek_bytes_available = 0;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
}

// Ends what a broken server connection was reading and writing: a message being written goes
// out again from its start once the client is back.
int xcomm_server_reset_transfers(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    xcomm_msg_t *s = fd->send_msg;
    if (s != nullptr) {
        XLOG_DEBUG(endp, "reset partial response, seq_no(%d),bytes_processed=%u, total_bytes=%u\n",
                   static_cast<int>(s->hdr.seq_no), static_cast<unsigned>(s->bytes_processed),
                   static_cast<unsigned>(s->total_bytes));
        // If 4096 of 10000 bytes were written, the count returns to 0 and all 10000 go out again.
        // The message is only detached from the connection here, not freed.
        s->bytes_processed = 0;
        fd->send_msg = nullptr;
    }
    fd->send_state = XCOMM_FD_INIT_HDR;
    bool failed = false;
    xcomm_drop_receive(endp, fd, &failed);
    return failed ? XCOMM_ERR_FD : 0;
}

// Moves a broken server connection from the active list to the reconnect list, closes its socket
// and resets its transfers. One still negotiating, not active or not allowed to reconnect is
// refused and left unchanged.
int xcomm_server_reconnect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if (!xcomm_is_server(endp) || (fd->state & XCOMM_FD_NEGOTIATING) || !fd->reconnect.allowed ||
        (fd->state & XCOMM_FD_ACTIVE) == 0)
        return XCOMM_ERR_FD;
    xcomm_remove_activefd(endp, fd);
    xcomm_insert_reconnectfd(fd, endp);
    xcomm_close(endp, fd);
    // An error here means only that the half-read message could not be released properly; the
    // connection is by then closed and on the reconnect list.
    return xcomm_server_reset_transfers(endp, fd);
}
