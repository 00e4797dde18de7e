// MD5 of many buffers at once: up to twelve MD5 computations side by side in 128-bit vectors
// of four 32-bit elements, one computation per element, for processors without AVX2 (with
// it, korvane_md5_many's wider lanes take the requests). Every digest equals the one of
// sf_md5_buffer over the same bytes. This is md5's vector hash and self test.
#pragma once

#include "filters/signature/signature.h"
#include "filters/signature/sf_md5.h"

#include <emmintrin.h>

#include <cstdint>

// Compresses `blocks` consecutive 64-byte blocks of each lane into that lane's chaining words
// (A to D of its context). Neither pads nor counts bits: the caller does both.
using md5_sse_kernel_t = void (*)(const uint8_t *const *data, uint32_t *const *states,
                                  uint32_t blocks);
void md5_sse_lanes_2(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_3(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_4(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_5(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_6(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_7(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_8(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_9(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_10(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_11(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);
void md5_sse_lanes_12(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks);

// The vector state of a kernel: per group of four lanes the vectors A, B, C, D (area[4g] to
// area[4g + 3]), lane 4g + j in element j; elements of absent lanes are zero.
void md5_sse_gather_states(__m128i *area, uint32_t lanes, uint32_t *const *states);
void md5_sse_scatter_states(uint32_t lanes, const __m128i *area, uint32_t *const *states);

// Orders requests longer first: 1 when a is shorter, -1 when it is longer, 0 when equal.
int sgf_compare_length(const sgf_hash_request_t *a, const sgf_hash_request_t *b);

// Writes every request's 16-byte digest. Sorts the array in place, longest first; each digest
// lands at its own request's digest pointer. Runs in korvane_md5_many's AVX2 or AVX-512 lanes
// where the processor has them, else in the SSE2 lanes below.
void md5_sse_hash_many(sgf_hash_request_t *requests, uint32_t count);
// The same in the SSE2 lanes alone, on any processor.
void md5_sse_lanes_hash_many(sgf_hash_request_t *requests, uint32_t count);

// Compares the vector path with the serial one over fixed pseudo-random requests; asserts on
// a difference.
void md5_sse_self_test();
