// Image handles and the image family of bodies: create, open, delete, close, read, write, lists
// and properties, with the data-mover session a storage-server handle opens for its images.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"

#include <cstdint>

struct dm_file_handle_t;
struct pgn_image_transport_t;
struct pgnvfst_state_t;
struct pgn_write_behind_cache_t;
struct pgn_read_ahead_cache_t;

typedef struct stspi_image_s pgn_image_handle_t;
typedef struct stspi_image_list_s pgn_image_list_handle_t;

// Transport of an image: exactly one per handle, and the row of its operations with it
// (pgnimage_transport.h).
inline constexpr uint32_t PGN_TRANSPORT_DM = 2;
inline constexpr uint32_t PGN_TRANSPORT_NAS = 4;
inline constexpr uint32_t PGN_TRANSPORT_DM_NAS = 8;
inline constexpr uint32_t PGN_TRANSPORT_VFST_PARVEL = 16; // client-side deduplication
inline constexpr uint32_t PGN_TRANSPORT_VFST_SERVER = 32; // deduplication on the appliance
inline constexpr uint32_t PGN_TRANSPORT_VFST = 0x30;      // either VFST transport

// Open flags of an image handle: bit 0 set means it may be written and not read.
inline constexpr uint32_t PGN_OPEN_CREATED = 0x501; // create, exclusive, write-only
inline constexpr uint32_t PGN_OPEN_READ = 0;
inline constexpr uint32_t PGN_OPEN_WRITE = 1;

// State flags of an image handle.
inline constexpr uint32_t PGN_IMG_COPY_SOURCE_SENT = 0x1;
inline constexpr uint32_t PGN_IMG_COPY_TARGET_SENT = 0x2;
inline constexpr uint32_t PGN_IMG_DM_CREATED = 0x4;
inline constexpr uint32_t PGN_IMG_NOT_PHYSICAL_LSU = 0x8;
inline constexpr uint32_t PGN_IMG_INCLUDE_RUN = 0x10;

// Copy flags of an image handle.
inline constexpr uint32_t PGN_COPY_BACKUP_EXEC = 0x1;
inline constexpr uint32_t PGN_COPY_FLUSH_FAILED = 0x2;

// Kinds of a copy partner.
inline constexpr int32_t OPDUP_NONE = 0;
inline constexpr int32_t OPDUP_SRCIMG = 1; // the partner is the source; this image the target
inline constexpr int32_t OPDUP_TGTIMG = 2; // the partner is the target; this image the source

// One open image, owned by the host from a successful create or open until close frees it.
struct stspi_image_s {
    uint64_t server_image_handle = 0; // the appliance's handle of the image
    const stspi_host_context_t *host_context = nullptr;
    pgn_server_handle_t *server = nullptr; // holds one reference while the image is open
    int32_t nas_fd = -1;
    dm_file_handle_t *dm_file = nullptr;
    char lsu_name[1024] = {};
    char image_name[1061] = {}; // the image file's name, the last component of its path
    uint32_t open_flags = 0;
    uint64_t image_size = 0; // when opened; 0 for a created image
    // The size the appliance gives the image, known for an image opened for reading: a read
    // that ends before it found data shorter than the image, which is an error.
    uint64_t appliance_size = 0;
    bool appliance_size_known = false;
    uint32_t state_flags = 0;
    pgn_image_handle_t *copy_partner = nullptr;
    int32_t copy_partner_type = OPDUP_NONE;
    uint64_t pending_source_offset = 0;
    uint64_t pending_target_offset = 0;
    uint64_t pending_length = 0;
    uint32_t copy_flags = 0;
    double write_seconds = 0;
    double include_seconds = 0;
    double read_seconds = 0;
    double open_time = 0; // seconds of the monotonic clock at the start of create or open
    uint64_t bytes_written = 0;
    uint64_t bytes_included = 0;
    uint64_t bytes_read = 0;
    double plugin_seconds = 0;
    uint64_t virtual_tx = 0, virtual_rx = 0, actual_tx = 0, actual_rx = 0;
    uint64_t input_bytes = 0, unique_precompressed = 0, unique_compressed = 0;
    uint64_t ingest_data_bytes = 0, ingest_synth_bytes = 0;
    uint64_t synth_extents = 0;
    uint64_t data_extents = 0;
    uint64_t close_latency_ms = 0;
    uint64_t last_dm_check = 0;     // seconds
    uint64_t last_progress_log = 0; // seconds
    int32_t dm_check_error = 0;     // sticky: every later DM write fails with it
    uint64_t reserved_lsu_space = 0;
    pgn_write_behind_cache_t *write_behind = nullptr;
    pgn_read_ahead_cache_t *read_ahead = nullptr;
    // The include-in-image cache.
    int32_t opsynth_role = 0;
    pgn_image_handle_t *opsynth_partner = nullptr;
    uint64_t opsynth_source_offset = 0;
    uint64_t opsynth_target_offset = 0;
    uint64_t opsynth_length = 0;
    int32_t opsynth_failed = 0;
    pgnvfst_state_t *vfst = nullptr;
    uint32_t reply_flags = 0; // OST_IMG_FLAG bits of the create or open reply
    uint32_t transport = 0;
    const pgn_image_transport_t *ops = nullptr; // the row of the transport, chosen with it
};

// An open image list.
struct stspi_image_list_s {
    pgn_server_handle_t *server = nullptr;
    uint64_t list_handle = 0; // the appliance's
};

// The name of an I/O path (1 DM, 2 NAS, 3 DM-NAS, 4 PARVEL), "Unknown" for another value.
const char *pgn_io_path_name(int32_t io_path);
// The names of the flag bits set in flags, " | " between them; "NONE" for 0. Into 1024 bytes.
char *pgn_image_flags_text(uint32_t flags, char *buf /* char[1024] */);
// The date repair of Backup Exec images, on the body's private copy of the definition.
void BackupExecImageDateFixup(stspi_image_def_t *def, const stspi_host_context_t *ctx);
// Seconds of the monotonic clock, as the image statistics count them.
double pgn_tick_seconds();

sts_t pgn_create_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, uint32_t flags,
                       pgn_image_handle_t **out);
sts_t pgn_open_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, int32_t mode,
                     pgn_image_handle_t **out);
sts_t pgn_delete_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def);
sts_t pgn_delete_image_mi(pgn_server_handle_t *sh, const stspi_lsu_t *lsu,
                          const stspi_image_def_t *def);
sts_t pgn_close_image(pgn_image_handle_t *image, uint32_t complete);
sts_t pgn_close_image_on_server(pgn_server_handle_t *sh, pgn_image_handle_t *image,
                                uint32_t complete);
sts_t pgn_close_image_mi(pgn_server_handle_t *sh, uint64_t image_handle, uint32_t complete);
sts_t pgn_read_image(pgn_image_handle_t *image, void *buf, uint64_t length, uint64_t offset,
                     uint64_t *count);
sts_t pgn_read_image_ex(pgn_image_handle_t *image, void *buf, uint64_t length, uint64_t offset,
                        uint64_t *count);
sts_t pgn_write_image(pgn_image_handle_t *image, const void *buf, uint64_t length, uint64_t offset,
                      uint64_t *count);
sts_t pgn_report_unwritten_bytes(ost_connection_t *conn, uint64_t image_handle, uint64_t count);
// The same for an image: count bytes reserved on its LSU and not written go back to it.
sts_t pgn_report_unwritten(pgn_image_handle_t *image, uint64_t count);
// Reserves length bytes of the image's LSU on its server before they are written or copied in;
// a refusal is logged with status_failed, a format that takes the STS number.
sts_t pgn_reserve_lsu_space(pgn_image_handle_t *image, uint64_t length, const char *status_failed)
    __attribute__((format(printf, 3, 0)));
sts_t pgn_open_image_list(const stspi_lsu_t *lsu, uint32_t type, pgn_image_list_handle_t **out);
sts_t pgn_close_image_list(pgn_image_list_handle_t *list);
sts_t pgn_list_image(pgn_image_list_handle_t *list, stspi_image_def_t *def);
sts_t pgn_get_image_prop(pgn_image_handle_t *image, stspi_image_info_t *info);
sts_t pgn_get_image_prop_byname(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                stspi_image_info_t *info);

// Has the data mover take its page digests several pages at a time in vector lanes.
void pgn_dm_vector_digests();
// The data-mover session of a server handle, made by the first image that needs one and shared
// by all its images until the handle is freed.
sts_t ostDmSession(uint32_t transport, pgn_server_handle_t *sh, int32_t port,
                   int32_t encryption_required);
// Opens the image's DM file again into dm_file.
sts_t ost_dm_reopen(pgn_image_handle_t *image, pgn_server_handle_t *sh);

// The first VFST use of an image: the VFST library started, the image's Parvel state, its
// connection and its caches made; a failure undoes them. No image takes a VFST transport yet.
sts_t ost_init_vfst_iopath(pgn_image_handle_t *image);

// Every name the host hands in that becomes a part of an image's file path (host and server
// part of the server name, LSU, basename and date) holds no '/' or '\', and neither the host nor
// the LSU is "." or ".."; true, or false after an ERROR line.
bool pgn_image_names_safe(const pgn_server_handle_t *sh, const char *lsu_name,
                          const stspi_image_def_t *def, const stspi_host_context_t *ctx);

// The data mover takes signed 32-bit lengths and reads below 8 MiB a call: the host's 64-bit
// lengths go to it in pieces of at most these sizes (each a whole number of cache pages).
inline constexpr uint64_t PGN_DM_WRITE_PIECE = uint64_t(8) << 20;
inline constexpr uint64_t PGN_DM_READ_PIECE = uint64_t(4) << 20;
