// A VFST handle open on one end of a transaction pair, whose other end is an engine server of
// our own halves over the handle-level streams in memory: TransactionStart and
// TransactionFinish answered with success, QueryBLOBLength and StreamBLOB served. For the store and
// retrieve contexts before a pool exists.
#pragma once

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans_data.h"
#include "engine/session/vd_trans_stream.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "vfst/vfst2_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vfst2_test {

// Serves until TransactionFinish, or with sessions true every session until the connection ends.
inline void serve_streams(transact_t *t, korvane_test::memory_streams *m, bool sessions = false) {
    for (;;) {
        std::vector<uint8_t> name;
        if (!korvane_test::read_channel(t, 0, &name))
            return;
        const std::string text(name.begin(), name.end());
        if (text == "QueryBLOBLength") {
            vd_trans_query_blob_length_serve(t, nullptr, m->session());
            continue;
        }
        if (text == "StreamBLOB") {
            if (vd_trans_stream_serve(t, nullptr, m->session(), m->access(), 0, true) != 0)
                return;
            continue;
        }
        korvane_test::peer_script s;
        s.wait_eot().u32(0, 0).end(0).end(1).eot().complete();
        if (zr_errstack_t *e = s.play(t)) {
            zr_errstack_destroy(e);
            return;
        }
        if (text == "TransactionFinish" && !sessions)
            return;
    }
}

// Call after vfst2_initialize; the server features are a text of their names. With sessions
// true the server serves session after session until the rig goes.
struct remote_rig {
    korvane_test::memory_streams streams;
    korvane_test::transact_pair pair;
    vfst2_handle_t *handle = nullptr;
    vd_client_t *client = nullptr;
    bool sessions = false;
    explicit remote_rig(const std::string &features, uint32_t channels = 21,
                        bool many_sessions = false)
        : sessions(many_sessions) {
        EXPECT_TRUE(pair.ok());
        transact_set_channel_count(pair.client(), channels);
        transact_set_channel_count(pair.server(), channels);
        transact_set_authenticated(pair.client());
        transact_set_authenticated(pair.server());
        EXPECT_EQ(vfst2_handle_create_remote("127.0.0.1", 1062, 0, VFST2_SECURITY_SHA_AES, "vs1",
                                             "pw", 0, 0, &handle, nullptr),
                  VFST2_SUCCESS);
        client = handle->handle->client;
        client->transaction = pair.client();
        client->connected = 1;
        EXPECT_EQ(vd_server_features_create(nullptr, 0, features.c_str(), &client->features),
                  nullptr);
        handle->state = 2;
        EXPECT_EQ(vd_handle_get_blob_tag_size(handle->handle), streams.width());
        pair.run_peer([this](transact_t *t) { serve_streams(t, &streams, sessions); });
    }
    ~remote_rig() {
        // A server of many sessions still waits for the next one: the pair ends it.
        if (!sessions) {
            EXPECT_FALSE(pair.join_peer());
        }
        client->transaction = nullptr;
        client->connected = 0;
        handle->state = 0;
        EXPECT_EQ(vfst2_handle_destroy(handle, 0, 0, nullptr), VFST2_SUCCESS);
    }
    std::vector<uint8_t> tag(char fill) const {
        std::vector<uint8_t> t(1 + streams.width(), uint8_t(fill));
        t[0] = uint8_t(streams.width());
        return t;
    }
};

} // namespace vfst2_test
