// Test rig of the XCOMM tests: a scripted peer on raw sockets that writes and checks bytes
// written out by hand, and small wrappers that run our own client and server endpoints.
#pragma once

#include "tests/support/testsupport.h"
#include "transport/xcomm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace xcomm_rig {

using bytes = std::vector<uint8_t>;

// A header written the way the wire format reads, independent of the transport's own encoder.
inline bytes hdr(uint8_t type, uint8_t sz_u, uint16_t sz_l, uint16_t rpc_id, uint16_t msg_id,
                 uint32_t seq_no, uint32_t gen_no, uint64_t tag) {
    bytes b;
    b.push_back(type);
    b.push_back(sz_u);
    b.push_back(uint8_t(sz_l >> 8));
    b.push_back(uint8_t(sz_l));
    b.push_back(uint8_t(rpc_id >> 8));
    b.push_back(uint8_t(rpc_id));
    b.push_back(uint8_t(msg_id >> 8));
    b.push_back(uint8_t(msg_id));
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(seq_no >> s));
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(gen_no >> s));
    for (int s = 56; s >= 0; s -= 8)
        b.push_back(uint8_t(tag >> s));
    return b;
}

// A data message: header with the payload size, then the payload.
inline bytes msg(uint8_t type, uint16_t rpc_id, uint16_t msg_id, uint32_t seq_no, uint64_t tag,
                 const bytes &payload) {
    uint32_t n = uint32_t(payload.size());
    bytes b = hdr(type, uint8_t(n >> 16), uint16_t(n & 0xFFFF), rpc_id, msg_id, seq_no, 0, tag);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

struct fields {
    uint8_t type, sz_u;
    uint16_t sz_l, rpc_id, msg_id;
    uint32_t seq_no, gen_no;
    uint64_t tag;
};

inline fields parse(const uint8_t *b) {
    auto be = [&](int off, int len) {
        uint64_t v = 0;
        for (int i = 0; i < len; i++)
            v = (v << 8) | b[off + i];
        return v;
    };
    return {b[0],
            b[1],
            uint16_t(be(2, 2)),
            uint16_t(be(4, 2)),
            uint16_t(be(6, 2)),
            uint32_t(be(8, 4)),
            uint32_t(be(12, 4)),
            be(16, 8)};
}

// One end of a raw TCP connection.
struct raw_sock {
    int fd = -1;
    raw_sock() = default;
    explicit raw_sock(int f) : fd(f) {}
    raw_sock(raw_sock &&o) noexcept : fd(o.fd) { o.fd = -1; }
    raw_sock &operator=(raw_sock &&o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~raw_sock() {
        if (fd >= 0)
            ::close(fd);
    }

    void send(const bytes &b) const {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("raw send failed");
            off += size_t(n);
        }
    }
    // Exactly n bytes within the time limit; fewer when the peer closes or time runs out.
    bytes recv(size_t n, int limit_ms = 5000) const {
        bytes b(n);
        size_t got = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (got < n) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                continue;
            ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    // True when the peer has closed (reads end) within the time limit.
    bool closed_by_peer(int limit_ms = 5000) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        uint8_t sink[4096];
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t r = ::recv(fd, sink, sizeof sink, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return false;
    }
    // Ends the connection with a reset, as a broken network does.
    void reset() {
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
        fd = -1;
    }
};

inline struct sockaddr_in addr_of(const std::string &ip, int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// rcvbuf, when not 0, is set before the connect so that the peer's writes stall early.
inline raw_sock raw_connect(const std::string &ip, int port, int rcvbuf = 0) {
    raw_sock s(::socket(AF_INET, SOCK_STREAM, 0));
    if (rcvbuf != 0)
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a = addr_of(ip, port);
    if (::connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("raw connect failed");
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

struct raw_listener {
    raw_sock s;
    raw_listener(const std::string &ip, int port) : s(::socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = addr_of(ip, port);
        if (::bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s.fd, 8) != 0)
            throw std::runtime_error("raw listen failed");
    }
    raw_sock accept(int limit_ms = 5000) const {
        struct pollfd p = {s.fd, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0)
            return raw_sock();
        raw_sock c(::accept(s.fd, nullptr, nullptr));
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return c;
    }
};

// The lines written to a log callback (take) whose context is this object.
struct log_lines {
    std::mutex mu;
    std::vector<std::string> lines;
    static void take(void *ctx, int, const char *, int, const char *format, va_list args) {
        auto *self = static_cast<log_lines *>(ctx);
        char buf[512];
        vsnprintf(buf, sizeof buf, format, args);
        std::lock_guard<std::mutex> g(self->mu);
        self->lines.push_back(buf);
    }
    // How many lines contain needle.
    size_t count(const std::string &needle) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (const auto &l : lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    bool has(const std::string &needle) { return count(needle) != 0; }
};

// Lines an endpoint writes, for checks on the log.
struct log_capture : log_lines {
    transport_log_t log;
    log_capture() {
        transport_log_set_callback(&log, &log_lines::take, static_cast<log_lines *>(this));
    }
};

inline std::string name(int port, const std::string &ip) {
    return std::to_string(port) + "@" + ip;
}

inline struct timeval ms_tv(int ms) {
    return {ms / 1000, (ms % 1000) * 1000};
}

// A request with its own copy of the payload.
inline xcomm_msg_t *request(const bytes &payload, uint64_t tag = 0) {
    xcomm_msg_t *m = xcomm_msg_new(uint32_t(payload.size()));
    if (!payload.empty())
        std::memcpy(xcomm_msg_data(m), payload.data(), payload.size());
    m->hdr.type = XCOMM_MSG_REQ;
    m->hdr.tag = tag;
    return m;
}

inline bytes payload_of(const xcomm_msg_t *m) {
    bytes b;
    for (int i = 0; i < m->sgl_ents; i++) {
        const uint8_t *p = static_cast<const uint8_t *>(m->sgl[i].iov_base);
        b.insert(b.end(), p, p + m->sgl[i].iov_len);
    }
    return b;
}

// A server endpoint that answers every request with a response carrying the same payload.
struct echo_server {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    log_capture cap;
    std::string ip;
    int port;
    std::function<void(xcomm_msg_t *)> on_request; // set to answer otherwise
    uint64_t requests = 0, responses_done = 0;

    echo_server(const std::string &address, int p, int conns = 8, int oreqs = 64, int hold = 30)
        : ip(address), port(p) {
        EXPECT_EQ(xcomm_ctx_init(&ctx), 0);
        int rc = xcomm_endp_init(&ctx, &endp, conns, name(port, ip).c_str(), oreqs,
                                 htons(uint16_t(port)), 0);
        EXPECT_EQ(rc, 0);
        endp.log = &cap.log;
        endp.reconnect_hold = hold;
    }
    ~echo_server() { xcomm_ctx_shutdown(&ctx); }

    // One pass, then answers what completed. Returns the pass's result.
    int pump(int ms = 20) {
        struct timeval tv = ms_tv(ms);
        int rc = xcomm_select(&ctx, &endp, &tv);
        collect();
        return rc;
    }
    void collect() {
        for (;;) {
            xcomm_msg_t *m = nullptr;
            if (xcomm_endp_wait(&ctx, &endp, &m, Q_POLL) != 0 || m == nullptr)
                return;
            if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE) {
                requests++;
                if (on_request) {
                    on_request(m);
                    continue;
                }
                answer(m, payload_of(m));
            } else {
                if (m->hdr.type == XCOMM_MSG_RSP && m->status == XCOMM_MSG_DONE)
                    responses_done++;
                xcomm_msg_free(m);
            }
        }
    }
    // Sends a response to a received request and frees the request. The response stays the
    // endpoint's; sent, when given, points at it for looking at while it is pending.
    int answer(xcomm_msg_t *req, const bytes &payload, xcomm_msg_t **sent = nullptr) {
        xcomm_msg_t *r = xcomm_msg_new(uint32_t(payload.size()));
        if (!payload.empty())
            std::memcpy(xcomm_msg_data(r), payload.data(), payload.size());
        r->hdr.type = XCOMM_MSG_RSP;
        r->hdr.rpc_id = req->hdr.rpc_id;
        r->hdr.tag = req->hdr.tag;
        r->fd = req->fd;
        xcomm_msg_free(req);
        int rc = xcomm_send_msg(&ctx, &endp, r);
        if (rc != 0) {
            xcomm_msg_free(r);
            r = nullptr;
        }
        if (sent)
            *sent = r;
        return rc;
    }
};

// A client endpoint.
struct client {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    log_capture cap;
    explicit client(int oreqs = 64, int streams = 1) {
        EXPECT_EQ(xcomm_ctx_init(&ctx), 0);
        EXPECT_EQ(xcomm_endp_init(&ctx, &endp, streams, "", oreqs, 0, 0), 0);
        for (int i = 1; i < streams; i++)
            EXPECT_EQ(xcomm_endp_addstream(&ctx, &endp, ""), 0);
        endp.log = &cap.log;
        endp.negotiate_timeout_ms = 5000;
    }
    ~client() { xcomm_ctx_shutdown(&ctx); }
    int open(const std::string &ip, int port) {
        return xcomm_endp_open(&endp, &ctx, name(port, ip).c_str());
    }
    // Waits for a given message (or any) with a time limit; the message on success.
    xcomm_msg_t *wait(xcomm_msg_t *want, int ms, int *rc_out = nullptr) {
        xcomm_msg_t *m = want;
        struct timeval tv = ms_tv(ms);
        int rc = xcomm_endp_wait(&ctx, &endp, &m, &tv);
        if (rc_out)
            *rc_out = rc;
        return rc == 0 ? m : nullptr;
    }
};

// Frees a completed request and its response.
inline void free_done(xcomm_msg_t *req) {
    if (req->rmsg)
        xcomm_msg_free(req->rmsg);
    xcomm_msg_free(req);
}

} // namespace xcomm_rig
