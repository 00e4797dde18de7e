// Opening and closing storage servers on a zulsim through the plugin's entry table: the
// message order, the open-handle count, refusals, the protocol and I/O-path table, the I/O path
// kept per handle, appliance faults, and korvane-host server open|close.
#include "tests/e2e/plugin_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/ost_wire.h"
#include "tests/support/process.h"

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>

using namespace korvane_test;

namespace {

void make_share(const PluginSession &s, const ZulsimProcess &z, const std::string &server) {
    std::string host = s.share_root() + "/" + z.address();
    ::mkdir(host.c_str(), 0700);
    ::mkdir((host + "/" + server).c_str(), 0700);
}

// Kills zulsim from a child of the test, and waits until its sockets are gone.
void gone(const ZulsimProcess &z) {
    kill(z.pid(), SIGKILL);
    for (int i = 0; i < 1000; i++) {
        RecordSocket probe;
        if (!probe.connect(z.address(), 10001))
            return;
        usleep(5000);
    }
    ADD_FAILURE() << "zulsim still listens";
}

} // namespace

TEST(ServerOpen, OpensAuthenticatesAndClosesInOrder) {
    // On the record stream: an appliance that does not serve XCOMM-MI.
    ZulsimProcess z({"--user", "backup", "--password", "s3cret", "--no-mi"});
    ASSERT_EQ(
        run_in_child([&] {
            PluginSession s;
            stspi_server_t *sh = nullptr;
            ASSERT_STS(s.open(server_name(z), "backup", "s3cret", &sh), STS_OK) << s.transcript();
            ASSERT_NE(sh, nullptr);
            // The open handle keeps the final terminate from going through.
            s.mark();
            EXPECT_STS(s.terminate(), STS_ERR_BUSY);
            EXPECT_NE(s.log().find("stspi_terminate_v9: 1 handles are open"), std::string::npos);
            EXPECT_STS(s.close(sh), STS_OK);
            EXPECT_STS(s.terminate(), STS_OK);
        }),
        0);
    EXPECT_EQ(messages_received(z, 1),
              (std::vector<std::string>{"OST_GET_VERSION 1", "OST_CONFIG_GET_AUTH_ATTR 2",
                                        "OST_AUTHENTICATE_CLIENT 3", "OST_OPEN_SERVER 4",
                                        "OST_GET_SERVER_CONFIG 5", "OST_CLOSE_SERVER 6"}));
    // On the record stream the version word carries no carrier number in its high half.
    EXPECT_EQ(z.lines_with("version for store1: min 9 max 11 word 0xb,").size(), 1u) << z.output();
}

TEST(ServerOpen, ClosingAfterTheApplianceWentAwayStillFreesTheHandle) {
    ZulsimProcess z({"--no-mi"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(z), "u", "p", &sh), STS_OK) << s.transcript();
                  gone(z);
                  EXPECT_STS(s.close(sh), STS_ERR_SOCKET);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

TEST(ServerOpen, RefusesWrongSecretsUnknownServersAndBadNames) {
    ZulsimProcess z({"--user", "backup", "--password", "s3cret"});
    const std::string a = z.address();
    struct Case {
        std::string name, secret;
        sts_t rc;
        std::string line;
        std::string user = "backup";
    };
    const std::vector<Case> cases = {
        {"Korvane:store1:" + a, "wrong", STS_ERR_AUTH, "Received error(2060029) from server."},
        {"Korvane:nosuch:" + a, "s3cret", STS_ERR_NO_DEVICE,
         "stspi_open_server on a non-existent server: Korvane:nosuch:" + a + ".\n"},
        {"KORVANE:store1:" + a, "s3cret", STS_ERR_SERVER_NAME,
         "Prefix of the server name is not valid.\n"},
        {"Korvane:store1", "s3cret", STS_ERR_SERVER_NAME,
         "Server name (Korvane:store1) is not valid.\n"},
        {"Korvane:a:b:c", "s3cret", STS_ERR_SERVER_NAME,
         "Server Name (Korvane:a:b:c) is not valid.\n"},
        // A name that does not resolve fails the XCOMM-MI connect, and only a refused
        // connection falls back to the record stream.
        {"Korvane:store1:appliance.example", "s3cret", STS_ERR_ABORTED,
         "ost_mi_session returned error -706"},
        {"Korvane_store1_" + a, "s3cret", STS_OK, ""},
        // The whole prefix counts: another vendor's prefix that begins like ours is refused.
        {"KorvaneX:store1:" + a, "s3cret", STS_ERR_SERVER_NAME,
         "Prefix of the server name is not valid.\n"},
        // A name that does not fit is refused: cut to 511 characters it would name this zulsim
        // (the address without the last digit that follows it).
        {"Korvane:" + std::string(502 - a.size(), 's') + ":" + a + "9", "s3cret",
         STS_ERR_SERVER_NAME, "is longer than 511 characters"},
        // A user name longer than its 63-character field is refused, not cut to another name.
        {"Korvane:store1:" + a, "s3cret", STS_ERR_INVALID_ARG, "is longer than 63",
         std::string(64, 'b')},
    };
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  for (const auto &c : cases) {
                      s.mark();
                      stspi_server_t *sh = nullptr;
                      EXPECT_EQ(s.open(c.name, c.user, c.secret, &sh), c.rc) << c.name;
                      if (!c.line.empty()) {
                          EXPECT_TRUE(s.said(c.line)) << c.name << "\n" << s.transcript();
                      }
                      if (sh) {
                          EXPECT_STS(s.close(sh), STS_OK);
                      }
                  }
                  // No failed open left a handle behind.
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    // The unknown server was refused by the open itself, not earlier.
    EXPECT_EQ(messages_received(z, 2),
              (std::vector<std::string>{"OST_GET_VERSION 1", "OST_CONFIG_GET_AUTH_ATTR 2",
                                        "OST_AUTHENTICATE_CLIENT 3", "OST_OPEN_SERVER 4"}));
}

TEST(ServerOpen, TheApplianceProtocolSettlesVersionAndPath) {
    struct Row {
        int p, io, version;
        const char *path;
    };
    // IO_PATH 1 DM, 2 NAS, 3 DM-NAS, 4 PARVEL.
    const std::vector<Row> rows = {
        {-1, 1, 0, "DM"},    {-1, 2, 0, "DM"}, {-1, 3, 0, "DM"},    {-1, 4, 0, "PARVEL"},
        {0, 1, 0, "DM-NAS"}, {0, 2, 0, "NAS"}, {0, 3, 0, "DM-NAS"}, {0, 4, 0, "DM-NAS"},
        {1, 1, 0, "DM"},     {1, 2, 0, "DM"},  {1, 3, 0, "DM"},     {1, 4, 0, "PARVEL"},
        {2, 1, 2, "DM"},     {2, 2, 2, "DM"},  {2, 3, 2, "DM"},     {2, 4, 2, "DM"},
        {3, 1, 3, "DM"},     {3, 2, 3, "DM"},  {3, 3, 3, "DM"},     {3, 4, 3, "PARVEL"},
        {4, 1, 4, "DM"},     {4, 2, 0, "DM"},  {4, 3, 0, "DM"},     {4, 4, 4, "PARVEL"},
        {5, 1, 5, "DM"},     {5, 2, 0, "DM"},  {5, 3, 0, "DM"},     {5, 4, 5, "PARVEL"},
        {6, 1, 6, "DM"},     {6, 2, 0, "DM"},  {6, 3, 0, "DM"},     {6, 4, 6, "PARVEL"},
    };
    for (int p = -1; p <= 6; p++) {
        ZulsimProcess z({"--protocol", std::to_string(p)});
        for (const Row &r : rows) {
            if (r.p != p)
                continue;
            SCOPED_TRACE("protocol " + std::to_string(p) + ", IO_PATH " + std::to_string(r.io));
            size_t configs = z.lines_with("recv OST_GET_SERVER_CONFIG").size();
            size_t auths = z.lines_with("recv OST_AUTHENTICATE_CLIENT").size();
            const std::string path = r.path;
            const bool mounts = path == "NAS" || path == "DM-NAS";
            EXPECT_EQ(run_in_child([&] {
                          PluginSession s({"IO_PATH=" + std::to_string(r.io)});
                          make_share(s, z, "store1");
                          stspi_server_t *sh = nullptr;
                          ASSERT_STS(s.open(server_name(z), "u", "p", &sh), STS_OK)
                              << s.transcript();
                          EXPECT_TRUE(s.said("protocol = " + std::to_string(p) +
                                             ", server_version = " + std::to_string(r.version) +
                                             ", ostIOPath = " + path + "\n"))
                              << s.transcript();
                          EXPECT_EQ(s.said("MOUNTED "), mounts);
                          EXPECT_EQ(s.said("Admin alerts enabled: ver=6"), r.version >= 6);
                          EXPECT_STS(s.close(sh), STS_OK);
                          EXPECT_STS(s.terminate(), STS_OK);
                      }),
                      0);
            const bool auth = r.version >= 2 && !mounts;
            EXPECT_EQ(z.lines_with("recv OST_AUTHENTICATE_CLIENT").size() - auths, auth ? 1u : 0u);
            EXPECT_EQ(z.lines_with("recv OST_GET_SERVER_CONFIG").size() - configs,
                      r.version >= 3 ? 1u : 0u);
        }
    }
}

TEST(ServerOpen, AnOldApplianceLowersThePathOfItsOwnHandleOnly) {
    ZulsimProcess old_one({"--protocol", "0"}), new_one({"--protocol", "6"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s({"IO_PATH=1"});
                  make_share(s, old_one, "store1");
                  stspi_server_t *a = nullptr, *b = nullptr;
                  ASSERT_STS(s.open(server_name(old_one), "u", "p", &a), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("ostIOPath = DM-NAS\n"));
                  s.mark();
                  ASSERT_STS(s.open(server_name(new_one), "u", "p", &b), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("server_version = 6, ostIOPath = DM\n")) << s.transcript();
                  EXPECT_STS(s.close(a), STS_OK);
                  EXPECT_STS(s.close(b), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

TEST(ServerOpen, ApplianceFaultsEndInClearErrors) {
    struct Case {
        std::string fault;
        sts_t rc;
    };
    const std::vector<Case> cases = {
        {"OST_GET_VERSION:reply-id=OST_NO_OP", STS_ERR_SOFTWARE},
        {"OST_OPEN_SERVER:request=OST_NO_OP", STS_OK}, // answered, and the open goes on
        {"OST_OPEN_SERVER:request=OST_CLOSE_SERVER", STS_ERR_SOCKET},
        {"OST_GET_SERVER_CONFIG:partial", STS_ERR_SOCKET},
        {"OST_AUTHENTICATE_CLIENT:garbage", STS_ERR_SOCKET},
        {"OST_OPEN_SERVER:header-status=5", STS_ERR_SOCKET},
        {"OST_GET_VERSION:header-status=5", STS_ERR_SOCKET},
        {"OST_GET_VERSION:drop", STS_ERR_SOCKET},
        {"OST_CONFIG_GET_AUTH_ATTR:status=0x21E00017", STS_ERR_SHUT_DOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // The record stream's faults (a request from the appliance, half a record).
        ZulsimProcess z({"--fault", c.fault, "--no-mi"});
        EXPECT_EQ(run_in_child([&] {
                      PluginSession s;
                      stspi_server_t *sh = nullptr;
                      EXPECT_EQ(s.open(server_name(z), "u", "p", &sh), c.rc) << s.transcript();
                      if (sh) {
                          EXPECT_STS(s.close(sh), STS_OK);
                      }
                      EXPECT_STS(s.terminate(), STS_OK);
                  }),
                  0);
        if (c.fault == "OST_OPEN_SERVER:request=OST_NO_OP") {
            auto replies = z.lines_with("recv reply OST_NO_OP");
            ASSERT_EQ(replies.size(), 1u) << z.output();
            EXPECT_NE(replies[0].find("status=-1"), std::string::npos) << replies[0];
        }
    }
}

TEST(ServerOpen, ASilentApplianceEndsTheOpenInBoundedTime) {
    ZulsimProcess z({"--fault", "OST_OPEN_SERVER:silent", "--no-mi"});
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_in_child([&] {
                  // Read once by the freshly loaded plugin: the 600 s bound becomes 6 s, long enough
                  // for every earlier exchange on a loaded machine.
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  EXPECT_STS(s.open(server_name(z), "u", "p", &sh), STS_ERR_SOCKET);
                  EXPECT_TRUE(s.said("no reply for OST_OPEN_SERVER within 6000 ms"))
                      << s.transcript();
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ServerOpen, HostCommandOpensAndClosesAndReportsFailures) {
    ZulsimProcess z({"--user", "backup", "--password", "s3cret"});
    TempDir sys("korvane-sys");
    const std::string env_dir = "KORVANE_SYSTEM_DIR=" + sys.path();
    ProcessResult ok = run_process({host_path, "server", "close", "--server", server_name(z),
                                    "--user", "backup", "--password", "s3cret"},
                                   {env_dir});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "opened " + server_name(z) + "\nclosed " + server_name(z) + "\n");
    // The credential may come from the environment.
    ProcessResult env = run_process({host_path, "server", "open", "--server", server_name(z)},
                                    {env_dir, "KORVANE_USER=backup", "KORVANE_PASSWORD=s3cret"});
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_EQ(env.out, "opened " + server_name(z) + "\n");
    ProcessResult bad = run_process({host_path, "server", "open", "--server", server_name(z)},
                                    {env_dir, "KORVANE_USER=backup", "KORVANE_PASSWORD=nope"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("2060029 (authorization failure)"), std::string::npos) << bad.err;
    ProcessResult prefix = run_process(
        {host_path, "server", "open", "--server", "Korvanx:store1:" + z.address()}, {env_dir});
    EXPECT_EQ(prefix.status, 1);
    // The claim compares the whole prefix: a name that only begins like ours is no name of ours.
    EXPECT_NE(prefix.err.find("2060009 (object not claimed by a plug-in)"), std::string::npos)
        << prefix.err;
}

// The lines of a refused connect and of a share that is not mounted end their records (a line
// that lacked its newline ran into the next), and the mount's line names the local directory
// where the share was looked for.
TEST(ServerOpen, LinesOfFailedConnectsAndMountsEndTheirRecords) {
    ZulsimProcess z({"--protocol", "0"});
    const std::string nobody = loopback_address();
    ASSERT_EQ(
        run_in_child([&] {
            PluginSession s({"IO_PATH=2"});
            stspi_server_t *sh = nullptr;
            EXPECT_NE(s.open("Korvane:store1:" + nobody, "", "", &sh), STS_OK);
            s.mark();
            EXPECT_NE(s.open(server_name(z), "", "", &sh), STS_OK) << s.transcript();
            const std::string dir = s.share_root() + "/" + z.address() + "/store1";
            EXPECT_TRUE(s.said("Failed to mount share \\\\" + z.address() + "\\store1 at " + dir +
                               ", Error: "))
                << s.transcript();
            const std::string log = s.log();
            for (const char *head : {"Failed to connect, Error: ", "Failed to mount share "}) {
                size_t at = log.find(head);
                ASSERT_NE(at, std::string::npos) << head << "\n" << log;
                const std::string line = log.substr(at, log.find('\n', at) - at);
                EXPECT_EQ(line.find("\t - "), std::string::npos)
                    << "another record ran into the line: " << line;
            }
        }),
        0);
}

// A password can come from a file for zulsim and korvane-host alike, so that it stays out of the
// process list every local user can read.
TEST(ServerOpen, PasswordsFromFilesStayOutOfTheProcessList) {
    TempDir secrets("korvane-secrets");
    std::ofstream(secrets.file("zul")) << "s3cret\n";
    std::ofstream(secrets.file("right")) << "s3cret\r\n";
    std::ofstream(secrets.file("wrong")) << "nope\n";
    ZulsimProcess z({"--user", "backup", "--password-file", secrets.file("zul")});
    std::ifstream cmdline("/proc/" + std::to_string(z.pid()) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(args.find("s3cret"), std::string::npos);
    TempDir sys("korvane-sys");
    const std::string env_dir = "KORVANE_SYSTEM_DIR=" + sys.path();
    auto open_with = [&](const std::vector<std::string> &more) {
        std::vector<std::string> argv = {host_path,      "server", "open",  "--server",
                                         server_name(z), "--user", "backup"};
        argv.insert(argv.end(), more.begin(), more.end());
        return run_process(argv, {env_dir, "KORVANE_PASSWORD="});
    };
    ProcessResult ok = open_with({"--password-file", secrets.file("right")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    ProcessResult wrong = open_with({"--password-file", secrets.file("wrong")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("2060029 (authorization failure)"), std::string::npos) << wrong.err;
    ProcessResult missing = open_with({"--password-file", secrets.file("absent")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--password-file: cannot read"), std::string::npos) << missing.err;
    ProcessResult both = open_with({"--password", "x", "--password-file", secrets.file("right")});
    EXPECT_EQ(both.status, 2);
}
