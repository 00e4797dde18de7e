// The SML transaction: both halves paired over a live connection where either side's
// configuration does or does not call for SML, a TLS credential that keeps the client plain,
// our client against scripted servers and our server against scripted clients, with the log
// lines of each side.
#include "engine/session/vd_trans_sml.h"

#include "engine/session/vd_trans.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/tls_certs.h"
#include "tests/engine/session/vd_trans_sml_rig.h"

#include <memory>
#include <string>
#include <vector>

using korvane_test::peer_script;
using korvane_test::transact_pair;
using korvane_test::transact_pair_options;

namespace {

// One rig of SML instances serves the whole suite: it is built once, kept in a static and reached
// by each test through sides. The tests differ in the pair they build from ends() and in which
// half, if any, they replace by a script.
struct VdTransSml : ::testing::Test {
    static void SetUpTestSuite() { sides = new sml_rig::instances(); }
    static void TearDownTestSuite() { delete sides; }
    static sml_rig::instances *sides;
    // The client's wish comes first and the server's second; both are bool, so swapping them
    // compiles and silently turns a row into its mirror image.
    static transact_pair_options ends(bool client_wants, bool server_wants) {
        return sides->ends(client_wants, server_wants);
    }
};
sml_rig::instances *VdTransSml::sides;

// Takes ownership of the stack: code and text are copied out and the stack is destroyed, so a
// call's result can be passed straight in and must not be used afterwards. NULL gives "none"; code
// 10019 gives "10019: " and the text.
std::string stack_text(zr_errstack_t *e) {
    std::string s =
        e == nullptr ? "none"
                     : std::to_string(zr_errstack_get_code(e)) + ": " + zr_errstack_get_text(e, 1);
    if (e != nullptr)
        zr_errstack_destroy(e);
    return s;
}

// Holds when neither end has a multilink bundle. Both ends are looked at, because one side
// switching alone would also be a failure. The streams are dereferenced unchecked, so the pair
// must have passed ok() first.
bool plain(const transact_pair &pair) {
    return pair.client_stream()->multilink->bundle == nullptr &&
           pair.server_stream()->multilink->bundle == nullptr;
}

// Runs the two real halves against each other in four cases that fall short of agreement. Each
// must end without an error, leave a log line per side that reflects its own view, and keep the
// connection usable for a ping.
TEST_F(VdTransSml, PairedHalvesThatDoNotAgreeStayPlain) {
    korvane_test::TestPki pki;
    // The client certificate is issued for the rig's client address, the one this end of the pair
    // stands for.
    pki.issue("client", "client", "IP:" + sides->client_ip);
    vd_credential_t *tls = nullptr;
    ASSERT_ZR_OK(vd_credential_create_certificate_files(
        VD_SECURITY_METHOD_TLS_SHA256_AES256, VD_CREDENTIAL_FORMAT_FILES, pki.ca_cert().c_str(),
        pki.cert("client").c_str(), pki.key("client").c_str(), nullptr, &tls));
    // The one-sided rows use a password credential, so their outcome follows from the
    // configuration and not from TLS. In the last row both configurations want SML, and the TLS
    // credential alone makes the client count it as not required, while the server still logs
    // "required but not agreed".
    vd_credential_t *password = nullptr;
    ASSERT_ZR_OK(
        vd_credential_create_password(VD_SECURITY_METHOD_SHA256_AES256, "secret", &password));
    struct row {
        const char *name;
        bool client_wants, server_wants;
        vd_credential_t *credential;
        const char *client_line, *server_line;
    };
    for (const row &r :
         std::vector<row>{{"neither wants it", false, false, nullptr, "not required and not agreed",
                           "not required and not agreed"},
                          {"only the server wants it", false, true, password,
                           "not required and not agreed", "required but not agreed"},
                          {"only the client wants it", true, false, password,
                           "required but not agreed", "not required and not agreed"},
                          {"both want it, but the client authenticates by TLS", true, true, tls,
                           "not required and not agreed", "required but not agreed"}}) {
        SCOPED_TRACE(r.name);
        // A fresh connection for each row, so that the transaction numbers checked below start
        // from the same point.
        transact_pair pair(ends(r.client_wants, r.server_wants));
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture client_log, server_log;
        int served = -1;
        std::vector<uint8_t> name;
        // The name on channel 0 is taken here, before the server half is entered;
        // vd_trans_sml_server starts with the request that follows it.
        pair.run_peer([&](transact_t *t) {
            korvane_test::read_channel(t, 0, &name);
            served = vd_trans_sml_server(t, server_log.log());
        });
        EXPECT_EQ(stack_text(vd_trans_sml_client(pair.client(), sides->client.sml, r.credential,
                                                 client_log.log())),
                  "none");
        // served, name and server_log are filled by the peer through references, so the join has
        // to come before they are read.
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(served, 0);
        EXPECT_EQ(std::string(name.begin(), name.end()), "SML");
        // Comparing with a list of one also shows that no second debug line was written.
        EXPECT_EQ(client_log.at(ZR_LOG_DEBUG),
                  std::vector<std::string>{std::string("SML client ") + r.client_line + "."});
        EXPECT_EQ(server_log.at(ZR_LOG_DEBUG),
                  std::vector<std::string>{std::string("SML server ") + r.server_line + "."});
        EXPECT_TRUE(plain(pair));
        // Both ends must report the same number, so neither has moved on to the next transaction
        // without the other.
        EXPECT_EQ(transact_get_number(pair.client()), 2u);
        EXPECT_EQ(transact_get_number(pair.server()), 2u);
        // The connection goes on: a Ping's worth of exchange.
        pair.run_peer([](transact_t *t) {
            std::vector<uint8_t> got;
            korvane_test::read_channel(t, 0, &got);
            // A zero status on channel 0 and an empty text on channel 1 make up a success, which
            // the ping client returns as no error.
            peer_script().u32(0, 0).end(0).end(1).eot().wait_eot().complete().play(t);
        });
        EXPECT_EQ(stack_text(vd_trans_ping_client(pair.client())), "none");
        pair.join_peer();
    }
    // The rows hold bare pointers to the credentials, which therefore live until the loop is done.
    vd_credential_destroy(tls);
    vd_credential_destroy(password);
}

// What our client sends and does against a server scripted to answer as the row says.
TEST_F(VdTransSml, OurClientAgainstScriptedServers) {
    // code and text are the status the script sends on channels 0 and 1, and answer goes on
    // channel 2. sent is what the client must have asked on channel 1; result is the code it
    // returns, or "none".
    struct row {
        const char *name;
        bool client_wants;
        uint32_t code;
        std::string text, answer;
        const char *sent, *line, *result;
    };
    // Agreement takes the exact word "TRUE": another case or a trailing blank counts as a refusal,
    // not as an error. A failure status outweighs a "TRUE" beside it, and 256 bytes, one more than
    // the limit of 255, give 10021.
    for (const row &r : std::vector<row>{
             {"\"true\" in lower case", true, 0, "", "true", "TRUE", "required but not agreed",
              "none"},
             {"\"TRUE \" with a blank", true, 0, "", "TRUE ", "TRUE", "required but not agreed",
              "none"},
             {"agreement to what was not asked", false, 0, "", "TRUE", "FALSE",
              "not required but agreed", "none"},
             {"a failure status", true, 10019, "The server is busy.\nInternal reference #0000ABCD.",
              "TRUE", "TRUE", "required but not agreed", "10019"},
             {"an answer past 255 bytes", true, 0, "", std::string(256, 'T'), "TRUE",
              "required but not agreed", "10021"}}) {
        SCOPED_TRACE(r.name);
        transact_pair pair(ends(r.client_wants, false));
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        std::vector<uint8_t> name, sent;
        pair.run_peer([&](transact_t *t) {
            korvane_test::read_channel(t, 0, &name);
            korvane_test::read_channel(t, 1, &sent);
            peer_script s;
            s.u32(0, r.code).end(0);
            // Channel 1 is ended whether or not there is text, so a success row gives the client
            // an ended, empty text.
            if (!r.text.empty())
                s.bytes(1, r.text);
            s.end(1).bytes(2, r.answer).end(2).eot().wait_eot().complete();
            // The script's own error is released unchecked; the row is judged by what the client
            // returns and logs.
            zr_errstack_t *e = s.play(t);
            if (e != nullptr)
                zr_errstack_destroy(e);
        });
        std::string result =
            stack_text(vd_trans_sml_client(pair.client(), sides->client.sml, nullptr, log.log()));
        // find() gives npos for "none", so substr keeps the whole word; for "10021: ..." it keeps
        // "10021".
        EXPECT_EQ(result.substr(0, result.find(':')), r.result) << result;
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(std::string(name.begin(), name.end()), "SML");
        EXPECT_EQ(std::string(sent.begin(), sent.end()), r.sent);
        EXPECT_EQ(log.at(ZR_LOG_DEBUG),
                  std::vector<std::string>{std::string("SML client ") + r.line + "."});
        // A failure goes back to the caller as the return value and leaves no error line in the
        // log.
        EXPECT_TRUE(log.at(ZR_LOG_ERROR).empty());
        EXPECT_TRUE(plain(pair));
        // Even the rows that return an error must leave the connection unfailed and ready for the
        // next transaction.
        EXPECT_FALSE(transact_failed(pair.client()));
        EXPECT_EQ(transact_get_number(pair.client()), 2u);
    }
}

// Our server against clients scripted to ask as the row says; the server wants SML unless the
// row says otherwise.
TEST_F(VdTransSml, OurServerAgainstScriptedClients) {
    // request is sent on channel 1; code is the status the server must send, with 0 for success.
    struct row {
        const char *name;
        std::string request;
        bool server_wants;
        const char *answer, *line;
        uint32_t code;
    };
    // The server answers "FALSE" in each row. A "TRUE" it does not want is turned down, hence "not
    // agreed". The 300-byte request gets both the "FALSE" and a status of 10021.
    for (const row &r : std::vector<row>{
             {"\"FALSE\"", "FALSE", true, "FALSE", "required but not agreed", 0},
             {"\"true\" in lower case", "true", true, "FALSE", "required but not agreed", 0},
             {"\"TRUE\" to a server that does not want it", "TRUE", false, "FALSE",
              "not required and not agreed", 0},
             {"no request at all", "", true, "FALSE", "required but not agreed", 0},
             {"a request past 255 bytes", std::string(300, 'T'), true, "FALSE",
              "required but not agreed", 10021}}) {
        SCOPED_TRACE(r.name);
        transact_pair pair(ends(false, r.server_wants));
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        int served = -1;
        pair.run_peer([&](transact_t *t) {
            std::vector<uint8_t> name;
            korvane_test::read_channel(t, 0, &name);
            served = vd_trans_sml_server(t, log.log());
        });
        transact_t *t = pair.client();
        // With an empty request, channel 1 is ended without a byte, which the server has to treat
        // as no wish for SML.
        ASSERT_ZR_OK(peer_script().bytes(0, "SML").end(0).bytes(1, r.request).end(1).eot().play(t));
        std::vector<uint8_t> answer;
        ASSERT_TRUE(korvane_test::read_channel(t, 2, &answer));
        EXPECT_EQ(std::string(answer.begin(), answer.end()), r.answer);
        // A NULL status means success and is compared as 0.
        zr_errstack_t *status = vd_trans_receive_status(t, 0, 1);
        EXPECT_EQ(status != nullptr ? zr_errstack_get_code(status) : 0, r.code);
        if (status != nullptr)
            zr_errstack_destroy(status);
        // The client takes the server's end and completes its side before the join, so that a
        // server waiting for the close is not left hanging.
        ASSERT_ZR_OK(peer_script().wait_eot().complete().play(t));
        EXPECT_FALSE(pair.join_peer());
        // The over-long request is refused through the status, so the server half still returns 0.
        EXPECT_EQ(served, 0);
        EXPECT_EQ(log.at(ZR_LOG_DEBUG),
                  std::vector<std::string>{std::string("SML server ") + r.line + "."});
        EXPECT_TRUE(plain(pair));
    }
}

// Without an instance the client must stop before it sends anything. No peer is run, as there is
// nothing to answer.
TEST_F(VdTransSml, AClientWithoutAnInstanceIsAMisuse) {
    transact_pair pair(ends(true, true));
    ASSERT_TRUE(pair.ok()) << pair.error();
    zr_test::assert_capture asserts;
    // The NULL returned here looks like success; the captured assertion is what tells the misuse
    // apart.
    EXPECT_EQ(vd_trans_sml_client(pair.client(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(asserts.only(), "NULL SML object.");
    EXPECT_EQ(transact_available(pair.server(), 0), 0u);
}

} // namespace
