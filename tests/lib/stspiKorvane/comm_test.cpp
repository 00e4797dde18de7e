// The OST connection against a hand-written appliance: the bytes of a request, request
// numbering, reassembly both ways, reply matching, peer requests, broken and silent peers,
// encoding failures that send nothing, and bounded waits.
#include "lib/stspiKorvane/comm.h"

#include "tests/lib/stspiKorvane/scripted_server.h"
#include "tests/support/ost_wire.h"
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace korvane_test;

namespace {

constexpr uint32_t NO_OP = 0x20000001, CLOSE_SERVER = 0x20000003, COPY_EXTENT = 0x2000000B,
                   GET_VERSION = 0x20000018, GET_SERVER_CONFIG = 0x20000022;

struct Peer {
    std::string address = loopback_address();
    ScriptedAppliance appliance{address};

    // A plugin connection and the appliance's end of it.
    ost_connection_t *connect(RecordSocket *sock) {
        ost_connection_t *c = ostNewConnection();
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(ostConnect(c, address.c_str()), OST_OK);
        *sock = appliance.accept();
        EXPECT_TRUE(sock->valid());
        return c;
    }
};

struct Exchange {
    int rc = -1;
    int32_t status = -99; // the reply body's first word, when a body came
    bool body = false;
};

// Sends OST_GET_VERSION on another thread, as a host thread waiting for its reply would.
std::future<Exchange> send_version(ost_connection_t *c) {
    return std::async(std::launch::async, [c] {
        ost_version_request_t r{const_cast<char *>("store1"), 9, 11, 11};
        void *out = nullptr;
        Exchange e;
        e.rc = ostSendRequest(c, GET_VERSION, &r, &out);
        e.body = out != nullptr;
        if (out)
            e.status = static_cast<ost_version_reply_t *>(out)->version;
        return e;
    });
}

std::vector<uint8_t> reply(uint64_t to, uint32_t id, const XdrOut &body, int32_t status = 0,
                           uint64_t number = 1) {
    OstHeader h;
    h.request = number;
    h.type = 1;
    h.id = id;
    h.reply_to = to;
    h.status = status;
    return ost_message(h, body.bytes());
}

std::vector<uint8_t> request(uint64_t number, uint32_t id, const XdrOut &body = XdrOut()) {
    OstHeader h;
    h.request = number;
    h.id = id;
    return ost_message(h, body.bytes());
}

// Reads one request of the plugin; its header.
OstHeader take_request(RecordSocket &s, std::vector<uint8_t> *body = nullptr) {
    std::vector<uint8_t> rec, b;
    OstHeader h;
    EXPECT_TRUE(s.recv_record(&rec));
    EXPECT_TRUE(ost_parse(rec, &h, &b));
    if (body)
        *body = b;
    return h;
}

} // namespace

TEST(OstConnection, SendsTheRequestBytesAndNumbersFromOne) {
    Peer peer;
    RecordSocket s;
    ost_connection_t *c = peer.connect(&s);
    auto f = send_version(c);
    std::vector<uint8_t> body;
    OstHeader h = take_request(s, &body);
    EXPECT_EQ(h.request, 1u);
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.id, GET_VERSION);
    EXPECT_EQ(h.reply_to, 0u);
    EXPECT_EQ(h.status, 0);
    EXPECT_LE(std::llabs(h.time - static_cast<int64_t>(::time(nullptr))), 60);
    EXPECT_EQ(body, XdrOut().str("store1").i32(9).i32(11).u32(11).bytes());
    // The reply comes in fragments of seven bytes.
    ASSERT_TRUE(s.send_raw(rm_frame(reply(1, GET_VERSION, XdrOut().i32(0).i32(0x6000B)), 7)));
    Exchange e = f.get();
    EXPECT_EQ(e.rc, OST_OK);
    EXPECT_EQ(e.status, 0x6000B);

    // A request longer than one 4000-byte buffer goes out in fragments of at most 3996 bytes.
    std::string name(4000, 'n');
    auto g = std::async(std::launch::async, [&] {
        ost_name_t r{name.data()};
        return ostSendRequest(c, GET_SERVER_CONFIG, &r, nullptr);
    });
    h = take_request(s, &body);
    EXPECT_EQ(h.request, 2u);
    EXPECT_EQ(body, XdrOut().str(name).bytes());
    ASSERT_GE(s.fragments().size(), 2u);
    for (size_t n : s.fragments())
        EXPECT_LE(n, 3996u);
    ASSERT_TRUE(s.send_record(reply(2, GET_SERVER_CONFIG, XdrOut().i32(0).u64(1).i32(0))));
    EXPECT_EQ(g.get(), OST_OK);
    ostFreeConnection(c);
}

TEST(OstConnection, MatchesRepliesAndSurvivesBadPeers) {
    struct Case {
        const char *name;
        std::function<void(RecordSocket &)> peer; // after the plugin's request number 2
        int rc;
        int32_t status; // -99: no body
    };
    const XdrOut good = XdrOut().i32(0).i32(0x6000B);
    const std::vector<Case> cases = {
        {"reply of another message",
         [&](RecordSocket &s) { s.send_record(reply(2, NO_OP, XdrOut().i32(0))); },
         OST_ERR_UNEXPECTED_REPLY, -99},
        {"header status without a body",
         [&](RecordSocket &s) { s.send_record(reply(2, GET_VERSION, XdrOut(), 5)); }, OST_OK, -99},
        {"body that does not decode",
         [&](RecordSocket &s) {
             s.send_record(reply(2, GET_VERSION, XdrOut().u32(7).raw({1, 2})));
         },
         OST_ERR_SOCKET, -99},
        {"closed in the middle of the reply",
         [&](RecordSocket &s) {
             auto wire = rm_frame(reply(2, GET_VERSION, good));
             wire.resize(wire.size() / 2);
             s.send_raw(wire);
             s.close();
         },
         OST_ERR_NOT_CONNECTED, -99},
        {"closed without a reply", [&](RecordSocket &s) { s.close(); }, OST_ERR_NOT_CONNECTED, -99},
        {"request of a message that needs no authentication first",
         [&](RecordSocket &s) {
             s.send_record(request(7, NO_OP, XdrOut().i32(0)));
             // The plugin answers it with a bare error reply and keeps waiting.
             std::vector<uint8_t> body;
             OstHeader h = take_request(s, &body);
             EXPECT_EQ(h.type, 1);
             EXPECT_EQ(h.id, NO_OP);
             EXPECT_EQ(h.reply_to, 7u);
             EXPECT_EQ(h.status, -1);
             EXPECT_TRUE(body.empty());
             s.send_record(reply(2, GET_VERSION, good));
         },
         OST_OK, 0x6000B},
        {"request of a message that needs authentication first",
         [&](RecordSocket &s) {
             s.send_record(request(7, CLOSE_SERVER));
             s.send_record(reply(2, GET_VERSION, good));
         },
         OST_ERR_SOCKET, -99},
        {"late reply to the earlier request first",
         [&](RecordSocket &s) {
             s.send_record(reply(1, GET_VERSION, XdrOut().i32(0).i32(0x10009)));
             s.send_record(reply(2, GET_VERSION, good));
         },
         OST_OK, 0x6000B},
    };
    Peer peer;
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        RecordSocket s;
        ost_connection_t *c = peer.connect(&s);
        // A first exchange, so that the case's request is number 2.
        auto f = send_version(c);
        take_request(s);
        s.send_record(reply(1, GET_VERSION, good));
        ASSERT_EQ(f.get().rc, OST_OK);

        f = send_version(c);
        EXPECT_EQ(take_request(s).request, 2u);
        cs.peer(s);
        Exchange e = f.get();
        EXPECT_EQ(e.rc, cs.rc);
        EXPECT_EQ(e.status, cs.status);
        if (cs.rc == OST_ERR_NOT_CONNECTED) { // and so it stays
            EXPECT_EQ(send_version(c).get().rc, OST_ERR_NOT_CONNECTED);
        }
        ostFreeConnection(c);
    }
}

TEST(OstConnection, AFailedEncodingSendsNothing) {
    Peer peer;
    RecordSocket s;
    ost_connection_t *c = peer.connect(&s);
    ost_name_t missing{nullptr}; // a text that cannot be encoded
    EXPECT_EQ(ostSendRequest(c, GET_SERVER_CONFIG, &missing, nullptr), OST_ERR_XDR);
    auto f = send_version(c);
    // The first record on the wire is the next whole request.
    std::vector<uint8_t> body;
    OstHeader h = take_request(s, &body);
    EXPECT_EQ(h.id, GET_VERSION);
    EXPECT_EQ(body, XdrOut().str("store1").i32(9).i32(11).u32(11).bytes());
    s.send_record(reply(h.request, GET_VERSION, XdrOut().i32(0).i32(11)));
    EXPECT_EQ(f.get().rc, OST_OK);
    ostFreeConnection(c);
}

TEST(OstConnection, RefusesWhatItCannotReach) {
    ost_connection_t *c = ostNewConnection();
    EXPECT_EQ(ostConnect(c, "appliance.example"), OST_ERR_ADDRESS);
    EXPECT_EQ(c->socket, -1);
    EXPECT_EQ(ostSendRequest(c, GET_VERSION, nullptr, nullptr), OST_ERR_INVALID);
    EXPECT_EQ(ostConnect(c, loopback_address().c_str()), OST_ERR_CONNECT); // nobody listens
    EXPECT_EQ(c->socket, -1);
    EXPECT_EQ(ostConnect(nullptr, "127.0.0.1"), OST_ERR_INVALID);
    ostFreeConnection(c);

    Peer peer;
    RecordSocket s;
    c = peer.connect(&s);
    c->operating_version = 12; // no row admits it
    EXPECT_EQ(ostSendRequest(c, GET_VERSION, nullptr, nullptr), OST_ERR_NO_MESSAGE);
    ostFreeConnection(c);
    EXPECT_STREQ(getOstErrStr(57), "connection no longer established.");
    for (int code : {33, 61, -1})
        EXPECT_STREQ(getOstErrStr(code), "Unknown OST error encountered");
}

// Waits are bounded by a fixed time-out shortened with the test time scale, which a process
// reads once: the test runs itself again in a process of its own with the scale set.
TEST(OstConnection, WaitsForASilentApplianceOnlySoLong) {
    if (!getenv("KORVANE_TEST_TIME_SCALE")) {
        ProcessResult r = run_process(
            {"/proc/self/exe", "--gtest_filter=OstConnection.WaitsForASilentAppliance*"},
            {"KORVANE_TEST_TIME_SCALE=0.001", "KORVANE_TEST_BOUND_FLOOR_MS=0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    // The scaled bound is 600 ms (no floor: the late answer is this test's own); the appliance
    // answers after 1.5 s.
    Peer peer;
    auto answer_late = [](RecordSocket &s, uint32_t id) {
        OstHeader h = take_request(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        s.send_record(reply(h.request, id, XdrOut().i32(0).u64(0)));
    };
    {
        RecordSocket s;
        ost_connection_t *c = peer.connect(&s);
        auto f = send_version(c);
        answer_late(s, GET_VERSION);
        EXPECT_EQ(f.get().rc, OST_ERR_NOT_CONNECTED);
        ostFreeConnection(c);
    }
    // A copy waits at least the time-out it carries, and without limit when that is 0.
    for (int32_t seconds : {3600, 0}) {
        RecordSocket s;
        ost_connection_t *c = peer.connect(&s);
        auto f = std::async(std::launch::async, [c, seconds] {
            ost_copy_extent_request_t r{};
            char empty[] = "";
            r.target_server = r.target_address = r.target_lsu = r.target_image = empty;
            r.timeout = seconds;
            return ostSendRequest(c, COPY_EXTENT, &r, nullptr);
        });
        answer_late(s, COPY_EXTENT);
        EXPECT_EQ(f.get(), OST_OK) << seconds;
        ostFreeConnection(c);
    }
}

// The connect has a bound of its own: an appliance whose listener drops every SYN (its accept
// queue is full) ends the connect as a refused one would, instead of holding it for the
// kernel's SYN retries. The bound of 60 s is scaled to 60 ms.
TEST(OstConnection, AConnectThatIsNeverAnsweredEndsAtItsBound) {
    if (plugin_test::rerun_with_time_scale("0.001"))
        return;
    const std::string address = loopback_address();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(10001);
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &addr.sin_addr), 1);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Connections that are never accepted fill the queue; later SYNs are dropped.
    std::vector<int> queued;
    for (int i = 0; i < 2; i++) {
        int q = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(q, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        queued.push_back(q);
    }
    usleep(100000);
    ost_connection_t *c = ostNewConnection();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ostConnect(c, address.c_str()), OST_ERR_CONNECT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the kernel's SYN retries take minutes";
    EXPECT_EQ(c->socket, -1);
    ostFreeConnection(c);
    for (int q : queued)
        close(q);
    close(listener);
}
