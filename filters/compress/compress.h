// Compressors and decompressors. A compressor turns a buffer into one self-describing block (the
// 32-byte compress header, then the body), storing the bytes unchanged when its method does not
// make them smaller; a decompressor reads any such block, whatever method made it.
#pragma once

#include "filters/compress/compress_header.h"
#include "filters/compress/zr_compress_set.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

struct zr_log_t;
struct sgf_t;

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
    COMPRESS_UNKNOWN = 11, // an unknown name; a decompressor's method (each block names its own)
};

inline constexpr uint32_t COMPRESS_MAG1 = 0x9F4377C0;
inline constexpr uint32_t COMPRESS_MAG2 = 0xA48DE218;
inline constexpr uint32_t COMPRESS_DEAD1 = 0x60BC883F;
inline constexpr uint32_t COMPRESS_DEAD2 = 0x5B721DE7;
inline constexpr uint32_t COMPRESS_CORES = 11;

// Per-method state of a compressor or decompressor.
struct compress_core_t {
    uint32_t method;
    uint32_t variant;  // 0 in this system; written to header byte 2
    uint32_t compress; // 1 made for compression, 0 for decompression
    int32_t level;     // the library level of GZip, FastGZip and BZip2
};

struct compress_t {
    uint32_t mag1;
    uint32_t mode; // 1 compress, 0 decompress
    sgf_t *crc;    // crc32c, or crc32 for a version-2 compressor
    uint32_t method;
    compress_core_t *cores[COMPRESS_CORES];
    uint32_t mag2;
};

// Registry. Names compare ignoring case; an unknown name answers COMPRESS_UNKNOWN.
uint32_t compress_algorithm_from_name(const char *name);
// NULL for 5, 8 and ids above 10.
const char *compress_algorithm_name(uint32_t id);
const char *compress_algorithm_version(uint32_t id);
// The constant's name ("COMPRESS_LZ_JB"); NULL where the id has none.
const char *compress_algorithm_constant(uint32_t id);
bool compress_algorithm_is_known(uint32_t id);
// Asserts "Unknown compression function." for 5, 8 and ids above 10; answers 0.
int compress_assert_known(uint32_t id);

// A compressor of the method writing header version 2 or 3.
compress_t *compress_create(uint32_t method, uint32_t header_version);
compress_t *compress_create_decompressor();
void compress_destroy(compress_t *compressor);
void compress_check(const compress_t *compressor);
uint32_t compress_is_compressor(const compress_t *compressor);
// The library level a GZip or FastGZip compressor (zlib, -1 to 9) or a BZip2 one (block size 1
// to 9) uses; false, changing nothing, for another method or level.
bool compress_set_level(compress_t *compressor, int32_t level);

// Compresses (a compressor: header_version 2 or 3) or decompresses (a decompressor: the version
// is each block's own) one buffer. flags must be 0; log may be NULL. Codes: 1 damaged data, 2
// decompression failed although the body CRC was good, 3 destination too small, 4 not a
// recognised block, 5 unknown method. A destination of n + 32 bytes always takes a compressed n.
zr_errstack_t *compress_run(compress_t *compressor, uint32_t header_version, const void *source,
                            uint32_t source_length, void *destination, uint32_t destination_size,
                            uint32_t *out_length, uint32_t flags, zr_log_t *log);
zr_errstack_t *compress_buffer(uint32_t method, uint32_t header_version, const void *source,
                               uint32_t length, void *destination, uint32_t size,
                               uint32_t *out_length);
zr_errstack_t *decompress_buffer(const void *block, uint32_t length, void *destination,
                                 uint32_t size, uint32_t *out_length);

// The header test (with the header CRC) of a block.
zr_errstack_t *compress_check_header(const compress_t *compressor, const void *block,
                                     uint32_t length);
// The header with its CRC, the block length against the header ("Unexpected compressed
// length."), the expected uncompressed length ("Unexpected uncompressed length.") and the body
// CRC, without expanding the body.
zr_errstack_t *compress_verify_block(const void *block, uint32_t length,
                                     uint32_t expected_uncompressed_length);
// compress_verify_block's length tests, then decompression into the destination.
zr_errstack_t *compress_decompress_framed(const void *block, uint32_t compressed_length,
                                          uint32_t expected_uncompressed_length, void *destination,
                                          uint32_t destination_size, uint32_t *out_length,
                                          zr_log_t *log);
