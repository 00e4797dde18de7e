// The OST connection: header, request and reply over the record stream or XCOMM-MI.
//
// Every wait for the appliance is bounded (a stopped appliance must not hang the host's
// thread), a message is encoded whole before any byte of it is sent (a record must never go
// out half made), and a reply that answers an earlier request of this connection is dropped
// instead of being taken for the reply to the current one.
#include "lib/stspiKorvane/comm.h"

#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"
#include "transport/ost_mi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct ost_err_row {
    int code;
    const char *text;
};

// Code 33 has no row, so from 34 on a row's position differs from its code; rows must be found by
// comparing codes, as getOstErrStr does, and not by index.
const ost_err_row ost_err_table[] = {
    {0, "OK"},
    {1, "one or more invalid arguments"},
    {2, "memory allocation"},
    {3, "too many async reads/writes queued"},
    {4, "too much async read/write data queued"},
    {5, "object is busy, cannot be closed"},
    {6, "object already exists"},
    {7, "app version not <= master lib version"},
    {8, "plug-in version not <= master version"},
    {9, "object not claimed by a plug-in"},
    {10, "not initialized"},
    {11, "offset invalid for object or context"},
    {12, "call should be repeated"},
    {13, "no more entries"},
    {14, "operation aborted"},
    {15, "invalid save as attributes of image"},
    {16, "operation not supported"},
    {17, "system call failed"},
    {18, "file not found"},
    {19, "error occurred on network socket"},
    {20, "storage server connection limit exceeded"},
    {21, "network protocol error"},
    {22, "software error"},
    {23, "server is shut down"},
    {24, "interface to storage server invalid"},
    {25, "unauthorized client host"},
    {26, "invalid server name"},
    {27, "start file invalid syntax"},
    {28, "network Domain Name Service error"},
    {29, "authorization failure"},
    {30, "attempted to overlap creation of related images"},
    {31, "out of space"},
    {32, "call should be repeated with same stat block"},
    {34, "SnapVault is not turned on on NearStore"},
    {35, "Host is not in the SnapVault access list on NearStore"},
    {36, "save as specified does not match previous image in backup set"},
    {37, "access not allowed"},
    {38, "no such device"},
    {39, "illegal backup image state, incremental with out full"},
    {40, "storage server version doesn't support operation"},
    {41, "attempted open for write on a complete image"},
    {42, "incremental with out full"},
    {43, "no events available"},
    {44, "warning error for delete files not completing successfully"},
    {45, "plugin busy"},
    {46, "plugin error"},
    {47, "storage server/plugin version mismatch"},
    {48, "dlopen (unix) or LoadLibrary (Windows)"},
    {49, "dlsym (unix) or obtain the address of an exported function (Windows)"},
    {50, "Thread initialize conditional (unix) or CreateEvent (Windows)"},
    {51, "dlopen (unix) or LoadLibrary (Windows)"},
    {52, "dlsym (unix) or obtain the address of an exported function (Windows)"},
    {53, "Thread initialize conditional (unix) or CreateEvent (Windows)"},
    {54, "NetBackup database error"},
    {55, "NetBackup critical database error"},
    {56, "Invalid internet address"},
    {57, "connection no longer established."},
    {58, "message not supported"},
    {59, "error in xdr encoding"},
    {60, "received unexpected reply"},
};

// The wait bound of one exchange, in milliseconds after the test time scale; 0 for none.
uint64_t exchange_timeout_ms(uint32_t id, const void *request) {
    uint64_t ms = OST_REPLY_TIMEOUT_MS;
    // The cast relies on the id: a request sent as OST_COPY_EXTENT must point to an
    // ost_copy_extent_request_t. Without a request the plain reply bound applies.
    if (id == OST_COPY_EXTENT && request) {
        int32_t seconds = static_cast<const ost_copy_extent_request_t *>(request)->timeout;
        if (seconds <= 0)
            return 0; // the copy may wait for a replication stream without limit
        // The copy's own timeout comes on top of the ordinary reply bound, so 30 seconds add 30000
        // ms. The value is widened before it is multiplied, which keeps a large 32-bit count of
        // seconds from overflowing.
        ms += static_cast<uint64_t>(seconds) * 1000;
    }
    return korvane_scaled_bound_ms(ms);
}

// Encodes the header and body into out (grown as needed, never sent from here). 0, or the
// step that failed: 1 the header, 2 the body.
int encode_message(ost_header_t *h, const ost_msg_table_entry_t *row, void *body, size_t limit,
                   std::vector<char> *out) {
    // With the record stream's limit the sizes tried are 4096, 65536 and 1048576, the last being
    // the limit itself. A smaller limit cuts the size down to it, and a failure at that size ends
    // the loop.
    for (size_t size = 4096;; size *= 16) {
        if (size > limit)
            size = limit;
        // Each attempt starts from a zeroed buffer, so nothing of a shorter, failed attempt is
        // left in it.
        out->assign(size, 0);
        XDR x;
        xdrmem_create(&x, out->data(), static_cast<u_int>(size), XDR_ENCODE);
        int failed = 0;
        if (!xdr_ost_header(&x, h))
            failed = 1;
        else if (row && row->request_routine && body && !row->request_routine(&x, body))
            failed = 2;
        // The position has to be read while the XDR handle still exists; it becomes the length of
        // the message, without the unused rest of the buffer.
        u_int used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (!failed) {
            out->resize(used);
            return 0;
        }
        // A body that did not fit is tried again in a larger buffer; a failure at the limit
        // is the routine's own.
        if (failed == 1 || size >= limit)
            return failed;
    }
}

// The largest message the record stream carries (the bodies are a few kilobytes).
constexpr size_t OST_RECORD_MESSAGE_MAX = 1u << 20;

// Sends the encoded bytes as one record: the whole record or, when the peer is gone, an
// end of stream that the receive path reports.
bool send_record(ost_connection_t *conn, std::vector<char> &bytes) {
    // The one handle serves both directions, so each user sets the direction first;
    // ostReceiveMessage sets it back to decoding. The bytes are already encoded and are only
    // copied into the record, and TRUE makes xdrrec_endofrecord flush it at once rather than wait
    // for more data.
    conn->xdrs.x_op = XDR_ENCODE;
    return XDR_PUTBYTES(&conn->xdrs, bytes.data(), static_cast<u_int>(bytes.size())) &&
           xdrrec_endofrecord(&conn->xdrs, TRUE);
}

// A decoded body and what it holds, freed.
void free_body(ost_xdr_routine_t routine, void *body) {
    if (body) {
        // The routine frees what decoding allocated inside the body; the body's own block comes
        // from calloc and is freed after it. The routine must be the one that decoded the body.
        ost_xdr_free(routine, body);
        std::free(body);
    }
}

// Clears both pointers, so a second call does nothing. The received header and row stay as they
// are, and callers still read the message id from them.
void release_received(ost_connection_t *conn) {
    free_body(conn->received_routine, conn->received_body);
    conn->received_body = nullptr;
    conn->received_routine = nullptr;
}

// Waits until the socket is ready for events or the exchange's bound has passed. 1 ready,
// 0 time-out, -1 failure.
int wait_socket(ost_connection_t *conn, short events) {
    for (;;) {
        int timeout = -1;
        // The deadline is a point in time, not a duration, so the many reads and writes of one
        // exchange share a single bound. With a deadline of 0, poll gets -1 and waits without
        // limit.
        if (conn->deadline_ms) {
            uint64_t now = korvane_clock_ms();
            if (now >= conn->deadline_ms)
                return 0;
            uint64_t left = conn->deadline_ms - now;
            // Long waits are cut into steps that fit poll's int argument: 150000 ms left becomes
            // waits of 60000, 60000 and 30000, with the clock read again before each.
            timeout = left > 60000 ? 60000 : static_cast<int>(left);
        }
        pollfd pfd{conn->socket, events, 0};
        int r = poll(&pfd, 1, timeout);
        // Poll also returns here for a hang-up or a socket error; the recv or send that follows
        // then reports it.
        if (r > 0)
            return 1;
        // An interrupted wait and an expired step both go round again, and the deadline check at
        // the top decides whether time is up.
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

} // namespace

ost_connection_t *ostNewConnection() {
    auto *conn = new (std::nothrow) ost_connection_t;
    if (!conn)
        return nullptr;
    conn->table = ost_msg_table;
    // The connection itself is the handle that ostSocketRead and ostSocketWrite get back, so it
    // must stay at this address for as long as the stream exists.
    xdrrec_create(&conn->xdrs, OST_RECORD_BUFFER, OST_RECORD_BUFFER, conn, ostSocketRead,
                  ostSocketWrite);
    // libtirpc leaves the handle untouched when it cannot allocate its buffers.
    if (conn->xdrs.x_ops == nullptr) {
        delete conn;
        return nullptr;
    }
    // Set only once the stream's buffers exist; ostFreeConnection goes by it to know that they
    // have to be destroyed.
    conn->record_stream = true;
    return conn;
}

ost_req_t ostConnect(ost_connection_t *conn, const char *host_address) {
    if (!conn)
        return OST_ERR_INVALID;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(OST_RPC_PORT);
    // Only a numeric IPv4 address is accepted. A host name is not resolved here and gives
    // OST_ERR_ADDRESS.
    if (!host_address || inet_pton(AF_INET, host_address, &addr.sin_addr) != 1)
        return OST_ERR_ADDRESS;
    int sock = sys_socket_create();
    if (sock < 0)
        return OST_ERR_SOCKET;
    if (sys_socket_connect(sock, &addr) != 0) {
        sys_close_socket(sock);
        return OST_ERR_CONNECT;
    }
    // The socket is stored only after the connect succeeded, so a failed attempt closes its own
    // socket and leaves the connection's fields alone. Clearing end_of_stream lets ostSendRequest
    // use the connection again.
    conn->socket = sock;
    conn->end_of_stream = 0;
    return OST_OK;
}

void ostFreeConnection(ost_connection_t *conn) {
    if (!conn)
        return;
    if (conn->socket != -1) {
        sys_close_socket(conn->socket);
        conn->socket = -1;
    }
    // With an MI client, ostSendRequest creates and destroys its memory stream within each
    // exchange, so the stream is destroyed here only when it is the record stream.
    if (conn->mi_client) {
        ost_mi_shutdown(conn->mi_client);
        conn->mi_client = nullptr;
    } else if (conn->record_stream) {
        xdr_destroy(&conn->xdrs);
        conn->record_stream = false;
    }
    release_received(conn);
    delete conn;
}

// Needs a usable transport, either an MI client or an open socket. The lookup depends on the
// operating version as well as the id, so the same id may be found on one connection and not on
// another.
const ost_msg_table_entry_t *ostFindMessage(ost_connection_t *conn, uint32_t message_id) {
    if (!conn || (!conn->mi_client && conn->socket == -1))
        return nullptr;
    return ost_msg_table_find(message_id, conn->operating_version);
}

// The record stream calls this to fill its buffer. It returns what one recv delivers, which may be
// less than size, or -1. Time-out, poll failure, a closed peer and a recv error all set
// end_of_stream, after which ostSendRequest refuses further exchanges on this socket; timed_out
// only tells the first case apart for the log.
int ostSocketRead(void *handle, void *buffer, int size) {
    auto *conn = static_cast<ost_connection_t *>(handle);
    if (conn->socket == -1)
        return -1;
    for (;;) {
        int ready = wait_socket(conn, POLLIN);
        if (ready == 0)
            conn->timed_out = true;
        if (ready <= 0)
            break;
        ssize_t n = recv(conn->socket, buffer, static_cast<size_t>(size), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    conn->end_of_stream = 1;
    return -1;
}

// The record stream calls this to flush its buffer. It loops over partial sends, since the stream
// expects the full length or a failure. After a failure part of a record may already be out, so
// end_of_stream is set and the connection is not used for another request.
int ostSocketWrite(void *handle, void *data, int length) {
    auto *conn = static_cast<ost_connection_t *>(handle);
    if (conn->socket == -1)
        return -1;
    const char *p = static_cast<const char *>(data);
    int done = 0;
    while (done < length) {
        int ready = wait_socket(conn, POLLOUT);
        if (ready == 0)
            conn->timed_out = true;
        if (ready <= 0)
            break;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by
        // default end the host process this library runs in.
        ssize_t n = send(conn->socket, p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
    if (done == length)
        return length;
    conn->end_of_stream = 1;
    return -1;
}

ost_req_t ostSendReply(ost_connection_t *conn, int32_t status) {
    if (!conn || conn->socket == -1)
        return OST_ERR_INVALID;
    ost_header_t h{};
    // A reply takes its number from the same counter as requests do. It answers whatever
    // conn->received holds, so it must be sent before the next message is received.
    h.request_number = ++conn->request_counter;
    h.time = static_cast<int64_t>(::time(nullptr));
    h.type = OST_MSG_REPLY;
    h.message_id = conn->received.message_id;
    h.reply_to = conn->received.request_number;
    h.status = status;
    std::vector<char> bytes;
    if (encode_message(&h, nullptr, nullptr, OST_RECORD_MESSAGE_MAX, &bytes) != 0)
        return OST_ERR_XDR;
    send_record(conn, bytes); // a failed send sets the end of stream, which the caller sees
    return OST_OK;
}

// Decodes one message into conn->received, received_row and received_body; 0 for success, -1 for
// failure. On the record stream it first waits for a record. With an MI client the caller has
// already set up xdrs as a decoder over the reply buffer.
ost_req_t ostReceiveMessage(ost_connection_t *conn) {
    if (!conn)
        return -1;
    if (!conn->mi_client) {
        if (conn->socket == -1)
            return -1;
        conn->xdrs.x_op = XDR_DECODE;
        // Skips whatever is left of the previous record, so a message that was decoded only in
        // part does not shift the start of this one.
        if (!xdrrec_skiprecord(&conn->xdrs))
            return -1;
    }
    ost_header_t h{};
    if (!xdr_ost_header(&conn->xdrs, &h))
        return -1;
    conn->received = h;
    // The body of the previous message is freed here. A reply body handed out by ostSendRequest is
    // therefore valid only until the connection receives its next message.
    release_received(conn);
    const ost_msg_table_entry_t *row = ost_msg_table_find(h.message_id, conn->operating_version);
    conn->received_row = row;
    if (!row)
        return -1;
    // A header with an error status is taken as a complete message: nothing more is decoded,
    // received_body stays null and the result is 0. The caller has to look for the null body.
    if (h.status != 0)
        return 0;
    ost_xdr_routine_t routine;
    uint32_t size;
    if (h.type == OST_MSG_REQUEST) {
        // Only requests from the peer are held to the authentication flag; replies are decoded
        // without it.
        if (row->needs_auth && !conn->authenticated)
            return -1;
        routine = row->request_routine;
        size = row->request_size;
    } else {
        routine = row->reply_routine;
        size = row->reply_size;
    }
    // A message without a routine is fine if its size is 0; a declared size with nothing to decode
    // it is a failure.
    if (!routine)
        return size > 0 ? -1 : 0;
    // Zeroed memory matters twice: XDR routines allocate for pointers that are null, and free_body
    // can release a body whose decoding stopped halfway. A size of 0 still allocates one byte, so
    // null means only that memory ran out.
    void *body = std::calloc(1, size ? size : 1);
    if (!body)
        return -1;
    if (!routine(&conn->xdrs, body)) {
        free_body(routine, body);
        return -1;
    }
    conn->received_body = body;
    conn->received_routine = routine;
    return 0;
}

// Takes in one message and any further ones already buffered, and keeps the first reply that is
// not late. Returns 1 with that reply in conn->received, 0 when no reply was kept, 2 when a
// message before it could not be decoded, and -1 when the stream ended.
ost_req_t ostReceiveReply(ost_connection_t *conn) {
    if (!conn || conn->socket == -1)
        return -1;
    bool saved = false, error = false;
    ost_header_t saved_header{};
    const ost_msg_table_entry_t *saved_row = nullptr;
    void *saved_body = nullptr;
    ost_xdr_routine_t saved_routine = nullptr;
    // A saved body no longer belongs to the connection, so each exit that does not hand it back
    // must free it here.
    auto drop_saved = [&] {
        free_body(saved_routine, saved_body);
        saved_body = nullptr;
    };
    do {
        conn->received = ost_header_t{};
        conn->received_row = nullptr;
        if (ostReceiveMessage(conn) != 0) {
            if (conn->end_of_stream) {
                drop_saved();
                return -1;
            }
            // A bad message counts only while no reply is saved: reply then garbage still returns
            // 1, while garbage then reply returns 2 and the reply is dropped.
            if (!saved)
                error = true;
        } else if (conn->received.type == OST_MSG_REPLY) {
            const uint64_t to = conn->received.reply_to;
            // While request 7 is awaited, a reply to 5 is dropped and one to 7 is kept. A reply_to
            // of 0 names no request and is kept too.
            if (to != 0 && to < conn->awaited_request) {
                // A late answer to an earlier request (one that failed or timed out on the
                // appliance's side of the exchange): it must not pass for this one's.
                pgn_log_debug(conn->log_context,
                              "%s: dropping reply %s(0x%x) to request %llu, awaiting %llu\n",
                              "ostReceiveReply", ostMessageName(conn->received.message_id),
                              conn->received.message_id, (unsigned long long)to,
                              (unsigned long long)conn->awaited_request);
                release_received(conn);
            } else if (!saved) {
                saved = true;
                saved_header = conn->received;
                saved_row = conn->received_row;
                saved_body = conn->received_body;
                saved_routine = conn->received_routine;
                // Moves ownership of the body to the saved copy; otherwise the next
                // ostReceiveMessage would free it through release_received.
                conn->received_body = nullptr;
                conn->received_routine = nullptr;
            } else {
                release_received(conn);
            }
        } else {
            // No message has a handler on this side: every request gets a bare error reply.
            ostSendReply(conn, -1);
            release_received(conn);
        }
    } while (!xdrrec_eof(&conn->xdrs) && !conn->end_of_stream);
    // The stream may also have ended while a request was being answered or more input was looked
    // for. A reply already saved is then given up too.
    if (conn->end_of_stream) {
        drop_saved();
        return -1;
    }
    if (error) {
        drop_saved();
        return 2;
    }
    if (!saved)
        return 0;
    release_received(conn);
    conn->received = saved_header;
    conn->received_row = saved_row;
    conn->received_body = saved_body;
    conn->received_routine = saved_routine;
    return 1;
}

// Runs one exchange: number the request, encode it, send it and wait for the matching reply. With
// out set, *out points to the decoded body, which the connection still owns and the caller must
// not free; without it the body is released at once. An OST_OK result can still leave *out null,
// when the reply carried an error status or has no body.
ost_req_t ostSendRequest(ost_connection_t *conn, uint32_t message_id, void *request, void **out) {
    const stspi_host_context_t *ctx = conn ? conn->log_context : nullptr;
    pgn_log_trace(ctx, "%s: starting message=%s(0x%x)\n", "ostSendRequest",
                  ostMessageName(message_id), message_id);
    int result = OST_OK;
    // These are declared ahead of the first goto because C++ does not allow a jump past an
    // initialised variable into its scope; the inner blocks further down keep their variables out
    // of the way of done for the same reason.
    std::vector<char> bytes;
    std::vector<char> reply_buf;
    const ost_msg_table_entry_t *row = nullptr;
    ost_header_t h{};
    if (!conn || (!conn->mi_client && conn->socket == -1)) {
        result = OST_ERR_INVALID;
        goto done;
    }
    row = ostFindMessage(conn, message_id);
    if (!row) {
        result = OST_ERR_NO_MESSAGE;
        goto done;
    }
    h.request_number = ++conn->request_counter;
    h.time = static_cast<int64_t>(::time(nullptr));
    h.type = OST_MSG_REQUEST;
    h.message_id = message_id;
    // Must be set before the reply is read, since ostReceiveReply measures late replies against
    // it.
    conn->awaited_request = h.request_number;
    if (conn->mi_client)
        pgn_log_debug(ctx, "mi_hdl=%p, sizeof_request=%d, sizeof_reply=%d\n",
                      static_cast<void *>(conn->mi_client), static_cast<int>(row->request_size),
                      static_cast<int>(row->reply_size));
    switch (encode_message(&h, row, request,
                           conn->mi_client ? size_t(OST_MI_XDR_SIZE) : OST_RECORD_MESSAGE_MAX,
                           &bytes)) {
    case 1:
        pgn_log_error(ctx, "xdr_ost_header failed!\n");
        result = OST_ERR_XDR;
        goto done;
    case 2:
        pgn_log_error(ctx, "xdr_request failed!\n");
        result = OST_ERR_XDR;
        goto done;
    }

    if (!conn->mi_client) {
        conn->timed_out = false;
        conn->deadline_ms = 0;
        uint64_t timeout = exchange_timeout_ms(message_id, request);
        // The bound starts before sending, so the send and the whole wait for the reply share it.
        if (timeout)
            conn->deadline_ms = korvane_clock_ms() + timeout;
        // An end of stream left by an earlier exchange, a time-out included, fails the request
        // without sending. A late reply thus cannot meet a new request on a broken stream.
        if (conn->end_of_stream || !send_record(conn, bytes)) {
            result = OST_ERR_NOT_CONNECTED;
        } else {
            int r = 0;
            // A 0 means that only late replies or requests from the peer came in, so the wait goes
            // on. The deadline is not renewed, so such traffic cannot extend it; once it passes,
            // the read fails and the result is -1.
            while ((r = ostReceiveReply(conn)) == 0) {
            }
            if (r == -1) {
                result = OST_ERR_NOT_CONNECTED;
            } else if (r == 2) {
                result = OST_ERR_SOCKET;
            } else if (conn->received.message_id != message_id) {
                release_received(conn);
                result = OST_ERR_UNEXPECTED_REPLY;
            } else if (out) {
                *out = conn->received_body;
            } else {
                release_received(conn);
            }
        }
        if (conn->timed_out)
            pgn_log_error(ctx, "%s: no reply for %s within %llu ms\n", "ostSendRequest",
                          ostMessageName(message_id), (unsigned long long)timeout);
        // Cleared on success and failure alike, so that a past deadline does not cut short a later
        // wait on this connection.
        conn->deadline_ms = 0;
        goto done;
    }

    // XCOMM-MI: one fixed-size request, one fixed-size reply.
    bytes.resize(OST_MI_XDR_SIZE, 0);
    reply_buf.assign(OST_MI_XDR_SIZE, 0);
    {
        ost_mi_set_reply_timeout(conn->mi_client, exchange_timeout_ms(message_id, request));
        int r = ost_mi_xdr_req(conn->mi_client, bytes.data(), OST_MI_XDR_SIZE, reply_buf.data(),
                               OST_MI_XDR_SIZE);
        if (r < 0) {
            // No XDR stream has been created at this point, so leaving without xdr_destroy is
            // right.
            result = stsErrToErrno(transportErrtoStsErr(r));
            goto done;
        }
    }
    // Here xdrs decodes from the reply buffer in memory instead of the record stream. The body
    // gets its own allocation, so it stays valid after the stream and reply_buf are gone.
    xdrmem_create(&conn->xdrs, reply_buf.data(), OST_MI_XDR_SIZE, XDR_DECODE);
    if (ostReceiveMessage(conn) != 0) {
        pgn_log_error(ctx, "%s: Unable to decode reply for message 0%x\n", "ostSendRequest",
                      message_id);
        release_received(conn);
        result = OST_ERR_XDR;
    } else if (conn->received.message_id != message_id) {
        pgn_log_error(ctx, "%s: wrong reply code=0%x, expected=0%x\n", "ostSendRequest",
                      conn->received.message_id, message_id);
        release_received(conn);
        result = OST_ERR_UNEXPECTED_REPLY;
    } else if (out) {
        *out = conn->received_body;
    } else {
        release_received(conn);
    }
    xdr_destroy(&conn->xdrs);

done:
    if (result == OST_OK)
        pgn_log_trace(ctx, "%s: exit OK\n", "ostSendRequest");
    else
        pgn_log_error(ctx, "%s: exit ret=%d:(%s)\n", "ostSendRequest", result,
                      getOstErrStr(result));
    return result;
}

// Sends a request and turns the outcome into an STS code. send_failed is a format that takes one
// string, the error text, while no_reply is printed as plain text.
sts_t pgn_send_request(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                       void *request, void **reply, const char *send_failed, const char *no_reply) {
    *reply = nullptr;
    ost_req_t rc = ostSendRequest(conn, message_id, request, reply);
    if (rc != OST_OK) {
        pgn_log_error(ctx, send_failed, getOstErrStr(rc));
        return reqErrToStsErr(rc);
    }
    // An exchange can succeed without a body, for instance when the reply's header has status 5
    // and decoding stopped there. Callers are promised a body with STS_OK, so this is reported as
    // an error.
    if (!*reply) {
        pgn_log_error(ctx, "%s", no_reply);
        return STS_ERR_SOCKET;
    }
    return STS_OK;
}

namespace {

sts_t request_status(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                     void *request, void **reply, const char *send_failed, const char *no_reply,
                     const char *status_failed, pgn_status_line_t line) {
    if (sts_t sts = pgn_send_request(conn, ctx, message_id, request, reply, send_failed, no_reply);
        sts != STS_OK)
        return sts;
    // The reply is not null here, as pgn_send_request returns STS_OK only with a body. This is the
    // status inside the body, separate from the one in the header.
    const int32_t status = ost_reply_status(message_id, *reply);
    if (status == 0)
        return STS_OK;
    // The line setting picks which number is logged: the appliance's own status word here, or the
    // STS code it converts to below. status_failed must be a format for one integer. *reply stays
    // set on such a failure, so the caller can still read it.
    if (status_failed && line == PGN_LINE_WORD)
        pgn_log_error(ctx, status_failed, status);
    const sts_t sts = ostServerErrortoStsErr(status);
    if (status_failed && line == PGN_LINE_STS)
        pgn_log_error(ctx, status_failed, sts);
    return sts;
}

} // namespace

sts_t pgn_request(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                  void *request, void **reply, const char *send_failed, const char *no_reply,
                  const char *status_failed, pgn_status_line_t line) {
    return request_status(conn, ctx, message_id, request, reply, send_failed, no_reply,
                          status_failed, line);
}

sts_t pgn_request(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                  void *request, void **reply, const char *send_failed, const char *no_reply) {
    // With no status_failed text neither status line is logged, so the line setting passed here
    // has no effect.
    return request_status(conn, ctx, message_id, request, reply, send_failed, no_reply, nullptr,
                          PGN_LINE_STS);
}

// Returns static text that the caller must not free. A code without a row, such as 33, gets the
// fallback, so the result is not null and can go straight into a log format.
const char *getOstErrStr(ost_req_t code) {
    for (const auto &row : ost_err_table)
        if (row.code == code)
            return row.text;
    return "Unknown OST error encountered";
}

int ost_gettimeofday(uint32_t *seconds, uint32_t *microseconds) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Either pointer may be null when that half is not wanted. The seconds are cut to 32 unsigned
    // bits, which hold times up to the year 2106.
    if (seconds)
        *seconds = static_cast<uint32_t>(tv.tv_sec);
    if (microseconds)
        *microseconds = static_cast<uint32_t>(tv.tv_usec);
    return 0;
}
