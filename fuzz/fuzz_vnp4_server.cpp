// The VNP4 server on outside input: a client's bytes on the configuration, tag, menu and
// blocklet channels (6, 3, 4 and 5; a run of pieces, each a channel byte taken modulo 4, a
// length byte and that many bytes), every channel then ended and the exchange too, and the
// "VNP4Server" handler run against them on an in-memory pool that holds a few blocklets. It
// must end in a result or a logged failure, never an assertion, a crash, a hang or memory sized
// by a client's claim.
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "fuzz/pool_fuzz.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size > (1 << 15))
        return 0;
    static const uint16_t channels[] = {6, 3, 4, 5};
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    zr_errstack_t *e = vnp3_fuzz::play_pieces_on(pair.client(), data, size, channels, 4, true);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return 0;
    }
    korvane_test::memory_pool pool;
    vd_settings_set(pool.settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 4096);
    pool_fuzz::hold_eight_blocklets(pool);
    vd_vnp4_server_run_with(pool.table(), pool.session(), pair.server(), nullptr);
    return 0;
}
