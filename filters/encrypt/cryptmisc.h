// Keys from pass phrases: a signature function's digest of the phrase, hashed again times - 1
// more times.
#pragma once

#include <cstdint>

// out takes the signature function's width; times 0 asserts.
void cryptmisc_derive_key(uint32_t times, uint8_t *out, int32_t signature_function,
                          const void *pass_phrase, uint32_t length);
void cryptmisc_derive_key_sha1(const void *pass_phrase, uint32_t length, uint32_t times,
                               uint8_t out[20]);
void cryptmisc_derive_key_sha256(const void *pass_phrase, uint32_t length, uint32_t times,
                                 uint8_t out[32]);
