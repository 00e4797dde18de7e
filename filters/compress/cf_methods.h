// The library-backed and simple compression methods: RLC (1), GZip (2), BZip2 (3), FastGZip (4)
// and Null (6). Each compresses into a capacity (false when it does not fit: the compressor then
// stores the block) and decompresses a body that must give exactly d bytes.
#pragma once

#include <cstdint>

bool cf_rlc_compress(const uint8_t *source, uint32_t n, uint8_t *destination, uint32_t capacity,
                     uint32_t *body_length);
bool cf_rlc_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d);

// A copy, never smaller than its input: a Null block is always stored. It has no decompressor.
bool cf_null_compress(const uint8_t *source, uint32_t n, uint8_t *destination, uint32_t capacity,
                      uint32_t *body_length);

// A zlib stream (RFC 1950) at the level: -1 for GZip, 1 for FastGZip.
bool cf_gzip_compress(int32_t level, const uint8_t *source, uint32_t n, uint8_t *destination,
                      uint32_t capacity, uint32_t *body_length);
bool cf_gzip_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d);

// block_size 1 to 9 (9 for the method).
bool cf_bzip2_compress(int32_t block_size, const uint8_t *source, uint32_t n, uint8_t *destination,
                       uint32_t capacity, uint32_t *body_length);
bool cf_bzip2_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d);
