// CRC-32 (IEEE 802.3, as zlib computes it) and CRC-32C (Castagnoli) over one table-driven
// routine, the crc32 and crc32c signature functions on top of it, and their one-shot forms.
#pragma once

#include "filters/signature/signature.h"

#include <cstdint>

// Set 0 is CRC-32 (reflected 0xEDB88320), set 1 CRC-32C (reflected 0x82F63B78). Table 0 is the
// byte-wise table; tables 1 to 3 advance it by one byte each, for four bytes per step; tables
// 4 to 7 are tables 0 to 3 with each entry's bytes reversed.
inline constexpr uint32_t SF_CRC32_POLYNOMIAL = 0xEDB88320;
inline constexpr uint32_t SF_CRC32C_POLYNOMIAL = 0x82F63B78;
extern const uint32_t sf_crc_tables[2][8][256];

// The CRC of the data continued from crc (0 starts a CRC), four bytes a table step. A length of
// 0 answers crc as it is.
uint32_t crc_sliced_update(uint32_t crc, const void *data, uint32_t length, uint32_t set);
// The same values, through faster routines where there are: carry-less multiplication (or
// zlib's crc32) for CRC-32, the processor's CRC instruction for CRC-32C. Continuing over pieces, each call taking the last
// result, gives the CRC of the whole. A null data pointer with a non-zero length is the caller's
// bug: it asserts.
uint32_t crc32_update(uint32_t crc, const void *data, uint32_t length);
uint32_t crc32c_update(uint32_t crc, const void *data, uint32_t length);

// The CRC-32 of the buffer; 0 for length 0.
uint32_t sf_crc32_buffer(const void *data, uint32_t length);
// The complement of the buffer's CRC-32C, whose big-endian bytes a crc32c digest of the same
// data holds; 0xFFFFFFFF for length 0.
uint32_t zr_sf_crc32c_buffer(const void *data, uint32_t length);

void sf_crc32_init(void *context);
void sf_crc32_block(void *context, const void *data, uint32_t length);
void zr_sf_crc32c_init(void *context);
void zr_sf_crc32c_block(void *context, const void *data, uint32_t length);
const char *sf_crc32_answer(uint32_t test);
const char *zr_sf_crc32c_answer(uint32_t test);
// Checks the CRC-32 of a known string against its stored value; asserts on a mismatch.
void sf_crc32_self_test();

extern const sgf_implementation_t sf_crc32_implementation;
extern const sgf_implementation_t zr_sf_crc32c_implementation;
