// The OST connection of a storage-server handle: one request and its reply at a time, over the
// XDR record stream on TCP port 10001 or the XCOMM-MI carrier on port 10002, with the 36-byte
// header, request numbering, reply matching and the table of OST result codes.
#pragma once

#include "lib/stspiKorvane/host_interface.h"
#include "lib/stspiKorvane/ost_result.h"
#include "transport/ost_msg_table.h"
#include "transport/ost_records.h"

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

struct ost_mi_client;

constexpr uint16_t OST_RPC_PORT = 10001;
constexpr uint16_t OST_MI_PORT = 10002;
// Send and receive buffers of the record stream: at most 3996 data bytes per fragment.
constexpr u_int OST_RECORD_BUFFER = 4000;

// How long one exchange may wait for the appliance, before the test time scale: generous, so
// that only an appliance that has stopped answering reaches it. An OST_COPY_EXTENT request
// waits at least as long as the time-out it carries, and without limit when that is 0.
constexpr uint64_t OST_REPLY_TIMEOUT_MS = 600000;

struct ost_connection_t {
    int32_t socket = -1; // the record stream's socket, -1 when none
    XDR xdrs{};          // record stream (RPC carrier) or a memory stream per message (XCOMM-MI)
    bool record_stream = false; // xdrs holds the record stream
    uint32_t request_counter = 0;
    int32_t authenticated = 0;
    int32_t end_of_stream = 0;
    // The last decoded message; the body is owned here until the next message or the end.
    ost_header_t received{};
    const ost_msg_table_entry_t *received_row = nullptr;
    void *received_body = nullptr;
    ost_xdr_routine_t received_routine = nullptr; // the routine that decoded received_body
    const ost_msg_table_entry_t *table = nullptr;
    uint16_t operating_version = 9;
    const stspi_host_context_t *log_context = nullptr;
    uint16_t server_version = 0;
    ost_mi_client *mi_client = nullptr;
    // Bound of the exchange in progress: CLOCK_MONOTONIC milliseconds, 0 for none; and the
    // request number whose reply is awaited.
    uint64_t deadline_ms = 0;
    bool timed_out = false;
    uint64_t awaited_request = 0;
};

ost_connection_t *ostNewConnection();
ost_req_t ostConnect(ost_connection_t *conn, const char *host_address);
void ostFreeConnection(ost_connection_t *conn);

// Sends the request and waits for its reply. On 0 with out given, *out is the decoded reply
// body (owned by the connection until its next message) or null when the reply carried a
// non-zero header status. On failure *out is left as it was.
ost_req_t ostSendRequest(ost_connection_t *conn, uint32_t message_id, void *request, void **out);

// One request of a body and the status word of its reply, reported the way every body reports
// them: a request that was not sent or not answered writes the ERROR line send_failed (a format
// that takes the transport's text) and answers the STS number of its code; a reply without a
// body writes the ERROR line no_reply and answers STS_ERR_SOCKET; a non-zero status word answers
// its STS number, after the ERROR line status_failed where one is given. That line's format
// takes the STS number, or with PGN_LINE_WORD the status word itself, written before the word is
// mapped. *reply holds the reply body whenever one came (a status failure too), owned by the
// connection until its next message, for the body to read the rest of it.
enum pgn_status_line_t { PGN_LINE_STS, PGN_LINE_WORD };
sts_t pgn_request(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                  void *request, void **reply, const char *send_failed, const char *no_reply)
    __attribute__((format(printf, 6, 0)));
sts_t pgn_request(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                  void *request, void **reply, const char *send_failed, const char *no_reply,
                  const char *status_failed, pgn_status_line_t line = PGN_LINE_STS)
    __attribute__((format(printf, 6, 0))) __attribute__((format(printf, 8, 0)));
// The first half of pgn_request alone, for the bodies whose status words have meanings of their
// own: STS_OK leaves the decoded reply in *reply, for the body to read its status.
sts_t pgn_send_request(ost_connection_t *conn, const stspi_host_context_t *ctx, uint32_t message_id,
                       void *request, void **reply, const char *send_failed, const char *no_reply)
    __attribute__((format(printf, 6, 0)));
// The most common status line.
inline constexpr const char PGN_RECEIVED_ERROR[] = "Received error(%d) from server\n";

const ost_msg_table_entry_t *ostFindMessage(ost_connection_t *conn, uint32_t message_id);
ost_req_t ostSendReply(ost_connection_t *conn, int32_t status);
ost_req_t ostReceiveMessage(ost_connection_t *conn);
ost_req_t ostReceiveReply(ost_connection_t *conn);
int ostSocketRead(void *conn, void *buffer, int size);
int ostSocketWrite(void *conn, void *data, int length);

const char *getOstErrStr(ost_req_t code);
int ost_gettimeofday(uint32_t *seconds, uint32_t *microseconds);
