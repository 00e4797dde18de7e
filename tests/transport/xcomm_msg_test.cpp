// XCOMM pieces that need no peer: header bytes, message records, scatter lists, names and
// addresses, socket options, connection records and the choice of connection.
#include "tests/transport/xcomm_rig.h"

#include <gtest/gtest.h>

using namespace xcomm_rig;

namespace {

// The expected bytes are written out by hand, so an encoder and decoder that share the same
// mistake can't pass. In the way back, back starts uninitialized and memcmp covers the whole
// struct, so xcomm_hdr_ntoh has to write every field.
TEST(xcomm_hdr, wire_bytes_are_big_endian_field_by_field) {
    xcomm_hdr_t h = {};
    h.type = XCOMM_MSG_RSP;
    xcomm_hdr_set_payload(&h, 70000);
    h.rpc_id = 0x1234;
    h.msg_id = 0xFFFF;
    h.seq_no = 0x01020304;
    h.gen_no = 0xA0B0C0D0;
    h.tag = 0x0102030405060708ull;
    unsigned char wire[24];
    xcomm_hdr_hton(&h, wire);
    // 70,000 bytes: sz_u 1, sz_l 4,464 (0x1170).
    const bytes expect = {0x02, 0x01, 0x11, 0x70, 0x12, 0x34, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04,
                          0xA0, 0xB0, 0xC0, 0xD0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(bytes(wire, wire + 24), expect);
    xcomm_hdr_t back;
    xcomm_hdr_ntoh(wire, &back);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    EXPECT_EQ(xcomm_hdr_payload(&back), 70000u);

    // Looking at v through its bytes in memory keeps the check independent of the host's byte
    // order. ntohll reads from a byte pointer; offset 16 is where the tag starts in the 24-byte
    // header.
    uint64_t v = htonll(255);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&v);
    EXPECT_EQ(bytes(b, b + 8), (bytes{0, 0, 0, 0, 0, 0, 0, 0xFF}));
    uint64_t r = 0;
    ntohll(expect.data() + 16, &r);
    EXPECT_EQ(r, 0x0102030405060708ull);
}

TEST(xcomm_msg, records_and_their_counters) {
    // The counters keep running across tests in one process, so only their growth from here on is
    // compared.
    uint64_t allocated = xcomm_msgs_allocated(), freed = xcomm_msgs_freed();
    // A zero-byte message has no scatter entry at all, rather than one entry of length 0.
    xcomm_msg_t *empty = xcomm_msg_new(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->sgl_ents, 0);
    EXPECT_EQ(empty->magic, XCOMM_MAGIC_IN_USE);
    xcomm_msg_t *m = xcomm_msg_new(100);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->sgl_ents, 1);
    EXPECT_EQ(m->sgl[0].iov_base, xcomm_msg_data(m));
    EXPECT_EQ(m->sgl[0].iov_len, 100u);
    EXPECT_EQ(xcomm_hdr_payload(&m->hdr), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(xcomm_msg_data(m)) % 16, 0u);
    // One byte over the limit yields null and must leave the allocation counter alone: the growth
    // of 2 checked below stands for empty and m.
    EXPECT_EQ(xcomm_msg_new(XCOMM_MAX_PAYLOAD + 1), nullptr);
    char buf[XCOMM_MSG_STR_SIZE];
    EXPECT_LE(std::strlen(xcomm_msg_str(m, buf)), 179u);
    EXPECT_EQ(xcomm_msgs_allocated() - allocated, 2u);
    xcomm_msg_free(empty);
    xcomm_msg_free(m);
    EXPECT_EQ(xcomm_msgs_freed() - freed, 2u);
}

TEST(xcomm_iov, advance_and_fill) {
    char a[1], b[10], c[5];
    struct iovec v[3] = {{a, 0}, {b, 10}, {c, 5}};
    xcomm_msghdr_t list = {v, 3};
    // The 12 bytes pass over the empty first entry, use up the 10 of b and take 2 from c, leaving
    // c + 2 with length 3. Used entries stay in the list with length 0 and their base at the end.
    // The result is what didn't fit: 0 here, and 5 when 20 bytes meet a list of 15.
    EXPECT_EQ(xcomm_iov_advance(12, &list), 0u);
    EXPECT_EQ(v[0].iov_len, 0u);
    EXPECT_EQ(v[1].iov_len, 0u);
    EXPECT_EQ(v[1].iov_base, b + 10);
    EXPECT_EQ(v[2].iov_len, 3u);
    EXPECT_EQ(v[2].iov_base, c + 2);

    struct iovec w[3] = {{a, 0}, {b, 10}, {c, 5}};
    xcomm_msghdr_t list2 = {w, 3};
    EXPECT_EQ(xcomm_iov_advance(20, &list2), 5u);

    char d[4], e[4];
    struct iovec f[2] = {{d, 4}, {e, 4}};
    xcomm_msghdr_t list3 = {f, 2};
    // Filling also advances the list: 4 bytes go to d and 2 to e, so of 8 bytes of room 2 remain
    // in xcomm_iov_total.
    EXPECT_EQ(xcomm_iov_fill(&list3, "abcdef", 6), 6u);
    EXPECT_EQ(std::string(d, 4), "abcd");
    EXPECT_EQ(std::string(e, 2), "ef");
    EXPECT_EQ(xcomm_iov_total(&list3), 2u);
}

// An endpoint with room for three connection records, no name of its own and default port 10002,
// which is passed in network byte order. cap is a member, so it outlives the shutdown in TearDown
// and endp.log stays valid throughout.
struct endpoint_fixture : ::testing::Test {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    log_capture cap;
    void SetUp() override {
        ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
        ASSERT_EQ(xcomm_endp_init(&ctx, &endp, 3, "", 4, htons(10002), 0), 0);
        endp.log = &cap.log;
    }
    void TearDown() override { xcomm_ctx_shutdown(&ctx); }
};

TEST_F(endpoint_fixture, names_resolve_to_service_addresses) {
    struct name_case {
        const char *name;
        int rc;
        const char *text; // port@address
        bool default_line;
    };
    // A service that is unknown, out of the 16-bit port range (99999) or left out falls back to
    // the default port and logs a line. With nothing before the @, the result is port 0 on the
    // wildcard address, even when an address follows.
    const std::vector<name_case> cases = {
        {"3095@127.0.0.5", 0, "3095@127.0.0.5", false},
        {"ost_mi_client@127.0.0.5", 0, "10002@127.0.0.5", true},
        {"99999@127.0.0.5", 0, "10002@127.0.0.5", true},
        {"127.0.0.6", 0, "10002@127.0.0.6", true},
        {"@", 0, "0@0.0.0.0", false},
        {"@127.0.0.5", 0, "0@0.0.0.0", false},
        {"1@a..b", XCOMM_ERR_NAME, nullptr, false},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Lines from the previous case would otherwise satisfy the default-port check below.
        cap.lines.clear();
        xcomm_svc_t svc;
        EXPECT_EQ(xcomm_name_to_svc(c.name, &endp, &svc), c.rc);
        if (c.text) {
            char buf[80];
            EXPECT_STREQ(xcomm_svc_name(sizeof buf, buf, &svc), c.text);
        }
        EXPECT_EQ(cap.has("using default port"), c.default_line);
    }
    // Without a default port there is nothing to fall back on, so an unknown service name becomes
    // an error.
    endp.default_port = 0;
    xcomm_svc_t svc;
    EXPECT_EQ(xcomm_name_to_svc("no_such_service@127.0.0.5", &endp, &svc), XCOMM_ERR_NAME);

    xcomm_name_to_svc("1@127.0.0.1", &endp, &svc);
    EXPECT_EQ(xcomm_is_remote(&svc), 0);
    xcomm_name_to_svc("1@127.0.0.2", &endp, &svc);
    EXPECT_EQ(xcomm_is_remote(&svc), 1);
}

// Needs port 10002 on this address to have no listener. Both failures, the refused connect and the
// name that doesn't resolve, must leave the endpoint unconnected.
TEST_F(endpoint_fixture, connect_refused_and_unresolvable) {
    std::string ip = korvane_test::loopback_address();
    EXPECT_EQ(xcomm_endp_open(&endp, &ctx, name(10002, ip).c_str()), XCOMM_ERR_CONNREFUSED);
    EXPECT_TRUE(cap.has("connect to: "));
    EXPECT_EQ(xcomm_endp_open(&endp, &ctx, "10002@a..b"), XCOMM_ERR_NAME);
    EXPECT_EQ(endp.flags & XCOMM_ENDP_CONNECTED, 0);
}

// Successive messages of a client with three streams take the connected records in turn.
TEST_F(endpoint_fixture, round_robin_over_connected_streams) {
    ASSERT_EQ(xcomm_endp_addstream(&ctx, &endp, ""), 0);
    ASSERT_EQ(xcomm_endp_addstream(&ctx, &endp, ""), 0);
    // No connection is made; setting the state bits by hand is enough for xcomm_choose_fd, which
    // picks by state.
    for (int i = 0; i < 3; i++)
        endp.fds[i].state |= XCOMM_FD_CONNECTED;
    endp.flags |= XCOMM_ENDP_CONNECTED;
    xcomm_msg_t m = {};
    std::vector<int> order;
    for (int i = 0; i < 4; i++)
        order.push_back(xcomm_fd_index(&endp, xcomm_choose_fd(&m, &endp)));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0}));
    // The last pick was record 0, so the turn moves on to 1, which is now skipped: 2, then 0, then
    // 2 again.
    endp.fds[1].state &= ~XCOMM_FD_CONNECTED;
    order.clear();
    for (int i = 0; i < 3; i++)
        order.push_back(xcomm_fd_index(&endp, xcomm_choose_fd(&m, &endp)));
    EXPECT_EQ(order, (std::vector<int>{2, 0, 2}));
    // The bits set by hand are cleared before TearDown, so the shutdown doesn't meet records
    // marked connected that have no connection.
    for (int i = 0; i < 3; i++)
        endp.fds[i].state &= ~XCOMM_FD_CONNECTED;
    endp.flags &= ~XCOMM_ENDP_CONNECTED;
}

TEST(xcomm_endpoint, held_record_is_given_up_when_no_other_is_free) {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    std::string ip = korvane_test::loopback_address();
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, 2, name(10002, ip).c_str(), 4, 0, 0), 0);
    // Static, so the lambda can write it without a capture; the separate assignment resets it when
    // the test is repeated in one process.
    static int closed_code;
    closed_code = 0;
    endp.closed_cb = [](xcomm_endp_t *, xcomm_fd_t *, int code) { closed_code = code; };
    // The calls on connection records below run under the endpoint lock, which is released before
    // the context shuts down.
    xcomm_endp_lock(&endp);
    xcomm_fd_t *held = xcomm_get_fd(&endp);
    ASSERT_NE(held, nullptr);
    xcomm_insert_reconnectfd(held, &endp);
    // With no other record to hand out, xcomm_get_fd takes back the one held for a reconnect: the
    // same pointer returns, and the closed callback reports that its old connection is given up.
    // It is put back once, although it was handed out twice.
    EXPECT_EQ(xcomm_get_fd(&endp), held);
    EXPECT_EQ(closed_code, XCOMM_ERR_CLOSED);
    xcomm_put_fd(held, &endp);
    xcomm_endp_unlock(&endp);
    xcomm_ctx_shutdown(&ctx);
}

TEST(xcomm_context, shutdown_ends_every_endpoint) {
    xcomm_ctx_t ctx;
    xcomm_endp_t a, b;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &a, 1, "", 2, 0, 0), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &b, 1, "", 2, 0, 0), 0);
    // xcomm_endp_init registers each endpoint with the context, which is how the context's
    // shutdown reaches b without being given it.
    EXPECT_EQ(ctx.endp_cnt, 2);
    // One shut down by its owner first: the context's shutdown passes over it.
    EXPECT_EQ(xcomm_endp_shutdown(&ctx, &a), 0);
    EXPECT_EQ(xcomm_ctx_shutdown(&ctx), 0);
    EXPECT_EQ(ctx.endp_cnt, 0);
}

// The administrator's socket settings, as the sockets end up with them.
TEST(xcomm_sockopts, settings_reach_the_socket) {
    // The configuration is shared by the whole process. A destructor restores it even when a
    // failed ASSERT leaves the test early, so later tests don't inherit these settings.
    struct restore {
        ~restore() {
            xcomm_config_set(XCOMM_OPT_NODELAY, 1);
            xcomm_config_set(XCOMM_OPT_KEEPIDLE, -1);
            xcomm_config_set(XCOMM_OPT_KEEPINTVL, -1);
        }
    } r;
    auto opt = [](int sock, int level, int name) {
        // If getsockopt fails, v keeps -7, which equals none of the values the equality checks
        // expect.
        int v = -7;
        socklen_t len = sizeof v;
        getsockopt(sock, level, name, &v, &len);
        return v;
    };
    // Buffer sizes in bytes, 5 MiB and 2 MiB; these defaults are read before anything below
    // changes the configuration.
    EXPECT_EQ(xcomm_config_get(XCOMM_OPT_RCVBUF), 5242880);
    EXPECT_EQ(xcomm_config_get(XCOMM_OPT_SNDBUF), 2097152);
    EXPECT_EQ(xcomm_config_get(XCOMM_OPT_NODELAY), 1);
    EXPECT_EQ(xcomm_config_set(7, 1), -1);

    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(xcomm_set_sockopts(xcomm_client_sockopts, s), 0);
    ASSERT_EQ(xcomm_set_config_sockopts(s), 0);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Read before a keepalive idle time is configured; the comparison further down then shows that
    // 30 came from the setting and not from the system.
    int system_idle = opt(s, IPPROTO_TCP, TCP_KEEPIDLE);
    ::close(s);

    xcomm_config_set(XCOMM_OPT_NODELAY, 1);
    xcomm_config_set(XCOMM_OPT_KEEPIDLE, 30000);
    s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(xcomm_set_sockopts(xcomm_server_sockopts, s), 0);
    ASSERT_EQ(xcomm_set_config_sockopts(s), 0);
    EXPECT_EQ(opt(s, SOL_SOCKET, SO_REUSEADDR), 1);
    // Compared with 0 rather than 1, since a platform may report an enabled flag as another
    // nonzero value.
    EXPECT_NE(opt(s, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(opt(s, IPPROTO_TCP, TCP_KEEPIDLE), 30) << "milliseconds become seconds";
    ::close(s);
    EXPECT_NE(system_idle, 30);

    // 0 switches Nagle's algorithm on explicitly.
    xcomm_config_set(XCOMM_OPT_NODELAY, 0);
    // A new TCP socket has TCP_NODELAY off already. It is turned on by hand first, so the check
    // fails if a configured 0 is merely ignored instead of applied.
    s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ASSERT_EQ(xcomm_set_config_sockopts(s), 0);
    EXPECT_EQ(opt(s, IPPROTO_TCP, TCP_NODELAY), 0);
    ::close(s);
}

} // namespace
