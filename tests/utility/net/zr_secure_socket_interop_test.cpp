// TLS against a third party: our client against openssl s_server and our server against
// openssl s_client, with certificates of a test CA.
#include "tests/support/openssl_tool.h"
#include "tests/utility/net/net_rig.h"

#include <string>
#include <vector>

using korvane_test::OpensslTool;
using korvane_test::TestPki;
using net_rig::credential_holder;
using net_rig::listener_holder;
using net_rig::socket_holder;

namespace {

// These tests run real TLS handshakes between our sockets and an openssl process, once with each
// side as the client. Each case starts openssl with its own arguments, connects over TCP, and then
// runs the TLS step on the connected socket. Cases that must fail check the start of our error
// lines and go on to the next case, while the others also send a line each way. The loopback
// address kept here goes into the server certificates as well as the connections, so the two must
// stay the same.
struct TlsInterop : ::testing::Test {
    static void SetUpTestSuite() { net_rig::start_tls(); }
    std::string ip = korvane_test::loopback_address();
};

TEST_F(TlsInterop, OurClientAgainstOpensslServer) {
    // Two CAs are needed because the cipher suite ties down the key type: ECDHE-ECDSA needs an EC
    // server certificate, AES256-SHA256 an RSA one.
    TestPki ec, rsa("RSA CA", true);
    for (TestPki *p : {&ec, &rsa}) {
        p->issue("server", "zul", "IP:" + ip);
        p->issue("client", "backup host");
    }
    struct Case {
        const char *what;
        TestPki *pki;
        std::vector<std::string> args;
        const char *protocol, *cipher; // nullptr cipher: not checked
        const char *error;             // a part of our lines when the handshake must fail
    };
    // The AES128-SHA row also turns TLS 1.3 off, because -cipher does not govern TLS 1.3 suites
    // and the two sides could still agree on one of those. In the TLS 1.1 row, SECLEVEL=0 lets
    // openssl itself offer the old protocol, so that the refusal comes from our client.
    const Case cases[] = {
        {"TLS 1.3 where both have it", &ec, {}, "TLSv1.3", nullptr, nullptr},
        {"TLS 1.2 prefers forward secrecy",
         &ec,
         {"-no_tls1_3"},
         "TLSv1.2",
         "ECDHE-ECDSA-AES256-GCM-SHA384",
         nullptr},
        {"a peer offering only TLS 1.2 with AES256-SHA256",
         &rsa,
         {"-tls1_2", "-cipher", "AES256-SHA256"},
         "TLSv1.2",
         "AES256-SHA256",
         nullptr},
        {"no suite in common",
         &rsa,
         {"-no_tls1_3", "-cipher", "AES128-SHA"},
         nullptr,
         nullptr,
         "Failed to connect the secure socket. | "},
        {"below TLS 1.2",
         &rsa,
         {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
         nullptr,
         nullptr,
         "Failed to connect the secure socket. | "},
    };
    // Raised before use, so the five cases listen on 7601 to 7605. A fresh port for each keeps a
    // case clear of the previous server's socket.
    int port = 7600;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ++port;
        // With -Verify the server demands a client certificate, and -naccept 1 makes it exit after
        // one connection.
        std::vector<std::string> args = {"s_server",
                                         "-accept",
                                         ip + ":" + std::to_string(port),
                                         "-cert",
                                         c.pki->cert("server"),
                                         "-key",
                                         c.pki->key("server"),
                                         "-CAfile",
                                         c.pki->ca_cert(),
                                         "-Verify",
                                         "1",
                                         "-naccept",
                                         "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        OpensslTool server(args);
        // s_server prints ACCEPT once it is listening. Connecting earlier could be refused.
        ASSERT_TRUE(server.wait_for("ACCEPT")) << server.output();
        credential_holder cred;
        ASSERT_ZR_OK(net_rig::make_credential(*c.pki, "client", &cred));
        zr_socket_t *s = nullptr;
        ASSERT_ZR_OK(zr_socket_connect(ip.c_str(), port, 5000, 13, nullptr, &s));
        // Nothing below closes s by hand. The holder covers the rest of the pass, including the
        // continue and the early returns of the ASSERT macros.
        socket_holder client(s);
        zr_errstack_t *e = zr_socket_tls_connect(s, cred.c);
        if (c.error != nullptr) {
            ASSERT_NE(e, nullptr);
            // Position 0 means the lines must begin with this text, not merely contain it. What
            // follows the separator is left open.
            EXPECT_EQ(zr_test::stack_lines(e).find(c.error), 0u) << zr_test::stack_lines(e);
            zr_errstack_destroy(e);
            continue;
        }
        ASSERT_ZR_OK(e) << server.output();
        EXPECT_STREQ(zr_secure_socket_protocol(s->tls), c.protocol);
        if (c.cipher != nullptr) {
            EXPECT_STREQ(zr_secure_socket_cipher(s->tls), c.cipher);
        }
        // Data both ways: s_server prints what it reads and sends what it is given.
        ASSERT_TRUE(net_rig::write_all(s, "ping\n", 5));
        EXPECT_TRUE(server.wait_for("ping")) << server.output();
        server.send("pong\n");
        // Exactly the five bytes of "pong\n" with no room for a terminator, hence the explicit
        // length when the string is built.
        char got[5] = {};
        ASSERT_TRUE(net_rig::read_all(s, got, 5));
        EXPECT_EQ(std::string(got, 5), "pong\n");
    }
}

TEST_F(TlsInterop, OpensslClientAgainstOurServer) {
    // The third CA issues only a client certificate, which our server has no reason to accept.
    TestPki ec, rsa("RSA CA", true), other("Other CA");
    for (TestPki *p : {&ec, &rsa}) {
        p->issue("server", "zul", "IP:" + ip);
        p->issue("client", "backup host");
    }
    other.issue("client", "backup host");
    // A null expected text marks a case in which our server must refuse the client.
    struct Case {
        const char *what;
        TestPki *pki;                  // of our server and of the CA s_client trusts
        std::vector<std::string> args; // further s_client arguments
        const char *expected;          // in s_client's output when we accept it
    };
    // The certificates must already be issued, since their paths are read while this table is
    // built. In the refused cases s_client still trusts the CA of our server's certificate, so it
    // is the client's certificate, or its absence, that decides.
    const Case cases[] = {
        {"a client certificate of our CA",
         &ec,
         {"-cert", ec.cert("client"), "-key", ec.key("client")},
         "Protocol version: TLSv1.3"},
        {"TLS 1.2 with AES256-SHA256 only",
         &rsa,
         {"-cert", rsa.cert("client"), "-key", rsa.key("client"), "-tls1_2", "-cipher",
          "AES256-SHA256"},
         "Ciphersuite: AES256-SHA256"},
        {"a client certificate of another CA",
         &ec,
         {"-cert", other.cert("client"), "-key", other.key("client")},
         nullptr},
        {"no client certificate", &ec, {}, nullptr},
    };
    // Port 0 lets the system pick a free port. One listener serves all the cases, and each
    // s_client is told the port it got.
    listener_holder listener(ip, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With -verify_return_error a server certificate that fails the CA or address check ends
        // the handshake instead of only being reported. -brief prints the short summary that the
        // expected texts are taken from.
        std::vector<std::string> args = {"s_client",
                                         "-connect",
                                         ip + ":" + std::to_string(listener.port()),
                                         "-CAfile",
                                         c.pki->ca_cert(),
                                         "-verify_ip",
                                         ip,
                                         "-verify_return_error",
                                         "-brief"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The client may start before accept is called, because the listener is already open and
        // the connection waits in its queue.
        OpensslTool peer(args);
        credential_holder cred;
        ASSERT_ZR_OK(net_rig::make_credential(*c.pki, "server", &cred));
        socket_holder server(listener.accept(10000, 13, 10000));
        ASSERT_NE(server.s, nullptr);
        zr_errstack_t *e = zr_socket_tls_accept(server.s, cred.c);
        // The verdict is read from our side. In TLS 1.3 a client can finish its handshake before
        // the server has judged its certificate, so s_client's output would not settle it.
        if (c.expected == nullptr) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_test::stack_lines(e).find("Failed to accept the secure socket. | "), 0u)
                << zr_test::stack_lines(e);
            zr_errstack_destroy(e);
            continue;
        }
        ASSERT_ZR_OK(e);
        EXPECT_TRUE(peer.wait_for(c.expected)) << peer.output();
        ASSERT_TRUE(net_rig::write_all(server.s, "hello\n", 6));
        EXPECT_TRUE(peer.wait_for("hello")) << peer.output();
        peer.send("bye\n");
        char got[4] = {};
        ASSERT_TRUE(net_rig::read_all(server.s, got, 4));
        EXPECT_EQ(std::string(got, 4), "bye\n");
    }
}

} // namespace
