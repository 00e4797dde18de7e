// The OST messages over XCOMM-MI against a zulsim: the open sequence and the LSU list messages
// on port 10002, the fall-back to the record stream only when 10002 refuses, frames of the
// wrong size, a connection broken in the middle of an open, and a silent appliance.
#include "tests/e2e/plugin_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/process.h"
#include "tests/support/tls_certs.h"
#include "tests/transport/xcomm_rig.h"

#include <gtest/gtest.h>

#include <regex>

using namespace korvane_test;

namespace {

// The session runs in a forked child, so a failed check in it reaches this process through the
// exit status, and the ASSERT_EQ against 0 turns that into a failure here. What the zulsim saw is
// checked afterwards from the parent, which owns it.
TEST(OstMiCarrier, OpensAuthenticatesAndClosesOverXcommMi) {
    ZulsimProcess z({"--user", "backup", "--password", "s3cret"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(z), "backup", "s3cret", &sh), STS_OK)
                      << s.transcript();
                  EXPECT_TRUE(s.said("Successfully created XCOMM-MI connection"));
                  EXPECT_STS(s.close(sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    EXPECT_EQ(z.lines_with("carrier XCOMM-MI plain").size(), 1u) << z.output();
    EXPECT_EQ(z.lines_with("accepted from").size(), 1u) << "no record-stream connection";
    // The whole list is compared, with the number behind each name, so a request that is missing,
    // repeated or out of order fails the test.
    EXPECT_EQ(messages_received(z, 1),
              (std::vector<std::string>{"OST_GET_VERSION 1", "OST_CONFIG_GET_AUTH_ATTR 2",
                                        "OST_AUTHENTICATE_CLIENT 3", "OST_OPEN_SERVER 4",
                                        "OST_GET_SERVER_CONFIG 5", "OST_CLOSE_SERVER 6"}));
    // On XCOMM-MI the version word carries the carrier's number in its high half.
    EXPECT_EQ(z.lines_with("word 0x6000b,").size(), 1u) << z.output();
}

// Open, LSU list and close through the plugin's entry table, on XCOMM-MI plain and under TLS.
TEST(OstMiCarrier, ListsLsusOverXcommMiPlainAndTls) {
    // The address is picked before the certificate is issued because it goes into the server
    // certificate as its IP name; the zulsim must then listen on that same address.
    std::string ip = loopback_address();
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    TempDir d("korvane-tls");
    pki.fill_dir(d.file("srv"), "server");
    // A new zulsim per pass keeps the outputs apart, so the counts below see the lines of one
    // carrier mode.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        ZulsimProcess::Options o;
        o.address = ip;
        o.args = {"--lsu", "lsu1", "--lsu", "lsu2"};
        if (tls)
            o.args.insert(o.args.end(), {"--tls-dir", d.file("srv")});
        ZulsimProcess z(o);
        ASSERT_EQ(run_in_child([&] {
                      PluginSession s(tls ? std::vector<std::string>{"ENCRYPTION_REQUIRED=1"}
                                          : std::vector<std::string>{});
                      // This has to follow the constructor of PluginSession, which points
                      // KORVANE_SYSTEM_DIR at a new temporary folder, and come before the open,
                      // which needs the client certificate for TLS.
                      if (tls)
                          pki.fill_dir(std::string(getenv("KORVANE_SYSTEM_DIR")) + "/Korvane",
                                       "client");
                      const auto *t = s.table();
                      stspi_server_t *sh = nullptr;
                      ASSERT_STS(s.open(server_name(z), "u", "p", &sh), STS_OK) << s.transcript();
                      stspi_lsu_list_t *list = nullptr;
                      ASSERT_STS(t->open_lsu_list(sh, nullptr, &list), STS_OK) << s.transcript();
                      sts_t rc;
                      // The walk stops at the first answer other than STS_OK, so rc has to be
                      // checked as well: a list cut short by an error would also end the loop.
                      std::vector<std::string> names = lsu_names(t, list, &rc);
                      EXPECT_STS(rc, STS_ERR_NO_MORE);
                      EXPECT_EQ(names, (std::vector<std::string>{"lsu1", "lsu2"}));
                      EXPECT_STS(t->close_lsu_list(list), STS_OK);
                      EXPECT_STS(s.close(sh), STS_OK);
                      EXPECT_STS(s.terminate(), STS_OK);
                  }),
                  0);
        EXPECT_EQ(z.lines_with(tls ? "carrier XCOMM-MI TLSv1.3" : "carrier XCOMM-MI plain").size(),
                  1u)
            << z.output();
        std::vector<std::string> got = messages_received(z, 1);
        // An ASSERT, since the iterator arithmetic below needs at least five entries. The 11 are
        // the five messages of the open, the list's open, three list requests, the list's close
        // and the server's close.
        ASSERT_EQ(got.size(), 11u) << z.output();
        // Two LSUs take three OST_LIST_LSU requests: 7 and 8 bring the names and 9 brings the end
        // of the list.
        EXPECT_EQ(std::vector<std::string>(got.begin() + 5, got.end()),
                  (std::vector<std::string>{"OST_OPEN_LSU_LIST 6", "OST_LIST_LSU 7",
                                            "OST_LIST_LSU 8", "OST_LIST_LSU 9",
                                            "OST_CLOSE_LSU_LIST 10", "OST_CLOSE_SERVER 11"}));
    }
}

// Only a refused connection on 10002 lets the open take the record stream; any other failure
// there fails the open.
TEST(OstMiCarrier, FallsBackToTheRecordStreamOnlyWhenRefused) {
    ZulsimProcess z({"--no-mi"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(z), "u", "p", &sh), STS_OK) << s.transcript();
                  // Error -729 stands for the refused connection here; the dropped connection
                  // further down must give -724 and no fall-back.
                  EXPECT_TRUE(s.said("ost_mi_session returned error -729"));
                  EXPECT_TRUE(s.said("Successfully created RPC connection"));
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
    EXPECT_TRUE(z.lines_with("carrier XCOMM-MI").empty());
    EXPECT_EQ(messages_received(z, 1).size(), 6u) << z.output(); // the open and close sequence

    // A listener on 10002 that takes the connection and drops it: no fall-back.
    z.restart();
    // The listener is built before the child is forked, so the plugin's connect cannot arrive too
    // early and be refused, which would lead to the fall-back instead. Port 10002 is free because
    // this zulsim runs with --no-mi.
    xcomm_rig::raw_listener dropper(z.address(), 10002);
    ASSERT_EQ(run_in_child_beside(
                  [&] {
                      // Set before the session loads the plugin, and in the child, so the parent
                      // and later tests keep their own environment.
                      setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                      PluginSession s;
                      stspi_server_t *sh = nullptr;
                      // EXPECT lets the message checks and the terminate run even when the answer
                      // is wrong. No server handle came back, so there is nothing to close.
                      EXPECT_STS(s.open(server_name(z), "u", "p", &sh), STS_ERR_ABORTED)
                          << s.transcript();
                      EXPECT_TRUE(s.said("ost_mi_session returned error -724"));
                      EXPECT_FALSE(s.said("RPC connection"));
                      EXPECT_STS(s.terminate(), STS_OK);
                  },
                  [&] { xcomm_rig::raw_sock c = dropper.accept(10000); }),
              0);
    // After the restart the six messages of the first half no longer count, so an empty list shows
    // that no request reached the zulsim by the record stream either.
    EXPECT_TRUE(messages_received(z, 1).empty()) << z.output();
}

TEST(OstMiCarrier, FramesOfTheWrongSizeFailTheOpenCleanly) {
    ZulsimProcess z({"--mi-fault", "size=4000"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  EXPECT_STS(s.open(server_name(z), "u", "p", &sh), STS_ERR_ABORTED)
                      << s.transcript();
                  // The frame is 108 bytes short. Both texts must appear: one gives the size of
                  // the message, the other rejects it as a reply.
                  EXPECT_TRUE(s.said("bad msg size[4000], expected 4108"));
                  EXPECT_TRUE(s.said("reply of 4000 bytes instead of 4108"));
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

// The appliance breaks the connection after its second reply: the client comes back, the
// request in flight is sent again and the open completes on the same connection.
TEST(OstMiCarrier, AnOpenSurvivesABrokenConnection) {
    // The first two replies answer OST_GET_VERSION and OST_CONFIG_GET_AUTH_ATTR, so the break
    // falls on request 3, OST_AUTHENTICATE_CLIENT.
    ZulsimProcess z({"--mi-fault", "drop-after=2"});
    ASSERT_EQ(run_in_child([&] {
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(z), "u", "p", &sh), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("successfully re-connected"));
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
    // Shows that the fault really struck, and struck once; otherwise the message list below could
    // match without any break.
    EXPECT_EQ(z.lines_with("breaks the connection after reply 2").size(), 1u) << z.output();
    // Every request once, in order, on the connection that came back.
    EXPECT_EQ(messages_received(z, 1),
              (std::vector<std::string>{"OST_GET_VERSION 1", "OST_CONFIG_GET_AUTH_ATTR 2",
                                        "OST_AUTHENTICATE_CLIENT 3", "OST_OPEN_SERVER 4",
                                        "OST_GET_SERVER_CONFIG 5", "OST_CLOSE_SERVER 6"}));
}

TEST(OstMiCarrier, ASilentApplianceEndsTheOpenInBoundedTime) {
    // OST_OPEN_SERVER is the fourth request, so version and authentication are already answered
    // when the silence begins.
    ZulsimProcess z({"--fault", "OST_OPEN_SERVER:silent"});
    ASSERT_EQ(run_in_child([&] {
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  // Taken after the session is built, so loading the plugin does not count towards
                  // the limit.
                  auto start = std::chrono::steady_clock::now();
                  EXPECT_STS(s.open(server_name(z), "u", "p", &sh), STS_ERR_ABORTED);
                  // The limit leaves room for ten waits of 6000 ms, so a slow machine passes while
                  // an endless retry fails.
                  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
                  EXPECT_TRUE(s.said("no reply within 6000 ms, dropping the connection"))
                      << s.transcript();
                  // STS_OK here shows that the abandoned open left no handle counted, since
                  // terminate answers STS_ERR_BUSY while one is open.
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

} // namespace
