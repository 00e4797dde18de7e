// The transport's MD5 and digest text: RFC 1321 vectors and agreement with OpenSSL at every
// padding boundary and piece size.
#include "transport/md5.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex_of(const uint8_t d[16]) {
    // 16 bytes make 32 hex digits, plus the terminator.
    char text[33];
    // A fatal ASSERT needs a function returning void, so the helpers that return a string use
    // EXPECT.
    EXPECT_EQ(md5_to_hex(text, d), 0);
    return text;
}

std::string openssl_md5(const uint8_t *data, size_t len) {
    uint8_t d[16];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data, len, d, &n, EVP_md5(), nullptr), 1);
    return hex_of(d);
}

TEST(Md5, RfcVectorsInHexForm) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The last vector has 80 characters, more than one 64-byte block, so it covers a digest that
    // runs over several blocks.
    for (const auto &c : cases) {
        uint8_t d[16];
        md5_digest(c.in, std::strlen(c.in), d);
        EXPECT_EQ(hex_of(d), c.out) << c.in;
    }
}

TEST(Md5, HexRefusesNullPointers) {
    uint8_t d[16] = {};
    char text[33];
    EXPECT_EQ(md5_to_hex(nullptr, d), -1);
    EXPECT_EQ(md5_to_hex(text, nullptr), -1);
}

TEST(Md5, AgreesWithOpenSslForEveryLengthAndPieceSize) {
    // The fixed seed gives the same data on each run, so a failing length can be reproduced.
    std::mt19937 rng(5077);
    std::vector<uint8_t> data(1000);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    // Padding adds at least one byte and an 8-byte length, so a message needs another block from
    // 56 bytes past a block boundary. Lengths up to 300 cross that point at 56, 120, 184 and 248.
    for (size_t len = 0; len <= 300; ++len) {
        uint8_t d[16];
        md5_digest(data.data(), len, d);
        ASSERT_EQ(hex_of(d), openssl_md5(data.data(), len)) << len;
    }
    const std::string whole = openssl_md5(data.data(), data.size());
    // Pieces of 64 match the block, 63 and 65 shift the leftover on each call, and 1 fills it byte
    // by byte. The last piece may be short: 15 * 63 = 945 leaves 55.
    for (size_t piece : {1, 63, 64, 65}) {
        md5_ctx_t ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < data.size(); at += piece)
            md5_update(&ctx, data.data() + at, std::min(piece, data.size() - at));
        uint8_t d[16];
        md5_final(&ctx, d);
        EXPECT_EQ(hex_of(d), whole) << "pieces of " << piece;
    }
}

} // namespace
