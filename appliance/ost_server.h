// The appliance's OST server on the record stream (TCP port 10001): one thread per connection
// reads a request, decodes it with the message table's routines, serves it from the store and
// answers it, unless a fault knob says otherwise. Every received message is logged, so that
// tests can see what arrived and in which order.
#pragma once

#include "appliance/zulsim.h"
#include "lib/stspiKorvane/sts.h"
#include "transport/ost_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern const zulsim_module_t zulsim_ost_module;

// An open list on one connection (LSUs or images), walked by the list messages.
struct zulsim_ost_list_t {
    std::vector<std::string> names; // LSU names, or image keys
    std::string lsu;                // the LSU of an image list
    size_t next = 0;
};

// An open image on one connection.
struct zulsim_ost_image_t {
    std::string lsu;
    std::string key;
    bool write = false;
    uint64_t reserved = 0; // bytes reserved and not yet written
    // Held while open for writing, on whatever way the open ends (close, server close, the
    // connection going away): the image is busy for a delete meanwhile.
    std::shared_ptr<void> writer;
};

// One client connection of the OST server.
struct zulsim_ost_conn_t {
    zulsim_context_t *context = nullptr;
    int fd = -1;
    uint64_t id = 0;            // for the log
    uint64_t counter = 0;       // this side's request counter
    uint16_t op_version = 9;    // agreed by OST_GET_VERSION
    bool authenticated = false; // a correct OST_AUTHENTICATE_CLIENT was seen
    bool challenged = false;    // a challenge was handed out and not yet used
    uint8_t challenge[64] = {};
    std::string server;     // the storage server opened by OST_OPEN_SERVER, empty before
    std::string last_error; // the latest failure's text, for OST_GET_STATUS_INFO
    std::map<uint32_t, std::string> status_texts; // the latest failure's text per message id
    uint64_t next_handle = 1;
    std::map<uint64_t, zulsim_ost_list_t> lists;
    std::map<uint64_t, zulsim_ost_image_t> images;
    // How answers leave: unset, as records on fd (the record stream); another carrier hands
    // every encoded message (header and body in XDR) to its own sender, false when it failed.
    std::function<bool(const uint8_t *data, size_t len)> send;
};

// Serves one received message (header and body in XDR) on a connection of any carrier, fault
// knobs included, answering through its sender; false when the connection must end.
bool zulsim_ost_serve(zulsim_ost_conn_t *conn, const uint8_t *message, size_t len);
// The number of a new connection in the log lines, unique over all carriers of this zulsim.
uint64_t zulsim_ost_next_conn_id();

// Serves one decoded request into the reply record (prepared as an empty record of the row's
// reply, every text empty, every number 0). The handler sets the reply's status.
using zulsim_ost_handler_t = void (*)(zulsim_ost_conn_t *conn, void *request, void *reply);

// The handler table's form of a typed serve function, as the message table holds the typed XDR
// routines: zulsim_ost_thunk<zulsim_serve_close_image>::serve.
template <auto F> struct zulsim_ost_thunk;
template <typename Request, typename Reply, void (*F)(zulsim_ost_conn_t *, Request *, Reply *)>
struct zulsim_ost_thunk<F> {
    static void serve(zulsim_ost_conn_t *conn, void *request, void *reply) {
        F(conn, static_cast<Request *>(request), static_cast<Reply *>(reply));
    }
};

// The handler of a message id, or null when the appliance does not serve it.
zulsim_ost_handler_t zulsim_ost_handler(uint32_t message_id);

// The data file of an image open on this connection under handle (for writing, when asked), or
// empty with the status and the reason in last_error. Call with the store locked.
std::string zulsim_open_image_path(zulsim_ost_conn_t *c, uint64_t handle, int32_t *status,
                                   bool for_writing);

// Replaces a text field of a reply record (texts are owned by the record, freed by its routine).
void zulsim_set_text(char **field, const std::string &text);

// Status words of the appliance: 0x21E00000 + (STS number - 2060000).
constexpr int32_t zulsim_status(sts_t sts) {
    return static_cast<int32_t>(OST_STATUS_BASE + static_cast<uint32_t>(sts - (STS_ERR_FIRST - 1)));
}

// Handlers of the server, authentication and version messages, of the LSU messages, of the
// image messages, of the event, alert and replication messages and of the copy messages, in
// their own files.
void zulsim_serve_no_op(zulsim_ost_conn_t *, ost_status_t *, ost_status_t *);
void zulsim_serve_get_version(zulsim_ost_conn_t *, ost_version_request_t *, ost_version_reply_t *);
void zulsim_serve_auth_attr(zulsim_ost_conn_t *, void *, ost_auth_attr_reply_t *);
void zulsim_serve_authenticate(zulsim_ost_conn_t *, ost_auth_response_t *, ost_status_t *);
void zulsim_serve_open_server(zulsim_ost_conn_t *, ost_name_value_t *, ost_open_server_reply_t *);
void zulsim_serve_close_server(zulsim_ost_conn_t *, void *, ost_status_t *);
void zulsim_serve_server_config(zulsim_ost_conn_t *, ost_name_t *, ost_server_config_reply_t *);
void zulsim_serve_translate(zulsim_ost_conn_t *, ost_name_t *, ost_status_text_t *);
void zulsim_serve_server_prop(zulsim_ost_conn_t *, void *, ost_server_prop_reply_t *);
void zulsim_serve_server_prop_byname(zulsim_ost_conn_t *, ost_name_t *,
                                     ost_server_prop_byname_reply_t *);
void zulsim_serve_status_info(zulsim_ost_conn_t *, ost_status_t *, ost_status_text_t *);
void zulsim_serve_open_lsu_list(zulsim_ost_conn_t *, ost_open_lsu_list_request_t *,
                                ost_handle_reply_t *);
void zulsim_serve_list_lsu(zulsim_ost_conn_t *, ost_handle_t *, ost_lsu_info_reply_t *);
// The lists of LSUs, of images and of replication targets share the connection's list handles:
// one close serves them all.
void zulsim_serve_close_list(zulsim_ost_conn_t *, ost_handle_t *, ost_status_t *);
void zulsim_serve_lsu_prop(zulsim_ost_conn_t *, ost_name_t *, ost_lsu_info_reply_t *);
void zulsim_serve_lsu_prop_v11(zulsim_ost_conn_t *, ost_name_t *, ost_lsu_info_v11_reply_t *);
void zulsim_serve_label_lsu(zulsim_ost_conn_t *, ost_label_lsu_request_t *, ost_status_t *);
void zulsim_serve_create_image(zulsim_ost_conn_t *, ost_image_request_t *, ost_handle_reply_t *);
void zulsim_serve_open_image(zulsim_ost_conn_t *, ost_image_request_t *, ost_handle_reply_t *);
void zulsim_serve_create_image_v2(zulsim_ost_conn_t *, ost_image_request_t *,
                                  ost_image_v2_reply_t *);
void zulsim_serve_open_image_v2(zulsim_ost_conn_t *, ost_image_request_t *, ost_image_v2_reply_t *);
void zulsim_serve_create_image_v3(zulsim_ost_conn_t *, ost_image_v3_request_t *,
                                  ost_image_v3_reply_t *);
void zulsim_serve_open_image_v3(zulsim_ost_conn_t *, ost_image_v3_request_t *,
                                ost_image_v3_reply_t *);
void zulsim_serve_close_image(zulsim_ost_conn_t *, ost_close_image_request_t *, ost_status_t *);
void zulsim_serve_delete_image(zulsim_ost_conn_t *, ost_image_request_t *, ost_status_t *);
void zulsim_serve_image_prop(zulsim_ost_conn_t *, ost_handle_t *, ost_image_info_reply_t *);
void zulsim_serve_image_prop_byname(zulsim_ost_conn_t *, ost_image_prop_byname_request_t *,
                                    ost_image_info_reply_t *);
void zulsim_serve_open_image_list(zulsim_ost_conn_t *, ost_name_value_t *, ost_handle_reply_t *);
void zulsim_serve_list_image(zulsim_ost_conn_t *, ost_handle_t *, ost_list_image_reply_t *);
void zulsim_serve_reserve(zulsim_ost_conn_t *, ost_handle_pair_t *, ost_status_t *);
void zulsim_serve_write_image(zulsim_ost_conn_t *, ost_handle_pair_t *, ost_status_t *);
void zulsim_serve_repl_open(zulsim_ost_conn_t *, ost_repl_prop_open_request_t *,
                            ost_handle_reply_t *);
void zulsim_serve_repl_list(zulsim_ost_conn_t *, ost_handle_t *, ost_repl_prop_list_reply_t *);
void zulsim_serve_get_event(zulsim_ost_conn_t *, ost_event_request_t *, ost_get_event_reply_t *);
void zulsim_serve_event_payload(zulsim_ost_conn_t *, ost_event_request_t *,
                                ost_event_payload_reply_t *);
void zulsim_serve_delete_event(zulsim_ost_conn_t *, ost_handle_text_t *, ost_status_t *);
void zulsim_serve_add_event(zulsim_ost_conn_t *, ost_add_event_request_t *, ost_handle_reply_t *);
void zulsim_serve_add_event_contd(zulsim_ost_conn_t *, ost_add_event_contd_request_t *,
                                  ost_status_t *);
void zulsim_serve_admin_alert(zulsim_ost_conn_t *, ost_admin_alert_request_t *, ost_status_t *);
void zulsim_serve_autorep_register(zulsim_ost_conn_t *, ost_autorep_register_request_t *,
                                   ost_status_t *);
void zulsim_serve_async_copy(zulsim_ost_conn_t *, ost_async_copy_request_t *, ost_status_text_t *);
void zulsim_serve_async_wait(zulsim_ost_conn_t *, ost_name_value_t *, ost_async_wait_reply_t *);
void zulsim_serve_async_cancel(zulsim_ost_conn_t *, ost_name_t *, ost_status_t *);
void zulsim_serve_copy_extent(zulsim_ost_conn_t *, ost_copy_extent_request_t *,
                              ost_handle_reply_t *);
void zulsim_serve_include(zulsim_ost_conn_t *, ost_include_request_t *, ost_handle_reply_t *);

// Parvel images: the extent messages, and the extent side of the image messages (their own
// file). The three set-extent forms share one handler.
void zulsim_serve_set_extent(zulsim_ost_conn_t *, ost_vfst_set_extent_request_t *, ost_status_t *);
void zulsim_serve_get_extent(zulsim_ost_conn_t *, ost_handle_pair_t *,
                             ost_vfst_get_extent_reply_t *);
void zulsim_serve_hold_tag(zulsim_ost_conn_t *, ost_handle_text_t *, ost_status_t *);
void zulsim_serve_drop_tag(zulsim_ost_conn_t *, ost_handle_text_t *, ost_status_t *);
// For a create or open of the image whose data file is image_path (request_flags as asked):
// when the plugin will send the image's bytes to the engine (HYBRID asked, allowed and a pool
// served; or, on protocol 6 and later without the fall-back to the data mover, deduplication on
// the appliance), *map_path is its extent map's, made empty by a create (*status says when that
// failed); an open takes only an image that has a map. Answers the reply bits it adds: HYBRID
// with the encryption of the settings, CHARGEBACK with --chargeback. mode is an open's.
uint32_t zulsim_vfst_grant(zulsim_ost_conn_t *c, bool create, int32_t mode,
                           const std::string &image_path, uint32_t request_flags,
                           std::string *map_path, int32_t *status);
// For a Parvel image at its close: true with its size (one past its last recorded byte; 0 when
// its map cannot be read) and the bytes its stores sent to the engine; holds its map's file does
// not name yet are written to it.
bool zulsim_vfst_size(zulsim_ost_conn_t *c, const std::string &image_path, uint64_t *size,
                      uint64_t *engine_received);
// At a delete: removes the image's map and then gives back every reference it held.
void zulsim_vfst_forget(zulsim_ost_conn_t *c, const std::string &image_path);
// Copies the extents of [offset, offset + length) of the image from into the image to at
// to_offset, one more reference each (whole: every byte of the range or nothing). Answers the
// status (STS_ERR_NOT_SUPPORTED when one of them is no Parvel image) and the bytes copied.
int32_t zulsim_vfst_copy(zulsim_ost_conn_t *c, const std::string &from, uint64_t offset,
                         uint64_t length, const std::string &to, uint64_t to_offset, bool whole,
                         uint64_t *copied);
