// The handle store stream over each back end: a local session's registered store, and on a
// remote session a StreamBLOB, a VNP3 and a VNP4 store against our own servers over the
// transaction pair. What each refuses, whether it can tag, the link statistics of a store and
// of a cancel, and the option combinations a VNP store refuses.
#include "engine/session/vd_client.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_trans_store_vnp.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_server_features.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_stream.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "engine/vnp/vd_vnp_version.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Turns a result into text that can be compared, "ok" for null and otherwise the code followed by
// the lines of the stack. It destroys the stack, so the caller must not use the pointer again.
std::string outcome(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    return s;
}

// A refusal as the dispatch builds it.
std::string refusal(const char *reference, const char *text) {
    // The 7 in front is the error code as outcome prints it, and the bars are the separators
    // between the lines of the stack. The result can therefore be compared with outcome directly.
    return std::string("7 Internal reference #") + reference + ". | " + text +
           " | This operation is not supported.";
}

const vd_store_format_t FORMAT{1, 0};
// A combination that a VNP store accepts. Each row of the refusal test at the end differs from it
// in a single value.
const vd_store_options_t OPTIONS{0, 0, 0, 0, 1, 1, 1};

// A remote session on the pair's client end, with the server's features and settings, and the
// server's half on the other end.
struct remote_rig {
    // Declared ahead of the handle, and as a member it is destroyed after the destructor body has
    // run, so the transaction still exists while the client is being detached from it.
    korvane_test::transact_pair pair;
    vd_handle_t *handle = vd_handle_create(VD_HANDLE_REMOTE, nullptr, "remote");
    vd_session_handle_t session{};
    remote_rig(uint32_t protocol, const std::string &features, const vd_settings_t *settings) {
        for (transact_t *t : {pair.client(), pair.server()}) {
            transact_set_channel_count(t, 21);
            transact_set_authenticated(t);
        }
        vd_client_t *client = handle->client;
        client->transaction = pair.client();
        client->connected = 1;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // here is recorded and the test goes on.
        EXPECT_ZR_OK(vd_server_features_create(nullptr, 0, features.c_str(), &client->features));
        // With null the client keeps the settings it was created with. The VNP back ends pass
        // their pool's settings so that both sides work from the same values.
        if (settings != nullptr)
            vd_settings_copy(settings, client->settings);
        session = {VD_SESSION_HANDLE_HEAD,
                   handle,
                   VD_SESSION_HANDLE_TYPE_REMOTE,
                   nullptr,
                   client,
                   protocol,
                   0,
                   VD_SESSION_HANDLE_TAIL};
    }
    ~remote_rig() {
        // The order matters. Shutting the link down releases a server that is still waiting for
        // the client, so that the join can end. After that the borrowed transaction is taken from
        // the client, and the handle can be destroyed without touching the pair's end.
        pair.shut_down();
        pair.join_peer();
        handle->client->transaction = nullptr;
        handle->client->connected = 0;
        vd_handle_destroy(handle);
    }
};

std::string tag_feature() {
    return vd_server_features_name(VD_SERVER_FEATURES_TAG_AND_FINISH);
}

// One back end with what stands behind it: the store's session and a reader of what arrived.
struct back_end {
    // Members are destroyed in reverse order, so the remote rig goes first and its destructor
    // joins the server before the store that server writes into disappears. Moving the rig above
    // these two would break that.
    std::unique_ptr<korvane_test::memory_streams> streams; // local and StreamBLOB
    std::unique_ptr<korvane_test::memory_pool> pool;       // VNP3 and VNP4
    std::unique_ptr<remote_rig> remote;
    vd_session_handle_t *session = nullptr;
    // Looks where the server put the data: in the pool for VNP, otherwise in the map of the
    // in-memory streams. The placeholder tells a missing BLOB from an empty one.
    std::string stored(const std::vector<uint8_t> &tag) const {
        const std::string key(tag.begin(), tag.end());
        if (pool != nullptr) {
            std::vector<uint8_t> bytes;
            return pool->blob_bytes(key, &bytes) ? std::string(bytes.begin(), bytes.end())
                                                 : "<none>";
        }
        auto it = streams->blobs.find(key);
        return it != streams->blobs.end() ? it->second : "<none>";
    }
};

// kind: 0 local, else the remote protocol (VD_VNP_VERSION_NONE for StreamBLOB).
back_end make(int kind, const std::string &features) {
    back_end b;
    // A negative kind is the local back end. It needs no pair and no server, as the session is
    // that of the in-memory streams themselves.
    if (kind < 0) {
        b.streams = std::make_unique<korvane_test::memory_streams>();
        b.session = b.streams->session();
        return b;
    }
    if (kind == VD_VNP_VERSION_NONE) {
        b.streams = std::make_unique<korvane_test::memory_streams>();
        b.remote = std::make_unique<remote_rig>(0, features, nullptr);
        // The peer captures this pointer and not the back end, which is about to be returned to
        // the caller. The object it points to is on the heap and stays where it is when the owner
        // moves.
        korvane_test::memory_streams *m = b.streams.get();
        b.remote->pair.run_peer([m](transact_t *t) {
            vd_trans_stream_serve(t, nullptr, m->session(), m->access(), 0, false);
        });
    } else {
        b.pool = std::make_unique<korvane_test::memory_pool>();
        b.remote = std::make_unique<remote_rig>(uint32_t(kind), features, b.pool->settings);
        korvane_test::memory_pool *p = b.pool.get();
        b.remote->pair.run_peer([p, kind](transact_t *t) {
            std::vector<uint8_t> name;
            // The client's opening message on channel 0 is taken off here, so the VNP server
            // starts with what follows it. Its content is not examined, since the kind already
            // decides which server runs.
            korvane_test::read_channel(t, 0, &name);
            if (kind == VD_VNP_VERSION_3)
                vd_trans_store_vnp_server_with(p->table(), t, nullptr, p->session(), 0,
                                               VD_VNP_VERSION_3, nullptr);
            else
                vd_vnp4_server_run_with(p->table(), p->session(), t, nullptr);
        });
    }
    // The rig is on the heap, so this address remains valid after the back end has been returned.
    b.session = &b.remote->session;
    return b;
}

// Bytes no compressor shrinks, so that what a VNP server keeps is the data itself.
std::string data_of(size_t n) {
    // The generator is seeded with the length, so the same length gives the same bytes on each run
    // and a failure can be repeated.
    std::mt19937 g{uint32_t(n)};
    std::string s(n, '\0');
    for (char &c : s)
        c = char(g());
    return s;
}

TEST(VdHandleStoreStream, EachBackEndStoresRefusesWhatItLacksAndCountsItsLink) {
    session_rig::start();
    // The five refusals in the order in which the loop below makes the calls, joined by the same
    // slash. A call moved there has to be moved here too.
    const std::string vnp_refusals =
        refusal("0012AE66", "The shared memory interface is not supported in a VNP store.") + "/" +
        refusal("46BB6CEF", "Seeking in a VNP store is not supported.") + "/" +
        refusal("2A511D20", "The tell operation is not supported in a VNP store.") + "/" +
        refusal("D26CE812", "Querying the current length is not supported in a VNP store.") + "/" +
        refusal("58CF5273", "Writing another BLOB's data is not supported in a VNP store.");
    struct row {
        const char *name;
        int kind;
        bool vnp;
        std::string features;
        // Over StreamBLOB and VNP4 this follows the feature the server announced. VNP3 cannot tag
        // even when the feature is there, and a local store can without it.
        bool can_tag;
        std::string refusals; // shared memory, seek, tell, length, segment, or "" for none
        // The expected result of asking for the operation statistics after the store, as outcome
        // writes it. The word "any" leaves the result uncompared.
        std::string statistics;
    } rows[] = {
        {"local", -1, false, "", true,
         refusal("7EA3F829", "The shared memory interface is not supported in local mode."), "ok"},
        {"StreamBLOB without tag and finish", VD_VNP_VERSION_NONE, false, "", false, "", "any"},
        {"StreamBLOB asked for VNP the session did not agree", VD_VNP_VERSION_NONE, true,
         tag_feature(), true, "", "any"},
        {"VNP3", VD_VNP_VERSION_3, true, tag_feature(), false, vnp_refusals,
         "7 Vollerand feature is not supported with VNP3."},
        {"VNP4 with tag and finish", VD_VNP_VERSION_4, true, tag_feature(), true, vnp_refusals,
         "any"},
        {"VNP4 without", VD_VNP_VERSION_4, true, "", false, vnp_refusals, "any"},
    };
    const std::string data = data_of(150000);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new back end for each row, so the BLOB found at the end can come from no other row. It
        // is declared before the stream and so outlives it.
        back_end b = make(r.kind, r.features);
        vd_handle_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(vd_handle_store_stream_create(b.session, nullptr, &FORMAT, &OPTIONS, false,
                                                   false, r.vnp, nullptr, &s));
        EXPECT_EQ(vd_handle_store_stream_can_tag(s), r.can_tag);
        if (!r.refusals.empty()) {
            // Nonzero starting values, so that the zeros checked after the refusals must have been
            // written by the refused calls.
            uint64_t value = 1, taken = 1;
            uint32_t corrupt = 1;
            std::string got =
                outcome(vd_handle_store_stream_shared_memory_data(s, nullptr, nullptr, 0, 0, 10));
            // A local store refuses shared memory alone among these operations, so the others are
            // tried on the VNP rows, which have their refusals listed.
            if (r.kind >= 0) {
                got += "/" + outcome(vd_handle_store_stream_seek(s, nullptr, 10));
                got += "/" + outcome(vd_handle_store_stream_tell(s, &value));
                got += "/" + outcome(vd_handle_store_stream_get_length(s, &value));
                const std::vector<uint8_t> source(16, 'S');
                got += "/" + outcome(vd_handle_store_stream_write_blob_segment(
                                 s, nullptr, source.data(), 16, false, 0, 0, &taken, &corrupt));
                EXPECT_EQ(value, 0u);
                EXPECT_EQ(taken, 0u);
            }
            EXPECT_EQ(got, r.refusals);
        }
        // Written in three pieces, the last one final; the store stays usable after refusals.
        const size_t third = data.size() / 3;
        for (size_t at = 0; at < data.size(); at += third) {
            // The 150000 bytes go out as three pieces of 50000. A length not divisible by three
            // would add a short fourth piece, which this minimum keeps inside the data.
            const size_t n = std::min(third, data.size() - at);
            ASSERT_ZR_OK(
                vd_handle_store_stream_write_data(s, nullptr, data.data() + at, uint32_t(n), 0));
        }
        // Finish fills in the tag, and that tag is the key under which the stored bytes are looked
        // up afterwards.
        std::vector<uint8_t> tag(16, 0);
        ASSERT_ZR_OK(vd_handle_store_stream_finish(s, nullptr, tag.data()));
        EXPECT_TRUE(vd_handle_store_stream_has_ended(s));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 150000
        // bytes.
        EXPECT_TRUE(b.stored(tag) == data) << "the stored BLOB differs";
        vd_operation_statistics_t statistics;
        vd_operation_statistics_initialise(&statistics);
        const std::string st =
            outcome(vd_handle_store_stream_get_operation_statistics(s, &statistics));
        if (r.statistics != "any") {
            EXPECT_EQ(st, r.statistics);
        }
        // A local store has no link, so the counts are read for the remote back ends alone.
        if (r.kind >= 0) {
            vd_link_statistics_t link;
            vd_handle_store_stream_get_link_statistics(s, &link);
            // The logical count is the caller's 150000 bytes, and nothing logical comes back in a
            // store. The link counts depend on the protocol, so they are merely required to be
            // above zero in both directions.
            EXPECT_EQ(link.logical_bytes_sent, data.size());
            EXPECT_EQ(link.logical_bytes_received, 0u);
            EXPECT_GT(link.link_bytes_sent, 0u);
            EXPECT_GT(link.link_bytes_received, 0u);
        }
        EXPECT_ZR_OK(vd_handle_store_stream_destroy(s, nullptr));
    }
}

TEST(VdHandleStoreStream, ACancelZeroesTheLogicalCountsOnlyAndStoresNothing) {
    session_rig::start();
    // The casts give the list a single element type, so the loop variable can go straight to make.
    // StreamBLOB is the kind equal to 0, which is why a comparison with 0 serves as the VNP flag
    // below.
    for (int kind : {int(VD_VNP_VERSION_NONE), int(VD_VNP_VERSION_3), int(VD_VNP_VERSION_4)}) {
        SCOPED_TRACE(kind);
        back_end b = make(kind, "");
        vd_handle_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(vd_handle_store_stream_create(b.session, nullptr, &FORMAT, &OPTIONS, false,
                                                   false, kind != 0, nullptr, &s));
        const std::string data = data_of(70000);
        ASSERT_ZR_OK(
            vd_handle_store_stream_write_data(s, nullptr, data.data(), uint32_t(data.size()), 0));
        vd_link_statistics_t before, after;
        // Taken before the cancel to show that the 70000 bytes had been counted, so the zero
        // afterwards is a reset and not a count that was never made.
        vd_handle_store_stream_get_link_statistics(s, &before);
        EXPECT_EQ(before.logical_bytes_sent, data.size());
        ASSERT_ZR_OK(vd_handle_store_stream_cancel(s, nullptr));
        EXPECT_TRUE(vd_handle_store_stream_has_ended(s));
        vd_handle_store_stream_get_link_statistics(s, &after);
        EXPECT_EQ(after.logical_bytes_sent, 0u);
        EXPECT_EQ(after.logical_bytes_received, 0u);
        // The link counts describe traffic that really happened, so a cancel does not take them
        // back. They may grow, because the cancel itself can send something.
        EXPECT_GE(after.link_bytes_sent, before.link_bytes_sent);
        EXPECT_GT(after.link_bytes_sent, 0u);
        EXPECT_ZR_OK(vd_handle_store_stream_destroy(s, nullptr));
        // The server has ended its half of the cancelled store before its pool is looked at.
        EXPECT_FALSE(b.remote->pair.join_peer());
        if (b.pool != nullptr) {
            // For VNP the pool must have no store left open. For StreamBLOB the map of BLOBs must
            // be empty, although all the data had been written before the cancel.
            EXPECT_EQ(b.pool->stores_open, 0u);
        } else {
            EXPECT_TRUE(b.streams->blobs.empty());
        }
    }
}

TEST(VdHandleStoreStream, VnpWithOptionsItCannotHonourIsRefusedBeforeAnyExchange) {
    session_rig::start();
    korvane_test::memory_pool pool;
    // No server is started on the other end. A store that began an exchange would find nobody to
    // answer it, so the refusal has to come from the client's own checks.
    remote_rig rig(VD_VNP_VERSION_4, "", pool.settings);
    struct row {
        vd_store_options_t options;
        const char *text;
    } rows[] = {
        {{1, 0, 0, 0, 1, 1, 1}, "Cannot specify both VNP and check data."},
        {{0, 0, 0, 0, 1, 1, 2}, "VNP currently does not support this feature."},
        {{0, 0, 0, 1, 1, 1, 1}, "Cannot specify both VNP and skip de-dupe."},
    };
    // One rig serves all the rows, which works because a refused create leaves the transaction as
    // it found it.
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        vd_handle_store_stream_t *s = nullptr;
        EXPECT_EQ(outcome(vd_handle_store_stream_create(&rig.session, nullptr, &FORMAT, &r.options,
                                                        false, false, true, nullptr, &s)),
                  std::string("7 ") + r.text);
        EXPECT_EQ(s, nullptr);
    }
    // Checked once after all the rows: no byte has crossed to the server, and the client's
    // transaction still has its first number.
    EXPECT_EQ(rig.pair.relayed_to_server(), 0u);
    EXPECT_EQ(transact_get_number(rig.pair.client()), 1u) << "no exchange began";
}

} // namespace
