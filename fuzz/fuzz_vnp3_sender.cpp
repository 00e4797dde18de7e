// The VNP3 sender on outside input: a receiver's bytes on the menu, round and error channels of
// a fresh transaction pair (see vnp3_fuzz.h), all three channels then ended, and the sender
// storing three blocklets against them (the first byte: first menus on or off). It must end in
// a result or an error, never an assertion, a crash, a leak or memory sized by a peer's claim.
#include "engine/vnp/vd_vnp3_sender.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 1 || size > (1 << 15))
        return 0;
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    zr_errstack_t *e = vnp3_fuzz::play_pieces(pair.server(), data + 1, size - 1);
    if (e == nullptr) {
        vd_settings_t *settings = vd_settings_create();
        vd_settings_set(settings, VD_SETTING_BLOCKLET_PARSER, 0);
        vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 4096);
        vd_vnp3_sender_t *s = nullptr;
        e = vd_vnp3_sender_create(pair.client(), 3, 4, 6, settings, nullptr, 0, 1, 0, 0, nullptr,
                                  nullptr, &s);
        if (e == nullptr) {
            if ((data[0] & 1) != 0)
                vd_vnp3_sender_disable_first_menus(s);
            std::vector<uint8_t> bytes(3 * 4096);
            for (size_t i = 0; i < bytes.size(); i++)
                bytes[i] = uint8_t(i * 13 + (i >> 12));
            e = vd_vnp3_sender_block_send(s, bytes.data(), uint32_t(bytes.size()));
            uint32_t resend = 0;
            if (e == nullptr)
                e = vd_vnp3_sender_finish(s, &resend);
            vd_vnp3_sender_destroy(s);
        }
        vd_settings_destroy(settings);
    }
    if (e != nullptr)
        zr_errstack_destroy(e);
    return 0;
}
