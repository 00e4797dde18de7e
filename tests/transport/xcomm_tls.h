// Test rig of the TLS tests: XCOMM endpoints with certificate directories from a test CA, a
// server endpoint pumped on a thread of its own, and a bare TLS connection driven straight
// through the TLS layer.
#pragma once

#include "tests/support/tls_certs.h"
#include "tests/transport/xcomm_rig.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <atomic>
#include <thread>

namespace xcomm_tls {

using namespace xcomm_rig;

// A server endpoint on ip:port answering on a thread of its own; TLS only when given a
// certificate directory.
struct tls_server {
    echo_server srv;
    std::atomic<bool> stop{false};
    std::thread pumper;

    tls_server(const std::string &ip, int port, const std::string &cert_dir) : srv(ip, port) {
        if (!cert_dir.empty()) {
            EXPECT_EQ(xcomm_ssl_set_cert_dir(&srv.endp, cert_dir.c_str()), 0);
            srv.endp.ssl_flags |= XCOMM_SSL_REQUIRED;
        }
    }
    // Listens at once (the first pass), then answers on its own thread.
    void start() {
        srv.pump(0);
        pumper = std::thread([this] {
            while (!stop)
                srv.pump(10);
        });
    }
    ~tls_server() {
        stop = true;
        if (pumper.joinable())
            pumper.join();
    }
};

// A client endpoint that offers TLS with the certificates of dir, and demands it when required.
inline void use_tls(client &c, const std::string &dir, const std::string &peer, bool required) {
    EXPECT_EQ(xcomm_ssl_set_cert_dir(&c.endp, dir.c_str()), 0);
    if (required)
        c.endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    EXPECT_EQ(xcomm_ssl_set_peer_name(&c.endp, peer.c_str()), 0);
}

// One echo exchange; true when the same payload came back.
inline bool echo_once(client &c, const bytes &payload, int ms = 5000) {
    xcomm_msg_t *req = request(payload);
    if (xcomm_send_msg(&c.ctx, &c.endp, req) != 0) {
        xcomm_msg_free(req);
        return false;
    }
    int rc = 0;
    xcomm_msg_t *got = c.wait(req, ms, &rc);
    if (got == nullptr)
        return false; // still the endpoint's: freed at its shutdown
    bool ok =
        got->status == XCOMM_MSG_DONE && got->rmsg != nullptr && payload_of(got->rmsg) == payload;
    free_done(got);
    return ok;
}

// The active client connection of an endpoint (its first stream).
inline xcomm_fd_t *first_stream(xcomm_endp_t *endp) {
    return endp->active_list.next != &endp->active_list ? XCOMM_FD_OF(endp->active_list.next)
                                                        : nullptr;
}

} // namespace xcomm_tls
