// The server half of XCOMM against a scripted client that writes and checks raw bytes.
#include "tests/transport/xcomm_rig.h"

#include <gtest/gtest.h>

using namespace xcomm_rig;

namespace {

constexpr int port = 10002;

// The connect negotiate of a client that allows reconnect: kind 1, rval 1, plain, msg_id
// 0xFFFF, seq_no 0, gen_no 1 (version), tag 0.
const bytes client_connect = {0x06, 0x01, 0x00, 0x01, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0,
                              0,    0,    0,    1,    0,    0,    0,    0,    0, 0, 0, 0};

struct server_case : ::testing::Test {
    std::string ip = korvane_test::loopback_address();
    echo_server srv{ip, port};

    void SetUp() override { ASSERT_EQ(srv.pump(0), XCOMM_ERR_TIMEOUT); } // now listening

    // Runs passes until the scripted side has n bytes to read.
    bytes read_pumped(const raw_sock &s, size_t n, int rounds = 50) {
        bytes got;
        for (int i = 0; i < rounds && got.size() < n; i++) {
            srv.pump(10);
            bytes more = s.recv(n - got.size(), 10);
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    void pump_n(int n) {
        for (int i = 0; i < n; i++)
            srv.pump(5);
    }
    // Connects and negotiates; the answer's fields.
    fields negotiate(raw_sock &s) {
        s = raw_connect(ip, port);
        s.send(client_connect);
        bytes answer = read_pumped(s, 24);
        EXPECT_EQ(answer.size(), 24u);
        return answer.size() == 24 ? parse(answer.data()) : fields{};
    }
    // Runs passes until the server's pass reports an error (or gives up).
    int pump_until_error(int rounds = 50) {
        for (int i = 0; i < rounds; i++) {
            int rc = srv.pump(10);
            if (rc < 0 && rc != XCOMM_ERR_TIMEOUT)
                return rc;
        }
        return 0;
    }
};

TEST_F(server_case, golden_negotiate_and_request_response_ack) {
    raw_sock s = raw_connect(ip, port);
    s.send(client_connect);
    bytes answer = read_pumped(s, 24);
    ASSERT_EQ(answer.size(), 24u);
    // Kind 1, the first reconnect key 1, plain, the server's slot 0, seq_no 0, version 1.
    const bytes expect_head = {0x06, 0x01, 0x00, 0x01, 0x55, 0xAA, 0x00, 0x00,
                               0,    0,    0,    0,    0,    0,    0,    1};
    EXPECT_EQ(bytes(answer.begin(), answer.begin() + 16), expect_head);
    EXPECT_NE(parse(answer.data()).tag, 0u) << "the reconnect object";

    // A request of 5 bytes from client slot 7 with seq_no 1 (0 went to the negotiate).
    bytes req = {0x01, 0x00, 0x00, 0x05, 0x00, 0x07, 0x00, 0x07, 0, 0, 0, 1,
                 0,    0,    0,    0,    0x01, 0x02, 0x03, 0x04, 5, 6, 7, 8};
    bytes body = {'h', 'e', 'l', 'l', 'o'};
    req.insert(req.end(), body.begin(), body.end());
    s.send(req);
    bytes rsp = read_pumped(s, 29);
    ASSERT_EQ(rsp.size(), 29u);
    // The response copies rpc_id 7, names the server's own slot (1: slot 0 went back to the end
    // of the free slots), carries the server's seq_no 1 and the request's tag.
    bytes expect = {0x02, 0x00, 0x00, 0x05, 0x00, 0x07, 0x00, 0x01, 0, 0, 0, 1,
                    0,    0,    0,    0,    0x01, 0x02, 0x03, 0x04, 5, 6, 7, 8};
    expect.insert(expect.end(), body.begin(), body.end());
    EXPECT_EQ(rsp, expect);
    EXPECT_EQ(srv.responses_done, 0u);

    // The acknowledgement names the response's msg_id and repeats its tag; client seq_no 2.
    s.send({0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 2,
            0,    0,    0,    0,    0x01, 0x02, 0x03, 0x04, 5, 6, 7, 8});
    pump_n(5);
    EXPECT_EQ(srv.responses_done, 1u);
    EXPECT_EQ(srv.endp.stats.acks_matched, 1u);
}

TEST_F(server_case, header_split_over_reads_and_two_messages_in_one_read) {
    srv.endp.peek_sz = 40;
    srv.endp.msgs_per_pass = 1; // as the carriers run it
    raw_sock s;
    negotiate(s);
    bytes payload(16, 0xAB);
    bytes m1 = msg(XCOMM_MSG_REQ, 3, 3, 1, 0x11, payload);
    s.send(bytes(m1.begin(), m1.begin() + 10));
    pump_n(3);
    s.send(bytes(m1.begin() + 10, m1.begin() + 30));
    pump_n(3);
    EXPECT_EQ(srv.requests, 0u) << "40 bytes are needed before the message is taken in";
    s.send(bytes(m1.begin() + 30, m1.end()));
    pump_n(3);
    EXPECT_EQ(srv.requests, 1u);

    // Two requests in one write: the second's bytes read ahead with the first are kept.
    bytes two = msg(XCOMM_MSG_REQ, 4, 4, 2, 0x12, payload);
    bytes m3 = msg(XCOMM_MSG_REQ, 5, 5, 3, 0x13, payload);
    two.insert(two.end(), m3.begin(), m3.end());
    s.send(two);
    pump_n(6);
    EXPECT_EQ(srv.requests, 3u);
    bytes rsps = s.recv(3 * (24 + 16), 2000);
    ASSERT_EQ(rsps.size(), 3u * 40);
    for (int i = 0; i < 3; i++) {
        fields f = parse(rsps.data() + 40 * i);
        EXPECT_EQ(f.type, XCOMM_MSG_RSP);
        EXPECT_EQ(f.rpc_id, 3 + i);
        EXPECT_EQ(f.seq_no, uint32_t(1 + i));
    }
}

// An acknowledgement read together with the request behind it takes none of the pass's
// messages: with one message a pass, as the carriers run it, the same pass takes the request.
// Only up to as many again: acknowledgements beyond that count, so that a run of them cannot
// hold a pass, and the request behind them waits for the next.
TEST_F(server_case, an_acknowledgement_leaves_the_pass_to_the_request_behind_it) {
    srv.endp.msgs_per_pass = 1;
    raw_sock s;
    negotiate(s);
    bytes payload(8, 0x5A);
    uint32_t seq = 1;
    uint16_t id = 3;
    // A request answered; then its response's acknowledgements (acks of them: the first
    // matches, the others are stale) and the next request, all in one write.
    auto exchange = [&](int acks) {
        s.send(msg(XCOMM_MSG_REQ, id, id, seq++, 0x21, payload));
        bytes rsp = read_pumped(s, 32);
        EXPECT_EQ(rsp.size(), 32u);
        fields f = rsp.size() == 32 ? parse(rsp.data()) : fields{};
        bytes write;
        for (int k = 0; k < acks; k++) {
            bytes ack = msg(XCOMM_MSG_ACK, 0, f.msg_id, seq++, f.tag, {});
            write.insert(write.end(), ack.begin(), ack.end());
        }
        ++id;
        bytes next = msg(XCOMM_MSG_REQ, id, id, seq++, 0x22, payload);
        write.insert(write.end(), next.begin(), next.end());
        s.send(write);
        uint64_t before = srv.requests;
        srv.pump(200);
        return srv.requests - before;
    };
    EXPECT_EQ(exchange(1), 1u) << "one pass: the acknowledgement and the request behind it";
    EXPECT_EQ(srv.endp.stats.acks_matched, 1u);
    EXPECT_EQ(exchange(2), 0u) << "a second acknowledgement counts as the pass's message";
    EXPECT_EQ(srv.endp.stats.acks_matched, 2u);
    pump_n(3);
    bytes rsps = s.recv(2 * 32, 2000);
    ASSERT_EQ(rsps.size(), 2u * 32);
    EXPECT_EQ(parse(rsps.data() + 32).rpc_id, id) << "the request behind them, on a later pass";
}

TEST_F(server_case, duplicate_is_dropped_and_counted_in_sequence) {
    raw_sock s;
    negotiate(s);
    bytes p(4, 1);
    s.send(msg(XCOMM_MSG_REQ, 1, 1, 1, 0, p));
    pump_n(3);
    ASSERT_EQ(srv.requests, 1u);
    s.send(msg(XCOMM_MSG_REQ, 2, 2, 1, 0, p)); // seq_no next_recv - 1: a duplicate
    pump_n(3);
    EXPECT_EQ(srv.requests, 1u);
    EXPECT_EQ(srv.endp.stats.seq_errors, 1u);
    // The duplicate took its place in the count: the sender's next number is 3.
    s.send(msg(XCOMM_MSG_REQ, 3, 3, 3, 0, p));
    pump_n(3);
    EXPECT_EQ(srv.requests, 2u);
    EXPECT_FALSE(s.closed_by_peer(50));
}

TEST_F(server_case, sequence_gap_fails_the_connection_and_cancels_its_pending) {
    raw_sock s;
    negotiate(s);
    s.send(msg(XCOMM_MSG_REQ, 1, 1, 1, 0, {1, 2}));
    read_pumped(s, 26); // its response now waits for an acknowledgement
    ASSERT_EQ(srv.endp.pending_cnt, 1);
    int cancelled = 0;
    srv.on_request = nullptr;
    s.send(msg(XCOMM_MSG_REQ, 2, 2, 3, 0, {1, 2})); // seq_no 3 where 2 is due
    struct timeval tv = ms_tv(20);
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; i++)
        rc = xcomm_select(&srv.ctx, &srv.endp, &tv) == XCOMM_ERR_RCV ? XCOMM_ERR_RCV : 0;
    EXPECT_EQ(rc, XCOMM_ERR_RCV);
    xcomm_msg_t *m = nullptr;
    while (xcomm_endp_wait(&srv.ctx, &srv.endp, &(m = nullptr), Q_POLL) == 0 && m) {
        if (m->hdr.type == XCOMM_MSG_RSP && m->status == XCOMM_MSG_CANCELLED)
            cancelled++;
        xcomm_msg_free(m);
    }
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(srv.endp.pending_cnt, 0);
    EXPECT_TRUE(s.closed_by_peer());
    EXPECT_TRUE(srv.cap.has("bad sequence"));
}

// Headers a peer may send that the server cannot take: each closes the connection, no more.
TEST_F(server_case, unacceptable_headers_close_the_connection) {
    srv.endp.max_payload = 4108;
    struct bad {
        const char *what;
        bool negotiated;
        bytes wire;
        int rc;
    };
    const std::vector<bad> cases = {
        {"payload above the endpoint's limit", true, hdr(XCOMM_MSG_REQ, 0, 4109, 1, 1, 1, 0, 0),
         XCOMM_ERR_BADMSG},
        {"16 MiB payload", true, hdr(XCOMM_MSG_POST, 0xFF, 0xFFFF, 1, 1, 1, 0, 0),
         XCOMM_ERR_BADMSG},
        {"acknowledgement with a payload", true, hdr(XCOMM_MSG_ACK, 0, 1, 0, 1, 1, 0, 0),
         XCOMM_ERR_BADMSG},
        {"unknown type", true, hdr(7, 0, 0, 0, 0, 1, 0, 0), XCOMM_ERR_NOSUP},
        {"data before negotiating", false, msg(XCOMM_MSG_REQ, 1, 1, 0, 0, {1}),
         XCOMM_ERR_NEGOTIATE},
        {"connect with version 2", false, hdr(XCOMM_MSG_NEGOTIATE, 1, 1, 0x55AA, 0xFFFF, 0, 2, 0),
         XCOMM_ERR_NEGOTIATE},
        {"connect with an unknown rpc_id", false,
         hdr(XCOMM_MSG_NEGOTIATE, 1, 3, 0x1234, 0xFFFF, 0, 1, 0), XCOMM_ERR_NEGOTIATE},
        {"reconnect with an unknown identity", false,
         hdr(XCOMM_MSG_NEGOTIATE, 2, 1, 0x55AA, 0xFFFF, 1, 1, 0xDEAD), XCOMM_ERR_NEGOTIATE},
        {"second connect on a negotiated connection", true,
         hdr(XCOMM_MSG_NEGOTIATE, 1, 1, 0x55AA, 0xFFFF, 1, 1, 0), XCOMM_ERR_NEGOTIATE},
        {"negotiate of kind 9", false, hdr(XCOMM_MSG_NEGOTIATE, 9, 1, 0x55AA, 0xFFFF, 0, 1, 0),
         XCOMM_ERR_NEGOTIATE},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        raw_sock s;
        if (c.negotiated)
            negotiate(s);
        else
            s = raw_connect(ip, port);
        s.send(c.wire);
        EXPECT_EQ(pump_until_error(), c.rc);
        EXPECT_TRUE(s.closed_by_peer());
    }
    EXPECT_EQ(srv.endp.active_fds, 1) << "only the listening socket is left";
}

TEST_F(server_case, silent_connection_is_shut_down_at_the_negotiate_time_out) {
    srv.endp.negotiate_timeout_ms = 100;
    raw_sock s = raw_connect(ip, port);
    pump_n(2);
    EXPECT_EQ(srv.endp.active_fds, 2);
    for (int i = 0; i < 30 && srv.endp.active_fds > 1; i++)
        srv.pump(20);
    EXPECT_EQ(srv.endp.active_fds, 1);
    EXPECT_TRUE(s.closed_by_peer());
    EXPECT_TRUE(srv.cap.has("negotiate timeout"));
}

// An allocation callback that refuses a message for now: the message stays buffered and is
// taken on a later pass, without the client sending anything more.
TEST_F(server_case, deferred_message_is_taken_on_a_later_pass) {
    static int calls;
    calls = 0;
    srv.endp.alloc_cb = [](xcomm_endp_t *, xcomm_fd_t *fd, const unsigned char *h) {
        if (++calls < 3) {
            fd->state |= XCOMM_FD_DEFERRED;
            return static_cast<xcomm_msg_t *>(nullptr);
        }
        xcomm_hdr_t hdr;
        xcomm_hdr_ntoh(h, &hdr);
        return xcomm_msg_new(xcomm_hdr_payload(&hdr));
    };
    raw_sock s;
    negotiate(s);
    s.send(msg(XCOMM_MSG_REQ, 1, 1, 1, 0, {7, 7, 7}));
    for (int i = 0; i < 20 && srv.requests == 0; i++)
        srv.pump(20);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(srv.requests, 1u);
}

// What an allocation callback returns must hold exactly the announced payload.
TEST_F(server_case, record_of_the_wrong_size_closes_the_connection) {
    srv.endp.alloc_cb = [](xcomm_endp_t *, xcomm_fd_t *, const unsigned char *h) {
        xcomm_hdr_t hdr;
        xcomm_hdr_ntoh(h, &hdr);
        return xcomm_msg_new(xcomm_hdr_payload(&hdr) + 1);
    };
    raw_sock s;
    negotiate(s);
    s.send(msg(XCOMM_MSG_REQ, 1, 1, 1, 0, {1, 2, 3}));
    EXPECT_EQ(pump_until_error(), XCOMM_ERR_BADMSG);
    EXPECT_TRUE(s.closed_by_peer());
    EXPECT_EQ(srv.requests, 0u);
}

// Taking several completed messages at once hands out what taking them one by one would: in
// their order, at most as many as asked for, and none of the requests of a connection that is
// in the middle of writing a response, until that response is out.
TEST_F(server_case, taking_leaves_the_requests_of_a_writing_connection_until_it_has_written) {
    int small = 4096;
    const int listener = srv.endp.fds[0].sock;
    // An accepted socket takes the listener's send buffer.
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<xcomm_msg_t *> held;
    srv.on_request = [&](xcomm_msg_t *m) { held.push_back(m); };
    raw_sock a = raw_connect(ip, port, small);
    a.send(client_connect);
    ASSERT_EQ(read_pumped(a, 24).size(), 24u);
    a.send(msg(XCOMM_MSG_REQ, 1, 1, 1, 0x101, {1}));
    for (int i = 0; i < 3000 && held.empty(); i++)
        srv.pump(10);
    ASSERT_EQ(held.size(), 1u);
    const size_t big = 256 << 10;
    xcomm_msg_t *rsp = nullptr;
    ASSERT_EQ(srv.answer(held[0], bytes(big, 0x5A), &rsp), 0);
    ASSERT_LT(rsp->bytes_processed, rsp->total_bytes) << "half written";

    // Passes alone from here, so that only the calls below take anything.
    auto pass_until = [&](auto done) {
        for (int i = 0; i < 3000 && !done(); i++) {
            struct timeval tv = ms_tv(10);
            xcomm_select(&srv.ctx, &srv.endp, &tv);
        }
    };
    for (uint32_t i = 2; i <= 4; i++)
        a.send(msg(XCOMM_MSG_REQ, uint16_t(i), uint16_t(i), i, 0x100 + i, {uint8_t(i)}));
    pass_until([&] { return srv.endp.completed_cnt >= 3; });
    ASSERT_EQ(srv.endp.completed_cnt, 3);
    raw_sock b;
    negotiate(b);
    for (uint32_t i = 1; i <= 2; i++)
        b.send(msg(XCOMM_MSG_REQ, uint16_t(10 + i), uint16_t(10 + i), i, 0x200 + i, {0}));
    pass_until([&] { return srv.endp.completed_cnt >= 5; });
    ASSERT_EQ(srv.endp.completed_cnt, 5);

    xcomm_msg_t *out[8];
    ASSERT_EQ(xcomm_endp_take(&srv.endp, out, 1), 1);
    EXPECT_EQ(out[0]->hdr.rpc_id, 11) << "past the writing connection's requests";
    xcomm_msg_free(out[0]);
    ASSERT_EQ(xcomm_endp_take(&srv.endp, out, 8), 1);
    EXPECT_EQ(out[0]->hdr.rpc_id, 12);
    xcomm_msg_free(out[0]);
    EXPECT_EQ(xcomm_endp_take(&srv.endp, out, 8), 0);
    EXPECT_EQ(srv.endp.completed_cnt, 3);

    // Once the client has read the response, the requests come out in their order.
    bytes got;
    pass_until([&] {
        bytes more = a.recv(24 + big - got.size(), 5);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() == 24 + big;
    });
    ASSERT_EQ(got.size(), 24 + big);
    ASSERT_EQ(xcomm_endp_take(&srv.endp, out, 8), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out[i]->hdr.rpc_id, 2 + i);
        xcomm_msg_free(out[i]);
    }
    EXPECT_EQ(srv.endp.completed_cnt, 0);
}

TEST(xcomm_keys, wrap_from_32767_to_1) {
    xcomm_endp_t endp = {};
    endp.next_key = 32766;
    std::vector<uint32_t> keys;
    for (int i = 0; i < 4; i++)
        keys.push_back(xcomm_next_key(&endp));
    EXPECT_EQ(keys, (std::vector<uint32_t>{32766, 32767, 1, 2}));
}

// The client comes back on a new connection with its identity; the server answers with the
// numbers it holds and writes again what the client did not receive.
struct reconnect_case : server_case {
    raw_sock s;
    fields first;
    std::vector<bytes> responses;

    // Three requests answered; the client reads only the first response and acknowledges it.
    void stream() {
        first = negotiate(s);
        for (uint32_t i = 1; i <= 3; i++)
            s.send(msg(XCOMM_MSG_REQ, uint16_t(i), uint16_t(i), i, 0x100 + i, {uint8_t(i)}));
        bytes all = read_pumped(s, 3 * 25);
        ASSERT_EQ(all.size(), 75u);
        fields r1 = parse(all.data());
        s.send(hdr(XCOMM_MSG_ACK, 0, 0, 0, r1.msg_id, 4, 0, r1.tag));
        pump_n(3);
        ASSERT_EQ(srv.responses_done, 1u);
        for (int i = 0; i < 3; i++)
            responses.push_back(bytes(all.begin() + 25 * i, all.begin() + 25 * (i + 1)));
    }
    // Kind 2 with the identity: client's next send 5, next receive 2.
    bytes reconnect_negotiate(uint16_t key) {
        return hdr(XCOMM_MSG_NEGOTIATE, 2, key, 3, 0xFFFF, 5, 2, first.tag);
    }
    void check_resumed(raw_sock &n) {
        bytes answer = read_pumped(n, 24);
        ASSERT_EQ(answer.size(), 24u);
        fields a = parse(answer.data());
        EXPECT_EQ(a.type, XCOMM_MSG_NEGOTIATE);
        EXPECT_EQ(a.sz_u, 2) << "the server accepted a reconnect";
        EXPECT_EQ(a.sz_l, 2) << "a new key";
        EXPECT_EQ(a.seq_no, 2u) << "the server's next send number";
        EXPECT_EQ(a.gen_no, 5u) << "the server's next receive number";
        EXPECT_EQ(a.tag, first.tag);
        // Responses 2 and 3 again, byte for byte, with their old numbers.
        bytes again = read_pumped(n, 50);
        ASSERT_EQ(again.size(), 50u);
        EXPECT_EQ(bytes(again.begin(), again.begin() + 25), responses[1]);
        EXPECT_EQ(bytes(again.begin() + 25, again.end()), responses[2]);
        n.send(hdr(XCOMM_MSG_ACK, 0, 0, 0, parse(responses[1].data()).msg_id, 5, 0, 0x102));
        n.send(hdr(XCOMM_MSG_ACK, 0, 0, 0, parse(responses[2].data()).msg_id, 6, 0, 0x103));
        pump_n(4);
        EXPECT_EQ(srv.responses_done, 3u);
        // The connection goes on: a new request is answered with the next number.
        n.send(msg(XCOMM_MSG_REQ, 9, 9, 7, 0x109, {9}));
        bytes r = read_pumped(n, 25);
        ASSERT_EQ(r.size(), 25u);
        EXPECT_EQ(parse(r.data()).seq_no, 4u);
    }
};

TEST_F(reconnect_case, after_a_reset_the_lost_responses_are_written_again) {
    stream();
    s.reset();
    pump_n(3);
    EXPECT_EQ(srv.endp.reconnect_fds, 1) << "held for its client";
    raw_sock n = raw_connect(ip, port);
    n.send(reconnect_negotiate(1));
    check_resumed(n);
    EXPECT_EQ(srv.endp.active_fds, 2);
}

TEST_F(reconnect_case, before_the_break_shows_the_old_socket_is_replaced) {
    stream();
    raw_sock n = raw_connect(ip, port);
    n.send(reconnect_negotiate(1));
    check_resumed(n);
    EXPECT_TRUE(s.closed_by_peer());
    EXPECT_EQ(srv.endp.active_fds, 2);
}

// One response received and acknowledged, one written but lost in flight, a large one half
// written and two not yet begun behind it when the client comes back, after the break has shown
// on the server or before: the lost one goes out again with its number, the half-written one whole
// from its start, the two not begun after them with the next numbers, and each arrives once.
struct unfinished_responses_case : reconnect_case, ::testing::WithParamInterface<bool> {};

TEST_P(unfinished_responses_case, go_out_once_after_the_resent_ones) {
    const bool break_shown = GetParam();
    const size_t big = 1 << 20;
    int small = 4096, large = 2097152;
    const int listener = srv.endp.fds[0].sock;
    // An accepted socket takes the listener's send buffer.
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<xcomm_msg_t *> held;
    srv.on_request = [&](xcomm_msg_t *m) { held.push_back(m); };
    s = raw_connect(ip, port, small);
    s.send(client_connect);
    bytes answer = read_pumped(s, 24);
    ASSERT_EQ(answer.size(), 24u);
    first = parse(answer.data());
    for (uint32_t i = 1; i <= 5; i++)
        s.send(msg(XCOMM_MSG_REQ, uint16_t(i), uint16_t(i), i, 0x100 + i, {uint8_t(i)}));
    for (int i = 0; i < 50 && held.size() < 5; i++)
        srv.pump(10);
    ASSERT_EQ(held.size(), 5u);
    // Answered together once all five are in: while the large one is half written no further
    // request would be handed out.
    auto payload = [&](uint32_t i) {
        return i == 3 ? bytes(big, 0x5A) : bytes{uint8_t(i), uint8_t(0xA0 + i)};
    };
    std::vector<xcomm_msg_t *> rsp(6, nullptr);
    for (uint32_t i = 1; i <= 5; i++)
        ASSERT_EQ(srv.answer(held[i - 1], payload(i), &rsp[i]), 0) << i;
    EXPECT_EQ(rsp[2]->bytes_processed, rsp[2]->total_bytes);
    EXPECT_GT(rsp[3]->bytes_processed, 0);
    EXPECT_EQ(rsp[4]->bytes_processed, 0);
    EXPECT_EQ(rsp[5]->bytes_processed, 0);

    bytes r1 = s.recv(26);
    ASSERT_EQ(r1.size(), 26u);
    fields f1 = parse(r1.data());
    EXPECT_EQ(f1.seq_no, 1u);
    EXPECT_EQ(f1.tag, 0x101u);
    s.send(hdr(XCOMM_MSG_ACK, 0, 0, 0, f1.msg_id, 6, 0, f1.tag));
    for (int i = 0; i < 50 && srv.responses_done < 1; i++)
        srv.pump(10);
    ASSERT_EQ(srv.responses_done, 1u);
    ASSERT_LT(rsp[3]->bytes_processed, rsp[3]->total_bytes) << "still half written";
    if (break_shown) {
        s.reset();
        pump_n(3);
        ASSERT_EQ(srv.endp.reconnect_fds, 1);
    }

    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
    srv.on_request = nullptr;
    raw_sock n = raw_connect(ip, port);
    // Kind 2: the client's next send 7 (connect, five requests, one acknowledgement), its next
    // receive 2.
    n.send(hdr(XCOMM_MSG_NEGOTIATE, 2, 1, f1.rpc_id, 0xFFFF, 7, 2, first.tag));
    bytes reply = read_pumped(n, 24);
    ASSERT_EQ(reply.size(), 24u) << "the reconnect is answered";
    fields a = parse(reply.data());
    EXPECT_EQ(a.type, XCOMM_MSG_NEGOTIATE);
    EXPECT_EQ(a.sz_u, 2) << "the server accepted a reconnect";
    EXPECT_EQ(a.seq_no, 2u) << "the server's next send number";
    EXPECT_EQ(a.gen_no, 7u) << "the server's next receive number";
    const size_t total = 26 + (24 + big) + 26 + 26;
    bytes got = read_pumped(n, total, 2000);
    ASSERT_EQ(got.size(), total);
    size_t off = 0;
    for (uint32_t i = 2; i <= 5; i++) {
        fields f = parse(got.data() + off);
        bytes want = payload(i);
        EXPECT_EQ(f.type, XCOMM_MSG_RSP) << i;
        EXPECT_EQ(f.seq_no, i);
        EXPECT_EQ(f.tag, 0x100u + i);
        size_t len = (size_t(f.sz_u) << 16) | f.sz_l;
        ASSERT_EQ(len, want.size()) << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + long(off) + 24)) << i;
        n.send(hdr(XCOMM_MSG_ACK, 0, 0, 0, f.msg_id, 5 + i, 0, f.tag));
        off += 24 + len;
    }
    pump_n(4);
    EXPECT_EQ(n.recv(1, 100).size(), 0u) << "nothing is written twice";
    EXPECT_EQ(srv.responses_done, 5u);
    EXPECT_EQ(srv.endp.pending_cnt, 0);
    EXPECT_FALSE(srv.cap.has("not sent!"));
    if (!break_shown) {
        EXPECT_TRUE(s.closed_by_peer()) << "the old socket is replaced";
    }
    // The connection goes on with the next numbers both ways.
    n.send(msg(XCOMM_MSG_REQ, 9, 9, 11, 0x109, {9}));
    bytes r = read_pumped(n, 25);
    ASSERT_EQ(r.size(), 25u);
    EXPECT_EQ(parse(r.data()).seq_no, 6u);
    EXPECT_EQ(parse(r.data()).tag, 0x109u);
}

INSTANTIATE_TEST_SUITE_P(break_shown_first, unfinished_responses_case, ::testing::Bool());

TEST_F(reconnect_case, wrong_key_is_refused_and_hold_time_ends_the_wait) {
    srv.endp.reconnect_hold = 1;
    stream();
    s.reset();
    pump_n(3);
    raw_sock n = raw_connect(ip, port);
    n.send(reconnect_negotiate(7));
    EXPECT_EQ(pump_until_error(), XCOMM_ERR_NEGOTIATE);
    EXPECT_TRUE(n.closed_by_peer());
    EXPECT_TRUE(srv.cap.has("client reconnect failed"));
    // The held record is given up after the hold time; its unacknowledged responses with it.
    for (int i = 0; i < 80 && srv.endp.reconnect_fds > 0; i++)
        srv.pump(20);
    EXPECT_EQ(srv.endp.reconnect_fds, 0);
    EXPECT_EQ(srv.endp.pending_cnt, 0);
    EXPECT_TRUE(srv.cap.has("reconnect timeout"));
}

} // namespace
