// The Dump server on a client's outside input: the first byte narrows the server's channels
// (8 to 16) and and chooses whether a cancel poll runs first; then a run of pieces, each a channel
// byte (channels 1 to 10), a length byte and that many bytes; every channel is then ended, and
// the exchange too, and the server half answers against a local session. It must end in a
// status or a dropped connection, never an assertion, a crash or a leak.
#include "engine/session/vd_trans_dump.h"
#include "engine/settings/vd_param.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "utility/core/zr_thread.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 1 || size > (1 << 14))
        return 0;
    static korvane_test::memory_streams *streams = [] {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        vd_quiet_level = 0;
        return new korvane_test::memory_streams();
    }();
    static const uint16_t channels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    transact_set_channel_count(pair.server(), 8 + (data[0] >> 1) % 9);
    static zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
    zr_errstack_t *e = korvane_test::peer_script().bytes(0, "Dump").end(0).play(pair.client());
    if (e == nullptr)
        e = vnp3_fuzz::play_pieces_on(pair.client(), data + 1, size - 1, channels, 10, true);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return 0;
    }
    try {
        zr_except_scope scope;
        if ((data[0] & 1) != 0)
            (void)vd_trans_dump_poll_cancel(pair.server());
        vd_trans_dump_serve(pair.server(), log, streams->session(), nullptr);
    } catch (const zr_raise_t &) {
    }
    return 0;
}
