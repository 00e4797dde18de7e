// Registration of the networking layer's services with the utility library core.
#include "utility/net/zr_net_start.h"

#include "utility/core/zr_net_hooks.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/net/zr_net_addr.h"
#include "utility/net/zr_secure_socket.h"

#include <sys/socket.h>

namespace {

// Adapts the address and secure socket functions to the hook tables of the library core. The core
// handles addresses as void pointers, and the adapters cast them back to zr_net_addr_t.
int system_family(uint32_t family) {
    switch (family) {
    case ZR_NET_FAMILY_IPV4:
        return AF_INET;
    case ZR_NET_FAMILY_IPV6:
        return AF_INET6;
    }
    return AF_UNSPEC;
}

zr_errstack_t *resolve(const char *host, uint32_t family, uint32_t canonical, void **address) {
    // A typed local is needed because a void ** cannot stand in for a zr_net_addr_t **; it starts
    // as null.
    zr_net_addr_t *a = nullptr;
    zr_errstack_t *e = zr_net_addr_resolve(host, system_family(family), canonical != 0, &a);
    *address = a;
    return e;
}

zr_errstack_t *match(const void *address, const char *filter, uint32_t *matched) {
    return zr_net_addr_match(static_cast<const zr_net_addr_t *>(address), filter, matched);
}

void destroy(void *address) {
    zr_net_addr_destroy(static_cast<zr_net_addr_t *>(address));
}

} // namespace

void zr_net_register_hooks() {
    // Static storage keeps both tables valid after this function returns, since they are handed
    // over by address.
    static const zr_secure_socket_hooks_t secure = {
        zr_secure_socket_initialise, zr_secure_socket_finalise, zr_secure_socket_thread_cleanup};
    static const zr_net_address_hooks_t net = {resolve, match, destroy};
    zr_hooks_set_secure_socket(&secure);
    zr_hooks_set_net_address(&net);
}
