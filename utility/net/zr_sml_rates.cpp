// SML rate arithmetic.
#include "utility/net/zr_sml_rates.h"

#include <algorithm>

// Turns configured link limits into per-strand figures: a record's limits, the share of each
// strand, the tighter of two limits, and the write size that follows from it.
sml_link_limits_t sml_link_limits(const zr_sml_config_t *record) {
    if (record == nullptr)
        return {0, 0};
    return {record->receive_limit != 0 ? record->receive_limit : SML_LINK_UNLIMITED,
            record->transmit_limit != 0 ? record->transmit_limit : SML_LINK_UNLIMITED};
}

sml_link_limits_t sml_link_share(sml_link_limits_t link, uint32_t strands) {
    uint64_t n = std::max<uint32_t>(strands, 1);
    return {link.receive / n, link.transmit / n};
}

uint64_t sml_effective_txlimit(uint64_t configured, uint64_t peer) {
    if (configured == 0)
        return peer;
    if (peer == 0)
        return configured;
    return std::min(configured, peer);
}

uint32_t sml_max_chunk(uint64_t txlimit) {
    if (txlimit == 0)
        return SML_CHUNK_MAX;
    // 3 t overflows only for limits far beyond any link; saturate rather than wrap.
    uint64_t tripled = txlimit > UINT64_MAX / 3 ? UINT64_MAX : 3 * txlimit;
    // For t = 100,000: 300,000 >> 8 is 1171, times 8 is 9368. The loop doubles while chunk is at
    // most 4684, so it stops at 8192.
    uint64_t e = (tripled >> 8) * 8;
    uint64_t chunk = 1;
    while (chunk <= e / 2 && chunk < SML_CHUNK_MAX)
        chunk <<= 1;
    return uint32_t(std::clamp<uint64_t>(chunk, SML_CHUNK_MIN, SML_CHUNK_MAX));
}
