// Shared by the members that compress 64-byte blocks (sha0, sha1, md4, tiger): how bytes that
// arrive in pieces reach the compression.
#pragma once

#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Fills the pending block first, then hands whole blocks to compress(p, n) straight from the
// caller's memory, and keeps the 0 to 63 bytes left. A zero length (any data pointer) changes
// nothing.
template <typename Compress>
void sgf_feed_blocks(uint8_t (&block)[64], uint8_t &pending, const void *data, uint32_t length,
                     Compress &&compress) {
    if (length == 0)
        return;
    const auto *in = static_cast<const uint8_t *>(data);
    if (pending != 0) {
        const uint32_t take = std::min<uint32_t>(64 - pending, length);
        memcpy(block + pending, in, take);
        pending = static_cast<uint8_t>(pending + take);
        in += take;
        length -= take;
        if (pending < 64)
            return;
        compress(block, 1);
        pending = 0;
    }
    if (pending != 0)
        ZR_ASSERT_FAIL("Buffer is non-empty.");
    if (length >= 64) {
        compress(in, length / 64);
        in += length & ~63u;
        length &= 63;
    }
    if (length != 0)
        memcpy(block, in, length);
    pending = static_cast<uint8_t>(length);
}
