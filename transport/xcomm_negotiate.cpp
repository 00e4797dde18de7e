// XCOMM negotiation: the connect, reconnect and disconnect messages of both sides, the reconnect
// identity, and the resend rules by which the two ends of a reconnected connection find out
// which messages the other lacks.
#include "transport/xcomm.h"

#include "platform/clock.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <poll.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Resend accounting of one reconnect bounds its memory by this many missing messages.
constexpr uint32_t max_missing = 1u << 20;

// A message counts as begun once a byte of it went out or it was marked for resending. The second
// test is needed because mark_for_resend sets bytes_processed back to 0, yet the message must keep
// the number it already has.
bool is_begun(const xcomm_msg_t *m) {
    return m->bytes_processed != 0 || m->retries != 0;
}

// Searches the remembered acknowledgements for one number by a plain scan, since the ring is not
// sorted once it has wrapped. Null means the number was not remembered or its entry has been
// overwritten since. The result points into the ring, so a later xcomm_ack_remember can change
// what it shows.
const xcomm_ack_record_t *ack_lookup(const xcomm_fd_t *fd, uint32_t seq) {
    if (fd->ack_hist == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < fd->ack_hist_count; i++) {
        if (fd->ack_hist[i].seq_no == seq)
            return &fd->ack_hist[i];
    }
    return nullptr;
}

// The pending position in front of which a message numbered seq goes out in order: the first
// message of the connection still to be written that is unnumbered or numbered above seq.
xcomm_link_t *resend_position(xcomm_endp_t *endp, const xcomm_fd_t *fd, uint32_t seq) {
    for (xcomm_link_t *l = endp->pending_q.next; l != &endp->pending_q; l = l->next) {
        const xcomm_msg_t *m = XCOMM_PMSG_OF(l)->msg;
        // Messages of other connections have their own numbering, and one written whole is not
        // going out again, so neither can mark the position.
        if (m->fd != fd || m->bytes_processed == m->total_bytes)
            continue;
        // With begun messages 12 and 15 still to be written, seq 14 stops at 15 and is queued
        // between them. An unnumbered message also stops the walk, because it takes its number
        // later.
        if (!is_begun(m) || m->hdr.seq_no > seq)
            return l;
    }
    // Inserting in front of the sentinel appends to the queue, which is right when nothing
    // unwritten has to follow seq.
    return &endp->pending_q;
}

// Writes a lost acknowledgement again: a new pending acknowledgement with the old number, queued
// in front of pos (null: where its number puts it among the messages still to be written).
int recreate_ack(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_ack_record_t *r,
                 xcomm_link_t *pos) {
    xcomm_pmsg_t *slot = static_cast<xcomm_pmsg_t *>(std::calloc(1, sizeof(xcomm_pmsg_t)));
    xcomm_msg_t *m = xcomm_msg_new(0);
    // Both allocations are made before either is checked, so one of them may have succeeded and
    // has to be released. std::free accepts null, while the message is tested first.
    if (slot == nullptr || m == nullptr) {
        std::free(slot);
        if (m != nullptr)
            xcomm_msg_free(m);
        return XCOMM_ERR_NOMEM;
    }
    m->hdr.type = XCOMM_MSG_ACK;
    m->hdr.msg_id = r->msg_id;
    m->hdr.tag = r->tag;
    m->hdr.seq_no = r->seq_no;
    m->fd = fd;
    m->total_bytes = XCOMM_HDR_SIZE;
    // No byte has been written, so a nonzero retries is what makes is_begun true here and keeps
    // the old seq_no from being replaced by a fresh one at writing.
    m->retries = 1;
    m->status = XCOMM_MSG_BUSY;
    // This slot was allocated on its own above and is not one of endp->slots; the flag records
    // that difference.
    slot->separate = true;
    slot->msg = m;
    m->pmsg = slot;
    // server_resend passes the message that must directly follow this number. With null the place
    // is found by number, which works once the lost messages in the queue have been marked and so
    // count as unwritten again.
    xcomm_list_insert_before(pos ? pos : resend_position(endp, fd, r->seq_no), &slot->link);
    endp->pending_cnt++;
    char buf[XCOMM_MSG_STR_SIZE];
    XLOG_DEBUG(endp, "%s: mark for resend: %s\n", __func__, xcomm_msg_str(m, buf));
    return 0;
}

// A message the peer lacks is written again whole; released buffers cannot be.
int mark_for_resend(xcomm_endp_t *endp, xcomm_msg_t *m) {
    // The flag matters from 25 bytes on, that is, with at least one byte of payload. A message of
    // 24 bytes is a bare header kept in the record itself, so it can be written again whatever
    // became of the user's buffers.
    if ((m->flag & XCOMM_MSG_FLAG_RELEASED) && m->total_bytes >= XCOMM_HDR_SIZE + 1) {
        XLOG_ERR(endp,
                 "seq_no(%d), bytes processed (%d), total bytes(%d) released its iovec "
                 "reference, can't resend!\n",
                 static_cast<int>(m->hdr.seq_no), m->bytes_processed, m->total_bytes);
        return XCOMM_ERR_NEGOTIATE;
    }
    char buf[XCOMM_MSG_STR_SIZE];
    XLOG_DEBUG(endp, "%s: mark for resend: %s\n", __func__, xcomm_msg_str(m, buf));
    // Raising retries along with clearing bytes_processed keeps the message begun: it is written
    // from its first header byte again, but under its old number.
    m->retries++;
    m->bytes_processed = 0;
    return 0;
}

// Reports a contradiction: the peer says it received a number whose message this side has not
// finished writing. The two ends disagree about the stream, so both resend routines give up the
// reconnect with the error returned here.
int not_sent(xcomm_endp_t *endp, const xcomm_msg_t *m) {
    XLOG_ERR(endp, "seq_no(%d), bytes_processed=%u,total_bytes=%u, not sent!\n",
             static_cast<int>(m->hdr.seq_no), static_cast<unsigned>(m->bytes_processed),
             static_cast<unsigned>(m->total_bytes));
    return XCOMM_ERR_NEGOTIATE;
}

// The client's side of a reconnect reply: the server's next send number in seq_no, its next
// receive number in gen_no.
int client_resend(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr) {
    uint32_t cl_last_sent = xcomm_last(fd->next_send);
    uint32_t cl_last_recv = xcomm_last(fd->next_recv);
    uint32_t srv_last_sent = xcomm_last(hdr->seq_no);
    uint32_t srv_last_recv = xcomm_last(hdr->gen_no);
    // A gap in this direction is just logged. Filling it is the server's task, done in
    // server_resend from the receive number that this client sent in its reconnect message.
    if (srv_last_sent != cl_last_recv)
        XLOG_INFO(endp, "client missing %u msgs, seq_no(%u) thru (%u), server needs to resend\n",
                  srv_last_sent - cl_last_recv, cl_last_recv + 1, srv_last_sent);
    // This has to come before the subtraction below, which is unsigned: a server number beyond the
    // last one sent would wrap to a huge count of missing messages.
    if (srv_last_recv > cl_last_sent) {
        XLOG_ERR(endp, "%s: server reports seq_no(%u) received, beyond last sent (%u)\n", __func__,
                 srv_last_recv, cl_last_sent);
        return XCOMM_ERR_NEGOTIATE;
    }
    // With 20 as the last number sent and 17 as the last the server received, 3 messages are
    // missing: 18, 19 and 20.
    uint32_t missing = cl_last_sent - srv_last_recv;
    // The count follows from a number the peer sent and sets the size of the table below, so it is
    // bounded before anything is allocated.
    if (missing > max_missing) {
        XLOG_ERR(endp, "pending resend icomplete (%u) remain!\n", missing);
        return XCOMM_ERR_NEGOTIATE;
    }
    if (missing != 0)
        XLOG_INFO(endp, "server reports missing %u msgs, seq_no(%u) thru (%u), need to resend\n",
                  missing, srv_last_recv + 1, cl_last_sent);
    // No exception leaves the transport's exported calls: a refused allocation is an error.
    std::vector<bool> found;
    try {
        // Entry i stands for number srv_last_recv + 1 + i and becomes true once something in the
        // queue or in the acknowledgement memory will carry that number again.
        found.assign(missing, false);
    } catch (const std::bad_alloc &) {
        return XCOMM_ERR_NOMEM;
    }
    uint32_t left = missing;
    for (xcomm_link_t *l = endp->pending_q.next; l != &endp->pending_q; l = l->next) {
        xcomm_msg_t *m = XCOMM_PMSG_OF(l)->msg;
        if (m->fd != fd || (m->hdr.type != XCOMM_MSG_REQ && m->hdr.type != XCOMM_MSG_ACK))
            continue;
        char buf[XCOMM_MSG_STR_SIZE];
        XLOG_DEBUG(endp, "%s: checking for resend: %s\n", __func__, xcomm_msg_str(m, buf));
        // Not begun: it holds no number yet and goes out later with a fresh one.
        if (!is_begun(m))
            continue;
        // A request stays pending after it was written, waiting for its response, so numbers the
        // server already has are normal here. They must have been written whole, though.
        if (m->hdr.seq_no <= srv_last_recv) {
            if (m->bytes_processed != m->total_bytes)
                return not_sent(endp, m);
            continue;
        }
        int rc = mark_for_resend(endp, m);
        if (rc != 0)
            return rc;
        // The message that was being written counts among no completed ones.
        if (m->hdr.seq_no > cl_last_sent)
            continue;
        // The number lies above srv_last_recv and at most at cl_last_sent, so the index stays
        // inside the table. With 17 received, message 19 gives index 1.
        uint32_t idx = m->hdr.seq_no - srv_last_recv - 1;
        // Two queued messages with the same number would hide a gap elsewhere, because left would
        // reach 0 while some number is still uncovered.
        if (left == 0 || found[idx]) {
            XLOG_ERR(endp, "attempting pending resend beyond sent!\n");
            return XCOMM_ERR_NEGOTIATE;
        }
        found[idx] = true;
        left--;
    }
    // Acknowledgements are freed once written: the lost ones are written again from memory.
    for (uint32_t i = 0; i < missing && left > 0; i++) {
        if (found[i])
            continue;
        // This runs after the walk over the queue because recreate_ack places by number among
        // unwritten messages. Before mark_for_resend reset them, the messages already written
        // whole would have been passed over.
        const xcomm_ack_record_t *r = ack_lookup(fd, srv_last_recv + 1 + i);
        // A number found neither in the queue nor in memory cannot be sent again. Leaving the loop
        // keeps left above 0, which fails the reconnect below.
        if (r == nullptr)
            break;
        int rc = recreate_ack(endp, fd, r, nullptr);
        if (rc != 0)
            return rc;
        found[i] = true;
        left--;
    }
    if (left != 0) {
        XLOG_ERR(endp, "pending resend icomplete (%u) remain!\n", left);
        return XCOMM_ERR_NEGOTIATE;
    }
    // The send number goes back to the first one the server lacks, 18 in the example of 17
    // received. This happens only after each missing number has found its message; the error
    // returns above leave next_send as it was.
    fd->next_send = srv_last_recv + 1;
    return 0;
}

// The server's side of a client's reconnect: the client's next receive number is in gen_no.
int server_resend(xcomm_endp_t *endp, xcomm_fd_t *old, xcomm_fd_t *fd, const xcomm_hdr_t *hdr) {
    // The pending messages belong to the old record, so its send number is the one compared. The
    // client's own send number in seq_no is not looked at: the client decides what to resend from
    // the receive number in the server's answer.
    uint32_t srv_last_sent = xcomm_last(old->next_send);
    uint32_t cl_last_recv = xcomm_last(hdr->gen_no);
    XLOG_INFO(endp,
              "client reports last_recv seq_no(%u), server last_sent(%u), checking pending "
              "msgs(%u) for resend\n",
              cl_last_recv, srv_last_sent, static_cast<unsigned>(endp->pending_cnt));
    if (cl_last_recv > srv_last_sent) {
        XLOG_ERR(endp, "%s: client reports seq_no(%u) received, beyond last sent (%u)\n", __func__,
                 cl_last_recv, srv_last_sent);
        return XCOMM_ERR_NEGOTIATE;
    }
    // The next number that must be covered. Say the client has 7, the last sent is 10 and the
    // queue holds message 9. Acknowledgement 8 is recreated in front of it, 9 is marked, and
    // acknowledgement 10 is recreated after the loop, so marked ends at 3.
    uint32_t expected = cl_last_recv + 1;
    int marked = 0;
    // Sequence numbers belong to one connection: only the old record's messages are compared.
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->pending_q) {
        xcomm_msg_t *m = XCOMM_PMSG_OF(l)->msg;
        if (m->fd != old || (m->hdr.type != XCOMM_MSG_RSP && m->hdr.type != XCOMM_MSG_ACK))
            continue;
        char buf[XCOMM_MSG_STR_SIZE];
        XLOG_DEBUG(endp, "%s: checking for resend: %s\n", __func__, xcomm_msg_str(m, buf));
        if (!is_begun(m))
            continue;
        // The client has this one already. A response written whole may still be pending because
        // its own acknowledgement has not arrived, so it stays queued and is not written again.
        if (m->hdr.seq_no <= cl_last_recv) {
            if (m->bytes_processed != m->total_bytes)
                return not_sent(endp, m);
            continue;
        }
        const xcomm_ack_record_t *r;
        // Numbers skipped between queued messages can belong to acknowledgements, which leave the
        // queue once written. Each one found in memory is inserted directly before the current
        // message, so the queue stays in number order.
        while (m->hdr.seq_no != expected && (r = ack_lookup(old, expected)) != nullptr) {
            int rc = recreate_ack(endp, old, r, l);
            if (rc != 0)
                return rc;
            expected++;
            marked++;
        }
        // The gap in front of this message could not be closed from memory, or the queue is out of
        // order. Sending it would show the client a number above the one it expects, which
        // header_step answers with an error.
        if (m->hdr.seq_no != expected) {
            XLOG_ERR(endp, "seq_no(%d), client_seqno=%u missing, can't resend!\n",
                     static_cast<int>(m->hdr.seq_no), expected);
            return XCOMM_ERR_NEGOTIATE;
        }
        int rc = mark_for_resend(endp, m);
        if (rc != 0)
            return rc;
        marked++;
        expected++;
    }
    const xcomm_ack_record_t *r;
    // Acknowledgements written after the last queued message have nothing behind them to be found
    // by, so they are looked up here, up to the last number sent.
    while (expected <= srv_last_sent && (r = ack_lookup(old, expected)) != nullptr) {
        int rc = recreate_ack(endp, old, r, nullptr);
        if (rc != 0)
            return rc;
        expected++;
        marked++;
    }
    if (marked != 0)
        XLOG_INFO(endp, "(%d) found, pending resend\n", marked);
    // Both records get the numbers: the old one because the traffic carries on in it after
    // adopt_reconnected, the new one because xcomm_send_negotiate takes seq_no and gen_no of the
    // answer from it.
    old->next_send = cl_last_recv + 1;
    fd->next_send = cl_last_recv + 1;
    fd->next_recv = old->next_recv;
    return 0;
}

// Draws a random 64-bit identity. Zero is kept free, as it means "no identity" in the search for a
// reconnecting client's record, so a drawn zero is drawn again and a returned zero tells the
// caller that the random source failed.
uint64_t new_identity() {
    uint64_t v = 0;
    while (v == 0) {
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
            return 0;
    }
    return v;
}

// Handles a negotiate message whose sz_l is not 0. It records the outcome in the connection and
// writes no answer; that follows from xcomm_msg_handler once the message has passed through the
// data step. Only a reconnect sets reconnected, to the record that is to be continued.
int server_side(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr,
                xcomm_fd_t **reconnected) {
    char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
    xcomm_fd_addr(fd, true, lb, sizeof lb);
    xcomm_fd_addr(fd, false, rb, sizeof rb);
    // The meaning depends on the kind. In a connect, bit 0 says the client wants to be able to
    // reconnect and bit 1 that it can do TLS; in a reconnect it is the key handed out earlier.
    uint16_t rval = hdr->sz_l;
    // Connect and reconnect belong to the opening of a connection; a negotiated one only says
    // goodbye.
    if (hdr->sz_u != XCOMM_NEGOTIATE_DISCONNECT && (fd->state & XCOMM_FD_NEGOTIATING) == 0) {
        XLOG_WARN(endp, "%s: negotiate kind %d on a negotiated connection, local: %s remote: %s\n",
                  __func__, hdr->sz_u, lb, rb);
        return XCOMM_ERR_NEGOTIATE;
    }
    switch (hdr->sz_u) {
    case XCOMM_NEGOTIATE_CONNECT: {
        XLOG_DEBUG(endp, "%s: client requesting to connect, local: %s remote: %s, key=0x%x\n",
                   __func__, lb, rb, static_cast<unsigned>(rval));
        if (hdr->gen_no != 1)
            return XCOMM_ERR_NEGOTIATE;
        uint16_t answer;
        // A client able to do TLS gets it when it asks for it, or when this endpoint requires it
        // even though the client asked for plain. Asking for it where it is not enabled is
        // refused, and so is a client without the bit where it is required.
        if (rval & 2) {
            if (hdr->rpc_id == XCOMM_RPC_SSL) {
                if ((endp->ssl_flags & XCOMM_SSL_ENABLED) == 0)
                    return XCOMM_ERR_NEGOTIATE;
                answer = XCOMM_RPC_SSL;
            } else if (hdr->rpc_id == XCOMM_RPC_PLAIN) {
                answer = (endp->ssl_flags & XCOMM_SSL_REQUIRED) ? XCOMM_RPC_SSL : XCOMM_RPC_PLAIN;
            } else {
                return XCOMM_ERR_NEGOTIATE;
            }
        } else {
            if (endp->ssl_flags & XCOMM_SSL_REQUIRED)
                return XCOMM_ERR_NEGOTIATE;
            answer = XCOMM_RPC_PLAIN;
        }
        // An unguessable identity: together with the key it is all a reconnecting client shows.
        uint64_t object = new_identity();
        if (object == 0) {
            XLOG_ERR(endp, "%s: no random identity for the connection\n", __func__);
            return XCOMM_ERR_NEGOTIATE;
        }
        // Both sides must want it: the client through bit 0, the server through a hold time above
        // 0. Without the latter a lost connection would have no time in which to be claimed.
        fd->reconnect.allowed = ((rval & 1) != 0 && endp->reconnect_hold > 0) ? 1 : 0;
        fd->reconnect.object = object;
        // Kept for xcomm_send_negotiate, which turns it into the rpc_id of the answer and, for
        // TLS, into the state that awaits the handshake.
        fd->reconnect.rpc_id = answer;
        fd->reconnect.key = xcomm_next_key(endp);
        return 0;
    }
    case XCOMM_NEGOTIATE_RECONNECT: {
        XLOG_INFO(endp,
                  "%s: client requesting re-connect, key=%d, seq_no=%d, gen_no=%d, local: %s "
                  "remote: %s\n",
                  __func__, static_cast<int>(rval), static_cast<int>(hdr->seq_no),
                  static_cast<int>(hdr->gen_no), lb, rb);
        // Counted before the search, so refused attempts are included.
        endp->stats.reconnects++;
        xcomm_fd_t *old = nullptr;
        // The active list is searched as well because the client may notice the break before this
        // side does, leaving its old record there.
        for (xcomm_link_t *head : {&endp->active_list, &endp->reconnect_list}) {
            for (xcomm_link_t *l = head->next; l != head && old == nullptr; l = l->next) {
                xcomm_fd_t *c = XCOMM_FD_OF(l);
                // The new connection sits in the active list too and must not match itself.
                // Records without an identity are excluded, and identity, local address and
                // current key all have to agree.
                if (c != fd && c->reconnect.object != 0 && c->reconnect.object == hdr->tag &&
                    c->local.sin.sin_addr.s_addr == fd->local.sin.sin_addr.s_addr &&
                    c->reconnect.key == rval)
                    old = c;
            }
        }
        // A client that said goodbye had allowed cleared, so its record can no longer be claimed
        // even with the right identity and key.
        if (old == nullptr || !old->reconnect.allowed) {
            XLOG_WARN(endp, "%s: client reconnect failed, key=%d, local: %s remote: %s\n", __func__,
                      static_cast<int>(rval), lb, rb);
            return XCOMM_ERR_NEGOTIATE;
        }
        if (old->state & XCOMM_FD_RECONNECT) {
            xcomm_remove_reconnectfd(endp, old);
            xcomm_insert_activefd(old, endp);
        } else {
            // The break has not shown on this side yet: end the old socket's transfers now.
            xcomm_server_reset_transfers(endp, old);
        }
        XLOG_INFO(endp, "%s: client to be reconnected, sock=%u, local: %s remote: %s\n", __func__,
                  static_cast<unsigned>(fd->sock), lb, rb);
        fd->reconnect.allowed = 1;
        fd->reconnect.object = old->reconnect.object;
        fd->reconnect.rpc_id = old->reconnect.rpc_id;
        // Each reconnect replaces the key, so the one just shown does not work again. The new
        // record needs it for the answer, the old one for the next search.
        fd->reconnect.key = xcomm_next_key(endp);
        old->reconnect.key = fd->reconnect.key;
        old->reconnect.cnt++;
        // A nonzero count in the new record has two effects later: data_step does not count this
        // message in next_recv, and xcomm_msg_handler answers with the reconnect kind instead of
        // connect.
        fd->reconnect.cnt = old->reconnect.cnt;
        fd->ssl_agreed = old->ssl_agreed;
        *reconnected = old;
        return server_resend(endp, old, fd, hdr);
    }
    case XCOMM_NEGOTIATE_DISCONNECT:
        XLOG_DEBUG(endp, "%s: client requesting disconnect, local: %s remote: %s\n", __func__, lb,
                   rb);
        fd->reconnect.allowed = 0;
        return 0;
    default:
        return XCOMM_ERR_NEGOTIATE;
    }
}

// Handles the server's answer when its sz_l is not 0, which is then the key to show at the next
// reconnect. A connect answer is followed by the TLS handshake if the server chose one, a
// reconnect answer by working out what to send again.
int client_side(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr,
                xcomm_fd_t **reconnected) {
    int kind = hdr->sz_u;
    if (kind != XCOMM_NEGOTIATE_CONNECT && kind != XCOMM_NEGOTIATE_RECONNECT)
        return XCOMM_ERR_NEGOTIATE;
    fd->reconnect.object = hdr->tag;
    fd->reconnect.key = hdr->sz_l;
    fd->reconnect.allowed = 1;
    *reconnected = fd;
    XLOG_DEBUG(endp,
               "remote rval=%u, seq_no=%d, gen_no=%d, rpc_id=%d, remote object:key to use for "
               "reconnect: (0x%llx:%d)\n",
               static_cast<unsigned>(hdr->sz_l), static_cast<int>(hdr->seq_no),
               static_cast<int>(hdr->gen_no), hdr->rpc_id,
               static_cast<unsigned long long>(hdr->tag), static_cast<int>(hdr->sz_l));
    if (kind == XCOMM_NEGOTIATE_CONNECT) {
        // A connect answer takes a sequence number and a reconnect answer does not, so the
        // reconnect path leaves next_recv alone. The sending side follows the same rule.
        fd->next_recv++;
        if (hdr->rpc_id == XCOMM_RPC_SSL) {
            XLOG_DEBUG(endp, "SSL TLS requested by server to complete connection\n");
            int rc = xcomm_ssl_connect(endp, fd);
            if (rc != 0) {
                XLOG_ERR(endp, "%s: xcomm_ssl_connect failed: rc=%d\n", __func__, rc);
                return rc;
            }
        } else if (hdr->rpc_id != XCOMM_RPC_PLAIN) {
            XLOG_ERR(endp, "unexpected rpc_id recevied: %d\n", hdr->rpc_id);
            return XCOMM_ERR_NEGOTIATE;
        } else if (endp->ssl_flags & XCOMM_SSL_REQUIRED) {
            // The server answered plain although this endpoint must use TLS, so the connection is
            // given up before any message travels on it.
            XLOG_ERR(endp, "SSL not supported by server\n");
            return XCOMM_ERR_NEGOTIATE;
        }
        return 0;
    }
    return client_resend(endp, fd, hdr);
}

} // namespace

// Keeps number, message id and tag of an acknowledgement, which is all recreate_ack needs to write
// it again. The ring is allocated at the first use, so a connection that acknowledges nothing
// costs no memory for it.
void xcomm_ack_remember(xcomm_fd_t *fd, const xcomm_msg_t *ack) {
    if (fd->ack_hist == nullptr) {
        fd->ack_hist = static_cast<xcomm_ack_record_t *>(
            std::calloc(XCOMM_ACK_HISTORY, sizeof(xcomm_ack_record_t)));
        if (fd->ack_hist == nullptr)
            return; // only a later reconnect that needs it fails
    }
    fd->ack_hist[fd->ack_hist_next] = {ack->hdr.seq_no, ack->hdr.msg_id, ack->hdr.tag};
    // The write position wraps while the count stops at XCOMM_ACK_HISTORY. Once the ring is full,
    // each new entry replaces the oldest, and a reconnect needing a replaced one cannot be
    // completed.
    fd->ack_hist_next = (fd->ack_hist_next + 1) % XCOMM_ACK_HISTORY;
    if (fd->ack_hist_count < static_cast<uint32_t>(XCOMM_ACK_HISTORY))
        fd->ack_hist_count++;
}

// Hands out keys from 1 to 0x7FFF. Zero must not occur, since xcomm_process_negotiate takes sz_l 0
// for a peer without these features. After 0x7FFF the counter stands at 0x8000, whose low 15 bits
// are 0, so it steps to 0x8001 and the key is 1.
uint32_t xcomm_next_key(xcomm_endp_t *endp) {
    uint32_t v = endp->next_key;
    while ((v & 0x7FFF) == 0)
        v++;
    endp->next_key = v + 1;
    return v & 0x7FFF;
}

// Writes the 24 bytes in a single call, past the pending queue. There is no place to keep a
// remainder, so a short write is a failure just like an error.
int xcomm_write_negotiate_now(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr) {
    unsigned char wire[XCOMM_HDR_SIZE];
    xcomm_hdr_hton(hdr, wire);
    struct iovec iov = {wire, sizeof wire};
    xcomm_msghdr_t list = {&iov, 1};
    int err = 0;
    ssize_t n;
    if (fd->ssl != nullptr) {
        n = xcomm_ssl_sendmsg(fd, &list, &err);
    } else {
        n = fd->sock >= 0 ? xcomm_sendmsg(&list, fd->sock) : -1;
        err = n < 0 ? (fd->sock >= 0 ? errno : EBADF) : 0;
    }
    if (n != XCOMM_HDR_SIZE) {
        char text[128];
        // A short write leaves err at 0 on the plain path, so EIO supplies a text in that case.
        xcomm_errmsg(err != 0 ? err : EIO, text, sizeof text);
        endp->stats.send_errors++;
        endp->stats.failed_send_bytes += XCOMM_HDR_SIZE;
        XLOG_WARN(endp, "%s: xcomm_sendmsg - errno: %d, errmsg: %s\n", __func__, err, text);
        return XCOMM_ERR_SEND;
    }
    endp->stats.bytes_sent += XCOMM_HDR_SIZE;
    return 0;
}

// Builds the message for either side and sends it in two ways. A client writes it at once and
// reads the answer itself; a server queues it as a pending message, so an answer that does not fit
// into the socket can be finished by a later pass.
int xcomm_send_negotiate(xcomm_ctx_t *ctx, xcomm_endp_t *endp, int kind, xcomm_fd_t *fd) {
    if (kind < XCOMM_NEGOTIATE_CONNECT || kind > XCOMM_NEGOTIATE_DISCONNECT)
        return XCOMM_ERR_NEGOTIATE;
    bool server = xcomm_is_server(endp);
    xcomm_hdr_t hdr = {};
    hdr.type = XCOMM_MSG_NEGOTIATE;
    hdr.sz_u = static_cast<uint8_t>(kind);
    hdr.msg_id = XCOMM_NEGOTIATE_CLIENT_ID;
    hdr.seq_no = fd->next_send;
    switch (kind) {
    case XCOMM_NEGOTIATE_CONNECT:
        if (!server) {
            // A client with TLS enabled and reconnecting allowed sends 3, one with neither sends
            // 0. The server handles a 0 in xcomm_process_negotiate without reaching server_side.
            hdr.sz_l = static_cast<uint16_t>(((endp->ssl_flags & XCOMM_SSL_ENABLED) ? 2 : 0) |
                                             (endp->reconnect_allowed ? 1 : 0));
            if (fd->version > XCOMM_VERSION)
                fd->version = XCOMM_VERSION;
            // TLS is demanded only when this side requires it and the address counts as remote.
            // Otherwise plain is asked for, and bit 1 above still lets the server choose TLS.
            if ((endp->ssl_flags & XCOMM_SSL_REQUIRED) && xcomm_is_remote(&fd->local)) {
                XLOG_INFO(endp, "%s: request SSL TLS be used\n", __func__);
                hdr.rpc_id = XCOMM_RPC_SSL;
            } else {
                hdr.rpc_id = XCOMM_RPC_PLAIN;
            }
            hdr.tag = 0;
        } else {
            if (fd->reconnect.rpc_id == XCOMM_RPC_SSL && xcomm_is_remote(&fd->local)) {
                XLOG_DEBUG(endp, "%s: request SSL TLS be used\n", __func__);
                hdr.rpc_id = XCOMM_RPC_SSL;
                // Set before the answer goes out, because the client starts its handshake as soon
                // as it has read it. The next bytes must reach xcomm_ssl_accept and not be taken
                // for a message header.
                fd->receive_state = XCOMM_FD_SSL_ACCEPT;
                fd->ssl_agreed = true;
            } else {
                hdr.rpc_id = XCOMM_RPC_PLAIN;
            }
            hdr.sz_l = static_cast<uint16_t>(fd->reconnect.key);
            hdr.tag = fd->reconnect.object;
        }
        hdr.gen_no = fd->version;
        break;
    case XCOMM_NEGOTIATE_RECONNECT:
        hdr.sz_l = static_cast<uint16_t>(fd->reconnect.key);
        hdr.tag = fd->reconnect.object;
        hdr.rpc_id = fd->reconnect.rpc_id;
        // The receive number tells the other side where to start sending again. In a connect the
        // same field holds the protocol version instead.
        hdr.gen_no = fd->next_recv;
        // The client of a connection that ran under TLS starts a new handshake on the new
        // socket right after this answer.
        if (server && fd->ssl_agreed)
            fd->receive_state = XCOMM_FD_SSL_ACCEPT;
        break;
    default:
        // Any nonzero value would do to get a goodbye to server_side; with 0 it would be judged as
        // a plain opening.
        hdr.sz_l = 1;
        hdr.rpc_id = fd->reconnect.rpc_id;
        hdr.gen_no = fd->next_recv;
        break;
    }
    if (server)
        XLOG_DEBUG(endp,
                   "sending seq_no=%d, gen_no=%d, rpc_id=%d, tag(object)=0x%llx, sz_l(rval)=%d\n",
                   static_cast<int>(hdr.seq_no), static_cast<int>(hdr.gen_no), hdr.rpc_id,
                   static_cast<unsigned long long>(hdr.tag), hdr.sz_l);
    else
        XLOG_INFO(endp,
                  "sending seq_no=%d, gen_no=%d, rpc_id=%d, tag(object)=0x%llx, sz_l(rval)=%d\n",
                  static_cast<int>(hdr.seq_no), static_cast<int>(hdr.gen_no), hdr.rpc_id,
                  static_cast<unsigned long long>(hdr.tag), hdr.sz_l);
    if (!server) {
        int rc = xcomm_write_negotiate_now(endp, fd, &hdr);
        if (rc != 0)
            return rc;
        // A reconnect takes no number of its own, so the next message carries the first number the
        // peer lacks.
        if (kind != XCOMM_NEGOTIATE_RECONNECT)
            fd->next_send++;
        return 0;
    }
    xcomm_msg_t *m = xcomm_msg_new(0);
    if (m == nullptr)
        return XCOMM_ERR_NOMEM;
    m->hdr = hdr;
    m->fd = fd;
    m->total_bytes = XCOMM_HDR_SIZE;
    xcomm_pmsg_t *slot = xcomm_insert_pending(endp, m);
    if (slot == nullptr) {
        endp->stats.busy++;
        xcomm_msg_free(m);
        return XCOMM_ERR_BUSY;
    }
    // The slot index is known only after the insertion, so the client id set above is replaced
    // here, before the first write.
    m->hdr.msg_id = static_cast<uint16_t>(slot->index);
    int rc = xcomm_send_handler(ctx, endp, fd);
    // After a partial write the message is still pending and will be finished later, so it counts
    // as sent. For a reconnect, adopt_reconnected checks the queue for such a remainder.
    if (rc >= 0 || rc == XCOMM_ERR_PARTIAL_WRITE || rc == XCOMM_ERR_RECONNECT_PENDING)
        return 0;
    return rc;
}

// Reads the answer to a client's negotiate and processes it, waiting in poll. It asks for exactly
// the bytes still lacking from the 24, so nothing the server sends behind its answer is taken from
// the socket here.
int xcomm_get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_fd_t **reconnected) {
    unsigned char wire[XCOMM_HDR_SIZE];
    size_t got = 0;
    // The answer is awaited for a bounded time; TCP may hand it over in pieces.
    uint64_t deadline = korvane_clock_ms() + endp->negotiate_timeout_ms;
    while (got < sizeof wire) {
        // The remaining time is worked out anew each round, so an answer arriving in pieces cannot
        // stretch the limit. With 5000 ms allowed and 10 bytes after 2000 ms, the other 14 have
        // 3000 ms left.
        uint64_t now = korvane_clock_ms();
        if (now >= deadline) {
            XLOG_ERR(endp, "%s: no negotiate answer within %llu ms\n", __func__,
                     static_cast<unsigned long long>(endp->negotiate_timeout_ms));
            return XCOMM_ERR_RCV;
        }
        struct pollfd p = {fd->sock, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(deadline - now));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return XCOMM_ERR_NOCONN;
        // The time ran out; the check at the top of the loop then logs it and returns the error.
        if (n == 0)
            continue;
        struct iovec iov = {wire + got, sizeof wire - got};
        xcomm_msghdr_t list = {&iov, 1};
        int err = 0;
        ssize_t r;
        if (fd->ssl != nullptr) {
            r = xcomm_ssl_recvmsg(fd, endp, &list, 0, &err);
        } else {
            r = xcomm_recvmsg(0, &list, fd->sock);
            err = r < 0 ? errno : 0;
        }
        if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
            continue;
        if (r < 0) {
            char text[128];
            xcomm_errmsg(err, text, sizeof text);
            XLOG_TRACE(endp, "%s: xcomm_recvmsg failed: %d:%s\n", __func__, err, text);
            return XCOMM_ERR_RCV;
        }
        if (r == 0)
            return XCOMM_ERR_CLOSED;
        got += static_cast<size_t>(r);
    }
    endp->stats.bytes_rcvd += XCOMM_HDR_SIZE;
    xcomm_hdr_t hdr;
    xcomm_hdr_ntoh(wire, &hdr);
    return xcomm_process_negotiate(fd, &hdr, endp, reconnected);
}

// The common entry for both sides: header_step calls it on a server, xcomm_get_negotiate on a
// client. It settles the version, then a nonzero sz_l leads to the side's own routine, while 0
// means a peer that uses neither TLS nor reconnecting.
int xcomm_process_negotiate(xcomm_fd_t *fd, const xcomm_hdr_t *hdr, xcomm_endp_t *endp,
                            xcomm_fd_t **reconnected) {
    if (hdr->type != XCOMM_MSG_NEGOTIATE)
        return XCOMM_ERR_NEGOTIATE;
    // Only a connect carries a version in gen_no; the other kinds carry a sequence number.
    if (hdr->sz_u == XCOMM_NEGOTIATE_CONNECT) {
        // Each side lowers its version to the other's, so both end at the smaller one. It is
        // compared and kept as the low 8 bits, while peer_version holds the whole value.
        if ((hdr->gen_no & 0xFF) < fd->version)
            fd->version = static_cast<uint8_t>(hdr->gen_no & 0xFF);
        endp->peer_version = hdr->gen_no;
    }
    bool server = xcomm_is_server(endp);
    if (hdr->sz_l != 0)
        return server ? server_side(endp, fd, hdr, reconnected)
                      : client_side(endp, fd, hdr, reconnected);
    // With sz_l 0 just the simplest opening is acceptable: version 1 and the plain rpc_id.
    if (hdr->gen_no != 1 || hdr->rpc_id != XCOMM_RPC_PLAIN)
        return XCOMM_ERR_NEGOTIATE;
    if (server && (fd->state & XCOMM_FD_NEGOTIATING) == 0)
        return XCOMM_ERR_NEGOTIATE;
    // A peer that answers without TLS bits cannot carry a connection that must run under TLS.
    if (endp->ssl_flags & XCOMM_SSL_REQUIRED) {
        if (server) {
            char lb[XCOMM_NAME_SIZE], rb[XCOMM_NAME_SIZE];
            XLOG_WARN(endp, "%s: client without TLS refused, TLS required, local: %s remote: %s\n",
                      __func__, xcomm_fd_addr(fd, true, lb, sizeof lb),
                      xcomm_fd_addr(fd, false, rb, sizeof rb));
        } else {
            XLOG_ERR(endp, "SSL not supported by server\n");
        }
        return XCOMM_ERR_NEGOTIATE;
    }
    // The client counts the server's answer here because it does not pass through data_step, where
    // a server counts the client's message.
    if (!server)
        fd->next_recv++;
    return 0;
}
