// TLS on XCOMM connections between our own client and server endpoints, with certificates of a
// test CA made by the openssl tool: the handshake and the peer checks (chain, name, revocation,
// key files), the negotiation of TLS in both directions against a scripted peer, reads that
// keep to the buffers they were given, and a reconnect that starts a new handshake.
#include "tests/transport/xcomm_tls.h"
#include "transport/xcomm_int.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

using namespace xcomm_tls;
using korvane_test::copy_file;
using korvane_test::TempDir;
using korvane_test::TestPki;

namespace {

struct TlsPeers : ::testing::Test {
    std::string ip = korvane_test::loopback_address();
    TestPki pki;
    TempDir dirs{"korvane-tls"};
    TlsPeers() {
        pki.issue("server", "zul", "IP:" + ip);
        pki.issue("client", "backup host");
    }
    std::string dir(const std::string &name) const { return dirs.file(name); }
};

const bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A client's certificate directory, issued by a test CA, for a client against a scripted peer.
struct client_certs {
    TestPki pki;
    TempDir d{"korvane-tls"};
    client_certs() {
        pki.issue("client", "backup host");
        pki.fill_dir(dir(), "client");
    }
    std::string dir() const { return d.file("cli"); }
};

TEST_F(TlsPeers, RequestsAndResponsesTravelUnderTls) {
    pki.fill_dir(dir("srv"), "server");
    pki.fill_dir(dir("cli"), "client");
    tls_server s(ip, 7301, dir("srv"));
    s.start();
    client c;
    use_tls(c, dir("cli"), ip, false);
    ASSERT_EQ(c.open(ip, 7301), 0);
    xcomm_fd_t *fd = first_stream(&c.endp);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->ssl, nullptr);
    // TLS 1.3 where both sides have it.
    EXPECT_STREQ(xcomm_ssl_protocol(fd), "TLSv1.3");
    // A payload larger than one record, and many small ones in a row.
    bytes big(300000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 7);
    EXPECT_TRUE(echo_once(c, big));
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(echo_once(c, payload)) << i;
}

// What a client gets for certificate directories that are wrong in one way each.
TEST_F(TlsPeers, EveryBadCertificateFailsTheConnectWithAClearLine) {
    TestPki other("Other CA");
    other.issue("server", "zul", "IP:" + ip);
    other.issue("client", "backup host");
    pki.issue("elsewhere", "zul", "IP:127.9.9.9");
    pki.issue("by_cn", ip);
    pki.issue("revoked", "zul", "IP:" + ip);
    pki.revoke("revoked");

    struct Case {
        const char *what;
        std::function<void(const std::string &srv, const std::string &cli)> make;
        bool ok;
        const char *client_line; // in the client's log
        const char *server_line; // in the server's log
    };
    const std::vector<Case> cases = {
        {"server certificate of another CA",
         [&](auto &srv, auto &cli) {
             other.fill_dir(srv, "server");
             copy_file(pki.ca_cert(), srv + "/cacert.pem");
             pki.fill_dir(cli, "client");
         },
         false, "certificate verify failed", nullptr},
        {"no key.pem",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "server");
             pki.fill_dir(cli, "client");
             ::unlink((cli + "/key.pem").c_str());
         },
         false, "Can't read SSL keyfile", nullptr},
        {"key of another certificate",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "server");
             pki.fill_dir(cli, "client");
             copy_file(pki.key("server"), cli + "/key.pem");
         },
         false, "SSL Key and Certificate don't match", nullptr},
        {"revoked server certificate with crl.pem",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "revoked");
             pki.fill_dir(cli, "client", true);
         },
         false, "certificate revoked", nullptr},
        {"revoked server certificate without a list",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "revoked");
             pki.fill_dir(cli, "client");
         },
         true, nullptr, nullptr},
        {"server certificate naming another address",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "elsewhere");
             pki.fill_dir(cli, "client");
         },
         false, "does not name", nullptr},
        {"no alternative names, the address as Common Name",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "by_cn");
             pki.fill_dir(cli, "client");
         },
         true, nullptr, nullptr},
        {"client certificate of another CA: the server checks the chain",
         [&](auto &srv, auto &cli) {
             pki.fill_dir(srv, "server");
             other.fill_dir(cli, "client");
             copy_file(pki.ca_cert(), cli + "/cacert.pem");
         },
         false, nullptr, "xcomm_ssl_accept failed"},
    };
    int port = 7310;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d("korvane-tls-case");
        std::string srv = d.file("srv"), cli = d.file("cli");
        c.make(srv, cli);
        tls_server s(ip, ++port, srv);
        s.start();
        client cl;
        use_tls(cl, cli, ip, true);
        int rc = cl.open(ip, port);
        // A refused client certificate shows on the server; under TLS 1.3 the client learns
        // of it only at its first read.
        bool ok = rc == 0 && echo_once(cl, payload, 2000);
        EXPECT_EQ(ok, c.ok) << rc;
        if (!c.ok && c.server_line == nullptr) {
            EXPECT_EQ(rc, XCOMM_ERR_NEGOTIATE);
        }
        if (c.client_line != nullptr) {
            EXPECT_TRUE(cl.cap.has(c.client_line));
        }
        if (!c.ok && c.client_line != nullptr && rc != 0) {
            EXPECT_TRUE(cl.cap.has("xcomm_ssl_connect failed: rc=-722"));
        }
        if (c.server_line != nullptr) {
            for (int i = 0; i < 200 && !s.srv.cap.has(c.server_line); i++)
                usleep(10000);
            EXPECT_TRUE(s.srv.cap.has(c.server_line));
        }
    }
}

TEST_F(TlsPeers, TheNameCheckCanBeTurnedOff) {
    pki.issue("elsewhere", "zul", "IP:127.9.9.9");
    pki.fill_dir(dir("srv"), "elsewhere");
    pki.fill_dir(dir("cli"), "client");
    tls_server s(ip, 7330, dir("srv"));
    s.start();
    ASSERT_EQ(xcomm_ssl_name_check(), 1); // on unless turned off
    xcomm_ssl_set_name_check(0);
    client c;
    use_tls(c, dir("cli"), ip, true);
    int rc = c.open(ip, 7330);
    xcomm_ssl_set_name_check(1);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(echo_once(c, payload));
}

// A client that requires TLS against a peer whose answer agrees no TLS: both the answer with
// the TLS bits (0x55AA) and the one without any (rval 0) fail the connection.
TEST(TlsNegotiation, ARequiredClientRefusesEveryAnswerWithoutTls) {
    std::string ip = korvane_test::loopback_address();
    client_certs certs;
    struct Case {
        uint16_t rval, rpc_id;
        bool required;
        int rc;
    };
    const Case cases[] = {
        {5, XCOMM_RPC_PLAIN, true, XCOMM_ERR_NEGOTIATE},
        {0, XCOMM_RPC_PLAIN, true, XCOMM_ERR_NEGOTIATE},
        {0, XCOMM_RPC_PLAIN, false, 0},
        {5, XCOMM_RPC_PLAIN, false, 0},
    };
    int port = 7340;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rval " << c.rval << " required " << c.required);
        raw_listener peer(ip, ++port);
        client cl;
        use_tls(cl, certs.dir(), ip, c.required);
        auto opened = std::async(std::launch::async, [&] { return cl.open(ip, port); });
        raw_sock s = peer.accept();
        bytes ask = s.recv(24);
        ASSERT_EQ(ask.size(), 24u);
        fields f = parse(ask.data());
        // The client offers TLS (bit 1) and, when it must have it, asks for it.
        EXPECT_EQ(f.sz_l & 2, 2);
        EXPECT_EQ(f.rpc_id, c.required ? XCOMM_RPC_SSL : XCOMM_RPC_PLAIN);
        s.send(hdr(XCOMM_MSG_NEGOTIATE, 1, c.rval, c.rpc_id, 0, 0, 1, 0x1234));
        EXPECT_EQ(opened.get(), c.rc);
        EXPECT_EQ(cl.cap.has("SSL not supported by server"), c.rc != 0);
    }
}

// A client that offers TLS, answered plain, writes as a plain one: while its caller holds
// its writes back, the acknowledgement of a response read meanwhile waits for them and goes
// out with the next request, both written by the release alone (one message per pass, as the
// data mover runs it; before, an offering client wrote one message per call, so the request
// waited behind the acknowledgement for another pass).
TEST(TlsNegotiation, AClientAnsweredPlainSendsItsAcknowledgementWithTheNextRequest) {
    std::string ip = korvane_test::loopback_address();
    client_certs certs;
    int port = 7360;
    for (bool offers : {false, true}) {
        SCOPED_TRACE(offers ? "TLS offered" : "no TLS");
        raw_listener peer(ip, ++port);
        client cl;
        cl.endp.msgs_per_pass = 1;
        if (offers)
            use_tls(cl, certs.dir(), ip, false);
        auto opened = std::async(std::launch::async, [&] { return cl.open(ip, port); });
        raw_sock s = peer.accept();
        ASSERT_EQ(s.recv(24).size(), 24u);
        s.send(hdr(XCOMM_MSG_NEGOTIATE, 1, 5, XCOMM_RPC_PLAIN, 0, 0, 1, 0x1234));
        ASSERT_EQ(opened.get(), 0);

        xcomm_msg_t *first = request({'a'});
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, first), 0);
        ASSERT_EQ(s.recv(25).size(), 25u);
        xcomm_hold_writes(&cl.endp);
        s.send(msg(XCOMM_MSG_RSP, first->hdr.rpc_id, 9, 1, 0x77, {'b'}));
        ASSERT_EQ(cl.wait(first, 5000), first);
        EXPECT_TRUE(s.recv(1, 100).empty()) << "the acknowledgement waits for the held writes";
        xcomm_msg_t *second = request({'c'});
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, second), 0);
        ASSERT_EQ(xcomm_release_writes(&cl.ctx, &cl.endp), 0);
        bytes both = s.recv(24 + 25, 2000);
        ASSERT_EQ(both.size(), 49u);
        EXPECT_EQ(parse(both.data()).type, XCOMM_MSG_ACK);
        EXPECT_EQ(parse(both.data()).msg_id, 9);
        EXPECT_EQ(parse(both.data() + 24).type, XCOMM_MSG_REQ);
        EXPECT_EQ(both.back(), 'c');
        s.send(msg(XCOMM_MSG_RSP, second->hdr.rpc_id, 10, 2, 0x78, {'d'}));
        EXPECT_EQ(cl.wait(second, 5000), second);
        free_done(first);
        free_done(second);
    }
}

// A server that requires TLS refuses a client that does not agree it, whatever its rval says.
TEST(TlsNegotiation, ARequiredServerClosesOnClientsWithoutTls) {
    std::string ip = korvane_test::loopback_address();
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    TempDir d("korvane-tls");
    pki.fill_dir(d.file("srv"), "server");
    tls_server s(ip, 7350, d.file("srv"));
    s.start();
    for (uint16_t rval : {0, 1}) {
        SCOPED_TRACE(rval);
        raw_sock c = raw_connect(ip, 7350);
        c.send(hdr(XCOMM_MSG_NEGOTIATE, 1, rval, XCOMM_RPC_PLAIN, 0xFFFF, 0, 1, 0));
        EXPECT_TRUE(c.closed_by_peer());
    }
    // One that offers TLS is told to use it.
    raw_sock c = raw_connect(ip, 7350);
    c.send(hdr(XCOMM_MSG_NEGOTIATE, 1, 2, XCOMM_RPC_PLAIN, 0xFFFF, 0, 1, 0));
    bytes answer = c.recv(24);
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(parse(answer.data()).rpc_id, XCOMM_RPC_SSL);
}

// A bare pair of TLS sessions on a socket pair, for the reads and writes of the layer itself.
struct BarePair : ::testing::Test {
    TestPki pki;
    TempDir d{"korvane-tls"};
    client a, b; // endpoints only lend their TLS settings and logs
    xcomm_fd_t ca{}, cb{};
    void SetUp() override {
        pki.issue("one", "one");
        pki.fill_dir(d.file("one"), "one");
        ASSERT_EQ(xcomm_ssl_set_cert_dir(&a.endp, d.file("one").c_str()), 0);
        ASSERT_EQ(xcomm_ssl_set_cert_dir(&b.endp, d.file("one").c_str()), 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        ca.sock = sv[0];
        ca.endp = &a.endp;
        cb.sock = sv[1];
        cb.endp = &b.endp;
        auto accepted = std::async(std::launch::async, [&]() -> int {
            for (int i = 0; i < 500; i++) {
                int rc = xcomm_ssl_accept(&b.endp, &cb);
                if (rc != XCOMM_ERR_NOMSG)
                    return rc;
                struct pollfd p = {cb.sock, POLLIN, 0};
                poll(&p, 1, 10);
            }
            return int(XCOMM_ERR_TIMEOUT);
        });
        ASSERT_EQ(xcomm_ssl_connect(&a.endp, &ca), 0);
        ASSERT_EQ(accepted.get(), 0);
    }
    void TearDown() override {
        xcomm_ssl_close(&ca, 1);
        xcomm_ssl_close(&cb, 1);
        ::close(ca.sock);
        ::close(cb.sock);
    }
    int write(std::vector<bytes> parts) {
        std::vector<struct iovec> iov;
        for (auto &p : parts)
            iov.push_back({p.data(), p.size()});
        xcomm_msghdr_t list = {iov.data(), int(iov.size())};
        int err = 0;
        return xcomm_ssl_sendmsg(&ca, &list, &err);
    }
    int read(std::vector<bytes *> bufs, int *err) {
        std::vector<struct iovec> iov;
        for (auto *b : bufs)
            iov.push_back({b->data(), b->size()});
        xcomm_msghdr_t list = {iov.data(), int(iov.size())};
        for (int i = 0; i < 200; i++) {
            int n = xcomm_ssl_recvmsg(&cb, &b.endp, &list, 0, err);
            if (n != XCOMM_ERR_RCV || *err != EAGAIN)
                return n;
            struct pollfd p = {cb.sock, POLLIN, 0};
            poll(&p, 1, 10);
        }
        return XCOMM_ERR_TIMEOUT;
    }
};

TEST_F(BarePair, ReadsKeepToTheBuffersTheyWereGiven) {
    // Header and read-ahead written as two records come back in one call.
    bytes h(24, 0xAA), r(12, 0xBB);
    ASSERT_EQ(write({h, r}), 36);
    bytes h2(24), r2(12);
    int err = 0;
    EXPECT_EQ(read({&h2, &r2}, &err), 36);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(r2, r);
    // A record shorter than the first buffer fills only that buffer: the rest of it comes with
    // the next call, and no byte lands in the buffer after it.
    bytes rec(30, 0xCC);
    ASSERT_EQ(write({rec}), 30);
    bytes first(40, 0), second(10, 0);
    EXPECT_EQ(read({&first, &second}, &err), 30);
    EXPECT_EQ(bytes(first.begin(), first.begin() + 30), rec);
    EXPECT_EQ(second, bytes(10, 0));
    // Nothing more to read: would block.
    bytes none(8);
    struct iovec iov = {none.data(), none.size()};
    xcomm_msghdr_t list = {&iov, 1};
    EXPECT_EQ(xcomm_ssl_recvmsg(&cb, &b.endp, &list, 0, &err), XCOMM_ERR_RCV);
    EXPECT_EQ(err, EAGAIN);
    // The peer's goodbye reads as a close.
    xcomm_ssl_close(&ca, 0);
    EXPECT_EQ(read({&none}, &err), 0);
}

// A connection broken under TLS comes back on a new socket with a new handshake, and the
// request in flight is answered.
TEST_F(TlsPeers, AReconnectRunsANewHandshake) {
    pki.fill_dir(dir("srv"), "server");
    pki.fill_dir(dir("cli"), "client");
    tls_server s(ip, 7360, dir("srv"));
    s.start();
    client c;
    use_tls(c, dir("cli"), ip, true);
    ASSERT_EQ(c.open(ip, 7360), 0);
    ASSERT_TRUE(echo_once(c, payload));
    // The server's side breaks as a failing network breaks it: no goodbye, a reset.
    xcomm_endp_lock(&s.srv.endp);
    for (xcomm_link_t *l = s.srv.endp.active_list.next; l != &s.srv.endp.active_list; l = l->next) {
        xcomm_fd_t *fd = XCOMM_FD_OF(l);
        if (fd == &s.srv.endp.fds[0])
            continue;
        xcomm_ssl_close(fd, 1);
        struct linger lg = {1, 0};
        setsockopt(fd->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ASSERT_EQ(xcomm_server_reconnect(&s.srv.endp, fd), 0);
        break;
    }
    xcomm_endp_unlock(&s.srv.endp);
    EXPECT_TRUE(echo_once(c, payload));
    EXPECT_TRUE(c.cap.has("successfully re-connected"));
    EXPECT_TRUE(s.srv.cap.has("client to be reconnected"));
    xcomm_fd_t *fd = first_stream(&c.endp);
    ASSERT_NE(fd, nullptr);
    EXPECT_NE(fd->ssl, nullptr);
    EXPECT_TRUE(echo_once(c, payload));
}

} // namespace
