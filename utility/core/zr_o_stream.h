// Output streams: a fan-out point that hands every write, at once and in order, to each
// attached target (files, ropes, or any writer and flusher), under the stream's own mutex.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mutex.h"

#include <cstdarg>
#include <cstdint>

struct zr_file_t;
struct zr_rope_t;

inline constexpr uint32_t ZR_O_STREAM_HEAD = 0x704DD72D;
inline constexpr uint32_t ZR_O_STREAM_TAIL = 0xE70CFD2F;

using zr_o_stream_writer_t = void (*)(void *target, const void *bytes, uint32_t n);
using zr_o_stream_flusher_t = void (*)(void *target);

struct zr_o_stream_attachment_t {
    void *target;
    zr_o_stream_writer_t writer;
    zr_o_stream_flusher_t flusher; // or NULL
};

struct zr_o_stream_t {
    uint32_t head_guard;
    zr_mutex_t mutex;
    uint64_t bytes_written;
    zr_array_t *attachments; // of zr_o_stream_attachment_t, in order of attachment
    uint32_t tail_guard;
};

// NULL when the mutex cannot be made.
zr_o_stream_t *zr_o_stream_create();
void zr_o_stream_destroy(zr_o_stream_t *stream);
// The same target may be attached more than once; detaching removes its first attachment.
void os_att(zr_o_stream_t *stream, void *target, zr_o_stream_writer_t writer,
            zr_o_stream_flusher_t flusher);
void os_det(zr_o_stream_t *stream, void *target);
// The file's write and flush errors are dropped.
void zr_o_stream_attach_file(zr_o_stream_t *stream, zr_file_t *file);
void zr_o_stream_attach_rope(zr_o_stream_t *stream, zr_rope_t *rope);
void zr_o_stream_write(zr_o_stream_t *stream, const void *bytes, uint32_t n);
void zr_o_stream_write_text(zr_o_stream_t *stream, const char *text);
void zr_o_stream_write_u32_be(zr_o_stream_t *stream, uint32_t value);
// The format has one "%s", filled with the text.
void zr_o_stream_write_format(zr_o_stream_t *stream, const char *format, const char *text);
// The text, then a newline as a second write, with no other write between them.
void zr_o_stream_write_line(zr_o_stream_t *stream, const char *text);
void zr_o_stream_write_format_line(zr_o_stream_t *stream, const char *format, const char *text);
void zr_o_stream_printf(zr_o_stream_t *stream, const char *format, ...) ZR_PRINTF(2, 3);
void zr_o_stream_vprintf(zr_o_stream_t *stream, const char *format, va_list args);
void zr_o_stream_flush(zr_o_stream_t *stream);
uint64_t zr_o_stream_bytes_written(zr_o_stream_t *stream);
