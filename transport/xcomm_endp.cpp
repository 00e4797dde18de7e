// XCOMM contexts and endpoints: creation and teardown, the connection lists, the pending slots
// and the completed queue.
#include "transport/xcomm.h"

#include "platform/clock.h"
#include "transport/ost_string.h"
#include "transport/xcomm_int.h"
#include "transport/xcomm_ssl.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Sets up and tears down contexts and endpoints and moves connection records, request slots and
// messages between an endpoint's lists. A connection record has one link, so it sits on the free,
// active or reconnect list, or on none while it changes hands; a slot likewise moves between
// free_q and pending_q. The counters beside the lists are adjusted in the same function that links
// or unlinks. The list functions take no lock themselves, while endpoint setup and shutdown hold
// the endpoint mutex around them. An endpoint joins its context's list only once its socket is
// open, and must be shut down before it is released.
int init_recursive_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Timed waits on this condition measure their deadline against CLOCK_MONOTONIC, so a deadline has
// to be taken from that clock; in return, setting the wall clock neither shortens nor stretches a
// wait.
int init_monotonic_cond(pthread_cond_t *c) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

// Serves both a failed setup and a normal shutdown, so each pointer may still be null. Clearing
// fds is also what makes endp_live report false, which lets a second shutdown return before it
// reaches the destroyed mutex.
void free_arrays(xcomm_endp_t *endp) {
    // conns is set before the arrays are allocated, so after a failed allocation the count alone
    // would send the loop through a null pointer. The histories hang off the records and must go
    // before the array does.
    if (endp->fds != nullptr) {
        for (int i = 0; i < endp->conns; i++)
            std::free(endp->fds[i].ack_hist);
    }
    std::free(endp->fds);
    std::free(endp->slots);
    std::free(endp->poll_set);
    std::free(endp->poll_owner);
    endp->fds = nullptr;
    endp->slots = nullptr;
    endp->poll_set = nullptr;
    endp->poll_owner = nullptr;
    xcomm_ssl_release(endp);
    // Walks the addresses of the fields rather than their values, so that each field itself can be
    // set to null after its string is freed.
    for (char **p : {&endp->ca_file, &endp->cert_file, &endp->key_file, &endp->crl_file,
                     &endp->ssl_peer_name}) {
        std::free(*p);
        *p = nullptr;
    }
}

// Whether the endpoint has been initialised and not yet shut down.
bool endp_live(const xcomm_endp_t *endp) {
    return endp->fds != nullptr;
}

// States what xcomm_put_fd leaves behind: a record that fails here was changed while it lay on the
// free list. A field given a new resting value there needs the same value here. With NDEBUG the
// asserts vanish, and the casts keep the parameters from counting as unused.
void check_free(const xcomm_fd_t *fd, const xcomm_endp_t *endp) {
    assert(fd->sock == -1);
    assert(fd->endp == endp);
    assert(fd->receive_state == XCOMM_FD_RECEIVE_HDR);
    assert(fd->send_state == XCOMM_FD_INIT_HDR);
    assert(fd->version == XCOMM_VERSION);
    assert(fd->state == 0);
    assert(fd->next_send == 0 && fd->next_recv == 0);
    assert(fd->receive_msg == nullptr && fd->send_msg == nullptr);
    assert(fd->peek_bytes_available == 0);
    assert(fd->reconnect.allowed == 0 && fd->reconnect.key == 0 && fd->reconnect.object == 0 &&
           fd->reconnect.cnt == 0 && fd->reconnect.rpc_id == 0);
    (void)fd;
    (void)endp;
}

} // namespace

void xcomm_endp_lock(xcomm_endp_t *endp) {
    pthread_mutex_lock(&endp->mutex);
}

void xcomm_endp_unlock(xcomm_endp_t *endp) {
    pthread_mutex_unlock(&endp->mutex);
}

void xcomm_fd_touch(xcomm_fd_t *fd) {
    fd->activity_ms = korvane_clock_ms();
}

// Writes only if another thread is in its poll phase: a caller that is itself the poller has no
// wait to interrupt. poller is compared only after polling is found set, since it names a thread
// only then.
void xcomm_endp_wake(xcomm_endp_t *endp) {
    if (!endp->polling || endp->wake_fd < 0 || pthread_equal(endp->poller, pthread_self()))
        return;
    // An eventfd takes exactly eight bytes per write and adds them to its counter, hence the
    // 64-bit type.
    uint64_t one = 1;
    ssize_t n = write(endp->wake_fd, &one, sizeof one);
    (void)n; // a full counter already wakes the poller
}

// Unlike xcomm_endp_wake, this writes whether or not a thread is polling and whoever calls. The
// descriptor then stays readable until it is read, so a wait that begins later also notices it.
void xcomm_endp_nudge(xcomm_endp_t *endp) {
    // The wake descriptor lives as long as the endpoint; a select that finds it set reads it.
    if (endp->wake_fd < 0)
        return;
    uint64_t one = 1;
    ssize_t n = write(endp->wake_fd, &one, sizeof one);
    (void)n;
}

// The counter moves before the broadcast, so a woken thread finds a new generation. It is a
// broadcast because several threads may be waiting, each for something different.
void xcomm_endp_changed(xcomm_endp_t *endp) {
    endp->pass_gen++;
    pthread_cond_broadcast(&endp->pass_cond);
}

// Valid only for a record inside this endpoint's fds array, as the result is a pointer difference:
// &endp->fds[3] gives 3.
int xcomm_fd_index(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
    return static_cast<int>(fd - endp->fds);
}

const char *xcomm_fd_addr(const xcomm_fd_t *fd, bool local, char *buf, size_t size) {
    const xcomm_svc_t *svc = local ? &fd->local : &fd->remote;
    return xcomm_svc_name(size, buf, svc);
}

int xcomm_ctx_init(xcomm_ctx_t *ctx) {
    assert(ctx && "ctx");
    std::memset(ctx, 0, sizeof *ctx);
    pthread_mutex_init(&ctx->mutex, nullptr);
    pthread_mutex_lock(&ctx->mutex);
    xcomm_list_init(&ctx->endps);
    xcomm_platform_init();
    // gethostname need not terminate a name it had to cut short, so the last byte is kept out of
    // its reach and set to zero explicitly.
    int rc = gethostname(ctx->hostname, sizeof ctx->hostname - 1);
    ctx->hostname[sizeof ctx->hostname - 1] = '\0';
    pthread_mutex_unlock(&ctx->mutex);
    return rc < 0 ? XCOMM_ERR_NAME : 0;
}

// Takes one endpoint at a time and starts again from the head of the list, so no position is kept
// while the mutex is released. The mutex is not held during xcomm_endp_shutdown, which may send on
// connections and run the user's free callback.
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx) {
    for (;;) {
        pthread_mutex_lock(&ctx->mutex);
        if (xcomm_list_empty(&ctx->endps)) {
            pthread_mutex_unlock(&ctx->mutex);
            break;
        }
        xcomm_link_t *l = ctx->endps.next;
        // xcomm_endp_shutdown leaves the context's list alone, so without unlinking here the loop
        // would meet the same endpoint forever.
        xcomm_list_unlink(l);
        ctx->endp_cnt--;
        pthread_mutex_unlock(&ctx->mutex);
        xcomm_endp_shutdown(ctx,
                            xcomm_container<xcomm_endp_t>(l, offsetof(xcomm_endp_t, ctx_link)));
    }
    assert(ctx->endp_cnt == 0 && "ctx->endp_cnt == 0");
    pthread_mutex_destroy(&ctx->mutex);
    return 0;
}

// The caller owns the endpoint's memory; this fills it and, on success, links it into the context,
// so it must stay in place until it is released or the context is shut down. conns fixes the
// number of connection records and oreqs the number of request slots.
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, int conns, const char *local_name,
                    int oreqs, uint16_t default_port, int flags) {
    assert(ctx && "ctx");
    assert(endp && "endp");
    assert(conns > 0 && "conns");
    assert(oreqs > 0 && "oreqs");
    (void)flags; // waiting always uses poll
    // Zeroing first gives every pointer a null value, which the failure path relies on when it
    // frees whatever was allocated.
    std::memset(endp, 0, sizeof *endp);
    // Recursive because user callbacks can run with the lock held, as free_cb does during
    // shutdown; a callback that locks the endpoint again on the same thread must not deadlock.
    init_recursive_mutex(&endp->mutex);
    init_monotonic_cond(&endp->pass_cond);
    // Non-blocking, so a wake-up write fails on a full counter instead of stalling the caller;
    // close-on-exec, so started programs do not inherit it. A failure is tested below together
    // with the allocations.
    endp->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    endp->peek_sz = XCOMM_HDR_SIZE;
    endp->conns = conns;
    endp->connect_attempts = XCOMM_CONNECT_ATTEMPTS;
    endp->reconnect_allowed = 1;
    endp->oreqs = oreqs;
    endp->msgs_per_pass = XCOMM_MSGS_PER_PASS;
    endp->default_port = default_port;
    endp->ctx = ctx;
    endp->alloc_cb = xcomm_msg_alloc_default;
    endp->free_cb = xcomm_msg_free;
    endp->verify_mode = 1;
    endp->negotiate_timeout_ms = korvane_scaled_bound_ms(XCOMM_NEGOTIATE_TIMEOUT_MS);
    endp->max_payload = XCOMM_MAX_PAYLOAD;
    // A zeroed head is not an empty list: xcomm_list_append would follow its null prev pointer.
    // Each head must point at itself before the first append.
    for (xcomm_link_t *l : {&endp->free_list, &endp->active_list, &endp->reconnect_list,
                            &endp->pending_q, &endp->free_q, &endp->completed_q})
        xcomm_list_init(l);

    int rc = 0;
    endp->fds =
        static_cast<xcomm_fd_t *>(std::calloc(static_cast<size_t>(conns), sizeof(xcomm_fd_t)));
    endp->slots =
        static_cast<xcomm_pmsg_t *>(std::calloc(static_cast<size_t>(oreqs), sizeof(xcomm_pmsg_t)));
    // The two poll arrays have one entry more than there are connection records: for conns of 4
    // each holds 5.
    size_t entries = static_cast<size_t>(conns) + 1;
    endp->poll_set = static_cast<struct pollfd *>(std::calloc(entries, sizeof(struct pollfd)));
    endp->poll_owner = static_cast<xcomm_fd_t **>(std::calloc(entries, sizeof(xcomm_fd_t *)));
    // All results are tested at once, after every attempt, because the cleanup copes with any mix
    // of null and allocated. A missing wake descriptor is reported as XCOMM_ERR_NOMEM too.
    if (endp->fds == nullptr || endp->slots == nullptr || endp->wake_fd < 0 ||
        endp->poll_set == nullptr || endp->poll_owner == nullptr) {
        rc = XCOMM_ERR_NOMEM;
    } else {
        xcomm_endp_lock(endp);
        // xcomm_put_fd also serves for first-time setup, since a zeroed record has no ack_hist to
        // free. Appending in index order makes fds[0] the first record handed out, the one
        // xcomm_choose_fd treats as a server's listening socket.
        for (int i = 0; i < conns; i++)
            xcomm_put_fd(&endp->fds[i], endp);
        for (int i = 0; i < oreqs; i++) {
            // The index is set once and stays with the slot through every later trip between
            // free_q and pending_q.
            endp->slots[i].index = static_cast<uint32_t>(i);
            xcomm_list_append(&endp->free_q, &endp->slots[i].link);
            endp->free_slot_cnt++;
        }
        xcomm_endp_unlock(endp);
        // A null and an empty local name mean the same: the endpoint gets the client socket
        // options. Any other name selects the server options.
        bool named = local_name != nullptr && local_name[0] != '\0';
        rc = xcomm_socket(named ? xcomm_server_sockopts : xcomm_client_sockopts, local_name, endp);
    }
    if (rc != 0) {
        // Nothing of a failed endpoint outlives the call, so its owner has nothing to undo.
        free_arrays(endp);
        if (endp->wake_fd >= 0)
            close(endp->wake_fd);
        endp->wake_fd = -1;
        pthread_cond_destroy(&endp->pass_cond);
        pthread_mutex_destroy(&endp->mutex);
        return rc;
    }
    pthread_mutex_lock(&ctx->mutex);
    xcomm_list_append(&ctx->endps, &endp->ctx_link);
    ctx->endp_cnt++;
    // A plain assignment, so the endpoint starts with this flag alone. It does not count as a
    // server until the listen flag is added.
    endp->flags = XCOMM_ENDP_OPEN;
    pthread_mutex_unlock(&ctx->mutex);
    return 0;
}

int xcomm_endp_addstream(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *local_name) {
    bool named = local_name != nullptr && local_name[0] != '\0';
    return xcomm_socket(named ? xcomm_server_sockopts : xcomm_client_sockopts, local_name, endp);
}

// The remote name is recorded only after the connection attempt was accepted, so a failure here
// does not replace the name in rname.
int xcomm_endp_open(xcomm_endp_t *endp, xcomm_ctx_t *ctx, const char *remote_name) {
    int rc = xcomm_connect(ctx, endp, remote_name);
    if (rc == 0) {
        xcomm_endp_lock(endp);
        ost_strlcpy(endp->rname, sizeof endp->rname, remote_name);
        xcomm_endp_unlock(endp);
    }
    return rc;
}

// The order matters: clients say goodbye while their sockets still work, then active and held
// connections are closed, then the completed queue is emptied, and only then is the memory behind
// them freed. Messages completed by closing a connection are therefore still collected by the last
// loop.
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    // A context shuts down every endpoint still in its list, also one its owner shut down.
    if (!endp_live(endp))
        return 0;
    xcomm_endp_lock(endp);
    endp->flags |= XCOMM_ENDP_SHUTDOWN;
    bool server = xcomm_is_server(endp);
    // The next link is saved ahead because xcomm_fd_shutdown takes the record off this list; the
    // active_fds assertion below depends on it doing so for every record.
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->active_list) {
        xcomm_fd_t *fd = XCOMM_FD_OF(l);
        // A disconnect written into the middle of another message would garble it.
        if (!server && endp->reconnect_allowed && fd->reconnect.key != 0 && fd->sock >= 0 &&
            fd->send_state == XCOMM_FD_INIT_HDR) {
            // The disconnect is a courtesy to the server: a failure is logged and the connection
            // is closed all the same.
            int rc = xcomm_send_negotiate(ctx, endp, XCOMM_NEGOTIATE_DISCONNECT, fd);
            if (rc != 0)
                XLOG_WARN(endp, "%s: send_negotiate for disconnect failed - %d\n", __func__, rc);
        }
        xcomm_fd_shutdown(endp, fd);
    }
    // Broken connections still held for their clients: their pending messages are cancelled
    // with them, so that nothing the user handed over is lost track of.
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->reconnect_list) {
        xcomm_fd_shutdown(endp, XCOMM_FD_OF(l));
    }
    // Whatever nobody collected goes back through the user's free callback.
    XCOMM_LIST_FOR_EACH_SAFE(l, n, &endp->completed_q) {
        xcomm_msg_t *m = XCOMM_MSG_OF(l);
        // The link lies inside the message, so it has to leave the queue before free_cb may
        // release that memory.
        xcomm_list_unlink(l);
        endp->completed_cnt--;
        endp->free_cb(m);
    }
    // xcomm_endp_release asserts this zero, so an endpoint can be released only after its
    // shutdown.
    endp->flags = 0;
    // Must come before the destroy calls, as destroying a locked mutex is undefined.
    xcomm_endp_unlock(endp);
    assert(endp->active_fds == 0 && "endp->active_fds == 0");
    free_arrays(endp);
    if (endp->wake_fd >= 0)
        close(endp->wake_fd);
    endp->wake_fd = -1;
    pthread_cond_destroy(&endp->pass_cond);
    pthread_mutex_destroy(&endp->mutex);
    return 0;
}

// Only takes the endpoint off its context's list; the memory stays with the caller. An endpoint
// that xcomm_ctx_shutdown has already unlinked is not found here and must not be released again.
int xcomm_endp_release(xcomm_endp_t *endp, xcomm_ctx_t *ctx) {
    assert(endp->flags == 0 && "rel_endp->state == 0");
    pthread_mutex_lock(&ctx->mutex);
    bool found = false;
    for (xcomm_link_t *l = ctx->endps.next; l != &ctx->endps; l = l->next) {
        if (l == &endp->ctx_link) {
            found = true;
            break;
        }
    }
    assert(found && "found");
    // Unlinking an entry that is on no list would follow its null neighbours, so the list is
    // searched first and touched only on a match.
    if (found) {
        xcomm_list_unlink(&endp->ctx_link);
        ctx->endp_cnt--;
    }
    pthread_mutex_unlock(&ctx->mutex);
    return 0;
}

// When no record is free, the connection held longest for a returning client is given up, since
// held records are appended at the tail. The free list is then tested again, and null means that
// every record is in use. The returned record is on no list: the caller must insert it into one or
// hand it back with xcomm_put_fd.
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp) {
    if (xcomm_list_empty(&endp->free_list) && !xcomm_list_empty(&endp->reconnect_list))
        xcomm_fd_shutdown(endp, XCOMM_FD_OF(endp->reconnect_list.next));
    if (xcomm_list_empty(&endp->free_list))
        return nullptr;
    xcomm_link_t *l = endp->free_list.next;
    xcomm_list_unlink(l);
    endp->free_fds--;
    xcomm_fd_t *fd = XCOMM_FD_OF(l);
    check_free(fd, endp);
    return fd;
}

// The record must already be off its list, because clearing it wipes the link while the neighbours
// would still point here. Its socket must be closed beforehand too: the descriptor is overwritten,
// not closed.
int xcomm_put_fd(xcomm_fd_t *fd, xcomm_endp_t *endp) {
    // Has to precede the memset, which would lose the only pointer to the history.
    std::free(fd->ack_hist);
    std::memset(fd, 0, sizeof *fd);
    // Zero is a valid descriptor, so a record without a socket is marked with -1.
    fd->sock = -1;
    fd->endp = endp;
    fd->receive_state = XCOMM_FD_RECEIVE_HDR;
    fd->send_state = XCOMM_FD_INIT_HDR;
    fd->version = XCOMM_VERSION;
    xcomm_list_append(&endp->free_list, &fd->link);
    endp->free_fds++;
    return 0;
}

void xcomm_insert_activefd(xcomm_fd_t *fd, xcomm_endp_t *endp) {
    assert((fd->state & XCOMM_FD_ACTIVE) == 0);
    xcomm_list_append(&endp->active_list, &fd->link);
    fd->state |= XCOMM_FD_ACTIVE;
    xcomm_fd_touch(fd);
    endp->active_fds++;
    XLOG_TRACE(endp, "%s: endp[%p] fd[%d] \n", __func__, static_cast<void *>(endp), fd->sock);
    // A poll already under way watches only the descriptors it was started with; waking it lets
    // the next one include this record.
    xcomm_endp_wake(endp);
}

// Clears only the active bit; other state bits stay as they were. The record is on no list
// afterwards, and the caller decides whether it is held for reconnection or freed.
void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    assert((fd->state & XCOMM_FD_ACTIVE) != 0);
    fd->state &= ~XCOMM_FD_ACTIVE;
    xcomm_fd_touch(fd);
    xcomm_list_unlink(&fd->link);
    endp->active_fds--;
}

// Appending at the tail keeps the list in order of age, which xcomm_get_fd uses to give up the
// oldest first. While the bit is set, xcomm_choose_fd still returns this record, so replies can
// wait for the client.
void xcomm_insert_reconnectfd(xcomm_fd_t *fd, xcomm_endp_t *endp) {
    assert((fd->state & XCOMM_FD_RECONNECT) == 0);
    fd->state |= XCOMM_FD_RECONNECT;
    xcomm_fd_touch(fd);
    xcomm_list_append(&endp->reconnect_list, &fd->link);
    endp->reconnect_fds++;
}

void xcomm_remove_reconnectfd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    fd->state &= ~XCOMM_FD_RECONNECT;
    xcomm_fd_touch(fd);
    xcomm_list_unlink(&fd->link);
    endp->reconnect_fds--;
}

// Returns null, with the message untouched, when all slots are taken: with oreqs of 2, a third
// message gets none until xcomm_remove_pending frees one. A message holds at most one slot, and
// slot and message point at each other while it is pending.
xcomm_pmsg_t *xcomm_insert_pending(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    if (xcomm_list_empty(&endp->free_q))
        return nullptr;
    assert(msg->pmsg == nullptr && "msg->pmsg == NULL");
    xcomm_link_t *l = endp->free_q.next;
    xcomm_list_unlink(l);
    endp->free_slot_cnt--;
    xcomm_pmsg_t *slot = XCOMM_PMSG_OF(l);
    slot->msg = msg;
    msg->pmsg = slot;
    msg->status = XCOMM_MSG_BUSY;
    xcomm_list_append(&endp->pending_q, &slot->link);
    endp->pending_cnt++;
    return slot;
}

// Acknowledgements get a slot of their own from the heap, so they do not use up the oreqs slots
// meant for requests. Such a slot is marked separate and must end in xcomm_remove_pending_ack;
// xcomm_remove_pending would add it to the fixed pool.
xcomm_pmsg_t *xcomm_insert_pending_ack(xcomm_endp_t *endp) {
    xcomm_pmsg_t *slot = static_cast<xcomm_pmsg_t *>(std::calloc(1, sizeof(xcomm_pmsg_t)));
    if (slot == nullptr)
        return nullptr;
    xcomm_msg_t *msg = xcomm_msg_new(0);
    if (msg == nullptr) {
        std::free(slot);
        return nullptr;
    }
    slot->separate = true;
    slot->msg = msg;
    msg->pmsg = slot;
    msg->status = XCOMM_MSG_BUSY;
    xcomm_list_append(&endp->pending_q, &slot->link);
    endp->pending_cnt++;
    return slot;
}

// Returns the slot to the pool but leaves the message to the caller, who still has to complete or
// free it. A negotiate message is the exception: it is freed here, so the caller must not touch it
// afterwards.
int xcomm_remove_pending(xcomm_pmsg_t *slot, xcomm_endp_t *endp) {
    xcomm_list_unlink(&slot->link);
    endp->pending_cnt--;
    xcomm_msg_t *msg = slot->msg;
    slot->msg = nullptr;
    if (msg != nullptr) {
        msg->pmsg = nullptr;
        if (msg->hdr.type == XCOMM_MSG_NEGOTIATE)
            xcomm_msg_free(msg);
    }
    xcomm_list_append(&endp->free_q, &slot->link);
    endp->free_slot_cnt++;
    return 0;
}

// Frees both slot and message, so neither may be used after the call, and a loop over pending_q
// must have saved its next link. It returns 1 where xcomm_remove_pending returns 0.
int xcomm_remove_pending_ack(xcomm_pmsg_t *slot, xcomm_endp_t *endp) {
    xcomm_list_unlink(&slot->link);
    endp->pending_cnt--;
    if (slot->msg != nullptr)
        xcomm_msg_free(slot->msg);
    std::free(slot);
    return 1;
}

int xcomm_insert_completed(xcomm_endp_t *endp, xcomm_msg_t *msg, int32_t status) {
    msg->status = status;
    xcomm_list_append(&endp->completed_q, &msg->q);
    endp->completed_cnt++;
    // The message is already queued with its final status when the callback runs. Nothing below
    // touches it again, since the callback may have taken it off the queue and freed it.
    if (msg->completion_cb != nullptr)
        msg->completion_cb(endp, msg);
    // Waiters of other threads look again.
    xcomm_endp_changed(endp);
    xcomm_endp_wake(endp);
    return 0;
}

// A server reply is tied to the connection its request came in on, while a client may use any
// ready connection and takes them in turn. Null means no connection can take the message now.
xcomm_fd_t *xcomm_choose_fd(xcomm_msg_t *msg, xcomm_endp_t *endp) {
    if (xcomm_is_server(endp)) {
        xcomm_fd_t *fd = msg->fd;
        // A server message answers on the connection of its request; the first record is the
        // listening socket, which carries nothing.
        if (fd == nullptr || fd->endp != endp || fd == &endp->fds[0])
            return nullptr;
        if ((fd->state & XCOMM_FD_ACTIVE) && (fd->state & (XCOMM_FD_READY | XCOMM_FD_CONNECTED)))
            return fd;
        // Held for its client: the message waits for the client to come back.
        if (fd->state & XCOMM_FD_RECONNECT)
            return fd;
        return nullptr;
    }
    if ((endp->flags & XCOMM_ENDP_CONNECTED) == 0)
        return nullptr;
    for (int k = 0; k < endp->conns; k++) {
        // The search starts at the cursor and wraps round. With 3 connections and the cursor at 2
        // it tries 2, 0, 1; if 0 is usable, the cursor becomes 1, so the next message starts
        // behind the one just used.
        int i = (endp->rr_cursor + k) % endp->conns;
        xcomm_fd_t *fd = &endp->fds[i];
        if ((fd->state & XCOMM_FD_ACTIVE) && (fd->state & (XCOMM_FD_READY | XCOMM_FD_CONNECTED))) {
            endp->rr_cursor = (i + 1) % endp->conns;
            return fd;
        }
    }
    return nullptr;
}
