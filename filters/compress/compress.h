// Compressors and decompressors of blocks with the 32-byte compress header in front.
// STAND-IN: the least the networking layer's parcels need (GZip on zlib, and the stored form),
// until the data filters' own compressors replace this file and its .cpp in place.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

inline constexpr uint32_t COMPRESS_HEADER_SIZE = 32;
inline constexpr uint32_t COMPRESS_NONE = 0;
inline constexpr uint32_t COMPRESS_GZIP = 2;

struct compress_t {
    uint32_t head_guard;
    uint32_t method;  // 0 for a decompressor (the method comes from each block)
    uint32_t version; // header version a compressor writes
    int compressor;   // 1 compress, 0 decompress
    uint32_t tail_guard;
};

compress_t *compress_create(uint32_t method, uint32_t header_version);
compress_t *compress_create_decompressor();
void compress_destroy(compress_t *compressor);
int compress_is_compressor(const compress_t *compressor);

// Compressing with capacity = n + 32 never fails: data that does not shrink is stored.
zr_errstack_t *compress_run(compress_t *compressor, uint32_t header_version, const void *input,
                            uint32_t n, void *output, uint32_t capacity, uint32_t *output_length,
                            uint32_t reserved, zr_log_t *log);
// Both outputs 0 first; the uncompressed length and 32 + the compressed length.
zr_errstack_t *compress_header_get_block_lengths(const void *block, uint32_t length,
                                                 uint32_t *uncompressed_length,
                                                 uint32_t *block_length);
