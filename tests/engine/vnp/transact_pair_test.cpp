// The transaction pair the protocol tests run on: commands, end marks, channel resets and a
// second exchange arrive in order at both ends; a relay that cuts or stalls the connection ends
// the waits of both ends with their sticky error.
#include "tests/support/transact_pair/transact_pair.h"

#include "tests/utility/core/zr_test_support.h"

#include <string>
#include <vector>

using korvane_test::peer_script;
using korvane_test::read_bytes;
using korvane_test::read_channel;
using korvane_test::relay_direction;
using korvane_test::relay_mode;
using korvane_test::transact_pair;
using korvane_test::transact_pair_options;

namespace {

std::vector<uint8_t> be(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 3; i >= 0; i--)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::string &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Plays the script; false (the failure dropped) when a step failed.
bool played(const peer_script &s, transact_t *t) {
    zr_errstack_t *e = s.play(t);
    if (e != nullptr)
        zr_errstack_destroy(e);
    return e == nullptr;
}

std::string sticky(transact_t *t) {
    zr_errstack_t *e = transact_get_error(t);
    return e != nullptr ? zr_errstack_get_text(e, 3) : "none";
}

TEST(TransactPair, CommandsEndMarksResetsAndASecondExchangeArriveInOrder) {
    transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    std::vector<std::vector<uint8_t>> at_server;
    std::vector<uint32_t> server_numbers;
    pair.run_peer([&](transact_t *t) {
        std::vector<uint8_t> got;
        server_numbers.push_back(transact_get_number(t));
        at_server.push_back(read_channel(t, 4, &got) ? got : std::vector<uint8_t>{0xEE});
        played(peer_script().command(4, 103, 3).bytes(4, "abc").end(4).reset(4), t);
        at_server.push_back(read_channel(t, 4, &got) ? got : std::vector<uint8_t>{0xEE});
        if (!played(peer_script().command(4, 302, 0).end(4).eot().wait_eot().complete(), t))
            return;
        server_numbers.push_back(transact_get_number(t));
        at_server.push_back(read_channel(t, 5, &got) ? got : std::vector<uint8_t>{0xEE});
        played(peer_script().u64(5, 0x0102030405060708).end(5).eot().wait_eot().complete(), t);
    });

    transact_t *t = pair.client();
    std::vector<uint8_t> got;
    EXPECT_ZR_OK(peer_script().command(4, 104, 5).bytes(4, "hello").end(4).play(t));
    ASSERT_TRUE(read_channel(t, 4, &got));
    EXPECT_EQ(got, cat(be({103, 3}), "abc"));
    EXPECT_EQ(transact_channel_state(t, 4), 0u);
    EXPECT_ZR_OK(peer_script().reset(4).command(4, 301, 0).end(4).play(t));
    ASSERT_TRUE(read_channel(t, 4, &got));
    EXPECT_EQ(got, be({302, 0}));
    EXPECT_ZR_OK(peer_script().eot().wait_eot().complete().play(t));
    EXPECT_EQ(transact_get_number(t), 2u);
    EXPECT_ZR_OK(peer_script().u16(5, 0xBEEF).bytes(5, "xy").end(5).eot().play(t));
    ASSERT_TRUE(read_channel(t, 5, &got));
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_ZR_OK(peer_script().wait_eot().complete().play(t));
    EXPECT_FALSE(pair.join_peer());

    ASSERT_EQ(at_server.size(), 3u);
    EXPECT_EQ(at_server[0], cat(be({104, 5}), "hello"));
    EXPECT_EQ(at_server[1], be({301, 0}));
    EXPECT_EQ(at_server[2], (std::vector<uint8_t>{0xBE, 0xEF, 'x', 'y'}));
    EXPECT_EQ(server_numbers, (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(transact_failed(pair.client()));
    EXPECT_FALSE(transact_failed(pair.server()));
}

// The client sends a 100-byte request and waits for a 1000-byte reply; the server reads the
// request, replies and waits for more. Their parcels are 128 and 1032 bytes on the wire, so a
// cut after 40 bytes either way falls inside a parcel.
TEST(TransactPair, ARelayThatCutsOrStallsEndsBothEndsWithTheirStickyError) {
    struct row {
        const char *name;
        relay_mode mode;
        relay_direction direction;
        bool timed_out; // the waits end at the read bound rather than at the connection's end
    };
    for (const row &r : std::vector<row>{
             {"cut in the request", relay_mode::cut, relay_direction::to_server, false},
             {"cut in the reply", relay_mode::cut, relay_direction::to_client, false},
             {"stalled in the request", relay_mode::stall, relay_direction::to_server, true},
             {"stalled in the reply", relay_mode::stall, relay_direction::to_client, true}}) {
        SCOPED_TRACE(r.name);
        transact_pair_options o;
        o.relay = r.mode;
        o.direction = r.direction;
        o.relay_after = 40;
        o.timeout_ms = r.timed_out ? 400 : 120000;
        transact_pair pair(o);
        ASSERT_TRUE(pair.ok()) << pair.error();
        bool server_read = true;
        pair.run_peer([&](transact_t *t) {
            std::vector<uint8_t> got;
            server_read = read_bytes(t, 5, 100, &got);
            if (server_read)
                played(peer_script().bytes(5, std::string(1000, 'r')).end(5), t);
            read_bytes(t, 6, 1, &got);
        });
        transact_t *t = pair.client();
        played(peer_script().bytes(5, std::string(100, 'q')).end(5), t);
        std::vector<uint8_t> got;
        EXPECT_FALSE(read_bytes(t, 5, 1000, &got));
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(server_read, r.direction == relay_direction::to_client);
        EXPECT_EQ(r.direction == relay_direction::to_server ? pair.relayed_to_server()
                                                            : pair.relayed_to_client(),
                  40u);
        for (transact_t *end : {pair.client(), pair.server()}) {
            SCOPED_TRACE(end == pair.client() ? "client" : "server");
            ASSERT_TRUE(transact_failed(end));
            EXPECT_EQ(sticky(end).find("No data arrived within 400 ms.") != std::string::npos,
                      r.timed_out)
                << sticky(end);
        }
    }
}

} // namespace
