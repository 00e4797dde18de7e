// Events and asynchronous operations against a hand-written appliance: replies that disagree
// with the payload's fragment arithmetic, replies without fragments, server-information and
// inline events, the server-name check, and waits and cancels of copies that failed or whose
// handle holds no reference.
#include "lib/stspiKorvane/pgnevent.h"

#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "tests/lib/stspiKorvane/scripted_server.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace korvane_test;
using plugin_test::Scripted;
using plugin_test::XdrIn;
using plugin_test::XdrOut;

// Adds nothing to the scripted-server fixture; it only gives these tests their own group name.
class EventPeer : public plugin_test::ScriptedServerTest {};

namespace {

// As a wire status in a payload reply, this must reach the host as STS_ERR_NO_EVENTS.
constexpr int32_t NO_EVENTS = 0x21E0002B;

// Appends one record in the exact field order the decoder reads; only the basename varies, so a
// test can tell which record landed in which fragment. A field added, dropped or resized here
// shifts everything behind it in the reply.
XdrOut &image_record(XdrOut &x, const std::string &basename) {
    x.u64(10).str(basename).str("0001").str("").str("").i32(0).i32(0).str("");
    x.str("NetBackup").str("").str("");
    for (int i = 0; i < 6; i++)
        x.i32(0);
    x.str("").str("");
    return x.str("store1").str("").u64(0).u64(0).i32(4).i32(0);
}

// A payload reply: status 0, type 1, the text, the total and the records named.
XdrOut payload_reply(uint64_t total, const std::vector<std::string> &records) {
    // The total is passed in while the record count comes from the vector, so a case can make the
    // two disagree with each other or with the host's buffer.
    XdrOut x;
    x.i32(0).i32(1).i32(1).str("set").u64(total).u32(static_cast<uint32_t>(records.size()));
    for (const auto &r : records)
        image_record(x, r);
    return x;
}

// Builds the event a host would hold after being told of a payload kept on the appliance. The
// length is the only thing that tells the fetch how many fragments the buffer can take.
stspi_event_t detached(uint64_t fragments) {
    stspi_event_t ev{};
    ev.seqno = 5;
    ev.event_flags = 1;
    ev.payload_type = 1;
    // One fragment takes 12568 bytes, which is a 520-byte head and one 12048-byte record; each
    // further fragment adds 12048. Three fragments give 12568 + 2 * 12048 = 36664.
    ev.payload_length = 12568 + 12048 * (fragments - 1);
    // Only the middle part, store1, goes out in the request; the full text is what the decoded
    // records must carry.
    snprintf(ev.server_name, sizeof ev.server_name, "Korvane:store1:host");
    return ev;
}

} // namespace

// A match needs the event's name to begin with the server part and then either end or go on with
// ':' or '_'. So store1:host matches store1 but store10 does not. A vendor prefix is not skipped
// here, and an empty server part matches nothing instead of everything.
TEST(EventServerName, TheWholeServerPartOrItFollowedByASeparator) {
    struct Case {
        const char *event, *part;
        bool match;
    } cases[] = {
        {"store1", "store1", true},      {"store1:host", "store1", true},
        {"store1_host", "store1", true}, {"store10", "store1", false},
        {"stor", "store1", false},       {"store2", "store1", false},
        {"", "store1", false},           {"Korvane:store1", "store1", false},
        {"store1", "", false},           {"sto", "sto", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pgn_event_server_matches(c.event, c.part), c.match)
            << c.event << " for " << c.part;
    // A missing name is answered as no match and must not be dereferenced.
    EXPECT_FALSE(pgn_event_server_matches(nullptr, "store1"));
}

// The fetch works out the fragment count from the host's payload length and holds each reply
// against it. A wrong total, surplus records, an empty reply or another payload type ends the
// fetch, and the request count shows that it ended at that reply. The last case proves that a
// payload split over two replies is still put together.
TEST_F(EventPeer, PayloadRepliesThatBreakTheFragmentArithmeticStopTheFetch) {
    struct Case {
        const char *what;
        uint64_t fragments; // the host's buffer
        std::vector<XdrOut> replies;
        sts_t rc;
        int requests;
    } cases[] = {
        {"a total other than the computed one", 2, {payload_reply(3, {"a"})}, STS_ERR_SOFTWARE, 1},
        {"more records than remain",
         2,
         {payload_reply(2, {"a"}), payload_reply(2, {"b", "c"})},
         STS_ERR_SOFTWARE,
         2},
        // Once a reply without records asked for the same fragment again and again.
        {"a reply without records",
         2,
         {payload_reply(2, {"a"}), payload_reply(2, {})},
         STS_ERR_SOFTWARE,
         2},
        {"an event deleted meanwhile",
         1,
         {XdrOut().i32(NO_EVENTS).i32(1).i32(1).str("").u64(1).u32(0)},
         STS_ERR_NO_EVENTS,
         1},
        {"another payload type",
         1,
         {XdrOut().i32(0).i32(2).i32(1).str("").u64(1).u32(0)},
         STS_ERR_SOFTWARE,
         1},
        {"three fragments in two replies",
         3,
         {payload_reply(3, {"a", "b"}), payload_reply(3, {"c"})},
         0,
         2},
    };
    run([&](Scripted &peer) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            stspi_event_t ev = detached(c.fragments);
            // Words of eight bytes keep the buffer aligned for the payload structure. All lengths
            // used here divide by 8, so the two extra words lie wholly behind the payload: for one
            // fragment 12568 / 8 = 1571 words are the host's, and word 1572 is the sentinel
            // checked below.
            std::vector<uint64_t> buffer(ev.payload_length / 8 + 2, 0x5A5A5A5A5A5A5A5Aull);
            auto *payload = reinterpret_cast<stspi_event_payload_t *>(buffer.data());
            size_t next = 0;
            int requests = 0;
            uint32_t first_asked[4] = {};
            sts_t rc = peer.run([&] { return pgn_get_event_payload(peer.sh, payload, &ev); },
                                [&](uint32_t id, XdrIn &in) {
                                    EXPECT_EQ(id, uint32_t(OST_GET_EVENT_PAYLOAD));
                                    EXPECT_EQ(in.u64(), 5u);
                                    // Keeps the fragment number each request starts from. The
                                    // index is clamped to the last slot so that a fetch that keeps
                                    // asking cannot write past the array.
                                    first_asked[next < 4 ? next : 3] = in.u32();
                                    EXPECT_EQ(in.str(), "store1");
                                    // When the script runs out its last reply is repeated, so a
                                    // fetch that fails to stop goes on asking and is caught by the
                                    // request count.
                                    return c.replies[std::min(next++, c.replies.size() - 1)];
                                },
                                4, &requests);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(requests, c.requests);
            // Nothing past the host's buffer was touched.
            EXPECT_EQ(buffer.back(), 0x5A5A5A5A5A5A5A5Aull);
            if (c.rc == 0) {
                // Fragments are numbered from 0: the first reply brought fragments 0 and 1, so the
                // second request must start at 2.
                EXPECT_EQ(first_asked[1], 2u);
                EXPECT_EQ(payload->fragment_count, 3u);
                const char *base = reinterpret_cast<const char *>(buffer.data());
                // Records must lie back to back whichever reply brought them: a at byte 520, b at
                // 12568 and c at 24616, the last one taken from the second reply.
                for (int f = 0; f < 3; f++) {
                    const auto *r =
                        reinterpret_cast<const stspi_image_info_v10_t *>(base + 520 + f * 12048);
                    EXPECT_EQ(std::string(r->def.def.basename), std::string(1, char('a' + f)));
                    // The record on the wire says only store1; the host must see the full name
                    // from its own event.
                    EXPECT_STREQ(r->server_name, "Korvane:store1:host");
                    EXPECT_STREQ(r->def.app_name, "NetBackup");
                }
            }
        }
    });
}

// The channel's sequence number moves on to 9 for an event of this server even when its kind is
// refused, so the host does not meet the same event again. It stays 0 when the event belongs to
// another server or the reply cannot be decoded.
TEST_F(EventPeer, ServerInformationInlineAndForeignEvents) {
    // The part common to all replies: status 0 first, then two numbers of which the second, 9, is
    // the event's sequence number, then the server name. The value after the head says whether the
    // payload is inline (1) or not (0).
    auto event_head = [](XdrOut &x, const char *server) -> XdrOut & {
        return x.i32(0).u64(77).u64(9).str(server).u64(0);
    };
    struct Case {
        const char *what;
        XdrOut reply;
        sts_t rc;
        uint64_t seqno_after;
    };
    std::vector<Case> cases;
    {
        XdrOut x;
        event_head(x, "store1").i32(0).u64(12568).i32(0).i32(3);
        cases.push_back({"server information", x, STS_ERR_NOT_SUPPORTED, 9});
    }
    {
        XdrOut x;
        event_head(x, "store1").i32(1).i32(1).str("inline text").u64(0x1122334455667788ull).i32(42);
        x.str("message");
        cases.push_back({"inline type 1", x, 0, 9});
    }
    {
        XdrOut x;
        event_head(x, "store1").i32(1).i32(3).i32(1).str("t").str("m");
        cases.push_back({"inline type 3", x, STS_ERR_NOT_SUPPORTED, 9});
    }
    {
        // store10 begins with store1, so a plain prefix comparison would let this event through
        // and advance the channel.
        XdrOut x;
        event_head(x, "store10").i32(0).u64(12568).i32(1).i32(3);
        cases.push_back({"an event of store10", x, STS_ERR_SOFTWARE, 0});
    }
    {
        XdrOut x;
        event_head(x, "store1").i32(1).i32(6).i32(1);
        // An undecodable reply is as good as none.
        cases.push_back({"an inline type that does not decode", x, STS_ERR_SOCKET, 0});
    }
    run([&](Scripted &peer) {
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            pgn_event_channel_t channel{};
            channel.sh = peer.sh;
            channel.flags = 0x30;
            stspi_event_t ev{};
            int requests = 0;
            sts_t rc = peer.run([&] { return pgn_get_event(&channel, &ev); },
                                [&](uint32_t id, XdrIn &in) {
                                    EXPECT_EQ(id, uint32_t(OST_GET_EVENT));
                                    // The channel was zeroed, so the request starts from 0 and
                                    // carries the channel's flags unchanged.
                                    EXPECT_EQ(in.u64(), 0u);
                                    EXPECT_EQ(in.u32(), 0x30u);
                                    return c.reply;
                                },
                                1, &requests);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(channel.seqno, c.seqno_after);
            if (std::string(c.what) == "inline type 1") {
                EXPECT_EQ(ev.event_flags, 2u);
                EXPECT_EQ(ev.payload_length, 1u);
                EXPECT_STREQ(ev.inline_data, "inline text");
                uint32_t words[3];
                // The number and the code behind the text start at offset 256 however short the
                // text is. The 64-bit number reads as its low half, then its high half, and 42
                // follows without a gap. Copying out avoids reading the character array through
                // another type.
                std::memcpy(words, ev.inline_data + 256, sizeof words);
                EXPECT_EQ(words[0], 0x55667788u);
                EXPECT_EQ(words[1], 0x11223344u);
                EXPECT_EQ(words[2], 42u);
            }
        }
    });
}

// A wait or cancel that the appliance accepts ends the operation: the plugin frees it and gives
// one server reference back. A refused one leaves both alone, so the host may try again. The
// wait's return value and the copy's own outcome are separate: a failed copy gives rc 0 with the
// error in the result.
TEST_F(EventPeer, WaitsAndCancelsGiveTheReferenceBackOnce) {
    struct Case {
        const char *what;
        bool cancel;
        int32_t refs;
        XdrOut reply;
        sts_t rc, op_error;
        bool freed;
    } cases[] = {
        {"a copy that failed", false, 1, XdrOut().i32(0).u64(4096).i32(0x21E00011), 0,
         STS_ERR_SYSCALL, true},
        {"a copy that ended, no reference held", false, 0, XdrOut().i32(0).u64(1).i32(0),
         STS_ERR_SOFTWARE, STS_ERR_SOFTWARE, true},
        {"the appliance refuses the wait", false, 1, XdrOut().i32(0x21E00012).u64(0).i32(0),
         STS_ERR_NOT_FOUND, STS_ERR_NOT_FOUND, false},
        {"a cancel, no reference held", true, 0, XdrOut().i32(0), STS_ERR_SOFTWARE, 0, true},
        {"a refused cancel", true, 1, XdrOut().i32(0x21E00012), STS_ERR_NOT_FOUND, 0, false},
    };
    run([&](Scripted &peer) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // All cases share one server handle, so the count is set afresh for each.
            peer.sh->refcnt = c.refs;
            // Owned by the plugin once it reports the operation as ended, otherwise by this test.
            auto *op = new stspi_async_op_s{};
            op->sh = peer.sh;
            snprintf(op->op_id, sizeof op->op_id, "op-1");
            stspi_async_result_t result{};
            int requests = 0;
            sts_t rc = peer.run(
                [&] {
                    return c.cancel ? pgn_async_cancel_v11(&peer.ctx, op)
                                    : pgn_async_wait_v11(&result, &peer.ctx, op, 1);
                },
                [&](uint32_t, XdrIn &in) {
                    EXPECT_EQ(in.str(), "op-1");
                    return c.reply;
                },
                1, &requests);
            EXPECT_EQ(rc, c.rc);
            if (!c.cancel) {
                EXPECT_EQ(result.error, c.op_error);
            }
            // With one reference held the count goes from 1 to 0. With none held it must stay 0,
            // because a blind decrement would take it below zero.
            EXPECT_EQ(peer.sh->refcnt.load(), c.freed && c.refs > 0 ? c.refs - 1 : c.refs);
            // Deleting in the other cases would free the operation a second time.
            if (!c.freed)
                delete op; // still the host's
        }
    });
}
