// XDR routines of the header, the common records and the server, authentication, version
// and LSU messages.
#include "transport/ost_records.h"
#include "transport/ost_xdr_fields.h"

using namespace ost_xdr_fields;

// Time is signed, so it uses xdr_int64_t directly instead of hyp. The header has no texts and
// takes 8 + 8 + 4 + 4 + 8 + 4 = 36 bytes.
bool_t xdr_ost_header(XDR *x, ost_header_t *r) {
    return hyp(x, &r->request_number) && xdr_int64_t(x, &r->time) && i32(x, &r->type) &&
           u32(x, &r->message_id) && hyp(x, &r->reply_to) && i32(x, &r->status);
}

bool_t xdr_ost_status(XDR *x, ost_status_t *r) {
    return i32(x, &r->status);
}
bool_t xdr_ost_handle(XDR *x, ost_handle_t *r) {
    return hyp(x, &r->handle);
}
bool_t xdr_ost_handle_reply(XDR *x, ost_handle_reply_t *r) {
    return i32(x, &r->status) && hyp(x, &r->handle);
}
bool_t xdr_ost_name(XDR *x, ost_name_t *r) {
    return str(x, &r->name);
}
bool_t xdr_ost_name_value(XDR *x, ost_name_value_t *r) {
    return str(x, &r->name) && i32(x, &r->value);
}
// The text may be as long as TEXT, 16384 bytes, where the default limit of str is 4096.
bool_t xdr_ost_status_text(XDR *x, ost_status_text_t *r) {
    return i32(x, &r->status) && str(x, &r->text, TEXT);
}
bool_t xdr_ost_handle_pair(XDR *x, ost_handle_pair_t *r) {
    return hyp(x, &r->handle) && hyp(x, &r->value);
}
bool_t xdr_ost_handle_text(XDR *x, ost_handle_text_t *r) {
    return hyp(x, &r->handle) && str(x, &r->text);
}

bool_t xdr_ost_auth_data(XDR *x, ost_auth_data_t *r) {
    // The challenge lies inside the record, so there is nothing to release. Returning before the
    // switch keeps an unset or unknown kind from making the free fail.
    if (x->x_op == XDR_FREE)
        return TRUE;
    if (!i32(x, &r->kind))
        return FALSE;
    switch (r->kind) {
    case OST_AUTH_NONE:
        return TRUE;
    case OST_AUTH_CHALLENGE:
        // Opaque data has no length word; the size of the array is part of the wire format, and
        // changing it would break peers.
        return xdr_opaque(x, reinterpret_cast<char *>(r->challenge), sizeof r->challenge);
    default:
        return FALSE;
    }
}

bool_t xdr_ost_auth_response(XDR *x, ost_auth_response_t *r) {
    // Both texts are released without looking at kind. After an MD5 decode the password is still
    // null, provided the record started zeroed.
    if (x->x_op == XDR_FREE)
        return str(x, &r->user) && str(x, &r->password);
    if (!i32(x, &r->kind))
        return FALSE;
    switch (r->kind) {
    case OST_AUTH_PASSWORD:
        return str(x, &r->user) && str(x, &r->password);
    case OST_AUTH_MD5:
        // In this arm the password field is not coded; only the user and the fixed-size response
        // go on the wire.
        return str(x, &r->user) &&
               xdr_opaque(x, reinterpret_cast<char *>(r->response), sizeof r->response);
    default:
        return FALSE;
    }
}

bool_t xdr_ost_server_info(XDR *x, ost_server_info_t *r) {
    if (!str(x, &r->server_name))
        return FALSE;
    // The three arrays go out without counts, so their lengths and this order are fixed by the
    // format. Their element types differ, which is why there are three loops.
    for (int32_t &v : r->values)
        if (!i32(x, &v))
            return FALSE;
    for (uint32_t &w : r->capabilities)
        if (!u32(x, &w))
            return FALSE;
    for (int32_t &f : r->flags)
        if (!i32(x, &f))
            return FALSE;
    return str(x, &r->info);
}

// Two texts have their own limits: text2 may reach TEXT, and short_text is held to
// OST_LSU_SHORT_TEXT_MAX. A longer one fails the whole record; it is not cut.
bool_t xdr_ost_lsu_def(XDR *x, ost_lsu_def_t *r) {
    return str(x, &r->name) && i32(x, &r->word1) && i32(x, &r->word2) && str(x, &r->text1) &&
           str(x, &r->text2, TEXT) && i32(x, &r->word3) && i32(x, &r->word4) &&
           hyp(x, &r->value1) && hyp(x, &r->value2) && hyp(x, &r->value3) &&
           str(x, &r->short_text, OST_LSU_SHORT_TEXT_MAX);
}
bool_t xdr_ost_lsu_def_v11(XDR *x, ost_lsu_def_v11_t *r) {
    return xdr_ost_lsu_def(x, &r->def) && i32(x, &r->word5) && i32(x, &r->word6);
}

namespace {
// Five 64-bit values, 40 bytes, shared by both LSU info records.
template <typename T> bool_t lsu_values(XDR *x, T *r) {
    return hyp(x, &r->capacity) && hyp(x, &r->value2) && hyp(x, &r->used) && hyp(x, &r->value4) &&
           hyp(x, &r->value5);
}
} // namespace

bool_t xdr_ost_lsu_info(XDR *x, ost_lsu_info_t *r) {
    return str(x, &r->server_name) && xdr_ost_lsu_def(x, &r->def) && lsu_values(x, r);
}
// The two words that v11 adds end the definition and so stand before the values. These therefore
// start 8 bytes later than in xdr_ost_lsu_info, and one form cannot be read as the other.
bool_t xdr_ost_lsu_info_v11(XDR *x, ost_lsu_info_v11_t *r) {
    return str(x, &r->server_name) && xdr_ost_lsu_def_v11(x, &r->def) && lsu_values(x, r);
}
bool_t xdr_ost_lsu_info_reply(XDR *x, ost_lsu_info_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_lsu_info(x, &r->info);
}
bool_t xdr_ost_lsu_info_v11_reply(XDR *x, ost_lsu_info_v11_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_lsu_info_v11(x, &r->info);
}

// Here the status comes after the authentication data, while xdr_ost_auth_attr_reply puts it
// first. An unknown auth kind fails before the status is read.
bool_t xdr_ost_open_server_reply(XDR *x, ost_open_server_reply_t *r) {
    return xdr_ost_auth_data(x, &r->auth) && i32(x, &r->status);
}
bool_t xdr_ost_server_prop_reply(XDR *x, ost_server_prop_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_server_info(x, &r->info);
}
// The same fields as xdr_ost_server_prop_reply with the status last, so the two routines are not
// interchangeable.
bool_t xdr_ost_server_prop_byname_reply(XDR *x, ost_server_prop_byname_reply_t *r) {
    return xdr_ost_server_info(x, &r->info) && i32(x, &r->status);
}
bool_t xdr_ost_auth_attr_reply(XDR *x, ost_auth_attr_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_auth_data(x, &r->auth);
}
bool_t xdr_ost_version_request(XDR *x, ost_version_request_t *r) {
    return str(x, &r->server_name) && i32(x, &r->min_version) && i32(x, &r->max_version) &&
           u32(x, &r->version);
}
bool_t xdr_ost_version_reply(XDR *x, ost_version_reply_t *r) {
    return i32(x, &r->status) && i32(x, &r->version);
}
bool_t xdr_ost_server_config_reply(XDR *x, ost_server_config_reply_t *r) {
    return i32(x, &r->status) && hyp(x, &r->max_blob_size) && i32(x, &r->value);
}
// The definition is coded in full whatever all_lsus says, so its texts must be non-null even when
// no particular LSU is meant.
bool_t xdr_ost_open_lsu_list_request(XDR *x, ost_open_lsu_list_request_t *r) {
    return xdr_ost_lsu_def(x, &r->def) && i32(x, &r->all_lsus);
}
// The label has the same limit as short_text in the LSU definition, not the default name limit.
bool_t xdr_ost_label_lsu_request(XDR *x, ost_label_lsu_request_t *r) {
    return str(x, &r->lsu_name) && str(x, &r->label, OST_LSU_SHORT_TEXT_MAX);
}
