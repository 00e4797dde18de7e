// Inside XCOMM: log shorthands on the endpoint's sink, intrusive list operations, small helpers
// shared by the endpoint, connection, negotiation, sending and receiving modules.
#pragma once

#include "transport/xcomm.h"

#include <cstddef>

inline transport_log_t *xcomm_endp_log(const xcomm_endp_t *endp) {
    return (endp && endp->log) ? endp->log : transport_log_default();
}

#define XLOG_SEV_(endp, sev, ...)                                                                  \
    transport_log_sev(xcomm_endp_log(endp), __FILE__, __LINE__, (sev), __VA_ARGS__)
#define XLOG_ERR(endp, ...) XLOG_SEV_(endp, XCOMM_LOG_ERROR, __VA_ARGS__)
#define XLOG_WARN(endp, ...) XLOG_SEV_(endp, XCOMM_LOG_WARNING, __VA_ARGS__)
#define XLOG_NOTICE(endp, ...) XLOG_SEV_(endp, XCOMM_LOG_NOTICE, __VA_ARGS__)
#define XLOG_INFO(endp, ...)                                                                       \
    transport_log_info(xcomm_endp_log(endp), __FILE__, __LINE__, __VA_ARGS__)
// The switches are tested before the arguments are formatted: these lines sit on the hot path.
#define XLOG_DEBUG(endp, ...)                                                                      \
    do {                                                                                           \
        transport_log_t *l_ = xcomm_endp_log(endp);                                                \
        if (l_->debug.load(std::memory_order_relaxed))                                             \
            transport_log_debug(l_, __FILE__, __LINE__, __VA_ARGS__);                              \
    } while (0)
#define XLOG_DETAIL(endp, ...)                                                                     \
    do {                                                                                           \
        transport_log_t *l_ = xcomm_endp_log(endp);                                                \
        if (l_->xcomm_detail.load(std::memory_order_relaxed))                                      \
            transport_log_detail(l_, __FILE__, __LINE__, __VA_ARGS__);                             \
    } while (0)
#define XLOG_TRACE(endp, ...)                                                                      \
    do {                                                                                           \
        transport_log_t *l_ = xcomm_endp_log(endp);                                                \
        if (l_->trace_level.load(std::memory_order_relaxed) >= 1)                                  \
            transport_log_trace(l_, 1, __FILE__, __LINE__, __VA_ARGS__);                           \
    } while (0)
// Whether detail or trace lines would be written (to skip building their arguments).
inline bool xcomm_detail_on(const xcomm_endp_t *endp) {
    return xcomm_endp_log(endp)->xcomm_detail.load(std::memory_order_relaxed);
}
inline bool xcomm_debug_on(const xcomm_endp_t *endp) {
    return xcomm_endp_log(endp)->debug.load(std::memory_order_relaxed);
}

// Lists: a sentinel link pointing at itself when empty.
inline void xcomm_list_init(xcomm_link_t *head) {
    head->next = head->prev = head;
}
inline bool xcomm_list_empty(const xcomm_link_t *head) {
    return head->next == head;
}
inline void xcomm_list_insert_before(xcomm_link_t *pos, xcomm_link_t *e) {
    e->next = pos;
    e->prev = pos->prev;
    pos->prev->next = e;
    pos->prev = e;
}
inline void xcomm_list_append(xcomm_link_t *head, xcomm_link_t *e) {
    xcomm_list_insert_before(head, e);
}
inline void xcomm_list_unlink(xcomm_link_t *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}
inline bool xcomm_linked(const xcomm_link_t *e) {
    return e->next != nullptr;
}

template <typename T> inline T *xcomm_container(xcomm_link_t *link, size_t offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(link) - offset);
}
#define XCOMM_FD_OF(l) xcomm_container<xcomm_fd_t>((l), offsetof(xcomm_fd_t, link))
#define XCOMM_PMSG_OF(l) xcomm_container<xcomm_pmsg_t>((l), offsetof(xcomm_pmsg_t, link))
#define XCOMM_MSG_OF(l) xcomm_container<xcomm_msg_t>((l), offsetof(xcomm_msg_t, q))

// Iterates a list whose current element may be unlinked by the body.
#define XCOMM_LIST_FOR_EACH_SAFE(pos, nxt, head)                                                   \
    for (xcomm_link_t *pos = (head)->next, *nxt = pos->next; pos != (head);                        \
         pos = nxt, nxt = pos->next)

// last(x) of the resend rules: x - 1, or 0 when x is 0.
inline uint32_t xcomm_last(uint32_t x) {
    return x == 0 ? 0 : x - 1;
}

// A server endpoint is one that listens (it starts to at its first pass).
inline bool xcomm_is_server(const xcomm_endp_t *endp) {
    return (endp->flags & XCOMM_ENDP_LISTEN) != 0;
}

// Whether a connection speaks plain XCOMM for good: no TLS on it, and none can follow (its
// endpoint offers none, or the negotiation agreed without it). Only then may one write carry
// several messages, or one read take more than the next header and its read-ahead bytes.
inline bool xcomm_fd_plain(const xcomm_endp_t *endp, const xcomm_fd_t *fd) {
    return fd->ssl == nullptr && fd->receive_state != XCOMM_FD_SSL_ACCEPT &&
           ((endp->ssl_flags & XCOMM_SSL_ENABLED) == 0 || fd->plain_agreed);
}

// Refreshes a record's activity time.
void xcomm_fd_touch(xcomm_fd_t *fd);
// Tells threads that wait for another thread's pass to look again.
void xcomm_endp_changed(xcomm_endp_t *endp);
// Wakes a thread that waits in poll for this endpoint (new work for its pass).
void xcomm_endp_wake(xcomm_endp_t *endp);
// Releases a message that was being read when its connection broke or closed.
void xcomm_drop_receive(xcomm_endp_t *endp, xcomm_fd_t *fd, bool *failed);
// Ends what a broken server connection was reading and writing (a message being written goes
// out again from its start); 0 or XCOMM_ERR_FD when a release callback failed.
int xcomm_server_reset_transfers(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Remembers a written acknowledgement on its connection.
void xcomm_ack_remember(xcomm_fd_t *fd, const xcomm_msg_t *ack);
// Writes a client's negotiate header at once; 0 or XCOMM_ERR_SEND.
int xcomm_write_negotiate_now(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *hdr);
