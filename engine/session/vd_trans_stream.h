// StreamBLOB: one BLOB read or written over a long transaction of one-byte commands. The
// client's stream object (open a BLOB by its tag or create one, write, read, seek, tag, finish,
// cancel, shared-memory and asynchronous requests), the request record both halves exchange,
// and the server half that serves a stream on a local session.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_retrieve_stream_request.h"
#include "engine/streams/vd_store_format.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/net/transact.h"

#include <cstdint>
#include <map>

struct vd_client_t;
struct vd_server_access_t;
struct vd_session_handle_t;

inline constexpr uint32_t VD_TRANS_STREAM_HEAD = 0xDFE17E65;
inline constexpr uint32_t VD_TRANS_STREAM_HEAD_DEAD = 0x201E819A;
inline constexpr uint32_t VD_TRANS_STREAM_TAIL = 0xEF44F28C;
inline constexpr uint32_t VD_TRANS_STREAM_TAIL_DEAD = 0x10BB0D73;

inline constexpr uint32_t VD_TRANS_STREAM_OPEN = 0;   // "OpenBLOB": read a stored BLOB
inline constexpr uint32_t VD_TRANS_STREAM_CREATE = 1; // "CreateBLOB": write a new one
inline constexpr uint32_t VD_TRANS_STREAM_READ = 0;
inline constexpr uint32_t VD_TRANS_STREAM_WRITE = 1;

// The server's slice of a read or write and its transfer buffer.
inline constexpr uint32_t VD_TRANS_STREAM_TRANSFER = 0x100000;
// What a peer may make the other half take in one request record or one issue.
inline constexpr uint32_t VD_TRANS_STREAM_KEY_MAX = 255;
inline constexpr uint32_t VD_TRANS_STREAM_REQUESTS_MAX = 4096;
// A record: its fixed fields, a shared-memory part with the longest key, and an error stack of
// the size a status text may have.
inline constexpr uint32_t VD_TRANS_STREAM_RECORD_MAX =
    52 + 8 + VD_TRANS_STREAM_KEY_MAX + 4 + 8 + 65536;
// Segment names the server maps for a colocated client start with this.
inline constexpr char VD_TRANS_STREAM_SEGMENT_PREFIX[] = "Vollerand";

struct vd_trans_stream_t {
    uint32_t head_guard;
    transact_t *transaction; // the client's, borrowed
    uint32_t mode;
    uint32_t access;
    uint32_t tag_without_closing;
    uint32_t many_channels;
    uint32_t asynchronous;
    vd_settings_t *settings; // the server's, borrowed
    uint32_t tag_length;
    uint64_t position;
    uint64_t length;
    uint32_t closed;
    uint32_t operation_statistics_supported;
    vd_operation_statistics_t operation_statistics;
    std::map<uint64_t, vd_retrieve_stream_request_t *> *requests; // accepted, not handed back
    uint32_t tail_guard;
};

void vd_trans_stream_check(const vd_trans_stream_t *stream);

// Opens a stream on the client's transaction. CreateBLOB takes write access and no tag, OpenBLOB
// read access and the tag (tag length bytes of the server's settings).
zr_errstack_t *vd_trans_stream_open(vd_client_t *client, uint32_t mode, uint32_t access,
                                    const vd_store_format_t *format,
                                    const vd_store_options_t *options, uint32_t buffering,
                                    const uint8_t *tag, zr_log_t *log, vd_trans_stream_t **out);

// Store commands.
zr_errstack_t *vd_trans_stream_write(vd_trans_stream_t *stream, const void *data, uint32_t length);
zr_errstack_t *vd_trans_stream_write_shared(vd_trans_stream_t *stream, const zr_rope_t *key,
                                            uint32_t kind, uint32_t offset, uint32_t length);
zr_errstack_t *vd_trans_stream_write_blob_segment(vd_trans_stream_t *stream, const uint8_t *tag,
                                                  uint32_t tag_width, bool accept_corrupt,
                                                  uint64_t offset, uint64_t length, uint64_t *taken,
                                                  uint32_t *corrupt);
zr_errstack_t *vd_trans_stream_seek(vd_trans_stream_t *stream, uint64_t position);
uint64_t vd_trans_stream_tell(const vd_trans_stream_t *stream);
uint64_t vd_trans_stream_get_length(const vd_trans_stream_t *stream);
bool vd_trans_stream_at_end(const vd_trans_stream_t *stream);
zr_errstack_t *vd_trans_stream_tag(vd_trans_stream_t *stream, uint8_t *tag);
zr_errstack_t *vd_trans_stream_get_operation_statistics(vd_trans_stream_t *stream,
                                                        vd_operation_statistics_t *statistics);
// tag may be NULL.
zr_errstack_t *vd_trans_stream_finish(vd_trans_stream_t *stream, uint8_t *tag);
zr_errstack_t *vd_trans_stream_cancel(vd_trans_stream_t *stream);
zr_errstack_t *vd_trans_stream_unmap_segment(vd_trans_stream_t *stream, const zr_rope_t *key);
bool vd_trans_stream_is_closed(const vd_trans_stream_t *stream);
// The stream must be closed; requests still outstanding are destroyed with their buffers.
void vd_trans_stream_destroy(vd_trans_stream_t *stream, zr_log_t *log);

// Read commands.
zr_errstack_t *vd_trans_stream_read(vd_trans_stream_t *stream, void *buffer, uint32_t length,
                                    uint32_t *count);
zr_errstack_t *vd_trans_stream_read_shared(vd_trans_stream_t *stream, const zr_rope_t *key,
                                           uint32_t kind, uint64_t offset, uint64_t length,
                                           uint32_t *count);
// Asynchronous retrieve requests: issued with their buffers, numbered by the server, handed
// back one at a time as the server completes them.
zr_errstack_t *vd_trans_stream_issue_requests(vd_trans_stream_t *stream,
                                              vd_retrieve_stream_request_t **requests,
                                              uint32_t count);
zr_errstack_t *vd_trans_stream_wait_request(vd_trans_stream_t *stream, uint32_t timeout_ms,
                                            zr_log_t *log, vd_retrieve_stream_request_t **request);
zr_errstack_t *vd_trans_stream_cancel_request(vd_trans_stream_t *stream, uint64_t number);

// The request record on the wire.
struct vd_request_record_t {
    uint32_t kind; // VD_STREAM_BUFFER_MEMORY or VD_STREAM_BUFFER_SHARED
    uint32_t buffer_length;
    uint32_t buffer_offset;
    uint64_t blob_offset;
    uint32_t length;
    uint64_t number;
    uint32_t bytes_read;
    uint32_t segment_kind;
};
zr_errstack_t *vd_trans_write_request_record(transact_t *transaction,
                                             const vd_retrieve_stream_request_t *request,
                                             uint16_t channel);
// Refuses records beyond VD_TRANS_STREAM_RECORD_MAX and keys beyond VD_TRANS_STREAM_KEY_MAX.
// The key rope must be empty and *error NULL; on failure both stay so.
zr_errstack_t *vd_trans_read_request_record(transact_t *transaction, uint16_t channel,
                                            vd_request_record_t *record, zr_rope_t *key,
                                            zr_errstack_t **error);

// The server half on a local session: 0 when the stream ended with its status and end, 2 when
// the transaction is over (the client went away, or an unusable opening or command).
// loopback: the client is on this computer, so shared-memory commands may be served.
int vd_trans_stream_serve(transact_t *transaction, zr_log_t *log, vd_session_handle_t *session,
                          vd_server_access_t *access, uint32_t compression, bool loopback);
