// VFST store contexts: start, buffers from memory, files and stored BLOBs, seek, length and
// position, tag, cancel, finish, statistics, reference increments and destroy. The bytes go to
// the engine's handle store stream on the session's engine session.
#include "vfst/vfst2_store.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans_store_local_blob.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_handle_file.h"
#include "engine/streams/vd_handle_query.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem_slab.h"
#include "utility/core/zr_pathname.h"
#include "vfst/vfst2_context_use.h"
#include "vfst/vfst2_frame.h"
#include "vfst/vfst2_retrieve.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Puts BLOBs into the store through one context per session, either piece by piece through an
// engine stream or as a whole file. The field s->state carries the order of calls: 0 new, 1
// started, 2 tagged with the stream unfinished, 3 finished, 4 finished by the tag call, 5
// cancelled, 6 destroyed, 7 in error. Start and the whole-file stores need state 0 or 3, buffers
// need state 1, and finish brings the rest back to 3. The store's own mutex guards this state,
// while the session's state changes under the handle's mutex.
constexpr uint32_t DEFAULT_STORE_BUFFER_SIZE = 31457280;

// The format must contain one %s and no other conversion, as the name is all that is passed for
// it.
vfst2_status_t refuse(char **message, vfst2_status_t status, const char *format, const char *name) {
    vfst2_report_error(message, format, name);
    return status;
}

// Most callers use this for whatever state rules the call out, so a store that is finished,
// cancelled or in error can get this answer too.
vfst2_status_t not_started(const char *name, char **message) {
    return refuse(message, VFST2_NOT_STARTED, "%s() failed: Store not started.", name);
}

// Tells whether there is a connection whose counters can be read; ask this before bytes_sent or
// bytes_received.
bool remote(const vfst2_store_t *s) {
    return vd_session_handle_get_type(s->session->session) == VD_SESSION_HANDLE_TYPE_REMOTE;
}

// The connection's byte counters.
uint64_t bytes_sent(const vfst2_store_t *s) {
    // A running total of the connection, not of this store, so it means something only as a
    // difference from a base taken earlier.
    return cs_get_bytes_written(transact_get_cs(
        vd_client_get_transaction(vd_session_handle_get_client(s->session->session))));
}
uint64_t bytes_received(const vfst2_store_t *s) {
    return cs_get_bytes_read(transact_get_cs(
        vd_client_get_transaction(vd_session_handle_get_client(s->session->session))));
}

// Narrows two filter words to the engine's field sizes: the low 8 bits of word 0 and the low 16
// bits of word 2. A word 0 of 0x301 gives 1, and a word 2 of 0x12345 gives 0x2345.
vd_store_format_t format_of(const vfst2_store_t *s) {
    return {uint8_t(s->filter.words[0] & 0xFF), uint16_t(s->filter.words[2] & 0xFFFF)};
}

// The seven words are passed by position, so their order here must stay that of the fields of
// vd_store_options_t.
vd_store_options_t options_of(const vfst2_store_t *s) {
    const uint32_t *w = s->options.words;
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

// The connection's traffic since the stream started (no compression is counted apart).
vfst2_link_statistics_t link_of(const vfst2_store_t *s) {
    // A store without a connection reports zeros. Otherwise the base is subtracted: with a base of
    // 1000 and a counter at 5200, both the actual and the virtual figure for sent bytes are 4200.
    vfst2_link_statistics_t l{};
    if (!remote(s))
        return l;
    l.actual_sent = bytes_sent(s) - s->link_base_sent;
    l.actual_received = bytes_received(s) - s->link_base_received;
    l.virtual_sent = l.actual_sent;
    l.virtual_received = l.actual_received;
    return l;
}

// The staging buffer of file stores: a share of the store buffer size, in whole blocks.
zr_errstack_t *staging_buffer(vfst2_store_t *s, const vfst2_buffer_t *b) {
    // A buffer that names no block size gets the default one, which also keeps the division below
    // from dividing by zero.
    const uint32_t block = b->block_size != 0 ? b->block_size : VFST2_BUFFER_BLOCK_SIZE;
    // The low byte of filter word 0 picks the share: a value of 1 gives half of the limit,
    // anything else a third.
    const uint32_t share = (s->filter.words[0] & 0xFF) != 1 ? 3 : 2;
    // Division rounds down to whole blocks. A limit of 31457280 with share 3 gives 10485760, which
    // is 2560 blocks of 4096; a limit of 6000 gives a share of 2000, which is no whole block, and
    // so size 0.
    const uint32_t size = s->staging_limit / share / block * block;
    ZR_ASSERT(size != 0, "Zero length store buffer!");
    // Turns a zero size into an error for the caller where the assertion does not stop the
    // program; store_file would otherwise read nothing and report success.
    if (size == 0)
        return zr_errstack_create(8, "Zero length store buffer!");
    // The buffer lives as long as the store, so consecutive file buffers with the same block size
    // and format share one allocation.
    if (size == s->staging_size && s->staging != nullptr)
        return nullptr;
    // The old buffer goes before the new one is requested, so that the two are not held at the
    // same time.
    if (s->staging != nullptr)
        zr_huge_pool_free(s->staging);
    s->staging = static_cast<uint8_t *>(zr_huge_pool_try_allocate_buffer(size));
    // Size and pointer are kept in step: after a failed allocation both are empty, and the next
    // call tries again instead of reusing a stale size.
    s->staging_size = s->staging != nullptr ? size : 0;
    return s->staging != nullptr
               ? nullptr
               : zr_errstack_create(10008, "Out of memory allocating %u bytes.", size);
}

// Copies from the file's current position into the stream by way of the staging buffer. Length 0
// means up to the end of the file. On success the file is left after the data that was read, so
// the next call goes on from there.
zr_errstack_t *store_file(vfst2_store_t *s, vfst2_buffer_t *b, uint64_t length) {
    if (b->file == nullptr)
        return zr_errstack_create(8, "The file buffer was attached without opening its file.");
    if (zr_errstack_t *e = staging_buffer(s, b))
        return e;
    // With a staging buffer of 10 MiB and a length of 25 MiB the reads are 10, 10 and 5 MiB, after
    // which the chunk becomes 0 and ends the loop. With length 0 the chunk stays at the full
    // buffer size.
    uint32_t chunk = length != 0 && length <= s->staging_size ? uint32_t(length) : s->staging_size;
    // Remembered so that a failure can put the file back where the caller had it.
    uint64_t start = 0;
    if (zr_errstack_t *e = file_tell(b->file, &start))
        return vd_wrapper_map_error(e, true);
    uint64_t total = 0;
    zr_errstack_t *error = nullptr;
    while (chunk != 0) {
        uint32_t got = 0;
        error = vd_wrapper_read_file(nullptr, nullptr, true, b->file, s->staging, chunk, &got);
        // An empty last read sends nothing to the engine.
        if (error == nullptr && got != 0)
            error =
                vd_handle_store_stream_write_data(s->stream, s->handle->log, s->staging, got, 0);
        // A read shorter than asked ends the loop. That is how a store of length 0 stops: a file
        // that is an exact multiple of the buffer needs one more read, which returns 0 bytes.
        if (error != nullptr || got < chunk)
            break;
        total += got;
        if (length != 0 && length - total <= s->staging_size)
            chunk = uint32_t(length - total);
    }
    // The first error is the one reported; trouble while seeking back does not replace it. Data
    // already written to the stream is not taken back, and the caller puts the store in error.
    if (error != nullptr)
        error = zr_errstack_keep_first(
            error, vd_wrapper_seek_file(nullptr, nullptr, true, b->file, start, 0));
    return error;
}

// Stores from plain or shared memory, starting at the buffer's position. The position moves after
// success alone, so a failed call leaves it where it was.
zr_errstack_t *store_memory(vfst2_store_t *s, vfst2_buffer_t *b, uint64_t length) {
    // The room after the position, so that a huge length cannot wrap past the test.
    const uint64_t room = vfst2_buffer_room(b);
    if (length > room)
        return zr_errstack_create(8, "Data length exceeds buffer length.");
    // Length 0 asks for everything that is left. If nothing is left either, the loop for plain
    // memory makes no engine call.
    const uint64_t n = length != 0 ? length : room;
    zr_errstack_t *e = nullptr;
    if (b->type == VFST2_BUFFER_SHARED_MEMORY) {
        // The key is wrapped in a rope for the duration of the call and released whether the call
        // succeeds or fails.
        zr_rope_t *key = zr_rope_create(b->key);
        e = vd_handle_store_stream_shared_memory_data(s->stream, s->handle->log, key,
                                                      b->segment_kind, b->position, n);
        zr_rope_destroy(key);
    } else {
        const auto *at = static_cast<const uint8_t *>(b->memory) + b->position;
        // The engine takes at most 2^32 - 1 bytes a call.
        for (uint64_t done = 0; e == nullptr && done < n;) {
            // For 5368709120 bytes the pieces are 4294967295 and 1073741825.
            const uint32_t piece = uint32_t(std::min<uint64_t>(n - done, UINT32_MAX));
            e = vd_handle_store_stream_write_data(s->stream, s->handle->log, at + done, piece, 0);
            done += piece;
        }
    }
    if (e == nullptr)
        b->position += length;
    return e;
}

// Takes the handle's mutex, since the session calls read and change the state under that one and
// not under the store's mutex.
void set_session_state(vfst2_store_t *s, uint32_t state) {
    std::lock_guard<std::mutex> hold(s->handle->mutex);
    s->session->state = state;
}

// Common body of the two start calls, which differ in the shift they hand to the flag decoder. It
// makes the engine stream and moves the store to state 1.
vfst2_status_t start(const char *name, vfst2_store_t *s, uint16_t shift, uint32_t low,
                     uint32_t high, char **message) {
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, VFST2_MASK_STORE_START, message))
            return st;
        const uint64_t flags = uint64_t(high) << 32 | low;
        vfst2_context_use<vfst2_store_t> use(s, vfst2_check_store, message);
        if (use.status() != 0)
            return use.status();
        std::lock_guard<std::mutex> hold(s->mutex);
        uint32_t vnp = 0;
        if (vfst2_status_t st = vfst2_store_decode_flags("vfst2_store_start_internal", flags, shift,
                                                         &s->options, &s->filter, &vnp, message))
            return st;
        if (s->state == 1)
            return refuse(message, VFST2_ALREADY_STARTED, "%s() failed: Store already started.",
                          name);
        // States 0 and 3 are the ones without a stream to look after; tagged, cancelled and failed
        // stores have to go through finish first.
        if (s->state != 0 && s->state != 3)
            return refuse(message, VFST2_IN_USE, "%s() failed: Store not finished.",
                          "vfst2_store_start_internal");
        s->vnp = (flags & VFST2_FLAG_VNP) != 0 ? 1 : 0;
        const vd_store_format_t format = format_of(s);
        const vd_store_options_t options = options_of(s);
        if (remote(s)) {
            // Taken before the stream is created, so that the traffic of creating it counts as
            // part of this store.
            s->link_base_sent = bytes_sent(s);
            s->link_base_received = bytes_received(s);
        }
        zr_errstack_t *e = vd_handle_store_stream_create(
            s->session->session, s->handle->log, &format, &options,
            (flags & VFST2_FLAG_SKIP_SOURCE_COMPRESSION) != 0, (flags & VFST2_FLAG_COLOCATED) != 0,
            s->vnp != 0, nullptr, &s->stream);
        if (e == nullptr) {
            // Set after success alone: if the engine cannot create the stream, the store keeps
            // state 0 or 3 and may be started again.
            s->state = 1;
            // Clears the figures of the previous BLOB, and with them anything that
            // vfst2_store_increment_reference_count has added.
            vd_operation_statistics_initialise(&s->statistics);
        }
        return vfst2_errstack_to_status(e, name, message);
    });
}

// A call on a store: the frame, the flags and the context check before the body.
template <typename Body>
vfst2_status_t on_store(const char *name, vfst2_store_t *s, uint32_t low, uint32_t high,
                        uint64_t allowed, char **message, Body body) {
    // The context use lasts until the body has returned, and is handed to it because destroy has
    // to withdraw the context. This frame does not lock the store's mutex; each body does that
    // itself.
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, allowed, message))
            return st;
        vfst2_context_use<vfst2_store_t> use(s, vfst2_check_store, message);
        if (use.status() != 0)
            return use.status();
        return body(use);
    });
}

// A call on a started store under the context mutex; a failure of the body's engine call puts
// the store in error.
template <typename Body>
vfst2_status_t on_started(const char *name, vfst2_store_t *s, uint32_t low, uint32_t high,
                          char **message, Body body) {
    return on_store(name, s, low, high, 0, message, [&](auto &) -> vfst2_status_t {
        std::lock_guard<std::mutex> hold(s->mutex);
        // Tested under the mutex, so that another thread cannot finish the store between the test
        // and the engine call.
        if (s->state != 1)
            return not_started(name, message);
        // The body returns the engine's error or null. After an error the store stays in state 7
        // until it is finished or destroyed.
        zr_errstack_t *e = body();
        if (e != nullptr)
            s->state = 7;
        return vfst2_errstack_to_status(e, name, message);
    });
}

// The three file stores after their own checks.
vfst2_status_t store_file_internal(const char *name, vfst2_store_t *s, const char *path,
                                   int64_t expected, const uint64_t *range, uint32_t block_size,
                                   uint16_t shift, uint32_t low, uint32_t high, char **message) {
    // Stores a whole file without a stream kept in the context: the state goes from 0 or 3
    // straight to 3, and the tag is then read with vfst2_store_tag. A failure leaves the state as
    // it was.
    return on_store(
        name, s, low, high, VFST2_MASK_STORE_FILE, message, [&](auto &) -> vfst2_status_t {
            const uint64_t flags = uint64_t(high) << 32 | low;
            if (vfst2_status_t st = vfst2_check_not_null(name, path, "file_path_name", message))
                return st;
            std::lock_guard<std::mutex> hold(s->mutex);
            uint32_t vnp = 0;
            if (vfst2_status_t st = vfst2_store_decode_flags(
                    "store_file_internal", flags, shift, &s->options, &s->filter, &vnp, message))
                return st;
            // Offset and length start at 0 and are replaced when the caller gives a range. The
            // block size is the default one unless direct I/O is asked for.
            vd_store_file_request_t file{path,
                                         0,
                                         0,
                                         VFST2_BUFFER_BLOCK_SIZE,
                                         (flags & VFST2_FLAG_DIRECT_IO) != 0 ? 1u : 0u,
                                         (flags & VFST2_FLAG_FILE_OPTION) != 0 ? 1u : 0u};
            if ((flags & VFST2_FLAG_DIRECT_IO) != 0) {
                // Checked for direct I/O alone; without that flag the caller's block_size is
                // ignored, even when it is not valid.
                if (zr_errstack_t *e = vd_check_block_size(block_size)) {
                    zr_errstack_add(e, "The block_size argument is not valid.");
                    return vfst2_errstack_to_status(e, name, message);
                }
                file.block_size = block_size;
            }
            if (range != nullptr) {
                // The range is a pair, offset first and length second.
                file.offset = range[0];
                file.length = range[1];
            }
            if (s->state != 0 && s->state != 3)
                return refuse(message, VFST2_ALREADY_STARTED,
                              "%s() failed: Store already in operation.", name);
            zr_errstack_t *e = nullptr;
            const vd_store_format_t format = format_of(s);
            const vd_store_options_t options = options_of(s);
            // The file whose time is compared afterwards: the one the server read.
            zr_rope_t *absolute = nullptr;
            if (remote(s)) {
                // Base for link_of further down, taken before either way of storing has sent
                // anything.
                s->link_base_sent = bytes_sent(s);
                s->link_base_received = bytes_received(s);
            }
            if ((flags & VFST2_FLAG_COLOCATED) != 0 && remote(s)) {
                // The server on this machine reads the file itself, by the name it has here.
                absolute = zr_pathname_make_absolute(path);
                // The request borrows the text of the rope, so the rope has to outlive both the
                // transaction and the later comparison of file times.
                file.file_name = zr_rope_text(absolute);
                // The reply's tag counts only on success: a failure keeps the last BLOB's.
                uint8_t tag[256] = {};
                e = vd_trans_store_local_blob(vd_session_handle_get_client(s->session->session),
                                              &file, &format, &options, tag, s->tag[0],
                                              &s->statistics);
                if (e == nullptr)
                    std::memcpy(s->tag + 1, tag, s->tag[0]);
            } else {
                // The engine wants a place for the number of bytes stored, but the value is not
                // used afterwards. In this branch the tag is written straight into the context.
                uint64_t stored = 0;
                vd_operation_statistics_initialise(&s->statistics);
                e = vd_handle_store_file(
                    s->session->session, s->handle->log, nullptr, &file, &format, &options,
                    (flags & VFST2_FLAG_SKIP_SOURCE_COMPRESSION) != 0,
                    (flags & VFST2_FLAG_COLOCATED) != 0, (flags & VFST2_FLAG_VNP) != 0, nullptr,
                    s->tag + 1, &stored, nullptr, &s->statistics);
            }
            // What this file store moved on the connection, the server's own reading not counted.
            if (e == nullptr)
                s->link = link_of(s);
            // Done on success and failure alike, so that flags decoded for this file do not carry
            // over into the next store.
            vfst2_store_reset_options(&s->options, &s->filter);
            // Noted before the error is handed over for conversion; e is not looked at after that.
            const bool done = e == nullptr;
            vfst2_status_t status = vfst2_errstack_to_status(e, name, message);
            if (done) {
                s->state = 3;
                // The comparison follows the store, so a changed file is reported although its
                // BLOB has been stored: the state is 3 and the tag can still be fetched. The time
                // is read from the absolute name if one was made, while the message shows the
                // caller's own path.
                if (vfst2_file_changed(absolute != nullptr ? zr_rope_text(absolute) : path,
                                       expected)) {
                    vfst2_report_error(message, "File \"%s\" changed while being stored.", path);
                    status = VFST2_FILE_CHANGED;
                }
            }
            if (absolute != nullptr)
                zr_rope_destroy(absolute);
            return status;
        });
}

} // namespace

// Passed to vfst2_context_use as its check, and called by create with a null message. The guard
// words must match those written by create, and destroy replaces them before it frees the record.
vfst2_status_t vfst2_check_store(const vfst2_store_t *s, char **message) {
    if (s == nullptr) {
        vfst2_report_error(message, "NULL store context passed.");
        return VFST2_INVALID_HANDLE;
    }
    if (s->head_guard != VFST2_STORE_HEAD || s->tail_guard != VFST2_STORE_TAIL) {
        vfst2_report_error(message, "Corrupted store context passed.");
        return VFST2_INVALID_HANDLE;
    }
    // State 6 goes together with overwritten guard words, so meeting it after they have matched
    // means the record is inconsistent.
    ZR_ASSERT(s->state != 6, "Encountered store context in VFST_STORE_DESTROYED state.");
    ZR_ASSERT(s->state <= 7, "Encountered store context in unknown state.");
    return VFST2_SUCCESS;
}

// With VFST2_NO_FILE_TIME as the expected time the comparison is switched off and the file is not
// touched.
bool vfst2_file_changed(const char *path, int64_t expected) {
    if (expected == VFST2_NO_FILE_TIME)
        return false;
    uint64_t created = 0, written = 0, accessed = 0;
    // A file whose times can no longer be read, for instance because it was deleted meanwhile,
    // counts as changed.
    if (zr_filemisc_get_times(path, &created, &written, &accessed) == 0)
        return true;
    // The mask must stay the same as in vfst2_get_file_mtime, otherwise an untouched file could
    // compare as different.
    return int64_t(written & uint64_t(INT64_MAX)) != expected;
}

extern "C" {

// Attaches a store to a started session and moves that session to state 2, which bars a second
// store and keeps the session from being finished or destroyed until vfst2_store_destroy gives it
// back. The new store is in state 0.
vfst2_status_t vfst2_store_create(vfst2_session_t *session, uint32_t low, uint32_t high,
                                  vfst2_store_t **out, char **message) {
    const char *name = "vfst2_store_create";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        if (vfst2_status_t st = vfst2_check_not_null(name, out, "p_vfst_store", message))
            return st;
        if (vfst2_status_t st = vfst2_check_session(name, session, message))
            return st;
        vfst2_handle_use use(name, session->handle, message);
        if (use.status() != 0)
            return use.status();
        std::unique_lock<std::mutex> hold(session->handle->mutex);
        // Tested under the handle's mutex, together with the change to state 2 below, so that two
        // threads cannot both attach a store to one session.
        if (vfst2_status_t st = vfst2_check_session_started(name, session, message))
            return st;
        // The width is fixed for the life of the store and kept in the tag's length byte; later
        // code reads s->tag[0] instead of asking the handle again.
        const uint32_t width = vd_handle_get_blob_tag_size(session->handle->handle);
        ZR_ASSERT(width <= 255, "Tag width too large.");
        // Value-initialised because the fields not assigned below, such as the state, the stream
        // and the staging buffer, are expected to start at zero.
        auto *s = new (std::nothrow) vfst2_store_t();
        auto *tag = static_cast<vfst2_tag_t *>(std::calloc(1, width + 1));
        if (s == nullptr || tag == nullptr) {
            // Either allocation may have failed; delete and free both accept null, so one path
            // serves both cases.
            delete s;
            std::free(tag);
            return VFST2_OUT_OF_MEMORY;
        }
        tag[0] = uint8_t(width);
        s->head_guard = VFST2_STORE_HEAD;
        s->tail_guard = VFST2_STORE_TAIL;
        s->handle = session->handle;
        s->session = session;
        s->tag = tag;
        vfst2_store_reset_options(&s->options, &s->filter);
        vd_operation_statistics_initialise(&s->statistics);
        const vd_settings_t *settings = vd_handle_get_settings(session->handle->handle);
        const int64_t size =
            settings != nullptr ? vd_settings_get(settings, VD_SETTING_STORE_BUFFER_SIZE) : 0;
        // A missing, zero or negative setting, or one above 32 bits, gives the default of 31457280
        // bytes, which is 30 MiB. File stores use a half or a third of it for staging, 15728640 or
        // 10485760 bytes.
        s->staging_limit =
            size > 0 && size <= UINT32_MAX ? uint32_t(size) : DEFAULT_STORE_BUFFER_SIZE;
        ZR_ASSERT(vfst2_check_store(s, nullptr) == 0, "Store handle corrupted during creation");
        // The session is in operation from here; the context is registered outside the handle's
        // mutex, which the API mutex comes before.
        session->state = 2;
        hold.unlock();
        if (!vfst2_context_register(s)) {
            std::free(tag);
            delete s;
            // Takes the handle's mutex again to undo the change of the session's state, so that
            // the session can be used for another attempt.
            hold.lock();
            session->state = 1;
            return VFST2_OUT_OF_MEMORY;
        }
        *out = s;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_store_start(vfst2_store_t *s, uint32_t low, uint32_t high, char **message) {
    return start("vfst2_store_start", s, 0, low, high, message);
}

vfst2_status_t vfst2_store_start_shift(vfst2_store_t *s, uint16_t shift, uint32_t low,
                                       uint32_t high, char **message) {
    return start("vfst2_store_start_shift", s, shift, low, high, message);
}

// Adds one piece to a started store; calls may be repeated, and the pieces follow each other in
// the stream unless vfst2_store_seek moves it. An engine error puts the store in state 7, while a
// refused argument leaves it started.
vfst2_status_t vfst2_store_buffer(vfst2_store_t *s, vfst2_buffer_t *b, uint64_t length,
                                  uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_store_buffer";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        vfst2_context_use<vfst2_store_t> use(s, vfst2_check_store, message);
        if (use.status() != 0)
            return use.status();
        if (vfst2_status_t st = vfst2_check_buffer(b, name, message))
            return st;
        // The state and the stream are read under the context mutex.
        std::lock_guard<std::mutex> hold(s->mutex);
        if (s->state != 1)
            return not_started(name, message);
        if (b->type == VFST2_BUFFER_DETACHED)
            return refuse(message, VFST2_INVALID_ARGUMENT, "%s() failed: Buffer is detached.",
                          name);
        // The flags are checked this late because the set allowed depends on the buffer: accepting
        // corrupt data makes sense for a stored BLOB and is refused for the other kinds.
        const uint64_t allowed = b->type == VFST2_BUFFER_TAG ? VFST2_FLAG_ACCEPT_CORRUPT : 0;
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, allowed, message))
            return st;
        // A colocated stream takes shared memory and no plain memory, and the other way round for
        // a stream that is not colocated. File and tag buffers pass in both cases.
        const bool colocated = vd_handle_store_stream_is_colocated(s->stream);
        if ((colocated && b->type == VFST2_BUFFER_MEMORY) ||
            (!colocated && b->type == VFST2_BUFFER_SHARED_MEMORY))
            return refuse(message, VFST2_INVALID_ARGUMENT,
                          "%s() failed: Buffer type is incompatible with colocation.", name);
        if (b->type == VFST2_BUFFER_TAG) {
            // The tag must suit this handle before its bytes and length go to the engine.
            if (zr_errstack_t *e = vfst2_check_tag(b->tag, s->handle))
                return vfst2_errstack_to_status(e, name, message);
            if (s->options.words[0] != 0)
                return refuse(message, VFST2_INVALID_ARGUMENT,
                              "%s() failed: Invalid flag \"VFST2_FLAG_IMMUNITY\".", name);
        }
        zr_errstack_t *e = nullptr;
        uint32_t corrupt = 0;
        if (b->type == VFST2_BUFFER_FILE) {
            e = store_file(s, b, length);
        } else if (b->type == VFST2_BUFFER_MEMORY || b->type == VFST2_BUFFER_SHARED_MEMORY) {
            e = store_memory(s, b, length);
        } else {
            // Whatever the two tests above leave ends up here and is read through b->tag, so a new
            // kind of buffer needs its own branch before this one. The server's feature is asked
            // for on a remote session alone.
            if (remote(s) && !vd_session_handle_has_feature(s->session->session,
                                                            VD_SERVER_FEATURES_STORE_FROM_TAG))
                return refuse(message, VFST2_FEATURE_UNSUPPORTED,
                              "%s() failed: Buffer type is not supported.", name);
            uint64_t taken = 0;
            // The segment starts at the buffer's position, and the engine tells how many bytes it
            // took; the position moves by that number and not by the length asked for.
            e = vd_handle_store_stream_write_blob_segment(
                s->stream, s->handle->log, b->tag + 1, b->tag[0],
                ((uint64_t(high) << 32 | low) & VFST2_FLAG_ACCEPT_CORRUPT) != 0, b->position,
                length, &taken, &corrupt);
            if (e == nullptr)
                b->position += taken;
        }
        if (e != nullptr) {
            // Further buffers are refused from now on. Finish cancels the stream if it has not
            // ended and brings the store back to state 3.
            s->state = 7;
            return vfst2_errstack_to_status(e, name, message);
        }
        // The data is already in the stream by now and the store stays started, so the caller
        // decides whether to go on or to cancel.
        if (b->type == VFST2_BUFFER_FILE && vfst2_file_changed(b->file_name, b->expected_mtime)) {
            vfst2_report_error(message, "%s() failed: File \"%s\" changed while reading.", name,
                               b->file_name);
            return VFST2_FILE_CHANGED;
        }
        // Reached when the engine succeeded but flagged the source as corrupt. The store stays in
        // state 1 and the message is cleared, so the status is the only sign.
        if (corrupt != 0) {
            if (message != nullptr)
                *message = nullptr;
            return VFST2_CORRUPT_DATA;
        }
        return vfst2_errstack_to_status(nullptr, name, message);
    });
}

// Moves the stream to an offset in the BLOB being stored. A seek that the engine refuses puts the
// store in error, as any failure inside on_started does.
vfst2_status_t vfst2_store_seek(vfst2_store_t *s, uint64_t offset, uint32_t low, uint32_t high,
                                char **message) {
    return on_started("vfst2_store_seek", s, low, high, message, [&]() {
        return vd_handle_store_stream_seek(s->stream, s->handle->log, offset);
    });
}

// The result is set to 0 before the other checks, so it holds a defined value even when the call
// fails.
vfst2_status_t vfst2_store_get_length(vfst2_store_t *s, uint32_t low, uint32_t high,
                                      uint64_t *length, char **message) {
    if (vfst2_status_t st =
            vfst2_check_not_null("vfst2_store_get_length", length, "blob_length", message))
        return st;
    *length = 0;
    return on_started("vfst2_store_get_length", s, low, high, message,
                      [&]() { return vd_handle_store_stream_get_length(s->stream, length); });
}

// Answers with the stream's offset, not with the position of a buffer; on failure the result is 0.
vfst2_status_t vfst2_store_tell(vfst2_store_t *s, uint32_t low, uint32_t high, uint64_t *offset,
                                char **message) {
    if (vfst2_status_t st =
            vfst2_check_not_null("vfst2_store_tell", offset, "blob_offset", message))
        return st;
    *offset = 0;
    return on_started("vfst2_store_tell", s, low, high, message,
                      [&]() { return vd_handle_store_stream_tell(s->stream, offset); });
}

// Hands out the tag and closes the store to further buffers. The engine is asked in state 1; in
// states 2, 3 and 4 the copy kept in the context is returned, so repeated calls give the same tag,
// also after finish or a file store.
vfst2_status_t vfst2_store_tag(vfst2_store_t *s, uint32_t low, uint32_t high, vfst2_tag_t *tag,
                               char **message) {
    const char *name = "vfst2_store_tag";
    return on_store(name, s, low, high, 0, message, [&](auto &) -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_not_null(name, tag, "p_tag", message))
            return st;
        std::lock_guard<std::mutex> hold(s->mutex);
        if (s->state == 0)
            return not_started(name, message);
        if (s->state == 5)
            return refuse(message, VFST2_OPERATION_CANCELLED, "%s() failed: Store was cancelled.",
                          name);
        if (s->state == 7)
            return refuse(message, VFST2_OPERATION_IN_ERROR, "%s() failed: Store in error.", name);
        if (zr_errstack_t *e = vfst2_check_tag(tag, s->handle))
            return vfst2_errstack_to_status(e, name, message);
        if (s->state == 1) {
            zr_errstack_t *e = nullptr;
            // A stream that can give its tag early moves to state 2 and still has to be finished
            // before destroy accepts the store.
            if (vd_handle_store_stream_can_tag(s->stream)) {
                e = vd_handle_store_stream_tag(s->stream, s->handle->log, s->tag + 1);
                s->state = 2;
            } else {
                // Otherwise the tag comes from finishing the engine stream right here. State 4
                // records that, so that vfst2_store_finish does not finish the stream a second
                // time.
                e = vd_handle_store_stream_finish(s->stream, s->handle->log, s->tag + 1);
                s->state = 4;
            }
            if (e != nullptr) {
                // Replaces the state 2 or 4 set just above, since no valid tag came back.
                s->state = 7;
                return vfst2_errstack_to_status(e, name, message);
            }
        }
        // Copies the bytes and leaves the caller's length byte alone, relying on the check above
        // having accepted that tag for this handle.
        std::memcpy(tag + 1, s->tag + 1, s->tag[0]);
        return VFST2_SUCCESS;
    });
}

// Gives up a started store. The stream remains attached in state 5, so finish must follow before
// the store can be destroyed or started again.
vfst2_status_t vfst2_store_cancel(vfst2_store_t *s, uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_store_cancel";
    return on_store(name, s, low, high, 0, message, [&](auto &) -> vfst2_status_t {
        std::lock_guard<std::mutex> hold(s->mutex);
        if (s->state != 1)
            return not_started(name, message);
        // A stream that has already ended has nothing left to cancel, and the call then counts as
        // successful.
        zr_errstack_t *e = vd_handle_store_stream_has_ended(s->stream)
                               ? nullptr
                               : vd_handle_store_stream_cancel(s->stream, s->handle->log);
        s->state = e != nullptr ? 7 : 5;
        return vfst2_errstack_to_status(e, name, message);
    });
}

// Ends a store in any state but 0 and 3, releases the stream and returns to state 3. After a
// cancel or an error it serves as the cleanup step, and the first error met on the way is the one
// returned.
vfst2_status_t vfst2_store_finish(vfst2_store_t *s, uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_store_finish";
    return on_store(name, s, low, high, 0, message, [&](auto &) -> vfst2_status_t {
        std::lock_guard<std::mutex> hold(s->mutex);
        if (s->state == 0 || s->state == 3)
            return not_started(name, message);
        zr_errstack_t *e = nullptr;
        // States 4, 5 and 7 skip this: their stream was finished by the tag call, cancelled, or
        // has failed.
        if (s->state == 1 || s->state == 2) {
            e = vd_handle_store_stream_finish(s->stream, s->handle->log, s->tag + 1);
            if (e != nullptr)
                s->state = 7;
        }
        if (s->stream != nullptr) {
            // Covers both an earlier error and a finish that has just failed: a stream still
            // running must be cancelled before it is destroyed.
            if (s->state == 7 && !vd_handle_store_stream_has_ended(s->stream))
                e = zr_errstack_keep_first(
                    e, vd_handle_store_stream_cancel(s->stream, s->handle->log));
            // Frozen while the stream still exists; later traffic on the same connection, from
            // other work, must not be added to this store's figures.
            s->link = link_of(s);
            if (e == nullptr) {
                zr_errstack_t *st =
                    vd_handle_store_stream_get_operation_statistics(s->stream, &s->statistics);
                // Code 7 stands for a feature that is not supported. Missing statistics must not
                // turn a successful store into a failure, so this error is dropped, while others
                // are returned.
                if (st != nullptr && zr_errstack_get_code(st) == 7) {
                    zr_errstack_destroy(st);
                    st = nullptr;
                }
                e = st;
            }
            // The stream is destroyed whatever happened before, and an error from that is reported
            // if there was none earlier.
            e = zr_errstack_keep_first(e,
                                       vd_handle_store_stream_destroy(s->stream, s->handle->log));
            s->stream = nullptr;
        }
        // Reached after errors as well, so a failed store can be started again or destroyed.
        s->state = 3;
        vfst2_store_reset_options(&s->options, &s->filter);
        return vfst2_errstack_to_status(e, name, message);
    });
}

// With a stream attached the figures are live and grow from call to call; without one they are
// those kept by the last finish or successful file store.
vfst2_status_t vfst2_store_get_link_statistics(vfst2_store_t *s, uint32_t low, uint32_t high,
                                               vfst2_link_statistics_t *out, char **message) {
    const char *name = "vfst2_store_get_link_statistics";
    return on_store(name, s, low, high, 0, message, [&](auto &) -> vfst2_status_t {
        if (out == nullptr)
            return refuse(message, VFST2_INVALID_ARGUMENT,
                          "%s() failed: NULL link statistics argument.", name);
        std::lock_guard<std::mutex> hold(s->mutex);
        *out = s->stream != nullptr ? link_of(s) : s->link;
        return VFST2_SUCCESS;
    });
}

// Fills out with the input bytes and the unique bytes before and after, in that order. A store
// that is new or in error is refused.
vfst2_status_t vfst2_store_get_operation_statistics(vfst2_store_t *s, uint32_t low, uint32_t high,
                                                    uint64_t out[3], char **message) {
    const char *name = "vfst2_store_get_operation_statistics";
    return on_store(name, s, low, high, 0, message, [&](auto &) -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_not_null(name, out, "p_operation_statistics", message))
            return st;
        // Cleared ahead of the state checks, so that a refused call leaves zeros instead of old
        // figures.
        out[0] = out[1] = out[2] = 0;
        std::lock_guard<std::mutex> hold(s->mutex);
        if (s->state == 0)
            return not_started(name, message);
        if (s->state == 7)
            return refuse(message, VFST2_OPERATION_IN_ERROR, "%s() failed: Store in error.", name);
        if (s->stream != nullptr) {
            if (zr_errstack_t *e =
                    vd_handle_store_stream_get_operation_statistics(s->stream, &s->statistics)) {
                // An unsupported feature is let through here, to be told apart below through the
                // valid field; another error puts the store in state 7.
                if (zr_errstack_get_code(e) != 7) {
                    s->state = 7;
                    return vfst2_errstack_to_status(e, name, message);
                }
                zr_errstack_destroy(e);
            }
        }
        // The valid field decides, not the success of the call above, since a finished store has
        // no stream and answers from the kept figures.
        if (s->statistics.valid != 0) {
            out[0] = s->statistics.input_bytes;
            out[1] = s->statistics.unique_bytes_before;
            out[2] = s->statistics.unique_bytes_after;
            return VFST2_SUCCESS;
        }
        // Separates two reasons for having no figures: a remote server that offers them but marked
        // them invalid gives code 10019, and every other case gives code 7.
        zr_errstack_t *e =
            remote(s) && vd_session_handle_has_feature(
                             s->session->session, VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS)
                ? zr_errstack_create(
                      10019, "Operation statistics have been reported as invalid by the server.")
                : zr_errstack_create(7, "Vollerand feature is not supported.");
        return vfst2_errstack_to_status(e, name, message);
    });
}

// Adds references to a BLOB already stored, named by its tag, without using the stream. The store
// may be new or finished, but not started.
vfst2_status_t vfst2_store_increment_reference_count(vfst2_store_t *s, const vfst2_tag_t *tag,
                                                     uint32_t count, uint32_t low, uint32_t high,
                                                     char **message) {
    const char *name = "vfst2_store_increment_reference_count";
    return on_store(name, s, low, high, VFST2_MASK_INCREMENT_REFERENCE_COUNT, message,
                    [&](auto &) -> vfst2_status_t {
                        if (vfst2_status_t st = vfst2_check_not_null(name, tag, "p_tag", message))
                            return st;
                        std::lock_guard<std::mutex> hold(s->mutex);
                        if (s->state == 1)
                            return refuse(message, VFST2_ALREADY_STARTED,
                                          "%s() failed: Store has been started.", name);
                        if (zr_errstack_t *e = vfst2_check_tag(tag, s->handle))
                            return vfst2_errstack_to_status(e, name, message);
                        // Counted in a record of its own and added to the store's statistics after
                        // success, so a failed call does not disturb the figures already there.
                        vd_operation_statistics_t added;
                        vd_operation_statistics_initialise(&added);
                        zr_errstack_t *e = vd_handle_store_parsed_increment_reference_count(
                            s->session->session, s->handle->log, tag + 1, tag[0], count,
                            ((uint64_t(high) << 32 | low) & VFST2_FLAG_ACCEPT_CORRUPT) != 0, true,
                            false, &added);
                        if (e == nullptr)
                            vd_operation_statistics_accumulate(&s->statistics, &added);
                        return vfst2_errstack_to_status(e, name, message);
                    });
}

// The file's time is not compared, because no expected time is passed on. A null range leaves
// offset and length at 0.
vfst2_status_t vfst2_store_file(vfst2_store_t *s, const char *path, const uint64_t *range,
                                uint32_t block_size, uint32_t low, uint32_t high, char **message) {
    return store_file_internal("vfst2_store_file", s, path, VFST2_NO_FILE_TIME, range, block_size,
                               0, low, high, message);
}

vfst2_status_t vfst2_store_file_shift(vfst2_store_t *s, const char *path, const uint64_t *range,
                                      uint32_t block_size, uint16_t shift, uint32_t low,
                                      uint32_t high, char **message) {
    return store_file_internal("vfst2_store_file_shift", s, path, VFST2_NO_FILE_TIME, range,
                               block_size, shift, low, high, message);
}

// Takes the time the caller saw earlier, as vfst2_get_file_mtime returns it, and reports
// VFST2_FILE_CHANGED if the file has another one after the store.
vfst2_status_t vfst2_store_file_mtime(vfst2_store_t *s, const char *path, int64_t file_mtime,
                                      const uint64_t *range, uint32_t block_size, uint32_t low,
                                      uint32_t high, char **message) {
    // This value would switch the comparison off without a word, so it is refused instead of
    // passed on.
    if (file_mtime == VFST2_NO_FILE_TIME) {
        vfst2_report_error(message, "Invalid file_mtime supplied.");
        return VFST2_INVALID_ARGUMENT;
    }
    return store_file_internal("vfst2_store_file_mtime", s, path, file_mtime, range, block_size, 0,
                               low, high, message);
}

// Refuses whatever it is given; the arguments other than the message are unnamed and not looked
// at.
vfst2_status_t vfst2_store_read_buffer(vfst2_store_t *, vfst2_buffer_t *, uint64_t, uint32_t,
                                       uint32_t, char **message) {
    const char *name = "vfst2_store_read_buffer";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        vfst2_report_error(message, "%s() failed: %s", name, "Vollerand feature is not supported.");
        return VFST2_FEATURE_UNSUPPORTED;
    });
}

// Frees the store and gives the session back in state 1, ready for another store or for finish. An
// engine error is still returned, but the store is gone by then.
vfst2_status_t vfst2_store_destroy(vfst2_store_t *s, uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_store_destroy";
    return on_store(name, s, low, high, 0, message, [&](auto &use) -> vfst2_status_t {
        zr_errstack_t *e = nullptr;
        {
            // Declared in an inner block so that a lock it holds is released at the end of that
            // block, before the store is deleted.
            std::unique_lock<std::mutex> hold;
            use.withdraw(hold);
            // A started, cancelled or tagged store must be finished first. States 4 and 7 are
            // accepted with the stream still attached, which is then destroyed below.
            if (s->state == 1 || s->state == 5 || (s->state == 2 && s->stream != nullptr)) {
                // The refusal puts the context back into use, so the store remains as it was and
                // finish can still be called on it. The lock is dropped before that.
                hold.unlock();
                use.restore();
                return refuse(message, VFST2_IN_USE, "%s() failed: Store not finished.", name);
            }
            use.release();
            // The guard words and state 6 mark the record as dead before its stream, staging
            // buffer and tag are released.
            s->head_guard = VFST2_STORE_HEAD_DEAD;
            s->state = 6;
            s->tail_guard = VFST2_STORE_TAIL_DEAD;
            if (s->stream != nullptr)
                e = vd_handle_store_stream_destroy(s->stream, s->handle->log);
            s->stream = nullptr;
            if (s->staging != nullptr)
                zr_huge_pool_free(s->staging);
            std::free(s->tag);
        }
        // Has to come before the two pointers are cleared, as it reaches the session and the
        // handle's mutex through them.
        set_session_state(s, 1);
        s->handle = nullptr;
        s->session = nullptr;
        delete s;
        return vfst2_errstack_to_status(e, name, message);
    });
}

} // extern "C"
