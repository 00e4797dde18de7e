// QueryBLOB, QueryBLOBLength and StoreParsedTag: our client halves against a server scripted
// from the channel tables, and our server halves against a scripted client over an in-memory
// stand-in of the pool's answers (BLOBs by tag).
#include "engine/session/vd_trans_data.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_handle_query.h"
#include "tests/engine/session/local_session.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/testsupport.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using korvane_test::peer_script;
using korvane_test::transact_pair;
using session_rig::text_of;

namespace {

// The text is taken before the stack is destroyed, since it is read from the stack. A null stack
// means success and gives "none", which the tables use as the expected result.
std::string take(zr_errstack_t *e) {
    std::string s = text_of(e);
    if (e != nullptr)
        zr_errstack_destroy(e);
    return s;
}

// Writes v with its highest byte first, filling from the last byte backwards. The width n is free
// so that rows can send values of the wrong size: be(5, 7) is six zero bytes and a 5, and be(1, 9)
// has eight zeros in front.
std::string be(uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        s[size_t(i)] = char(v & 0xFF);
    return s;
}

// The scripted server's view of one request: the channels 0 to 3 the client sent.
struct seen_request {
    // Four empty channels from the start, so text(0) to text(3) can be asked for even if the
    // server gave up early.
    std::vector<std::vector<uint8_t>> channels = std::vector<std::vector<uint8_t>>(4);
    std::string text(int c) const { return std::string(channels[c].begin(), channels[c].end()); }
};

// A server that takes the whole request and answers with the status and the given channels.
void scripted_server(transact_pair &pair, seen_request *seen, uint32_t code,
                     const std::string &text, const std::map<uint16_t, std::string> &values) {
    // The lambda copies the code, text and values, as it may run after this function has returned.
    // seen is copied as a pointer, so the caller must keep it alive and read it only after
    // join_peer.
    pair.run_peer([=](transact_t *t) {
        // Waits for the client's end of turn before reading, so the four channels are complete and
        // the answer does not cross the request.
        if (zr_errstack_t *e = peer_script().wait_eot().play(t)) {
            zr_errstack_destroy(e);
            return;
        }
        for (uint16_t c = 0; c < 4; c++)
            korvane_test::read_channel(t, c, &seen->channels[c]);
        peer_script s;
        s.u32(0, code).end(0);
        if (!text.empty())
            s.bytes(1, text);
        // Channel 1 is ended even when no text was sent, so the client is not left waiting for a
        // message that will not come.
        s.end(1);
        // A channel missing from the map is not sent, which is how the rows stage a server that
        // leaves a value out.
        for (const auto &[channel, bytes] : values)
            s.bytes(channel, bytes);
        s.eot().complete();
        if (zr_errstack_t *e = s.play(t))
            zr_errstack_destroy(e);
    });
}

const std::string tag20(20, '\x5A');

// The rows settle how strict the client is: "Yes" must match in its case and the length must have
// 8 bytes, while "No" needs no length at all. The first length, 0x123456789A, does not fit 32
// bits, so a client that dropped the upper half would be caught.
TEST(VdTransData, QueryBlobLengthClientAgainstAScriptedServer) {
    session_rig::start();
    struct row {
        const char *name;
        uint32_t code;
        std::map<uint16_t, std::string> values;
        std::string result;
        uint32_t exists;
        uint64_t length;
    } rows[] = {
        {"present", 0, {{2, "Yes"}, {3, be(0x123456789AULL, 8)}}, "none", 1, 0x123456789AULL},
        {"absent, no length", 0, {{2, "No"}}, "none", 0, 0},
        {"absent with a length of 0", 0, {{2, "No"}, {3, be(0, 8)}}, "none", 0, 0},
        {"\"yes\" in lower case",
         0,
         {{2, "yes"}, {3, be(5, 8)}},
         "10021: Error retrieving BLOB length.",
         0,
         0},
        {"a length of 7 bytes",
         0,
         {{2, "Yes"}, {3, be(5, 7)}},
         "10021: Error retrieving BLOB length.",
         0,
         0},
        {"the server's error",
         5,
         {{2, "Yes"}, {3, be(5, 8)}},
         "5: BLOB 5A is not in the vollerand.",
         0,
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        seen_request seen;
        scripted_server(pair, &seen, r.code, r.code != 0 ? "BLOB 5A is not in the vollerand." : "",
                        r.values);
        // Both results start at 9, so the expected zeros in the failing rows show that the client
        // clears them and does not merely leave them alone. This holds for the server's error too,
        // although a valid "Yes" and length came with it.
        uint32_t exists = 9;
        uint64_t length = 9;
        EXPECT_EQ(
            take(vd_trans_query_blob_length(pair.client(), tag20.data(), 20, &exists, &length)),
            r.result);
        // Joining comes before the checks on seen, which the peer thread fills.
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(exists, r.exists);
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(seen.text(0), "QueryBLOBLength");
        EXPECT_EQ(seen.text(1), tag20);
        EXPECT_EQ(transact_get_number(pair.client()), 2u) << "the connection goes on";
    }
}

TEST(VdTransData, QueryBlobClientAgainstAScriptedServer) {
    session_rig::start();
    // The complete answer by channel: 2 is the reference count, 3 the length in 8 bytes, 4 the
    // flag word and 5 to 7 the three statistics, 4 bytes each.
    const std::map<uint16_t, std::string> all = {{2, be(3, 4)},    {3, be(1 << 20, 8)},
                                                 {4, be(0x11, 4)}, {5, be(7, 4)},
                                                 {6, be(8, 4)},    {7, be(9, 4)}};
    // Channels 2 and 3 are required, and a wrong size there is an error with all results 0.
    // Channels 4 to 7 are optional: a missing one or one of the wrong size leaves its value 0 and
    // the query still succeeds.
    struct row {
        const char *name;
        std::map<uint16_t, std::string> values;
        std::string result;
        vd_blob_query_t want;
    } rows[] = {
        {"every value", all, "none", {3, 1 << 20, 0x11, {7, 8, 9}}},
        {"an older server without channels 4 to 7",
         {{2, be(3, 4)}, {3, be(1 << 20, 8)}},
         "none",
         {3, 1 << 20, 0, {0, 0, 0}}},
        {"a reference count in 3 bytes",
         {{2, be(3, 3)}, {3, be(1, 8)}},
         "10021: Error retrieving BLOB reference count.",
         {}},
        {"a length in 9 bytes",
         {{2, be(3, 4)}, {3, be(1, 9)}},
         "10021: Error retrieving BLOB length.",
         {}},
        {"a flag word in 5 bytes stays 0",
         {{2, be(1, 4)}, {3, be(2, 8)}, {4, be(1, 5)}, {5, be(4, 4)}},
         "none",
         {1, 2, 0, {4, 0, 0}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        seen_request seen;
        scripted_server(pair, &seen, 0, "", r.values);
        vd_blob_query_t q;
        // Filled with ones so that a field the client forgets to set shows up as a huge number and
        // cannot pass for the expected 0.
        std::memset(&q, 0xFF, sizeof q);
        EXPECT_EQ(take(vd_trans_query_blob(pair.client(), tag20.data(), 20, &q)), r.result);
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(q.references, r.want.references);
        EXPECT_EQ(q.length, r.want.length);
        EXPECT_EQ(q.flags, r.want.flags);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(q.statistics[i], r.want.statistics[i]);
        EXPECT_EQ(seen.text(0), "QueryBLOB");
        EXPECT_EQ(transact_get_number(pair.client()), 2u);
    }
}

TEST(VdTransData, StoreParsedTagClientAgainstAScriptedServer) {
    session_rig::start();
    // Three 8-byte numbers, 24 bytes in all, in the order input, unique before, unique after. The
    // second row cuts them to 16 bytes, which costs the statistics but not the operation.
    const std::string stats = be(1000, 8) + be(600, 8) + be(300, 8);
    struct row {
        const char *name;
        bool counted; // the server offers its operation statistics
        uint32_t code;
        std::string channel2;
        bool accept;
        std::string result;
        bool valid;
    } rows[] = {
        {"statistics", true, 0, stats, true, "none", true},
        {"statistics of 16 bytes", true, 0, stats.substr(0, 16), false, "none", false},
        {"a server without them", false, 0, stats, false, "none", false},
        {"a refusal", true, 6, stats, false, "6: BLOB or blocklet data is missing or corrupt.",
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        // The client is put together by hand: it borrows the pair's transaction and is marked
        // connected, so no real connection or login is needed.
        vd_client_t *client = vd_client_create();
        client->transaction = pair.client();
        client->connected = 1;
        // The client goes by the features the server announced. With another feature in place of
        // the statistics it must ignore channel 2, even though the scripted server sends 24 good
        // bytes there.
        std::string features =
            r.counted ? vd_server_features_name(VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS)
                      : vd_server_features_name(VD_SERVER_FEATURES_SML);
        ASSERT_ZR_OK(vd_server_features_create(nullptr, 0, features.c_str(), &client->features));
        seen_request seen;
        scripted_server(pair, &seen, r.code,
                        r.code != 0 ? "BLOB or blocklet data is missing or corrupt." : "",
                        {{2, r.channel2}});
        // Left uninitialised on purpose of the check below: valid must be written in each row,
        // also after a refusal, or its value would be chance.
        vd_operation_statistics_t s;
        EXPECT_EQ(
            take(vd_trans_store_parsed_tag(client, tag20.data(), 20, 0x01020304, r.accept, &s)),
            r.result);
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(s.valid != 0, r.valid);
        // The numbers count for something only when valid is set, so the other rows do not look at
        // them.
        if (r.valid) {
            EXPECT_EQ(s.input_bytes, 1000u);
            EXPECT_EQ(s.unique_bytes_before, 600u);
            EXPECT_EQ(s.unique_bytes_after, 300u);
        }
        EXPECT_EQ(seen.text(0), "StoreParsedTag");
        EXPECT_EQ(seen.text(1), tag20);
        // Four different bytes, so a count sent in the wrong byte order would be noticed.
        EXPECT_EQ(seen.text(2), be(0x01020304, 4));
        EXPECT_EQ(seen.text(3), r.accept ? "Yes" : "No");
        EXPECT_EQ(transact_get_number(pair.client()), 2u) << "also after a refusal";
        // The transaction belongs to the pair. It is taken out of the client before the destroy,
        // so that the client does not end or free what the pair still owns.
        client->transaction = nullptr;
        client->connected = 0;
        vd_client_destroy(client);
    }
}

// The pool's answers in memory: BLOBs by tag with their references, length and a corrupt mark.
struct memory_pool : local_session {
    struct blob {
        uint32_t references;
        uint64_t length;
        bool corrupt;
    };
    // Static because the query functions are plain function pointers and receive no memory_pool
    // object. The contents therefore outlive a test, and the constructor sets them afresh.
    static std::map<std::string, blob> blobs;
    // The last flags that increment received, kept so a test can see what the server half passed
    // on.
    static bool last_log_each, last_defer;
    static zr_errstack_t *query_blob(vd_session_handle_t *, zr_log_t *, const void *tag, uint32_t n,
                                     uint32_t *exists, uint64_t *length) {
        // The tag may contain zeros, so the key is built from pointer and length. A missing BLOB
        // is no error here: exists and length become 0 and the call succeeds.
        auto it = blobs.find(std::string(static_cast<const char *>(tag), n));
        *exists = it != blobs.end() ? 1 : 0;
        *length = it != blobs.end() ? it->second.length : 0;
        return nullptr;
    }
    static zr_errstack_t *query_full(vd_session_handle_t *, zr_log_t *, const void *tag, uint32_t n,
                                     vd_blob_query_t *q) {
        auto it = blobs.find(std::string(static_cast<const char *>(tag), n));
        // A missing BLOB leaves q untouched. The server's answer for it is still expected to be
        // zeros, so q has to be cleared before this is called.
        if (it != blobs.end())
            *q = {it->second.references, it->second.length, 0x40, {1, 2, 3}};
        return nullptr;
    }
    // Refuses before it changes anything: a missing BLOB gives 5, and a corrupt one gives 6 unless
    // the caller accepts it. References and statistics are touched only once both checks have
    // passed.
    static zr_errstack_t *increment(vd_session_handle_t *, zr_log_t *, const void *tag, uint32_t n,
                                    uint32_t count, bool accept_corrupt, bool log_each, bool defer,
                                    vd_operation_statistics_t *s) {
        last_log_each = log_each;
        last_defer = defer;
        auto it = blobs.find(std::string(static_cast<const char *>(tag), n));
        if (it == blobs.end())
            return zr_errstack_create(5, "BLOB is not in the vollerand.");
        if (it->second.corrupt && !accept_corrupt)
            return zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        it->second.references += count;
        // The count is widened before the multiplication, so the product is formed in 64 bits.
        // Three references to the 4096-byte BLOB report 12288 input bytes.
        vd_operation_statistics_set(s, uint64_t(count) * it->second.length, 0, 0);
        return nullptr;
    }
    // The table is registered by address, so it lives in the object and must stay until the
    // destructor has put the earlier table back.
    const vd_handle_local_queries_t table{query_blob, query_full, increment};
    const vd_handle_local_queries_t *before;

    memory_pool() {
        // One good BLOB under a tag of "A"s and one corrupt BLOB under "C"s, both tags as wide as
        // the session's pool demands.
        blobs = {{std::string(width, 'A'), {2, 4096, false}},
                 {std::string(width, 'C'), {1, 100, true}}};
        // The earlier table is kept and restored in the destructor, so one test's pool does not
        // answer for the next.
        before = vd_handle_set_local_queries(&table);
    }
    ~memory_pool() { vd_handle_set_local_queries(before); }
};
std::map<std::string, memory_pool::blob> memory_pool::blobs;
bool memory_pool::last_log_each, memory_pool::last_defer;

// What our server half answered to a scripted request: status and channels 2 to 7.
struct answer {
    // This value stands until a status of exactly 4 bytes arrives, so it tells "no status sent"
    // from a status of 0.
    uint32_t code = 0xFFFFFFFF;
    std::string text;
    std::vector<std::string> channels = std::vector<std::string>(8);
};

// Plays one whole request from the calling thread. The server half must already be running through
// run_peer, because the call waits for its end of turn.
answer ask(transact_pair &pair, const std::string &name,
           const std::map<uint16_t, std::string> &request) {
    answer a;
    peer_script s;
    s.bytes(0, name).end(0);
    for (const auto &[channel, bytes] : request)
        s.bytes(channel, bytes);
    // The request is ended before the wait, and the answer is complete before the channels are
    // read, so neither side waits for the other.
    EXPECT_ZR_OK(s.eot().wait_eot().play(pair.client()));
    for (uint16_t c = 0; c < 8; c++) {
        std::vector<uint8_t> got;
        korvane_test::read_channel(pair.client(), c, &got);
        a.channels[c] = std::string(got.begin(), got.end());
    }
    if (a.channels[0].size() == 4)
        a.code = vd_get_be32(reinterpret_cast<const uint8_t *>(a.channels[0].data()));
    a.text = a.channels[1];
    // The transaction is completed only after the eight channels have been read out.
    EXPECT_ZR_OK(peer_script().complete().play(pair.client()));
    return a;
}

TEST(VdTransData, QueryServerHalvesAgainstAScriptedClient) {
    session_rig::start();
    memory_pool p;
    const std::string present(p.width, 'A'), absent(p.width, 'B');
    // The table fixes that a tag must have exactly the pool's width: one byte less or one more is
    // refused with 10021. A missing BLOB, by contrast, is an ordinary answer with status 0.
    struct row {
        const char *name;
        bool full;
        std::string tag;
        uint32_t code;
        std::string text;
        std::map<int, std::string> channels;
    } rows[] = {
        {"length of a stored BLOB", false, present, 0, "", {{2, "Yes"}, {3, be(4096, 8)}}},
        {"length of a missing BLOB", false, absent, 0, "", {{2, "No"}, {3, be(0, 8)}}},
        {"a tag one byte short",
         false,
         present.substr(1),
         10021,
         "Internal reference #AE3C3442.",
         {{2, ""}}},
        {"full query",
         true,
         present,
         0,
         "",
         {{2, be(2, 4)},
          {3, be(4096, 8)},
          {4, be(0x40, 4)},
          {5, be(1, 4)},
          {6, be(2, 4)},
          {7, be(3, 4)}}},
        {"full query of a missing BLOB", true, absent, 0, "", {{2, be(0, 4)}, {3, be(0, 8)}}},
        {"full query with a tag one byte long",
         true,
         present + "x",
         10021,
         "Internal reference #CDD74710.",
         {{2, ""}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        pair.run_peer([&](transact_t *t) {
            std::vector<uint8_t> name;
            // The request's name is read off channel 0 first, because the serving halves are
            // called once the name is known and take over from channel 1.
            korvane_test::read_channel(t, 0, &name);
            if (r.full)
                vd_trans_query_blob_serve(t, log.log(), &p.session);
            else
                vd_trans_query_blob_length_serve(t, log.log(), &p.session);
        });
        answer a = ask(pair, r.full ? "QueryBLOB" : "QueryBLOBLength", {{1, r.tag}});
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(a.code, r.code);
        // An empty expected text is found in whatever came back, so this check bites in the
        // refusal rows alone.
        EXPECT_NE(a.text.find(r.text), std::string::npos) << a.text;
        // Compares just the channels a row lists; the full query of a missing BLOB is thus checked
        // for count and length and not for channels 4 to 7.
        for (const auto &[c, bytes] : r.channels)
            EXPECT_EQ(a.channels[size_t(c)], bytes) << "channel " << c;
        if (r.code != 0) {
            EXPECT_NE(a.text.find("Error retrieving BLOB tag."), std::string::npos) << a.text;
            EXPECT_EQ(log.at(ZR_LOG_SEVERE).size(), 1u) << "the refusal is logged";
        }
    }
}

TEST(VdTransData, StoreParsedTagServerHalfAgainstAScriptedClient) {
    session_rig::start();
    memory_pool p;
    const std::string good(p.width, 'A'), corrupt(p.width, 'C');
    // The rows separate two kinds of failure. A malformed request returns 2 and sends no status at
    // all, while a refusal by the pool returns 0 and reaches the client as status 6.
    struct row {
        const char *name;
        std::map<uint16_t, std::string> request;
        int result;
        uint32_t code; // 0xFFFFFFFF: no status
        std::string statistics;
        std::string severe;
        uint32_t references; // of the good BLOB afterwards
    } rows[] = {
        {"an increment",
         {{1, good}, {2, be(3, 4)}, {3, "No"}},
         0,
         0,
         be(3 * 4096, 8) + be(0, 8) + be(0, 8),
         "",
         5},
        {"a count in 3 bytes",
         {{1, good}, {2, be(3, 3)}, {3, "No"}},
         2,
         0xFFFFFFFF,
         "",
         "Error retrieving increment count.",
         2},
        {"a count in 5 bytes",
         {{1, good}, {2, be(3, 5)}, {3, "No"}},
         2,
         0xFFFFFFFF,
         "",
         "Error retrieving increment count.",
         2},
        {"a tag one byte short",
         {{1, good.substr(1)}, {2, be(3, 4)}, {3, "No"}},
         2,
         0xFFFFFFFF,
         "",
         "The server received a malformed tag.",
         2},
        {"a corrupt BLOB with \"yes\"", {{1, corrupt}, {2, be(1, 4)}, {3, "yes"}}, 0, 6, "", "", 2},
        {"a corrupt BLOB with \"Yes\"",
         {{1, corrupt}, {2, be(1, 4)}, {3, "Yes"}},
         0,
         0,
         be(100, 8) + be(0, 8) + be(0, 8),
         "",
         2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The map is static and the increments stick, so the count goes back to 2 before each row.
        // Then 2 + 3 = 5 after the good increment, and 2 in the rows that fail or touch the
        // corrupt BLOB.
        memory_pool::blobs[good].references = 2;
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        int result = -1;
        pair.run_peer([&](transact_t *t) {
            std::vector<uint8_t> name;
            korvane_test::read_channel(t, 0, &name);
            // Runs after the name was read off channel 0, as a dispatcher would do it. The result
            // is written in the peer thread and so compared after join_peer.
            result = vd_trans_store_parsed_tag_server(t, log.log(), &p.session);
        });
        answer a = ask(pair, "StoreParsedTag", r.request);
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(a.code, r.code);
        // Empty for the failing rows, which shows that no statistics go out beside a refusal. For
        // the corrupt BLOB taken with "Yes" they are 1 times 100 bytes.
        EXPECT_EQ(a.channels[2], r.statistics);
        EXPECT_EQ(memory_pool::blobs[good].references, r.references);
        if (!r.severe.empty()) {
            // Compares the whole list, so the refusal must be logged exactly once and with nothing
            // else at Severe.
            EXPECT_EQ(log.at(ZR_LOG_SEVERE), std::vector<std::string>{r.severe});
        }
        // For a successful increment the server half is expected to ask for both logging and
        // deferral.
        if (r.result == 0 && r.code == 0) {
            EXPECT_TRUE(memory_pool::last_log_each && memory_pool::last_defer);
        }
    }
}

TEST(VdTransData, ALocalSessionWithoutThePoolsAnswersAsksItsBlobTree) {
    session_rig::start();
    memory_pool p;
    // Takes the in-memory answers away again, so the session has to turn to its own pool. The
    // destructor of p restores the earlier table all the same.
    vd_handle_set_local_queries(nullptr);
    // The statistics an open pool keeps.
    vd_statistics_t *stats = nullptr;
    ASSERT_ZR_OK(vd_statistics_create(&stats));
    // The pool merely borrows the statistics for this test. They are detached again at the end,
    // before they are destroyed, so the pool is not left with a dangling pointer.
    p.pool->statistics = stats;
    // Both start at 1, so the zeros expected below show that a failing query clears them.
    uint32_t exists = 1;
    uint64_t length = 1;
    // This build's pool has no BLOB tree to look in.
    EXPECT_EQ(take(vd_handle_query_blob(&p.session, nullptr, "x", 1, &exists, &length)),
              "7: Vollerand feature is not supported. | Error querying BLOB 78.");
    EXPECT_EQ(exists, 0u);
    EXPECT_EQ(length, 0u);
    // Read before the further queries run, so the 1 belongs to the single length query above,
    // which is counted although it failed.
    EXPECT_EQ(vd_statistics_get(stats, VD_STAT_OP_QUERY_BLOB_COUNT), 1)
        << "the length query counts itself";
    vd_blob_query_t q;
    EXPECT_EQ(take(vd_handle_query_blob_full(&p.session, nullptr, "x", 1, &q)),
              "7: Vollerand feature is not supported.");
    // A tag of 33 bytes is turned down for its width with an error of its own, 8, and not with the
    // 7 that the lookup gives.
    EXPECT_EQ(take(vd_handle_query_blob(&p.session, nullptr, std::string(33, 'x').data(), 33,
                                        &exists, &length)),
              "8: A BLOB tag of 33 bytes is wider than any pool's tags.");
    // Three queries have failed by now. The session's transaction must still be out of any
    // operation, which means the error paths close what they opened.
    EXPECT_EQ(vd_transaction_in_operation(p.session.transaction), 0) << "each operation finished";
    p.pool->statistics = nullptr;
    vd_statistics_destroy(stats);
}

} // namespace
