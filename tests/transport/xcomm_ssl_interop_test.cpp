// The TLS layer against a third party: our client handshake against openssl s_server and our
// server handshake against openssl s_client, on a bare connected socket (TLS starts only after
// the XCOMM negotiate, which the openssl tools do not speak), with certificates of a test CA.
#include "tests/support/openssl_tool.h"
#include "tests/transport/xcomm_tls.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

using namespace xcomm_tls;
using korvane_test::TempDir;
using Tool = korvane_test::OpensslTool;
using korvane_test::TestPki;

namespace {

// Drives one side of a TLS handshake in-process while a child openssl process plays the other, one
// process and one port per case. Certificates are issued for the fixture's ip, which is also the
// address connected to, so a name mismatch can't be the reason a case fails. Each case gets a new
// endpoint and a new session, so nothing carries over from one handshake to the next except the
// certificates.
struct Interop : ::testing::Test {
    std::string ip = korvane_test::loopback_address();
    TempDir d{"korvane-tls"};
};

// Our client handshake on a socket connected to ip:port; the result, with the session's
// protocol and cipher when it succeeded.
struct Outcome {
    int rc;
    std::string protocol, cipher;
    std::string log; // the client's lines
};

// Makes TLS required and gives ip as the peer name, then calls the TLS layer directly on the
// connected socket. The fd is filled by hand with just the socket and its endpoint. One call to
// xcomm_ssl_connect has to bring the final result, since there is no retry here, unlike the accept
// loop in the second test.
Outcome connect_tls(const std::string &ip, int port, const std::string &dir) {
    client c;
    use_tls(c, dir, ip, true);
    raw_sock s = raw_connect(ip, port);
    xcomm_set_nonblocking(s.fd, true);
    xcomm_fd_t fd{};
    fd.sock = s.fd;
    fd.endp = &c.endp;
    Outcome o{xcomm_ssl_connect(&c.endp, &fd), "", ""};
    // Both strings are copied out of the live session, so this must come before the close; after a
    // failure they stay empty.
    if (o.rc == 0) {
        o.protocol = xcomm_ssl_protocol(&fd);
        o.cipher = SSL_get_cipher_name(fd.ssl);
    }
    xcomm_ssl_close(&fd, 0);
    for (const auto &l : c.cap.lines)
        o.log += l;
    return o;
}

TEST_F(Interop, OurClientAgainstOpensslServer) {
    TestPki ec, rsa("RSA CA", true), other("Other CA");
    // All three CAs issue the same names, so a certificate of the other CA differs in its issuer
    // and not in whom it names.
    for (TestPki *p : {&ec, &rsa, &other}) {
        p->issue("server", "zul", "IP:" + ip);
        p->issue("client", "backup host");
    }
    struct Case {
        const char *what;
        TestPki *pki; // of the server's certificate
        std::vector<std::string> args;
        bool ok;
        // A null cipher leaves the suite unchecked, as in the TLS 1.3 case.
        const char *protocol, *cipher; // expected, when ok
        const char *reason;            // in the client's lines, when not
    };
    // The suite dictates the CA: ECDHE-ECDSA needs an EC server key, while AES256-SHA256 uses RSA
    // key exchange. The two "alert" reasons are refusals sent by the server; the last one is the
    // client's own verification.
    const std::vector<Case> cases = {
        {"TLS 1.3 where both have it", &ec, {}, true, "TLSv1.3", nullptr},
        {"TLS 1.2 prefers forward secrecy",
         &ec,
         {"-no_tls1_3"},
         true,
         "TLSv1.2",
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"an appliance that speaks only AES256-SHA256",
         &rsa,
         {"-tls1_2", "-cipher", "AES256-SHA256"},
         true,
         "TLSv1.2",
         "AES256-SHA256"},
        {"below TLS 1.2",
         &rsa,
         {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
         false,
         nullptr,
         nullptr,
         "alert protocol version"},
        {"none of the offered suites",
         &rsa,
         {"-no_tls1_3", "-cipher", "AES128-SHA"},
         false,
         nullptr,
         nullptr,
         "alert handshake failure"},
        {"a server certificate of another CA",
         &other,
         {},
         false,
         nullptr,
         nullptr,
         "Certificate doesn't verify: 20:unable to get local issuer certificate"},
    };
    // Incremented before use, so the six cases take ports 7502 to 7507.
    int port = 7501;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ++port;
        // With the other CA's server, the client keeps the ec directory and so trusts only a CA
        // that did not sign the server's certificate. Everywhere else both sides share one CA.
        TestPki &client_pki = c.pki == &other ? ec : *c.pki;
        std::string cli = d.file("cli" + std::to_string(port));
        client_pki.fill_dir(cli, "client");
        // Capital -Verify makes the client certificate mandatory, and -naccept 1 ends the server
        // after one connection.
        std::vector<std::string> args = {"s_server",
                                         "-accept",
                                         ip + ":" + std::to_string(port),
                                         "-cert",
                                         c.pki->cert("server"),
                                         "-key",
                                         c.pki->key("server"),
                                         "-CAfile",
                                         client_pki.ca_cert(),
                                         "-Verify",
                                         "1",
                                         "-naccept",
                                         "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Tool server(args);
        // s_server prints ACCEPT once it is listening; connecting sooner could be refused and look
        // like a TLS failure.
        ASSERT_TRUE(server.wait_for("ACCEPT")) << server.output();
        Outcome o = connect_tls(ip, port, cli);
        if (!c.ok) {
            // Every refusal gives the same code, so only the log text tells which check stopped
            // the handshake.
            EXPECT_EQ(o.rc, XCOMM_ERR_AUTH) << o.protocol;
            EXPECT_NE(o.log.find(c.reason), std::string::npos) << o.log;
            // The expected protocol is null in failing cases and must not reach the comparisons
            // below.
            continue;
        }
        ASSERT_EQ(o.rc, 0) << server.output();
        EXPECT_EQ(o.protocol, c.protocol);
        if (c.cipher != nullptr) {
            EXPECT_EQ(o.cipher, c.cipher);
        }
    }
}

TEST_F(Interop, OpensslClientAgainstOurServer) {
    TestPki pki, other("Other CA");
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    // Same subject as the accepted client, so only the issuer can cause the refusal.
    other.issue("client", "backup host");
    pki.fill_dir(d.file("srv"), "server");
    struct Case {
        const char *what;
        std::vector<std::string> identity; // s_client's certificate arguments
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a client certificate of our CA",
         {"-cert", pki.cert("client"), "-key", pki.key("client")},
         true},
        {"a client certificate of another CA",
         {"-cert", other.cert("client"), "-key", other.key("client")},
         false},
        {"no client certificate", {}, false},
    };
    int port = 7520;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The listener exists before s_client starts, so the tool can't connect too early.
        raw_listener listener(ip, ++port);
        // Without -verify_return_error s_client would carry on after a failed check of our
        // certificate. -brief prints the summary lines that the successful case waits for.
        std::vector<std::string> args = {
            "s_client",   "-connect", ip + ":" + std::to_string(port), "-CAfile", pki.ca_cert(),
            "-verify_ip", ip,         "-verify_return_error",          "-brief"};
        args.insert(args.end(), c.identity.begin(), c.identity.end());
        Tool peer(args);
        raw_sock s = listener.accept(10000);
        ASSERT_GE(s.fd, 0);
        xcomm_set_nonblocking(s.fd, true);
        client srv; // lends the server's TLS settings and log
        ASSERT_EQ(xcomm_ssl_set_cert_dir(&srv.endp, d.file("srv").c_str()), 0);
        xcomm_fd_t fd{};
        fd.sock = s.fd;
        fd.endp = &srv.endp;
        int rc = XCOMM_ERR_NOMSG;
        // The accept is resumable: XCOMM_ERR_NOMSG means the handshake needs more from the peer,
        // and the same fd is passed again. At most 1000 rounds of up to 10 ms each bound the wait
        // to about 10 seconds; a stalled peer leaves XCOMM_ERR_NOMSG in rc, which fails either
        // branch.
        for (int i = 0; i < 1000 && rc == XCOMM_ERR_NOMSG; i++) {
            rc = xcomm_ssl_accept(&srv.endp, &fd);
            struct pollfd p = {s.fd, POLLIN, 0};
            if (rc == XCOMM_ERR_NOMSG)
                poll(&p, 1, 10);
        }
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(peer.wait_for("Verification: OK")) << peer.output();
            EXPECT_TRUE(peer.wait_for("Protocol version: TLSv1.3")) << peer.output();
        } else {
            // The verdict is read on our side because under TLS 1.3 a client can finish its
            // handshake before the server has judged its certificate.
            EXPECT_EQ(rc, XCOMM_ERR_AUTH);
            EXPECT_TRUE(srv.cap.has("SSL_accept fd="));
        }
        // Closed only after the waits above, so s_client reports on a session that is still open.
        xcomm_ssl_close(&fd, 0);
    }
}

} // namespace
