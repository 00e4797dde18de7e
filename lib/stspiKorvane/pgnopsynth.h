// Copies between images: copy extent, include in image (synthetic backups) and the asynchronous
// whole-image copy.
#pragma once

#include "lib/stspiKorvane/pgnimage.h"

sts_t pgn_copy_extent(pgn_image_handle_t *to, uint64_t to_offset, pgn_image_handle_t *from,
                      uint64_t from_offset, uint64_t length, uint32_t flags, uint64_t *copied);
sts_t pgn_include_in_image(pgn_image_handle_t *target, uint64_t target_offset,
                           pgn_image_handle_t *source, uint64_t source_offset, uint64_t length,
                           uint64_t *included);
sts_t pgn_async_copy_image_v11(const stspi_lsu_t *to_lsu, const stspi_image_def_v10_t *to_def,
                               const stspi_lsu_t *from_lsu, const stspi_image_def_v10_t *from_def,
                               pgn_async_op_t **op, stspi_imageset_t imageset,
                               uint32_t event_flags);

// Sends the copy extent accumulated on a source image (and that of its pair), keeping at most
// remainder bytes back; the close of either image of a pair calls it with 0.
sts_t pgn_flush_accumulated_source(pgn_image_handle_t *source, uint64_t remainder);
// Sends the include-in-image requests cached on the holder image, keeping at most remainder
// bytes back; writes and the close of either image of the pair call it with 0.
sts_t opsynth_flush(pgn_image_handle_t *holder, uint64_t remainder);
