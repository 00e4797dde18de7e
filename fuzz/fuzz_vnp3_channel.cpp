// The VNP3 channel's readers on outside input. The first byte names the reader; the rest is a
// run of pieces, each a channel byte (menu, round or error, by its value modulo 3), a length
// byte and that many bytes, which a peer writes on a fresh transaction pair before ending all
// three channels. Every read must end in a result or an error, never an assertion, a crash, a
// leak or memory sized by a peer's claim.
#include "engine/vnp/vd_vnp3.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <cstdint>

namespace {

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

void read_round(vd_vnp3_channel_t *c) {
    uint32_t code = 0;
    uint64_t value = 0;
    for (int i = 0; i < 4; i++) {
        zr_errstack_t *e = vd_vnp3_channel_receive_round(c, &code, &value);
        if (e != nullptr) {
            drop(e);
            return;
        }
    }
}

void read_menu(vd_vnp3_channel_t *c) {
    uint32_t code = 0, value = 0;
    for (int i = 0; i < 4; i++) {
        zr_errstack_t *e = vd_vnp3_channel_receive_menu(c, &code, &value);
        if (e != nullptr) {
            drop(e);
            return;
        }
    }
}

void drain_menu(vd_vnp3_channel_t *c) {
    bool have = false;
    uint32_t code = 0, value = 0;
    bool ready = false;
    drop(transact_poll_timeout(c->transaction, 50, &ready));
    drop(vd_vnp3_channel_drain_menu(c, c->menu_channel, &have, &code, &value));
}

void read_error(vd_vnp3_channel_t *c) {
    drop(vd_vnp3_channel_receive_error(c));
}

void (*const readers[])(vd_vnp3_channel_t *) = {read_round, read_menu, drain_menu, read_error};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 1 || size > (1 << 15))
        return 0;
    auto read = readers[data[0] % (sizeof readers / sizeof readers[0])];
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    zr_errstack_t *e = vnp3_fuzz::play_pieces(pair.server(), data + 1, size - 1);
    if (e == nullptr) {
        vd_vnp3_channel_t *c = nullptr;
        drop(vd_vnp3_channel_create(pair.client(), 3, 4, 6, &c));
        read(c);
        vd_vnp3_channel_destroy(c);
    }
    drop(e);
    return 0;
}
