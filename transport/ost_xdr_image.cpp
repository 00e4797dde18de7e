// XDR routines of the image records and of the image, copy and extent messages.
#include "transport/ost_records.h"
#include "transport/ost_xdr_fields.h"

using namespace ost_xdr_fields;

namespace {

// The two image info records end in the same fields but are different types, hence the template.
// Callers code the definition first, since these fields follow it on the wire.
template <typename T> bool_t info_tail(XDR *x, T *r) {
    return str(x, &r->server_name) && str(x, &r->long_text) && hyp(x, &r->value1) &&
           hyp(x, &r->value2) && i32(x, &r->flags) && i32(x, &r->extra);
}

// Codes the fields common to the three extent requests, then the first stats entries of r->stats.
// That number is not sent, so both peers must use the same message version, and it must not exceed
// the array's length. Later entries are left untouched.
bool_t set_extent(XDR *x, ost_vfst_set_extent_request_t *r, int stats) {
    if (!(hyp(x, &r->handle) && hyp(x, &r->offset) && str(x, &r->tag) && hyp(x, &r->tag_offset) &&
          hyp(x, &r->length)))
        return FALSE;
    for (int i = 0; i < stats; ++i)
        if (!hyp(x, &r->stats[i]))
            return FALSE;
    return TRUE;
}

} // namespace

// Each text must be non-null when encoding; an absent one has to be given as "", which takes just
// its 4-byte length.
bool_t xdr_ost_image_def(XDR *x, ost_image_def_t *r) {
    return str(x, &r->basename) && str(x, &r->img_date) && str(x, &r->short_text) &&
           str(x, &r->long_text) && i32(x, &r->word) && i32(x, &r->img_flags) &&
           str(x, &r->last_text);
}

// Begins with the same bytes as xdr_ost_image_def and appends the application fields, so a change
// to the base definition changes this layout too.
bool_t xdr_ost_image_def_v2(XDR *x, ost_image_def_v2_t *r) {
    if (!(xdr_ost_image_def(x, &r->def) && str(x, &r->application_name) &&
          str(x, &r->application_text) && str(x, &r->app_text1)))
        return FALSE;
    // These words have no count on the wire and sit between app_text1 and app_text2; moving the
    // loop would break the format.
    for (int32_t &w : r->app_words)
        if (!i32(x, &w))
            return FALSE;
    return str(x, &r->app_text2) && str(x, &r->app_text3);
}

bool_t xdr_ost_image_info(XDR *x, ost_image_info_t *r) {
    return xdr_ost_image_def(x, &r->def) && info_tail(x, r);
}
// The version comes first but is not checked here; the layout read after it is the same for any
// value.
bool_t xdr_ost_image_info_v2(XDR *x, ost_image_info_v2_t *r) {
    return hyp(x, &r->version) && xdr_ost_image_def_v2(x, &r->def) && info_tail(x, r);
}
bool_t xdr_ost_image_request(XDR *x, ost_image_request_t *r) {
    return str(x, &r->lsu_name) && xdr_ost_image_def(x, &r->def) && i32(x, &r->mode);
}
// The same layout as xdr_ost_image_request with request_flags added at the end.
bool_t xdr_ost_image_v3_request(XDR *x, ost_image_v3_request_t *r) {
    return str(x, &r->lsu_name) && xdr_ost_image_def(x, &r->def) && i32(x, &r->mode) &&
           u32(x, &r->request_flags);
}
bool_t xdr_ost_image_v2_reply(XDR *x, ost_image_v2_reply_t *r) {
    return i32(x, &r->status) && hyp(x, &r->handle) && i32(x, &r->dm_port);
}
// The handle, port and flags are coded even when status reports an error, so the size is fixed at
// 4 + 8 + 4 + 4 = 20 bytes.
bool_t xdr_ost_image_v3_reply(XDR *x, ost_image_v3_reply_t *r) {
    return i32(x, &r->status) && hyp(x, &r->handle) && i32(x, &r->dm_port) &&
           u32(x, &r->reply_flags);
}
// The info follows whatever the status is, so a reply that reports an error still needs non-null
// texts or its encoding fails.
bool_t xdr_ost_image_info_reply(XDR *x, ost_image_info_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_image_info(x, &r->info);
}
bool_t xdr_ost_close_image_request(XDR *x, ost_close_image_request_t *r) {
    return hyp(x, &r->handle) && i32(x, &r->complete);
}
bool_t xdr_ost_image_prop_byname_request(XDR *x, ost_image_prop_byname_request_t *r) {
    return str(x, &r->lsu_name) && xdr_ost_image_def(x, &r->def);
}
bool_t xdr_ost_list_image_reply(XDR *x, ost_list_image_reply_t *r) {
    return i32(x, &r->status) && xdr_ost_image_def(x, &r->def);
}
// The source is given by handle and the target by texts, so four strings stand between length and
// target_offset and the message size varies.
bool_t xdr_ost_copy_extent_request(XDR *x, ost_copy_extent_request_t *r) {
    return hyp(x, &r->source_handle) && hyp(x, &r->source_offset) && hyp(x, &r->length) &&
           str(x, &r->target_server) && str(x, &r->target_address) && str(x, &r->target_lsu) &&
           str(x, &r->target_image) && hyp(x, &r->target_offset) && u32(x, &r->flags) &&
           i32(x, &r->timeout);
}
bool_t xdr_ost_include_request(XDR *x, ost_include_request_t *r) {
    return hyp(x, &r->source_handle) && hyp(x, &r->source_offset) && hyp(x, &r->target_handle) &&
           hyp(x, &r->target_offset) && hyp(x, &r->length);
}
// The three versions share one record type and differ only in how many stats go on the wire.
bool_t xdr_ost_vfst_set_extent_request(XDR *x, ost_vfst_set_extent_request_t *r) {
    return set_extent(x, r, OST_EXTENT_STATS_V1);
}
bool_t xdr_ost_vfst_set_extent_v2_request(XDR *x, ost_vfst_set_extent_request_t *r) {
    return set_extent(x, r, OST_EXTENT_STATS_V2);
}
bool_t xdr_ost_vfst_set_extent_v3_request(XDR *x, ost_vfst_set_extent_request_t *r) {
    return set_extent(x, r, OST_EXTENT_STATS_V3);
}
bool_t xdr_ost_vfst_get_extent_reply(XDR *x, ost_vfst_get_extent_reply_t *r) {
    return i32(x, &r->status) && str(x, &r->tag) && hyp(x, &r->tag_offset) && hyp(x, &r->length);
}
