// The store half of the streams a local session is served with: each call goes to the local
// store stream.
#include "engine/streams/vd_handle_stream.h"
#include "engine/streams/vd_store_stream.h"

namespace {

// The table hands streams about as void *. The cast is unchecked and holds because create stores a
// vd_store_stream_t * there.
vd_store_stream_t *of(void *s) {
    return static_cast<vd_store_stream_t *>(s);
}

zr_errstack_t *create(vd_session_handle_t *session, zr_log_t *log, const vd_store_format_t *format,
                      const vd_store_options_t *options, bool, zr_observe_t *observe,
                      void **stream) {
    // The typed local is needed because a vd_store_stream_t ** cannot be passed where the table
    // has void **. It starts as null and is handed out even with an error, so a creation that
    // leaves it alone gives the caller null.
    vd_store_stream_t *made = nullptr;
    zr_errstack_t *e = vd_store_stream_create(session, log, format, options, observe, &made);
    *stream = made;
    return e;
}
// Final is passed as 0, so a write through this table never marks the end of the data; a tail the
// parser leaves stays pending.
zr_errstack_t *write(void *s, zr_log_t *log, const void *data, uint32_t length) {
    return vd_store_stream_write(of(s), log, data, length, 0);
}
zr_errstack_t *flush(void *s, zr_log_t *log) {
    return vd_store_stream_flush(of(s), log);
}
zr_errstack_t *seek(void *s, zr_log_t *, uint64_t offset) {
    vd_store_stream_seek(of(s), offset);
    return nullptr;
}
uint64_t tell(void *s) {
    return vd_store_stream_tell(of(s));
}
uint64_t length(void *s) {
    return vd_store_stream_get_length(of(s));
}
zr_errstack_t *segment(void *s, zr_log_t *log, const uint8_t *tag, uint32_t tag_length,
                       bool accept_corrupt, uint64_t offset, uint64_t length, uint64_t *taken,
                       uint32_t *corrupt) {
    *taken = 0;
    *corrupt = 0;
    // The width is checked before the tag is built from the bytes. Whether it is also the pool's
    // width is tested later, in vd_store_stream_write_blob_segment.
    if (tag_length == 0 || tag_length > VD_BLOB_TAG_MAX_WIDTH)
        return zr_errstack_create(8, "A BLOB tag of %u bytes is not valid.", tag_length);
    vd_blob_tag_t source{};
    vd_blob_tag_initialise(&source, tag, tag_length);
    return vd_store_stream_write_blob_segment(of(s), log, &source, accept_corrupt ? 1 : 0, offset,
                                              length, taken, corrupt);
}
zr_errstack_t *tag(void *s, zr_log_t *log, uint8_t *tag) {
    return vd_store_stream_tag(of(s), log, tag);
}
zr_errstack_t *finish(void *s, zr_log_t *log, uint8_t *tag) {
    return vd_store_stream_finish(of(s), log, tag);
}
zr_errstack_t *statistics(void *s, vd_operation_statistics_t *out) {
    vd_store_stream_get_operation_statistics(of(s), out);
    return nullptr;
}
bool ended(void *s) {
    return vd_store_stream_has_ended(of(s));
}
zr_errstack_t *cancel(void *s, zr_log_t *log) {
    return vd_store_stream_cancel(of(s), log);
}
zr_errstack_t *destroy(void *s, zr_log_t *log) {
    return vd_store_stream_destroy(of(s), log);
}

vd_handle_local_streams_t make() {
    // Value-initialised, so each entry not set below, the retrieve half among them, is null.
    vd_handle_local_streams_t t{};
    t.store_create = create;
    t.store_write = write;
    t.store_flush = flush;
    t.store_seek = seek;
    t.store_tell = tell;
    t.store_get_length = length;
    t.store_write_blob_segment = segment;
    t.store_tag = tag;
    t.store_finish = finish;
    t.store_get_operation_statistics = statistics;
    t.store_has_ended = ended;
    t.store_cancel = cancel;
    t.store_destroy = destroy;
    return t;
}

// The table holds functions and no stream state, so one constant copy serves all sessions.
const vd_handle_local_streams_t streams = make();

} // namespace

const vd_handle_local_streams_t *vd_store_stream_local_streams() {
    return &streams;
}
