// TLS and XCOMM-MI sessions on several threads at once: TLS clients of one server each get
// their own answers, and XCOMM-MI sessions opened side by side each log to their own context.
#include "tests/transport/xcomm_tls.h"
#include "transport/ost_mi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace xcomm_tls;
using korvane_test::TempDir;
using korvane_test::TestPki;

namespace {

// Each thread opens its own client and sends its echoes one after another, so the four sessions
// overlap on the one server. Threads only bump the atomic counter; the main thread checks it after
// joining them all.
TEST(TlsThreads, ClientsOnSeveralThreadsShareOneTlsServer) {
    std::string ip = korvane_test::loopback_address();
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    TempDir d("korvane-tls");
    pki.fill_dir(d.file("srv"), "server");
    pki.fill_dir(d.file("cli"), "client");
    tls_server s(ip, 7601, d.file("srv"));
    s.start();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            client c;
            use_tls(c, d.file("cli"), ip, true);
            if (c.open(ip, 7601) != 0) {
                failures++;
                return;
            }
            for (int i = 0; i < 5; i++) {
                // Length and fill both depend on thread and round, so an answer meant for another
                // session cannot match: t = 2, i = 3 gives 2103 bytes of 35.
                bytes p(100 + t * 1000 + i, uint8_t(t * 16 + i));
                if (!echo_once(c, p))
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
}

using Lines = xcomm_rig::log_lines;

TEST(OstMiThreads, EverySessionLogsToItsOwnContext) {
    std::string ip = korvane_test::loopback_address();
    tls_server s(ip, 10002, "");
    // Answers every frame with the status its first data byte names.
    s.srv.on_request = [&](xcomm_msg_t *m) {
        bytes in = payload_of(m);
        bytes out(OST_MI_MSG_SIZE, 0);
        out[0] = OST_MI_KIND_REPLY;
        // A first data byte of 102 becomes status -102, sent high byte first as 0xFF 0x9A. A frame
        // of 12 bytes or fewer is answered with status 0.
        int16_t status = int16_t(-int(in.size() > 12 ? in[12] : 0));
        out[2] = uint8_t(uint16_t(status) >> 8);
        out[3] = uint8_t(uint16_t(status));
        s.srv.answer(m, out);
    };
    s.start();
    constexpr int sessions = 4;
    // One slot per session, declared ahead of the threads because each session holds a pointer to
    // its slot until the join.
    Lines lines[sessions];
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < sessions; t++) {
        threads.emplace_back([&, t] {
            int err = 0;
            ost_mi_client *c = ost_mi_session(ip.c_str(), 10002, &lines[t], &Lines::take, 3, 1,
                                              nullptr, 0, 0, &err);
            if (c == nullptr) {
                failures++;
                return;
            }
            ost_mi_set_reply_timeout(c, 20000); // a server that fails to answer fails fast
            // The fill byte picks the status the server returns, so session 2 expects -102 from
            // each of its ten requests.
            std::vector<uint8_t> req(4096, uint8_t(100 + t)), reply(4096);
            for (int i = 0; i < 10; i++)
                if (ost_mi_xdr_req(c, req.data(), 4096, reply.data(), 4096) != -(100 + t))
                    failures++;
            ost_mi_shutdown(c);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    // Read only after the join. The first count finds the session's own ten failures; the second
    // matches any status, so a line strayed from another session would push it past ten.
    for (int t = 0; t < sessions; t++) {
        EXPECT_EQ(lines[t].count("failed - [" + std::to_string(-(100 + t)) + "]"), 10u);
        EXPECT_EQ(lines[t].count("ost_mi_xdr_req: failed - ["), 10u) << "nobody else's lines";
    }
}

} // namespace
