// The handle-level store and retrieve streams: a BLOB's bytes written or read through a session
// handle. A remote session runs them as a StreamBLOB transaction on its client; a local one goes
// to the streams registered for local sessions (vd_handle_set_local_streams), and without a
// registration to the pool's own local retrieve and store streams.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/streams/vd_retrieve_stream_request.h"
#include "engine/streams/vd_store_format.h"
#include "engine/streams/vd_stream_buffer.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct vd_server_access_t;
struct vd_session_handle_t;
struct vd_trans_stream_t;

inline constexpr uint32_t VD_HANDLE_STREAM_HEAD = 0x5C0E11A7;
inline constexpr uint32_t VD_HANDLE_STREAM_HEAD_DEAD = 0xA3F1EE58;
inline constexpr uint32_t VD_HANDLE_STREAM_TAIL = 0x7A61D0C3;
inline constexpr uint32_t VD_HANDLE_STREAM_TAIL_DEAD = 0x859E2F3C;

struct vd_handle_retrieve_stream_t {
    uint32_t head_guard;
    vd_session_handle_t *session;
    vd_trans_stream_t *remote;                           // remote sessions
    void *local;                                         // the pool's stream on local sessions
    const struct vd_handle_local_streams_t *local_calls; // what serves the local stream
    uint32_t colocated;
    uint32_t issued; // a request has been issued
    uint32_t tail_guard;
};

// What a remote store moved: the logical bytes written into it (a store receives none) and
// what the session's connection sent and received since the store began.
struct vd_link_statistics_t {
    uint64_t logical_bytes_sent;
    uint64_t logical_bytes_received;
    uint64_t link_bytes_sent;
    uint64_t link_bytes_received;
};

inline constexpr uint32_t VD_HANDLE_STORE_STREAM_HEAD = 0xE8849DD3;
inline constexpr uint32_t VD_HANDLE_STORE_STREAM_HEAD_DEAD = 0x177B622C;
inline constexpr uint32_t VD_HANDLE_STORE_STREAM_TAIL = 0xD39827AA;
inline constexpr uint32_t VD_HANDLE_STORE_STREAM_TAIL_DEAD = 0x2C67D855;

// One store over exactly one back end: the local store registered for local sessions, or on a
// remote session a StreamBLOB transaction, a VNP3 store or a VNP4 client.
struct vd_handle_store_stream_t {
    uint32_t head_guard;
    vd_session_handle_t *session;
    void *local;
    vd_trans_stream_t *remote;
    struct vd_trans_store_vnp_t *vnp3;
    struct vd_vnp4_client_t *vnp4;
    uint32_t colocated;
    uint32_t vnp_version; // 0 without VNP, else the protocol the session agreed
    vd_link_statistics_t link;
    uint64_t base_bytes_sent;
    uint64_t base_bytes_received;
    uint32_t tail_guard;
};

// Retrieve streams.
zr_errstack_t *vd_handle_retrieve_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                                const uint8_t *tag, uint32_t tag_length,
                                                bool buffered, bool colocated,
                                                zr_observe_t *observe,
                                                vd_handle_retrieve_stream_t **out);
uint64_t vd_handle_retrieve_stream_get_length(vd_handle_retrieve_stream_t *stream);
uint64_t vd_handle_retrieve_stream_tell(vd_handle_retrieve_stream_t *stream);
bool vd_handle_retrieve_stream_at_end(vd_handle_retrieve_stream_t *stream);
zr_errstack_t *vd_handle_retrieve_stream_read(vd_handle_retrieve_stream_t *stream, zr_log_t *log,
                                              void *buffer, uint32_t length, uint32_t *count);
zr_errstack_t *vd_handle_retrieve_stream_seek(vd_handle_retrieve_stream_t *stream, zr_log_t *log,
                                              uint64_t offset);
zr_errstack_t *vd_handle_retrieve_stream_shared_memory_read(vd_handle_retrieve_stream_t *stream,
                                                            const zr_rope_t *key, uint32_t kind,
                                                            uint64_t offset, uint64_t count,
                                                            uint32_t *bytes);
// A buffer for a request (local sessions): memory counts against the stream's memory limit.
zr_errstack_t *vd_handle_retrieve_stream_create_buffer(vd_handle_retrieve_stream_t *stream,
                                                       vd_server_access_t *access, uint32_t kind,
                                                       uint32_t length, uint32_t offset,
                                                       uint32_t segment_kind, const zr_rope_t *key,
                                                       vd_stream_buffer_t **buffer);
void vd_handle_retrieve_stream_release_buffer(vd_handle_retrieve_stream_t *stream,
                                              vd_stream_buffer_t *buffer, zr_log_t *log);
zr_errstack_t *vd_handle_retrieve_stream_issue_requests(vd_handle_retrieve_stream_t *stream,
                                                        vd_retrieve_stream_request_t **requests,
                                                        uint32_t count);
// A time-out of all ones waits without limit.
zr_errstack_t *vd_handle_retrieve_stream_wait_request(vd_handle_retrieve_stream_t *stream,
                                                      uint32_t timeout_ms, zr_log_t *log,
                                                      vd_retrieve_stream_request_t **request);
zr_errstack_t *vd_handle_retrieve_stream_cancel_request(vd_handle_retrieve_stream_t *stream,
                                                        uint64_t number);
// Local sessions only.
bool vd_handle_retrieve_stream_test_blob_flag(vd_handle_retrieve_stream_t *stream, uint32_t flag);
// After the whole BLOB was read and hashed by the caller: a local stream checks against the
// stored BLOB's tag (under a hash of hashes against its blocklets' hashes, the digest then
// unused and may be NULL), a remote one compares the digest with the tag given (a NULL digest
// is not checked).
zr_errstack_t *vd_handle_retrieve_stream_check_hash(vd_handle_retrieve_stream_t *stream,
                                                    zr_log_t *log, const uint8_t *digest,
                                                    const uint8_t *tag, uint32_t tag_length);
// Ends the transfer and frees the stream.
zr_errstack_t *vd_handle_retrieve_stream_destroy(vd_handle_retrieve_stream_t *stream,
                                                 zr_log_t *log);

// Store streams. A remote store without VNP runs as a StreamBLOB, with VNP as the session's
// agreed protocol has it (VNP3 or VNP4; none agreed: StreamBLOB). VNP with check data, with
// skip deduplication or with BLOB references other than 1 is refused with code 7, as are the
// operations a back end does not offer (the store stays usable).
zr_errstack_t *vd_handle_store_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                             const vd_store_format_t *format,
                                             const vd_store_options_t *options,
                                             bool skip_source_compression, bool colocated, bool vnp,
                                             zr_observe_t *observe, vd_handle_store_stream_t **out);
zr_errstack_t *vd_handle_store_stream_write_data(vd_handle_store_stream_t *stream, zr_log_t *log,
                                                 const void *data, uint32_t length, uint32_t final);
zr_errstack_t *vd_handle_store_stream_shared_memory_data(vd_handle_store_stream_t *stream,
                                                         zr_log_t *log, const zr_rope_t *key,
                                                         uint32_t kind, uint64_t offset,
                                                         uint64_t count);
zr_errstack_t *vd_handle_store_stream_flush(vd_handle_store_stream_t *stream, zr_log_t *log);
zr_errstack_t *vd_handle_store_stream_seek(vd_handle_store_stream_t *stream, zr_log_t *log,
                                           uint64_t offset);
zr_errstack_t *vd_handle_store_stream_tell(vd_handle_store_stream_t *stream, uint64_t *offset);
zr_errstack_t *vd_handle_store_stream_get_length(vd_handle_store_stream_t *stream,
                                                 uint64_t *length);
zr_errstack_t *vd_handle_store_stream_write_blob_segment(vd_handle_store_stream_t *stream,
                                                         zr_log_t *log, const uint8_t *tag,
                                                         uint32_t tag_length, bool accept_corrupt,
                                                         uint64_t offset, uint64_t length,
                                                         uint64_t *taken, uint32_t *corrupt);
// Stores new_length bytes that follow the pending bytes at the buffer's start (those the
// previous call did not take); taken tells how many of the pending and new bytes the store
// consumed. The rest must be offered again, in front of the next new bytes. A remote store
// takes every byte and wants nothing pending.
zr_errstack_t *vd_handle_store_stream_write_partial(vd_handle_store_stream_t *stream, zr_log_t *log,
                                                    const uint8_t *buffer, uint32_t pending,
                                                    uint32_t new_length, bool final,
                                                    uint32_t *taken);
bool vd_handle_store_stream_can_tag(vd_handle_store_stream_t *stream);
zr_errstack_t *vd_handle_store_stream_tag(vd_handle_store_stream_t *stream, zr_log_t *log,
                                          uint8_t *tag);
zr_errstack_t *vd_handle_store_stream_finish(vd_handle_store_stream_t *stream, zr_log_t *log,
                                             uint8_t *tag);
zr_errstack_t *
vd_handle_store_stream_get_operation_statistics(vd_handle_store_stream_t *stream,
                                                vd_operation_statistics_t *statistics);
bool vd_handle_store_stream_has_ended(vd_handle_store_stream_t *stream);
bool vd_handle_store_stream_is_colocated(vd_handle_store_stream_t *stream);
// Remote stores only.
void vd_handle_store_stream_get_link_statistics(vd_handle_store_stream_t *stream,
                                                vd_link_statistics_t *statistics);
zr_errstack_t *vd_handle_store_stream_cancel(vd_handle_store_stream_t *stream, zr_log_t *log);
zr_errstack_t *vd_handle_store_stream_destroy(vd_handle_store_stream_t *stream, zr_log_t *log);

// The streams of a local session, as the pool provides them; each works on its own object.
// Without a registration a local session is served by the pool's own streams.
struct vd_handle_local_streams_t {
    zr_errstack_t *(*retrieve_create)(vd_session_handle_t *session, zr_log_t *log,
                                      const uint8_t *tag, uint32_t tag_length, bool buffered,
                                      zr_observe_t *observe, void **stream);
    uint64_t (*retrieve_get_length)(void *stream);
    uint64_t (*retrieve_tell)(void *stream);
    zr_errstack_t *(*retrieve_read)(void *stream, zr_log_t *log, void *buffer, uint32_t length,
                                    uint32_t *count);
    zr_errstack_t *(*retrieve_seek)(void *stream, zr_log_t *log, uint64_t offset);
    zr_errstack_t *(*retrieve_create_buffer)(void *stream, vd_server_access_t *access,
                                             uint32_t kind, uint32_t length, uint32_t offset,
                                             uint32_t segment_kind, const zr_rope_t *key,
                                             vd_stream_buffer_t **buffer);
    void (*retrieve_release_buffer)(void *stream, vd_stream_buffer_t *buffer, zr_log_t *log);
    zr_errstack_t *(*retrieve_issue_requests)(void *stream, vd_retrieve_stream_request_t **requests,
                                              uint32_t count);
    zr_errstack_t *(*retrieve_wait_request)(void *stream, uint32_t timeout_ms, zr_log_t *log,
                                            vd_retrieve_stream_request_t **request);
    zr_errstack_t *(*retrieve_cancel_request)(void *stream, uint64_t number);
    zr_errstack_t *(*retrieve_destroy)(void *stream, zr_log_t *log);

    zr_errstack_t *(*store_create)(vd_session_handle_t *session, zr_log_t *log,
                                   const vd_store_format_t *format,
                                   const vd_store_options_t *options, bool skip_source_compression,
                                   zr_observe_t *observe, void **stream);
    zr_errstack_t *(*store_write)(void *stream, zr_log_t *log, const void *data, uint32_t length);
    zr_errstack_t *(*store_flush)(void *stream, zr_log_t *log);
    zr_errstack_t *(*store_seek)(void *stream, zr_log_t *log, uint64_t offset);
    uint64_t (*store_tell)(void *stream);
    uint64_t (*store_get_length)(void *stream);
    zr_errstack_t *(*store_write_blob_segment)(void *stream, zr_log_t *log, const uint8_t *tag,
                                               uint32_t tag_length, bool accept_corrupt,
                                               uint64_t offset, uint64_t length, uint64_t *taken,
                                               uint32_t *corrupt);
    zr_errstack_t *(*store_tag)(void *stream, zr_log_t *log, uint8_t *tag);
    zr_errstack_t *(*store_finish)(void *stream, zr_log_t *log, uint8_t *tag);
    zr_errstack_t *(*store_get_operation_statistics)(void *stream,
                                                     vd_operation_statistics_t *statistics);
    bool (*store_has_ended)(void *stream);
    zr_errstack_t *(*store_cancel)(void *stream, zr_log_t *log);
    zr_errstack_t *(*store_destroy)(void *stream, zr_log_t *log);
    // NULL: the pending and new bytes go to store_write and are all taken.
    zr_errstack_t *(*store_write_partial)(void *stream, zr_log_t *log, const uint8_t *buffer,
                                          uint32_t pending, uint32_t new_length, bool final,
                                          uint32_t *taken);
};
// Gives the previous registration back (NULL: none).
const vd_handle_local_streams_t *vd_handle_set_local_streams(const vd_handle_local_streams_t *s);
// The registration in force, or NULL.
const vd_handle_local_streams_t *vd_handle_get_local_streams();
