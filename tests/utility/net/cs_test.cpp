// Socket streams: a peer that closes mid-request or stops reading, reads with a time-out, the
// bound on waits before authentication, the cancel grace, peer texts, and the TLS switch's
// refusal with unread bytes.
#include "tests/utility/net/transact_rig.h"
#include "utility/net/zr_net_cancel.h"

#include <chrono>
#include <cstdlib>
#include <vector>

using transact_rig::ends;

namespace {

// The caller owns the stack it gets, so the text is copied out before the stack is freed.
std::string read_error(const cs_t *s) {
    zr_errstack_t *e = cs_get_read_error(s);
    std::string lines = zr_test::stack_lines(e);
    net_rig::drop(e);
    return lines;
}

std::string peer_of(const cs_t *s) {
    zr_rope_t *r = cs_peer_text(s);
    std::string t = zr_rope_text(r);
    zr_rope_destroy(r);
    return t;
}

TEST(Cs, APeerClosingMidRequestGivesThePartAndTheReason) {
    // With false the server end stays a raw socket, so the test decides which bytes the client
    // sees.
    ends e(false);
    e.send_raw({1, 2, 3});
    // The raw end stops sending, so after the three bytes the client meets the end of the stream
    // instead of waiting for seven more.
    zr_socket_shutdown(e.raw, 1);
    uint8_t buf[10];
    // A read cut short answers the count that came, 3 of 10, and leaves the reason to
    // cs_get_read_error.
    EXPECT_EQ(cs_read(e.client, buf, 10), 3);
    EXPECT_EQ(read_error(e.client),
              "Socket has been closed at remote. | Error reading network socket: " +
                  peer_of(e.client) + ".");
    EXPECT_EQ(peer_of(e.client), e.ip + ":" + std::to_string(e.listener.port()));
}

TEST(Cs, APeerThatStopsReadingEndsTheWriteAtTheTimeOut) {
    ends e(false);
    cs_set_write_timeout(e.client, 300);
    // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers hold while nobody
    // reads the raw end. It still fits the int32_t length.
    std::vector<uint8_t> data(64 << 20, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cs_write(e.client, data.data(), int32_t(data.size())), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A loose bound: it shows that the write ends, not how exactly it keeps to 300 ms.
    EXPECT_LT(waited, 30.0);
    zr_errstack_t *w = cs_get_write_error(e.client);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zr_errstack_get_code(w), 50004u);
    std::string line = zr_errstack_get_line(w, 0);
    // The elapsed time and the byte count vary from run to run, so the line is checked in pieces.
    // A find position of 0 means that it starts with the text.
    EXPECT_EQ(line.rfind("Timeout after ", 0), 0u) << line;
    EXPECT_NE(line.find("(ms) writing "), std::string::npos) << line;
    EXPECT_NE(line.find(" bytes to network socket: " + peer_of(e.client) + "."), std::string::npos);
    net_rig::drop(w);
    // Freeing w above did not clear the failure: the stream keeps its own and the flush still
    // answers 0.
    EXPECT_EQ(cs_flush(e.client), 0) << "the flush reports the kept write error";
}

TEST(Cs, ReadsWithATimeOutAnswerThePartThatCame) {
    ends e(false);
    cs_set_read_timeout(e.client, 0);
    uint8_t buf[10];
    // Starts at -1 so that the 0 below proves that the call set it.
    int32_t count = -1;
    EXPECT_EQ(cs_read_timeout(e.client, buf, 10, 200000, &count), -2);
    EXPECT_EQ(count, 0);
    e.send_raw({7, 8, 9});
    // Three of ten bytes came: the answer is the time-out, -2, but the count and the buffer hold
    // the part. Those bytes are consumed, so the next read starts with the new ones.
    EXPECT_EQ(cs_read_timeout(e.client, buf, 10, 300000, &count), -2);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(buf[2], 9);
    e.send_raw({1, 2});
    // The request is filled exactly, so the answer is 0 and not -2.
    EXPECT_EQ(cs_read_timeout(e.client, buf, 2, 300000, &count), 0);
    EXPECT_EQ(count, 2);
    // All that was sent has been read, so the poll finds nothing.
    EXPECT_EQ(cs_poll(e.client, 1000), 0);
}

TEST(Cs, BeforeAuthenticationASilentPeerEndsTheReadAtTheBound) {
    // The 300 ms go to the client's connect and bound its waits until authentication, with no read
    // time-out set by the test.
    ends e(false, 300);
    uint8_t buf[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cs_read(e.client, buf, 4), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower limit sits 10 ms under the bound, which leaves room for rounding between clocks.
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 10.0);
    zr_errstack_t *r = cs_get_read_error(e.client);
    EXPECT_EQ(zr_errstack_get_code(r), 50004u);
    EXPECT_EQ(zr_test::stack_lines(r),
              "No data arrived within 300 ms. | Error reading network socket: " +
                  peer_of(e.client) + ".");
    net_rig::drop(r);
}

TEST(Cs, AfterACancelTheStreamWorksForItsGraceThenFails) {
    // The grace is 30 s; the time scale shortens it, and is read once per process. The peer
    // here is this process: no floor under the shortened grace.
    int status = korvane_test::run_in_child([] {
        // 30 s times 0.02 makes a grace of about 0.6 s, well below the 5 s limit checked later.
        // Both variables must be set before the first use of the scale.
        setenv("KORVANE_TEST_TIME_SCALE", "0.02", 1);
        setenv("KORVANE_TEST_BOUND_FLOOR_MS", "0", 1);
        ends e(false, 0);
        // The connection is made before the probe starts to answer true, so the cancel meets a
        // working stream.
        zr_net_set_cancel_probe([] { return true; });
        e.send_raw({5});
        uint8_t buf[2];
        EXPECT_EQ(cs_read(e.client, buf, 1), 1) << "still working inside the grace";
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cs_read(e.client, buf, 1), -1);
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(waited, 5.0);
        EXPECT_NE(read_error(e.client).find("Error reading network socket: connection terminated."),
                  std::string::npos)
            << read_error(e.client);
        zr_net_set_cancel_probe(nullptr);
    });
    EXPECT_EQ(status, 0);
}

TEST(Cs, PeerTextsOfBothFamilies) {
    ends v4(false);
    EXPECT_EQ(peer_of(v4.client), v4.ip + ":" + std::to_string(v4.listener.port()));
    net_rig::listener_holder six("::1", 0);
    cs_t *s = nullptr;
    // The kernel completes the connection from the listener's backlog, so connecting first and
    // accepting afterwards works on one thread.
    ASSERT_ZR_OK(cs_connect("::1", six.port(), 5000, nullptr, nullptr, nullptr, &s));
    // The IPv6 form puts the port in brackets, since the address itself has colons: port 4000
    // would read "::1:[4000]".
    EXPECT_EQ(peer_of(s), "::1:[" + std::to_string(six.port()) + "]");
    net_rig::socket_holder other(six.accept());
    net_rig::drop(cs_destroy(s));
}

TEST(Cs, TheTlsSwitchIsRefusedWhileBytesWaitUnread) {
    ends e(false);
    e.send_raw({1, 2});
    uint8_t one;
    ASSERT_EQ(cs_read(e.client, &one, 1), 1); // the second byte stays in the read buffer
    // Plain bytes already read ahead would be lost to the handshake or mixed with protected data,
    // so the switch is refused. The refusal comes before the missing credential matters.
    zr_errstack_t *err = cs_secure_connect(e.client, nullptr);
    EXPECT_EQ(zr_test::stack_lines(err),
              "Error securing socket: Clientsv read buffer is not empty..");
    net_rig::drop(err);
    EXPECT_FALSE(cs_is_secure(e.client));
}

} // namespace
