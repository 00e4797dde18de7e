// TLS on XCOMM connections. This build carries no TLS layer yet: an endpoint cannot be given
// certificates, so no negotiation agrees TLS and no connection ever holds a session; these
// entry points only report that TLS is unavailable.
#include "transport/xcomm_ssl.h"

#include "transport/xcomm_int.h"

#include <cerrno>

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
    XLOG_ERR(endp, "%s: TLS is not available\n", __func__);
    return XCOMM_ERR_AUTH;
}

int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    return xcomm_ssl_initialize_ctx(endp);
}

int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    return xcomm_ssl_initialize_ctx(endp);
}

int xcomm_ssl_recvmsg(xcomm_fd_t *fd, xcomm_endp_t *endp, const xcomm_msghdr_t *list, int flags,
                      int *error) {
    *error = EINVAL;
    return XCOMM_ERR_RCV;
}

int xcomm_ssl_sendmsg(xcomm_fd_t *fd, const xcomm_msghdr_t *list, int *error) {
    *error = EINVAL;
    return XCOMM_ERR_SEND;
}

int xcomm_ssl_pending(const xcomm_fd_t *fd) {
    return 0;
}

int xcomm_ssl_close(xcomm_fd_t *fd, int skip_shutdown) {
    fd->ssl = nullptr;
    return 0;
}
