// The plugin's Parvel layer: an image's bytes stored as BLOBs and read back through the VFST
// interface, the appliance told where they lie with extent records. Library start and stop, the
// per-image state, its connection and sessions, the write, read and include paths, the extent
// messages and the tag cache.
#pragma once

#include "lib/stspiKorvane/host_interface.h"
#include "lib/stspiKorvane/pgnimage.h"
#include "vfst/vfst2.h"

#include <cstdint>

struct vfst2_store_t;
struct vfst2_retrieve_t;

// Statuses of the VFST interface the layer meets beside those its header names.
inline constexpr vfst2_status_t PGNVFST_STATUS_DISK_FULL = 0x014E34CD; // out of disk space
inline constexpr vfst2_status_t PGNVFST_STATUS_VFST_FULL = 0x03570080;
inline constexpr vfst2_status_t PGNVFST_STATUS_BUSY = 0x0DAB673F; // the virtual server's limit
inline constexpr vfst2_status_t PGNVFST_STATUS_PROTOCOL = 0x07B500FA;
inline constexpr vfst2_status_t PGNVFST_STATUS_PASSWORD = 0x096C29AB;
inline constexpr vfst2_status_t PGNVFST_STATUS_CANCELLED = 0x09E7552D;
inline constexpr vfst2_status_t PGNVFST_STATUS_BLOB_NOT_FOUND = 0x0E80B2B3;

// The timed VFST calls, in the order of the timing table.
enum pgnvfst_call_t : uint32_t {
    PGNVFST_SESSION_CREATE,
    PGNVFST_SESSION_START,
    PGNVFST_SESSION_FINISH,
    PGNVFST_SESSION_DESTROY,
    PGNVFST_STORE_CREATE,
    PGNVFST_STORE_START,
    PGNVFST_STORE_TAG,
    PGNVFST_STORE_FINISH,
    PGNVFST_STORE_DESTROY,
    PGNVFST_RETRIEVE_CREATE,
    PGNVFST_RETRIEVE_START,
    PGNVFST_RETRIEVE_SEEK,
    PGNVFST_RETRIEVE_FINISH,
    PGNVFST_RETRIEVE_DESTROY,
    PGNVFST_BUFFER_CREATE,
    PGNVFST_BUFFER_ATTACH_MEMORY,
    PGNVFST_RETRIEVE_BUFFER,
    PGNVFST_STORE_BUFFER,
    PGNVFST_BUFFER_DESTROY,
    PGNVFST_BUFFER_ATTACH_TAG,
    PGNVFST_BUFFER_SEEK,
    PGNVFST_BUFFER_DETACH,
    PGNVFST_ASCII_TO_TAG,
    PGNVFST_TAG_TO_ASCII,
    PGNVFST_STORE_LINK_STATISTICS,
    PGNVFST_STORE_OPERATION_STATISTICS,
    PGNVFST_CALLS
};

struct pgnvfst_call_timing_t {
    double seconds;
    uint32_t calls;
};

// One row of the timing table: the call's name and the text of its failure line.
struct pgnvfst_call_row_t {
    const char *name;
    const char *failed;
};
extern const pgnvfst_call_row_t pgnvfst_call_table[PGNVFST_CALLS];

// The Parvel state of one image, made at its first VFST use and freed at its close.
struct pgnvfst_state_t {
    uint32_t security_method;
    uint64_t max_blob_size;
    vfst2_handle_t *handle;
    uint32_t tag_length;
    int32_t session_started;
    vfst2_session_t *session;
    vfst2_store_t *store;
    vfst2_retrieve_t *retrieve;
    // The tag cache: image offset current_image_offset lies at current_blob_offset of the cached
    // tag's BLOB, and the extent ends at blob_end_offset. While writing, the two offsets are the
    // write position and no tag is cached.
    vfst2_tag_t *cached_tag;
    uint64_t current_blob_offset;
    uint64_t blob_end_offset;
    uint64_t current_image_offset;
    vfst2_credential_t *credential;
    pgnvfst_call_timing_t call_timings[PGNVFST_CALLS];
};

// The STS number of a VFST status.
sts_t pgn_vfst_error_to_sts(vfst2_status_t status);
// One ERROR line: the description, the status in hex, its name and VFST's message (may be null).
void pgn_vfst_log_failure(const stspi_host_context_t *ctx, vfst2_status_t status,
                          const char *message, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Start and stop of the VFST library, once per process (under the init mutex).
sts_t pgn_vfst_api_initialize();
sts_t pgn_vfst_api_finalize();
[[noreturn]] void pgnvfst_assert_handler(uint32_t user_value, uint32_t, uint32_t);

// The image's state, made with every field zero; the security method comes from the reply
// flags. A maximum BLOB size of 0 (an appliance that gave none) answers STS_ERR_SOFTWARE after
// an ERROR line and makes no state.
sts_t pgnvfst_initialize(pgn_image_handle_t *image, uint64_t max_blob_size);
void pgnvfst_finalize(pgn_image_handle_t *image);

// The connection: credential, handle, connect (retried while the appliance is busy), open and
// a session, undone on failure. Disconnect finishes an open BLOB (answering that result) or an
// open retrieve, then takes everything down.
sts_t pgnvfst_connect_new_session(pgn_image_handle_t *image);
vfst2_status_t handle_vfst_connect_retry(pgn_image_handle_t *image, vfst2_handle_t *handle,
                                         bool client_dedup);
// The session's creation and the tag length on a handle already open.
sts_t pgnvfst_open_session(pgn_image_handle_t *image);
vfst2_status_t start_vfst_session(pgn_image_handle_t *image);
vfst2_status_t finish_vfst_session(pgn_image_handle_t *image);
sts_t pgnvfst_disconnect(pgn_image_handle_t *image, const stspi_host_context_t *ctx);
// The virtual server an image's connection asks for.
const char *pgnvfst_virtual_server(uint32_t security_method, int server_version);

// The two password texts of the password methods, read from "parvel.secret" in the certificate
// directory: a line "password=<text>" for SHA-None and SHA-AES and a line
// "password_sha256_aes256=<text>" for SHA256-AES256. The file must belong to this user and be
// readable by no one else. STS_ERR_AUTH with an ERROR line naming the file (never a secret)
// when it cannot be used or holds no text for the method. password: 256 bytes.
sts_t pgnvfst_credential_password(uint32_t security_method, char *password,
                                  const stspi_host_context_t *ctx);
// The value of the first line "key=value" of the file's text (a CR before the line end dropped)
// into value (width bytes); false when there is none, or it is empty or does not fit.
bool pgnvfst_secret_value(const char *text, const char *key, char *value, size_t width);

// The write path: contiguous writes stored as BLOBs of at most max_blob_size bytes.
sts_t pgnvfst_write(pgn_image_handle_t *image, const uint8_t *buffer, uint64_t length,
                    uint64_t offset, uint64_t *written);
vfst2_status_t start_vfst_store(pgn_image_handle_t *image);
vfst2_status_t finish_vfst_store(pgn_image_handle_t *image);
sts_t finish_blob_in_image(pgn_image_handle_t *image);
sts_t pgnvfst_reserve_lsu(pgn_image_handle_t *image, uint64_t bytes, bool whole_blob);

// The read path: one retrieve per extent, repositioned when a read jumps.
sts_t pgnvfst_read(pgn_image_handle_t *image, const stspi_host_context_t *ctx, uint8_t *buffer,
                   uint64_t length, uint64_t offset, uint64_t *read);
vfst2_status_t start_vfst_retrieve(pgn_image_handle_t *image, const vfst2_tag_t *tag,
                                   uint64_t tag_offset, uint64_t extent_length);
void finish_vfst_retrieve(pgn_image_handle_t *image);

// A range of the source made part of the target by reference to the source's BLOBs.
sts_t pgnvfst_include_in_image(pgn_image_handle_t *target, pgn_image_handle_t *source,
                               uint64_t source_offset, uint64_t length, uint64_t target_offset,
                               uint64_t *included);

// Extent records and tag pins on the appliance. get_extent's tag belongs to the tag cache; a
// length of 0 means nothing is stored at the offset.
sts_t set_extent(pgn_image_handle_t *image, uint64_t offset, const vfst2_tag_t *tag,
                 uint64_t length);
sts_t get_extent(pgn_image_handle_t *image, uint64_t offset, const vfst2_tag_t **tag,
                 uint64_t *tag_offset, uint64_t *length);
sts_t manage_tag(pgn_image_handle_t *image, const vfst2_tag_t *tag, uint32_t message_id);

// The end of the image's Parvel use at its close: the write-behind buffer flushed and both
// caches destroyed, the connection taken down, the timings logged and the state freed. Answers
// the flush's failure, else the disconnect's.
sts_t pgnvfst_close(pgn_image_handle_t *image);
// One INFO line per timed call and their total.
void pgn_log_vfst_timings(pgn_image_handle_t *image);

// The image layer's side: the caches an image's first VFST use makes (by the PARVEL cache
// sizes), the write-behind flush that splits a block at the open BLOB's end, and the read-ahead
// fill. Each cache's context is a cell holding the image.
sts_t pgn_vfst_caches_init(pgn_image_handle_t *image);
sts_t pgn_write_behind_flush_cb(const uint8_t *buffer, uint64_t offset, uint64_t length,
                                void *context);
sts_t pgn_read_ahead_fill_cb(uint8_t *buffer, uint64_t offset, uint64_t length, void *context,
                             uint64_t *count);
// Before the appliance copies or includes a range into the image: the write-behind buffer
// flushed and the open BLOB finished and recorded, so that the appliance holds every byte the
// image was given before the range. Nothing to do for an image without a Parvel state.
sts_t pgn_vfst_finish_buffered(pgn_image_handle_t *image);
