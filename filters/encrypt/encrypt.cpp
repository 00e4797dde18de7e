// Cipher objects, the one-call form and the random filler.
#include "filters/encrypt/encrypt.h"

#include "filters/encrypt/ef_openssl.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace {

// Wraps a cipher entry in a checked heap object and drives it through numbered operations.
// Creation puts the OpenSSL back end behind the object when it knows the entry, checks the key
// length and initialises one direction; process calls then share the chain held in the context
// until the object is destroyed. The in-place form runs that whole life over one buffer. Public
// calls on an object test its two marks before using it. The random filler stands apart and needs
// no object.
bool object_ok(const encrypt_t *c) {
    const char *fault = c == nullptr              ? "NULL."
                        : c->mag1 != ENCRYPT_MAG1 ? "Mag1."
                        : c->mag2 != ENCRYPT_MAG2 ? "Mag2."
                                                  : nullptr;
    if (fault == nullptr)
        return true;
    ZR_ASSERT_FAIL("%s", fault);
    return false;
}

encrypt_answer_t run(const encrypt_t *c, uint32_t operation, const void *input = nullptr,
                     uint32_t input_length = 0, void *output = nullptr, uint32_t capacity = 0,
                     uint32_t *output_length = nullptr) {
    return c->function(operation, c->context, input, input_length, output, capacity, output_length);
}

void free_object(encrypt_t *c) {
    zr_mem_free(c->context);
    zr_mem_free(c);
}

} // namespace

encrypt_t *encrypt_create(encrypt_function_t *entry, uint32_t direction, const void *key,
                          uint32_t key_length) {
    // Asked with null arguments before anything is allocated, so this failure has nothing to free.
    if (encrypt_number(entry, ENCRYPT_OP_MAGIC) != ENCRYPT_MAGIC) {
        ZR_ASSERT_FAIL("Not an encryption function.");
        return nullptr;
    }
    auto *c = static_cast<encrypt_t *>(zr_mem_alloc(sizeof(encrypt_t)));
    uint32_t size = encrypt_number(ef_openssl, ENCRYPT_OP_CONTEXT_SIZE);
    c->context = zr_mem_alloc(size);
    // The back end takes a null state to mean that no EVP object exists yet, so the zeroes are
    // needed before initialisation and before an early clean-up.
    memset(c->context, 0, size);
    c->function = ef_openssl;
    if (!ef_openssl_supports(entry, static_cast<ef_openssl_context_t *>(c->context))) {
        // Only the back end works: an object of another entry asserts when it is used.
        zr_mem_free(c->context);
        size = encrypt_number(entry, ENCRYPT_OP_CONTEXT_SIZE);
        // An entry that answers 0 still gets one byte, so the context is a real allocation to
        // free.
        c->context = zr_mem_alloc(size > 0 ? size : 1);
        c->function = entry;
    }
    c->mag1 = ENCRYPT_MAG1;
    c->mag2 = ENCRYPT_MAG2;
    // Must follow the support check: the back end reads the length from the cipher stored there.
    // AES-128 wants 16, so a 24-byte key is refused.
    if (key_length != static_cast<uint32_t>(run(c, ENCRYPT_OP_KEY_LENGTH))) {
        ZR_ASSERT_FAIL("Wrong key length.");
        free_object(c);
        return nullptr;
    }
    encrypt_answer_t ready = 0;
    if (direction == ENCRYPT_DIRECTION_ENCRYPT) {
        c->direction = 1;
        ready = run(c, ENCRYPT_OP_INIT_ENCRYPT, key, key_length);
    } else if (direction == ENCRYPT_DIRECTION_DECRYPT) {
        c->direction = 0;
        ready = run(c, ENCRYPT_OP_INIT_DECRYPT, key, key_length);
    } else {
        // Leaves ready at 0, so a wrong direction takes the same release path as a failed
        // initialisation.
        ZR_ASSERT_FAIL("Encrypt/Decrypt arg.");
    }
    if (ready == 0) {
        // A failed initialisation can leave an EVP state that freeing the context would leak.
        // Describing entries are skipped because they assert on clean-up.
        if (c->function == ef_openssl)
            run(c, ENCRYPT_OP_CLEANUP);
        free_object(c);
        return nullptr;
    }
    object_ok(c);
    return c;
}

void encrypt_check(const encrypt_t *cipher) {
    object_ok(cipher);
}

// A bad object gives 0, which no real cipher has; encrypt_process checks for it before dividing.
uint32_t encrypt_block_length(const encrypt_t *cipher) {
    return object_ok(cipher) ? static_cast<uint32_t>(run(cipher, ENCRYPT_OP_BLOCK_LENGTH)) : 0;
}

zr_errstack_t *encrypt_process(encrypt_t *cipher, const void *input, uint32_t length, void *output,
                               uint32_t capacity, uint32_t *output_length) {
    *output_length = 0;
    if (!object_ok(cipher))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Not a cipher object.");
    uint32_t block = encrypt_block_length(cipher);
    // With AES, 20 bytes are refused because 20 % 16 is 4. Length 0 passes and succeeds with no
    // output.
    if (block == 0 || length % block != 0) {
        ZR_ASSERT_FAIL("Block is not a multiple of block length.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Block is not a multiple of block length.");
    }
    // A shorter output counts as failure too, and the reported length goes back to 0 so that no
    // partial result looks usable.
    if (run(cipher, ENCRYPT_OP_PROCESS, input, length, output, capacity, output_length) == 0 ||
        *output_length != length) {
        *output_length = 0;
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The cipher could not process %u bytes.",
                                  length);
    }
    return nullptr;
}

void encrypt_destroy(encrypt_t *cipher) {
    // No object is nothing to free: owners destroy a cipher they may never have made.
    if (cipher == nullptr || !object_ok(cipher))
        return;
    // Must come before the context is freed, since the context holds the only pointer to the EVP
    // state.
    run(cipher, ENCRYPT_OP_CLEANUP);
    cipher->mag1 = ENCRYPT_DEAD1;
    cipher->mag2 = ENCRYPT_DEAD2;
    free_object(cipher);
}

zr_errstack_t *encrypt_buffer_in_place(encrypt_function_t *entry, uint32_t direction,
                                       const void *key, uint32_t key_length, void *buffer,
                                       uint32_t length) {
    encrypt_t *c = encrypt_create(entry, direction, key, key_length);
    if (c == nullptr)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The cipher could not be set up.");
    // The result goes to a separate buffer first, so a failure leaves the caller's data as it was.
    std::vector<uint8_t> out(length);
    uint32_t produced = 0;
    zr_errstack_t *e = encrypt_process(c, buffer, length, out.data(), length, &produced);
    if (e == nullptr)
        memcpy(buffer, out.data(), length);
    // When decrypting, this copy is plain text, and the vector would release its memory without
    // wiping it.
    OPENSSL_cleanse(out.data(), out.size());
    encrypt_destroy(c);
    return e;
}

zr_errstack_t *encrypt_random_u64(void *buffer, uint32_t length) {
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint32_t at = 0; at < length; at += 8) {
        uint64_t value = 0;
        if (zr_errstack_t *e = zr_miscsys_crypt_random64(&value))
            return e;
        // The last draw may be used in part: 20 bytes take 8, 8 and 4. An error part-way leaves
        // the earlier bytes filled.
        uint32_t n = length - at < 8 ? length - at : 8;
        memcpy(out + at, &value, n);
    }
    return nullptr;
}
