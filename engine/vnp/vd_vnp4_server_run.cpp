// The "VNP4Server" handler: the set-up (the client's configuration, the version text, the
// server's configuration), then tag requests and menus served until the BLOB is finished,
// matched by its tag, or cancelled.
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_server.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "engine/vnp/vd_vnp4_tag_server.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_miscsys.h"
#include "utility/net/cs.h"

#include <algorithm>
#include <cstdio>

// Runs the server side of one VNP4 exchange over a transaction. After the set-up, a loop
// alternates between the tag server and the menu server, waiting for input whenever no menu head
// is ready. An error stack travels through every step in one variable: once it is set, the
// remaining set-up and the loop are skipped, but the closing steps still run. The menu server
// object lives from the set-up until just before the result is reported.
zr_errstack_t *vd_vnp4_server_send_version(transact_t *t, uint32_t version) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%u", "VNP4Server_V", version);
    zr_errstack_t *e = transact_write_text_nothrow(t, VNP4_CHANNEL_NAME, text);
    return e != nullptr ? e : transact_end_channel_nothrow(t, VNP4_CHANNEL_NAME);
}

// Returns nothing, so a failure to send is logged and freed here; the caller keeps the error that
// led to the cancel.
void vd_vnp4_server_send_cancelled(transact_t *t, zr_log_t *log) {
    zr_errstack_t *e = transact_write_text_nothrow(t, VNP4_CHANNEL_NAME, "Cancelled");
    if (e == nullptr)
        e = transact_end_channel_nothrow(t, VNP4_CHANNEL_NAME);
    if (e != nullptr) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
    }
}

namespace {

// Waits for input, looking at the cancel state once a second; false once the exchange is over.
zr_errstack_t *wait_for_input(transact_t *t, zr_log_t *log, bool *arrived) {
    *arrived = false;
    for (;;) {
        // A copy is returned because the caller destroys the error it gets, while the transaction
        // still holds its own.
        if (transact_failed(t))
            return zr_errstack_copy(transact_get_error(t));
        // A null error with arrived still false tells the caller that the peer has finished
        // sending, which ends the loop without a failure.
        if (transact_eot_received(t))
            return nullptr;
        if (zr_errstack_t *e = transact_poll_timeout(t, 1000 * 1000, arrived))
            return e;
        if (*arrived)
            return nullptr;
        if (zr_errstack_t *e = vd_check_cancel(log))
            return e;
    }
}

} // namespace

int vd_vnp4_server_run_with(const vd_vnp_pool_t *calls, vd_session_handle_t *session, transact_t *t,
                            zr_log_t *log) {
    vd_vollerand_t *pool = calls->session_handle_get_vollerand(session);
    const vd_settings_t *settings = calls->vollerand_get_settings(pool);
    const uint32_t maximum =
        uint32_t(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    // Clamped to 1 to 32: a setting of 0 gives 1 and a setting of 100 gives 32.
    const uint32_t pending = uint32_t(
        std::clamp<uint64_t>(vd_settings_get(settings, VD_SETTING_VNP4_PENDING_MENU_COUNT), 1, 32));
    const uint32_t menu_count = uint32_t(std::clamp<uint64_t>(
        vd_settings_get(settings, VD_SETTING_VNP4_MENU_COUNT), 1, VNP4_MAX_ENTRIES));
    cs_t *stream = transact_get_cs(t);
    // The byte counters are noted before anything is read here, so that the transfer observed at
    // the end can be measured from this point.
    const uint64_t read0 = stream != nullptr ? cs_get_bytes_read(stream) : 0;
    const uint64_t written0 = stream != nullptr ? cs_get_bytes_written(stream) : 0;
    uint32_t flags = 0;
    uint16_t version = VNP4_PROTOCOL_V2;
    zr_errstack_t *e = nullptr;
    // Without input on the configuration channel nothing is read, and flags 0 with protocol
    // version 2 stand.
    if (transact_available(t, VNP4_CHANNEL_CONFIGURATION) != 0)
        e = vd_vnp4_read_client_configuration(t, VNP4_CHANNEL_CONFIGURATION, &flags, &version);
    // A client that announces a newer version is served at VNP4_PROTOCOL_VERSION, an older one at
    // its own.
    const uint32_t protocol = std::min<uint32_t>(version, VNP4_PROTOCOL_VERSION);
    VD_LOG(log, ZR_LOG_DEBUG, "VNP4 version %u.", protocol);
    zr_observe_t *observe = transact_get_observe(t);
    // Created even when the configuration read failed, since the closing steps below use it on
    // every path. It gets one more than the pending count sent to the client: 32 becomes 33.
    vd_vnp4_menu_server_t *server =
        vd_vnp4_menu_server_create(calls, session, observe, pending + 1, maximum, flags, protocol);
    if (observe != nullptr) {
        vd_vnp_observe_start_time(observe);
        vd_vnp_observe_value(observe, "VNP4", VD_VNP_OBSERVE_VERSION);
    }
    // The error stays set after the cancel text, so the function goes on to the closing steps and
    // returns 2.
    if (e != nullptr)
        vd_vnp4_server_send_cancelled(t, log);
    else
        e = vd_vnp4_server_send_version(t, VNP4_PROTOCOL_VERSION);
    if (e == nullptr)
        e = transact_channel_reset(t, VNP4_CHANNEL_NAME);
    if (e == nullptr)
        e = vd_vnp4_write_server_configuration(t, VNP4_CHANNEL_CONFIGURATION, pending, menu_count,
                                               VNP4_SERVER_COMPRESS_HEADER_VERSION);
    char tag_text[VD_BLOB_TAG_TEXT_SIZE] = "";
    bool source_corrupt = false;
    while (e == nullptr) {
        if ((e = zr_miscsys_cancel_error()) != nullptr)
            break;
        // With a menu head ready the wait is skipped, so work already received is not held up by a
        // quiet connection.
        if (!vd_vnp4_menu_server_head_ready(server, t)) {
            bool arrived = false;
            if ((e = wait_for_input(t, log, &arrived)) != nullptr || !arrived)
                break;
        }
        uint32_t matched = 0;
        // Tag requests come before the menu step in each round, so a match ends the exchange
        // before another menu is handled.
        e = vd_vnp4_tag_server_run_with(calls, session, t, VNP4_CHANNEL_TAG, log, protocol,
                                        &matched, &source_corrupt, tag_text, observe);
        if (e != nullptr || matched != 0)
            break;
        e = vd_vnp4_menu_server_step(server, t, log, source_corrupt);
        if (e == nullptr && vd_vnp4_menu_server_done(server))
            break;
    }
    if (observe != nullptr)
        vd_vnp4_observe_transfer(observe, stream, read0, written0,
                                 vd_vnp4_menu_server_pre_dedup_bytes(server));
    // The tag server's text wins if it set one. The menu server's is copied now because the
    // failure line is written after that server is destroyed.
    if (tag_text[0] == '\0')
        std::snprintf(tag_text, sizeof tag_text, "%s", vd_vnp4_menu_server_tag_text(server));
    e = zr_errstack_keep_first(e, vd_vnp4_menu_server_finish(server, log));
    vd_vnp4_menu_server_destroy(server);
    if (e == nullptr)
        return 0;
    // Both reports read the error, so it is freed only after them.
    vd_trans_replicate_failure_line(tag_text, e);
    vd_trans_log_error(log, e);
    zr_errstack_destroy(e);
    return 2;
}

int vd_vnp4_server_run(vd_session_handle_t *session, transact_t *t, zr_log_t *log) {
    return vd_vnp4_server_run_with(vd_vnp_pool_local(), session, t, log);
}
