// Private to the authentication modules: the digests, nonces and one-shot ciphers of the
// methods, secrets that wipe themselves, and the method routines.
#pragma once

#include "engine/session/vd_trans_authenticate.h"
#include "filters/encrypt/encrypt.h"
#include "utility/core/zr_log.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

// Bytes that are wiped when they go.
struct vd_auth_secret {
    std::vector<uint8_t> bytes;
    vd_auth_secret() = default;
    explicit vd_auth_secret(size_t n) : bytes(n) {}
    vd_auth_secret(const vd_auth_secret &other) = default;
    vd_auth_secret &operator=(const vd_auth_secret &other) {
        wipe();
        bytes = other.bytes;
        return *this;
    }
    ~vd_auth_secret() { wipe(); }
    void wipe() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    uint8_t *data() { return bytes.data(); }
    const uint8_t *data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    void append(std::span<const uint8_t> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    bool operator==(const vd_auth_secret &other) const { return bytes == other.bytes; }
};

// The digest of the pieces joined (signature function 15 SHA-1 or 25 SHA-256).
vd_auth_secret vd_auth_digest(int32_t function,
                              std::initializer_list<std::span<const uint8_t>> pieces);
// The digest taken times times: K = vd_auth_derive(function, P, 2).
vd_auth_secret vd_auth_derive(int32_t function, std::span<const uint8_t> input, uint32_t times);
// n random bytes from the system's random source.
zr_errstack_t *vd_auth_nonce(uint32_t n, vd_auth_secret *nonce);
// CBC from an all-zero chaining value, no padding, in place; n a multiple of the block.
zr_errstack_t *vd_auth_cipher(encrypt_function_t *function, uint32_t direction,
                              const vd_auth_secret &key, uint8_t *buffer, uint32_t n);

inline std::span<const uint8_t> vd_auth_bytes(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}
inline std::span<const uint8_t> vd_auth_bytes(const vd_auth_secret &secret) {
    return {secret.data(), secret.size()};
}

// The lower-case server noun of the program parameters.
const char *vd_auth_server_noun();
// A log for the client's warnings: the connection's own, which may be none.
zr_log_t *vd_auth_client_log(transact_t *t);
// After success: the full receive limits and no read bound (keep-alive finds dead peers).
void vd_auth_authenticated(transact_t *t);

// Errors of the client routines: the internal reference line (none when reference is NULL),
// then the text.
zr_errstack_t *vd_auth_failure(uint32_t code, const char *reference, const char *format, ...)
    ZR_PRINTF(3, 4);

// Challenge methods (SHA-DES, SHA-AES, SHA-None, SHA256-AES256, SHA256-None).
zr_errstack_t *vd_auth_client_challenge(transact_t *t, const vd_credential_t *credential,
                                        uint32_t method);
bool vd_auth_server_challenge(transact_t *t, zr_log_t *log, const vd_auth_method_t *entry);
