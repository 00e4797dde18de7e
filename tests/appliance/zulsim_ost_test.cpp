// zulsim's OST server driven by the hand-written peer: versions, the challenge and its MD5
// response, opening servers, the strict gate, state kept across a restart, the fault knobs and
// bad input from a client.
#include "lib/stspiKorvane/sts.h"
#include "tests/support/ost_wire.h"
#include "tests/support/process.h"
#include "transport/md5.h"
#include "transport/ost_records.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace korvane_test;

namespace {

// Speaks the OST protocol by hand to real zulsim processes and checks the raw replies. Client
// keeps one connection: send numbers a request, recv parses one record, and call joins the two and
// checks that the reply belongs to the request. Reply bodies are read field by field, so each test
// has to take the fields in wire order. Most tests ask for the version and open a server before
// working on LSUs or images, and several restart the process to see what it kept.
constexpr uint32_t NO_OP = 0x20000001, OPEN_SERVER = 0x20000002, CLOSE_SERVER = 0x20000003,
                   AUTHENTICATE = 0x20000006, GET_VERSION = 0x20000018, GET_AUTH_ATTR = 0x2000001B,
                   GET_SERVER_CONFIG = 0x20000022;

// One parsed reply. Reading moves the body forward, so a field can be taken only once; the body
// starts over empty bytes until recv replaces it.
struct Reply {
    OstHeader h;
    XdrIn body{{}};
};

// One connection with its own request counter. Login and challenge belong to the connection, so
// tests that need a separate peer make a second Client.
class Client {
public:
    explicit Client(const ZulsimProcess &z) { EXPECT_TRUE(s_.connect(z.address(), 10001)); }

    // The counter is raised before use, so the first request is number 1 and counter_ is always
    // that of the latest request sent.
    void send(uint32_t id, const XdrOut &body) {
        OstHeader h;
        h.request = ++counter_;
        h.id = id;
        ASSERT_TRUE(s_.send_record(ost_message(h, body.bytes())));
    }
    // False covers a timeout, a closed connection and a record that does not parse, without
    // telling them apart. The body is replaced only after a successful parse.
    bool recv(Reply *r, int timeout_ms = 10000) {
        std::vector<uint8_t> rec, body;
        if (!s_.recv_record(&rec, timeout_ms) || !ost_parse(rec, &r->h, &body))
            return false;
        r->body = XdrIn(body);
        return true;
    }
    // Expects the very next record to answer the request just sent, so no earlier reply may still
    // be under way. Tests in which a fault changes the id or puts another record first use send
    // and recv instead.
    Reply call(uint32_t id, const XdrOut &body = XdrOut()) {
        send(id, body);
        Reply r;
        EXPECT_TRUE(recv(&r)) << "no reply to 0x" << std::hex << id;
        EXPECT_EQ(r.h.type, 1);
        EXPECT_EQ(r.h.id, id);
        EXPECT_EQ(r.h.reply_to, counter_);
        return r;
    }
    // The reply carries a status and then the agreed version word; only the word is returned, and
    // a status other than 0 fails the test.
    int32_t version(int32_t word = 11, const std::string &server = "store1") {
        Reply r = call(GET_VERSION, XdrOut().str(server).i32(9).i32(11).u32(word));
        EXPECT_EQ(r.body.i32(), 0);
        return r.body.i32();
    }
    std::vector<uint8_t> challenge() {
        Reply r = call(GET_AUTH_ATTR, XdrOut().i32(1));
        EXPECT_EQ(r.body.i32(), 0);
        EXPECT_EQ(r.body.i32(), 1); // kind: challenge
        return r.body.opaque(64);
    }
    // Fetches a new challenge for every attempt, then hashes a fixed 128-byte block: the secret in
    // bytes 0 to 31, the challenge in 32 to 95 and zeros to the end. A shorter secret is padded
    // with zeros, so "s3cret" fills 6 bytes and leaves 26 at zero; a longer one is cut at 32. The
    // zeros at the end are hashed too, so the block's size is part of the result.
    int32_t authenticate(const std::string &user, const std::string &secret) {
        auto ch = challenge();
        uint8_t block[128] = {};
        std::memcpy(block, secret.data(), std::min<size_t>(secret.size(), 32));
        std::memcpy(block + 32, ch.data(), 64);
        uint8_t md[16];
        md5_digest(block, sizeof block, md);
        return call(AUTHENTICATE, XdrOut().i32(1).str(user).opaque(md, 16)).body.i32();
    }
    int32_t open_server(const std::string &name) {
        Reply r = call(OPEN_SERVER, XdrOut().str(name).i32(1));
        EXPECT_EQ(r.body.i32(), 0); // auth data kind 0, then the status last
        return r.body.i32();
    }
    // Returns the status alone; a test that wants the configuration itself has to make the call
    // and read on.
    int32_t server_config(const std::string &name) {
        return call(GET_SERVER_CONFIG, XdrOut().str(name)).body.i32();
    }
    RecordSocket &socket() { return s_; }

private:
    RecordSocket s_;
    uint64_t counter_ = 0;
};

} // namespace

TEST(ZulsimOst, AnswersTheVersionWordOfItsProtocol) {
    struct Case {
        int protocol;
        uint32_t asked, expect;
    };
    // The answer holds the protocol in its upper 16 bits and the version in the lower ones: 6 and
    // 11 give 0x6000B, and -1 gives 0xFFFF000B. A lower version is kept, as 9 stays 9, while 12
    // comes down to 11. A word that already carries the protocol, 0x6000A, comes back as it was.
    for (Case c : {Case{6, 11, 0x6000B}, Case{6, 0x6000A, 0x6000A}, Case{0, 9, 0x9},
                   Case{2, 12, 0x2000B}, Case{-1, 11, 0xFFFF000B}}) {
        ZulsimProcess z({"--protocol", std::to_string(c.protocol)});
        Client cl(z);
        // The server part is not checked here: only the open refuses an unknown server.
        EXPECT_EQ(static_cast<uint32_t>(cl.version(int32_t(c.asked), "nosuch")), c.expect)
            << c.protocol;
    }
}

TEST(ZulsimOst, ChecksTheMd5ResponseToAFreshChallenge) {
    // At 40 bytes this secret is longer than the part that is hashed, so a different tail after
    // byte 32 must still log in.
    const std::string long_secret(40, 's');
    ZulsimProcess z(
        {"--user", "alice", "--password", "s3cret", "--user", "bob", "--password", long_secret});
    Client a(z), b(z);
    EXPECT_NE(a.challenge(), b.challenge());
    EXPECT_EQ(a.authenticate("alice", "s3cret"), 0);
    // Only the first 32 bytes of a secret take part.
    EXPECT_EQ(a.authenticate("bob", long_secret.substr(0, 32) + "different tail"), 0);
    // A wrong password and an unknown user get the same status, so the answer does not tell which
    // names exist.
    EXPECT_EQ(a.authenticate("alice", "wrong"), ost_status_of(STS_ERR_AUTH));
    EXPECT_EQ(a.authenticate("mallory", "s3cret"), ost_status_of(STS_ERR_AUTH));
    // A response without a challenge of its own is refused: a challenge answers one attempt.
    uint8_t zero[16] = {};
    EXPECT_EQ(b.call(AUTHENTICATE, XdrOut().i32(1).str("alice").opaque(zero, 16)).body.i32(),
              ost_status_of(STS_ERR_AUTH));
}

TEST(ZulsimOst, OpensOnlyItsOwnServers) {
    ZulsimProcess z({"--server", "s1", "--server", "s2"});
    Client c(z);
    c.version();
    EXPECT_EQ(c.open_server("nosuch"), ost_status_of(STS_ERR_NO_DEVICE));
    EXPECT_EQ(c.server_config("nosuch"), ost_status_of(STS_ERR_NO_DEVICE));
    EXPECT_EQ(c.open_server("s2"), 0);
    // The call is made directly here because the value after the status is checked too, which
    // server_config drops.
    Reply r = c.call(GET_SERVER_CONFIG, XdrOut().str("s2"));
    EXPECT_EQ(r.body.i32(), 0);
    EXPECT_GT(r.body.u64(), 0u);
    EXPECT_EQ(c.call(CLOSE_SERVER).body.i32(), 0);
    // The process logs each message it receives, and this client asked for the version once.
    EXPECT_EQ(z.lines_with("recv OST_GET_VERSION").size(), 1u);
}

TEST(ZulsimOst, StrictRefusesTheUnauthenticatedUntilTheyLogIn) {
    ZulsimProcess z({"--strict", "--user", "u", "--password", "p"});
    Client c(z);
    c.version();
    // Opening a server is allowed before login even under --strict; the gate shows at the next
    // request and lifts on the same connection once the login succeeds.
    EXPECT_EQ(c.open_server("store1"), 0);
    EXPECT_EQ(c.server_config("store1"), ost_status_of(STS_ERR_AUTH));
    EXPECT_EQ(c.authenticate("u", "p"), 0);
    EXPECT_EQ(c.server_config("store1"), 0);

    // Configuring a user is not enough to demand a login: without --strict the same request passes
    // unauthenticated.
    ZulsimProcess lax({"--user", "u", "--password", "p"});
    Client d(lax);
    EXPECT_EQ(d.server_config("store1"), 0);
}

TEST(ZulsimOst, KeepsItsStateAcrossARestart) {
    ZulsimProcess z({"--server", "alpha", "--lsu", "l1", "--user", "u", "--password", "p"});
    std::vector<std::string> none;
    // The new process gets an empty argument list in place of the first one, so the server and the
    // user it still knows can only come from its saved state.
    z.restart(&none);
    Client c(z);
    c.version();
    EXPECT_EQ(c.authenticate("u", "p"), 0);
    EXPECT_EQ(c.open_server("alpha"), 0);
    EXPECT_EQ(c.open_server("store1"),
              ost_status_of(STS_ERR_NO_DEVICE)); // alpha replaced the default
    struct stat st {};
    ASSERT_EQ(stat((z.root() + "/zulsim.state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // it holds the secrets
}

TEST(ZulsimOst, FaultKnobsChangeTheAnswer) {
    // The first five faults all name the version request and act once each, in the order given:
    // request 1 gets the wrong reply id, 2 the header status, 3 the garbage, 4 the extra request
    // and 5 silence. The sends below must keep that order. The last fault has no count and so
    // applies to every NO_OP.
    ZulsimProcess z({"--fault", "GET_VERSION:reply-id=OST_NO_OP,count=1", "--fault",
                     "OST_GET_VERSION:header-status=-1,count=1", "--fault",
                     "OST_GET_VERSION:garbage,count=1", "--fault",
                     "OST_GET_VERSION:request=OST_NO_OP,count=1", "--fault",
                     "OST_GET_VERSION:silent,count=1", "--fault", "OST_NO_OP:status=0x21E00005"});
    Client c(z);
    XdrOut v = XdrOut().str("store1").i32(9).i32(11).u32(11);
    Reply r;
    c.send(GET_VERSION, v);
    ASSERT_TRUE(c.recv(&r));
    EXPECT_EQ(r.h.id, NO_OP);
    c.send(GET_VERSION, v);
    ASSERT_TRUE(c.recv(&r));
    EXPECT_EQ(r.h.status, -1);
    // A failure reported in the header comes with no body, so the status has to be looked at
    // before any field is read.
    EXPECT_EQ(r.body.left(), 0u);
    c.send(GET_VERSION, v);
    ASSERT_TRUE(c.recv(&r));
    EXPECT_EQ(r.body.left(), 3u); // no body routine can read three bytes
    c.send(GET_VERSION, v);
    ASSERT_TRUE(c.recv(&r));
    EXPECT_EQ(r.h.type, 0); // the appliance's own request comes first
    EXPECT_EQ(r.h.id, NO_OP);
    ASSERT_TRUE(c.recv(&r));
    EXPECT_EQ(r.h.type, 1);
    EXPECT_EQ(r.h.id, GET_VERSION);
    c.send(GET_VERSION, v);
    // Silence can only be shown by waiting, hence the short timeout in place of ten seconds. The
    // connection remains usable, and as the next call checks the request number, a late reply to
    // this one would be noticed.
    EXPECT_FALSE(c.recv(&r, 300));
    EXPECT_EQ(c.call(NO_OP, XdrOut().i32(0)).body.i32(), ost_status_of(STS_ERR_BUSY));
    EXPECT_EQ(c.version(), 0x6000B); // the counted knobs are spent

    ZulsimProcess drops(
        {"--fault", "OST_GET_VERSION:partial,count=1", "--fault", "OST_GET_VERSION:drop"});
    Client p(drops);
    // The cut record makes recv fail. The drop is then tried on a new connection, since p's stream
    // no longer stands at the start of a record.
    p.send(GET_VERSION, v);
    EXPECT_FALSE(p.recv(&r));
    Client q(drops);
    q.send(GET_VERSION, v);
    EXPECT_TRUE(q.socket().peer_closed());
}

TEST(ZulsimOst, SurvivesBadInputFromAClient) {
    ZulsimProcess z;
    {
        // The first three requests are well framed but wrong inside, so each is answered with an
        // error in the header and the connection goes on. Only a record that cannot be parsed as a
        // message costs the client its connection.
        Client c(z);
        OstHeader h;
        h.request = 1;
        h.id = 0x20000099; // no such message
        ASSERT_TRUE(c.socket().send_record(ost_message(h, {})));
        Reply r;
        ASSERT_TRUE(c.recv(&r));
        EXPECT_EQ(r.h.status, ost_status_of(STS_ERR_NOT_SUPPORTED));
        h.request = 2;
        h.id = OPEN_SERVER; // a body too short for its record
        // OPEN_SERVER starts with a string, whose length alone takes four bytes; two bytes cannot
        // hold even that.
        ASSERT_TRUE(c.socket().send_record(ost_message(h, {0, 0})));
        ASSERT_TRUE(c.recv(&r));
        EXPECT_EQ(r.h.status, ost_status_of(STS_ERR_PROTOCOL));
        // A string that claims 4 GiB.
        h.request = 3;
        // Only the four length bytes are sent. The claimed length has to be refused against what
        // really arrived, with the same status as the short body above.
        ASSERT_TRUE(c.socket().send_record(ost_message(h, XdrOut().u32(0xFFFFFFFF).bytes())));
        ASSERT_TRUE(c.recv(&r));
        EXPECT_EQ(r.h.status, ost_status_of(STS_ERR_PROTOCOL));
        // A record that is no message at all ends the connection.
        ASSERT_TRUE(c.socket().send_record({1, 2, 3}));
        EXPECT_TRUE(c.socket().peer_closed());
    }
    {
        Client c(z);
        ASSERT_TRUE(c.socket().send_raw({0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_TRUE(c.socket().peer_closed());
    }
    // A fresh client gets a normal answer, which shows that the process outlived both bad
    // connections.
    Client c(z);
    EXPECT_EQ(c.version(), 0x6000B);
}

TEST(ZulsimOst, ListsLabelsAndDescribesItsLsus) {
    constexpr uint32_t OPEN_LSU_LIST = 0x20000007, CLOSE_LSU_LIST = 0x20000008,
                       LIST_LSU = 0x20000009, LSU_PROP = 0x2000000A, LABEL_LSU = 0x2000000C;
    ZulsimProcess z({"--lsu", "a", "--lsu", "b", "--capacity", "5000"});
    // A definition with empty strings and zeros selects nothing in particular, so the list opened
    // with it returns both LSUs.
    auto lsu_def = [] {
        return XdrOut()
            .str("")
            .i32(0)
            .i32(0)
            .str("")
            .str("")
            .i32(0)
            .i32(0)
            .u64(0)
            .u64(0)
            .u64(0)
            .str("");
    };
    // The LSU record after a reply's status: server, definition, five values.
    auto read_info = [](XdrIn &in, std::string *name, std::string *label, uint64_t *capacity) {
        EXPECT_EQ(in.str(), "store1");
        *name = in.str();
        // Skips the nine fields between name and label. The comma operator runs from left to
        // right, so the reads follow the order in which lsu_def writes the same fields; changing
        // one means changing the other.
        in.i32(), in.i32(), in.str(), in.str(), in.i32(), in.i32(), in.u64(), in.u64(), in.u64();
        *label = in.str();
        *capacity = in.u64();
    };
    {
        Client c(z);
        c.version();
        ASSERT_EQ(c.open_server("store1"), 0);
        Reply r = c.call(OPEN_LSU_LIST, lsu_def().i32(1));
        ASSERT_EQ(r.body.i32(), 0);
        uint64_t list = r.body.u64();
        std::vector<std::string> names;
        // One turn more than there are LSUs: the third call must report the end. The bound also
        // stops the loop if the end never comes, and the comparison of names then fails.
        for (int i = 0; i < 3; i++) {
            Reply l = c.call(LIST_LSU, XdrOut().u64(list));
            int32_t st = l.body.i32();
            if (st != 0) {
                EXPECT_EQ(st, ost_status_of(STS_ERR_NO_MORE));
                break;
            }
            std::string name, label;
            uint64_t cap = 0;
            read_info(l.body, &name, &label, &cap);
            EXPECT_EQ(cap, 5000u);
            names.push_back(name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(c.call(CLOSE_LSU_LIST, XdrOut().u64(list)).body.i32(), 0);
        // The first close gives up the list handle, so using it again is an invalid argument.
        EXPECT_EQ(c.call(CLOSE_LSU_LIST, XdrOut().u64(list)).body.i32(),
                  ost_status_of(STS_ERR_INVALID_ARG));
        EXPECT_EQ(c.call(LABEL_LSU, XdrOut().str("b").str("weekly")).body.i32(), 0);
        EXPECT_EQ(c.call(LSU_PROP, XdrOut().str("nosuch")).body.i32(),
                  ost_status_of(STS_ERR_NOT_FOUND));
    }
    // The first client is gone by now. The label was set at run time and never on the command
    // line, so finding it below proves that it was saved.
    z.restart();
    Client c(z);
    c.version();
    ASSERT_EQ(c.open_server("store1"), 0);
    Reply r = c.call(LSU_PROP, XdrOut().str("b"));
    ASSERT_EQ(r.body.i32(), 0);
    std::string name, label;
    uint64_t cap = 0;
    read_info(r.body, &name, &label, &cap);
    EXPECT_EQ(name, "b");
    EXPECT_EQ(label, "weekly");
}

TEST(ZulsimOst, KeepsImagesWithTheirFlagsSpaceAndData) {
    constexpr uint32_t DELETE_IMAGE = 0x2000000E, CLOSE_IMAGE = 0x20000010, RESERVE = 0x20000011,
                       WRITE_IMAGE = 0x20000012, PROP_BYNAME = 0x20000014, OPEN_LIST = 0x20000015,
                       LIST_IMAGE = 0x20000017, CREATE_V3 = 0x20000020, OPEN_V3 = 0x20000021;
    ZulsimProcess z({"--capacity", "1000"});
    // The image definition that the image requests share: basename and date first, the rest left
    // empty. It is embedded as raw bytes after the LSU name.
    auto def = [](const std::string &base) {
        return XdrOut().str(base).str("20240101").str("").str("").i32(0).i32(0).str("");
    };
    // Creates or opens an image and returns the status. The handle is written on a refusal too,
    // which is why the calls expected to fail below pass h2 and leave h intact.
    auto image_call = [&](Client &c, uint32_t id, const std::string &base, int32_t mode,
                          uint64_t *handle) {
        Reply r = c.call(id, XdrOut().str("lsu1").raw(def(base).bytes()).i32(mode).u32(0x182));
        int32_t st = r.body.i32();
        *handle = r.body.u64();
        r.body.i32(); // data-mover port
        if (st == 0) {
            // Only the fall-back to the DM transport is granted: this appliance runs neither the
            // engine nor encryption on its data mover.
            EXPECT_EQ(r.body.u32(), 0x100u) << "the reply flags";
        }
        return st;
    };
    // Reads the size and flags by stepping over the fields in front of them in wire order. Both
    // outputs are set even on failure, so they mean something only when the returned status is 0.
    auto props = [&](Client &c, const std::string &base, uint64_t *size, int32_t *flags) {
        Reply r = c.call(PROP_BYNAME, XdrOut().str("lsu1").raw(def(base).bytes()));
        int32_t st = r.body.i32();
        for (int i = 0; i < 4; i++)
            r.body.str();
        r.body.i32(), r.body.i32(), r.body.str(), r.body.str(), r.body.str();
        *size = r.body.u64();
        r.body.u64();
        *flags = r.body.i32();
        return st;
    };
    {
        Client c(z);
        c.version();
        ASSERT_EQ(c.open_server("store1"), 0);
        uint64_t h = 0, h2 = 0;
        ASSERT_EQ(image_call(c, CREATE_V3, "img", 0, &h), 0);
        EXPECT_EQ(image_call(c, CREATE_V3, "img", 0, &h2), ost_status_of(STS_ERR_EXISTS));
        // With a capacity of 1000, 1001 is refused and takes nothing. Reserving 600 leaves 400,
        // and writing 100 frees that much of the reservation, so 500 are left and the next request
        // for 500 just fits.
        EXPECT_EQ(c.call(RESERVE, XdrOut().u64(h).u64(1001)).body.i32(),
                  ost_status_of(STS_ERR_NO_SPACE));
        EXPECT_EQ(c.call(RESERVE, XdrOut().u64(h).u64(600)).body.i32(), 0);
        EXPECT_EQ(c.call(WRITE_IMAGE, XdrOut().u64(h).u64(100)).body.i32(), 0);
        EXPECT_EQ(c.call(RESERVE, XdrOut().u64(h).u64(500)).body.i32(), 0); // 100 came back
        // The data paths write the image file; here the test does.
        const std::string file = z.root() + "/dm/store1_" + z.address() + "/lsu1/img_20240101.img";
        // Append mode would create a missing file but not a missing folder, so a successful open
        // shows that creating the image made its folder.
        FILE *f = fopen(file.c_str(), "ab");
        ASSERT_NE(f, nullptr) << file;
        fputs("twelve bytes", f);
        fclose(f);
        // The 1 marks the image complete: opening it in mode 2 is refused afterwards, and the flag
        // is still set after the restart.
        EXPECT_EQ(c.call(CLOSE_IMAGE, XdrOut().u64(h).i32(1)).body.i32(), 0);
        EXPECT_EQ(c.call(CLOSE_IMAGE, XdrOut().u64(h).i32(1)).body.i32(),
                  ost_status_of(STS_ERR_INVALID_ARG));
        EXPECT_EQ(image_call(c, OPEN_V3, "img", 2, &h2), ost_status_of(STS_ERR_IMAGE_COMPLETE));
        EXPECT_EQ(image_call(c, OPEN_V3, "none", 1, &h2), ost_status_of(STS_ERR_NOT_FOUND));
    }
    z.restart();
    Client c(z);
    c.version();
    ASSERT_EQ(c.open_server("store1"), 0);
    uint64_t size = 0;
    int32_t flags = 0;
    ASSERT_EQ(props(c, "img", &size, &flags), 0);
    // The size is that of the twelve bytes in the file, not the 100 announced by WRITE_IMAGE.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(flags & OST_IMG_INFO_COMPLETE, OST_IMG_INFO_COMPLETE);
    Reply r = c.call(OPEN_LIST, XdrOut().str("lsu1").i32(0));
    ASSERT_EQ(r.body.i32(), 0);
    uint64_t list = r.body.u64();
    Reply l = c.call(LIST_IMAGE, XdrOut().u64(list));
    EXPECT_EQ(l.body.i32(), 0);
    EXPECT_EQ(l.body.str(), "img");
    // The single image has been listed, so the next call on the same list reports its end.
    EXPECT_EQ(c.call(LIST_IMAGE, XdrOut().u64(list)).body.i32(), ost_status_of(STS_ERR_NO_MORE));
    XdrOut del = XdrOut().str("lsu1").raw(def("img").bytes()).i32(0);
    EXPECT_EQ(c.call(DELETE_IMAGE, del).body.i32(), 0);
    // Deleting removes the image's record as well, so a second delete and a query by name both
    // fail to find it.
    EXPECT_EQ(c.call(DELETE_IMAGE, del).body.i32(), ost_status_of(STS_ERR_NOT_FOUND));
    EXPECT_EQ(props(c, "img", &size, &flags), ost_status_of(STS_ERR_NOT_FOUND));
}

TEST(ZulsimOst, RefusesImageNamesThatWouldLeaveTheirLsu) {
    constexpr uint32_t DELETE_IMAGE = 0x2000000E, CREATE_V3 = 0x20000020;
    TempDir share;
    // An LSU named ".." is accepted on the command line, but image requests that name it are
    // refused below.
    ZulsimProcess z({"--share-root", share.path(), "--lsu", "lsu1", "--lsu", ".."});
    Client c(z);
    c.version();
    ASSERT_EQ(c.open_server("store1"), 0);
    struct Case {
        const char *lsu, *basename, *date;
    };
    // The cases put the bad part in each place that goes into a path: the basename with either
    // kind of slash, the date, and the LSU.
    for (const Case &k : {Case{"lsu1", "../../x", "d"}, Case{"lsu1", "..\\x", "d"},
                          Case{"lsu1", "x", "a/b"}, Case{"..", "x", "d"}}) {
        XdrOut def = XdrOut().str(k.basename).str(k.date).str("").str("").i32(0).i32(0).str("");
        Reply r = c.call(CREATE_V3, XdrOut().str(k.lsu).raw(def.bytes()).i32(0).u32(0));
        EXPECT_EQ(r.body.i32(), ost_status_of(STS_ERR_INVALID_ARG)) << k.lsu << " " << k.basename;
        // Deleting is checked with the same names, because it would otherwise reach files outside
        // the LSU just as creating would.
        r = c.call(DELETE_IMAGE, XdrOut().str(k.lsu).raw(def.bytes()).i32(0));
        EXPECT_EQ(r.body.i32(), ost_status_of(STS_ERR_INVALID_ARG)) << k.lsu << " " << k.basename;
    }
    // Searches both roots, since a refused create must leave no image file in the share or in
    // zulsim's own folder.
    ProcessResult f = run_process({"/usr/bin/find", share.path(), z.root(), "-name", "*.img"});
    EXPECT_EQ(f.out, "");
    // The share of each server, with a folder for each LSU that can be one.
    struct stat st;
    EXPECT_EQ(::stat((share.path() + "/" + z.address() + "/store1/lsu1").c_str(), &st), 0);
}

// An image's data file is <basename>_<date>.img: the appliance refuses a date that holds '_', so
// that two images never share one file (a_b of date 0 and a of date b_0 would).
TEST(ZulsimOst, ImageNamesMapOneToOneOntoDataFiles) {
    constexpr uint32_t CREATE_V3 = 0x20000020;
    TempDir share;
    ZulsimProcess z({"--share-root", share.path()});
    Client c(z);
    c.version();
    ASSERT_EQ(c.open_server("store1"), 0);
    struct Case {
        const char *basename, *date;
        sts_t rc;
    } cases[] = {
        {"a_b", "0", STS_OK}, {"a", "b_0", STS_ERR_INVALID_ARG}, {"a", "0_", STS_ERR_INVALID_ARG}};
    // A '_' in the basename does no harm: the date holds none, so the last '_' of a_b_0.img always
    // marks where the date begins. A date that merely ends in '_' is refused as well.
    for (const Case &k : cases) {
        XdrOut def = XdrOut().str(k.basename).str(k.date).str("").str("").i32(0).i32(0).str("");
        Reply r = c.call(CREATE_V3, XdrOut().str("lsu1").raw(def.bytes()).i32(0).u32(0));
        EXPECT_EQ(r.body.i32(), k.rc == STS_OK ? 0 : ost_status_of(k.rc))
            << k.basename << " " << k.date;
    }
}
