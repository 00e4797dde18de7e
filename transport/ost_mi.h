// The XCOMM-MI carrier of the OST messages (TCP port 10002): one XDR-encoded OST message per
// XCOMM request and its reply per XCOMM response, every one a 4108-byte frame (kind, status,
// a 64-bit value, 4096 bytes of XDR), plain or under TLS.
//
// Each client has its own log sink: its lines reach the callback with the context it was opened
// with, whatever other sessions exist. A client takes no lock of its own: callers must not
// overlap requests on one client.
#pragma once

#include "transport/transport_log.h"
#include "transport/xcomm.h"

#include <cstdint>

#define OST_MI_EXPORT extern "C" __attribute__((visibility("default")))

// The size of the XDR area of every XCOMM-MI message, and of the whole frame.
constexpr int OST_MI_XDR_SIZE = 4096;
constexpr int OST_MI_HDR_SIZE = 12;
constexpr int OST_MI_MSG_SIZE = OST_MI_HDR_SIZE + OST_MI_XDR_SIZE;
constexpr uint16_t OST_MI_DEFAULT_PORT = 10002;
constexpr int OST_MI_MAX_OREQS = 256;

enum : uint8_t {
    OST_MI_KIND_REQUEST = 1,
    OST_MI_KIND_REPLY = 2,
};

// Client flags.
enum : uint32_t {
    OST_MI_RECONNECT = 0x1,
    OST_MI_TLS_REQUIRED = 0x2,
    OST_MI_USE_POLL = 0x4,
};

// How long a request waits for its reply unless the caller says otherwise, before the test
// time scale: far beyond what the appliance's slowest synchronous calls take.
constexpr uint64_t OST_MI_REPLY_TIMEOUT_MS = 600000;

// The message in memory: kind, 0, status and value in host order, then the XDR area.
struct ost_mi_xdr_msg_t {
    uint8_t kind;
    uint8_t pad;
    int16_t status;
    uint64_t value;
    unsigned char data[OST_MI_XDR_SIZE];
};

struct ost_mi_client {
    int32_t stream_cnt;
    int32_t max_oreqs;
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    char local_names[1][255];
    char client_name[254];
    transport_log_fn log_cb;
    void *log_ctx;
    int32_t log_level;
    char cert_dir[256];
    uint32_t flags;

    // This client's own sink: every XCOMM and carrier line of the session goes there.
    transport_log_t log;
    // Bound of one exchange in milliseconds (0: none), and what the allocation callback saw
    // of a response of the wrong size.
    uint64_t reply_timeout_ms;
    bool bad_frame;
    uint32_t bad_frame_size;
    // The connection was dropped after a reply did not come in time: nothing more can be sent.
    bool dropped;
};

// Conversion between the memory form and the 4108 wire bytes.
void ost_mi_xdr_req_hton(const ost_mi_xdr_msg_t *msg, unsigned char *wire);
void ost_mi_xdr_req_ntoh(const unsigned char *wire, ost_mi_xdr_msg_t *msg);

// Opens a client to host:port (port 0: 10002). Answers the client, or null with a negative
// transport code in *error (XCOMM_ERR_CONNREFUSED when the appliance refused the connection).
// With a certificate directory TLS is offered, and demanded when tls_required is set.
OST_MI_EXPORT ost_mi_client *ost_mi_session(const char *host, uint16_t port, void *log_context,
                                            transport_log_fn log, int log_level,
                                            int reconnect_allowed, const char *cert_dir,
                                            int tls_required, int use_poll, int *error);

// Sends request_len bytes of XDR (at most 4096) and copies reply_len bytes of the reply's XDR
// into reply. Answers the reply's status (0 success; the data is copied whatever it is) or a
// negative transport code.
OST_MI_EXPORT int ost_mi_xdr_req(ost_mi_client *client, const void *request, int request_len,
                                 void *reply, int reply_len);

OST_MI_EXPORT void ost_mi_shutdown(ost_mi_client *client);

// The bound of the next exchanges in milliseconds (0: wait without limit). A reply that does
// not come in time ends the connection, so that it cannot be taken for a later request's.
void ost_mi_set_reply_timeout(ost_mi_client *client, uint64_t ms);

// Internals, visible for the carrier's tests.
int ost_mi_client_init(ost_mi_client *client);
int ost_mi_client_shutdown(ost_mi_client *client);
int ost_mi_send_request(ost_mi_client *client, xcomm_msg_t *msg);
int ost_mi_sync_rpc(ost_mi_client *client, xcomm_msg_t *msg);
xcomm_msg_t *ost_mi_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const unsigned char *hdr_bytes);
int ost_mi_msg_release(xcomm_msg_t *msg);
