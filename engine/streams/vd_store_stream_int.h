// What the store stream's own files share: moving to the write offset, pushing pending bytes out,
// the incremental hash of hashes, failing the stream and the stitch steps the tag runs.
#pragma once

#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_stream.h"

#include <cstdint>

// Places the parser and the parsed store at the write offset (non-linear writes), pushing out
// what is pending at the old offset first.
zr_errstack_t *vd_store_stream_move_to_offset(vd_store_stream_t *stream, zr_log_t *log);
// A final cycle of the pending bytes at the parser offset.
zr_errstack_t *vd_store_stream_push_pending(vd_store_stream_t *stream, zr_log_t *log);
// Feeds the blocklet into the hash of hashes when it starts where the hashed run ends.
void vd_store_stream_hash_blocklet(vd_store_stream_t *stream, uint64_t offset,
                                   const vd_parsed_blocklet_t *blocklet);
// Marks the stream failed, ends the parsed store and adds "Error storing BLOB.".
void vd_store_stream_fail(vd_store_stream_t *stream, zr_log_t *log, zr_errstack_t *error);
// Errors for calls a failed or half-written stream cannot serve.
zr_errstack_t *vd_store_stream_refuse_failed();
zr_errstack_t *vd_store_stream_refuse_unbuffered(const char *text);

// Stitching (vd_store_stream_stitch.cpp).
zr_errstack_t *vd_store_stream_apply_deferred_stitches(vd_store_stream_t *stream, zr_log_t *log);
void vd_store_stream_release_protected(vd_store_stream_t *stream);
