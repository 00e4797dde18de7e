// VFST sessions, tags and their text, the tag length of a handle, and a file's last-write time.
#include "vfst/vfst2_session.h"

#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_misc.h"
#include "vfst/vfst2_frame.h"

#include <cstdlib>
#include <cstring>

namespace {

// Carries a session on an open handle from creation to destruction, and converts tags between
// bytes and hexadecimal text. The session calls check the guard words of the record and then lock
// the mutex of its handle, so session and handle share one lock. The order is create, start,
// finish, destroy: create needs an open handle without a session, and destroy needs the session
// back in state 0. In state 2, while a store is attached, start, finish and destroy are refused. A
// tag is one length byte followed by that many bytes, so its text has two characters for each
// byte.
constexpr uint32_t SESSION_HEAD_DEAD = 0x2503DD99;
constexpr uint32_t SESSION_TAIL_DEAD = 0x119384F8;
// The length of a tag sits in its first byte, so 255 is the largest value that fits; 256 would be
// stored as 0.
constexpr uint32_t TAG_MAX = 255;

// An allowed mask of 0 is passed on, for calls that define no flags of their own.
vfst2_status_t no_flags(const char *name, uint32_t low, uint32_t high, char **message) {
    return vfst2_check_flags(name, low, high, 0, message);
}

// The format must hold exactly one %s, since the name is the sole argument handed on with it.
vfst2_status_t refuse(char **message, vfst2_status_t status, const char *format, const char *name) {
    vfst2_report_error(message, format, name);
    return status;
}

// The tag length of a handle in state 1 or 2; the caller holds the handle's mutex.
vfst2_status_t tag_length_of(const char *name, vfst2_handle_t *h, uint32_t *length,
                             char **message) {
    // State 1 passes this test just to meet the next one, which gives it a message of its own; the
    // length itself is read in state 2.
    if (h->state != 1 && h->state != 2)
        return refuse(message, VFST2_HANDLE_NOT_CONNECTED,
                      "%s() failed: The handle is not connected.", name);
    // The server's settings, and with them its tag length, arrive with the pool's Open; before
    // it the client holds only default settings, whose length need not be the server's.
    if (h->state != 2)
        return refuse(message, VFST2_HANDLE_NOT_CONNECTED,
                      "%s() failed: The tag length is not known before the handle is opened.",
                      name);
    *length = vd_handle_get_blob_tag_size(h->handle);
    if (message != nullptr)
        *message = nullptr;
    return VFST2_SUCCESS;
}

// A call on one session: the frame, the flags, the session check; body runs under the handle's
// mutex.
template <typename Body>
vfst2_status_t on_session(const char *name, vfst2_session_t *s, uint32_t flags_low,
                          uint32_t flags_high, char **message, Body body) {
    // Flags are checked before the session, so a call with both wrong reports the flags.
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = no_flags(name, flags_low, flags_high, message))
            return st;
        if (vfst2_status_t st = vfst2_check_session(name, s, message))
            return st;
        // The guard keeps a reference to the handle's mutex itself, not to the session's pointer,
        // so a body may clear s->mutex and delete the session while the lock is held.
        std::lock_guard<std::mutex> hold(*s->mutex);
        return body();
    });
}

} // namespace

// Compares the guard words at both ends of the record and leaves the state alone. Destroy
// overwrites both words before it frees the record, so they must match the values that create
// writes.
vfst2_status_t vfst2_check_session(const char *name, const vfst2_session_t *s, char **message) {
    if (s == nullptr)
        return refuse(message, VFST2_INVALID_SESSION, "%s() failed: Invalid NULL session.", name);
    if (s->head_guard != VFST2_SESSION_HEAD || s->tail_guard != VFST2_SESSION_TAIL)
        return refuse(message, VFST2_INVALID_SESSION, "%s() failed: Corrupted VFST session.", name);
    return VFST2_SUCCESS;
}

// State 2 is tested first so that a session with a store attached gets its own message instead of
// "not started".
vfst2_status_t vfst2_check_session_started(const char *name, const vfst2_session_t *s,
                                           char **message) {
    if (s->state == 2)
        return refuse(message, VFST2_SESSION_ERROR, "%s() failed: Session still in operation.",
                      name);
    if (s->state != 1)
        return refuse(message, VFST2_SESSION_ERROR, "%s() failed: Session not started.", name);
    return VFST2_SUCCESS;
}

// The caller must have set tag[0] beforehand, since it fixes how much text is expected: 20 bytes
// need exactly 40 characters, and 39 or 41 give 20 zero bytes. The clearing also covers a
// conversion that stops at a bad digit. No error is reported, so a zero tag is the sole sign of
// failure.
void vfst2_ascii_to_tag_bytes(const char *text, uint32_t length, uint8_t *tag) {
    const uint32_t n = tag[0];
    if (length != 2 * n || misc_hextobin_buffer(text, length, tag + 1, n) != nullptr)
        std::memset(tag + 1, 0, n);
}

// Halving the length avoids doubling n: for 20 bytes a buffer of 39 gives 19 and is zeroed, while
// 40 or 41 gives 20 and is filled. Room for a terminating zero is not counted in.
void vfst2_tag_bytes_to_ascii(const uint8_t *tag, char *buffer, uint32_t length) {
    const uint32_t n = tag[0];
    if (length / 2 < n) {
        std::memset(buffer, 0, length);
        return;
    }
    misc_bintohex(tag + 1, n, buffer, 2 * n);
}

extern "C" {

// The handle is checked before the result pointer, and its mutex is taken last, just around the
// read of state and length.
vfst2_status_t vfst2_get_tag_length(vfst2_handle_t *h, uint32_t *tag_length, char **message) {
    const char *name = "vfst2_get_tag_length";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        vfst2_handle_use use(name, h, message);
        if (use.status() != 0)
            return use.status();
        if (vfst2_status_t s = vfst2_check_not_null(name, tag_length, "tag_length", message))
            return s;
        std::lock_guard<std::mutex> hold(h->mutex);
        return tag_length_of(name, h, tag_length, message);
    });
}

vfst2_status_t vfst2_session_create(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                                    vfst2_session_t **out, char **message) {
    const char *name = "vfst2_session_create";
    return vfst2_on_handle(name, h, flags_low, flags_high, 0, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_vfst_session", message))
            return s;
        // State 2 is the open handle; state 1, connected but not opened, is refused here as well.
        if (h->state != 2)
            return refuse(message, VFST2_HANDLE_NOT_CONNECTED,
                          "%s() failed: The handle is not open.", name);
        // h->session is a flag and not a pointer: it goes to 1 here and back to 0 in
        // vfst2_session_destroy, which keeps a handle to one session at a time.
        if (h->session != 0) {
            *out = nullptr;
            return refuse(message, VFST2_SESSION_ERROR,
                          "%s() failed: There is already a session created for this handle.", name);
        }
        // The engine session is made first, so a failure leaves no record behind and h->session
        // still 0, and the caller may try again. The record starts in state 0 and borrows the
        // handle's mutex.
        vd_session_handle_t *engine = nullptr;
        if (zr_errstack_t *e = vd_session_handle_create(h->handle, h->log, &engine))
            return vfst2_errstack_to_status(e, name, message);
        *out = new vfst2_session_t{VFST2_SESSION_HEAD, h, &h->mutex, 0, engine, VFST2_SESSION_TAIL};
        h->session = 1;
        return vfst2_errstack_to_status(nullptr, name, message);
    });
}

// Moves state 0 to 1, and does so after the engine has begun its transaction; on failure the state
// stays 0 and start can be called again.
vfst2_status_t vfst2_session_start(vfst2_session_t *s, uint32_t flags_low, uint32_t flags_high,
                                   char **message) {
    const char *name = "vfst2_session_start";
    return on_session(name, s, flags_low, flags_high, message, [&]() -> vfst2_status_t {
        if (s->state == 1)
            return refuse(message, VFST2_SESSION_ERROR, "%s() failed: Session already started.",
                          name);
        if (s->state == 2)
            return refuse(message, VFST2_IN_USE, "%s() failed: Session still in operation.", name);
        zr_errstack_t *e = vd_session_handle_transaction_start(s->session);
        if (e == nullptr)
            s->state = 1;
        return vfst2_errstack_to_status(e, name, message);
    });
}

// Needs state 1. A store still attached holds the session in state 2, so it has to be destroyed
// before this call succeeds.
vfst2_status_t vfst2_session_finish(vfst2_session_t *s, uint32_t flags_low, uint32_t flags_high,
                                    char **message) {
    const char *name = "vfst2_session_finish";
    return on_session(name, s, flags_low, flags_high, message, [&]() -> vfst2_status_t {
        if (s->state == 0)
            return refuse(message, VFST2_SESSION_ERROR, "%s() failed: Session already finished.",
                          name);
        if (s->state == 2)
            return refuse(message, VFST2_IN_USE, "%s() failed: Session still in operation.", name);
        zr_errstack_t *e = vd_session_handle_transaction_finish(s->session);
        // Set even when the engine reports an error, because destroy accepts state 0 alone and the
        // session could not be released otherwise.
        s->state = 0;
        return vfst2_errstack_to_status(e, name, message);
    });
}

// Accepts a session in state 0, whether it was finished or was not started at all. An error from
// the engine is reported, but the record is gone all the same and the pointer must not be used
// again.
vfst2_status_t vfst2_session_destroy(vfst2_session_t *s, uint32_t flags_low, uint32_t flags_high,
                                     char **message) {
    const char *name = "vfst2_session_destroy";
    return on_session(name, s, flags_low, flags_high, message, [&]() -> vfst2_status_t {
        if (s->state == 1)
            return refuse(message, VFST2_SESSION_ERROR, "%s() failed: Session has been started.",
                          name);
        if (s->state == 2)
            return refuse(message, VFST2_IN_USE, "%s() failed: Session still in operation.", name);
        // The guard words change while the handle's mutex is held, before the memory is given
        // back.
        s->head_guard = SESSION_HEAD_DEAD;
        vfst2_handle_t *h = s->handle;
        zr_errstack_t *e = vd_session_handle_destroy(s->session, h->log);
        // From here vfst2_session_create accepts the handle again.
        h->session = 0;
        s->handle = nullptr;
        s->tail_guard = SESSION_TAIL_DEAD;
        // The handle's mutex is held by the frame until the body returns; the record goes now.
        s->mutex = nullptr;
        delete s;
        return vfst2_errstack_to_status(e, name, message);
    });
}

// Does not go through on_session, because vfst2_check_getter tests the flags and the result
// pointer together. The value is a snapshot taken under the mutex and may be out of date once the
// call returns.
vfst2_status_t vfst2_session_get_state(vfst2_session_t *s, uint32_t *state, uint32_t flags_low,
                                       uint32_t flags_high, char **message) {
    const char *name = "vfst2_session_get_state";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st =
                vfst2_check_getter(name, flags_low, flags_high, state, "p_session_state", message))
            return st;
        if (vfst2_status_t st = vfst2_check_session(name, s, message))
            return st;
        std::lock_guard<std::mutex> hold(*s->mutex);
        *state = s->state;
        return VFST2_SUCCESS;
    });
}

// Gives the same answer as vfst2_get_tag_length on the session's handle, whatever state the
// session is in. The session must pass its check first, since s->handle is read from it.
vfst2_status_t vfst2_session_get_tag_length(vfst2_session_t *s, uint32_t *tag_length,
                                            char **message) {
    const char *name = "vfst2_session_get_tag_length";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t st = vfst2_check_session(name, s, message))
            return st;
        vfst2_handle_use use(name, s->handle, message);
        if (use.status() != 0)
            return use.status();
        if (vfst2_status_t st = vfst2_check_not_null(name, tag_length, "tag_length", message))
            return st;
        std::lock_guard<std::mutex> hold(s->handle->mutex);
        return tag_length_of(name, s->handle, tag_length, message);
    });
}

// The new tag has its length byte set and the bytes after it uninitialised, so they must be filled
// before they are read. Length 0 is accepted and gives a block of one byte.
vfst2_status_t vfst2_tag_create(vfst2_tag_t **out, uint32_t length, char **message) {
    const char *name = "vfst2_tag_create";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_tag", message))
            return s;
        // Tested before the allocation: length + 1 would wrap to 0 for the largest 32-bit length.
        // At the limit, 255 allocates 256 bytes.
        if (length > TAG_MAX) {
            vfst2_report_error(message,
                               "%s() failed: Tag length too large, maximum %u bytes, %u requested.",
                               name, TAG_MAX, length);
            return VFST2_INVALID_ARGUMENT;
        }
        auto *tag = static_cast<vfst2_tag_t *>(std::malloc(length + 1));
        if (tag == nullptr)
            return VFST2_OUT_OF_MEMORY;
        tag[0] = uint8_t(length);
        *out = tag;
        return VFST2_SUCCESS;
    });
}

// Releases with free what vfst2_tag_create took with malloc, so a tag from another allocator must
// not be passed.
vfst2_status_t vfst2_tag_destroy(vfst2_tag_t *tag, char **message) {
    const char *name = "vfst2_tag_destroy";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_not_null(name, tag, "p_tag", message))
            return s;
        std::free(tag);
        return VFST2_SUCCESS;
    });
}

// Strict counterpart of vfst2_ascii_to_tag_bytes: a wrong length or bad text is reported instead
// of turned into zeros. The tag's length byte must be set already.
vfst2_status_t vfst2_ascii_to_tag(const char *text, uint32_t length, vfst2_tag_t *tag,
                                  char **message) {
    const char *name = "vfst2_ascii_to_tag";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_not_null(name, text, "p_ascii", message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, tag, "p_tag", message))
            return s;
        // A tag of 32 bytes wants exactly 64 characters; 63 is reported as too short and 65 as too
        // long.
        const uint32_t want = 2u * tag[0];
        if (length != want) {
            vfst2_report_error(message, "%s() failed: Input length too %s, require %u bytes.", name,
                               length < want ? "short" : "long", want);
            return VFST2_INVALID_ARGUMENT;
        }
        // A null result means success; otherwise it is the reason as text, which goes into the
        // message.
        if (const char *reason = misc_hextobin_buffer(text, length, tag + 1, tag[0])) {
            vfst2_report_error(message, "%s() failed: %s", name, reason);
            return VFST2_INVALID_ARGUMENT;
        }
        if (message != nullptr)
            *message = nullptr;
        return VFST2_SUCCESS;
    });
}

// Unlike the opposite direction, a longer buffer is accepted. A buffer of exactly 2n characters is
// enough, so the caller must not count on a terminating zero.
vfst2_status_t vfst2_tag_to_ascii(const vfst2_tag_t *tag, char *text, uint32_t length,
                                  char **message) {
    const char *name = "vfst2_tag_to_ascii";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_not_null(name, tag, "p_tag", message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, text, "p_ascii", message))
            return s;
        const uint32_t want = 2u * tag[0];
        if (length < want) {
            vfst2_report_error(
                message, "%s() failed: ASCII output buffer too short, require at least %u bytes.",
                name, want);
            return VFST2_INVALID_ARGUMENT;
        }
        misc_bintohex(tag + 1, tag[0], text, want);
        if (message != nullptr)
            *message = nullptr;
        return VFST2_SUCCESS;
    });
}

// The result is in the form that vfst2_store_file_mtime expects, since vfst2_file_changed masks
// the last-write time in the same way before comparing.
vfst2_status_t vfst2_get_file_mtime(const char *filename, int64_t *mtime, char **message) {
    const char *name = "vfst2_get_file_mtime";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (filename == nullptr) {
            vfst2_report_error(message, "filename must not be NULL.");
            return VFST2_INVALID_ARGUMENT;
        }
        if (mtime == nullptr) {
            vfst2_report_error(message, "p_mtime must not be NULL.");
            return VFST2_INVALID_ARGUMENT;
        }
        uint64_t created = 0, written = 0, accessed = 0;
        // A return of 0 means the times could not be read. The call wants three places to write
        // to, though the last-write time is the one used.
        if (zr_filemisc_get_times(filename, &created, &written, &accessed) == 0) {
            vfst2_report_error(message, "Cannot stat file \"%s\".", filename);
            return VFST2_FILE_IO_ERROR;
        }
        // Nanoseconds since 1970 fit a signed word until 2262; never the "no time" value.
        *mtime = int64_t(written & uint64_t(INT64_MAX));
        return VFST2_SUCCESS;
    });
}

} // extern "C"
