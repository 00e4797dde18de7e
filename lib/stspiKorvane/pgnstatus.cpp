// The appliance's detailed status of a failed message.
#include "lib/stspiKorvane/pgnstatus.h"

#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/util.h"

#include <cstring>
#include <string>

namespace {

// Asks the appliance for the text behind a failed message and writes it to the log in pieces. The
// request goes over the server handle's own connection, and the caller's level sets the kind of
// the text lines, while trouble with the query itself is logged as debug or error. Nothing is
// returned, so the caller keeps the error it already had.
pgn_log_kind_t kind_of(int level) {
    switch (level) {
    case PGN_STATUS_INFO:
        return PGN_LOG_KIND_INFO;
    case PGN_STATUS_WARN:
        return PGN_LOG_KIND_WARN;
    case PGN_STATUS_DEBUG:
        return PGN_LOG_KIND_DEBUG;
    default:
        return PGN_LOG_KIND_ERROR;
    }
}

} // namespace

void pgn_log_server_status(uint32_t message_id, pgn_server_handle_t *sh, int level) {
    if (!sh || !sh->ssh_connection)
        return;
    const stspi_host_context_t *ctx = sh->host_context;
    ost_connection_t *conn = sh->ssh_connection;
    if (conn->server_version == 0) {
        pgn_log_debug(ctx, "server %s version %d, no detailed status supported\n", sh->server_part,
                      int(conn->server_version));
        return;
    }
    ost_status_t req{static_cast<int32_t>(message_id)};
    void *body = nullptr;
    int rc = ostSendRequest(conn, OST_GET_STATUS_INFO, &req, &body);
    // An appliance that does not know the request is no failure, hence a debug line and not an
    // error.
    if (rc == OST_ERR_NOT_SUPPORTED) {
        pgn_log_debug(ctx, "Message(OST_GET_STATUS_INFO) not supported, skipping\n");
        return;
    }
    if (rc != OST_OK) {
        pgn_log_error(ctx, "Message(OST_GET_STATUS_INFO) send failed:%s\n", getOstErrStr(rc));
        return;
    }
    auto *reply = static_cast<ost_status_text_t *>(body);
    if (!reply) {
        pgn_log_error(ctx, "Reply for OST_GET_STATUS_INFO is NULL.\n");
        return;
    }
    if (reply->status != 0) {
        pgn_log_error(ctx, "Received OST_GET_STATUS_INFO error(%d) from server: %s.\n",
                      ostServerErrortoStsErr(reply->status), sh->server_part);
        return;
    }
    // Copied out: the reply belongs to the connection.
    const std::string text = reply->text ? reply->text : "";
    const pgn_log_kind_t kind = kind_of(level);
    size_t at = 0;
    bool first = true;
    // An empty or null status text logs no line at all.
    while (at < text.size()) {
        std::string prefix =
            std::string(sh->server_part) + (first ? " status: " : " status (cont): ");
        // The prefix counts against the line's limit, so a continuation piece, whose prefix is 7
        // characters longer, holds 7 fewer. At least 1 character is taken even under an overlong
        // server name; with 0 the loop would never advance.
        size_t room = prefix.size() < PGN_HOST_TEXT_MAX ? PGN_HOST_TEXT_MAX - prefix.size() : 1;
        std::string piece = text.substr(at, room);
        pgn_log_write(kind, __FILE__, __LINE__, ctx, "%s%s\n", prefix.c_str(), piece.c_str());
        at += piece.size();
        first = false;
    }
}
