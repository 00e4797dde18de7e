// Helpers of the signature tests: digests as text, and a signature object freed at scope end.
#pragma once

#include "filters/signature/signature.h"

#include <gtest/gtest.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace sgf_test {

// Gives two lower-case digits for each byte and keeps leading zeros, so 0x0a becomes "0a". The
// small buffer holds the two digits and the terminator.
inline std::string hex(const uint8_t *d, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

// A reference digest from OpenSSL, so the expected value does not come from the code under test.
inline std::string evp_md5(const uint8_t *p, size_t n) {
    uint8_t d[16];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
    return hex(d, 16);
}

// The reflected CRC of the polynomial, one bit at a time.
inline uint32_t bitwise_crc(uint32_t poly, const uint8_t *p, size_t n) {
    // The register starts as all ones and is complemented at the end, so empty input gives 0. The
    // polynomial must be passed bit-reversed, as 0xEDB88320 is for the common CRC-32, because the
    // loop shifts towards the low bit.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    }
    return ~c;
}

// SHA-0 (variant 0) or SHA-1 (variant 1) written plainly from the standard, one step at a time.
inline std::string sha_reference(int variant, const uint8_t *p, size_t n) {
    auto rotl = [](uint32_t x, int s) { return (x << s) | (x >> (32 - s)); };
    std::string m(reinterpret_cast<const char *>(p), n);
    // Padding is the byte 0x80, zeros up to 56 modulo 64, then eight length bytes. Three bytes
    // become 3 + 1 + 52 + 8 = 64, while 56 bytes have no room for the length and become 128.
    m += '\x80';
    while (m.size() % 64 != 56)
        m += '\0';
    // The length is in bits, high byte first. It is widened to 64 bits before the multiplication,
    // so the shift by 56 is valid; for three bytes only the last byte is non-zero, 0x18.
    for (int i = 7; i >= 0; --i)
        m += static_cast<char>(static_cast<uint64_t>(n) * 8 >> (8 * i));
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (size_t at = 0; at < m.size(); at += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            w[t] = 0;
            // Words are read high byte first. The cast to an unsigned byte keeps a negative char
            // from spreading its sign over the upper bits.
            for (int k = 0; k < 4; ++k)
                w[t] = w[t] << 8 | static_cast<uint8_t>(m[at + 4 * t + k]);
        }
        for (int t = 16; t < 80; ++t) {
            uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
            // This rotation is the only difference between the two variants.
            w[t] = variant != 0 ? rotl(x, 1) : x;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // The new value is worked out before the shift below, which runs from e back to a so
            // that each variable takes its neighbour's old value.
            uint32_t next = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    uint8_t d[20];
    // Each word gives four bytes, high byte first: i = 5 takes word 1 shifted right by 16.
    for (int i = 0; i < 20; ++i)
        d[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return hex(d, 20);
}

// Works for any EVP digest: the buffer has OpenSSL's maximum size, and the length it reports
// decides how much is printed.
inline std::string evp_digest(const EVP_MD *md, const uint8_t *p, size_t n) {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, md, nullptr);
    return hex(d, len);
}

// libgcrypt's digest (the programs that use it link the library).
inline std::string gcrypt_digest(int algorithm, const uint8_t *p, size_t n) {
    // libgcrypt wants its version check before any other call. A static local runs this setup
    // once, on first use, even with several threads.
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    uint8_t d[64];
    gcry_md_hash_buffer(algorithm, d, p, n);
    return hex(d, gcry_md_get_algo_dlen(algorithm));
}

// Answer tables mix letter cases.
inline bool same_hex(const std::string &a, const char *b) {
    // The length check comes first, so the loop cannot run past the end of b. A missing table
    // entry arrives as null and counts as a difference.
    if (b == nullptr || a.size() != std::char_traits<char>::length(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Owns one signature handle and destroys it at scope end. Copying is disabled because two owners
// would destroy the same handle twice.
class object {
public:
    explicit object(int32_t id) : sgf_(sgf_create(id)) {}
    // Takes over an existing handle, such as one from sgf_clone, so the caller must not destroy it
    // as well.
    explicit object(sgf_t *sgf) : sgf_(sgf) {}
    ~object() {
        if (sgf_ != nullptr)
            sgf_destroy(sgf_);
    }
    object(const object &) = delete;
    object &operator=(const object &) = delete;
    sgf_t *get() const { return sgf_; }
    // The answer is turned into a string at once, so the result stays valid through later adds and
    // answers.
    std::string digest() const { return hex(sgf_answer(sgf_), sgf_width(sgf_)); }

private:
    sgf_t *sgf_;
};

// A member's digest of one buffer, through a new object.
inline std::string digest_of(int32_t id, const void *data, size_t n) {
    object s(id);
    // The length is passed on as 32 bits, so n must fit in that.
    sgf_add(s.get(), data, static_cast<uint32_t>(n));
    return s.digest();
}

// The string's own size is used, so zero bytes inside the text are hashed too.
inline std::string digest_of(int32_t id, const std::string &text) {
    return digest_of(id, text.data(), text.size());
}

} // namespace sgf_test
