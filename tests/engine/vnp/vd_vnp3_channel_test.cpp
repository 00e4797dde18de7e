// The VNP3 message channel: golden bytes of the checked and plain messages, what the blocking
// and non-blocking readers hide or refuse from a scripted peer, the markers, and the cancel
// handshake between two channel objects from either side or both at once.
#include "engine/vnp/vd_vnp3.h"

#include "tests/engine/vnp/vnp4_wire.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vnp4_wire::bytes;
using vnp4_wire::hex;

// The channel numbers, handed in this order to every channel object. The scripted peers write to
// the same three.
constexpr uint16_t MENU = 3, ROUND = 4, ERRORS = 6;

// Ties a channel object to a scope. It does not own the transaction, so it is declared after the
// pair, or inside the peer's function, and goes before the connection does.
struct channel_ptr {
    vd_vnp3_channel_t *c = nullptr;
    explicit channel_ptr(transact_t *t) {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and gtest
        // does not allow that in a constructor.
        EXPECT_ZR_OK(vd_vnp3_channel_create(t, MENU, ROUND, ERRORS, &c));
    }
    ~channel_ptr() { vd_vnp3_channel_destroy(c); }
};

// What a peer's end holds of a channel after ours has ended it.
std::string received(transact_t *ours, transact_t *peer, uint16_t ch) {
    // The peer reads up to the end mark, so the channel is ended first. Nothing more can be sent
    // on it afterwards, and this is therefore called once for each channel, after the last
    // message.
    EXPECT_ZR_OK(transact_end_channel_nothrow(ours, ch));
    std::vector<uint8_t> got;
    EXPECT_TRUE(korvane_test::read_channel(peer, ch, &got));
    return hex(got);
}

// Consumes the error. A caller that still needs it passes a copy. An error with code 10019 and the
// single line busy gives "10019 | busy".
std::string code_and_lines(zr_errstack_t *e) {
    if (e == nullptr)
        return "none";
    std::string s = std::to_string(zr_errstack_get_code(e));
    for (uint32_t i = 0; i < zr_errstack_get_depth(e); i++)
        s += std::string(" | ") + zr_errstack_get_line(e, i);
    zr_errstack_destroy(e);
    return s;
}

// A checked header written by hand: the check is the CRC-32 of the value's four bytes.
bytes checked(uint32_t code, uint32_t value, uint32_t check) {
    // The check is an argument and not computed here, so a row can send a wrong one. A header is
    // always 12 bytes.
    return bytes().u32(code).u32(value).u32(check);
}

TEST(Vnp3Channel, GoldenBytesOfMarkersChecksAndTheCancel) {
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    channel_ptr ours(pair.client());
    ASSERT_ZR_OK(vd_vnp3_channel_send_markers(ours.c));
    ASSERT_ZR_OK(vd_vnp3_channel_send_markers(ours.c)); // once only
    ASSERT_ZR_OK(vd_vnp3_channel_send_menu(ours.c, VNP3_RESEND_ACK, VNP3_DEADBEEF));
    uint8_t header[12];
    // Only fills the caller's 12 bytes and sends nothing; the menu channel's bytes below hold a
    // single marker.
    ASSERT_ZR_OK(vd_vnp3_channel_build_menu_header(ours.c, VNP3_MARKER, 1, header));
    EXPECT_EQ(hex(std::vector<uint8_t>(header, header + 12)),
              "19 00 8A B1 00 00 00 01 56 43 EF 8A");
    // A round carries a 64-bit value and no check. Eight different bytes show that it goes out
    // with the highest byte first.
    ASSERT_ZR_OK(vd_vnp3_channel_send_round(ours.c, VNP3_PROGRESS, 0x0102030405060708));
    // The peer's acknowledgement is already waiting when we cancel.
    ASSERT_ZR_OK(
        vd_vnp_send_short_data_message(pair.server(), ERRORS, VNP3_CANCEL_ACK, VNP3_DEADBEEF));
    zr_errstack_t *reason = zr_errstack_create(10019, "busy");
    // No thread plays the peer in this test, so a cancel without a waiting acknowledgement would
    // find nobody to answer it. It returns an error equal to the reason but separate from it, and
    // both are destroyed here.
    zr_errstack_t *e = vd_vnp3_channel_cancel(ours.c, reason);
    EXPECT_TRUE(zr_errstack_equal(e, reason)) << code_and_lines(zr_errstack_copy(e));
    zr_errstack_destroy(e);
    zr_errstack_destroy(reason);
    EXPECT_TRUE(vd_vnp3_channel_is_cancelled(ours.c));
    EXPECT_FALSE(vd_vnp3_channel_peer_cancelled(ours.c));

    // Three messages of 12 bytes: the marker, the resend acknowledgement, and the cancel. The
    // first two end in the check of their value, whereas the cancel has DEADBEEF twice and no
    // check.
    EXPECT_EQ(received(pair.client(), pair.server(), MENU), "19 00 8A B1 00 00 00 01 56 43 EF 8A "
                                                            "12 AF 00 14 DE AD BE EF 7C 9C A3 5A "
                                                            "72 90 71 BB DE AD BE EF DE AD BE EF");
    // Again the marker, the message and the cancel. The cancel goes out on both the menu and the
    // round channel, with a different code on each, so a peer waiting on either one sees it.
    EXPECT_EQ(received(pair.client(), pair.server(), ROUND), "7C CA 20 FC 00 00 00 00 00 00 00 01 "
                                                             "33 99 01 B3 01 02 03 04 05 06 07 08 "
                                                             "41 02 88 31 DE AD BE EF DE AD BE EF");
    // VNP3_ERROR with 4 + "busy" + NUL, the code, the text.
    EXPECT_EQ(received(pair.client(), pair.server(), ERRORS),
              hex(bytes().u32(VNP3_ERROR).u32(9).u32(10019).raw(std::string("busy", 5)).v));
}

// One reader over a peer's bytes: what it returned, and what the peer got back.
struct reading {
    std::string result;
    std::string answer; // the peer's error channel
};

using reader = std::function<std::string(vd_vnp3_channel_t *)>;

// Gives the error as text, or the code in eight hex digits followed by the value in hex. A round
// of 7 reads "15966091 7".
std::string read_round(vd_vnp3_channel_t *c) {
    uint32_t code = 0;
    uint64_t value = 0;
    zr_errstack_t *e = vd_vnp3_channel_receive_round(c, &code, &value);
    if (e != nullptr)
        return code_and_lines(e);
    // Eight digits, a space, at most sixteen digits and the NUL make 26 characters, so 64 is
    // ample.
    char text[64];
    std::snprintf(text, sizeof text, "%08X %llX", code, static_cast<unsigned long long>(value));
    return text;
}

// As for a round, except that the value has 32 bits: a menu of 1 reads "214925A1 1".
std::string read_menu(vd_vnp3_channel_t *c) {
    uint32_t code = 0, value = 0;
    zr_errstack_t *e = vd_vnp3_channel_receive_menu(c, &code, &value);
    if (e != nullptr)
        return code_and_lines(e);
    char text[64];
    std::snprintf(text, sizeof text, "%08X %X", code, value);
    return text;
}

// This channel yields no value. An acknowledgement is a null error and reads "none"; the peer's
// error and a local fault both come back as code and lines.
std::string read_error(vd_vnp3_channel_t *c) {
    return code_and_lines(vd_vnp3_channel_receive_error(c));
}

TEST(Vnp3Channel, ReadersHideMarkersAndReservedCodesAndRefuseAPeersFaults) {
    // The checks of the values 1 and DEADBEEF, the same that appear in the golden bytes above.
    // Flipping one bit of them gives the altered checks.
    const uint32_t crc1 = 0x5643EF8A, crc_beef = 0x7C9CA35A;
    const std::string protocol = " | Error detected in the VNP protocol.";
    // A fault found on this side has code 10021, its reference, and then the protocol line. The
    // reference tells which check refused the message, so a row cannot pass through the wrong one.
    auto fault = [&](const char *reference) {
        return "10021 | Internal reference #" + std::string(reference) + "." + protocol;
    };
    struct row {
        const char *name;
        // Sent in the order given, each entry on its own channel.
        std::vector<std::pair<uint16_t, bytes>> peer;
        reader read;
        // An error's payload length counts four bytes of code and then the text with its NUL: busy
        // gives 4 + 4 + 1 = 9. A length of 4 has no text at all and reads "7 | ", while 3 cannot
        // even hold the code.
        std::string result;
        // 0 sends no sentinel. That is for messages cut short, where the sentinel's bytes would be
        // read as the missing part.
        uint16_t sentinel_channel; // still unread after the reader: nothing past was taken
        // An empty string skips the check of the error channel. The cancel rows expect the
        // acknowledgement there, even when the peer's own answer makes the read a failure.
        std::string answer;        // what came back on the error channel
    };
    // The value of a reserved code is the length of a trailer to skip: 5 passes over five bytes
    // and 1 over one. A trailer past the limit is refused at once and not waited for. The length
    // 0x100000000 has 32 zero low bits, so the limit must be tested on all 64; cut to 32 bits it
    // would look like an empty trailer.
    const std::vector<row> rows = {
        {"round: a marker and a reserved code with its trailer, then a round",
         {{ROUND, bytes()
                      .u32(VNP3_MARKER_ROUND)
                      .u64(1)
                      .u32(0x3330EF3B)
                      .u64(5)
                      .fill(5, 'x')
                      .u32(VNP3_ROUND)
                      .u64(7)}},
         read_round,
         "15966091 7",
         ROUND,
         ""},
        {"menu: a reserved code announcing a trailer past the limit",
         {{MENU, checked(VNP3_MARKER, 1, crc1).raw(checked(0x27377BA1, 0xDEADBEEF, crc_beef).v)}},
         read_menu,
         fault("C4D51A07"),
         MENU,
         ""},
        {"menu: a reserved code with a one-byte trailer, then a menu of 1",
         {{MENU, checked(0x58003BB1, 1, crc1).fill(1, 'x').raw(checked(VNP3_MENU, 1, crc1).v)}},
         read_menu,
         "214925A1 1",
         MENU,
         ""},
        {"menu: an altered check",
         {{MENU, checked(VNP3_MENU, 1, crc1 ^ 1)}},
         read_menu,
         fault("90B376AD"),
         MENU,
         ""},
        {"menu: an altered marker check",
         {{MENU, checked(VNP3_MARKER, 1, crc1 ^ 0x100)}},
         read_menu,
         fault("90B376AD"),
         MENU,
         ""},
        {"round: a reserved trailer past the limit is refused before it is awaited",
         {{ROUND, bytes().u32(0x4401DBC2).u64(0x100000000ull)}},
         read_round,
         fault("C4D51A07"),
         ROUND,
         ""},
        {"round: a peer's cancel gives its error and is acknowledged",
         {{ROUND, bytes().u32(VNP3_CANCEL_ROUND).u64(VNP3_DEADBEEF2)},
          {ERRORS, bytes().u32(VNP3_ERROR).u32(9).u32(10019).raw(std::string("busy", 5))}},
         read_round,
         "10019 | busy",
         ERRORS,
         hex(bytes().u32(VNP3_CANCEL_ACK).u32(VNP3_DEADBEEF).v)},
        {"menu: a peer's cancel carries no check",
         {{MENU, bytes().u32(VNP3_CANCEL).u64(VNP3_DEADBEEF2)},
          {ERRORS, bytes().u32(VNP3_ERROR).u32(4).u32(7)}},
         read_menu,
         "7 | ",
         ERRORS,
         hex(bytes().u32(VNP3_CANCEL_ACK).u32(VNP3_DEADBEEF).v)},
        {"round: a cancel answered with an acknowledgement is still a failure",
         {{ROUND, bytes().u32(VNP3_CANCEL_ROUND).u64(VNP3_DEADBEEF2)},
          {ERRORS, bytes().u32(VNP3_CANCEL_ACK).u32(VNP3_DEADBEEF)}},
         read_round,
         fault("A1C4E6B2"),
         ERRORS,
         hex(bytes().u32(VNP3_CANCEL_ACK).u32(VNP3_DEADBEEF).v)},
        {"error: a payload of 3 bytes is refused before it is awaited",
         {{ERRORS, bytes().u32(VNP3_ERROR).u32(3)}},
         read_error,
         fault("7E2B90C4"),
         ERRORS,
         ""},
        {"error: a payload past a megabyte",
         {{ERRORS, bytes().u32(VNP3_ERROR).u32(1048577)}},
         read_error,
         fault("7E2B90C4"),
         ERRORS,
         ""},
        {"error: a payload that ends early",
         {{ERRORS, bytes().u32(VNP3_ERROR).u32(20).u32(1)}},
         read_error,
         fault("F188CB28"),
         0,
         ""},
        {"error: another code",
         {{ERRORS, bytes().u32(VNP3_ROUND).u32(0)}},
         read_error,
         fault("D21118C2"),
         ERRORS,
         ""},
        {"error: the acknowledgement",
         {{ERRORS, bytes().u32(VNP3_CANCEL_ACK).u32(VNP3_DEADBEEF)}},
         read_error,
         "none",
         ERRORS,
         ""},
        {"round: a message cut short",
         {{ROUND, bytes().u32(VNP3_ROUND).u8(0)}},
         read_round,
         fault("288A61F3") + " | Internal reference #828A61FF.",
         0,
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new connection for each row, as a refused message or a cancel leaves the channels in a
        // state the next row could not start from.
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        korvane_test::peer_script s;
        for (const auto &[ch, b] : r.peer)
            s.bytes(ch, b.v);
        if (r.sentinel_channel != 0)
            s.bytes(r.sentinel_channel, vnp4_wire::sentinel);
        // All three channels are ended, so a reader that wants more than was sent meets the end
        // mark and does not wait for ever.
        for (uint16_t ch : {MENU, ROUND, ERRORS})
            s.end(ch);
        // The whole script is sent before our channel object exists, so no peer thread is needed
        // and each reader finds its input already on the way.
        ASSERT_ZR_OK(s.play(pair.server()));
        channel_ptr ours(pair.client());
        EXPECT_EQ(r.read(ours.c), r.result);
        // A fault in a message is reported by the reader alone. The connection underneath must
        // stay usable.
        EXPECT_FALSE(transact_failed(pair.client()));
        if (r.sentinel_channel != 0) {
            std::vector<uint8_t> rest;
            EXPECT_TRUE(korvane_test::read_channel(pair.client(), r.sentinel_channel, &rest));
            std::string tail(rest.begin(), rest.end());
            // Only the end of what is left is compared, so unread bytes of the message itself may
            // stand before the sentinel. The min keeps the start from going below zero when less
            // than a sentinel remains; the comparison then fails.
            EXPECT_EQ(tail.substr(tail.size() - std::min(tail.size(), vnp4_wire::sentinel.size())),
                      vnp4_wire::sentinel);
        }
        if (!r.answer.empty()) {
            std::vector<uint8_t> got;
            // Reads exactly the 8 bytes of an acknowledgement. Our side has not ended this
            // channel, so reading to the end mark would wait.
            ASSERT_TRUE(korvane_test::read_bytes(pair.server(), ERRORS, 8, &got));
            EXPECT_EQ(hex(got), r.answer);
        }
    }
}

TEST(Vnp3Channel, TheFirstBlockingReadSendsTheMarkersAndTheDrainNever) {
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    const uint32_t crc1 = 0x5643EF8A;
    korvane_test::peer_script s;
    // Two headers of 12 bytes, which are the 24 bytes waited for below.
    s.bytes(MENU, checked(VNP3_MARKER, 1, crc1).raw(checked(VNP3_MENU_REPLY, 1, crc1).v).v);
    s.bytes(ROUND, bytes().u32(VNP3_ROUND).u64(2).u32(VNP3_ROUND).u64(3).v);
    // Flushed but not ended: the channels stay open, so the second drain meets an empty channel
    // and not an end mark.
    s.flush(MENU).flush(ROUND);
    ASSERT_ZR_OK(s.play(pair.server()));
    channel_ptr ours(pair.client());
    // The drain takes only what has arrived: wait for it first.
    for (int i = 0; i < 100 && transact_available(pair.client(), MENU) < 24; i++) {
        // Each poll waits up to 100 ms, so the loop gives up after about ten seconds at most.
        bool ready = false;
        ASSERT_ZR_OK(transact_poll_timeout(pair.client(), 100, &ready));
    }
    bool have = false;
    uint32_t code = 0, value = 0;
    // The drain also hides the marker and hands out the reply behind it.
    ASSERT_ZR_OK(vd_vnp3_channel_drain_menu(ours.c, MENU, &have, &code, &value));
    EXPECT_TRUE(have);
    EXPECT_EQ(code, VNP3_MENU_REPLY);
    // Nothing is left, and the drain says so through have and does not block.
    ASSERT_ZR_OK(vd_vnp3_channel_drain_menu(ours.c, MENU, &have, &code, &value));
    EXPECT_FALSE(have);
    // Two drains have run and the markers are still unsent. The first blocking read below is what
    // sends them.
    EXPECT_EQ(ours.c->markers_sent, 0u);
    EXPECT_EQ(read_round(ours.c), "15966091 2");
    EXPECT_EQ(read_round(ours.c), "15966091 3");
    // Two blocking reads were made, yet each channel carries one marker only.
    EXPECT_EQ(received(pair.client(), pair.server(), MENU), "19 00 8A B1 00 00 00 01 56 43 EF 8A");
    EXPECT_EQ(received(pair.client(), pair.server(), ROUND), "7C CA 20 FC 00 00 00 00 00 00 00 01");
}

// Two channel objects, one at each end, the server's on the peer thread.
TEST(Vnp3Channel, CancelFromEitherSideOrBothAtOnce) {
    // A reason of several lines travels as one line of at most a stack line's length.
    zr_errstack_t *long_reason = zr_errstack_create(10019, "%s", std::string(200, 'a').c_str());
    // The two lines together hold 400 characters, more than the 255 that travel, so the text must
    // arrive cut.
    zr_errstack_add(long_reason, "%s", std::string(200, 'b').c_str());
    const std::string long_text = zr_errstack_get_text(long_reason, ZR_ERRSTACK_LAYOUT_LOG);
    for (bool client_cancels : {true, false}) {
        SCOPED_TRACE(client_cancels ? "the client cancels" : "the server cancels");
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        std::string waiting_side;
        // The canceller waits for an answer that the other end gives while reading, so the two
        // ends have to run at the same time.
        pair.run_peer([&](transact_t *server) {
            channel_ptr theirs(server);
            if (client_cancels) {
                waiting_side = read_round(theirs.c);
                EXPECT_TRUE(vd_vnp3_channel_peer_cancelled(theirs.c));
            } else {
                // The reason stays with the caller: cancel returns an error of its own and both
                // are destroyed here.
                zr_errstack_t *reason = zr_errstack_create(5, "BLOB gone");
                zr_errstack_t *e = vd_vnp3_channel_cancel(theirs.c, reason);
                EXPECT_TRUE(zr_errstack_equal(e, reason));
                zr_errstack_destroy(e);
                zr_errstack_destroy(reason);
            }
        });
        channel_ptr ours(pair.client());
        if (client_cancels) {
            zr_errstack_t *e = vd_vnp3_channel_cancel(ours.c, long_reason);
            // The canceller gets its reason back whole, with both lines. Only the text sent to the
            // peer is cut.
            EXPECT_TRUE(zr_errstack_equal(e, long_reason));
            zr_errstack_destroy(e);
        } else {
            EXPECT_EQ(read_menu(ours.c), "5 | BLOB gone");
        }
        // waiting_side is written on the peer's thread, so it is read only after this join.
        EXPECT_FALSE(pair.join_peer());
        if (client_cancels) {
            EXPECT_EQ(waiting_side, "10019 | " + long_text.substr(0, 255));
        }
    }
    // Both at once: each reads the other's error where it awaited the acknowledgement.
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    std::string theirs_result;
    pair.run_peer([&](transact_t *server) {
        channel_ptr theirs(server);
        zr_errstack_t *reason = zr_errstack_create(6, "server side");
        // When both cancel, each side returns the other's error and not its own reason, unlike the
        // one-sided cancel above.
        theirs_result = code_and_lines(vd_vnp3_channel_cancel(theirs.c, reason));
        zr_errstack_destroy(reason);
    });
    channel_ptr ours(pair.client());
    zr_errstack_t *reason = zr_errstack_create(7, "client side");
    EXPECT_EQ(code_and_lines(vd_vnp3_channel_cancel(ours.c, reason)), "6 | server side");
    zr_errstack_destroy(reason);
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(theirs_result, "7 | client side");
    // A second cancel on the same channel is a misuse.
    zr_test::assert_capture asserts;
    // The channel was already cancelled above, so the call asserts on its state. No peer is
    // running by now.
    zr_errstack_t *again = vd_vnp3_channel_cancel(ours.c, nullptr);
    EXPECT_EQ(asserts.only(), "Not in cancel pending state");
    zr_errstack_destroy(again);
    // Used by the loop above and never taken over by cancel, so it is released here.
    zr_errstack_destroy(long_reason);
}

} // namespace
