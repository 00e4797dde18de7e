// A storage-server handle whose OST connection leads to a hand-written appliance, for tests of
// bodies against replies our own appliance would never send. Each test body runs in a child
// process with the plugin started.
#pragma once

#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnserver.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "tests/support/ost_wire.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace plugin_test {

using korvane_test::OstHeader;
using korvane_test::XdrIn;
using korvane_test::XdrOut;

using Answer = std::function<XdrOut(uint32_t id, XdrIn &request)>;

// A storage-server handle whose connection leads to a scripted appliance.
struct Scripted {
    korvane_test::ScriptedAppliance appliance{korvane_test::loopback_address()};
    stspi_host_context_t ctx = Recorder::context();
    pgn_server_handle_t *sh = new stspi_server_s{};
    korvane_test::RecordSocket sock;

    Scripted() {
        sh->host_context = &ctx;
        snprintf(sh->server_part, sizeof sh->server_part, "store1");
        sh->ssh_connection = ostNewConnection();
        sh->ssh_connection->log_context = &ctx;
        EXPECT_EQ(ostConnect(sh->ssh_connection, appliance.address().c_str()), OST_OK);
        sock = appliance.accept();
        sh->ssh_connection->server_version = 6;
        sh->ssh_connection->operating_version = 11;
    }
    ~Scripted() { pgn_free_server_handle(sh); }

    // Runs call on another thread and answers each request it sends; after max requests the
    // appliance hangs up, so that a call that would go on asking ends. *count: requests seen.
    sts_t run(const std::function<sts_t()> &call, const Answer &answer, int max, int *count) {
        auto result = std::async(std::launch::async, call);
        *count = 0;
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            std::vector<uint8_t> rec, body;
            OstHeader h;
            if (!sock.recv_record(&rec, 10))
                continue;
            if (!korvane_test::ost_parse(rec, &h, &body) || ++*count > max) {
                sock.close();
                break;
            }
            XdrIn in(body);
            OstHeader r;
            r.request = 100 + *count;
            r.type = 1;
            r.id = h.id;
            r.reply_to = h.request;
            EXPECT_TRUE(sock.send_record(korvane_test::ost_message(r, answer(h.id, in).bytes())));
        }
        return result.get();
    }
};

// A process reads the test time scale once: a test of long waits runs itself again in a process
// of its own with the scale set. True in the process that started it, which then stops.
inline bool rerun_with_time_scale(const char *scale) {
    if (getenv("KORVANE_TEST_TIME_SCALE"))
        return false;
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    korvane_test::ProcessResult r = korvane_test::run_process(
        {"/proc/self/exe", filter}, {std::string("KORVANE_TEST_TIME_SCALE=") + scale});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return true;
}

class ScriptedServerTest : public PluginTest {
protected:
    void run(const std::function<void(Scripted &)> &body) {
        in_child([&] {
            stspi_plugin_info_t info{};
            ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
            Scripted peer;
            body(peer);
        });
    }
};

} // namespace plugin_test
