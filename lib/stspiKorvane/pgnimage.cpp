// Image handles: create, open and delete, the transport each image takes, and the names of its
// files. Create and open share their beginning (the message and its reply, the transport) and
// the clean-up of a failure; the transport's row does the rest.
#include "lib/stspiKorvane/pgnimage.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnimage_transport.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnstatus.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"
#include "transport/dm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr mode_t IMAGE_FILE_MODE = 0600; // read-write for the owner

// Both slash forms count, so a name holding a backslash is refused on POSIX too, where it could
// stand in a file name.
bool has_separator(const std::string &s) {
    return s.find('/') != std::string::npos || s.find('\\') != std::string::npos;
}

// Compares the whole name: ".." is caught, while a name that only contains dots, such as "a..b",
// is not.
bool is_dot_name(const std::string &s) {
    return s == "." || s == "..";
}

// The leading slash pins the match to the start of a path component: "/x/BEOST_a_0.img" matches,
// "/x/myBEOST_a_0.img" does not.
bool path_has_backup_exec(const char *path) {
    return std::strstr(path, "/BEOST_") != nullptr;
}

// The message of a create or open and its request flags, by server version and I/O path.
struct image_message {
    uint32_t id;
    // Reaches the appliance only with the V3 messages; send_image_request leaves it out of the
    // older forms, for which the choosers below set it to 0.
    uint32_t request_flags;
};

// The V3 form goes out only for the DM and PARVEL paths of servers from version 3 on, and the V2
// form only for DM at exactly version 2. The rest gets the plain message: PARVEL at version 2, for
// example, and NAS at every version.
image_message create_message(int version, int32_t io) {
    if (version >= 3 && io == OST_IOPATH_PARVEL) {
        uint32_t f = OST_IMG_FLAG_HYBRID;
        // The setting is read anew for each request, so a change takes effect with the next image.
        // Version 6 with the setting on asks for HYBRID, ENCRYPTION and DM_FALLBACK; version 5
        // with it off asks for HYBRID alone.
        if (ost_settings.parvel_encryption.load() != 0)
            f |= OST_IMG_FLAG_ENCRYPTION;
        if (version >= 6)
            f |= OST_IMG_FLAG_DM_FALLBACK;
        return {OST_CREATE_IMAGE_V3, f};
    }
    if (version >= 3 && io == OST_IOPATH_DM) {
        // The | binds tighter than the ?:, so a DM create asks for all three flags from version 6
        // on and for none before. Unlike on the PARVEL path, parvel_encryption has no say here.
        uint32_t f = version >= 6 ? OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION |
                                        OST_IMG_FLAG_DM_FALLBACK
                                  : 0;
        return {OST_CREATE_IMAGE_V3, f};
    }
    if (version == 2 && io == OST_IOPATH_DM)
        return {OST_CREATE_IMAGE_V2, 0};
    return {OST_CREATE_IMAGE, 0};
}

// Chooses the form by the same version and path rules as create_message, but the flags differ.
// From version 6 on an open asks for both encryption flags and the fallback on either path,
// whatever parvel_encryption says. The setting therefore matters only for PARVEL at versions 3 to
// 5; a DM open at those versions sends 0.
image_message open_message(int version, int32_t io) {
    if (version >= 3 && (io == OST_IOPATH_DM || io == OST_IOPATH_PARVEL)) {
        uint32_t f = 0;
        if (io == OST_IOPATH_PARVEL) {
            f |= OST_IMG_FLAG_HYBRID;
            if (ost_settings.parvel_encryption.load() != 0)
                f |= OST_IMG_FLAG_ENCRYPTION;
        }
        if (version >= 6)
            f |= OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_FALLBACK;
        return {OST_OPEN_IMAGE_V3, f};
    }
    if (version == 2 && io == OST_IOPATH_DM)
        return {OST_OPEN_IMAGE_V2, 0};
    return {OST_OPEN_IMAGE, 0};
}

// The DEBUG line of the request.
void request_line(const pgn_image_begin_t &b, const image_message &m) {
    const char *path = pgn_io_path_name(b.io);
    // pgn_image_flags_text takes a bare pointer and writes up to 1024 bytes, so this size must not
    // shrink on its own.
    char text[1024];
    switch (m.id) {
    case OST_CREATE_IMAGE_V3:
        pgn_log_debug(b.ctx,
                      "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n",
                      path, pgn_image_flags_text(m.request_flags, text));
        break;
    case OST_CREATE_IMAGE_V2:
        pgn_log_debug(b.ctx, "Requesting OST_CREATE_IMAGE_V2 with %s transport.\n", path);
        break;
    case OST_CREATE_IMAGE:
        pgn_log_debug(b.ctx, "Requesting OST_CREATE_IMAGE with %s transport.\n", path);
        break;
    case OST_OPEN_IMAGE_V3:
        pgn_log_debug(b.ctx,
                      "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and "
                      "stsmode = %s\n",
                      path, pgn_image_flags_text(m.request_flags, text),
                      b.mode == STS_O_READ ? "STS_O_READ" : "STS_O_WRITE");
        break;
    case OST_OPEN_IMAGE_V2:
        pgn_log_debug(b.ctx, "Requesting OST_OPEN_IMAGE_V2 with %s transport.\n", path);
        break;
    // OST_OPEN_IMAGE is the one id left that the two choosers can return.
    default:
        pgn_log_debug(b.ctx, "Requesting OST_OPEN_IMAGE with %s transport.\n", path);
        break;
    }
}

// Sends the create or open request of the chosen form. A refused one writes its lines: a create's
// ERROR line and the appliance's status of it; an open's at DEBUG when the image is not there.
sts_t send_image_request(pgn_image_begin_t *b, const image_message &m, const ost_image_def_t &def) {
    // One request field serves both calls: a create sends the host's create flags in it, an open
    // the open mode.
    const int32_t mode = b->create ? static_cast<int32_t>(b->create_flags) : b->mode;
    const char *send_failed = b->create ? "Message(OST_CREATE_IMAGE) Send Failed: %s\n"
                                        : "Message(OST_OPEN_IMAGE) Send Failed:%s\n";
    const char *no_reply =
        b->create ? "Reply for OST_CREATE_IMAGE is NULL\n" : "Reply for OST_OPEN_IMAGE is NULL\n";
    ost_connection_t *conn = b->sh->ssh_connection;
    void *body = nullptr;
    sts_t sts;
    // The V3 record differs from the older one only by the request flags at its end. Both requests
    // hold a copy of def, whose buffers stay the caller's to free.
    if (m.id == OST_CREATE_IMAGE_V3 || m.id == OST_OPEN_IMAGE_V3) {
        ost_image_v3_request_t req{b->lsu_name, def, mode, m.request_flags};
        sts = pgn_request(conn, b->ctx, m.id, &req, &body, send_failed, no_reply);
    } else {
        ost_image_request_t req{b->lsu_name, def, mode};
        sts = pgn_request(conn, b->ctx, m.id, &req, &body, send_failed, no_reply);
    }
    if (sts != STS_OK) {
        // Without a body there is no answer of the appliance to report, so neither the status line
        // nor the query for its text follows; pgn_request was handed the texts for a failed send
        // and a missing reply.
        if (!body) {
        } else if (b->create) {
            pgn_log_error(b->ctx, PGN_RECEIVED_ERROR, sts);
            // The status is asked for under the plain message id, also when the V2 or V3 form was
            // sent.
            pgn_log_server_status(OST_CREATE_IMAGE, b->sh, PGN_STATUS_ERROR);
        } else if (sts == STS_ERR_NO_MORE || sts == STS_ERR_NOT_FOUND) {
            pgn_log_debug(b->ctx, "Received file-not-found (%d) from server\n", sts);
            pgn_log_server_status(OST_OPEN_IMAGE, b->sh, PGN_STATUS_DEBUG);
        } else {
            pgn_log_error(b->ctx, PGN_RECEIVED_ERROR, sts);
            pgn_log_server_status(OST_OPEN_IMAGE, b->sh, PGN_STATUS_ERROR);
        }
        return sts;
    }
    // From here on the appliance holds the image.
    b->appliance_holds = true;
    // Each form has a reply layout of its own, so the cast must follow the id that was sent. A V2
    // reply gives no flags and a plain one gives the handle alone; the fields they lack keep the
    // values b had before.
    switch (m.id) {
    case OST_CREATE_IMAGE_V3:
    case OST_OPEN_IMAGE_V3: {
        auto *r = static_cast<const ost_image_v3_reply_t *>(body);
        b->server_handle = r->handle;
        b->dm_port = r->dm_port;
        b->reply_flags = r->reply_flags;
        break;
    }
    case OST_CREATE_IMAGE_V2:
    case OST_OPEN_IMAGE_V2: {
        auto *r = static_cast<const ost_image_v2_reply_t *>(body);
        b->server_handle = r->handle;
        b->dm_port = r->dm_port;
        break;
    }
    default:
        b->server_handle = static_cast<const ost_handle_reply_t *>(body)->handle;
        break;
    }
    return STS_OK;
}

// The message record of a definition, in buffers of its own; false after the ERROR line.
bool make_msg_def(const stspi_host_context_t *ctx, stspi_image_def_t *def, ost_image_def_t *msg) {
    *msg = ost_image_def_t{};
    // Failed buffers and a failed conversion are answered alike. The record is already freed when
    // false comes back, so callers free it only after true.
    if (ost_image_def_alloc(msg) != 0 || pgn_convert_image_def(PGN_TO_MSG, def, msg) != 0) {
        ost_image_def_free(msg);
        pgn_log_error(ctx, "Memory allocation failure\n");
        return false;
    }
    return true;
}

// The transport of a new image and its INFO line.
uint32_t create_transport(const pgn_image_begin_t &b) {
    const int32_t io = b.io;
    // The appliance's reply decides, not the request: a PARVEL create whose reply lacks HYBRID
    // goes on to the tests below and is treated like a DM one.
    if (io == OST_IOPATH_PARVEL && (b.reply_flags & OST_IMG_FLAG_HYBRID)) {
        pgn_log_info(b.ctx, "Ingest using VFST Parvel transport.\n");
        return PGN_TRANSPORT_VFST_PARVEL;
    }
    if (io == OST_IOPATH_PARVEL || io == OST_IOPATH_DM) {
        // From version 6 on, DM is used only when the reply carries DM_FALLBACK. With path DM,
        // version 6 and reply flags 0 give the VFST server, version 6 with DM_FALLBACK gives DM,
        // and version 5 gives DM whatever the flags.
        if (b.version >= 6 && !(b.reply_flags & OST_IMG_FLAG_DM_FALLBACK)) {
            pgn_log_info(b.ctx, "Ingest using VFST server transport.\n");
            return PGN_TRANSPORT_VFST_SERVER;
        }
        pgn_log_info(b.ctx, "Ingest using DM transport.\n");
        return PGN_TRANSPORT_DM;
    }
    if (io == OST_IOPATH_DM_NAS) {
        pgn_log_info(b.ctx, "Ingest using DM-NAS transport. \n");
        return PGN_TRANSPORT_DM_NAS;
    }
    // Takes every path value not tested above, not just OST_IOPATH_NAS.
    pgn_log_info(b.ctx, "Ingest using NAS transport. \n");
    return PGN_TRANSPORT_NAS;
}

// The transport of an opened image: reads from a server handle that created nothing go through
// the data mover on appliances of version 6.
uint32_t open_transport(const pgn_image_begin_t &b) {
    const int32_t io = b.io;
    const bool dm_or_parvel = io == OST_IOPATH_DM || io == OST_IOPATH_PARVEL;
    // This test stands before the HYBRID one, so such a read takes DM even if the reply offers
    // Parvel. create_image sets PGN_SH_IMAGE_CREATED on the server handle; once it is set, reads
    // through that handle choose their transport by the reply flags, as writes do.
    if (dm_or_parvel && b.mode == STS_O_READ && !(b.sh->flags.load() & PGN_SH_IMAGE_CREATED) &&
        b.version >= 6) {
        pgn_log_info(b.ctx, "Reads using DM transport.\n");
        return PGN_TRANSPORT_DM;
    }
    if (io == OST_IOPATH_PARVEL && (b.reply_flags & OST_IMG_FLAG_HYBRID)) {
        pgn_log_info(b.ctx, "Image opened using VFST Parvel transport.\n");
        return PGN_TRANSPORT_VFST_PARVEL;
    }
    if (dm_or_parvel) {
        // The same rule as for a new image: version 6 without DM_FALLBACK in the reply means the
        // VFST server, anything else the data mover.
        if (b.version >= 6 && !(b.reply_flags & OST_IMG_FLAG_DM_FALLBACK)) {
            pgn_log_info(b.ctx, "Image opened using VFST server transport.\n");
            return PGN_TRANSPORT_VFST_SERVER;
        }
        pgn_log_info(b.ctx, "Image opened using DM transport.\n");
        return PGN_TRANSPORT_DM;
    }
    if (io == OST_IOPATH_DM_NAS) {
        pgn_log_info(b.ctx, "Image opened using DM-NAS transport.\n");
        return PGN_TRANSPORT_DM_NAS;
    }
    pgn_log_info(b.ctx, "Image opened using NAS transport.\n");
    return PGN_TRANSPORT_NAS;
}

// The beginning create and open share, once each has made what it needs before the request:
// the request of the message the server version and path choose, its reply, and the transport
// that the reply gives the image (which its row may refuse).
sts_t image_request(pgn_image_begin_t *b) {
    ost_image_def_t msg{};
    if (!make_msg_def(b->ctx, &b->def, &msg))
        return STS_ERR_NOMEM;
    // A read first asks the appliance for the image's properties. If that query fails the open
    // still goes on, and the answer to the open request decides.
    if (!b->create && b->mode == STS_O_READ) {
        stspi_image_info_t info;
        std::memset(&info, 0, sizeof info);
        if (pgn_get_image_prop_byname(b->lsu, &b->def, &info) == STS_OK) {
            // An image whose create is not complete is refused before the open request goes out,
            // so the appliance holds nothing that undo would have to close.
            if (!(info.flags & OST_IMG_INFO_COMPLETE)) {
                pgn_log_error(b->ctx,
                              "Attempting to open non-created image for read, failing EBUSY.\n");
                ost_image_def_free(&msg);
                return STS_ERR_BUSY;
            }
            // Kept for open_image, which compares it with the size of the data found. The known
            // flag tells a size of 0 from a size that was never learned.
            b->image->appliance_size = info.value1;
            b->image->appliance_size_known = true;
        }
    }
    if (b->create)
        pgn_log_debug(b->ctx, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n",
                      b->version, pgn_io_path_name(b->io));
    const image_message m =
        b->create ? create_message(b->version, b->io) : open_message(b->version, b->io);
    request_line(*b, m);
    sts_t rc = send_image_request(b, m, msg);
    // Freed before rc is looked at, because the request is over either way and the buffers must
    // not leak on a refusal.
    ost_image_def_free(&msg);
    if (rc != STS_OK)
        return rc;
    if (b->version >= 3) {
        char text[1024];
        pgn_log_debug(b->ctx, "%s reply flags = %s\n",
                      b->create ? "OST_CREATE_IMAGE_V3" : "OST_OPEN_IMAGE_V3",
                      pgn_image_flags_text(b->reply_flags, text));
        // The PARVEL path was asked for but the reply did not grant HYBRID; the transport
        // functions then choose between the VFST server and DM.
        if (b->io == OST_IOPATH_PARVEL && !(b->reply_flags & OST_IMG_FLAG_HYBRID))
            pgn_log_debug(b->ctx, "Dropping back to non Parvel mode\n");
    } else {
        // Below version 3 no reply carries flags. Cleared, they make a PARVEL path on version 2
        // end up with the DM transport, since neither HYBRID nor version 6 applies.
        b->reply_flags = 0;
    }
    // Kept in both places: undo reads b->transport to decide about the share's file, while the
    // image carries its own copy for later calls.
    b->transport = b->create ? create_transport(*b) : open_transport(*b);
    b->image->transport = b->transport;
    b->image->ops = pgn_image_transport(b->transport);
    // A row without admit accepts every image. A refusal comes after the appliance has opened or
    // created the image, so the caller must run undo.
    return b->image->ops->admit ? b->image->ops->admit(b) : STS_OK;
}

// The handle takes what the create or open found, and a reference on its server handle; then it
// owns the share's file.
sts_t adopt_image(pgn_image_begin_t *b) {
    pgn_image_handle_t *im = b->image;
    im->server_image_handle = b->server_handle;
    im->host_context = b->ctx;
    im->server = b->sh;
    // Only the NAS transport gets the share's descriptor; for the others the handle holds -1.
    im->nas_fd = b->transport == PGN_TRANSPORT_NAS ? b->nas_fd : -1;
    im->open_time = b->open_time;
    im->reply_flags = b->reply_flags;
    snprintf(im->lsu_name, sizeof im->lsu_name, "%s", b->lsu_name);
    snprintf(im->image_name, sizeof im->image_name, "%s", sys_base_name(b->path));
    // The reference is the last thing that can fail. It is refused when the server handle is being
    // closed, and the call then answers busy.
    if (!pgn_server_hold(b->sh)) {
        pgn_log_error(b->ctx, "storage server handle (%p) is being closed\n",
                      static_cast<void *>(b->sh));
        return STS_ERR_BUSY;
    }
    // Given up only once the reference is held. Until then undo still finds the descriptor here
    // and closes it.
    b->nas_fd = -1;
    return STS_OK;
}

// The clean-up of a failed create or open: its files closed (a share's file that only this
// create made removed again), the appliance's open of the image closed and a created image
// deleted again, the handle freed.
void undo(pgn_image_begin_t *b, sts_t rc) {
    // Needs b->image to be set: after a failed begin_image the callers skip this function. It
    // copes with a failure at any later step, since each part is undone only if its field says
    // that it was done.
    const stspi_host_context_t *ctx = b->ctx;
    if (b->nas_fd >= 0) {
        ::close(b->nas_fd);
        b->nas_fd = -1;
    }
    if (b->image->dm_file) {
        dm_close(b->image->dm_file);
        b->image->dm_file = nullptr;
    }
    const uint32_t t = b->transport;
    // nas_created is set only after an exclusive create succeeded, so a file that was there before
    // is not removed. Transport 0 covers a failure before one was chosen, such as a create request
    // that the appliance refused after the prelude had made the file.
    if (b->create && b->nas_created &&
        (t == PGN_TRANSPORT_NAS || t == PGN_TRANSPORT_DM_NAS || t == 0)) {
        // A file this call made and nobody else knows of: removed, so that the name can be
        // created again.
        pgn_log_error(ctx, "Removing %s. rc=%x\n", b->nas_path, unsigned(rc));
        sys_share_unlink(b->nas_path);
    }
    // Set once the appliance granted the request. A refused request leaves nothing to close or
    // delete there.
    if (b->appliance_holds) {
        // The open is closed before the image is deleted. Failures of either are only logged, so
        // the host still gets the error that ended the call.
        sts_t r = pgn_close_image_mi(b->sh, b->server_handle, 0);
        if (r != STS_OK)
            pgn_log_warn(ctx, "pgn_close_image_mi() returned error: %d\n", r);
        if (b->create) {
            r = pgn_delete_image_mi(b->sh, b->lsu, &b->def);
            if (r != STS_OK)
                pgn_log_warn(ctx, "pgn_delete_image_mi() returned error: %d\n", r);
        }
    }
    delete b->image;
    b->image = nullptr;
}

// The start of both bodies: the body's copies of the LSU name and the definition, its ENTER
// line, and the handle; false after the failure's ERROR line.
bool begin_image(pgn_image_begin_t *b, const stspi_lsu_t *lsu, const stspi_image_def_t *def) {
    b->lsu = lsu;
    b->sh = lsu->sh;
    b->ctx = pgn_server_host_context(b->sh);
    pgn_copy_field(b->lsu_name, lsu->lsu_name);
    // A copy, because the fix-up below may write a date into it and the host's definition is
    // const.
    b->def = *def;
    // Taken before the date fix-up, so the ENTER line shows the date as the host gave it; the EXIT
    // line shows the one used.
    const std::string base = pgn_field_text(b->def.basename),
                      date = pgn_field_text(b->def.img_date);
    if (b->create)
        pgn_log_debug(b->ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", "pgn_create_image",
                      b->lsu_name, static_cast<void *>(b->sh), base.c_str(), date.c_str());
    else
        pgn_log_debug(b->ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n",
                      "pgn_open_image", b->lsu_name, static_cast<void *>(b->sh), base.c_str(),
                      date.c_str(), b->mode);
    BackupExecImageDateFixup(&b->def, b->ctx);
    // Without nothrow a refused allocation would leave by exception and skip the ERROR line and
    // the EXIT line of the callers.
    b->image = new (std::nothrow) pgn_image_handle_t{};
    if (!b->image) {
        pgn_log_error(b->ctx, "Failed to allocate memory for image handle\n");
        return false;
    }
    // Version and path are read once and kept for the whole call, so that the message, the reading
    // of its reply and the transport all rest on the same values.
    b->version = pgn_server_version(b->sh);
    b->io = pgn_server_io_path(b->sh);
    return true;
}

// The EXIT line of a failed create or open.
sts_t failed_exit(const pgn_image_begin_t &b, sts_t rc) {
    // Works from b's own copies, since the image handle is gone by now or was never made. It hands
    // rc back so that callers can return its result directly.
    const std::string base = pgn_field_text(b.def.basename), date = pgn_field_text(b.def.img_date);
    if (b.create)
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, b.ctx,
                      "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n", "pgn_create_image",
                      getStsErrStr(rc), rc, b.lsu_name, static_cast<void *>(b.sh), base.c_str(),
                      date.c_str());
    else
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, b.ctx,
                      "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n",
                      "pgn_open_image", getStsErrStr(rc), rc, b.lsu_name, static_cast<void *>(b.sh),
                      base.c_str(), date.c_str(), b.mode);
    return rc;
}

sts_t image_exit(const stspi_host_context_t *ctx, const char *body, sts_t rc, const char *lsu,
                 const pgn_server_handle_t *sh, const stspi_image_def_t *def) {
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n", body, getStsErrStr(rc),
                  rc, lsu, static_cast<const void *>(sh), pgn_field_text(def->basename).c_str(),
                  pgn_field_text(def->img_date).c_str());
    return rc;
}

// An image's file is "<basename>_<date>.img" on every path: only a date without '_' keeps one
// file per image (basename a_b of date 0 and a of date b_0 would both be a_b_0.img, the second
// writing into the first). False after the ERROR line.
bool date_keeps_names_apart(const pgn_image_begin_t &b) {
    // The basename may hold '_', because the last one in the file name is then still the
    // separator: a_b_0.img can only be basename a_b with date 0.
    const std::string date = pgn_field_text(b.def.img_date);
    if (date.find('_') == std::string::npos)
        return true;
    pgn_log_error(b.ctx,
                  "Invalid image date %s for basename %s: a date may not hold '_', which "
                  "separates it from the basename in the image's file name\n",
                  date.c_str(), pgn_field_text(b.def.basename).c_str());
    return false;
}

// What a create does before its request: on the NAS paths the share's file, made exclusively;
// on appliances below version 4 the check that the image does not exist yet.
sts_t create_prelude(pgn_image_begin_t *b) {
    if (b->io == OST_IOPATH_NAS || b->io == OST_IOPATH_DM_NAS) {
        b->nas_path_ok =
            sys_nas_image_path(b->sh->host_name, b->sh->server_part, b->lsu_name,
                               pgn_field_text(b->def.basename).c_str(),
                               pgn_field_text(b->def.img_date).c_str(), b->nas_path) != nullptr;
        // O_EXCL makes the file's creation the test for an existing image. Two creates of the same
        // name cannot both pass, and the property query further down is not needed on these paths.
        if (b->nas_path_ok)
            b->nas_fd = sys_share_open(b->nas_path, O_CREAT | O_EXCL | O_WRONLY, IMAGE_FILE_MODE);
        if (b->nas_fd < 0) {
            // errno is saved before the log calls, which could change it. A path that could not be
            // built has no errno of its own and counts as EINVAL.
            int err = b->nas_path_ok ? errno : EINVAL;
            char etext[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(b->ctx, "Open of %s failed:%s\n", b->nas_path,
                          sys_share_error_text(err, etext));
            // A long path leaves the host's cut of that line without the reason.
            if (strlen(b->nas_path) + strlen(etext) + 17 > PGN_HOST_TEXT_MAX)
                pgn_log_error(b->ctx, "Open of the image's file failed:%s\n", etext);
            // nas_created is still false here, so undo leaves alone a file that another create
            // made.
            return errnoToStsErr(err);
        }
        // From here on a failure makes undo remove the file again, unless the transport chosen by
        // then is neither NAS nor DM-NAS.
        b->nas_created = true;
        return STS_OK;
    }
    if (b->version >= 4)
        return STS_OK;
    stspi_image_info_t info;
    std::memset(&info, 0, sizeof info);
    sts_t look = pgn_get_image_prop_byname(b->lsu, &b->def, &info);
    // Here success of the query is the failure: the image is already there.
    if (look == STS_OK) {
        pgn_log_error(b->ctx, "pgn_get_image_prop_byname() succeeded, failing create call: %d\n",
                      STS_ERR_EXISTS);
        return STS_ERR_EXISTS;
    }
    // These three answers mean that there is no such image and let the create go on. Any other
    // error leaves the question open, so the create ends with it.
    if (look != STS_ERR_NO_MORE && look != STS_ERR_NOT_FOUND && look != STS_ERR_NO_DEVICE) {
        pgn_log_error(b->ctx, "pgn_get_image_prop_byname() returned unexpected error: %d\n", look);
        return look;
    }
    return STS_OK;
}

// A create from its request on, until the handle is the host's.
sts_t create_image(pgn_image_begin_t *b) {
    pgn_image_handle_t *im = b->image;
    sts_t rc = image_request(b);
    if (rc != STS_OK)
        return rc;
    // Set as soon as the appliance has granted the create, before the transport is connected, so
    // it stays set even if a later step fails and the image is undone. open_transport reads it.
    b->sh->flags |= PGN_SH_IMAGE_CREATED;
    // The row's steps run in this order, and a failed connect keeps open_file from running.
    if ((rc = im->ops->connect(b)) != STS_OK || (rc = im->ops->open_file(b)) != STS_OK)
        return rc;
    if (path_has_backup_exec(b->path)) {
        pgn_log_debug(b->ctx, "Remember BE file %s with rmtfd=%p\n", sys_base_name(b->path),
                      static_cast<void *>(im->dm_file));
        im->copy_flags |= PGN_COPY_BACKUP_EXEC;
    } else {
        im->copy_flags &= ~PGN_COPY_BACKUP_EXEC;
    }
    im->open_flags = PGN_OPEN_CREATED;
    return adopt_image(b);
}

// An open from its request on, until the handle is the host's.
sts_t open_image(pgn_image_begin_t *b) {
    pgn_image_handle_t *im = b->image;
    sts_t rc = image_request(b);
    if (rc != STS_OK || (rc = im->ops->connect(b)) != STS_OK)
        return rc;
    // The mode is checked only after the request and the connection. An unknown one is refused
    // here, and undo then closes the appliance's open of the image.
    if (b->mode == STS_O_READ) {
        pgn_log_debug(b->ctx, "open image:%s in read mode, io_path=%d\n", b->path,
                      int(b->transport));
        im->open_flags = PGN_OPEN_READ;
    } else if (b->mode == STS_O_WRITE) {
        pgn_log_debug(b->ctx, "open image:%s in write mode\n", b->path);
        im->open_flags = PGN_OPEN_WRITE;
    } else {
        pgn_log_error(b->ctx, "open image:%s in undefined mode\n", b->path);
        return STS_ERR_INVALID_ARG;
    }
    if ((rc = im->ops->open_file(b)) != STS_OK)
        return rc;
    // A shortfall is reported but does not fail the open, so the part that is there can still be
    // read: 800 bytes found against 1000 on the appliance gives this line and a usable handle. The
    // size is known only for reads whose property query succeeded, so writes are not compared.
    if (im->appliance_size_known && im->image_size < im->appliance_size)
        pgn_log_error(b->ctx,
                      "The data of image %s holds %llu bytes, the appliance says %llu: reads "
                      "past its end will fail.\n",
                      b->path, static_cast<unsigned long long>(im->image_size),
                      static_cast<unsigned long long>(im->appliance_size));
    if (path_has_backup_exec(b->path))
        im->copy_flags |= PGN_COPY_BACKUP_EXEC;
    return adopt_image(b);
}

} // namespace

// Finds a transport's row by its word, or null for an unlisted one. image_request uses the result
// without a test, so a new word returned by create_transport or open_transport needs its row in
// this list.
const pgn_image_transport_t *pgn_image_transport(uint32_t word) {
    for (const pgn_image_transport_t *row :
         {&pgn_transport_dm, &pgn_transport_nas, &pgn_transport_dm_nas, &pgn_transport_vfst_parvel,
          &pgn_transport_vfst_server}) {
        if (row->word == word)
            return row;
    }
    return nullptr;
}

// Milliseconds to seconds with the fraction kept: 1500 gives 1.5. Create and open take it first
// thing, so an image's open_time includes the time spent on the request.
double pgn_tick_seconds() {
    return static_cast<double>(korvane_clock_ms()) / 1000.0;
}

// The result is a literal, so callers may keep it and must not free it.
const char *pgn_io_path_name(int32_t io_path) {
    switch (io_path) {
    case 1:
        return "DM";
    case 2:
        return "NAS";
    case 3:
        return "DM-NAS";
    case 4:
        return "PARVEL";
    default:
        return "Unknown";
    }
}

// buf must have room for 1024 bytes. Named bits are joined with " | " in the order of the table,
// and buf itself is returned so that the call can stand among the arguments of a log line.
char *pgn_image_flags_text(uint32_t flags, char *buf) {
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {
        {OST_IMG_FLAG_HYBRID, "OST_IMG_FLAG_HYBRID"},
        {OST_IMG_FLAG_ENCRYPTION, "OST_IMG_FLAG_ENCRYPTION"},
        {OST_IMG_FLAG_ENCRYPTION_AES_128_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_128_BIT"},
        {OST_IMG_FLAG_ENCRYPTION_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_256_BIT"},
        {OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT"},
        {OST_IMG_FLAG_CHARGEBACK, "OST_IMG_FLAG_CHARGEBACK"},
        {OST_IMG_FLAG_DM_ENCRYPTION, "OST_IMG_FLAG_DM_ENCRYPTION"},
        {OST_IMG_FLAG_DM_FALLBACK, "OST_IMG_FLAG_DM_FALLBACK"},
    };
    std::string text;
    for (const auto &n : names) {
        if (flags & n.bit) {
            text += (text.empty() ? "" : " | ");
            text += n.name;
            // Cleared once named, so that what remains after the loop is just the bits the table
            // does not know.
            flags &= ~n.bit;
        }
    }
    // Unknown bits are printed together as one hex number: HYBRID plus an unlisted bit gives
    // "OST_IMG_FLAG_HYBRID | UNKNOWN (0x...)". A word of 0 skips this and becomes "NONE".
    if (flags != 0) {
        char rest[64];
        snprintf(rest, sizeof rest, "%sUNKNOWN (0x%x)", text.empty() ? "" : " | ", flags);
        text += rest;
    }
    if (text.empty())
        text = "NONE";
    snprintf(buf, 1024, "%s", text.c_str());
    return buf;
}

// Create, open and delete all run this on their copy of the definition, so that an image created
// without a date is found again without one. Basename BEOST_x with an empty date gets ten zeros
// and the file name BEOST_x_0000000000.img. The filler holds no '_', so date_keeps_names_apart
// accepts it.
void BackupExecImageDateFixup(stspi_image_def_t *def, const stspi_host_context_t *ctx) {
    if (std::strncmp(def->basename, "BEOST", 5) == 0 && def->img_date[0] == '\0') {
        snprintf(def->img_date, sizeof def->img_date, "%s", "0000000000");
        pgn_log_warn(ctx, "%s: BackupExec: img_date field is empty\n", "BackupExecImageDateFixup");
    }
}

bool pgn_image_names_safe(const pgn_server_handle_t *sh, const char *lsu_name,
                          const stspi_image_def_t *def, const stspi_host_context_t *ctx) {
    const std::string host = sh->host_name, server = sh->server_part, lsu = lsu_name;
    const std::string base = pgn_field_text(def->basename), date = pgn_field_text(def->img_date);
    const char *what = nullptr;
    // Host, server and LSU name must each be a plain, non-empty name: "", "." and ".." are
    // refused, as is any separator. The first part that fails is the one named in the ERROR line.
    if (has_separator(host) || is_dot_name(host) || host.empty())
        what = "host name";
    else if (has_separator(server) || is_dot_name(server) || server.empty())
        what = "server name";
    else if (has_separator(lsu) || is_dot_name(lsu) || lsu.empty())
        what = "LSU name";
    else if (has_separator(base))
        what = "image basename";
    else if (has_separator(date))
        what = "image date";
    // Basename and date are checked for separators only. They are joined into one file name, so a
    // basename of ".." with date 0 gives ".._0.img", which is an ordinary name.
    if (!what)
        return true;
    pgn_log_error(ctx,
                  "Invalid %s for an image path: host=%s, server=%s, lsu=%s, basename=%s, "
                  "date=%s\n",
                  what, host.c_str(), server.c_str(), lsu.c_str(), base.c_str(), date.c_str());
    return false;
}

// The delete request alone, without the date fix-up or the look-up of older servers.
// pgn_delete_image calls it after those steps, and undo calls it to take back a created image.
sts_t pgn_delete_image_mi(pgn_server_handle_t *sh, const stspi_lsu_t *lsu,
                          const stspi_image_def_t *def) {
    const stspi_host_context_t *ctx = sh->host_context;
    char lsu_name[1024];
    pgn_copy_field(lsu_name, lsu->lsu_name);
    // make_msg_def takes a definition it may write to, so the caller's const one is copied.
    stspi_image_def_t copy = *def;
    ost_image_def_t msg;
    if (!make_msg_def(ctx, &copy, &msg))
        return STS_ERR_NOMEM;
    ost_image_request_t req{lsu_name, msg, 0};
    void *body = nullptr;
    sts_t sts = pgn_request(sh->ssh_connection, ctx, OST_DELETE_IMAGE, &req, &body,
                            "Message(OST_DELETE_IMAGE) Send Failed:%s\n",
                            "Reply for OST_DELETE_IMAGE is NULL\n");
    ost_image_def_free(&msg);
    // Without a body there is no answer from the appliance to report, only the code to pass on.
    if (sts == STS_OK || !body)
        return sts;
    // An image that is not there is logged as a warning only, but the caller still gets the code.
    if (sts == STS_ERR_NO_MORE || sts == STS_ERR_NOT_FOUND)
        pgn_log_warn(ctx, "stspi_delete_image on a non-existent image\n");
    else
        pgn_log_error(ctx, PGN_RECEIVED_ERROR, sts);
    return sts;
}

sts_t pgn_delete_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def) {
    pgn_server_handle_t *sh = lsu->sh;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_delete_image", ctx);
    char lsu_name[1024];
    pgn_copy_field(lsu_name, lsu->lsu_name);
    // The fix-up needs a definition it can write to. The look-up, the request and the EXIT line
    // then all use the same, possibly filled-in, date.
    stspi_image_def_t copy = *def;
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", "pgn_delete_image",
                  lsu_name, static_cast<void *>(sh), pgn_field_text(copy.basename).c_str(),
                  pgn_field_text(copy.img_date).c_str());
    BackupExecImageDateFixup(&copy, ctx);
    sts_t rc = STS_OK;
    // Servers below version 4 are asked first whether the image exists. Only the two not-found
    // answers stop the delete; after any other failure of the query the delete request is still
    // sent and its answer counts.
    if (pgn_server_version(sh) < 4) {
        stspi_image_info_t info;
        std::memset(&info, 0, sizeof info);
        sts_t look = pgn_get_image_prop_byname(lsu, &copy, &info);
        if (look == STS_ERR_NO_MORE || look == STS_ERR_NOT_FOUND) {
            pgn_log_warn(ctx,
                         "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with "
                         "STS_ENOENT\n",
                         look);
            // Both not-found codes are answered as this one.
            rc = STS_ERR_NO_MORE;
        }
    }
    if (rc == STS_OK)
        rc = pgn_delete_image_mi(sh, lsu, &copy);
    return image_exit(ctx, "pgn_delete_image", rc, lsu_name, sh, &copy);
}

sts_t pgn_create_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, uint32_t flags,
                       pgn_image_handle_t **out) {
    pgn_image_begin_t b;
    b.open_time = pgn_tick_seconds();
    b.create = true;
    b.create_flags = flags;
    // Checked before *out is written, so an uninitialised plugin leaves the host's pointer as it
    // was. Every later failure leaves it null.
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_create_image", pgn_server_host_context(lsu->sh));
    *out = nullptr;
    // No handle exists at this point and nothing else was opened, so undo is not called; it would
    // dereference the null image.
    if (!begin_image(&b, lsu, def))
        return failed_exit(b, STS_ERR_NOMEM);
    // The checks run in order and the prelude comes last, so no file is made on the share for a
    // name that is refused.
    sts_t rc = !pgn_image_names_safe(b.sh, b.lsu_name, &b.def, b.ctx) ? STS_ERR_INVALID_ARG
               : !date_keeps_names_apart(b)                           ? STS_ERR_INVALID_ARG
                                                                      : create_prelude(&b);
    if (rc == STS_OK)
        rc = create_image(&b);
    if (rc != STS_OK) {
        undo(&b, rc);
        return failed_exit(b, rc);
    }
    pgn_image_handle_t *im = b.image;
    pgn_log_debug(b.ctx, "stspi_create_image(%s) with rmtfd=%p\n", im->image_name,
                  static_cast<void *>(im->dm_file));
    // Counted only when the handle goes to the host, so failed calls need no matching decrement.
    pgn_open_handle_count++;
    *out = im;
    pgn_log_debug(b.ctx, "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, imageHandle=%p\n",
                  "pgn_create_image", getStsErrStr(STS_OK), STS_OK, b.lsu_name,
                  static_cast<void *>(b.sh), pgn_field_text(b.def.basename).c_str(),
                  pgn_field_text(b.def.img_date).c_str(), static_cast<void *>(im));
    return STS_OK;
}

sts_t pgn_open_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, int32_t mode,
                     pgn_image_handle_t **out) {
    pgn_image_begin_t b;
    b.open_time = pgn_tick_seconds();
    b.mode = mode;
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_open_image", pgn_server_host_context(lsu->sh));
    *out = nullptr;
    if (!begin_image(&b, lsu, def))
        return failed_exit(b, STS_ERR_NOMEM);
    sts_t rc = STS_OK;
    if (!pgn_image_names_safe(b.sh, b.lsu_name, &b.def, b.ctx)) {
        rc = STS_ERR_INVALID_ARG;
    } else {
        // Built on every path, not only the NAS ones. A path that cannot be built does not end the
        // open here; nas_path_ok records it for the steps that follow.
        b.nas_path_ok =
            sys_nas_image_path(b.sh->host_name, b.sh->server_part, b.lsu_name,
                               pgn_field_text(b.def.basename).c_str(),
                               pgn_field_text(b.def.img_date).c_str(), b.nas_path) != nullptr;
        if (b.io == OST_IOPATH_NAS || b.io == OST_IOPATH_DM_NAS) {
            struct stat st;
            // Only for the DEBUG line: a missing file does not end the open at this point.
            int r = b.nas_path_ok ? ::stat(b.nas_path, &st) : -1;
            pgn_log_debug(b.ctx, "%s:%d stat on '%s' returned %d\n", "pgn_open_image", __LINE__,
                          b.nas_path, r);
        }
        rc = open_image(&b);
    }
    // By now begin_image has made the handle, so undo can run for a refused name as well; with
    // nothing opened yet it just frees the handle.
    if (rc != STS_OK) {
        undo(&b, rc);
        return failed_exit(b, rc);
    }
    pgn_image_handle_t *im = b.image;
    pgn_open_handle_count++;
    *out = im;
    pgn_log_debug(b.ctx,
                  "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d, "
                  "imageHandle=%p\n",
                  "pgn_open_image", getStsErrStr(STS_OK), STS_OK, b.lsu_name,
                  static_cast<void *>(b.sh), pgn_field_text(b.def.basename).c_str(),
                  pgn_field_text(b.def.img_date).c_str(), mode, static_cast<void *>(im));
    return STS_OK;
}
