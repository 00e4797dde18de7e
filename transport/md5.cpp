// Whole-buffer digest and the hexadecimal text of a digest.
#include "transport/md5.h"

#include <atomic>

void md5_digest(const void *data, size_t length, uint8_t digest[16]) {
    md5_ctx_t ctx;
    md5_init(&ctx);
    // Empty input skips the update, so data may be null then; the result is the digest of no
    // bytes.
    if (length != 0)
        md5_update(&ctx, data, length);
    md5_final(&ctx, digest);
}

namespace {

void md5_one_by_one(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16],
                    uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        md5_digest(data[i], length, digests[i]);
}

// Starts with the serial routine and never holds null, because md5_set_many puts that routine back
// for null. md5_many can therefore call it unchecked.
std::atomic<md5_many_fn> many_fn{md5_one_by_one};

} // namespace

void md5_many(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16], uint32_t count) {
    many_fn.load(std::memory_order_relaxed)(data, length, digests, count);
}

void md5_set_many(md5_many_fn fn) {
    many_fn = fn != nullptr ? fn : md5_one_by_one;
}

int md5_to_hex(char *text, const uint8_t digest[16]) {
    if (text == nullptr || digest == nullptr)
        return -1;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The high four bits come first, so the byte 0xa3 is written as a3.
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    text[32] = '\0';
    return 0;
}
