// The runs the VNP tests make over a transaction pair, on whichever pool they test: a store of
// bytes through our VNP4 store client into our VNP4 server, and a replication of a stored BLOB
// through our VNP4 replicate client to a target on the pair's peer thread.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "tests/engine/vnp/vnp_test_pools.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace korvane_test {

// "ok", or the error's code and lines; the error is freed.
inline std::string vnp_outcome(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    return s;
}

// An engine client on one end of the pair, holding the server's settings as a session would.
class vnp_engine_end {
public:
    vnp_engine_end(transact_t *end, const vd_settings_t *server_settings)
        : client(vd_client_create()) {
        client->connected = 1;
        client->transaction = end;
        vd_settings_copy(server_settings, client->settings);
    }
    ~vnp_engine_end() {
        client->connected = 0;
        client->transaction = nullptr;
        vd_client_destroy(client);
    }
    vnp_engine_end(const vnp_engine_end &) = delete;
    vnp_engine_end &operator=(const vnp_engine_end &) = delete;
    vd_client_t *client;
};

struct vnp4_stored {
    std::string client = "not run", finish = "not run", commit = "not run";
    int served = -1;
    std::string tag; // the pool's tag width, once the store has ended
};

// One store of the bytes through our client and the server on the pool; without finish the
// client cancels instead of ending the BLOB. The pool then commits, as the transaction's end
// would.
inline vnp4_stored vnp4_store(vnp_test_pool &pool, const std::vector<uint8_t> &data,
                              zr_log_t *server_log, bool finish = true) {
    vnp4_stored out;
    transact_pair pair;
    if (!pair.ok()) {
        out.client = pair.error();
        return out;
    }
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        read_channel(server, 0, &name);
        out.served = vd_vnp4_server_run_with(pool.table(), pool.session(), server, server_log);
    });
    {
        vnp_engine_end engine(pair.client(), pool.settings());
        vd_vnp4_client_t *client = nullptr;
        zr_errstack_t *e = vd_vnp4_client_create(engine.client, 1, false, false, false, 0, nullptr,
                                                 nullptr, 1 << 16, &client);
        if (e == nullptr)
            e = vd_vnp4_client_store(client, data.data(), data.size(), false, finish);
        out.client = vnp_outcome(e);
        if (client != nullptr) {
            if (vd_vnp4_client_has_ended(client)) {
                out.tag.assign(vd_settings_get_blob_tag_length(pool.settings()), '\0');
                vd_vnp4_client_get_tag(client, reinterpret_cast<uint8_t *>(out.tag.data()));
            } else {
                out.finish = vnp_outcome(vd_vnp4_client_cancel(client));
            }
            vd_vnp4_client_destroy(client);
        }
        pair.shut_down();
        pair.join_peer();
    }
    out.commit = vnp_outcome(pool.commit());
    return out;
}

struct vnp4_replicated {
    uint32_t state = 0;
    std::string error = "ok";
    std::string target_tag;
    int served = -1;
};

// One replication of the tag from the source's pool over the pair, the target's part on the
// peer thread; the engine client holds the given settings as the target's.
inline vnp4_replicated vnp4_replicate_to(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                                         zr_log_t *log, const std::string &tag, bool update,
                                         const vd_settings_t *target_settings,
                                         const std::function<void(transact_t *)> &target,
                                         zr_observe_t *observe = nullptr) {
    vnp4_replicated out;
    transact_pair pair;
    if (!pair.ok()) {
        out.error = pair.error();
        return out;
    }
    pair.run_peer(target);
    vnp_engine_end engine(pair.client(), target_settings);
    vd_replicate_request_t *request = vd_replicate_request_create(
        tag.data(), uint32_t(tag.size()), 0xFFFFFFFF, 0xFFFFFFFF, 0, update ? 1 : 0, 0);
    vd_vnp4_replicate_with(calls, session, engine.client, request, false, log, observe);
    out.state = request->state;
    if (request->error != nullptr)
        out.error = std::to_string(zr_errstack_get_code(request->error)) + " " +
                    zr_test::stack_lines(request->error);
    const vd_blob_tag_t *t = vd_replicate_request_get_target_tag(request);
    out.target_tag.assign(reinterpret_cast<const char *>(vd_blob_tag_get_data(t)),
                          vd_blob_tag_get_width(t));
    vd_replicate_request_destroy(request);
    pair.shut_down();
    pair.join_peer();
    return out;
}

// The same to our VNP4 server on the target pool, which then commits.
inline vnp4_replicated vnp4_replicate(vnp_test_pool &source, vnp_test_pool &target,
                                      const std::string &tag, bool update,
                                      const vd_settings_t *target_settings = nullptr,
                                      zr_log_t *log = nullptr, zr_observe_t *observe = nullptr) {
    int served = -1;
    vnp4_replicated out = vnp4_replicate_to(
        source.table(), source.session(), log != nullptr ? log : source.log(), tag, update,
        target_settings != nullptr ? target_settings : target.settings(),
        [&](transact_t *server) {
            std::vector<uint8_t> name;
            if (read_channel(server, 0, &name))
                served =
                    vd_vnp4_server_run_with(target.table(), target.session(), server, target.log());
        },
        observe);
    out.served = served;
    if (zr_errstack_t *e = target.commit())
        out.error = vnp_outcome(e);
    return out;
}

} // namespace korvane_test
