// The handle retrieve stream of a remote session: a StreamBLOB client on one end of a pair, the
// server half on the other serving a small pool's local session through the pool's own
// retrieve stream.
#include "engine/session/vd_client.h"
#include "engine/session/vd_connect_info.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_server_access.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/engine/session/session_rig.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <gtest/gtest.h>

namespace {

using korvane_test::random_bytes;
using korvane_test::retrieve_pool;

TEST(VdHandleRetrieveRemote, AStreamBlobClientReadsWhatThePoolsStreamServes) {
    session_rig::start();
    retrieve_pool p;
    ASSERT_ZR_OK(p.open());
    // Two blocklets make a BLOB of 4700 bytes with one boundary at 3000, which the first read is
    // placed across.
    std::vector<std::vector<uint8_t>> blocklets{random_bytes(3000, 1), random_bytes(1700, 2)};
    std::vector<uint8_t> whole;
    for (const auto &b : blocklets)
        whole.insert(whole.end(), b.begin(), b.end());
    ASSERT_ZR_OK(p.store(p.tag(1), blocklets));

    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    // Both ends are given by hand the state a login would have left them in, because the pair
    // connects them directly without one.
    for (transact_t *t : {pair.client(), pair.server()}) {
        transact_set_channel_count(t, 21);
        transact_set_authenticated(t);
    }
    vd_handle_t *handle = vd_handle_create(VD_HANDLE_REMOTE, nullptr, "remote");
    vd_client_t *client = handle->client;
    // The client borrows the pair's end of the transaction. It has to be taken away again before
    // the handle is destroyed.
    client->transaction = pair.client();
    client->connected = 1;
    ASSERT_ZR_OK(vd_server_features_create(nullptr, 0, "", &client->features));
    vd_session_handle_t session{
        VD_SESSION_HANDLE_HEAD, handle, VD_SESSION_HANDLE_TYPE_REMOTE, nullptr, client, 0, 0,
        VD_SESSION_HANDLE_TAIL};
    vd_server_access_t *access = vd_server_access_create(nullptr);
    // The starting value is neither success nor anything the server wrote, so a peer that did not
    // run to its end shows up in the last check.
    int served = -1;
    // The peer captures the local variables by reference, so the pool, the access object and the
    // result must stay alive until it has been joined.
    pair.run_peer([&](transact_t *t) {
        served = vd_trans_stream_serve(t, nullptr, p.session(), access, 0, false);
    });

    const std::vector<uint8_t> tag = p.tag(1);
    // The client's settings decide how long a tag is on the wire, so they have to agree with the
    // pool before the stream is created.
    ASSERT_EQ(tag.size(), vd_settings_get_blob_tag_length(client->settings));
    vd_handle_retrieve_stream_t *s = nullptr;
    ASSERT_ZR_OK(vd_handle_retrieve_stream_create(&session, nullptr, tag.data(),
                                                  uint32_t(tag.size()), false, false, nullptr, &s));
    EXPECT_EQ(vd_handle_retrieve_stream_get_length(s), whole.size());
    std::vector<uint8_t> out(whole.size());
    uint32_t got = 0;
    // Reading 1000 bytes from 2500 takes 500 from the first blocklet and 500 from the second.
    ASSERT_ZR_OK(vd_handle_retrieve_stream_seek(s, nullptr, 2500));
    ASSERT_ZR_OK(vd_handle_retrieve_stream_read(s, nullptr, out.data(), 1000, &got));
    ASSERT_EQ(got, 1000u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, whole.begin() + 2500));
    // Going back to the start shows that the remote stream can move backwards as well, before all
    // 4700 bytes are read in one call.
    ASSERT_ZR_OK(vd_handle_retrieve_stream_seek(s, nullptr, 0));
    ASSERT_ZR_OK(
        vd_handle_retrieve_stream_read(s, nullptr, out.data(), uint32_t(out.size()), &got));
    EXPECT_EQ(out, whole);
    EXPECT_TRUE(vd_handle_retrieve_stream_at_end(s));
    // The remote check compares the caller's digest with the tag it gave.
    std::vector<uint8_t> other = tag;
    other[0] ^= 1;
    EXPECT_ZR_OK(vd_handle_retrieve_stream_check_hash(s, nullptr, tag.data(), tag.data(),
                                                      uint32_t(tag.size())));
    EXPECT_ZR_CODE(vd_handle_retrieve_stream_check_hash(s, nullptr, other.data(), tag.data(),
                                                        uint32_t(tag.size())),
                   6u);
    // Budget buffers are the server's own.
    vd_stream_buffer_t *b = nullptr;
    EXPECT_ZR_CODE(vd_handle_retrieve_stream_create_buffer(s, nullptr, VD_STREAM_BUFFER_MEMORY, 10,
                                                           0, 0, nullptr, &b),
                   7u);
    EXPECT_ZR_OK(vd_handle_retrieve_stream_destroy(s, nullptr));
    // Joining comes before the result is read, since the peer writes it. The stream was destroyed
    // first, so the server has no further requests to wait for.
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(served, 0);

    vd_server_access_destroy(access);
    // The transaction belongs to the pair, which is destroyed after this. Clearing the pointer and
    // the flag keeps the handle from closing it as its own.
    client->transaction = nullptr;
    client->connected = 0;
    vd_handle_destroy(handle);
}

} // namespace
