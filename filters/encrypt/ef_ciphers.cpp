// The describing cipher entries: names and lengths only; the OpenSSL back end does their work.
#include "filters/encrypt/encrypt.h"

#include "utility/core/zr_assert.h"

namespace {

// Answers questions about four CBC ciphers, such as name and key length, without ciphering
// anything. An entry first handles the operations whose answer depends on its cipher and passes
// the rest to one shared handler, which returns the magic number and asserts on the work
// operations. The three AES entries differ only in the key length they hand to their common
// handler. No context is read or kept here, so the two helpers at the end can ask with null
// arguments.
constexpr const char *BACK_END_ONLY = "Implemented by ef_openssl, do not call directly.";

// The pointer travels in the integer answer. The callers here pass string literals, so the
// receiver must not free the text.
encrypt_answer_t text(const char *t) {
    return reinterpret_cast<encrypt_answer_t>(t);
}

// The answers every describing entry gives alike: its magic, no work, and 0 to operation 98.
encrypt_answer_t shared(uint32_t operation, const char *defaulted) {
    // Higher bits are ignored: 0x103 is answered like 3, the magic operation.
    switch (operation & 0xFF) {
    case ENCRYPT_OP_MAGIC:
        return ENCRYPT_MAGIC;
    case ENCRYPT_OP_INIT_ENCRYPT:
    case ENCRYPT_OP_INIT_DECRYPT:
    case ENCRYPT_OP_CLEANUP:
    case ENCRYPT_OP_PROCESS:
        ZR_ASSERT_FAIL("%s", BACK_END_ONLY);
        return 0;
    case ENCRYPT_OP_98:
        return 0;
    default:
        ZR_ASSERT_FAIL("%s", defaulted);
        return 0;
    }
}

} // namespace

encrypt_answer_t ef_des3cbc(uint32_t operation, void *, const void *, uint32_t, void *, uint32_t,
                            uint32_t *) {
    switch (operation & 0xFF) {
    case ENCRYPT_OP_SHORT_NAME:
        return text("DES3-CBC");
    case ENCRYPT_OP_DESCRIPTION:
        return text("Triple-DES in CBC mode");
    case ENCRYPT_OP_KEY_LENGTH:
        // Three DES keys of 8 bytes each, parity bits included.
        return 24;
    case ENCRYPT_OP_CONTEXT_SIZE:
        return 8;
    default:
        return shared(operation, "ef_des3cbc: Switch defaulted.");
    }
}

encrypt_answer_t ef_aes_common(uint32_t key_length, uint32_t operation) {
    // Checked before the operation is looked at, so a bad length gets 0 even for the magic number.
    // It also lets the name choices below treat 32 as the one case left.
    if (key_length != 16 && key_length != 24 && key_length != 32) {
        ZR_ASSERT_FAIL("Invalid key length %u", key_length);
        return 0;
    }
    switch (operation & 0xFF) {
    case ENCRYPT_OP_SHORT_NAME:
        return text(key_length == 16   ? "AES128-CBC"
                    : key_length == 24 ? "AES192-CBC"
                                       : "AES256-CBC");
    case ENCRYPT_OP_DESCRIPTION:
        return text(key_length == 16   ? "AES-128 in CBC mode"
                    : key_length == 24 ? "AES-192 in CBC mode"
                                       : "AES-256 in CBC mode");
    case ENCRYPT_OP_KEY_LENGTH:
        return key_length;
    case ENCRYPT_OP_BLOCK_LENGTH:
        return 16;
    case ENCRYPT_OP_CONTEXT_SIZE:
        ZR_ASSERT_FAIL("%s", BACK_END_ONLY);
        return 0;
    default:
        return shared(operation, "Switch defaulted.");
    }
}

encrypt_answer_t ef_aes128cbc(uint32_t operation, void *, const void *, uint32_t, void *, uint32_t,
                              uint32_t *) {
    return ef_aes_common(16, operation);
}

encrypt_answer_t ef_aes192cbc(uint32_t operation, void *, const void *, uint32_t, void *, uint32_t,
                              uint32_t *) {
    return ef_aes_common(24, operation);
}

encrypt_answer_t ef_aes256cbc(uint32_t operation, void *, const void *, uint32_t, void *, uint32_t,
                              uint32_t *) {
    return ef_aes_common(32, operation);
}

const char *encrypt_text(encrypt_function_t *entry, uint32_t operation) {
    return reinterpret_cast<const char *>(
        entry(operation, nullptr, nullptr, 0, nullptr, 0, nullptr));
}

// Not for text operations: the cast keeps 32 bits and would cut a 64-bit pointer.
uint32_t encrypt_number(encrypt_function_t *entry, uint32_t operation) {
    return static_cast<uint32_t>(entry(operation, nullptr, nullptr, 0, nullptr, 0, nullptr));
}
