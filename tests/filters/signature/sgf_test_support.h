// Helpers of the signature tests: digests as text, and a signature object freed at scope end.
#pragma once

#include "filters/signature/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace sgf_test {

inline std::string hex(const uint8_t *d, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

inline std::string evp_md5(const uint8_t *p, size_t n) {
    uint8_t d[16];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
    return hex(d, 16);
}

// The reflected CRC of the polynomial, one bit at a time.
inline uint32_t bitwise_crc(uint32_t poly, const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    }
    return ~c;
}

// Answer tables mix letter cases.
inline bool same_hex(const std::string &a, const char *b) {
    if (b == nullptr || a.size() != std::char_traits<char>::length(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

class object {
public:
    explicit object(int32_t id) : sgf_(sgf_create(id)) {}
    explicit object(sgf_t *sgf) : sgf_(sgf) {}
    ~object() {
        if (sgf_ != nullptr)
            sgf_destroy(sgf_);
    }
    object(const object &) = delete;
    object &operator=(const object &) = delete;
    sgf_t *get() const { return sgf_; }
    std::string digest() const { return hex(sgf_answer(sgf_), sgf_width(sgf_)); }

private:
    sgf_t *sgf_;
};

} // namespace sgf_test
