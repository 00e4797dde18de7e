// Copies between images: optimized duplication by copy extents, synthetic backups by includes,
// the asynchronous whole-image copy and the alerts that tell the appliance's administrator
// about slow or refused calls.
#pragma once

#include "lib/stspiKorvane/pgnimage.h"

// An asynchronous copy handed to the host. It holds one reference on its server handle until
// the appliance reports it ended or cancelled.
struct stspi_async_op_s {
    pgn_server_handle_t *sh = nullptr;
    char op_id[256] = {}; // the appliance's operation id, at most 255 characters
};

sts_t pgn_copy_extent(pgn_image_handle_t *to, uint64_t to_offset, pgn_image_handle_t *from,
                      uint64_t from_offset, uint64_t length, uint32_t flags, uint64_t *copied);
// Sends the copy extent accumulated on a source image, keeping its last remainder bytes back;
// the close of either image of a pair calls it with 0.
sts_t pgn_flush_accumulated_source(pgn_image_handle_t *source, uint64_t remainder);

sts_t pgn_include_in_image(pgn_image_handle_t *target, uint64_t target_offset,
                           pgn_image_handle_t *source, uint64_t source_offset, uint64_t length,
                           uint64_t *included);
// Sends the include cache that holder keeps, keeping its last remainder bytes back; a
// remainder of 0 dissolves the pair. Writes and the close of either image of the pair call it
// with 0.
sts_t opsynth_flush(pgn_image_handle_t *holder, uint64_t remainder);
// The image of an include pair that keeps the cache: the image itself or its partner.
pgn_image_handle_t *opsynth_holder(pgn_image_handle_t *image);
// What a write to or the close of an image of a pair does first: an image whose earlier flush
// failed is refused (2060014), and the cache of its pair goes out whole, dissolving the pair.
// caller names the body in the DEBUG line.
sts_t opsynth_flush_image(pgn_image_handle_t *image, const char *caller);
// What every way of an include shares: the include run counted on the target, and the ERROR
// line of a failed one (way "DM" or "VFST").
void opsynth_count_include_run(pgn_image_handle_t *target);
void opsynth_copy_failed(const char *way, const pgn_image_handle_t *target, uint64_t target_offset,
                         const pgn_image_handle_t *source, uint64_t source_offset, uint64_t length);
// The caching way of an include, and one OST_INCLUDE_IN_IMAGE exchange.
sts_t dm_optimized_copy(pgn_image_handle_t *source, pgn_image_handle_t *target,
                        uint64_t target_offset, uint64_t source_offset, uint64_t length,
                        uint64_t *included);
sts_t opsynth_include_in_image_req_send(pgn_image_handle_t *target, uint64_t target_offset,
                                        pgn_image_handle_t *source, uint64_t source_offset,
                                        uint64_t length);

// Kinds and flags of an administrator alert.
inline constexpr uint32_t PGN_ALERT_SLOW = 1;  // a call took ADMIN_ALERT_TIME seconds or more
inline constexpr uint32_t PGN_ALERT_ERROR = 4; // a call was refused
inline constexpr uint64_t PGN_ALERT_INCLUDE_USED = 0x2;  // the server took an include-in-image
inline constexpr uint64_t PGN_ALERT_LIMIT_REACHED = 0x8; // ADMIN_ALERT_LIMIT slow alerts sent
// The appliance's answer that it takes no more alerts from this handle.
inline constexpr int32_t PGN_STATUS_ALERTS_DISABLED = static_cast<int32_t>(0x21E0003Du);

// Tells the appliance's administrator (when the server takes alerts) and the log about a slow
// or refused call of the image; a failure to tell is only logged.
void process_admin_alert(pgn_image_handle_t *image, uint32_t seconds, const char *text,
                         uint32_t kind);

sts_t pgn_async_copy_image_v11(const stspi_lsu_t *to_lsu, const stspi_image_def_v10_t *to_def,
                               const stspi_lsu_t *from_lsu, const stspi_image_def_v10_t *from_def,
                               pgn_async_op_t **op, stspi_imageset_t imageset,
                               uint32_t event_flags);
