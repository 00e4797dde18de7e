// The 32-byte compress header in front of every compressed block: marker, method, flags,
// version, both lengths and up to three CRCs, all big-endian. Version 2 carries CRC-32 values,
// version 3 complemented CRC-32C values; the layout is the same.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

inline constexpr uint32_t COMPRESS_HEADER_SIZE = 32;
inline constexpr uint8_t COMPRESS_HEADER_MARKER = 0xFE;
inline constexpr uint8_t COMPRESS_HEADER_FLAG_UNCOMPRESSED_CRC = 0x01;
inline constexpr uint8_t COMPRESS_HEADER_FLAG_COMPRESSED_CRC = 0x02;

inline constexpr uint32_t COMPRESS_HEADER_MAG1 = 0xAD76E7A6;
inline constexpr uint32_t COMPRESS_HEADER_MAG2 = 0xBD564C4F;
inline constexpr uint32_t COMPRESS_HEADER_DEAD1 = 0x52891859;
inline constexpr uint32_t COMPRESS_HEADER_DEAD2 = 0x42A9B3B0;

// A header in memory, on its user's stack between compress_header_init and _finish.
struct compress_header_t {
    uint32_t mag1;
    uint32_t version;
    uint32_t method;
    uint32_t variant;
    uint32_t compressed;
    uint32_t compressed_length;
    uint32_t compressed_crc_flag;
    uint32_t compressed_crc;
    uint32_t uncompressed_length;
    uint32_t uncompressed_crc_flag;
    uint32_t uncompressed_crc;
    uint32_t mag2;
};

// Version 0 for a header that parsing will fill.
void compress_header_init(compress_header_t *h, uint32_t version, uint32_t method,
                          uint32_t variant);
void compress_header_finish(compress_header_t *h);
void compress_header_check(const compress_header_t *h);
// Stores the lengths and flags and computes each wanted CRC with the version's function.
void compress_header_set(compress_header_t *h, uint32_t version, uint32_t compressed,
                         bool uncompressed_crc_wanted, bool compressed_crc_wanted,
                         const void *uncompressed, uint32_t uncompressed_length, const void *body,
                         uint32_t compressed_length);
// Writes the 32 bytes, the header CRC last.
void compress_header_write(compress_header_t *h, uint8_t out[COMPRESS_HEADER_SIZE]);

// True when the block is longer than a header, starts with the marker and names version 2 or 3.
bool compress_header_is_block(const void *block, uint32_t length);
// Fills h from a recognised block; answers the stored header CRC.
uint32_t compress_header_parse(compress_header_t *h, const void *block, uint32_t length);
// Code 4 for a block that is not recognised; with test_crc, code 1 "Header CRC check failed."
// or "Header data corrupt." (the body does not fit the block, or is longer than the data).
zr_errstack_t *compress_header_verify(compress_header_t *h, const void *block, uint32_t length,
                                      bool test_crc);
zr_errstack_t *compress_header_verify_block(const void *block, uint32_t length);
// tested: whether the header carries a body CRC (and so whether it was compared).
zr_errstack_t *compress_header_check_compressed_crc(const compress_header_t *h, const void *body,
                                                    uint32_t length, bool *tested);
zr_errstack_t *compress_header_check_uncompressed_crc(const compress_header_t *h, const void *data,
                                                      uint32_t length);
// Both outputs 0 first; the uncompressed length and 32 + the compressed length.
zr_errstack_t *compress_header_get_block_lengths(const void *block, uint32_t length,
                                                 uint32_t *uncompressed_length,
                                                 uint32_t *block_length);
// The method byte of a recognised block; 11 for anything else.
uint32_t compress_header_block_method(const void *block, uint32_t length);
uint32_t compress_header_size(uint32_t version);
uint32_t compress_header_crc(const compress_header_t *h, const void *data, uint32_t length);

uint32_t compress_header_get_version(const compress_header_t *h);
uint32_t compress_header_get_method(const compress_header_t *h);
uint32_t compress_header_get_variant(const compress_header_t *h);
uint32_t compress_header_get_compressed(const compress_header_t *h);
uint32_t compress_header_get_compressed_length(const compress_header_t *h);
uint32_t compress_header_get_uncompressed_length(const compress_header_t *h);
