// The StoreVNP server on outside input: a client's bytes on the request's channels (1, 3, 4, 6
// and 8 to 12; a run of pieces, each a channel byte taken modulo 9, a length byte and that many
// bytes), every channel then ended and the exchange too, and the server's half run against them
// into an in-memory pool. It must end in a status or a dropped connection, never an assertion, a
// crash, a leak or memory sized by a client's claim.
#include "engine/session/vd_trans_store_vnp.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size > (1 << 15))
        return 0;
    static const uint16_t channels[] = {1, 3, 4, 6, 8, 9, 10, 11, 12};
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    zr_errstack_t *e = vnp3_fuzz::play_pieces_on(pair.client(), data, size, channels, 9, true);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return 0;
    }
    korvane_test::memory_pool pool;
    // A BLOB the presence check can find: the tag of sixteen zero bytes.
    pool.put_blob(std::string(16, '\0'), {});
    vd_trans_store_vnp_server_with(pool.table(), pair.server(), nullptr, pool.session(), 0,
                                   VD_VNP_VERSION_3, nullptr);
    return 0;
}
