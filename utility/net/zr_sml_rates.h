// The rate arithmetic of SML links: an interface's limits shared among the strands that leave
// through it, a strand's effective transmit limit, and the largest chunk it writes at once.
#pragma once

#include "utility/net/zr_sml_config.h"

#include <cstdint>

// A link whose interface record gives one limit but not the other keeps this for the other.
inline constexpr uint64_t SML_LINK_UNLIMITED = 25ull << 32; // 107,374,182,400 bits per second
inline constexpr uint32_t SML_CHUNK_MAX = 65536;
inline constexpr uint32_t SML_CHUNK_MIN = 128;

struct sml_link_limits_t {
    uint64_t receive; // bits per second; 0 = none
    uint64_t transmit;
};

// The limits of a link on the interface of this record (none: both 0).
sml_link_limits_t sml_link_limits(const zr_sml_config_t *record);
// Each of n strands' share (integer division; n 0 as 1).
sml_link_limits_t sml_link_share(sml_link_limits_t link, uint32_t strands);
// The smaller of the configured and the peer's limit, 0 meaning none.
uint64_t sml_effective_txlimit(uint64_t configured, uint64_t peer);
// The largest power of two not above ((3 t) >> 8) * 8, within [128, 65536]; 65536 without limit.
uint32_t sml_max_chunk(uint64_t txlimit);
