// The OST server on the record stream: listener, connections, decoding, fault knobs, answers.
#include "appliance/ost_server.h"

#include "appliance/zulsim_record.h"
#include "appliance/zulsim_store.h"
#include "transport/ost_msg_table.h"
#include "transport/ost_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr uint16_t OST_RPC_PORT = 10001;

struct handler_row {
    uint32_t id;
    zulsim_ost_handler_t handler;
};

// A row works only together with the message table. serve looks the id up there first, by protocol
// version, and zulsim_ost_handler searches here afterwards, taking the first row with the id. The
// thunk casts the void records to its function's own types, so these must match the types the
// message table decodes and encodes for that id; the compiler cannot check it. Ids whose records
// have the same type may share a handler, as the three list closes do.
const handler_row handlers[] = {
    {OST_NO_OP, zulsim_ost_thunk<zulsim_serve_no_op>::serve},
    {OST_GET_VERSION, zulsim_ost_thunk<zulsim_serve_get_version>::serve},
    {OST_CONFIG_GET_AUTH_ATTR, zulsim_ost_thunk<zulsim_serve_auth_attr>::serve},
    {OST_AUTHENTICATE_CLIENT, zulsim_ost_thunk<zulsim_serve_authenticate>::serve},
    {OST_OPEN_SERVER, zulsim_ost_thunk<zulsim_serve_open_server>::serve},
    {OST_CLOSE_SERVER, zulsim_ost_thunk<zulsim_serve_close_server>::serve},
    {OST_GET_SERVER_CONFIG, zulsim_ost_thunk<zulsim_serve_server_config>::serve},
    {OST_TRANSLATE_REP_IPADDR, zulsim_ost_thunk<zulsim_serve_translate>::serve},
    {OST_GET_SERVER_PROP, zulsim_ost_thunk<zulsim_serve_server_prop>::serve},
    {OST_GET_SERVER_PROP_BYNAME, zulsim_ost_thunk<zulsim_serve_server_prop_byname>::serve},
    {OST_GET_STATUS_INFO, zulsim_ost_thunk<zulsim_serve_status_info>::serve},
    {OST_OPEN_LSU_LIST, zulsim_ost_thunk<zulsim_serve_open_lsu_list>::serve},
    {OST_LIST_LSU, zulsim_ost_thunk<zulsim_serve_list_lsu>::serve},
    {OST_CLOSE_LSU_LIST, zulsim_ost_thunk<zulsim_serve_close_list>::serve},
    {OST_GET_LSU_PROP_BYNAME, zulsim_ost_thunk<zulsim_serve_lsu_prop>::serve},
    {OST_GET_LSU_PROP_BYNAME_V11, zulsim_ost_thunk<zulsim_serve_lsu_prop_v11>::serve},
    {OST_LABEL_LSU, zulsim_ost_thunk<zulsim_serve_label_lsu>::serve},
    {OST_CREATE_IMAGE, zulsim_ost_thunk<zulsim_serve_create_image>::serve},
    {OST_OPEN_IMAGE, zulsim_ost_thunk<zulsim_serve_open_image>::serve},
    {OST_CREATE_IMAGE_V2, zulsim_ost_thunk<zulsim_serve_create_image_v2>::serve},
    {OST_OPEN_IMAGE_V2, zulsim_ost_thunk<zulsim_serve_open_image_v2>::serve},
    {OST_CREATE_IMAGE_V3, zulsim_ost_thunk<zulsim_serve_create_image_v3>::serve},
    {OST_OPEN_IMAGE_V3, zulsim_ost_thunk<zulsim_serve_open_image_v3>::serve},
    {OST_CLOSE_IMAGE, zulsim_ost_thunk<zulsim_serve_close_image>::serve},
    {OST_DELETE_IMAGE, zulsim_ost_thunk<zulsim_serve_delete_image>::serve},
    {OST_GET_IMAGE_PROP, zulsim_ost_thunk<zulsim_serve_image_prop>::serve},
    {OST_GET_IMAGE_PROP_BYNAME, zulsim_ost_thunk<zulsim_serve_image_prop_byname>::serve},
    {OST_OPEN_IMAGE_LIST, zulsim_ost_thunk<zulsim_serve_open_image_list>::serve},
    {OST_LIST_IMAGE, zulsim_ost_thunk<zulsim_serve_list_image>::serve},
    {OST_CLOSE_IMAGE_LIST, zulsim_ost_thunk<zulsim_serve_close_list>::serve},
    {OST_RESERVE_LSUSPACE, zulsim_ost_thunk<zulsim_serve_reserve>::serve},
    {OST_WRITE_IMAGE, zulsim_ost_thunk<zulsim_serve_write_image>::serve},
    {OST_LSU_REPL_PROP_OPEN_V11, zulsim_ost_thunk<zulsim_serve_repl_open>::serve},
    {OST_LSU_REPL_PROP_LIST_V11, zulsim_ost_thunk<zulsim_serve_repl_list>::serve},
    {OST_LSU_REPL_PROP_CLOSE_V11, zulsim_ost_thunk<zulsim_serve_close_list>::serve},
    {OST_GET_EVENT, zulsim_ost_thunk<zulsim_serve_get_event>::serve},
    {OST_GET_EVENT_PAYLOAD, zulsim_ost_thunk<zulsim_serve_event_payload>::serve},
    {OST_DELETE_EVENT, zulsim_ost_thunk<zulsim_serve_delete_event>::serve},
    {OST_ADD_DETACHED_EVENT, zulsim_ost_thunk<zulsim_serve_add_event>::serve},
    {OST_ADD_DETACHED_EVENT_CONTD, zulsim_ost_thunk<zulsim_serve_add_event_contd>::serve},
    {OST_ADMIN_ALERT, zulsim_ost_thunk<zulsim_serve_admin_alert>::serve},
    {OST_LSU_AUTOREP_REGISTER, zulsim_ost_thunk<zulsim_serve_autorep_register>::serve},
    {OST_ASYNC_COPY_IMAGE_V11, zulsim_ost_thunk<zulsim_serve_async_copy>::serve},
    {OST_ASYNC_WAIT_V11, zulsim_ost_thunk<zulsim_serve_async_wait>::serve},
    {OST_ASYNC_CANCEL_V11, zulsim_ost_thunk<zulsim_serve_async_cancel>::serve},
    {OST_COPY_EXTENT, zulsim_ost_thunk<zulsim_serve_copy_extent>::serve},
    {OST_INCLUDE_IN_IMAGE, zulsim_ost_thunk<zulsim_serve_include>::serve},
    {OST_VFST_SET_EXTENT, zulsim_ost_thunk<zulsim_serve_set_extent>::serve},
    {OST_VFST_SET_EXTENT_V2, zulsim_ost_thunk<zulsim_serve_set_extent>::serve},
    {OST_VFST_SET_EXTENT_V3, zulsim_ost_thunk<zulsim_serve_set_extent>::serve},
    {OST_VFST_GET_EXTENT, zulsim_ost_thunk<zulsim_serve_get_extent>::serve},
    {OST_VFST_HOLD_TAG, zulsim_ost_thunk<zulsim_serve_hold_tag>::serve},
    {OST_VFST_DROP_TAG, zulsim_ost_thunk<zulsim_serve_drop_tag>::serve},
};

// The messages a --strict appliance serves on a connection that has not authenticated.
bool allowed_unauthenticated(uint32_t id) {
    // Everything not listed falls to the default, so a newly added message is refused to
    // unauthenticated clients until it is named here.
    switch (id) {
    case OST_NO_OP:
    case OST_GET_VERSION:
    case OST_CONFIG_GET_AUTH_ATTR:
    case OST_AUTHENTICATE_CLIENT:
    case OST_OPEN_SERVER:
    case OST_GET_SERVER_PROP_BYNAME:
        return true;
    default:
        return false;
    }
}

// The two replies that carry their status after the body.
bool status_last(uint32_t id) {
    return id == OST_OPEN_SERVER || id == OST_GET_SERVER_PROP_BYNAME;
}

// A record of a routine's type holding nothing: every number 0, every text empty, every union
// on its first arm. Decoding zero bytes gives exactly that, and it encodes again.
void *empty_record(ost_xdr_routine_t routine, uint32_t size) {
    // At least one byte is requested, so that a message with an empty record still gets a pointer
    // and null can mean failure. Without a routine the zeroed memory is already the whole result.
    void *record = std::calloc(1, size ? size : 1);
    if (!record || !routine)
        return record;
    // Shared by all connection threads: decoding only reads it, which also makes the const_cast
    // below acceptable. A record whose fixed fields need more than 16384 bytes of XDR would fail
    // to decode and come back as null.
    static const std::vector<char> zeros(16384, 0);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(zeros.data()), static_cast<u_int>(zeros.size()),
                  XDR_DECODE);
    bool ok = routine(&x, record);
    xdr_destroy(&x);
    if (!ok) {
        // Decoding may have allocated some texts before it failed. The record began as zeros, so
        // the fields not reached are null and the routine can free the rest.
        ost_xdr_free(routine, record);
        std::free(record);
        return nullptr;
    }
    return record;
}

void free_record(ost_xdr_routine_t routine, void *record) {
    if (!record)
        return;
    // Two steps: the routine releases what the record points to, then free releases the record
    // itself. The reverse order would read freed memory.
    ost_xdr_free(routine, record);
    std::free(record);
}

// Header and body in XDR; false when they do not encode.
bool encode_message(const ost_header_t &h, ost_xdr_routine_t routine, void *body,
                    std::vector<uint8_t> *out) {
    // Tries a 64 KB buffer first and the largest record only when that fails, so a body of 100000
    // bytes is encoded twice and a small one once. Each attempt starts again from the header in a
    // fresh buffer. A body that cannot be encoded for another reason fails both times.
    for (size_t size : {size_t(65536), size_t(ZULSIM_RECORD_MAX)}) {
        out->assign(size, 0);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(out->data()), static_cast<u_int>(size),
                      XDR_ENCODE);
        ost_header_t hc = h;
        bool ok = xdr_ost_header(&x, &hc) && (!routine || !body || routine(&x, body));
        u_int used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (ok) {
            out->resize(used);
            return true;
        }
    }
    return false;
}

void put_be32(uint8_t *p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    // Most significant byte first, as XDR stores an int: 0x21E00005 becomes 21 E0 00 05.
    p[0] = uint8_t(u >> 24);
    p[1] = uint8_t(u >> 16);
    p[2] = uint8_t(u >> 8);
    p[3] = uint8_t(u);
}

// Created by ost_start and deleted by ost_stop once every thread using it has been joined. The
// threads hold plain pointers to it, so it must not go away earlier.
struct server_state {
    zulsim_context_t *context = nullptr;
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex lock; // guards conns
    // The connection's thread keeps a reference to its slot, which is why the slots live in a
    // list: adding or erasing others never moves them.
    struct conn_slot {
        std::thread thread;
        // Set by the connection's thread as its last act; from then on reap can join it without a
        // long wait.
        std::atomic<bool> done{false};
        int fd = -1;
    };
    std::list<conn_slot> conns;
};

std::atomic<uint64_t> conn_ids{1};

// Serves both kinds of carrier through conn_, which refers either to own_ (record stream, one
// object for the whole connection) or to the carrier's struct (one object per message). Whatever
// must survive from one message to the next therefore belongs in zulsim_ost_conn_t and not in this
// class.
class connection {
public:
    // conn_ is bound to this object's own_, so a copied connection would still refer to the state
    // of the original. Only objects built here have a server_, which run needs for its stop flag.
    connection(server_state *server, int fd, uint64_t id) : server_(server), conn_(own_) {
        conn_.context = server->context;
        conn_.fd = fd;
        conn_.id = id;
    }
    // A connection of another carrier, whose state and sender the carrier keeps.
    explicit connection(zulsim_ost_conn_t *conn) : conn_(*conn) {}

    void run();
    // Serves one received message; false when the connection must end.
    bool handle(const uint8_t *data, size_t size);

private:
    bool send_message(const ost_header_t &h, ost_xdr_routine_t routine, void *body,
                      const zulsim_fault_t *fault);
    void answer_header_only(const ost_header_t &req, int32_t status);
    void serve(const ost_header_t &h, const uint8_t *body, size_t len);
    void send_request(uint32_t id);
    // The header of the connection's next message, numbered and stamped.
    ost_header_t next_header(int32_t type, uint32_t message_id);

    server_state *server_ = nullptr;
    zulsim_ost_conn_t own_;
    zulsim_ost_conn_t &conn_;
    // Set when the connection has to end; handle turns it into its false result after the current
    // message.
    bool closing_ = false;
};

bool connection::send_message(const ost_header_t &h, ost_xdr_routine_t routine, void *body,
                              const zulsim_fault_t *fault) {
    std::vector<uint8_t> bytes;
    // The callers set closing_ on a false result, so a message that cannot be encoded ends the
    // connection just as a failed write does.
    if (!encode_message(h, routine, body, &bytes)) {
        zulsim_log("ost conn=%llu cannot encode %s", (unsigned long long)conn_.id,
                   ostMessageName(h.message_id));
        return false;
    }
    // The status is patched into the encoded bytes, because its place is known for every reply
    // while its C type is not. With a body of 40 bytes it goes to body offset 0, or to offset 36
    // for the two replies that end with it. The size test keeps the write out of the header when
    // there is no body. A reply with a header status carries no body and is left alone.
    if (fault && fault->set_status && h.status == 0 && bytes.size() >= OST_HEADER_SIZE + 4) {
        size_t at = status_last(h.message_id) ? bytes.size() - 4 : OST_HEADER_SIZE;
        put_be32(bytes.data() + at, fault->status);
    }
    if (fault && fault->garbage && h.status == 0) {
        // Three bytes cannot hold even the leading int of any body: every decoder fails.
        bytes.resize(OST_HEADER_SIZE);
        bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});
    }
    if (conn_.send) {
        // The carrier's sender takes whole messages only, so a partial answer becomes no answer at
        // all here, followed by the end of the connection.
        if (fault && fault->partial) {
            zulsim_log("ost conn=%llu closed instead of sending the %s reply",
                       (unsigned long long)conn_.id, ostMessageName(h.message_id));
            closing_ = true;
            return false;
        }
        return conn_.send(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> framed = zulsim_frame_record(bytes.data(), bytes.size());
    if (fault && fault->partial) {
        // Half is taken of the framed record: of 101 bytes 50 are sent, and the peer is left
        // waiting for the rest until the connection closes.
        zulsim_write_all(conn_.fd, framed.data(), framed.size() / 2);
        zulsim_log("ost conn=%llu closed in the middle of the %s reply",
                   (unsigned long long)conn_.id, ostMessageName(h.message_id));
        closing_ = true;
        return false;
    }
    return zulsim_write_all(conn_.fd, framed.data(), framed.size());
}

ost_header_t connection::next_header(int32_t type, uint32_t message_id) {
    ost_header_t h{};
    // Counts every message this side sends, replies and requests alike, starting at 1. The counter
    // is kept in conn_, so it also runs on for a carrier whose connection object lasts for one
    // message.
    h.request_number = ++conn_.counter;
    h.time = static_cast<int64_t>(::time(nullptr));
    h.type = type;
    h.message_id = message_id;
    return h;
}

void connection::answer_header_only(const ost_header_t &req, int32_t status) {
    ost_header_t h = next_header(OST_MSG_REPLY, req.message_id);
    h.reply_to = req.request_number;
    h.status = status;
    // No fault is passed, so the knobs never alter these answers. They report problems found
    // before a handler could run.
    if (!send_message(h, nullptr, nullptr, nullptr))
        closing_ = true;
}

void connection::send_request(uint32_t id) {
    // An id the table does not know at this version is still sent, as a bare header. The peer's
    // reply to the request later arrives in handle, which only logs it.
    const ost_msg_table_entry_t *row = ost_msg_table_find(id, conn_.op_version);
    void *body = row && row->request_routine ? empty_record(row->request_routine, row->request_size)
                                             : nullptr;
    ost_header_t h = next_header(OST_MSG_REQUEST, id);
    zulsim_log("ost conn=%llu sends request %s req=%llu", (unsigned long long)conn_.id,
               ostMessageName(id), (unsigned long long)h.request_number);
    if (!send_message(h, row ? row->request_routine : nullptr, body, nullptr))
        closing_ = true;
    if (row)
        free_record(row->request_routine, body);
}

void connection::serve(const ost_header_t &req, const uint8_t *data, size_t len) {
    const uint32_t id = req.message_id;
    const zulsim_config_t &config = *conn_.context->config;
    // The version agreed on this connection decides which messages exist, so the same id can be
    // served on one connection and answered as not supported on another.
    const ost_msg_table_entry_t *row = ost_msg_table_find(id, conn_.op_version);
    if (!row) {
        zulsim_log("ost conn=%llu no message 0x%x at version %u", (unsigned long long)conn_.id, id,
                   conn_.op_version);
        answer_header_only(req, zulsim_status(STS_ERR_NOT_SUPPORTED));
        return;
    }
    // Zero-filled for the same reason as in empty_record: a request that fails halfway through
    // decoding can still be freed by its routine.
    void *request = std::calloc(1, row->request_size ? row->request_size : 1);
    if (row->request_routine) {
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(data)),
                      static_cast<u_int>(len), XDR_DECODE);
        bool ok = request && row->request_routine(&x, request);
        xdr_destroy(&x);
        if (!ok) {
            zulsim_log("ost conn=%llu cannot decode the %s request", (unsigned long long)conn_.id,
                       ostMessageName(id));
            free_record(row->request_routine, request);
            answer_header_only(req, zulsim_status(STS_ERR_PROTOCOL));
            return;
        }
    }

    zulsim_fault_t fault;
    bool faulty = zulsim_fault_match(config.faults, id, &fault);
    if (faulty && fault.delay_ms) {
        // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
        // nanosleep writes the remaining time back into ts, so a signal does not lengthen the
        // delay. The sleep does not look at the stop flag, so a shutdown waits for it to end.
        timespec ts{fault.delay_ms / 1000, (fault.delay_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    // Taken before the handler runs, so the request has no effect on the store. The silent,
    // partial and drop_after knobs act later, when the handler's work is already done.
    if (faulty && fault.drop) {
        zulsim_log("ost conn=%llu drops the connection instead of answering %s",
                   (unsigned long long)conn_.id, ostMessageName(id));
        free_record(row->request_routine, request);
        closing_ = true;
        return;
    }
    if (faulty && fault.request_id)
        send_request(fault.request_id);

    uint32_t reply_id = id;
    const ost_msg_table_entry_t *reply_row = row;
    if (faulty && fault.reply_id) {
        // With a different id the handler is skipped and the client gets an empty reply of that
        // other type. If the table has no such message, reply_row is null and the answer becomes a
        // header with an error status.
        reply_id = fault.reply_id;
        reply_row = ost_msg_table_find(reply_id, conn_.op_version);
    }
    void *reply =
        reply_row ? empty_record(reply_row->reply_routine, reply_row->reply_size) : nullptr;
    if (reply && reply_id == id) {
        // A handler that fails says why in last_error; that text is kept for the message. The
        // status message itself reads the texts and leaves them as they are.
        const bool records_errors = id != OST_GET_STATUS_INFO;
        // Kept so that a successful message does not erase the text of an earlier failure, which
        // the client may ask for later.
        std::string previous_error = conn_.last_error;
        if (records_errors)
            conn_.last_error.clear();
        zulsim_ost_handler_t handler = zulsim_ost_handler(id);
        bool refused = false;
        // Only an appliance with users has anybody to check (the command line's users are in
        // the store as well).
        if (config.strict && !conn_.authenticated && !allowed_unauthenticated(id)) {
            // The lock covers only this look at the users. It must be released before the handler
            // is called, since a handler that locks the store itself would otherwise deadlock.
            std::lock_guard<std::mutex> lock(conn_.context->store->lock);
            refused = !conn_.context->store->users.empty();
        }
        // A message left to no handler is answered with the status alone.
        auto answer_status = [&](int32_t status, const char *why) {
            conn_.last_error = std::string(ostMessageName(id)) + why;
            // Borrows the fault path of send_message to place the status, as the type of the reply
            // is not known here. This replaces a status that a knob had asked for.
            fault.set_status = true;
            fault.status = status;
            faulty = true;
        };
        if (refused) {
            zulsim_log("ost conn=%llu refuses %s: not authenticated", (unsigned long long)conn_.id,
                       ostMessageName(id));
            answer_status(zulsim_status(STS_ERR_AUTH), ": not authenticated");
        } else if (handler) {
            handler(&conn_, request, reply);
        } else {
            zulsim_log("ost conn=%llu does not serve %s", (unsigned long long)conn_.id,
                       ostMessageName(id));
            answer_status(zulsim_status(STS_ERR_NOT_SUPPORTED), ": not served by zulsim");
        }
        // An empty text after the handler means it reported no failure, so the earlier text
        // returns. Otherwise the new text stays the latest and is also filed under this message's
        // id.
        if (records_errors && conn_.last_error.empty())
            conn_.last_error = std::move(previous_error);
        else if (records_errors)
            conn_.status_texts[id] = conn_.last_error;
    }
    // The request is gone before the reply is encoded, so a handler must copy texts into the reply
    // and never point into the request.
    free_record(row->request_routine, request);

    // The handler's effects remain and the connection stays open; only the reply is missing, and
    // no request number is used for it.
    if (faulty && fault.silent) {
        zulsim_log("ost conn=%llu leaves %s unanswered", (unsigned long long)conn_.id,
                   ostMessageName(id));
        free_record(reply_row ? reply_row->reply_routine : nullptr, reply);
        return;
    }
    ost_header_t h = next_header(OST_MSG_REPLY, reply_id);
    h.reply_to = req.request_number;
    // A status in the header replaces the body: whenever it is not 0, the reply is sent below as a
    // header alone, even if the handler filled in a record.
    h.status = faulty && fault.set_header_status ? fault.header_status : 0;
    if (!reply && h.status == 0) {
        zulsim_log("ost conn=%llu has no reply record for %s", (unsigned long long)conn_.id,
                   ostMessageName(reply_id));
        h.status = zulsim_status(STS_ERR_SOFTWARE);
    }
    bool sent = send_message(h, h.status == 0 && reply_row ? reply_row->reply_routine : nullptr,
                             h.status == 0 ? reply : nullptr, faulty ? &fault : nullptr);
    free_record(reply_row ? reply_row->reply_routine : nullptr, reply);
    if (!sent || (faulty && fault.drop_after)) {
        if (sent)
            zulsim_log("ost conn=%llu drops the connection after answering %s",
                       (unsigned long long)conn_.id, ostMessageName(id));
        closing_ = true;
    }
}

void connection::run() {
    std::vector<uint8_t> rec;
    while (!closing_) {
        // The stop flag is passed along so that a thread waiting for a record can end at shutdown
        // as well as at the peer's close.
        int r = zulsim_read_record(conn_.fd, &rec, &server_->stop);
        if (r == ZULSIM_RECORD_END || r == ZULSIM_RECORD_STOPPED)
            break;
        if (r != ZULSIM_RECORD_OK) {
            zulsim_log("ost conn=%llu %s", (unsigned long long)conn_.id,
                       r == ZULSIM_RECORD_TOO_LARGE ? "sent a record that is too large"
                                                    : "broke off inside a record");
            break;
        }
        if (!handle(rec.data(), rec.size()))
            break;
    }
    zulsim_log("ost conn=%llu closed", (unsigned long long)conn_.id);
}

bool connection::handle(const uint8_t *data, size_t size) {
    ost_header_t h{};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(data)),
                  static_cast<u_int>(size), XDR_DECODE);
    bool ok = xdr_ost_header(&x, &h);
    xdr_destroy(&x);
    if (!ok) {
        zulsim_log("ost conn=%llu sent a record without a header (%zu bytes)",
                   (unsigned long long)conn_.id, size);
        return false;
    }
    if (h.type == OST_MSG_REPLY) {
        zulsim_log("ost conn=%llu recv reply %s(0x%x) req=%llu to=%llu status=%d",
                   (unsigned long long)conn_.id, ostMessageName(h.message_id), h.message_id,
                   (unsigned long long)h.request_number, (unsigned long long)h.reply_to, h.status);
        // Replies are answers to send_request. Nothing is sent back, and the connection goes on.
        return true;
    }
    zulsim_log("ost conn=%llu recv %s(0x%x) req=%llu", (unsigned long long)conn_.id,
               ostMessageName(h.message_id), h.message_id, (unsigned long long)h.request_number);
    // A header that decodes but has an unknown type gets an error answer and the connection goes
    // on, whereas a record without a full header ends it. The body length passed below relies on a
    // decoded header having taken OST_HEADER_SIZE bytes, so that the subtraction cannot go below
    // zero.
    if (h.type != OST_MSG_REQUEST)
        answer_header_only(h, zulsim_status(STS_ERR_PROTOCOL));
    else
        serve(h, data + OST_HEADER_SIZE, size - OST_HEADER_SIZE);
    return !closing_;
}

void reap(server_state *s, bool all) {
    // Held during the joins as well, so a connection's thread must never take this lock or the
    // join would wait forever.
    std::lock_guard<std::mutex> lock(s->lock);
    for (auto it = s->conns.begin(); it != s->conns.end();) {
        // Wakes a thread that is blocked reading or writing its socket; without it the join could
        // wait for as long as the peer stays idle.
        if (all && !it->done)
            ::shutdown(it->fd, SHUT_RDWR);
        if (all || it->done) {
            it->thread.join();
            ::close(it->fd); // only here, so that no shutdown above can reach a reused number
            it = s->conns.erase(it);
        } else {
            ++it;
        }
    }
}

void accept_loop(server_state *s) {
    while (!s->stop) {
        pollfd pfd{s->listen_fd, POLLIN, 0};
        // The 100 ms limit is what lets the loop notice stop while no client connects. A timeout
        // and a failed poll both go back to the stop test.
        int r = poll(&pfd, 1, 100);
        if (r <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(s->listen_fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Finished connections are collected here, on each new accept, and keep their thread and
        // descriptor until then or until ost_stop.
        reap(s, false);
        uint64_t id = zulsim_ost_next_conn_id();
        char addr[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        zulsim_log("ost conn=%llu accepted from %s:%u", (unsigned long long)id, addr,
                   ntohs(peer.sin_port));
        std::lock_guard<std::mutex> lock(s->lock);
        s->conns.emplace_back();
        auto &slot = s->conns.back();
        slot.fd = fd;
        // Started with the lock held: the new thread may finish and set done at once, but reap
        // cannot look at the slot before the thread object has been stored in it.
        slot.thread = std::thread([s, fd, id, &slot] {
            {
                // The inner block destroys the connection before the shutdown below. Its open
                // images and their writer holds are released by then, so a client that has seen
                // the end no longer finds its images busy on account of this connection.
                connection c(s, fd, id);
                c.run();
            }
            // The peer sees the end now; the number itself is closed by reap.
            ::shutdown(fd, SHUT_RDWR);
            slot.done = true;
        });
    }
}

void *ost_start(zulsim_context_t *context, std::string *error) {
    auto s = std::make_unique<server_state>();
    s->context = context;
    s->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    int one = 1;
    // Allows a restarted server to bind the port while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(OST_RPC_PORT);
    inet_pton(AF_INET, context->config->address.c_str(), &a.sin_addr);
    if (::bind(s->listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(s->listen_fd, 64) != 0) {
        *error = "cannot listen on " + context->config->address + ":" +
                 std::to_string(OST_RPC_PORT) + ": " + std::strerror(errno);
        ::close(s->listen_fd);
        // The error text was built before the close, which may change errno. The state itself is
        // freed by the unique_ptr.
        return nullptr;
    }
    // From here the acceptor thread uses the state, so ownership passes to the returned pointer,
    // and ost_stop must be called with it to end the threads and free it.
    server_state *raw = s.release();
    raw->acceptor = std::thread(accept_loop, raw);
    return raw;
}

void ost_stop(void *state) {
    auto *s = static_cast<server_state *>(state);
    // The order matters. The acceptor ends first, so no connection can be added and nobody polls
    // the listening socket when it is closed. Then all connections are shut down and joined, and
    // only then is the state they use deleted.
    s->stop = true;
    s->acceptor.join();
    ::close(s->listen_fd);
    reap(s, true);
    delete s;
}

} // namespace

const zulsim_module_t zulsim_ost_module = {"ost", ost_start, ost_stop};

bool zulsim_ost_serve(zulsim_ost_conn_t *conn, const uint8_t *message, size_t len) {
    // Made for this one message; what lasts is in conn. Nothing here locks conn, so a carrier must
    // not serve two messages of the same connection at once.
    connection c(conn);
    return c.handle(message, len);
}

uint64_t zulsim_ost_next_conn_id() {
    // Atomic, since carriers may ask from different threads. The first connection gets 1.
    return conn_ids++;
}

zulsim_ost_handler_t zulsim_ost_handler(uint32_t message_id) {
    for (const auto &row : handlers)
        if (row.id == message_id)
            return row.handler;
    return nullptr;
}

void zulsim_set_text(char **field, const std::string &text) {
    // The old text is released first, so repeated calls on a field do not leak. malloc is used
    // because the record's XDR routine later releases the text with free. An empty text becomes a
    // one-byte string and not null; the field is null only when the allocation fails.
    std::free(*field);
    *field = static_cast<char *>(std::malloc(text.size() + 1));
    if (*field)
        std::memcpy(*field, text.c_str(), text.size() + 1);
}
