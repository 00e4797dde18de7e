// The server family of bodies beyond open and close (pgnserver_handle.cpp): server properties by
// handle and by name, waiting for and cancelling asynchronous copies, and I/O control.
#include "lib/stspiKorvane/pgnserver.h"

#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnevent.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The capability bits a newer appliance hands on, in the order they are copied.
constexpr uint16_t copied_capabilities[] = {40,  50,  70,  80,  100, 120, 130, 140, 150, 160, 170,
                                            190, 200, 210, 220, 230, 240, 250, 260, 270, 360, 350,
                                            460, 180, 480, 481, 500, 20,  600, 410, 330, 390, 380};
// The count pins the list: adding or dropping a capability fails the build until this number is
// changed along with it.
static_assert(sizeof copied_capabilities / sizeof copied_capabilities[0] == 33);

// How long a blocking wait pauses between two questions to the appliance.
constexpr uint64_t ASYNC_WAIT_PAUSE_MS = 5000;

// The EXIT line of the bodies that name their handle.
void exit_line(const stspi_host_context_t *ctx, const char *body, sts_t rc,
               const pgn_server_handle_t *sh) {
    // File and line are those of this helper for each body that ends through it, so the body name
    // in the text is what tells the callers apart.
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) sh=%p\n", body,
                  getStsErrStr(rc), rc, static_cast<const void *>(sh));
}

} // namespace

// The return value is 0 on both paths and the callers here ignore it. The two paths treat the
// host's bitmap differently: up to version 9 it is overwritten, from 10 on bits are only added, so
// bits the host's record already holds stay set.
int pgn_server_prop_to_host(const ost_server_info_t *msg, uint16_t operating_version,
                            stspi_server_info_t *host) {
    pgn_copy_text(host->server_name, sizeof host->server_name, msg->server_name);
    for (int i = 0; i < 3; i++)
        host->words[i] = static_cast<uint32_t>(msg->values[i]);
    // Only the exact value 1 counts as set: a 2 or any other nonzero value from the appliance
    // becomes 0.
    for (int i = 0; i < 8; i++)
        host->server_flags[i] = msg->flags[i] == 1 ? 1 : 0;
    pgn_copy_text(host->server_text, sizeof host->server_text, msg->info);
    if (operating_version <= 9) {
        // The size is that of the host's array, so the two bitmaps must keep the same layout and
        // word size.
        std::memcpy(host->capabilities, msg->capabilities, sizeof host->capabilities);
        return 0;
    }
    for (uint16_t bit : copied_capabilities) {
        // The bitmap is an array of 32-bit words. Capability 40 is bit 8 of word 1, mask 0x100;
        // capability 600, the highest in the list, is bit 24 of word 18, so both bitmaps need at
        // least 19 words.
        const uint32_t mask = 1u << (bit % 32);
        if (msg->capabilities[bit / 32] & mask)
            host->capabilities[bit / 32] |= mask;
    }
    return 0;
}

// The request carries no argument: nothing in it names the server, the handle's connection alone
// stands for it. On failure the host's record is left as it was.
sts_t pgn_get_server_prop(pgn_server_handle_t *sh, stspi_server_info_t *info) {
    const char *name = "pgn_get_server_prop";
    // Read before the handle is checked, which works because the helper returns null for a null
    // handle; even the not-initialized exit then has the context when there is one.
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: sh=%p\n", name, static_cast<void *>(sh));
    sts_t rc = STS_OK;
    void *body = nullptr;
    if (!sh || !sh->ssh_connection) {
        pgn_log_error(ctx, "Server handle does not contain connection object.\n");
        rc = STS_ERR_INVALID_ARG;
    } else {
        rc = pgn_request(sh->ssh_connection, ctx, OST_GET_SERVER_PROP, nullptr, &body,
                         "ERROR while sending OST_GET_SERVER_PROP message:%s.\n",
                         "Reply with Server Properties is NULL.\n");
    }
    // The reply body is read only after a successful request. The operating version was stored in
    // the connection by pgn_check_version and decides how the capabilities are copied.
    if (rc == STS_OK)
        pgn_server_prop_to_host(&static_cast<ost_server_prop_reply_t *>(body)->info,
                                sh->ssh_connection->operating_version, info);
    exit_line(ctx, name, rc, sh);
    return rc;
}

// Works on a temporary handle: create, agree on versions, ask, free. The server is neither opened
// nor authenticated to, so there is no close request and pgn_open_handle_count does not change.
sts_t pgn_get_server_prop_byname(const stspi_host_context_t *ctx, const char *server_name,
                                 stspi_server_info_t *info) {
    const char *name = "pgn_get_server_prop_byname";
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: serverName=%s\n", name, server_name ? server_name : "");
    // Stays null when the creation fails, which the common free at the end accepts.
    pgn_server_handle_t *sh = nullptr;
    sts_t rc = ostCreateServerHandle(&sh, ctx, server_name);
    if (rc != STS_OK) {
        pgn_log_error(ctx, "Failed to Create a Server Handle.\n");
    } else {
        // Must come before the property request, because the conversion of the reply depends on
        // the operating version agreed here.
        rc = pgn_check_version(sh, ctx);
    }
    if (rc == STS_OK) {
        char *part = static_cast<char *>(std::malloc(512));
        if (!part) {
            pgn_log_error(ctx, "Memory Allocation Failure.\n");
            rc = STS_ERR_NOMEM;
        } else {
            // Only the middle piece of the host's server name is sent, not the prefix or the
            // address.
            pgn_copy_text(part, 512, sh->server_part);
            ost_name_t request{part};
            void *body = nullptr;
            rc = pgn_request(sh->ssh_connection, ctx, OST_GET_SERVER_PROP_BYNAME, &request, &body,
                             "Message Sending failed:%s\n",
                             "Reply with Server Properties is NULL.\n",
                             "Received error(%d) from server.\n");
            // The conversion reads the operating version from the connection, so it has to happen
            // before the handle is freed below.
            if (rc == STS_OK)
                pgn_server_prop_to_host(&static_cast<ost_server_prop_byname_reply_t *>(body)->info,
                                        sh->ssh_connection->operating_version, info);
            std::free(part);
        }
    }
    pgn_free_server_handle(sh);
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) serverName=%s\n",
                  name, getStsErrStr(rc), rc, server_name ? server_name : "");
    return rc;
}

// A successful cancel consumes the operation: it is deleted and the reference it held on the
// server handle is given back, so the host must not use the pointer again. After a refused or
// failed request it is still valid and can be waited for or cancelled again.
sts_t pgn_async_cancel_v11(const stspi_host_context_t *ctx, pgn_async_op_t *op) {
    const char *name = "pgn_async_cancel_v11";
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    sts_t rc = STS_OK;
    if (!op) {
        pgn_log_debug(ctx, "ENTER %s: opid=%p\n", name, static_cast<void *>(op));
        pgn_log_error(ctx, "Opid is Null\n");
        rc = STS_ERR_INVALID_ARG;
    } else {
        // Copied out of the operation because the handle is still needed after the operation has
        // been deleted.
        pgn_server_handle_t *sh = op->sh;
        pgn_log_debug(ctx, "ENTER %s: opid=%p(%s), sh=%p\n", name, static_cast<void *>(op),
                      op->op_id, static_cast<void *>(sh));
        rc = pgn_server_usable(sh, ctx);
        if (rc == STS_OK) {
            pgn_log_debug(ctx, "Call async cancel for opid (%s)\n", op->op_id);
            // The request points at the operation's own id text, so the operation must not be
            // deleted before the request has returned.
            ost_name_t request{op->op_id};
            void *body = nullptr;
            rc = pgn_request(sh->ssh_connection, ctx, OST_ASYNC_CANCEL_V11, &request, &body,
                             "Message(OST_ASYNC_CANCEL_V11) send failed:%s\n",
                             "Async cancel reply is NULL\n");
            // Unless the appliance cancelled it, the operation stays the host's.
            if (rc == STS_OK) {
                delete op;
                if (!pgn_server_release(sh)) {
                    pgn_log_error(ctx, "storage server handle (%p) refcnt=%d\n",
                                  static_cast<void *>(sh), int(sh->refcnt.load()));
                    // The count held no reference to give back. The appliance has cancelled and
                    // the operation is already gone, so this error does not mean that the host can
                    // retry.
                    rc = STS_ERR_SOFTWARE;
                }
            }
        }
    }
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n", name,
                  getStsErrStr(rc), rc);
    return rc;
}

// Gives two answers. The return value says whether the appliance could be asked; result->error
// says how the copy itself went. A copy that failed on the appliance therefore returns STS_OK with
// its error in the result, and its operation is deleted just as after a success.
sts_t pgn_async_wait_v11(stspi_async_result_t *result, const stspi_host_context_t *ctx,
                         pgn_async_op_t *op, int32_t block) {
    const char *name = "pgn_async_wait_v11";
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    if (!op) {
        pgn_log_debug(ctx, "ENTER %s: opid=%p, blockflag=%x\n", name, static_cast<void *>(op),
                      block);
        // Leaves early with its own EXIT line and does not touch the result, so only the return
        // value tells of the error.
        pgn_log_error(ctx, "Opid is Null\n");
        pgn_log_error(ctx, "EXIT %s: (%s:%d) \n", name, getStsErrStr(STS_ERR_INVALID_ARG),
                      STS_ERR_INVALID_ARG);
        return STS_ERR_INVALID_ARG;
    }
    pgn_server_handle_t *sh = op->sh;
    pgn_log_debug(ctx, "ENTER %s: opid=%p(%s), sh=%p, blockflag=%x\n", name,
                  static_cast<void *>(op), op->op_id, static_cast<void *>(sh), block);
    sts_t rc = STS_OK;
    if (!result) {
        pgn_log_error(ctx, "result pointer is Null\n");
        rc = STS_ERR_INVALID_ARG;
    } else {
        *result = stspi_async_result_t{};
        rc = pgn_server_usable(sh, ctx);
    }
    // One pass is one question to the appliance. Only a busy answer to a blocking caller leads to
    // another pass, and there is no limit on their number: the call lasts as long as the appliance
    // reports busy.
    while (rc == STS_OK) {
        pgn_log_debug(ctx, "Call async wait for opid (%s)\n", op->op_id);
        ost_name_value_t request{op->op_id, 0};
        void *body = nullptr;
        rc = pgn_request(sh->ssh_connection, ctx, OST_ASYNC_WAIT_V11, &request, &body,
                         "Message(OST_ASYNC_WAIT_V11) send failed:%s\n",
                         "Async wait reply is NULL\n");
        // The request failed, so nothing is known about the copy: the operation and its reference
        // are kept, and the host can ask again.
        if (rc != STS_OK)
            break;
        auto *reply = static_cast<ost_async_wait_reply_t *>(body);
        pgn_log_debug(ctx, "reply error = %d aio_error = %d aio_bytes_transferred = %llu\n",
                      reply->status, reply->result.aio_error,
                      static_cast<unsigned long long>(reply->result.aio_bytes_transferred));
        // Stored on every answered pass, so a busy answer also hands the host the byte count the
        // appliance reported.
        result->bytes_transferred = reply->result.aio_bytes_transferred;
        result->error =
            reply->result.aio_error ? ostServerErrortoStsErr(reply->result.aio_error) : STS_OK;
        // Compared after the mapping, so the test is on the host's busy code and not on the
        // appliance's number.
        if (result->error == STS_ERR_BUSY) {
            if (!block)
                break; // still running; the operation stays the host's
            korvane_sleep_ms(ASYNC_WAIT_PAUSE_MS);
            continue;
        }
        // Ended, well or not: the operation and its reference go.
        delete op;
        op = nullptr;
        if (!pgn_server_release(sh)) {
            pgn_log_error(ctx, "storage server handle (%p) refcnt=%d\n", static_cast<void *>(sh),
                          int(sh->refcnt.load()));
            rc = STS_ERR_SOFTWARE;
            result->error = STS_ERR_SOFTWARE;
        }
        break;
    }
    // A failed call also shows in the result, but only where no code is stored yet: a failed first
    // request leaves the STS_OK of the reset there, which rc replaces.
    if (result && rc != STS_OK && result->error == STS_OK)
        result->error = rc;
    const sts_t op_error = result ? result->error : rc;
    // Busy is a normal outcome of a non-blocking wait and is logged as debug. A copy that ended
    // with an error is logged as an error although rc is STS_OK.
    const bool fine = rc == STS_OK && (op_error == STS_OK || op_error == STS_ERR_BUSY);
    pgn_log_write(fine ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR, __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) aio_error: (%s:%d)\n", name, getStsErrStr(rc), rc,
                  getStsErrStr(op_error), op_error);
    return rc;
}

// Does not ask whether the plugin is initialized; pgn_ioctl_v9 does so before it calls.
sts_t pgn_autorep_register(pgn_server_handle_t *sh, const char *t1, const char *t2, const char *t3,
                           const char *t4, const char *t5) {
    const char *name = "pgn_autorep_register";
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    pgn_log_debug(ctx, "ENTER %s: sh=%p\n", name, static_cast<void *>(sh));
    sts_t rc = pgn_server_usable(sh, ctx);
    if (rc == STS_OK) {
        // A null text is sent as an empty string. The cast only fits the request's non-const
        // fields.
        auto text = [](const char *t) { return const_cast<char *>(t ? t : ""); };
        pgn_log_debug(ctx, "Call autorep register for (%s(%s)/%s -> %s/%s)\n", text(t3), text(t4),
                      text(t2), sh->server_part, text(t1));
        // The fields do not follow the parameter order: the second and third texts change places,
        // as t1, t3, t2, t4, t5.
        ost_autorep_register_request_t request{{text(t1), text(t3), text(t2), text(t4), text(t5)},
                                               0};
        void *body = nullptr;
        rc = pgn_request(sh->ssh_connection, ctx, OST_LSU_AUTOREP_REGISTER, &request, &body,
                         "Message(OST_LSU_AUTOREP_REGISTER) send failed:%s\n",
                         "Autorep register reply is NULL\n");
    }
    exit_line(ctx, name, rc, sh);
    return rc;
}

// The command decides which record args points to, so a wrong pairing would be read as the wrong
// type. Null args are refused for both commands.
sts_t pgn_ioctl_v9(void *args, pgn_server_handle_t *sh, int32_t command) {
    const char *name = "pgn_ioctl_v9";
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: sh=%p, cmd=%d, args=%p\n", name, static_cast<void *>(sh), command,
                  args);
    sts_t rc = STS_OK;
    // This gate applies to all commands and comes before args is looked at. The version is the one
    // pgn_check_version stored, which can be 0 for a newer appliance when a NAS path is
    // configured.
    if (!sh || !sh->ssh_connection || sh->ssh_connection->server_version < 4) {
        rc = STS_ERR_INVALID_ARG;
    } else if (command == STSPI_IOCTL_AUTOREP_REGISTER) {
        const auto *texts = static_cast<const stspi_ioctl_autorep_t *>(args);
        rc = texts ? pgn_autorep_register(sh, texts->texts[0], texts->texts[1], texts->texts[2],
                                          texts->texts[3], texts->texts[4])
                   : STS_ERR_INVALID_ARG;
    } else if (command == STSPI_IOCTL_ADD_DETACHED_EVENT) {
        const auto *event = static_cast<const stspi_ioctl_detached_event_t *>(args);
        rc = event
                 ? pgn_add_detached_event(event->payload, sh, event->event_detail, event->event_id)
                 : STS_ERR_INVALID_ARG;
    } else {
        // A command not listed above is refused without a message to the appliance.
        rc = STS_ERR_INVALID_ARG;
    }
    exit_line(ctx, name, rc, sh);
    return rc;
}
