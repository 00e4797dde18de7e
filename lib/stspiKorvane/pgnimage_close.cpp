// The end of an image handle (pending copies and includes flushed, files synchronized and
// closed, the appliance told whether the image is complete, the throughput line), and the image
// lists and properties.
#include "lib/stspiKorvane/pgnimage.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnimage_transport.h"
#include "lib/stspiKorvane/pgnlist.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/pgnstatus.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"
#include "transport/dm.h"
#include "transport/transport_errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// The image information of a property reply.
sts_t image_info_reply(const stspi_host_context_t *ctx, const ost_image_info_reply_t *reply,
                       stspi_image_info_t *info) {
    // A reply that arrived well but cannot be converted counts as a plug-in failure: both property
    // calls then return STS_ERR_SOFTWARE in place of the STS_OK of the request.
    if (pgn_image_info_from_msg(&reply->info, info) != 0) {
        pgn_log_error(ctx, "Error while copying image information from msg\n");
        return STS_ERR_SOFTWARE;
    }
    return STS_OK;
}

// Logs one line for what was read and one for what was written, each only if its byte count is not
// zero. Rates are taken over the whole time since create or open, idle time of the host included,
// while the plug-in share counts only the seconds spent in this library.
void throughput_lines(pgn_image_handle_t *im, double close_start) {
    const stspi_host_context_t *ctx = im->host_context;
    const double now = pgn_tick_seconds();
    const double e = now - im->open_time;
    if (im->bytes_read != 0) {
        // The guard on e avoids a division by zero when the clock has not moved since the open.
        // Example: 10485760 bytes read in 4 seconds give 10485760 / 4 / 1024 = 2560 KB/sec.
        double kbs = e != 0 ? static_cast<double>(im->bytes_read) / e / 1024 : 0;
        float plugin = e != 0 ? static_cast<float>(im->read_seconds / e * 100) : 100.0f;
        pgn_log_info(ctx, "Image Name: %s, KB read=%llu, KB/sec=%.1f plugin time=%.1f%%\n",
                     im->image_name, static_cast<unsigned long long>(im->bytes_read / 1024), kbs,
                     static_cast<double>(plugin));
    }
    if (im->bytes_written != 0) {
        // The close belongs to the cost of writing, because synchronizing, flushing and the
        // request to the appliance happen in it. The time since close_start is therefore added
        // before the shares below are computed, and only for an image that wrote bytes.
        im->write_seconds += now - close_start;
        im->plugin_seconds += now - close_start;
        if (im->bytes_included == 0) {
            double kbs = e != 0 ? static_cast<double>(im->bytes_written) / e / 1024 : 0;
            double plugin = e != 0 ? im->write_seconds / e * 100 : 100;
            pgn_log_info(ctx, "Image Name: %s, KB written=%llu, KB/sec=%.1f, plugin time=%.1f%%\n",
                         im->image_name, static_cast<unsigned long long>(im->bytes_written / 1024),
                         kbs, plugin);
        } else {
            // This sum is already in KB, so the rate below is not divided by 1024 again. Example:
            // 1 MiB written and 3 MiB included make 4096 KB ingested, which over 2 seconds is 2048
            // KB/sec.
            const uint64_t ingested = (im->bytes_written + im->bytes_included) / 1024;
            double kbs = e != 0 ? static_cast<double>(ingested) / e : 0;
            double plugin = e != 0 ? (im->write_seconds + im->include_seconds) / e * 100 : 0;
            // The share of the image that came from includes instead of written data: 3 MiB
            // included beside 1 MiB written gives 75%. The divisor cannot be zero here, since both
            // byte counts were tested above.
            float optimization = static_cast<float>(
                static_cast<double>(im->bytes_included) /
                static_cast<double>(im->bytes_included + im->bytes_written) * 100);
            // In this line "plugin time" is a percentage of the elapsed time, but the synth and
            // write plugin times are plain seconds.
            pgn_log_info(ctx,
                         "Image Name: %s, KB ingested=%llu, KB/sec=%.1f, plugin time=%.1f%%, KB "
                         "synthesized=%llu, KB written=%llu, synth plugin time=%.1f, write Plugin "
                         "time=%.1f, optimization %.1f%%\n",
                         im->image_name, static_cast<unsigned long long>(ingested), kbs, plugin,
                         static_cast<unsigned long long>(im->bytes_included / 1024),
                         static_cast<unsigned long long>(im->bytes_written / 1024),
                         im->include_seconds, im->write_seconds, static_cast<double>(optimization));
        }
    }
}

} // namespace

// Works from the appliance's handle number alone, so it needs no image handle of this library. A
// complete value of 0 tells the appliance that the image is not whole.
sts_t pgn_close_image_mi(pgn_server_handle_t *sh, uint64_t image_handle, uint32_t complete) {
    const stspi_host_context_t *ctx = sh->host_context;
    ost_close_image_request_t req{image_handle, static_cast<int32_t>(complete)};
    void *body = nullptr;
    sts_t sts = pgn_request(sh->ssh_connection, ctx, OST_CLOSE_IMAGE, &req, &body,
                            "Message(OST_CLOSE_IMAGE) Send Failed:%s\n",
                            "Reply for OST_CLOSE_IMAGE is NULL\n", PGN_RECEIVED_ERROR);
    // A body together with an error means that the appliance answered and refused, so its own
    // status is worth logging. Without a body there is no answer to explain.
    if (sts != STS_OK && body)
        pgn_log_server_status(OST_CLOSE_IMAGE, sh, PGN_STATUS_ERROR);
    return sts;
}

sts_t pgn_close_image_on_server(pgn_server_handle_t *sh, pgn_image_handle_t *im,
                                uint32_t complete) {
    // The setting is a number of seconds; 3 makes the close wait 3000 ms, and 0 turns the wait
    // off.
    const int32_t delay = ost_settings.legacy_backup_opt.load();
    const uint32_t flags = sh->flags.load();
    // The wait applies only to a complete image made by create: all bits of 0x501 must be set, so
    // a plain write open (0x1) does not match. The server handle must also have created an image
    // and never have been asked for an include, and names containing "_HDR_" are exempt. Since
    // pgn_close_image clears complete after a write error, such an image is closed without
    // waiting.
    if (delay != 0 && complete != 0 && (im->open_flags & PGN_OPEN_CREATED) == PGN_OPEN_CREATED &&
        (flags & PGN_SH_IMAGE_CREATED) && !(flags & PGN_SH_INCLUDE_REQUESTED) &&
        !std::strstr(im->image_name, "_HDR_"))
        korvane_sleep_ms(static_cast<uint64_t>(delay) * 1000);
    return pgn_close_image_mi(sh, im->server_image_handle, complete);
}

// The order matters: written data is synchronized, pending copies and includes are flushed, the
// transport is closed, and only then is the appliance told the outcome. Once the server check has
// passed, the handle is freed whatever the result, so the caller must not use it again even after
// an error.
sts_t pgn_close_image(pgn_image_handle_t *im, uint32_t complete) {
    const double close_start = pgn_tick_seconds();
    const stspi_host_context_t *ctx = im ? im->host_context : nullptr;
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_close_image", ctx);
    pgn_log_debug(ctx, "ENTER %s: ih=%p, completeFlag=0x%x\n", "pgn_close_image",
                  static_cast<void *>(im), complete);
    pgn_server_handle_t *sh = im->server;
    // Logs a null handle and uses only ctx, which was taken out of the image beforehand, because
    // on the last call the image has already been deleted.
    auto close_exit = [&](sts_t r) {
        pgn_log_write(pgn_exit_kind(r), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) ih=%p\n",
                      "pgn_close_image", getStsErrStr(r), r, static_cast<void *>(nullptr));
        return r;
    };
    if (!sh)
        return close_exit(STS_ERR_INVALID_ARG);
    pgn_log_debug(ctx, "%s: %s\n", "pgn_close_image", im->image_name);

    // Filled in by the transport's sync and close operations. Errors are collected here instead of
    // returned at once, so that a failure does not skip the later steps that release resources.
    pgn_image_close_t c;  // the written bytes did not all reach the data mover or the share
    sts_t flush = STS_OK; // pending copy extents or includes that could not be sent
    // Bit 0 is set for created images (0x501) as well as for write opens, so both are synchronized
    // and images opened for reading are not. A transport may leave its sync operation empty.
    if ((im->open_flags & PGN_OPEN_WRITE) && im->ops->sync)
        im->ops->sync(im, &c);
    // The flag was put on this image when its copy source closed with an error. Extents that
    // should have come from that source may be missing, so nothing more is flushed and the close
    // reports STS_ERR_ABORTED.
    if (im->copy_flags & PGN_COPY_FLUSH_FAILED) {
        pgn_log_error(ctx, "opdup flags = 0x%x, previous flush of source failed, abort target\n",
                      im->copy_flags);
        flush = STS_ERR_ABORTED;
    } else if (im->copy_partner) {
        // Pending extents are flushed through the source of the pair, whichever side is being
        // closed. With OPDUP_TGTIMG the partner is the target and this image is the source;
        // otherwise the partner is the source.
        pgn_image_handle_t *source = im->copy_partner_type == OPDUP_TGTIMG ? im : im->copy_partner;
        flush = pgn_flush_accumulated_source(source, 0);
        if (flush != STS_OK)
            pgn_log_error(ctx, "Failed to flush pending copy requests, error=%d\n", flush);
    }
    // Both values are kept in locals because they are needed again after the image has been
    // deleted, when a failed close has to be passed on to the target.
    pgn_image_handle_t *copy_partner = im->copy_partner;
    const int32_t copy_partner_type = im->copy_partner_type;
    // The partner stays open and would otherwise point to freed memory. This must wait until the
    // flush above, which works on the linked pair.
    if (copy_partner) {
        copy_partner->copy_partner = nullptr;
        copy_partner->copy_partner_type = OPDUP_NONE;
    }
    // A recorded include failure brings the image here even if it no longer has a partner, so that
    // the failure can still reach the result of the close.
    if (im->opsynth_failed == 1 || im->opsynth_partner) {
        // A failed copy flush above is not undone by a successful include flush.
        sts_t include_flush = opsynth_flush_image(im, "pgn_close_image");
        if (flush == STS_OK)
            flush = include_flush;
    }
    // As with the copy partner, the link back to this image is cut before the image is freed, and
    // after the include flush.
    if (im->opsynth_partner)
        im->opsynth_partner->opsynth_partner = nullptr;
    // Runs after both flushes, since they may still need the transport, and before the
    // completeness decision, since it can add errors to c.
    if (im->ops->close)
        im->ops->close(im, &c);
    // The source of a stitch keeps the Parvel state the stitch made for it whatever its own
    // transport; a source read through the data mover gives it back here.
    if (im->vfst)
        pgnvfst_close(im);
    // Lost data overrides what the host asked for: with any of these three errors the appliance is
    // told that the image is incomplete, even if the host passed a nonzero complete.
    if (c.sync_error != 0 || c.nas_error != STS_OK || c.parvel_error != STS_OK)
        complete = 0;
    // The appliance's answer is kept in r and ranks last in the result below. A synchronization
    // error comes first, then a NAS error, a flush error and a Parvel error, so the host sees the
    // data loss and not a later success.
    sts_t r = pgn_close_image_on_server(sh, im, complete);
    // The descriptor starts as -1 for none, and 0 is a valid one, hence the test for >= 0.
    if (im->nas_fd >= 0) {
        ::close(im->nas_fd);
        im->nas_fd = -1;
    }
    // Must come before the delete, as it reads and updates the image's counters. After a
    // synchronization error the figures are left out, because the bytes counted did not all
    // arrive.
    if (c.sync_error == 0)
        throughput_lines(im, close_start);
    delete im;
    pgn_count_down(pgn_open_handle_count);

    // A Parvel image whose last bytes were not kept fails its close even when the appliance
    // took the close (as incomplete): the host must not count the image as written.
    sts_t rc = c.sync_error != 0          ? transportErrtoStsErr(c.sync_error)
               : c.nas_error != STS_OK    ? c.nas_error
               : flush != STS_OK          ? flush
               : c.parvel_error != STS_OK ? c.parvel_error
                                          : r;
    // Only a source passes its failure on. Example: image A, the source of B, fails its close; B
    // gets PGN_COPY_FLUSH_FAILED, and when B is closed later it takes the aborted branch above. A
    // target that fails does not mark its source.
    if (rc != STS_OK && copy_partner && copy_partner_type == OPDUP_TGTIMG) {
        copy_partner->copy_flags |= PGN_COPY_FLUSH_FAILED;
        pgn_log_warn(ctx, "%s: marking %s for close failure\n", "pgn_close_image",
                     copy_partner->image_name);
    }
    // Gives back the reference the image held on the server handle. It comes last because the
    // close request and the transport needed the server's connection. A failed release replaces
    // whatever result was found before with STS_ERR_SOFTWARE.
    if (!pgn_server_release(sh)) {
        pgn_log_error(ctx, "storage server handle (%p) refcnt=%d\n", static_cast<void *>(sh),
                      int(sh->refcnt.load()));
        rc = STS_ERR_SOFTWARE;
    }
    return close_exit(rc);
}

sts_t pgn_open_image_list(const stspi_lsu_t *lsu, uint32_t type, pgn_image_list_handle_t **out) {
    pgn_server_handle_t *sh = lsu->sh;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_open_image_list", ctx);
    char lsu_text[1024];
    pgn_copy_field(lsu_text, lsu->lsu_name);
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p\n", "pgn_open_image_list", lsu_text,
                  static_cast<void *>(sh));
    *out = nullptr;
    // Takes the list as an argument so that the failure exits can log zero and a null pointer,
    // while success logs both the appliance's handle and the local one.
    auto list_exit = [&](sts_t r, pgn_image_list_handle_t *list) {
        pgn_log_write(pgn_exit_kind(r), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) server image_list_handle=%llx, plugin "
                      "image_list_handle=%p\n",
                      "pgn_open_image_list", getStsErrStr(r), r,
                      static_cast<unsigned long long>(list ? list->list_handle : 0),
                      static_cast<void *>(list));
        return r;
    };
    if (!sh) {
        pgn_log_error(ctx, "LSU object contains invalid server name\n");
        return list_exit(STS_ERR_INVALID_ARG, nullptr);
    }
    // Both allocations are made without exceptions and checked together. Deleting a null pointer
    // does nothing, so one branch cleans up whichever of them succeeded.
    auto *list = new (std::nothrow) pgn_image_list_handle_t{};
    char *name = new (std::nothrow) char[1024];
    if (!list || !name) {
        delete list;
        delete[] name;
        pgn_log_error(ctx, "Memory Allocation Failure\n");
        return list_exit(STS_ERR_NOMEM, nullptr);
    }
    std::memcpy(name, lsu_text, sizeof lsu_text);
    pgn_log_debug(ctx, "Send open_image_list_request with lsu_name=%s, type=%d\n", name, int(type));
    ost_name_value_t req{name, static_cast<int32_t>(type)};
    void *body = nullptr;
    sts_t sts = pgn_request(sh->ssh_connection, ctx, OST_OPEN_IMAGE_LIST, &req, &body,
                            "Message(OST_OPEN_IMAGE_LIST) Send Failed:%s\n",
                            "Reply for OST_OPEN_IMAGE_LIST is NULL\n", PGN_RECEIVED_ERROR);
    // The request points to this buffer, so it may be freed only after pgn_request has returned.
    delete[] name;
    // Hands over the new list together with the status and the reply. This function neither stores
    // nor frees the list afterwards, and reads the outcome back from out, which was set to null at
    // the start.
    sts = pgn_list_adopt(sts, sh, body, list, out);
    return list_exit(sts, *out);
}

// Asks the appliance to close its list and then gives up the local handle.
sts_t pgn_close_image_list(pgn_image_list_handle_t *list) {
    const stspi_host_context_t *ctx = pgn_server_host_context(list->server);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_close_image_list", ctx);
    pgn_log_debug(ctx, "ENTER %s: image_list_handle=%p, sh=%p\n", "pgn_close_image_list",
                  static_cast<void *>(list), static_cast<void *>(list->server));
    ost_handle_t req{list->list_handle};
    void *body = nullptr;
    sts_t sts = pgn_request(list->server->ssh_connection, ctx, OST_CLOSE_IMAGE_LIST, &req, &body,
                            "Message(OST_CLOSE_IMAGE_LIST) Send Failed:%s\n",
                            "Reply for OST_CLOSE_IMAGE_LIST is NULL\n", PGN_RECEIVED_ERROR);
    // The release is given the status of the request and takes the list with it, so the list must
    // not be read after this line; the exit line logs only the status.
    pgn_list_release(sts, list);
    pgn_log_write(pgn_exit_kind(sts), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n",
                  "pgn_close_image_list", getStsErrStr(sts), sts);
    return sts;
}

// Each call asks the appliance for one image definition of the list; the position is not kept in
// the local handle. The caller's def is filled only on STS_OK, and any other status is returned as
// it came.
sts_t pgn_list_image(pgn_image_list_handle_t *list, stspi_image_def_t *def) {
    const stspi_host_context_t *ctx = pgn_server_host_context(list->server);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_list_image", ctx);
    pgn_log_debug(ctx, "ENTER %s: image_list_handle=%p, sh=%p\n", "pgn_list_image",
                  static_cast<void *>(list), static_cast<void *>(list->server));
    ost_handle_t req{list->list_handle};
    void *body = nullptr;
    sts_t sts = pgn_request(list->server->ssh_connection, ctx, OST_LIST_IMAGE, &req, &body,
                            "Message(OST_LIST_IMAGE) Send Failed:%s\n",
                            "Reply for OST_LIST_IMAGE is NULL\n");
    if (sts == STS_OK)
        pgn_convert_image_def(PGN_FROM_MSG, def, &static_cast<ost_list_image_reply_t *>(body)->def);
    pgn_log_write(pgn_exit_kind(sts), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n",
                  "pgn_list_image", getStsErrStr(sts), sts);
    return sts;
}

// Asks by the appliance's handle of an open image, so no name or date has to be sent.
sts_t pgn_get_image_prop(pgn_image_handle_t *im, stspi_image_info_t *info) {
    const stspi_host_context_t *ctx = im->host_context;
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_get_image_prop", ctx);
    pgn_log_debug(ctx, "ENTER %s: imageHandle=%p, sh=%p\n", "pgn_get_image_prop",
                  static_cast<void *>(im), static_cast<void *>(im->server));
    ost_handle_t req{im->server_image_handle};
    void *body = nullptr;
    sts_t sts = pgn_request(im->server->ssh_connection, ctx, OST_GET_IMAGE_PROP, &req, &body,
                            "Message(OST_GET_IMAGE_PROP) Send Failed:%s\n",
                            "Reply for OST_GET_IMAGE_PROP is NULL\n", PGN_RECEIVED_ERROR);
    // The body is read only on success; the conversion can still turn that success into an error,
    // and the exit line then logs the final status.
    if (sts == STS_OK)
        sts = image_info_reply(ctx, static_cast<ost_image_info_reply_t *>(body), info);
    pgn_log_write(pgn_exit_kind(sts), __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) imageHandle=%p, sh=%p\n", "pgn_get_image_prop",
                  getStsErrStr(sts), sts, static_cast<void *>(im), static_cast<void *>(im->server));
    return sts;
}

sts_t pgn_get_image_prop_byname(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                stspi_image_info_t *info) {
    pgn_server_handle_t *sh = lsu->sh;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_get_image_prop_byname", ctx);
    // The date repair below changes the definition, and the caller's is const, so the work is done
    // on a copy.
    stspi_image_def_t copy = *def;
    char lsu_text[1024];
    pgn_copy_field(lsu_text, lsu->lsu_name);
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n",
                  "pgn_get_image_prop_byname", lsu_text, static_cast<void *>(sh),
                  pgn_field_text(copy.basename).c_str(), pgn_field_text(copy.img_date).c_str());
    // Placed after the ENTER line on purpose to note: that line shows the date as the host gave
    // it, while the EXIT line shows the one actually looked up.
    BackupExecImageDateFixup(&copy, ctx);
    auto prop_exit = [&](sts_t r) {
        pgn_log_write(pgn_exit_kind(r), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n",
                      "pgn_get_image_prop_byname", getStsErrStr(r), r, lsu_text,
                      static_cast<void *>(sh), pgn_field_text(copy.basename).c_str(),
                      pgn_field_text(copy.img_date).c_str());
        return r;
    };
    char *name = new (std::nothrow) char[1024];
    if (!name) {
        pgn_log_error(ctx, "Memory Allocation Failure\n");
        return prop_exit(STS_ERR_NOMEM);
    }
    std::memcpy(name, lsu_text, sizeof lsu_text);
    // Starts zeroed because the failure branch below frees it even when its allocation did not
    // succeed.
    ost_image_def_t msg{};
    if (ost_image_def_alloc(&msg) != 0 || pgn_convert_image_def(PGN_TO_MSG, &copy, &msg) != 0) {
        ost_image_def_free(&msg);
        delete[] name;
        pgn_log_error(ctx, "Memory allocation failure\n");
        return prop_exit(STS_ERR_NOMEM);
    }
    ost_image_prop_byname_request_t req{name, msg};
    void *body = nullptr;
    sts_t sts = pgn_request(sh->ssh_connection, ctx, OST_GET_IMAGE_PROP_BYNAME, &req, &body,
                            "Message(OST_GET_IMAGE_PROP_BYNAME) Send Failed:%s\n",
                            "Reply for OST_GET_IMAGE_PROP_BYNAME is NULL\n");
    // The name and the message definition serve the request only, and are released on success and
    // failure alike before the reply is examined.
    ost_image_def_free(&msg);
    delete[] name;
    // Asking for an image that does not exist is an ordinary question, so STS_ERR_NO_MORE and
    // STS_ERR_NOT_FOUND give a warning, and other refusals an error line. The status itself
    // reaches the caller unchanged in both cases.
    if (sts == STS_OK)
        sts = image_info_reply(ctx, static_cast<ost_image_info_reply_t *>(body), info);
    else if (body && (sts == STS_ERR_NO_MORE || sts == STS_ERR_NOT_FOUND))
        pgn_log_warn(ctx, "stspi_get_image_properties on a non-existent image\n");
    else if (body)
        pgn_log_error(ctx, PGN_RECEIVED_ERROR, sts);
    return prop_exit(sts);
}
