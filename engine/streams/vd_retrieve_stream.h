// The local retrieve stream: the byte stream of one stored BLOB of a local pool rebuilt from its
// tag, read at any offset in batches of blocklet reads served by the pool's retrieve queue, with
// meta data put back into filtered BLOBs, an optional read-ahead buffer, a switch to another
// copy of the BLOB when data is missing or corrupt, the final check of a whole retrieve, and
// numbered background requests served by a thread of its own.
#pragma once

#include "engine/streams/vd_retrieve_queue.h"
#include "engine/streams/vd_retrieve_stream_request.h"
#include "engine/streams/vd_stream_buffer.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_thread.h"

#include <cstdint>
#include <deque>
#include <vector>

struct vd_blob_t;
struct vd_blob_tag_t;
struct vd_meta_data_array_t;
struct vd_server_access_t;
struct vd_session_handle_t;
struct vd_vollerand_t;

inline constexpr uint32_t VD_RETRIEVE_STREAM_HEAD = 0xD348B013;
inline constexpr uint32_t VD_RETRIEVE_STREAM_HEAD_DEAD = 0x2CB74FEC;
inline constexpr uint32_t VD_RETRIEVE_STREAM_TAIL = 0xB0135666;
inline constexpr uint32_t VD_RETRIEVE_STREAM_TAIL_DEAD = 0x4FECA999;

// Background thread states.
inline constexpr uint32_t VD_RETRIEVE_THREAD_NOT_STARTED = 0x01D464C2;
inline constexpr uint32_t VD_RETRIEVE_THREAD_RUNNING = 0x042D3F55;
inline constexpr uint32_t VD_RETRIEVE_THREAD_FINISHED = 0x0DF9A9C8;

// Request entry states.
inline constexpr uint32_t VD_RETRIEVE_REQUEST_MADE = 0x03369FFC;
inline constexpr uint32_t VD_RETRIEVE_REQUEST_QUEUED = 0x0FCDD77A;
inline constexpr uint32_t VD_RETRIEVE_REQUEST_TAKEN = 0x06C37D31;

// Tag types (setting BLOBTag).
inline constexpr uint32_t VD_BLOB_TAG_HASH = 0;
inline constexpr uint32_t VD_BLOB_TAG_HASH_OF_HASHES = 1;
inline constexpr uint32_t VD_BLOB_TAG_SEQUENCE = 2;

struct vd_retrieve_position_t {
    uint64_t offset;
    uint64_t number; // the blocklet holding the offset; the blocklet count at the end
    uint32_t within; // stream bytes into that blocklet
};

// A blocklet fetched whole when only part of it is wanted.
struct vd_retrieve_slot_t {
    uint32_t full;
    uint64_t number;
    uint8_t *buffer; // MaximumBlockletLength bytes
    uint32_t stored;
};

struct vd_retrieve_stream_entry_t {
    vd_retrieve_stream_request_t *request;
    uint32_t state;
};

struct vd_retrieve_stream_t {
    uint32_t head_guard;
    vd_session_handle_t *session;
    vd_vollerand_t *pool;
    vd_blob_tag_t *tag;
    uint32_t tag_type;
    uint32_t buffered;
    vd_retrieve_queue_t *queue;
    uint32_t read_ahead_size;
    vd_blob_t *blob;
    uint64_t read_position;
    vd_retrieve_position_t reader;
    uint8_t *read_ahead;
    uint64_t read_ahead_start;
    uint32_t read_ahead_bytes;
    vd_retrieve_slot_t slot_a;
    vd_retrieve_slot_t slot_b;
    uint32_t slot_capacity;
    uint8_t *working;
    uint32_t working_capacity;
    uint32_t meta_data_length;
    vd_meta_data_array_t *meta_data;
    uint32_t failed;
    zr_observe_t *observe;
    zr_thread_t *thread;
    std::deque<vd_retrieve_stream_entry_t *> *requests;
    zr_mutex_t *request_mutex;
    zr_log_t *log;
    zr_mutex_t *inner_mutex;
    uint32_t thread_state;
    windows_condition_t *condition;
    uint32_t completed;
    uint32_t request_limit;
    uint64_t request_counter;
    uint32_t memory_limit;
    uint32_t memory_used;
    uint32_t tail_guard;
};

void vd_retrieve_stream_check(const vd_retrieve_stream_t *stream);
// Buffer mode 0 unbuffered, 1 buffered (read-ahead).
zr_errstack_t *vd_retrieve_stream_open(vd_session_handle_t *session, zr_log_t *log,
                                       const uint8_t *tag, uint32_t tag_length,
                                       uint32_t buffer_mode, zr_observe_t *observe,
                                       vd_retrieve_stream_t **out);
uint64_t vd_retrieve_stream_get_length(vd_retrieve_stream_t *stream);
bool vd_retrieve_stream_test_blob_flag(vd_retrieve_stream_t *stream, uint32_t flag);
zr_errstack_t *vd_retrieve_stream_seek(vd_retrieve_stream_t *stream, zr_log_t *log,
                                       uint64_t offset);
uint64_t vd_retrieve_stream_tell(vd_retrieve_stream_t *stream);
zr_errstack_t *vd_retrieve_stream_read(vd_retrieve_stream_t *stream, zr_log_t *log,
                                       void *destination, uint32_t length, uint32_t *bytes);
// Leaves the read position alone.
zr_errstack_t *vd_retrieve_stream_read_at(vd_retrieve_stream_t *stream, zr_log_t *log,
                                          void *destination, uint32_t length, uint64_t offset,
                                          uint32_t *bytes);
bool vd_retrieve_stream_at_end(vd_retrieve_stream_t *stream);
// After the caller read the whole BLOB: under Hash tags the digest it computed of the data is
// compared with the tag; under HashOfHashes the tag is compared with the digest of the blocklet
// hashes the clusters hold; Sequence tags cannot be checked (code 7).
zr_errstack_t *vd_retrieve_stream_check_hash(vd_retrieve_stream_t *stream, zr_log_t *log,
                                             const uint8_t *digest);
// The error of removing the observations, or NULL.
zr_errstack_t *vd_retrieve_stream_destroy(vd_retrieve_stream_t *stream);

// Background requests, collected in the order issued.
zr_errstack_t *vd_retrieve_stream_issue_requests(vd_retrieve_stream_t *stream,
                                                 vd_retrieve_stream_request_t **requests,
                                                 uint32_t count);
// A timeout of 0xFFFFFFFF waits without limit.
zr_errstack_t *vd_retrieve_stream_wait_request(vd_retrieve_stream_t *stream, uint32_t timeout_ms,
                                               vd_retrieve_stream_request_t **request);
zr_errstack_t *vd_retrieve_stream_cancel_request(vd_retrieve_stream_t *stream, uint64_t number);
zr_errstack_t *vd_retrieve_stream_create_budget_buffer(vd_retrieve_stream_t *stream,
                                                       vd_server_access_t *access, uint32_t type,
                                                       uint32_t length, uint32_t start_offset,
                                                       uint32_t segment_kind,
                                                       const zr_rope_t *segment_name,
                                                       vd_stream_buffer_t **out);
void vd_retrieve_stream_release_budget_buffer(vd_retrieve_stream_t *stream,
                                              vd_stream_buffer_t *buffer);
// Stops the request thread and frees what is still queued (from the destroy).
void vd_retrieve_stream_stop_requests(vd_retrieve_stream_t *stream);
