// The local store stream: the bytes written on a local session become a stored BLOB. It keeps the
// bytes the BLOB parser has not cut yet, hands every blocklet to the parsed store, accepts writes
// at other offsets and fills the holes they leave, stitches ranges of stored BLOBs in, and
// computes the BLOB tag by the pool's tag algorithm.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/streams/vd_store_format.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

struct hash_thread_t;
struct sgf_t;
struct vd_blob_parser_t;
struct vd_blob_tree_t;
struct vd_defer_blob_stitches_t;
struct vd_handle_local_streams_t;
struct vd_handle_store_parsed_t;
struct vd_session_handle_t;
struct vd_vollerand_t;
struct zr_hash_table_t;
struct zr_rope_t;

inline constexpr uint32_t VD_STORE_STREAM_HEAD = 0xD000E012;
inline constexpr uint32_t VD_STORE_STREAM_HEAD_DEAD = 0x2FFF1FED;
inline constexpr uint32_t VD_STORE_STREAM_TAIL = 0xEF0304C0;
inline constexpr uint32_t VD_STORE_STREAM_TAIL_DEAD = 0x10FCFB3F;

// The tag algorithms of setting BLOBTag.
inline constexpr uint32_t VD_STORE_TAG_HASH = 0;
inline constexpr uint32_t VD_STORE_TAG_HASH_OF_HASHES = 1;
inline constexpr uint32_t VD_STORE_TAG_SEQUENCE = 2;

struct vd_store_stream_t {
    uint32_t head_guard;
    vd_session_handle_t *session; // local; not owned
    vd_vollerand_t *pool;         // not owned
    vd_store_format_t format;
    vd_handle_store_parsed_t *store;
    vd_blob_parser_t *parser;
    uint32_t unbuffered; // the caller holds bytes of the last unbuffered write that we do not
    vd_blob_tree_t *blob_tree;
    uint32_t tag_algorithm;
    hash_thread_t *hash_thread; // Hash only
    sgf_t *hash_of_hashes;      // HashOfHashes only
    uint64_t next_hashed_offset;
    uint64_t blocklets_hashed;
    uint64_t bytes_hashed;
    zr_rope_t *pending; // written, not yet taken by the parser (shifted when the format shifts)
    zr_observe_t *observe;
    sgf_t *blocklet_hasher;
    uint8_t *zero_buffer; // maximum blocklet length, made on first use
    uint32_t failed;
    uint8_t *saved_tag; // once the tag has been computed
    uint32_t tag_length;
    uint32_t hash_width;
    uint64_t write_offset;
    uint64_t parser_offset;
    uint64_t high_water_mark; // end of the furthest deferred stitch
    uint8_t *modify_buffer;   // maximum blocklet length, made on first use
    uint32_t maximum_blocklet_length;
    uint32_t full_hash; // BLOBStoresFullHash
    uint32_t check_data;
    vd_defer_blob_stitches_t *deferred;
    zr_hash_table_t *protected_blobs; // source tag -> vd_blob_space_record_t *
    uint64_t stitch_count;
    uint64_t stitch_start; // microseconds
    uint64_t stitch_time;
    uint64_t source_opens;      // sources opened to stitch from
    uint64_t source_body_reads; // source blocklets whose data had to be read
    uint32_t tail_guard;
};

void vd_store_stream_check(const vd_store_stream_t *stream);

// A local session only. A filter type of 1 stores the stream unfiltered.
zr_errstack_t *vd_store_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                      const vd_store_format_t *format,
                                      const vd_store_options_t *options, zr_observe_t *observe,
                                      vd_store_stream_t **out);
// The bytes are taken at the write offset; what the parser leaves is kept. The caller's buffer
// is never changed and is free again on return.
zr_errstack_t *vd_store_stream_write(vd_store_stream_t *stream, zr_log_t *log, const void *data,
                                     uint32_t length, uint32_t final);
// buffer[0, pending) is what the previous call left untaken, presented again; buffer[pending,
// pending + length) are new bytes. taken counts from the buffer's start; the caller keeps the
// rest and presents it again at the start of its next buffer.
zr_errstack_t *vd_store_stream_write_partial(vd_store_stream_t *stream, zr_log_t *log,
                                             const void *buffer, uint32_t pending, uint32_t length,
                                             uint32_t final, uint32_t *taken);
// Where the next write lands; nothing moves until it does.
void vd_store_stream_seek(vd_store_stream_t *stream, uint64_t offset);
uint64_t vd_store_stream_tell(vd_store_stream_t *stream);
uint64_t vd_store_stream_get_length(vd_store_stream_t *stream);
zr_errstack_t *vd_store_stream_flush(vd_store_stream_t *stream, zr_log_t *log);
// The tag (the pool's tag width); a second call gives the same bytes, and no data is accepted
// afterwards.
zr_errstack_t *vd_store_stream_tag(vd_store_stream_t *stream, zr_log_t *log, uint8_t *tag);
// Computes the tag and files the BLOB under it.
zr_errstack_t *vd_store_stream_finish(vd_store_stream_t *stream, zr_log_t *log, uint8_t *tag);
zr_errstack_t *vd_store_stream_cancel(vd_store_stream_t *stream, zr_log_t *log);
void vd_store_stream_get_operation_statistics(vd_store_stream_t *stream,
                                              vd_operation_statistics_t *statistics);
bool vd_store_stream_has_ended(vd_store_stream_t *stream);
// After finish, cancel or a failure.
zr_errstack_t *vd_store_stream_destroy(vd_store_stream_t *stream, zr_log_t *log);

// A segment of the stored BLOB of the source tag (length 0: to its end) placed at the write
// offset. bytes: the segment's length; corrupt: the source is flagged corrupt (then copied only
// with allow_corrupt).
zr_errstack_t *vd_store_stream_write_blob_segment(vd_store_stream_t *stream, zr_log_t *log,
                                                  const vd_blob_tag_t *source,
                                                  uint32_t allow_corrupt, uint64_t offset,
                                                  uint64_t length, uint64_t *bytes,
                                                  uint32_t *corrupt);

// The read buffer a caller of a file store uses: the store buffer size (setting StoreBufferSize)
// over 2 unfiltered and over 3 filtered, rounded down to a multiple of the block size.
uint32_t vd_store_stream_buffer_size(uint32_t store_buffer_size, uint32_t block_size,
                                     uint8_t filter_type);

// The store half of the local-session streams, this stream behind each call; the retrieve half
// is empty. What the handle store stream serves a local session with.
const vd_handle_local_streams_t *vd_store_stream_local_streams();
