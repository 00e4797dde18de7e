// The data-mover transports of images (DM, and DM-NAS whose space is reserved per write): the
// data-mover session a storage-server handle opens for its images, the image's data-mover file,
// the health check of writes and the integrity check of reads.
#include "lib/stspiKorvane/pgnimage_transport.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/util.h"
#include "transport/dm.h"
#include "transport/md5.h"
#include "utility/core/md5/md5_many.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t DM_CHECK_INTERVAL_S = 30;

// The data mover logs through the plugin's transport sink, with the host context of the
// session's first image.
void dm_log_sink(void *ctx, int level, const char *file, int line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    pgn_transport_vlog(ctx, level, file, line, format, ap);
    va_end(ap);
}

int transport_log_level() {
    int32_t d = pgn_debug_level.load();
    return d == 7 ? 7 : d >= 8 ? 8 : 3;
}

std::once_flag cert_dir_once;
char cert_dir_text[260];

const char *dm_cert_dir() {
    std::call_once(cert_dir_once,
                   [] { snprintf(cert_dir_text, sizeof cert_dir_text, "%s", sys_cert_dir()); });
    return cert_dir_text;
}

// The DM path of a new image: "%s_%s/%s/%s_%s.img". False when it does not fit 2047 characters:
// a cut name would be another image's.
bool dm_image_path(const pgn_server_handle_t *sh, const char *lsu, const stspi_image_def_t *def,
                   char *out /* char[2048] */) {
    int n = snprintf(out, 2048, "%s_%s/%s/%s_%s.img", sh->server_part, sh->host_name, lsu,
                     pgn_field_text(def->basename).c_str(), pgn_field_text(def->img_date).c_str());
    return n > 0 && n < 2048;
}

// The DM path of an existing image, "%s_%s/%s/%s" with its stored name; false after the ERROR
// line when it does not fit 2047 characters.
bool existing_dm_path(const pgn_image_handle_t *im, const pgn_server_handle_t *sh,
                      char *out /* char[2048] */) {
    int n = snprintf(out, 2048, "%s_%s/%s/%s", sh->server_part, sh->host_name, im->lsu_name,
                     im->image_name);
    if (n > 0 && n < 2048)
        return true;
    pgn_log_error(im->host_context, "Image path of %s is longer than 2047 characters\n",
                  im->image_name);
    return false;
}

// The data-mover port to ask for: the reply's where the version and transport carry one.
int32_t dm_port_for(const pgn_image_begin_t *b) {
    const uint32_t t = b->transport;
    const bool dm_or_vfst = t == PGN_TRANSPORT_DM || (t & PGN_TRANSPORT_VFST);
    if (b->version >= 3 && dm_or_vfst)
        return b->dm_port;
    if (b->version == 2 && (b->create ? t == PGN_TRANSPORT_DM : b->io == OST_IOPATH_DM))
        return b->dm_port;
    return 0;
}

uint64_t now_seconds() {
    return static_cast<uint64_t>(pgn_tick_seconds());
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
// out (the digests of several pages side by side, pgn_dm_vector_digests); no byte is hashed a
// second time here. The bytes read, or a negative transport code.
int64_t dm_read_all(pgn_image_handle_t *im, uint8_t *buf, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        uint64_t piece = std::min(length - done, PGN_DM_READ_PIECE);
        int32_t n =
            dm_read(im->dm_file, buf + done, offset + done, static_cast<int32_t>(piece), nullptr);
        if (n < 0)
            return n;
        done += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < piece)
            break; // the end of the file
    }
    return static_cast<int64_t>(done);
}

// The data mover's page digests side by side in vector lanes.
void md5_in_lanes(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16],
                  uint32_t count) {
    constexpr uint32_t group = 32;
    size_t lengths[group];
    std::fill(lengths, lengths + group, size_t(length));
    for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(count - done, group);
        korvane_md5_many(data + done, lengths, digests + done, n);
        done += n;
    }
}

// The transfer of a write to the data-mover file; a failure writes its line and, where the space
// was reserved, hands it back.
sts_t dm_transfer(pgn_image_handle_t *im, const uint8_t *data, uint64_t offset, uint64_t length,
                  bool reserved, uint64_t *count) {
    int64_t result = im->dm_file ? dm_write_all(im->dm_file, data, offset, length)
                                 : int64_t(DM_ERR_INVALID_ARGS);
    if (result < 0) {
        sts_t rc = transportErrtoStsErr(static_cast<int>(result));
        pgn_log_error(im->host_context, "Write to image failed.  dm_error: %d, STS Error: %d\n",
                      static_cast<int>(result), rc);
        if (reserved)
            pgn_report_unwritten(im, length);
        return rc;
    }
    *count = static_cast<uint64_t>(result);
    return STS_OK;
}

// DM: the health check of the data mover at most every 30 seconds (a failure sticks to the
// image), then the transfer.
sts_t dm_write_checked(pgn_image_handle_t *im, const uint8_t *data, uint64_t offset,
                       uint64_t length, uint64_t *count) {
    if (im->dm_check_error != 0)
        return transportErrtoStsErr(im->dm_check_error);
    const uint64_t now = now_seconds();
    if (now < im->last_dm_check || now - im->last_dm_check >= DM_CHECK_INTERVAL_S) {
        transport_err_t c = dm_check(im->dm_file);
        im->last_dm_check = now;
        if (c < 0) {
            pgn_log_error(im->host_context, "dm_check(%p) returned %d\n",
                          static_cast<void *>(im->dm_file), c);
            im->dm_check_error = c;
            return transportErrtoStsErr(c);
        }
    }
    return dm_transfer(im, data, offset, length, false, count);
}

// DM-NAS: the bytes' space reserved on the LSU first.
sts_t dm_nas_write(pgn_image_handle_t *im, const uint8_t *data, uint64_t offset, uint64_t length,
                   uint64_t *count) {
    sts_t rc = pgn_reserve_lsu_space(im, length,
                                     "Received error(%d) from server for OST_RESERVE_LSUSPACE\n");
    if (rc != STS_OK)
        return rc;
    return dm_transfer(im, data, offset, length, true, count);
}

// A DM write that fell short: the data mover ran out of space.
sts_t dm_short_write(pgn_image_handle_t *, uint64_t) {
    return STS_ERR_NO_SPACE;
}

sts_t report_short_write(pgn_image_handle_t *im, uint64_t missing) {
    return pgn_report_unwritten(im, missing);
}

// A read from the data-mover file, which a read opens (and closes again) when the image holds
// none.
sts_t dm_read_image(pgn_image_handle_t *im, uint8_t *out, uint64_t offset, uint64_t length,
                    uint64_t *count) {
    const stspi_host_context_t *ctx = im->host_context;
    pgn_server_handle_t *sh = im->server;
    bool opened_here = false;
    if (!im->dm_file) {
        char *path = new (std::nothrow) char[2048];
        if (!path) {
            pgn_log_error(ctx, "Memory Allocation Failure\n");
            return STS_ERR_NOMEM;
        }
        if (!existing_dm_path(im, sh, path)) {
            delete[] path;
            return STS_ERR_INVALID_ARG;
        }
        int32_t code = 0;
        im->dm_file =
            dm_open(static_cast<dm_client *>(sh->dm_session), path, DM_O_OPEN_IMAGE, &code);
        if (!im->dm_file) {
            pgn_log_write(std::strstr(path, "/BEOST_S") ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR,
                          __FILE__, __LINE__, ctx, "Failed to open DM file %s with O_RDWR\n", path);
            delete[] path;
            return STS_ERR_SOFTWARE;
        }
        struct stat st;
        dm_stat(im->dm_file, &st);
        pgn_log_debug(ctx, "Opened DM file %s\n", path);
        delete[] path;
        opened_here = true;
    }
    int64_t result = dm_read_all(im, out, offset, length);
    if (opened_here) {
        transport_err_t c = dm_close(im->dm_file);
        im->dm_file = nullptr;
        if (c < 0) {
            pgn_log_error(ctx, "dm_close(%s) returned %s\n", im->image_name, xcomm_err_name(c));
            if (result < 0) {
                pgn_log_error(ctx, "read(offset=%lld, len=%lld) = %d\n, %s(%d)",
                              static_cast<long long>(offset), static_cast<long long>(length), -1,
                              xcomm_err_name(static_cast<int>(result)), static_cast<int>(result));
                return transportErrtoStsErr(static_cast<int>(result));
            }
            *count = static_cast<uint64_t>(result);
            return STS_ERR_SYSCALL;
        }
    }
    if (result < 0) {
        pgn_log_error(ctx, "read(offset=%lld, len=%lld) = %d, %s(%d)\n",
                      static_cast<long long>(offset), static_cast<long long>(length), -1,
                      xcomm_err_name(static_cast<int>(result)), static_cast<int>(result));
        return transportErrtoStsErr(static_cast<int>(result));
    }
    *count = static_cast<uint64_t>(result);
    return STS_OK;
}

} // namespace

int32_t pgn_dm_encryption_required(uint32_t transport, int version, uint32_t reply_flags) {
    int32_t required = ost_settings.encryption_required.load();
    if (transport == PGN_TRANSPORT_DM && required == 0 && version >= 6)
        required = (reply_flags & OST_IMG_FLAG_ENCRYPTION) ? 1 : 0;
    return required;
}

void pgn_dm_vector_digests() {
    md5_set_many(md5_in_lanes);
}

sts_t ostDmSession(uint32_t transport, pgn_server_handle_t *sh, int32_t port,
                   int32_t encryption_required) {
    const stspi_host_context_t *ctx = sh->host_context;
    const int level = transport_log_level();
    if (sh->dm_session) {
        pgn_log_debug(ctx, "%s:%d connection already established to host %s\n", "ostDmSession",
                      __LINE__, sh->host_name);
        return STS_OK;
    }
    pgn_log_debug(ctx, "%s:%d Establishing new connection to host %s:%u\n", "ostDmSession",
                  __LINE__, sh->host_name, unsigned(port));
    pgn_dm_vector_digests();
    int code = 0;
    dm_client *c =
        dm_session(sh->host_name, port, const_cast<stspi_host_context_t *>(ctx), dm_log_sink, level,
                   ost_settings.reconnect_allowed.load(), (transport & PGN_TRANSPORT_VFST) != 0,
                   dm_cert_dir(), encryption_required, ost_settings.use_poll.load(), &code);
    if (!c) {
        pgn_log_error(ctx, "Could not open DM session to server %s:%u\n", sh->host_name,
                      unsigned(port));
        return transportErrtoStsErr(code);
    }
    sh->dm_session = c;
    pgn_log_debug(ctx, "%s:%d Successfully created connection to host %s:%u\n", "ostDmSession",
                  __LINE__, sh->host_name, unsigned(port));
    return STS_OK;
}

sts_t ost_dm_reopen(pgn_image_handle_t *image, pgn_server_handle_t *sh) {
    const stspi_host_context_t *ctx = image->host_context;
    char *path = new (std::nothrow) char[2048];
    if (!path) {
        pgn_log_error(ctx, "EXIT %s: (%s:%d) Memory Allocation Failure\n", "ost_dm_reopen",
                      getStsErrStr(STS_ERR_NOMEM), STS_ERR_NOMEM);
        return STS_ERR_NOMEM;
    }
    if (!existing_dm_path(image, sh, path)) {
        delete[] path;
        return STS_ERR_INVALID_ARG;
    }
    int32_t code = 0;
    image->dm_file =
        dm_open(static_cast<dm_client *>(sh->dm_session), path, DM_O_REOPEN_IMAGE, &code);
    sts_t rc = STS_OK;
    if (!image->dm_file) {
        pgn_log_error(ctx, "Failed to open DM file (%s) [%d]\n", path, code);
        rc = transportErrtoStsErr(code);
        pgn_log_error(ctx, "EXIT %s: (%s:%d) \n", "ost_dm_reopen", getStsErrStr(rc), rc);
    }
    delete[] path;
    return rc;
}

sts_t pgn_dm_reopen(pgn_image_handle_t *image) {
    return ost_dm_reopen(image, image->server);
}

sts_t pgn_dm_connect(pgn_image_begin_t *b) {
    const stspi_host_context_t *ctx = b->ctx;
    pgn_server_handle_t *sh = b->sh;
    const int32_t required = pgn_dm_encryption_required(b->transport, b->version, b->reply_flags);
    if (b->create) {
        if (b->nas_fd >= 0) {
            ::close(b->nas_fd);
            b->nas_fd = -1;
        }
        if (!dm_image_path(sh, b->lsu_name, &b->def, b->path)) {
            pgn_log_error(ctx, "Image path of %s is longer than 2047 characters\n", b->lsu_name);
            return STS_ERR_INVALID_ARG;
        }
        pgn_log_debug(ctx, "call ostDmSession() for %s, encryption_required=%d\n", b->path,
                      required);
        sts_t rc = ostDmSession(b->transport, sh, dm_port_for(b), required);
        if (rc != STS_OK)
            pgn_log_error(ctx, "Failed to open DM session for %s, rc=%d\n", b->path, rc);
        return rc;
    }
    pgn_log_debug(ctx, "%s:%d Opening DM session to host %s, encryption_required=%d\n",
                  "pgn_open_image", __LINE__, sh->host_name, required);
    sts_t rc = ostDmSession(b->transport, sh, dm_port_for(b), required);
    if (rc != STS_OK)
        return rc;
    if (!dm_image_path(sh, b->lsu_name, &b->def, b->path)) {
        pgn_log_error(ctx, "Image path of %s is longer than 2047 characters\n", b->lsu_name);
        return STS_ERR_INVALID_ARG;
    }
    return STS_OK;
}

sts_t pgn_dm_open_file(pgn_image_begin_t *b) {
    const stspi_host_context_t *ctx = b->ctx;
    pgn_image_handle_t *im = b->image;
    pgn_log_debug(ctx, "call dm_open(%s)\n", b->path);
    const int32_t flags =
        !b->create || b->transport == PGN_TRANSPORT_DM_NAS ? DM_O_OPEN_IMAGE : DM_O_CREATE_IMAGE;
    int32_t code = 0;
    im->dm_file = dm_open(static_cast<dm_client *>(b->sh->dm_session), b->path, flags, &code);
    if (!im->dm_file) {
        const pgn_log_kind_t kind =
            std::strstr(b->path, "/BEOST_S") ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR;
        if (b->create)
            pgn_log_write(kind, __FILE__, __LINE__, ctx, "Failed to create DM file (%s) [%d]\n",
                          b->path, code);
        else
            pgn_log_write(kind, __FILE__, __LINE__, ctx,
                          "Failed to open DM file (%s), mode=%d [%d]\n", b->path, b->mode, code);
        return transportErrtoStsErr(code);
    }
    if (b->create) {
        im->state_flags |= PGN_IMG_DM_CREATED;
        if (std::strcmp(b->lsu_name, "_PhysicalLSU") != 0 &&
            std::strcmp(b->lsu_name, "phys_lsu") != 0)
            im->state_flags |= PGN_IMG_NOT_PHYSICAL_LSU;
        pgn_log_debug(ctx, "Successfully created image file (%s), flags=0x%x\n", b->path,
                      im->state_flags);
        return STS_OK;
    }
    pgn_log_debug(ctx, "Successfully opened image file %s\n", b->path);
    struct stat st;
    if (dm_stat(im->dm_file, &st) == 0)
        im->image_size = static_cast<uint64_t>(st.st_size);
    return STS_OK;
}

void pgn_dm_sync(pgn_image_handle_t *im, pgn_image_close_t *c) {
    if (!im->dm_file)
        return;
    transport_err_t r = dm_synchronize(im->dm_file);
    if (r < 0) {
        pgn_log_error(im->host_context, "dm_synchronize(%p) returned %s\n",
                      static_cast<void *>(im->dm_file), xcomm_err_name(r));
        // Its pages may still be in flight: the file is forgotten, never closed.
        im->dm_file = nullptr;
        c->sync_error = r;
    }
}

void pgn_dm_close(pgn_image_handle_t *im, pgn_image_close_t *c) {
    if (!im->dm_file)
        return;
    transport_err_t r = dm_close(im->dm_file);
    im->dm_file = nullptr;
    if (r < 0) {
        pgn_log_error(im->host_context, "dm_close(%s) returned %s\n", im->image_name,
                      xcomm_err_name(r));
        if (c->sync_error == 0)
            c->sync_error = r;
    }
}

const pgn_image_transport_t pgn_transport_dm = {
    .word = PGN_TRANSPORT_DM,
    .connect = pgn_dm_connect,
    .open_file = pgn_dm_open_file,
    .reads_stop_at_size = true,
    .write = dm_write_checked,
    .short_write = dm_short_write,
    .read = dm_read_image,
    .sync = pgn_dm_sync,
    .close = pgn_dm_close,
    .copy_reopen = pgn_dm_reopen,
    .include = pgn_include_by_copy,
};

const pgn_image_transport_t pgn_transport_dm_nas = {
    .word = PGN_TRANSPORT_DM_NAS,
    .connect = pgn_dm_connect,
    .open_file = pgn_dm_open_file,
    .reads_stop_at_size = true,
    .write = dm_nas_write,
    .short_write = report_short_write,
    .read = dm_read_image,
    .sync = pgn_dm_sync,
    .close = pgn_dm_close,
    .copy_reopen = pgn_dm_reopen,
    .include = pgn_include_by_copy,
};
