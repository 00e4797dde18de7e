// Image write and read: what every transport shares (the checks of the handle, the include cache
// that goes out before a write, the counters, the lines), the LSU space reserved for a write and
// the report of reserved but unwritten space. The transport's row moves the bytes.
#include "lib/stspiKorvane/pgnimage.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnimage_transport.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/util.h"

#include <algorithm>

namespace {

// Reads are measured against this block size; an unaligned read only earns a warning and still
// goes to the transport.
constexpr uint64_t STS_BLOCK_SIZE = 512;
// More than this many seconds must pass between two progress lines of an image. Reads and writes
// share last_progress_log, so a line from one also holds back the other's.
constexpr uint64_t PROGRESS_LOG_INTERVAL_S = 300;

uint64_t now_seconds() {
    return static_cast<uint64_t>(pgn_tick_seconds());
}

// Accepts a null image so that the not-initialized exit can be taken without touching the handle.
// Past that check the entry points dereference the image, which must then be valid.
const stspi_host_context_t *ctx_of(const pgn_image_handle_t *im) {
    return im ? im->host_context : nullptr;
}

// Writes at most one warning per read, naming whichever value is off. With offset 1024 and length
// 700, 1024 % 512 is 0 and 700 % 512 is 188, so only the length is reported.
void alignment_warnings(const pgn_image_handle_t *im, uint64_t offset, uint64_t length) {
    const bool off_bad = offset % STS_BLOCK_SIZE != 0, len_bad = length % STS_BLOCK_SIZE != 0;
    const long long o = static_cast<long long>(offset), l = static_cast<long long>(length);
    if (off_bad && len_bad)
        pgn_log_warn(im->host_context,
                     "%s: image:%s, <offset=%lld and len=%lld> unaligned to STS_BLOCK_SIZE\n",
                     "pgn_read_image_ex", im->image_name, o, l);
    else if (off_bad)
        pgn_log_warn(im->host_context,
                     "%s: image:%s, offset=%lld unaligned to STS_BLOCK_SIZE, len=%lld\n",
                     "pgn_read_image_ex", im->image_name, o, l);
    else if (len_bad)
        pgn_log_warn(im->host_context,
                     "%s: image:%s, len=%lld unaligned to STS_BLOCK_SIZE, offset=%lld\n",
                     "pgn_read_image_ex", im->image_name, l, o);
}

} // namespace

// Asks the server to set aside length bytes for the image before they are moved. The caller
// supplies the text logged for an error status. On failure dm_nas_write moves nothing; after a
// success, bytes that don't get written have to be handed back through pgn_report_unwritten.
sts_t pgn_reserve_lsu_space(pgn_image_handle_t *im, uint64_t length, const char *status_failed) {
    const stspi_host_context_t *ctx = im->host_context;
    ost_handle_pair_t req{im->server_image_handle, length};
    void *body = nullptr;
    return pgn_request(im->server->ssh_connection, ctx, OST_RESERVE_LSUSPACE, &req, &body,
                       "Message(OST_RESERVE_LSUSPACE) Send Failed:%s\n",
                       "Reply for OST_RESERVE_LSUSPACE is NULL\n", status_failed);
}

// Works from a connection and a server-side handle, so it needs no image handle; the log context
// comes from the connection. The count is the bytes not written, not the bytes written.
sts_t pgn_report_unwritten_bytes(ost_connection_t *conn, uint64_t image_handle, uint64_t count) {
    const stspi_host_context_t *ctx = conn->log_context;
    ost_handle_pair_t req{image_handle, count};
    void *body = nullptr;
    sts_t sts = pgn_request(conn, ctx, OST_WRITE_IMAGE, &req, &body,
                            "Message(OST_WRITE_IMAGE) Send Failed:%s\n",
                            "Reply for OST_WRITE_IMAGE is NULL\n", PGN_RECEIVED_ERROR);
    // The line warns that the server may still count the reserved bytes as used. The status goes
    // back to the caller, though dm_transfer ignores it and returns the transfer's own error.
    if (sts != STS_OK)
        pgn_log_error(ctx, "LSU information might show incorrect used bytes\n");
    return sts;
}

sts_t pgn_report_unwritten(pgn_image_handle_t *image, uint64_t count) {
    return pgn_report_unwritten_bytes(image->server->ssh_connection, image->server_image_handle,
                                      count);
}

sts_t pgn_write_image(pgn_image_handle_t *im, const void *buf, uint64_t length, uint64_t offset,
                      uint64_t *count) {
    const double start = pgn_tick_seconds();
    const stspi_host_context_t *ctx = ctx_of(im);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_write_image", ctx);
    pgn_log_trace(ctx, "ENTER %s: ih=%p, sh=%p, imgname=%s, offset=%lld, len=%lld\n\n",
                  "pgn_write_image", static_cast<void *>(im), static_cast<void *>(im->server),
                  im->image_name, static_cast<long long>(offset), static_cast<long long>(length));
    *count = 0;
    sts_t rc = STS_OK;
    // Exits below go through this lambda so that each leaves its EXIT line. It captures count by
    // reference and so logs what the transport stored, even on a failure.
    auto write_exit = [&](sts_t r) {
        // Progress lines appear at level 7 exactly, not at higher levels.
        if (pgn_debug_level.load() == 7 &&
            now_seconds() - im->last_progress_log > PROGRESS_LOG_INTERVAL_S) {
            im->last_progress_log = now_seconds();
            pgn_log_debug(ctx, "%s: ih=%p, total bytes written = %lld\n", "pgn_write_image",
                          static_cast<void *>(im), static_cast<long long>(im->bytes_written));
        }
        pgn_log_write(r == STS_OK ? PGN_LOG_KIND_TRACE : PGN_LOG_KIND_ERROR, __FILE__, __LINE__,
                      ctx, "EXIT %s: (%s:%d) ih=%p, bytesWritten=%lld\n", "pgn_write_image",
                      getStsErrStr(r), r, static_cast<void *>(im), static_cast<long long>(*count));
        return r;
    };

    if (!(im->open_flags & PGN_OPEN_WRITE)) {
        pgn_log_error(ctx, "write attempted on read-only image (%s)\n", im->image_name);
        return write_exit(STS_ERR_INVALID_ARG);
    }
    // Returning here, before begin_io and the include flush, leaves cached includes where they
    // are.
    if (length == 0) {
        pgn_log_debug(ctx, "Length is zero\n");
        return write_exit(STS_OK);
    }
    // The hook is optional: the DM rows leave it null. A failure ends the write before includes or
    // data go out.
    if (im->ops->begin_io && (rc = im->ops->begin_io(im)) != STS_OK)
        return write_exit(rc);
    // Includes cached for this pair go out before bytes are written behind them.
    rc = opsynth_flush_image(im, "pgn_write_image");
    if (rc != STS_OK)
        return write_exit(rc);
    // STS_OK here does not mean all bytes were written; a transport reports a short write through
    // count alone.
    rc = im->ops->write(im, static_cast<const uint8_t *>(buf), offset, length, count);
    if (rc != STS_OK)
        return write_exit(rc);
    // Only a complete write adds to the timers; a short one below adds its bytes but no time.
    if (*count == length) {
        const double spent = pgn_tick_seconds() - start;
        im->write_seconds += spent;
        im->plugin_seconds += spent;
        im->bytes_written += *count;
        return write_exit(STS_OK);
    }
    im->bytes_written += *count;
    // The transport decides what a short write means. If 1000 bytes were asked for and 600
    // written, it gets 400: DM answers STS_ERR_NO_SPACE, while DM-NAS reports the 400 to the
    // server and returns that request's status. STS_OK can therefore come with a count below
    // length.
    rc = im->ops->short_write(im, length - *count);
    pgn_log_error(ctx,
                  "Write is only partially successful. Requested: %lld, actual written: %lld, "
                  "return value: %d\n",
                  static_cast<long long>(length), static_cast<long long>(*count), rc);
    return write_exit(rc);
}

sts_t pgn_read_image(pgn_image_handle_t *im, void *buf, uint64_t length, uint64_t offset,
                     uint64_t *count) {
    *count = 0;
    const stspi_host_context_t *ctx = ctx_of(im);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_read_image", ctx);
    pgn_log_trace(ctx, "ENTER %s: ih=%p, sh=%p, offset=%lld, len=%lld\n", "pgn_read_image",
                  static_cast<void *>(im), static_cast<void *>(im->server),
                  static_cast<long long>(offset), static_cast<long long>(length));
    sts_t rc = STS_OK;
    if (im->ops->begin_io)
        rc = im->ops->begin_io(im);
    // A begin_io failure skips the read but still reaches the EXIT line, with the count at 0.
    if (rc == STS_OK)
        rc = pgn_read_image_ex(im, buf, length, offset, count);
    if (pgn_debug_level.load() == 7 &&
        now_seconds() - im->last_progress_log > PROGRESS_LOG_INTERVAL_S) {
        im->last_progress_log = now_seconds();
        pgn_log_debug(ctx, "%s: ih=%p, total bytes read=%lld\n", "pgn_read_image",
                      static_cast<void *>(im), static_cast<long long>(im->bytes_read));
    }
    pgn_log_write(rc == STS_OK ? PGN_LOG_KIND_TRACE : PGN_LOG_KIND_ERROR, __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", "pgn_read_image", getStsErrStr(rc),
                  rc, static_cast<void *>(im), static_cast<long long>(*count));
    return rc;
}

// Does the read itself, without begin_io or the progress line, which pgn_read_image adds around
// it.
sts_t pgn_read_image_ex(pgn_image_handle_t *im, void *buf, uint64_t length, uint64_t offset,
                        uint64_t *count) {
    const double start = pgn_tick_seconds();
    const stspi_host_context_t *ctx = ctx_of(im);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_read_image_ex", ctx);
    pgn_log_trace(ctx, "ENTER %s: ih=%p, sh=%p, offset=%lld, len=%lld\n", "pgn_read_image_ex",
                  static_cast<void *>(im), static_cast<void *>(im->server),
                  static_cast<long long>(offset), static_cast<long long>(length));
    *count = 0;
    auto read_exit = [&](sts_t r) {
        if (*count < length)
            pgn_log_debug(ctx,
                          "bytes read is less than requested. req bytes = %lld, returned bytes = "
                          "%lld\n",
                          static_cast<long long>(length), static_cast<long long>(*count));
        pgn_log_write(r == STS_OK ? PGN_LOG_KIND_TRACE : PGN_LOG_KIND_ERROR, __FILE__, __LINE__,
                      ctx, "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", "pgn_read_image_ex",
                      getStsErrStr(r), r, static_cast<void *>(im), static_cast<long long>(*count));
        return r;
    };
    // The write flag alone refuses the read, whatever other open flags are set.
    if (im->open_flags & PGN_OPEN_WRITE) {
        pgn_log_error(ctx, "read attempted on write-only image (%s)\n", im->image_name);
        return read_exit(STS_ERR_INVALID_ARG);
    }
    // The bytes this read must bring: up to the image's size as the appliance gives it.
    const uint64_t due = !im->appliance_size_known || offset >= im->appliance_size
                             ? 0
                             : std::min(length, im->appliance_size - offset);
    // Both sizes must agree that nothing is left. If image_size is 4096 but the appliance says
    // 8192, a read at 4096 still has bytes due, so it goes on and the check below can catch the
    // missing data.
    if (im->ops->reads_stop_at_size && offset == im->image_size && due == 0) {
        pgn_log_debug(ctx, "stsp_read_image_v9 bailing out early - no data\n");
        return read_exit(STS_OK);
    }
    alignment_warnings(im, offset, length);
    sts_t rc = im->ops->read(im, static_cast<uint8_t *>(buf), offset, length, count);
    if (rc != STS_OK)
        return read_exit(rc);
    // With an appliance size of 10000, a 4096-byte read at 8192 has 1808 bytes due: 1808 passes
    // although it is under length, 1000 fails. An unknown appliance size makes due 0, so no read
    // fails here.
    if (*count < due) {
        // A short image must not restore as a whole one.
        pgn_log_error(ctx,
                      "Read of image %s ended at %llu, before its size of %llu bytes: the image's "
                      "data is short.\n",
                      im->image_name, static_cast<unsigned long long>(offset + *count),
                      static_cast<unsigned long long>(im->appliance_size));
        return read_exit(STS_ERR_SOFTWARE);
    }
    // Failed and short-of-due reads return earlier and leave these counters unchanged.
    im->read_seconds += pgn_tick_seconds() - start;
    im->bytes_read += *count;
    return read_exit(STS_OK);
}
