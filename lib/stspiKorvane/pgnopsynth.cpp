// Optimized duplication: the host's small copy extents are paired and accumulated on the source
// image and go to the appliance that holds the source as large OST_COPY_EXTENT requests, which
// it copies into the target image on its own; a busy replication stream is waited for.
#include "lib/stspiKorvane/pgnopsynth.h"

#include "lib/stspiKorvane/pgnimage_transport.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstatus.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"
#include "transport/dm.h"
#include "transport/transport_errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Turns runs of small host copies into a few large ones that the appliance carries out.
// pgn_copy_extent pairs the images and merges each accepted range into the extent pending on the
// source handle. It calls pgn_flush_accumulated_source when that extent is long enough, when a
// range does not continue it, or at once for a Backup Exec target. The flush closes the plugin's
// files, reserves space and lets exchange_copy send the request, again and again while no stream
// is free. Partner pointers and types on the two handles must agree, or the flush refuses.
constexpr uint32_t COPY_APPEND = 0x1;        // the target offset is the target file's size
constexpr uint32_t COPY_TO_SOURCE_END = 0x2; // the length reaches to the source's end
constexpr int32_t STATUS_NO_STREAM = static_cast<int32_t>(0x21E0000Cu);
constexpr int32_t STATUS_SYSCALL = static_cast<int32_t>(0x21E00011u);
constexpr uint64_t NO_STREAM_PAUSE_MS = 5000;
constexpr uint64_t PROGRESS_INTERVAL_S = 300;

// The accumulation threshold in bytes, in 64 bits (OPDUP_MBYTES is at least 1, bounded by the
// configuration).
uint64_t threshold_bytes() {
    return static_cast<uint64_t>(ost_settings.opdup_mbytes.load()) << 20;
}

uint64_t now_seconds() {
    return korvane_clock_ms() / 1000;
}

using unique_text = std::unique_ptr<char, decltype(&std::free)>;

// strnlen stops at max_chars, so a field without a terminator inside that limit is still copied
// correctly. The result is empty when memory runs out, and callers have to test for it.
unique_text text_copy(const char *from, size_t max_chars) {
    unique_text t(static_cast<char *>(std::malloc(max_chars + 1)), &std::free);
    if (t) {
        const size_t n = strnlen(from, max_chars);
        std::memcpy(t.get(), from, n);
        t.get()[n] = '\0';
    }
    return t;
}

// Closes an image's data-mover file; a failure forgets it and is the answer.
sts_t close_dm_file(pgn_image_handle_t *image, const stspi_host_context_t *ctx, bool by_name) {
    if (!image->dm_file)
        return STS_OK;
    int r = dm_close(image->dm_file);
    // The pointer is cleared before the result is examined, so after a failed close a later flush
    // finds no file and does not close the same one twice.
    image->dm_file = nullptr;
    if (r >= 0)
        return STS_OK;
    if (by_name)
        pgn_log_error(ctx, "dm_close(%s) returned error:%s\n", image->image_name,
                      xcomm_err_name(r));
    else
        pgn_log_error(ctx, "dm_close(%p) returned error:%s\n", static_cast<void *>(image),
                      xcomm_err_name(r));
    return transportErrtoStsErr(r);
}

// The exchange of one OST_COPY_EXTENT of length bytes on the source's server, waiting for a free
// replication stream as long as OPDUP_TIMEOUT allows. Answers the STS number; the bytes not
// copied have been reported on the target.
sts_t exchange_copy(pgn_image_handle_t *source, pgn_image_handle_t *target,
                    ost_copy_extent_request_t *request, uint64_t length) {
    const stspi_host_context_t *ctx = target->host_context;
    pgn_server_handle_t *sh = source->server;
    const int32_t timeout_s = request->timeout;
    // The bound shrinks with the retry pauses under the test time scale.
    const uint64_t deadline =
        korvane_clock_ms() + korvane_scaled_ms(static_cast<uint64_t>(timeout_s) * 1000);
    for (;;) {
        pgn_log_debug(ctx,
                      "ost_flush: send OST_COPY_EXTENT with source offset=%lld, target "
                      "offset=%lld, len=%lld\n",
                      static_cast<long long>(request->source_offset),
                      static_cast<long long>(request->target_offset),
                      static_cast<long long>(length));
        void *body = nullptr;
        sts_t sent = pgn_send_request(sh->ssh_connection, ctx, OST_COPY_EXTENT, request, &body,
                                      "Message(OST_COPY_EXTENT) Send Failed:%s\n",
                                      "Reply for OST_COPY_EXTENT is NULL\n");
        if (sent != STS_OK) {
            pgn_report_unwritten(target, length);
            return sent;
        }
        auto *reply = static_cast<ost_handle_reply_t *>(body);
        int32_t status = reply->status;
        // In the answer to this request the handle field carries the number of bytes copied, not a
        // handle.
        const uint64_t copied = reply->handle;
        if (status == STATUS_NO_STREAM) {
            // The clock is checked only after an answer that no stream is free, so it does not cut
            // off a running exchange. A timeout of 0 waits without limit. With 12 seconds,
            // unscaled pauses and quick answers, attempts fall at about 0, 5, 10 and 15 seconds,
            // and the one at 15 gives up.
            if (timeout_s != 0 && korvane_clock_ms() >= deadline) {
                pgn_log_error(ctx,
                              "Time exceeded (%d seconds) while waiting for free replication "
                              "stream\n",
                              timeout_s);
                pgn_log_server_status(OST_COPY_EXTENT, sh, PGN_STATUS_ERROR);
                // The changed status leads into the common error branch below, which then leaves
                // out its own server status line because one has just been written.
                status = STATUS_SYSCALL;
            } else {
                pgn_log_server_status(OST_COPY_EXTENT, sh, PGN_STATUS_DEBUG);
                pgn_log_debug(ctx,
                              "No replication streams available, waiting for %d seconds to "
                              "retry\n",
                              int(NO_STREAM_PAUSE_MS / 1000));
                korvane_sleep_ms(NO_STREAM_PAUSE_MS);
                continue;
            }
        }
        if (status != 0) {
            pgn_log_error(ctx, "Received error(%d) from server.\n", status);
            if (status != STATUS_SYSCALL)
                pgn_log_server_status(OST_COPY_EXTENT, sh, PGN_STATUS_ERROR);
            pgn_report_unwritten(target, length);
            return ostServerErrortoStsErr(status);
        }
        // Status 0 with a different byte count is still a failure. For a length of 1000 with 600
        // copied, 400 bytes are reported; with 1200 copied the unsigned difference would wrap, so
        // none are.
        if (copied != length) {
            pgn_log_error(ctx, "Copy partially successful.\n");
            pgn_log_server_status(OST_COPY_EXTENT, sh, PGN_STATUS_ERROR);
            // An appliance that claims more than it was asked leaves nothing to give back.
            if (copied < length)
                pgn_report_unwritten(target, length - copied);
            return STS_ERR_SOFTWARE;
        }
        return STS_OK;
    }
}

// Common end of a flush that has begun its work: a failure marks both halves of the pair, so it
// shows on either handle. Refusals for bad arguments or a broken pairing return earlier and set no
// mark.
sts_t flush_exit(const stspi_host_context_t *ctx, sts_t rc, pgn_image_handle_t *source,
                 pgn_image_handle_t *target) {
    if (rc != STS_OK) {
        source->copy_flags |= PGN_COPY_FLUSH_FAILED;
        target->copy_flags |= PGN_COPY_FLUSH_FAILED;
    }
    pgn_log_write(rc == STS_OK ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR, __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) \n", "pgn_flush_accumulated_source", getStsErrStr(rc), rc);
    return rc;
}

} // namespace

// Sends the front of the pending extent, pending_length minus remainder bytes. The pairing checks
// come before any file is closed, and the pending fields move on only after the whole length was
// copied; a failure leaves them as they were. The partnership stays in place whatever the result,
// even with a remainder of 0.
sts_t pgn_flush_accumulated_source(pgn_image_handle_t *source, uint64_t remainder) {
    if (!source || !source->copy_partner)
        return STS_ERR_INVALID_ARG;
    pgn_image_handle_t *target = source->copy_partner;
    const stspi_host_context_t *ctx = target->host_context;
    if (target->copy_partner != source) {
        pgn_log_error(ctx, "target ih 0x%p not partnered with source ih 0x%p\n",
                      static_cast<void *>(target), static_cast<void *>(source));
        return STS_ERR_SOFTWARE;
    }
    // copy_partner_type gives the role of the partner, not of the image that carries it: a source
    // holds OPDUP_TGTIMG, a target OPDUP_SRCIMG.
    if (source->copy_partner_type != OPDUP_TGTIMG) {
        pgn_log_error(ctx, "%s: wrong image partner_type %d, expected partner_type OPDUP_TGTIMG\n",
                      source->image_name, source->copy_partner_type);
        return STS_ERR_SOFTWARE;
    }
    if (target->copy_partner_type != OPDUP_SRCIMG) {
        pgn_log_error(ctx, "%s: wrong image partner_type %d, expected partner_type OPDUP_SRCIMG\n",
                      target->image_name, target->copy_partner_type);
        return STS_ERR_SOFTWARE;
    }
    if (source->pending_length < remainder) {
        pgn_log_error(ctx, "%s: pending extent length %llu less than requested remainder %llu\n",
                      target->image_name, static_cast<unsigned long long>(source->pending_length),
                      static_cast<unsigned long long>(remainder));
        return STS_ERR_SOFTWARE;
    }
    if (source->pending_length == 0)
        return STS_OK;

    // The plugin gives up its descriptor and its data-mover file on the source before the
    // appliance is asked to read it. Neither is opened again here, so later code cannot count on
    // them.
    if (source->nas_fd >= 0) {
        ::close(source->nas_fd);
        source->nas_fd = -1;
    }
    sts_t rc = close_dm_file(source, ctx, true);
    if (rc != STS_OK)
        return flush_exit(ctx, rc, source, target);
    // The state bits are set before the exchange, so a later flush of the same images leaves the
    // first-use flags out, while retries inside exchange_copy repeat them unchanged. If just the
    // source's bit is already set, the request carries OST_COPY_FIRST_TARGET alone.
    uint32_t first = 0;
    if (!(source->state_flags & PGN_IMG_COPY_SOURCE_SENT)) {
        source->state_flags |= PGN_IMG_COPY_SOURCE_SENT;
        first |= OST_COPY_FIRST_SOURCE;
    }
    if (!(target->state_flags & PGN_IMG_COPY_TARGET_SENT)) {
        target->state_flags |= PGN_IMG_COPY_TARGET_SENT;
        first |= OST_COPY_FIRST_TARGET;
    }
    // The appliance writes into a Backup Exec target itself: its file is closed meanwhile.
    const bool backup_exec = target->copy_flags & PGN_COPY_BACKUP_EXEC;
    if (backup_exec && (rc = close_dm_file(target, ctx, false)) != STS_OK)
        return flush_exit(ctx, rc, source, target);

    const uint64_t length = source->pending_length - remainder;
    // Space is claimed before the copy. Failures inside the block below report the bytes that were
    // not copied; a failed reservation skips that block and its reports.
    rc = pgn_reserve_lsu_space(target, length, "Received error(%d) from server\n");
    if (rc == STS_OK) {
        const pgn_server_handle_t *tsh = target->server;
        // The request holds bare pointers into these four copies, so they must live until
        // exchange_copy returns.
        unique_text server = text_copy(tsh->server_part, 446);
        unique_text address = text_copy(tsh->replication_address, 511);
        unique_text lsu = text_copy(target->lsu_name, 1023);
        unique_text image = text_copy(target->image_name, 1060);
        if (!server || !address || !lsu || !image) {
            pgn_log_error(ctx, "Memory Allocation Failure\n");
            pgn_report_unwritten(target, length);
            rc = STS_ERR_NOMEM;
        } else {
            ost_copy_extent_request_t request{};
            request.source_handle = source->server_image_handle;
            request.source_offset = source->pending_source_offset;
            request.length = length;
            request.target_server = server.get();
            request.target_address = address.get();
            request.target_lsu = lsu.get();
            request.target_image = image.get();
            request.target_offset = source->pending_target_offset;
            request.flags = first;
            // The same number goes to the appliance and sets exchange_copy's own deadline; a
            // single read of the setting keeps the two equal.
            request.timeout = ost_settings.opdup_timeout.load();
            rc = exchange_copy(source, target, &request, length);
        }
        // Three zeros are how pgn_copy_extent recognizes an empty extent, so the offsets have to
        // be cleared together with the length.
        if (rc == STS_OK && remainder == 0) {
            source->pending_source_offset = 0;
            source->pending_target_offset = 0;
            source->pending_length = 0;
        } else if (rc == STS_OK) {
            // The extent now starts behind the part that went out. Offsets 10 and 110 with 60
            // bytes pending and a remainder of 6 become 64 and 164 with 6 pending.
            source->pending_source_offset += length;
            source->pending_target_offset += length;
            source->pending_length -= length;
        }
    }
    // The target is opened again even after a failed copy, and an error from that is answered only
    // when the copy itself succeeded.
    if (backup_exec && target->ops->copy_reopen) {
        sts_t reopen = target->ops->copy_reopen(target);
        if (rc == STS_OK)
            rc = reopen;
    }
    return flush_exit(ctx, rc, source, target);
}

// Success means the range was accepted, not that the appliance has copied it. For a target other
// than Backup Exec, less than one threshold of bytes can stay pending, and a failure to send them
// appears in a later call or flush.
sts_t pgn_copy_extent(pgn_image_handle_t *to, uint64_t to_offset, pgn_image_handle_t *from,
                      uint64_t from_offset, uint64_t length, uint32_t flags, uint64_t *copied) {
    const char *name = "pgn_copy_extent";
    const stspi_host_context_t *ctx = to ? to->host_context : nullptr;
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_trace(ctx,
                  "ENTER %s: to_image=%p, to_offset=%lld, from_image=%p, from_offset=%lld, "
                  "len=%lld, flags=0x%x\n",
                  name, static_cast<void *>(to), static_cast<long long>(to_offset),
                  static_cast<void *>(from), static_cast<long long>(from_offset),
                  static_cast<long long>(length), flags);
    // Adds *copied to the target's total on failures too, so *copied has to stay 0 until the call
    // has succeeded. The progress line needs more than 300 seconds since the last one: after a
    // line at second 1000, the next comes at 1301 or later.
    auto done = [&](sts_t rc) {
        if (to) {
            to->bytes_written += *copied;
            const uint64_t now = now_seconds();
            if (pgn_debug_level == 7 && now > to->last_progress_log + PROGRESS_INTERVAL_S) {
                to->last_progress_log = now;
                pgn_log_debug(ctx, "%s: to_image=%p, from_image=%p, total bytes written=%lld\n",
                              name, static_cast<void *>(to), static_cast<void *>(from),
                              static_cast<long long>(to->bytes_written));
            }
        }
        pgn_log_write(
            rc == STS_OK ? PGN_LOG_KIND_TRACE : PGN_LOG_KIND_ERROR, __FILE__, __LINE__, ctx,
            "EXIT %s: (%s:%d) to_image=%p, from_image=%p, len=%lld, bytescopied=%lld\n", name,
            getStsErrStr(rc), rc, static_cast<void *>(to), static_cast<void *>(from),
            static_cast<long long>(length), static_cast<long long>(*copied));
        return rc;
    };
    *copied = 0;
    // The appliance copies into the target's map: the target's own bytes before the range must
    // be there first, not left in its buffer or its open BLOB.
    if (to) {
        if (sts_t rc = pgn_vfst_finish_buffered(to); rc != STS_OK) {
            pgn_log_error(ctx, "Failed to set the tag to the image header\n");
            return done(rc);
        }
    }
    // Must precede the subtractions below, which would wrap for an offset past the end. An empty
    // source is refused at any offset.
    if (from_offset >= from->image_size) {
        pgn_log_error(ctx, "Reading an offset beyond file size\n");
        return done(STS_ERR_INVALID_ARG);
    }
    if (flags & COPY_TO_SOURCE_END)
        length = from->image_size - from_offset;
    if (flags & COPY_APPEND) {
        struct stat st;
        if (::fstat(to->nas_fd, &st) != 0) {
            int err = errno;
            pgn_log_error(ctx, "fstat failed with error %d\n", err);
            return done(errnoToStsErr(err));
        }
        to_offset = static_cast<uint64_t>(st.st_size);
    }
    // A length that is too long is cut, not refused: size 100, offset 80 and length 50 give 20
    // bytes, which *copied then reports.
    if (length > from->image_size - from_offset)
        length = from->image_size - from_offset;

    // Pairing, and the new extent joined to the pending one where it continues it.
    if (!to->copy_partner && !from->copy_partner) {
        // Both sides are linked together because the flush checks the link from either end. While
        // the pair lasts, a copy between one of these images and a third is refused below.
        from->copy_partner = to;
        from->copy_partner_type = OPDUP_TGTIMG;
        to->copy_partner = from;
        to->copy_partner_type = OPDUP_SRCIMG;
        from->pending_source_offset = from_offset;
        from->pending_target_offset = to_offset;
        from->pending_length = length;
    } else if (from->copy_partner != to || to->copy_partner != from ||
               from->copy_partner_type != OPDUP_TGTIMG || to->copy_partner_type != OPDUP_SRCIMG) {
        pgn_log_error(ctx, "unexpected image handle relationship\n");
        return done(STS_ERR_INVALID_ARG);
    } else if (from->pending_source_offset == 0 && from->pending_target_offset == 0 &&
               from->pending_length == 0) {
        from->pending_source_offset = from_offset;
        from->pending_target_offset = to_offset;
        from->pending_length = length;
    } else if (from_offset == from->pending_source_offset + from->pending_length &&
               to_offset == from->pending_target_offset + from->pending_length) {
        // Both offsets must continue the extent for one request to describe it. Pending 0 to 0
        // with 1000 bytes, followed by 1000 to 1000 with 500, gives 1500.
        from->pending_length += length;
    } else if (from_offset + length == from->pending_source_offset &&
               to_offset + length == from->pending_target_offset) {
        // A range directly in front moves the start back: source 4096, target 8192, length 4096,
        // joined by 0, 4096, 4096, becomes 0, 4096, 8192.
        from->pending_source_offset -= length;
        from->pending_target_offset -= length;
        from->pending_length += length;
    } else {
        // The source has room for one extent, so a gap, an overlap or a jump sends the old one
        // whole, however short, before it is replaced.
        sts_t rc = pgn_flush_accumulated_source(from, 0);
        if (rc != STS_OK) {
            pgn_log_error(ctx, "Failed to flush pending copy requests\n");
            return done(rc);
        }
        from->pending_source_offset = from_offset;
        from->pending_target_offset = to_offset;
        from->pending_length = length;
    }

    const uint64_t threshold = threshold_bytes();
    if (!(to->copy_flags & PGN_COPY_BACKUP_EXEC)) {
        // The remainder is smaller than the threshold, so at least one byte goes out. With a
        // threshold of 64 MiB, an extent at 10 MiB of 70 MiB ends at 80; 16 MiB wait and 54 MiB
        // are sent, up to offset 64 MiB.
        if (from->pending_length >= threshold) {
            // Each piece ends on a multiple of the threshold in the source; the rest waits.
            const uint64_t remainder =
                (from->pending_source_offset + from->pending_length) % threshold;
            pgn_log_info(ctx,
                         "Flushing accumulated copy extent request from offset: %llu, length: "
                         "%llu\n",
                         static_cast<unsigned long long>(from->pending_source_offset),
                         static_cast<unsigned long long>(from->pending_length));
            sts_t rc = pgn_flush_accumulated_source(from, remainder);
            if (rc != STS_OK) {
                pgn_log_error(ctx, "Failed to flush pending copy requests\n");
                return done(rc);
            }
        }
    } else {
        // A Backup Exec target takes every extent at once, in pieces of at most the threshold.
        while (from->pending_length > 0) {
            // A successful flush shortens the extent by the smaller of pending and threshold, so
            // the loop ends. With a threshold of 64 MiB, 150 MiB go out as 64, 64 and 22.
            const uint64_t pending = from->pending_length;
            const uint64_t remainder = pending > threshold ? pending - threshold : 0;
            pgn_log_info(ctx,
                         "Flushing accumulated copy extent request from offset: %llu, length: "
                         "%llu\n",
                         static_cast<unsigned long long>(from->pending_source_offset),
                         static_cast<unsigned long long>(pending - remainder));
            sts_t rc = pgn_flush_accumulated_source(from, remainder);
            if (rc != STS_OK) {
                pgn_log_error(ctx, "Failed to flush pending copy requests\n");
                return done(rc);
            }
        }
    }
    *copied = length;
    return done(STS_OK);
}
