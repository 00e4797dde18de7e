// Shared by the VNP3 fuzzers: an input cut into pieces for the menu, round and error channels
// (3, 4 and 6), each a channel byte taken modulo 3, a length byte and that many bytes, played by
// a peer that then ends all three channels.
#pragma once

#include "tests/support/transact_pair/transact_pair.h"

#include <cstddef>
#include <cstdint>

namespace vnp3_fuzz {

inline constexpr uint16_t channels[] = {3, 4, 6};

inline zr_errstack_t *play_pieces(transact_t *peer, const uint8_t *data, size_t size) {
    korvane_test::peer_script s;
    for (size_t i = 0; i + 1 < size;) {
        uint16_t ch = channels[data[i] % 3];
        size_t n = data[i + 1];
        i += 2;
        if (n > size - i)
            n = size - i;
        if (n > 0)
            s.bytes(ch, data + i, uint32_t(n));
        i += n;
    }
    for (uint16_t ch : channels)
        s.end(ch);
    return s.play(peer);
}

} // namespace vnp3_fuzz
