// Compressed blocks: a 32-byte compress header (marker, method, flags, version, lengths and
// CRCs) in front of a body, and the decompressor that follows each block's header. This build
// holds the reading side for the stored, GZip, FastGZip and BZip2 methods; the compressors and
// the engine's own methods come with the data filters' compression package.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

inline constexpr uint32_t COMPRESS_HEAD = 0x9F4377C0;
inline constexpr uint32_t COMPRESS_TAIL = 0xA48DE218;
inline constexpr uint32_t COMPRESS_HEAD_DEAD = 0x60BC883F;
inline constexpr uint32_t COMPRESS_TAIL_DEAD = 0x5B721DE7;
inline constexpr uint32_t COMPRESS_HEADER_SIZE = 32;
inline constexpr uint8_t COMPRESS_HEADER_MARKER = 0xFE;

enum compress_algorithm_t : uint32_t {
    COMPRESS_NONE = 0,
    COMPRESS_RLC = 1,
    COMPRESS_GZIP = 2,
    COMPRESS_BZIP2 = 3,
    COMPRESS_FAST_GZIP = 4,
    COMPRESS_NULL = 6,
    COMPRESS_LZ_JB = 7,
    COMPRESS_VIRIDIZ = 9,
    COMPRESS_PLAYBACK_LZ_JB = 10,
    COMPRESS_UNKNOWN = 11,
};

struct compress_t {
    uint32_t head_guard;
    uint32_t mode;   // 1 compress, 0 decompress
    uint32_t method; // COMPRESS_UNKNOWN for a decompressor: each block names its own
    uint32_t tail_guard;
};

compress_t *compress_create_decompressor();
void compress_destroy(compress_t *compressor);
void compress_check(const compress_t *compressor);
uint32_t compress_is_compressor(const compress_t *compressor);
// Decompresses one block into the destination (the header version is taken from the block).
// Codes: 1 damaged data, 2 decompression failed although the body CRC was good, 3 destination
// too small, 4 not a recognised block, 5 unknown method.
zr_errstack_t *compress_run(compress_t *compressor, uint32_t header_version, const void *source,
                            uint32_t source_length, void *destination, uint32_t destination_size,
                            uint32_t *out_length, uint32_t flags, zr_log_t *log);
// True when the buffer is longer than a header, starts with the marker and names version 2 or 3.
bool compress_header_is_block(const void *block, uint32_t length);
// The uncompressed length and the whole block's length (32 + compressed) of a recognised block.
zr_errstack_t *compress_header_get_block_lengths(const void *block, uint32_t length,
                                                 uint32_t *uncompressed_length,
                                                 uint32_t *block_length);
// The header with its CRC, the block's length, the expected uncompressed length and the body CRC,
// without expanding the body.
zr_errstack_t *compress_verify_block(const void *block, uint32_t length,
                                     uint32_t expected_uncompressed_length);

// STAND-IN, until the data filters' compression package replaces it in place: a compressor of
// GZip blocks (zlib) in header version 2, for the parcels of the networking layer; data that
// does not shrink is written in the stored form. compress_run dispatches to it.
compress_t *compress_create(uint32_t method, uint32_t header_version);
zr_errstack_t *compress_compress_block(compress_t *compressor, uint32_t header_version,
                                       const void *source, uint32_t source_length,
                                       void *destination, uint32_t destination_size,
                                       uint32_t *out_length);
