// The md5 signature function and the one-shot MD5 against RFC 1321 and OpenSSL's EVP MD5.
#include "filters/signature/sf_md5.h"

#include "tests/filters/signature/sgf_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sgf_test::hex;
using sgf_test::object;

using sgf_test::evp_md5;

namespace {

// Each text is hashed twice, once by adding it to a new signature object and once by the one-shot
// call, and both must give the published digest.
TEST(SfMd5, Rfc1321SuiteThroughObjectsAndTheOneShot) {
    struct Case {
        const char *text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        uint32_t n = static_cast<uint32_t>(strlen(c.text));
        object s(SGF_MD5);
        sgf_add(s.get(), c.text, n);
        EXPECT_EQ(s.digest(), c.digest) << '"' << c.text << '"';
        uint8_t d[16];
        sf_md5_buffer(c.text, n, d);
        EXPECT_EQ(hex(d, 16), c.digest);
    }
    // A null pointer is allowed when the length is 0, and the result is the digest of the empty
    // message.
    uint8_t d[16];
    sf_md5_buffer(nullptr, 0, d);
    EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// The standard tests, and the lengths round the point where the pad spills into one more block.
TEST(SfMd5, StandardInputsAndPadBoundariesEqualEvp) {
    for (uint32_t t : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 14u, 100u, 101u}) {
        uint32_t n = 0;
        const uint8_t *input = sgf_standard_input(t, &n);
        object s(SGF_MD5);
        sgf_add(s.get(), input, n);
        EXPECT_EQ(s.digest(), evp_md5(input, n)) << "test " << t;
        // The stored answer table is a second reference beside EVP. It goes through same_hex
        // because its letter case may differ, and a null entry counts as a mismatch.
        EXPECT_TRUE(sgf_test::same_hex(s.digest(), sf_md5_answer(t))) << "test " << t;
    }
    std::vector<uint8_t> data(65);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    // The pad needs one marker byte and eight length bytes: 55 + 9 = 64 just fills a block, while
    // 56 forces a second one. 64 leaves nothing pending before the pad and 65 leaves one byte.
    for (uint32_t n : {55u, 56u, 63u, 64u, 65u}) {
        uint8_t d[16];
        sf_md5_buffer(data.data(), n, d);
        EXPECT_EQ(hex(d, 16), evp_md5(data.data(), n)) << n;
    }
}

TEST(SfMd5, BufferVerify) {
    static const char text[] = "message digest";
    uint8_t d[16];
    // Taking 1 off sizeof leaves out the terminating zero, so 14 bytes are hashed.
    sf_md5_buffer(text, sizeof text - 1, d);
    EXPECT_TRUE(sf_md5_buffer_verify(text, sizeof text - 1, d));
    // One flipped bit in the first, a middle or the last byte must be noticed, which a comparison
    // of only part of the digest would miss.
    for (int i : {0, 7, 15}) {
        uint8_t changed[16];
        memcpy(changed, d, 16);
        changed[i] ^= 0x01;
        EXPECT_FALSE(sf_md5_buffer_verify(text, sizeof text - 1, changed)) << i;
    }
}

} // namespace
