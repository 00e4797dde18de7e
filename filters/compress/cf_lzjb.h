// LZJB: a small Lempel-Ziv coder (a 1024-entry hash of 3-byte prefixes, 10-bit offsets, match
// lengths of 3 to 66) whose output is eight items per control byte. Method 7.
#pragma once

#include <cstdint>

// Answers the bytes written, or n when it gave up because the output was nearly full.
uint32_t lzjb_compress(const uint8_t *source, uint8_t *destination, uint32_t n, uint32_t capacity);
// Answers the bytes produced (at most d). A source at least d long is copied unchanged. *consumed,
// when given, is the number of source bytes the decoding used.
uint32_t lzjb_decompress(const uint8_t *source, uint8_t *destination, uint32_t source_length,
                         uint32_t d, uint32_t *consumed = nullptr);

// The method's two calls. Decompression succeeds only when the body decodes to exactly d bytes
// and is used up by them.
bool cf_lzjb_compress(const uint8_t *source, uint32_t n, uint8_t *destination, uint32_t capacity,
                      uint32_t *body_length);
bool cf_lzjb_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d);
