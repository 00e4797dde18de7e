// The VNP4 store client against a server whose every byte comes from the input: its version
// text, its configuration, its blocklet requests and its menu and cancel replies, each channel
// ended after them. The client stores a few blocklets, tags or finishes, and is cancelled or
// destroyed. Every run must end in a result or an error, never an assertion, a crash, a leak or
// a wait for bytes that cannot come.
//
// Input: a flags byte (bit 0 tag, bit 1 finish, bit 2 stream filters, bits 3-4 BLOBTag, bit 5
// LZJB), a byte of data length in 64-byte units, then four pieces, each a 16-bit little-endian
// length and its bytes, for channels 0, 6, 5 and 4.
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "filters/compress/compress.h"
#include "filters/stream/vd_filter_package.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 2 || size > (1 << 15))
        return 0;
    static const bool started = [] {
        zr_assert_set_handler([](const char *) -> int { abort(); });
        vd_master_filter_set_settings_reader(vd_settings_get);
        vd_filter_package_initialise();
        return true;
    }();
    (void)started;
    const uint8_t flags = input[0];
    const uint32_t data_length = uint32_t(input[1]) * 64;
    static const uint16_t channels[] = {VNP4_CHANNEL_NAME, VNP4_CHANNEL_CONFIGURATION,
                                        VNP4_CHANNEL_BLOCKLET, VNP4_CHANNEL_MENU};
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    korvane_test::peer_script s;
    size_t at = 2;
    for (uint16_t channel : channels) {
        uint32_t n = 0;
        if (at + 2 <= size) {
            n = uint32_t(input[at]) | uint32_t(input[at + 1]) << 8;
            at += 2;
        }
        if (n > size - at)
            n = uint32_t(size - at);
        if (n > 0)
            s.bytes(channel, input + at, n);
        at += n;
        s.end(channel);
    }
    s.eot();
    zr_errstack_t *e = s.play(pair.server());
    if (e != nullptr) {
        drop(e);
        return 0;
    }

    vd_client_t *engine = vd_client_create();
    engine->connected = 1;
    engine->transaction = pair.client();
    vd_settings_t *settings = engine->settings;
    vd_settings_set(settings, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 64);
    vd_settings_set(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(settings, VD_SETTING_BLOB_TAG, (flags >> 3) & 3);
    vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION,
                    (flags & 0x20) != 0 ? COMPRESS_LZ_JB : 0);
    vd_vnp4_client_t *client = nullptr;
    e = vd_vnp4_client_create(engine, (flags & 4) != 0 ? 3 : 1, false, false, false, 0, nullptr,
                              nullptr, 1 << 16, &client);
    if (e == nullptr) {
        std::vector<uint8_t> data(data_length);
        for (uint32_t i = 0; i < data_length; ++i)
            data[i] = uint8_t(i * 131 + (i >> 6));
        const bool tag = (flags & 1) != 0;
        const bool finish = (flags & 2) != 0 && !tag;
        if (data_length > 0 || tag || finish)
            e = vd_vnp4_client_store(client, data.data(), data_length, tag, finish);
        if (e == nullptr && vd_vnp4_client_is_active(client))
            e = vd_vnp4_client_cancel(client);
        if (e == nullptr && client->state == VNP4_CLIENT_TAGGED) {
            uint8_t t[VD_BLOB_TAG_MAX_WIDTH];
            vd_vnp4_client_get_tag(client, t);
            e = vd_vnp4_client_finish(client);
        }
        drop(e);
        if (vd_vnp4_client_is_active(client))
            drop(vd_vnp4_client_cancel(client));
        vd_vnp4_client_destroy(client);
    } else {
        drop(e);
    }
    engine->connected = 0;
    engine->transaction = nullptr;
    vd_client_destroy(engine);
    return 0;
}
