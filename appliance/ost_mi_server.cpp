// zulsim's XCOMM-MI listener: the endpoint, its event-loop thread, the connections' OST state,
// the reply frames and the fault knobs.
#include "appliance/ost_mi_server.h"

#include "appliance/ost_server.h"
#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Serves OST requests carried in XCOMM frames from a single event-loop thread. mi_start sets up
// the endpoint and starts run, which alternates between xcomm_select and collect; each complete
// request goes through serve_request to zulsim_ost_serve, whose answers come back through the
// connection's send hook into send_reply. server_alloc screens frames as they arrive, and closed
// takes away the state of connections that end. The connection tables have no lock of their own,
// because the loop thread alone uses them until mi_stop has joined it.
constexpr int mi_port = 10002;
// A 12-byte header and a 4096-byte body, 4108 bytes in all. Byte 0 of the header is the kind (1
// for a request, 2 for a reply), and a reply has its status in bytes 2 and 3, high byte first.
constexpr uint32_t frame_size = 12 + 4096;
constexpr uint32_t xdr_size = 4096;

struct mi_conn {
    zulsim_ost_conn_t ost;
    // Counts replies handed to xcomm_send_msg with success; serve_request compares it with
    // drop_after.
    uint64_t replies = 0;
};

struct mi_state {
    zulsim_context_t *context = nullptr;
    ost_mi_server_faults faults;
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    // The endpoint keeps a pointer to this log, so it has to live as long as the endpoint does.
    transport_log_t log;
    // Set by mi_stop on the stopping thread and read by the loop thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread loop;
    // Touched by the loop thread only (the closed callback runs inside its passes).
    std::map<const xcomm_fd_t *, std::unique_ptr<mi_conn>> conns;
    // Connections closed while one of their requests was being served, freed after it.
    std::vector<std::unique_ptr<mi_conn>> closed;
};

// The state of a zulsim started with --no-mi.
char no_listener;

// The endpoint's warnings and errors go to zulsim's output, for the tests to read.
void forward_log(void *, int level, const char *, int, const char *format, va_list args) {
    // Higher levels are the less severe ones, so everything above warning is dropped.
    if (level > TLOG_LEVEL_WARNING)
        return;
    // Longer messages are cut to 511 characters; vsnprintf still ends them with a null.
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    zulsim_log("xcomm-mi: %s", text);
}

// Requests must be whole frames of kind 1; anything else ends the connection.
xcomm_msg_t *server_alloc(xcomm_endp_t *, xcomm_fd_t *fd, const unsigned char *hdr_bytes) {
    // The header arrives in network order. An ACK is let through before the size check, since that
    // check describes requests only.
    xcomm_hdr_t hdr;
    xcomm_hdr_ntoh(hdr_bytes, &hdr);
    uint32_t size = xcomm_hdr_payload(&hdr);
    if (hdr.type == XCOMM_MSG_ACK)
        return xcomm_msg_new(size);
    // The kind is the first payload byte, right behind the XCOMM header. It can be read this early
    // because mi_start sets peek_sz to the header plus 12 bytes.
    if (size != frame_size || hdr_bytes[XCOMM_HDR_SIZE] != 1) {
        char rb[XCOMM_NAME_SIZE];
        zulsim_log("xcomm-mi: refused a frame of %u bytes, kind %d, from %s", size,
                   hdr_bytes[XCOMM_HDR_SIZE], xcomm_fd_addr(fd, false, rb, sizeof rb));
        return nullptr;
    }
    return xcomm_msg_new(size);
}

// Takes the connection out of conns but only parks its state in s->closed. serve_request may be
// further up the call stack with a pointer to it, so freeing it here would leave that pointer
// dangling. A connection that has sent no request has no entry and passes silently.
void closed(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    auto *s = static_cast<mi_state *>(endp->user);
    auto it = s->conns.find(fd);
    if (it == s->conns.end())
        return;
    zulsim_log("ost conn=%llu closed", (unsigned long long)it->second->ost.id);
    s->closed.push_back(std::move(it->second));
    s->conns.erase(it);
}

// Creates the state at a connection's first request, so the "accepted" line appears then and not
// when the TCP connection is made. Later requests on the same fd find the same state.
mi_conn *conn_of(mi_state *s, xcomm_fd_t *fd) {
    auto it = s->conns.find(fd);
    if (it != s->conns.end())
        return it->second.get();
    auto c = std::make_unique<mi_conn>();
    c->ost.context = s->context;
    c->ost.id = zulsim_ost_next_conn_id();
    char rb[XCOMM_NAME_SIZE];
    xcomm_endp_lock(&s->endp);
    const char *tls = fd->ssl != nullptr ? xcomm_ssl_protocol(fd) : "plain";
    zulsim_log("ost conn=%llu accepted from %s carrier XCOMM-MI %s", (unsigned long long)c->ost.id,
               xcomm_fd_addr(fd, false, rb, sizeof rb), tls);
    xcomm_endp_unlock(&s->endp);
    mi_conn *raw = c.get();
    s->conns.emplace(fd, std::move(c));
    return raw;
}

// Breaks the connection the way a failing network does, keeping it for its client to come
// back: no TLS goodbye, a reset instead of an orderly close.
void break_connection(mi_state *s, xcomm_fd_t *fd) {
    xcomm_endp_lock(&s->endp);
    if ((fd->state & XCOMM_FD_ACTIVE) && fd->sock >= 0) {
        // The order matters: TLS is dropped first without its goodbye, then the linger option is
        // set while the socket is still open.
        if (fd->ssl != nullptr)
            xcomm_ssl_close(fd, 1);
        // Lingering switched on with a time of zero makes the later close send a reset and discard
        // unsent data.
        struct linger lg = {1, 0};
        setsockopt(fd->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // If the connection cannot be held for its client's return, it is shut down for good.
        if (xcomm_server_reconnect(&s->endp, fd) != 0)
            xcomm_fd_shutdown(&s->endp, fd);
    }
    xcomm_endp_unlock(&s->endp);
}

// Answers the request with one reply frame holding the encoded message.
bool send_reply(mi_state *s, mi_conn *c, xcomm_msg_t *req, const uint8_t *data, size_t len) {
    // The body has a fixed size and an answer is not split over frames. Returning false tells the
    // OST side that the write failed.
    if (len > xdr_size) {
        zulsim_log("ost conn=%llu reply of %zu bytes does not fit an XCOMM-MI frame",
                   (unsigned long long)c->ost.id, len);
        return false;
    }
    uint32_t size = s->faults.reply_size ? s->faults.reply_size : frame_size;
    xcomm_msg_t *r = xcomm_msg_new(size);
    if (r == nullptr)
        return false;
    // The frame is built in full whatever the size fault says, and cut only when copied into the
    // message. With size=100 the client gets the 12 header bytes and the first 88 of the body.
    unsigned char frame[frame_size] = {};
    frame[0] = 2;
    // The cast keeps the two's complement bits of a negative status: -812 becomes 0xFCD4 and goes
    // out as the bytes FC D4.
    uint16_t status = static_cast<uint16_t>(s->faults.set_status ? s->faults.status : 0);
    frame[2] = static_cast<unsigned char>(status >> 8);
    frame[3] = static_cast<unsigned char>(status);
    std::memcpy(frame + 12, data, len);
    std::memcpy(xcomm_msg_data(r), frame, size < frame_size ? size : frame_size);
    r->hdr.type = XCOMM_MSG_RSP;
    // The reply carries the request's id and tag so that the client can match the two. This is why
    // the request must not be freed before its last reply is built.
    r->hdr.rpc_id = req->hdr.rpc_id;
    r->hdr.tag = req->hdr.tag;
    r->fd = req->fd;
    int rc = xcomm_send_msg(&s->ctx, &s->endp, r);
    // A message that could not be sent still belongs to this function; after a successful send it
    // must not be touched here.
    if (rc != 0) {
        xcomm_msg_free(r);
        return false;
    }
    c->replies++;
    return true;
}

// Runs one request to its end on the loop thread. The connection may close during the call, so the
// code after zulsim_ost_serve first finds out whether it still exists.
void serve_request(mi_state *s, xcomm_msg_t *req) {
    xcomm_fd_t *fd = req->fd;
    if (fd == nullptr) {
        xcomm_msg_free(req);
        return;
    }
    mi_conn *c = conn_of(s, fd);
    // The hook captures the request, which is freed below, so it is valid for this one call and is
    // cleared right after it.
    c->ost.send = [s, c, req](const uint8_t *data, size_t len) {
        return send_reply(s, c, req, data, len);
    };
    const uint8_t *payload = static_cast<const uint8_t *>(req->sgl[0].iov_base);
    // The body is always passed as 4096 bytes, padding included; collect has already checked that
    // the frame is whole.
    bool ok = zulsim_ost_serve(&c->ost, payload + 12, xdr_size);
    c->ost.send = nullptr;
    // Copied out now because clearing s->closed below may free c.
    uint64_t replies = c->replies;
    uint64_t id = c->ost.id;
    xcomm_msg_free(req);
    // A failed write may have closed the connection meanwhile.
    auto it = s->conns.find(fd);
    // The fd alone is not enough, since its address may by now stand for another connection; the
    // state must be the same object too. The test comes before the clear, while c's address cannot
    // have been reused.
    bool alive = it != s->conns.end() && it->second.get() == c;
    s->closed.clear();
    if (!alive)
        return;
    if (!ok) {
        xcomm_endp_lock(&s->endp);
        xcomm_fd_shutdown(&s->endp, fd); // runs closed(), which forgets the connection
        xcomm_endp_unlock(&s->endp);
        return;
    }
    // Equality makes the fault fire once: with drop-after=3 the third reply breaks the connection,
    // and a client that comes back goes on with reply 4.
    if (s->faults.drop_after != 0 && replies == s->faults.drop_after) {
        zulsim_log("ost conn=%llu breaks the connection after reply %llu", (unsigned long long)id,
                   (unsigned long long)replies);
        break_connection(s, fd);
    }
}

// Serves completed messages until none is left, as one pass of xcomm_select may complete several.
void collect(mi_state *s) {
    for (;;) {
        xcomm_endp_lock(&s->endp);
        bool any = s->endp.completed_cnt > 0;
        xcomm_endp_unlock(&s->endp);
        xcomm_msg_t *m = nullptr;
        if (!any || xcomm_endp_wait(&s->ctx, &s->endp, &m, Q_POLL) != 0 || m == nullptr)
            return;
        // Only a finished request in one piece of exactly 4108 bytes is served, which lets
        // serve_request read the payload without checks of its own. Whatever else completes is
        // freed here.
        if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE && m->sgl_ents == 1 &&
            m->sgl[0].iov_len == frame_size)
            serve_request(s, m);
        else
            xcomm_msg_free(m);
    }
}

void run(mi_state *s) {
    while (!s->stop) {
        // Wakes at least every 50 ms so that a stop is noticed on an idle endpoint. The value is
        // set anew each pass because a select call may change it.
        struct timeval tv = {0, 50000};
        xcomm_select(&s->ctx, &s->endp, &tv);
        collect(s);
    }
}

void *mi_start(zulsim_context_t *context, std::string *error) {
    const zulsim_config_t &config = *context->config;
    if (config.no_mi) {
        zulsim_log("XCOMM-MI not served: port %d left to refuse", mi_port);
        // main takes a null state for a failed start, so a listener left out on purpose returns
        // this marker, which mi_stop recognises.
        return &no_listener;
    }
    auto s = std::make_unique<mi_state>();
    s->context = context;
    for (const std::string &text : config.mi_faults)
        if (!ost_mi_server_parse_fault(text, &s->faults, error))
            return nullptr;
    transport_log_set_callback(&s->log, forward_log, nullptr);
    if (xcomm_ctx_init(&s->ctx) != 0) {
        *error = "XCOMM context";
        return nullptr;
    }
    std::string name = std::to_string(mi_port) + "@" + config.address;
    int rc = xcomm_endp_init(&s->ctx, &s->endp, 64, name.c_str(), 1024,
                             htons(static_cast<uint16_t>(mi_port)), 0);
    if (rc != 0) {
        xcomm_ctx_shutdown(&s->ctx);
        *error = "cannot listen on " + config.address + ":" + std::to_string(mi_port) + " (" +
                 std::to_string(rc) + ")";
        return nullptr;
    }
    s->endp.log = &s->log;
    // The callbacks find their mi_state through this pointer. They are all set before
    // xcomm_listen, so no connection can arrive without them.
    s->endp.user = s.get();
    s->endp.peek_sz = XCOMM_HDR_SIZE + 12;
    s->endp.max_payload = frame_size;
    s->endp.reconnect_hold = 30;
    s->endp.alloc_cb = server_alloc;
    s->endp.closed_cb = closed;
    if (!config.tls_dir.empty()) {
        rc = xcomm_ssl_set_cert_dir(&s->endp, config.tls_dir.c_str());
        s->endp.ssl_flags |= XCOMM_SSL_REQUIRED;
        // Bad certificate files are an error at start, not a listener that keeps retrying.
        if (rc == 0)
            rc = xcomm_ssl_initialize_ctx(&s->endp);
        if (rc != 0) {
            xcomm_ctx_shutdown(&s->ctx);
            *error =
                "cannot use the TLS files in " + config.tls_dir + " (" + std::to_string(rc) + ")";
            return nullptr;
        }
    }
    xcomm_endp_lock(&s->endp);
    rc = xcomm_listen(&s->ctx, &s->endp);
    xcomm_endp_unlock(&s->endp);
    if (rc != 0) {
        xcomm_ctx_shutdown(&s->ctx);
        *error = "cannot listen on " + config.address + ":" + std::to_string(mi_port) + " (" +
                 std::to_string(rc) + ")";
        return nullptr;
    }
    // From here mi_stop owns the state. The thread starts last, when nothing on this thread will
    // change the endpoint any more.
    mi_state *raw = s.release();
    raw->loop = std::thread(run, raw);
    zulsim_log("XCOMM-MI on %s port %d%s", config.address.c_str(), mi_port,
               config.tls_dir.empty() ? "" : " with TLS");
    return raw;
}

void mi_stop(void *state) {
    if (state == nullptr || state == &no_listener)
        return;
    auto *s = static_cast<mi_state *>(state);
    // The loop is joined before the context is shut down, so it cannot be inside an XCOMM call at
    // that time. The state is deleted last, as a closed callback during the shutdown would still
    // use it.
    s->stop = true;
    s->loop.join();
    xcomm_ctx_shutdown(&s->ctx);
    s->conns.clear();
    s->closed.clear();
    delete s;
}

} // namespace

const zulsim_module_t zulsim_ost_mi_module = {"XCOMM-MI", mi_start, mi_stop};

// Adds to the knobs already in f, so several --mi-fault texts combine and a later value replaces
// an earlier one. Items before a bad one stay applied.
bool ost_mi_server_parse_fault(const std::string &text, ost_mi_server_faults *f,
                               std::string *error) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        errno = 0;
        char *end = nullptr;
        // Base 0 accepts hexadecimal and octal too: size=0x10 means 16. An item without "=" has an
        // empty value and is refused as not a number.
        long long n = std::strtoll(value.c_str(), &end, 0);
        bool number = !value.empty() && errno == 0 && *end == '\0';
        // Zero is refused here and for drop-after because it means "off" in the knobs.
        if (key == "size" && number && n >= 1 && n <= 65536) {
            f->reply_size = static_cast<uint32_t>(n);
        } else if (key == "status" && number && n >= -32768 && n <= 32767) {
            f->set_status = true;
            f->status = static_cast<int16_t>(n);
        } else if (key == "drop-after" && number && n >= 1) {
            f->drop_after = static_cast<uint64_t>(n);
        } else {
            *error = "--mi-fault " + text + ": " + item +
                     " is not size=1..65536, status=-32768..32767 or drop-after=N";
            return false;
        }
    }
    return true;
}
