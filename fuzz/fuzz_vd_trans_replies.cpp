// The engine client's readers of a server's replies on outside input: the binary error stack,
// the Hello, Open, QueryBLOB, QueryBLOBLength and StoreParsedTag replies. The input names the
// reader (first byte), then channel records (channel byte, 16-bit big-endian length, bytes) that a
// peer sends as one reply; every read must end in a result or an error, never an assertion, a crash
// or unbounded memory.
#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_data.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "fuzz/net_fuzz.h"
#include "utility/core/zr_thread.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"

#include <cstdint>

using net_fuzz::drop;

namespace {

void start() {
    static bool done = [] {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        vd_quiet_level = 0;
        return true;
    }();
    (void)done;
}

void read_reply(uint8_t reader, transact_t *t) {
    try {
        zr_except_scope scope;
        switch (reader % 6) {
        case 0: {
            transact_wait_eot(t);
            zr_errstack_t *read = nullptr;
            drop(vd_trans_read_error_stack(t, 1, &read));
            drop(read);
            break;
        }
        case 1: {
            zr_rope_t *version = zr_rope_create(nullptr);
            vd_server_features_t *features = nullptr;
            drop(vd_trans_hello_client(t, nullptr, version, &features));
            if (features != nullptr)
                vd_server_features_destroy(features);
            zr_rope_destroy(version);
            break;
        }
        case 2: {
            vd_settings_t *settings = vd_settings_create();
            uint32_t count = 0;
            zr_compress_set_t set = 0;
            zr_rope_t *root = zr_rope_create(nullptr);
            drop(vd_trans_open_client(t, VD_RECOVER_BACKGROUND, settings, &count, &set, root));
            zr_rope_destroy(root);
            vd_settings_destroy(settings);
            break;
        }
        case 3: {
            vd_blob_query_t q;
            drop(vd_trans_query_blob(t, "tag", 3, &q));
            break;
        }
        case 4: {
            uint32_t exists = 0;
            uint64_t length = 0;
            drop(vd_trans_query_blob_length(t, "tag", 3, &exists, &length));
            break;
        }
        default: {
            // A client of a server that offers its operation statistics.
            vd_client_t *client = vd_client_create();
            client->transaction = t;
            client->connected = 1;
            drop(vd_server_features_create(
                nullptr, 0, vd_server_features_name(VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS),
                &client->features));
            vd_operation_statistics_t statistics;
            drop(vd_trans_store_parsed_tag(client, "tag", 3, 2, true, &statistics));
            client->transaction = nullptr;
            client->connected = 0;
            vd_client_destroy(client);
            break;
        }
        }
    } catch (const zr_raise_t &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 16))
        return 0;
    start();
    net_fuzz::reply_pair pair;
    if (!pair.ok())
        return 0;
    pair.send_reply(data, size, 1);
    read_reply(data[0], pair.ours());
    return 0;
}
