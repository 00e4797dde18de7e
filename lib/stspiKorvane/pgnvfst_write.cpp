// The Parvel write path: the host's contiguous writes stored through a VFST store as BLOBs of at
// most the appliance's BLOB size, each finished BLOB pinned and recorded as an extent of the
// image, and LSU space reserved on the appliance a BLOB at a time.
#include "lib/stspiKorvane/comm.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnvfst_int.h"
#include "lib/stspiKorvane/util.h"
#include "vfst/vfst2_buffer.h"
#include "vfst/vfst2_store.h"

#include <algorithm>

namespace {

long long ll(uint64_t v) {
    return static_cast<long long>(v);
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Needs the store, so it has to run before finish_vfst_store destroys it. The figures land in the
// image, where pgnvfst_set_extent picks them up for the extent's record.
void get_link_statistics(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    vfst2_link_statistics_t link{};
    PGNVFST_TIMED(image, PGNVFST_STORE_LINK_STATISTICS, [&](char **m) {
        vfst2_status_t status = vfst2_store_get_link_statistics(s->store, 0, 0, &link, m);
        // A failed query reports zeros instead of half-filled figures. The status is returned only
        // for the timed call to handle; it does not fail the BLOB.
        if (status != VFST2_SUCCESS)
            link = {};
        return status;
    });
    // Zero seconds give a rate of 0 instead of a division by zero. 10485760 bytes in 2 seconds
    // give 5120.0.
    const double write_rate =
        image->write_seconds > 0 ? double(image->bytes_written) / image->write_seconds / 1024 : 0;
    const double include_rate = image->include_seconds > 0
                                    ? double(image->bytes_included) / image->include_seconds / 1024
                                    : 0;
    pgn_log_debug(image->host_context,
                  "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, KB/sec "
                  "%.1f, Bytes virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, Bytes "
                  "actual_rx=%llu, %s time (ms)=%.1f\n",
                  image->image_name, ull(image->bytes_written), write_rate,
                  ull(image->bytes_included), include_rate, ull(link.virtual_sent),
                  ull(link.actual_sent), ull(link.virtual_received), ull(link.actual_received),
                  "PARVEL", image->plugin_seconds * 1000);
    image->virtual_tx = link.virtual_sent;
    image->virtual_rx = link.virtual_received;
    image->actual_tx = link.actual_sent;
    image->actual_rx = link.actual_received;
}

// Called by finish_vfst_store between finishing and destroying the store: the handle must still
// exist. As with the link figures, a failed query leaves zeros and the BLOB goes on.
void get_chargeback_statistics(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    uint64_t counts[3] = {};
    PGNVFST_TIMED(image, PGNVFST_STORE_OPERATION_STATISTICS, [&](char **m) {
        vfst2_status_t status = vfst2_store_get_operation_statistics(s->store, 0, 0, counts, m);
        if (status != VFST2_SUCCESS)
            counts[0] = counts[1] = counts[2] = 0;
        return status;
    });
    pgn_log_debug(image->host_context,
                  "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, Bytes "
                  "unique_compressed=%llu\n",
                  image->image_name, ull(counts[0]), ull(counts[1]), ull(counts[2]));
    image->input_bytes = counts[0];
    image->unique_precompressed = counts[1];
    image->unique_compressed = counts[2];
}

uint64_t elapsed_ms(double start) {
    const double d = pgnvfst_now() - start;
    return d > 0 ? static_cast<uint64_t>(d * 1000) : 0;
}

} // namespace

// Opens the store that takes one BLOB, within a session already started. On failure s->store is
// null again and the session is left for the caller to end, as pgnvfst_open_blob does.
vfst2_status_t start_vfst_store(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_STORE_CREATE, [&](char **m) {
        return vfst2_store_create(s->session, 0, 0, &s->store, m);
    });
    if (status == VFST2_SUCCESS) {
        uint32_t flags = uint32_t(VFST2_FLAG_FILTER_METADATA | VFST2_FLAG_SKIP_COMPACTION);
        if (image->transport == PGN_TRANSPORT_VFST_PARVEL)
            flags |= uint32_t(VFST2_FLAG_VNP);
        status = PGNVFST_TIMED(image, PGNVFST_STORE_START,
                               [&](char **m) { return vfst2_store_start(s->store, flags, 0, m); });
    }
    if (status != VFST2_SUCCESS && s->store) {
        PGNVFST_TIMED(image, PGNVFST_STORE_DESTROY,
                      [&](char **m) { return vfst2_store_destroy(s->store, 0, 0, m); });
        s->store = nullptr;
    }
    // Restarts the time that the BLOB's extent record will report, also when the store could not
    // be started.
    image->plugin_seconds = 0;
    return status;
}

// Ends the BLOB's store, and destroys it even when finishing failed. The first failure is the one
// returned. Clearing the cache resets the offset in the BLOB, so anyone who needs the BLOB's
// length must take it beforehand.
vfst2_status_t finish_vfst_store(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    const vfst2_status_t finished = PGNVFST_TIMED(image, PGNVFST_STORE_FINISH, [&](char **m) {
        return vfst2_store_finish(s->store, 0, 0, m);
    });
    if (image->reply_flags & OST_IMG_FLAG_CHARGEBACK)
        get_chargeback_statistics(image);
    const vfst2_status_t destroyed = PGNVFST_TIMED(image, PGNVFST_STORE_DESTROY, [&](char **m) {
        return vfst2_store_destroy(s->store, 0, 0, m);
    });
    s->store = nullptr;
    pgnvfst_cache_clear(s);
    return finished != VFST2_SUCCESS ? finished : destroyed;
}

// Closes the open BLOB in a fixed order: tag it, pin it, collect statistics, finish store and
// session, then record the extent. Tagging and statistics need the open store. Store and session
// are finished even when tagging or pinning failed, and a BLOB with any failure before the record
// is not recorded.
sts_t finish_blob_in_image(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    const stspi_host_context_t *ctx = image->host_context;
    // Both values are taken now because finish_vfst_store resets current_blob_offset. With the
    // image at 5000 and 2000 bytes in the BLOB, the extent starts at 3000 and is 2000 long.
    const uint64_t length = s->current_blob_offset;
    const uint64_t blob_offset = s->current_image_offset - s->current_blob_offset;
    vfst2_tag_t *tag = pgnvfst_tag_new(s);
    sts_t result = STS_OK;
    bool held = false;
    if (!tag) {
        // No early return: the store and the session below must still be closed.
        result = STS_ERR_NOMEM;
    } else {
        const double start = pgnvfst_now();
        const vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_STORE_TAG, [&](char **m) {
            return vfst2_store_tag(s->store, 0, 0, tag, m);
        });
        // Added before the record is sent, so tagging counts towards this BLOB's latency.
        image->close_latency_ms += elapsed_ms(start);
        result = pgn_vfst_error_to_sts(status);
        if (result == STS_OK) {
            result = manage_tag(image, tag, OST_VFST_HOLD_TAG);
            // Remembers that a pin is in place, so that a later failure drops it only when there
            // is one.
            held = result == STS_OK;
        }
    }
    get_link_statistics(image);
    const vfst2_status_t s1 = finish_vfst_store(image);
    // Comes after the store, which was created in this session, and runs whatever the store's
    // result was.
    const vfst2_status_t s2 = finish_vfst_session(image);
    if (s1 != VFST2_SUCCESS || s2 != VFST2_SUCCESS) {
        // A BLOB whose store or session did not finish is not recorded; its pin goes back.
        if (held)
            manage_tag(image, tag, OST_VFST_DROP_TAG);
        // A failure to finish replaces an earlier tagging or pinning error, and the store's
        // failure goes before the session's. The result of dropping the pin is not looked at.
        result = pgn_vfst_error_to_sts(s1 != VFST2_SUCCESS ? s1 : s2);
    } else if (result == STS_OK) {
        bool answered = false;
        result = pgnvfst_set_extent(image, blob_offset, tag, length, &answered);
        // The appliance refused the record: its pin is all that keeps the BLOB, so it goes back.
        // An unanswered record leaves the appliance's map unknown, and nothing more is sent.
        if (result != STS_OK && answered) {
            // The outcome shows only in the log line; result keeps the appliance's refusal.
            const sts_t dropped = manage_tag(image, tag, OST_VFST_DROP_TAG);
            pgn_log_error(ctx,
                          "The extent at image offset %llu (%llu bytes) was refused; its BLOB "
                          "was %s.\n",
                          ull(blob_offset), ull(length),
                          dropped == STS_OK ? "released" : "not released");
        }
    }
    pgnvfst_tag_free(tag);
    return result;
}

// Limits a chunk so that it never crosses the maximum size, which is why pgnvfst_blob_grew can
// test for equality. With a maximum of 1000 and 900 stored, a wish for 250 gives 100.
bool pgnvfst_blob_room(pgn_image_handle_t *image, uint64_t wanted, uint64_t *chunk) {
    const pgnvfst_state_t *s = image->vfst;
    // Also keeps the subtraction below from wrapping. A BLOB that reached its maximum should
    // already have been closed by pgnvfst_blob_grew.
    if (s->current_blob_offset >= s->max_blob_size) {
        pgn_log_error(image->host_context,
                      "VFST BLOB of %llu bytes has no room left (at most %llu)\n",
                      ull(s->current_blob_offset), ull(s->max_blob_size));
        return false;
    }
    *chunk = std::min(wanted, s->max_blob_size - s->current_blob_offset);
    return true;
}

// An offset equal to the position changes nothing and the open BLOB goes on growing. A BLOB covers
// one unbroken range of the image, so one that is open must end before the position can jump.
sts_t pgnvfst_run_position(pgn_image_handle_t *image, uint64_t offset, sts_t seek_back,
                           const char *gap_line) {
    pgnvfst_state_t *s = image->vfst;
    const stspi_host_context_t *ctx = image->host_context;
    if (offset < s->current_image_offset) {
        pgn_log_error(ctx, "VFST seek back from offset %lld not allowed\n",
                      ll(s->current_image_offset));
        return seek_back;
    }
    if (offset > s->current_image_offset) {
        // With nothing in the current BLOB there is nothing to record, and the jump is made
        // without a log line.
        if (s->current_blob_offset != 0) {
            pgn_log_info(ctx, gap_line, ll(s->current_image_offset), ll(offset));
            if (sts_t rc = finish_blob_in_image(image); rc != STS_OK)
                return rc;
        }
        // Set only after the BLOB is finished, because finish_blob_in_image works out the BLOB's
        // start from the old position. With 4096 bytes stored from 0 and a write at 8192, the
        // extent recorded is 0 to 4096.
        s->current_image_offset = offset;
    }
    return STS_OK;
}

// Called before each chunk, but does its work just for the first bytes of a BLOB.
vfst2_status_t pgnvfst_open_blob(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    // A started session stands for an open store as well: the two are opened together here and
    // closed together in finish_blob_in_image.
    if (s->session_started)
        return VFST2_SUCCESS;
    vfst2_status_t status = start_vfst_session(image);
    if (status == VFST2_SUCCESS)
        status = start_vfst_store(image);
    // A session without a store must not stay started, or the next call would report success with
    // no store to write to.
    if (status != VFST2_SUCCESS && s->session_started) {
        const vfst2_status_t finished = finish_vfst_session(image);
        // Only logged, since the caller should get the failure that kept the BLOB from opening.
        if (finished != VFST2_SUCCESS)
            pgn_vfst_log_failure(image->host_context, finished, nullptr,
                                 "VFST disconnection failed.");
    }
    return status;
}

// Moves the position and, at exactly the maximum size, closes and records the BLOB, so its result
// can be an appliance error about bytes already stored. Callers must update their counters first,
// as the record reports and may clear them.
sts_t pgnvfst_blob_grew(pgn_image_handle_t *image, uint64_t n) {
    pgnvfst_state_t *s = image->vfst;
    s->current_image_offset += n;
    s->current_blob_offset += n;
    return s->current_blob_offset == s->max_blob_size ? finish_blob_in_image(image) : STS_OK;
}

// Splits the host's bytes at BLOB boundaries. With a maximum of 1000 and 900 bytes in the open
// BLOB, a write of 250 stores 100, records the full BLOB, then opens another for the remaining
// 150.
sts_t pgnvfst_write(pgn_image_handle_t *image, const uint8_t *buffer, uint64_t length,
                    uint64_t offset, uint64_t *written) {
    pgnvfst_state_t *s = image->vfst;
    if (!s || s->retrieve)
        pgn_assert_report(__FILE__, __func__, __LINE__, "Parvel write on image %s in no state to",
                          image->image_name);
    *written = 0;
    sts_t result =
        pgnvfst_run_position(image, offset, STS_ERR_SOFTWARE,
                             "VFST gap from offset %lld to %lld found, finish processing\n");
    if (result != STS_OK)
        return result;
    while (length > 0 && result == STS_OK) {
        uint64_t chunk = 0;
        // Asked before the BLOB is opened or a buffer made, so returning here leaves nothing to
        // clean up.
        if (!pgnvfst_blob_room(image, length, &chunk))
            return STS_ERR_SOFTWARE;
        vfst2_status_t status = pgnvfst_open_blob(image);
        vfst2_buffer_t *b = nullptr;
        if (status == VFST2_SUCCESS)
            status = PGNVFST_TIMED(image, PGNVFST_BUFFER_CREATE,
                                   [&](char **m) { return vfst2_buffer_create(0, 0, &b, m); });
        if (status == VFST2_SUCCESS)
            status = PGNVFST_TIMED(image, PGNVFST_BUFFER_ATTACH_MEMORY, [&](char **m) {
                // The cast is needed because the same call also serves reads, where the memory is
                // filled, and so takes a pointer to non-const.
                return vfst2_buffer_attach_memory(b, const_cast<uint8_t *>(buffer), chunk, 0, 0, m);
            });
        if (status == VFST2_SUCCESS) {
            const double start = pgnvfst_now();
            status = PGNVFST_TIMED(image, PGNVFST_STORE_BUFFER, [&](char **m) {
                return vfst2_store_buffer(s->store, b, chunk, 0, 0, m);
            });
            image->close_latency_ms += elapsed_ms(start);
        }
        // Each pass makes and destroys its own buffer, also after a failed attach or store. A
        // failed destroy becomes the result only when the store went well; otherwise the store's
        // status is reported below.
        if (b) {
            const vfst2_status_t destroyed =
                PGNVFST_TIMED(image, PGNVFST_BUFFER_DESTROY,
                              [&](char **m) { return vfst2_buffer_destroy(b, 0, 0, m); });
            if (destroyed != VFST2_SUCCESS && status == VFST2_SUCCESS)
                result = pgn_vfst_error_to_sts(destroyed);
        }
        if (result != STS_OK)
            break;
        if (status != VFST2_SUCCESS) {
            result = pgn_vfst_error_to_sts(status);
            break;
        }
        *written += chunk;
        // Has to precede pgnvfst_blob_grew, or the last chunk of a full BLOB would be missing from
        // its record.
        image->ingest_data_bytes += chunk;
        buffer += chunk;
        length -= chunk;
        result = pgnvfst_blob_grew(image, chunk);
    }
    // A partly filled BLOB stays open for the next contiguous write. It is not in the appliance's
    // map until finish_blob_in_image runs.
    return result;
}

// Takes bytes from the image's reserve and asks the appliance for more only when it falls short.
// With 300 reserved, 1000 wanted and a BLOB size of 5000, a whole-BLOB request asks for 5000 and
// leaves 4300; without whole_blob it asks for 700 and leaves 0.
sts_t pgnvfst_reserve_lsu(pgn_image_handle_t *image, uint64_t bytes, bool whole_blob) {
    if (bytes <= image->reserved_lsu_space) {
        image->reserved_lsu_space -= bytes;
        return STS_OK;
    }
    uint64_t request = bytes - image->reserved_lsu_space;
    // Without a Parvel state the size is 0, so the request is never rounded up.
    const uint64_t blob = image->vfst ? image->vfst->max_blob_size : 0;
    if (whole_blob && request < blob)
        request = blob;
    const stspi_host_context_t *ctx = image->host_context;
    ost_handle_pair_t req{image->server_image_handle, request};
    void *body = nullptr;
    sts_t rc = pgn_send_request(image->server->ssh_connection, ctx, OST_RESERVE_LSUSPACE, &req,
                                &body, "Message(OST_RESERVE_LSUSPACE) Send Failed:%s\n",
                                "Reply for OST_RESERVE_LSUSPACE is NULL\n");
    if (rc != STS_OK)
        return rc;
    if (const int32_t status = static_cast<ost_status_t *>(body)->status; status != 0) {
        rc = ostServerErrortoStsErr(status);
        // A refused whole-BLOB request is logged as information and an exact one as an error, but
        // both return the error code.
        pgn_log_write(whole_blob ? PGN_LOG_KIND_INFO : PGN_LOG_KIND_ERROR, __FILE__, __LINE__, ctx,
                      "Received error(%d) from server, OST_RESERVE_LSUSPACE for %lld bytes "
                      "failed\n",
                      rc, ll(request));
        return rc;
    }
    // The reserve changes only once the space is granted, so a failure leaves it as it was. The
    // request covers at least the shortfall, so the subtraction cannot go below zero.
    image->reserved_lsu_space += request;
    image->reserved_lsu_space -= bytes;
    return STS_OK;
}
