// TLS on XCOMM connections: the calls the transport makes when a connection runs under TLS.
// A connection gets a session only after its negotiation agreed TLS.
#pragma once

#include "transport/xcomm.h"

// Creates the endpoint's TLS context; 0 or XCOMM_ERR_AUTH.
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp);
// Client handshake on a negotiated connection and check of the peer; 0 or an XCOMM code.
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd);
// One step of the server handshake: 0 when complete, XCOMM_ERR_NOMSG when it needs more data,
// or XCOMM_ERR_AUTH.
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Reads into the list; bytes read, 0 when the peer closed, or XCOMM_ERR_RCV with *error set
// (EAGAIN: try later). Flag bit 0 asks to poll the socket first on a client endpoint.
int xcomm_ssl_recvmsg(xcomm_fd_t *fd, xcomm_endp_t *endp, const xcomm_msghdr_t *list, int flags,
                      int *error);
// Writes the list, one record per buffer; bytes written or XCOMM_ERR_SEND with *error set.
int xcomm_ssl_sendmsg(xcomm_fd_t *fd, const xcomm_msghdr_t *list, int *error);
// Decrypted bytes the session holds that the socket no longer shows as readable.
int xcomm_ssl_pending(const xcomm_fd_t *fd);
// Ends the connection's session (with the shutdown exchange unless skip_shutdown); 0.
int xcomm_ssl_close(xcomm_fd_t *fd, int skip_shutdown);
