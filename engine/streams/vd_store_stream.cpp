// The local store stream: creation, buffered and unbuffered writes, non-linear writes, hole
// filling, the tag by each tag algorithm, finish, cancel and destroy.
#include "engine/streams/vd_store_stream.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_defer_blob_stitches.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_store_stream_int.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_filter_registrar.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_worker.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

// Shared by the buffered write and the move to another offset, the two places that refuse to go on
// while an untaken tail exists only in the caller's buffer.
const char *const UNBUFFERED_TEXT =
    "The last write call had unbuffered data that this store stream "
    "context does not have. This data would be lost if an attempt "
    "to write at a non-contiguous offset is made.";

// append_pending asks for this pointer after its append, so that it covers the bytes just added;
// do not hold it across a change to the rope.
uint8_t *pending_bytes(vd_store_stream_t *s) {
    return reinterpret_cast<uint8_t *>(zr_rope_text(s->pending));
}

uint32_t pending_length(const vd_store_stream_t *s) {
    return zr_rope_length(s->pending);
}

// Hands the cycle's bytes to the parser and every blocklet it cuts to the parsed store.
zr_errstack_t *parse(vd_store_stream_t *s, zr_log_t *log, uint8_t *base, uint32_t n,
                     uint32_t length, uint32_t final, uint32_t *taken) {
    // Read before anything is stored, because this is where the first blocklet cut in this cycle
    // will land. The loop then advances its own copy by each blocklet's unfiltered length.
    uint64_t position = vd_handle_store_parsed_get_offset(s->store);
    zr_errstack_t *error = vd_blob_parser_add_data(s->parser, base, n, length, final);
    vd_parsed_blocklet_t b;
    while (error == nullptr && vd_blob_parser_next(s->parser, &b)) {
        // The position handed over is where this blocklet starts, so the call must come before the
        // addition below; otherwise the in-order test against next_hashed_offset would miss it.
        vd_store_stream_hash_blocklet(s, position, &b);
        position += b.unfiltered_length;
        error = vd_handle_store_parsed_data(s->store, log, &b);
    }
    if (error != nullptr) {
        // A cycle left half taken is not resumed: the parsed store has failed.
        vd_blob_parser_wait(s->parser);
        return error;
    }
    *taken = vd_blob_parser_get_consumed(s->parser);
    return nullptr;
}

// base[0, n) were presented before; base[n, n + length) are new and already shifted.
zr_errstack_t *store_bytes(vd_store_stream_t *s, zr_log_t *log, uint8_t *base, uint32_t n,
                           uint32_t length, uint32_t final, uint32_t *taken) {
    *taken = 0;
    // Only the new bytes are submitted, since the first n went to the hash thread when they were
    // first presented. A tail presented twice must not enter the digest twice.
    if (s->tag_algorithm == VD_STORE_TAG_HASH && length != 0)
        hash_thread_submit(s->hash_thread, base + n, length);
    zr_errstack_t *error = nullptr;
    // With nothing presented the parser is left alone even on a final call: taken stays 0, equals
    // presented, and the call succeeds.
    if (uint64_t{n} + length != 0)
        error = parse(s, log, base, n, length, final, taken);
    // The wait comes before the error return too. The hash thread reads straight from base, which
    // may be the caller's buffer or the pending rope, and both may change once this function
    // returns.
    if (s->tag_algorithm == VD_STORE_TAG_HASH && length != 0)
        hash_thread_wait(s->hash_thread);
    if (error != nullptr)
        return error;
    // Widened to 64 bits because n and length are each 32 bits wide and their sum could wrap.
    const uint64_t presented = uint64_t{n} + length;
    if (*taken > presented)
        return zr_errstack_create(6, "Stored length too high.");
    // A final call allows no tail: whatever the parser did not take would be missing from the
    // BLOB.
    if (final != 0 && *taken != presented)
        return zr_errstack_create(6, "Did not store all data.");
    // Marks an untaken tail. With n = 100, length = 900 and taken = 700, presented is 1000 and 300
    // bytes remain. The buffered write copies them into pending and clears the mark; the partial
    // write leaves it set, so the caller must present them again.
    s->unbuffered = *taken != presented ? 1 : 0;
    return nullptr;
}

// Appends the new bytes to the pending rope, shifted there: the caller's buffer stays as it is.
uint8_t *append_pending(vd_store_stream_t *s, const void *data, uint32_t length) {
    // Measured before the append: the first n bytes were shifted when they arrived, and shifting
    // them again would spoil them. Only base[n, n + length) is munged below.
    const uint32_t n = pending_length(s);
    zr_rope_append_bytes(s->pending, data, length);
    uint8_t *base = pending_bytes(s);
    if (s->format.shift != 0)
        vd_munge_buffer(base + n, length, s->format.shift);
    return base;
}

// Both write calls start here. A saved tag blocks further writes because the tag was computed over
// the data stored up to then.
zr_errstack_t *usable(vd_store_stream_t *s) {
    if (s->failed != 0)
        return vd_store_stream_refuse_failed();
    if (s->saved_tag != nullptr)
        return zr_errstack_create(
            7, "Writing BLOB data after the tag has been retrieved is not supported.");
    return nullptr;
}

zr_errstack_t *observe_length(void *context, char *value) {
    auto *s = static_cast<vd_store_stream_t *>(context);
    // The value buffer must hold 128 bytes; a 64-bit number takes at most 20 digits, so the text
    // is not cut.
    std::snprintf(value, 128, "%" PRIu64, vd_store_stream_get_length(s));
    return nullptr;
}

// A failure can leave some of the observables in place. The caller then runs detach_observables,
// as vd_store_stream_create does.
zr_errstack_t *attach_observables(vd_store_stream_t *s) {
    zr_observe_attach(s->observe, s);
    zr_observe_update(s->observe, "Stream Type", "Store", 0);
    zr_errstack_t *e = zr_observe(s->observe, observe_length, s, "Length", 0);
    if (e == nullptr)
        e = zr_observe(s->observe, observe_length, s, "Offset", 0);
    return e;
}

// Does nothing when no observer was attached. Later removals go on after an earlier one fails,
// with the errors folded into one, and observe is cleared so that a second call has no effect.
zr_errstack_t *detach_observables(vd_store_stream_t *s) {
    if (s->observe == nullptr)
        return nullptr;
    zr_errstack_t *e = zr_observe_remove(s->observe, "Stream Type", 0);
    e = zr_errstack_keep_first(e, zr_observe_deregister(s->observe, s, "Offset", true, 0));
    e = zr_errstack_keep_first(e, zr_observe_deregister(s->observe, s, "Length", true, 0));
    zr_observe_detach(s->observe, s);
    s->observe = nullptr;
    return e;
}

// Frees what the record owns; the parsed store must have ended.
void free_stream(vd_store_stream_t *s, zr_log_t *log) {
    // Both guards are overwritten before the memory is freed, so that vd_store_stream_check can
    // tell a dead record from a live one while the bytes are still there.
    s->head_guard = VD_STORE_STREAM_HEAD_DEAD;
    // The NULL tests here and below matter for a stream whose creation failed half way: the record
    // was zeroed first, so parts not yet made are NULL.
    if (s->parser != nullptr)
        vd_blob_parser_destroy(s->parser);
    if (s->store != nullptr)
        vd_handle_store_parsed_destroy(s->store, log);
    if (s->blocklet_hasher != nullptr)
        sgf_destroy(s->blocklet_hasher);
    zr_mem_free(s->zero_buffer);
    if (s->pending != nullptr)
        zr_rope_destroy(s->pending);
    zr_mem_free(s->modify_buffer);
    if (s->hash_thread != nullptr)
        hash_thread_destroy(s->hash_thread);
    if (s->hash_of_hashes != nullptr)
        sgf_destroy(s->hash_of_hashes);
    zr_mem_free(s->saved_tag);
    if (s->deferred != nullptr) {
        // A failed stream may still hold stitches that were never applied, so they are dropped
        // before the object goes.
        if (s->failed != 0)
            vd_defer_blob_stitches_clear(s->deferred);
        vd_defer_blob_stitches_destroy(s->deferred);
    }
    if (s->protected_blobs != nullptr) {
        // Only a failed stream has its protected BLOBs released here. Any other must arrive with
        // the table empty, which the assertion below checks; vd_store_stream_cancel empties it
        // itself because it does not set failed.
        if (s->failed != 0)
            vd_store_stream_release_protected(s);
        const uint32_t left = s->protected_blobs->entry_count;
        ZR_ASSERT(left == 0, "Destroying store stream with %u protected BLOB(s).", left);
        zr_hash_table_destroy(s->protected_blobs);
    }
    s->tail_guard = VD_STORE_STREAM_TAIL_DEAD;
    zr_mem_free(s);
}

// Stores zeros over [offset, offset + length) in chunks of at most the maximum blocklet length.
// With a maximum of 1000 and a hole of 2500 the chunks are 1000, 1000 and 500. The parser takes no
// part; the blocklets are built here and go straight to the parsed store.
zr_errstack_t *fill_hole(vd_store_stream_t *s, zr_log_t *log, uint64_t offset, uint64_t length) {
    const uint32_t m = s->maximum_blocklet_length;
    if (s->zero_buffer == nullptr)
        s->zero_buffer = static_cast<uint8_t *>(zr_mem_alloc(m));
    // Clears just the bytes the largest chunk of this hole reads. The buffer is kept for later
    // holes, and each call clears what it needs, so a longer hole after a short one does not read
    // uncleared bytes.
    std::memset(s->zero_buffer, 0, std::min<uint64_t>(m, length));
    uint8_t hash[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    uint32_t hashed = 0;
    vd_handle_store_parsed_set_offset(s->store, log, offset);
    while (length != 0) {
        const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(m, length));
        // Chunks of equal length share one hash, so it is computed again only when the length
        // changes: for chunks of 1000, 1000 and 500, twice. The initial 0 forces the first
        // computation.
        if (chunk != hashed) {
            sgf_hash_buffer(s->blocklet_hasher, s->zero_buffer, chunk, hash);
            hashed = chunk;
        }
        vd_parsed_blocklet_t b{};
        zr_errstack_t *error = nullptr;
        if (s->check_data != 0) {
            // A store that checks data matches by bytes, so the zeros go as data.
            vd_parsed_blocklet_initialise_valid(&b, s->zero_buffer, chunk, 0, chunk, chunk,
                                                VD_PARSED_BLOCKLET_HOLE_FILLER, 0, 0, hash,
                                                s->hash_width);
            vd_store_stream_hash_blocklet(s, offset, &b);
            error = vd_handle_store_parsed_data(s->store, log, &b);
        } else {
            // No data pointer is given: the pattern flag, the hash and the length stand for the
            // zeros.
            vd_parsed_blocklet_initialise_valid(&b, nullptr, chunk, 0, chunk, chunk,
                                                VD_PARSED_BLOCKLET_PATTERN |
                                                    VD_PARSED_BLOCKLET_HOLE_FILLER,
                                                0, 0, hash, s->hash_width);
            vd_store_stream_hash_blocklet(s, offset, &b);
            bool stored = false;
            error = vd_handle_store_parsed_hash(s->store, log, &b, 0, &stored);
            // The hash call may report that it stored nothing without an error. There is no data
            // to fall back on here, and passing over it would leave the hole open.
            if (error == nullptr && !stored)
                error = zr_errstack_create(6, "A zero blocklet filling a hole was not stored.");
        }
        if (error != nullptr)
            return error;
        offset += chunk;
        length -= chunk;
    }
    return nullptr;
}

// Each search starts again at offset 0, so a filled hole must have vanished and the next one must
// start further on. The same or a lower start means the filling had no effect, and the error
// replaces an endless loop.
zr_errstack_t *fill_holes(vd_store_stream_t *s, zr_log_t *log) {
    uint64_t start = 0, length = 0;
    bool first = true;
    uint64_t previous = 0;
    while (vd_handle_store_parsed_find_hole(s->store, 0, &start, &length)) {
        // The first flag is needed because a first hole at offset 0 would otherwise compare as not
        // beyond the initial previous value of 0.
        if (!first && start <= previous)
            return zr_errstack_create(6, "Infinite loop in hole detection.");
        first = false;
        previous = start;
        if (zr_errstack_t *error = fill_hole(s, log, start, length))
            return error;
    }
    return nullptr;
}

// The hashes of the blocklets after the last one hashed in order, read back from the new BLOB.
zr_errstack_t *rehash_blocklets(vd_store_stream_t *s, zr_log_t *log) {
    // The stored records must carry the full hash; a shortened one would give a different digest
    // from the one fed by freshly parsed blocklets.
    if (s->full_hash == 0)
        return zr_errstack_create(6, "This function only works when storing the full blocklet "
                                     "hash.");
    vd_blob_blocklet_t *bb = vd_blob_blocklet_create(s->hash_width);
    uint8_t hash[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    zr_errstack_t *error = nullptr;
    bool found = true;
    while (error == nullptr && found) {
        // Each outer pass handles one offset, and the inner loop numbers the records there from 1.
        // Say offset 1000 has a record of span 0 with more set, then one of span 500. Both hashes
        // are added, next_hashed_offset stays at 1000 after the first and becomes 1500 after the
        // second, and the next pass looks there.
        const uint64_t at = s->next_hashed_offset;
        bool more = false;
        for (uint64_t i = 1; error == nullptr; ++i) {
            error = vd_handle_store_parsed_get_blocklet_at_offset(s->store, log, at, i, &found,
                                                                  &more, bb);
            if (error != nullptr || !found)
                break;
            const uint32_t span = vd_blob_blocklet_get_span_length(bb);
            // A record followed by another at the same offset must not cover any bytes, or the
            // following one could not start at that offset.
            if (more && span != 0)
                error = zr_errstack_create(6, "Can't both be true.");
            else if (vd_blob_blocklet_get_offset(bb) != s->next_hashed_offset)
                error = zr_errstack_create(6, "Hashing blocklets out of order.");
            if (error != nullptr)
                break;
            // The order of these additions is the order of the digest, so the hash is added only
            // after the offset check above has passed.
            vd_blob_blocklet_get_hash(bb, hash, s->hash_width);
            sgf_add(s->hash_of_hashes, hash, s->hash_width);
            s->next_hashed_offset += span;
            s->bytes_hashed += span;
            s->blocklets_hashed += 1;
            if (!more)
                break;
        }
        // Nothing after trailing meta-data: the offset stands still.
        if (s->next_hashed_offset == at)
            break;
    }
    vd_blob_blocklet_destroy(bb);
    return error;
}

// Expects the data to be complete: tag_once has pushed the pending bytes, applied the stitches and
// filled the holes before it calls this.
zr_errstack_t *compute_tag(vd_store_stream_t *s, zr_log_t *log, uint8_t *tag) {
    switch (s->tag_algorithm) {
    case VD_STORE_TAG_HASH:
        hash_thread_get_digest(s->hash_thread, tag);
        return nullptr;
    case VD_STORE_TAG_HASH_OF_HASHES: {
        const uint64_t count = vd_handle_store_parsed_get_blocklet_count(s->store);
        // Linear writes hash each blocklet as it is stored, so nothing is read back. Take
        // blocklets of 1000 bytes written at 0 and 2000, with the hole at 1000 filled last: the
        // one at 2000 was skipped, so 2 of 3 are hashed and next_hashed_offset is 2000, where the
        // read-back starts.
        if (count != s->blocklets_hashed)
            if (zr_errstack_t *error = rehash_blocklets(s, log))
                return error;
        const uint64_t length = vd_handle_store_parsed_get_length(s->store);
        // Both totals must agree. The count alone would miss a wrong span, and the byte total
        // alone would miss a record that covers no bytes.
        if (s->blocklets_hashed != count || s->bytes_hashed != length)
            return zr_errstack_create(6,
                                      "Hash of blocklet hashes did not hash every blocklet. Hashed "
                                      "%" PRIu64 " of %" PRIu64 " blocklets. Hashed %" PRIu64
                                      " of %" PRIu64 " bytes.",
                                      s->blocklets_hashed, count, s->bytes_hashed, length);
        sgf_answer_into(s->hash_of_hashes, tag);
        return nullptr;
    }
    case VD_STORE_TAG_SEQUENCE:
        // This tag comes from the BLOB's sequence, not from a digest kept by the stream.
        return vd_blob_next_sequence_tag_checked(vd_handle_store_parsed_get_blob(s->store), log,
                                                 tag);
    default:
        return zr_errstack_create(6, "Unknown BLOB tag algorithm.");
    }
}

// Writes the tag out, computing it (and ending the data) the first time.
zr_errstack_t *tag_once(vd_store_stream_t *s, zr_log_t *log, uint8_t *tag) {
    // Tested first because the untaken tail is in the caller's hands: the stream cannot add it,
    // and a tag computed now would leave it out.
    if (s->unbuffered != 0)
        return vd_store_stream_refuse_unbuffered("Not all BLOB data stored.");
    if (s->failed != 0)
        return vd_store_stream_refuse_failed();
    // A finish after an earlier tag call gets the same bytes, and the steps that end the data do
    // not run twice.
    if (s->saved_tag != nullptr) {
        std::memcpy(tag, s->saved_tag, s->tag_length);
        return nullptr;
    }
    zr_errstack_t *error = nullptr;
    // The order matters: pending bytes first, then deferred stitches, then the holes still left,
    // and the tag last over the completed data. Filling holes earlier would put zeros where a
    // stitch is still to go.
    if (pending_length(s) != 0)
        error = vd_store_stream_push_pending(s, log);
    if (error == nullptr)
        error = vd_store_stream_apply_deferred_stitches(s, log);
    // The failed flag is tested beside the error because a step may mark the stream failed yet
    // return no error. The later steps are then skipped, and the last test turns the flag into an
    // error.
    if (error == nullptr && s->failed == 0)
        error = fill_holes(s, log);
    if (error == nullptr && s->failed == 0)
        error = compute_tag(s, log, tag);
    if (error == nullptr && s->failed != 0)
        error = vd_store_stream_refuse_failed();
    if (error == nullptr) {
        // Saved only on success, since a non-NULL saved_tag is what tells the other calls that the
        // data has ended.
        s->saved_tag = static_cast<uint8_t *>(zr_mem_alloc(s->tag_length));
        std::memcpy(s->saved_tag, tag, s->tag_length);
    }
    return error;
}

} // namespace

// Run at the start of the public calls that take a stream from outside. The return after the
// failed assertion keeps a NULL pointer from being read below.
void vd_store_stream_check(const vd_store_stream_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("Store stream is NULL");
        return;
    }
    ZR_ASSERT(s->head_guard == VD_STORE_STREAM_HEAD, "Store stream Mag1.");
    ZR_ASSERT(s->pending != nullptr, "Buffer is NULL.");
    ZR_ASSERT(s->deferred != nullptr, "Defer stitches object is NULL.");
    ZR_ASSERT(s->protected_blobs != nullptr, "Protected BLOBs hash table is NULL.");
    ZR_ASSERT(s->tail_guard == VD_STORE_STREAM_TAIL, "Store stream Mag2.");
}

zr_errstack_t *vd_store_stream_refuse_failed() {
    return zr_errstack_create(8, "Attempt to continue on error.");
}

zr_errstack_t *vd_store_stream_refuse_unbuffered(const char *text) {
    // The text goes through %s so that a percent sign in it is not taken as a format.
    zr_errstack_t *e = zr_errstack_create(8, "%s", text);
    zr_errstack_add(e, "Previously stored BLOB data missing.");
    return e;
}

zr_errstack_t *vd_store_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                      const vd_store_format_t *format,
                                      const vd_store_options_t *options, zr_observe_t *observe,
                                      vd_store_stream_t **out) {
    *out = nullptr;
    // This check and the algorithm check below come before anything is created, so their returns
    // have nothing to release.
    if (vd_session_handle_get_type(session) != VD_SESSION_HANDLE_TYPE_LOCAL)
        return zr_errstack_create(7, "Invalid handle type passed in.");
    vd_vollerand_t *pool = vd_session_handle_get_vollerand(session);
    const vd_settings_t *settings = vd_vollerand_get_settings(pool);
    const auto algorithm = static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
    // Relies on VD_STORE_TAG_SEQUENCE being the highest tag algorithm; one added above it would be
    // refused here.
    if (algorithm > VD_STORE_TAG_SEQUENCE)
        return zr_errstack_create(9, "Unknown BLOB tag algorithm.");
    // The options travel positionally; the parser alone knows whether it filters.
    const vd_store_parsed_options_t parsed{options->check_data,
                                           options->skip_compaction,
                                           options->skip_compression,
                                           options->skip_deduplication,
                                           format->filter_data_type == 1 ? 1u : 0u,
                                           options->further,
                                           options->vnp_allowed};
    vd_handle_store_parsed_t *store = nullptr;
    if (zr_errstack_t *error = vd_handle_store_parsed_create(session, &parsed, log, &store))
        return error;

    auto *s = static_cast<vd_store_stream_t *>(zr_mem_alloc(sizeof(vd_store_stream_t)));
    // The zeros are relied on: offsets start at 0, the flags are clear, and free_stream recognises
    // by NULL the parts that were not made.
    std::memset(s, 0, sizeof(*s));
    s->head_guard = VD_STORE_STREAM_HEAD;
    s->tail_guard = VD_STORE_STREAM_TAIL;
    s->session = session;
    s->pool = pool;
    s->format = *format;
    s->store = store;
    s->blob_tree = vd_vollerand_get_blob_tree(pool);
    s->tag_algorithm = algorithm;
    s->check_data = options->check_data != 0 ? 1 : 0;
    s->full_hash = vd_settings_get(settings, VD_SETTING_BLOB_STORES_FULL_HASH) != 0 ? 1 : 0;
    s->maximum_blocklet_length =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    s->tag_length = vd_settings_get_blob_tag_length(settings);
    s->hash_width = vd_vollerand_get_blocklet_hash_length(pool);
    const auto function = static_cast<int32_t>(vd_settings_get_signature_function(settings));
    s->pending = zr_rope_create_size(0);
    s->blocklet_hasher = sgf_create(function);
    const auto sources =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_DEFERRED_BLOB_STITCH_SOURCES));
    const auto count =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_DEFERRED_BLOB_STITCH_COUNT));
    s->deferred = vd_defer_blob_stitches_create(sources, count, s->tag_length);
    // The lower bounds keep the arguments usable for small settings: 0 sources is passed as 1, and
    // a tag length below 4 as 4.
    s->protected_blobs = zr_hash_table_create(std::max<uint32_t>(sources, 1),
                                              std::max<uint32_t>(s->tag_length, 4), sizeof(void *));

    zr_errstack_t *error = nullptr;
    // A sequence tag needs neither hasher, so both pointers stay NULL for it.
    if (algorithm == VD_STORE_TAG_HASH)
        error =
            vd_wrapper_create_hash_thread(log, static_cast<uint32_t>(function), &s->hash_thread);
    else if (algorithm == VD_STORE_TAG_HASH_OF_HASHES)
        s->hash_of_hashes = sgf_create(function);
    if (error == nullptr)
        error = vd_blob_parser_create(settings, vd_vollerand_get_parser(pool),
                                      vd_vollerand_get_pattern_matcher(pool), s->check_data, log,
                                      format->filter_data_type, nullptr, &s->parser);
    if (error == nullptr && observe != nullptr) {
        s->observe = observe;
        error = attach_observables(s);
        // The observers are removed at once, because their callbacks read a stream that is about
        // to be freed.
        if (error != nullptr)
            error = zr_errstack_keep_first(error, detach_observables(s));
    }
    if (error != nullptr) {
        // The cancel must precede free_stream, which requires the parsed store to have ended. The
        // caller gets the error and *out remains NULL.
        error = zr_errstack_keep_first(error, vd_handle_store_parsed_cancel(store, log));
        free_stream(s, log);
        return error;
    }
    *out = s;
    return nullptr;
}

// Presents the pending bytes again with no new ones and marks them final, so the parser has to cut
// them all. On success taken equals the pending length, the rope is empty and unbuffered is 0.
zr_errstack_t *vd_store_stream_push_pending(vd_store_stream_t *s, zr_log_t *log) {
    const uint32_t n = pending_length(s);
    uint32_t taken = 0;
    zr_errstack_t *error = store_bytes(s, log, pending_bytes(s), n, 0, 1, &taken);
    if (error == nullptr)
        zr_rope_remove_head(s->pending, taken);
    return error;
}

zr_errstack_t *vd_store_stream_move_to_offset(vd_store_stream_t *s, zr_log_t *log) {
    if (s->unbuffered != 0)
        return vd_store_stream_refuse_unbuffered(UNBUFFERED_TEXT);
    // That digest is fed through the hash thread in the order of the writes, so bytes written out
    // of order would give a wrong tag.
    if (s->tag_algorithm == VD_STORE_TAG_HASH)
        return vd_error_operation_not_supported(
            "78CA0F88", "Non-linear BLOB store is not supported with the current BLOB tag type.");
    // Blocklets stored out of order are skipped by vd_store_stream_hash_blocklet and have to be
    // read back by rehash_blocklets, which needs full hashes. The rule is applied whichever of the
    // remaining tag algorithms is in use.
    if (s->full_hash == 0)
        return vd_error_operation_not_supported(
            "E654E83E", "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
    // The pending bytes belong before the jump, so they are stored while the parser and the parsed
    // store still stand at the old offset.
    if (pending_length(s) != 0)
        if (zr_errstack_t *error = vd_store_stream_push_pending(s, log))
            return error;
    // The parser, the parsed store and parser_offset move together; if one stayed behind, later
    // blocklets would be stored or hashed at the wrong place.
    vd_blob_parser_seek(s->parser, s->write_offset);
    vd_handle_store_parsed_set_offset(s->store, log, s->write_offset);
    s->parser_offset = s->write_offset;
    return nullptr;
}

// Adds a blocklet only if it starts exactly where the hashed run ends. Others are passed over
// without an error and picked up from the stored records when the tag is computed, so b must
// already carry its hash.
void vd_store_stream_hash_blocklet(vd_store_stream_t *s, uint64_t offset,
                                   const vd_parsed_blocklet_t *b) {
    if (s->tag_algorithm != VD_STORE_TAG_HASH_OF_HASHES || offset != s->next_hashed_offset)
        return;
    sgf_add(s->hash_of_hashes, b->hash.bytes, s->hash_width);
    s->next_hashed_offset += b->unfiltered_length;
    s->bytes_hashed += b->unfiltered_length;
    s->blocklets_hashed += 1;
}

// Marks the stream failed and cancels the parsed store if it is still open. An error from that
// cancel is destroyed so that the original cause is what gets reported; the given stack gains a
// line and stays with the caller.
void vd_store_stream_fail(vd_store_stream_t *s, zr_log_t *log, zr_errstack_t *error) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("Missing error stack.");
        return;
    }
    s->failed = 1;
    if (!vd_handle_store_parsed_has_ended(s->store))
        if (zr_errstack_t *e = vd_handle_store_parsed_cancel(s->store, log))
            zr_errstack_destroy(e);
    zr_errstack_add(error, "Error storing BLOB.");
}

// Accepts all the bytes: what the parser leaves is kept in pending, so the caller may reuse its
// buffer on return.
zr_errstack_t *vd_store_stream_write(vd_store_stream_t *s, zr_log_t *log, const void *data,
                                     uint32_t length, uint32_t final) {
    vd_store_stream_check(s);
    if (zr_errstack_t *error = usable(s))
        return error;
    if (s->unbuffered != 0)
        return vd_store_stream_refuse_unbuffered(UNBUFFERED_TEXT);
    // The offsets differ only after a seek, whose actual move was put off until this write.
    if (s->write_offset != s->parser_offset)
        if (zr_errstack_t *error = vd_store_stream_move_to_offset(s, log))
            return error;
    // Parsed straight from the caller's buffer only when nothing is pending and nothing shifts.
    const bool direct = pending_length(s) == 0 && s->format.shift == 0;
    // Counts the pending bytes in front of the new ones. It must be read before append_pending
    // lengthens the rope.
    const uint32_t n = direct ? 0 : pending_length(s);
    uint8_t *base =
        direct ? static_cast<uint8_t *>(const_cast<void *>(data)) : append_pending(s, data, length);
    uint32_t taken = 0;
    zr_errstack_t *error = store_bytes(s, log, base, n, length, final, &taken);
    if (error != nullptr)
        return error;
    // With 1000 bytes written and 700 taken, the last 300 are copied into pending. A next write of
    // 500 is then not direct: it presents n = 300 old and 500 new bytes.
    if (direct)
        zr_rope_set_bytes(s->pending, base + taken, length - taken);
    else
        zr_rope_remove_head(s->pending, taken);
    // store_bytes sets this when a tail is left, but here the tail has just been kept in pending,
    // so the next write may go on.
    s->unbuffered = 0;
    // Both advance by the full length, pending bytes included, and so stay equal until a seek
    // changes write_offset alone.
    s->write_offset += length;
    s->parser_offset += length;
    return nullptr;
}

// The buffer must hold the n bytes left untaken last time, followed by length new ones. Whatever
// lies beyond *taken stays the caller's duty: unbuffered remains set, and the buffered write, a
// move and the tag refuse until it has been presented again.
zr_errstack_t *vd_store_stream_write_partial(vd_store_stream_t *s, zr_log_t *log,
                                             const void *buffer, uint32_t n, uint32_t length,
                                             uint32_t final, uint32_t *taken) {
    vd_store_stream_check(s);
    *taken = 0;
    if (zr_errstack_t *error = usable(s))
        return error;
    if (s->write_offset != s->parser_offset)
        if (zr_errstack_t *error = vd_store_stream_move_to_offset(s, log))
            return error;
    // Bytes kept by an earlier buffered write are stored first. When unbuffered is set, the rope
    // may instead hold the shifted copy of the caller's tail, which must wait for the new bytes.
    if (s->unbuffered == 0 && pending_length(s) != 0)
        if (zr_errstack_t *error = vd_store_stream_push_pending(s, log))
            return error;
    if (s->unbuffered == 0 && n != 0)
        return zr_errstack_create(8,
                                  "An unbuffered write presents %u bytes again; none were "
                                  "left untaken.",
                                  n);
    zr_errstack_t *error = nullptr;
    if (s->format.shift == 0) {
        auto *base = static_cast<uint8_t *>(const_cast<void *>(buffer));
        error = store_bytes(s, log, base, n, length, final, taken);
    } else {
        // The shifted copy of the untaken bytes is ours; the caller's stay as they were.
        if (pending_length(s) != n)
            return zr_errstack_create(8,
                                      "An unbuffered write presents %u bytes again; %u were "
                                      "left untaken.",
                                      n, pending_length(s));
        // Only the new part is appended, as the rope already holds the first n bytes shifted. If
        // 300 of 1000 bytes were left, the next call has n = 300; with length = 500 it appends
        // from buffer + 300 and presents 800.
        uint8_t *base = append_pending(s, static_cast<const uint8_t *>(buffer) + n, length);
        error = store_bytes(s, log, base, n, length, final, taken);
        if (error == nullptr)
            zr_rope_remove_head(s->pending, *taken);
    }
    if (error != nullptr)
        return error;
    // Advances by length, not by *taken: the n old bytes were counted by the call that first
    // brought them.
    s->write_offset += length;
    s->parser_offset += length;
    return nullptr;
}

// Only notes the offset. The next write compares it with parser_offset and makes the move, so
// errors about non-linear storing appear there, and a seek back to the same place before writing
// costs nothing.
void vd_store_stream_seek(vd_store_stream_t *s, uint64_t offset) {
    vd_store_stream_check(s);
    s->write_offset = offset;
}

uint64_t vd_store_stream_tell(vd_store_stream_t *s) {
    vd_store_stream_check(s);
    return s->write_offset;
}

uint64_t vd_store_stream_get_length(vd_store_stream_t *s) {
    vd_store_stream_check(s);
    // Takes the largest of the three, so a part that stands further back does not shorten the
    // result; high_water_mark starts at 0 and counts only once it has been raised.
    return std::max({vd_blob_parser_get_length(s->parser),
                     vd_handle_store_parsed_get_length(s->store), s->high_water_mark});
}

zr_errstack_t *vd_store_stream_flush(vd_store_stream_t *s, zr_log_t *log) {
    vd_store_stream_check(s);
    // Flushes the parsed store alone. Bytes in pending stay there until a later write, a move or
    // the tag takes them.
    return vd_handle_store_parsed_flush(s->store, log);
}

// On success the data is closed: holes are filled and usable refuses further writes, though the
// parsed store stays open until finish or cancel.
zr_errstack_t *vd_store_stream_tag(vd_store_stream_t *s, zr_log_t *log, uint8_t *tag) {
    vd_store_stream_check(s);
    return tag_once(s, log, tag);
}

zr_errstack_t *vd_store_stream_finish(vd_store_stream_t *s, zr_log_t *log, uint8_t *tag) {
    vd_store_stream_check(s);
    zr_errstack_t *error = tag_once(s, log, tag);
    // The parsed store is left open on this path; vd_store_stream_destroy cancels it if nobody has
    // done so before.
    if (error != nullptr)
        return error;
    // The flags and the length are read before the finish call, while the parsed store is still
    // open; the log line below needs them afterwards.
    const bool corrupt =
        (vd_handle_store_parsed_get_blob_flags(s->store) & VD_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    const uint64_t length = vd_handle_store_parsed_get_length(s->store);
    error = vd_handle_store_parsed_finish(s->store, log, tag);
    if (error == nullptr && log != nullptr && vd_vollerand_get_log_blob_operations(s->pool) != 0) {
        char text[VD_BLOB_TAG_TEXT_SIZE] = {};
        vd_blob_tag_data_to_ascii(tag, s->tag_length, text);
        char size[64] = {};
        misc_int64_to_text(static_cast<int64_t>(length), size);
        zr_log_write(log, ZR_LOG_INFORMATION, __FILE__, "", __LINE__, "Stored %sBLOB %s %s %s.",
                     corrupt ? "corrupt " : "", text, size,
                     vd_filter_type_name(vd_blob_parser_get_filter_type(s->parser)));
    }
    return error;
}

// Drops the stitches and protected BLOBs even when the store has ended, so that free_stream finds
// the table empty. Calling it again, or after a finish, returns NULL.
zr_errstack_t *vd_store_stream_cancel(vd_store_stream_t *s, zr_log_t *log) {
    vd_store_stream_check(s);
    vd_defer_blob_stitches_clear(s->deferred);
    vd_store_stream_release_protected(s);
    if (vd_handle_store_parsed_has_ended(s->store))
        return nullptr;
    return vd_handle_store_parsed_cancel(s->store, log);
}

void vd_store_stream_get_operation_statistics(vd_store_stream_t *s,
                                              vd_operation_statistics_t *statistics) {
    vd_store_stream_check(s);
    vd_handle_store_parsed_get_operation_statistics(s->store, statistics);
}

bool vd_store_stream_has_ended(vd_store_stream_t *s) {
    vd_store_stream_check(s);
    return vd_handle_store_parsed_has_ended(s->store);
}

zr_errstack_t *vd_store_stream_destroy(vd_store_stream_t *s, zr_log_t *log) {
    vd_store_stream_check(s);
    // Comes first because the observer callback reads the parser and the parsed store, which are
    // torn down below.
    zr_errstack_t *error = detach_observables(s);
    // A stream left open is cancelled, so that nothing it stored stays referenced.
    if (!vd_handle_store_parsed_has_ended(s->store)) {
        // Set so that free_stream clears the stitches and releases the protected BLOBs, and so
        // that the statistics below leave this stream out.
        s->failed = 1;
        error = zr_errstack_keep_first(error, vd_handle_store_parsed_cancel(s->store, log));
    }
    // Each stream that did not fail and had at least one stitch adds 1 to the counter chosen by
    // its stitch count and 1 to the one chosen by its stitch time.
    if (s->failed == 0 && s->stitch_count != 0) {
        vd_session_handle_add_statistics(s->session, log,
                                         vd_statistics_stitch_count_index(s->stitch_count), 1);
        vd_session_handle_add_statistics(s->session, log,
                                         vd_statistics_stitch_time_index(s->stitch_time), 1);
    }
    free_stream(s, log);
    return error;
}

uint32_t vd_store_stream_buffer_size(uint32_t store_buffer_size, uint32_t block_size,
                                     uint8_t filter_type) {
    // Filter type 1 gets half of the store buffer, the others a third, rounded down to whole
    // blocks. For 1000 bytes and blocks of 64, type 1 gives 500 and then 448; the others give 333
    // and then 320. A share smaller than one block gives 0.
    const uint32_t share = store_buffer_size / (filter_type == 1 ? 2 : 3);
    return block_size == 0 ? share : share - share % block_size;
}
