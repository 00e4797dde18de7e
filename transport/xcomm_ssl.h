// TLS on XCOMM connections: the certificate directory of an endpoint, its TLS context, the
// client and server handshakes with the check of the peer, and the reads and writes of a
// connection that runs under TLS. A connection gets a session only after its negotiation agreed
// TLS; from then on every byte of it goes through the session.
#pragma once

#include "transport/xcomm.h"

// The files of a certificate directory.
inline constexpr const char *XCOMM_SSL_CA_NAME = "cacert.pem";
inline constexpr const char *XCOMM_SSL_CERT_NAME = "cert.pem";
inline constexpr const char *XCOMM_SSL_KEY_NAME = "key.pem";
inline constexpr const char *XCOMM_SSL_CRL_NAME = "crl.pem";

// Takes the CA, certificate and key files of dir (and its revocation list when "crl.pem" is
// there) and enables TLS on the endpoint, verification mode 1; 0 or XCOMM_ERR_NOMEM. The caller
// adds XCOMM_SSL_REQUIRED when TLS is demanded. Call after xcomm_endp_init.
int xcomm_ssl_set_cert_dir(xcomm_endp_t *endp, const char *dir);
// The host a client connects to: the server's certificate must name it (a DNS name or an IPv4
// address) unless the name check is off. 0 or XCOMM_ERR_NOMEM.
int xcomm_ssl_set_peer_name(xcomm_endp_t *endp, const char *host);
// The process-wide switch of the name check (on unless an administrator turns it off).
void xcomm_ssl_set_name_check(int on);
int xcomm_ssl_name_check();
// Frees the endpoint's TLS context (the endpoint's teardown runs it).
void xcomm_ssl_release(xcomm_endp_t *endp);

// Creates the endpoint's TLS context; 0 or XCOMM_ERR_AUTH.
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp);
// Client handshake on a negotiated connection and check of the peer; 0 or an XCOMM code. The
// socket may be non-blocking: the handshake waits for it, at most the endpoint's negotiate time.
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
// The protocol the connection's session runs ("TLSv1.2", "TLSv1.3"), or "none".
const char *xcomm_ssl_protocol(const xcomm_fd_t *fd);
