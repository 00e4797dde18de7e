// XCOMM receiving and the event loop: one pass does the time-out housekeeping, lets every
// connection write, waits for readable and writable sockets, then reads (header with read-ahead
// first, so the allocation callback can size the message, then the rest straight into the
// message's buffers) and dispatches complete messages by type.
#include "transport/xcomm.h"

#include "platform/clock.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace {

// How often a message that the allocation callback deferred is tried again.
constexpr int defer_retry_ms = 10;
// The pause in xcomm_select after TLS could not be set up for listening. It keeps a caller that
// calls again at once from repeating the attempt without a break.
constexpr uint64_t listen_retry_wait_ms = 10000;
// Bound of one message's scatter list on receipt: header and three buffers.
constexpr int max_recv_sgl = MAX_BUF_COUNT - 1;

int would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// A message whose header (and read-ahead) already sits in the buffer can go on without the
// socket becoming readable again.
bool buffered_msg_ready(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
    // A deferred message is left out on purpose: it does sit in the buffer, but reporting it as
    // ready would make xcomm_select poll without waiting instead of retrying at defer_retry_ms
    // intervals.
    if (fd->receive_state != XCOMM_FD_RECEIVE_HDR || fd->deferred ||
        fd->peek_bytes_available < XCOMM_HDR_SIZE)
        return false;
    // The type is the first byte on the wire, so it can be tested without converting the header.
    // Acknowledgements and negotiates need no read-ahead, so 24 bytes are enough for them.
    uint8_t type = fd->peek_buf[0];
    return fd->peek_bytes_available >= endp->peek_sz || type == XCOMM_MSG_ACK ||
           type == XCOMM_MSG_NEGOTIATE;
}

// A socket error while reading: one reconnect attempt.
int read_failed(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_fd_t **reconnected) {
    int rc = xcomm_fd_try_reconnect(ctx, fd, endp);
    if (rc != 0) {
        XLOG_ERR(endp, "%s: reconnect failed.\n", __func__);
        return XCOMM_ERR_RCV;
    }
    // A server cannot call the client back, so it reports that the connection waits for the
    // client. A client has its new connection at this point and marks it through reconnected, so
    // that the pass ends without shutting it down.
    if (xcomm_is_server(endp))
        return XCOMM_ERR_RECONNECT_PENDING;
    *reconnected = fd;
    XLOG_DETAIL(endp, "reconnected, rc=XCOMM_ERR_NOMSG\n");
    return XCOMM_ERR_NOMSG;
}

// Reads from TLS or from the plain socket. The error code is handed back in err at once, so
// callers can log or run callbacks before looking at it without depending on errno. The flags
// reach just the TLS path.
ssize_t read_list(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_msghdr_t *list, int flags,
                  int *err) {
    if (fd->ssl != nullptr)
        return xcomm_ssl_recvmsg(fd, endp, list, flags, err);
    ssize_t n = xcomm_recvmsg(0, list, fd->sock);
    *err = n < 0 ? errno : 0;
    return n;
}

// Payload sizes come from the peer: a header the endpoint cannot take ends the connection.
int check_header(xcomm_endp_t *endp, const xcomm_hdr_t *hdr) {
    uint32_t payload = xcomm_hdr_payload(hdr);
    if (hdr->type == XCOMM_MSG_ACK && payload != 0) {
        XLOG_ERR(endp, "%s: bad msg hdr size=%u for type=%d\n", __func__, payload, hdr->type);
        return XCOMM_ERR_BADMSG;
    }
    // Negotiates are exempt because their size fields hold the kind and rval. A connect with rval
    // 3 would read as a payload of 65539 bytes. A payload equal to the limit is accepted.
    if (hdr->type != XCOMM_MSG_NEGOTIATE && payload > endp->max_payload) {
        XLOG_ERR(endp, "%s: msg hdr size=%u above limit %u, type=%d\n", __func__, payload,
                 endp->max_payload, hdr->type);
        endp->refused_payload = payload;
        return XCOMM_ERR_BADMSG;
    }
    return 0;
}

// What an allocation callback returned must hold exactly the announced payload.
int check_record(xcomm_endp_t *endp, const xcomm_msg_t *m, uint32_t payload) {
    // The upper bound matches the array in xcomm_recv_data_async, which holds the header and these
    // entries. An entry beyond it would not be read into.
    if (m->sgl_ents < 0 || m->sgl_ents > max_recv_sgl)
        return XCOMM_ERR_BADMSG;
    size_t total = 0;
    for (int i = 0; i < m->sgl_ents; i++) {
        if (m->sgl[i].iov_len > 0 && m->sgl[i].iov_base == nullptr)
            return XCOMM_ERR_BADMSG;
        total += m->sgl[i].iov_len;
    }
    // The sum must match exactly. Too little room would leave payload bytes in the stream to be
    // read as the next header; too much would swallow the start of the next message.
    if (total != payload) {
        XLOG_ERR(endp, "%s: message record holds %zu bytes for a payload of %u\n", __func__, total,
                 payload);
        return XCOMM_ERR_BADMSG;
    }
    return 0;
}

// Header step: 1 when a record is ready for the data step, 0 to wait for more, or an error.
int header_step(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_fd_t **reconnected) {
    unsigned char buf[XCOMM_HDR_PEEK_SIZE];
    // This copies from the read-ahead buffer and consumes nothing. When the step ends with 0, the
    // same header is decoded again at the next call, until enough bytes are there.
    int n = xcomm_recv_hdr(ctx, endp, fd, buf, reconnected);
    if (n < 0)
        return n;
    if (n < XCOMM_HDR_SIZE)
        return 0;
    xcomm_hdr_t hdr;
    xcomm_hdr_ntoh(buf, &hdr);
    XLOG_TRACE(endp,
               "%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d]\n",
               __func__, hdr.type, hdr.sz_u, hdr.sz_l, static_cast<unsigned long long>(hdr.tag),
               hdr.msg_id, hdr.rpc_id, static_cast<int>(hdr.seq_no));
    if (hdr.type < XCOMM_MSG_REQ || hdr.type > XCOMM_MSG_NEGOTIATE) {
        XLOG_ERR(endp, "%s: bad msg hdr type=%d\n", __func__, hdr.type);
        return XCOMM_ERR_NOSUP;
    }
    int rc = check_header(endp, &hdr);
    if (rc != 0)
        return rc;
    // Later reconnect and disconnect messages carry this value. Negotiates are excluded because
    // server_side keeps the choice between TLS and plain in the same field until the answer is
    // built.
    if (hdr.type != XCOMM_MSG_NEGOTIATE)
        fd->reconnect.rpc_id = hdr.rpc_id;
    bool server = xcomm_is_server(endp);
    // While the connection is still opening, a message of any type is taken this way.
    // xcomm_process_negotiate refuses those that are not negotiates, so no request gets in before
    // the negotiation.
    if (hdr.type == XCOMM_MSG_NEGOTIATE || (fd->state & XCOMM_FD_NEGOTIATING)) {
        char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
        // A client reads its negotiate answers itself; one arriving later is not asked for.
        rc = server ? xcomm_process_negotiate(fd, &hdr, endp, reconnected) : XCOMM_ERR_NEGOTIATE;
        if (rc != 0) {
            XLOG_WARN(endp, "%s: negotiate failed local:%s remote:%s\n", __func__,
                      xcomm_fd_addr(fd, true, lb, sizeof lb),
                      xcomm_fd_addr(fd, false, rb, sizeof rb));
            return rc;
        }
    }
    // The allocation callback is given the read-ahead bytes along with the header, so these types
    // wait until peek_sz bytes are in. Acknowledgements and negotiates go on with the header
    // alone.
    if (fd->peek_bytes_available < endp->peek_sz && hdr.type != XCOMM_MSG_ACK &&
        hdr.type != XCOMM_MSG_NEGOTIATE)
        return 0;
    xcomm_msg_t *m;
    uint32_t payload = xcomm_hdr_payload(&hdr);
    if (hdr.type == XCOMM_MSG_NEGOTIATE) {
        // The size fields of a negotiate are not a size, so the record is made without a data area
        // and the message is complete after its 24 bytes.
        m = xcomm_msg_new(0);
        if (m == nullptr)
            return XCOMM_ERR_NOMEM;
    } else if (hdr.seq_no < fd->next_recv) {
        XLOG_DEBUG(endp, "seq_no(%d) < next_recv(%d), discard it\n", static_cast<int>(hdr.seq_no),
                   static_cast<int>(fd->next_recv));
        endp->stats.seq_errors++;
        // A number below the expected one has been received before. Its payload still has to be
        // taken out of the stream for the next header to be found, so it goes into a private
        // record, which data_step frees without the user seeing it.
        m = xcomm_msg_new(payload);
        if (m == nullptr)
            return XCOMM_ERR_NOMEM;
        m->status = XCOMM_MSG_DISCARD;
    } else if (hdr.seq_no > fd->next_recv) {
        // A number above the expected one means that messages in between are lost. There is no way
        // to ask for them on a running connection, so the error ends it.
        XLOG_ERR(endp, "seq_no(%d) > next_recv(%d), bad sequence!\n", static_cast<int>(hdr.seq_no),
                 static_cast<int>(fd->next_recv));
        endp->stats.seq_errors++;
        return XCOMM_ERR_RCV;
    } else {
        // The lock is released for the user's callback, so the socket is noted first. Comparing it
        // afterwards detects a record that was shut down, or was put to use for another
        // connection, in the meantime.
        int sock = fd->sock;
        xcomm_endp_unlock(endp);
        m = endp->alloc_cb(endp, fd, buf);
        xcomm_endp_lock(endp);
        // Another thread may have shut the connection down meanwhile.
        if ((fd->state & XCOMM_FD_ACTIVE) == 0 || fd->sock != sock) {
            if (m != nullptr)
                endp->free_cb(m);
            return XCOMM_ERR_CLOSED;
        }
        if (m == nullptr) {
            // The callback sets the state flag to ask for another try later. It is turned into
            // fd->deferred, while the header stays in the read-ahead buffer and receive_state is
            // unchanged, so the next pass runs this step again from the same bytes.
            if (fd->state & XCOMM_FD_DEFERRED) {
                fd->state &= ~XCOMM_FD_DEFERRED;
                xcomm_fd_touch(fd);
                fd->deferred = true;
                return XCOMM_ERR_DEFERRED;
            }
            return XCOMM_ERR_NOMEM;
        }
        rc = check_record(endp, m, payload);
        if (rc != 0) {
            endp->free_cb(m);
            return rc;
        }
    }
    fd->deferred = false;
    size_t total = 0;
    for (int i = 0; i < m->sgl_ents; i++)
        total += m->sgl[i].iov_len;
    // The count starts at 0 although the header has been seen: its bytes are still in the
    // read-ahead buffer, and the data step copies them out. A payload of 100 gives a total of 124.
    m->bytes_processed = 0;
    m->total_bytes = static_cast<int32_t>(total) + XCOMM_HDR_SIZE;
    fd->receive_msg = m;
    fd->receive_state = XCOMM_FD_RECEIVE_DATA;
    return 1;
}

// Data step: 1 when a message was completed and handled, 0 to wait for more, or an error.
int data_step(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_fd_t **reconnected) {
    if (fd->receive_msg == nullptr)
        return XCOMM_ERR_ENDP;
    int rc = xcomm_recv_data_async(ctx, endp, fd, reconnected);
    if (rc < 0)
        return rc;
    xcomm_msg_t *m = fd->receive_msg;
    // The value returned is the running count for the whole message, not the size of the last
    // read, so it can be compared with total_bytes. A read that would block returns 0 and also
    // ends here.
    if (m == nullptr || rc < m->total_bytes)
        return 0;
    // Counted before it is handled: handling may write, and a write may reconnect, which tells
    // the peer what has been received.
    if (!(m->hdr.type == XCOMM_MSG_NEGOTIATE && fd->reconnect.cnt != 0))
        fd->next_recv++;
    fd->receive_msg = nullptr;
    // The state is reset before the message is handled, because the handler of a negotiate may set
    // XCOMM_FD_SSL_ACCEPT for the bytes that follow. A reset afterwards would lose that.
    if (fd->receive_state != XCOMM_FD_SSL_ACCEPT)
        fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    if (m->status == XCOMM_MSG_DISCARD) {
        endp->stats.discarded_bytes += static_cast<uint64_t>(m->total_bytes);
        // header_step made this record with xcomm_msg_new and not with the user's callback, so it
        // goes back the same way.
        xcomm_msg_free(m);
        return 1;
    }
    // The message belongs to the handler from here on: it may be queued, attached to a request or
    // freed, so it is not touched again.
    rc = xcomm_msg_handler(ctx, endp, fd, m);
    return rc < 0 ? rc : 1;
}

// After the answer to a reconnect went out: the new socket carries on in the old record.
int adopt_reconnected(xcomm_endp_t *endp, xcomm_fd_t *old, xcomm_fd_t *nfd) {
    for (xcomm_link_t *l = endp->pending_q.next; l != &endp->pending_q; l = l->next) {
        // Messages to be resent belong to the old record, so a pending message of the new one can
        // only be left over from the answer.
        if (XCOMM_PMSG_OF(l)->msg->fd == nfd) {
            // The answer could not be written whole: the client tries again.
            xcomm_fd_shutdown(endp, nfd);
            return XCOMM_ERR_NEGOTIATE;
        }
    }
    if (old->sock >= 0)
        xcomm_close(endp, old);
    // The old record keeps its pending messages and its sequence numbers and takes over what
    // belongs to the socket. Moving the socket in this direction is what lets the marked messages
    // go out without being changed.
    old->sock = nfd->sock;
    old->ssl = nfd->ssl;
    old->local = nfd->local;
    old->remote = nfd->remote;
    // The client may have sent more right behind its negotiate. Bytes already read ahead are part
    // of the stream and have to move along with the socket.
    std::memcpy(old->peek_buf, nfd->peek_buf, sizeof old->peek_buf);
    old->peek_bytes_available = nfd->peek_bytes_available;
    // This may be XCOMM_FD_SSL_ACCEPT, when the connection ran under TLS and a new handshake is
    // due on the new socket.
    old->receive_state = nfd->receive_state;
    old->deferred = false;
    old->state &= ~XCOMM_FD_NEGOTIATING;
    old->state |= XCOMM_FD_READY;
    xcomm_fd_touch(old);
    // The socket and TLS session now belong to the old record. Clearing them here keeps the
    // release of the new record from touching a connection that is in use.
    nfd->sock = -1;
    nfd->ssl = nullptr;
    nfd->peek_bytes_available = 0;
    nfd->receive_state = XCOMM_FD_RECEIVE_HDR;
    xcomm_remove_activefd(endp, nfd);
    if (endp->closed_cb != nullptr)
        endp->closed_cb(endp, nfd, XCOMM_ERR_CLOSED);
    xcomm_put_fd(nfd, endp);
    return 0;
}

// Ends a pass of the polling thread, with the endpoint locked. The flag is cleared before the
// change is announced, so a thread in follow_pass that looks again finds the pass over.
void end_pass(xcomm_endp_t *endp) {
    endp->polling = false;
    xcomm_endp_changed(endp);
}

// Converts a caller's time-out for poll: null gives -1, which waits without limit, and Q_POLL is a
// marker compared by address and not read.
int timeval_ms(const struct timeval *tv) {
    if (tv == nullptr)
        return -1;
    if (tv == Q_POLL)
        return 0;
    // Microseconds are rounded up, so a short wait does not turn into none: 1 microsecond gives 1
    // ms, and 2 s with 500 microseconds gives 2001. The result is kept between 0 and 2^30.
    int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
    return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Another thread polls this endpoint: wait until its pass ends or something completes.
int follow_pass(xcomm_endp_t *endp, const struct timeval *timeout) {
    // Entered with the endpoint locked by xcomm_select and left with it unlocked on both returns.
    // The generation is noted so that a change is noticed even if another pass has begun by the
    // time this thread runs again.
    uint64_t gen = endp->pass_gen;
    int ms = timeval_ms(timeout);
    struct timespec until;
    // The timed wait takes an absolute time, read here from the monotonic clock, so pass_cond has
    // to be set up for that clock as well.
    clock_gettime(CLOCK_MONOTONIC, &until);
    if (ms >= 0) {
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        // Nanoseconds must stay below one second. Adding 2750 ms to a time with 400000000 ns gives
        // 1150000000, which becomes 3 more seconds and 150000000 ns.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
    }
    while (endp->polling && endp->pass_gen == gen) {
        int rc = ms < 0 ? pthread_cond_wait(&endp->pass_cond, &endp->mutex)
                        : pthread_cond_timedwait(&endp->pass_cond, &endp->mutex, &until);
        // A time-out counts only if nothing changed meanwhile. If the generation moved just as the
        // time ran out, the loop ends and the call returns 0. A wake-up without a change goes back
        // to waiting for the same end time.
        if (rc == ETIMEDOUT && endp->pass_gen == gen) {
            xcomm_endp_unlock(endp);
            return XCOMM_ERR_TIMEOUT;
        }
    }
    xcomm_endp_unlock(endp);
    return 0;
}

} // namespace

// Moves bytes from the read-ahead buffer into the list and consumes them on both sides. What is
// left belongs to following messages and is shifted to the front, since the header is expected at
// offset 0. With 64 bytes buffered and room for 40, 24 remain.
int xcomm_peek_copy(xcomm_msghdr_t *list, xcomm_fd_t *fd) {
    size_t avail = static_cast<size_t>(fd->peek_bytes_available);
    size_t n = std::min(avail, xcomm_iov_total(list));
    if (n == 0)
        return 0;
    xcomm_iov_fill(list, fd->peek_buf, n);
    std::memmove(fd->peek_buf, fd->peek_buf + n, avail - n);
    fd->peek_bytes_available = static_cast<int32_t>(avail - n);
    return static_cast<int>(n);
}

int xcomm_recv_hdr(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, unsigned char *hdr_buf,
                   xcomm_fd_t **reconnected) {
    assert(endp->peek_sz <= XCOMM_HDR_PEEK_SIZE && "endp->peek_sz <= XCOMM_HDR_PEEK_SIZE");
    // Nothing is read while the buffer already holds peek_sz bytes, so messages that arrived
    // together are worked off without further calls.
    if (fd->peek_bytes_available < endp->peek_sz) {
        struct iovec iov[2];
        xcomm_msghdr_t list = {iov, 0};
        // Under TLS header and read-ahead bytes arrive as records of their own.
        if (fd->ssl != nullptr && endp->peek_sz > XCOMM_HDR_SIZE) {
            iov[list.msg_iovlen++] = {fd->peek_buf, XCOMM_HDR_SIZE};
            iov[list.msg_iovlen++] = {fd->peek_buf + XCOMM_HDR_SIZE,
                                      static_cast<size_t>(endp->peek_sz - XCOMM_HDR_SIZE)};
        } else if (xcomm_fd_plain(endp, fd)) {
            // Here the whole buffer is offered, so one read can bring in several small messages.
            // Otherwise no more than peek_sz bytes are asked for.
            iov[list.msg_iovlen++] = {fd->peek_buf, sizeof fd->peek_buf};
        } else {
            iov[list.msg_iovlen++] = {fd->peek_buf, static_cast<size_t>(endp->peek_sz)};
        }
        // Bytes from an earlier short read stay at the front. With 10 of them present, reading
        // goes on at offset 10 with correspondingly less room.
        xcomm_iov_advance(static_cast<size_t>(fd->peek_bytes_available), &list);
        // Entries already filled are left out of the call.
        while (list.msg_iovlen > 0 && list.msg_iov[0].iov_len == 0) {
            list.msg_iov++;
            list.msg_iovlen--;
        }
        XLOG_TRACE(endp, "%s: calling xcomm_recvmsg, s:%p\n", __func__, static_cast<void *>(fd));
        int err = 0;
        ssize_t n = read_list(endp, fd, &list, 1, &err);
        if (n < 0) {
            char text[128];
            // Nothing to read is the usual case: its text only when the line is logged.
            if (would_block(err) || err == EINTR) {
                if (xcomm_endp_log(endp)->xcomm_detail.load(std::memory_order_relaxed)) {
                    xcomm_errmsg(err, text, sizeof text);
                    XLOG_DETAIL(endp, "%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", __func__, err,
                                text);
                }
                // An idle socket is no failure: xcomm_select goes on with the other connections
                // after this code.
                return XCOMM_ERR_NOMSG;
            }
            xcomm_errmsg(err, text, sizeof text);
            XLOG_ERR(endp, "%s: xcomm_recvmsg - errno: %d, errmsg: %s.  Attempting to reconnect.\n",
                     __func__, err, text);
            return read_failed(ctx, endp, fd, reconnected);
        }
        if (n == 0)
            return XCOMM_ERR_CLOSED;
        endp->stats.bytes_rcvd += static_cast<uint64_t>(n);
        fd->peek_bytes_available += static_cast<int32_t>(n);
        // A read that did not fill the room offered has emptied the socket for now.
        // xcomm_recv_handler uses this to stop instead of making a call that would find nothing.
        fd->drained = static_cast<size_t>(n) < xcomm_iov_total(&list);
    }
    // The buffer may hold more than one message, but the caller gets at most peek_sz bytes, which
    // is what its own buffer is sized for.
    int n = std::min(fd->peek_bytes_available, endp->peek_sz);
    std::memcpy(hdr_buf, fd->peek_buf, static_cast<size_t>(n));
    return n;
}

// Continues the message in receive_msg. The list of header and buffers is built anew at each call
// and moved forward by bytes_processed, so no position has to be stored between calls. The result
// is the running byte count, 0 when the socket has nothing, or an error.
int xcomm_recv_data_async(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                          xcomm_fd_t **reconnected) {
    xcomm_msg_t *m = fd->receive_msg;
    if (m == nullptr)
        return XCOMM_ERR_ENDP;
    struct iovec iov[MAX_BUF_COUNT];
    xcomm_msghdr_t list = {iov, 0};
    // The header is taken along as the first 24 bytes, into in_hdr. This removes it from the
    // read-ahead buffer, and m->hdr is filled from it at the end.
    iov[list.msg_iovlen++] = {fd->in_hdr, XCOMM_HDR_SIZE};
    for (int i = 0; i < m->sgl_ents && i < max_recv_sgl; i++)
        iov[list.msg_iovlen++] = m->sgl[i];
    // The bytes already in came partly from the read-ahead buffer; those were not counted as
    // read from the socket again.
    xcomm_iov_advance(static_cast<size_t>(m->bytes_processed), &list);
    if (endp->recv_begin_cb != nullptr) {
        int rc = endp->recv_begin_cb(m);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: receive begin callback failed - %d\n", __func__, rc);
            return XCOMM_ERR_RCV;
        }
    }
    // Read-ahead bytes come before those still in the socket, so they have to be placed first.
    // They were counted in bytes_rcvd when they were read.
    int copied = xcomm_peek_copy(&list, fd);
    m->bytes_processed += copied;
    bool read_made = false;
    ssize_t n = 0;
    int err = 0;
    // A message that was wholly in the read-ahead buffer needs no call to the socket.
    if (xcomm_iov_total(&list) > 0) {
        while (list.msg_iovlen > 0 && list.msg_iov[0].iov_len == 0) {
            list.msg_iov++;
            list.msg_iovlen--;
        }
        XLOG_TRACE(endp, "%s: calling xcomm_recvmsg, s:%p\n", __func__, static_cast<void *>(fd));
        size_t asked = xcomm_iov_total(&list);
        n = read_list(endp, fd, &list, 0, &err);
        read_made = true;
        if (n > 0) {
            XLOG_TRACE(endp, "%s: xcomm_recvmsg - rc=%d\n", __func__, static_cast<int>(n));
            endp->stats.bytes_rcvd += static_cast<uint64_t>(n);
            m->bytes_processed += static_cast<int32_t>(n);
            fd->drained = static_cast<size_t>(n) < asked;
        }
    }
    // The end callback runs before the result of the read is judged, so it follows a successful
    // begin callback even when the read failed.
    if (endp->recv_end_cb != nullptr) {
        int rc = endp->recv_end_cb(m);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: receive end callback failed - %d\n", __func__, rc);
            return XCOMM_ERR_RCV;
        }
    }
    if (read_made && n < 0) {
        if (would_block(err) || err == EINTR) {
            // An interrupted call is treated like an empty socket; poll reports any bytes that are
            // waiting at the next pass.
            fd->drained = true;
            return 0;
        }
        char text[128];
        xcomm_errmsg(err, text, sizeof text);
        XLOG_ERR(endp, "%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", __func__, err, text);
        return read_failed(ctx, endp, fd, reconnected);
    }
    // The peer closed in the middle of a message. This gives a different code from a close seen by
    // xcomm_recv_hdr, which returns XCOMM_ERR_CLOSED.
    if (read_made && n == 0) {
        XLOG_DETAIL(endp, "%s: xcomm_recvmsg - rc=0\n", __func__);
        return XCOMM_ERR_CONN;
    }
    if (m->bytes_processed >= m->total_bytes) {
        XLOG_DETAIL(endp, "Got Full data %d \n", m->bytes_processed);
        // The record's header becomes valid here, with the last byte of the message. data_step and
        // xcomm_msg_handler depend on that and run after it.
        xcomm_hdr_ntoh(fd->in_hdr, &m->hdr);
    } else {
        XLOG_DETAIL(endp, "Got partial data %d received %d \n", m->total_bytes, m->bytes_processed);
        endp->stats.partial_reads++;
    }
    return m->bytes_processed;
}

// Handles what one connection has to offer in a pass: accepting on the listening record, or
// several rounds of handshake, header and data. A round starts at the step where the last one
// stopped, so a message can spread over many passes.
int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                       xcomm_fd_t **reconnected) {
    if (fd == nullptr) {
        XLOG_WARN(endp, "%s: fd is NULL!\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    // On a server the first record is the listening socket, which carries no messages.
    if (xcomm_is_server(endp) && fd == &endp->fds[0]) {
        endp->stats.conns_accepted++;
        XLOG_DETAIL(endp, "Callng xcomm_accept \n");
        int rc = xcomm_accept(endp, fd);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: xcomm_accept got error %d \n", __func__, rc);
            return rc;
        }
        XLOG_DETAIL(endp, "xcomm_accept succeeded s:%p \n", static_cast<void *>(fd));
        return 0;
    }
    // An acknowledgement is the transport's own and costs no handling: it takes none of the
    // pass's messages (so that the request a peer wrote behind it is not left for the next
    // pass), up to as many again, so that a stream of them cannot hold the pass.
    for (int i = 0, acks = 0; i < endp->msgs_per_pass; i++) {
        int rc;
        switch (fd->receive_state) {
        case XCOMM_FD_SSL_ACCEPT: {
            rc = xcomm_ssl_accept(endp, fd);
            // The handshake needs more from the client. The state stays as it is, so the next
            // readable event comes back to this step.
            if (rc == XCOMM_ERR_NOMSG)
                return 0;
            if (rc < 0) {
                char lb[XCOMM_NAME_SIZE];
                XLOG_NOTICE(endp, "xcomm_ssl_accept failed for (%s), rc=%d\n",
                            xcomm_fd_addr(fd, true, lb, sizeof lb), rc);
                return rc;
            }
            fd->receive_state = XCOMM_FD_RECEIVE_HDR;
        }
            [[fallthrough]];
        case XCOMM_FD_RECEIVE_HDR:
            rc = header_step(ctx, endp, fd, reconnected);
            if (rc <= 0)
                return rc;
            [[fallthrough]];
        case XCOMM_FD_RECEIVE_DATA:
            rc = data_step(ctx, endp, fd, reconnected);
            if (rc <= 0)
                return rc;
            // The socket had no more: the next message waits for the next pass.
            if (fd->drained && !buffered_msg_ready(endp, fd))
                return 0;
            // Giving the turn back lets the round go to a real message. With 4 messages per pass,
            // the first 4 acknowledgements are free and later ones count, so a pass handles at
            // most 8. The type is read from in_hdr because the message may be freed already.
            if (fd->in_hdr[0] == XCOMM_MSG_ACK && acks++ < endp->msgs_per_pass)
                --i;
            break;
        default:
            return 0;
        }
        // The connection is about to be moved to another record or has a new socket, so the caller
        // has to act before more is read.
        if (*reconnected != nullptr)
            return 0;
    }
    return 0;
}

// Acts on a complete message and takes it over: it goes to the completed queue, is attached to its
// request, or is freed. Callers must not use it afterwards.
int xcomm_msg_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
    endp->stats.msgs_handled++;
    msg->fd = fd;
    if (xcomm_endp_log(endp)->trace_level.load(std::memory_order_relaxed) >= 1) {
        char buf[XCOMM_MSG_STR_SIZE];
        XLOG_TRACE(endp, "%s: %s\n", __func__, xcomm_msg_str(msg, buf));
    }
    switch (msg->hdr.type) {
    case XCOMM_MSG_REQ:
        xcomm_insert_completed(endp, msg, XCOMM_MSG_DONE);
        endp->stats.req_rcvd++;
        return 0;
    case XCOMM_MSG_RSP: {
        // The slot must hold a request written whole on this very connection, so that a stale
        // answer (from before a reconnect, or for a slot since reused) completes nothing.
        uint32_t slot = msg->hdr.rpc_id;
        xcomm_msg_t *req =
            slot < static_cast<uint32_t>(endp->oreqs) ? endp->slots[slot].msg : nullptr;
        if (req == nullptr || req->status != XCOMM_MSG_BUSY || req->hdr.type != XCOMM_MSG_REQ ||
            req->fd != fd || req->bytes_processed != req->total_bytes) {
            // An answer that fits no waiting request is counted and dropped, and the connection
            // carries on.
            endp->stats.rsp_unknown_slot++;
            endp->free_cb(msg);
            return 0;
        }
        req->rmsg = msg;
        int rc = xcomm_queue_ack(endp, msg);
        xcomm_remove_pending(&endp->slots[slot], endp);
        // The slot is released before the request is put on the completed queue, so a completion
        // callback run from there finds it no longer taken. If the acknowledgement could not be
        // queued, the request still completes, with the discard status.
        xcomm_insert_completed(endp, req, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_DISCARD);
        endp->stats.rsp_rcvd++;
        return 0;
    }
    case XCOMM_MSG_NOTIFY: {
        int rc = xcomm_queue_ack(endp, msg);
        xcomm_insert_completed(endp, msg, rc == 0 ? XCOMM_MSG_DONE : XCOMM_MSG_DISCARD);
        endp->stats.notify_rcvd++;
        return 0;
    }
    case XCOMM_MSG_ACK: {
        // An acknowledgement names the slot of the response or notify it answers in msg_id, again
        // a number from the peer that needs the range check.
        uint32_t slot = msg->hdr.msg_id;
        if (slot >= static_cast<uint32_t>(endp->oreqs)) {
            endp->stats.ack_unknown_slot++;
        } else {
            xcomm_msg_t *acked = endp->slots[slot].msg;
            // An empty slot means that the message has completed already, so the late
            // acknowledgement has nothing left to do.
            if (acked == nullptr) {
                XLOG_DETAIL(endp, "%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]\n", __func__,
                            msg->hdr.msg_id, msg->hdr.rpc_id, static_cast<int>(msg->hdr.seq_no));
            } else if ((acked->hdr.type != XCOMM_MSG_RSP && acked->hdr.type != XCOMM_MSG_NOTIFY) ||
                       acked->fd != fd || acked->bytes_processed != acked->total_bytes) {
                // Only what waits for an acknowledgement is completed by one: a request
                // completes with its response.
                endp->stats.ack_unknown_slot++;
            } else {
                assert(acked->status == XCOMM_MSG_BUSY && "pmsg->msg->status == XCOMM_MSG_BUSY");
                xcomm_remove_pending(&endp->slots[slot], endp);
                xcomm_insert_completed(endp, acked, XCOMM_MSG_DONE);
                endp->stats.acks_matched++;
            }
        }
        // This record came from the allocation callback, so it goes back through free_cb.
        // Negotiates were made by xcomm_msg_new and are freed with xcomm_msg_free.
        int rc = endp->free_cb(msg);
        return rc < 0 ? rc : 0;
    }
    case XCOMM_MSG_POST:
        xcomm_insert_completed(endp, msg, XCOMM_MSG_DONE);
        endp->stats.post_rcvd++;
        return 0;
    case XCOMM_MSG_NEGOTIATE: {
        // The contents were evaluated in header_step; the state of the connection is all that is
        // needed from here on.
        xcomm_msg_free(msg);
        // On a connection that is already open this was a disconnect, which gets no answer.
        if ((fd->state & XCOMM_FD_NEGOTIATING) == 0)
            return 0;
        char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
        xcomm_fd_addr(fd, true, lb, sizeof lb);
        xcomm_fd_addr(fd, false, rb, sizeof rb);
        if (endp->xcomm_accept_cb != nullptr) {
            int rc = endp->xcomm_accept_cb(endp, fd);
            if (rc != 0) {
                XLOG_NOTICE(endp, "%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n",
                            __func__, rc, lb, rb);
                return XCOMM_ERR_NEGOTIATE;
            }
        }
        int kind = fd->reconnect.cnt != 0 ? XCOMM_NEGOTIATE_RECONNECT : XCOMM_NEGOTIATE_CONNECT;
        int rc = xcomm_send_negotiate(ctx, endp, kind, fd);
        if (rc != 0) {
            XLOG_NOTICE(endp, "%s: accept negotiation failed - [%d], local:%s remote:%s\n",
                        __func__, rc, lb, rb);
            if (endp->closed_cb != nullptr)
                endp->closed_cb(endp, fd, XCOMM_ERR_DROPPED);
            return XCOMM_ERR_NEGOTIATE;
        }
        // The connection becomes ready only after its answer has been sent or queued, so a failure
        // above leaves it marked as negotiating.
        fd->state &= ~XCOMM_FD_NEGOTIATING;
        fd->state |= XCOMM_FD_READY;
        xcomm_fd_touch(fd);
        return 0;
    }
    default:
        endp->free_cb(msg);
        return XCOMM_ERR_NOSUP;
    }
}

// Runs one pass over the endpoint's connections. The lock is held throughout except while waiting
// in poll and in the allocation callback; one thread polls at a time and others wait for its pass
// to end. The result is 0 after work was done, or a code such as a time-out or the error that
// ended a connection.
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const struct timeval *timeout) {
    xcomm_endp_lock(endp);
    if ((endp->flags & XCOMM_ENDP_OPEN) == 0) {
        xcomm_endp_unlock(endp);
        return XCOMM_ERR_ENDP;
    }
    // An endpoint that neither listens nor is connected starts listening at its first pass.
    if ((endp->flags & (XCOMM_ENDP_LISTEN | XCOMM_ENDP_CONNECTED)) == 0) {
        int rc = xcomm_listen(ctx, endp);
        if (rc != 0) {
            bool ssl = (endp->ssl_flags & XCOMM_SSL_ENABLED) != 0;
            if (rc == XCOMM_ERR_AUTH && ssl) {
                XLOG_WARN(endp, "%s: unable to initialize SSL, retry later\n", __func__);
                endp->stats.selects++;
            }
            // The lock is given up before the long pause below, so other threads can use the
            // endpoint meanwhile.
            xcomm_endp_unlock(endp);
            if (rc == XCOMM_ERR_AUTH && ssl)
                korvane_sleep_ms(listen_retry_wait_ms);
            return rc;
        }
    }
    if (endp->polling)
        return follow_pass(endp, timeout);

    uint64_t now = korvane_clock_ms();
    char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->active_list) {
        xcomm_fd_t *fd = XCOMM_FD_OF(l);
        // An opening connection has negotiate_timeout_ms since its last activity to finish. The
        // walk keeps the next link aside because shutting a record down can take it off the list.
        if ((fd->state & XCOMM_FD_NEGOTIATING) &&
            now - fd->activity_ms > endp->negotiate_timeout_ms) {
            XLOG_WARN(endp, "%s: negotiate timeout local: %s remote:%s\n", __func__,
                      xcomm_fd_addr(fd, true, lb, sizeof lb),
                      xcomm_fd_addr(fd, false, rb, sizeof rb));
            xcomm_fd_shutdown(endp, fd);
        }
    }
    bool server = xcomm_is_server(endp);
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->reconnect_list) {
        xcomm_fd_t *fd = XCOMM_FD_OF(l);
        // The hold time is in seconds and the clock in milliseconds: a hold of 30 ends after 30000
        // ms without the client returning.
        if (now - fd->activity_ms > static_cast<uint64_t>(endp->reconnect_hold) * 1000) {
            XLOG_WARN(endp, "%s: reconnect timeout from %s:%s\n", __func__, endp->rname,
                      xcomm_fd_addr(fd, server, lb, sizeof lb));
            xcomm_fd_shutdown(endp, fd);
        }
    }

    int count = 0;
    int wait_ms = timeval_ms(timeout);
    // A client whose every connection holds a whole message already read, with nothing to
    // wait for to write, handles them without asking the kernel first (a poll that could only
    // answer at once); a server polls every pass, so that no connection waits behind another.
    bool in_hand = !server;
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->active_list) {
        xcomm_fd_t *fd = XCOMM_FD_OF(l);
        int rc = xcomm_send_handler(ctx, endp, fd);
        // Writability is asked for only when a write stopped halfway. A socket with room is
        // writable nearly all the time, so asking for it without need would make poll return at
        // once.
        short events;
        if (rc == XCOMM_ERR_PARTIAL_WRITE)
            events = POLLIN | POLLOUT;
        else if (rc >= 0 || rc == XCOMM_ERR_RECONNECT_PENDING || rc == XCOMM_ERR_NOMSG)
            events = POLLIN;
        else {
            xcomm_fd_shutdown(endp, fd);
            xcomm_endp_unlock(endp);
            return rc;
        }
        // A record held for its client has no socket to wait on.
        if ((fd->state & XCOMM_FD_ACTIVE) == 0 || fd->sock < 0)
            continue;
        // Bytes already taken from the socket, into the read-ahead buffer or the TLS library, no
        // longer make poll report it. The wait is dropped to 0 for them, or they would lie until
        // something else arrived.
        const bool read_ahead =
            buffered_msg_ready(endp, fd) || (fd->ssl != nullptr && xcomm_ssl_pending(fd) > 0);
        if (read_ahead)
            wait_ms = 0;
        else if (fd->deferred && (wait_ms < 0 || wait_ms > defer_retry_ms))
            wait_ms = defer_retry_ms;
        if (!read_ahead || (events & POLLOUT))
            in_hand = false;
        // Both arrays are filled at the same index, so the owner of an event can be found after
        // the wait. Skipped connections leave no hole.
        endp->poll_set[count] = {fd->sock, events, 0};
        endp->poll_owner[count] = fd;
        count++;
    }
    if (count == 0) {
        xcomm_endp_unlock(endp);
        XLOG_WARN(endp, "%s: fds_in_set is empty\n", __func__);
        return XCOMM_ERR_NOCONN;
    }
    // The wake-up descriptor comes after the connections, so the set needs room for one more
    // entry. Through it another thread can end the wait.
    endp->poll_set[count] = {endp->wake_fd, POLLIN, 0};
    endp->polling = true;
    endp->poller = pthread_self();
    endp->last_select_ms = now;
    // The lock is released while waiting, so other threads can queue messages. Those that call
    // xcomm_select meanwhile see polling set and go to follow_pass.
    xcomm_endp_unlock(endp);

    int ready = 0;
    uint64_t started = korvane_clock_ms();
    // With everything in hand poll is skipped and ready stays 0. The events were set to 0 when the
    // entries were filled, so the loop below goes by the buffered messages.
    for (; !in_hand;) {
        ready = poll(endp->poll_set, static_cast<nfds_t>(count + 1), wait_ms);
        if (ready >= 0 || errno != EINTR)
            break;
        if (endp->flags & XCOMM_ENDP_SHUTDOWN) {
            xcomm_endp_lock(endp);
            end_pass(endp);
            xcomm_endp_unlock(endp);
            return XCOMM_ERR_NOCONN;
        }
        // After a signal only the rest of the time is waited: of 1000 ms with 300 spent, 700
        // remain. A wait of 0 or without limit stays as it is.
        if (wait_ms > 0) {
            uint64_t spent = korvane_clock_ms() - started;
            wait_ms =
                spent >= static_cast<uint64_t>(wait_ms) ? 0 : wait_ms - static_cast<int>(spent);
            started = korvane_clock_ms();
        }
    }
    xcomm_endp_lock(endp);
    endp->stats.selects++;
    if (ready < 0) {
        char text[128];
        int err = xcomm_errmsg(0, text, sizeof text);
        end_pass(endp);
        xcomm_endp_unlock(endp);
        XLOG_WARN(endp, "%s: select - errno: %d, errmsg: %s\n", __func__, err, text);
        return XCOMM_ERR_BADSEL;
    }
    bool woken = (endp->poll_set[count].revents & POLLIN) != 0;
    if (woken) {
        uint64_t drain;
        // Reading takes the wake-up off the descriptor; left in place, it would end the next poll
        // at once.
        ssize_t r = read(endp->wake_fd, &drain, sizeof drain);
        (void)r;
    }
    bool any_buffered = false;
    for (int i = 0; i < count; i++) {
        xcomm_fd_t *fd = endp->poll_owner[i];
        if ((fd->state & XCOMM_FD_ACTIVE) && fd->sock == endp->poll_set[i].fd &&
            (buffered_msg_ready(endp, fd) || fd->deferred))
            any_buffered = true;
    }
    // Messages in the buffer and deferred ones count as work although poll reported nothing. A
    // wake-up alone makes ready 1, so the pass then runs through and returns 0 instead of a
    // time-out.
    if (ready == 0 && !any_buffered) {
        end_pass(endp);
        xcomm_endp_unlock(endp);
        return XCOMM_ERR_TIMEOUT;
    }

    for (int i = 0; i < count; i++) {
        xcomm_fd_t *fd = endp->poll_owner[i];
        const struct pollfd &p = endp->poll_set[i];
        // The record may have been shut down or reused meanwhile.
        if ((fd->state & XCOMM_FD_ACTIVE) == 0 || fd->sock != p.fd)
            continue;
        // Error and hang-up events are treated as readable, so that the read meets the failure and
        // the reconnect or shutdown follows from there.
        bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ||
                        buffered_msg_ready(endp, fd) || fd->deferred ||
                        (fd->ssl != nullptr && xcomm_ssl_pending(fd) > 0);
        if (readable) {
            XLOG_DETAIL(endp, "entering xcomm_recv_handler %p \n", static_cast<void *>(fd));
            xcomm_fd_t *reconnected = nullptr;
            int sock = fd->sock;
            int rc = xcomm_recv_handler(ctx, endp, fd, &reconnected);
            // The connection is left alone, without a shutdown, because its client may still come
            // back for it.
            if (rc == XCOMM_ERR_RECONNECT_PENDING) {
                XLOG_DETAIL(endp, "xcomm_recv_handler %p %d \n", static_cast<void *>(fd), rc);
                end_pass(endp);
                xcomm_endp_unlock(endp);
                return rc;
            }
            // A deferred message and an empty socket are ordinary outcomes. Other errors end the
            // connection and the pass, and the caller gets the code.
            if (rc < 0 && rc != XCOMM_ERR_DEFERRED && rc != XCOMM_ERR_NOMSG) {
                // Unless the record already went (and came back for another connection).
                if (fd->sock == sock)
                    xcomm_fd_shutdown(endp, fd);
                end_pass(endp);
                xcomm_endp_unlock(endp);
                return rc;
            }
            if (reconnected != nullptr) {
                // On a server fd is the new connection and reconnected the old record that takes
                // over its socket. On a client both must be the same record, and the code from the
                // handler is passed on.
                if (server) {
                    rc = adopt_reconnected(endp, reconnected, fd);
                } else if (reconnected != fd) {
                    rc = XCOMM_ERR_ENDP;
                }
                XLOG_DETAIL(endp, "xcomm_recv_handler %p rc=%d\n", static_cast<void *>(fd), rc);
                end_pass(endp);
                xcomm_endp_unlock(endp);
                return rc;
            }
        }
        // Writable again, or acknowledgements to write for what was just read. While the
        // caller holds its writes back, these wait for them: the next pass, or the release,
        // writes them in one go with what the caller queues meanwhile (an acknowledgement in
        // the same write as the next request, not a write of its own).
        if (endp->held_writes == 0 && ((p.revents & POLLOUT) || fd->acks_queued) &&
            (fd->state & XCOMM_FD_ACTIVE) && fd->sock == p.fd) {
            // The mark is cleared before writing, so that one set during the write is kept for the
            // next pass.
            fd->acks_queued = false;
            int rc = xcomm_send_handler(ctx, endp, fd);
            if (!(rc >= 0 || rc == XCOMM_ERR_RECONNECT_PENDING || rc == XCOMM_ERR_PARTIAL_WRITE ||
                  rc == XCOMM_ERR_NOMSG)) {
                xcomm_fd_shutdown(endp, fd);
                end_pass(endp);
                xcomm_endp_unlock(endp);
                return rc;
            }
        }
    }
    end_pass(endp);
    xcomm_endp_unlock(endp);
    return 0;
}
