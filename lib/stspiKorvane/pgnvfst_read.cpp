// The Parvel read path, one retrieve per extent of the image while reads go on in order, and the
// include of a range of another Parvel image by reference to its BLOBs.
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst_int.h"
#include "lib/stspiKorvane/util.h"
#include "vfst/vfst2_buffer.h"
#include "vfst/vfst2_retrieve.h"
#include "vfst/vfst2_store.h"

#include <algorithm>

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Fractions are cut off, so 0.0025 seconds give 2 and a call under a millisecond adds nothing. The
// test keeps a negative difference from being converted to an unsigned number.
uint64_t elapsed_ms(double start) {
    const double d = pgnvfst_now() - start;
    return d > 0 ? static_cast<uint64_t>(d * 1000) : 0;
}

// Buffered when the server setting is exactly 1, or when the read cache size is 0 whatever that
// setting says. Both are loaded anew for each retrieve, so a change takes effect with the next
// extent opened.
uint32_t retrieve_flags() {
    const bool buffered = ost_settings.parvel_server_read_buffered.load() == 1 ||
                          ost_settings.parvel_read_cache_size.load() == 0;
    return buffered ? uint32_t(VFST2_FLAG_READ_BUFFERED) : 0;
}

// Destroys a buffer made for one step; a failure counts when the step went well.
void buffer_done(pgn_image_handle_t *image, vfst2_buffer_t *b, bool detach, vfst2_status_t step,
                 sts_t *result) {
    // No buffer means its creation failed. The caller still holds that status and reports it
    // itself.
    if (!b)
        return;
    vfst2_status_t status = VFST2_SUCCESS;
    if (detach)
        status = PGNVFST_TIMED(image, PGNVFST_BUFFER_DETACH,
                               [&](char **m) { return vfst2_buffer_detach(b, 0, 0, m); });
    // Destroyed even when the detach failed, so that the buffer is not left behind; of the two
    // failures the first is kept.
    const vfst2_status_t destroyed = PGNVFST_TIMED(
        image, PGNVFST_BUFFER_DESTROY, [&](char **m) { return vfst2_buffer_destroy(b, 0, 0, m); });
    if (status == VFST2_SUCCESS)
        status = destroyed;
    // An error of the step itself, or one already in result, outranks a failed clean-up. The
    // caller must therefore still look at its own status afterwards.
    if (status != VFST2_SUCCESS && step == VFST2_SUCCESS && *result == STS_OK)
        *result = pgn_vfst_error_to_sts(status);
}

} // namespace

// Opens a retrieve on the BLOB and places it at tag_offset, ready for pgnvfst_read to take bytes
// in order. The session must be running. Each call is made only when the one before succeeded, and
// on failure s->retrieve is null again, so the caller has just the session left to end.
vfst2_status_t start_vfst_retrieve(pgn_image_handle_t *image, const vfst2_tag_t *tag,
                                   uint64_t tag_offset, uint64_t extent_length) {
    pgnvfst_state_t *s = image->vfst;
    vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_RETRIEVE_CREATE, [&](char **m) {
        return vfst2_retrieve_create(s->session, 0, 0, &s->retrieve, m);
    });
    if (status == VFST2_SUCCESS)
        status = PGNVFST_TIMED(image, PGNVFST_RETRIEVE_START, [&](char **m) {
            return vfst2_retrieve_start(s->retrieve, tag, retrieve_flags(), 0, m);
        });
    // Taken before the seek, because a failed seek or a short BLOB changes status while the
    // retrieve is in use and still has to be finished.
    const bool started = status == VFST2_SUCCESS;
    uint64_t remaining = 0;
    if (status == VFST2_SUCCESS)
        status = PGNVFST_TIMED(image, PGNVFST_RETRIEVE_SEEK, [&](char **m) {
            return vfst2_retrieve_seek(s->retrieve, tag_offset, 0, 0, &remaining, m);
        });
    // remaining counts the BLOB's bytes from tag_offset on. An extent of 400 bytes with 300
    // remaining is turned down here, before a byte reaches the host.
    if (status == VFST2_SUCCESS && remaining < extent_length) {
        pgn_log_error(image->host_context, "BLOB is too short.\n");
        status = VFST2_GENERAL_ERROR; // answered as a software error
    }
    if (status != VFST2_SUCCESS && s->retrieve) {
        // A started retrieve is finished first: the interface refuses to destroy one in use,
        // which would leave the session in operation for good.
        if (started)
            PGNVFST_TIMED(image, PGNVFST_RETRIEVE_FINISH,
                          [&](char **m) { return vfst2_retrieve_finish(s->retrieve, 0, 0, m); });
        // The statuses of the clean-up calls are not kept, so the caller gets the failure that led
        // here.
        PGNVFST_TIMED(image, PGNVFST_RETRIEVE_DESTROY,
                      [&](char **m) { return vfst2_retrieve_destroy(s->retrieve, 0, 0, m); });
        s->retrieve = nullptr;
    }
    return status;
}

// Needs an open retrieve. It also clears the tag cache, which frees the tag get_extent handed out
// and resets the offsets in the BLOB, so the next look-up goes to the appliance.
void finish_vfst_retrieve(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    PGNVFST_TIMED(image, PGNVFST_RETRIEVE_FINISH,
                  [&](char **m) { return vfst2_retrieve_finish(s->retrieve, 0, 0, m); });
    PGNVFST_TIMED(image, PGNVFST_RETRIEVE_DESTROY,
                  [&](char **m) { return vfst2_retrieve_destroy(s->retrieve, 0, 0, m); });
    s->retrieve = nullptr;
    pgnvfst_cache_clear(s);
}

// Fills the buffer extent by extent. A short count with STS_OK means the image's data ended; with
// an error, read still tells how many bytes arrived before it. Session and retrieve stay open on a
// normal return, so a following read at the next offset goes on without a new look-up.
sts_t pgnvfst_read(pgn_image_handle_t *image, const stspi_host_context_t *ctx, uint8_t *buffer,
                   uint64_t length, uint64_t offset, uint64_t *read) {
    pgnvfst_state_t *s = image->vfst;
    if (!s || s->store)
        pgn_assert_report(__FILE__, __func__, __LINE__, "Parvel read on image %s in no state to",
                          image->image_name);
    *read = 0;
    sts_t result = STS_OK;
    bool end_of_data = false;
    while (result == STS_OK && !end_of_data && *read < length) {
        if (!s->session_started) {
            const vfst2_status_t status = start_vfst_session(image);
            if (status != VFST2_SUCCESS) {
                result = pgn_vfst_error_to_sts(status);
                break;
            }
            // Being above offset, the value also fails get_extent's cache test, so the first
            // look-up of a session asks the appliance.
            s->current_image_offset = offset + 1; // forces the look-up below
        }
        // Either the host jumped to another offset or the current extent is used up. With 400
        // bytes left in the extent, a read of 600 takes 400, comes back here with both BLOB
        // offsets equal, and looks up the extent for the other 200.
        if (s->current_image_offset != offset || s->current_blob_offset == s->blob_end_offset) {
            // Has to come before get_extent: finishing clears the cache, and done afterwards it
            // would free the new tag and wipe the new offsets.
            if (s->retrieve)
                finish_vfst_retrieve(image);
            const vfst2_tag_t *tag = nullptr;
            uint64_t tag_offset = 0, extent = 0;
            result = get_extent(image, offset, &tag, &tag_offset, &extent);
            if (result != STS_OK) {
                // The old retrieve, if there was one, is gone by now, so the session can end. The
                // next read then starts a new one.
                finish_vfst_session(image);
                break;
            }
            if (extent == 0) {
                pgn_log_debug(ctx, "read_image got zero length blob, bailing out\n");
                end_of_data = true;
                finish_vfst_session(image);
                break;
            }
            const vfst2_status_t status = start_vfst_retrieve(image, tag, tag_offset, extent);
            if (status != VFST2_SUCCESS) {
                result = pgn_vfst_error_to_sts(status);
                // start_vfst_retrieve has already destroyed its retrieve on failure, which leaves
                // only the session to end.
                finish_vfst_session(image);
                break;
            }
        }
        const uint64_t wanted = length - *read;
        vfst2_buffer_t *b = nullptr;
        vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_BUFFER_CREATE, [&](char **m) {
            return vfst2_buffer_create(0, 0, &b, m);
        });
        if (status == VFST2_SUCCESS)
            status = PGNVFST_TIMED(image, PGNVFST_BUFFER_ATTACH_MEMORY, [&](char **m) {
                return vfst2_buffer_attach_memory(b, buffer, wanted, 0, 0, m);
            });
        // Never beyond the extent, even though the buffer is attached with all the room the host
        // has left.
        const uint64_t chunk = std::min(wanted, s->blob_end_offset - s->current_blob_offset);
        uint64_t got = 0, left = 0;
        if (status == VFST2_SUCCESS) {
            const double start = pgnvfst_now();
            status = PGNVFST_TIMED(image, PGNVFST_RETRIEVE_BUFFER, [&](char **m) {
                return vfst2_retrieve_buffer(s->retrieve, b, chunk, 0, 0, &got, &left, m);
            });
            // Retrieves add to the same counter as stores, and the time counts even when the call
            // failed.
            image->close_latency_ms += elapsed_ms(start);
        }
        if (status != VFST2_SUCCESS) {
            result = pgn_vfst_error_to_sts(status);
        } else if (got != chunk) {
            // The BLOB holds less than its extent says: the image's data is short.
            pgn_log_error(ctx, "VFST retrieve delivered %llu bytes of %llu at image offset %llu\n",
                          ull(got), ull(chunk), ull(offset));
            result = STS_ERR_SOFTWARE;
        } else {
            pgn_log_debug(ctx, "bytes retrieved %lld \n", static_cast<long long>(got));
        }
        buffer_done(image, b, false, status, &result);
        if (result != STS_OK)
            break;
        // Both offsets move by the same amount, which keeps the image offset tied to its byte in
        // the BLOB. The local offset moves along, so the next pass looks up again only when the
        // extent is used up.
        s->current_image_offset += got;
        s->current_blob_offset += got;
        *read += got;
        offset += got;
        buffer += got;
    }
    return result;
}

// Builds the target's BLOBs from the source's tags instead of from host memory. get_extent moves
// the source's position and cache, while the target's position moves through pgnvfst_blob_grew. On
// failure, included keeps the bytes taken in by earlier passes.
sts_t pgnvfst_include_in_image(pgn_image_handle_t *target, pgn_image_handle_t *source,
                               uint64_t source_offset, uint64_t length, uint64_t target_offset,
                               uint64_t *included) {
    pgnvfst_state_t *t = target->vfst;
    if (!t || !source->vfst || t->retrieve)
        pgn_assert_report(__FILE__, __func__, __LINE__, "include into image %s in no state to",
                          target->image_name);
    const stspi_host_context_t *ctx = target->host_context;
    *included = 0;
    // A target offset below the target's position is answered as an invalid argument here, where
    // pgnvfst_write answers a software error.
    sts_t result =
        pgnvfst_run_position(target, target_offset, STS_ERR_INVALID_ARG,
                             "VFST gap from offset %lld to %lld found. Finish processing\n");
    if (result != STS_OK)
        return result;
    while (length > 0 && result == STS_OK) {
        const vfst2_tag_t *tag = nullptr;
        uint64_t tag_offset = 0, extent = 0;
        if ((result = get_extent(source, source_offset, &tag, &tag_offset, &extent)) != STS_OK) {
            pgn_log_error(ctx, "Could'nt get the VFST source tag for image %s and offset %llu \n",
                          source->image_name, ull(source_offset));
            return result;
        }
        // Unlike a read, which ends quietly at the end of the data, an include must find all the
        // bytes it was asked for.
        if (extent == 0) {
            pgn_log_error(ctx, "No data available in source image %s at offset %llu \n",
                          source->image_name, ull(source_offset));
            return STS_ERR_INVALID_ARG;
        }
        uint64_t n = 0;
        // The smallest of extent, length and room decides. With extent 700, length 500 and room
        // 300, this pass takes 300 and fills the BLOB; the next finds 400 left in the cached
        // source extent and takes 200.
        if (!pgnvfst_blob_room(target, std::min(extent, length), &n))
            return STS_ERR_SOFTWARE;
        vfst2_status_t status = pgnvfst_open_blob(target);
        vfst2_buffer_t *b = nullptr;
        if (status == VFST2_SUCCESS)
            status = PGNVFST_TIMED(target, PGNVFST_BUFFER_CREATE,
                                   [&](char **m) { return vfst2_buffer_create(0, 0, &b, m); });
        if (status == VFST2_SUCCESS)
            status = PGNVFST_TIMED(target, PGNVFST_BUFFER_ATTACH_TAG, [&](char **m) {
                return vfst2_buffer_attach_tag(b, tag, 0, 0, m);
            });
        // A tag stands for the whole BLOB, so the buffer is moved to the byte where the source
        // extent begins before n bytes are stored from it.
        if (status == VFST2_SUCCESS)
            status = PGNVFST_TIMED(target, PGNVFST_BUFFER_SEEK, [&](char **m) {
                return vfst2_buffer_seek(b, tag_offset, 0, 0, m);
            });
        if (status == VFST2_SUCCESS) {
            const double start = pgnvfst_now();
            status = PGNVFST_TIMED(target, PGNVFST_STORE_BUFFER, [&](char **m) {
                return vfst2_store_buffer(t->store, b, n, 0, 0, m);
            });
            target->close_latency_ms += elapsed_ms(start);
        }
        // The tag is detached first because it belongs to the source's cache, which may free it at
        // the next look-up.
        buffer_done(target, b, true, status, &result);
        if (result != STS_OK)
            break;
        if (status != VFST2_SUCCESS) {
            result = pgn_vfst_error_to_sts(status);
            break;
        }
        *included += n;
        source_offset += n;
        // Counted before pgnvfst_blob_grew, which may record the BLOB and with it report and clear
        // this counter.
        target->ingest_synth_bytes += n;
        length -= n;
        pgn_log_debug(ctx,
                      "Bytes stitched in this iteration %llu. Total bytes stitched in this call so "
                      "far %llu\n",
                      ull(n), ull(*included));
        result = pgnvfst_blob_grew(target, n);
    }
    return result;
}
