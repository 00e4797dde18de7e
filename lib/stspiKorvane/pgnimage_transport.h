// The transports an image's bytes take: the data mover (DM, DM-NAS), the appliance's share (NAS)
// and the two VFST transports. One row of operations each, chosen once, when the create or open
// reply fixes the image's transport; the image bodies call the row and test no transport bits.
#pragma once

#include "lib/stspiKorvane/pgnimage.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "transport/transport_errors.h"

// A create or open under way: what it was asked, what it has made so far (for its transport's
// operations and for the clean-up of a failure).
struct pgn_image_begin_t {
    // Asked.
    const stspi_lsu_t *lsu = nullptr;
    pgn_server_handle_t *sh = nullptr;
    const stspi_host_context_t *ctx = nullptr;
    bool create = false; // a create; false: an open
    int32_t mode = 0;    // the open's mode (the create's flags go into the request)
    uint32_t create_flags = 0;
    double open_time = 0;
    char lsu_name[1024] = {};
    stspi_image_def_t def{}; // the body's own copy, Backup Exec date repaired
    int version = 0;         // the appliance's server version
    int32_t io = 0;          // the handle's I/O path
    // Made.
    pgn_image_handle_t *image = nullptr;
    char nas_path[SYS_NAS_PATH_SIZE] = {};
    bool nas_path_ok = false;
    int nas_fd = -1;
    bool nas_created = false;
    bool appliance_holds = false; // the appliance created or opened the image
    uint64_t server_handle = 0;   // the appliance's handle of it
    int32_t dm_port = 0;
    uint32_t reply_flags = 0;
    uint32_t transport = 0;
    char path[2048] = {}; // the path the image is known by on its transport
};

// What a close has met so far: a failure of the data mover (the bytes may not all be there), of
// the commit of the share's file and of the Parvel finish.
struct pgn_image_close_t {
    transport_err_t sync_error = 0;
    sts_t nas_error = STS_OK;
    sts_t parvel_error = STS_OK; // the image's last BLOB was not kept
};

struct pgn_image_transport_t {
    uint32_t word; // PGN_TRANSPORT_*

    // Create and open, once the reply has fixed the transport. admit refuses an image the build
    // cannot carry (null: every image is admitted); connect reaches the data path and names the
    // image's path in b->path; open_file makes (create) or opens the image's file on it.
    sts_t (*admit)(pgn_image_begin_t *b);
    sts_t (*connect)(pgn_image_begin_t *b);
    sts_t (*open_file)(pgn_image_begin_t *b);

    // The first read or write of an image (null: nothing to start first).
    sts_t (*begin_io)(pgn_image_handle_t *image);
    // A read at the image's size answers 0 without a transfer.
    bool reads_stop_at_size;
    // Moves the bytes of a write (reserving their space first where the transport does); *count
    // is what reached the image. A failure writes its lines.
    sts_t (*write)(pgn_image_handle_t *image, const uint8_t *data, uint64_t offset, uint64_t length,
                   uint64_t *count);
    // The answer of a write that moved missing bytes fewer than asked.
    sts_t (*short_write)(pgn_image_handle_t *image, uint64_t missing);
    sts_t (*read)(pgn_image_handle_t *image, uint8_t *out, uint64_t offset, uint64_t length,
                  uint64_t *count);

    // Close: the written bytes committed (writable images only), and the image's file closed
    // before the appliance is told whether the image is complete.
    void (*sync)(pgn_image_handle_t *image, pgn_image_close_t *c);
    void (*close)(pgn_image_handle_t *image, pgn_image_close_t *c);

    // Copies on the appliance. copy_reopen takes the image's file again after the appliance
    // wrote into it (null: the file is not reopened); include makes a range of source part of
    // this image (after the server is marked as taking includes; version is its server version).
    sts_t (*copy_reopen)(pgn_image_handle_t *image);
    sts_t (*include)(pgn_image_handle_t *target, uint64_t target_offset, pgn_image_handle_t *source,
                     uint64_t source_offset, uint64_t length, int32_t version, uint64_t *included);
};

// The rows.
extern const pgn_image_transport_t pgn_transport_dm;
extern const pgn_image_transport_t pgn_transport_nas;
extern const pgn_image_transport_t pgn_transport_dm_nas;
extern const pgn_image_transport_t pgn_transport_vfst_parvel;
extern const pgn_image_transport_t pgn_transport_vfst_server;

// The row of a transport word; null for a word that names none.
const pgn_image_transport_t *pgn_image_transport(uint32_t word);

// Shared by the rows. The data mover's session and the file operations of the rows that keep a
// data-mover file, with the DM row's write and read; the include of the images that take theirs
// through the appliance (counting the include run first).
sts_t pgn_dm_connect(pgn_image_begin_t *b);
sts_t pgn_dm_open_file(pgn_image_begin_t *b);
void pgn_dm_sync(pgn_image_handle_t *image, pgn_image_close_t *c);
void pgn_dm_close(pgn_image_handle_t *image, pgn_image_close_t *c);
sts_t pgn_dm_reopen(pgn_image_handle_t *image);
sts_t pgn_include_by_copy(pgn_image_handle_t *target, uint64_t target_offset,
                          pgn_image_handle_t *source, uint64_t source_offset, uint64_t length,
                          int32_t version, uint64_t *included);
// The encryption an image's data-mover session must have.
int32_t pgn_dm_encryption_required(uint32_t transport, int version, uint32_t reply_flags);
