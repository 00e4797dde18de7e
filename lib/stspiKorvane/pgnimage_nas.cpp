// The NAS transport of images: the image is a file on the appliance's share, mounted under the
// share root, written and read with the chunked transfers of the platform layer; its LSU space
// is reserved on the appliance before each write.
#include "lib/stspiKorvane/pgnimage_transport.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The share's file of a new image was made before the create message; an open names it.
sts_t nas_connect(pgn_image_begin_t *b) {
    if (!b->create) {
        // An open has nothing to connect: this value is worked out for the log line alone, and no
        // data-mover session is started for the share.
        const int32_t required =
            pgn_dm_encryption_required(b->transport, b->version, b->reply_flags);
        pgn_log_debug(b->ctx, "%s:%d Not Opening DM session to host %s, encryption_required=%d\n",
                      "pgn_open_image", __LINE__, b->sh->host_name, required);
    }
    snprintf(b->path, sizeof b->path, "%s", b->nas_path);
    return STS_OK;
}

// Fills b->nas_fd and the image's size for an open. The descriptor goes into b, not the image, and
// stays there when fstat fails, so the clean-up of the begin has to find it there.
sts_t nas_open_file(pgn_image_begin_t *b) {
    if (b->create)
        return STS_OK;
    const stspi_host_context_t *ctx = b->ctx;
    pgn_image_handle_t *im = b->image;
    const int how = (im->open_flags & PGN_OPEN_WRITE) ? O_WRONLY : O_RDONLY;
    // Without a usable path no open is tried and errno says nothing about this image, which is why
    // the error below is then set to EINVAL by hand.
    b->nas_fd = b->nas_path_ok ? sys_share_open(b->path, how, 0) : -1;
    if (b->nas_fd < 0) {
        int err = b->nas_path_ok ? errno : EINVAL;
        char etext[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(ctx, "Failed to open image(%s) file:%s\n", b->path,
                      sys_share_error_text(err, etext));
        // ELOOP, the error of a refused symbolic link, is answered as an access error. Every other
        // cause, a missing file as well as denied permission, becomes an invalid argument, and
        // only the log line tells them apart.
        return err == ELOOP ? STS_ERR_ACCESS : STS_ERR_INVALID_ARG;
    }
    struct stat st;
    if (::fstat(b->nas_fd, &st) != 0) {
        int err = errno;
        pgn_log_error(ctx, "fstat failed with error %d\n", err);
        return errnoToStsErr(err);
    }
    // The row sets reads_stop_at_size, so this size decides where reads answer 0 without a
    // transfer.
    im->image_size = static_cast<uint64_t>(st.st_size);
    return STS_OK;
}

// Reserves, seeks, then writes. A partial transfer is still STS_OK: with 1048576 bytes asked and
// 786432 written, *count is 786432 and the missing 262144 are left for short_write. On failure
// *count is not touched.
sts_t nas_write(pgn_image_handle_t *im, const uint8_t *data, uint64_t offset, uint64_t length,
                uint64_t *count) {
    const stspi_host_context_t *ctx = im->host_context;
    // Must come before the transfer. If it fails there is no reservation to correct, so this exit
    // reports nothing unwritten, while the later failures report the full length.
    sts_t rc = pgn_reserve_lsu_space(im, length,
                                     "Received error(%d) from server for OST_RESERVE_LSUSPACE\n");
    if (rc != STS_OK)
        return rc;
    // The file position belongs to the descriptor, so no other transfer on this handle may come
    // between the seek and the write.
    if (::lseek(im->nas_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        int err = errno;
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(ctx, "Seek to %lld failed:%s\n", static_cast<long long>(offset),
                      sys_error_text_plain(err, text));
        // The report's own answer is dropped here, so that the caller gets the seek's error.
        pgn_report_unwritten(im, length);
        return errnoToStsErr(err);
    }
    int64_t result = sys_write_chunks(im->nas_fd, data, length);
    if (result < 0) {
        int err = errno;
        rc = errnoToStsErr(err);
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(ctx, "Write to image failed.  ost_ret: %d, STS Error: %d  error:%s\n",
                      static_cast<int>(result), rc, sys_error_text_plain(err, text));
        pgn_report_unwritten(im, length);
        return rc;
    }
    *count = static_cast<uint64_t>(result);
    return STS_OK;
}

sts_t nas_short_write(pgn_image_handle_t *im, uint64_t missing) {
    return pgn_report_unwritten(im, missing);
}

// A read from the share's file, which a read opens (and closes again) when the image holds none.
sts_t nas_read(pgn_image_handle_t *im, uint8_t *out, uint64_t offset, uint64_t length,
               uint64_t *count) {
    const stspi_host_context_t *ctx = im->host_context;
    bool opened_here = false;
    int fd = im->nas_fd;
    if (fd < 0) {
        char path[SYS_NAS_PATH_SIZE];
        // Set beforehand so that a path that cannot be built, which leaves fd at -1, is logged as
        // EINVAL and not as some earlier call's error.
        errno = EINVAL;
        if (sys_nas_path(im->server->host_name, im->server->server_part, im->lsu_name,
                         im->image_name, path))
            fd = sys_share_open(path, O_RDONLY, 0);
        if (fd < 0) {
            int err = errno;
            char text[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "Failed to open image(%s) file:%s\n", im->image_name,
                          sys_share_error_text(err, text));
            return err == ELOOP ? STS_ERR_ACCESS : STS_ERR_INVALID_ARG;
        }
        pgn_log_debug(ctx, "Successfully opened image file %s\n", path);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            pgn_log_error(ctx, "fstat failed with error %d\n", err);
            return errnoToStsErr(err);
        }
        // Marks the descriptor as this call's own. One taken from im->nas_fd belongs to the image
        // and must stay open on every exit.
        opened_here = true;
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        int err = errno;
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(ctx, "seek failed with %s\n", sys_error_text_plain(err, text));
        if (opened_here)
            ::close(fd);
        return errnoToStsErr(err);
    }
    int64_t result = sys_read_chunks(fd, out, length);
    // Saved before the close, which may overwrite errno; it has meaning only when result is
    // negative.
    int err = errno;
    if (opened_here)
        ::close(fd);
    if (result < 0) {
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(ctx, "read(offset=%lld, len=%lld) = %d\n, %s(%d)\n",
                      static_cast<long long>(offset), static_cast<long long>(length),
                      static_cast<int>(result), sys_error_text_plain(err, text), err);
        // Unlike a failed seek, a failed read is not translated from errno, whose value goes only
        // to the log.
        return STS_ERR_SOFTWARE;
    }
    *count = static_cast<uint64_t>(result);
    return STS_OK;
}

// Returns nothing: a failure travels in c->nas_error, which is left as it was when there is no
// descriptor or the sync succeeds.
void nas_sync(pgn_image_handle_t *im, pgn_image_close_t *c) {
    if (im->nas_fd < 0 || ::fsync(im->nas_fd) == 0)
        return;
    // Bytes the share did not commit may be lost: the backup is not reported as done.
    int err = errno;
    // The result of strerror_r is printed as a string, which needs the GNU form; that form may
    // return a text outside this buffer.
    char text[256];
    pgn_log_error(im->host_context, "Sync of image file failed:%s\n",
                  strerror_r(err, text, sizeof text));
    c->nas_error = errnoToStsErr(err);
}

} // namespace

// The share's file stays open through the appliance's close (the close body closes it after).
const pgn_image_transport_t pgn_transport_nas = {
    .word = PGN_TRANSPORT_NAS,
    .connect = nas_connect,
    .open_file = nas_open_file,
    .reads_stop_at_size = true,
    .write = nas_write,
    .short_write = nas_short_write,
    .read = nas_read,
    .sync = nas_sync,
    .include = pgn_include_by_copy,
};
