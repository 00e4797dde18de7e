// XCOMM, the framed message transport over TCP: contexts, endpoints (one per peer) with their
// connection records and pending slots, connecting and accepting, negotiation and resend after a
// reconnect, sending with acknowledgement and completion, and the event loop that receives.
//
// XCOMM has no thread of its own: a caller that waits lends its thread to one pass of the event
// loop. Both halves live here: a client endpoint connects to a remote name, a server endpoint
// (created with a local name) listens and serves every client that connects.
//
// Use from a server: xcomm_endp_init with the local name "port@address", then run passes with
// xcomm_select and collect with xcomm_endp_wait(..., Q_POLL). A pass returns the error of a
// connection it had to shut down (XCOMM_ERR_CLOSED when a client leaves, XCOMM_ERR_RCV on a
// broken stream, ...), XCOMM_ERR_RECONNECT_PENDING when a client's connection broke and waits
// for it to come back, XCOMM_ERR_TIMEOUT when nothing happened: none of them ends the endpoint.
// A response copies rpc_id and fd from its request; it completes (and can be freed) once the
// client has acknowledged it.
//
// Callbacks run on the caller's thread with the endpoint mutex held (except the allocation
// callback, which runs without it); they must not wait on the endpoint.
#pragma once

#include "transport/platform_xcomm.h"
#include "transport/transport_errors.h"
#include "transport/transport_log.h"
#include "transport/xcomm_msg.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

struct ssl_st;
struct ssl_ctx_st;

constexpr int XCOMM_NAME_SIZE = 80;
// Header bytes plus the payload bytes an allocation callback may look at.
constexpr int XCOMM_HDR_PEEK_SIZE = 40;
// How much a plain connection of an endpoint without TLS reads at once while it waits for a
// header: small messages that follow each other then arrive in one read, and a read that
// brings fewer bytes than it asked for shows that the socket is empty.
constexpr int XCOMM_READ_AHEAD = 1024;
constexpr int XCOMM_CONNECT_ATTEMPTS = 4;
constexpr int XCOMM_MSGS_PER_PASS = 16;
// An accepted connection that has not negotiated within this time is shut down.
constexpr uint64_t XCOMM_NEGOTIATE_TIMEOUT_MS = 60000;
// A server that has completed messages waiting and ran no pass for this long runs one itself.
constexpr uint64_t XCOMM_SERVER_SELECT_LIMIT_MS = 120000;
// Headers of written acknowledgements a connection remembers, so that the ones a broken
// connection lost can be sent again after a reconnect (written acknowledgements are freed).
constexpr int XCOMM_ACK_HISTORY = 512;

// Endpoint flags.
enum : uint8_t {
    XCOMM_ENDP_OPEN = 1,
    XCOMM_ENDP_LISTEN = 2,
    XCOMM_ENDP_CONNECTED = 4,
    XCOMM_ENDP_SHUTDOWN = 8,
};
// xcomm_endp_init flag: poll-based waiting (accepted; waiting always uses poll).
constexpr int XCOMM_ENDP_INIT_POLL = 4;

// TLS flags of an endpoint.
enum : uint32_t {
    XCOMM_SSL_ENABLED = 1,  // certificate files configured
    XCOMM_SSL_REQUIRED = 2, // no connection without TLS
};

// Connection record state flags.
enum : uint32_t {
    XCOMM_FD_ACTIVE = 0x1,       // on the active list
    XCOMM_FD_READY = 0x2,        // the listening socket, or a negotiated server connection
    XCOMM_FD_CONNECTED = 0x4,    // a negotiated client connection
    XCOMM_FD_DEFERRED = 0x8,     // set by an allocation callback that refuses a message for now
    XCOMM_FD_NEGOTIATING = 0x10, // accepted, awaiting its negotiate message
    XCOMM_FD_RECONNECT = 0x20,   // on the reconnect list
};

enum : uint8_t {
    XCOMM_FD_RECEIVE_HDR = 0,
    XCOMM_FD_RECEIVE_DATA = 1,
    XCOMM_FD_SSL_ACCEPT = 2,
};
enum : uint8_t {
    XCOMM_FD_INIT_HDR = 0,
    XCOMM_FD_SEND_DATA = 1,
};

// An IPv4 service address: socket address, port in host order, address length.
struct xcomm_svc_t {
    struct sockaddr_in sin;
    uint32_t port;
    uint32_t len;
};

struct xcomm_reconnect_t {
    uint32_t allowed;
    uint32_t key;    // 1 to 32767
    uint64_t object; // the server's identity of the connection record, opaque to the client
    uint32_t cnt;    // reconnects so far
    uint16_t rpc_id; // last rpc_id received (types 1 to 5); on a server the one agreed at connect
};

// What a written acknowledgement carried; enough to write it again.
struct xcomm_ack_record_t {
    uint32_t seq_no;
    uint16_t msg_id;
    uint64_t tag;
};

struct xcomm_fd_t {
    int sock; // -1 when closed
    uint32_t state;
    uint8_t version;
    uint32_t next_send;
    uint32_t next_recv;
    xcomm_svc_t local;
    xcomm_svc_t remote;
    xcomm_link_t link;
    xcomm_endp_t *endp;
    uint8_t receive_state;
    uint8_t send_state;
    int32_t peek_bytes_available;
    unsigned char peek_buf[XCOMM_READ_AHEAD]; // bytes read and not yet taken, from the start
    unsigned char out_hdr[XCOMM_HDR_SIZE];
    unsigned char in_hdr[XCOMM_HDR_SIZE];
    xcomm_msg_t *receive_msg;
    xcomm_msg_t *send_msg;
    uint64_t activity_ms; // monotonic time of the last change of list or state
    xcomm_reconnect_t reconnect;
    ssl_st *ssl;
    // The negotiation agreed TLS: a reconnect of this connection runs a new handshake.
    bool ssl_agreed;
    // A client's negotiation agreed no TLS: only plain messages follow on this socket.
    bool plain_agreed;
    // Ring of the last written acknowledgements (allocated at the first one).
    xcomm_ack_record_t *ack_hist;
    uint32_t ack_hist_next;
    uint32_t ack_hist_count;
    // The allocation callback deferred the buffered message: try again on a later pass.
    bool deferred;
    // The last read found the socket emptied: another read now would only be refused.
    bool drained;
    // Acknowledgements were queued while reading: the pass writes them before it ends, all
    // in one write where they fit.
    bool acks_queued;
};

// A pending slot: the message, its index (the message's msg_id), queue link.
struct xcomm_pmsg_t {
    xcomm_msg_t *msg;
    uint32_t index;
    xcomm_link_t link;
    bool separate; // an acknowledgement's slot, allocated on its own
};

struct xcomm_stats_t {
    uint64_t post_rcvd, notify_rcvd, req_rcvd, rsp_rcvd;
    uint64_t acks_matched;
    uint64_t partial_reads;
    uint64_t post_sent, notify_sent, req_sent, rsp_sent, ack_sent;
    uint64_t partial_writes;
    uint64_t bytes_sent, bytes_rcvd;
    uint64_t conns_accepted, conns_made;
    uint64_t discarded_bytes, failed_send_bytes;
    uint64_t send_errors, seq_errors;
    uint64_t ack_unknown_slot, rsp_unknown_slot;
    uint64_t busy;
    uint64_t selects; // and failed TLS start-ups of a listening endpoint
    uint64_t msgs_handled;
    uint64_t reconnects;
};

using xcomm_alloc_cb_t = xcomm_msg_t *(*)(xcomm_endp_t *endp, xcomm_fd_t *fd,
                                          const unsigned char *hdr_bytes);
using xcomm_free_cb_t = int (*)(xcomm_msg_t *msg);
using xcomm_accept_cb_t = int (*)(xcomm_endp_t *endp, xcomm_fd_t *fd);
using xcomm_closed_cb_t = void (*)(xcomm_endp_t *endp, xcomm_fd_t *fd, int code);
using xcomm_recv_cb_t = int (*)(xcomm_msg_t *msg);

struct xcomm_ctx_t {
    pthread_mutex_t mutex; // guards the endpoint list and count
    int32_t endp_cnt;
    char hostname[XCOMM_NAME_SIZE];
    xcomm_link_t endps;
};

struct xcomm_endp_t {
    pthread_mutex_t mutex; // guards everything else of the endpoint (recursive)
    uint8_t flags;
    int32_t peek_sz; // 24 to XCOMM_HDR_PEEK_SIZE
    int32_t conns;
    int32_t connect_attempts;
    int32_t reconnect_allowed;
    int32_t free_fds, active_fds, reconnect_fds;
    int32_t oreqs;
    int32_t pending_cnt, free_slot_cnt, completed_cnt;
    int32_t rr_cursor;
    int32_t msgs_per_pass;
    void *user; // the user's word; allocation callbacks may read it
    uint32_t peer_version;
    uint16_t default_port; // network order
    xcomm_fd_t *fds;
    xcomm_ctx_t *ctx;
    xcomm_link_t ctx_link;
    xcomm_link_t free_list, active_list, reconnect_list;
    xcomm_pmsg_t *slots;
    xcomm_link_t pending_q, free_q, completed_q;
    xcomm_alloc_cb_t alloc_cb;
    xcomm_free_cb_t free_cb;
    xcomm_accept_cb_t xcomm_accept_cb;
    xcomm_closed_cb_t closed_cb;
    xcomm_recv_cb_t recv_begin_cb;
    xcomm_recv_cb_t recv_end_cb;
    xcomm_stats_t stats;
    uint64_t last_select_ms;
    char rname[XCOMM_NAME_SIZE];
    int32_t reconnect_hold; // seconds a server keeps a broken connection for its client; 0: none
    uint32_t next_key;
    uint32_t ssl_flags;
    uint32_t verify_mode;
    ssl_ctx_st *ssl_ctx;
    char *ca_file, *cert_file, *key_file, *crl_file;
    // The name the server's certificate must carry (a client's peer host); null: none set.
    char *ssl_peer_name;

    // Where the endpoint's lines go (null: the process default sink).
    transport_log_t *log;
    // Bound of the negotiation (accepted connections, and a client's wait for the answer).
    uint64_t negotiate_timeout_ms;
    // The largest payload this endpoint accepts from its peers; a larger header is a protocol
    // error that closes the connection. Users lower it to what their messages can hold.
    uint32_t max_payload;
    // The payload size of the last header refused for being above max_payload (0: none yet).
    uint32_t refused_payload;

    // While above 0, sent messages are queued without being written (xcomm_hold_writes).
    int32_t held_writes;

    // One thread at a time waits in poll; the others wait for its pass to end. The wake
    // descriptor interrupts that poll when another thread has work for it.
    int wake_fd;
    bool polling;
    pthread_t poller;
    uint64_t pass_gen;
    pthread_cond_t pass_cond;
    struct pollfd *poll_set; // conns + 1 entries
    xcomm_fd_t **poll_owner; // the record of each entry
};

// Time-out value of xcomm_endp_wait: return at once when nothing has completed.
inline const struct timeval *const Q_POLL = reinterpret_cast<const struct timeval *>(~uintptr_t{0});

// Contexts.
int xcomm_ctx_init(xcomm_ctx_t *ctx);
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx);

// Endpoints. A non-empty local name ("port@address") makes a server endpoint.
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, int conns, const char *local_name,
                    int oreqs, uint16_t default_port, int flags);
int xcomm_endp_addstream(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *local_name);
int xcomm_endp_open(xcomm_endp_t *endp, xcomm_ctx_t *ctx, const char *remote_name);
// Shuts every connection down (a client says goodbye on those that hold a reconnect key); the
// messages still pending are cancelled and, with everything nobody collected from the completed
// queue, handed to the free callback: the user keeps no pointer to them afterwards.
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_endp_release(xcomm_endp_t *endp, xcomm_ctx_t *ctx);
void xcomm_endp_lock(xcomm_endp_t *endp);
void xcomm_endp_unlock(xcomm_endp_t *endp);

// Connection records and pending slots (with the endpoint mutex held).
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp);
int xcomm_put_fd(xcomm_fd_t *fd, xcomm_endp_t *endp);
void xcomm_insert_activefd(xcomm_fd_t *fd, xcomm_endp_t *endp);
void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_insert_reconnectfd(xcomm_fd_t *fd, xcomm_endp_t *endp);
void xcomm_remove_reconnectfd(xcomm_endp_t *endp, xcomm_fd_t *fd);
xcomm_pmsg_t *xcomm_insert_pending(xcomm_endp_t *endp, xcomm_msg_t *msg);
xcomm_pmsg_t *xcomm_insert_pending_ack(xcomm_endp_t *endp);
int xcomm_remove_pending(xcomm_pmsg_t *pmsg, xcomm_endp_t *endp);
int xcomm_remove_pending_ack(xcomm_pmsg_t *pmsg, xcomm_endp_t *endp);
int xcomm_insert_completed(xcomm_endp_t *endp, xcomm_msg_t *msg, int32_t status);
xcomm_fd_t *xcomm_choose_fd(xcomm_msg_t *msg, xcomm_endp_t *endp);
int xcomm_fd_index(const xcomm_endp_t *endp, const xcomm_fd_t *fd);

// Names, sockets, connect, listen, accept and reconnect.
int xcomm_name_to_svc(const char *name, xcomm_endp_t *endp, xcomm_svc_t *svc);
char *xcomm_svc_name(size_t size, char *buffer, const xcomm_svc_t *svc);
int xcomm_is_remote(const xcomm_svc_t *svc);
int xcomm_socket(const xcomm_sockopt_t *table, const char *local_name, xcomm_endp_t *endp);
int xcomm_client_resocket(xcomm_fd_t *fd);
int xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);
int xcomm_client_reconnect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_fd_try_reconnect(xcomm_ctx_t *ctx, xcomm_fd_t *fd, xcomm_endp_t *endp);
int xcomm_listen(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *listen_fd);
// Hands a connected socket to a server endpoint as if it had just been accepted; the endpoint
// owns the socket afterwards (closed when no record is free). 0 or XCOMM_ERR_NOCONN.
int xcomm_accept_socket(xcomm_endp_t *endp, int sock);
int xcomm_server_reconnect(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Text of a connection's local (or remote) address for log lines, into buf.
const char *xcomm_fd_addr(const xcomm_fd_t *fd, bool local, char *buf, size_t size);

// Sending, acknowledgement, connection shutdown and waiting for completed messages.
int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg);
int xcomm_send_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg);
// Between these two, xcomm_send_msg queues its messages without writing them, so that a burst
// of messages goes out in as few writes as the socket takes; the release writes them (any pass
// of the event loop does so as well). The release answers 0, or the error of a connection it
// had to shut down.
void xcomm_hold_writes(xcomm_endp_t *endp);
int xcomm_release_writes(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
// Queues the acknowledgement of a received message for the end of the receiving pass.
int xcomm_queue_ack(xcomm_endp_t *endp, xcomm_msg_t *msg);
int xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Drops every connection of the endpoint at once, without reconnecting: what is still out
// completes as cancelled, for its waiters to collect.
void xcomm_endp_drop(xcomm_endp_t *endp);
// msg: in, the message waited for (null: any); out, the message taken off the completed queue.
// timeout: null waits without limit, Q_POLL returns at once.
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msg,
                    const struct timeval *timeout);
// Takes up to max completed messages off the queue in their order, the ones xcomm_endp_wait
// hands out one by one when no message is named, in one walk of the queue; neither waits nor
// runs a pass. The number taken.
int xcomm_endp_take(xcomm_endp_t *endp, xcomm_msg_t **out, int max);
// Makes the endpoint's current or next select return at once (without the endpoint's lock):
// for a thread that left work for the polling thread to pick up.
void xcomm_endp_nudge(xcomm_endp_t *endp);

// Negotiation.
int xcomm_send_negotiate(xcomm_ctx_t *ctx, xcomm_endp_t *endp, int kind, xcomm_fd_t *fd);
int xcomm_get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_fd_t **reconnected);
int xcomm_process_negotiate(xcomm_fd_t *fd, const xcomm_hdr_t *hdr, xcomm_endp_t *endp,
                            xcomm_fd_t **reconnected);
uint32_t xcomm_next_key(xcomm_endp_t *endp);

// Receiving and the event loop.
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const struct timeval *timeout);
int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                       xcomm_fd_t **reconnected);
int xcomm_recv_hdr(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, unsigned char *hdr_buf,
                   xcomm_fd_t **reconnected);
int xcomm_peek_copy(xcomm_msghdr_t *list, xcomm_fd_t *fd);
int xcomm_recv_data_async(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd,
                          xcomm_fd_t **reconnected);
int xcomm_msg_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg);
