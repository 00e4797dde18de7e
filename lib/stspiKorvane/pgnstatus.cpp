// The appliance's detailed status of a failed message, logged in pieces.
#include "lib/stspiKorvane/pgnstatus.h"

#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The host's message lines hold 254 characters; every piece with its prefix stays within them.
constexpr size_t STATUS_LINE_MAX = 254;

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
    ost_status_t request{static_cast<int32_t>(message_id)};
    void *body = nullptr;
    int rc = ostSendRequest(conn, OST_GET_STATUS_INFO, &request, &body);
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
    const char *text = reply->text ? reply->text : "";
    size_t left = strlen(text);
    const pgn_log_kind_t kind = kind_of(level);
    char prefix[STATUS_LINE_MAX];
    for (bool first = true; left > 0; first = false) {
        int n = snprintf(prefix, sizeof prefix,
                         first ? "%s status: " : "%s status (cont): ", sh->server_part);
        size_t used = n < 0 ? 0 : std::min(size_t(n), sizeof prefix - 1);
        // A server part that fills the line on its own still moves the text on.
        size_t room = used < STATUS_LINE_MAX ? STATUS_LINE_MAX - used : 1;
        size_t piece = std::min(room, left);
        pgn_log_write(kind, __FILE__, __LINE__, ctx, "%s%.*s\n", prefix, int(piece), text);
        text += piece;
        left -= piece;
    }
}
