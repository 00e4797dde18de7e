// The XCOMM-MI carrier: client set-up on an XCOMM endpoint of its own, the 4108-byte frames, and
// one synchronous exchange per OST message with a bound on the wait for its reply.
#include "transport/ost_mi.h"

#include "platform/clock.h"
#include "transport/transport_errors.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Carries OST messages over one XCOMM endpoint per client, one request and its reply at a time.
// ost_mi_session builds the client and ost_mi_client_init opens its endpoint; ost_mi_xdr_req then
// frames the caller's bytes and sends them through ost_mi_sync_rpc and ost_mi_send_request.
// Replies enter through ost_mi_msg_alloc, which the endpoint calls for memory and which reports a
// wrong size in the client's bad_frame fields. ost_mi_xdr_req clears those fields before an
// exchange and reads them after it, so exchanges on one client must not overlap.
transport_log_t *sink(ost_mi_client *c) {
    return (c != nullptr && c->log_cb != nullptr) ? &c->log : nullptr;
}

#define MI_SEV(c, sev, ...) transport_log_sev(sink(c), __FILE__, __LINE__, (sev), __VA_ARGS__)
#define MI_ERR(c, ...) MI_SEV(c, XCOMM_LOG_ERROR, __VA_ARGS__)
#define MI_INFO(c, ...) transport_log_info(sink(c), __FILE__, __LINE__, __VA_ARGS__)

bool mi_detail_on(ost_mi_client *c) {
    transport_log_t *l = sink(c) ? sink(c) : transport_log_default();
    return l->mi_detail.load(std::memory_order_relaxed);
}

// Cuts at the last '@' to get the TLS peer name: "10002@nas1" gives "nas1", and a name without '@'
// comes back whole.
const char *peer_host(const ost_mi_client *c) {
    const char *at = std::strrchr(c->client_name, '@');
    return at != nullptr ? at + 1 : c->client_name;
}

// Takes a request the endpoint has given up on (cancelled) off its completed queue; true when
// the caller may free it.
bool take_back(ost_mi_client *c, xcomm_msg_t *req) {
    xcomm_msg_t *m = req;
    // The wait may write through its pointer, so it gets a copy and req stays usable. Its result
    // is ignored: what decides is whether the request is still linked or has a pmsg, read together
    // under the lock.
    xcomm_endp_wait(&c->ctx, &c->endp, &m, Q_POLL);
    xcomm_endp_lock(&c->endp);
    bool free_to_go = !xcomm_linked(&req->q) && req->pmsg == nullptr;
    xcomm_endp_unlock(&c->endp);
    return free_to_go;
}

void release_exchange(ost_mi_client *c, xcomm_msg_t *req) {
    if (req->rmsg != nullptr) {
        ost_mi_msg_release(req->rmsg);
        req->rmsg = nullptr;
    }
    ost_mi_msg_release(req);
    (void)c;
}

} // namespace

// Puts kind at byte 0, zero at 1, status at 2 and 3, value at 4 to 11 and the XDR area from 12.
// wire must have room for all 4108 bytes. A status of -2 becomes 0xFFFE and goes out as FF FE.
void ost_mi_xdr_req_hton(const ost_mi_xdr_msg_t *msg, unsigned char *wire) {
    wire[0] = msg->kind;
    wire[1] = 0;
    uint16_t status = static_cast<uint16_t>(msg->status);
    wire[2] = static_cast<unsigned char>(status >> 8);
    wire[3] = static_cast<unsigned char>(status);
    uint64_t value = htonll(msg->value);
    std::memcpy(wire + 4, &value, 8);
    std::memcpy(wire + OST_MI_HDR_SIZE, msg->data, OST_MI_XDR_SIZE);
}

void ost_mi_xdr_req_ntoh(const unsigned char *wire, ost_mi_xdr_msg_t *msg) {
    msg->kind = wire[0];
    msg->pad = wire[1];
    // The inner cast keeps the 16 bits and the outer one restores the sign: FF FE gives 0xFFFE,
    // then -2.
    msg->status = static_cast<int16_t>(static_cast<uint16_t>((wire[2] << 8) | wire[3]));
    ntohll(wire + 4, &msg->value);
    std::memcpy(msg->data, wire + OST_MI_HDR_SIZE, OST_MI_XDR_SIZE);
}

ost_mi_client *ost_mi_session(const char *host, uint16_t port, void *log_context,
                              transport_log_fn log, int log_level, int reconnect_allowed,
                              const char *cert_dir, int tls_required, int use_poll, int *error) {
    if (error == nullptr)
        return nullptr;
    *error = 0;
    if (host == nullptr) {
        *error = XCOMM_ERR_NAME;
        return nullptr;
    }
    auto *c = new (std::nothrow) ost_mi_client{};
    if (c == nullptr)
        return nullptr;
    c->stream_cnt = 1;
    c->max_oreqs = OST_MI_MAX_OREQS;
    if (port != 0)
        snprintf(c->client_name, sizeof c->client_name, "%d@%s", static_cast<int>(port), host);
    else
        snprintf(c->client_name, sizeof c->client_name, "ost_mi_client@%s", host);
    // Each session's lines go to the context it was opened with, from its first line on.
    c->log_cb = log;
    c->log_ctx = log_context;
    c->log_level = log_level;
    if (log != nullptr)
        transport_log_set_callback(&c->log, log, log_context);
    // This default passes through the time scale, while ost_mi_set_reply_timeout stores its value
    // as given.
    c->reply_timeout_ms = korvane_scaled_bound_ms(OST_MI_REPLY_TIMEOUT_MS);
    if (cert_dir != nullptr && cert_dir[0] != '\0') {
        snprintf(c->cert_dir, sizeof c->cert_dir, "%s", cert_dir);
        if (tls_required)
            c->flags |= OST_MI_TLS_REQUIRED;
    }
    if (reconnect_allowed)
        c->flags |= OST_MI_RECONNECT;
    if (use_poll)
        c->flags |= OST_MI_USE_POLL;
    int rc = ost_mi_client_init(c);
    if (rc != 0) {
        if (ost_mi_client_shutdown(c) != 0)
            MI_ERR(c, "%s: ost_mi_client_shutdown failed!\n", "ost_mi_session");
        delete c;
        *error = rc;
        return nullptr;
    }
    return c;
}

// Opens the endpoint last, so that the payload limit, TLS settings and allocation callback are in
// place before a reply can arrive. A failing step returns its code at once and undoes nothing; the
// caller then runs ost_mi_client_shutdown, as ost_mi_session does.
int ost_mi_client_init(ost_mi_client *c) {
    const char *fn = "ost_mi_client_init";
    if (c->log_cb != nullptr)
        transport_log_set_level(&c->log, c->log_level);
    if (c->stream_cnt == 0)
        c->stream_cnt = 1;
    int rc = xcomm_ctx_init(&c->ctx);
    if (rc != 0) {
        MI_ERR(c, "%s: xcomm_ctx_init failed - [%d]\n", fn, rc);
        return rc;
    }
    rc = xcomm_endp_init(&c->ctx, &c->endp, c->stream_cnt, c->local_names[0], c->max_oreqs,
                         htons(OST_MI_DEFAULT_PORT),
                         (c->flags & OST_MI_USE_POLL) ? XCOMM_ENDP_INIT_POLL : 0);
    if (rc != 0) {
        MI_ERR(c, "%s: xcomm_endp_init failed - [%d]\n", fn, rc);
        return rc;
    }
    c->endp.msgs_per_pass = 1;
    // Replies are 4108-byte frames and acknowledgements carry nothing: a header announcing more
    // closes the connection before anything is allocated for it, duplicates included.
    c->endp.max_payload = OST_MI_MSG_SIZE;
    c->endp.log = sink(c);
    for (int i = 1; i < c->stream_cnt; i++) {
        rc = xcomm_endp_addstream(&c->ctx, &c->endp, c->local_names[0]);
        if (rc != 0) {
            MI_ERR(c, "%s: xcomm_endp_addstream[%s] failed - [%d]\n", fn, c->local_names[0], rc);
            return rc;
        }
    }
    if (c->cert_dir[0] != '\0') {
        rc = xcomm_ssl_set_cert_dir(&c->endp, c->cert_dir);
        if (rc != 0)
            return rc;
        if (c->flags & OST_MI_TLS_REQUIRED)
            c->endp.ssl_flags |= XCOMM_SSL_REQUIRED;
        c->endp.verify_mode = 1;
        rc = xcomm_ssl_set_peer_name(&c->endp, peer_host(c));
        if (rc != 0)
            return rc;
    }
    c->endp.alloc_cb = ost_mi_msg_alloc;
    c->endp.user = c;
    // ost_mi_msg_alloc reads the kind byte just behind the XCOMM header, so the endpoint must have
    // the carrier header in hand before it calls back.
    c->endp.peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
    c->endp.reconnect_allowed = (c->flags & OST_MI_RECONNECT) ? 1 : 0;
    rc = xcomm_endp_open(&c->endp, &c->ctx, c->client_name);
    if (rc != 0) {
        MI_ERR(c, "%s: xcomm_endp_open[%s] failed - [%d]\n", fn, c->client_name, rc);
        return rc;
    }
    return 0;
}

int ost_mi_client_shutdown(ost_mi_client *c) {
    int rc = xcomm_ctx_shutdown(&c->ctx);
    if (rc != 0)
        MI_ERR(c, "%s: xcomm_ctx_shutdown failed - [%d]\n", "ost_mi_client_shutdown", rc);
    return rc;
}

void ost_mi_shutdown(ost_mi_client *c) {
    if (c == nullptr)
        return;
    if (ost_mi_client_shutdown(c) != 0)
        MI_ERR(c, "%s: ost_mi_client_shutdown failed!\n", "ost_mi_shutdown");
    delete c;
}

void ost_mi_set_reply_timeout(ost_mi_client *c, uint64_t ms) {
    if (c != nullptr)
        c->reply_timeout_ms = ms;
}

int ost_mi_send_request(ost_mi_client *c, xcomm_msg_t *msg) {
    msg->hdr.type = XCOMM_MSG_REQ;
    // Busy means no free slot yet: a pass lets replies in, which free slots, until the time
    // bound of an exchange runs out.
    uint64_t deadline = korvane_clock_ms() + c->reply_timeout_ms;
    int rc;
    while ((rc = xcomm_send_msg(&c->ctx, &c->endp, msg)) == XCOMM_ERR_BUSY) {
        // With a bound of 0 the deadline equals the start time, so the first test is what keeps
        // the loop waiting without limit.
        if (c->reply_timeout_ms != 0 && korvane_clock_ms() >= deadline)
            break;
        struct timeval tv = {0, 10000};
        xcomm_select(&c->ctx, &c->endp, &tv);
    }
    return rc;
}

// Zero means only that this request came back finished. It may still be cancelled or have no
// reply, which ost_mi_xdr_req checks.
int ost_mi_sync_rpc(ost_mi_client *c, xcomm_msg_t *msg) {
    int rc = ost_mi_send_request(c, msg);
    if (rc != 0)
        return rc;
    struct timeval tv, *limit = nullptr;
    // A bound of 1500 ms splits into 1 second and 500000 microseconds. With 0, limit stays null
    // and the wait is given no bound.
    if (c->reply_timeout_ms != 0) {
        tv.tv_sec = static_cast<time_t>(c->reply_timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((c->reply_timeout_ms % 1000) * 1000);
        limit = &tv;
    }
    xcomm_msg_t *m = msg;
    rc = xcomm_endp_wait(&c->ctx, &c->endp, &m, limit);
    if (rc == 0 && m == msg && msg->status != XCOMM_MSG_BUSY)
        return 0;
    if (rc == 0)
        rc = XCOMM_ERR_TIMEOUT;
    // The request is still out: its connection goes, so that a late reply cannot be taken for
    // the answer to a later request.
    xcomm_endp_lock(&c->endp);
    // The status is read again under the lock, since the request may have finished after the wait
    // gave up. Its connection is then left alone, yet the error is still returned.
    if (msg->status == XCOMM_MSG_BUSY && msg->fd != nullptr) {
        if (rc == XCOMM_ERR_TIMEOUT)
            MI_ERR(c, "%s: no reply within %llu ms, dropping the connection to %s\n",
                   "ost_mi_sync_rpc", static_cast<unsigned long long>(c->reply_timeout_ms),
                   c->client_name);
        xcomm_fd_shutdown(&c->endp, msg->fd);
        c->dropped = true;
    }
    xcomm_endp_unlock(&c->endp);
    return rc;
}

// One heap frame serves both directions: it holds the request for encoding, then the decoded
// reply. Every exit after its allocation deletes it. The messages themselves go through
// release_exchange, except when the endpoint still holds the request.
int ost_mi_xdr_req(ost_mi_client *c, const void *request, int request_len, void *reply,
                   int reply_len) {
    const char *fn = "ost_mi_xdr_req";
    if (c == nullptr)
        return XCOMM_ERR_ENDP;
    // Checked as int before the cast to size_t, where a negative length would turn into a huge
    // one. Zero is allowed, and request may then be null.
    if (request_len < 0 || request_len > OST_MI_XDR_SIZE) {
        MI_ERR(c, "request size (%d), exceeds limit (%d)\n", request_len, OST_MI_XDR_SIZE);
        return DM_ERR_BADMSG;
    }
    if (reply_len < 0 || reply_len > OST_MI_XDR_SIZE || (reply_len > 0 && reply == nullptr) ||
        (request_len > 0 && request == nullptr)) {
        MI_ERR(c, "%s: reply size (%d), exceeds limit (%d)\n", fn, reply_len, OST_MI_XDR_SIZE);
        return DM_ERR_BADMSG;
    }
    auto *frame = new (std::nothrow) ost_mi_xdr_msg_t{};
    xcomm_msg_t *req = frame != nullptr ? xcomm_msg_new(OST_MI_MSG_SIZE) : nullptr;
    if (req == nullptr) {
        delete frame;
        return DM_ERR_NOMEM;
    }
    frame->kind = OST_MI_KIND_REQUEST;
    if (request_len > 0)
        std::memcpy(frame->data, request, static_cast<size_t>(request_len));
    ost_mi_xdr_req_hton(frame, xcomm_msg_data(req));
    // Marks left by an earlier exchange are cleared in both places; otherwise an old refusal would
    // be reported as the cause of a later drop.
    c->bad_frame = false;
    xcomm_endp_lock(&c->endp);
    c->endp.refused_payload = 0;
    xcomm_endp_unlock(&c->endp);
    int rc = ost_mi_sync_rpc(c, req);
    if (rc != 0) {
        MI_ERR(c, "%s: ost_mi_sync_rpc failed - [%d]\n", fn, rc);
        // A request that is finished and on no queue can be freed at once. One still busy or
        // linked may be waiting on the completed queue after its connection was shut down, so
        // take_back tries to fetch it first.
        if (req->status != XCOMM_MSG_BUSY && !xcomm_linked(&req->q) && req->pmsg == nullptr)
            release_exchange(c, req);
        else if (take_back(c, req))
            release_exchange(c, req);
        // else the endpoint still holds it and frees it at its shutdown
        delete frame;
        return rc;
    }
    xcomm_msg_t *rsp = req->rmsg;
    if (req->status == XCOMM_MSG_CANCELLED || rsp == nullptr) {
        // A frame of another size: refused by the allocation callback, or above the endpoint's
        // limit at its header.
        xcomm_endp_lock(&c->endp);
        // A header announcing 5000 bytes exceeds max_payload and is noted in refused_payload; one
        // announcing 100 passes that limit and is caught by ost_mi_msg_alloc. The callback's own
        // finding wins when it is set.
        if (!c->bad_frame && c->endp.refused_payload != 0) {
            c->bad_frame = true;
            c->bad_frame_size = c->endp.refused_payload;
        }
        xcomm_endp_unlock(&c->endp);
        if (c->bad_frame) {
            MI_ERR(c, "%s: reply of %u bytes instead of %d, connection dropped\n", fn,
                   c->bad_frame_size, OST_MI_MSG_SIZE);
            rc = XCOMM_ERR_BADMSG;
        } else {
            MI_ERR(c, "%s: req %p cancelled\n", fn, static_cast<void *>(req));
            rc = XCOMM_ERR_DROPPED;
        }
        release_exchange(c, req);
        delete frame;
        return rc;
    }
    // The decoder reads 4108 bytes in a row from the first segment, so a reply split over two
    // segments is refused even if the total is right.
    if (rsp->sgl_ents != 1 || rsp->sgl[0].iov_len != static_cast<size_t>(OST_MI_MSG_SIZE)) {
        MI_ERR(c, "%s: reply of %zu bytes instead of %d\n", fn,
               rsp->sgl_ents > 0 ? rsp->sgl[0].iov_len : size_t{0}, OST_MI_MSG_SIZE);
        release_exchange(c, req);
        delete frame;
        return XCOMM_ERR_BADMSG;
    }
    ost_mi_xdr_req_ntoh(static_cast<const unsigned char *>(rsp->sgl[0].iov_base), frame);
    if (frame->status != 0)
        MI_ERR(c, "%s: failed - [%d]\n", fn, static_cast<int>(frame->status));
    else if (mi_detail_on(c))
        MI_INFO(c, "%s: ost_mi_xdr_req ok\n", fn);
    if (reply_len > 0)
        std::memcpy(reply, frame->data, static_cast<size_t>(reply_len));
    int status = frame->status;
    release_exchange(c, req);
    delete frame;
    return status;
}

// Called by the endpoint with the peeked header bytes; null refuses the message. Since null
// carries no reason, a wrong size is also noted in the client for ost_mi_xdr_req.
xcomm_msg_t *ost_mi_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *, const unsigned char *hdr_bytes) {
    auto *c = static_cast<ost_mi_client *>(endp->user);
    xcomm_hdr_t hdr;
    xcomm_hdr_ntoh(hdr_bytes, &hdr);
    uint32_t size = xcomm_hdr_payload(&hdr);
    if (hdr.type == XCOMM_MSG_ACK)
        return xcomm_msg_new(size);
    uint8_t kind = hdr_bytes[XCOMM_HDR_SIZE];
    // A refusal here leaves bad_frame clear, so it can surface as XCOMM_ERR_DROPPED, where a wrong
    // size gives XCOMM_ERR_BADMSG.
    if (size == 0 || (kind != OST_MI_KIND_REQUEST && kind != OST_MI_KIND_REPLY)) {
        MI_ERR(c, "%s: bad msg[%d]\n", "ost_mi_msg_alloc", size == 0 ? 0 : kind);
        return nullptr;
    }
    // Every frame of this carrier is exactly one size; anything else is the peer's fault.
    if (size != static_cast<uint32_t>(OST_MI_MSG_SIZE)) {
        MI_ERR(c, "%s: bad msg size[%u], expected %d\n", "ost_mi_msg_alloc", size, OST_MI_MSG_SIZE);
        if (c != nullptr) {
            c->bad_frame = true;
            c->bad_frame_size = size;
        }
        return nullptr;
    }
    return xcomm_msg_new(size);
}

// A context that is still set is logged but does not stop the free; acknowledgements are exempt
// from the check. msg must not be null.
int ost_mi_msg_release(xcomm_msg_t *msg) {
    if (msg->hdr.type != XCOMM_MSG_ACK && msg->ctx != nullptr)
        xcomm_log_sev(__FILE__, __LINE__, XCOMM_LOG_ERROR, "%s msg->ctx not NULL!\n",
                      "ost_mi_msg_release");
    return xcomm_msg_free(msg);
}
