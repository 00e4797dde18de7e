// STAND-IN cipher objects on EVP (see encrypt.h).
#include "filters/encrypt/encrypt.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <openssl/evp.h>

#include <cstring>

struct encrypt_t {
    const encrypt_function_t *function;
    EVP_CIPHER_CTX *context;
};

namespace {

const evp_cipher_st *des3() {
    return EVP_des_ede3_cbc();
}
const evp_cipher_st *aes128() {
    return EVP_aes_128_cbc();
}
const evp_cipher_st *aes256() {
    return EVP_aes_256_cbc();
}

} // namespace

const encrypt_function_t ef_des3cbc = {"DES3-CBC", 24, 8, des3};
const encrypt_function_t ef_aes128cbc = {"AES128-CBC", 16, 16, aes128};
const encrypt_function_t ef_aes256cbc = {"AES256-CBC", 32, 16, aes256};

encrypt_t *encrypt_create(const encrypt_function_t *function, uint32_t direction, const void *key,
                          uint32_t key_length) {
    if (key_length != function->key_length) {
        ZR_ASSERT_FAIL("Wrong key length.");
        return nullptr;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    static const uint8_t zero_iv[16] = {};
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx, function->cipher(), nullptr, static_cast<const uint8_t *>(key),
                          zero_iv, direction == ENCRYPT_DIRECTION_ENCRYPT ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto *c = static_cast<encrypt_t *>(zr_mem_alloc(sizeof(encrypt_t)));
    c->function = function;
    c->context = ctx;
    return c;
}

void encrypt_destroy(encrypt_t *cipher) {
    if (cipher == nullptr)
        return;
    EVP_CIPHER_CTX_free(cipher->context);
    zr_mem_free(cipher);
}

uint32_t encrypt_block_length(const encrypt_t *cipher) {
    return cipher->function->block_length;
}

zr_errstack_t *encrypt_process(encrypt_t *cipher, const void *input, uint32_t n, void *output,
                               uint32_t capacity, uint32_t *length) {
    *length = 0;
    if (n % cipher->function->block_length != 0)
        return zr_errstack_create(1, "Block is not a multiple of block length.");
    if (capacity < n)
        return zr_errstack_create(1, "Output buffer too small.");
    int out = 0;
    if (EVP_CipherUpdate(cipher->context, static_cast<uint8_t *>(output), &out,
                         static_cast<const uint8_t *>(input), static_cast<int>(n)) != 1)
        return zr_errstack_create(1, "Cipher failed.");
    *length = static_cast<uint32_t>(out);
    return nullptr;
}
