// Shared by the VNP3 fuzzers: an input cut into pieces for the menu, round and error channels
// (3, 4 and 6), each a channel byte taken modulo 3, a length byte and that many bytes, played by
// a peer that then ends all three channels.
#pragma once

#include "tests/support/transact_pair/transact_pair.h"

#include <cstddef>
#include <cstdint>

namespace vnp3_fuzz {

inline constexpr uint16_t channels[] = {3, 4, 6};

// The pieces over any channels (the channel byte taken modulo their count), all then ended; with
// end_exchange the peer's end of the exchange follows.
inline zr_errstack_t *play_pieces_on(transact_t *peer, const uint8_t *data, size_t size,
                                     const uint16_t *on, size_t count, bool end_exchange) {
    korvane_test::peer_script s;
    for (size_t i = 0; i + 1 < size;) {
        uint16_t ch = on[data[i] % count];
        size_t n = data[i + 1];
        i += 2;
        if (n > size - i)
            n = size - i;
        if (n > 0)
            s.bytes(ch, data + i, uint32_t(n));
        i += n;
    }
    for (size_t c = 0; c < count; c++)
        s.end(on[c]);
    if (end_exchange)
        s.eot();
    return s.play(peer);
}

// Over the menu, round and error channels.
inline zr_errstack_t *play_pieces(transact_t *peer, const uint8_t *data, size_t size) {
    return play_pieces_on(peer, data, size, channels, 3, false);
}

} // namespace vnp3_fuzz
