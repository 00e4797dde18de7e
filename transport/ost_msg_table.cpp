// The one static OST message table and the names of the message ids.
#include "transport/ost_msg_table.h"

#include "transport/ost_records.h"

namespace {

// Ties each OST message id to its lowest version, its authentication need and the routine and
// record size of both bodies, so that a body can be coded without naming its type. The macros
// build the rows, ost_msg_table_find picks one by id and version, and ost_reply_status reads the
// status from a record already decoded for that id. ostMessageName keeps a separate list. A new
// message therefore needs an enum value, a row, a higher OST_MESSAGE_COUNT and a NAME line, plus a
// case in ost_reply_status if its reply does not begin with the status.
#define R(T) ost_xdr_thunk<T##_t, xdr_##T>, sizeof(T##_t)
#define NONE nullptr, 0
// The three set-extent messages share one record, so the routine cannot be derived from the type
// name as R does. The size is that of the full record with 14 statistics, even for the messages
// that send 5 or 8.
#define RX(fn)                                                                                     \
    ost_xdr_thunk<ost_vfst_set_extent_request_t, fn>, sizeof(ost_vfst_set_extent_request_t)

// Four arguments fill eight fields, because req and rep each expand to a routine and a size:
// R(ost_name) becomes ost_xdr_thunk<ost_name_t, xdr_ost_name>, sizeof(ost_name_t). The 9 is the
// lowest operating version, the same for each row.
#define ROW(id, auth, req, rep)                                                                    \
    { id, 9, nullptr, auth, req, rep }

} // namespace

// Rows do not strictly follow the ids, so an id cannot serve as an index: entry 3 is
// OST_AUTHENTICATE_CLIENT, 0x20000006. More rows than the declared size fail to compile.
const ost_msg_table_entry_t ost_msg_table[OST_MESSAGE_COUNT + 1] = {
    ROW(OST_NO_OP, 0, R(ost_status), R(ost_status)),
    ROW(OST_OPEN_SERVER, 0, R(ost_name_value), R(ost_open_server_reply)),
    ROW(OST_CLOSE_SERVER, 1, NONE, R(ost_status)),
    ROW(OST_AUTHENTICATE_CLIENT, 1, R(ost_auth_response), R(ost_status)),
    ROW(OST_GET_SERVER_PROP, 1, NONE, R(ost_server_prop_reply)),
    ROW(OST_GET_SERVER_PROP_BYNAME, 0, R(ost_name), R(ost_server_prop_byname_reply)),
    ROW(OST_OPEN_LSU_LIST, 1, R(ost_open_lsu_list_request), R(ost_handle_reply)),
    ROW(OST_CLOSE_LSU_LIST, 1, R(ost_handle), R(ost_status)),
    ROW(OST_LIST_LSU, 1, R(ost_handle), R(ost_lsu_info_reply)),
    ROW(OST_GET_LSU_PROP_BYNAME, 1, R(ost_name), R(ost_lsu_info_reply)),
    ROW(OST_COPY_EXTENT, 1, R(ost_copy_extent_request), R(ost_handle_reply)),
    ROW(OST_LABEL_LSU, 1, R(ost_label_lsu_request), R(ost_status)),
    ROW(OST_CREATE_IMAGE, 1, R(ost_image_request), R(ost_handle_reply)),
    ROW(OST_DELETE_IMAGE, 1, R(ost_image_request), R(ost_status)),
    ROW(OST_OPEN_IMAGE, 1, R(ost_image_request), R(ost_handle_reply)),
    ROW(OST_CLOSE_IMAGE, 1, R(ost_close_image_request), R(ost_status)),
    ROW(OST_RESERVE_LSUSPACE, 1, R(ost_handle_pair), R(ost_status)),
    ROW(OST_WRITE_IMAGE, 1, R(ost_handle_pair), R(ost_status)),
    ROW(OST_GET_IMAGE_PROP, 1, R(ost_handle), R(ost_image_info_reply)),
    ROW(OST_GET_IMAGE_PROP_BYNAME, 1, R(ost_image_prop_byname_request), R(ost_image_info_reply)),
    ROW(OST_OPEN_IMAGE_LIST, 1, R(ost_name_value), R(ost_handle_reply)),
    ROW(OST_CLOSE_IMAGE_LIST, 1, R(ost_handle), R(ost_status)),
    ROW(OST_LIST_IMAGE, 1, R(ost_handle), R(ost_list_image_reply)),
    ROW(OST_GET_VERSION, 1, R(ost_version_request), R(ost_version_reply)),
    ROW(OST_CREATE_IMAGE_V2, 1, R(ost_image_request), R(ost_image_v2_reply)),
    ROW(OST_OPEN_IMAGE_V2, 1, R(ost_image_request), R(ost_image_v2_reply)),
    ROW(OST_CONFIG_GET_AUTH_ATTR, 0, R(ost_status), R(ost_auth_attr_reply)),
    ROW(OST_VFST_SET_EXTENT, 1, RX(xdr_ost_vfst_set_extent_request), R(ost_status)),
    ROW(OST_VFST_GET_EXTENT, 1, R(ost_handle_pair), R(ost_vfst_get_extent_reply)),
    ROW(OST_VFST_HOLD_TAG, 1, R(ost_handle_text), R(ost_status)),
    ROW(OST_VFST_DROP_TAG, 1, R(ost_handle_text), R(ost_status)),
    ROW(OST_CREATE_IMAGE_V3, 1, R(ost_image_v3_request), R(ost_image_v3_reply)),
    ROW(OST_OPEN_IMAGE_V3, 1, R(ost_image_v3_request), R(ost_image_v3_reply)),
    ROW(OST_GET_SERVER_CONFIG, 1, R(ost_name), R(ost_server_config_reply)),
    ROW(OST_INCLUDE_IN_IMAGE, 1, R(ost_include_request), R(ost_handle_reply)),
    ROW(OST_GET_STATUS_INFO, 1, R(ost_status), R(ost_status_text)),
    ROW(OST_LSU_REPL_PROP_OPEN_V11, 1, R(ost_repl_prop_open_request), R(ost_handle_reply)),
    ROW(OST_LSU_REPL_PROP_LIST_V11, 1, R(ost_handle), R(ost_repl_prop_list_reply)),
    ROW(OST_LSU_REPL_PROP_CLOSE_V11, 1, R(ost_handle), R(ost_status)),
    ROW(OST_ASYNC_COPY_IMAGE_V11, 1, R(ost_async_copy_request), R(ost_status_text)),
    ROW(OST_ASYNC_CANCEL_V11, 1, R(ost_name), R(ost_status)),
    ROW(OST_ASYNC_WAIT_V11, 1, R(ost_name_value), R(ost_async_wait_reply)),
    ROW(OST_GET_LSU_PROP_BYNAME_V11, 1, R(ost_name), R(ost_lsu_info_v11_reply)),
    ROW(OST_GET_EVENT, 1, R(ost_event_request), R(ost_get_event_reply)),
    ROW(OST_GET_EVENT_PAYLOAD, 1, R(ost_event_request), R(ost_event_payload_reply)),
    ROW(OST_DELETE_EVENT, 1, R(ost_handle_text), R(ost_status)),
    ROW(OST_ADD_DETACHED_EVENT, 1, R(ost_add_event_request), R(ost_handle_reply)),
    ROW(OST_ADD_DETACHED_EVENT_CONTD, 1, R(ost_add_event_contd_request), R(ost_status)),
    ROW(OST_LSU_AUTOREP_REGISTER, 1, R(ost_autorep_register_request), R(ost_status)),
    ROW(OST_TRANSLATE_REP_IPADDR, 1, R(ost_name), R(ost_status_text)),
    ROW(OST_VFST_SET_EXTENT_V2, 1, RX(xdr_ost_vfst_set_extent_v2_request), R(ost_status)),
    ROW(OST_ADMIN_ALERT, 1, R(ost_admin_alert_request), R(ost_status)),
    ROW(OST_VFST_SET_EXTENT_V3, 1, RX(xdr_ost_vfst_set_extent_v3_request), R(ost_status)),
    {0, 0, nullptr, 0, nullptr, 0, nullptr, 0},
};

// Scans from the top and stops at the row with id 0, so that row must stay last. With the present
// rows, versions 9 to 11 match; 8 or 12 gives null, just as an unknown id does, and the caller
// cannot tell the two apart. The result points into the static table and is not to be freed.
const ost_msg_table_entry_t *ost_msg_table_find(uint32_t message_id, uint16_t operating_version) {
    for (const ost_msg_table_entry_t *row = ost_msg_table; row->message_id != 0; ++row)
        if (row->message_id == message_id && row->min_version <= operating_version &&
            operating_version <= OST_MAX_OPERATING_VERSION)
            return row;
    return nullptr;
}

// The caller must pass the record type that belongs to message_id, already decoded and not null,
// since the cast is unchecked.
int32_t ost_reply_status(uint32_t message_id, const void *reply) {
    switch (message_id) {
    // Here the authentication data comes first, so the default branch would return its kind, for
    // example 1 for a challenge, as if it were the status.
    case OST_OPEN_SERVER:
        return static_cast<const ost_open_server_reply_t *>(reply)->status;
    case OST_GET_SERVER_PROP_BYNAME:
        return static_cast<const ost_server_prop_byname_reply_t *>(reply)->status;
    // Works because the other reply records begin with an int32_t status. Unknown ids land here
    // too and are not rejected.
    default:
        return static_cast<const ost_status_t *>(reply)->status;
    }
}

const char *ostMessageName(uint32_t message_id) {
// #id turns the enumerator itself into the text, so NAME(OST_NO_OP) returns "OST_NO_OP". Two
// entries with the same value would be duplicate cases and fail to compile.
#define NAME(id)                                                                                   \
    case id:                                                                                       \
        return #id
    switch (message_id) {
        // The two range marks, OST_MESSAGE_BASE and OST_MESSAGE_END, have names but no table row,
        // so a name does not prove that ost_msg_table_find knows the id.
        NAME(OST_MESSAGE_BASE);
        NAME(OST_NO_OP);
        NAME(OST_OPEN_SERVER);
        NAME(OST_CLOSE_SERVER);
        NAME(OST_GET_SERVER_PROP);
        NAME(OST_GET_SERVER_PROP_BYNAME);
        NAME(OST_AUTHENTICATE_CLIENT);
        NAME(OST_OPEN_LSU_LIST);
        NAME(OST_CLOSE_LSU_LIST);
        NAME(OST_LIST_LSU);
        NAME(OST_GET_LSU_PROP_BYNAME);
        NAME(OST_COPY_EXTENT);
        NAME(OST_LABEL_LSU);
        NAME(OST_CREATE_IMAGE);
        NAME(OST_DELETE_IMAGE);
        NAME(OST_OPEN_IMAGE);
        NAME(OST_CLOSE_IMAGE);
        NAME(OST_RESERVE_LSUSPACE);
        NAME(OST_WRITE_IMAGE);
        NAME(OST_GET_IMAGE_PROP);
        NAME(OST_GET_IMAGE_PROP_BYNAME);
        NAME(OST_OPEN_IMAGE_LIST);
        NAME(OST_CLOSE_IMAGE_LIST);
        NAME(OST_LIST_IMAGE);
        NAME(OST_GET_VERSION);
        NAME(OST_CREATE_IMAGE_V2);
        NAME(OST_OPEN_IMAGE_V2);
        NAME(OST_CONFIG_GET_AUTH_ATTR);
        NAME(OST_VFST_SET_EXTENT);
        NAME(OST_VFST_GET_EXTENT);
        NAME(OST_VFST_HOLD_TAG);
        NAME(OST_VFST_DROP_TAG);
        NAME(OST_CREATE_IMAGE_V3);
        NAME(OST_OPEN_IMAGE_V3);
        NAME(OST_GET_SERVER_CONFIG);
        NAME(OST_INCLUDE_IN_IMAGE);
        NAME(OST_GET_STATUS_INFO);
        NAME(OST_LSU_REPL_PROP_OPEN_V11);
        NAME(OST_LSU_REPL_PROP_LIST_V11);
        NAME(OST_LSU_REPL_PROP_CLOSE_V11);
        NAME(OST_ASYNC_COPY_IMAGE_V11);
        NAME(OST_ASYNC_CANCEL_V11);
        NAME(OST_ASYNC_WAIT_V11);
        NAME(OST_GET_LSU_PROP_BYNAME_V11);
        NAME(OST_GET_EVENT);
        NAME(OST_GET_EVENT_PAYLOAD);
        NAME(OST_DELETE_EVENT);
        NAME(OST_ADD_DETACHED_EVENT);
        NAME(OST_ADD_DETACHED_EVENT_CONTD);
        NAME(OST_LSU_AUTOREP_REGISTER);
        NAME(OST_TRANSLATE_REP_IPADDR);
        NAME(OST_VFST_SET_EXTENT_V2);
        NAME(OST_ADMIN_ALERT);
        NAME(OST_VFST_SET_EXTENT_V3);
        NAME(OST_MESSAGE_END);
    }
#undef NAME
    return "UNKNOWN";
}
