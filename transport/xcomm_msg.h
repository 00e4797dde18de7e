// XCOMM messages: the 24-byte big-endian wire header, the in-memory message record with its
// scatter-gather list, allocation and release, and the routines that walk scatter lists.
#pragma once

#include "transport/platform_xcomm.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

constexpr int XCOMM_HDR_SIZE = 24;
// The payload size is 24 bits wide.
constexpr uint32_t XCOMM_MAX_PAYLOAD = (1u << 24) - 1;

// Message types.
enum : uint8_t {
    XCOMM_MSG_REQ = 1,
    XCOMM_MSG_RSP = 2,
    XCOMM_MSG_NOTIFY = 3,
    XCOMM_MSG_ACK = 4,
    XCOMM_MSG_POST = 5,
    XCOMM_MSG_NEGOTIATE = 6,
};

// Negotiate kinds (carried in sz_u) and the rpc_id values of a connect negotiate.
enum : uint8_t {
    XCOMM_NEGOTIATE_CONNECT = 1,
    XCOMM_NEGOTIATE_RECONNECT = 2,
    XCOMM_NEGOTIATE_DISCONNECT = 3,
};
constexpr uint16_t XCOMM_RPC_PLAIN = 0x55AA;
constexpr uint16_t XCOMM_RPC_SSL = 0x55AD;
// The msg_id of a client's negotiate message.
constexpr uint16_t XCOMM_NEGOTIATE_CLIENT_ID = 0xFFFF;
// The protocol version a connection starts with.
constexpr uint8_t XCOMM_VERSION = 1;

// Message status.
enum : int32_t {
    XCOMM_MSG_DONE = 0,
    XCOMM_MSG_BUSY = 1,      // holds a pending slot
    XCOMM_MSG_CANCELLED = 2, // its connection was lost before it completed
    XCOMM_MSG_DISCARD = 3,   // a duplicate, or a response or notify whose acknowledgement failed
};

// flag bit 0: the user has released the buffers sgl points at, so it cannot be resent.
constexpr uint32_t XCOMM_MSG_FLAG_RELEASED = 1;

constexpr uint32_t XCOMM_MAGIC_IN_USE = 0xFEEDFACE;
constexpr uint32_t XCOMM_MAGIC_FREED = 0xDEADBEEF;

// The header in host byte order. On the wire every field is big-endian, in this order:
// type(1) sz_u(1) sz_l(2) rpc_id(2) msg_id(2) seq_no(4) gen_no(4) tag(8).
struct xcomm_hdr_t {
    uint8_t type;
    uint8_t sz_u;  // payload bits 16-23; in a negotiate message the kind
    uint16_t sz_l; // payload bits 0-15; in a negotiate message rval
    uint16_t rpc_id;
    uint16_t msg_id;
    uint32_t seq_no;
    uint32_t gen_no;
    uint64_t tag;
};

struct xcomm_endp_t;
struct xcomm_fd_t;
struct xcomm_pmsg_t;
struct xcomm_msg_t;

// Intrusive list link; a list is a sentinel link pointing at itself when empty.
struct xcomm_link_t {
    xcomm_link_t *next;
    xcomm_link_t *prev;
};

using xcomm_msg_cb_t = void (*)(xcomm_endp_t *endp, xcomm_msg_t *msg);
using xcomm_release_cb_t = int32_t (*)(xcomm_endp_t *endp, xcomm_msg_t *msg);

constexpr int XCOMM_SGL_ENTRIES = 4;

// Allocated with its inline data area right behind it (16-byte aligned).
struct alignas(16) xcomm_msg_t {
    xcomm_hdr_t hdr;
    int32_t sgl_ents;
    int32_t status;
    int32_t retries; // times marked for resending; while 0 a fresh seq_no is taken at writing
    void *ctx;       // the transport's user's own words; XCOMM never reads them
    void *user;
    xcomm_fd_t *fd;    // the connection it travels on or arrived on
    xcomm_msg_t *rmsg; // for a request: the response that completed it
    struct iovec sgl[XCOMM_SGL_ENTRIES];
    uint32_t flag;
    xcomm_msg_cb_t completion_cb;  // run whenever the message is put on the completed queue
    xcomm_release_cb_t release_cb; // run when its data buffers may be released
    xcomm_link_t q;                // completed-queue link
    int32_t total_bytes;           // 24 + payload
    int32_t bytes_processed;       // written or read so far, header included
    xcomm_pmsg_t *pmsg;            // the pending slot it occupies
    uint32_t magic;
};

// The inline data area of a record made by xcomm_msg_new.
inline unsigned char *xcomm_msg_data(xcomm_msg_t *msg) {
    return reinterpret_cast<unsigned char *>(msg + 1);
}

// Message counters of the process (allocations and releases).
uint64_t xcomm_msgs_allocated();
uint64_t xcomm_msgs_freed();

// A zeroed record with size bytes of inline data (below 2^24); when size is above 0 sgl[0]
// covers the inline area. Null when memory is short or size is too large.
xcomm_msg_t *xcomm_msg_new(uint32_t size);
// Frees a record made by xcomm_msg_new; 0. A record that is not in use is a fault of the caller.
int xcomm_msg_free(xcomm_msg_t *msg);

// The payload size the header announces.
inline uint32_t xcomm_hdr_payload(const xcomm_hdr_t *hdr) {
    return static_cast<uint32_t>(hdr->sz_u) * 65536u + hdr->sz_l;
}
inline void xcomm_hdr_set_payload(xcomm_hdr_t *hdr, uint32_t payload) {
    hdr->sz_l = static_cast<uint16_t>(payload & 0xFFFF);
    hdr->sz_u = static_cast<uint8_t>(payload >> 16);
}

// Field-by-field conversion between host order and the 24 wire bytes.
void xcomm_hdr_hton(const xcomm_hdr_t *host, unsigned char *wire);
void xcomm_hdr_ntoh(const unsigned char *wire, xcomm_hdr_t *host);

// The default allocation callback of an endpoint: a record of the size the received header
// announces (header bytes first, then read-ahead bytes). The endpoint has already checked the
// size against what it accepts.
xcomm_msg_t *xcomm_msg_alloc_default(xcomm_endp_t *endp, xcomm_fd_t *fd,
                                     const unsigned char *hdr_bytes);

// One log line for a message, at most 179 characters, into buffer (at least 180 bytes).
constexpr size_t XCOMM_MSG_STR_SIZE = 180;
char *xcomm_msg_str(const xcomm_msg_t *msg, char *buffer);

// Sum of the entry lengths of a scatter list.
size_t xcomm_iov_total(const xcomm_msghdr_t *list);
// Consumes count bytes from the front of the list; returns the part that found no room.
size_t xcomm_iov_advance(size_t count, xcomm_msghdr_t *list);
// Copies up to count bytes into the list's entries and consumes them; returns the bytes copied.
size_t xcomm_iov_fill(xcomm_msghdr_t *list, const void *buffer, size_t count);
