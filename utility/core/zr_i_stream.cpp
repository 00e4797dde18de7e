// Input streams: fetching through the reader, line and column counting, the end character.
#include "utility/core/zr_i_stream.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_o_stream.h"

#include <cstring>

namespace {

// Loads the character at the current position at most once. The loaded flag marks it as held, so
// repeated peeks neither call the reader nor echo again until zr_i_stream_advance clears the flag.
void fetch(zr_i_stream_t *stream) {
    if (stream->loaded != 0)
        return;
    // Starting from "no character" makes a detached stream and one at its limit take the same path
    // as a reader that has run out.
    uint32_t c = ZR_I_STREAM_NO_CHAR;
    if (stream->attached != 0 && stream->position < stream->limit)
        c = stream->reader(stream->context, 'C', stream->position);
    if (c >= ZR_I_STREAM_NO_CHAR) {
        stream->current = stream->end_char;
        stream->at_end = 1;
    } else {
        stream->current = static_cast<uint8_t>(c);
        stream->at_end = 0;
        // Echoing happens on the fetch, so a character that was only peeked at is echoed too; the
        // end character is not.
        if (stream->echo != nullptr)
            zr_o_stream_printf(stream->echo, "%c", static_cast<char>(c));
    }
    // The end is held as well: advancing does nothing there, so the reader is not asked again
    // until the stream is attached anew or detached.
    stream->loaded = 1;
}

void free_messages(zr_i_stream_t *stream) {
    for (uint32_t i = 0; i < stream->message_count; ++i)
        zr_rope_destroy(stream->messages[i]);
    stream->message_count = 0;
}

} // namespace

void zr_i_stream_check(const zr_i_stream_t *stream) {
    if (stream == nullptr) {
        ZR_ASSERT_FAIL("Input stream is NULL.");
        return;
    }
    ZR_ASSERT(stream->head_guard == ZR_I_STREAM_HEAD, "Input stream MAG1.");
    ZR_ASSERT(stream->tail_guard == ZR_I_STREAM_TAIL, "Input stream MAG2.");
}

// Does no bounds check of its own; fetch asks only for positions below the limit. Reading unsigned
// bytes keeps 0xFF at 255, below ZR_I_STREAM_NO_CHAR.
uint32_t is_fnb(void *context, char action, uint64_t position) {
    switch (action) {
    case 'C':
        return static_cast<const uint8_t *>(context)[position];
    case 'Y':
    case 'z':
        return 0;
    default:
        ZR_ASSERT_FAIL("is_fnb: Bad action.");
        return ZR_I_STREAM_NO_CHAR;
    }
}

// The new stream is unattached, so until is_att is called it reads as being at its end.
zr_i_stream_t *zr_i_stream_create() {
    auto *stream = static_cast<zr_i_stream_t *>(zr_mem_alloc(sizeof(zr_i_stream_t)));
    memset(stream, 0, sizeof *stream);
    stream->head_guard = ZR_I_STREAM_HEAD;
    stream->line = 1;
    stream->column = 1;
    stream->tail_guard = ZR_I_STREAM_TAIL;
    return stream;
}

int is_att(zr_i_stream_t *stream, void *context, zr_i_stream_reader_t reader, uint32_t limit_low,
           uint32_t limit_high) {
    zr_i_stream_check(stream);
    if (reader == nullptr) {
        ZR_ASSERT_FAIL("is_att: Function pointer is NULL!");
        return 0;
    }
    free_messages(stream);
    stream->attached = 1;
    stream->reader = reader;
    stream->context = context;
    stream->end_char = 0;
    stream->position = 0;
    // The limit arrives in two halves: high 1 and low 5 give 4294967301.
    stream->limit = uint64_t{limit_high} << 32 | limit_low;
    stream->line = 1;
    stream->column = 1;
    stream->loaded = 0;
    stream->current = 0;
    stream->at_end = 0;
    stream->echo = nullptr;
    return 1;
}

int zr_i_stream_attach_rope(zr_i_stream_t *stream, const zr_rope_t *rope) {
    return is_att(stream, zr_rope_text(rope), is_fnb, zr_rope_length(rope), 0);
}

// Position, line and column keep their last values, so they can still be queried afterwards.
// Clearing the loaded flag makes the next peek report the end.
void zr_i_stream_detach(zr_i_stream_t *stream) {
    zr_i_stream_check(stream);
    free_messages(stream);
    stream->attached = 0;
    stream->reader = nullptr;
    stream->context = nullptr;
    stream->loaded = 0;
    stream->echo = nullptr;
}

void zr_i_stream_destroy(zr_i_stream_t *stream) {
    zr_i_stream_check(stream);
    if (stream->attached != 0)
        zr_i_stream_detach(stream);
    // The guards are cleared before the memory is released so that it no longer looks like a live
    // stream to zr_i_stream_check.
    stream->head_guard = 0;
    stream->tail_guard = 0;
    zr_mem_free(stream);
}

void zr_i_stream_set_echo(zr_i_stream_t *stream, zr_o_stream_t *echo) {
    zr_i_stream_check(stream);
    // A character already fetched is not sent to a newly set echo.
    stream->echo = echo;
}

uint8_t zr_i_stream_peek(zr_i_stream_t *stream) {
    fetch(stream);
    return stream->current;
}

// Over "a\nb" the line and column go from 1:1 to 1:2, then 2:1, then 2:2. Columns count bytes, so
// a tab adds one and a multi-byte character adds one per byte.
void zr_i_stream_advance(zr_i_stream_t *stream) {
    fetch(stream);
    if (stream->at_end != 0)
        return;
    stream->position += 1;
    if (stream->current == '\n') {
        stream->line += 1;
        stream->column = 1;
    } else {
        stream->column += 1;
    }
    stream->loaded = 0;
}

// At the end this gives the end character on each call and does not move.
uint8_t zr_i_stream_read(zr_i_stream_t *stream) {
    uint8_t c = zr_i_stream_peek(stream);
    zr_i_stream_advance(stream);
    return c;
}

// The test for the end has to be this flag and not the character, because the end character is 0
// after attaching and a zero byte can also be data.
bool zr_i_stream_at_end(zr_i_stream_t *stream) {
    fetch(stream);
    return stream->at_end != 0;
}

uint32_t zr_i_stream_line(const zr_i_stream_t *stream) {
    return stream->line;
}

uint32_t zr_i_stream_column(const zr_i_stream_t *stream) {
    return stream->column;
}

uint64_t zr_i_stream_position(const zr_i_stream_t *stream) {
    return stream->position;
}

// Consumes nothing. The peek must come first, since at_end describes the current position only
// after a fetch.
bool zr_i_stream_at_separator(zr_i_stream_t *stream) {
    uint8_t c = zr_i_stream_peek(stream);
    return stream->at_end != 0 || c == ' ' || c == '\n';
}
