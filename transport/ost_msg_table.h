// The OST message ids and the message table: for every id, the versions it may be used at,
// whether a received request needs an authenticated connection, and the routines and record
// sizes of its request and reply.
#pragma once

#include "transport/ost_xdr.h"

#include <cstdint>

enum : uint32_t {
    OST_MESSAGE_BASE = 0x20000000,
    OST_NO_OP = 0x20000001,
    OST_OPEN_SERVER = 0x20000002,
    OST_CLOSE_SERVER = 0x20000003,
    OST_GET_SERVER_PROP = 0x20000004,
    OST_GET_SERVER_PROP_BYNAME = 0x20000005,
    OST_AUTHENTICATE_CLIENT = 0x20000006,
    OST_OPEN_LSU_LIST = 0x20000007,
    OST_CLOSE_LSU_LIST = 0x20000008,
    OST_LIST_LSU = 0x20000009,
    OST_GET_LSU_PROP_BYNAME = 0x2000000A,
    OST_COPY_EXTENT = 0x2000000B,
    OST_LABEL_LSU = 0x2000000C,
    OST_CREATE_IMAGE = 0x2000000D,
    OST_DELETE_IMAGE = 0x2000000E,
    OST_OPEN_IMAGE = 0x2000000F,
    OST_CLOSE_IMAGE = 0x20000010,
    OST_RESERVE_LSUSPACE = 0x20000011,
    OST_WRITE_IMAGE = 0x20000012,
    OST_GET_IMAGE_PROP = 0x20000013,
    OST_GET_IMAGE_PROP_BYNAME = 0x20000014,
    OST_OPEN_IMAGE_LIST = 0x20000015,
    OST_CLOSE_IMAGE_LIST = 0x20000016,
    OST_LIST_IMAGE = 0x20000017,
    OST_GET_VERSION = 0x20000018,
    OST_CREATE_IMAGE_V2 = 0x20000019,
    OST_OPEN_IMAGE_V2 = 0x2000001A,
    OST_CONFIG_GET_AUTH_ATTR = 0x2000001B,
    OST_VFST_SET_EXTENT = 0x2000001C,
    OST_VFST_GET_EXTENT = 0x2000001D,
    OST_VFST_HOLD_TAG = 0x2000001E,
    OST_VFST_DROP_TAG = 0x2000001F,
    OST_CREATE_IMAGE_V3 = 0x20000020,
    OST_OPEN_IMAGE_V3 = 0x20000021,
    OST_GET_SERVER_CONFIG = 0x20000022,
    OST_INCLUDE_IN_IMAGE = 0x20000023,
    OST_GET_STATUS_INFO = 0x20000024,
    OST_LSU_REPL_PROP_OPEN_V11 = 0x20000025,
    OST_LSU_REPL_PROP_LIST_V11 = 0x20000026,
    OST_LSU_REPL_PROP_CLOSE_V11 = 0x20000027,
    OST_ASYNC_COPY_IMAGE_V11 = 0x20000028,
    OST_ASYNC_CANCEL_V11 = 0x20000029,
    OST_ASYNC_WAIT_V11 = 0x2000002A,
    OST_GET_LSU_PROP_BYNAME_V11 = 0x2000002B,
    OST_GET_EVENT = 0x2000002C,
    OST_GET_EVENT_PAYLOAD = 0x2000002D,
    OST_DELETE_EVENT = 0x2000002E,
    OST_ADD_DETACHED_EVENT = 0x2000002F,
    OST_ADD_DETACHED_EVENT_CONTD = 0x20000030,
    OST_LSU_AUTOREP_REGISTER = 0x20000031,
    OST_TRANSLATE_REP_IPADDR = 0x20000032,
    OST_VFST_SET_EXTENT_V2 = 0x20000033,
    OST_ADMIN_ALERT = 0x20000034,
    OST_VFST_SET_EXTENT_V3 = 0x20000035,
    OST_MESSAGE_END = 0x20000036,
};

// The highest operating version any row admits.
constexpr uint16_t OST_MAX_OPERATING_VERSION = 11;

struct ost_connection_t;

struct ost_msg_table_entry_t {
    uint32_t message_id; // 0 ends the table
    uint16_t min_version;
    int (*request_handler)(ost_connection_t *, void *request); // null in every row
    int32_t needs_auth;
    ost_xdr_routine_t request_routine; // null: the request has no body
    uint32_t request_size;
    ost_xdr_routine_t reply_routine;
    uint32_t reply_size;
};

constexpr int OST_MESSAGE_COUNT = 53;

// The 53 rows in search order, then the row with id 0.
extern const ost_msg_table_entry_t ost_msg_table[OST_MESSAGE_COUNT + 1];

// The row for id that admits the operating version, or null.
const ost_msg_table_entry_t *ost_msg_table_find(uint32_t message_id, uint16_t operating_version);

// The status word of a decoded reply of message_id: the first field of every reply record but
// those of OST_OPEN_SERVER and OST_GET_SERVER_PROP_BYNAME, which carry it last.
int32_t ost_reply_status(uint32_t message_id, const void *reply);

// The printable name of a message id (constant text); "UNKNOWN" for ids without a name.
const char *ostMessageName(uint32_t message_id);
