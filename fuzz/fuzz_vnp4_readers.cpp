// The VNP4 readers on outside input. The first byte names the reader (and for the versioned
// messages the protocol version); the rest is what a peer writes on the reader's channel before
// ending it, on one end of a fresh transaction pair. Every read must end in a result or an
// error, never an assertion, a crash, a leak or memory sized by a peer's claim.
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "engine/vnp/vd_vnp4_tag_reply.h"
#include "engine/vnp/vd_vnp4_tag_request.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <cstdint>

namespace {

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

struct reader {
    uint16_t channel;
    void (*read)(transact_t *t, uint16_t channel);
};

const reader readers[] = {
    {VNP4_CHANNEL_TAG,
     [](transact_t *t, uint16_t c) {
         vd_vnp4_tag_request_t r{};
         zr_errstack_t *e = vd_vnp4_tag_request_read(&r, t, c);
         if (e == nullptr)
             vd_vnp4_tag_request_finalise(&r);
         drop(e);
     }},
    {VNP4_CHANNEL_TAG,
     [](transact_t *t, uint16_t c) {
         vd_vnp4_tag_reply_t *r = nullptr;
         drop(vd_vnp4_tag_reply_read(&r, t, c));
         if (r != nullptr)
             vd_vnp4_tag_reply_destroy(r);
     }},
    {VNP4_CHANNEL_MENU,
     [](transact_t *t, uint16_t c) {
         vd_vnp4_menu_reply_t *r = vd_vnp4_menu_reply_create();
         drop(vd_vnp4_menu_reply_read(r, t, c, nullptr));
         vd_vnp4_menu_reply_destroy(r);
     }},
    {VNP4_CHANNEL_MENU,
     [](transact_t *t, uint16_t c) {
         uint32_t code = 0, length = 0;
         zr_errstack_t *e = vd_vnp4_read_command(t, c, &code, &length);
         zr_errstack_t *error = nullptr;
         if (e == nullptr)
             e = vd_vnp4_read_cancel_body(t, c, length, &error);
         drop(error);
         drop(e);
     }},
    {VNP4_CHANNEL_MENU, [](transact_t *t, uint16_t c) { drop(vd_vnp4_read_cancel_reply(t, c)); }},
    {VNP4_CHANNEL_CONFIGURATION,
     [](transact_t *t, uint16_t c) {
         uint32_t pending = 0, menus = 0, version = 2;
         drop(vd_vnp4_read_server_configuration(t, c, &pending, &menus, &version));
     }},
    {VNP4_CHANNEL_CONFIGURATION,
     [](transact_t *t, uint16_t c) {
         uint32_t flags = 0;
         uint16_t version = 0;
         drop(vd_vnp4_read_client_configuration(t, c, &flags, &version));
     }},
    // The head decides between the _V2 and _V3 forms, as the server's receiver does.
    {VNP4_CHANNEL_MENU,
     [](transact_t *t, uint16_t c) {
         uint32_t code = 0, length = 0;
         zr_errstack_t *e = vd_vnp4_read_command(t, c, &code, &length);
         vd_vnp4_menu_request_t *r = vd_vnp4_menu_request_create();
         if (e == nullptr)
             e = vd_vnp4_menu_request_read(r, code, t, c, nullptr, length);
         vd_vnp4_menu_request_destroy(r);
         drop(e);
     }},
    {VNP4_CHANNEL_BLOCKLET,
     [](transact_t *t, uint16_t c) {
         vd_vnp4_blocklet_request_t r{};
         zr_errstack_t *e = vd_vnp4_blocklet_request_read(t, c, nullptr, &r);
         if (e == nullptr)
             vd_vnp4_blocklet_request_finalise(&r);
         drop(e);
     }},
    {VNP4_CHANNEL_BLOCKLET,
     [](transact_t *t, uint16_t c) {
         static uint8_t buffer[4096];
         vd_parsed_blocklet_t b{};
         vd_vnp4_blocklet_reply_t r{};
         r.blocklet = &b;
         zr_errstack_t *e =
             vd_vnp4_blocklet_reply_read(&r, buffer, sizeof buffer, t, c, nullptr, nullptr);
         if (e == nullptr)
             vd_vnp4_blocklet_reply_finalise(&r);
         drop(e);
     }},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 1 || size > (1 << 16))
        return 0;
    const reader &r = readers[data[0] % (sizeof readers / sizeof readers[0])];
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    korvane_test::peer_script s;
    s.bytes(r.channel, data + 1, uint32_t(size - 1)).end(r.channel);
    zr_errstack_t *e = s.play(pair.server());
    if (e == nullptr)
        r.read(pair.client(), r.channel);
    drop(e);
    return 0;
}
