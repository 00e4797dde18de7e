// Files through the handle-level streams, one transfer buffer at a time.
#include "engine/streams/vd_handle_file.h"

#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_handle_stream.h"
#include "utility/core/zr_file.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t TRANSFER = 1u << 20;

uint32_t file_flags(const vd_blob_file_t *f, uint32_t access) {
    return FILE_BINARY | access | (f->direct != 0 ? FILE_DIRECT : 0);
}

zr_errstack_t *with_file_line(zr_errstack_t *e, const char *format, const char *path) {
    if (e != nullptr)
        zr_errstack_add(e, format, path);
    return e;
}

zr_errstack_t *retrieve(vd_session_handle_t *s, zr_log_t *log, const uint8_t *tag,
                        uint32_t tag_length, const vd_blob_file_t *f, bool ranged, uint64_t offset,
                        uint64_t length) {
    zr_file_t *file = nullptr;
    zr_errstack_t *e = vd_wrapper_open_file(nullptr, log, false, f->path,
                                            file_flags(f, FILE_WRITE_ONLY | FILE_CREATE), &file);
    if (e == nullptr && f->no_position == 0)
        e = vd_wrapper_seek_file(nullptr, log, false, file, f->offset, 0);
    vd_handle_retrieve_stream_t *stream = nullptr;
    if (e == nullptr)
        e = vd_handle_retrieve_stream_create(s, log, tag, tag_length, false, false, nullptr,
                                             &stream);
    if (e == nullptr && ranged)
        e = vd_handle_retrieve_stream_seek(stream, log, offset);
    uint64_t written = 0;
    if (e == nullptr) {
        std::vector<uint8_t> buffer(TRANSFER);
        const uint64_t want = ranged ? length : UINT64_MAX;
        while (e == nullptr && written < want && !vd_handle_retrieve_stream_at_end(stream)) {
            uint32_t got = 0;
            e = vd_handle_retrieve_stream_read(
                stream, log, buffer.data(), uint32_t(std::min<uint64_t>(want - written, TRANSFER)),
                &got);
            if (e == nullptr && got == 0)
                break;
            if (e == nullptr)
                e = vd_wrapper_write_file(nullptr, log, false, file, buffer.data(), got);
            written += got;
        }
    }
    if (stream != nullptr)
        e = zr_errstack_keep_first(e, vd_handle_retrieve_stream_destroy(stream, log));
    // A restored file is on the disk before it is reported so.
    if (e == nullptr && file != nullptr)
        e = vd_wrapper_map_error(file_sync(file), false);
    if (file != nullptr)
        e = zr_errstack_keep_first(e, vd_wrapper_close_file(nullptr, log, false, file));
    // Without a position the file holds the BLOB's bytes and nothing after them.
    if (e == nullptr && f->no_position != 0)
        e = vd_wrapper_truncate_file(nullptr, log, false, f->path, written);
    return with_file_line(e, "Error retrieving BLOB to file \"%s\".", f->path);
}

} // namespace

zr_errstack_t *vd_handle_store_file(vd_session_handle_t *s, zr_log_t *log, const vd_blob_file_t *f,
                                    const vd_store_format_t *format,
                                    const vd_store_options_t *options, bool skip_source_compression,
                                    bool colocated, bool vnp, uint8_t *tag, uint64_t *stored,
                                    vd_operation_statistics_t *statistics) {
    *stored = 0;
    zr_file_t *file = nullptr;
    zr_errstack_t *e =
        vd_wrapper_open_file(nullptr, log, false, f->path, file_flags(f, FILE_READ_ONLY), &file);
    if (e == nullptr && f->offset != 0)
        e = vd_wrapper_seek_file(nullptr, log, false, file, f->offset, 0);
    vd_handle_store_stream_t *stream = nullptr;
    if (e == nullptr)
        e = vd_handle_store_stream_create(s, log, format, options, skip_source_compression,
                                          colocated, vnp, nullptr, &stream);
    if (e == nullptr) {
        std::vector<uint8_t> buffer(TRANSFER);
        const uint64_t want = f->length != 0 ? f->length : UINT64_MAX;
        while (e == nullptr && *stored < want) {
            uint32_t got = 0;
            const uint32_t n = uint32_t(std::min<uint64_t>(want - *stored, TRANSFER));
            e = vd_wrapper_read_file(nullptr, log, false, file, buffer.data(), n, &got);
            if (e == nullptr && got != 0)
                e = vd_handle_store_stream_write_data(stream, log, buffer.data(), got, 0);
            if (e == nullptr)
                *stored += got;
            if (got < n)
                break;
        }
        if (e == nullptr)
            e = vd_handle_store_stream_finish(stream, log, tag);
        else if (!vd_handle_store_stream_has_ended(stream))
            e = zr_errstack_keep_first(e, vd_handle_store_stream_cancel(stream, log));
        if (e == nullptr && statistics != nullptr) {
            zr_errstack_t *st = vd_handle_store_stream_get_operation_statistics(stream, statistics);
            if (st != nullptr && zr_errstack_get_code(st) == 7) {
                zr_errstack_destroy(st);
                st = nullptr;
            }
            e = st;
        }
        e = zr_errstack_keep_first(e, vd_handle_store_stream_destroy(stream, log));
    }
    if (file != nullptr)
        e = zr_errstack_keep_first(e, vd_wrapper_close_file(nullptr, log, false, file));
    return with_file_line(e, "Error storing file \"%s\".", f->path);
}

zr_errstack_t *vd_handle_retrieve_file(vd_session_handle_t *s, zr_log_t *log, const uint8_t *tag,
                                       uint32_t tag_length, const vd_blob_file_t *f, bool) {
    return retrieve(s, log, tag, tag_length, f, false, 0, 0);
}

zr_errstack_t *vd_handle_retrieve_file_range(vd_session_handle_t *s, zr_log_t *log,
                                             const uint8_t *tag, uint32_t tag_length,
                                             const vd_blob_file_t *f, uint64_t offset,
                                             uint64_t length) {
    return retrieve(s, log, tag, tag_length, f, true, offset, length);
}
