// VFST retrieve contexts: start by tag, read into memory, shared-memory and file buffers, seek,
// length and position, finish and destroy. The bytes come from the engine's handle retrieve
// stream on the session's engine session.
#include "vfst/vfst2_retrieve.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans_retrieve_local_blob.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_file.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem_slab.h"
#include "utility/core/zr_pathname.h"
#include "vfst/vfst2_context_use.h"
#include "vfst/vfst2_frame.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// This is 40 MiB, so file reads are staged 20 MiB at a time when the block size divides that
// evenly.
constexpr uint32_t DEFAULT_RETRIEVE_BUFFER_SIZE = 41943040;

// The format must take exactly one %s, the name of the call, since nothing else is passed on.
vfst2_status_t refuse(char **message, vfst2_status_t status, const char *format, const char *name) {
    vfst2_report_error(message, format, name);
    return status;
}

// The state a call needs (0 for start, 1 for the others); the caller holds the context mutex.
vfst2_status_t state_test(const vfst2_retrieve_t *r, uint32_t needed, const char *name,
                          char **message) {
    // Destroyed is asserted and not answered with a status: destroy sets that state just before it
    // deletes the context, so a live call should not meet it.
    ZR_ASSERT(r->state != 2, "Encountered retrieve context in VFST_RETRIEVE_DESTROYED state");
    // States 3 and 4 are refused whatever the call needs. Out of state 3 only finish and destroy
    // lead on, because neither of them comes through this test.
    if (r->state == 3)
        return refuse(message, VFST2_OPERATION_IN_ERROR, "%s() failed: Retrieve context in error.",
                      name);
    if (r->state == 4)
        return refuse(message, VFST2_IN_USE,
                      "%s() failed: Retrieve context is in the finish state.", name);
    if (needed == 0 && r->state == 1)
        return refuse(message, VFST2_ALREADY_STARTED, "%s() failed: Retrieve already started.",
                      name);
    if (needed == 1 && r->state == 0)
        return refuse(message, VFST2_NOT_STARTED, "%s() failed: Retrieve not started.", name);
    return VFST2_SUCCESS;
}

// The staging buffer of file reads: half the retrieve buffer size, in whole blocks.
zr_errstack_t *staging_buffer(vfst2_retrieve_t *r, const vfst2_buffer_t *b) {
    const uint32_t block = b->block_size != 0 ? b->block_size : VFST2_BUFFER_BLOCK_SIZE;
    // Integer division rounds down to whole blocks. A limit of 10000 with 4096-byte blocks gives
    // 5000 / 4096 = 1 block, so 4096 bytes. A limit of 8000 gives 4000 / 4096 = 0 blocks, which
    // the test below turns into an error.
    const uint32_t size = r->staging_limit / 2 / block * block;
    ZR_ASSERT(size != 0, "Zero length retrieve buffer!");
    if (size == 0)
        return zr_errstack_create(8, "Zero length retrieve buffer!");
    // The buffer is kept from read to read. Only another size, as a different block size can
    // bring, calls for a new one.
    if (size == r->staging_size && r->staging != nullptr)
        return nullptr;
    if (r->staging != nullptr)
        zr_huge_pool_free(r->staging);
    // The old buffer is freed first, so the two are not held together. If the allocation fails,
    // the pointer is null and the size 0, and a later read allocates afresh.
    r->staging = static_cast<uint8_t *>(zr_huge_pool_try_allocate_buffer(size));
    r->staging_size = r->staging != nullptr ? size : 0;
    return r->staging != nullptr
               ? nullptr
               : zr_errstack_create(10008, "Out of memory allocating %u bytes.", size);
}

// Moves bytes from the stream to the file through the staging buffer, one buffer at most per turn.
// A length of 0 means up to the end of the BLOB. Otherwise the read stops at the length or at the
// end of the BLOB, whichever comes first, and total tells how much was written.
zr_errstack_t *read_file(vfst2_retrieve_t *r, vfst2_buffer_t *b, uint64_t length, uint64_t *total) {
    if (b->file == nullptr)
        return zr_errstack_create(8, "The file buffer was attached without opening its file.");
    if (zr_errstack_t *e = staging_buffer(r, b))
        return e;
    uint32_t chunk = length != 0 && length <= r->staging_size ? uint32_t(length) : r->staging_size;
    // Remembered so that a failed read can put the file position back.
    uint64_t start = 0;
    if (zr_errstack_t *e = file_tell(b->file, &start))
        return vd_wrapper_map_error(e, true);
    zr_errstack_t *error = nullptr;
    while (chunk != 0 && !vd_handle_retrieve_stream_at_end(r->stream)) {
        uint32_t got = 0;
        error = vd_handle_retrieve_stream_read(r->stream, r->handle->log, r->staging, chunk, &got);
        if (error == nullptr && got != 0)
            if ((error = vd_wrapper_write_file(nullptr, nullptr, true, b->file, r->staging, got))) {
                zr_errstack_set_code(error, 11);
                zr_errstack_add(error, "Error retrieving BLOB to file \"%s\".", b->file_name);
            }
        // A read that gives no bytes and no error must also end the loop, or it would turn for
        // ever.
        if (error != nullptr || got == 0)
            break;
        *total += got;
        // Shrinks the last piece so that nothing past the length is taken from the stream. With
        // length 10 and a staging size of 4 the pieces are 4, 4 and 2; the chunk is then 0 and the
        // loop ends.
        if (length != 0 && length - *total <= r->staging_size)
            chunk = uint32_t(length - *total);
    }
    // Only the file position is undone. Bytes already written stay in the file, and the stream is
    // not moved back.
    if (error != nullptr)
        error = zr_errstack_keep_first(
            error, vd_wrapper_seek_file(nullptr, nullptr, true, b->file, start, 0));
    return error;
}

// Fills the buffer from its current position and then moves that position on, so successive calls
// append. Getting fewer bytes than asked for is no error; total carries the real count.
zr_errstack_t *read_memory(vfst2_retrieve_t *r, vfst2_buffer_t *b, uint64_t length,
                           uint64_t *total) {
    // The room after the position, so that a huge length cannot wrap past the test.
    const uint64_t room = vfst2_buffer_room(b);
    // With 30 bytes of room a length of 31 is refused, and a length of 0 becomes 30.
    if (length > room)
        return zr_errstack_create(8, "Data length exceeds buffer length.");
    if (length == 0)
        length = room;
    zr_errstack_t *e = nullptr;
    // A shared-memory segment is named by key, kind and position, and the engine is asked once for
    // the whole length. Plain memory is filled through a pointer, piece by piece.
    if (b->type == VFST2_BUFFER_SHARED_MEMORY) {
        zr_rope_t *key = zr_rope_create(b->key);
        uint32_t got = 0;
        e = vd_handle_retrieve_stream_shared_memory_read(r->stream, key, b->segment_kind,
                                                         b->position, length, &got);
        zr_rope_destroy(key);
        *total = got;
    } else {
        auto *at = static_cast<uint8_t *>(b->memory) + b->position;
        // The engine reads at most 2^32 - 1 bytes a call.
        while (e == nullptr && *total < length) {
            // A length of 5368709120 (5 GiB) asks for 4294967295 bytes first and, if all of them
            // arrive, for the remaining 1073741825 in a second turn.
            const uint32_t piece = uint32_t(std::min<uint64_t>(length - *total, UINT32_MAX));
            uint32_t got = 0;
            e = vd_handle_retrieve_stream_read(r->stream, r->handle->log, at + *total, piece, &got);
            if (got == 0)
                break;
            *total += got;
        }
    }
    // After an error the position stays where it was, even if some pieces have already been
    // copied.
    if (e == nullptr)
        b->position += *total;
    return e;
}

// Common frame of the short calls: check the context, register the use, lock, run the body. The
// order of the two locals matters. They are destroyed in reverse, so the mutex inside the context
// is let go before the use that covers it ends.
template <typename Body>
vfst2_status_t on_retrieve(const char *name, vfst2_retrieve_t *r, char **message, Body body) {
    vfst2_context_use<vfst2_retrieve_t> use(r, vfst2_check_retrieve, message);
    if (use.status() != 0)
        return use.status();
    std::lock_guard<std::mutex> hold(r->mutex);
    return body();
}

// The session's state is guarded by the handle's mutex, not by the context's. Both pointers must
// still be set, so destroy calls this before it clears them.
void set_session_state(vfst2_retrieve_t *r, uint32_t state) {
    std::lock_guard<std::mutex> hold(r->handle->mutex);
    r->session->state = state;
}

} // namespace

// Reads nothing but the two guards, so it can run before the mutex is taken. They sit at both ends
// of the structure, and a mismatch at either end is enough to refuse the context.
vfst2_status_t vfst2_check_retrieve(const vfst2_retrieve_t *r, char **message) {
    if (r == nullptr) {
        vfst2_report_error(message, "NULL retrieve context passed.");
        return VFST2_INVALID_HANDLE;
    }
    if (r->head_guard != VFST2_RETRIEVE_HEAD || r->tail_guard != VFST2_RETRIEVE_TAIL) {
        vfst2_report_error(message, "Corrupted retrieve context passed.");
        return VFST2_INVALID_HANDLE;
    }
    return VFST2_SUCCESS;
}

// The first element of a tag is its length and the value starts at tag + 1, which is how the
// engine calls below receive it.
zr_errstack_t *vfst2_check_tag(const vfst2_tag_t *tag, vfst2_handle_t *h) {
    if (tag == nullptr)
        return zr_errstack_create(10012, "No BLOB tag given.");
    const uint32_t width = vd_handle_get_blob_tag_size(h->handle);
    if (tag[0] != width)
        return zr_errstack_create(10012, "The BLOB tag is %u bytes long, the server's tags %u.",
                                  tag[0], width);
    return nullptr;
}

extern "C" {

vfst2_status_t vfst2_retrieve_create(vfst2_session_t *s, uint32_t low, uint32_t high,
                                     vfst2_retrieve_t **out, char **message) {
    const char *name = "vfst2_retrieve_create";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        if (vfst2_status_t st = vfst2_check_not_null(name, out, "p_vfst_retrieve", message))
            return st;
        if (vfst2_status_t st = vfst2_check_session(name, s, message))
            return st;
        vfst2_handle_use use(name, s->handle, message);
        if (use.status() != 0)
            return use.status();
        // The test for a started session and the change to state 2 happen under one hold of this
        // mutex, so no other holder can change the session in between. A unique_lock is used
        // because it has to be released early.
        std::unique_lock<std::mutex> hold(s->handle->mutex);
        if (vfst2_status_t st = vfst2_check_session_started(name, s, message))
            return st;
        // The parentheses zero the plain fields: the state is 0, and the stream and staging
        // pointers are null, which the null tests in the later calls rely on.
        auto *r = new (std::nothrow) vfst2_retrieve_t();
        if (r == nullptr)
            return VFST2_OUT_OF_MEMORY;
        r->head_guard = VFST2_RETRIEVE_HEAD;
        r->tail_guard = VFST2_RETRIEVE_TAIL;
        r->handle = s->handle;
        r->session = s;
        const vd_settings_t *settings = vd_handle_get_settings(s->handle->handle);
        const int64_t size =
            settings != nullptr ? vd_settings_get(settings, VD_SETTING_RETRIEVE_BUFFER_SIZE) : 0;
        // The setting is used only if it fits 32 bits: 6000000000 is above 4294967295, so the
        // default takes its place.
        r->staging_limit =
            size > 0 && size <= UINT32_MAX ? uint32_t(size) : DEFAULT_RETRIEVE_BUFFER_SIZE;
        ZR_ASSERT(vfst2_check_retrieve(r, nullptr) == 0,
                  "Retrieve handle corrupted during creation");
        // The session is in operation from here; the context is registered outside the handle's
        // mutex, which the API mutex comes before.
        s->state = 2;
        hold.unlock();
        // If the registration fails, the session goes back to state 1 under its own mutex, and the
        // caller's pointer is left untouched.
        if (!vfst2_context_register(r)) {
            delete r;
            hold.lock();
            s->state = 1;
            return VFST2_OUT_OF_MEMORY;
        }
        *out = r;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_retrieve_start(vfst2_retrieve_t *r, const vfst2_tag_t *tag, uint32_t low,
                                    uint32_t high, char **message) {
    const char *name = "vfst2_retrieve_start";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st =
                vfst2_check_flags(name, low, high, VFST2_MASK_RETRIEVE_START, message))
            return st;
        // The two halves form one 64-bit set, high word first: high 1 and low 2 give 0x100000002.
        const uint64_t flags = uint64_t(high) << 32 | low;
        vfst2_context_use<vfst2_retrieve_t> use(r, vfst2_check_retrieve, message);
        if (use.status() != 0)
            return use.status();
        // The tag is tested against the handle alone, so this needs no context mutex. It comes
        // before the state test, so a bad tag is reported even on a started context.
        if (zr_errstack_t *e = vfst2_check_tag(tag, r->handle))
            return vfst2_errstack_to_status(e, name, message);
        std::lock_guard<std::mutex> hold(r->mutex);
        if (vfst2_status_t st = state_test(r, 0, name, message))
            return st;
        r->colocated = (flags & VFST2_FLAG_COLOCATED) != 0 ? 1 : 0;
        r->buffered = (flags & VFST2_FLAG_READ_BUFFERED) != 0 ? 1 : 0;
        // If the stream cannot be created, the state stays 0 and start may be called again; the
        // two flags above are then set anew.
        zr_errstack_t *e = vd_handle_retrieve_stream_create(r->session->session, r->handle->log,
                                                            tag + 1, tag[0], r->buffered != 0,
                                                            r->colocated != 0, nullptr, &r->stream);
        if (e == nullptr) {
            r->state = 1;
            r->blob_length = vd_handle_retrieve_stream_get_length(r->stream);
        }
        return vfst2_errstack_to_status(e, name, message);
    });
}

vfst2_status_t vfst2_retrieve_buffer(vfst2_retrieve_t *r, vfst2_buffer_t *b, uint64_t length,
                                     uint32_t low, uint32_t high, uint64_t *retrieved,
                                     uint64_t *remaining, char **message) {
    const char *name = "vfst2_retrieve_buffer";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        // Both results must be there because they are set to 0 right after these tests. A call
        // refused or failed later on leaves them at 0.
        if (vfst2_status_t st = vfst2_check_not_null(name, retrieved, "bytes_retrieved", message))
            return st;
        if (vfst2_status_t st = vfst2_check_not_null(name, remaining, "bytes_remaining", message))
            return st;
        *retrieved = 0;
        *remaining = 0;
        vfst2_context_use<vfst2_retrieve_t> use(r, vfst2_check_retrieve, message);
        if (use.status() != 0)
            return use.status();
        if (vfst2_status_t st = vfst2_check_buffer(b, name, message))
            return st;
        std::lock_guard<std::mutex> hold(r->mutex);
        // Plain memory goes with a retrieve that is not colocated, shared memory with a colocated
        // one, and a file buffer with either. This comes before the state test: a context that was
        // never started has colocated 0, so a shared-memory buffer is refused here and not as "not
        // started".
        if ((r->colocated != 0 && b->type == VFST2_BUFFER_MEMORY) ||
            (r->colocated == 0 && b->type == VFST2_BUFFER_SHARED_MEMORY))
            return refuse(message, VFST2_INVALID_ARGUMENT,
                          "%s() failed: Buffer type is incompatible with colocation.", name);
        if (vfst2_status_t st = state_test(r, 1, name, message))
            return st;
        zr_errstack_t *e = nullptr;
        uint64_t total = 0;
        if (b->type == VFST2_BUFFER_FILE)
            e = read_file(r, b, length, &total);
        else if (b->type == VFST2_BUFFER_MEMORY || b->type == VFST2_BUFFER_SHARED_MEMORY)
            e = read_memory(r, b, length, &total);
        // Any error of the read, a length larger than the buffer's room included, puts the context
        // in error. Further reads and seeks are then refused until finish brings it back to state
        // 0.
        if (e != nullptr) {
            r->state = 3;
        } else {
            *retrieved = total;
            *remaining = r->blob_length - vd_handle_retrieve_stream_tell(r->stream);
        }
        return vfst2_errstack_to_status(e, name, message);
    });
}

// The bytes remaining are worked out from where the stream stands after the seek, not from the
// offset passed in: a BLOB of 100 bytes with the stream at 30 leaves 70. A failed seek puts the
// context in error, just as a failed read does.
vfst2_status_t vfst2_retrieve_seek(vfst2_retrieve_t *r, uint64_t offset, uint32_t low,
                                   uint32_t high, uint64_t *remaining, char **message) {
    const char *name = "vfst2_retrieve_seek";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        if (vfst2_status_t st = vfst2_check_not_null(name, remaining, "bytes_remaining", message))
            return st;
        *remaining = 0;
        return on_retrieve(name, r, message, [&]() -> vfst2_status_t {
            if (vfst2_status_t st = state_test(r, 1, name, message))
                return st;
            zr_errstack_t *e = vd_handle_retrieve_stream_seek(r->stream, r->handle->log, offset);
            if (e != nullptr)
                r->state = 3;
            else
                *remaining = r->blob_length - vd_handle_retrieve_stream_tell(r->stream);
            return vfst2_errstack_to_status(e, name, message);
        });
    });
}

vfst2_status_t vfst2_retrieve_get_length(vfst2_retrieve_t *r, uint32_t low, uint32_t high,
                                         uint64_t *length, char **message) {
    const char *name = "vfst2_retrieve_get_length";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        if (vfst2_status_t st = vfst2_check_not_null(name, length, "blob_length", message))
            return st;
        *length = 0;
        // The length comes from the open stream, so it can be had only between start and finish.
        return on_retrieve(name, r, message, [&]() -> vfst2_status_t {
            if (vfst2_status_t st = state_test(r, 1, name, message))
                return st;
            *length = vd_handle_retrieve_stream_get_length(r->stream);
            return VFST2_SUCCESS;
        });
    });
}

vfst2_status_t vfst2_retrieve_tell(vfst2_retrieve_t *r, uint32_t low, uint32_t high,
                                   uint64_t *offset, char **message) {
    const char *name = "vfst2_retrieve_tell";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        if (vfst2_status_t st = vfst2_check_not_null(name, offset, "blob_offset", message))
            return st;
        *offset = 0;
        // This is the position the other calls subtract from the BLOB length, so offset plus bytes
        // remaining gives that length.
        return on_retrieve(name, r, message, [&]() -> vfst2_status_t {
            if (vfst2_status_t st = state_test(r, 1, name, message))
                return st;
            *offset = vd_handle_retrieve_stream_tell(r->stream);
            return VFST2_SUCCESS;
        });
    });
}

// Ends a started retrieve or one in error and makes the context ready for another start. The
// staging buffer is kept for that; destroy frees it.
vfst2_status_t vfst2_retrieve_finish(vfst2_retrieve_t *r, uint32_t low, uint32_t high,
                                     char **message) {
    const char *name = "vfst2_retrieve_finish";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        vfst2_context_use<vfst2_retrieve_t> use(r, vfst2_check_retrieve, message);
        if (use.status() != 0)
            return use.status();
        std::unique_lock<std::mutex> hold(r->mutex);
        ZR_ASSERT(r->state != 2, "Encountered retrieve context in VFST_RETRIEVE_DESTROYED state");
        if (r->state == 0)
            return refuse(message, VFST2_NOT_STARTED, "%s() failed: Retrieve not started.", name);
        // Set before the wait, which gives up the mutex while it sleeps. Calls that get in
        // meanwhile find state 4 and are refused as in use.
        r->state = 4;
        r->released.wait(hold, [&] { return r->holds == 0; });
        zr_errstack_t *e = nullptr;
        if (r->stream != nullptr)
            e = vd_handle_retrieve_stream_destroy(r->stream, r->handle->log);
        // The context goes back to state 0 even if closing the stream failed. That error is still
        // returned, but the stream is not touched again.
        r->stream = nullptr;
        r->state = 0;
        r->colocated = 0;
        r->buffered = 0;
        r->blob_length = 0;
        return vfst2_errstack_to_status(e, name, message);
    });
}

vfst2_status_t vfst2_retrieve_destroy(vfst2_retrieve_t *r, uint32_t low, uint32_t high,
                                      char **message) {
    const char *name = "vfst2_retrieve_destroy";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_flags(name, low, high, 0, message))
            return st;
        vfst2_context_use<vfst2_retrieve_t> use(r, vfst2_check_retrieve, message);
        if (use.status() != 0)
            return use.status();
        zr_errstack_t *e = nullptr;
        {
            // Starts out empty. withdraw hands back the lock on the context's mutex, which is why
            // the refusal below can unlock it.
            std::unique_lock<std::mutex> hold;
            use.withdraw(hold);
            // Only a started retrieve is refused; it has to be finished first. The mutex is
            // released before restore undoes the withdrawal, and the context stays usable.
            if (r->state == 1) {
                hold.unlock();
                use.restore();
                return refuse(message, VFST2_IN_USE, "%s() failed: Retrieve in use.", name);
            }
            // The use object outlives the delete further down, so it has to let go of the context
            // before that.
            use.release();
            // A failed context's stream still holds the connection's transaction: end it.
            if (r->stream != nullptr)
                e = vd_handle_retrieve_stream_destroy(r->stream, r->handle->log);
            r->stream = nullptr;
            // The dead values no longer match the pair that vfst2_check_retrieve compares.
            r->head_guard = VFST2_RETRIEVE_HEAD_DEAD;
            r->state = 2;
            r->tail_guard = VFST2_RETRIEVE_TAIL_DEAD;
            if (r->staging != nullptr)
                zr_huge_pool_free(r->staging);
            r->staging = nullptr;
        }
        // The inner block has ended, so the context's mutex is no longer held: it must not be
        // deleted while locked, and the handle's mutex is not taken inside it. State 1 undoes what
        // create did to the session, whether or not the stream closed without error.
        set_session_state(r, 1);
        r->handle = nullptr;
        r->session = nullptr;
        delete r;
        return vfst2_errstack_to_status(e, name, message);
    });
}

// Fetches a BLOB or a range of it in one call. It needs a context that is not started, opens no
// stream in it and leaves its state alone, so after an error the context can be used again without
// a finish.
vfst2_status_t vfst2_retrieve_file(vfst2_retrieve_t *r, const vfst2_tag_t *tag,
                                   const uint64_t *range, const char *path, uint64_t *position,
                                   uint32_t block_size, uint32_t low, uint32_t high,
                                   char **message) {
    const char *name = "vfst2_retrieve_file";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st =
                vfst2_check_flags(name, low, high, VFST2_MASK_RETRIEVE_FILE, message))
            return st;
        const uint64_t flags = uint64_t(high) << 32 | low;
        if (vfst2_status_t st = vfst2_check_not_null(name, path, "file_path_name", message))
            return st;
        vfst2_context_use<vfst2_retrieve_t> use(r, vfst2_check_retrieve, message);
        if (use.status() != 0)
            return use.status();
        if (zr_errstack_t *e = vfst2_check_tag(tag, r->handle))
            return vfst2_errstack_to_status(e, name, message);
        // A whole BLOB replaces what the file held from the position on; a range only its own
        // bytes, unless no position was given.
        vd_retrieve_file_request_t file{path,
                                        0,
                                        block_size != 0 ? block_size : VFST2_BUFFER_BLOCK_SIZE,
                                        (flags & VFST2_FLAG_DIRECT_IO) != 0 ? 1u : 0u,
                                        (flags & VFST2_FLAG_FILE_OPTION) != 0 ? 1u : 0u,
                                        1};
        if ((flags & VFST2_FLAG_DIRECT_IO) != 0)
            if (zr_errstack_t *e = vd_check_block_size(block_size)) {
                zr_errstack_add(e, "The block_size argument is not valid.");
                return vfst2_errstack_to_status(e, name, message);
            }
        // Tested before the context's state and before any byte is fetched, so an existing file is
        // left as it was.
        if ((flags & VFST2_FLAG_NO_OVERWRITE) != 0) {
            uint32_t exists = 0;
            if (zr_errstack_t *e = file_exists(path, &exists))
                zr_errstack_destroy(e);
            if (exists != 0) {
                vfst2_report_error(message,
                                   "%s() failed: A file called \"%s\" as specified in the "
                                   "'file_path_name' argument already exists.",
                                   name, path);
                return VFST2_LOCATION_EXISTS;
            }
        }
        std::lock_guard<std::mutex> hold(r->mutex);
        if (vfst2_status_t st = state_test(r, 0, name, message))
            return st;
        vd_session_handle_t *session = r->session->session;
        // The BLOB's length is asked for only when the caller gave a position, since only then is
        // there a place to report the byte count.
        if (position != nullptr) {
            uint32_t exists = 0;
            uint64_t length = 0;
            if (zr_errstack_t *e = vd_handle_query_blob(session, r->handle->log, tag + 1, tag[0],
                                                        &exists, &length))
                return vfst2_errstack_to_status(e, name, message);
            if (exists != 0) {
                // An offset equal to the length passes and gives 0 bytes. A larger one must be
                // refused here, or the unsigned subtraction below would wrap.
                if (range != nullptr && range[0] > length)
                    return refuse(message, VFST2_INVALID_ARGUMENT,
                                  "%s() failed: The offset specified is greater than the BLOB "
                                  "length.",
                                  name);
                // Cuts the range at the end of the BLOB: range (80, 50) of a 100-byte BLOB gives
                // min(50, 20) = 20. The figure is set before the transfer, so it also stands when
                // that fails.
                position[1] = range == nullptr ? 0 : std::min(range[1], length - range[0]);
            }
            file.file_offset = position[0];
            file.truncate = range == nullptr ? 1u : 0u;
        }
        zr_errstack_t *e = nullptr;
        const bool integrity = (flags & VFST2_FLAG_SKIP_VERIFY) == 0;
        if ((flags & VFST2_FLAG_COLOCATED) != 0 &&
            vd_session_handle_get_type(session) == VD_SESSION_HANDLE_TYPE_REMOTE) {
            // The server on this machine writes the file itself: a relative name must mean the
            // file it means to this process, not one under the server's own directory.
            zr_rope_t *absolute = zr_pathname_make_absolute(path);
            // This points into the rope, so the rope may be destroyed only after the call below
            // has returned.
            file.file_name = zr_rope_text(absolute);
            e = vd_trans_retrieve_local_blob(
                vd_client_get_transaction(vd_session_handle_get_client(session)), &file, tag + 1,
                tag[0], range != nullptr, range != nullptr ? range[0] : 0,
                range != nullptr ? range[1] : 0, integrity);
            zr_rope_destroy(absolute);
        } else if (range != nullptr)
            e = vd_handle_retrieve_range_to_file(session, r->handle->log, nullptr, tag + 1, tag[0],
                                                 &file, range[0], range[1], nullptr);
        else
            e = vd_handle_retrieve_to_file(session, r->handle->log, nullptr, tag + 1, tag[0], &file,
                                           integrity, nullptr);
        // The integrity choice reaches the local and the whole-BLOB transfers; the range call
        // takes no such argument.
        return vfst2_errstack_to_status(e, name, message);
    });
}

} // extern "C"
