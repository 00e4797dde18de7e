// StoreLocalBLOB and RetrieveLocalBLOB: our client halves against our server halves over the
// transaction pair (a file stored and written back beneath the FileWriteRoot), the clients
// against a server that answers without a status, and one table of malformed requests and
// refused names, each answered with a status.
#include "engine/session/vd_trans_retrieve_local_blob.h"
#include "engine/session/vd_trans_store_local_blob.h"

#include "engine/session/vd_client.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_server_features.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

using korvane_test::peer_script;
using korvane_test::transact_pair;

namespace {

// Runs the store and retrieve halves end to end, then each side against a peer that misbehaves. A
// rig holds the session, the directories, the pair and the client; serve starts a server half on
// the pair's peer thread while the test thread makes the client call. The server's return value
// crosses threads through a plain int, so a test reads it only after join_peer. The last test
// bypasses the client halves: ask writes the channels by hand, which lets a row send bytes of the
// wrong width or value.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a server
// half that opens the file next sees all the bytes.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes v as n big-endian bytes, filling from the last byte back: be(1, 4) gives 00 00 00 01. The
// width is the caller's choice, so be(0, 7) and be(0, 9) give the fields of a wrong size that the
// malformed rows need.
std::string be(uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        s[size_t(i)] = char(v & 0xFF);
    return s;
}

// The in-memory local store behind the server halves, a FileWriteRoot with a file in it, a
// directory outside it, and a client on the pair's client end.
struct rig {
    rig() {
        session_rig::start();
        // Set on the session before any server half runs with it; the product is 204800.
        vd_settings_set(vd_session_handle_get_settings(m.session()), VD_SETTING_STORE_BUFFER_SIZE,
                        2 * (98304 + 4096));
        // root ends in a slash, so root + "input" names a file directly; outside has none, so its
        // users add "/out" or "/new" themselves.
        root = dir.path() + "/root/";
        outside = dir.path() + "/outside";
        // Both directories must exist before write_file runs, since an ofstream creates a file but
        // not its directory.
        mkdir(root.c_str(), 0700);
        mkdir(outside.c_str(), 0700);
        data = std::string(30000, '\0');
        // The i / 251 term keeps the pattern from repeating every 256 bytes: data[0] is 0, while
        // data[256] is 1793 cut to a byte, which is 1. A range taken 256 bytes off therefore does
        // not compare equal.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char(i * 7 + i / 251);
        write_file(root + "input", data);
        client = vd_client_create();
        // The client is joined to the pair by hand, with no connect or logon, so the fields the
        // calls rely on are filled in here.
        client->transaction = pair.client();
        client->connected = 1;
        // The round trip expects valid statistics back from a store, so the client's feature list
        // names that feature.
        const std::string features =
            vd_server_features_name(VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
        EXPECT_ZR_OK(vd_server_features_create(nullptr, 0, features.c_str(), &client->features));
    }
    // The transaction came from pair, a member that is destroyed after this body. Clearing it and
    // the connected mark first leaves vd_client_destroy no connection to act on.
    ~rig() {
        client->transaction = nullptr;
        client->connected = 0;
        vd_client_destroy(client);
    }
    // Runs one server half on the peer thread after it has read the transaction's name.
    void serve(const char *root_given, int *result) {
        // The lambda keeps the pointers as given and copies neither the root text nor the int, so
        // both must stay alive until join_peer. One call serves one transaction; a test calls
        // serve again for the next.
        pair.run_peer([this, root_given, result](transact_t *t) {
            std::vector<uint8_t> name;
            korvane_test::read_channel(t, 0, &name);
            // The name picks the half: "StoreLocalBLOB" runs the store and every other name runs
            // the retrieve.
            const std::string n(name.begin(), name.end());
            *result =
                n == "StoreLocalBLOB"
                    ? vd_trans_store_local_blob_server(t, log.log(), m.session(), root_given)
                    : vd_trans_retrieve_local_blob_server(t, log.log(), m.session(), root_given);
        });
    }
    // Members are destroyed in reverse order, so the store and the directory declared here outlive
    // the pair and the log below them.
    korvane_test::memory_streams m;
    korvane_test::TempDir dir;
    transact_pair pair;
    vd_test::log_capture log;
    vd_client_t *client = nullptr;
    std::string root, outside, data;
};

// One pair carries three transactions in turn: a store of part of a file, then two retrieves that
// use the tag it returned.
TEST(VdTransLocalBlob, AFileStoredAndWrittenBackBeneathTheRootRoundTrips) {
    rig r;
    ASSERT_TRUE(r.pair.ok()) << r.pair.error();
    // Starts at a value that is not the expected 0, so a server half that never ran is not taken
    // for a success.
    int result = -1;
    r.serve(r.root.c_str(), &result);
    // Asks for 20000 bytes from offset 1000, which end at 21000, well inside the 30000-byte file.
    // The name is relative and is found beneath the root given to serve.
    const vd_store_file_request_t store{"input", 1000, 20000, 512, 1, 0};
    const vd_store_format_t format{1, 0};
    const vd_store_options_t options{0, 0, 0, 0, 1, 0, 1};
    std::vector<uint8_t> tag(r.m.width());
    vd_operation_statistics_t statistics;
    EXPECT_EQ(
        session_rig::take(vd_trans_store_local_blob(r.client, &store, &format, &options, tag.data(),
                                                    uint32_t(tag.size()), &statistics)),
        "none");
    EXPECT_FALSE(r.pair.join_peer());
    EXPECT_EQ(result, 0);
    // The store is keyed by the raw tag bytes, so this checks the returned tag and the stored
    // bytes together.
    EXPECT_EQ(r.m.blobs[std::string(tag.begin(), tag.end())], r.data.substr(1000, 20000));
    EXPECT_EQ(statistics.valid, 1u);
    // Counts the bytes of the range, not the 30000 of the whole file.
    EXPECT_EQ(statistics.input_bytes, 20000u);

    // Whole, over a longer file: truncate as sent leaves exactly the BLOB.
    write_file(r.root + "out", std::string(50000, 'x'));
    // Offsets are relative to the BLOB, not to the input file: offset 300 in the BLOB is byte 1000
    // + 300 = 1300 of data. The second row writes over the 20000 bytes the first one left, so its
    // 700 bytes also show that the file was cut.
    struct row {
        const char *name;
        bool ranged;
        uint64_t offset, length;
        std::string expected;
    } rows[] = {
        {"whole", false, 0, 0, r.data.substr(1000, 20000)},
        {"a range", true, 300, 700, r.data.substr(1300, 700)},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        r.serve(r.root.c_str(), &result);
        const std::string out = r.root + "out";
        // The name is absolute here, where the store's was relative; an absolute name is accepted
        // when it lies beneath the root.
        const vd_retrieve_file_request_t q{out.c_str(), 0, 512, 1, 0, 1};
        EXPECT_EQ(session_rig::take(vd_trans_retrieve_local_blob(r.pair.client(), &q, tag.data(),
                                                                 uint32_t(tag.size()), w.ranged,
                                                                 w.offset, w.length, true)),
                  "none");
        EXPECT_FALSE(r.pair.join_peer());
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_file(out), w.expected);
    }
}

TEST(VdTransLocalBlob, ClientsTakeAReplyWithoutStatusAsANetworkFailure) {
    for (bool store : {true, false}) {
        SCOPED_TRACE(store ? "StoreLocalBLOB" : "RetrieveLocalBLOB");
        rig r;
        ASSERT_TRUE(r.pair.ok()) << r.pair.error();
        // The peer waits for the end of the request, then ends its own turn with no channel
        // written, so the client finds nothing where the status belongs.
        r.pair.run_peer([](transact_t *t) {
            // An error in the script is only freed; the verdict rests on what the client returns.
            if (zr_errstack_t *e = peer_script().wait_eot().eot().complete().play(t))
                zr_errstack_destroy(e);
        });
        // The store would write the tag here and the retrieve sends it; the scripted peer looks at
        // neither.
        std::vector<uint8_t> tag(r.m.width());
        zr_errstack_t *e = nullptr;
        if (store) {
            const vd_store_file_request_t q{"input", 0, 0, 512, 0, 0};
            const vd_store_format_t format{1, 0};
            const vd_store_options_t options{0, 0, 0, 0, 1, 0, 1};
            vd_operation_statistics_t statistics;
            e = vd_trans_store_local_blob(r.client, &q, &format, &options, tag.data(),
                                          uint32_t(tag.size()), &statistics);
        } else {
            const vd_retrieve_file_request_t q{"out", 0, 512, 0, 0, 1};
            e = vd_trans_retrieve_local_blob(r.pair.client(), &q, tag.data(), uint32_t(tag.size()),
                                             false, 0, 0, false);
        }
        // Has to be fatal, because the lines below read and free e.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), 10021u);
        zr_errstack_destroy(e);
        r.pair.join_peer();
    }
}

// What a scripted client gets back: the status code (0xFFFFFFFF: none) and its text.
struct answer {
    uint32_t code = 0xFFFFFFFF;
    std::string text;
};

// Plays a whole client turn by hand. Channel 0 carries the name and is ended at once, so the
// server can pick it up before the rest; the map then sends the other channels in ascending order.
answer ask(transact_pair &pair, const std::string &name,
           const std::map<uint16_t, std::string> &request) {
    peer_script s;
    s.bytes(0, name).end(0);
    for (const auto &[channel, bytes] : request)
        s.bytes(channel, bytes);
    // Waits for the server's end of turn before reading, so both reply channels are complete.
    EXPECT_ZR_OK(s.eot().wait_eot().play(pair.client()));
    std::vector<uint8_t> code, text;
    korvane_test::read_channel(pair.client(), 0, &code);
    korvane_test::read_channel(pair.client(), 1, &text);
    EXPECT_ZR_OK(peer_script().complete().play(pair.client()));
    answer a;
    // Only a reply of exactly four bytes is decoded. Any other length leaves the "none" value,
    // which fails the test's comparison with 8.
    if (code.size() == 4)
        a.code = vd_get_be32(code.data());
    a.text.assign(text.begin(), text.end());
    return a;
}

// Each row breaks one thing in a request that is otherwise well formed. A malformed request makes
// the server half return 2, while a refused name or a missing root returns 0; the client gets
// status 8 either way.
TEST(VdTransLocalBlob, MalformedRequestsAndRefusedNamesAreAnsweredWithAStatus) {
    rig r;
    // "away/out" reads as a name beneath the root but would land in the outside directory.
    ASSERT_EQ(symlink(r.outside.c_str(), (r.root + "away").c_str()), 0);
    // The target does not exist, so opening this name for creation would make outside/new.
    ASSERT_EQ(symlink((r.outside + "/new").c_str(), (r.root + "dangling").c_str()), 0);
    // A tag of the full width; the short-tag row drops one byte from it.
    const std::string tag(r.m.width(), 'T');
    // Well-formed requests, changed one channel at a time below.
    const std::map<uint16_t, std::string> store = {{1, "input"},  {2, "0"},      {3, "No"},
                                                   {4, be(0, 8)}, {5, be(0, 8)}, {6, "No"},
                                                   {7, "512"},    {8, be(1, 4)}};
    // Channels 4 and 5 are absent because a "File" request carries no range; the "RandomAccess"
    // row adds both, with only the offset of a wrong width.
    const std::map<uint16_t, std::string> retrieve = {
        {1, tag}, {2, "out"}, {3, "File"}, {6, "No"}, {7, "No"}, {8, "512"}, {9, be(0, 8)}};
    // Changes can replace or add a channel but not remove one. An empty root is not the same as
    // NULL: it is passed on to the server as it is.
    struct row {
        const char *name;
        bool store;
        std::map<uint16_t, std::string> changes;
        const char *root; // NULL: the rig's
        int result;
        std::string line; // the status text and, for a malformed request, the Severe line
    } rows[] = {
        {"a 7-byte offset",
         true,
         {{4, be(0, 7)}},
         nullptr,
         2,
         "Error retrieving random access details."},
        {"a 9-byte length",
         true,
         {{5, be(0, 9)}},
         nullptr,
         2,
         "Error retrieving random access details."},
        {"a bad direct I/O flag",
         true,
         {{6, "Maybe"}},
         nullptr,
         2,
         "Error retrieving direct I/O flag."},
        {"store block size 0",
         true,
         {{7, "0"}},
         nullptr,
         2,
         "Error retrieving optimum block transfer size."},
        {"a 3-byte filter type",
         true,
         {{8, be(1, 3)}},
         nullptr,
         2,
         "Error retrieving filter type argument."},
        {"a 4-byte file offset",
         false,
         {{9, be(0, 4)}},
         nullptr,
         2,
         "Error retrieving file offset details."},
        {"a store name longer than a path",
         true,
         {{1, std::string(4097, 'n')}},
         nullptr,
         2,
         "Error retrieving file name."},
        {"a retrieve name longer than a path",
         false,
         {{2, std::string(4097, 'n')}},
         nullptr,
         2,
         "Error retrieving file name."},
        {"a short tag", false, {{1, tag.substr(1)}}, nullptr, 2, "Error retrieving BLOB tag."},
        {"an unknown request type",
         false,
         {{3, "file"}},
         nullptr,
         2,
         "Error retrieving file request type."},
        {"a 7-byte range offset",
         false,
         {{3, "RandomAccess"}, {4, be(0, 7)}, {5, be(1, 8)}},
         nullptr,
         2,
         "Error retrieving random access details."},
        {"a bad integrity flag",
         false,
         {{6, "yes"}},
         nullptr,
         2,
         "Error retrieving integrity check setting."},
        {"retrieve block size 0",
         false,
         {{8, "0"}},
         nullptr,
         2,
         "Error retrieving optimum block transfer size."},
        {"a name above the root",
         true,
         {{1, "../outside/x"}},
         nullptr,
         0,
         "does not lie beneath the server's FileWriteRoot."},
        {"an absolute name elsewhere",
         false,
         {{2, r.outside + "/out"}},
         nullptr,
         0,
         "does not lie beneath the server's FileWriteRoot."},
        {"a link out of the root",
         false,
         {{2, "away/out"}},
         nullptr,
         0,
         "does not lie beneath the server's FileWriteRoot."},
        {"a dangling link out of the root",
         false,
         {{2, "dangling"}},
         nullptr,
         0,
         "does not lie beneath the server's FileWriteRoot."},
        {"the console", true, {{1, "-"}}, nullptr, 0, "is not accepted."},
        {"no FileWriteRoot", false, {}, "", 0, "This server has no FileWriteRoot"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        // A new pair and log for each row, so the Severe lines checked below come from this row
        // alone.
        transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_test::log_capture log;
        int result = -1;
        // The server half gets a pointer into this copy, which lives until after join_peer.
        const std::string root = w.root != nullptr ? w.root : r.root;
        pair.run_peer([&](transact_t *t) {
            std::vector<uint8_t> name;
            korvane_test::read_channel(t, 0, &name);
            result = w.store ? vd_trans_store_local_blob_server(t, log.log(), r.m.session(),
                                                                root.c_str())
                             : vd_trans_retrieve_local_blob_server(t, log.log(), r.m.session(),
                                                                   root.c_str());
        });
        std::map<uint16_t, std::string> request = w.store ? store : retrieve;
        for (const auto &[channel, bytes] : w.changes)
            request[channel] = bytes;
        // The peer thread has to be running by now, because ask blocks until the server has ended
        // its turn.
        const answer a = ask(pair, w.store ? "StoreLocalBLOB" : "RetrieveLocalBLOB", request);
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(result, w.result);
        EXPECT_EQ(a.code, 8u);
        EXPECT_NE(a.text.find(w.line), std::string::npos) << a.text;
        // A malformed request logs exactly one Severe line, equal to the row's text, while the
        // status need only contain it. For refused names the log is not checked.
        if (w.result == 2) {
            EXPECT_EQ(log.at(ZR_LOG_SEVERE), std::vector<std::string>{w.line});
        }
        // The store is shared by all rows, so a BLOB let in by one row would fail the later ones
        // too.
        EXPECT_TRUE(r.m.blobs.empty());
        // lstat does not follow links, so success would mean that an entry of any kind exists
        // there. These two names are the ones the absolute, linked and dangling rows would create.
        struct stat record;
        EXPECT_NE(lstat((r.outside + "/out").c_str(), &record), 0) << "nothing written outside";
        EXPECT_NE(lstat((r.outside + "/new").c_str(), &record), 0) << "nothing written outside";
    }
}

} // namespace
