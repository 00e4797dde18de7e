// Engine logs: up to three sinks with their own minimum levels (an output stream, the system
// event log under an event source name, a file) and a callback; a header of flag-selected
// pieces before each message; runs of identical messages folded into a count; child logs that
// share their parent's sinks and add a name. Also the low-level event-log writer and the
// diagnostic tuple that counts a log's messages by kind.
#pragma once

#include "utility/core/zr_check.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_link.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_rope.h"

#include <cstdarg>
#include <cstdint>

struct zr_file_t;
struct zr_o_stream_t;

inline constexpr uint32_t ZR_LOG_DEBUG_3 = 0;
inline constexpr uint32_t ZR_LOG_DEBUG_2 = 1;
inline constexpr uint32_t ZR_LOG_DEBUG_1 = 2;
inline constexpr uint32_t ZR_LOG_DEBUG = 3;
inline constexpr uint32_t ZR_LOG_INFORMATION = 4;
inline constexpr uint32_t ZR_LOG_NOTICE = 5;
inline constexpr uint32_t ZR_LOG_WARNING = 6;
inline constexpr uint32_t ZR_LOG_ERROR = 7;
inline constexpr uint32_t ZR_LOG_SEVERE = 8;
inline constexpr uint32_t ZR_LOG_FATAL = 9;
inline constexpr uint32_t ZR_LOG_ASSERT = 10;
inline constexpr uint32_t ZR_LOG_SILENCE = 11; // written nowhere
inline constexpr uint32_t ZR_LOG_NO_LEVEL = 12;

// Sink words of the level setters.
inline constexpr uint32_t ZR_LOG_SINK_STREAM = 2;
inline constexpr uint32_t ZR_LOG_SINK_EVENT = 4;
inline constexpr uint32_t ZR_LOG_SINK_FILE = 8;

// Header flags.
inline constexpr uint16_t ZR_LOG_FLAG_CHILD_NAME = 0x01;
inline constexpr uint16_t ZR_LOG_FLAG_FUNCTION = 0x02;
inline constexpr uint16_t ZR_LOG_FLAG_FILE = 0x04;
inline constexpr uint16_t ZR_LOG_FLAG_LINE = 0x08;
inline constexpr uint16_t ZR_LOG_FLAG_NUMBER = 0x10;
inline constexpr uint16_t ZR_LOG_FLAG_TAG = 0x20;
inline constexpr uint16_t ZR_LOG_FLAG_TIME = 0x40;

// Event types of the system event log.
inline constexpr uint32_t ZR_EVENT_TYPE_INFORMATION = 4;
inline constexpr uint32_t ZR_EVENT_TYPE_WARNING = 2;
inline constexpr uint32_t ZR_EVENT_TYPE_ERROR = 1;
inline constexpr uint32_t ZR_LOG_EVENT_ID = 3299;

inline constexpr uint32_t ZR_LOG_HEAD = 0xFFD0C5F3;
inline constexpr uint32_t ZR_LOG_TAIL = 0xC4F8B10E;
inline constexpr uint32_t ZR_LOG_MESSAGE_SIZE = 512;
inline constexpr uint32_t ZR_LOG_REPEAT_LIMIT = 1000000;
inline constexpr uint32_t ZR_DIAG_TUPLE_TEXT_SIZE = 98;

struct zr_diag_tuple_t {
    uint32_t warnings;   // W
    uint32_t errors;     // E
    uint32_t severe;     // S
    uint32_t fatal;      // F
    uint32_t assertions; // A
    uint32_t user1;      // X
    uint32_t user2;      // Y
    uint32_t user3;      // Z
};

// (data, level, source name or NULL, child name or NULL, file, function, line, message).
using zr_log_callback_t = void (*)(void *data, uint32_t level, const char *source,
                                   const char *child, const char *file, const char *function,
                                   int32_t line, const char *message);

struct zr_log_t {
    uint32_t head_guard;
    uint32_t stream_minimum;
    uint16_t stream_flags;
    uint32_t event_minimum;
    uint16_t event_flags;
    uint32_t file_minimum;
    uint16_t file_flags;
    zr_mutex_t *mutex; // shared with every child
    zr_rope_t *source_name;
    zr_diag_tuple_t *counters;
    zr_o_stream_t *stream;
    uint32_t stream_owned;
    zr_file_t *file;
    zr_log_callback_t callback;
    void *callback_data;
    zr_log_t *parent;
    uint32_t children;
    zr_link_t child_list;
    zr_link_t sibling;
    zr_rope_t *child_name;
    char stream_last_message[ZR_LOG_MESSAGE_SIZE];
    char file_last_message[ZR_LOG_MESSAGE_SIZE];
    uint32_t stream_last_level;
    uint32_t stream_repeats;
    uint32_t file_last_level;
    uint32_t file_repeats;
    uint32_t repeat_limit;
    uint32_t tail_guard;
};

// NULL when the mutex cannot be made. The source name is copied.
zr_log_t *zr_log_create(zr_diag_tuple_t *counters, const char *source_name, zr_o_stream_t *stream);
zr_log_t *zr_log_create_child(zr_log_t *parent, const char *format, ...) ZR_PRINTF(2, 3);
void zr_log_destroy(zr_log_t *log);
void zr_log_destroy_child(zr_log_t *child);
void zr_log_write(zr_log_t *log, uint32_t level, const char *file, const char *function,
                  int32_t line, const char *format, ...) ZR_PRINTF(6, 7);
void zr_log_vwrite(zr_log_t *log, uint32_t level, const char *file, const char *function,
                   int32_t line, const char *format, va_list args);
void zr_log_write_with_errstack(zr_log_t *log, uint32_t level, zr_errstack_t *stack,
                                const char *file, const char *function, int32_t line,
                                const char *format, ...) ZR_PRINTF(7, 8);
void zr_log_errstack(zr_log_t *log, uint32_t level, const char *file, const char *function,
                     int32_t line, zr_errstack_t *stack);
// The mask holds sink words; the log and all its descendants change.
void zr_log_set_level(zr_log_t *log, uint32_t sinks, uint32_t level);
void zr_log_set_level_one(zr_log_t *log, uint32_t sink, uint32_t level);
void zr_log_flush(zr_log_t *log, bool with_time_stamp);
const char *zr_log_level_name(uint32_t level);
uint32_t zr_log_level_from_name(const char *name);
void zr_log_stack_trace(zr_log_t *log, uint32_t level);
void zr_log_check(const zr_log_t *log);
void zr_trace_printf(zr_log_t *log, uint32_t level, const char *format, ...) ZR_PRINTF(3, 4);

void zr_low_log_event(uint32_t level, const char *source, const char *format, ...) ZR_PRINTF(3, 4);
void zr_low_log_event_v(uint32_t level, const char *source, const char *format, va_list args);
void zr_low_log_write(const char *source, uint32_t level, const char *message);
const char *zr_low_log_level_tag(uint32_t level);
uint32_t zr_low_log_event_type(uint32_t level);

// The text form "(W3,E1)" (all zero: "()"); the buffer holds at least 98 bytes.
char *dg_tup(const zr_diag_tuple_t *tuple, char *text);
bool zr_diag_tuple_parse(zr_diag_tuple_t *tuple, const char *text);
zr_diag_tuple_t *zr_diag_tuple_add(zr_diag_tuple_t *tuple, const zr_diag_tuple_t *other);
zr_diag_tuple_t *zr_diag_tuple_create();
void zr_diag_tuple_destroy(zr_diag_tuple_t *tuple);
