// The answer to the appliance's challenge against OpenSSL's MD5 of the block it must cover.
#include "lib/stspiKorvane/pgnserver.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ServerHandle, ChallengeResponseCoversTheFirst32BytesOfTheSecret) {
    uint8_t challenge[64];
    for (int i = 0; i < 64; i++)
        challenge[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string forty(40, 'x');
    struct Case {
        std::string secret, covered;
    };
    for (const Case &c :
         {Case{"", ""}, Case{"tenletters", "tenletters"}, Case{forty, forty.substr(0, 32)}}) {
        // The block: the covered secret zero-padded to 32 bytes, the challenge, 32 zero bytes.
        uint8_t block[128] = {};
        std::memcpy(block, c.covered.data(), c.covered.size());
        std::memcpy(block + 32, challenge, 64);
        uint8_t want[16];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(block, sizeof block, want, &n, EVP_md5(), nullptr), 1);
        uint8_t got[16];
        pgn_auth_response(c.secret.c_str(), got, challenge);
        EXPECT_EQ(0, std::memcmp(got, want, 16)) << c.secret.size() << " characters";
    }
}
