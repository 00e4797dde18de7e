// The appliance's map of a Parvel image: an extent record per finished BLOB, the look-up of the
// extent that holds an image offset (kept in a one-extent tag cache), and the pins on freshly
// stored BLOBs; tags go to the appliance as their hexadecimal text.
#include "lib/stspiKorvane/comm.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnvfst_int.h"
#include "lib/stspiKorvane/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using text_t = std::unique_ptr<char, decltype(&std::free)>;

// The tag's text, NUL-terminated; null (after the failure line) when it cannot be made.
text_t tag_text(pgn_image_handle_t *image, const vfst2_tag_t *tag, sts_t *rc) {
    // Two hexadecimal digits a byte plus the NUL: a tag of 20 bytes needs 41 characters.
    // tag_text_valid holds the texts that come back to the same two digits a byte.
    const uint32_t length = 2 * image->vfst->tag_length + 1;
    text_t text(static_cast<char *>(std::calloc(1, length)), &std::free);
    if (!text) {
        *rc = STS_ERR_NOMEM;
        return text;
    }
    const vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_TAG_TO_ASCII, [&](char **m) {
        return vfst2_tag_to_ascii(tag, text.get(), length, m);
    });
    // Ends the text inside its buffer whatever the conversion wrote, since it goes on as a plain C
    // string into requests and log lines.
    text.get()[length - 1] = '\0';
    if (status != VFST2_SUCCESS) {
        *rc = pgn_vfst_error_to_sts(status);
        // An empty pointer is the one sign of failure the callers test. rc is written on failure
        // alone, so they start it at STS_OK.
        text.reset();
    }
    return text;
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// A tag text as the appliance must send it: exactly 2 × the tag length hexadecimal digits.
bool tag_text_valid(const char *text, uint32_t tag_length) {
    // The length is settled before the digits, and get_extent relies on it when it hands
    // vfst2_ascii_to_tag a fixed count of 2 × the tag length. With a tag length of 2, "12aF"
    // passes, "12a" fails here and "12g4" fails in the loop.
    if (!text || std::strlen(text) != size_t(2) * tag_length)
        return false;
    // The cast keeps a byte above 0x7F from reaching isxdigit as a negative value, for which its
    // behaviour is undefined.
    for (const char *p = text; *p; p++)
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

} // namespace

// Maps length bytes of the image, from offset on, to the BLOB's bytes from 0 on, and sends the
// statistics along. finish_blob_in_image calls this once store and session have ended, so the link
// and chargeback figures must already have been copied into the image by then.
sts_t pgnvfst_set_extent(pgn_image_handle_t *image, uint64_t offset, const vfst2_tag_t *tag,
                         uint64_t length, bool *answered) {
    *answered = false;
    if (!image || !tag || !image->vfst)
        pgn_assert_report(__FILE__, __func__, __LINE__, "set_extent without an image or a tag");
    const stspi_host_context_t *ctx = image->host_context;
    sts_t rc = STS_OK;
    text_t text = tag_text(image, tag, &rc);
    if (!text)
        return rc;
    const bool chargeback = image->reply_flags & OST_IMG_FLAG_CHARGEBACK;
    const bool v3 = pgn_server_version(image->server) >= 6;
    // Value initialisation zeroes the slots not filled below, such as 5 to 7 when the image has no
    // chargeback flag.
    ost_vfst_set_extent_request_t req{};
    req.handle = image->server_image_handle;
    req.offset = offset;
    // The request borrows the text, so text has to stay alive until the send has returned.
    req.tag = text.get();
    req.tag_offset = 0;
    req.length = length;
    uint64_t *st = req.stats;
    st[0] = image->virtual_tx;
    st[1] = image->virtual_rx;
    st[2] = image->actual_tx;
    st[3] = image->actual_rx;
    // Whole milliseconds counted from the point where start_vfst_store zeroed the seconds: 1.5
    // seconds become 1500.
    st[4] = static_cast<uint64_t>(image->plugin_seconds * 1000);
    if (chargeback) {
        st[5] = image->input_bytes;
        st[6] = image->unique_precompressed;
        st[7] = image->unique_compressed;
    }
    st[8] = image->ingest_data_bytes;
    st[9] = image->unique_precompressed;
    st[10] = image->ingest_synth_bytes;
    st[11] = image->data_extents;
    st[12] = image->synth_extents;
    st[13] = image->close_latency_ms;
    // The server version outranks chargeback: version 6 gets V3 with or without the flag, version
    // 5 gets V2 with it and the plain message without it. The name below must follow the same
    // choice, because the send failure line shows it.
    const uint32_t id = v3           ? OST_VFST_SET_EXTENT_V3
                        : chargeback ? OST_VFST_SET_EXTENT_V2
                                     : OST_VFST_SET_EXTENT;
    const char *name = v3           ? "OST_VFST_SET_EXTENT_V3"
                       : chargeback ? "OST_VFST_SET_EXTENT_V2"
                                    : "OST_VFST_SET_EXTENT";
    if (v3)
        pgn_log_debug(ctx,
                      "Accelerator stats - IngestDataBytes:%llu, IngestUniqueBytes:%llu, "
                      "IngestSynthBytes:%llu, DataExtents:%llu, SynthExtents:%llu, "
                      "CloseLatencyMS:%llu.\n",
                      ull(st[8]), ull(st[9]), ull(st[10]), ull(st[11]), ull(st[12]), ull(st[13]));
    void *body = nullptr;
    char send_failed[128];
    // The result is itself a format: the doubled percent sign leaves one %s in it, to be filled
    // when the failure line is written.
    snprintf(send_failed, sizeof send_failed, "Message(%s) send failed: %%s\n", name);
    rc = pgn_send_request(image->server->ssh_connection, ctx, id, &req, &body, send_failed,
                          "Reply for OST_VFST_SET_EXTENT is NULL\n");
    // Cleared before rc is looked at, so the next extent starts from zero even when this request
    // failed. Writes, includes, reads and the tagging of a BLOB add to these image-wide counters,
    // so whatever belongs to this extent must be added before the call.
    if (v3) {
        image->ingest_data_bytes = image->ingest_synth_bytes = 0;
        image->data_extents = image->synth_extents = 0;
        image->close_latency_ms = 0;
    }
    // answered is still false here, which tells finish_blob_in_image to leave the BLOB's pin
    // alone. From the next step on a failure is a refusal, and the pin is dropped.
    if (rc != STS_OK)
        return rc;
    *answered = true;
    if (const int32_t status = static_cast<ost_status_t *>(body)->status; status != 0) {
        rc = ostServerErrortoStsErr(status);
        pgn_log_error(ctx, PGN_RECEIVED_ERROR, rc);
        return rc;
    }
    pgn_log_debug(ctx, "Set extent for BLOB tag %s img offset %llu tag offset %llu length %llu\n",
                  text.get(), ull(offset), 0ull, ull(length));
    return STS_OK;
}

// For callers that need only the result and not whether a failure was a refusal or a missing
// answer.
sts_t set_extent(pgn_image_handle_t *image, uint64_t offset, const vfst2_tag_t *tag,
                 uint64_t length) {
    bool answered = false;
    return pgnvfst_set_extent(image, offset, tag, length, &answered);
}

// Finds the BLOB, the offset in it and the bytes available from there for an image offset, and
// moves the state's position to that offset. The tag handed out still belongs to the state: the
// next look-up that misses the cache, or pgnvfst_cache_clear, frees it.
sts_t get_extent(pgn_image_handle_t *image, uint64_t offset, const vfst2_tag_t **tag,
                 uint64_t *tag_offset, uint64_t *length) {
    if (!image || !image->vfst || !tag || !tag_offset || !length)
        pgn_assert_report(__FILE__, __func__, __LINE__, "get_extent without its arguments");
    pgnvfst_state_t *s = image->vfst;
    const stspi_host_context_t *ctx = image->host_context;
    *tag = nullptr;
    *tag_offset = *length = 0;
    // The subtractions are ordered so that nothing wraps: the first test guards the second. With
    // image offset 1000 at BLOB offset 200 and the extent's end at 700, a request for 1100 hits,
    // as 100 is below 500, and gives tag offset 300 and length 400.
    if (s->cached_tag && s->current_image_offset <= offset &&
        offset - s->current_image_offset < s->blob_end_offset - s->current_blob_offset) {
        pgn_log_debug(ctx,
                      "Tag cache hit. Requested image offset %llu, blob start offset %llu, blob "
                      "end offset %llu. Available length %llu\n",
                      ull(offset), ull(s->current_blob_offset), ull(s->blob_end_offset),
                      ull(s->blob_end_offset - s->current_blob_offset));
        *tag_offset = s->current_blob_offset + (offset - s->current_image_offset);
        *length = s->blob_end_offset - *tag_offset;
    } else {
        ost_handle_pair_t req{image->server_image_handle, offset};
        void *body = nullptr;
        sts_t rc = pgn_request(image->server->ssh_connection, ctx, OST_VFST_GET_EXTENT, &req, &body,
                               "Message(OST_VFST_GET_EXTENT) send failed: %s\n",
                               "Reply for OST_VFST_GET_EXTENT is NULL\n", PGN_RECEIVED_ERROR);
        if (rc != STS_OK)
            return rc;
        const auto *reply = static_cast<const ost_vfst_get_extent_reply_t *>(body);
        // No extent at this offset is a success with a null tag and length 0, so callers must test
        // the length. The cached position stays as it was.
        if (reply->length == 0)
            return STS_OK;
        // The reply's text becomes a tag only when it is one of this handle's tags, and its
        // extent must fit in a BLOB's 64-bit offsets.
        if (!tag_text_valid(reply->tag, s->tag_length) ||
            reply->tag_offset > UINT64_MAX - reply->length) {
            pgn_log_error(ctx,
                          "OST_VFST_GET_EXTENT for offset %llu returned an invalid extent (tag "
                          "text of %zu characters, %u expected; tag offset %llu, length %llu)\n",
                          ull(offset), reply->tag ? strlen(reply->tag) : size_t(0),
                          2 * s->tag_length, ull(reply->tag_offset), ull(reply->length));
            return STS_ERR_SOFTWARE;
        }
        pgn_log_trace(ctx,
                      "Get extent for offset %llu returned tag %s. Offset %llu, length %llu \n",
                      ull(offset), reply->tag, ull(reply->tag_offset), ull(reply->length));
        // The new tag is filled completely before it replaces the cached one, so a failed
        // allocation or conversion leaves the cache and its offsets consistent.
        vfst2_tag_t *fresh = pgnvfst_tag_new(s);
        if (!fresh)
            return STS_ERR_NOMEM;
        pgn_log_debug(ctx, "ASCII tag in %s strlen %lu tlen %u\n", reply->tag,
                      static_cast<unsigned long>(strlen(reply->tag)), s->tag_length);
        const vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_ASCII_TO_TAG, [&](char **m) {
            return vfst2_ascii_to_tag(reply->tag, 2 * s->tag_length, fresh, m);
        });
        if (status != VFST2_SUCCESS) {
            pgnvfst_tag_free(fresh);
            return pgn_vfst_error_to_sts(status);
        }
        pgnvfst_tag_free(s->cached_tag);
        s->cached_tag = fresh;
        *tag_offset = reply->tag_offset;
        *length = reply->length;
    }
    *tag = s->cached_tag;
    // These three describe one point and must change together: image offset, the same byte's
    // offset in the BLOB, and the extent's end. pgnvfst_read advances the first two and compares
    // the second with the third. The sum cannot wrap for a fresh reply, which was checked above.
    s->current_image_offset = offset;
    s->current_blob_offset = *tag_offset;
    s->blob_end_offset = *tag_offset + *length;
    pgn_log_trace(ctx,
                  "Updated tag cache: current image offset %llu, current blob offset %llu, blob "
                  "end offset  %llu.\n",
                  ull(s->current_image_offset), ull(s->current_blob_offset),
                  ull(s->blob_end_offset));
    return STS_OK;
}

// Pins or unpins a BLOB on the appliance by its tag text. finish_blob_in_image holds the tag
// before the extent is recorded, and drops it when finishing fails or the record is refused.
sts_t manage_tag(pgn_image_handle_t *image, const vfst2_tag_t *tag, uint32_t id) {
    if (id != OST_VFST_HOLD_TAG && id != OST_VFST_DROP_TAG)
        pgn_assert_report(__FILE__, __func__, __LINE__, "manage_tag with message 0x%X", id);
    const bool hold = id == OST_VFST_HOLD_TAG;
    sts_t rc = STS_OK;
    text_t text = tag_text(image, tag, &rc);
    if (!text)
        return rc;
    ost_handle_text_t req{image->server_image_handle, text.get()};
    void *body = nullptr;
    rc = pgn_request(image->server->ssh_connection, image->host_context, id, &req, &body,
                     hold ? "Message(OST_VFST_HOLD_TAG) send failed: %s\n"
                          : "Message(OST_VFST_DROP_TAG) send failed: %s\n",
                     hold ? "Reply for OST_VFST_HOLD_TAG is NULL\n"
                          : "Reply for OST_VFST_DROP_TAG is NULL\n",
                     PGN_RECEIVED_ERROR);
    if (body)
        pgn_log_debug(image->host_context, "%s tag for %s\n", hold ? "Hold" : "Drop", text.get());
    return rc;
}
