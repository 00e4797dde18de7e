// StoreVNP, client and server. The client names its options on channels 8 to 12, the tag (or
// "None") on channel 1; with a tag the server answers on channel 2 whether it holds the BLOB.
// Otherwise the VNP3 sender and receiver move the blocklets on channels 3, 4 and 6, and at the
// end the server sends the status on channels 0 and 1 and the stored BLOB's tag on channel 5.
#include "engine/session/vd_trans_store_vnp.h"

#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/net/cs.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs the sending side of one BLOB store over a connection. Create sets up the VNP sender, the
// opening exchange sends the options and may settle the store by tag alone, and writes or a
// whole-BLOB send then feed the sender until finish or cancel ends the transfer and the exchange.
// The closed field enforces that order: once it is set, write, finish and cancel refuse, and
// destroy asserts it. A stream's caller makes these steps one by one, while replication runs them
// in a single call. Errors are owned pointers, NULL meaning success, and the first failure
// outranks those of the clean-up after it.
constexpr const char *UPDATE_REFERENCES_NAME = "Update Reference Counts on Target";
constexpr const char *SKIP_COMPRESSION_NAME = "Skip Compression";

const char *yes_no(bool v) {
    return v ? "Yes" : "No";
}

// For clean-up errors that would hide the failure already being returned; it frees them and
// accepts NULL.
void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

std::string tag_text(const uint8_t *tag, uint32_t width) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(tag, width, text);
    return text;
}

uint32_t tag_width(const vd_settings_t *settings) {
    return vd_settings_get_blob_tag_length(settings);
}

// Ends the exchange on our side and waits for the peer's end.
void end_exchange(transact_t *t) {
    transact_send_eot(t);
    transact_wait_eot(t);
    transact_complete(t);
}

// The Cancel step: the transfer is cancelled towards the server, the exchange ended.
zr_errstack_t *cancel_now(vd_trans_store_vnp_t *s) {
    // A sender that has already ended is not cancelled a second time. The exchange below is ended
    // either way, even when the cancel itself fails.
    zr_errstack_t *e = vd_vnp_has_ended(s->vnp) ? nullptr : vd_vnp_cancel(s->vnp);
    zr_errstack_t *t = vd_trans_client_frame(
        s->transaction, [&](zr_errstack_t *&) { end_exchange(s->transaction); });
    // Closed whatever went wrong, so that destroy can follow and no second finish or cancel is
    // attempted.
    s->closed = 1;
    return zr_errstack_keep_first(e, t);
}

// The Finish step.
zr_errstack_t *finish_now(vd_trans_store_vnp_t *s, uint8_t *tag) {
    zr_errstack_t *e = nullptr;
    // finish_pending is cleared when the server has answered by tag; no transfer took place then,
    // so there is nothing for the sender to finish.
    if (!vd_vnp_has_ended(s->vnp) && s->finish_pending != 0)
        e = vd_vnp_finish(s->vnp);
    transact_t *t = s->transaction;
    zr_errstack_t *caught = vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        // The peer's end is awaited before status and tag are read, so the length check below
        // judges what the server sent as a whole.
        transact_send_eot(t);
        transact_wait_eot(t);
        // When the sender failed, its error is the result and the status is not read, but the
        // exchange is still ended.
        if (e == nullptr)
            own = vd_trans_receive_status(t, VD_STORE_VNP_STATUS, VD_STORE_VNP_TAG);
        if (own == nullptr && e == nullptr && tag != nullptr) {
            const uint32_t width = tag_width(s->target_settings);
            // The tag must have exactly the target's length. With a length of 20, a reply of 16
            // bytes gives error 10021 and leaves the caller's buffer untouched.
            if (transact_available(t, VD_STORE_VNP_STORED_TAG) != width) {
                own = zr_errstack_create(10021, "Internal reference #81DDD5E5.");
                zr_errstack_add(own, "Error retrieving BLOB tag.");
            } else {
                transact_read(t, VD_STORE_VNP_STORED_TAG, tag, width);
            }
        }
        transact_complete(t);
    });
    s->closed = 1;
    return zr_errstack_keep_first(e, caught);
}

} // namespace

// Called first by the operations that take an existing record. Destroy replaces both guards with
// other values, so a stale pointer is likely to be noticed as well as an overwritten record.
void vd_trans_store_vnp_check(const vd_trans_store_vnp_t *s) {
    ZR_ASSERT(s != nullptr, "StoreVNP record is NULL.");
    ZR_ASSERT(s->head_guard == VD_TRANS_STORE_VNP_HEAD && s->tail_guard == VD_TRANS_STORE_VNP_TAIL,
              "StoreVNP record is corrupt.");
}

// The record owns the sender it creates but borrows the transaction, the target settings and the
// log, which must outlive it. On failure out stays NULL and there is nothing to destroy.
zr_errstack_t *vd_trans_store_vnp_create(const vd_trans_store_vnp_parameters_t *p,
                                         transact_t *transaction, const vd_settings_t *target,
                                         const vd_settings_t *local, uint16_t shift,
                                         zr_observe_t *observe, zr_log_t *log,
                                         vd_trans_store_vnp_t **out) {
    *out = nullptr;
    uint32_t first = 0;
    // Without local settings the formats count as different, which later keeps the opening
    // exchange from offering a tag.
    const bool equal = local != nullptr && vd_settings_compare(target, local, 1, &first);
    // The caller's wish to send blocklets as held is granted when local settings exist, compare
    // equal to the target's and name the same compression function. If any of these fails,
    // compressed becomes 0, and the sender and the option sent to the server both follow that
    // value rather than the caller's.
    const bool compressed = p->compressed != 0 && local != nullptr && equal &&
                            vd_settings_get(target, VD_SETTING_COMPRESSION_FUNCTION) ==
                                vd_settings_get(local, VD_SETTING_COMPRESSION_FUNCTION);
    vd_vnp_t *vnp = nullptr;
    zr_errstack_t *e =
        vd_vnp_create(vd_vnp_descriptor_t{p->version, compressed ? 1u : 0u, p->filter_type},
                      compressed ? 1 : 0, transaction, VD_STORE_VNP_MENU, VD_STORE_VNP_ROUND,
                      VD_STORE_VNP_ERRORS, target, local, shift, observe, log, &vnp);
    if (e != nullptr)
        return e;
    // The initialiser below is positional and must keep the field order of the struct. It starts
    // with finish_pending 1 and closed 0.
    auto *s = static_cast<vd_trans_store_vnp_t *>(zr_mem_alloc(sizeof(vd_trans_store_vnp_t)));
    *s = vd_trans_store_vnp_t{VD_TRANS_STORE_VNP_HEAD,
                              transaction,
                              target,
                              equal ? 1u : 0u,
                              vnp,
                              1,
                              0,
                              compressed ? 1u : 0u,
                              log,
                              VD_TRANS_STORE_VNP_TAIL};
    *out = s;
    return nullptr;
}

// Sends the options and, where possible, asks for the BLOB by tag. NULL with the record still open
// means the transfer may start; NULL with present set means the server has the BLOB and the
// exchange is over. Every error return leaves the record closed, so the caller has just to destroy
// it.
zr_errstack_t *vd_trans_store_vnp_client_open(vd_trans_store_vnp_t *s, uint32_t link_compression,
                                              const uint8_t *tag, uint64_t blob_length,
                                              uint32_t flags, bool skip_compression,
                                              bool skip_filter, bool skip_compaction,
                                              zr_observe_t *observe, bool *present) {
    vd_trans_store_vnp_check(s);
    // Tag and present come together or not at all, which is why the answer is written through
    // present below without another test.
    ZR_ASSERT((tag == nullptr) == (present == nullptr),
              "vd_trans_store_vnp.client_open: BLOB tag/is present mismatch.");
    if (present != nullptr)
        *present = false;
    transact_t *t = s->transaction;
    cs_t *stream = transact_get_cs(t);
    // The stream's counters run for the whole connection, so the starting values are kept and
    // subtracted later. If 5000 bytes had been read before and 5300 after, this exchange reports
    // 300.
    const uint64_t read0 = stream != nullptr ? cs_get_bytes_read(stream) : 0;
    const uint64_t written0 = stream != nullptr ? cs_get_bytes_written(stream) : 0;
    // The flag says skip, the option says update: flags 0 sends "Yes" and flags 1 sends "No".
    const bool update = (flags & VD_TRANS_STORE_VNP_SKIP_REFERENCE) == 0;
    if (observe != nullptr) {
        zr_observe_update(observe, UPDATE_REFERENCES_NAME, yes_no(update), 0);
        zr_observe_update(observe, SKIP_COMPRESSION_NAME, yes_no(skip_compression), 0);
    }
    bool answered = false;
    zr_errstack_t *e = vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        // Link compression is set on the menu channel before the sender puts anything there; the
        // server sets up decompression on the same channel before it reads the request.
        if (link_compression != 0)
            transact_send_compress(t, VD_STORE_VNP_MENU, link_compression);
        // The name goes out on the channel number that later carries the server's status back; the
        // two travel in opposite directions.
        transact_write_text(t, VD_STORE_VNP_STATUS, "StoreVNP");
        transact_end_channel(t, VD_STORE_VNP_STATUS);
        vd_trans_send(t, VD_STORE_VNP_SKIP_COMPRESSION, yes_no(skip_compression));
        vd_trans_send(t, VD_STORE_VNP_COMPRESSED, yes_no(s->compressed != 0));
        vd_trans_send(t, VD_STORE_VNP_SKIP_FILTER, yes_no(skip_filter));
        vd_trans_send(t, VD_STORE_VNP_SKIP_COMPACTION, yes_no(skip_compaction));
        // A tag is offered when both sides' settings compare equal and the target's tag setting is
        // not 2, the value for which the server does no lookup either. In the other cases "None"
        // is sent and the transfer follows without a question, leaving answered false.
        if (tag == nullptr || vd_settings_get(s->target_settings, VD_SETTING_BLOB_TAG) == 2 ||
            s->formats_equal != 1) {
            vd_trans_send(t, VD_STORE_VNP_TAG, "None");
            return;
        }
        vd_trans_send(t, VD_STORE_VNP_UPDATE_REFERENCES, yes_no(update));
        transact_send_bytes(t, VD_STORE_VNP_TAG, tag, tag_width(s->target_settings));
        std::string answer;
        // "Yes" and "Error" both end the request here, "No" lets the transfer begin, and any other
        // text is a protocol error, 10021.
        own = vd_trans_read_string(t, VD_STORE_VNP_PRESENT, 255, &answer);
        if (own != nullptr)
            return;
        if (answer == "Yes") {
            answered = true;
            *present = true;
        } else if (answer == "Error") {
            // The server has given up and its reason is on the status channel, so this takes the
            // same finish as "Yes" but leaves present false.
            answered = true;
        } else if (answer != "No") {
            own = zr_errstack_create(10021, "Internal reference #19A9FE41.");
            zr_errstack_add(own, "The client received an unknown response to whether the BLOB is "
                                 "present.");
        }
    });
    if (e != nullptr) {
        if (transact_failed(t)) {
            // The connection is lost: nothing more can be said to the server.
            s->closed = 1;
            return e;
        }
        // The first error explains the failure; one from the cancel is discarded.
        drop(cancel_now(s));
        return e;
    }
    if (!answered)
        return nullptr;
    // The server already regards the exchange as finished, so finish_now must skip the sender and
    // just collect the status.
    s->finish_pending = 0;
    e = finish_now(s, nullptr);
    if (e == nullptr && *present && observe != nullptr) {
        vd_vnp_observe_tag(observe, tag, tag_width(s->target_settings));
        char value[32];
        std::snprintf(value, sizeof value, "%" PRIu64,
                      stream != nullptr ? cs_get_bytes_read(stream) - read0 : 0);
        vd_vnp_observe_value(observe, value, VD_VNP_OBSERVE_ACTUAL_RX);
        std::snprintf(value, sizeof value, "%" PRIu64,
                      stream != nullptr ? cs_get_bytes_written(stream) - written0 : 0);
        vd_vnp_observe_value(observe, value, VD_VNP_OBSERVE_ACTUAL_TX);
        // The full length is reported as the size before deduplication although no blocklet was
        // sent: a 1000000-byte BLOB shows 1000000 here beside the small actual byte counts above.
        // Length 0 reports nothing.
        if (blob_length != 0) {
            std::snprintf(value, sizeof value, "%" PRIu64, blob_length);
            vd_vnp_observe_value(observe, value, VD_VNP_OBSERVE_PRE_DEDUP_SIZE);
            vd_vnp_observe_value(observe, value, VD_VNP_OBSERVE_PRE_DEDUP_TX);
        }
    }
    return e;
}

zr_errstack_t *vd_trans_store_vnp_open(uint32_t version, vd_client_t *client, uint16_t shift,
                                       bool skip_compression, bool skip_compaction,
                                       uint8_t filter_type, zr_observe_t *observe, zr_log_t *log,
                                       vd_trans_store_vnp_t **out) {
    *out = nullptr;
    // A stream has no pool of its own, so blocklets are not offered as held compressed, and with
    // NULL local settings the opening exchange sends "None" for the tag.
    const vd_trans_store_vnp_parameters_t p{version, 0, filter_type};
    vd_trans_store_vnp_t *s = nullptr;
    zr_errstack_t *e =
        vd_trans_store_vnp_create(&p, vd_client_get_transaction(client),
                                  vd_client_get_settings(client), nullptr, shift, observe, log, &s);
    if (e != nullptr)
        return e;
    e = vd_trans_store_vnp_client_open(s, vd_client_get_link_compression(client), nullptr, 0, 0,
                                       skip_compression, filter_type == 1, skip_compaction, observe,
                                       nullptr);
    if (e != nullptr) {
        // Destroy asserts a closed record, so the flag is set before it on this path.
        s->closed = 1;
        vd_trans_store_vnp_destroy(s);
        return e;
    }
    *out = s;
    return nullptr;
}

// Passes the bytes to the sender. A failure ends the exchange and closes the record at once, so
// the caller then goes straight to destroy; a cancel would be refused.
zr_errstack_t *vd_trans_store_vnp_write(vd_trans_store_vnp_t *s, const void *data,
                                        uint32_t length) {
    vd_trans_store_vnp_check(s);
    if (s->closed != 0) {
        ZR_ASSERT_FAIL("Transaction is closed.");
        return zr_errstack_create(10000, "Transaction is closed.");
    }
    zr_errstack_t *e = vd_vnp_write(s->vnp, data, length);
    if (e != nullptr) {
        // The write error is the one returned, so whatever goes wrong while ending the exchange is
        // dropped.
        drop(vd_trans_client_frame(s->transaction,
                                   [&](zr_errstack_t *&) { end_exchange(s->transaction); }));
        s->closed = 1;
    }
    return e;
}

// Closes the record whatever the outcome, so a failed finish cannot be repeated or followed by a
// cancel. A NULL tag skips reading the stored tag but not the status.
zr_errstack_t *vd_trans_store_vnp_finish(vd_trans_store_vnp_t *s, uint8_t *tag) {
    vd_trans_store_vnp_check(s);
    if (s->closed != 0) {
        ZR_ASSERT_FAIL("Transaction is closed.");
        return zr_errstack_create(10000, "Transaction is closed.");
    }
    return finish_now(s, tag);
}

// Abandons the store. The error returned concerns the cancelling itself, and the record is closed
// even then.
zr_errstack_t *vd_trans_store_vnp_cancel(vd_trans_store_vnp_t *s) {
    vd_trans_store_vnp_check(s);
    if (s->closed != 0) {
        ZR_ASSERT_FAIL("Transaction is closed.");
        return zr_errstack_create(10000, "Transaction is closed.");
    }
    return cancel_now(s);
}

bool vd_trans_store_vnp_is_closed(const vd_trans_store_vnp_t *s) {
    vd_trans_store_vnp_check(s);
    return s->closed != 0;
}

// Accepts NULL, but a live record must have been finished, cancelled or closed by a failure first.
// It frees the sender and the record; the borrowed transaction, settings and log are left alone.
void vd_trans_store_vnp_destroy(vd_trans_store_vnp_t *s) {
    if (s == nullptr)
        return;
    vd_trans_store_vnp_check(s);
    ZR_ASSERT(s->closed != 0, "Transaction is not closed.");
    vd_vnp_destroy(s->vnp);
    s->head_guard = VD_TRANS_STORE_VNP_HEAD_DEAD;
    s->tail_guard = VD_TRANS_STORE_VNP_TAIL_DEAD;
    zr_mem_free(s);
}

// Looks the BLOB up in the source pool, opens the exchange with its tag, and then either takes the
// server's "present" or sends the BLOB and finishes. The record lives and dies within this call.
// Pool access goes through the calls table, so the same steps work over whichever pool the table
// stands for.
zr_errstack_t *vd_trans_store_vnp_replicate_over(
    const vd_vnp_pool_t *calls, const vd_trans_store_vnp_parameters_t *p, zr_log_t *log,
    vd_session_handle_t *session, transact_t *transaction, const vd_settings_t *target,
    uint32_t link_compression, bool skip_compression, bool skip_compaction, uint32_t flags,
    const uint8_t *tag, uint8_t *out_tag, zr_observe_t *observe) {
    vd_vollerand_t *pool = calls->session_handle_get_vollerand(session);
    const vd_settings_t *local = calls->vollerand_get_settings(pool);
    const uint32_t width = calls->vollerand_get_blob_tag_length(pool);
    vd_trans_store_vnp_t *s = nullptr;
    zr_errstack_t *e =
        vd_trans_store_vnp_create(p, transaction, target, local, 0, observe, log, &s);
    if (e != nullptr)
        return e;
    vd_blob_tag_t blob_tag;
    vd_blob_tag_initialise(&blob_tag, tag, width);
    uint64_t references = 0, length = 0;
    uint32_t blob_flags = 0;
    bool incomplete = false;
    e = vd_vnp_query_blob_with(calls, session, log, &blob_tag, &references, &length, &blob_flags,
                               &incomplete);
    const std::string text = tag_text(tag, width);
    // Possible corruption does not stop the replication: it is logged, and the BLOB is sent
    // regardless.
    const bool corrupt = (blob_flags & VD_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    if (e == nullptr && corrupt)
        VD_LOG(log, ZR_LOG_WARNING, "Source BLOB %s is corrupt, attempting to replicate anyway.",
               text.c_str());
    bool present = false;
    // Whether filtering is skipped follows the flag stored with the source BLOB, not a choice of
    // the caller.
    if (e == nullptr)
        e = vd_trans_store_vnp_client_open(
            s, link_compression, tag, length, flags, skip_compression,
            (blob_flags & VD_BLOB_FLAG_SKIPPED_FILTER) != 0, skip_compaction, observe, &present);
    // Counted once the opening has succeeded, so a BLOB already present counts and so does one
    // whose transfer fails afterwards.
    if (e == nullptr)
        vd_statistics_add(calls->vollerand_get_statistics(pool), log,
                          VD_STAT_SOURCE_REPLICATE_COUNT, 1);
    if (e == nullptr && present) {
        // The server can answer "present" only when the settings compared equal, so the source's
        // tag also stands as the target's.
        std::memcpy(out_tag, tag, width);
    } else if (e == nullptr) {
        if (corrupt && references != 0)
            vd_vnp_reset_resend_window(s->vnp);
        e = vd_vnp_blob_send_with(s->vnp, calls, log, session, &blob_tag, length);
        if (e == nullptr)
            e = finish_now(s, out_tag);
        else if (!s->closed)
            drop(cancel_now(s));
        // Code 6 from the transfer becomes 17 when the query had reported its result as
        // incomplete; otherwise 6 is returned unchanged. A code 6 from the query itself does not
        // reach this test.
        if (e != nullptr && zr_errstack_get_code(e) == 6 && incomplete) {
            VD_LOG(log, ZR_LOG_INFORMATION,
                   "Transient Vollerand issues prevented replicating "
                   "BLOB %s.",
                   text.c_str());
            zr_errstack_set_code(e, 17);
            zr_errstack_add(e, "Transient Vollerand issues prevented replicating BLOB %s.",
                            text.c_str());
        }
    } else if (s->closed == 0) {
        drop(cancel_now(s));
    }
    s->closed = 1;
    vd_trans_store_vnp_destroy(s);
    vd_blob_tag_finalise(&blob_tag);
    // Successes alone are logged here. The record is gone by now, so the line is built from the
    // locals, with the target's tag length for out_tag.
    if (e == nullptr)
        vd_trans_replicate_log(calls, pool, log, transaction, false,
                               (flags & VD_TRANS_STORE_VNP_SKIP_REFERENCE) != 0, !present, tag,
                               out_tag, tag_width(target));
    return e;
}

// Supplies the local pool's call table and takes the transaction, target settings and link
// compression from the client's connection.
zr_errstack_t *vd_trans_store_vnp_replicate(const vd_trans_store_vnp_parameters_t *p, zr_log_t *log,
                                            vd_session_handle_t *session, vd_client_t *client,
                                            bool skip_compression, bool skip_compaction,
                                            uint32_t flags, const uint8_t *tag, uint8_t *out_tag,
                                            zr_observe_t *observe) {
    return vd_trans_store_vnp_replicate_over(
        vd_vnp_pool_local(), p, log, session, vd_client_get_transaction(client),
        vd_client_get_settings(client), vd_client_get_link_compression(client), skip_compression,
        skip_compaction, flags, tag, out_tag, observe);
}
