// The handle-level store stream: one back end chosen at creation by the session type and, on
// a remote session asked for VNP, by the protocol the session agreed; every operation goes to
// it or is refused with code 7 where that back end does not offer it. Remote stores count what
// they wrote and what the connection carried.
#include "engine/streams/vd_handle_stream.h"

#include "engine/streams/vd_store_stream.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans_store_vnp.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_server_features.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp_version.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"

namespace {

// The working buffer a VNP4 client starts with.
constexpr uint32_t VNP4_BUFFER_SIZE = 0xC00000;

// The kind is worked out anew on each call from which back end pointer is set; it is not stored in
// the handle. The value none answers for a handle that fails check, which is why the switches
// below keep a default branch.
enum class back_end { local, stream, vnp3, vnp4, none };

const char LOCAL_MODE[] = "The shared memory interface is not supported in local mode.";
const char VNP_STORE[] = "The shared memory interface is not supported in a VNP store.";

// Only the null test and the count of back ends decide the result; wrong guards raise an assertion
// but do not make it false. Exactly one of the four pointers may be set: with local and remote
// both set the count is 2, the second assertion fires and the answer is false.
bool check(const vd_handle_store_stream_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("Store stream handle is NULL.");
        return false;
    }
    ZR_ASSERT(s->head_guard == VD_HANDLE_STORE_STREAM_HEAD, "Store stream handle mag1.");
    ZR_ASSERT(s->tail_guard == VD_HANDLE_STORE_STREAM_TAIL, "Store stream handle mag2.");
    const int set = (s->local != nullptr) + (s->remote != nullptr) + (s->vnp3 != nullptr) +
                    (s->vnp4 != nullptr);
    ZR_ASSERT(set != 0, "Store stream is NULL.");
    ZR_ASSERT(set < 2, "Store stream is mixed.");
    return set == 1;
}

// The order of the tests does not matter, because check has established that a single pointer is
// set. That is also what lets the last line take vnp4 for granted once the other three are null.
back_end of(const vd_handle_store_stream_t *s) {
    if (!check(s))
        return back_end::none;
    if (s->local != nullptr)
        return back_end::local;
    if (s->remote != nullptr)
        return back_end::stream;
    return s->vnp3 != nullptr ? back_end::vnp3 : back_end::vnp4;
}

// The registered streams of local sessions; without a registration the pool's own store.
const vd_handle_local_streams_t *table() {
    // The table is looked up on each operation and not kept in the handle. A registration must
    // therefore stay the same while a local stream lives, or a stream made by one table would be
    // handed to the functions of another. A registered table that lacks store_create counts as no
    // registration.
    const vd_handle_local_streams_t *t = vd_handle_get_local_streams();
    return t != nullptr && t->store_create != nullptr ? t : vd_store_stream_local_streams();
}

// The counters of the connection the session's transactions run on.
void connection_bytes(const vd_handle_store_stream_t *s, uint64_t *sent, uint64_t *received) {
    // These are running totals of the whole connection, so other traffic on it is included.
    // Without a connection both totals read as 0.
    cs_t *stream =
        transact_get_cs(vd_client_get_transaction(vd_session_handle_get_client(s->session)));
    *sent = stream != nullptr ? cs_get_bytes_written(stream) : 0;
    *received = stream != nullptr ? cs_get_bytes_read(stream) : 0;
}

// Turns the connection's totals into this store's share by subtracting the values noted at its
// start. With a base of 1000 bytes written and a present total of 1500, link_bytes_sent becomes
// 500. The logical counts are left alone.
void refresh_link(vd_handle_store_stream_t *s) {
    uint64_t sent = 0, received = 0;
    connection_bytes(s, &sent, &received);
    s->link.link_bytes_sent = sent - s->base_bytes_sent;
    s->link.link_bytes_received = received - s->base_bytes_received;
}

// Notes the connection's totals as the zero point for refresh_link. It runs after the back end has
// opened, so the traffic of the opening is not charged to the store.
void start_link(vd_handle_store_stream_t *s) {
    s->link = {};
    connection_bytes(s, &s->base_bytes_sent, &s->base_bytes_received);
}

// After a successful remote write of n logical bytes.
zr_errstack_t *count_written(vd_handle_store_stream_t *s, zr_errstack_t *e, uint64_t n) {
    // The error is passed through unchanged, so a caller can wrap its write in the return
    // statement. A failed write adds nothing and leaves the link figures as they were; a local
    // store has no connection to measure.
    if (e == nullptr && s->local == nullptr) {
        s->link.logical_bytes_sent += n;
        refresh_link(s);
    }
    return e;
}

// An empty write with final set still goes to the client, because it carries the end of the data.
// An empty write without it succeeds here and no call is made.
zr_errstack_t *vnp4_write(vd_handle_store_stream_t *s, const void *data, uint32_t length,
                          bool final) {
    // The client takes no empty write that neither tags nor finishes.
    if (length == 0 && !final)
        return nullptr;
    return vd_vnp4_client_store(s->vnp4, data, length, false, final);
}

// Both guards are overwritten before the memory is released, so a stale pointer trips the
// assertions in check for as long as the memory is not reused. The back end is not touched and
// must have been destroyed already.
void unmake(vd_handle_store_stream_t *s) {
    s->head_guard = VD_HANDLE_STORE_STREAM_HEAD_DEAD;
    s->tail_guard = VD_HANDLE_STORE_STREAM_TAIL_DEAD;
    zr_mem_free(s);
}

// A VNP store cannot check data, skip deduplication or add references in bulk: a client's
// options that ask for it are refused, not asserted.
zr_errstack_t *check_vnp_options(const vd_store_options_t *options) {
    // The first option that fails picks the message, so a request with several conflicts reports
    // just one. The value of vnp_allowed must be exactly 1; any other is refused. A null text
    // means that the options are acceptable.
    const char *text = options->check_data != 0    ? "Cannot specify both VNP and check data."
                       : options->vnp_allowed != 1 ? "VNP currently does not support this "
                                                     "feature."
                       : options->skip_deduplication != 0 ? "Cannot specify both VNP and skip "
                                                            "de-dupe."
                                                          : nullptr;
    return text != nullptr ? zr_errstack_create(7, "%s", text) : nullptr;
}

// Opens the back end that s->vnp_version names and stores it in the matching pointer of the
// handle. The session and the version must therefore be set in s before the call.
zr_errstack_t *create_remote(vd_handle_store_stream_t *s, zr_log_t *log,
                             const vd_store_format_t *format, const vd_store_options_t *options,
                             bool skip_source_compression) {
    vd_client_t *client = vd_session_handle_get_client(s->session);
    zr_errstack_t *e = nullptr;
    switch (s->vnp_version) {
    case VD_VNP_VERSION_NONE:
        e = vd_trans_stream_open(client, VD_TRANS_STREAM_CREATE, VD_TRANS_STREAM_WRITE, format,
                                 options, 1, nullptr, log, &s->remote);
        break;
    // This protocol takes only the shift and the filter type from the format, and two of the skip
    // options. The request to skip source compression is not passed on to it.
    case VD_VNP_VERSION_3:
        e = vd_trans_store_vnp_open(VD_VNP_VERSION_3, client, format->shift,
                                    options->skip_compression != 0, options->skip_compaction != 0,
                                    format->filter_data_type, nullptr, log, &s->vnp3);
        break;
    case VD_VNP_VERSION_4:
        // The VNP4 client's arguments from the store's: the parser's filter mode is the
        // format's filter type, its store option (bit 0 of the client flags) delete on cancel,
        // its munge value the shift; it takes no observation object.
        e = vd_vnp4_client_create(client, format->filter_data_type, options->skip_compression != 0,
                                  skip_source_compression, options->skip_compaction != 0,
                                  format->shift, log, nullptr, VNP4_BUFFER_SIZE, &s->vnp4);
        break;
    // An unknown version is asserted and also returned as an error, so the caller still gets a
    // refusal where the assertion handler returns. No back end pointer is set on this path.
    default:
        ZR_ASSERT_FAIL("Invalid VNP Version");
        e = zr_errstack_create(7, "Invalid VNP Version");
    }
    if (e == nullptr)
        start_link(s);
    return e;
}

// The shared answer to a session type that is neither local nor remote and, in the operations
// below, to a handle that fails check.
zr_errstack_t *invalid_session() {
    ZR_ASSERT_FAIL("Invalid handle type.");
    return zr_errstack_create(7, "Invalid handle type.");
}

} // namespace

// Builds the handle in a fixed order: refuse bad options, allocate, fill in the session and
// version, open the back end, then publish. The caller's pointer is null from the start and is set
// only on success, so a failed call leaves nothing to destroy.
zr_errstack_t *vd_handle_store_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                             const vd_store_format_t *format,
                                             const vd_store_options_t *options,
                                             bool skip_source_compression, bool colocated, bool vnp,
                                             zr_observe_t *observe,
                                             vd_handle_store_stream_t **out) {
    *out = nullptr;
    const uint32_t type = vd_session_handle_get_type(session);
    // The options are tested whenever VNP is asked for, even on a local session that will not use
    // it. Testing before the allocation means that a refusal has nothing to release.
    if (vnp)
        if (zr_errstack_t *e = check_vnp_options(options))
            return e;
    auto *s =
        static_cast<vd_handle_store_stream_t *>(zr_mem_alloc(sizeof(vd_handle_store_stream_t)));
    *s = {};
    // The record has just been cleared, so all four back end pointers start as null. The opening
    // below then sets the single one that check expects to find.
    s->head_guard = VD_HANDLE_STORE_STREAM_HEAD;
    s->session = session;
    s->colocated = colocated ? 1 : 0;
    // The version stays 0 unless VNP was asked for and the session is remote. A local session
    // asked for VNP thus becomes an ordinary local store.
    s->vnp_version =
        vnp && type == VD_SESSION_HANDLE_TYPE_REMOTE ? vd_session_handle_get_protocol(session) : 0;
    s->tail_guard = VD_HANDLE_STORE_STREAM_TAIL;
    zr_errstack_t *e = nullptr;
    // The observation object reaches only the local store; the remote back ends are opened without
    // it.
    if (type == VD_SESSION_HANDLE_TYPE_REMOTE)
        e = create_remote(s, log, format, options, skip_source_compression);
    else if (type != VD_SESSION_HANDLE_TYPE_LOCAL)
        e = invalid_session();
    else
        e = table()->store_create(session, log, format, options, skip_source_compression, observe,
                                  &s->local);
    // The handle is freed directly and not through destroy, which works from an open back end, and
    // here there is none.
    if (e != nullptr) {
        zr_mem_free(s);
        return e;
    }
    // Called for its assertions alone: an opening that reported success must have set its pointer.
    check(s);
    *out = s;
    return nullptr;
}

// The final mark matters to VNP4 alone, where the last write can carry the end of the data. The
// other back ends ignore it and learn of the end from vd_handle_store_stream_finish.
zr_errstack_t *vd_handle_store_stream_write_data(vd_handle_store_stream_t *s, zr_log_t *log,
                                                 const void *data, uint32_t length,
                                                 uint32_t final) {
    switch (of(s)) {
    case back_end::local:
        return table()->store_write(s->local, log, data, length);
    case back_end::stream:
        // A colocated store gets its bytes through shared memory, so ordinary writes are refused
        // before anything is sent or counted.
        if (s->colocated != 0) {
            ZR_ASSERT_FAIL("vd_handle_store_stream_write_data() called for colocation, should "
                           "call vd_handle_store_stream_shared_memory_data() instead.");
            return zr_errstack_create(7, "A colocated store takes its data from shared memory.");
        }
        return count_written(s, vd_trans_stream_write(s->remote, data, length), length);
    case back_end::vnp3:
        return count_written(s, vd_trans_store_vnp_write(s->vnp3, data, length), length);
    // An empty write that is not final adds 0 logical bytes but still brings the link figures up
    // to date.
    case back_end::vnp4:
        return count_written(s, vnp4_write(s, data, length, final != 0), length);
    default:
        return invalid_session();
    }
}

// Works only for a remote, non-VNP store that was created as colocated. A plain remote stream gets
// the same refusal as a local store.
zr_errstack_t *vd_handle_store_stream_shared_memory_data(vd_handle_store_stream_t *s, zr_log_t *,
                                                         const zr_rope_t *key, uint32_t kind,
                                                         uint64_t offset, uint64_t count) {
    switch (of(s)) {
    case back_end::local:
        return vd_error_operation_not_supported("7EA3F829", LOCAL_MODE);
    case back_end::stream:
        if (s->colocated == 0)
            return vd_error_operation_not_supported("7EA3F829", LOCAL_MODE);
        // The transport call takes 32-bit values, and the casts below would cut off larger ones:
        // an offset of 0x100000000 would turn into 0 and overwrite the start. The largest accepted
        // value is 4294967295.
        if (offset > UINT32_MAX || count > UINT32_MAX)
            return zr_errstack_create(8, "A shared memory write is limited to 4 GiB - 1 bytes.");
        return count_written(
            s,
            vd_trans_stream_write_shared(s->remote, key, kind, uint32_t(offset), uint32_t(count)),
            count);
    case back_end::vnp3:
    case back_end::vnp4:
        return vd_error_operation_not_supported("0012AE66", VNP_STORE);
    default:
        return invalid_session();
    }
}

// The buffer holds pending + new_length bytes, and taken tells the caller how many of them were
// consumed. It is 0 on the refusals made here, so the caller still owns all its bytes then.
zr_errstack_t *vd_handle_store_stream_write_partial(vd_handle_store_stream_t *s, zr_log_t *log,
                                                    const uint8_t *buffer, uint32_t pending,
                                                    uint32_t new_length, bool final,
                                                    uint32_t *taken) {
    *taken = 0;
    const back_end b = of(s);
    if (b == back_end::local) {
        const vd_handle_local_streams_t *t = table();
        // A local store with its own partial write decides for itself how much to take, and may
        // leave bytes that the caller offers again as pending.
        if (t->store_write_partial != nullptr)
            return t->store_write_partial(s->local, log, buffer, pending, new_length, final, taken);
        // A store without its own partial writes takes every byte it is given.
        const uint32_t n = pending + new_length;
        // With nothing in the buffer the store is not called, and the result is success with 0
        // bytes taken.
        zr_errstack_t *e = n != 0 ? t->store_write(s->local, log, buffer, n) : nullptr;
        if (e == nullptr)
            *taken = n;
        return e;
    }
    if (b == back_end::none)
        return invalid_session();
    // The remote back ends take a write whole or not at all, so no bytes can be left over from an
    // earlier call. A pending count other than 0 therefore means that the caller is misusing the
    // function.
    if (pending != 0) {
        ZR_ASSERT_FAIL("Not supported.");
        return zr_errstack_create(7, "Not supported.");
    }
    zr_errstack_t *e = nullptr;
    // VNP4 is called even without new bytes, because final may still have to be delivered. The
    // other two have no use for an empty write and are skipped.
    if (b == back_end::vnp4)
        e = vnp4_write(s, buffer, new_length, final);
    else if (new_length != 0)
        e = b == back_end::stream ? vd_trans_stream_write(s->remote, buffer, new_length)
                                  : vd_trans_store_vnp_write(s->vnp3, buffer, new_length);
    // The bytes are counted before taken is set, and both happen only on success.
    e = count_written(s, e, new_length);
    if (e == nullptr)
        *taken = new_length;
    return e;
}

// Only a local store has something to flush. For the remote back ends this is a success that does
// nothing.
zr_errstack_t *vd_handle_store_stream_flush(vd_handle_store_stream_t *s, zr_log_t *log) {
    return of(s) == back_end::local ? table()->store_flush(s->local, log) : nullptr;
}

zr_errstack_t *vd_handle_store_stream_seek(vd_handle_store_stream_t *s, zr_log_t *log,
                                           uint64_t offset) {
    switch (of(s)) {
    case back_end::local:
        return table()->store_seek(s->local, log, offset);
    case back_end::stream:
        return vd_trans_stream_seek(s->remote, offset);
    case back_end::vnp3:
    case back_end::vnp4:
        return vd_error_operation_not_supported("46BB6CEF",
                                                "Seeking in a VNP store is not supported.");
    default:
        return invalid_session();
    }
}

// The offset is cleared first, so it has a defined value even when the operation is refused.
zr_errstack_t *vd_handle_store_stream_tell(vd_handle_store_stream_t *s, uint64_t *offset) {
    *offset = 0;
    switch (of(s)) {
    case back_end::local:
        *offset = table()->store_tell(s->local);
        return nullptr;
    case back_end::stream:
        *offset = vd_trans_stream_tell(s->remote);
        return nullptr;
    case back_end::vnp3:
    case back_end::vnp4:
        return vd_error_operation_not_supported(
            "2A511D20", "The tell operation is not supported in a VNP store.");
    default:
        return invalid_session();
    }
}

zr_errstack_t *vd_handle_store_stream_get_length(vd_handle_store_stream_t *s, uint64_t *length) {
    *length = 0;
    switch (of(s)) {
    case back_end::local:
        *length = table()->store_get_length(s->local);
        return nullptr;
    case back_end::stream:
        *length = vd_trans_stream_get_length(s->remote);
        return nullptr;
    case back_end::vnp3:
    case back_end::vnp4:
        return vd_error_operation_not_supported(
            "D26CE812", "Querying the current length is not supported in a VNP store.");
    default:
        return invalid_session();
    }
}

zr_errstack_t *vd_handle_store_stream_write_blob_segment(vd_handle_store_stream_t *s, zr_log_t *log,
                                                         const uint8_t *tag, uint32_t tag_length,
                                                         bool accept_corrupt, uint64_t offset,
                                                         uint64_t length, uint64_t *taken,
                                                         uint32_t *corrupt) {
    *taken = 0;
    *corrupt = 0;
    switch (of(s)) {
    case back_end::local:
        return table()->store_write_blob_segment(s->local, log, tag, tag_length, accept_corrupt,
                                                 offset, length, taken, corrupt);
    case back_end::stream: {
        // The call needs its own statement: taken must be read after the call has filled it, and
        // C++ does not fix the order in which the arguments of one call are evaluated.
        zr_errstack_t *e = vd_trans_stream_write_blob_segment(
            s->remote, tag, tag_length, accept_corrupt, offset, length, taken, corrupt);
        // The count grows by the bytes taken, not by the length asked for. A request for 100 bytes
        // of which 60 are taken adds 60.
        return count_written(s, e, *taken);
    }
    case back_end::vnp3:
    case back_end::vnp4:
        return vd_error_operation_not_supported(
            "58CF5273", "Writing another BLOB's data is not supported in a VNP store.");
    default:
        return invalid_session();
    }
}

// Tells a caller beforehand whether vd_handle_store_stream_tag can be used, since that function
// does not test the server feature itself. Local stores can be tagged, VNP3 stores cannot, and the
// other two depend on the server.
bool vd_handle_store_stream_can_tag(vd_handle_store_stream_t *s) {
    switch (of(s)) {
    case back_end::local:
        return true;
    case back_end::stream:
    case back_end::vnp4:
        return vd_session_handle_has_feature(s->session, VD_SERVER_FEATURES_TAG_AND_FINISH) != 0;
    default:
        return false;
    }
}

zr_errstack_t *vd_handle_store_stream_tag(vd_handle_store_stream_t *s, zr_log_t *log,
                                          uint8_t *tag) {
    switch (of(s)) {
    case back_end::local:
        return table()->store_tag(s->local, log, tag);
    case back_end::stream:
        return vd_trans_stream_tag(s->remote, tag);
    case back_end::vnp3:
        return vd_error_operation_not_supported("532FF710",
                                                "Tagging a VNP3 store is not supported.");
    // Tagging takes two steps here: the client first completes the tag operation, then hands out
    // the tag it holds. If the first step fails, the caller's tag buffer is not filled.
    case back_end::vnp4: {
        zr_errstack_t *e = vd_vnp4_client_tag(s->vnp4);
        if (e == nullptr)
            vd_vnp4_client_get_tag(s->vnp4, tag);
        return e;
    }
    default:
        return invalid_session();
    }
}

// A local store returns straight away because it keeps no link figures. The remote cases break out
// of the switch to share the refresh at the end.
zr_errstack_t *vd_handle_store_stream_finish(vd_handle_store_stream_t *s, zr_log_t *log,
                                             uint8_t *tag) {
    zr_errstack_t *e = nullptr;
    switch (of(s)) {
    case back_end::local:
        return table()->store_finish(s->local, log, tag);
    case back_end::stream:
        e = vd_trans_stream_finish(s->remote, tag);
        break;
    case back_end::vnp3:
        e = vd_trans_store_vnp_finish(s->vnp3, tag);
        break;
    case back_end::vnp4:
        // As with tagging, the client's tag is read only after the operation has succeeded.
        e = vd_vnp4_client_finish(s->vnp4);
        if (e == nullptr)
            vd_vnp4_client_get_tag(s->vnp4, tag);
        break;
    default:
        return invalid_session();
    }
    // Finishing talks to the server and so moves bytes on the connection without adding logical
    // ones. The link figures are read again to include them.
    if (e == nullptr)
        refresh_link(s);
    return e;
}

zr_errstack_t *
vd_handle_store_stream_get_operation_statistics(vd_handle_store_stream_t *s,
                                                vd_operation_statistics_t *statistics) {
    switch (of(s)) {
    case back_end::local:
        return table()->store_get_operation_statistics(s->local, statistics);
    case back_end::stream:
        return vd_trans_stream_get_operation_statistics(s->remote, statistics);
    case back_end::vnp3:
        return zr_errstack_create(7, "Vollerand feature is not supported with VNP3.");
    case back_end::vnp4:
        return vd_vnp4_client_get_operation_statistics(s->vnp4, statistics);
    // A handle that fails check yields no error here and leaves statistics unwritten, so a caller
    // should fill the record beforehand.
    default:
        return nullptr;
    }
}

// A handle without a usable back end counts as ended, so that a caller does not go on to finish or
// cancel it.
bool vd_handle_store_stream_has_ended(vd_handle_store_stream_t *s) {
    switch (of(s)) {
    case back_end::local:
        return table()->store_has_ended(s->local);
    case back_end::stream:
        return vd_trans_stream_is_closed(s->remote);
    case back_end::vnp3:
        return vd_trans_store_vnp_is_closed(s->vnp3);
    case back_end::vnp4:
        return vd_vnp4_client_has_ended(s->vnp4);
    default:
        return true;
    }
}

// Reports the flag given at creation whatever the back end is, so a local store created with it
// also answers true.
bool vd_handle_store_stream_is_colocated(vd_handle_store_stream_t *s) {
    check(s);
    return s->colocated != 0;
}

// Hands out the figures as they stood after the last successful write, finish or cancel; the
// connection is not read again here. The caller's record is cleared first and stays so for a local
// store.
void vd_handle_store_stream_get_link_statistics(vd_handle_store_stream_t *s,
                                                vd_link_statistics_t *statistics) {
    *statistics = {};
    const back_end b = of(s);
    if (b == back_end::local || b == back_end::none) {
        ZR_ASSERT_FAIL("Link statistics are only available on remote stores.");
        return;
    }
    *statistics = s->link;
}

// Cancelling ends the store but not the handle, which must still be destroyed. If the back end
// fails to cancel, all counts stay as they were.
zr_errstack_t *vd_handle_store_stream_cancel(vd_handle_store_stream_t *s, zr_log_t *log) {
    zr_errstack_t *e = nullptr;
    switch (of(s)) {
    case back_end::local:
        return table()->store_cancel(s->local, log);
    case back_end::stream:
        e = vd_trans_stream_cancel(s->remote);
        break;
    case back_end::vnp3:
        e = vd_trans_store_vnp_cancel(s->vnp3);
        break;
    case back_end::vnp4:
        e = vd_vnp4_client_cancel(s->vnp4);
        break;
    default:
        return invalid_session();
    }
    // The connection's counts go on; what the store took is undone.
    if (e == nullptr) {
        refresh_link(s);
        s->link.logical_bytes_sent = 0;
        s->link.logical_bytes_received = 0;
    }
    return e;
}

zr_errstack_t *vd_handle_store_stream_destroy(vd_handle_store_stream_t *s, zr_log_t *log) {
    // The back end must be found before the head guard is marked dead, because check would
    // otherwise assert on this very handle.
    const back_end b = of(s);
    zr_errstack_t *e = nullptr;
    s->head_guard = VD_HANDLE_STORE_STREAM_HEAD_DEAD;
    switch (b) {
    case back_end::local:
        e = table()->store_destroy(s->local, log);
        break;
    // The stream is destroyed even if cancelling it failed, and the cancel error is what the
    // caller receives.
    case back_end::stream:
        // A store abandoned without finish or cancel is cancelled first.
        if (!vd_trans_stream_is_closed(s->remote))
            e = vd_trans_stream_cancel(s->remote);
        vd_trans_stream_destroy(s->remote, log);
        break;
    // An error from the implied cancel is released and dropped for both VNP kinds, so destroying
    // them reports success.
    case back_end::vnp3:
        if (!vd_trans_store_vnp_is_closed(s->vnp3))
            if (zr_errstack_t *c = vd_trans_store_vnp_cancel(s->vnp3))
                zr_errstack_destroy(c);
        vd_trans_store_vnp_destroy(s->vnp3);
        break;
    // The client is asked whether it is still active, and is cancelled only then, before it is
    // destroyed.
    case back_end::vnp4:
        if (vd_vnp4_client_is_active(s->vnp4))
            if (zr_errstack_t *c = vd_vnp4_client_cancel(s->vnp4))
                zr_errstack_destroy(c);
        vd_vnp4_client_destroy(s->vnp4);
        break;
    default:
        break;
    }
    // The handle is released whatever happened above. A returned error is for information only,
    // and the caller must not use or destroy the handle again.
    unmake(s);
    return e;
}
