// TLS sessions between our own ends on the test's own loopback address: a mutual handshake and
// data both ways, every kind of refused peer, a clean close, and the bounded waits of the
// handshake and the close.
#include "tests/utility/net/net_rig.h"
#include "utility/net/zr_net_cancel.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using korvane_test::TestPki;
using net_rig::credential_holder;
using net_rig::host_of;
using net_rig::listener_holder;
using net_rig::port_of;
using net_rig::socket_holder;
using net_rig::thread_cpu_seconds;

namespace {

// The TLS library is started once for the whole suite, before the first test runs, and the tests
// below count on that: none of them starts it except the one that checks a second start. Each test
// object asks for its own loopback address, which then goes into the certificates as well as the
// sockets.
struct Tls : ::testing::Test {
    static void SetUpTestSuite() { net_rig::start_tls(); }
    std::string ip = korvane_test::loopback_address();
};

// The outcome of one handshake at each end.
struct handshake_result {
    std::string client, server; // the error lines, "" when that end succeeded
};

// Takes over the error stack: the text is copied out first and the stack is then released, so a
// caller must not touch e afterwards. Success is a null stack and has to come out as "", since the
// tests compare with that.
std::string lines_of(zr_errstack_t *e) {
    std::string s = zr_test::stack_lines(e);
    net_rig::drop(e);
    return s;
}

// Connects to a listener on ip and handshakes at both ends; with keep, the connected pair stays
// in the holders.
handshake_result handshake(const std::string &ip, const zr_secure_socket_credential_t *server_cred,
                           const zr_secure_socket_credential_t *client_cred,
                           socket_holder *client_out = nullptr,
                           socket_holder *server_out = nullptr) {
    // Port 0 leaves the choice to the system, so the connect has to ask the listener which port it
    // got. The listener goes away on return, while a kept pair lives on in the caller's holders.
    listener_holder listener(ip, 0);
    zr_socket_t *c = nullptr;
    handshake_result r;
    zr_errstack_t *e = zr_socket_connect(ip.c_str(), listener.port(), 5000, 13, nullptr, &c);
    // After a failed connect only the client's lines are filled and the server's stay "". An empty
    // server text therefore proves success only once the client's text has been found empty too.
    if (e != nullptr) {
        r.client = lines_of(e);
        return r;
    }
    socket_holder local_client(c);
    socket_holder local_server(listener.accept());
    zr_socket_t *s = local_server.s;
    // Each end of a handshake waits for messages from the other, so the two must run at the same
    // time; one after the other on a single thread, the first would wait until its time-out.
    auto server = std::async(std::launch::async,
                             [&] { return lines_of(zr_socket_tls_accept(s, server_cred)); });
    r.client = lines_of(zr_socket_tls_connect(c, client_cred));
    // Waits for the server thread, which uses s and server_cred by reference. The swaps below must
    // come after this, when neither end is working on its socket any more.
    r.server = server.get();
    // A swap keeps exactly one owner for the socket: the caller's holder gets it, and the local
    // holder is left with what the caller had, null for a fresh holder.
    if (client_out != nullptr)
        std::swap(client_out->s, local_client.s);
    if (server_out != nullptr)
        std::swap(server_out->s, local_server.s);
    return r;
}

TEST_F(Tls, MutualHandshakeCarriesDataBothWaysAndACleanCloseReadsZero) {
    TestPki pki;
    // The server's certificate has to name the very address the client connects to, or the client
    // refuses it, as the refusal cases further down show. The client's certificate is issued
    // without an address.
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    credential_holder srv, cli;
    ASSERT_ZR_OK(net_rig::make_credential(pki, "server", &srv));
    ASSERT_ZR_OK(net_rig::make_credential(pki, "client", &cli));
    socket_holder client, server;
    handshake_result r = handshake(ip, srv.c, cli.c, &client, &server);
    ASSERT_EQ(r.client, "");
    ASSERT_EQ(r.server, "");
    EXPECT_EQ(zr_socket_tls_enabled(client.s), 1);
    EXPECT_STREQ(zr_secure_socket_protocol(client.s->tls), "TLSv1.3");

    // More than a TLS record each way, so that reads meet records in pieces.
    std::vector<char> up(100000), down(70001), got(100000);
    // The two patterns differ at every index: i * 7 and i * 13 + 1 are equal modulo 256 only if 6
    // * i + 1 is a multiple of 256, and that sum is odd. So bytes left in got from the first
    // transfer can't pass for the second. A TLS record holds at most 16,384 bytes, so 100,000
    // bytes need at least seven records and 70,001 at least five.
    for (size_t i = 0; i < up.size(); i++)
        up[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < down.size(); i++)
        down[i] = static_cast<char>(i * 13 + 1);
    // The write runs on its own thread because it may block once the socket buffers are full, and
    // they drain only while this thread reads.
    auto sent = std::async(std::launch::async,
                           [&] { return net_rig::write_all(client.s, up.data(), up.size()); });
    ASSERT_TRUE(net_rig::read_all(server.s, got.data(), up.size()));
    // The writer must be done before sent is given the next task and before the direction turns
    // round.
    ASSERT_TRUE(sent.get());
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + up.size()), up);
    sent = std::async(std::launch::async,
                      [&] { return net_rig::write_all(server.s, down.data(), down.size()); });
    ASSERT_TRUE(net_rig::read_all(client.s, got.data(), down.size()));
    ASSERT_TRUE(sent.get());
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + down.size()), down);

    // The server closes TLS: the client reads the end of the stream, then answers the notice.
    auto closed =
        std::async(std::launch::async, [&] { return lines_of(zr_socket_tls_shutdown(server.s)); });
    // A readable socket doesn't promise application data, because TLS records of its own also wake
    // the poll, and the read then gives ZR_SOCKET_AGAIN. The result of the read decides, not
    // ready, and 100 rounds bound the loop if the end doesn't come.
    int32_t n = ZR_SOCKET_AGAIN;
    for (int i = 0; i < 100 && n == ZR_SOCKET_AGAIN; i++) {
        uint32_t ready = 0;
        net_rig::drop(zr_socket_poll_read(client.s, 100000, &ready));
        n = zr_socket_read(client.s, got.data(), 100);
    }
    EXPECT_EQ(n, 0);
    // The client must send its own notice before closed.get(), as the server's thread is waiting
    // for that answer. The other way round, the server would first have to use up its attempts.
    EXPECT_ZR_OK(zr_socket_tls_shutdown(client.s));
    EXPECT_EQ(closed.get(), "");
    EXPECT_EQ(zr_socket_tls_enabled(server.s), 0);
}

TEST_F(Tls, RefusedPeersFailTheHandshakeWithAClearReason) {
    TestPki pki, other("Other CA");
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    pki.issue("revoked", "zul", "IP:" + ip);
    pki.issue("elsewhere", "zul", "IP:127.9.9.9");
    pki.issue("by-name", "zul", "DNS:appliance.example");
    // The revocation reaches a client only through pki.crl(), so it matters just in the case that
    // sets client_crl.
    pki.revoke("revoked");
    other.issue("server", "zul", "IP:" + ip);
    other.issue("client", "backup host");
    struct Case {
        const char *what;
        const TestPki *server_pki;
        const char *server_name;
        const TestPki *client_pki;
        bool client_crl;
        std::string client_error; // a part of the client's lines
        const char *server_error; // a part of the server's lines; nullptr: not checked
    };
    const Case cases[] = {
        {"a server of another CA", &other, "server", &pki, false,
         "Failed to connect the secure socket. | ", nullptr},
        {"a revoked server with the CRL", &pki, "revoked", &pki, true, "certificate revoked",
         nullptr},
        {"a server certificate for another address", &pki, "elsewhere", &pki, false,
         "Certificate failed verification. | The certificate does not name \"" + ip + "\".",
         nullptr},
        {"a server certificate for a name", &pki, "by-name", &pki, false,
         "The certificate does not name", nullptr},
        // Under TLS 1.3 the client has finished before the server judges its certificate.
        {"a client of another CA", &pki, "server", &other, false, "",
         "Failed to accept the secure socket. | "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        credential_holder srv, cli;
        ASSERT_ZR_OK(net_rig::make_credential(*c.server_pki, c.server_name, &srv));
        // The client trusts the CA of pki in every case, even when its own certificate comes from
        // the other CA. In the last case it therefore accepts the server, and the refusal can only
        // be the server's.
        ASSERT_ZR_OK(net_rig::make_credential(*c.client_pki, "client", &cli,
                                              c.client_crl ? pki.crl() : "", pki.ca_cert()));
        handshake_result r = handshake(ip, srv.c, cli.c);
        // An empty client_error is found at position 0 of any text, so the last case asserts
        // nothing about the client: it may have finished or may already have seen the refusal.
        EXPECT_NE(r.client.find(c.client_error), std::string::npos) << r.client;
        if (c.server_error != nullptr) {
            EXPECT_NE(r.server.find(c.server_error), std::string::npos) << r.server;
        }
    }
    // The revoked certificate connects where no CRL is loaded: the CRL made the difference.
    credential_holder srv, cli;
    ASSERT_ZR_OK(net_rig::make_credential(pki, "revoked", &srv));
    ASSERT_ZR_OK(net_rig::make_credential(pki, "client", &cli));
    EXPECT_EQ(handshake(ip, srv.c, cli.c).client, "");
}

TEST_F(Tls, CredentialsThatCannotBeMade) {
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    pki.revoke("client");
    const std::string missing = pki.dir() + "/missing.pem";
    struct Case {
        const char *what;
        // An empty crl is passed on as a null pointer, meaning that no CRL is wanted. The other
        // three are passed as they are.
        std::string ca, cert, key, crl;
        std::string lines; // the whole stack, or its start
    };
    const Case cases[] = {
        {"a key of another certificate", pki.ca_cert(), pki.cert("server"), pki.key("client"), "",
         "Private key does not match the certificate public key. | "},
        {"a missing CRL file", pki.ca_cert(), pki.cert("server"), pki.key("server"), missing,
         "Error reading security credential " + missing + "."},
        {"a missing CA file", missing, pki.cert("server"), pki.key("server"), "",
         "Error reading security credential " + missing + "."},
        {"a folder name", pki.ca_cert(), pki.dir() + "/", pki.key("server"), "",
         "Error reading security credential " + pki.dir() + "/."},
        {"a CRL file that holds no CRL", pki.ca_cert(), pki.cert("server"), pki.key("server"),
         pki.cert("client"), "Error retrieving secure socket resource X509_CRL. | "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zr_secure_socket_credential_t *cred = nullptr;
        zr_errstack_t *e =
            zr_secure_socket_credential_create(c.ca.c_str(), c.cert.c_str(), c.key.c_str(),
                                               c.crl.empty() ? nullptr : c.crl.c_str(), &cred);
        EXPECT_EQ(cred, nullptr);
        ASSERT_NE(e, nullptr);
        // The code has to be read before lines_of(), which releases the stack.
        EXPECT_EQ(zr_errstack_get_code(e), ZR_SECURE_SOCKET_ERROR);
        // Only the start is compared. Where the expected text ends in " | ", the lines after it
        // depend on the case and are left open.
        EXPECT_EQ(lines_of(e).substr(0, c.lines.size()), c.lines);
    }
}

TEST_F(Tls, ASilentPeerEndsTheHandshakeAtTheTimeOutWithoutSpinning) {
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    credential_holder cred;
    ASSERT_ZR_OK(net_rig::make_credential(pki, "server", &cred));
    listener_holder listener(ip, 0);
    // Four rounds: a blocking socket (flags 0) and a non-blocking one (13), each with the client
    // and then the server doing the handshake while its peer stays silent. The 500 ms time-out is
    // given to both sockets, so whichever end is tested has it.
    for (uint32_t flags : {0u, 13u}) {
        for (bool as_client : {true, false}) {
            SCOPED_TRACE(std::to_string(flags) + (as_client ? " client" : " server"));
            zr_socket_t *c = nullptr;
            ASSERT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 500, flags, nullptr, &c));
            socket_holder client(c);
            socket_holder server(listener.accept(10000, flags, 500));
            double cpu = thread_cpu_seconds();
            auto start = std::chrono::steady_clock::now();
            zr_errstack_t *e = as_client ? zr_socket_tls_connect(client.s, cred.c)
                                         : zr_socket_tls_accept(server.s, cred.c);
            double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(lines_of(e), std::string("Failed to ") + (as_client ? "connect" : "accept") +
                                       " the secure socket. | The handshake timed out.");
            // The lower bound leaves 50 ms for a timer that fires a little early, and the upper
            // one is wide enough for a busy machine.
            EXPECT_GE(waited, 0.45);
            EXPECT_LT(waited, 10.0);
            // A loop that polls without sleeping would use nearly as much processor time as it
            // waits. For a wait of 0.5 s this allows 0.125 s.
            EXPECT_LT(thread_cpu_seconds() - cpu, waited / 4);
            EXPECT_EQ(zr_socket_tls_enabled(as_client ? client.s : server.s), 0);
            // The socket keeps the mode it was made with.
            EXPECT_EQ((fcntl(zr_socket_get_fd(client.s), F_GETFL) & O_NONBLOCK) != 0, flags != 0);
        }
    }
}

TEST_F(Tls, ACancelDuringTheHandshakeFailsItAndHandsOutNoSession) {
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    credential_holder cred;
    ASSERT_ZR_OK(net_rig::make_credential(pki, "server", &cred));
    listener_holder listener(ip, 0);
    zr_socket_t *c = nullptr;
    ASSERT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 60000, 13, nullptr, &c));
    socket_holder client(c);
    socket_holder server(listener.accept()); // never answers the handshake
    // Static because the probe is a lambda without captures and can't reach a local variable;
    // atomic because the helper thread sets it while the handshake reads it.
    static std::atomic<bool> cancel{false};
    zr_net_set_cancel_probe([] { return cancel.load(); });
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    zr_errstack_t *e = zr_socket_tls_connect(client.s, cred.c);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The join must come before the flag is cleared. If the handshake had failed early, the helper
    // could still be asleep and would set cancel again afterwards, which would spoil a repeated
    // run of this test.
    later.join();
    // The probe isn't tied to one socket, so it has to be taken out again or it would stay in
    // force for the tests that follow.
    zr_net_set_cancel_probe(nullptr);
    cancel = false;
    EXPECT_EQ(lines_of(e), "Failed to connect the secure socket. | The handshake was cancelled.");
    EXPECT_LT(waited, 10.0) << "the cancel ends the wait, not the 60 s time-out";
    EXPECT_EQ(zr_socket_tls_enabled(client.s), 0);
}

TEST_F(Tls, ACloseAgainstAPeerThatNeverAnswersEndsAfterItsAttempts) {
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    credential_holder srv, cli;
    ASSERT_ZR_OK(net_rig::make_credential(pki, "server", &srv));
    ASSERT_ZR_OK(net_rig::make_credential(pki, "client", &cli));
    socket_holder client, server;
    // Both sockets stay in the holders. The server's must remain open, or the client would meet
    // the end of the stream instead of silence.
    ASSERT_EQ(handshake(ip, srv.c, cli.c, &client, &server).client, "");
    // The server reads nothing more, so our close notice is never answered.
    auto start = std::chrono::steady_clock::now();
    EXPECT_ZR_OK(zr_socket_tls_shutdown(client.s));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // N attempts have N - 1 pauses between them. Dividing by 1000.0 rather than 1000 keeps the
    // fraction of a second.
    const double pauses =
        (ZR_SECURE_SOCKET_SHUTDOWN_ATTEMPTS - 1) * ZR_SECURE_SOCKET_SHUTDOWN_PAUSE_MS / 1000.0;
    // Records the peer sent after the handshake may end a wait early; two waits are sure.
    EXPECT_GE(waited, pauses / 2);
    EXPECT_LT(waited, pauses + 5.0);
    // A close that got no answer still counts as a success and still ends the session on this
    // side.
    EXPECT_EQ(zr_socket_tls_enabled(client.s), 0);
}

TEST_F(Tls, StartingTwiceIsAnAssertion) {
    // The capture has to be in place before the second start, so that the assertion's text is
    // caught and can be compared.
    zr_test::assert_capture capture;
    zr_secure_socket_initialise(); // started by the fixture already
    EXPECT_EQ(capture.only(), "zr_secure_socket_initialise() called twice without finalising.");
}

} // namespace
