// Image write and read on the data-mover file (DM, DM-NAS) and the NAS file, with the LSU space
// reserved per write on the NAS paths, the report of reserved but unwritten space, the health
// check of data-mover writes and the integrity check of data-mover reads.
#include "lib/stspiKorvane/pgnimage.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "transport/dm.h"
#include "transport/md5.h"
#include "transport/transport_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t STS_BLOCK_SIZE = 512;
constexpr uint64_t DM_CHECK_INTERVAL_S = 30;
constexpr uint64_t PROGRESS_LOG_INTERVAL_S = 300;
constexpr int32_t DM_OPEN_EXISTING_FLAGS = 0x8002;

uint64_t now_seconds() {
    return static_cast<uint64_t>(pgn_tick_seconds());
}

const stspi_host_context_t *ctx_of(const pgn_image_handle_t *im) {
    return im ? im->host_context : nullptr;
}

void hex_digest(const uint8_t d[16], char out[33]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[32] = '\0';
}

// Writes the whole length to the data-mover file in pieces it takes (its lengths are signed 32
// bits). The bytes written, or a negative transport code when a piece fails.
int64_t dm_write_all(dm_file_handle_t *file, const uint8_t *buf, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        uint64_t piece = std::min(length - done, PGN_DM_WRITE_PIECE);
        int32_t n = dm_write(file, buf + done, offset + done, static_cast<int32_t>(piece));
        if (n < 0)
            return n;
        done += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < piece)
            break;
    }
    return static_cast<int64_t>(done);
}

// Reads up to length bytes from the data-mover file in pieces below its read bound. With the
// integrity check on, the data mover checks each page against its digest as it hands the bytes
// out, and each piece stays inside one page, so that the digest of the piece is that of the
// page and no byte is hashed twice. The bytes read, or a negative transport code.
int64_t dm_read_all(pgn_image_handle_t *im, uint8_t *buf, uint64_t offset, uint64_t length,
                    bool check) {
    uint64_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t piece = check ? std::min(length - done, DM_PAGE_SIZE - at % DM_PAGE_SIZE)
                               : std::min(length - done, PGN_DM_READ_PIECE);
        uint8_t digest[16] = {};
        int32_t n = dm_read(im->dm_file, buf + done, at, static_cast<int32_t>(piece), digest);
        if (n < 0)
            return n;
        if (check && n > 0) {
            char text[33];
            hex_digest(digest, text);
            pgn_log_debug(im->host_context, "data digest = %s\n", text);
        }
        done += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < piece)
            break; // the end of the file
    }
    return static_cast<int64_t>(done);
}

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

sts_t pgn_reserve_lsu_space(pgn_image_handle_t *im, uint64_t length, const char *status_failed) {
    const stspi_host_context_t *ctx = im->host_context;
    ost_handle_pair_t req{im->server_image_handle, length};
    void *body = nullptr;
    sts_t sts = pgn_send_request(im->server->ssh_connection, ctx, OST_RESERVE_LSUSPACE, &req, &body,
                                 "Message(OST_RESERVE_LSUSPACE) Send Failed:%s\n",
                                 "Reply for OST_RESERVE_LSUSPACE is NULL\n");
    if (sts != STS_OK)
        return sts;
    if (int32_t status = static_cast<ost_status_t *>(body)->status; status != 0) {
        sts = ostServerErrortoStsErr(status);
        pgn_log_error(ctx, status_failed, sts);
    }
    return sts;
}

sts_t pgn_report_unwritten_bytes(ost_connection_t *conn, uint64_t image_handle, uint64_t count) {
    const stspi_host_context_t *ctx = conn->log_context;
    ost_handle_pair_t req{image_handle, count};
    void *body = nullptr;
    sts_t sts = pgn_send_request(conn, ctx, OST_WRITE_IMAGE, &req, &body,
                                 "Message(OST_WRITE_IMAGE) Send Failed:%s\n",
                                 "Reply for OST_WRITE_IMAGE is NULL\n");
    if (sts == STS_OK) {
        if (int32_t status = static_cast<ost_status_t *>(body)->status; status != 0) {
            sts = ostServerErrortoStsErr(status);
            pgn_log_error(ctx, "Received error(%d) from server\n", sts);
        }
    }
    if (sts != STS_OK)
        pgn_log_error(ctx, "LSU information might show incorrect used bytes\n");
    return sts;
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
    const uint32_t t = im->transport;
    int64_t result = 0;
    auto write_exit = [&](sts_t r) {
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
    if (length == 0) {
        pgn_log_debug(ctx, "Length is zero\n");
        return write_exit(STS_OK);
    }
    if (t & PGN_TRANSPORT_VFST) {
        rc = ost_init_vfst_iopath(im);
        if (rc != STS_OK)
            return write_exit(rc);
    }
    // Includes cached for this pair go out before bytes are written behind them.
    rc = opsynth_flush_image(im, "pgn_write_image");
    if (rc != STS_OK)
        return write_exit(rc);
    if (t & PGN_TRANSPORT_NAS_OR_DM_NAS) {
        rc = pgn_reserve_lsu_space(im, length,
                                   "Received error(%d) from server for OST_RESERVE_LSUSPACE\n");
        if (rc != STS_OK)
            return write_exit(rc);
    }
    const auto *data = static_cast<const uint8_t *>(buf);
    if (t == PGN_TRANSPORT_DM || t == PGN_TRANSPORT_DM_NAS) {
        if (t == PGN_TRANSPORT_DM) {
            if (im->dm_check_error != 0)
                return write_exit(transportErrtoStsErr(im->dm_check_error));
            const uint64_t now = now_seconds();
            if (now < im->last_dm_check || now - im->last_dm_check >= DM_CHECK_INTERVAL_S) {
                int c = dm_check(im->dm_file);
                im->last_dm_check = now;
                if (c < 0) {
                    pgn_log_error(ctx, "dm_check(%p) returned %d\n",
                                  static_cast<void *>(im->dm_file), c);
                    im->dm_check_error = c;
                    return write_exit(transportErrtoStsErr(c));
                }
            }
        }
        result = im->dm_file ? dm_write_all(im->dm_file, data, offset, length)
                             : int64_t(DM_ERR_INVALID_ARGS);
        if (result < 0) {
            rc = transportErrtoStsErr(static_cast<int>(result));
            pgn_log_error(ctx, "Write to image failed.  dm_error: %d, STS Error: %d\n",
                          static_cast<int>(result), rc);
            if (t == PGN_TRANSPORT_DM_NAS)
                pgn_report_unwritten_bytes(im->server->ssh_connection, im->server_image_handle,
                                           length);
            return write_exit(rc);
        }
    } else if (t == PGN_TRANSPORT_NAS) {
        if (::lseek(im->nas_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            int err = errno;
            char text[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "Seek to %lld failed:%s\n", static_cast<long long>(offset),
                          sys_error_text_plain(err, text));
            pgn_report_unwritten_bytes(im->server->ssh_connection, im->server_image_handle, length);
            return write_exit(errnoToStsErr(err));
        }
        result = sys_write_chunks(im->nas_fd, data, length);
        if (result < 0) {
            int err = errno;
            rc = errnoToStsErr(err);
            char text[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "Write to image failed.  ost_ret: %d, STS Error: %d  error:%s\n",
                          static_cast<int>(result), rc, sys_error_text_plain(err, text));
            pgn_report_unwritten_bytes(im->server->ssh_connection, im->server_image_handle, length);
            return write_exit(rc);
        }
    } else {
        return write_exit(STS_ERR_NOT_SUPPORTED);
    }

    *count = static_cast<uint64_t>(result);
    if (*count == length) {
        const double spent = pgn_tick_seconds() - start;
        im->write_seconds += spent;
        im->plugin_seconds += spent;
        im->bytes_written += *count;
        return write_exit(STS_OK);
    }
    im->bytes_written += *count;
    if (t == PGN_TRANSPORT_DM)
        rc = STS_ERR_NO_SPACE;
    else
        rc = pgn_report_unwritten_bytes(im->server->ssh_connection, im->server_image_handle,
                                        length - *count);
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
    if ((im->transport & PGN_TRANSPORT_VFST) && !im->vfst)
        rc = ost_init_vfst_iopath(im);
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
    const uint32_t t = im->transport;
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
    if (im->open_flags & PGN_OPEN_WRITE) {
        pgn_log_error(ctx, "read attempted on write-only image (%s)\n", im->image_name);
        return read_exit(STS_ERR_INVALID_ARG);
    }
    if (!(t & PGN_TRANSPORT_VFST) && offset == im->image_size) {
        pgn_log_debug(ctx, "stsp_read_image_v9 bailing out early - no data\n");
        return read_exit(STS_OK);
    }
    alignment_warnings(im, offset, length);
    auto *out = static_cast<uint8_t *>(buf);
    int64_t result = 0;
    sts_t rc = STS_OK;

    if (t & PGN_TRANSPORT_DM_OR_DM_NAS) {
        pgn_server_handle_t *sh = im->server;
        bool opened_here = false;
        if (!im->dm_file) {
            char *path = new (std::nothrow) char[2048];
            if (!path) {
                pgn_log_error(ctx, "Memory Allocation Failure\n");
                return read_exit(STS_ERR_NOMEM);
            }
            int n = snprintf(path, 2048, "%s_%s/%s/%s", sh->server_part, sh->host_name,
                             im->lsu_name, im->image_name);
            if (n < 0 || n >= 2048) {
                pgn_log_error(ctx, "Image path of %s is longer than 2047 characters\n",
                              im->image_name);
                delete[] path;
                return read_exit(STS_ERR_INVALID_ARG);
            }
            int32_t code = 0;
            im->dm_file = dm_open(static_cast<dm_client *>(sh->dm_session), path,
                                  DM_OPEN_EXISTING_FLAGS, &code);
            if (!im->dm_file) {
                pgn_log_write(
                    std::strstr(path, "/BEOST_S") ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR,
                    __FILE__, __LINE__, ctx, "Failed to open DM file %s with O_RDWR\n", path);
                delete[] path;
                return read_exit(STS_ERR_SOFTWARE);
            }
            struct stat st;
            dm_stat(im->dm_file, &st);
            pgn_log_debug(ctx, "Opened DM file %s\n", path);
            delete[] path;
            opened_here = true;
        }
        const bool check = get_comp_data_chksums() != 0;
        result = dm_read_all(im, out, offset, length, check);
        if (opened_here) {
            int c = dm_close(im->dm_file);
            im->dm_file = nullptr;
            if (c < 0) {
                pgn_log_error(ctx, "dm_close(%s) returned %s\n", im->image_name, xcomm_err_name(c));
                if (result < 0) {
                    pgn_log_error(ctx, "read(offset=%lld, len=%lld) = %d\n, %s(%d)",
                                  static_cast<long long>(offset), static_cast<long long>(length),
                                  -1, xcomm_err_name(static_cast<int>(result)),
                                  static_cast<int>(result));
                    return read_exit(transportErrtoStsErr(static_cast<int>(result)));
                }
                *count = static_cast<uint64_t>(result);
                return read_exit(STS_ERR_SYSCALL);
            }
        }
        if (result < 0) {
            pgn_log_error(ctx, "read(offset=%lld, len=%lld) = %d, %s(%d)\n",
                          static_cast<long long>(offset), static_cast<long long>(length), -1,
                          xcomm_err_name(static_cast<int>(result)), static_cast<int>(result));
            return read_exit(transportErrtoStsErr(static_cast<int>(result)));
        }
    } else if (t == PGN_TRANSPORT_NAS) {
        bool opened_here = false;
        int fd = im->nas_fd;
        if (fd < 0) {
            char path[SYS_NAS_PATH_SIZE];
            if (sys_nas_path(im->server->host_name, im->server->server_part, im->lsu_name,
                             im->image_name, path))
                fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                char text[SYS_ERROR_TEXT_SIZE];
                pgn_log_error(ctx, "Failed to open image(%s) file:%s", im->image_name,
                              sys_error_text_plain(errno, text));
                return read_exit(STS_ERR_INVALID_ARG);
            }
            pgn_log_debug(ctx, "Successfully opened image file %s\n", path);
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                int err = errno;
                ::close(fd);
                pgn_log_error(ctx, "fstat failed with error %d\n", err);
                return read_exit(errnoToStsErr(err));
            }
            opened_here = true;
        }
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            int err = errno;
            char text[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "seek failed with %s\n", sys_error_text_plain(err, text));
            if (opened_here)
                ::close(fd);
            return read_exit(errnoToStsErr(err));
        }
        result = sys_read_chunks(fd, out, length);
        int err = errno;
        if (opened_here)
            ::close(fd);
        if (result < 0) {
            char text[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "read(offset=%lld, len=%lld) = %d\n, %s(%d)\n",
                          static_cast<long long>(offset), static_cast<long long>(length),
                          static_cast<int>(result), sys_error_text_plain(err, text), err);
            return read_exit(STS_ERR_SOFTWARE);
        }
    } else {
        return read_exit(STS_ERR_NOT_SUPPORTED);
    }
    *count = static_cast<uint64_t>(result);
    im->read_seconds += pgn_tick_seconds() - start;
    im->bytes_read += *count;
    return read_exit(rc);
}
