// The handle-level retrieve stream by session type: a remote session's is a StreamBLOB
// transaction on its client, a local session's the stream registered for local sessions or,
// without one, the pool's own retrieve stream.
#include "engine/streams/vd_handle_stream.h"

#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <atomic>
#include <cstring>

namespace {

// Holds a borrowed pointer, not a copy. Streams created under a registration keep that pointer in
// local_calls, so a table has to outlive its registration and every stream opened under it.
std::atomic<const vd_handle_local_streams_t *> local_streams{nullptr};

// Tests for the remote type only. A false result does not mean local, which is why create tests
// for the local type separately before it falls through to its error branch.
bool remote(const vd_session_handle_t *s) {
    return vd_session_handle_get_type(s) == VD_SESSION_HANDLE_TYPE_REMOTE;
}

zr_errstack_t *unsupported() {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

// Works for a struct that carries this guard pair at its two ends. Each dead guard is the bitwise
// complement of its live one (0x5C0E11A7 and 0xA3F1EE58 add up to 0xFFFFFFFF), so a handle that
// went through unmake fails the comparison for as long as its memory still holds those values.
template <typename T> void check(const T *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("NULL stream.");
        return;
    }
    ZR_ASSERT(s->head_guard == VD_HANDLE_STREAM_HEAD && s->tail_guard == VD_HANDLE_STREAM_TAIL,
              "Corrupted stream.");
}

// The struct is zeroed before the guards are set, so both back end pointers start as NULL. The
// rest of the code relies on this: a NULL remote is what marks a stream as local.
template <typename T> T *make(vd_session_handle_t *session, bool colocated) {
    auto *s = static_cast<T *>(zr_mem_alloc(sizeof(T)));
    *s = {};
    s->head_guard = VD_HANDLE_STREAM_HEAD;
    s->session = session;
    s->colocated = colocated ? 1 : 0;
    s->tail_guard = VD_HANDLE_STREAM_TAIL;
    return s;
}

// Frees the handle alone. The back end stream must already be destroyed, or never have been
// opened, because its pointer is lost here. The session is left untouched.
template <typename T> void unmake(T *s) {
    s->head_guard = VD_HANDLE_STREAM_HEAD_DEAD;
    s->tail_guard = VD_HANDLE_STREAM_TAIL_DEAD;
    zr_mem_free(s);
}

const vd_handle_local_streams_t *table() {
    return local_streams.load();
}

} // namespace

// The swap is one atomic step, so two callers registering at once each get back the table they
// really replaced. Passing NULL returns later creates to the pool's own stream, while streams
// already open keep the table they started with.
const vd_handle_local_streams_t *vd_handle_set_local_streams(const vd_handle_local_streams_t *s) {
    return local_streams.exchange(s);
}

const vd_handle_local_streams_t *vd_handle_get_local_streams() {
    return local_streams.load();
}

namespace {

// The pool's own retrieve stream, for local sessions without a registration.
vd_retrieve_stream_t *own(void *s) {
    // The cast holds only for a pointer that own_create produced, that is, when the handle's
    // local_calls is &own_streams.
    return static_cast<vd_retrieve_stream_t *>(s);
}
zr_errstack_t *own_create(vd_session_handle_t *session, zr_log_t *log, const uint8_t *tag,
                          uint32_t tag_length, bool buffered, zr_observe_t *observe,
                          void **stream) {
    vd_retrieve_stream_t *made = nullptr;
    // The stream is opened into a typed local and then copied, since a void ** cannot stand in for
    // a vd_retrieve_stream_t **.
    zr_errstack_t *e =
        vd_retrieve_stream_open(session, log, tag, tag_length, buffered ? 1 : 0, observe, &made);
    *stream = made;
    return e;
}
uint64_t own_length(void *s) {
    return vd_retrieve_stream_get_length(own(s));
}
uint64_t own_tell(void *s) {
    return vd_retrieve_stream_tell(own(s));
}
zr_errstack_t *own_read(void *s, zr_log_t *log, void *buffer, uint32_t length, uint32_t *count) {
    return vd_retrieve_stream_read(own(s), log, buffer, length, count);
}
zr_errstack_t *own_seek(void *s, zr_log_t *log, uint64_t offset) {
    return vd_retrieve_stream_seek(own(s), log, offset);
}
zr_errstack_t *own_create_buffer(void *s, vd_server_access_t *access, uint32_t kind,
                                 uint32_t length, uint32_t offset, uint32_t segment_kind,
                                 const zr_rope_t *key, vd_stream_buffer_t **buffer) {
    return vd_retrieve_stream_create_budget_buffer(own(s), access, kind, length, offset,
                                                   segment_kind, key, buffer);
}
// The table's signature carries a log for every implementation; the pool's call takes none, so it
// is dropped here, as it is in own_wait and own_destroy.
void own_release_buffer(void *s, vd_stream_buffer_t *buffer, zr_log_t *) {
    vd_retrieve_stream_release_budget_buffer(own(s), buffer);
}
zr_errstack_t *own_issue(void *s, vd_retrieve_stream_request_t **requests, uint32_t count) {
    return vd_retrieve_stream_issue_requests(own(s), requests, count);
}
zr_errstack_t *own_wait(void *s, uint32_t timeout_ms, zr_log_t *,
                        vd_retrieve_stream_request_t **request) {
    return vd_retrieve_stream_wait_request(own(s), timeout_ms, request);
}
zr_errstack_t *own_cancel(void *s, uint64_t number) {
    return vd_retrieve_stream_cancel_request(own(s), number);
}
zr_errstack_t *own_destroy(void *s, zr_log_t *) {
    return vd_retrieve_stream_destroy(own(s));
}

// Only the retrieve entries are filled; the value initialisation leaves every store entry NULL, so
// this table cannot serve a store.
vd_handle_local_streams_t make_own_streams() {
    vd_handle_local_streams_t t{};
    t.retrieve_create = own_create;
    t.retrieve_get_length = own_length;
    t.retrieve_tell = own_tell;
    t.retrieve_read = own_read;
    t.retrieve_seek = own_seek;
    t.retrieve_create_buffer = own_create_buffer;
    t.retrieve_release_buffer = own_release_buffer;
    t.retrieve_issue_requests = own_issue;
    t.retrieve_wait_request = own_wait;
    t.retrieve_cancel_request = own_cancel;
    t.retrieve_destroy = own_destroy;
    return t;
}
// The address matters as well as the contents: comparing local_calls with &own_streams is how
// later calls know that the local pointer is the pool's own type. The table is filled by a
// function call, so static initialisers in other source files must not count on it being ready.
const vd_handle_local_streams_t own_streams = make_own_streams();

const vd_handle_local_streams_t *calls(const vd_handle_retrieve_stream_t *s) {
    return s->local_calls;
}

// The stack starts with the internal reference and adds the broader messages after it, all under
// code 6.
zr_errstack_t *final_hash_failed() {
    zr_errstack_t *e = zr_errstack_create(6, "Internal reference #F134D537.");
    zr_errstack_add(e, "Final hash check failed.");
    zr_errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

} // namespace

zr_errstack_t *vd_handle_retrieve_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                                const uint8_t *tag, uint32_t tag_length,
                                                bool buffered, bool colocated,
                                                zr_observe_t *observe,
                                                vd_handle_retrieve_stream_t **out) {
    *out = nullptr;
    // The handle is made before the back end is opened, so that the open call can write straight
    // into its remote or local field. The caller's pointer stays NULL until everything has
    // succeeded.
    auto *s = make<vd_handle_retrieve_stream_t>(session, colocated);
    zr_errstack_t *e = nullptr;
    if (remote(session)) {
        const vd_store_format_t format{1, 0};
        const vd_store_options_t options{0, 0, 0, 0, 1, 0, 1};
        e = vd_trans_stream_open(vd_session_handle_get_client(session), VD_TRANS_STREAM_OPEN,
                                 VD_TRANS_STREAM_READ, &format, &options, buffered ? 1 : 0, tag,
                                 log, &s->remote);
    } else if (vd_session_handle_get_type(session) == VD_SESSION_HANDLE_TYPE_LOCAL) {
        // A registration that serves only stores leaves retrieves to the pool's own stream.
        const vd_handle_local_streams_t *t = table();
        // The registration is loaded once and the choice stored in the handle, so a change of
        // registration during or after this call cannot send a stream's later calls to a table
        // that did not create it.
        s->local_calls = t != nullptr && t->retrieve_create != nullptr ? t : &own_streams;
        e = s->local_calls->retrieve_create(session, log, tag, tag_length, buffered, observe,
                                            &s->local);
    } else {
        // Reached for a session type that is neither remote nor local. The error is still set
        // after the assertion, so if execution continues the handle is freed below and the caller
        // gets code 7.
        ZR_ASSERT_FAIL("Retrieve stream is mixed.");
        e = unsupported();
    }
    // Only the handle is released on this path. A create function that fails must therefore clean
    // up its own stream, because nothing here destroys what remote or local may point to.
    if (e != nullptr) {
        unmake(s);
        return e;
    }
    *out = s;
    return nullptr;
}

uint64_t vd_handle_retrieve_stream_get_length(vd_handle_retrieve_stream_t *s) {
    check(s);
    return s->remote != nullptr ? vd_trans_stream_get_length(s->remote)
                                : calls(s)->retrieve_get_length(s->local);
}

uint64_t vd_handle_retrieve_stream_tell(vd_handle_retrieve_stream_t *s) {
    check(s);
    return s->remote != nullptr ? vd_trans_stream_tell(s->remote)
                                : calls(s)->retrieve_tell(s->local);
}

bool vd_handle_retrieve_stream_at_end(vd_handle_retrieve_stream_t *s) {
    check(s);
    if (s->remote != nullptr)
        return vd_trans_stream_at_end(s->remote);
    // The local table has no end test, so it is derived from position and length. With a length of
    // 10, position 9 is not the end and 10 is; an empty BLOB is at its end from the start, as 0 >=
    // 0.
    return calls(s)->retrieve_tell(s->local) >= calls(s)->retrieve_get_length(s->local);
}

bool vd_handle_retrieve_stream_test_blob_flag(vd_handle_retrieve_stream_t *s, uint32_t flag) {
    check(s);
    // The table has no entry for flags, so the call goes directly to the pool's stream and needs
    // that concrete type. The false returned here means the question could not be asked, not that
    // the flag is clear.
    if (s->remote != nullptr || calls(s) != &own_streams) {
        ZR_ASSERT_FAIL("Invalid handle type.");
        return false;
    }
    return vd_retrieve_stream_test_blob_flag(own(s->local), flag);
}

zr_errstack_t *vd_handle_retrieve_stream_read(vd_handle_retrieve_stream_t *s, zr_log_t *log,
                                              void *buffer, uint32_t length, uint32_t *count) {
    check(s);
    *count = 0;
    // A colocated remote stream has to be read through the shared memory call instead. On a local
    // session the colocated mark does not matter and the read goes ahead.
    if (s->remote != nullptr && s->colocated != 0) {
        ZR_ASSERT_FAIL("Calling non-colocated retrieve for colocated retrieve.");
        return zr_errstack_create(8, "Calling non-colocated retrieve for colocated retrieve.");
    }
    return s->remote != nullptr ? vd_trans_stream_read(s->remote, buffer, length, count)
                                : calls(s)->retrieve_read(s->local, log, buffer, length, count);
}

zr_errstack_t *vd_handle_retrieve_stream_seek(vd_handle_retrieve_stream_t *s, zr_log_t *log,
                                              uint64_t offset) {
    check(s);
    return s->remote != nullptr ? vd_trans_stream_seek(s->remote, offset)
                                : calls(s)->retrieve_seek(s->local, log, offset);
}

zr_errstack_t *vd_handle_retrieve_stream_shared_memory_read(vd_handle_retrieve_stream_t *s,
                                                            const zr_rope_t *key, uint32_t kind,
                                                            uint64_t offset, uint64_t count,
                                                            uint32_t *bytes) {
    check(s);
    *bytes = 0;
    // Tested before the colocated mark, so a local stream gets the not supported error whichever
    // way it was created, and the assertion below concerns remote streams only.
    if (s->remote == nullptr)
        return vd_error_operation_not_supported(
            "84E041AC", "The shared memory interface is not supported in local mode.");
    if (s->colocated == 0) {
        ZR_ASSERT_FAIL("Calling colocated retrieve for non-colocated retrieve.");
        return zr_errstack_create(8, "Calling colocated retrieve for non-colocated retrieve.");
    }
    return vd_trans_stream_read_shared(s->remote, key, kind, offset, count, bytes);
}

zr_errstack_t *vd_handle_retrieve_stream_create_buffer(vd_handle_retrieve_stream_t *s,
                                                       vd_server_access_t *access, uint32_t kind,
                                                       uint32_t length, uint32_t offset,
                                                       uint32_t segment_kind, const zr_rope_t *key,
                                                       vd_stream_buffer_t **buffer) {
    check(s);
    *buffer = nullptr;
    if (s->remote != nullptr)
        return vd_error_operation_not_supported(
            "406766C1", "The budget buffer create interface is not supported in a remote "
                        "retrieve. remote retrieve.");
    return calls(s)->retrieve_create_buffer(s->local, access, kind, length, offset, segment_kind,
                                            key, buffer);
}

void vd_handle_retrieve_stream_release_buffer(vd_handle_retrieve_stream_t *s,
                                              vd_stream_buffer_t *buffer, zr_log_t *log) {
    check(s);
    // Nothing to do for a remote stream, since create_buffer never hands out a buffer for one.
    if (s->remote == nullptr)
        calls(s)->retrieve_release_buffer(s->local, buffer, log);
}

zr_errstack_t *vd_handle_retrieve_stream_issue_requests(vd_handle_retrieve_stream_t *s,
                                                        vd_retrieve_stream_request_t **requests,
                                                        uint32_t count) {
    check(s);
    // Set before the call is forwarded and never cleared, so it stays set even if the back end
    // refuses the requests. It records that issuing was attempted, not that a request is
    // outstanding.
    s->issued = 1;
    return s->remote != nullptr ? vd_trans_stream_issue_requests(s->remote, requests, count)
                                : calls(s)->retrieve_issue_requests(s->local, requests, count);
}

zr_errstack_t *vd_handle_retrieve_stream_wait_request(vd_handle_retrieve_stream_t *s,
                                                      uint32_t timeout_ms, zr_log_t *log,
                                                      vd_retrieve_stream_request_t **request) {
    check(s);
    *request = nullptr;
    // The request was set to NULL above, so a back end that returns without writing one, with or
    // without an error, leaves the caller a NULL to test for.
    return s->remote != nullptr
               ? vd_trans_stream_wait_request(s->remote, timeout_ms, log, request)
               : calls(s)->retrieve_wait_request(s->local, timeout_ms, log, request);
}

zr_errstack_t *vd_handle_retrieve_stream_cancel_request(vd_handle_retrieve_stream_t *s,
                                                        uint64_t number) {
    check(s);
    // Refused here without reaching the back end. Once anything has been issued, the number is
    // passed on unchecked, and judging whether it names a live request is left to the back end.
    if (s->issued == 0)
        return zr_errstack_create(
            7, "Retrieve requests may only be cancelled after a request has been issued.");
    return s->remote != nullptr ? vd_trans_stream_cancel_request(s->remote, number)
                                : calls(s)->retrieve_cancel_request(s->local, number);
}

zr_errstack_t *vd_handle_retrieve_stream_check_hash(vd_handle_retrieve_stream_t *s, zr_log_t *log,
                                                    const uint8_t *digest, const uint8_t *tag,
                                                    uint32_t tag_length) {
    // A NULL result does not always mean that a comparison took place: a remote stream without a
    // digest and a registered local stream both return it unchecked. The remote comparison reads
    // tag_length bytes from both digest and tag, so both must be at least that long. The pool's
    // own stream ignores the tag passed in.
    check(s);
    if (s->remote != nullptr && digest == nullptr)
        return nullptr; // the blocklets' hashes are the server's: nothing here to check
    if (s->remote != nullptr)
        return std::memcmp(digest, tag, tag_length) == 0 ? nullptr : final_hash_failed();
    if (calls(s) != &own_streams)
        return nullptr; // a registered stream keeps no stored tag to check against
    return vd_retrieve_stream_check_hash(own(s->local), log, digest);
}

zr_errstack_t *vd_handle_retrieve_stream_destroy(vd_handle_retrieve_stream_t *s, zr_log_t *log) {
    check(s);
    zr_errstack_t *e = nullptr;
    if (s->remote != nullptr) {
        // A transaction still open is finished first, and one already closed must not be finished
        // again. The transaction is destroyed either way, so an error from finishing is reported
        // but does not keep it alive.
        if (!vd_trans_stream_is_closed(s->remote))
            e = vd_trans_stream_finish(s->remote, nullptr);
        vd_trans_stream_destroy(s->remote, log);
    } else {
        e = calls(s)->retrieve_destroy(s->local, log);
    }
    // The handle is freed even when an error is returned, so the caller must not use it again or
    // retry the destroy.
    unmake(s);
    return e;
}
