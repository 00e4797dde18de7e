// The client half of XCOMM against a scripted server (a thread on raw sockets) that writes and
// checks bytes written out by hand.
#include "tests/transport/xcomm_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace xcomm_rig;

namespace {

constexpr int port = 10002;
constexpr uint64_t object = 0xA1A2A3A4A5A6A7A8ull;

// What our client writes to connect: kind 1, rval 1 (reconnect allowed), plain, 0xFFFF,
// seq_no 0, version 1, tag 0.
const bytes client_connect = {0x06, 0x01, 0x00, 0x01, 0x55, 0xAA, 0xFF, 0xFF, 0, 0, 0, 0,
                              0,    0,    0,    1,    0,    0,    0,    0,    0, 0, 0, 0};

bytes server_answer(uint16_t key, uint16_t slot = 3) {
    return hdr(XCOMM_MSG_NEGOTIATE, 1, key, XCOMM_RPC_PLAIN, slot, 0, 1, object);
}

// A scripted server: runs its script on its own thread against one listener.
struct scripted {
    std::string ip = korvane_test::loopback_address();
    raw_listener listener{ip, port};
    std::thread thread;
    void run(std::function<void(raw_listener &)> script) {
        thread = std::thread([this, script] { script(listener); });
    }
    // Accepted connections take little at a time, so that a client's writes stop part way.
    void receive_little() {
        int small = 4096;
        setsockopt(listener.s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~scripted() {
        if (thread.joinable())
            thread.join();
    }
};

// Accepts, checks the client's connect negotiate, answers with key.
raw_sock accept_negotiated(raw_listener &l, uint16_t key = 5) {
    raw_sock c = l.accept();
    EXPECT_EQ(c.recv(24), client_connect);
    c.send(server_answer(key));
    return c;
}

TEST(xcomm_client, golden_negotiate_request_response_ack_and_disconnect) {
    scripted peer;
    peer.run([](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        // Slot 0 as rpc_id and msg_id, seq_no 1, gen_no 0, the caller's tag, 5 bytes.
        bytes expect = {0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0,    0,
                        0,    1,    0,    0,    0,    0,    0x01, 0x02, 0x03, 0x04,
                        5,    6,    7,    8,    'h',  'e',  'l',  'l',  'o'};
        EXPECT_EQ(c.recv(29), expect);
        c.send(msg(XCOMM_MSG_RSP, 0, 9, 1, 0xB0B1B2B3B4B5B6B7ull, {'a', 'b', 'c'}));
        // The acknowledgement: msg_id of the response, its tag, the client's seq_no 2.
        EXPECT_EQ(c.recv(24),
                  (bytes{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0,    0,    0,    2,
                         0,    0,    0,    0,    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}));
        // At shutdown: disconnect, rval 1, the last rpc_id received (0), seq_no 3, the next
        // receive number 2.
        EXPECT_EQ(c.recv(24), (bytes{0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 3,
                                     0,    0,    0,    2,    0,    0,    0,    0,    0, 0, 0, 0}));
    });
    {
        client cl;
        ASSERT_EQ(cl.open(peer.ip, port), 0);
        EXPECT_EQ(cl.endp.fds[0].reconnect.key, 5u);
        EXPECT_EQ(cl.endp.fds[0].reconnect.object, object);
        xcomm_msg_t *m = request({'h', 'e', 'l', 'l', 'o'}, 0x0102030405060708ull);
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, m), 0);
        ASSERT_EQ(cl.wait(m, 5000), m);
        EXPECT_EQ(m->status, XCOMM_MSG_DONE);
        ASSERT_NE(m->rmsg, nullptr);
        EXPECT_EQ(payload_of(m->rmsg), (bytes{'a', 'b', 'c'}));
        free_done(m);
    }
}

// What the server answers to a connect, and what the client makes of it.
TEST(xcomm_client, negotiate_answers) {
    struct answer_case {
        const char *what;
        std::vector<bytes> writes; // nothing: no answer at all
        bool close_instead;
        uint32_t ssl_flags;
        int rc;
        const char *line;
    };
    const bytes plain = server_answer(5);
    const std::vector<answer_case> cases = {
        {"plain answer in two pieces",
         {bytes(plain.begin(), plain.begin() + 10), bytes(plain.begin() + 10, plain.end())},
         false,
         0,
         0,
         nullptr},
        {"no reconnect identity",
         {hdr(XCOMM_MSG_NEGOTIATE, 1, 0, XCOMM_RPC_PLAIN, 3, 0, 1, 0)},
         false,
         0,
         0,
         nullptr},
        {"rval 0 asking for TLS",
         {hdr(XCOMM_MSG_NEGOTIATE, 1, 0, XCOMM_RPC_SSL, 3, 0, 1, 0)},
         false,
         0,
         XCOMM_ERR_NEGOTIATE,
         nullptr},
        {"not a negotiate",
         {hdr(XCOMM_MSG_RSP, 1, 5, XCOMM_RPC_PLAIN, 3, 0, 1, 0)},
         false,
         0,
         XCOMM_ERR_NEGOTIATE,
         nullptr},
        {"unknown rpc_id",
         {hdr(XCOMM_MSG_NEGOTIATE, 1, 5, 0x1234, 3, 0, 1, 0)},
         false,
         0,
         XCOMM_ERR_NEGOTIATE,
         "unexpected rpc_id"},
        {"TLS required, plain answer",
         {server_answer(5)},
         false,
         XCOMM_SSL_REQUIRED,
         XCOMM_ERR_NEGOTIATE,
         "SSL not supported by server"},
        {"no answer", {}, false, 0, XCOMM_ERR_NEGOTIATE, "no negotiate answer"},
        {"closed instead", {}, true, 0, XCOMM_ERR_NEGOTIATE, "get_negotiate failed"},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<void> done; // outlives the peer's thread
        scripted peer;
        peer.run([&](raw_listener &l) {
            raw_sock s = l.accept();
            bytes neg = s.recv(24);
            ASSERT_EQ(neg.size(), 24u);
            // A client that must have TLS asks for it.
            EXPECT_EQ(parse(neg.data()).rpc_id, c.ssl_flags ? XCOMM_RPC_SSL : XCOMM_RPC_PLAIN);
            for (const bytes &w : c.writes) {
                s.send(w);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (c.close_instead)
                return;
            done.get_future().wait_for(std::chrono::seconds(5));
        });
        client cl;
        cl.endp.negotiate_timeout_ms = 200;
        cl.endp.ssl_flags = c.ssl_flags;
        EXPECT_EQ(cl.open(peer.ip, port), c.rc);
        if (c.line) {
            EXPECT_TRUE(cl.cap.has(c.line)) << c.line;
        }
        done.set_value();
    }
}

TEST(xcomm_client, tiny_send_buffer_forces_partial_writes_with_one_sequence_number) {
    xcomm_config_set(XCOMM_OPT_SNDBUF, 4096);
    const size_t size = 1 << 20;
    bytes payload(size);
    for (size_t i = 0; i < size; i++)
        payload[i] = uint8_t(i * 7 + 3);
    std::promise<void> go;
    scripted peer;
    peer.receive_little();
    peer.run([&](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        go.get_future().wait();
        bytes all = c.recv(24 + size, 10000);
        ASSERT_EQ(all.size(), 24 + size);
        fields f = parse(all.data());
        EXPECT_EQ(f.seq_no, 1u);
        EXPECT_EQ(f.sz_u, 0x10);
        EXPECT_EQ(f.sz_l, 0);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), all.begin() + 24));
        c.send(msg(XCOMM_MSG_RSP, f.rpc_id, 1, 1, 0, {1}));
        EXPECT_EQ(parse(c.recv(24).data()).type, XCOMM_MSG_ACK);
    });
    {
        client cl;
        xcomm_config_set(XCOMM_OPT_SNDBUF, 2097152);
        ASSERT_EQ(cl.open(peer.ip, port), 0);
        xcomm_msg_t *m = request(payload);
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, m), 0);
        EXPECT_LT(m->bytes_processed, m->total_bytes) << "the socket took only part of it";
        EXPECT_EQ(m->hdr.seq_no, 1u);
        EXPECT_GE(cl.endp.stats.partial_writes, 1u);
        go.set_value();
        ASSERT_EQ(cl.wait(m, 10000), m);
        EXPECT_EQ(m->status, XCOMM_MSG_DONE);
        EXPECT_GE(cl.endp.stats.partial_writes, 2u);
        free_done(m);
    }
}

// Requests queued behind one the socket takes only part of go out together in later writes,
// which end anywhere, inside any of them; and the acknowledgements of the responses that one
// read brings in go out together. On the wire each message stays whole, numbered in order.
TEST(xcomm_client, messages_written_together_stay_whole_and_in_order) {
    // A large first one fills the socket; the small ones behind it put many headers where a
    // write may end. Where the writes end is the kernel's choice: a few rounds see many ends.
    constexpr int count = 60;
    int round = 0;
    auto payload = [&round](int i) {
        bytes b(i == 0 ? size_t(65536 + 997 * round) : size_t(1 + i % 4));
        for (size_t k = 0; k < b.size(); k++)
            b[k] = uint8_t(i * 31 + k);
        return b;
    };
    for (; round < 12 && !HasFailure(); round++) {
        SCOPED_TRACE(round);
        xcomm_config_set(XCOMM_OPT_SNDBUF, 4096);
        std::promise<void> go;
        scripted peer;
        peer.receive_little();
        peer.run([&](raw_listener &l) {
            raw_sock c = accept_negotiated(l);
            go.get_future().wait();
            bytes answers;
            for (int i = 0; i < count; i++) {
                bytes h = c.recv(24, 10000);
                ASSERT_EQ(h.size(), 24u) << i;
                fields f = parse(h.data());
                EXPECT_EQ(f.type, XCOMM_MSG_REQ);
                EXPECT_EQ(f.seq_no, uint32_t(i + 1));
                bytes want = payload(i);
                ASSERT_EQ(uint32_t(f.sz_u) * 65536 + f.sz_l, want.size()) << i;
                EXPECT_EQ(c.recv(want.size(), 10000), want) << i;
                bytes a = msg(XCOMM_MSG_RSP, f.rpc_id, uint16_t(100 + i), uint32_t(i + 1), 0, {1});
                answers.insert(answers.end(), a.begin(), a.end());
            }
            c.send(answers); // in one piece: the client reads them in one pass
            for (int i = 0; i < count; i++) {
                bytes a = c.recv(24, 10000);
                ASSERT_EQ(a.size(), 24u) << i;
                fields f = parse(a.data());
                EXPECT_EQ(f.type, XCOMM_MSG_ACK);
                EXPECT_EQ(f.msg_id, 100 + i);
                EXPECT_EQ(f.seq_no, uint32_t(count + i + 1));
            }
        });
        client cl;
        xcomm_config_set(XCOMM_OPT_SNDBUF, 2097152);
        ASSERT_EQ(cl.open(peer.ip, port), 0);
        std::vector<xcomm_msg_t *> m;
        for (int i = 0; i < count; i++) {
            m.push_back(request(payload(i)));
            ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, m.back()), 0);
        }
        EXPECT_GE(cl.endp.stats.partial_writes, 1u);
        go.set_value();
        for (int i = 0; i < count; i++) {
            ASSERT_EQ(cl.wait(m[i], 10000), m[i]) << i;
            EXPECT_EQ(m[i]->status, XCOMM_MSG_DONE);
            free_done(m[i]);
        }
    }
}

TEST(xcomm_client, duplicate_dropped_gap_fails_and_cancels) {
    scripted peer;
    peer.run([](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.recv(25).size(), 25u);
        c.send(msg(XCOMM_MSG_RSP, 0, 1, 1, 0, {1}));
        c.send(msg(XCOMM_MSG_RSP, 1, 2, 1, 0, {2})); // a duplicate of seq_no 1
        c.send(msg(XCOMM_MSG_RSP, 1, 2, 3, 0, {2})); // the duplicate took number 2
        EXPECT_EQ(c.recv(48).size(), 48u);           // two acknowledgements
        c.send(msg(XCOMM_MSG_RSP, 2, 3, 9, 0, {3})); // a gap
        EXPECT_TRUE(c.closed_by_peer());
    });
    client cl;
    ASSERT_EQ(cl.open(peer.ip, port), 0);
    xcomm_msg_t *m[3];
    for (int i = 0; i < 3; i++) {
        m[i] = request({uint8_t(i)});
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, m[i]), 0);
    }
    ASSERT_EQ(cl.wait(m[0], 5000), m[0]);
    ASSERT_EQ(cl.wait(m[1], 5000), m[1]);
    EXPECT_EQ(payload_of(m[1]->rmsg), bytes{2});
    // The failed connection hands the request waited for out as cancelled.
    EXPECT_EQ(cl.wait(m[2], 5000), m[2]);
    EXPECT_EQ(m[2]->status, XCOMM_MSG_CANCELLED);
    EXPECT_TRUE(cl.cap.has("bad sequence"));
    EXPECT_EQ(cl.endp.stats.seq_errors, 2u);
    for (xcomm_msg_t *x : m)
        free_done(x);
}

TEST(xcomm_client, busy_when_every_slot_is_taken) {
    scripted peer;
    peer.run([](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        for (uint32_t i = 1; i <= 2; i++) {
            fields f = parse(c.recv(25).data());
            EXPECT_EQ(f.rpc_id, 0) << "the only slot";
            c.send(msg(XCOMM_MSG_RSP, f.rpc_id, 1, i, 0, {1}));
            EXPECT_EQ(c.recv(24).size(), 24u);
        }
    });
    client cl(1);
    ASSERT_EQ(cl.open(peer.ip, port), 0);
    xcomm_msg_t *a = request({1}), *b = request({2});
    ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, a), 0);
    EXPECT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, b), XCOMM_ERR_BUSY);
    EXPECT_EQ(cl.endp.stats.busy, 1u);
    ASSERT_EQ(cl.wait(a, 5000), a);
    ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, b), 0);
    int rc = 0;
    ASSERT_EQ(cl.wait(b, 5000, &rc), b) << rc;
    free_done(a);
    free_done(b);
}

TEST(xcomm_client, peer_close_cancels_every_pending_request) {
    scripted peer;
    peer.run([](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        EXPECT_EQ(c.recv(3 * 25).size(), 75u);
    });
    client cl;
    ASSERT_EQ(cl.open(peer.ip, port), 0);
    std::vector<xcomm_msg_t *> sent;
    for (int i = 0; i < 3; i++) {
        sent.push_back(request({uint8_t(i)}));
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, sent.back()), 0);
    }
    int rc = 0;
    for (int i = 0; i < 3; i++) {
        xcomm_msg_t *m = cl.wait(nullptr, 5000);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->status, XCOMM_MSG_CANCELLED);
        EXPECT_EQ(m->fd, nullptr);
        xcomm_msg_free(m);
    }
    EXPECT_EQ(cl.wait(nullptr, 100, &rc), nullptr);
    EXPECT_EQ(rc, XCOMM_ERR_NOMSG);
}

// The server has received up to 10 of the 12 requests written when the connection breaks: the
// client reconnects, and exactly 11 and 12 go out again, with their numbers and slots.
TEST(xcomm_client, reconnect_resends_what_the_server_did_not_receive) {
    // The connection stays open until the client's side of it has been looked at: the client
    // clears a connection's reconnect key once it sees the peer close.
    std::promise<void> looked_at;
    std::future<void> looked = looked_at.get_future();
    scripted peer;
    peer.run([&looked](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        std::vector<bytes> reqs;
        for (int i = 0; i < 12; i++)
            reqs.push_back(c.recv(26));
        c.reset();
        raw_sock n = l.accept();
        // Kind 2 with key and object; rpc_id 0 (nothing received); next send 13, next
        // receive 1.
        EXPECT_EQ(n.recv(24), hdr(XCOMM_MSG_NEGOTIATE, 2, 5, 0, 0xFFFF, 13, 1, object));
        // Last received 10 (next receive 11); nothing sent yet (next send 1).
        n.send(hdr(XCOMM_MSG_NEGOTIATE, 2, 6, XCOMM_RPC_PLAIN, 3, 1, 11, object));
        EXPECT_EQ(n.recv(26), reqs[10]);
        EXPECT_EQ(n.recv(26), reqs[11]);
        EXPECT_EQ(n.recv(1, 200).size(), 0u) << "nothing else is resent";
        for (uint32_t i = 0; i < 12; i++)
            n.send(msg(XCOMM_MSG_RSP, uint16_t(i), uint16_t(20 + i), i + 1, 0, {uint8_t(i), 0}));
        for (uint32_t i = 0; i < 12; i++) {
            bytes ack = n.recv(24);
            ASSERT_EQ(ack.size(), 24u);
            EXPECT_EQ(parse(ack.data()).seq_no, 13 + i);
            EXPECT_EQ(parse(ack.data()).msg_id, 20 + i);
        }
        looked.wait_for(std::chrono::seconds(10));
    });
    client cl;
    ASSERT_EQ(cl.open(peer.ip, port), 0);
    std::vector<xcomm_msg_t *> sent;
    for (int i = 0; i < 12; i++) {
        sent.push_back(request({uint8_t(i), 0xEE}));
        ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, sent.back()), 0);
    }
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(cl.wait(sent[i], 10000), sent[i]) << i;
        EXPECT_EQ(sent[i]->status, XCOMM_MSG_DONE);
        EXPECT_EQ(payload_of(sent[i]->rmsg), (bytes{uint8_t(i), 0}));
        EXPECT_EQ(sent[i]->retries, i >= 10 ? 1 : 0);
    }
    EXPECT_EQ(cl.endp.stats.reconnects, 1u);
    EXPECT_EQ(cl.endp.fds[0].reconnect.key, 6u);
    looked_at.set_value();
    for (xcomm_msg_t *m : sent)
        free_done(m);
}

// The connection breaks while a large request is half written and a small one waits behind it
// unstarted: the large one goes out again whole with its number, the small one after it with the
// next number.
TEST(xcomm_client, reconnect_rewrites_a_half_written_request_and_numbers_the_next) {
    xcomm_config_set(XCOMM_OPT_SNDBUF, 4096);
    const size_t big = 1 << 20;
    bytes payload(big, 0x3C);
    std::promise<void> written;
    scripted peer;
    int small = 4096;
    setsockopt(peer.listener.s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    peer.run([&](raw_listener &l) {
        raw_sock c = accept_negotiated(l);
        written.get_future().wait();
        EXPECT_EQ(c.recv(1000).size(), 1000u); // part of the large request
        c.reset();
        raw_sock n = l.accept();
        EXPECT_EQ(n.recv(24), hdr(XCOMM_MSG_NEGOTIATE, 2, 5, 0, 0xFFFF, 1, 1, object));
        // Nothing received (next receive 1), nothing sent (next send 1).
        n.send(hdr(XCOMM_MSG_NEGOTIATE, 2, 6, XCOMM_RPC_PLAIN, 3, 1, 1, object));
        bytes a = n.recv(24 + big, 10000);
        ASSERT_EQ(a.size(), 24 + big);
        EXPECT_EQ(parse(a.data()).seq_no, 1u);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), a.begin() + 24));
        bytes b = n.recv(25);
        ASSERT_EQ(b.size(), 25u);
        EXPECT_EQ(parse(b.data()).seq_no, 2u);
        n.send(msg(XCOMM_MSG_RSP, parse(a.data()).rpc_id, 1, 1, 0, {1}));
        n.send(msg(XCOMM_MSG_RSP, parse(b.data()).rpc_id, 2, 2, 0, {2}));
        EXPECT_EQ(n.recv(48).size(), 48u);
    });
    client cl;
    xcomm_config_set(XCOMM_OPT_SNDBUF, 2097152);
    ASSERT_EQ(cl.open(peer.ip, port), 0);
    xcomm_msg_t *a = request(payload), *b = request({9});
    ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, a), 0);
    ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, b), 0);
    EXPECT_LT(a->bytes_processed, a->total_bytes);
    EXPECT_EQ(b->bytes_processed, 0) << "not begun";
    written.set_value();
    ASSERT_EQ(cl.wait(a, 10000), a);
    ASSERT_EQ(cl.wait(b, 10000), b);
    EXPECT_EQ(a->status, XCOMM_MSG_DONE);
    EXPECT_EQ(b->status, XCOMM_MSG_DONE);
    EXPECT_EQ(payload_of(b->rmsg), bytes{2});
    EXPECT_EQ(cl.endp.stats.reconnects, 1u);
    free_done(a);
    free_done(b);
}

// A response is taken only on the connection its request was written on.
TEST(xcomm_client, response_on_another_connection_completes_nothing) {
    scripted peer;
    peer.run([](raw_listener &l) {
        raw_sock c0 = accept_negotiated(l, 1);
        raw_sock c1 = accept_negotiated(l, 2);
        fields a = parse(c0.recv(25).data());
        fields b = parse(c1.recv(25).data());
        EXPECT_EQ(a.rpc_id, 0);
        EXPECT_EQ(b.rpc_id, 1);
        c1.send(msg(XCOMM_MSG_RSP, a.rpc_id, 7, 1, 0, {0xAA})); // a's slot, b's connection
        c1.send(msg(XCOMM_MSG_RSP, b.rpc_id, 8, 2, 0, {0xBB}));
        EXPECT_EQ(parse(c1.recv(24).data()).msg_id, 8) << "only the right one is acknowledged";
        c0.send(msg(XCOMM_MSG_RSP, a.rpc_id, 9, 1, 0, {0xA0}));
        EXPECT_EQ(parse(c0.recv(24).data()).msg_id, 9);
    });
    client cl(64, 2);
    ASSERT_EQ(cl.open(peer.ip, port), 0);
    xcomm_msg_t *a = request({1}), *b = request({2});
    ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, a), 0);
    ASSERT_EQ(xcomm_send_msg(&cl.ctx, &cl.endp, b), 0);
    ASSERT_EQ(cl.wait(b, 5000), b);
    EXPECT_EQ(payload_of(b->rmsg), bytes{0xBB});
    int rc = 0;
    ASSERT_EQ(cl.wait(a, 5000, &rc), a) << rc;
    EXPECT_EQ(payload_of(a->rmsg), bytes{0xA0});
    EXPECT_EQ(cl.endp.stats.rsp_unknown_slot, 1u);
    free_done(a);
    free_done(b);
}

} // namespace
