// The Secure Hash Algorithm signature functions: sha0 (the first FIPS 180) and sha1 (FIPS
// 180-1) from one code that differs only in the message schedule's rotation, and sha256 (FIPS
// 180-2) through OpenSSL's EVP digest.
#pragma once

#include "filters/signature/signature.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SF_SHA_VARIANT_SHA0 = 0;
inline constexpr uint32_t SF_SHA_VARIANT_SHA1 = 1;

// The running state of sha0 and sha1.
struct sf_sha_context_t {
    uint8_t pending; // bytes waiting in block, 0 to 63 between calls
    uint8_t block[64];
    uint32_t bits_low; // message bits that went through the compression
    uint32_t bits_high;
    uint32_t h[5]; // chaining value
    uint32_t variant;
};

// The descriptor of id 14, 15 or 25; any other id asserts "Signature %d is not a SHA variant."
// and answers NULL.
const sgf_implementation_t *sf_sha_implementation(int32_t id);

void sf_sha0_init(void *context);
void sf_sha1_init(void *context);
void sf_sha_update(void *context, const void *data, uint32_t length);
void sf_sha_final(const void *context, uint8_t *digest); // 20 bytes
// One compression of a 64-byte block into the context's chaining value.
void sf_sha_transform(sf_sha_context_t *context, const uint8_t *block);

// The compression over consecutive 64-byte blocks in plain 32-bit steps, and (for SHA-1 only)
// with the processor's SHA instructions. The second answers false, and does nothing, where the
// processor lacks them.
void sf_sha_blocks_scalar(uint32_t h[5], const uint8_t *blocks, size_t n, uint32_t variant);
bool sf_sha1_blocks_ni(uint32_t h[5], const uint8_t *blocks, size_t n);
bool sf_sha1_ni_available();

// sha256's context holds the EVP digest context it owns.
void sf_sha256_init(void *context);
void sf_sha256_update(void *context, const void *data, uint32_t length);
void sf_sha256_final(const void *context, uint8_t *digest); // 32 bytes
void sf_sha256_copy(const void *source, void *destination);
void sf_sha256_release(void *context);

const char *sf_sha0_answer(uint32_t test);
const char *sf_sha1_answer(uint32_t test);
const char *sf_sha256_answer(uint32_t test);

extern const sgf_implementation_t sf_sha0_implementation;
extern const sgf_implementation_t sf_sha1_implementation;
extern const sgf_implementation_t sf_sha256_implementation;
