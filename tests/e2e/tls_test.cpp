// TLS between the plugin and a zulsim serving XCOMM-MI and the data mover with --tls-dir, with
// certificates of a test CA made by the openssl tool: opens that succeed, certificates that fail
// the handshake and so the open, ENCRYPTION_REQUIRED against peers that do not agree TLS, a
// reconnect under TLS, and a data-mover session under TLS.
#include "tests/e2e/plugin_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/process.h"
#include "tests/support/tls_certs.h"
#include "tests/transport/xcomm_rig.h"
#include "transport/dm.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace korvane_test;

namespace {

// Checks TLS between plugin and appliance by giving each side a certificate directory made by a
// throwaway CA, then opening a server and looking at the status, the plugin's lines and what the
// peer logged. A session test constructs PluginSession, fills the directory under
// KORVANE_SYSTEM_DIR, and only then opens. That variable must be set by then, since a std::string
// cannot be built from a null pointer. Appliance directories are filled before zulsim starts. The
// last test leaves the plugin out and drives the data-mover client directly.
std::string plugin_cert_dir() {
    return std::string(std::getenv("KORVANE_SYSTEM_DIR")) + "/Korvane";
}

// Ties one loopback address to a CA, a server certificate issued for that address and a client
// certificate. The members initialise in declaration order and the constructor body runs after
// them, so ip is ready when the certificate is issued. The address in name(), the one zulsim is
// given and the one in the certificate must stay the same, or the plugin's name check refuses the
// server.
struct TlsAppliance {
    std::string ip = loopback_address();
    TestPki pki;
    TempDir dirs{"korvane-tls"};
    TlsAppliance() {
        pki.issue("server", "zul", "IP:" + ip);
        pki.issue("client", "backup host");
    }
    std::string name() const { return "Korvane:store1:" + ip; }
    // An empty tls_dir leaves out --tls-dir, which gives an appliance without TLS on the same
    // address and with the same credential. The arguments in more go last.
    ZulsimProcess::Options options(const std::string &tls_dir, std::vector<std::string> more = {}) {
        ZulsimProcess::Options o;
        o.address = ip;
        o.args = {"--user", "u", "--password", "p"};
        if (!tls_dir.empty()) {
            o.args.push_back("--tls-dir");
            o.args.push_back(tls_dir);
        }
        o.args.insert(o.args.end(), more.begin(), more.end());
        return o;
    }
};

TEST(Tls, OpensAgainstAnApplianceThatServesTlsOnly) {
    TlsAppliance a;
    a.pki.fill_dir(a.dirs.file("srv"), "server");
    ZulsimProcess z(a.options(a.dirs.file("srv")));
    EXPECT_EQ(z.lines_with("XCOMM-MI on " + a.ip + " port 10002 with TLS").size(), 1u);
    // Both settings run against the same zulsim, so 0 is shown to permit TLS rather than to turn
    // it off.
    for (const char *required : {"ENCRYPTION_REQUIRED=0", "ENCRYPTION_REQUIRED=1"}) {
        SCOPED_TRACE(required);
        ASSERT_EQ(run_in_child([&] {
                      PluginSession s({required});
                      a.pki.fill_dir(plugin_cert_dir(), "client");
                      stspi_server_t *sh = nullptr;
                      ASSERT_STS(s.open(a.name(), "u", "p", &sh), STS_OK) << s.transcript();
                      EXPECT_STS(s.close(sh), STS_OK);
                      EXPECT_STS(s.terminate(), STS_OK);
                  }),
                  0);
    }
    // One line for each of the two sessions: a session that had gone through without TLS would
    // leave the count at 1.
    EXPECT_EQ(z.lines_with("carrier XCOMM-MI TLSv1.3").size(), 2u) << z.output();
}

// Certificates that fail the handshake fail the open with XCOMM_ERR_NEGOTIATE (2060014), with
// the reason in the lines the host receives.
TEST(Tls, CertificatesThatFailTheHandshakeFailTheOpen) {
    TlsAppliance a;
    TestPki other("Other CA");
    // Issued for the right address, so the unknown CA is the only thing wrong with it.
    other.issue("server", "zul", "IP:" + a.ip);
    a.pki.issue("elsewhere", "zul", "IP:127.9.9.9");
    // The right CA and the right address: only the revocation list can make the plugin refuse this
    // one.
    a.pki.issue("revoked", "zul", "IP:" + a.ip);
    a.pki.revoke("revoked");
    // One side is spoiled per row. The appliance function fills zulsim's directory in the test
    // process, the plugin function fills the plugin's directory in the child, and every string in
    // lines must turn up in what the plugin said.
    struct Case {
        const char *what;
        std::function<void(const std::string &srv)> appliance;
        std::function<void(const std::string &cli)> plugin;
        std::vector<std::string> ini;
        sts_t rc;
        std::vector<const char *> lines;
    };
    auto client_dir = [&](const std::string &cli) { a.pki.fill_dir(cli, "client"); };
    const std::vector<Case> cases = {
        {"a server certificate of another CA",
         [&](const std::string &srv) {
             other.fill_dir(srv, "server");
             // The appliance keeps the CA that signed the client certificate, so it has no reason
             // to refuse the plugin, and the failure comes from the plugin's check of the server.
             copy_file(a.pki.ca_cert(), srv + "/cacert.pem");
         },
         client_dir,
         {},
         STS_ERR_ABORTED,
         {"certificate verify failed", "xcomm_ssl_connect failed: rc=-722",
          "ost_mi_session returned error -724"}},
        {"no key.pem in the certificate directory",
         [&](const std::string &srv) { a.pki.fill_dir(srv, "server"); },
         [&](const std::string &cli) {
             // The directory is filled first, so that only the key is absent and the certificate
             // and CA are still in place.
             client_dir(cli);
             ::unlink((cli + "/key.pem").c_str());
         },
         {},
         STS_ERR_ABORTED,
         {"Can't read SSL keyfile", "xcomm_ssl_connect failed: rc=-722"}},
        {"a key that is not the certificate's",
         [&](const std::string &srv) { a.pki.fill_dir(srv, "server"); },
         [&](const std::string &cli) {
             client_dir(cli);
             // A readable, well-formed key replaces the right one, so the loading succeeds and the
             // comparison with the certificate is what fails.
             copy_file(a.pki.key("server"), cli + "/key.pem");
         },
         {},
         STS_ERR_ABORTED,
         {"SSL Key and Certificate don't match"}},
        {"a revoked server certificate with crl.pem present",
         [&](const std::string &srv) { a.pki.fill_dir(srv, "revoked"); },
         [&](const std::string &cli) { a.pki.fill_dir(cli, "client", true); },
         {},
         STS_ERR_ABORTED,
         {"certificate revoked"}},
        {"a server certificate for another host",
         [&](const std::string &srv) { a.pki.fill_dir(srv, "elsewhere"); },
         client_dir,
         {},
         STS_ERR_ABORTED,
         {"the server's certificate does not name"}},
        {"the same, with the name check turned off",
         [&](const std::string &srv) { a.pki.fill_dir(srv, "elsewhere"); },
         client_dir,
         {"VERIFY_SERVER_NAME=0"},
         STS_OK,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d("korvane-tls-case");
        // Has to come before zulsim starts, because zulsim is handed this directory on its command
        // line.
        c.appliance(d.file("srv"));
        ZulsimProcess z(a.options(d.file("srv")));
        ASSERT_EQ(run_in_child([&] {
                      PluginSession s(c.ini);
                      c.plugin(plugin_cert_dir());
                      stspi_server_t *sh = nullptr;
                      EXPECT_EQ(s.open(a.name(), "u", "p", &sh), c.rc) << s.transcript();
                      for (const char *line : c.lines)
                          EXPECT_TRUE(s.said(line)) << line << "\n" << s.transcript();
                      // Only the row without the name check yields a handle. It must be closed, or
                      // the terminate below would report STS_ERR_BUSY; in the other rows that
                      // terminate shows that the failed open left no handle.
                      if (sh != nullptr) {
                          EXPECT_STS(s.close(sh), STS_OK);
                      }
                      EXPECT_STS(s.terminate(), STS_OK);
                  }),
                  0);
    }
}

// The appliance checks the plugin's certificate against its CA.
TEST(Tls, TheApplianceRefusesAClientCertificateOfAnotherCa) {
    TlsAppliance a;
    TestPki other("Other CA");
    other.issue("client", "backup host");
    a.pki.fill_dir(a.dirs.file("srv"), "server");
    ZulsimProcess z(a.options(a.dirs.file("srv")));
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  other.fill_dir(plugin_cert_dir(), "client");
                  // The plugin gets the CA that signed the server's certificate, so its own check
                  // passes and the refusal has to come from the appliance.
                  copy_file(a.pki.ca_cert(), plugin_cert_dir() + "/cacert.pem");
                  stspi_server_t *sh = nullptr;
                  // No exact status is asked for. In TLS 1.3 a client can finish its side of the
                  // handshake before the server has checked the client certificate, so the refusal
                  // may reach the plugin at a later step.
                  EXPECT_NE(s.open(a.name(), "u", "p", &sh), STS_OK) << s.transcript();
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    EXPECT_FALSE(z.lines_with("client certificate doesn't verify").empty()) << z.output();
    // The refusal came before any appliance message, the credential included.
    EXPECT_TRUE(z.lines_with("recv OST_").empty());
}

// ENCRYPTION_REQUIRED against peers that do not agree TLS: a scripted peer answering without
// TLS (0x55AA with the TLS bits, or rval 0), and a zulsim without TLS, which closes.
TEST(Tls, EncryptionRequiredRefusesEveryPeerWithoutTls) {
    std::string ip = loopback_address();
    TestPki pki;
    pki.issue("client", "backup host");
    for (uint16_t rval : {5, 0}) {
        SCOPED_TRACE(rval);
        // Listens before the child starts, so the plugin's connect is not refused. It lives for
        // one round, which frees port 10002 for the next round and for the zulsim started on the
        // same address after the loop.
        xcomm_rig::raw_listener peer(ip, 10002);
        bool answered = false;
        ASSERT_EQ(run_in_child_beside(
                      [&] {
                          PluginSession s({"ENCRYPTION_REQUIRED=1"});
                          pki.fill_dir(plugin_cert_dir(), "client");
                          stspi_server_t *sh = nullptr;
                          EXPECT_STS(s.open("Korvane:store1:" + ip, "u", "p", &sh),
                                     STS_ERR_ABORTED);
                          EXPECT_TRUE(s.said("SSL not supported by server")) << s.transcript();
                          EXPECT_TRUE(s.said("ost_mi_session returned error -724"));
                          EXPECT_STS(s.terminate(), STS_OK);
                      },
                      [&] {
                          // This second function plays the peer in the test process, beside the
                          // child that runs the plugin, so what it writes to answered can be
                          // checked after the child ends.
                          xcomm_rig::raw_sock c = peer.accept(10000);
                          xcomm_rig::bytes ask = c.recv(24);
                          // A request shorter than the 24-byte header leaves answered false, and
                          // the check after the child fails.
                          if (ask.size() != 24)
                              return;
                          c.send(xcomm_rig::hdr(XCOMM_MSG_NEGOTIATE, 1, rval, XCOMM_RPC_PLAIN, 0, 0,
                                                1, 9));
                          // Two things must hold: the plugin's request asked for TLS, and after
                          // the plain answer it hung up instead of sending more.
                          answered = xcomm_rig::parse(ask.data()).rpc_id == XCOMM_RPC_SSL &&
                                     c.closed_by_peer();
                      }),
                  0);
        EXPECT_TRUE(answered) << "the plugin asked for TLS and then went";
    }
    ZulsimProcess::Options o;
    o.address = ip;
    ZulsimProcess plain(o);
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s({"ENCRYPTION_REQUIRED=1"});
                  pki.fill_dir(plugin_cert_dir(), "client");
                  stspi_server_t *sh = nullptr;
                  EXPECT_STS(s.open("Korvane:store1:" + ip, "u", "p", &sh), STS_ERR_ABORTED);
                  EXPECT_TRUE(s.said("ost_mi_session returned error -724")) << s.transcript();
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    EXPECT_TRUE(plain.lines_with("recv OST_").empty());
}

// With encryption required, an appliance that refuses port 10002 ends the open: the record
// stream on 10001 has no TLS, so the credential and the messages would go in the clear.
TEST(Tls, EncryptionRequiredNeverFallsBackToTheRecordStream) {
    TlsAppliance a;
    a.pki.fill_dir(a.dirs.file("srv"), "server");
    // The certificates are in order and only the XCOMM-MI port is closed, so the plugin cannot be
    // failing over a bad certificate.
    ZulsimProcess z(a.options(a.dirs.file("srv"), {"--no-mi"}));
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s({"ENCRYPTION_REQUIRED=1"});
                  a.pki.fill_dir(plugin_cert_dir(), "client");
                  stspi_server_t *sh = nullptr;
                  EXPECT_EQ(s.open(a.name(), "u", "p", &sh), STS_ERR_ABORTED) << s.transcript();
                  EXPECT_TRUE(s.said("TLS required: " + a.ip + " refused the XCOMM-MI connection"))
                      << s.transcript();
                  EXPECT_EQ(s.terminate(), STS_OK);
              }),
              0);
    // Stronger than finding no messages: the plugin did not even connect to the record stream.
    EXPECT_TRUE(z.lines_with("accepted").empty()) << z.output();
    EXPECT_TRUE(z.lines_with("recv OST_").empty()) << z.output();
}

// What a host shows of a failed TLS open is the messages the plugin sent it at ERROR (and
// WARN): those name the reason, not only 2060014.
TEST(Tls, TheHostIsToldWhyTheHandshakeFailed) {
    TlsAppliance a;
    TestPki other("Other CA");
    other.issue("server", "zul", "IP:" + a.ip);
    a.pki.issue("elsewhere", "zul", "IP:127.9.9.9");
    struct Case {
        const char *what;
        std::function<void(const std::string &srv)> appliance;
        std::vector<std::string> ini;
        std::string reason;
    } cases[] = {
        {"a server certificate of another CA",
         [&](const std::string &srv) {
             other.fill_dir(srv, "server");
             copy_file(a.pki.ca_cert(), srv + "/cacert.pem");
         },
         {},
         "certificate verify failed"},
        {"a server certificate for another host",
         [&](const std::string &srv) { a.pki.fill_dir(srv, "elsewhere"); },
         {},
         "the server's certificate does not name"},
        {"TLS required but not offered",
         [](const std::string &) {},
         {"ENCRYPTION_REQUIRED=1"},
         "TLS required: the server (10002@" + a.ip +
             ") closed the connection instead of agreeing "
             "TLS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d("korvane-tls-case");
        c.appliance(d.file("srv"));
        // The row's title decides the appliance: rfind with position 0 tests for a leading "TLS",
        // so the third row gets an empty directory name and a zulsim without TLS. Rewording a
        // title can change what its row tests.
        ZulsimProcess z(a.options(std::string(c.what).rfind("TLS", 0) == 0 ? "" : d.file("srv")));
        TempDir sys("korvane-sys");
        // The host command loads the plugin in a process of its own with no PluginSession, so the
        // test lays out the system directory itself.
        a.pki.fill_dir(sys.file("Korvane"), "client");
        // Only the first ini entry is written, and a row without one gets a blank line. The
        // temporary stream closes at the end of the statement, so the file is complete before the
        // host command reads it.
        std::ofstream(sys.file("libstspiKorvane.ini")) << (c.ini.empty() ? "" : c.ini[0]) << "\n";
        ProcessResult r = run_process(
            {host_path, "server", "open", "--server", a.name(), "--user", "u", "--password", "p"},
            {"KORVANE_SYSTEM_DIR=" + sys.path()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("2060014"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A connection broken under TLS comes back with a new handshake and the open completes.
TEST(Tls, AnOpenSurvivesABrokenTlsConnection) {
    TlsAppliance a;
    a.pki.fill_dir(a.dirs.file("srv"), "server");
    ZulsimProcess z(a.options(a.dirs.file("srv"), {"--mi-fault", "drop-after=3"}));
    ASSERT_EQ(run_in_child([&] {
                  // Set before PluginSession, since the plugin reads it once when freshly loaded.
                  // Time bounds shrink to a hundredth, 600 s to 6 s for example.
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  PluginSession s({"ENCRYPTION_REQUIRED=1"});
                  a.pki.fill_dir(plugin_cert_dir(), "client");
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(a.name(), "u", "p", &sh), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("successfully re-connected"));
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
    EXPECT_EQ(z.lines_with("breaks the connection after reply 3").size(), 1u) << z.output();
    // The open takes five messages and the close one. A seventh would mean that the reconnect made
    // the appliance take a message twice.
    EXPECT_EQ(z.lines_with("recv OST_").size(), 6u) << z.output();
}

// zulsim's data mover serves TLS only with --tls-dir; the data-mover client takes the same
// certificate directory.
TEST(Tls, TheDataMoverServesTls) {
    TlsAppliance a;
    a.pki.fill_dir(a.dirs.file("srv"), "server");
    a.pki.fill_dir(a.dirs.file("cli"), "client");
    ZulsimProcess z(a.options(a.dirs.file("srv")));
    EXPECT_EQ(z.lines_with("data mover on " + a.ip + " port 3095 with TLS").size(), 1u);
    ASSERT_EQ(run_in_child([&] {
                  int rc = 1;
                  dm_client *c = dm_session(a.ip.c_str(), 3095, nullptr, nullptr, 0, 1, 0,
                                            a.dirs.file("cli").c_str(), 1, 0, &rc);
                  ASSERT_NE(c, nullptr) << rc;
                  // More than one TLS record can hold: at 16384 bytes of plaintext each, 300000
                  // bytes need at least 19 records in each direction.
                  std::vector<uint8_t> data(300000);
                  // The bytes wrap at 256: index 0 gives 7, index 8 gives 255 and index 9 gives
                  // 286 - 256 = 30. Neighbours differ, so shifted data would not compare equal.
                  for (size_t i = 0; i < data.size(); i++)
                      data[i] = uint8_t(i * 31 + 7);
                  int32_t err = 0;
                  dm_file_handle_t *df = dm_open(c, "x/tls.img", DM_O_CREATE_IMAGE, &err);
                  ASSERT_NE(df, nullptr) << err;
                  EXPECT_EQ(dm_write(df, data.data(), 0, int32_t(data.size())),
                            int32_t(data.size()));
                  EXPECT_EQ(dm_close(df), 0);
                  // Reads through a new handle after the writing one was closed, so the comparison
                  // covers what the data mover stored.
                  df = dm_open(c, "x/tls.img", DM_O_OPEN_IMAGE, &err);
                  ASSERT_NE(df, nullptr) << err;
                  std::vector<uint8_t> back(data.size());
                  EXPECT_EQ(dm_read(df, back.data(), 0, int32_t(back.size()), nullptr),
                            int32_t(back.size()));
                  EXPECT_TRUE(back == data);
                  EXPECT_EQ(dm_close(df), 0);
                  // Ends the first session before c is reused for the attempt that must fail.
                  dm_shutdown(c);
                  // Without certificates the session cannot be made.
                  c = dm_session(a.ip.c_str(), 3095, nullptr, nullptr, 0, 1, 0,
                                 a.dirs.file("none").c_str(), 1, 0, &rc);
                  EXPECT_EQ(c, nullptr);
                  EXPECT_EQ(rc, XCOMM_ERR_NEGOTIATE);
              }),
              0);
}

} // namespace
