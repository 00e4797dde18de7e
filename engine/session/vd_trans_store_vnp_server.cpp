// The server's half of StoreVNP: the presence short-cut by tag, then the VNP3 receiver into a
// parsed store of the session's pool, the status and the stored BLOB's tag.
#include "engine/session/vd_trans_store_vnp.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp3_receiver.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "engine/vnp/vd_vnp_pool.h"

#include <cstring>
#include <string>

namespace {

// Serves one StoreVNP request against a pool. The opening step reads the tag and tries to take a
// reference on the BLOB, which can settle the request without a transfer; otherwise the receiving
// step fills a parsed store from the VNP3 receiver, finishes it and returns the new tag. Both work
// on one server_state built per request, whose tag, update and ended_early fields steer the
// logging and the closing. A result of 0 means the exchange was brought to its end, 2 that the
// connection is to be dropped. Raised transaction errors are caught at the entry point and also
// give 2.
struct server_state {
    const vd_vnp_pool_t *calls;
    transact_t *t;
    zr_log_t *log;
    vd_session_handle_t *session;
    vd_vollerand_t *pool;
    zr_observe_t *observe;
    uint32_t width;
    // The client's tag or, after a store without one, the tag of what was stored. has_tag stays
    // false in the second case.
    uint8_t tag[VD_BLOB_TAG_MAX_WIDTH] = {};
    bool has_tag = false;
    // Starts as the pool's own setting and becomes true when a BLOB offered by tag turns out not
    // to be present.
    bool update = false;
    // Set from the receiver's cancelled result; no status and no stored tag are sent after that.
    bool ended_early = false;
};

std::string tag_text(const server_state &s) {
    if (!s.has_tag)
        return "";
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(s.tag, s.width, text);
    return text;
}

// Leaves the error with the caller, which destroys it afterwards.
void log_failure(const server_state &s, zr_errstack_t *e) {
    vd_trans_replicate_failure_line(tag_text(s).c_str(), e);
    vd_trans_log_error(s.log, e);
}

// The status (unless the transfer ended early), then the end of the exchange. A given error is
// logged and destroyed.
void server_finish(server_state &s, zr_errstack_t *error) {
    if (!s.ended_early)
        if (zr_errstack_t *e =
                vd_trans_send_status(s.t, error, VD_STORE_VNP_STATUS, VD_STORE_VNP_TAG)) {
            vd_trans_log_error(s.log, e);
            zr_errstack_destroy(e);
        }
    if (error != nullptr) {
        log_failure(s, error);
        zr_errstack_destroy(error);
    }
    // The status has to be written before this, since our end closes what we send in the exchange.
    transact_send_eot(s.t);
    transact_wait_eot(s.t);
    transact_complete(s.t);
}

// Reads a yes/no option with "No" as the fallback: a failed read, or any text but exactly "Yes",
// gives false.
bool yes(transact_t *t, uint16_t channel) {
    std::string text;
    zr_errstack_t *e = vd_trans_read_string(t, channel, 255, &text);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return false;
    }
    return text == "Yes";
}

// The opening: true when the exchange is over (present, or a refusal sent).
bool server_open(server_state &s) {
    transact_t *t = s.t;
    const vd_settings_t *settings = s.calls->vollerand_get_settings(s.pool);
    s.update = vd_settings_get(settings, VD_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS) == 1;
    // Counted before the tag is read, so a request refused for a malformed tag is counted too.
    vd_statistics_add(s.calls->vollerand_get_statistics(s.pool), s.log,
                      VD_STAT_TARGET_REPLICATE_COUNT, 1);
    transact_wait_channel(t, VD_STORE_VNP_TAG);
    const uint32_t got = transact_available(t, VD_STORE_VNP_TAG);
    // The length tells the cases apart. In a pool with 20-byte tags, 20 bytes are a tag, 4 bytes
    // are "None" and lead straight to the transfer, and 16 bytes are refused with error 10021.
    if (got == 4 && s.width != 4) {
        transact_skip(t, VD_STORE_VNP_TAG, 4); // "None"
        return false;
    }
    if (got != s.width || got == 0) {
        zr_errstack_t *e = zr_errstack_create(10021, "Internal reference #B129C341.");
        zr_errstack_add(e, "The server received a malformed BLOB tag.");
        server_finish(s, e);
        return true;
    }
    transact_read(t, VD_STORE_VNP_TAG, s.tag, got);
    s.has_tag = true;
    // The pool's own setting decides; a source may send either value.
    const bool asked = yes(t, VD_STORE_VNP_UPDATE_REFERENCES);
    if (asked != s.update)
        VD_LOG(s.log, ZR_LOG_INFORMATION,
               "The source asked %s reference counts for BLOB %s; this pool's setting %s them.",
               asked ? "to update" : "not to update", tag_text(s).c_str(),
               s.update ? "updates" : "does not update");
    if (s.observe != nullptr)
        zr_observe_update(s.observe, "Update Reference Counts on Target", s.update ? "Yes" : "No",
                          0);
    bool present = false;
    // With this setting at 2 no lookup is made; the answer is "No" and the BLOB is transferred.
    if (vd_settings_get(settings, VD_SETTING_BLOB_TAG) != 2) {
        vd_operation_statistics_t statistics;
        vd_operation_statistics_initialise(&statistics);
        // Lookup and counting are one call: success means the BLOB is present and, if update is
        // set, its reference is already counted.
        zr_errstack_t *e = s.calls->store_parsed_increment_reference_count(
            s.session, s.log, s.tag, s.width, s.update ? 1 : 0, false, true,
            vd_settings_get(settings, VD_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1,
            &statistics);
        const uint32_t code = e != nullptr ? zr_errstack_get_code(e) : 0;
        // Codes 5, 6 and 7 are treated as "not present" and lead to a transfer. Any other failure
        // ends the request.
        if (e != nullptr && code != 5 && code != 6 && code != 7) {
            // The client reads this channel before the status, so it needs an answer here even on
            // failure; "Error" sends it on to the status for the reason.
            vd_trans_send(t, VD_STORE_VNP_PRESENT, "Error");
            server_finish(s, e);
            return true;
        }
        if (e != nullptr)
            zr_errstack_destroy(e);
        present = e == nullptr;
    }
    vd_trans_send(t, VD_STORE_VNP_PRESENT, present ? "Yes" : "No");
    if (s.observe != nullptr)
        vd_vnp_observe_tag(s.observe, s.tag, s.width);
    if (present) {
        server_finish(s, nullptr);
        vd_trans_replicate_log(s.calls, s.pool, s.log, t, true, !s.update, false, s.tag, nullptr,
                               0);
        return true;
    }
    // The copy about to be received is stored with its reference counted, whatever the pool's
    // setting for replicated BLOBs says.
    s.update = true;
    return false;
}

// Receiving; 0 or 2.
int server_receive(server_state &s) {
    transact_t *t = s.t;
    vd_vnp_store_options_t options{};
    options.skip_compression = yes(t, VD_STORE_VNP_SKIP_COMPRESSION) ? 1 : 0;
    const bool compressed = yes(t, VD_STORE_VNP_COMPRESSED);
    options.skip_filter = yes(t, VD_STORE_VNP_SKIP_FILTER) ? 1 : 0;
    options.skip_compaction = yes(t, VD_STORE_VNP_SKIP_COMPACTION) ? 1 : 0;
    options.update_references = s.update ? 1 : 0;
    // The store is cancelled and freed however the receive ends, a lost connection included.
    struct held_store {
        const server_state &s;
        vd_handle_store_parsed_t *store = nullptr;
        // Cancels a store that has not ended, frees it and hands any cancel error to the caller.
        // The pointer is cleared, so the destructor finds nothing to do after an explicit call.
        zr_errstack_t *end() {
            if (store == nullptr)
                return nullptr;
            zr_errstack_t *e = nullptr;
            if (!s.calls->store_parsed_has_ended(store))
                e = s.calls->store_parsed_cancel(store, s.log);
            s.calls->store_parsed_destroy(store, s.log);
            store = nullptr;
            return e;
        }
        ~held_store() {
            if (zr_errstack_t *e = end())
                zr_errstack_destroy(e);
        }
    } held{s};
    // A reference, so that the store created below lands directly in the holder and is covered
    // from that moment.
    vd_handle_store_parsed_t *&store = held.store;
    zr_errstack_t *e = s.calls->store_parsed_create(s.session, &options, s.log, &store);
    if (e != nullptr) {
        // The sender still has to be told, so the refusal goes through the receiver's channels;
        // the creation error stays the one reported.
        e = zr_errstack_keep_first(
            e, vd_vnp3_receive_cancel(t, VD_STORE_VNP_MENU, VD_STORE_VNP_ROUND, VD_STORE_VNP_ERRORS,
                                      s.session, nullptr, e));
    } else {
        uint8_t stored[VD_BLOB_TAG_MAX_WIDTH] = {};
        uint32_t cancelled = 0;
        e = vd_vnp3_block_receive_with(s.calls, t, s.log, VD_STORE_VNP_MENU, VD_STORE_VNP_ROUND,
                                       VD_STORE_VNP_ERRORS, compressed ? 1 : 0, s.session, store,
                                       s.observe, stored, &cancelled);
        s.ended_early = cancelled != 0;
        // A store is finished when the receive succeeded and was not cancelled; otherwise it stays
        // unfinished for the holder to cancel.
        if (e == nullptr && !s.ended_early) {
            e = s.calls->store_parsed_finish(store, s.log, stored);
            // The client accepts exactly this many bytes on the channel, so the full tag length is
            // sent.
            if (e == nullptr)
                transact_send_bytes(t, VD_STORE_VNP_STORED_TAG, stored, s.width);
            if (e == nullptr && !s.has_tag) // the line names what was stored
                std::memcpy(s.tag, stored, s.width);
        }
    }
    int result = 0;
    // After a protocol error the two sides no longer agree on the exchange, so neither status nor
    // end is sent; the error is logged and 2 drops the connection.
    if (e != nullptr && zr_errstack_get_code(e) == 10021 && !s.ended_early) {
        log_failure(s, e);
        zr_errstack_destroy(e);
        result = 2;
    } else {
        // Noted beforehand because server_finish destroys the error.
        const bool ok = e == nullptr;
        server_finish(s, e);
        if (ok && !s.ended_early)
            vd_trans_replicate_log(s.calls, s.pool, s.log, t, true, !s.update, true, s.tag, nullptr,
                                   0);
    }
    // Ended explicitly so that a failed cancel can be logged and turned into 2; the destructor
    // could only discard it.
    if (zr_errstack_t *end = held.end()) {
        vd_trans_log_error(s.log, end);
        zr_errstack_destroy(end);
        result = 2;
    }
    return result;
}

} // namespace

int vd_trans_store_vnp_server_with(const vd_vnp_pool_t *calls, transact_t *t, zr_log_t *log,
                                   vd_session_handle_t *session, uint32_t link_compression,
                                   uint32_t version, zr_observe_t *observe) {
    // The tag length needs the pool, which this initialiser is just fetching, so it starts at 0
    // and is set on the next line. The record stands outside the try block so that the handler can
    // still name the tag.
    server_state s{calls,   t, log, session, calls->session_handle_get_vollerand(session),
                   observe, 0};
    s.width = calls->vollerand_get_blob_tag_length(s.pool);
    if (observe != nullptr) {
        vd_vnp_observe_value(observe, vd_vnp_version_name(version), VD_VNP_OBSERVE_VERSION);
        vd_vnp_observe_start_time(observe);
    }
    try {
        zr_except_scope scope;
        if (link_compression != 0)
            transact_receive_decompress(t, VD_STORE_VNP_MENU);
        // True covers refusals as well as BLOBs already present: the client has had its answer and
        // the connection stays usable, hence 0.
        if (server_open(s))
            return 0;
        return server_receive(s);
    } catch (const zr_raise_t &raised) {
        // Errors that are not the transaction's own are passed on to the caller. By the time
        // either kind arrives here, unwinding has already cancelled and freed a store in progress.
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        zr_errstack_t *e = vd_trans_exception_error(t);
        log_failure(s, e);
        zr_errstack_destroy(e);
        return 2;
    }
}

// The same service on the local pool's call table.
int vd_trans_store_vnp_server(transact_t *t, zr_log_t *log, vd_session_handle_t *session,
                              uint32_t link_compression, uint32_t version, zr_observe_t *observe) {
    return vd_trans_store_vnp_server_with(vd_vnp_pool_local(), t, log, session, link_compression,
                                          version, observe);
}
