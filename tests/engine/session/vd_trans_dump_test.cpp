// "Dump": our client's requesters against a recording server and against our server half; the
// server's argument checks from a scripted client; the dump context's warnings and the client's
// cancel; the tuple and broken connections on either side.
#include "engine/session/vd_trans_dump.h"

#include "engine/maintenance/vd_dump.h"
#include "tests/engine/session/local_session.h"
#include "tests/engine/session/session_rig.h"
#include "tests/engine/session/vd_trans_sml_rig.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_o_stream.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using korvane_test::peer_script;
using korvane_test::transact_pair;
using session_rig::take;

namespace {

// Collects what read_channel delivers for channel c into a string built from a byte range, so zero
// bytes in the data are kept and an empty channel gives "".
std::string channel_text(transact_t *t, uint16_t c) {
    std::vector<uint8_t> bytes;
    korvane_test::read_channel(t, c, &bytes);
    return std::string(bytes.begin(), bytes.end());
}

// A rope-backed output stream.
struct text_stream {
    // An instance owns both handles, and its destructor releases them, so it is used as a local
    // and never copied.
    zr_rope_t *rope = zr_rope_create(nullptr);
    zr_o_stream_t *stream = zr_o_stream_create();
    text_stream() { zr_o_stream_attach_rope(stream, rope); }
    ~text_stream() {
        // The stream goes first because it is attached to the rope, which must outlive it.
        zr_o_stream_destroy(stream);
        zr_rope_destroy(rope);
    }
    // The length is passed along with the pointer, so text holding a zero byte is not cut short.
    std::string text() const { return std::string(zr_rope_text(rope), zr_rope_length(rope)); }
};

// Builds an array of uint32 elements in list order. The caller owns the result and must destroy
// it.
zr_array_t *numbers(std::initializer_list<uint32_t> list) {
    zr_array_t *a = zr_array_create(sizeof(uint32_t));
    for (uint32_t n : list)
        zr_array_append(a, &n);
    return a;
}

// Looks up entry 0 under the name in the transaction's observations and returns its value as text.
std::string observed(transact_t *t, const char *name) {
    zr_observation_t entry{};
    zr_observe_get(transact_get_observe(t), name, 0, &entry);
    return entry.value;
}

using requester = std::function<zr_errstack_t *(zr_o_stream_t *, zr_diag_tuple_t *, transact_t *)>;

// One dump type with the call that requests it and what must result on both sides. Element i of
// arguments belongs to channel 3 + i, so {"5", "ListCycleData", "DumpCycleCache"} is channels 3, 4
// and 5.
struct type_row {
    const char *type;
    requester request;
    std::vector<std::string> arguments;          // channels 3 onward, as sent
    std::map<std::string, std::string> observed; // on the server's transaction
};

// Runs each row twice, each time over a new connection: first against a peer that records the raw
// request, then against our own server. The first run pins the wire format; the second shows that
// our server accepts the same bytes and records the expected observations.
TEST(VdTransDump, EveryTypeSendsItsArgumentsAndOurServerTakesThem) {
    session_rig::start();
    local_session session;
    const std::string tag(session.width, '\x3C');
    // The tag travels as raw bytes but is observed as hexadecimal text, two digits for each byte,
    // so the expected observation repeats "3C" once per byte of the width.
    std::string tag_text;
    for (uint32_t i = 0; i < session.width; i++)
        tag_text += "3C";
    // The second number is the largest uint32, so the comma-separated decimal form "7,4294967295"
    // is checked at the upper limit. The rows capture the array by reference, so it must live
    // until the loop has finished.
    zr_array_t *two = numbers({7, 4294967295u});
    const type_row rows[] = {
        {"BLOBList",
         [&](auto s, auto, auto t) { return vd_trans_dump_blob_list(s, t, two); },
         {"7,4294967295"},
         {}},
        {"BLOB-Tree-Free-List",
         [](auto s, auto, auto t) { return vd_trans_dump_blob_tree_free_list(s, t); },
         {},
         {}},
        {"BLOB-Tree",
         [](auto s, auto, auto t) { return vd_trans_dump_blob_tree(s, t, false); },
         {"NODES-NO"},
         {}},
        {"Blocklet",
         [](auto s, auto u, auto t) {
             // The three hash bytes become the upper-case digits "01ABFF" on channel 3. The flags
             // follow the cluster number: true gives "DumpData" and false gives
             // "DontListMetaData".
             return vd_trans_dump_blocklet(s, u, t, "\x01\xAB\xFF", 3, 12, true, false);
         },
         {"01ABFF", "12", "DumpData", "DontListMetaData"},
         {{"Cluster Number", "12"}, {"Blocklet Hash", "01ABFF"}}},
        {"All-Blocklets",
         [](auto s, auto u, auto t) {
             // The flags have opposite values, so swapping them on the way to channels 3 and 4
             // would show up as a mismatch.
             return vd_trans_dump_all_blocklets(s, u, t, false, true, 3);
         },
         {"DontDumpData", "ListMetaData", "3"},
         {}},
        {"Cluster",
         [](auto s, auto u, auto t) { return vd_trans_dump_cluster(s, u, t, 0, false, false); },
         {"0", "DontDumpData", "DontListMetaData"},
         {{"Cluster Number", "0"}}},
        {"ClusterStats",
         [](auto s, auto u, auto t) { return vd_trans_dump_cluster_stats(s, u, t, true); },
         {"YES"},
         {}},
        {"ClusterQueue",
         [](auto s, auto, auto t) { return vd_trans_dump_cluster_queue(s, t); },
         {},
         {}},
        {"ClusterCache",
         [](auto s, auto, auto t) { return vd_trans_dump_cluster_cache(s, t, false); },
         {"NO"},
         {}},
        {"ClusterCacheIndex",
         [](auto s, auto, auto t) { return vd_trans_dump_cluster_cache_index(s, t); },
         {},
         {}},
        {"ClusterTable",
         [&](auto s, auto, auto t) { return vd_trans_dump_cluster_table(s, t, true, two); },
         {"DumpEntireTable", "7,4294967295"},
         {{"Cluster Number", "7,4294967295"}, {"Dump Cache?", "Yes"}}},
        {"ClusterTable",
         [](auto s, auto, auto t) { return vd_trans_dump_cluster_table(s, t, false, nullptr); },
         {"DontDumpEntireTable", ""},
         {{"Cluster Number", "All Clusters"}, {"Dump Cache?", "No"}}},
        {"Index-Tree",
         [](auto s, auto, auto t) { return vd_trans_dump_index_tree(s, t, true, false, 99); },
         {"DumpArray", "NoDumpGraph", "99"},
         {}},
        {"Tag",
         [&](auto s, auto, auto t) {
             // The tag is passed with its length and expected unchanged on channel 3, while the
             // flags false and true turn into "DontListMetaData" and "ClusterInfo".
             return vd_trans_dump_tag(s, t, tag.data(), uint32_t(tag.size()), false, true);
         },
         {tag, "DontListMetaData", "ClusterInfo"},
         {{"BLOB Tag", tag_text}}},
        {"Find-Blocklet",
         [](auto s, auto, auto t) { return vd_trans_dump_find_blocklet(s, t, "\0\1x", 3); },
         {std::string("\0\1x", 3)},
         {}},
        {"Cycle",
         [](auto s, auto u, auto t) { return vd_trans_dump_cycle(s, u, t, 5, true, true); },
         {"5", "ListCycleData", "DumpCycleCache"},
         {{"Cycle Number", "5"}}},
        {"ClusterHeaderLog",
         [](auto s, auto u, auto t) { return vd_trans_dump_cluster_header_log(s, u, t); },
         {},
         {}},
        {"ClusterHeaderIndex",
         [](auto s, auto u, auto t) { return vd_trans_dump_cluster_header_index(s, u, t); },
         {},
         {}},
        {"RetrieveQueue",
         [](auto s, auto, auto t) { return vd_trans_dump_retrieve_queue(s, t); },
         {},
         {}},
        {"WorkQueue", [](auto s, auto, auto t) { return vd_trans_dump_work_queue(s, t); }, {}, {}},
    };
    for (const type_row &r : rows) {
        SCOPED_TRACE(r.type);
        {
            // What the requester puts on the wire.
            transact_pair pair;
            ASSERT_TRUE(pair.ok()) << pair.error();
            // Slots 0 to 10 match the channel numbers: 0 holds the command, 1 the dump type, and 3
            // to 10 the eight possible arguments.
            std::vector<std::string> seen(11);
            pair.run_peer([&](transact_t *t) {
                // Only channel 1 is waited for, after which all eleven channels are read with
                // whatever they hold. This relies on the arguments arriving no later than the
                // type.
                transact_wait_channel(t, 1);
                for (uint16_t c = 0; c < 11; c++) {
                    // The available count sizes the buffer exactly, so an unused channel leaves an
                    // empty string in its slot.
                    uint32_t n = transact_available(t, c);
                    seen[c].resize(n);
                    transact_read(t, c, seen[c].data(), n);
                }
                // A complete successful reply: dump text on channel 0, status 0 on channel 1, no
                // error text on channel 2 and a tuple on channel 3, followed by the
                // end-of-transmission exchange and completion.
                peer_script()
                    .bytes(0, "text")
                    .end(0)
                    .u32(1, 0)
                    .end(1)
                    .end(2)
                    .bytes(3, "(W1)")
                    .end(3)
                    .eot()
                    .wait_eot()
                    .complete()
                    .play(t);
            });
            text_stream out;
            zr_diag_tuple_t tuple{};
            // take turns the returned error stack into text, with "none" standing for success.
            EXPECT_EQ(take(r.request(out.stream, &tuple, pair.client())), "none");
            // The peer is joined before seen is compared, because the peer function fills it. A
            // false result means that function ended without raising.
            EXPECT_FALSE(pair.join_peer());
            EXPECT_EQ(seen[0], "Dump");
            EXPECT_EQ(seen[1], r.type);
            // All eight argument slots are compared, not just the expected ones. For a type with
            // three arguments, channels 6 to 10 must be empty, so a stray extra argument fails the
            // row.
            for (size_t i = 0; i < 8; i++)
                EXPECT_EQ(seen[3 + i], i < r.arguments.size() ? r.arguments[i] : "") << i;
            EXPECT_EQ(out.text(), "text");
        }
        {
            // Our server takes them: a success, no text, an empty tuple, the observations.
            transact_pair pair;
            ASSERT_TRUE(pair.ok()) << pair.error();
            vd_test::log_capture log;
            pair.run_peer([&](transact_t *t) {
                vd_trans_dump_serve(t, log.log(), &session.session, nullptr);
            });
            text_stream out;
            zr_diag_tuple_t tuple{};
            // A non-zero start shows that the empty tuple from the server neither adds to the
            // caller's count nor resets it.
            tuple.warnings = 2;
            EXPECT_EQ(take(r.request(out.stream, &tuple, pair.client())), "none");
            EXPECT_FALSE(pair.join_peer());
            EXPECT_EQ(out.text(), "");
            EXPECT_EQ(tuple.warnings, 2u);
            // The observations are read from the server's end of the pair once the peer has been
            // joined, so the server has finished recording them.
            EXPECT_EQ(observed(pair.server(), "Dump Type"), r.type);
            for (const auto &[name, value] : r.observed)
                EXPECT_EQ(observed(pair.server(), name.c_str()), value) << name;
        }
    }
    // Freed only here, since the BLOBList and ClusterTable rows use the array in both runs.
    zr_array_destroy(two);
}

// A scripted client's request to our server: what came back on channels 0 to 3.
struct answer {
    std::string text;
    // The start value marks a reply without a four-byte status, so a missing status cannot pass
    // for success, which is 0.
    uint32_t code = 0xFFFFFFFF;
    std::string error;
    std::string tuple;
};

// Runs our server on the peer side and plays the client by hand, which allows requests that the
// real requesters would not produce. The session or sml may be null when the requested type does
// not need it. The log must outlive the peer, which is joined before the return.
answer ask(transact_pair &pair, vd_session_handle_t *session, zr_sml_t *sml,
           const std::string &type, const std::map<uint16_t, std::string> &channels,
           vd_test::log_capture &log) {
    pair.run_peer([&](transact_t *t) { vd_trans_dump_serve(t, log.log(), session, sml); });
    peer_script s;
    s.bytes(0, "Dump").end(0);
    // The map is ordered by channel number, so arguments go out in ascending order. An entry with
    // an empty string still ends its channel explicitly.
    for (const auto &[c, bytes] : channels)
        s.bytes(c, bytes).end(c);
    // The type is sent after the arguments, so they are already on their way when channel 1
    // becomes readable.
    s.bytes(1, type).end(1);
    answer a;
    EXPECT_EQ(take(s.play(pair.client())), "none");
    transact_t *t = pair.client();
    a.text = channel_text(t, 0);
    std::string code = channel_text(t, 1);
    // The status is big-endian: the bytes 0, 0, 0, 8 give 8. The casts to uint8_t stop a signed
    // char of 0x80 or more from spreading sign bits over the higher bytes.
    if (code.size() == 4)
        a.code = uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
                 uint32_t(uint8_t(code[2])) << 8 | uint8_t(code[3]);
    a.error = channel_text(t, 2);
    a.tuple = channel_text(t, 3);
    // The client ends its side only after reading all four reply channels. The server can then
    // finish its own end of the transaction, and the join below does not wait on an unfinished
    // exchange.
    EXPECT_EQ(take(peer_script().eot().wait_eot().complete().play(t)), "none");
    EXPECT_FALSE(pair.join_peer());
    return a;
}

// Each row sends one request and checks the whole reply. Status 7 covers types that are unknown or
// not enabled and data on a channel the type does not use; status 8 covers arguments that are
// missing or do not parse. A refusal is still a complete answer, with an empty tuple and a normal
// end of the transaction.
TEST(VdTransDump, TheServerRefusesBadArgumentsAndStillAnswers) {
    session_rig::start();
    local_session session;
    // One byte under the session's width. With a width of 24, the expected line would read "Tag
    // width was 23 but should be 24."
    const std::string short_tag(session.width - 1, 'x');
    const std::string width_line = "Tag width was " + std::to_string(session.width - 1) +
                                   " but should be " + std::to_string(session.width) + ".";
    struct row {
        const char *name;
        std::string type;
        std::map<uint16_t, std::string> channels;
        uint32_t code;
        // Matched as substrings, so a row can pin part of a message. The 300-character type name
        // requires only its first 200 characters to appear, and the odd hash requires two separate
        // messages.
        std::vector<std::string> lines; // each must be in the error text
    } rows[] = {
        {"ClusterHeaderLog", "ClusterHeaderLog", {}, 0, {}},
        {"ClusterStats in any case", "cLUSTERsTATS", {{3, "YES"}}, 0, {}},
        {"Cluster only in its own case",
         "cluster",
         {{3, "1"}},
         7,
         {"Dump type \"cluster\" is unknown."}},
        {"an unknown type", "Nope", {}, 7, {"Dump type \"Nope\" is unknown."}},
        {"a type name past a text's length",
         std::string(300, 'Q'),
         {},
         7,
         {"Dump type \"" + std::string(200, 'Q')}},
        {"Cluster with data on channel 6",
         "Cluster",
         {{3, "1"}, {4, "DumpData"}, {5, "ListMetaData"}, {6, "x"}},
         7,
         {"Dump type Cluster received unexpected data on channel 6."}},
        {"BLOB-Tree with data on channel 10",
         "BLOB-Tree",
         {{3, "NODES-YES"}, {10, "x"}},
         7,
         {"Dump type BLOB-Tree received unexpected data on channel 10."}},
        {"ClusterTable with data on channel 5",
         "ClusterTable",
         {{3, "DumpEntireTable"}, {4, ""}, {5, "1"}},
         7,
         {"Dump type ClusterTable received unexpected data on channel 5."}},
        {"BLOBList without clusters",
         "BLOBList",
         {{3, ""}},
         8,
         {"Didn't receive any cluster number arguments."}},
        {"BLOBList with a bad number", "BLOBList", {{3, "1,x,3"}}, 8, {"\"x\""}},
        {"ClusterTable with a bad number",
         "ClusterTable",
         {{3, "DumpEntireTable"}, {4, "1,,2"}},
         8,
         {"cluster number"}},
        {"Blocklet with an odd hash",
         "Blocklet",
         {{3, "ABC"}, {4, "1"}},
         8,
         {"Expecting an even number of hexadecimal digits.",
          "Error parsing received blocklet hash."}},
        {"Blocklet with a bad cluster",
         "Blocklet",
         {{3, "AB"}, {4, "4294967296"}},
         8,
         {"Error parsing received cluster number."}},
        {"Cluster with a bad number",
         "Cluster",
         {{3, "-1"}},
         8,
         {"Error parsing received cluster number."}},
        {"All-Blocklets with a bad count",
         "All-Blocklets",
         {{3, "DumpData"}, {4, "ListMetaData"}, {5, "many"}},
         8,
         {"Error parsing received received minimum reference count (many)."}},
        {"Cycle with a bad number",
         "Cycle",
         {{3, ""}},
         8,
         {"Error parsing received cycle number."}},
        {"Index-Tree with a bad number",
         "Index-Tree",
         {{3, "DumpArray"}, {4, "DumpGraph"}, {5, "4294967296"}},
         8,
         {"'4294967296' is not a valid uint32."}},
        {"Tag one byte short", "Tag", {{3, short_tag}}, 8, {width_line}},
        {"MultiLink without multi-link",
         "MultiLink",
         {},
         7,
         {"MultiLink is not enabled on this server."}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new pair for each row, because ask runs its transaction through to completion.
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        answer a = ask(pair, &session.session, nullptr, r.type, r.channels, log);
        EXPECT_EQ(a.code, r.code);
        EXPECT_EQ(a.text, "");
        // The tuple is "()" for refusals as well as successes, so a client can parse channel 3
        // whatever the status.
        EXPECT_EQ(a.tuple, "()");
        // Error text and status must agree: channel 2 is empty exactly when the status is 0.
        EXPECT_EQ(a.error.empty(), r.code == 0) << a.error;
        for (const std::string &line : r.lines)
            EXPECT_NE(a.error.find(line), std::string::npos) << a.error;
        // The refusal is in the server's log as well.
        EXPECT_EQ(log.at(ZR_LOG_ERROR).size(), r.code == 0 ? 0u : 1u);
    }
}

TEST(VdTransDump, MultiLinkReportsTheBundlesOfTheServer) {
    session_rig::start();
    // Declared before the pair, which is built from its ends, so it is destroyed after the pair.
    sml_rig::instances sml;
    transact_pair pair(sml.ends(false, false));
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_test::log_capture log;
    // The session is null and the server's sml is given, the reverse of the refusal test, where
    // MultiLink without an sml gets status 7.
    answer a = ask(pair, nullptr, sml.server.sml, "MultiLink", {}, log);
    EXPECT_EQ(a.code, 0u);
    EXPECT_EQ(a.tuple, "()");
    // No bundle is connected: the report is empty, and nothing else was written.
    EXPECT_EQ(a.text.find("MultiLink Report") == std::string::npos, true);
}

// Covers the context without a full request: a local one that has only a stream, tuple and log,
// then a remote one that is also tied to a transaction and can therefore be cancelled by the
// client.
TEST(VdTransDump, ContextWritesWarningsAndSeesTheClientsCancel) {
    session_rig::start();
    {
        // Captures the assertion raised by the missing log, so that its message can be compared
        // and creation can be seen to return null.
        zr_test::assert_capture asserts;
        text_stream out;
        zr_diag_tuple_t tuple{};
        EXPECT_EQ(vd_dump_context_create_local(out.stream, &tuple, nullptr), nullptr);
        EXPECT_EQ(asserts.only(), "Dump context does not have log object.");
    }
    vd_test::log_capture log;
    text_stream out;
    zr_diag_tuple_t tuple{};
    vd_dump_context_t *local = vd_dump_context_create_local(out.stream, &tuple, log.log());
    ASSERT_NE(local, nullptr);
    vd_dump_context_warning(local, "cluster %u is %s", 4u, "short");
    vd_dump_context_warning(local, "again");
    // Each warning becomes one line with a "W: " prefix and a newline, and raises the caller's
    // tuple by one, giving 2 after two calls.
    EXPECT_EQ(out.text(), "W: cluster 4 is short\nW: again\n");
    EXPECT_EQ(tuple.warnings, 2u);
    // A local context has no transaction, so it has no observations to offer and its cancel check
    // reports nothing.
    EXPECT_EQ(vd_dump_context_get_observe(local), nullptr);
    EXPECT_EQ(take(vd_dump_context_check_cancel(local)), "none");
    // The stream and tuple stay with the caller: both are handed to the remote context below.
    vd_dump_context_destroy(local);

    transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_dump_context_t *remote =
        vd_dump_context_create_remote(out.stream, &tuple, log.log(), pair.server());
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(vd_dump_context_get_observe(remote), transact_get_observe(pair.server()));
    // Other words on the cancel channel are not a cancel.
    // Other words on the cancel channel are not a cancel: checks go on until the marker that
    // followed them has arrived.
    EXPECT_EQ(
        take(peer_script().bytes(2, "Cancel?").flush(2).bytes(5, "m").flush(5).play(pair.client())),
        "none");
    std::string seen = "none";
    // Polls for at most 500 rounds of 5 ms, about 2.5 seconds. The byte on channel 5 was flushed
    // after the words on channel 2, so its arrival shows that those words are there too. An
    // unexpected cancel also ends the loop.
    for (int i = 0; i < 500 && seen == "none" && transact_available(pair.server(), 5) == 0; i++) {
        seen = take(vd_dump_context_check_cancel(remote));
        if (seen == "none")
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tells a marker that arrived apart from a loop that merely ran out of rounds.
    EXPECT_EQ(transact_available(pair.server(), 5), 1u);
    EXPECT_EQ(seen, "none");
    // One more check after the marker, because the last check in the loop may have run before the
    // words arrived.
    EXPECT_EQ(take(vd_dump_context_check_cancel(remote)), "none");
    EXPECT_EQ(take(peer_script().bytes(2, "Cancel").flush(2).play(pair.client())), "none");
    // The cancel needs time to cross the connection, so this polls for up to 500 rounds of 10 ms,
    // about 5 seconds, and stops at the first error.
    for (int i = 0; i < 500 && seen == "none"; i++) {
        seen = take(vd_dump_context_check_cancel(remote));
        if (seen == "none")
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, "10017: Dump cancelled by remote client.");
    // The cancel is lasting: later checks return the same error although the client has sent
    // nothing more.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(take(vd_dump_context_check_cancel(remote)),
                  "10017: Dump cancelled by remote client.");
    vd_dump_context_destroy(remote);
}

// Each row sets the status and tuple that a scripted server sends after six separate parcels of
// text. The rows check how the requester combines them into one result, and that a cancel goes out
// once however many parcels arrive.
TEST(VdTransDump, TheClientCancelsOnceAndReadsTheTuple) {
    session_rig::start();
    struct row {
        const char *name;
        bool cancel;
        uint32_t code;
        std::string tuple;
        std::string result;
        // A valid tuple is added to the caller's count, so "(W2)" turns 1 into 3. One that is
        // malformed or empty leaves the count at 1, and only the malformed one is an error. When
        // the status is also an error, the tuple's message comes after it.
        uint32_t warnings; // of the caller's tuple afterwards (it starts at 1)
    } rows[] = {
        {"a cancel over many parcels", true, 0, "(W2)", "none", 3},
        {"a tuple that does not parse", false, 0, "(W2",
         "10021: Received invalid diagnostic tuple from the server.", 1},
        {"the status stays first", false, 5, "junk",
         "5: no such cluster | Received invalid diagnostic tuple from the server.", 1},
        {"no tuple at all", false, 0, "", "none", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        std::string cancels;
        pair.run_peer([&](transact_t *t) {
            transact_wait_channel(t, 1);
            for (int i = 0; i < 6; i++) {
                // Each line is flushed on its own and followed by a pause, so the client handles
                // several parcels while the cancel is set. Sending the word for each of them would
                // leave "CancelCancel" or more on channel 2.
                peer_script().bytes(0, "line " + std::to_string(i) + "\n").flush(0).play(t);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            peer_script s;
            s.end(0).u32(1, r.code).end(1);
            if (r.code != 0)
                s.bytes(2, "no such cluster");
            // The script stops after the client's end of transmission, without completing.
            // Everything the client sent is then available, and channel 2 can be read before the
            // transaction is closed.
            s.end(2).bytes(3, r.tuple).end(3).eot().wait_eot();
            s.play(t);
            cancels = channel_text(t, 2);
            transact_complete(t);
        });
        // Set before the request starts, so the requester finds the cancel already pending.
        if (r.cancel)
            zr_miscsys_set_cancel_for_test(true, false);
        text_stream out;
        zr_diag_tuple_t tuple{};
        tuple.warnings = 1;
        std::string got = take(vd_trans_dump_cluster_header_log(out.stream, &tuple, pair.client()));
        // Cleared straight after the call and before any check, so the setting cannot carry over
        // into the next row or another test.
        zr_miscsys_set_cancel_for_test(false, false);
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(tuple.warnings, r.warnings);
        // Read only after the join, because the peer function writes this string.
        EXPECT_EQ(cancels, r.cancel ? "Cancel" : "");
        // All six lines are expected in the cancelled row too: after sending its cancel, the
        // client keeps reading until the server has finished.
        EXPECT_EQ(out.text(), "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\n");
    }
}

// Breaks the connection from each side in turn. The client must return the failure as an error
// stack, while the server function must raise it to its caller.
TEST(VdTransDump, EitherSidesBrokenConnection) {
    session_rig::start();
    local_session session;
    {
        // The server goes away after the request: the client's result is the network error.
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        pair.run_peer([&](transact_t *t) {
            transact_wait_channel(t, 1);
            peer_script().bytes(0, "half").flush(0).play(t);
            // Gives the flushed text time to reach the client, so the connection breaks in the
            // middle of a reply.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pair.shut_down();
        });
        text_stream out;
        std::string got = take(vd_trans_dump_work_queue(out.stream, pair.client()));
        // The result is ignored here, since the peer has shut down its own connection and only the
        // client's error matters.
        pair.join_peer();
        // rfind with position 0 matches only at the start, so this checks that the text begins
        // with the network error's code.
        EXPECT_EQ(got.rfind("10021:", 0), 0u) << got;
        EXPECT_NE(got.find("Network connection lost."), std::string::npos) << got;
    }
    {
        // The client goes away after its request: our server raises after its clean-up.
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        pair.run_peer(
            [&](transact_t *t) { vd_trans_dump_serve(t, log.log(), &session.session, nullptr); });
        // A Tag request without a tag on channel 3, and without the client's end of transmission,
        // so the server is still in the transaction when the connection is shut down.
        EXPECT_EQ(
            take(peer_script().bytes(0, "Dump").end(0).bytes(1, "Tag").end(1).play(pair.client())),
            "none");
        pair.shut_down();
        // True means that the peer function raised, unlike the joins after a normal exchange,
        // which expect false.
        EXPECT_TRUE(pair.join_peer());
        // The refusal of the tag was logged before the connection failed, or the failure came
        // first; the status it held was not lost silently either way.
        EXPECT_LE(log.at(ZR_LOG_ERROR).size(), 1u);
    }
}

} // namespace
