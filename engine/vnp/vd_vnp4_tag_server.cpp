// The tag server: each request looked up by tag in the target pool, one reference counted when
// the request and the pool's UpdateReplicatedBlobReferenceCounts both ask for it, the answer's
// kind by the look-up's outcome.
#include "engine/vnp/vd_vnp4_tag_server.h"

#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp4_tag_reply.h"
#include "engine/vnp/vd_vnp4_tag_request.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_miscsys.h"

#include <cstring>

namespace {

// Serves tag requests from a channel until none is available, finishing each before the next is
// read, and flushes the answers together at the end. Two kinds of error are kept apart: one from
// cancelling, reading or writing ends the loop and goes to the caller, while one from the pool
// look-up only decides the answer and is then destroyed by the small helper here, which accepts
// null. An absent BLOB of length 0 is stored on the spot and from then on treated as a match.
void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

} // namespace

zr_errstack_t *vd_vnp4_tag_server_store_empty_blob(const vd_vnp_pool_t *calls,
                                                   vd_session_handle_t *session,
                                                   const vd_blob_tag_t *tag, zr_log_t *log) {
    vd_vnp_store_options_t options{};
    options.update_references = 1;
    vd_handle_store_parsed_t *store = nullptr;
    zr_errstack_t *e = calls->store_parsed_create(session, &options, log, &store);
    if (e == nullptr) {
        // The finish call takes a writable tag pointer, so the tag is copied into a buffer of the
        // greatest width. With a 20-byte tag the bytes after the first 20 stay zero.
        uint8_t bytes[VD_BLOB_TAG_MAX_WIDTH] = {};
        const uint32_t width = vd_blob_tag_get_width(tag);
        std::memcpy(bytes, vd_blob_tag_get_data(tag), width);
        e = calls->store_parsed_finish(store, log, bytes);
    }
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_to_ascii(tag, text);
    VD_LOG(log, ZR_LOG_DEBUG,
           e == nullptr ? "Replication stored BLOB %s." : "Replication failed on BLOB %s.", text);
    // A store can exist even though an error is set. It is cancelled only if it has not ended yet,
    // and destroyed in either case. The cancel's own error is dropped so that the caller sees the
    // one that caused it.
    if (store != nullptr) {
        if (e != nullptr && !calls->store_parsed_has_ended(store))
            drop(calls->store_parsed_cancel(store, log));
        calls->store_parsed_destroy(store, log);
    }
    return e;
}

zr_errstack_t *vd_vnp4_tag_server_run_with(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                                           transact_t *t, uint16_t channel, zr_log_t *log,
                                           uint32_t protocol_version, uint32_t *matched,
                                           bool *source_corrupt, char *tag_text,
                                           zr_observe_t *observe) {
    vd_vollerand_t *pool = calls->session_handle_get_vollerand(session);
    const vd_settings_t *settings = calls->vollerand_get_settings(pool);
    vd_statistics_t *statistics = calls->vollerand_get_statistics(pool);
    // Both settings are read once, before the loop, so one run judges all its requests by the same
    // values.
    const bool pool_updates =
        vd_settings_get(settings, VD_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS) == 1;
    const bool defer = vd_settings_get(settings, VD_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1;
    zr_errstack_t *error = nullptr;
    uint32_t replies = 0;
    while (error == nullptr) {
        // Cancellation is tested between requests, so a request already read still gets its
        // answer.
        if ((error = zr_miscsys_cancel_error()) != nullptr)
            break;
        if (transact_available(t, channel) == 0)
            break;
        vd_vnp4_tag_request_t request;
        if ((error = vd_vnp4_tag_request_read(&request, t, channel)) != nullptr)
            break;
        if (request.tag == nullptr) {
            // A tag of no bytes names no BLOB: answered as a failure, never looked up.
            vd_vnp4_tag_request_finalise(&request);
            error = zr_errstack_create(10031, "Received a tag request without a tag.");
            break;
        }
        char text[VD_BLOB_TAG_TEXT_SIZE];
        vd_blob_tag_to_ascii(request.tag, text);
        if (tag_text != nullptr)
            std::strcpy(tag_text, text);
        if (source_corrupt != nullptr)
            *source_corrupt = (request.flags & VNP4_TAG_FLAG_SOURCE_CORRUPT) != 0;
        vd_statistics_add(statistics, log, VD_STAT_TARGET_REPLICATE_COUNT, 1);
        const bool asked = request.update_reference_count != 0;
        if (observe != nullptr)
            zr_observe_update(observe, "Update Reference Counts on Target", asked ? "Yes" : "No",
                              0);
        const bool update = asked && pool_updates;
        vd_operation_statistics_t op;
        vd_operation_statistics_initialise(&op);
        zr_errstack_t *found = calls->store_parsed_increment_reference_count(
            session, log, vd_blob_tag_get_data(request.tag), vd_blob_tag_get_width(request.tag),
            update ? 1 : 0, false, true, defer, &op);
        // From here the kind and the look-up's error move together: a kind that is an ordinary
        // answer leaves the error null, and only a failure carries it into the reply.
        uint32_t kind = VNP4_TAG_MATCHED;
        const uint32_t code = found != nullptr ? zr_errstack_get_code(found) : 0;
        if (found == nullptr) {
            VD_LOG(log, ZR_LOG_DEBUG,
                   update ? "Replication matched and incremented BLOB %s."
                          : "Replication matched BLOB %s.",
                   text);
        } else if (code == 5 || code == 7) {
            VD_LOG(log, ZR_LOG_DEBUG,
                   code == 5 ? "Replication not present BLOB %s."
                             : "Store parsed tag not supported BLOB %s.",
                   text);
            // Absence (5) and an unsupported tag (7) get the same answer. This is the one outcome
            // that takes 1 off the stored BLOB count.
            kind = VNP4_TAG_NOT_PRESENT;
            drop(found);
            found = nullptr;
            vd_statistics_add(statistics, log, VD_STAT_OP_STORE_BLOB_COUNT, -1);
        } else if (code == 6) {
            VD_LOG(log, ZR_LOG_DEBUG, "Replication matched corrupt BLOB %s.", text);
            // A corrupt match is not counted in *matched and does not reach the empty store below,
            // even when the length is 0.
            kind = VNP4_TAG_MATCHED_CORRUPT;
            drop(found);
            found = nullptr;
        } else {
            kind = VNP4_TAG_FAILED;
        }
        // No data would follow for an empty BLOB, so it is stored now. For example, code 5 with
        // length 0 gives not present, then matched if the store succeeds, and the block below
        // counts it like any other match.
        if (kind == VNP4_TAG_NOT_PRESENT && request.blob_length == 0) {
            found = vd_vnp4_tag_server_store_empty_blob(calls, session, request.tag, log);
            kind = found == nullptr ? VNP4_TAG_MATCHED : VNP4_TAG_FAILED;
        }
        if (kind == VNP4_TAG_MATCHED) {
            if (matched != nullptr)
                (*matched)++;
            vd_trans_log_replicate(calls, pool, log, t, true, !asked, false,
                                   vd_blob_tag_get_data(request.tag), nullptr, 0);
            vd_statistics_add(statistics, log, VD_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                              int64_t(request.blob_length));
            // This must stay after the test for a plain match, since it replaces that kind.
            // Version 3 is told matched; version 4 is told referenced or unreferenced by the
            // pool's setting, whether or not this request asked for a reference.
            if (protocol_version > 3)
                kind = pool_updates ? VNP4_TAG_MATCHED_REFERENCED : VNP4_TAG_MATCHED_UNREFERENCED;
        }
        // The reply needs both the tag and the look-up's error, so they are released only after it
        // is written. A failed look-up does not stop the loop; a failed write does.
        error = vd_vnp4_tag_reply_write(request.tag, kind, found, t, channel);
        drop(found);
        replies++;
        vd_vnp4_tag_request_finalise(&request);
    }
    // Answers already written are flushed even when the loop ended in an error, unless the
    // connection itself has failed. The loop's error takes precedence over one from the flush.
    if (replies != 0 && !transact_failed(t))
        error = zr_errstack_keep_first(error, transact_flush_nothrow(t, channel));
    return error;
}

zr_errstack_t *vd_vnp4_tag_server_run(vd_session_handle_t *session, transact_t *t, uint16_t channel,
                                      zr_log_t *log, uint32_t protocol_version, uint32_t *matched,
                                      bool *source_corrupt, char *tag_text, zr_observe_t *observe) {
    return vd_vnp4_tag_server_run_with(vd_vnp_pool_local(), session, t, channel, log,
                                       protocol_version, matched, source_corrupt, tag_text,
                                       observe);
}
