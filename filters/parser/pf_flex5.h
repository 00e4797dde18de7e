// Flex5, the content-defined blocklet parser: a 16-bit rolling value over the last 16 bytes
// looked up in a 64 KiB hit table, and on a hit a CRC-32 of the same 16 bytes tested against a
// second divisor. Four implementations share one handler and one context and differ only in
// how the first stage is scanned; all of them cut at the same places.
#pragma once

#include "filters/parser/blocklet_parser.h"

#include <cstdint>

inline constexpr uint32_t PF_FLEX5_CK = 0;
inline constexpr uint32_t PF_FLEX5_01 = 1;
inline constexpr uint32_t PF_FLEX5_02 = 2;
inline constexpr uint32_t PF_FLEX5_03 = 3;
inline constexpr uint32_t PF_FLEX5_HIT_TABLE_SIZE = 65536;
inline constexpr uint32_t PF_FLEX5_WINDOW = 16;

struct pf_flex5_context_t {
    uint32_t minimum;
    uint32_t mean;
    uint32_t maximum;
    uint32_t stage1;    // s: the hit table's modulus
    uint8_t *hit_table; // entry i is 1 exactly when i mod s = 1
    uint32_t stage2;    // u: the CRC-32's modulus; below 2 the second stage is off
    uint32_t prepared;  // 0 after defaults and after any change of a length
};

// The operations other than parsing, for implementation 0 to 3.
uintptr_t Flex5(uint32_t implementation, void *context, uint32_t operation, uint32_t value);
void pf_flex5_set_defaults(uint32_t implementation, pf_flex5_context_t *context);
// Derives the divisors and fills the hit table from the lengths; false (after an assertion)
// for lengths the parser cannot cut by.
bool pf_flex5_prepare(pf_flex5_context_t *context);

// A first-stage scan: the offset from p of the first position p + i (0 <= i < count) whose
// rolling value over the 16 bytes before it hits, or count when none does. The 16 bytes
// before p must be readable.
using pf_flex5_scan_t = uint32_t (*)(const pf_flex5_context_t *context, const uint8_t *p,
                                     uint32_t count);
uint32_t pf_flex5_scan_bytes(const pf_flex5_context_t *context, const uint8_t *p, uint32_t count);
uint32_t pf_flex5_scan_words(const pf_flex5_context_t *context, const uint8_t *p, uint32_t count);
// The same first stage 32 positions at a time in AVX-512 vectors, the rolling values built side
// by side and tested against the context's stage-1 modulus by division; the word-wise scan
// where the processor lacks AVX-512BW, the range is short or the first stage is off.
uint32_t pf_flex5_scan_vector(const pf_flex5_context_t *context, const uint8_t *p, uint32_t count);
// Whether pf_flex5_scan_vector runs in vectors on this processor.
bool pf_flex5_scan_vectorised();
// Every scan; asserts when they differ and answers the word-wise result.
uint32_t pf_flex5_scan_compare(const pf_flex5_context_t *context, const uint8_t *p, uint32_t count);

// The length of the next blocklet of the available bytes.
uint32_t pf_flex5_parse(pf_flex5_context_t *context, const uint8_t *data, uint32_t available,
                        pf_flex5_scan_t scan);
