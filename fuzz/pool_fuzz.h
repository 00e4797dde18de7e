// What the VNP fuzz targets put in their in-memory pool before a peer's bytes arrive.
#pragma once

#include "engine/settings/vd_settings.h"
#include "tests/support/vnp_pool/memory_pool.h"

#include <cstdint>
#include <vector>

namespace pool_fuzz {

// Blocklets of 64 bytes filled with 0, 1, ... 7, held by the pool under "held", so that menus
// naming them are answered present and stored by hash.
inline void hold_eight_blocklets(korvane_test::memory_pool &pool) {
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

} // namespace pool_fuzz
