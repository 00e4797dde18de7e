// The one MD5 transform of the whole system (RFC 1321), free of any dependency so that the
// transport and the utility library can both link it; each layer's MD5 calls wrap these.
#pragma once

#include <cstddef>
#include <cstdint>

// Layout as RFC 1321 keeps it: bit count (low word first), chaining words, pending input.
struct korvane_md5_ctx {
    uint32_t count[2];
    uint32_t state[4];
    uint8_t buffer[64];
};

void korvane_md5_init(korvane_md5_ctx *ctx);
void korvane_md5_update(korvane_md5_ctx *ctx, const void *data, size_t length);
void korvane_md5_final(korvane_md5_ctx *ctx, uint8_t digest[16]);

// The compression function over nblocks consecutive 64-byte blocks; any alignment.
void korvane_md5_blocks(uint32_t state[4], const void *blocks, size_t nblocks);
