// The VNP4 replicate client against a target whose every byte comes from the input: its
// version text, its configuration, its tag reply, its menu replies and its blocklet requests,
// each channel then ended and the exchange too. The client replicates a BLOB of eight stored
// blocklets from an in-memory pool. Every run must end in a state and an error, never an
// assertion, a crash, a hang or memory sized by the target's claim.
//
// Input: an options byte (bits 0-1 the BLOBTag setting, bits 2-4 the menu count less one), then
// pieces, each a channel byte (modulo 5: channels 0, 6, 3, 4, 5), a length byte and its bytes.
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "fuzz/pool_fuzz.h"
#include "fuzz/vnp3_fuzz.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs stay below what the connection buffers, so one thread drives both ends.
    if (size < 1 || size > (1 << 15))
        return 0;
    static const bool started = [] {
        zr_assert_set_handler([](const char *) -> int { abort(); });
        return true;
    }();
    (void)started;
    static const uint16_t channels[] = {0, 6, 3, 4, 5};
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return 0;
    zr_errstack_t *e =
        vnp3_fuzz::play_pieces_on(pair.server(), data + 1, size - 1, channels, 5, true);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return 0;
    }
    korvane_test::memory_pool pool;
    vd_settings_set(pool.settings, VD_SETTING_BLOB_TAG, data[0] & 3);
    vd_settings_set(pool.settings, VD_SETTING_VNP4_MENU_COUNT, 1 + ((data[0] >> 2) & 7));
    vd_settings_set(pool.settings, VD_SETTING_REPLICATE_SOURCE_BUFFER_SIZE, 0x60000 + 4096);
    pool_fuzz::hold_eight_blocklets(pool);

    vd_client_t *engine = vd_client_create();
    engine->connected = 1;
    engine->transaction = pair.client();
    vd_settings_copy(pool.settings, engine->settings);
    vd_replicate_request_t *request =
        vd_replicate_request_create("held", 4, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0);
    vd_vnp4_replicate_with(pool.table(), pool.session(), engine, request, false, nullptr, nullptr);
    vd_replicate_request_destroy(request);
    engine->connected = 0;
    engine->transaction = nullptr;
    vd_client_destroy(engine);
    return 0;
}
