// Input streams: one character source (a reader function over a context) that counts lines and
// columns, for the library's text formats and the parsers on top of it.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

struct zr_o_stream_t;

inline constexpr uint32_t ZR_I_STREAM_HEAD = 0xE9B6B060;
inline constexpr uint32_t ZR_I_STREAM_TAIL = 0x8A0014FA;
inline constexpr uint32_t ZR_I_STREAM_MAX_MESSAGES = 20;
// A reader's answer when there is no character.
inline constexpr uint32_t ZR_I_STREAM_NO_CHAR = 256;

// (context, action, position) -> a character 0-255, or ZR_I_STREAM_NO_CHAR. The action 'C'
// fetches the character at the position; 'Y' and 'z' are accepted and answer 0.
using zr_i_stream_reader_t = uint32_t (*)(void *context, char action, uint64_t position);

struct zr_i_stream_t {
    uint32_t head_guard;
    uint32_t attached;
    zr_i_stream_reader_t reader;
    void *context;
    uint8_t end_char; // what reading at the end gives
    uint64_t position;
    uint64_t limit;
    uint32_t line;
    uint32_t column;
    uint32_t loaded;
    uint8_t current;
    uint32_t at_end;
    zr_rope_t *messages[ZR_I_STREAM_MAX_MESSAGES]; // pending; freed at detach
    uint32_t message_count;
    zr_o_stream_t *echo; // receives every character fetched
    uint32_t tail_guard;
};

zr_i_stream_t *zr_i_stream_create();
void zr_i_stream_destroy(zr_i_stream_t *stream);
void zr_i_stream_check(const zr_i_stream_t *stream);
int is_att(zr_i_stream_t *stream, void *context, zr_i_stream_reader_t reader, uint32_t limit_low,
           uint32_t limit_high);
// The rope must outlive the attachment.
int zr_i_stream_attach_rope(zr_i_stream_t *stream, const zr_rope_t *rope);
void zr_i_stream_detach(zr_i_stream_t *stream);
// Set after attaching (attaching clears it).
void zr_i_stream_set_echo(zr_i_stream_t *stream, zr_o_stream_t *echo);
uint8_t zr_i_stream_peek(zr_i_stream_t *stream);
void zr_i_stream_advance(zr_i_stream_t *stream);
uint8_t zr_i_stream_read(zr_i_stream_t *stream);
bool zr_i_stream_at_end(zr_i_stream_t *stream);
uint32_t zr_i_stream_line(const zr_i_stream_t *stream);
uint32_t zr_i_stream_column(const zr_i_stream_t *stream);
uint64_t zr_i_stream_position(const zr_i_stream_t *stream);
// A blank, a newline or the end.
bool zr_i_stream_at_separator(zr_i_stream_t *stream);

// The reader over a byte buffer (the context).
uint32_t is_fnb(void *context, char action, uint64_t position);
