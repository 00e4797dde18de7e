// The OpenSSL back end of the cipher entries: an entry function of its own whose context holds
// the OpenSSL cipher, a cipher context and the describing entry.
#pragma once

#include "filters/encrypt/encrypt.h"

struct evp_cipher_st;
struct evp_cipher_ctx_st;

struct ef_openssl_context_t {
    const evp_cipher_st *cipher;
    evp_cipher_ctx_st *state; // from EVP_CIPHER_CTX_new at initialisation, freed at clean-up
    encrypt_function_t *entry;
};

encrypt_answer_t ef_openssl(uint32_t operation, void *context, const void *input,
                            uint32_t input_length, void *output, uint32_t capacity,
                            uint32_t *output_length);
// Finds the OpenSSL cipher of a describing entry and stores it with the entry in the context;
// false for an entry it does not know.
bool ef_openssl_supports(encrypt_function_t *entry, ef_openssl_context_t *context);
