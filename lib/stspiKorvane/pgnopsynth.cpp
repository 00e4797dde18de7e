// Copies between images. They arrive with the OST transport; until then each answers "operation
// not supported" after the common entry conventions.
#include "lib/stspiKorvane/pgnopsynth.h"

#include "lib/stspiKorvane/pgnentry.h"

sts_t pgn_copy_extent(pgn_image_handle_t *, uint64_t, pgn_image_handle_t *, uint64_t, uint64_t,
                      uint32_t, uint64_t *) {
    return pgn_unbuilt_body("pgn_copy_extent", nullptr);
}

sts_t pgn_include_in_image(pgn_image_handle_t *, uint64_t, pgn_image_handle_t *, uint64_t, uint64_t,
                           uint64_t *) {
    return pgn_unbuilt_body("pgn_include_in_image", nullptr);
}

sts_t pgn_async_copy_image_v11(const stspi_lsu_t *, const stspi_image_def_v10_t *,
                               const stspi_lsu_t *from_lsu, const stspi_image_def_v10_t *,
                               pgn_async_op_t **, stspi_imageset_t, uint32_t) {
    return pgn_unbuilt_body("pgn_async_copy_image_v11", pgn_server_host_context(from_lsu->sh));
}

// Nothing is accumulated or cached until copies and includes pair images.
sts_t pgn_flush_accumulated_source(pgn_image_handle_t *, uint64_t) {
    return STS_OK;
}

sts_t opsynth_flush(pgn_image_handle_t *, uint64_t) {
    return STS_OK;
}
