// Arbitrary bytes from the appliance into an XCOMM-MI client waiting for its reply: XCOMM headers,
// the peeked frame header and its kind, frames of any size, acknowledgements, negotiates out of
// turn. Every input gets a fresh session whose negotiate is answered properly; then one request
// goes out and the input is what comes back, followed by the end of the connection.
#include "transport/ost_mi.h"
#include "transport/transport_errors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void quiet(void *, int, const char *, int, const char *, va_list) {}

struct appliance {
    std::string ip;
    int listener = -1;
};

// One listener on port 10002 of a loopback address of its own, for the whole run.
appliance *the_appliance() {
    static appliance *a = [] {
        auto *n = new appliance;
        srand(static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 50; attempt++) {
            char ip[32];
            snprintf(ip, sizeof ip, "127.%d.%d.%d", 1 + rand() % 250, 1 + rand() % 250,
                     1 + rand() % 250);
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(10002);
            inet_pton(AF_INET, ip, &sa.sin_addr);
            if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(s, 8) == 0) {
                n->ip = ip;
                n->listener = s;
                return n;
            }
            close(s);
        }
        abort();
    }();
    return a;
}

bool read_n(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 2000) <= 0)
            return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The appliance's side: answers the negotiate, takes the request, sends the input, closes.
void serve(int listener, const uint8_t *data, size_t size) {
    struct pollfd pf = {listener, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0)
        return;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return;
    uint8_t hdr[24];
    if (read_n(c, hdr, sizeof hdr)) {
        // type 6, connect, key 1, plain, seq 0, version 1, a reconnect object
        const uint8_t answer[24] = {6, 1, 0, 1, 0x55, 0xAA, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 1, 0,    0,    0, 0, 0, 0, 0, 9};
        write_all(c, answer, sizeof answer);
        static uint8_t request[24 + 4108];
        if (read_n(c, request, sizeof request))
            write_all(c, data, size);
    }
    shutdown(c, SHUT_WR);
    // Drain what the client still says (its acknowledgements, its goodbye) until it leaves.
    uint8_t sink[4096];
    for (;;) {
        struct pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0 || recv(c, sink, sizeof sink, 0) <= 0)
            break;
    }
    close(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    appliance *a = the_appliance();
    std::thread peer(serve, a->listener, data, size);
    int err = 0;
    ost_mi_client *c =
        ost_mi_session(a->ip.c_str(), 10002, nullptr, quiet, 3, 0, nullptr, 0, 0, &err);
    if (c != nullptr) {
        ost_mi_set_reply_timeout(c, 2000);
        static uint8_t req[4096], reply[4096];
        int rc = ost_mi_xdr_req(c, req, sizeof req, reply, sizeof reply);
        (void)rc;
        ost_mi_shutdown(c);
    }
    peer.join();
    return 0;
}
