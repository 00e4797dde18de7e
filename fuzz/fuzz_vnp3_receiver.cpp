// The VNP3 receiver on outside input: a sender's bytes on the menu, round and error channels of
// a fresh transaction pair (a run of pieces, each a channel byte taken modulo 3, a length byte
// and that many bytes), all three channels then ended, and the receiver run against them into
// an in-memory pool that already holds a few blocklets. It must end in a result or an error,
// never an assertion, a crash, a leak or memory sized by a sender's claim.
#include "engine/vnp/vd_vnp3_receiver.h"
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
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    zr_errstack_t *e = vnp3_fuzz::play_pieces(pair.server(), data, size);
    if (e == nullptr) {
        korvane_test::memory_pool pool;
        pool_fuzz::hold_eight_blocklets(pool);
        korvane_test::memory_store *store = pool.open_store();
        uint8_t tag[32];
        uint32_t cancelled = 0;
        e = vd_vnp3_block_receive_with(pool.table(), pair.client(), nullptr, 3, 4, 6, 0,
                                       pool.session(), pool.store_handle(store), nullptr, tag,
                                       &cancelled);
        pool.close_store(store);
    }
    if (e != nullptr)
        zr_errstack_destroy(e);
    return 0;
}
