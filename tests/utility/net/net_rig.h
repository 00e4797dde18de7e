// Test rig of the networking layer: sockets connected over the test's own loopback addresses,
// the TLS package started once, and credentials made from a test CA.
#pragma once

#include "tests/support/testsupport.h"
#include "tests/support/tls_certs.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/net/zr_listener.h"
#include "utility/net/zr_secure_socket.h"
#include "utility/net/zr_socket.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

namespace net_rig {

// Frees a stack that may be none.
inline void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

inline void start_tls() {
    if (!zr_secure_socket_is_initialised())
        zr_secure_socket_initialise();
}

// Owns a socket, a listener or a credential and frees it with the object.
struct socket_holder {
    zr_socket_t *s = nullptr;
    socket_holder() = default;
    explicit socket_holder(zr_socket_t *socket) : s(socket) {}
    ~socket_holder() { reset(); }
    socket_holder(const socket_holder &) = delete;
    socket_holder &operator=(const socket_holder &) = delete;
    void reset() {
        if (s != nullptr) {
            drop(zr_socket_tls_shutdown(s));
            zr_socket_close(s);
        }
        s = nullptr;
    }
};

struct listener_holder {
    zr_listener_t *l = nullptr;
    listener_holder(const std::string &ip, uint32_t port, uint32_t backlog = ZR_LISTENER_BACKLOG) {
        EXPECT_ZR_OK(zr_listener_create(ip.c_str(), port, backlog, &l)) << ip << ":" << port;
    }
    ~listener_holder() { zr_listener_close(l); }
    listener_holder(const listener_holder &) = delete;
    listener_holder &operator=(const listener_holder &) = delete;
    uint16_t port() const { return zr_listener_get_port(l); }
    // The next connection, waiting at most ms; NULL when none came.
    zr_socket_t *accept(int ms = 10000, uint32_t flags = 13, uint32_t timeout_ms = 10000) const {
        zr_socket_t *s = nullptr;
        EXPECT_ZR_OK(
            zr_listener_accept(l, static_cast<uint64_t>(ms) * 1000, flags, timeout_ms, &s));
        return s;
    }
};

struct credential_holder {
    zr_secure_socket_credential_t *c = nullptr;
    credential_holder() = default;
    ~credential_holder() { zr_secure_socket_credential_destroy(c); }
    credential_holder(const credential_holder &) = delete;
    credential_holder &operator=(const credential_holder &) = delete;
};

// A credential of name's certificate and key, trusting ca (the CA file), with crl when given.
inline zr_errstack_t *make_credential(const korvane_test::TestPki &pki, const std::string &name,
                                      credential_holder *out, const std::string &crl = "",
                                      const std::string &ca = "") {
    return zr_secure_socket_credential_create((ca.empty() ? pki.ca_cert() : ca).c_str(),
                                              pki.cert(name).c_str(), pki.key(name).c_str(),
                                              crl.empty() ? nullptr : crl.c_str(), &out->c);
}

// The numeric host text and the port of an address.
inline std::string host_of(const zr_socket_addr_t *a) {
    zr_rope_t *r = zr_rope_create("");
    drop(zr_socket_addr_get_host(a, r));
    std::string s = zr_rope_text(r);
    zr_rope_destroy(r);
    return s;
}

inline uint16_t port_of(const zr_socket_addr_t *a) {
    uint16_t p = 0;
    drop(zr_socket_addr_get_port(a, &p));
    return p;
}

// CPU seconds the calling thread has used, to show that a wait does not spin.
inline double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The whole of n bytes through a socket of either mode; false on failure or end of stream.
inline bool write_all(zr_socket_t *s, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        int32_t rc = zr_socket_write(s, p, static_cast<int32_t>(n));
        if (rc == -1 && zr_socket_tls_enabled(s) == 0 && errno != EAGAIN)
            return false;
        if (rc <= 0) {
            uint32_t ready = 0;
            drop(zr_socket_poll_write(s, 100000, &ready));
            continue;
        }
        p += rc;
        n -= static_cast<size_t>(rc);
    }
    return true;
}

inline bool read_all(zr_socket_t *s, void *data, size_t n) {
    char *p = static_cast<char *>(data);
    while (n > 0) {
        int32_t rc = zr_socket_read(s, p, static_cast<int32_t>(n));
        if (rc == 0 || (rc == -1 && (zr_socket_tls_enabled(s) != 0 || errno != EAGAIN)))
            return false;
        if (rc < 0) {
            uint32_t ready = 0;
            drop(zr_socket_poll_read(s, 100000, &ready));
            continue;
        }
        p += rc;
        n -= static_cast<size_t>(rc);
    }
    return true;
}

} // namespace net_rig
