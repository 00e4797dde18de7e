// The OpenSSL back end.
#include "filters/encrypt/ef_openssl.h"

#include "utility/core/zr_assert.h"

#include <openssl/evp.h>

#include <climits>

namespace {

// Does the cipher work through OpenSSL's EVP interface, behind the same numbered operations as the
// describing entries. The support check must come first, because it stores the cipher and the
// describing entry that later operations read from the context. An initialise operation then
// creates or resets the EVP state, process calls run data through it and carry the chain along,
// and clean-up frees it. Names are passed on to the describing entry, while key and block lengths
// come from OpenSSL.
struct known_t {
    encrypt_function_t *entry;
    const EVP_CIPHER *(*cipher)();
};

const known_t known[] = {
    {ef_des3cbc, EVP_des_ede3_cbc},
    {ef_aes128cbc, EVP_aes_128_cbc},
    {ef_aes192cbc, EVP_aes_192_cbc},
    {ef_aes256cbc, EVP_aes_256_cbc},
};

// The chain starts from an all-zero value (no IV given), and input is whole blocks (no padding).
encrypt_answer_t initialise(ef_openssl_context_t *c, const void *key, int encrypt) {
    // A null state means first use, so the context must be zeroed before its first initialisation.
    // A later one resets and reuses the same EVP object.
    if (c->state == nullptr)
        c->state = EVP_CIPHER_CTX_new();
    else
        EVP_CIPHER_CTX_reset(c->state);
    // Padding is switched off after the cipher is set, as EVP requires. On failure the state stays
    // allocated, and the caller must run the clean-up operation.
    if (c->state == nullptr ||
        EVP_CipherInit_ex(c->state, c->cipher, nullptr, static_cast<const unsigned char *>(key),
                          nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(c->state, 0) != 1)
        return 0;
    return 1;
}

encrypt_answer_t process(ef_openssl_context_t *c, const void *input, uint32_t length, void *output,
                         uint32_t capacity, uint32_t *output_length) {
    *output_length = 0;
    // Without padding the output is as long as the input, so this much room is enough.
    if (capacity < length) {
        ZR_ASSERT_FAIL("Output buffer too small.");
        return 0;
    }
    if (c->state == nullptr)
        return 0;
    const auto *in = static_cast<const unsigned char *>(input);
    auto *out = static_cast<unsigned char *>(output);
    uint64_t total = 0;
    for (uint32_t done = 0; done < length;) {
        // EVP takes an int length, so 3,000,000,000 bytes go in as 2,147,483,647 and then
        // 852,516,353. With 16-byte blocks the first piece ends 15 bytes into a block; EVP holds
        // those back until the next call, which is why total and done are counted apart.
        uint32_t piece = length - done > INT_MAX ? INT_MAX : length - done;
        int produced = 0;
        if (EVP_CipherUpdate(c->state, out + total, &produced, in + done,
                             static_cast<int>(piece)) != 1)
            return 0;
        total += static_cast<uint32_t>(produced);
        done += piece;
    }
    *output_length = static_cast<uint32_t>(total);
    // No final call: whole blocks leave nothing pending, and the state must stay open for the next
    // call to continue the chain.
    return 1;
}

} // namespace

bool ef_openssl_supports(encrypt_function_t *entry, ef_openssl_context_t *context) {
    for (const known_t &k : known) {
        if (k.entry == entry) {
            const EVP_CIPHER *cipher = k.cipher();
            if (cipher == nullptr)
                return false;
            context->cipher = cipher;
            context->entry = entry;
            return true;
        }
    }
    return false;
}

encrypt_answer_t ef_openssl(uint32_t operation, void *context, const void *input,
                            uint32_t input_length, void *output, uint32_t capacity,
                            uint32_t *output_length) {
    // May be null for the magic number and the context size, which do not touch it. The context
    // size has to be known before a context exists.
    auto *c = static_cast<ef_openssl_context_t *>(context);
    switch (operation & 0xFF) {
    case ENCRYPT_OP_MAGIC:
        return ENCRYPT_MAGIC;
    case ENCRYPT_OP_SHORT_NAME:
    case ENCRYPT_OP_DESCRIPTION:
    case ENCRYPT_OP_98:
        return c->entry(operation, nullptr, nullptr, 0, nullptr, 0, nullptr);
    case ENCRYPT_OP_KEY_LENGTH:
        return static_cast<encrypt_answer_t>(EVP_CIPHER_get_key_length(c->cipher));
    case ENCRYPT_OP_CONTEXT_SIZE:
        return sizeof(ef_openssl_context_t);
    case ENCRYPT_OP_BLOCK_LENGTH:
        return static_cast<encrypt_answer_t>(EVP_CIPHER_get_block_size(c->cipher));
    case ENCRYPT_OP_INIT_ENCRYPT:
        return initialise(c, input, 1);
    case ENCRYPT_OP_INIT_DECRYPT:
        return initialise(c, input, 0);
    case ENCRYPT_OP_CLEANUP:
        EVP_CIPHER_CTX_free(c->state); // also wipes the key schedule
        // Makes a repeated clean-up harmless and a later process call return 0.
        c->state = nullptr;
        return 1;
    case ENCRYPT_OP_PROCESS:
        return process(c, input, input_length, output, capacity, output_length);
    default:
        ZR_ASSERT_FAIL("Switch defaulted.");
        return 0;
    }
}
