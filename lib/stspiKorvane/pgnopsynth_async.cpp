// The asynchronous whole-image copy that the appliance runs on its own, and the alerts that
// tell the appliance's administrator about slow or refused calls.
#include "lib/stspiKorvane/pgnopsynth.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// The two message definitions of an asynchronous copy, freed together.
struct copy_defs {
    // Both records start zeroed because the destructor frees them on every return, even when the
    // first allocation failed and the second was never tried.
    ost_image_def_v2_t target{};
    ost_image_def_v2_t source{};
    ~copy_defs() {
        ost_image_def_v2_free(&target);
        ost_image_def_v2_free(&source);
    }
};

sts_t async_copy_exit(const stspi_host_context_t *ctx, sts_t rc, const pgn_server_handle_t *sh,
                      const pgn_async_op_t *op) {
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) sh=%p opid=%p\n",
                  "pgn_async_copy_image_v11", getStsErrStr(rc), rc, static_cast<const void *>(sh),
                  static_cast<const void *>(op));
    return rc;
}

} // namespace

// Asks the source's server to copy a whole image and gives the host an operation handle to follow
// it by. The arguments are logged before they are checked, so a refused call still leaves them in
// the log. Once *op has been cleared, it is set again only after the appliance accepted the
// request and a reference on the server handle was taken; later failures leave it null.
sts_t pgn_async_copy_image_v11(const stspi_lsu_t *to_lsu, const stspi_image_def_v10_t *to_def,
                               const stspi_lsu_t *from_lsu, const stspi_image_def_v10_t *from_def,
                               pgn_async_op_t **op, stspi_imageset_t imageset,
                               uint32_t event_flags) {
    pgn_server_handle_t *sh = from_lsu ? from_lsu->sh : nullptr;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_async_copy_image_v11", ctx);
    pgn_log_debug(ctx, "ENTER %s: sh=%p\n", "pgn_async_copy_image_v11", static_cast<void *>(sh));
    char a[1024], c[32];
    if (to_lsu)
        pgn_log_info(ctx, "to_lsu = %s sh = %p\n", pgn_copy_field(a, to_lsu->lsu_name),
                     static_cast<void *>(to_lsu->sh));
    else
        pgn_log_info(ctx, "to_lsu is NULL\n");
    if (to_def)
        pgn_log_info(ctx, "to_image = %s img_date = %s img_flags = 0x%x\n",
                     pgn_copy_field(a, to_def->def.basename),
                     pgn_copy_field(c, to_def->def.img_date), to_def->def.img_flags);
    if (from_lsu)
        pgn_log_info(ctx, "from_lsu = %s sh = %p\n", pgn_copy_field(a, from_lsu->lsu_name),
                     static_cast<void *>(sh));
    if (from_def)
        pgn_log_info(ctx, "from_image = %s img_date = %s img_flags = 0x%x\n",
                     pgn_copy_field(a, from_def->def.basename),
                     pgn_copy_field(c, from_def->def.img_date), from_def->def.img_flags);
    // Not just for the log: the same buffer is the image set name in the request, so it must last
    // until the exchange is over.
    char set[256];
    pgn_copy_field(set, imageset.text);
    pgn_log_info(ctx, "imgset = %s eventflags = 0x%x\n", set, event_flags);

    if (!op) {
        pgn_log_error(ctx, "Opid is Null\n");
        return async_copy_exit(ctx, STS_ERR_INVALID_ARG, sh, nullptr);
    }
    *op = nullptr;
    if (!from_def || !to_def) {
        pgn_log_error(ctx, "From image def is Null\n");
        return async_copy_exit(ctx, STS_ERR_INVALID_ARG, sh, nullptr);
    }
    // A null from_lsu arrives here as a null sh. The code below dereferences both without a test
    // of its own, so it depends on this call to refuse that case.
    if (sts_t usable = pgn_server_usable(sh, ctx); usable != STS_OK)
        return async_copy_exit(ctx, usable, sh, nullptr);
    // Allocated before anything is sent, so running out of memory here cannot leave a copy running
    // on the appliance without a handle for the host.
    auto *operation = new (std::nothrow) pgn_async_op_t{};
    if (!operation) {
        pgn_log_error(ctx, "Memory Allocation for Opid handle failed\n");
        return async_copy_exit(ctx, STS_ERR_NOMEM, sh, nullptr);
    }
    copy_defs defs;
    if (ost_image_def_v2_alloc(&defs.target) != 0 || ost_image_def_v2_alloc(&defs.source) != 0) {
        pgn_log_error(ctx, "Memory allocation failure\n");
        delete operation;
        return async_copy_exit(ctx, STS_ERR_NOMEM, sh, nullptr);
    }
    // The conversion reads the host's records only; the copies keep them untouched.
    stspi_image_def_v10_t target = *to_def, source = *from_def;
    pgn_convert_image_def_v2(PGN_TO_MSG, &target, &defs.target);
    pgn_convert_image_def_v2(PGN_TO_MSG, &source, &defs.source);

    char target_lsu[1024] = "";
    // Without a target unit the name stays empty and no_target is 1, which tells this case apart
    // in the request.
    if (to_lsu)
        pgn_copy_field(target_lsu, to_lsu->lsu_name);
    char source_lsu[1024];
    pgn_copy_field(source_lsu, from_lsu->lsu_name);
    ost_async_copy_request_t request{};
    request.target_lsu = target_lsu;
    request.no_target = to_lsu ? 0 : 1;
    request.target = defs.target;
    request.source_lsu = source_lsu;
    request.source = defs.source;
    request.image_set = set;
    request.event_flags = event_flags;

    void *body = nullptr;
    sts_t rc = pgn_request(sh->ssh_connection, ctx, OST_ASYNC_COPY_IMAGE_V11, &request, &body,
                           "Message(OST_ASYNC_COPY_IMAGE_V11) Send Failed:%s\n",
                           "Reply for OST_ASYNC_COPY_IMAGE_V11 is NULL\n", PGN_RECEIVED_ERROR);
    if (rc == STS_OK) {
        auto *reply = static_cast<ost_status_text_t *>(body);
        // The operation keeps sh beyond this call, so it needs its own reference, taken before the
        // handle is handed out.
        if (!pgn_server_hold(sh)) {
            // Only a handle that close has taken over refuses a reference; the host closed it
            // while it was still copying from it.
            pgn_log_error(ctx, "storage server handle (%p) is being closed\n",
                          static_cast<void *>(sh));
            rc = STS_ERR_SOFTWARE;
        } else {
            operation->sh = sh;
            pgn_copy_text(operation->op_id, sizeof operation->op_id, reply->text);
            *op = operation;
            return async_copy_exit(ctx, rc, sh, operation);
        }
    }
    // Reached when the request failed or the reference was refused; *op is still null, so nobody
    // else holds the operation.
    delete operation;
    return async_copy_exit(ctx, rc, sh, nullptr);
}

// Sends an alert when the image's server handle still takes them, then writes the log line whether
// or not that worked. A null image or a missing connection leaves just the log line, and a null
// text counts as empty. Texts longer than 1023 characters are cut in the message but not in the
// log.
void process_admin_alert(pgn_image_handle_t *image, uint32_t seconds, const char *text,
                         uint32_t kind) {
    pgn_server_handle_t *sh = image ? image->server : nullptr;
    const stspi_host_context_t *ctx = image ? image->host_context : nullptr;
    if (!text)
        text = "";
    if (sh && sh->ssh_connection && (sh->flags & PGN_SH_ADMIN_ALERTS)) {
        char *buffer = static_cast<char *>(std::calloc(1, 1024));
        if (!buffer) {
            pgn_log_error(ctx, "malloc failed in %s\n", "process_admin_alert");
        } else {
            snprintf(buffer, 1024, "%s", text);
            uint64_t flags = kind;
            // The additions use bits that neither kind occupies. A slow alert, kind 1, becomes 0x3
            // after an include was requested and 0xB once the limit is reached too.
            if (sh->flags & PGN_SH_INCLUDE_REQUESTED)
                flags |= PGN_ALERT_INCLUDE_USED;
            // Reaching the limit marks the alert but does not hold it back. With a limit of 5, the
            // first five counted slow alerts go without the flag and the sixth carries it.
            if (sh->slow_alerts >= static_cast<uint32_t>(ost_settings.admin_alert_limit.load()))
                flags |= PGN_ALERT_LIMIT_REACHED;
            ost_admin_alert_request_t request{image->server_image_handle,
                                              static_cast<uint64_t>(getpid()), seconds, buffer,
                                              flags};
            void *body = nullptr;
            // A failure to tell is only logged.
            if (pgn_send_request(sh->ssh_connection, ctx, OST_ADMIN_ALERT, &request, &body,
                                 "Message(OST_ADMIN_ALERT) send failed: %s\n",
                                 "reply to OST_ADMIN_ALERT is NULL\n") == STS_OK) {
                // The flag is cleared on the server handle, so later alerts of other images on the
                // same handle are not sent either. A slow alert is counted only if an answer came
                // and it was not this one.
                if (static_cast<ost_status_t *>(body)->status == PGN_STATUS_ALERTS_DISABLED) {
                    pgn_log_info(ctx, "OST admin alerts for VFST transport disabled on server\n");
                    sh->flags &= ~PGN_SH_ADMIN_ALERTS;
                } else if (kind == PGN_ALERT_SLOW) {
                    sh->slow_alerts++;
                }
            }
            std::free(buffer);
        }
    }
    if (kind == PGN_ALERT_SLOW)
        pgn_log_warn(ctx, "%s is slow, took %u seconds\n", text, seconds);
    else if (kind == PGN_ALERT_ERROR)
        pgn_log_error(ctx, "%s\n", text);
}
