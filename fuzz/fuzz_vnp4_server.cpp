// The VNP4 server on outside input: a client's bytes on the configuration, tag, menu and
// blocklet channels (6, 3, 4 and 5; a run of pieces, each a channel byte taken modulo 4, a
// length byte and that many bytes), every channel then ended and the exchange too, and the
// "VNP4Server" handler run against them on an in-memory pool that holds a few blocklets. It
// must end in a result or a logged failure, never an assertion, a crash, a hang or memory sized
// by a client's claim.
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"

#include <cstdint>
#include <vector>

namespace {

// Blocklets of 64 bytes filled with 0, 1, ... 7, so that menus naming them are matched.
void fill(korvane_test::memory_pool &pool) {
    std::vector<korvane_test::memory_blocklet> held;
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    for (uint8_t i = 0; i < 8; i++) {
        korvane_test::memory_blocklet m;
        m.bytes.assign(64, i);
        uint8_t digest[32];
        sgf_hash_buffer(h, m.bytes.data(), 64, digest);
        vd_parsed_blocklet_initialise_valid(&m.record, nullptr, 64, 0, 64, 64, 0, 0, 0, digest,
                                            sgf_width(h));
        held.push_back(m);
    }
    sgf_destroy(h);
    pool.put_blob("held", held);
}

} // namespace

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
    fill(pool);
    vd_vnp4_server_run_with(pool.table(), pool.session(), pair.server(), nullptr);
    return 0;
}
