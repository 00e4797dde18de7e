// The XCOMM-MI carrier of the OST messages (TCP port 10002): one XDR-encoded OST message per
// XCOMM request and its reply per XCOMM response.
//
// Until the carrier is built, every session answers that the appliance refused the connection,
// so that each storage-server handle takes the record stream on port 10001. This file is the
// one seam the carrier replaces.
#pragma once

#include "transport/transport_log.h"

#include <cstdint>

struct ost_mi_client;

// The size of the XDR area of every XCOMM-MI message.
constexpr int OST_MI_XDR_SIZE = 4096;

// Opens a client to host:port. Answers the client, or null with a negative transport code in
// *error (XCOMM_ERR_CONNREFUSED when the appliance refused the connection).
ost_mi_client *ost_mi_session(const char *host, uint16_t port, void *log_context,
                              transport_log_fn log, int log_level, int reconnect_allowed,
                              const char *cert_dir, int tls_required, int use_poll, int *error);

// Sends request_len bytes of XDR and copies reply_len bytes of the reply's XDR into reply.
// Answers the reply's status (0 success) or a negative transport code.
int ost_mi_xdr_req(ost_mi_client *client, const void *request, int request_len, void *reply,
                   int reply_len);

void ost_mi_shutdown(ost_mi_client *client);
