// The VNP4 client's configuration messages.
#include "engine/vnp/vd_vnp4_client.h"

#include "engine/vnp/vd_vnp4_common.h"

// Writes the client's flags and version as one command and decodes the server's settings from
// another, stopping at the first error and returning it. The announced length of 6 is 4 bytes of
// flags plus 2 of version and must change with the fields.
zr_errstack_t *vd_vnp4_write_client_configuration(transact_t *t, uint16_t channel, uint32_t flags,
                                                  uint16_t version) {
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, VNP4_CLIENT_CONFIGURATION, 6);
    if (e == nullptr)
        e = transact_write_u32(t, channel, flags);
    if (e == nullptr)
        e = transact_write_u16(t, channel, version);
    return e != nullptr ? e : transact_flush_nothrow(t, channel);
}

// Decodes into locals and sets the results only once the body has ended correctly, so a failure
// leaves the caller's values alone.
zr_errstack_t *vd_vnp4_read_server_configuration(transact_t *t, uint16_t channel,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version) {
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    if (code != VNP4_SERVER_CONFIGURATION)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length, VNP4_TEXT_INCORRECT_BYTES_SHORT);
    uint32_t pending = 0, count = 0, version = *header_version;
    zr_errstack_t *e = vd_vnp4_body_u32(&body, &pending);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &count);
    if (e == nullptr && body.left > 0) {
        // An 8-byte body has nothing left here and a 12-byte one has the version; 1 to 3 bytes
        // cannot hold it.
        if (body.left < 4)
            return vd_vnp4_protocol_error(VNP4_TEXT_SERVER_CONFIGURATION_CORRUPT);
        e = vd_vnp4_body_u32(&body, &version);
    }
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    if (e != nullptr)
        return e;
    *pending_menus = pending;
    *menu_count = count;
    *header_version = version;
    return nullptr;
}
