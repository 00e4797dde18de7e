// The VFST transports of images: Parvel (deduplication on the client) and the server one
// (deduplication on the appliance), each beside a data-mover file. The VFST interface is not part
// of the library yet: an image that would take either is refused once its creation is undone,
// and the operations answer "operation not supported" where an image could reach them.
#include "lib/stspiKorvane/pgnimage_transport.h"

#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/util.h"

namespace {

const char *const refused_parvel =
    "Parvel not supported for 'Accelerator' and 'Synthetic backup' features.";

sts_t refuse(pgn_image_begin_t *b) {
    pgn_log_error(b->ctx, "%s transport is not available\n",
                  b->transport == PGN_TRANSPORT_VFST_PARVEL ? "VFST Parvel" : "VFST server");
    return STS_ERR_NOT_SUPPORTED;
}

sts_t begin_io(pgn_image_handle_t *image) {
    return image->vfst ? STS_OK : ost_init_vfst_iopath(image);
}

sts_t not_supported_write(pgn_image_handle_t *, const uint8_t *, uint64_t, uint64_t, uint64_t *) {
    return STS_ERR_NOT_SUPPORTED;
}

sts_t not_supported_read(pgn_image_handle_t *, uint8_t *, uint64_t, uint64_t, uint64_t *) {
    return STS_ERR_NOT_SUPPORTED;
}

sts_t report_short_write(pgn_image_handle_t *im, uint64_t missing) {
    return pgn_report_unwritten(im, missing);
}

// The stitch of a range into a VFST target on the appliance, through VFST.
sts_t vfst_optimized_copy(pgn_image_handle_t *target, uint64_t, pgn_image_handle_t *source,
                          uint64_t, uint64_t, uint64_t *included) {
    if (!source || !included || target->transport != PGN_TRANSPORT_VFST_SERVER ||
        pgn_server_version(target->server) != 6)
        return STS_ERR_INVALID_ARG;
    *included = 0;
    for (pgn_image_handle_t *image : {target, source}) {
        if (image->vfst)
            continue;
        sts_t rc = ost_init_vfst_iopath(image);
        if (rc != STS_OK) {
            pgn_log_error(target->host_context, "ost_init_vfst_iopath failed for image %s.\n",
                          image->image_name);
            return rc;
        }
    }
    // The stitch itself needs the VFST interface, which the library does not carry yet.
    pgn_log_error(target->host_context, "VFST stitch is not available for image %s.\n",
                  target->image_name);
    return STS_ERR_NOT_SUPPORTED;
}

// Appliances of version 6 take no include into a Parvel image; the administrator is told.
sts_t parvel_include(pgn_image_handle_t *target, uint64_t target_offset, pgn_image_handle_t *source,
                     uint64_t source_offset, uint64_t length, int32_t version, uint64_t *included) {
    if (version == 6) {
        process_admin_alert(target, 0, refused_parvel, PGN_ALERT_ERROR);
        return STS_ERR_NOT_SUPPORTED;
    }
    return pgn_include_by_copy(target, target_offset, source, source_offset, length, version,
                               included);
}

// On appliances of version 6 the range is stitched into the target through VFST.
sts_t server_include(pgn_image_handle_t *target, uint64_t target_offset, pgn_image_handle_t *source,
                     uint64_t source_offset, uint64_t length, int32_t version, uint64_t *included) {
    if (version != 6)
        return pgn_include_by_copy(target, target_offset, source, source_offset, length, version,
                                   included);
    opsynth_count_include_run(target);
    sts_t rc = vfst_optimized_copy(target, target_offset, source, source_offset, length, included);
    if (rc != STS_OK)
        opsynth_copy_failed("VFST", target, target_offset, source, source_offset, length);
    else
        target->bytes_included += *included;
    return rc;
}

// Both rows keep a data-mover file beside VFST; they differ in how a range is included.
constexpr pgn_image_transport_t vfst_row(uint32_t word,
                                         decltype(pgn_image_transport_t::include) include) {
    return {
        .word = word,
        .admit = refuse,
        .connect = pgn_dm_connect,
        .open_file = pgn_dm_open_file,
        .begin_io = begin_io,
        .reads_stop_at_size = false,
        .write = not_supported_write,
        .short_write = report_short_write,
        .read = not_supported_read,
        .sync = pgn_dm_sync,
        .close = pgn_dm_close,
        .copy_reopen = pgn_dm_reopen,
        .include = include,
    };
}

} // namespace

sts_t ost_init_vfst_iopath(pgn_image_handle_t *image) {
    sts_t rc = pgn_vfst_init_once();
    if (rc != STS_OK)
        return rc;
    pgn_log_error(image->host_context, "VFST transport is not available for image %s\n",
                  image->image_name);
    return STS_ERR_NOT_SUPPORTED;
}

const pgn_image_transport_t pgn_transport_vfst_parvel =
    vfst_row(PGN_TRANSPORT_VFST_PARVEL, parvel_include);
const pgn_image_transport_t pgn_transport_vfst_server =
    vfst_row(PGN_TRANSPORT_VFST_SERVER, server_include);
