// Arbitrary bytes from a client into the receive side of an XCOMM server endpoint: header and
// negotiate parsing, sequence checks, acknowledgement and response matching, reconnects.
// The first byte picks the endpoint's read-ahead and messages per pass; the rest is the stream.
#include "tests/support/peer_stream.h"
#include "transport/xcomm.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct server {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    transport_log_t quiet; // no streams, no callback: nothing is written
};

// One server endpoint for the whole run, listening on a loopback address of its own.
server *the_server() {
    static server *s = [] {
        server *n = new server;
        xcomm_ctx_init(&n->ctx);
        srand(static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 50; attempt++) {
            char name[64];
            snprintf(name, sizeof name, "10002@127.%d.%d.%d", 1 + rand() % 250, 1 + rand() % 250,
                     1 + rand() % 250);
            if (xcomm_endp_init(&n->ctx, &n->endp, 8, name, 16, htons(10002), 0) == 0) {
                n->endp.log = &n->quiet;
                n->endp.reconnect_hold = 30;
                n->endp.max_payload = 1 << 20;
                struct timeval zero = {0, 0};
                xcomm_select(&n->ctx, &n->endp, &zero); // starts listening
                return n;
            }
        }
        abort();
    }();
    return s;
}

// Answers requests so that responses, their slots and acknowledgements come into play.
void collect(server *s) {
    for (;;) {
        xcomm_msg_t *m = nullptr;
        if (xcomm_endp_wait(&s->ctx, &s->endp, &m, Q_POLL) != 0 || m == nullptr)
            return;
        if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE && m->fd != nullptr) {
            xcomm_msg_t *r = xcomm_msg_new(12);
            r->hdr.type = XCOMM_MSG_RSP;
            r->hdr.rpc_id = m->hdr.rpc_id;
            r->fd = m->fd;
            if (xcomm_send_msg(&s->ctx, &s->endp, r) != 0)
                xcomm_msg_free(r);
        }
        xcomm_msg_free(m);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    server *s = the_server();
    static const int peeks[] = {24, 36, 40, 24};
    s->endp.peek_sz = peeks[data[0] & 3];
    s->endp.msgs_per_pass = (data[0] & 4) ? 1 : 16;
    int pair[2];
    if (!korvane_test::peer_stream(data + 1, size - 1, pair))
        return 0;
    xcomm_endp_lock(&s->endp);
    xcomm_accept_socket(&s->endp, pair[0]);
    xcomm_endp_unlock(&s->endp);
    struct timeval zero = {0, 0};
    for (int pass = 0; pass < 2000 && s->endp.active_fds + s->endp.reconnect_fds > 1; pass++) {
        xcomm_select(&s->ctx, &s->endp, &zero);
        collect(s);
    }
    // Whatever is left (a held record, a connection that stayed open) ends with the input.
    xcomm_endp_lock(&s->endp);
    for (int i = 1; i < s->endp.conns; i++)
        xcomm_fd_shutdown(&s->endp, &s->endp.fds[i]);
    xcomm_endp_unlock(&s->endp);
    collect(s);
    close(pair[1]);
    return 0;
}
