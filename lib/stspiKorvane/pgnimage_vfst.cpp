// The VFST transports of images: Parvel (deduplication on the client) and the server one
// (deduplication on the appliance), each beside a data-mover file: the image's first VFST use
// (the Parvel state, its connection and the two caches), its writes, reads and close.
#include "lib/stspiKorvane/pgnimage_transport.h"

#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/pgnvfst_cache.h"
#include "lib/stspiKorvane/util.h"

#include <cstdlib>

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The cell a cache keeps of its image.
void *image_cell(pgn_image_handle_t *image) {
    auto **cell = static_cast<pgn_image_handle_t **>(std::malloc(sizeof(pgn_image_handle_t *)));
    if (cell)
        *cell = image;
    return cell;
}

const char *const refused_parvel =
    "Parvel not supported for 'Accelerator' and 'Synthetic backup' features.";

sts_t begin_io(pgn_image_handle_t *image) {
    return image->vfst ? STS_OK : ost_init_vfst_iopath(image);
}

// LSU space for length bytes: a whole BLOB's worth when the LSU has it, else just the bytes.
sts_t reserve_space(pgn_image_handle_t *im, uint64_t length) {
    pgn_log_trace(im->host_context, "lsu reserve space size is %llu\n", ull(length));
    sts_t rc = pgnvfst_reserve_lsu(im, length, true);
    return rc == STS_ERR_NO_SPACE ? pgnvfst_reserve_lsu(im, length, false) : rc;
}

// LSU space for the bytes first, then the bytes
// through the write-behind buffer, which takes them all, or straight to the Parvel layer.
sts_t vfst_write(pgn_image_handle_t *im, const uint8_t *data, uint64_t offset, uint64_t length,
                 uint64_t *count) {
    const stspi_host_context_t *ctx = im->host_context;
    pgn_log_trace(ctx, "VFST current_image_offset=%lld, current_blob_offset=%lld\n",
                  static_cast<long long>(im->vfst->current_image_offset),
                  static_cast<long long>(im->vfst->current_blob_offset));
    sts_t rc = reserve_space(im, length);
    if (rc == STS_OK) {
        if ((im->state_flags & PGN_IMG_INCLUDE_RUN) || offset == 0) {
            im->state_flags ^= PGN_IMG_INCLUDE_RUN;
            im->data_extents++;
        }
        if (im->write_behind) {
            rc = write_behind_cache_write(im->write_behind, data, offset, length);
            if (rc == STS_OK)
                *count = length;
        } else {
            rc = pgnvfst_write(im, data, length, offset, count);
        }
    }
    if (rc != STS_OK)
        pgn_log_error(ctx, "Write to image failed. STS Error: %d\n", rc);
    return rc;
}

sts_t vfst_read(pgn_image_handle_t *im, uint8_t *out, uint64_t offset, uint64_t length,
                uint64_t *count) {
    if (im->read_ahead)
        return read_ahead_cache_read(im->read_ahead, out, offset, length, count);
    return pgnvfst_read(im, im->host_context, out, length, offset, count);
}

// The Parvel finish before the data-mover file's close: a last BLOB that could not be kept
// leaves the image incomplete and is the close's answer after the file's and the copies'.
void vfst_close(pgn_image_handle_t *im, pgn_image_close_t *c) {
    if (im->vfst)
        c->parvel_error = pgnvfst_close(im);
    pgn_dm_close(im, c);
}

sts_t report_short_write(pgn_image_handle_t *im, uint64_t missing) {
    return pgn_report_unwritten(im, missing);
}

// The stitch of a range into a VFST target on the appliance, through VFST: the source's BLOBs
// become part of the target's by reference, after the target's buffered bytes and with LSU space
// for the range.
sts_t vfst_optimized_copy(pgn_image_handle_t *target, uint64_t target_offset,
                          pgn_image_handle_t *source, uint64_t source_offset, uint64_t length,
                          uint64_t *included) {
    if (!source || !included || target->transport != PGN_TRANSPORT_VFST_SERVER ||
        pgn_server_version(target->server) != 6)
        return STS_ERR_INVALID_ARG;
    *included = 0;
    const stspi_host_context_t *ctx = target->host_context;
    for (pgn_image_handle_t *image : {target, source}) {
        if (image->vfst)
            continue;
        sts_t rc = ost_init_vfst_iopath(image);
        if (rc != STS_OK) {
            pgn_log_error(ctx, "ost_init_vfst_iopath failed for image %s.\n", image->image_name);
            return rc;
        }
    }
    if (target->write_behind && target->write_behind->fill != 0) {
        if (sts_t rc = write_behind_cache_flush(target->write_behind); rc != STS_OK) {
            pgn_log_error(ctx, "write_behind_cache_flush failed for image %s.\n",
                          target->image_name);
            return rc;
        }
        pgn_log_trace(
            ctx, "After flushing wbc: current_image_offset=%llu, current_blob_offset=%llu\n",
            ull(target->vfst->current_image_offset), ull(target->vfst->current_blob_offset));
    }
    sts_t rc = reserve_space(target, length);
    if (rc != STS_OK) {
        pgn_log_error(ctx, "Reserving space on target lsu failed for image %s.\n",
                      target->image_name);
        return rc;
    }
    uint64_t count = 0;
    rc = pgnvfst_include_in_image(target, source, source_offset, length, target_offset, &count);
    if (rc != STS_OK) {
        pgn_log_error(ctx,
                      "VFST stitch failed on this image set. Source: %s. Target: %s. Source "
                      "offset %llu, Target offset %llu, length %llu \n",
                      source->image_name, target->image_name, ull(source_offset),
                      ull(target_offset), ull(length));
        target->opsynth_failed = source->opsynth_failed = 1;
        return rc;
    }
    pgn_log_trace(ctx,
                  "VFST stitching succeeded on this image set. Source: %s. Target: %s. Length "
                  "%llu \n",
                  source->image_name, target->image_name, ull(length));
    *included = count;
    return STS_OK;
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
        .admit = nullptr,
        .connect = pgn_dm_connect,
        .open_file = pgn_dm_open_file,
        .begin_io = begin_io,
        .reads_stop_at_size = false,
        .write = vfst_write,
        .short_write = report_short_write,
        .read = vfst_read,
        .sync = pgn_dm_sync,
        .close = vfst_close,
        .copy_reopen = pgn_dm_reopen,
        .include = include,
    };
}

} // namespace

sts_t pgn_write_behind_flush_cb(const uint8_t *buffer, uint64_t offset, uint64_t length,
                                void *context) {
    pgn_image_handle_t *image = *static_cast<pgn_image_handle_t **>(context);
    const pgnvfst_state_t *s = image->vfst;
    // A block that would pass the open BLOB's end goes as the BLOB's rest and the remainder.
    uint64_t first = length;
    if (s->current_blob_offset < s->max_blob_size &&
        length > s->max_blob_size - s->current_blob_offset)
        first = s->max_blob_size - s->current_blob_offset;
    for (uint64_t done = 0, part = first; done < length; done += part, part = length - done) {
        uint64_t written = 0;
        const sts_t rc = pgnvfst_write(image, buffer + done, part, offset + done, &written);
        if (rc != STS_OK)
            return rc;
        if (written != part)
            return STS_ERR_SOFTWARE;
    }
    return STS_OK;
}

sts_t pgn_read_ahead_fill_cb(uint8_t *buffer, uint64_t offset, uint64_t length, void *context,
                             uint64_t *count) {
    pgn_image_handle_t *image = *static_cast<pgn_image_handle_t **>(context);
    *count = 0;
    const sts_t rc = pgnvfst_read(image, image->host_context, buffer, length, offset, count);
    if (rc != STS_OK)
        pgn_log_error(image->host_context, "pgnvfst_read failed, offset=%llu, length=%llu, rc=%d\n",
                      ull(offset), ull(length), rc);
    else
        pgn_log_trace(image->host_context,
                      "pgnvfst_read complete, offset=%llu, length=%llu, bytes_read=%llu\n",
                      ull(offset), ull(length), ull(*count));
    return rc;
}

sts_t pgn_vfst_caches_init(pgn_image_handle_t *image) {
    const uint64_t write_size = ost_settings.parvel_write_cache_size.load();
    const uint64_t read_size = ost_settings.parvel_read_cache_size.load();
    if (write_size != 0) {
        void *cell = image_cell(image);
        if (!cell)
            return STS_ERR_NOMEM;
        sts_t rc = write_behind_cache_init(&image->write_behind, write_size,
                                           pgn_write_behind_flush_cb, cell);
        if (rc != STS_OK)
            return rc;
    }
    if (read_size != 0) {
        void *cell = image_cell(image);
        if (!cell)
            return STS_ERR_NOMEM;
        pgn_log_debug(image->host_context, "%s: initialize using cache size %llu\n",
                      "pgn_read_ahead_cache_init", ull(read_size));
        return read_ahead_cache_init(&image->read_ahead, read_size, pgn_read_ahead_fill_cb, cell);
    }
    return STS_OK;
}

sts_t pgn_vfst_finish_buffered(pgn_image_handle_t *image) {
    if (!image->vfst)
        return STS_OK;
    if (image->write_behind)
        if (sts_t rc = write_behind_cache_flush(image->write_behind); rc != STS_OK)
            return rc;
    // A BLOB that just reached its full size was finished by the write itself: no store is open.
    return image->vfst->store ? finish_blob_in_image(image) : STS_OK;
}

sts_t ost_init_vfst_iopath(pgn_image_handle_t *image) {
    sts_t rc = pgn_vfst_init_once();
    if (rc != STS_OK)
        return rc;
    if ((rc = pgnvfst_initialize(image, image->server->max_blob_size)) != STS_OK)
        return rc;
    rc = pgnvfst_connect_new_session(image);
    if (rc == STS_OK)
        rc = pgn_vfst_caches_init(image);
    // A failed set-up leaves nothing behind, so that the image's next VFST use tries again.
    if (rc != STS_OK)
        pgnvfst_close(image);
    return rc;
}

const pgn_image_transport_t pgn_transport_vfst_parvel =
    vfst_row(PGN_TRANSPORT_VFST_PARVEL, parvel_include);
const pgn_image_transport_t pgn_transport_vfst_server =
    vfst_row(PGN_TRANSPORT_VFST_SERVER, server_include);
