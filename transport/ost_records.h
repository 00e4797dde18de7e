// The in-memory records of the OST message set and their XDR routines. Fields appear on the
// wire in declaration order; texts are NUL-terminated and owned by the record (a decode
// allocates them, ost_xdr_free releases them). Records holding several union arms keep every
// arm's fields side by side; the discriminant says which go on the wire.
#pragma once

#include "transport/ost_xdr.h"

#include <cstdint>

// The header in front of every OST message.
struct ost_header_t {
    uint64_t request_number; // the sender's request counter
    int64_t time;            // seconds since 1970 UTC at sending
    int32_t type;            // OST_MSG_REQUEST or OST_MSG_REPLY
    uint32_t message_id;
    uint64_t reply_to; // request number a reply answers; 0 in requests
    int32_t status;    // a reply's non-zero status means no body follows
};
enum : int32_t { OST_MSG_REQUEST = 0, OST_MSG_REPLY = 1 };
constexpr u_int OST_HEADER_SIZE = 36;

// Common records.
struct ost_status_t {
    int32_t status;
};
struct ost_handle_t {
    uint64_t handle;
};
struct ost_handle_reply_t {
    int32_t status;
    uint64_t handle;
};
struct ost_name_t {
    char *name;
};
struct ost_name_value_t {
    char *name;
    int32_t value;
};
struct ost_status_text_t {
    int32_t status;
    char *text;
};
struct ost_handle_pair_t {
    uint64_t handle;
    uint64_t value;
};
struct ost_handle_text_t {
    uint64_t handle;
    char *text;
};

// Authentication.
enum : int32_t { OST_AUTH_NONE = 0, OST_AUTH_CHALLENGE = 1 };
struct ost_auth_data_t {
    int32_t kind; // 0 nothing, 1 challenge
    uint8_t challenge[64];
};
enum : int32_t { OST_AUTH_PASSWORD = 0, OST_AUTH_MD5 = 1 };
struct ost_auth_response_t {
    int32_t kind; // 0 user and password, 1 user and MD5 response
    char *user;
    char *password;
    uint8_t response[16];
};

// Server records.
constexpr int OST_CAPABILITY_WORDS = 65;
struct ost_server_info_t {
    char *server_name;
    int32_t values[3];
    uint32_t capabilities[OST_CAPABILITY_WORDS]; // capability n: bit n % 32 of word n / 32
    int32_t flags[8];                            // booleans: 1 set, anything else clear
    char *info;
};

// LSU records.
constexpr u_int OST_LSU_SHORT_TEXT_MAX = 64;
struct ost_lsu_def_t {
    char *name;
    int32_t word1;
    int32_t word2;
    char *text1;
    char *text2;
    int32_t word3;
    int32_t word4;
    uint64_t value1;
    uint64_t value2;
    uint64_t value3;
    char *short_text; // at most 64 bytes on the wire
};
struct ost_lsu_def_v11_t {
    ost_lsu_def_t def;
    int32_t word5;
    int32_t word6;
};
struct ost_lsu_info_t {
    char *server_name;
    ost_lsu_def_t def;
    uint64_t capacity;
    uint64_t value2;
    uint64_t used;
    uint64_t value4;
    uint64_t value5;
};
struct ost_lsu_info_v11_t {
    char *server_name;
    ost_lsu_def_v11_t def;
    uint64_t capacity;
    uint64_t value2;
    uint64_t used;
    uint64_t value4;
    uint64_t value5;
};
struct ost_lsu_info_reply_t {
    int32_t status;
    ost_lsu_info_t info;
};
struct ost_lsu_info_v11_reply_t {
    int32_t status;
    ost_lsu_info_v11_t info;
};

// Server, authentication, version and LSU message bodies.
struct ost_open_server_reply_t {
    ost_auth_data_t auth;
    int32_t status; // last
};
struct ost_server_prop_reply_t {
    int32_t status;
    ost_server_info_t info;
};
struct ost_server_prop_byname_reply_t {
    ost_server_info_t info;
    int32_t status; // last
};
struct ost_auth_attr_reply_t {
    int32_t status;
    ost_auth_data_t auth;
};
struct ost_version_request_t {
    char *server_name;
    int32_t min_version;
    int32_t max_version;
    uint32_t version; // operating version in the low half, 6 in the high half on XCOMM-MI
};
struct ost_version_reply_t {
    int32_t status;
    int32_t version; // accepted operating version low, server version high
};
struct ost_server_config_reply_t {
    int32_t status;
    uint64_t max_blob_size;
    int32_t value;
};
struct ost_open_lsu_list_request_t {
    ost_lsu_def_t def;
    int32_t all_lsus;
};
struct ost_label_lsu_request_t {
    char *lsu_name;
    char *label; // at most 64 bytes on the wire
};

// Image records.
struct ost_image_def_t {
    char *basename;
    char *img_date;
    char *short_text;
    char *long_text;
    int32_t word;
    int32_t img_flags;
    char *last_text;
};
struct ost_image_def_v2_t {
    ost_image_def_t def;
    char *application_name;
    char *application_text;
    char *app_text1;
    int32_t app_words[6];
    char *app_text2;
    char *app_text3;
};
struct ost_image_info_t {
    ost_image_def_t def;
    char *server_name;
    char *long_text;
    uint64_t value1;
    uint64_t value2;
    int32_t flags;
    int32_t extra;
};
struct ost_image_info_v2_t {
    uint64_t version;
    ost_image_def_v2_t def;
    char *server_name;
    char *long_text;
    uint64_t value1;
    uint64_t value2;
    int32_t flags;
    int32_t extra;
};
// Bits of the flag word of an image's information.
inline constexpr uint32_t OST_IMG_INFO_COMPLETE = 0x4; // the image was closed complete

// The fewest bytes one image_info_v2 takes on the wire (every text empty).
constexpr u_int OST_IMAGE_INFO_V2_MIN_WIRE = 112;

struct ost_image_request_t {
    char *lsu_name;
    ost_image_def_t def;
    int32_t mode;
};
struct ost_image_v3_request_t {
    char *lsu_name;
    ost_image_def_t def;
    int32_t mode;
    uint32_t request_flags;
};
// Image flag bits: the request flags of the version-3 create and open messages and the flags of
// their replies.
inline constexpr uint32_t OST_IMG_FLAG_HYBRID = 0x1;
inline constexpr uint32_t OST_IMG_FLAG_ENCRYPTION = 0x2;
inline constexpr uint32_t OST_IMG_FLAG_ENCRYPTION_AES_128_BIT = 0x4;
inline constexpr uint32_t OST_IMG_FLAG_ENCRYPTION_AES_256_BIT = 0x8;
inline constexpr uint32_t OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT = 0x20;
inline constexpr uint32_t OST_IMG_FLAG_CHARGEBACK = 0x40;
inline constexpr uint32_t OST_IMG_FLAG_DM_ENCRYPTION = 0x80;
inline constexpr uint32_t OST_IMG_FLAG_DM_FALLBACK = 0x100;

struct ost_image_v2_reply_t {
    int32_t status;
    uint64_t handle;
    int32_t dm_port;
};
struct ost_image_v3_reply_t {
    int32_t status;
    uint64_t handle;
    int32_t dm_port;
    uint32_t reply_flags;
};
struct ost_image_info_reply_t {
    int32_t status;
    ost_image_info_t info;
};

// Image, copy and extent message bodies.
struct ost_close_image_request_t {
    uint64_t handle;
    int32_t complete;
};
struct ost_image_prop_byname_request_t {
    char *lsu_name;
    ost_image_def_t def;
};
struct ost_list_image_reply_t {
    int32_t status;
    ost_image_def_t def;
};
enum : uint32_t { OST_COPY_FIRST_SOURCE = 1, OST_COPY_FIRST_TARGET = 2 };
struct ost_copy_extent_request_t {
    uint64_t source_handle;
    uint64_t source_offset;
    uint64_t length;
    char *target_server;
    char *target_address;
    char *target_lsu;
    char *target_image;
    uint64_t target_offset;
    uint32_t flags;
    int32_t timeout;
};
struct ost_include_request_t {
    uint64_t source_handle;
    uint64_t source_offset;
    uint64_t target_handle;
    uint64_t target_offset;
    uint64_t length;
};
// One record for the three set-extent messages; they send 5, 8 or 14 statistics.
constexpr int OST_EXTENT_STATS_V1 = 5, OST_EXTENT_STATS_V2 = 8, OST_EXTENT_STATS_V3 = 14;
struct ost_vfst_set_extent_request_t {
    uint64_t handle;
    uint64_t offset;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
    uint64_t stats[OST_EXTENT_STATS_V3];
};
struct ost_vfst_get_extent_reply_t {
    int32_t status;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
};

// Event records.
struct ost_event_request_t {
    uint64_t sequence;
    int32_t value; // channel flags, or the first fragment wanted
    char *server_name;
};
constexpr u_int OST_EVENT_MESSAGE_MAX = 2048;
struct ost_event_inline_t {
    int32_t type;              // 1 to 5
    char *text;                // types 1, 3, 4
    uint64_t value;            // types 1, 2, 5
    int32_t word;              // types 1, 3, 4
    ost_lsu_info_t lsu;        // type 2
    ost_image_info_v2_t image; // type 5
    char *message;             // every type; at most 2048 bytes on the wire
};
enum : int32_t { OST_EVENT_DETACHED = 0, OST_EVENT_INLINE = 1 };
struct ost_event_body_t {
    int32_t kind;
    uint64_t payload_length; // detached
    int32_t payload_type;    // detached
    int32_t value;           // detached
    ost_event_inline_t inline_event;
};
struct ost_event_t {
    uint64_t event_id;
    uint64_t sequence;
    char *server_name;
    uint64_t value;
    ost_event_body_t body;
};
enum : int32_t { OST_EVT_SRV_INFO = 0, OST_EVT_IMG_DUP = 1 };
struct ost_event_payload_t {
    int32_t kind;
    uint64_t value;           // server information
    ost_server_info_t server; // server information
    char *text;               // image duplication
    uint64_t total_fragments; // image duplication
    u_int image_count;        // image duplication
    ost_image_info_v2_t *images;
};

// Replication, asynchronous copy and alert records.
struct ost_repl_prop_t {
    char *server_name;
    char *lsu_name;
    int32_t type;
};
struct ost_async_result_t {
    uint64_t aio_bytes_transferred;
    int32_t aio_error;
};

// Event, asynchronous copy, replication, alert and status message bodies.
struct ost_get_event_reply_t {
    int32_t status;
    ost_event_t event;
};
struct ost_event_payload_reply_t {
    int32_t status;
    int32_t payload_type;
    ost_event_payload_t payload;
};
struct ost_add_event_request_t {
    char *server_name;
    int32_t total_fragments;
    int32_t payload_type;
    ost_event_payload_t payload;
    uint32_t more; // 1 when continuation messages follow
};
struct ost_add_event_contd_request_t {
    char *server_name;
    uint64_t event_id;
    int32_t payload_type;
    ost_event_payload_t payload;
    uint32_t more; // 0 with the last fragment
};
struct ost_async_copy_request_t {
    char *target_lsu;
    int32_t no_target;
    ost_image_def_v2_t target;
    char *source_lsu;
    ost_image_def_v2_t source;
    char *image_set;
    uint32_t event_flags;
};
struct ost_async_wait_reply_t {
    int32_t status;
    ost_async_result_t result;
};
struct ost_repl_prop_open_request_t {
    char *lsu_name;
    int32_t type1_size;
    int32_t type2_size;
};
struct ost_repl_prop_list_reply_t {
    int32_t status;
    ost_repl_prop_t prop;
};
struct ost_autorep_register_request_t {
    char *texts[5];
    uint32_t value;
};
struct ost_admin_alert_request_t {
    uint64_t handle;
    uint64_t pid;
    uint64_t time;
    char *text;
    uint64_t flags;
};

// The routines, one per record.
bool_t xdr_ost_header(XDR *, ost_header_t *);
bool_t xdr_ost_status(XDR *, ost_status_t *);
bool_t xdr_ost_handle(XDR *, ost_handle_t *);
bool_t xdr_ost_handle_reply(XDR *, ost_handle_reply_t *);
bool_t xdr_ost_name(XDR *, ost_name_t *);
bool_t xdr_ost_name_value(XDR *, ost_name_value_t *);
bool_t xdr_ost_status_text(XDR *, ost_status_text_t *);
bool_t xdr_ost_handle_pair(XDR *, ost_handle_pair_t *);
bool_t xdr_ost_handle_text(XDR *, ost_handle_text_t *);
bool_t xdr_ost_auth_data(XDR *, ost_auth_data_t *);
bool_t xdr_ost_auth_response(XDR *, ost_auth_response_t *);
bool_t xdr_ost_server_info(XDR *, ost_server_info_t *);
bool_t xdr_ost_lsu_def(XDR *, ost_lsu_def_t *);
bool_t xdr_ost_lsu_def_v11(XDR *, ost_lsu_def_v11_t *);
bool_t xdr_ost_lsu_info(XDR *, ost_lsu_info_t *);
bool_t xdr_ost_lsu_info_v11(XDR *, ost_lsu_info_v11_t *);
bool_t xdr_ost_lsu_info_reply(XDR *, ost_lsu_info_reply_t *);
bool_t xdr_ost_lsu_info_v11_reply(XDR *, ost_lsu_info_v11_reply_t *);
bool_t xdr_ost_open_server_reply(XDR *, ost_open_server_reply_t *);
bool_t xdr_ost_server_prop_reply(XDR *, ost_server_prop_reply_t *);
bool_t xdr_ost_server_prop_byname_reply(XDR *, ost_server_prop_byname_reply_t *);
bool_t xdr_ost_auth_attr_reply(XDR *, ost_auth_attr_reply_t *);
bool_t xdr_ost_version_request(XDR *, ost_version_request_t *);
bool_t xdr_ost_version_reply(XDR *, ost_version_reply_t *);
bool_t xdr_ost_server_config_reply(XDR *, ost_server_config_reply_t *);
bool_t xdr_ost_open_lsu_list_request(XDR *, ost_open_lsu_list_request_t *);
bool_t xdr_ost_label_lsu_request(XDR *, ost_label_lsu_request_t *);

bool_t xdr_ost_image_def(XDR *, ost_image_def_t *);
bool_t xdr_ost_image_def_v2(XDR *, ost_image_def_v2_t *);
bool_t xdr_ost_image_info(XDR *, ost_image_info_t *);
bool_t xdr_ost_image_info_v2(XDR *, ost_image_info_v2_t *);
bool_t xdr_ost_image_request(XDR *, ost_image_request_t *);
bool_t xdr_ost_image_v3_request(XDR *, ost_image_v3_request_t *);
bool_t xdr_ost_image_v2_reply(XDR *, ost_image_v2_reply_t *);
bool_t xdr_ost_image_v3_reply(XDR *, ost_image_v3_reply_t *);
bool_t xdr_ost_image_info_reply(XDR *, ost_image_info_reply_t *);
bool_t xdr_ost_close_image_request(XDR *, ost_close_image_request_t *);
bool_t xdr_ost_image_prop_byname_request(XDR *, ost_image_prop_byname_request_t *);
bool_t xdr_ost_list_image_reply(XDR *, ost_list_image_reply_t *);
bool_t xdr_ost_copy_extent_request(XDR *, ost_copy_extent_request_t *);
bool_t xdr_ost_include_request(XDR *, ost_include_request_t *);
bool_t xdr_ost_vfst_set_extent_request(XDR *, ost_vfst_set_extent_request_t *);
bool_t xdr_ost_vfst_set_extent_v2_request(XDR *, ost_vfst_set_extent_request_t *);
bool_t xdr_ost_vfst_set_extent_v3_request(XDR *, ost_vfst_set_extent_request_t *);
bool_t xdr_ost_vfst_get_extent_reply(XDR *, ost_vfst_get_extent_reply_t *);

bool_t xdr_ost_event_request(XDR *, ost_event_request_t *);
bool_t xdr_ost_event_inline(XDR *, ost_event_inline_t *);
bool_t xdr_ost_event_body(XDR *, ost_event_body_t *);
bool_t xdr_ost_event(XDR *, ost_event_t *);
bool_t xdr_ost_event_payload(XDR *, ost_event_payload_t *);
bool_t xdr_ost_repl_prop(XDR *, ost_repl_prop_t *);
bool_t xdr_ost_async_result(XDR *, ost_async_result_t *);
bool_t xdr_ost_get_event_reply(XDR *, ost_get_event_reply_t *);
bool_t xdr_ost_event_payload_reply(XDR *, ost_event_payload_reply_t *);
bool_t xdr_ost_add_event_request(XDR *, ost_add_event_request_t *);
bool_t xdr_ost_add_event_contd_request(XDR *, ost_add_event_contd_request_t *);
bool_t xdr_ost_async_copy_request(XDR *, ost_async_copy_request_t *);
bool_t xdr_ost_async_wait_reply(XDR *, ost_async_wait_reply_t *);
bool_t xdr_ost_repl_prop_open_request(XDR *, ost_repl_prop_open_request_t *);
bool_t xdr_ost_repl_prop_list_reply(XDR *, ost_repl_prop_list_reply_t *);
bool_t xdr_ost_autorep_register_request(XDR *, ost_autorep_register_request_t *);
bool_t xdr_ost_admin_alert_request(XDR *, ost_admin_alert_request_t *);
