// Image handles: create, open and delete, the transport each image takes, the names of its
// files, and the data-mover session that a storage-server handle opens for its images.
#include "lib/stspiKorvane/pgnimage.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstatus.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"
#include "transport/dm.h"
#include "transport/transport_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int32_t OST_STATUS_NO_MORE = static_cast<int32_t>(OST_STATUS_BASE + 13);
constexpr int32_t OST_STATUS_NOT_FOUND = static_cast<int32_t>(OST_STATUS_BASE + 18);
constexpr uint32_t INFO_COMPLETE = 0x4; // flag word bit of the image information
constexpr int32_t DM_OPEN_CREATE_FLAGS = 0x8502;
constexpr int32_t DM_OPEN_EXISTING_FLAGS = 0x8002;
constexpr int32_t DM_REOPEN_FLAGS = 0x9002;
constexpr mode_t IMAGE_FILE_MODE = 0600; // read-write for the owner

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

bool has_separator(const std::string &s) {
    return s.find('/') != std::string::npos || s.find('\\') != std::string::npos;
}

bool is_dot_name(const std::string &s) {
    return s == "." || s == "..";
}

// The DM path of a new image: "%s_%s/%s/%s_%s.img". False when it does not fit 2047 characters:
// a cut name would be another image's.
bool dm_image_path(const pgn_server_handle_t *sh, const char *lsu, const stspi_image_def_t *def,
                   char *out /* char[2048] */) {
    int n = snprintf(out, 2048, "%s_%s/%s/%s_%s.img", sh->server_part, sh->host_name, lsu,
                     pgn_field_text(def->basename).c_str(), pgn_field_text(def->img_date).c_str());
    return n > 0 && n < 2048;
}

bool path_has_backup_exec(const char *path) {
    return std::strstr(path, "/BEOST_") != nullptr;
}

// The request flags and the message of a create (by the table of server versions and paths).
struct image_message {
    uint32_t id;
    uint32_t request_flags;
    const char *name;
};

image_message create_message(int version, int32_t io) {
    if (version >= 3 && io == OST_IOPATH_PARVEL) {
        uint32_t f = OST_IMG_FLAG_HYBRID;
        if (ost_settings.parvel_encryption.load() != 0)
            f |= OST_IMG_FLAG_ENCRYPTION;
        if (version >= 6)
            f |= OST_IMG_FLAG_DM_FALLBACK;
        return {OST_CREATE_IMAGE_V3, f, "OST_CREATE_IMAGE_V3"};
    }
    if (version >= 3 && io == OST_IOPATH_DM) {
        uint32_t f = version >= 6 ? OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION |
                                        OST_IMG_FLAG_DM_FALLBACK
                                  : 0;
        return {OST_CREATE_IMAGE_V3, f, "OST_CREATE_IMAGE_V3"};
    }
    if (version == 2 && io == OST_IOPATH_DM)
        return {OST_CREATE_IMAGE_V2, 0, "OST_CREATE_IMAGE_V2"};
    return {OST_CREATE_IMAGE, 0, "OST_CREATE_IMAGE"};
}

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
        return {OST_OPEN_IMAGE_V3, f, "OST_OPEN_IMAGE_V3"};
    }
    if (version == 2 && io == OST_IOPATH_DM)
        return {OST_OPEN_IMAGE_V2, 0, "OST_OPEN_IMAGE_V2"};
    return {OST_OPEN_IMAGE, 0, "OST_OPEN_IMAGE"};
}

// What a create or open reply carries, whichever of the three forms it came in.
struct image_reply {
    int32_t status = 0;
    uint64_t handle = 0;
    int32_t dm_port = 0;
    uint32_t reply_flags = 0;
};

image_reply read_reply(uint32_t id, const void *body) {
    switch (id) {
    case OST_CREATE_IMAGE_V3:
    case OST_OPEN_IMAGE_V3: {
        auto *r = static_cast<const ost_image_v3_reply_t *>(body);
        return {r->status, r->handle, r->dm_port, r->reply_flags};
    }
    case OST_CREATE_IMAGE_V2:
    case OST_OPEN_IMAGE_V2: {
        auto *r = static_cast<const ost_image_v2_reply_t *>(body);
        return {r->status, r->handle, r->dm_port, 0};
    }
    default: {
        auto *r = static_cast<const ost_handle_reply_t *>(body);
        return {r->status, r->handle, 0, 0};
    }
    }
}

// Sends a create or open request of the chosen form; its reply, whichever form it came in.
sts_t send_image_request(pgn_server_handle_t *sh, const image_message &m, char *lsu_name,
                         const ost_image_def_t &def, int32_t mode, const char *send_failed,
                         const char *no_reply, image_reply *reply) {
    void *body = nullptr;
    sts_t sts;
    if (m.id == OST_CREATE_IMAGE_V3 || m.id == OST_OPEN_IMAGE_V3) {
        ost_image_v3_request_t req{lsu_name, def, mode, m.request_flags};
        sts = pgn_send_request(sh->ssh_connection, sh->host_context, m.id, &req, &body, send_failed,
                               no_reply);
    } else {
        ost_image_request_t req{lsu_name, def, mode};
        sts = pgn_send_request(sh->ssh_connection, sh->host_context, m.id, &req, &body, send_failed,
                               no_reply);
    }
    if (sts == STS_OK)
        *reply = read_reply(m.id, body);
    return sts;
}

// The message record of a definition, in buffers of its own; false after the ERROR line.
bool make_msg_def(const stspi_host_context_t *ctx, stspi_image_def_t *def, ost_image_def_t *msg) {
    *msg = ost_image_def_t{};
    if (ost_image_def_alloc(msg) != 0 || pgn_convert_image_def(PGN_TO_MSG, def, msg) != 0) {
        ost_image_def_free(msg);
        pgn_log_error(ctx, "Memory allocation failure\n");
        return false;
    }
    return true;
}

void image_exit(const stspi_host_context_t *ctx, const char *body, sts_t rc, const char *lsu,
                const pgn_server_handle_t *sh, const stspi_image_def_t *def) {
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s\n", body, getStsErrStr(rc),
                  rc, lsu, static_cast<const void *>(sh), pgn_field_text(def->basename).c_str(),
                  pgn_field_text(def->img_date).c_str());
}

std::once_flag cert_dir_once;
char cert_dir_text[260];

const char *dm_cert_dir() {
    std::call_once(cert_dir_once,
                   [] { snprintf(cert_dir_text, sizeof cert_dir_text, "%s", sys_cert_dir()); });
    return cert_dir_text;
}

} // namespace

double pgn_tick_seconds() {
    return static_cast<double>(korvane_clock_ms()) / 1000.0;
}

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
            flags &= ~n.bit;
        }
    }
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
    if (!what)
        return true;
    pgn_log_error(ctx,
                  "Invalid %s for an image path: host=%s, server=%s, lsu=%s, basename=%s, "
                  "date=%s\n",
                  what, host.c_str(), server.c_str(), lsu.c_str(), base.c_str(), date.c_str());
    return false;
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
    int n = snprintf(path, 2048, "%s_%s/%s/%s", sh->server_part, sh->host_name, image->lsu_name,
                     image->image_name);
    if (n < 0 || n >= 2048) {
        pgn_log_error(ctx, "Image path of %s is longer than 2047 characters\n", image->image_name);
        delete[] path;
        return STS_ERR_INVALID_ARG;
    }
    int32_t code = 0;
    image->dm_file =
        dm_open(static_cast<dm_client *>(sh->dm_session), path, DM_REOPEN_FLAGS, &code);
    sts_t rc = STS_OK;
    if (!image->dm_file) {
        pgn_log_error(ctx, "Failed to open DM file (%s) [%d]\n", path, code);
        rc = transportErrtoStsErr(code);
        pgn_log_error(ctx, "EXIT %s: (%s:%d) \n", "ost_dm_reopen", getStsErrStr(rc), rc);
    }
    delete[] path;
    return rc;
}

sts_t ost_init_vfst_iopath(pgn_image_handle_t *image) {
    sts_t rc = pgn_vfst_init_once();
    if (rc != STS_OK)
        return rc;
    pgn_log_error(image->host_context, "VFST transport is not available for image %s\n",
                  image->image_name);
    return STS_ERR_NOT_SUPPORTED;
}

sts_t pgn_delete_image_mi(pgn_server_handle_t *sh, const stspi_lsu_t *lsu,
                          const stspi_image_def_t *def) {
    const stspi_host_context_t *ctx = sh->host_context;
    char lsu_name[1024];
    pgn_copy_field(lsu_name, lsu->lsu_name);
    stspi_image_def_t copy = *def;
    ost_image_def_t msg;
    if (!make_msg_def(ctx, &copy, &msg))
        return STS_ERR_NOMEM;
    ost_image_request_t req{lsu_name, msg, 0};
    void *body = nullptr;
    sts_t sent = pgn_send_request(sh->ssh_connection, ctx, OST_DELETE_IMAGE, &req, &body,
                                  "Message(OST_DELETE_IMAGE) Send Failed:%s\n",
                                  "Reply for OST_DELETE_IMAGE is NULL\n");
    ost_image_def_free(&msg);
    if (sent != STS_OK)
        return sent;
    int32_t status = static_cast<ost_status_t *>(body)->status;
    if (status == 0)
        return STS_OK;
    sts_t sts = ostServerErrortoStsErr(status);
    if (status == OST_STATUS_NO_MORE || status == OST_STATUS_NOT_FOUND)
        pgn_log_warn(ctx, "stspi_delete_image on a non-existent image\n");
    else
        pgn_log_error(ctx, "Received error(%d) from server\n", sts);
    return sts;
}

sts_t pgn_delete_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def) {
    pgn_server_handle_t *sh = lsu->sh;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_delete_image", ctx);
    char lsu_name[1024];
    pgn_copy_field(lsu_name, lsu->lsu_name);
    stspi_image_def_t copy = *def;
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", "pgn_delete_image",
                  lsu_name, static_cast<void *>(sh), pgn_field_text(copy.basename).c_str(),
                  pgn_field_text(copy.img_date).c_str());
    BackupExecImageDateFixup(&copy, ctx);
    sts_t rc = STS_OK;
    if (pgn_server_version(sh) < 4) {
        stspi_image_info_t info;
        std::memset(&info, 0, sizeof info);
        sts_t look = pgn_get_image_prop_byname(lsu, &copy, &info);
        if (look == STS_ERR_NO_MORE || look == STS_ERR_NOT_FOUND) {
            pgn_log_warn(ctx,
                         "pgn_get_image_prop_byname() failed %d, failing pgn_delete_image() with "
                         "STS_ENOENT\n",
                         look);
            rc = STS_ERR_NO_MORE;
        }
    }
    if (rc == STS_OK)
        rc = pgn_delete_image_mi(sh, lsu, &copy);
    image_exit(ctx, "pgn_delete_image", rc, lsu_name, sh, &copy);
    return rc;
}

namespace {

// What create and open have made so far, for the clean-up of a failure.
struct image_progress {
    pgn_image_handle_t *image = nullptr;
    char nas_path[SYS_NAS_PATH_SIZE] = {};
    bool nas_path_ok = false;
    int nas_fd = -1;
    bool nas_created = false;
    bool appliance_holds = false; // the appliance created or opened the image
    uint64_t server_handle = 0;
};

void close_nas(image_progress *p) {
    if (p->nas_fd >= 0) {
        ::close(p->nas_fd);
        p->nas_fd = -1;
    }
}

// The files a failed create or open had opened, closed again.
void close_files(image_progress *p) {
    close_nas(p);
    if (p->image->dm_file) {
        dm_close(p->image->dm_file);
        p->image->dm_file = nullptr;
    }
}

// The appliance's open of the image that a failed create or open made, closed again.
void close_on_appliance(const stspi_host_context_t *ctx, pgn_server_handle_t *sh,
                        const image_progress &p) {
    sts_t r = pgn_close_image_mi(sh, p.server_handle, 0);
    if (r != STS_OK)
        pgn_log_warn(ctx, "pgn_close_image_mi() returned error: %d\n", r);
}

// A good create or open reply: the appliance holds the image from now on. The reply flags of a
// version-3 reply (message) are logged; older replies carry none.
void accept_reply(const stspi_host_context_t *ctx, const char *message, int version, int32_t io,
                  image_reply *reply, image_progress *p) {
    p->appliance_holds = true;
    p->server_handle = reply->handle;
    if (version >= 3) {
        char text[1024];
        pgn_log_debug(ctx, "%s reply flags = %s\n", message,
                      pgn_image_flags_text(reply->reply_flags, text));
        if (io == OST_IOPATH_PARVEL && !(reply->reply_flags & OST_IMG_FLAG_HYBRID))
            pgn_log_debug(ctx, "Dropping back to non Parvel mode\n");
    } else {
        reply->reply_flags = 0;
    }
}

// The handle takes what the create or open found at path, and a reference on its server
// handle; then it owns the NAS file.
sts_t adopt_image(image_progress *p, const stspi_host_context_t *ctx, pgn_server_handle_t *sh,
                  const image_reply &reply, uint32_t transport, double open_time,
                  const char *lsu_name, const char *path) {
    pgn_image_handle_t *im = p->image;
    im->server_image_handle = reply.handle;
    im->host_context = ctx;
    im->server = sh;
    im->nas_fd = transport == PGN_TRANSPORT_NAS ? p->nas_fd : -1;
    im->open_time = open_time;
    im->reply_flags = reply.reply_flags;
    snprintf(im->lsu_name, sizeof im->lsu_name, "%s", lsu_name);
    snprintf(im->image_name, sizeof im->image_name, "%s", sys_base_name(path));
    if (!pgn_server_hold(sh)) {
        pgn_log_error(ctx, "storage server handle (%p) is being closed\n", static_cast<void *>(sh));
        return STS_ERR_BUSY;
    }
    p->nas_fd = -1;
    return STS_OK;
}

// The transport of a new image and its INFO line.
uint32_t create_transport(const stspi_host_context_t *ctx, int32_t io, int version,
                          uint32_t reply_flags) {
    if (io == OST_IOPATH_PARVEL && (reply_flags & OST_IMG_FLAG_HYBRID)) {
        pgn_log_info(ctx, "Ingest using VFST Parvel transport.\n");
        return PGN_TRANSPORT_VFST_PARVEL;
    }
    if (io == OST_IOPATH_PARVEL || io == OST_IOPATH_DM) {
        if (version >= 6 && !(reply_flags & OST_IMG_FLAG_DM_FALLBACK)) {
            pgn_log_info(ctx, "Ingest using VFST server transport.\n");
            return PGN_TRANSPORT_VFST_SERVER;
        }
        pgn_log_info(ctx, "Ingest using DM transport.\n");
        return PGN_TRANSPORT_DM;
    }
    if (io == OST_IOPATH_DM_NAS) {
        pgn_log_info(ctx, "Ingest using DM-NAS transport. \n");
        return PGN_TRANSPORT_DM_NAS;
    }
    pgn_log_info(ctx, "Ingest using NAS transport. \n");
    return PGN_TRANSPORT_NAS;
}

uint32_t open_transport(const stspi_host_context_t *ctx, int32_t io, int version,
                        uint32_t reply_flags, int32_t mode, uint32_t server_flags) {
    const bool dm_or_parvel = io == OST_IOPATH_DM || io == OST_IOPATH_PARVEL;
    if (dm_or_parvel && mode == STS_O_READ && !(server_flags & PGN_SH_IMAGE_CREATED) &&
        version >= 6) {
        pgn_log_info(ctx, "Reads using DM transport.\n");
        return PGN_TRANSPORT_DM;
    }
    if (io == OST_IOPATH_PARVEL && (reply_flags & OST_IMG_FLAG_HYBRID)) {
        pgn_log_info(ctx, "Image opened using VFST Parvel transport.\n");
        return PGN_TRANSPORT_VFST_PARVEL;
    }
    if (dm_or_parvel) {
        if (version >= 6 && !(reply_flags & OST_IMG_FLAG_DM_FALLBACK)) {
            pgn_log_info(ctx, "Image opened using VFST server transport.\n");
            return PGN_TRANSPORT_VFST_SERVER;
        }
        pgn_log_info(ctx, "Image opened using DM transport.\n");
        return PGN_TRANSPORT_DM;
    }
    if (io == OST_IOPATH_DM_NAS) {
        pgn_log_info(ctx, "Image opened using DM-NAS transport.\n");
        return PGN_TRANSPORT_DM_NAS;
    }
    pgn_log_info(ctx, "Image opened using NAS transport.\n");
    return PGN_TRANSPORT_NAS;
}

int32_t encryption_required_for(uint32_t transport, int version, uint32_t reply_flags) {
    int32_t required = ost_settings.encryption_required.load();
    if (transport == PGN_TRANSPORT_DM && required == 0 && version >= 6)
        required = (reply_flags & OST_IMG_FLAG_ENCRYPTION) ? 1 : 0;
    return required;
}

// The data-mover port to ask for: the reply's where the version and transport carry one.
int32_t dm_port_for(uint32_t transport, int version, int32_t io, int32_t reply_port, bool open) {
    const bool dm_or_vfst = transport == PGN_TRANSPORT_DM || (transport & PGN_TRANSPORT_VFST);
    if (version >= 3 && dm_or_vfst)
        return reply_port;
    if (version == 2 && (open ? io == OST_IOPATH_DM : transport == PGN_TRANSPORT_DM))
        return reply_port;
    return 0;
}

// The VFST transports wait for the VFST interface: an image that would take one is refused.
sts_t refuse_vfst(const stspi_host_context_t *ctx, uint32_t transport) {
    pgn_log_error(ctx, "%s transport is not available\n",
                  transport == PGN_TRANSPORT_VFST_PARVEL ? "VFST Parvel" : "VFST server");
    return STS_ERR_NOT_SUPPORTED;
}

} // namespace

sts_t pgn_create_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, uint32_t flags,
                       pgn_image_handle_t **out) {
    const double open_time = pgn_tick_seconds();
    pgn_server_handle_t *sh = lsu->sh;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_create_image", ctx);
    char lsu_name[1024];
    pgn_copy_field(lsu_name, lsu->lsu_name);
    stspi_image_def_t copy = *def;
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s\n", "pgn_create_image",
                  lsu_name, static_cast<void *>(sh), pgn_field_text(copy.basename).c_str(),
                  pgn_field_text(copy.img_date).c_str());
    BackupExecImageDateFixup(&copy, ctx);
    *out = nullptr;

    image_progress p;
    p.image = new (std::nothrow) pgn_image_handle_t{};
    if (!p.image) {
        pgn_log_error(ctx, "Failed to allocate memory for image handle\n");
        image_exit(ctx, "pgn_create_image", STS_ERR_NOMEM, lsu_name, sh, &copy);
        return STS_ERR_NOMEM;
    }
    pgn_image_handle_t *im = p.image;
    const int version = pgn_server_version(sh);
    const int32_t io = pgn_server_io_path(sh);
    uint32_t transport = 0;
    image_reply reply;
    char dm_path[2048] = {};
    sts_t rc = STS_OK;
    ost_image_def_t msg{};
    image_message m{};
    char text[1024];

    if (!pgn_image_names_safe(sh, lsu_name, &copy, ctx)) {
        rc = STS_ERR_INVALID_ARG;
        goto fail;
    }

    if (io == OST_IOPATH_NAS || io == OST_IOPATH_DM_NAS) {
        p.nas_path_ok =
            sys_nas_image_path(sh->host_name, sh->server_part, lsu_name,
                               pgn_field_text(copy.basename).c_str(),
                               pgn_field_text(copy.img_date).c_str(), p.nas_path) != nullptr;
        if (p.nas_path_ok)
            p.nas_fd = ::open(p.nas_path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, IMAGE_FILE_MODE);
        if (p.nas_fd < 0) {
            int err = p.nas_path_ok ? errno : EINVAL;
            char etext[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "Open of %s failed:%s\n", p.nas_path,
                          sys_error_text_plain(err, etext));
            rc = errnoToStsErr(err);
            goto fail;
        }
        p.nas_created = true;
    } else if (version < 4) {
        stspi_image_info_t info;
        std::memset(&info, 0, sizeof info);
        sts_t look = pgn_get_image_prop_byname(lsu, &copy, &info);
        if (look == STS_OK) {
            pgn_log_error(ctx, "pgn_get_image_prop_byname() succeeded, failing create call: %d\n",
                          STS_ERR_EXISTS);
            rc = STS_ERR_EXISTS;
            goto fail;
        }
        if (look != STS_ERR_NO_MORE && look != STS_ERR_NOT_FOUND && look != STS_ERR_NO_DEVICE) {
            pgn_log_error(ctx, "pgn_get_image_prop_byname() returned unexpected error: %d\n", look);
            rc = look;
            goto fail;
        }
    }

    if (!make_msg_def(ctx, &copy, &msg)) {
        rc = STS_ERR_NOMEM;
        goto fail;
    }
    pgn_log_debug(ctx, "sh->ssh_connection->server_version = %d, ostIOPath = %s\n", version,
                  pgn_io_path_name(io));
    m = create_message(version, io);
    if (m.id == OST_CREATE_IMAGE_V3)
        pgn_log_debug(ctx,
                      "Requesting OST_CREATE_IMAGE_V3 with %s transport and request_flags = %s\n",
                      pgn_io_path_name(io), pgn_image_flags_text(m.request_flags, text));
    else if (m.id == OST_CREATE_IMAGE_V2)
        pgn_log_debug(ctx, "Requesting OST_CREATE_IMAGE_V2 with %s transport.\n",
                      pgn_io_path_name(io));
    else
        pgn_log_debug(ctx, "Requesting OST_CREATE_IMAGE with %s transport.\n",
                      pgn_io_path_name(io));
    rc = send_image_request(sh, m, lsu_name, msg, static_cast<int32_t>(flags),
                            "Message(OST_CREATE_IMAGE) Send Failed: %s\n",
                            "Reply for OST_CREATE_IMAGE is NULL\n", &reply);
    ost_image_def_free(&msg);
    if (rc != STS_OK)
        goto fail;
    if (reply.status != 0) {
        rc = ostServerErrortoStsErr(reply.status);
        pgn_log_error(ctx, "Received error(%d) from server\n", rc);
        pgn_log_server_status(OST_CREATE_IMAGE, sh, PGN_STATUS_ERROR);
        goto fail;
    }
    accept_reply(ctx, "OST_CREATE_IMAGE_V3", version, io, &reply, &p);
    transport = create_transport(ctx, io, version, reply.reply_flags);
    im->transport = transport;
    if (transport & PGN_TRANSPORT_VFST) {
        rc = refuse_vfst(ctx, transport);
        goto fail;
    }
    sh->flags |= PGN_SH_IMAGE_CREATED;

    if (transport & PGN_TRANSPORT_HAS_DM_FILE) {
        close_nas(&p);
        if (!dm_image_path(sh, lsu_name, &copy, dm_path)) {
            pgn_log_error(ctx, "Image path of %s is longer than 2047 characters\n", lsu_name);
            rc = STS_ERR_INVALID_ARG;
            goto fail;
        }
        const int32_t required = encryption_required_for(transport, version, reply.reply_flags);
        pgn_log_debug(ctx, "call ostDmSession() for %s, encryption_required=%d\n", dm_path,
                      required);
        rc = ostDmSession(transport, sh, dm_port_for(transport, version, io, reply.dm_port, false),
                          required);
        if (rc != STS_OK) {
            pgn_log_error(ctx, "Failed to open DM session for %s, rc=%d\n", dm_path, rc);
            goto fail;
        }
        pgn_log_debug(ctx, "call dm_open(%s)\n", dm_path);
        int32_t code = 0;
        im->dm_file = dm_open(static_cast<dm_client *>(sh->dm_session), dm_path,
                              transport == PGN_TRANSPORT_DM_NAS ? DM_OPEN_EXISTING_FLAGS
                                                                : DM_OPEN_CREATE_FLAGS,
                              &code);
        if (!im->dm_file) {
            pgn_log_write(
                std::strstr(dm_path, "/BEOST_S") ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR,
                __FILE__, __LINE__, ctx, "Failed to create DM file (%s) [%d]\n", dm_path, code);
            rc = transportErrtoStsErr(code);
            goto fail;
        }
        im->state_flags |= PGN_IMG_DM_CREATED;
        if (std::strcmp(lsu_name, "_PhysicalLSU") != 0 && std::strcmp(lsu_name, "phys_lsu") != 0)
            im->state_flags |= PGN_IMG_NOT_PHYSICAL_LSU;
        pgn_log_debug(ctx, "Successfully created image file (%s), flags=0x%x\n", dm_path,
                      im->state_flags);
    }
    {
        const char *path = (transport & PGN_TRANSPORT_HAS_DM_FILE) ? dm_path : p.nas_path;
        if (path_has_backup_exec(path)) {
            pgn_log_debug(ctx, "Remember BE file %s with rmtfd=%p\n", sys_base_name(path),
                          static_cast<void *>(im->dm_file));
            im->copy_flags |= PGN_COPY_BACKUP_EXEC;
        } else {
            im->copy_flags &= ~PGN_COPY_BACKUP_EXEC;
        }
        im->open_flags = PGN_OPEN_CREATED;
        rc = adopt_image(&p, ctx, sh, reply, transport, open_time, lsu_name, path);
        if (rc != STS_OK)
            goto fail;
    }
    pgn_log_debug(ctx, "stspi_create_image(%s) with rmtfd=%p\n", im->image_name,
                  static_cast<void *>(im->dm_file));
    pgn_open_handle_count++;
    *out = im;
    pgn_log_debug(ctx, "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, imageHandle=%p\n",
                  "pgn_create_image", getStsErrStr(STS_OK), STS_OK, lsu_name,
                  static_cast<void *>(sh), pgn_field_text(copy.basename).c_str(),
                  pgn_field_text(copy.img_date).c_str(), static_cast<void *>(im));
    return STS_OK;

fail:
    close_files(&p);
    if (p.nas_created &&
        (transport == PGN_TRANSPORT_NAS || transport == PGN_TRANSPORT_DM_NAS || transport == 0)) {
        // A file this call made and nobody else knows of: removed, so that the name can be
        // created again.
        pgn_log_error(ctx, "Removing %s. rc=%x\n", p.nas_path, unsigned(rc));
        ::unlink(p.nas_path);
    }
    if (p.appliance_holds) {
        close_on_appliance(ctx, sh, p);
        sts_t r = pgn_delete_image_mi(sh, lsu, &copy);
        if (r != STS_OK)
            pgn_log_warn(ctx, "pgn_delete_image_mi() returned error: %d\n", r);
    }
    delete im;
    image_exit(ctx, "pgn_create_image", rc, lsu_name, sh, &copy);
    return rc;
}

sts_t pgn_open_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, int32_t mode,
                     pgn_image_handle_t **out) {
    const double open_time = pgn_tick_seconds();
    pgn_server_handle_t *sh = lsu->sh;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_open_image", ctx);
    char lsu_name[1024];
    pgn_copy_field(lsu_name, lsu->lsu_name);
    stspi_image_def_t copy = *def;
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n", "pgn_open_image",
                  lsu_name, static_cast<void *>(sh), pgn_field_text(copy.basename).c_str(),
                  pgn_field_text(copy.img_date).c_str(), mode);
    BackupExecImageDateFixup(&copy, ctx);
    *out = nullptr;
    auto open_exit = [&](sts_t rc) {
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d\n",
                      "pgn_open_image", getStsErrStr(rc), rc, lsu_name, static_cast<void *>(sh),
                      pgn_field_text(copy.basename).c_str(), pgn_field_text(copy.img_date).c_str(),
                      mode);
        return rc;
    };

    image_progress p;
    p.image = new (std::nothrow) pgn_image_handle_t{};
    if (!p.image) {
        pgn_log_error(ctx, "Failed to allocate memory for image handle\n");
        return open_exit(STS_ERR_NOMEM);
    }
    pgn_image_handle_t *im = p.image;
    const int version = pgn_server_version(sh);
    const int32_t io = pgn_server_io_path(sh);
    uint32_t transport = 0;
    image_reply reply;
    char path[2048] = {};
    sts_t rc = STS_OK;
    ost_image_def_t msg{};
    image_message m{};
    char text[1024];

    if (!pgn_image_names_safe(sh, lsu_name, &copy, ctx)) {
        rc = STS_ERR_INVALID_ARG;
        goto fail;
    }
    p.nas_path_ok =
        sys_nas_image_path(sh->host_name, sh->server_part, lsu_name,
                           pgn_field_text(copy.basename).c_str(),
                           pgn_field_text(copy.img_date).c_str(), p.nas_path) != nullptr;
    if (io == OST_IOPATH_NAS || io == OST_IOPATH_DM_NAS) {
        struct stat st;
        int r = p.nas_path_ok ? ::stat(p.nas_path, &st) : -1;
        pgn_log_debug(ctx, "%s:%d stat on '%s' returned %d\n", "pgn_open_image", __LINE__,
                      p.nas_path, r);
    }
    if (!make_msg_def(ctx, &copy, &msg)) {
        rc = STS_ERR_NOMEM;
        goto fail;
    }
    if (mode == STS_O_READ) {
        stspi_image_info_t info;
        std::memset(&info, 0, sizeof info);
        if (pgn_get_image_prop_byname(lsu, &copy, &info) == STS_OK &&
            !(info.flags & INFO_COMPLETE)) {
            pgn_log_error(ctx, "Attempting to open non-created image for read, failing EBUSY.\n");
            ost_image_def_free(&msg);
            rc = STS_ERR_BUSY;
            goto fail;
        }
    }
    m = open_message(version, io);
    if (m.id == OST_OPEN_IMAGE_V3)
        pgn_log_debug(ctx,
                      "Requesting OST_OPEN_IMAGE_V3 with %s transport, request_flags = %s and "
                      "stsmode = %s\n",
                      pgn_io_path_name(io), pgn_image_flags_text(m.request_flags, text),
                      mode == STS_O_READ ? "STS_O_READ" : "STS_O_WRITE");
    else if (m.id == OST_OPEN_IMAGE_V2)
        pgn_log_debug(ctx, "Requesting OST_OPEN_IMAGE_V2 with %s transport.\n",
                      pgn_io_path_name(io));
    else
        pgn_log_debug(ctx, "Requesting OST_OPEN_IMAGE with %s transport.\n", pgn_io_path_name(io));
    rc = send_image_request(sh, m, lsu_name, msg, mode, "Message(OST_OPEN_IMAGE) Send Failed:%s\n",
                            "Reply for OST_OPEN_IMAGE is NULL\n", &reply);
    ost_image_def_free(&msg);
    if (rc != STS_OK)
        goto fail;
    if (reply.status != 0) {
        rc = ostServerErrortoStsErr(reply.status);
        if (rc == STS_ERR_NO_MORE || rc == STS_ERR_NOT_FOUND) {
            pgn_log_debug(ctx, "Received file-not-found (%d) from server\n", rc);
            pgn_log_server_status(OST_OPEN_IMAGE, sh, PGN_STATUS_DEBUG);
        } else {
            pgn_log_error(ctx, "Received error(%d) from server\n", rc);
            pgn_log_server_status(OST_OPEN_IMAGE, sh, PGN_STATUS_ERROR);
        }
        goto fail;
    }
    accept_reply(ctx, "OST_OPEN_IMAGE_V3", version, io, &reply, &p);
    transport = open_transport(ctx, io, version, reply.reply_flags, mode, sh->flags.load());
    im->transport = transport;
    if (transport & PGN_TRANSPORT_VFST) {
        rc = refuse_vfst(ctx, transport);
        goto fail;
    }
    {
        const int32_t required = encryption_required_for(transport, version, reply.reply_flags);
        if (transport & PGN_TRANSPORT_HAS_DM_FILE) {
            pgn_log_debug(ctx, "%s:%d Opening DM session to host %s, encryption_required=%d\n",
                          "pgn_open_image", __LINE__, sh->host_name, required);
            rc = ostDmSession(transport, sh,
                              dm_port_for(transport, version, io, reply.dm_port, true), required);
            if (rc != STS_OK)
                goto fail;
            if (!dm_image_path(sh, lsu_name, &copy, path)) {
                pgn_log_error(ctx, "Image path of %s is longer than 2047 characters\n", lsu_name);
                rc = STS_ERR_INVALID_ARG;
                goto fail;
            }
        } else {
            pgn_log_debug(ctx, "%s:%d Not Opening DM session to host %s, encryption_required=%d\n",
                          "pgn_open_image", __LINE__, sh->host_name, required);
            snprintf(path, sizeof path, "%s", p.nas_path);
        }
    }
    if (mode == STS_O_READ) {
        pgn_log_debug(ctx, "open image:%s in read mode, io_path=%d\n", path, int(transport));
        im->open_flags = PGN_OPEN_READ;
    } else if (mode == STS_O_WRITE) {
        pgn_log_debug(ctx, "open image:%s in write mode\n", path);
        im->open_flags = PGN_OPEN_WRITE;
    } else {
        pgn_log_error(ctx, "open image:%s in undefined mode\n", path);
        rc = STS_ERR_INVALID_ARG;
        goto fail;
    }
    if (transport & PGN_TRANSPORT_HAS_DM_FILE) {
        pgn_log_debug(ctx, "call dm_open(%s)\n", path);
        int32_t code = 0;
        im->dm_file =
            dm_open(static_cast<dm_client *>(sh->dm_session), path, DM_OPEN_EXISTING_FLAGS, &code);
        if (!im->dm_file) {
            pgn_log_write(std::strstr(path, "/BEOST_S") ? PGN_LOG_KIND_DEBUG : PGN_LOG_KIND_ERROR,
                          __FILE__, __LINE__, ctx, "Failed to open DM file (%s), mode=%d [%d]\n",
                          path, mode, code);
            rc = transportErrtoStsErr(code);
            goto fail;
        }
        pgn_log_debug(ctx, "Successfully opened image file %s\n", path);
        struct stat st;
        if (dm_stat(im->dm_file, &st) == 0)
            im->image_size = static_cast<uint64_t>(st.st_size);
    } else {
        const int how = (im->open_flags & PGN_OPEN_WRITE) ? O_WRONLY : O_RDONLY;
        p.nas_fd = p.nas_path_ok ? ::open(path, how | O_CLOEXEC, IMAGE_FILE_MODE) : -1;
        if (p.nas_fd < 0) {
            int err = p.nas_path_ok ? errno : EINVAL;
            char etext[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "Failed to open image(%s) file:%s", path,
                          sys_error_text_plain(err, etext));
            rc = STS_ERR_INVALID_ARG;
            goto fail;
        }
        struct stat st;
        if (::fstat(p.nas_fd, &st) != 0) {
            int err = errno;
            pgn_log_error(ctx, "fstat failed with error %d\n", err);
            rc = errnoToStsErr(err);
            goto fail;
        }
        im->image_size = static_cast<uint64_t>(st.st_size);
    }
    if (path_has_backup_exec(path))
        im->copy_flags |= PGN_COPY_BACKUP_EXEC;
    rc = adopt_image(&p, ctx, sh, reply, transport, open_time, lsu_name, path);
    if (rc != STS_OK)
        goto fail;
    pgn_open_handle_count++;
    *out = im;
    pgn_log_debug(ctx,
                  "EXIT %s: (%s:%d) lsu=%s, sh=%p, basename=%s, date=%s, mode=%d, "
                  "imageHandle=%p\n",
                  "pgn_open_image", getStsErrStr(STS_OK), STS_OK, lsu_name, static_cast<void *>(sh),
                  pgn_field_text(copy.basename).c_str(), pgn_field_text(copy.img_date).c_str(),
                  mode, static_cast<void *>(im));
    return STS_OK;

fail:
    close_files(&p);
    if (p.appliance_holds)
        close_on_appliance(ctx, sh, p);
    delete im;
    return open_exit(rc);
}
