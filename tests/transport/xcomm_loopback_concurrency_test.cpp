// Our XCOMM client against our XCOMM server on a loopback address: round trips, a connection
// broken in the middle of a stream of requests, and several threads on one client endpoint.
#include "tests/transport/xcomm_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace xcomm_rig;

namespace {

constexpr int server_port = 10002;
constexpr int proxy_port = 10012;

// Request, response, acknowledgement, next request: with Nagle's algorithm on, each request
// waits for the peer's delayed TCP acknowledgement of the last acknowledgement.
struct nodelay {
    nodelay() { xcomm_config_set(XCOMM_OPT_NODELAY, 1); }
    ~nodelay() { xcomm_config_set(XCOMM_OPT_NODELAY, 1); }
};

// The server endpoint running its event loop on a thread of its own.
struct running_server {
    nodelay nd;
    echo_server srv;
    std::atomic<bool> stop{false};
    std::thread thread;
    running_server(const std::string &ip, int conns = 8, int oreqs = 256)
        : srv(ip, server_port, conns, oreqs) {
        srv.pump(0); // listening before any client comes
        thread = std::thread([this] {
            while (!stop)
                srv.pump(20);
        });
    }
    ~running_server() {
        stop = true;
        thread.join();
    }
};

// Forwards one client connection at a time to the server; kill() breaks both sides with a reset
// and drops whatever it holds, as a failing network does.
struct proxy {
    std::string ip;
    raw_listener listener;
    std::atomic<bool> stop{false}, kill_now{false};
    std::atomic<int> connections{0};
    std::thread thread;

    explicit proxy(const std::string &address)
        : ip(address), listener(address, proxy_port), thread([this] { run(); }) {}
    ~proxy() {
        stop = true;
        thread.join();
    }
    void kill() { kill_now = true; }

    void run() {
        while (!stop) {
            raw_sock down = listener.accept(50);
            if (down.fd < 0)
                continue;
            raw_sock up = raw_connect(ip, server_port);
            connections++;
            forward(down, up);
        }
    }
    void forward(raw_sock &down, raw_sock &up) {
        char buf[65536];
        while (!stop) {
            if (kill_now.exchange(false)) {
                down.reset();
                up.reset();
                return;
            }
            struct pollfd p[2] = {{down.fd, POLLIN, 0}, {up.fd, POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0)
                continue;
            for (int i = 0; i < 2; i++) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                raw_sock &from = i == 0 ? down : up;
                raw_sock &to = i == 0 ? up : down;
                ssize_t n = ::recv(from.fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                try {
                    to.send(bytes(buf, buf + n));
                } catch (...) {
                    return;
                }
            }
        }
    }
};

bytes payload_for(uint64_t i) {
    bytes b(1 + (i * 37) % 3000);
    for (size_t k = 0; k < b.size(); k++)
        b[k] = uint8_t(i + k);
    return b;
}

TEST(xcomm_loopback, round_trips_of_several_sizes) {
    std::string ip = korvane_test::loopback_address();
    running_server rs(ip);
    client cl;
    ASSERT_EQ(cl.open(ip, server_port), 0);
    for (size_t size : {size_t(0), size_t(1), size_t(70000), size_t(1) << 20, size_t(4108)}) {
        SCOPED_TRACE(size);
        bytes p(size);
        for (size_t k = 0; k < size; k++)
            p[k] = uint8_t(k * 13);
        xcomm_msg_t *m = request(p, size);
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, m), 0);
        ASSERT_EQ(cl.wait(m, 10000), m);
        EXPECT_EQ(m->status, XCOMM_MSG_DONE);
        EXPECT_EQ(payload_of(m->rmsg), p);
        EXPECT_EQ(m->rmsg->hdr.tag, size);
        free_done(m);
    }
}

// The connection is broken in the middle of a stream of requests: the client reconnects, both
// sides write again what the other lacks, and every request completes exactly once with its
// own answer.
TEST(xcomm_loopback, broken_connection_mid_stream_loses_and_repeats_nothing) {
    std::string ip = korvane_test::loopback_address();
    running_server rs(ip);
    proxy px(ip);
    client cl(64);
    ASSERT_EQ(cl.open(ip, proxy_port), 0);
    const uint64_t total = 3000, window = 48;
    const std::vector<uint64_t> kill_at = {700, 1900};
    std::map<uint64_t, int> completions;
    std::map<xcomm_msg_t *, uint64_t> inflight;
    uint64_t next = 0, done = 0;
    size_t kills = 0;
    while (done < total) {
        while (inflight.size() < window && next < total) {
            xcomm_msg_t *m = request(payload_for(next), next);
            ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, m), 0);
            inflight[m] = next++;
        }
        int rc = 0;
        xcomm_msg_t *m = cl.wait(nullptr, 10000, &rc);
        ASSERT_NE(m, nullptr) << "wait failed: " << rc;
        ASSERT_EQ(inflight.count(m), 1u);
        uint64_t id = inflight[m];
        inflight.erase(m);
        EXPECT_EQ(m->status, XCOMM_MSG_DONE) << id;
        if (m->rmsg) {
            EXPECT_EQ(payload_of(m->rmsg), payload_for(id)) << id;
            EXPECT_EQ(m->rmsg->hdr.tag, id);
        }
        completions[id]++;
        free_done(m);
        done++;
        if (kills < kill_at.size() && done == kill_at[kills]) {
            px.kill();
            kills++;
        }
    }
    EXPECT_EQ(completions.size(), total);
    for (auto &c : completions)
        EXPECT_EQ(c.second, 1) << c.first;
    EXPECT_GE(cl.endp.stats.reconnects, 1u);
    EXPECT_GE(px.connections.load(), 2);
}

TEST(xcomm_loopback, threads_share_one_client_endpoint) {
    std::string ip = korvane_test::loopback_address();
    running_server rs(ip);
    client cl(32);
    ASSERT_EQ(cl.open(ip, server_port), 0);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                uint64_t id = uint64_t(t) * 1000 + uint64_t(i);
                xcomm_msg_t *m = request(payload_for(id), id);
                int rc;
                while ((rc = xcomm_send_msg(&cl.ctx, &cl.endp, m)) == XCOMM_ERR_BUSY)
                    std::this_thread::yield();
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(cl.wait(m, 10000), m);
                if (m->status == XCOMM_MSG_DONE && m->rmsg &&
                    payload_of(m->rmsg) == payload_for(id))
                    ok++;
                free_done(m);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 600);
}

} // namespace
