// The VNP4 server's configuration messages.
#include "engine/vnp/vd_vnp4_server.h"

#include "engine/vnp/vd_vnp4_common.h"

#include <initializer_list>

// Handles both directions of the server's configuration exchange: it sends the pool's three counts
// and reads the client's flags and version. Each direction stops at its first failure and returns
// that error stack to the caller.
zr_errstack_t *vd_vnp4_write_server_configuration(transact_t *t, uint16_t channel,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t header_version) {
    // The body length is announced before the body: three 32-bit values of 4 bytes each make 12,
    // so a fourth value needs a new length here.
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, VNP4_SERVER_CONFIGURATION, 12);
    for (uint32_t value : {pending_menus, menu_count, header_version})
        if (e == nullptr)
            e = transact_write_u32(t, channel, value);
    return e != nullptr ? e : transact_flush_nothrow(t, channel);
}

zr_errstack_t *vd_vnp4_read_client_configuration(transact_t *t, uint16_t channel, uint32_t *flags,
                                                 uint16_t *version) {
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    if (code != VNP4_CLIENT_CONFIGURATION)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length);
    uint32_t f = 0;
    uint16_t v = VNP4_PROTOCOL_V2;
    zr_errstack_t *e = vd_vnp4_body_u32(&body, &f);
    if (e == nullptr && body.left > 0)
        e = vd_vnp4_body_u16(&body, &v);
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    // The outputs are written only once the whole body has been accepted, so after a failure the
    // caller's flags and version keep the values they had.
    if (e != nullptr)
        return e;
    *flags = f;
    *version = v;
    return nullptr;
}
