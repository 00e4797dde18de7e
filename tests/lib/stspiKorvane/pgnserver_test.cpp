// The answer to the appliance's challenge against OpenSSL's MD5 of the block it must cover, and
// the wipe of the credential a freed handle kept.
#include "lib/stspiKorvane/pgnserver.h"

#include "lib/stspiKorvane/pgnentry.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

namespace {

// What the free left in the credential of the last handle it freed.
std::vector<char> freed_credential;

void record_freed(const pgn_server_handle_t *sh) {
    const char *p = reinterpret_cast<const char *>(&sh->credential);
    freed_credential.assign(p, p + sizeof sh->credential);
}

pgn_server_handle_t *handle_with_credential() {
    auto *sh = new stspi_server_s{};
    snprintf(sh->credential.data, sizeof sh->credential.data, "backup");
    snprintf(sh->credential.data + 7, sizeof sh->credential.data - 7, "s3cret");
    sh->credential.length = 14;
    return sh;
}

} // namespace

class ServerHandleFree : public plugin_test::PluginTest {};

// The user name and secret kept in a handle are wiped before its memory goes back, whether the
// handle is freed after a failed open or by a close.
TEST_F(ServerHandleFree, TheKeptCredentialIsWipedOnEveryFree) {
    in_child([&] {
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        pgn_server_handle_free_hook = record_freed;
        const std::vector<char> zeros(sizeof(stspi_credential_t), 0);
        freed_credential.clear();
        pgn_free_server_handle(handle_with_credential());
        EXPECT_EQ(freed_credential, zeros) << "freed by a failed open";
        freed_credential.clear();
        // A handle without a connection is refused by close and freed all the same.
        EXPECT_EQ(pgn_close_server(handle_with_credential()), STS_ERR_INVALID_ARG);
        EXPECT_EQ(freed_credential, zeros) << "freed by a close";
        pgn_server_handle_free_hook = nullptr;
    });
}
