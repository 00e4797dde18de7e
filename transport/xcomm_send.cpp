// XCOMM sending: handing a message over, the send handler that writes queued messages and
// resumes partial writes, acknowledgements, the shutdown of a connection with the cancellation
// of its messages, and waiting for completed messages.
#include "transport/xcomm.h"

#include "platform/clock.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool queued_result(int rc) {
    return rc >= 0 || rc == XCOMM_ERR_PARTIAL_WRITE || rc == XCOMM_ERR_RECONNECT_PENDING;
}

xcomm_msg_t *next_to_write(xcomm_endp_t *endp, const xcomm_fd_t *fd) {
    for (xcomm_link_t *l = endp->pending_q.next; l != &endp->pending_q; l = l->next) {
        xcomm_msg_t *m = XCOMM_PMSG_OF(l)->msg;
        if (m->fd == fd && m->bytes_processed != m->total_bytes)
            return m;
    }
    return nullptr;
}

// The bytes of the message still to be written: header, then its buffers; under TLS the first
// buffer's read-ahead part goes in a record of its own, lining up with the receiver's reads.
int build_send_list(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m, struct iovec *iov,
                    xcomm_msghdr_t *list) {
    int n = 0;
    iov[n++] = {fd->out_hdr, XCOMM_HDR_SIZE};
    size_t peek_len = endp->peek_sz > XCOMM_HDR_SIZE ? size_t(endp->peek_sz - XCOMM_HDR_SIZE) : 0;
    for (int i = 0; i < m->sgl_ents; i++) {
        if (i == 0 && fd->ssl != nullptr && peek_len > 0) {
            if (m->sgl[0].iov_len < peek_len)
                return XCOMM_ERR_BADMSG;
            iov[n++] = {m->sgl[0].iov_base, peek_len};
            iov[n++] = {static_cast<char *>(m->sgl[0].iov_base) + peek_len,
                        m->sgl[0].iov_len - peek_len};
        } else {
            iov[n++] = m->sgl[i];
        }
    }
    list->msg_iov = iov;
    list->msg_iovlen = n;
    xcomm_iov_advance(static_cast<size_t>(m->bytes_processed), list);
    return 0;
}

void complete_write(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m) {
    switch (m->hdr.type) {
    case XCOMM_MSG_REQ:
        endp->stats.req_sent++;
        break;
    case XCOMM_MSG_RSP:
        endp->stats.rsp_sent++;
        if (m->release_cb != nullptr)
            m->release_cb(endp, m);
        break;
    case XCOMM_MSG_NOTIFY:
        endp->stats.notify_sent++;
        break;
    case XCOMM_MSG_ACK:
        endp->stats.ack_sent++;
        xcomm_ack_remember(fd, m);
        xcomm_remove_pending_ack(m->pmsg, endp);
        break;
    case XCOMM_MSG_POST:
        endp->stats.post_sent++;
        xcomm_remove_pending(m->pmsg, endp);
        break;
    case XCOMM_MSG_NEGOTIATE:
        xcomm_remove_pending(m->pmsg, endp);
        break;
    default:
        break;
    }
    fd->next_send++;
    fd->send_msg = nullptr;
    fd->send_state = XCOMM_FD_INIT_HDR;
}

int partial(xcomm_endp_t *endp) {
    // A thread polling the endpoint must learn that this socket now waits to be writable.
    xcomm_endp_wake(endp);
    return XCOMM_ERR_PARTIAL_WRITE;
}

bool is_stalled_request(const xcomm_msg_t *m) {
    if (m->hdr.type != XCOMM_MSG_REQ || m->fd == nullptr)
        return false;
    const xcomm_msg_t *s = m->fd->send_msg;
    return s != nullptr && s->bytes_processed > 0 && s->bytes_processed < s->total_bytes;
}

// A completed message may be handed out unless its connection is held for its client, or, on
// a server, it is a request whose connection is in the middle of writing.
bool takeable(const xcomm_msg_t *m, bool server) {
    if (m->fd != nullptr && (m->fd->state & XCOMM_FD_RECONNECT))
        return false;
    return !(server && is_stalled_request(m));
}

// Takes the first completed message that is the one wanted (any when none is named) and may
// be handed out.
xcomm_msg_t *take_completed(xcomm_endp_t *endp, const xcomm_msg_t *want, bool server) {
    for (xcomm_link_t *l = endp->completed_q.next; l != &endp->completed_q; l = l->next) {
        xcomm_msg_t *m = XCOMM_MSG_OF(l);
        if ((want != nullptr && m != want) || !takeable(m, server))
            continue;
        xcomm_list_unlink(l);
        endp->completed_cnt--;
        return m;
    }
    return nullptr;
}

// One gathering write carries at most this many messages and buffers.
constexpr int batch_msgs = 16;
constexpr int batch_iov = XCOMM_GATHER_MAX - 2;

// Whether a connection may write several messages in one call: a plain one for good (under
// TLS the records line up with the receiver's reads).
bool can_batch(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
    return xcomm_fd_plain(endp, fd);
}

// The next message queued for the connection after m, if it may join m's write: not yet begun,
// numbered at writing (not one being resent with its number), and not a negotiate message.
xcomm_msg_t *next_joining(xcomm_endp_t *endp, const xcomm_fd_t *fd, const xcomm_msg_t *m) {
    if (m->pmsg == nullptr)
        return nullptr;
    for (xcomm_link_t *l = m->pmsg->link.next; l != &endp->pending_q; l = l->next) {
        xcomm_msg_t *n = XCOMM_PMSG_OF(l)->msg;
        if (n->fd != fd || n->bytes_processed == n->total_bytes)
            continue;
        if (n->bytes_processed != 0 || n->retries > 0 || n->hdr.type == XCOMM_MSG_NEGOTIATE)
            return nullptr;
        return n;
    }
    return nullptr;
}

struct batch_t {
    xcomm_msg_t *msgs[batch_msgs];
    unsigned char hdrs[batch_msgs][XCOMM_HDR_SIZE]; // headers of all but the first
    int count;
};

// Adds to the write of the connection's current message the messages queued behind it (an
// acknowledgement with the next request, say), numbering each as if written alone.
void gather(xcomm_endp_t *endp, xcomm_fd_t *fd, batch_t *b, struct iovec *iov,
            xcomm_msghdr_t *list) {
    int n = list->msg_iovlen;
    if (list->msg_iov != iov) { // the list starts inside iov when the first is half written
        int skip = static_cast<int>(list->msg_iov - iov);
        for (int i = 0; i < n; i++)
            iov[i] = iov[skip + i];
        list->msg_iov = iov;
    }
    while (b->count < batch_msgs) {
        xcomm_msg_t *m = next_joining(endp, fd, b->msgs[b->count - 1]);
        if (m == nullptr || n + 1 + m->sgl_ents > batch_iov)
            break;
        m->hdr.seq_no = fd->next_send + static_cast<uint32_t>(b->count);
        xcomm_hdr_hton(&m->hdr, b->hdrs[b->count]);
        iov[n++] = {b->hdrs[b->count], XCOMM_HDR_SIZE};
        for (int i = 0; i < m->sgl_ents; i++)
            iov[n++] = m->sgl[i];
        b->msgs[b->count++] = m;
    }
    list->msg_iovlen = n;
}

} // namespace

int xcomm_send_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if (fd == nullptr) {
        XLOG_WARN(endp, "%s: fd is NULL!\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    XLOG_DETAIL(endp, "entering : %s s:%p \n", __func__, static_cast<void *>(fd));
    for (int pass = 0; pass < endp->msgs_per_pass; pass++) {
        if (fd->sock < 0)
            return 0; // held for its client, or closed: nothing can be written now
        if (fd->send_state == XCOMM_FD_INIT_HDR) {
            assert(fd->send_msg == nullptr && "!fd->send_msg");
            xcomm_msg_t *m = next_to_write(endp, fd);
            // Until the server's handshake is done only the negotiate answer goes out plain;
            // everything else waits for the session.
            if (m != nullptr && fd->receive_state == XCOMM_FD_SSL_ACCEPT &&
                m->hdr.type != XCOMM_MSG_NEGOTIATE)
                m = nullptr;
            if (m == nullptr) {
                XLOG_DETAIL(endp, "exiting s:%p : %s:%d \n", static_cast<void *>(fd), __func__,
                            __LINE__);
                return 0;
            }
            if (m->retries > 0)
                XLOG_TRACE(endp, "resending msg_p(%p), seq_no=%d\n", static_cast<void *>(m),
                           static_cast<int>(m->hdr.seq_no));
            else
                m->hdr.seq_no = fd->next_send;
            xcomm_hdr_hton(&m->hdr, fd->out_hdr);
            fd->send_msg = m;
            fd->send_state = XCOMM_FD_SEND_DATA;
        } else if (fd->send_state != XCOMM_FD_SEND_DATA) {
            continue;
        }
        xcomm_msg_t *m = fd->send_msg;
        struct iovec iov[batch_iov + 2];
        xcomm_msghdr_t list;
        batch_t batch;
        batch.msgs[0] = m;
        batch.count = 1;
        if (build_send_list(endp, fd, m, iov, &list) != 0)
            return XCOMM_ERR_BADMSG;
        if (m->hdr.type != XCOMM_MSG_NEGOTIATE && can_batch(endp, fd))
            gather(endp, fd, &batch, iov, &list);
        size_t requested = xcomm_iov_total(&list);
        XLOG_TRACE(endp, "%s: calling xcomm_sendmsg, type=%d, msg_id=%d, rpc_id=%d, seq_no=%d\n",
                   __func__, m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id,
                   static_cast<int>(m->hdr.seq_no));
        int err = 0;
        ssize_t n;
        if (fd->ssl != nullptr) {
            n = xcomm_ssl_sendmsg(fd, &list, &err);
        } else {
            n = xcomm_sendmsg_gather(&list, fd->sock);
            err = n < 0 ? errno : 0;
        }
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK) {
                XLOG_DETAIL(endp, "%s: exiting: s:%p rc=XCOMM_ERR_PARTIAL_WRITE, errno=%d\n",
                            __func__, static_cast<void *>(fd), err);
                return partial(endp);
            }
            // A full socket is the usual case above; the text only for what is logged.
            char text[128];
            xcomm_errmsg(err, text, sizeof text);
            if (err == ENOBUFS || err == EINTR) {
                XLOG_DETAIL(endp, "exiting : s:%p %s:XCOMM_ERR_PARTIAL_WRITE errno=%d\n",
                            static_cast<void *>(fd), __func__, err);
                XLOG_ERR(endp, "xcomm_sendmsg failed: errno: %d, errmsg: %s\n", err, text);
                return partial(endp);
            }
            XLOG_ERR(endp, "xcomm_sendmsg failed - errno: %d, errmsg: %s\n", err, text);
            XLOG_DETAIL(endp, "s:%p %s: xcomm_sendmsg[retry=%d] - errno: %d, errmsg: %s\n",
                        static_cast<void *>(fd), __func__, m->retries, err, text);
            int rc = xcomm_fd_try_reconnect(ctx, fd, endp);
            if (rc != 0) {
                endp->stats.send_errors++;
                endp->stats.failed_send_bytes += static_cast<uint64_t>(m->total_bytes);
                XLOG_WARN(endp, "%s: exiting: sock=%d rc=%d\n", __func__, fd->sock, rc);
                return XCOMM_ERR_SEND;
            }
            if (xcomm_is_server(endp))
                return XCOMM_ERR_RECONNECT_PENDING;
            // The reconnect has put every message the server lacks back in line, in order;
            // writing starts over with the first of them.
            if (m->pmsg == nullptr) {
                XLOG_ERR(endp, "pmsg(%p) changed, expected (%p)!\n", nullptr,
                         static_cast<void *>(m));
                return XCOMM_ERR_ENDP;
            }
            continue;
        }
        endp->stats.bytes_sent += static_cast<uint64_t>(n);
        XLOG_TRACE(endp, "%s: xcomm_sendmsg OK, rc=%d, cnt=%d\n", __func__, static_cast<int>(n),
                   pass);
        // The bytes written complete the messages of the write in their order; the first one
        // they do not complete is where the next write begins.
        size_t left = static_cast<size_t>(n);
        for (int k = 0; k < batch.count; k++) {
            xcomm_msg_t *b = batch.msgs[k];
            size_t need = static_cast<size_t>(b->total_bytes - b->bytes_processed);
            if (left < need) {
                b->bytes_processed += static_cast<int32_t>(left);
                if (k > 0 && left > 0) {
                    // Under way now: the connection resumes it with its header.
                    std::memcpy(fd->out_hdr, batch.hdrs[k], XCOMM_HDR_SIZE);
                    fd->send_msg = b;
                    fd->send_state = XCOMM_FD_SEND_DATA;
                }
                break;
            }
            left -= need;
            b->bytes_processed = b->total_bytes;
            XLOG_DETAIL(endp, "exiting : s:%p %s: full write done length: %d\n",
                        static_cast<void *>(fd), __func__, b->total_bytes);
            complete_write(endp, fd, b);
        }
        if (static_cast<size_t>(n) < requested) {
            XLOG_DETAIL(endp, "exiting : s:%p %s:XCOMM_ERR_PARTIAL_WRITE length written %d \n",
                        static_cast<void *>(fd), __func__, static_cast<int>(n));
            endp->stats.partial_writes++;
            return partial(endp);
        }
    }
    // The writes of this pass are done; the connection waits to be writable only if it has
    // more to write (else a poll would return at once, for nothing, on a socket with room).
    if (fd->send_msg == nullptr && next_to_write(endp, fd) == nullptr)
        return 0;
    XLOG_DETAIL(endp, "exiting :s: %p %s:XCOMM_ERR_PARTIAL_WRITE cnt=%d\n", static_cast<void *>(fd),
                __func__, endp->msgs_per_pass);
    return XCOMM_ERR_PARTIAL_WRITE;
}

int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg) {
    // One gathering write takes the header and at most two buffers.
    if (msg->sgl_ents < 0 || msg->sgl_ents > MAX_BUF_COUNT - 2)
        return XCOMM_ERR_BADMSG;
    size_t payload = 0;
    for (int i = 0; i < msg->sgl_ents; i++)
        payload += msg->sgl[i].iov_len;
    if (payload > XCOMM_MAX_PAYLOAD)
        return XCOMM_ERR_BADMSG;
    xcomm_endp_lock(endp);
    xcomm_pmsg_t *slot = xcomm_insert_pending(endp, msg);
    if (slot == nullptr) {
        endp->stats.busy++;
        xcomm_endp_unlock(endp);
        return XCOMM_ERR_BUSY;
    }
    msg->hdr.msg_id = static_cast<uint16_t>(slot->index);
    if (msg->hdr.type == XCOMM_MSG_REQ)
        msg->hdr.rpc_id = static_cast<uint16_t>(slot->index);
    xcomm_hdr_set_payload(&msg->hdr, static_cast<uint32_t>(payload));
    msg->total_bytes = static_cast<int32_t>(payload) + XCOMM_HDR_SIZE;
    xcomm_fd_t *fd = xcomm_choose_fd(msg, endp);
    if (fd == nullptr) {
        xcomm_remove_pending(slot, endp);
        msg->status = XCOMM_MSG_DONE;
        xcomm_endp_unlock(endp);
        return XCOMM_ERR_FD;
    }
    msg->fd = fd;
    msg->bytes_processed = 0;
    // A record used before must not keep the number of an earlier life.
    msg->retries = 0;
    msg->rmsg = nullptr;
    if (fd->state & XCOMM_FD_RECONNECT) {
        xcomm_endp_unlock(endp);
        return 0; // goes out once the client is back
    }
    if (endp->held_writes > 0) {
        xcomm_endp_unlock(endp);
        return 0; // goes out with the release, or with the next pass
    }
    int rc = xcomm_send_handler(ctx, endp, fd);
    if (queued_result(rc)) {
        xcomm_endp_unlock(endp);
        return 0;
    }
    XLOG_ERR(endp, "%s: send message error = %d\n", __func__, rc);
    if (msg->pmsg != nullptr)
        xcomm_remove_pending(msg->pmsg, endp);
    if (fd->send_msg == msg) {
        fd->send_msg = nullptr;
        fd->send_state = XCOMM_FD_INIT_HDR;
    }
    msg->status = XCOMM_MSG_DONE;
    xcomm_fd_shutdown(endp, fd);
    xcomm_endp_unlock(endp);
    return rc;
}

void xcomm_hold_writes(xcomm_endp_t *endp) {
    xcomm_endp_lock(endp);
    endp->held_writes++;
    xcomm_endp_unlock(endp);
}

int xcomm_release_writes(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    xcomm_endp_lock(endp);
    int result = 0;
    if (endp->held_writes > 0 && --endp->held_writes == 0) {
        XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->active_list) {
            xcomm_fd_t *fd = XCOMM_FD_OF(l);
            int rc = xcomm_send_handler(ctx, endp, fd);
            if (!queued_result(rc) && rc != XCOMM_ERR_NOMSG) {
                XLOG_ERR(endp, "%s: send message error = %d\n", __func__, rc);
                xcomm_fd_shutdown(endp, fd);
                result = rc;
            }
        }
    }
    xcomm_endp_unlock(endp);
    return result;
}

int xcomm_queue_ack(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    if (msg->fd == nullptr) {
        XLOG_WARN(endp, "%s: msg->fd is NULL!\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    xcomm_pmsg_t *slot = xcomm_insert_pending_ack(endp);
    if (slot == nullptr) {
        XLOG_WARN(endp, "%s: xcomm_insert_pending_ack failed\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    xcomm_msg_t *ack = slot->msg;
    ack->hdr.type = XCOMM_MSG_ACK;
    ack->hdr.msg_id = msg->hdr.msg_id;
    ack->hdr.tag = msg->hdr.tag;
    ack->hdr.rpc_id = 0;
    ack->fd = msg->fd;
    ack->total_bytes = XCOMM_HDR_SIZE;
    msg->fd->acks_queued = true;
    return 0;
}

int xcomm_send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    int rc = xcomm_queue_ack(endp, msg);
    if (rc != 0)
        return rc;
    msg->fd->acks_queued = false;
    rc = xcomm_send_handler(endp->ctx, endp, msg->fd);
    if (queued_result(rc))
        return 0;
    char text[128];
    int err = xcomm_errmsg(0, text, sizeof text);
    endp->stats.send_errors++;
    endp->stats.failed_send_bytes += XCOMM_HDR_SIZE;
    XLOG_WARN(endp, "%s: sendmsg - errno: %d, errmsg: %s\n", __func__, err, text);
    return XCOMM_ERR_SEND;
}

void xcomm_endp_drop(xcomm_endp_t *endp) {
    xcomm_endp_lock(endp);
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->active_list) {
        xcomm_fd_shutdown(endp, XCOMM_FD_OF(l));
    }
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->reconnect_list) {
        xcomm_fd_shutdown(endp, XCOMM_FD_OF(l));
    }
    xcomm_endp_unlock(endp);
}

int xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if ((fd->state & (XCOMM_FD_ACTIVE | XCOMM_FD_RECONNECT)) == 0)
        return 0;
    XLOG_DEBUG(endp, "%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", __func__,
               static_cast<void *>(endp), static_cast<void *>(fd), fd->sock,
               static_cast<int>(fd->state));
    fd->reconnect.allowed = 0;
    if (fd->state & XCOMM_FD_ACTIVE)
        xcomm_remove_activefd(endp, fd);
    else
        xcomm_remove_reconnectfd(endp, fd);
    xcomm_close(endp, fd);
    char buf[XCOMM_MSG_STR_SIZE];
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->pending_q) {
        xcomm_pmsg_t *slot = XCOMM_PMSG_OF(l);
        xcomm_msg_t *m = slot->msg;
        if (m->fd != fd)
            continue;
        if (m->release_cb != nullptr)
            m->release_cb(endp, m);
        XLOG_DEBUG(endp, "%s: cancelled %s\n", __func__, xcomm_msg_str(m, buf));
        if (m->hdr.type == XCOMM_MSG_NEGOTIATE) {
            xcomm_remove_pending(slot, endp);
            continue;
        }
        m->fd = nullptr;
        if (slot->separate) {
            xcomm_list_unlink(&slot->link);
            endp->pending_cnt--;
            m->pmsg = nullptr;
            std::free(slot);
        } else {
            xcomm_remove_pending(slot, endp);
        }
        xcomm_insert_completed(endp, m, XCOMM_MSG_CANCELLED);
    }
    for (xcomm_link_t *l = endp->completed_q.next; l != &endp->completed_q; l = l->next) {
        xcomm_msg_t *m = XCOMM_MSG_OF(l);
        if (m->fd != fd)
            continue;
        if (m->completion_cb != nullptr)
            m->completion_cb(endp, m);
        if (m->release_cb != nullptr)
            m->release_cb(endp, m);
        m->fd = nullptr; // the record is reset below
        // A request that already holds its response has succeeded; anything else can no longer
        // be answered or acknowledged.
        bool answered =
            m->hdr.type == XCOMM_MSG_REQ && m->rmsg != nullptr && m->status == XCOMM_MSG_DONE;
        if (m->status != XCOMM_MSG_CANCELLED && !answered) {
            XLOG_DEBUG(endp, "%s: cancelled %s\n", __func__, xcomm_msg_str(m, buf));
            m->status = XCOMM_MSG_CANCELLED;
        }
    }
    if (fd->send_msg != nullptr && fd->send_msg->release_cb != nullptr)
        fd->send_msg->release_cb(endp, fd->send_msg);
    fd->send_msg = nullptr;
    // The half-read message belongs to nobody once the record is reset.
    bool failed = false;
    xcomm_drop_receive(endp, fd, &failed);
    if (endp->closed_cb != nullptr)
        endp->closed_cb(endp, fd, XCOMM_ERR_CLOSED);
    xcomm_put_fd(fd, endp);
    xcomm_endp_changed(endp);
    return 0;
}

int xcomm_endp_take(xcomm_endp_t *endp, xcomm_msg_t **out, int max) {
    // One walk for all of them: a server whose connection is writing keeps its requests here,
    // and taking messages one by one would walk past them again for each.
    xcomm_endp_lock(endp);
    const bool server = xcomm_is_server(endp);
    int n = 0;
    for (xcomm_link_t *l = endp->completed_q.next; l != &endp->completed_q && n < max;) {
        xcomm_link_t *next = l->next;
        xcomm_msg_t *m = XCOMM_MSG_OF(l);
        if (takeable(m, server)) {
            xcomm_list_unlink(l);
            endp->completed_cnt--;
            out[n++] = m;
        }
        l = next;
    }
    xcomm_endp_unlock(endp);
    return n;
}

int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msg,
                    const struct timeval *timeout) {
    XLOG_DETAIL(endp, " entered msg: %p\n", msg ? static_cast<void *>(*msg) : nullptr);
    xcomm_endp_lock(endp);
    uint64_t reconnects = endp->stats.reconnects;
    xcomm_endp_unlock(endp);
    // Every pass gets what is left of the caller's time, not the whole of it again.
    bool limited = timeout != nullptr && timeout != Q_POLL;
    uint64_t deadline = 0;
    if (limited)
        deadline = korvane_clock_ms() + static_cast<uint64_t>(timeout->tv_sec) * 1000 +
                   static_cast<uint64_t>(timeout->tv_usec) / 1000;
    for (;;) {
        xcomm_endp_lock(endp);
        bool server = xcomm_is_server(endp);
        if (server && endp->completed_cnt > 0 &&
            korvane_clock_ms() - endp->last_select_ms >= XCOMM_SERVER_SELECT_LIMIT_MS) {
            xcomm_endp_unlock(endp);
            XLOG_NOTICE(endp, "%s: server failed to select for new msgs within %d seconds\n",
                        __func__, static_cast<int>(XCOMM_SERVER_SELECT_LIMIT_MS / 1000));
            struct timeval zero = {0, 0};
            int rc = xcomm_select(ctx, endp, &zero);
            if (rc < 0 && rc != XCOMM_ERR_TIMEOUT)
                return rc;
        } else {
            xcomm_msg_t *m = msg != nullptr ? take_completed(endp, *msg, server) : nullptr;
            if (m != nullptr) {
                xcomm_endp_unlock(endp);
                *msg = m;
                XLOG_DETAIL(endp, "exited with msg: %p with success \n", static_cast<void *>(m));
                return 0;
            }
            if (endp->pending_cnt == 0) {
                xcomm_endp_unlock(endp);
                // Nothing pending is the normal end of a drain, not a failure: the caller
                // decides what it means.
                XLOG_DETAIL(endp, "%s: exited with msg: %p with no msg \n", __func__,
                            msg ? static_cast<void *>(*msg) : nullptr);
                return XCOMM_ERR_NOMSG;
            }
            xcomm_endp_unlock(endp);
            if (timeout == Q_POLL) {
                XLOG_DETAIL(endp, "exited with msg: %p wait is Q_POLL \n",
                            msg ? static_cast<void *>(*msg) : nullptr);
                return 0;
            }
            struct timeval left, *pass_timeout = nullptr;
            if (limited) {
                uint64_t now = korvane_clock_ms();
                uint64_t ms = now < deadline ? deadline - now : 0;
                left.tv_sec = static_cast<time_t>(ms / 1000);
                left.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
                pass_timeout = &left;
            }
            XLOG_DETAIL(endp, " calling xcomm_select: %p\n", static_cast<void *>(endp));
            int rc = xcomm_select(ctx, endp, pass_timeout);
            XLOG_DETAIL(endp, "exiting xcomm_select: %p\n", static_cast<void *>(endp));
            if (rc < 0) {
                xcomm_endp_lock(endp);
                uint64_t now_reconnects = endp->stats.reconnects;
                xcomm_endp_unlock(endp);
                if (rc == XCOMM_ERR_NOMSG && !server && now_reconnects != reconnects) {
                    XLOG_DETAIL(endp, "reconnect occurred during wait, retrying\n");
                    reconnects = now_reconnects;
                    continue;
                }
                // A connection that failed in this pass cancelled its messages: the one waited
                // for is handed out with its status rather than left behind on the queue.
                if (msg != nullptr) {
                    xcomm_endp_lock(endp);
                    xcomm_msg_t *m = take_completed(endp, *msg, server);
                    xcomm_endp_unlock(endp);
                    if (m != nullptr) {
                        *msg = m;
                        return 0;
                    }
                }
                XLOG_DETAIL(endp, "exited with msg: %p with rc %d \n",
                            msg ? static_cast<void *>(*msg) : nullptr, rc);
                return rc;
            }
        }
        if (msg == nullptr)
            return 0;
        if (limited && korvane_clock_ms() >= deadline) {
            // The time is up: what the last pass completed still counts.
            xcomm_endp_lock(endp);
            xcomm_msg_t *m = take_completed(endp, *msg, xcomm_is_server(endp));
            xcomm_endp_unlock(endp);
            if (m == nullptr)
                return XCOMM_ERR_TIMEOUT;
            *msg = m;
            return 0;
        }
    }
}
