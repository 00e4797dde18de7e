// Output streams.
#include "utility/core/zr_o_stream.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <cstdio>
#include <cstring>

namespace {

// Sends each write to the targets attached to a stream, in order of attachment, and counts its
// bytes once however many targets there are. An attachment pairs a target with a writer and an
// optional flusher; files and ropes are attached through small adapters. The public calls take the
// stream's mutex and hand the bytes to write_locked, which expects it to be held. Writers and
// flushers thus run under the mutex, and a slow target holds up the stream's other users. Targets
// are not owned and must outlive their attachment.
constexpr uint32_t STACK_BUFFER = 1024;

// A writer returns nothing, so an error cannot travel further and has to be destroyed here or it
// would leak.
void file_writer(void *target, const void *bytes, uint32_t n) {
    int64_t written = 0;
    zr_errstack_t *error = file_write(static_cast<zr_file_t *>(target), bytes, n, &written);
    if (error != nullptr)
        zr_errstack_destroy(error);
}

void file_flusher(void *target) {
    zr_errstack_t *error = file_flush(static_cast<zr_file_t *>(target));
    if (error != nullptr)
        zr_errstack_destroy(error);
}

void rope_writer(void *target, const void *bytes, uint32_t n) {
    zr_rope_append_bytes(static_cast<zr_rope_t *>(target), bytes, n);
}

// The caller holds the mutex.
void write_locked(zr_o_stream_t *stream, const void *bytes, uint32_t n) {
    // Counts the bytes offered to the stream, not those a target accepted; a stream with no
    // attachments counts them too.
    stream->bytes_written += n;
    if (n == 0)
        return;
    uint32_t count = zr_array_count(stream->attachments);
    for (uint32_t i = 0; i < count; ++i) {
        auto *a = static_cast<zr_o_stream_attachment_t *>(zr_array_get(stream->attachments, i));
        a->writer(a->target, bytes, n);
    }
}

void write_format_locked(zr_o_stream_t *stream, const char *format, const char *text) {
    // Room for the format and the text is enough for one "%s" filled with it.
    size_t room = strlen(format) + strlen(text) + 1;
    // For the format "[%s]" and the text "ab" the room is 4 + 2 + 1 = 7 bytes, while the result
    // "[ab]" needs 5 with its terminator. The two characters of "%s" are the slack.
    auto *buffer = static_cast<char *>(zr_mem_alloc(static_cast<uint32_t>(room)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buffer, room, format, text);
#pragma GCC diagnostic pop
    write_locked(stream, buffer, static_cast<uint32_t>(strlen(buffer)));
    zr_mem_free(buffer);
}

} // namespace

zr_o_stream_t *zr_o_stream_create() {
    auto *stream = static_cast<zr_o_stream_t *>(zr_mem_alloc(sizeof(zr_o_stream_t)));
    memset(static_cast<void *>(stream), 0, sizeof *stream);
    // Made before the array, so that on failure only the record itself has to be freed.
    if (!zr_mutex_initialise(&stream->mutex, "output stream mutex", ZR_MUTEX_RANK_DEFAULT)) {
        zr_mem_free(stream);
        return nullptr;
    }
    stream->attachments = zr_array_create(sizeof(zr_o_stream_attachment_t));
    stream->head_guard = ZR_O_STREAM_HEAD;
    stream->tail_guard = ZR_O_STREAM_TAIL;
    return stream;
}

// Taking the mutex lets a write in progress finish before the attachments go. No other thread may
// start a call on the stream from here on, because the mutex and the record are gone on return.
// Targets are neither flushed nor closed, so flush first where that matters.
void zr_o_stream_destroy(zr_o_stream_t *stream) {
    zr_mutex_lock(&stream->mutex);
    zr_array_destroy(stream->attachments);
    stream->attachments = nullptr;
    stream->head_guard = 0;
    stream->tail_guard = 0;
    zr_mutex_unlock(&stream->mutex);
    zr_mutex_finalise(&stream->mutex);
    zr_mem_free(stream);
}

void os_att(zr_o_stream_t *stream, void *target, zr_o_stream_writer_t writer,
            zr_o_stream_flusher_t flusher) {
    zr_mutex_lock(&stream->mutex);
    // Such an attachment could feed each write back into the stream that is making it.
    if (target == stream) {
        zr_mutex_unlock(&stream->mutex);
        ZR_ASSERT_FAIL("os_att: Attempted to connect an output stream to itself.");
        return;
    }
    zr_o_stream_attachment_t attachment = {target, writer, flusher};
    zr_array_append(stream->attachments, &attachment);
    zr_mutex_unlock(&stream->mutex);
}

void os_det(zr_o_stream_t *stream, void *target) {
    zr_mutex_lock(&stream->mutex);
    uint32_t count = zr_array_count(stream->attachments);
    for (uint32_t i = 0; i < count; ++i) {
        auto *a = static_cast<zr_o_stream_attachment_t *>(zr_array_get(stream->attachments, i));
        // Only the target pointer is compared, not the writer. The search ends at the removal,
        // since count no longer fits the array after it.
        if (a->target == target) {
            zr_array_remove(stream->attachments, i);
            zr_mutex_unlock(&stream->mutex);
            return;
        }
    }
    zr_mutex_unlock(&stream->mutex);
    ZR_ASSERT_FAIL("os_det: Argument object is not attached.");
}

void zr_o_stream_attach_file(zr_o_stream_t *stream, zr_file_t *file) {
    os_att(stream, file, file_writer, file_flusher);
}

void zr_o_stream_attach_rope(zr_o_stream_t *stream, zr_rope_t *rope) {
    os_att(stream, rope, rope_writer, nullptr);
}

void zr_o_stream_write(zr_o_stream_t *stream, const void *bytes, uint32_t n) {
    zr_mutex_lock(&stream->mutex);
    write_locked(stream, bytes, n);
    zr_mutex_unlock(&stream->mutex);
}

// The length comes from strlen, so the terminator is not written.
void zr_o_stream_write_text(zr_o_stream_t *stream, const char *text) {
    if (text == nullptr) {
        ZR_ASSERT_FAIL("NULL string!");
        return;
    }
    zr_o_stream_write(stream, text, static_cast<uint32_t>(strlen(text)));
}

// Shifting gives big-endian order on every host: 0x01020304 goes out as the bytes 01 02 03 04, in
// a single write.
void zr_o_stream_write_u32_be(zr_o_stream_t *stream, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    zr_o_stream_write(stream, bytes, 4);
}

void zr_o_stream_write_format(zr_o_stream_t *stream, const char *format, const char *text) {
    zr_mutex_lock(&stream->mutex);
    write_format_locked(stream, format, text);
    zr_mutex_unlock(&stream->mutex);
}

void zr_o_stream_write_line(zr_o_stream_t *stream, const char *text) {
    zr_mutex_lock(&stream->mutex);
    write_locked(stream, text, static_cast<uint32_t>(strlen(text)));
    write_locked(stream, "\n", 1);
    zr_mutex_unlock(&stream->mutex);
}

void zr_o_stream_write_format_line(zr_o_stream_t *stream, const char *format, const char *text) {
    zr_mutex_lock(&stream->mutex);
    write_format_locked(stream, format, text);
    write_locked(stream, "\n", 1);
    zr_mutex_unlock(&stream->mutex);
}

void zr_o_stream_printf(zr_o_stream_t *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_o_stream_vprintf(stream, format, args);
    va_end(args);
}

// Measures the text, formats it into a buffer that fits, then writes it. The mutex is taken only
// for the write, so slow formatting does not hold up other threads.
void zr_o_stream_vprintf(zr_o_stream_t *stream, const char *format, va_list args) {
    va_list copy;
    // A va_list cannot be reused after vsnprintf has walked it, so each pass gets its own copy;
    // ending args itself is left to the caller.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        ZR_ASSERT_FAIL("Failed to get buffer size.");
        return;
    }
    char on_stack[STACK_BUFFER] = {};
    char *buffer = on_stack;
    // The terminator needs a byte too: 1023 characters still fit on the stack, while 1024 need a
    // heap buffer of 1025 bytes.
    if (static_cast<uint32_t>(length) >= STACK_BUFFER)
        buffer = static_cast<char *>(zr_mem_alloc(static_cast<uint32_t>(length) + 1));
    va_copy(copy, args);
    int again = vsnprintf(buffer, static_cast<size_t>(length) + 1, format, copy);
    va_end(copy);
    if (again != length)
        ZR_ASSERT_FAIL("Incorrect buffer size allocation.");
    zr_mutex_lock(&stream->mutex);
    write_locked(stream, buffer, static_cast<uint32_t>(strlen(buffer)));
    zr_mutex_unlock(&stream->mutex);
    if (buffer != on_stack)
        zr_mem_free(buffer);
}

// Passes over targets without a flusher, such as ropes. The mutex is held throughout, so no write
// through this stream falls between two targets' flushes.
void zr_o_stream_flush(zr_o_stream_t *stream) {
    zr_mutex_lock(&stream->mutex);
    uint32_t count = zr_array_count(stream->attachments);
    for (uint32_t i = 0; i < count; ++i) {
        auto *a = static_cast<zr_o_stream_attachment_t *>(zr_array_get(stream->attachments, i));
        if (a->flusher != nullptr)
            a->flusher(a->target);
    }
    zr_mutex_unlock(&stream->mutex);
}

// Read under the mutex because writers on other threads change the count under it.
uint64_t zr_o_stream_bytes_written(zr_o_stream_t *stream) {
    zr_mutex_lock(&stream->mutex);
    uint64_t n = stream->bytes_written;
    zr_mutex_unlock(&stream->mutex);
    return n;
}
