// The shared MD5 transform against the RFC 1321 test suite, fed whole and in random pieces.
#include "utility/core/md5/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Checks the streaming calls (init, update, final) against known digests, then the block function
// by itself. Each input is hashed whole and then in 50 random splits through the same context,
// which init must fully reset after each final. Digests are compared as lower-case hex, the form
// the table holds.
struct rfc_case {
    const char *input;
    const char *digest;
};

// RFC 1321, appendix A.5.
const rfc_case rfc_suite[] = {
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

std::string hex(const uint8_t d[16]) {
    char out[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last, at
    // offset 30, puts it in out[32].
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

TEST(Md5Core, RfcSuiteWholeAndInRandomPieces) {
    std::mt19937 rng(1321);
    for (const rfc_case &c : rfc_suite) {
        size_t len = std::strlen(c.input);
        korvane_md5_ctx ctx;
        uint8_t d[16];
        korvane_md5_init(&ctx);
        korvane_md5_update(&ctx, c.input, len);
        korvane_md5_final(&ctx, d);
        EXPECT_EQ(hex(d), c.digest) << "whole: \"" << c.input << "\"";

        for (int round = 0; round < 50; ++round) {
            korvane_md5_init(&ctx);
            size_t at = 0;
            while (at < len) {
                // A piece may be 0 bytes or all that is left, so empty updates are covered too.
                // For the empty input the loop is skipped and final directly follows init.
                size_t piece = std::uniform_int_distribution<size_t>(0, len - at)(rng);
                korvane_md5_update(&ctx, c.input + at, piece);
                at += piece;
            }
            korvane_md5_final(&ctx, d);
            ASSERT_EQ(hex(d), c.digest) << "pieces: \"" << c.input << "\"";
        }
    }
}

TEST(Md5Core, BlocksAtAnyAlignmentAgree) {
    // Offset 3 from a 16-byte boundary is misaligned for any word access, and the 8 spare bytes
    // leave room for it: 3 + 256 is within 264.
    alignas(16) uint8_t buf[64 * 4 + 8];
    for (size_t i = 0; i < sizeof buf; ++i)
        buf[i] = static_cast<uint8_t>(i * 7 + 3);
    // Both runs must start from the same state, as the function updates it in place; the values
    // themselves are arbitrary.
    uint32_t ref[4] = {1, 2, 3, 4};
    uint8_t aligned[64 * 4];
    std::memcpy(aligned, buf + 3, sizeof aligned);
    korvane_md5_blocks(ref, aligned, 4);
    uint32_t odd[4] = {1, 2, 3, 4};
    korvane_md5_blocks(odd, buf + 3, 4);
    EXPECT_EQ(std::memcmp(ref, odd, sizeof ref), 0);
}

} // namespace
