// The transport's MD5 (RFC 1321) and its text form: page digests of the data mover, the image
// read check and the answer to the appliance's authentication challenge.
#pragma once

#include "utility/core/md5/md5.h"

#include <cstddef>
#include <cstdint>

using md5_ctx_t = korvane_md5_ctx;

inline void md5_init(md5_ctx_t *ctx) {
    korvane_md5_init(ctx);
}
inline void md5_update(md5_ctx_t *ctx, const void *data, size_t length) {
    korvane_md5_update(ctx, data, length);
}
inline void md5_final(md5_ctx_t *ctx, uint8_t digest[16]) {
    korvane_md5_final(ctx, digest);
}
inline void md5_transform(uint32_t state[4], const uint8_t block[64]) {
    korvane_md5_blocks(state, block, 1);
}

void md5_digest(const void *data, size_t length, uint8_t digest[16]);

// The MD5 of count buffers of one length each: one after the other, or side by side in vector
// lanes once a higher layer has registered a routine that does so (md5_set_many; null goes
// back to the one after the other).
using md5_many_fn = void (*)(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16],
                             uint32_t count);
void md5_many(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16], uint32_t count);
void md5_set_many(md5_many_fn fn);

// 32 lower-case hexadecimal digits and a NUL into text (at least 33 bytes); 0, or -1 when
// either pointer is null.
int md5_to_hex(char *text, const uint8_t digest[16]);
