// Cipher objects: one encryption function with its key and a direction, CBC without padding,
// the chain carried on from call to call from an all-zero initialisation vector.
// STAND-IN: the least the networking layer's parcels need, on OpenSSL's EVP, until the data
// filters' own cipher objects replace this file and its .cpp in place.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

struct evp_cipher_st;

inline constexpr uint32_t ENCRYPT_DIRECTION_ENCRYPT = 27;
inline constexpr uint32_t ENCRYPT_DIRECTION_DECRYPT = 43;

struct encrypt_function_t {
    const char *name;
    uint32_t key_length;
    uint32_t block_length;
    const evp_cipher_st *(*cipher)();
};

extern const encrypt_function_t ef_des3cbc;
extern const encrypt_function_t ef_aes128cbc;
extern const encrypt_function_t ef_aes256cbc;

struct encrypt_t;

// NULL after the assertion "Wrong key length." for a key of another length.
encrypt_t *encrypt_create(const encrypt_function_t *function, uint32_t direction, const void *key,
                          uint32_t key_length);
void encrypt_destroy(encrypt_t *cipher);
uint32_t encrypt_block_length(const encrypt_t *cipher);
// n must be a multiple of the block length.
zr_errstack_t *encrypt_process(encrypt_t *cipher, const void *input, uint32_t n, void *output,
                               uint32_t capacity, uint32_t *length);
