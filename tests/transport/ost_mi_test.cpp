// The XCOMM-MI carrier against a scripted appliance on raw sockets: the client's name, the
// 4108-byte frames byte for byte, the reply status and data, refused frames, the bound on a
// reply that does not come, and each session's log lines reaching its own context.
#include "transport/ost_mi.h"

#include "tests/transport/xcomm_rig.h"
#include "transport/transport_errors.h"

#include <gtest/gtest.h>

#include <future>

using namespace xcomm_rig;

namespace {

using Lines = log_lines;

// A scripted appliance: accepts one client on 10002 and answers its negotiate.
struct Appliance {
    std::string ip = korvane_test::loopback_address();
    raw_listener listener{ip, 10002};
    raw_sock conn;
    uint32_t next_seq = 1;

    ost_mi_client *open(Lines *lines, int *error, uint16_t port = 10002) {
        auto opened = std::async(std::launch::async, [&] {
            return ost_mi_session(ip.c_str(), port, lines, &Lines::take, 3, 1, nullptr, 0, 0,
                                  error);
        });
        conn = listener.accept();
        bytes ask = conn.recv(24);
        EXPECT_EQ(ask.size(), 24u);
        conn.send(hdr(XCOMM_MSG_NEGOTIATE, 1, 1, XCOMM_RPC_PLAIN, 0, 0, 1, 0x77));
        ost_mi_client *cl = opened.get();
        // A request the script fails to answer ends its test in seconds, not at the carrier's
        // own bound of minutes.
        if (cl != nullptr)
            ost_mi_set_reply_timeout(cl, 20000);
        return cl;
    }
    // Reads one request: its XCOMM header fields and payload.
    bool read_request(fields *f, bytes *payload) {
        bytes h = conn.recv(24);
        if (h.size() != 24)
            return false;
        *f = parse(h.data());
        uint32_t n = uint32_t(f->sz_u) << 16 | f->sz_l;
        *payload = conn.recv(n);
        return payload->size() == n;
    }
    // A reply frame of kind 2 with a status and XDR data, answering request f.
    void reply(const fields &f, int16_t status, const bytes &data, size_t frame = 4108,
               uint8_t kind = 2) {
        bytes p(frame, 0);
        p[0] = kind;
        p[2] = uint8_t(uint16_t(status) >> 8);
        p[3] = uint8_t(uint16_t(status));
        for (size_t i = 0; i < data.size() && 12 + i < p.size(); i++)
            p[12 + i] = data[i];
        conn.send(msg(XCOMM_MSG_RSP, f.rpc_id, 0, next_seq++, f.tag, p));
    }
};

TEST(OstMi, ClientNamesFollowThePort) {
    struct Case {
        uint16_t port;
        std::string name;
    };
    Appliance a;
    for (const Case &c : {Case{0, "ost_mi_client@" + a.ip}, Case{10002, "10002@" + a.ip}}) {
        Lines lines;
        int err = -1;
        ost_mi_client *cl = a.open(&lines, &err, c.port);
        ASSERT_NE(cl, nullptr) << err;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(std::string(cl->client_name), c.name);
        ost_mi_shutdown(cl);
    }
}

TEST(OstMi, FramesTravelWholeAndRepliesReturnTheirStatusAfterTheData) {
    Appliance a;
    Lines lines;
    int err = 0;
    ost_mi_client *cl = a.open(&lines, &err);
    ASSERT_NE(cl, nullptr) << err;

    // More than the XDR area: refused before anything is sent.
    std::vector<uint8_t> too_long(4097, 1), reply(4096, 0xEE);
    EXPECT_EQ(ost_mi_xdr_req(cl, too_long.data(), 4097, reply.data(), 4096), DM_ERR_BADMSG);
    EXPECT_TRUE(lines.has("request size (4097), exceeds limit (4096)"));
    EXPECT_TRUE(a.conn.recv(1, 100).empty());

    // A whole area goes out as one 4108-byte frame: kind 1, 0, status 0, value 0, data.
    std::vector<uint8_t> req(4096);
    for (size_t i = 0; i < req.size(); i++)
        req[i] = uint8_t(i * 13 + 1);
    auto answered = std::async(std::launch::async, [&] {
        return ost_mi_xdr_req(cl, req.data(), 4096, reply.data(), 4096);
    });
    fields f;
    bytes p;
    ASSERT_TRUE(a.read_request(&f, &p));
    EXPECT_EQ(f.type, XCOMM_MSG_REQ);
    ASSERT_EQ(p.size(), 4108u);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 12), (bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes(p.begin() + 12, p.end()), bytes(req.begin(), req.end()));
    // A reply whose status is a transport error still hands its data over.
    a.reply(f, -701, {9, 8, 7, 6});
    EXPECT_EQ(answered.get(), -701);
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 5), (bytes{9, 8, 7, 6, 0}));
    EXPECT_TRUE(lines.has("ost_mi_xdr_req: failed - [-701]"));
    bytes ack = a.conn.recv(24);
    ASSERT_EQ(ack.size(), 24u);
    EXPECT_EQ(parse(ack.data()).type, XCOMM_MSG_ACK);

    // A short request is zero-filled; a reply length of 0 copies nothing.
    std::fill(reply.begin(), reply.end(), 0xEE);
    answered = std::async(std::launch::async,
                          [&] { return ost_mi_xdr_req(cl, req.data(), 10, reply.data(), 0); });
    ASSERT_TRUE(a.read_request(&f, &p));
    ASSERT_EQ(p.size(), 4108u);
    EXPECT_EQ(bytes(p.begin() + 22, p.end()), bytes(4086, 0));
    a.reply(f, 0, {1});
    EXPECT_EQ(answered.get(), 0);
    EXPECT_EQ(reply[0], 0xEE);
    ost_mi_shutdown(cl);
}

// Replies of a kind other than 1 or 2, or of a size other than 4108 bytes, end the connection
// with a clear error, never an abort. A header announcing more than a frame is refused before
// anything is allocated for it, also when its number marks it as a duplicate that would be read
// in and dropped.
TEST(OstMi, MisshapenRepliesEndTheConnection) {
    struct Case {
        uint8_t kind;
        size_t frame;
        int rc;
        const char *line;
        bool duplicate = false;
        const char *header_line = nullptr;
    };
    const Case cases[] = {
        {0, 4108, XCOMM_ERR_DROPPED, "ost_mi_msg_alloc: bad msg[0]"},
        {3, 4108, XCOMM_ERR_DROPPED, "ost_mi_msg_alloc: bad msg[3]"},
        {2, 4107, XCOMM_ERR_BADMSG, "bad msg size[4107], expected 4108"},
        {2, 5000, XCOMM_ERR_BADMSG, "reply of 5000 bytes instead of 4108"},
        {2, 0xFFFFFF, XCOMM_ERR_BADMSG, "reply of 16777215 bytes instead of 4108", true,
         "msg hdr size=16777215 above limit 4108"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Appliance a;
        Lines lines;
        int err = 0;
        ost_mi_client *cl = a.open(&lines, &err);
        ASSERT_NE(cl, nullptr);
        std::vector<uint8_t> req(4096, 1), reply(4096);
        auto answered = std::async(std::launch::async, [&] {
            return ost_mi_xdr_req(cl, req.data(), 4096, reply.data(), 4096);
        });
        fields f;
        bytes p;
        ASSERT_TRUE(a.read_request(&f, &p));
        if (c.duplicate)
            // Number 0 went to the negotiate: a duplicate, announcing 16 MiB - 1 that never follow.
            a.conn.send(hdr(XCOMM_MSG_RSP, 0xFF, 0xFFFF, f.rpc_id, 0, 0, 0, f.tag));
        else
            a.reply(f, 0, {}, c.frame, c.kind);
        EXPECT_EQ(answered.get(), c.rc);
        EXPECT_TRUE(lines.has(c.line));
        if (c.header_line) {
            EXPECT_TRUE(lines.has(c.header_line));
        }
        EXPECT_TRUE(a.conn.closed_by_peer());
        ost_mi_shutdown(cl);
    }
}

// A reply that does not come in time ends the connection: a late one can never be taken for
// the answer to the next request.
TEST(OstMi, AReplyThatDoesNotComeInTimeDropsTheConnection) {
    Appliance a;
    Lines lines;
    int err = 0;
    ost_mi_client *cl = a.open(&lines, &err);
    ASSERT_NE(cl, nullptr);
    ost_mi_set_reply_timeout(cl, 200);
    std::vector<uint8_t> req(4096, 1), reply(4096);
    auto answered = std::async(std::launch::async, [&] {
        return ost_mi_xdr_req(cl, req.data(), 4096, reply.data(), 4096);
    });
    fields f;
    bytes p;
    ASSERT_TRUE(a.read_request(&f, &p));
    EXPECT_EQ(answered.get(), XCOMM_ERR_TIMEOUT);
    EXPECT_TRUE(lines.has("no reply within 200 ms, dropping the connection"));
    EXPECT_TRUE(a.conn.closed_by_peer());
    // The next request finds no connection rather than a stale answer.
    EXPECT_LT(ost_mi_xdr_req(cl, req.data(), 4096, reply.data(), 4096), 0);
    ost_mi_shutdown(cl);
}

TEST(OstMi, ARefusedConnectionIsReportedAsSuch) {
    std::string ip = korvane_test::loopback_address();
    Lines lines;
    int err = 0;
    EXPECT_EQ(ost_mi_session(ip.c_str(), 10002, &lines, &Lines::take, 3, 1, nullptr, 0, 0, &err),
              nullptr);
    EXPECT_EQ(err, XCOMM_ERR_CONNREFUSED);
    EXPECT_TRUE(lines.has("xcomm_endp_open[10002@" + ip + "] failed - [-729]"));
}

// Each session's lines go to the context it was opened with, also after later sessions.
TEST(OstMi, EverySessionLogsToItsOwnContext) {
    Appliance one, two;
    Lines first, second;
    int err = 0;
    ost_mi_client *a = one.open(&first, &err);
    ost_mi_client *b = two.open(&second, &err);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> req(4096, 1), reply(4096);
    auto answered = std::async(std::launch::async, [&] {
        return ost_mi_xdr_req(a, req.data(), 4096, reply.data(), 4096);
    });
    fields f;
    bytes p;
    ASSERT_TRUE(one.read_request(&f, &p));
    one.reply(f, -715, {});
    EXPECT_EQ(answered.get(), -715);
    EXPECT_TRUE(first.has("ost_mi_xdr_req: failed - [-715]"));
    EXPECT_FALSE(second.has("failed - [-715]"));
    ost_mi_shutdown(a);
    ost_mi_shutdown(b);
}

} // namespace
