// XDR routines of the event records and of the event, asynchronous copy, replication,
// alert and status messages.
#include "transport/ost_records.h"
#include "transport/ost_xdr_fields.h"

using namespace ost_xdr_fields;

namespace {

// Gives the image routine the void-pointer form that ost_xdr_array calls for each element.
bool_t image_info_v2(XDR *x, void *r) {
    return xdr_ost_image_info_v2(x, static_cast<ost_image_info_v2_t *>(r));
}

} // namespace

// The order of the fields is the wire order, and the same chain serves encoding, decoding and
// freeing. It stops at the first failure; when freeing, the integer fields return TRUE, so the
// chain still reaches the text.
bool_t xdr_ost_event_request(XDR *x, ost_event_request_t *r) {
    return hyp(x, &r->sequence) && i32(x, &r->value) && str(x, &r->server_name);
}

bool_t xdr_ost_event_inline(XDR *x, ost_event_inline_t *r) {
    // Freeing ignores type and releases the texts of all arms, so it also works after a decode
    // that stopped early. This needs the pointers of unused arms to be null, so a record must be
    // zeroed before it is decoded.
    if (x->x_op == XDR_FREE)
        return str(x, &r->text) && xdr_ost_lsu_info(x, &r->lsu) &&
               xdr_ost_image_info_v2(x, &r->image) && str(x, &r->message);
    // When decoding, this fills in the type that the switch below tests, so it has to come first.
    if (!i32(x, &r->type))
        return FALSE;
    bool_t arm;
    switch (r->type) {
    case 1:
        arm = str(x, &r->text, TEXT) && hyp(x, &r->value) && i32(x, &r->word);
        break;
    case 2:
        arm = hyp(x, &r->value) && xdr_ost_lsu_info(x, &r->lsu);
        break;
    case 3:
    // Types 3 and 4 share one layout, with the word before the text; type 1 has its text first.
    case 4:
        arm = i32(x, &r->word) && str(x, &r->text, TEXT);
        break;
    case 5:
        arm = hyp(x, &r->value) && xdr_ost_image_info_v2(x, &r->image);
        break;
    default:
        // The layout of an unknown type is not known, so neither direction can go on. When
        // encoding, the type word is already in the stream by now, so the output is unusable after
        // a failure.
        return FALSE;
    }
    // The message follows the fields of whichever arm ran and is skipped if that arm failed.
    return arm && str(x, &r->message, OST_EVENT_MESSAGE_MAX);
}

bool_t xdr_ost_event_body(XDR *x, ost_event_body_t *r) {
    // Only the inline event can own memory; the detached arm holds just numbers.
    if (x->x_op == XDR_FREE)
        return xdr_ost_event_inline(x, &r->inline_event);
    if (!i32(x, &r->kind))
        return FALSE;
    switch (r->kind) {
    case OST_EVENT_DETACHED:
        return hyp(x, &r->payload_length) && i32(x, &r->payload_type) && i32(x, &r->value);
    case OST_EVENT_INLINE:
        return xdr_ost_event_inline(x, &r->inline_event);
    default:
        return FALSE;
    }
}

bool_t xdr_ost_event(XDR *x, ost_event_t *r) {
    return hyp(x, &r->event_id) && hyp(x, &r->sequence) && str(x, &r->server_name) &&
           hyp(x, &r->value) && xdr_ost_event_body(x, &r->body);
}

bool_t xdr_ost_event_payload(XDR *x, ost_event_payload_t *r) {
    // Shared by the free path and the image arm, so both use the same element size and routine.
    // OST_IMAGE_INFO_V2_MIN_WIRE lets a count too large for the remaining bytes fail before
    // allocation.
    auto images = [&] {
        return ost_xdr_array(x, reinterpret_cast<void **>(&r->images), &r->image_count,
                             OST_XDR_PAYLOAD_LIMIT, sizeof(ost_image_info_v2_t),
                             OST_IMAGE_INFO_V2_MIN_WIRE, image_info_v2);
    };
    // As with the inline event, both arms are freed whatever kind says, which relies on unused
    // pointers being null.
    if (x->x_op == XDR_FREE)
        return xdr_ost_server_info(x, &r->server) && str(x, &r->text) && images();
    if (!i32(x, &r->kind))
        return FALSE;
    switch (r->kind) {
    case OST_EVT_SRV_INFO:
        return hyp(x, &r->value) && xdr_ost_server_info(x, &r->server);
    case OST_EVT_IMG_DUP:
        return str(x, &r->text) && hyp(x, &r->total_fragments) && images();
    default:
        return FALSE;
    }
}

bool_t xdr_ost_repl_prop(XDR *x, ost_repl_prop_t *r) {
    return str(x, &r->server_name) && str(x, &r->lsu_name) && i32(x, &r->type);
}
bool_t xdr_ost_async_result(XDR *x, ost_async_result_t *r) {
    return hyp(x, &r->aio_bytes_transferred) && i32(x, &r->aio_error);
}
bool_t xdr_ost_get_event_reply(XDR *x, ost_get_event_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_event(x, &r->event);
}
// payload_type travels beside the payload's own kind. Decoding follows kind alone, and the two are
// not compared here.
bool_t xdr_ost_event_payload_reply(XDR *x, ost_event_payload_reply_t *r) {
    return i32(x, &r->status) && i32(x, &r->payload_type) && xdr_ost_event_payload(x, &r->payload);
}
bool_t xdr_ost_add_event_request(XDR *x, ost_add_event_request_t *r) {
    return str(x, &r->server_name) && i32(x, &r->total_fragments) && i32(x, &r->payload_type) &&
           xdr_ost_event_payload(x, &r->payload) && u32(x, &r->more);
}
// Unlike the first request, this one carries an event_id and no total_fragments; the rest has the
// same order.
bool_t xdr_ost_add_event_contd_request(XDR *x, ost_add_event_contd_request_t *r) {
    return str(x, &r->server_name) && hyp(x, &r->event_id) && i32(x, &r->payload_type) &&
           xdr_ost_event_payload(x, &r->payload) && u32(x, &r->more);
}
// no_target does not shorten the message: the target definition is coded whatever its value, so
// its texts must be non-null for encoding to succeed.
bool_t xdr_ost_async_copy_request(XDR *x, ost_async_copy_request_t *r) {
    return str(x, &r->target_lsu) && i32(x, &r->no_target) && xdr_ost_image_def_v2(x, &r->target) &&
           str(x, &r->source_lsu) && xdr_ost_image_def_v2(x, &r->source) && str(x, &r->image_set) &&
           u32(x, &r->event_flags);
}
bool_t xdr_ost_async_wait_reply(XDR *x, ost_async_wait_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_async_result(x, &r->result);
}
bool_t xdr_ost_repl_prop_open_request(XDR *x, ost_repl_prop_open_request_t *r) {
    return str(x, &r->lsu_name) && i32(x, &r->type1_size) && i32(x, &r->type2_size);
}
bool_t xdr_ost_repl_prop_list_reply(XDR *x, ost_repl_prop_list_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_repl_prop(x, &r->prop);
}
bool_t xdr_ost_autorep_register_request(XDR *x, ost_autorep_register_request_t *r) {
    // The loop variable is a reference to the pointer, so decoding stores the new text in the
    // record and freeing clears it there. No count is sent; both peers must agree on the array's
    // length.
    for (char *&t : r->texts)
        if (!str(x, &t))
            return FALSE;
    return u32(x, &r->value);
}
bool_t xdr_ost_admin_alert_request(XDR *x, ost_admin_alert_request_t *r) {
    return hyp(x, &r->handle) && hyp(x, &r->pid) && hyp(x, &r->time) && str(x, &r->text) &&
           hyp(x, &r->flags);
}
