// The StoreLocalBLOB and RetrieveLocalBLOB servers on outside input: the first byte picks the
// transaction, the rest is a run of pieces (a channel byte taken modulo 12 for channels 1 to
// 12, a length byte and that many bytes), every channel then ended and the exchange too, and the
// server's half run against them on an in-memory store beneath a scratch FileWriteRoot that
// holds one file. It must end in a status, never an assertion, a crash, a leak, a file outside
// the root or memory sized by a client's claim.
#include "engine/session/vd_trans_retrieve_local_blob.h"
#include "engine/session/vd_trans_store_local_blob.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "utility/core/zr_thread.h"

#include <cstdint>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 1 || size > (1 << 14))
        return 0;
    static korvane_test::TempDir scratch("local_blob");
    static const std::string root = scratch.path() + "/";
    static korvane_test::memory_streams *streams = [] {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        vd_quiet_level = 0;
        auto *m = new korvane_test::memory_streams();
        // Small buffers keep each run short whatever block size a request names.
        vd_settings_t *s = vd_session_handle_get_settings(m->session());
        vd_settings_set(s, VD_SETTING_STORE_BUFFER_SIZE, 2 * (98304 + 4096));
        vd_settings_set(s, VD_SETTING_RETRIEVE_BUFFER_SIZE, 8192);
        std::ofstream(root + "input", std::ios::binary) << std::string(5000, 'i');
        return m;
    }();
    static const uint16_t channels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    transact_set_channel_count(pair.server(), 8 + (data[0] >> 1) % 9);
    static zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
    zr_errstack_t *e =
        vnp3_fuzz::play_pieces_on(pair.client(), data + 1, size - 1, channels, 12, true);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return 0;
    }
    streams->blobs.clear();
    try {
        zr_except_scope scope;
        if ((data[0] & 1) != 0)
            vd_trans_store_local_blob_server(pair.server(), log, streams->session(), root.c_str());
        else
            vd_trans_retrieve_local_blob_server(pair.server(), log, streams->session(),
                                                root.c_str());
    } catch (const zr_raise_t &) {
    }
    return 0;
}
