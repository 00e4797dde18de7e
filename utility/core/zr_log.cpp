// Engine logs and the low-level event-log writer.
#include "utility/core/zr_log.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_registry.h"
#include "utility/core/zr_stack_trace.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Writes levelled messages to a stream, a file and the event log, and to a callback. The zr_log
// writers lead to zr_log_vwrite, which formats once under the log's mutex, counts the level and
// gives each sink that wants the level its own header. Stream and file hold back repeated messages
// through sink, so a flush is needed to bring the last repeats out. A child is a copy of its
// parent that shares its mutex and outputs, and must be destroyed before it. The end of the code
// turns counter tuples into text and back.
constexpr uint32_t DEAD_HEAD = 0x002F3A0C;
constexpr uint32_t DEAD_TAIL = 0x3B074EF1;
// zr_trace_printf drops the levels below this, so with silence as the threshold no level from
// Debug_3 to Assert is traced.
constexpr uint32_t TRACE_THRESHOLD = ZR_LOG_SILENCE;
constexpr uint32_t STAMP_SIZE = 48;

struct level_row {
    const char *name;
    const char *tag;
    uint32_t event_type;
};

// Indexed by the level itself, so the rows must stay in the numeric order of the levels. The
// silence row is there for the name lookups; its tag is empty because no message is written at
// that level.
const level_row levels[ZR_LOG_SILENCE + 1] = {
    {"Debug_3", "D3", ZR_EVENT_TYPE_INFORMATION},
    {"Debug_2", "D2", ZR_EVENT_TYPE_INFORMATION},
    {"Debug_1", "D1", ZR_EVENT_TYPE_INFORMATION},
    {"Debug", "D", ZR_EVENT_TYPE_INFORMATION},
    {"Information", "I", ZR_EVENT_TYPE_INFORMATION},
    {"Notice", "N", ZR_EVENT_TYPE_INFORMATION},
    {"Warning", "W", ZR_EVENT_TYPE_WARNING},
    {"Error", "E", ZR_EVENT_TYPE_ERROR},
    {"Severe", "S", ZR_EVENT_TYPE_ERROR},
    {"Fatal", "F", ZR_EVENT_TYPE_ERROR},
    {"Assert", "A", ZR_EVENT_TYPE_ERROR},
    {"Silence", "", ZR_EVENT_TYPE_ERROR},
};

// Appends to a 512-byte text, cutting at the room left.
struct text_512 {
    char text[ZR_LOG_MESSAGE_SIZE];
    // Characters in the text without the terminator; it stays at or below the size less one.
    size_t length = 0;
    text_512() { text[0] = '\0'; }
    void add(const char *format, ...) ZR_PRINTF(2, 3) {
        if (length >= sizeof text - 1)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text + length, sizeof text - length, format, args);
        va_end(args);
        // vsnprintf answers the length the whole piece would have needed, not what it stored.
        // Without the limit, 30 characters added at length 500 would give 530, past the end; with
        // it the length stops at 511.
        if (n > 0)
            length = std::min(sizeof text - 1, length + static_cast<size_t>(n));
    }
};

// Called with the log's mutex held. Debug levels are valid but counted nowhere; information and
// notice go to the first two user counters, and the third is left alone here.
void count_level(zr_diag_tuple_t *tuple, uint32_t level) {
    switch (level) {
    case ZR_LOG_DEBUG_3:
    case ZR_LOG_DEBUG_2:
    case ZR_LOG_DEBUG_1:
    case ZR_LOG_DEBUG:
        break;
    case ZR_LOG_INFORMATION:
        ++tuple->user1;
        break;
    case ZR_LOG_NOTICE:
        ++tuple->user2;
        break;
    case ZR_LOG_WARNING:
        ++tuple->warnings;
        break;
    case ZR_LOG_ERROR:
        ++tuple->errors;
        break;
    case ZR_LOG_SEVERE:
        ++tuple->severe;
        break;
    case ZR_LOG_FATAL:
        ++tuple->fatal;
        break;
    case ZR_LOG_ASSERT:
        ++tuple->assertions;
        break;
    default:
        ZR_ASSERT_FAIL("Invalid log level encountered.");
        break;
    }
}

// Silence and anything above it have no tag, so a summary can ask for the tag of whatever level
// the sink holds.
const char *tag_of(uint32_t level) {
    return level < ZR_LOG_SILENCE ? levels[level].tag : "";
}

// Puts the parts the flags ask for in front of the message, in a fixed order. With tag and
// function set, an error from "open" reads "E: open: disk full". The time is not handled here:
// fold compares this text with the last one, and a stamp would make two equal messages differ.
void build_header(text_512 *out, const zr_log_t *log, uint16_t flags, uint32_t level,
                  const char *file, const char *function, int32_t line, const char *message) {
    if ((flags & ZR_LOG_FLAG_TAG) != 0 && level != ZR_LOG_NO_LEVEL)
        out->add("%s: ", tag_of(level));
    if ((flags & ZR_LOG_FLAG_NUMBER) != 0)
        out->add("%u: ", 0u);
    if ((flags & ZR_LOG_FLAG_CHILD_NAME) != 0 && log->child_name != nullptr)
        out->add("%s ", zr_rope_text(log->child_name));
    if ((flags & ZR_LOG_FLAG_FUNCTION) != 0 && function != nullptr && function[0] != '\0')
        out->add("%s: ", function);
    // File and line together give "a.cpp:12: "; either alone gets its own colon.
    bool with_file = (flags & ZR_LOG_FLAG_FILE) != 0 && file != nullptr;
    bool with_line = (flags & ZR_LOG_FLAG_LINE) != 0;
    if (with_file && with_line)
        out->add("%s:%d: ", file, line);
    else if (with_file)
        out->add("%s: ", file);
    else if (with_line)
        out->add("%d: ", line);
    out->add("%s", message);
}

// The folding state of one sink.
struct sink {
    // Not owned: a sink is a short-lived view made on the spot, and the state it works on stays in
    // the log.
    zr_log_t *log;
    bool is_file;
    uint16_t flags() const { return is_file ? log->file_flags : log->stream_flags; }
    char *last() const { return is_file ? log->file_last_message : log->stream_last_message; }
    // Answers a reference into the log, which is how the const methods below can change the level
    // and the count.
    uint32_t &last_level() const { return is_file ? log->file_last_level : log->stream_last_level; }
    uint32_t &repeats() const { return is_file ? log->file_repeats : log->stream_repeats; }
    bool present() const { return is_file ? log->file != nullptr : log->stream != nullptr; }

    void line(const char *prefix, const char *text) const {
        if (!is_file) {
            zr_o_stream_printf(log->stream, "%s%s\n", prefix, text);
            return;
        }
        // Stamp and text together are cut to 511 characters for the file, while the stream gets
        // them whole.
        text_512 cut;
        cut.add("%s%s", prefix, text);
        zr_errstack_t *error = file_write_text(log->file, 1, cut.text);
        // A failed write is dropped here, so that trouble with the log file does not reach the
        // code that is logging.
        if (error != nullptr)
            zr_errstack_destroy(error);
    }

    void summary(const char *prefix) const {
        bool tagged = (flags() & ZR_LOG_FLAG_TAG) != 0;
        // The tag belongs to the repeated message, not to the one that ended the run; it gives,
        // for instance, "E: The last message was repeated 4 times."
        const char *tag = tagged ? tag_of(last_level()) : "";
        const char *colon = tagged ? ": " : "";
        if (!is_file) {
            zr_o_stream_printf(log->stream, "%s%s%sThe last message was repeated %u times.\n",
                               prefix, tag, colon, repeats());
            return;
        }
        text_512 cut;
        cut.add("%s%s%sThe last message was repeated %u times.", prefix, tag, colon, repeats());
        zr_errstack_t *error = file_write_text(log->file, 1, cut.text);
        if (error != nullptr)
            zr_errstack_destroy(error);
    }

    // 1 or 2 held-back repeats come out as lines; 3 or more as one line and the count of the
    // rest.
    void write_repeats(const char *prefix) const {
        // An empty last text means that there is no message to repeat.
        if (!present() || last()[0] == '\0' || repeats() == 0)
            return;
        line(prefix, last());
        // From here the count is what remains after the line just written. With 5 held back, one
        // line goes out and the summary says 4; with 2, the second comes out as a line too; with
        // 1, nothing remains.
        --repeats();
        if (repeats() == 1) {
            line(prefix, last());
            repeats() = 0;
        }
        if (repeats() > 0) {
            summary(prefix);
            repeats() = 0;
        }
        if (is_file) {
            zr_errstack_t *error = file_flush(log->file);
            if (error != nullptr)
                zr_errstack_destroy(error);
        }
    }

    // The length excludes the terminator and must fit the log's buffer for the last message. A
    // repeat is counted and held back; anything else first releases what was held, then is written
    // and remembered.
    void fold(const char *text, size_t length, uint32_t level, const char *stamp) const {
        if (length > ZR_LOG_MESSAGE_SIZE - 1) {
            ZR_ASSERT_FAIL("Message too long.");
            return;
        }
        const char *prefix = (flags() & ZR_LOG_FLAG_TIME) != 0 ? stamp : "";
        // The level counts as well as the text, since without the tag flag two levels can give the
        // same text.
        if (level == last_level() && strcmp(text, last()) == 0) {
            // Reaching the limit writes the run out and starts the count again, so an endless
            // repeat still shows from time to time. With a limit of 10, the tenth repeat gives one
            // line and "repeated 9 times".
            if (++repeats() == log->repeat_limit)
                write_repeats(prefix);
            return;
        }
        // Must come before the new line, to keep the messages in order and because the last text
        // is about to be overwritten. The repeats carry the stamp of the message that released
        // them.
        write_repeats(prefix);
        line(prefix, text);
        // One more than the length, to take the terminator along.
        memcpy(last(), text, length + 1);
        last_level() = level;
        repeats() = 0;
    }
};

void time_stamp(char *stamp) {
    zr_time_tv_t now;
    zr_time_now_tv(&now);
    char text[40];
    zr_time_format_log(&now, text);
    // The blank parts the stamp from the text. At most 39 characters, the blank and the terminator
    // make 41 bytes, within STAMP_SIZE.
    snprintf(stamp, STAMP_SIZE, "%s ", text);
}

// The caller holds the log's mutex. Releases the repeats held by this log alone; children keep
// their own folding state and need their own flush.
void flush_locked(zr_log_t *log, bool with_time_stamp) {
    char stamp[STAMP_SIZE] = "";
    if (with_time_stamp)
        time_stamp(stamp);
    for (bool is_file : {false, true}) {
        sink s{log, is_file};
        // A stamp needs both the caller's wish and the sink's own time flag.
        bool timed = with_time_stamp && (s.flags() & ZR_LOG_FLAG_TIME) != 0;
        s.write_repeats(timed ? stamp : "");
    }
    if (log->stream != nullptr)
        zr_o_stream_flush(log->stream);
    // Flushed even when no repeats were held, as earlier lines may still be buffered.
    if (log->file != nullptr) {
        zr_errstack_t *error = file_flush(log->file);
        if (error != nullptr)
            zr_errstack_destroy(error);
    }
}

// The sink word is a mask, so one call can set several minimums. The call goes down through all
// descendants and overwrites levels set on a child by itself. The caller holds the mutex, which
// the whole family shares, so one lock covers the walk.
void set_minimum(zr_log_t *log, uint32_t sink_word, uint32_t level) {
    if ((sink_word & ZR_LOG_SINK_STREAM) != 0)
        log->stream_minimum = level;
    if ((sink_word & ZR_LOG_SINK_EVENT) != 0)
        log->event_minimum = level;
    if ((sink_word & ZR_LOG_SINK_FILE) != 0)
        log->file_minimum = level;
    for (zr_link_t *l = zr_link_next(&log->child_list, &log->child_list); l != nullptr;
         l = zr_link_next(&log->child_list, l)) {
        // The list chains the sibling fields, so the start of the child's record lies that field's
        // offset before the link.
        auto *child =
            reinterpret_cast<zr_log_t *>(reinterpret_cast<char *>(l) - offsetof(zr_log_t, sibling));
        set_minimum(child, sink_word, level);
    }
}

// Carries the log and the level through the untyped context pointer of the stack trace's line
// routine.
struct trace_context {
    zr_log_t *log;
    uint32_t level;
};

void trace_line(void *context, const char *format, va_list args) {
    auto *c = static_cast<trace_context *>(context);
    // Each line is a message of its own that takes the mutex anew, so lines from other threads can
    // come in between.
    zr_log_vwrite(c->log, c->level, nullptr, nullptr, 0, format, args);
}

} // namespace

// Counters, source name and stream may each be null, which leaves that part out. A new log writes
// to no sink until a level is set, because all three minimums start at silence. The counters and
// the stream stay the caller's: the owned mark is left at zero, so zr_log_destroy does not destroy
// the stream.
zr_log_t *zr_log_create(zr_diag_tuple_t *counters, const char *source_name, zr_o_stream_t *stream) {
    auto *log = static_cast<zr_log_t *>(zr_mem_alloc(sizeof(zr_log_t)));
    // Everything not set below relies on this: no file, callback, parent or child name, no
    // repeats, and empty last messages.
    memset(static_cast<void *>(log), 0, sizeof *log);
    log->head_guard = ZR_LOG_HEAD;
    log->mutex = zr_mutex_create("log mutex", 0, ZR_MUTEX_RANK_DEFAULT);
    if (log->mutex == nullptr) {
        // Wipes the head guard already written, so that the freed block does not look like a live
        // log.
        memset(static_cast<void *>(log), 0, sizeof *log);
        zr_mem_free(log);
        return nullptr;
    }
    log->counters = counters;
    log->stream = stream;
    if (source_name != nullptr) {
        log->source_name = zr_rope_create(source_name);
        char key[256];
        snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
                 source_name);
        zr_errstack_t *error = zr_registry_set_string(
            ZR_HKEY_LOCAL_MACHINE, key, "EventMessageFile", "%SystemRoot%\\System32\\netmsg.dll");
        if (error == nullptr)
            error = zr_registry_set_dword(ZR_HKEY_LOCAL_MACHINE, key, "TypesSupported", 7);
        // Registering the source is not needed for the log to work. On failure the key is removed,
        // so that no half-written entry stays behind, and creation goes on with the source name
        // kept.
        if (error != nullptr) {
            zr_errstack_destroy(error);
            zr_errstack_t *undo = zr_registry_delete_key(ZR_HKEY_LOCAL_MACHINE, key);
            if (undo != nullptr)
                zr_errstack_destroy(undo);
        }
    }
    log->stream_flags = 0x21;
    log->event_flags = 0x61;
    log->file_flags = 0x61;
    log->stream_minimum = ZR_LOG_SILENCE;
    log->event_minimum = ZR_LOG_SILENCE;
    log->file_minimum = ZR_LOG_SILENCE;
    log->stream_last_level = ZR_LOG_NO_LEVEL;
    log->file_last_level = ZR_LOG_NO_LEVEL;
    log->repeat_limit = ZR_LOG_REPEAT_LIMIT;
    zr_link_initialise(&log->child_list);
    // A log without a parent is in no list; pointing to itself lets zr_log_destroy remove this
    // link without a special case.
    zr_link_initialise(&log->sibling);
    log->tail_guard = ZR_LOG_TAIL;
    zr_log_check(log);
    return log;
}

// The child starts with the parent's levels, flags and outputs as they are at this moment. Mutex,
// stream, file, source name, counters and callback are shared through copied pointers, which is
// why zr_log_destroy_child frees just the name and the record. The name is cut to the message
// size.
zr_log_t *zr_log_create_child(zr_log_t *parent, const char *format, ...) {
    zr_log_check(parent);
    char name[ZR_LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(name, sizeof name, format, args);
    va_end(args);
    auto *child = static_cast<zr_log_t *>(zr_mem_alloc(sizeof(zr_log_t)));
    // Held over the copy, so that no writer changes the parent's folding state halfway through,
    // and over the change to its list of children.
    zr_mutex_lock(parent->mutex);
    memcpy(static_cast<void *>(child), parent, sizeof *child);
    // The copied pointer is still the parent's rope, so the child needs a new one. A parent named
    // "store" and the name "index" give "store index".
    if (parent->child_name != nullptr)
        child->child_name = zr_rope_create_printf("%s %s", zr_rope_text(parent->child_name), name);
    else
        child->child_name = zr_rope_create(name);
    child->children = 0;
    child->parent = parent;
    // The copied head points into the parent's circle of children; left so, a walk from this child
    // would run through its siblings.
    zr_link_initialise(&child->child_list);
    zr_link_insert_before(&parent->child_list, &child->sibling);
    ++parent->children;
    zr_mutex_unlock(parent->mutex);
    zr_log_check(child);
    return child;
}

// For logs without a parent, and only once their children are gone, since the children use this
// log's mutex and outputs. Held-back repeats are written before those checks, so a refused call
// has still flushed the log.
void zr_log_destroy(zr_log_t *log) {
    zr_log_check(log);
    zr_mutex_lock(log->mutex);
    flush_locked(log, true);
    zr_mutex_unlock(log->mutex);
    if (log->parent != nullptr) {
        ZR_ASSERT_FAIL("Trying to destroy child log.");
        return;
    }
    if (log->children != 0) {
        ZR_ASSERT_FAIL("Children of log exist.");
        return;
    }
    if (log->source_name != nullptr)
        zr_rope_destroy(log->source_name);
    if (log->file != nullptr) {
        zr_errstack_t *error = file_close(log->file);
        if (error != nullptr)
            zr_errstack_destroy(error);
    }
    zr_link_remove(&log->sibling);
    // Only a stream marked as owned goes with the log; the file is closed in any case.
    if (log->stream_owned != 0 && log->stream != nullptr)
        zr_o_stream_destroy(log->stream);
    zr_mutex_destroy(log->mutex);
    // Marks the record as destroyed before the memory goes back, so that zr_log_check can tell a
    // stale pointer while the block is not reused.
    log->head_guard = DEAD_HEAD;
    log->tail_guard = DEAD_TAIL;
    zr_mem_free(log);
}

// Grandchildren must go first, as their parent pointers lead here. Flushing and unlinking happen
// under the shared mutex, which lives on with the parent and so can still be unlocked afterwards.
void zr_log_destroy_child(zr_log_t *child) {
    zr_log_check(child);
    zr_log_check(child->parent);
    if (child->children != 0) {
        ZR_ASSERT_FAIL("Log still has children.");
        return;
    }
    zr_mutex_lock(child->mutex);
    flush_locked(child, true);
    zr_link_remove(&child->sibling);
    --child->parent->children;
    zr_mutex_unlock(child->mutex);
    zr_rope_destroy(child->child_name);
    child->head_guard = DEAD_HEAD;
    child->tail_guard = DEAD_TAIL;
    zr_mem_free(child);
}

void zr_log_write(zr_log_t *log, uint32_t level, const char *file, const char *function,
                  int32_t line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_log_vwrite(log, level, file, function, line, format, args);
    va_end(args);
}

void zr_log_vwrite(zr_log_t *log, uint32_t level, const char *file, const char *function,
                   int32_t line, const char *format, va_list args) {
    // Silence is a level for minimums and not for messages; it returns before the log is looked
    // at.
    if (level == ZR_LOG_SILENCE)
        return;
    zr_log_check(log);
    if (level > ZR_LOG_SILENCE) {
        ZR_ASSERT_FAIL("Invalid log level encountered.");
        return;
    }
    // Held to the end, so that counting, folding and output of one message are not mixed with
    // another thread's, the children's messages included.
    zr_mutex_lock(log->mutex);
    char message[ZR_LOG_MESSAGE_SIZE];
    vsnprintf(message, sizeof message, format, args);
    char stamp[STAMP_SIZE];
    time_stamp(stamp);
    // Counts the message even when each sink's minimum turns it away.
    if (log->counters != nullptr)
        count_level(log->counters, level);
    if (log->source_name != nullptr && level >= log->event_minimum) {
        text_512 header;
        // The tag is left out because zr_low_log_write puts one in front itself. Messages to the
        // event log are not folded: each one goes out at once.
        build_header(&header, log, log->event_flags & ~(ZR_LOG_FLAG_TAG | ZR_LOG_FLAG_TIME), level,
                     file, function, line, message);
        zr_low_log_write(zr_rope_text(log->source_name), level, header.text);
    }
    // The stream and the file share one header when their flags agree apart from the time.
    text_512 stream_header, file_header;
    bool stream_due = log->stream != nullptr && level >= log->stream_minimum;
    bool file_due = log->file != nullptr && level >= log->file_minimum;
    if (stream_due) {
        build_header(&stream_header, log, log->stream_flags & ~ZR_LOG_FLAG_TIME, level, file,
                     function, line, message);
        sink{log, false}.fold(stream_header.text, stream_header.length, level, stamp);
    }
    if (file_due) {
        const text_512 *header = &stream_header;
        // When the stream was not due its header was never built and is empty, so the file needs
        // its own even if the flags agree.
        if (!stream_due || ((log->file_flags ^ log->stream_flags) & ~ZR_LOG_FLAG_TIME) != 0) {
            build_header(&file_header, log, log->file_flags & ~ZR_LOG_FLAG_TIME, level, file,
                         function, line, message);
            header = &file_header;
        }
        sink{log, true}.fold(header->text, header->length, level, stamp);
    }
    // Runs for each valid level, whatever the minimums, and gets the bare message without a
    // header. The mutex is still held during the call.
    if (log->callback != nullptr)
        log->callback(log->callback_data, level,
                      log->source_name != nullptr ? zr_rope_text(log->source_name) : nullptr,
                      log->child_name != nullptr ? zr_rope_text(log->child_name) : nullptr, file,
                      function, line, message);
    zr_mutex_unlock(log->mutex);
}

void zr_log_write_with_errstack(zr_log_t *log, uint32_t level, zr_errstack_t *stack,
                                const char *file, const char *function, int32_t line,
                                const char *format, ...) {
    text_512 text;
    va_list args;
    va_start(args, format);
    char first[ZR_LOG_MESSAGE_SIZE];
    vsnprintf(first, sizeof first, format, args);
    va_end(args);
    // The message and the error text share one buffer of 512 bytes, so a long message leaves less
    // of the error.
    text.add("%s Error: %s", first, zr_errstack_get_text(stack, ZR_ERRSTACK_LAYOUT_LOG));
    // Passed as an argument and not as the format, since a percent sign in the finished text would
    // otherwise be read as a conversion.
    zr_log_write(log, level, file, function, line, "%s", text.text);
}

void zr_log_errstack(zr_log_t *log, uint32_t level, const char *file, const char *function,
                     int32_t line, zr_errstack_t *stack) {
    if (log == nullptr) {
        ZR_ASSERT_FAIL("NULL log object passed.");
        return;
    }
    if (stack == nullptr) {
        ZR_ASSERT_FAIL("NULL error stack passed.");
        return;
    }
    zr_log_write(log, level, file, function, line, "%s",
                 zr_errstack_get_text(stack, ZR_ERRSTACK_LAYOUT_LOG));
}

// Takes several sinks at once as a mask and sets the children too. zr_log_set_level_one is the
// stricter door: one sink and a known level.
void zr_log_set_level(zr_log_t *log, uint32_t sinks, uint32_t level) {
    zr_log_check(log);
    zr_mutex_lock(log->mutex);
    set_minimum(log, sinks, level);
    zr_mutex_unlock(log->mutex);
}

void zr_log_set_level_one(zr_log_t *log, uint32_t sink_word, uint32_t level) {
    // Silence itself is allowed and turns the sink off, as messages are written only at levels
    // below it.
    if (level > ZR_LOG_SILENCE) {
        ZR_ASSERT_FAIL("Unknown log level specified.");
        return;
    }
    // Compared as whole values, so two sinks joined in one word are refused, as is zero.
    if (sink_word != ZR_LOG_SINK_STREAM && sink_word != ZR_LOG_SINK_EVENT &&
        sink_word != ZR_LOG_SINK_FILE) {
        ZR_ASSERT_FAIL("Unknown log facility specified.");
        return;
    }
    zr_log_set_level(log, sink_word, level);
}

void zr_log_flush(zr_log_t *log, bool with_time_stamp) {
    zr_log_check(log);
    zr_mutex_lock(log->mutex);
    flush_locked(log, with_time_stamp);
    zr_mutex_unlock(log->mutex);
}

// Accepts silence, unlike zr_low_log_level_tag, because silence is a valid setting for a minimum.
const char *zr_log_level_name(uint32_t level) {
    if (level > ZR_LOG_SILENCE) {
        ZR_ASSERT_FAIL("Unknown log level.");
        return "";
    }
    return levels[level].name;
}

// Matches full names in any case, so "warning" is found but the tag "W" is not. An unknown name
// gives ZR_LOG_NO_LEVEL without an assertion, which leaves the caller to report it.
uint32_t zr_log_level_from_name(const char *name) {
    for (uint32_t level = 0; level <= ZR_LOG_SILENCE; ++level)
        if (strcasecmp(name, levels[level].name) == 0)
            return level;
    return ZR_LOG_NO_LEVEL;
}

void zr_log_stack_trace(zr_log_t *log, uint32_t level) {
    zr_stack_trace_t trace;
    zr_stack_trace_capture(&trace);
    trace_context context{log, level};
    zr_stack_trace_dump_to_log(&trace, trace_line, &context);
}

void zr_log_check(const zr_log_t *log) {
    // Null comes first, as the guards cannot be read through it; just the first problem found is
    // reported.
    if (log == nullptr)
        ZR_ASSERT_FAIL("NULL log object.");
    else if (log->head_guard != ZR_LOG_HEAD)
        ZR_ASSERT_FAIL("Corrupt magic 1.");
    else if (log->tail_guard != ZR_LOG_TAIL)
        ZR_ASSERT_FAIL("Corrupt magic 2.");
}

void zr_trace_printf(zr_log_t *log, uint32_t level, const char *format, ...) {
    if (level < TRACE_THRESHOLD)
        return;
    va_list args;
    va_start(args, format);
    if (level <= ZR_LOG_DEBUG_1) {
        zr_time_tv_t now;
        zr_time_now_tv(&now);
        time_t seconds = static_cast<time_t>(now.seconds);
        struct tm t = {};
        localtime_r(&seconds, &t);
        char timed[ZR_LOG_MESSAGE_SIZE];
        snprintf(timed, sizeof timed, "%02u:%02u.%02u.%03u- %s", t.tm_hour, t.tm_min, t.tm_sec,
                 now.microseconds / 1000, format);
        zr_log_vwrite(log, level, nullptr, nullptr, 0, timed, args);
    } else {
        zr_log_vwrite(log, level, nullptr, nullptr, 0, format, args);
    }
    va_end(args);
}

void zr_low_log_event(uint32_t level, const char *source, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_low_log_event_v(level, source, format, args);
    va_end(args);
}

// Takes the level first and the source second, the other way round from zr_low_log_write.
void zr_low_log_event_v(uint32_t level, const char *source, const char *format, va_list args) {
    char message[ZR_LOG_MESSAGE_SIZE];
    vsnprintf(message, sizeof message, format, args);
    zr_low_log_write(source, level, message);
}

// The level must be below silence, since the tag lookup asserts otherwise. An error "disk full"
// goes out as "E: disk full".
void zr_low_log_write(const char *source, uint32_t level, const char *message) {
    // This platform's event log (the library's event-log hook, syslog by default) needs no
    // registered source; the level tag heads the text as its third insertion string did.
    zr_hooks_event_log(level, source, "%s: %s", zr_low_log_level_tag(level), message);
}

const char *zr_low_log_level_tag(uint32_t level) {
    if (level >= ZR_LOG_SILENCE) {
        ZR_ASSERT_FAIL("Unknown log level encountered");
        return "";
    }
    return levels[level].tag;
}

uint32_t zr_low_log_event_type(uint32_t level) {
    if (level >= ZR_LOG_SILENCE) {
        ZR_ASSERT_FAIL("Invalid log level.");
        // A bad level is reported as an error after the assertion, so the caller still gets a
        // usable type.
        return ZR_EVENT_TYPE_ERROR;
    }
    return levels[level].event_type;
}

// Writes the counts that are not zero in the order of the letters: 3 warnings, 1 error and 2 in
// the third user counter give "(W3,E1,Z2)", and all zeros give "()". The text needs
// ZR_DIAG_TUPLE_TEXT_SIZE bytes; the longest result, eight counts of ten digits, takes 98 with its
// terminator.
char *dg_tup(const zr_diag_tuple_t *tuple, char *text) {
    // Same order as the letters below and as the fields in parse_items; a change to one must be
    // made in all.
    const uint32_t values[8] = {tuple->warnings,   tuple->errors, tuple->severe, tuple->fatal,
                                tuple->assertions, tuple->user1,  tuple->user2,  tuple->user3};
    static const char letters[] = "WESFAXYZ";
    size_t at = 0;
    text[at++] = '(';
    bool first = true;
    for (int i = 0; i < 8; ++i) {
        if (values[i] == 0)
            continue;
        at += static_cast<size_t>(snprintf(text + at, ZR_DIAG_TUPLE_TEXT_SIZE - at, "%s%c%u",
                                           first ? "" : ",", letters[i], values[i]));
        first = false;
    }
    text[at++] = ')';
    text[at] = '\0';
    return text;
}

namespace {

// Accepts just the form dg_tup writes, so a text that parses would be written back the same. On
// failure, fields read so far stay set; zr_diag_tuple_parse clears them.
bool parse_items(zr_diag_tuple_t *tuple, const char *p) {
    uint32_t *fields[8] = {&tuple->warnings,   &tuple->errors, &tuple->severe, &tuple->fatal,
                           &tuple->assertions, &tuple->user1,  &tuple->user2,  &tuple->user3};
    static const char letters[] = "WESFAXYZ";
    if (*p++ != '(')
        return false;
    if (p[0] == ')' && p[1] == '\0')
        return true;
    int next_letter = 0;
    for (;;) {
        // strchr also finds the terminator of its string, so the end of the text has to be ruled
        // out first.
        const char *letter = *p != '\0' ? strchr(letters, *p) : nullptr;
        if (letter == nullptr)
            return false;
        int index = static_cast<int>(letter - letters);
        if (index < next_letter)
            return false; // out of order, or the same letter again
        ++p;
        // Refuses a missing number, a zero count and leading zeros: "(W)", "(W0)" and "(W03)" all
        // fail.
        if (*p < '1' || *p > '9')
            return false;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            // Tested after each digit, so the 64-bit value cannot overflow however long the number
            // is; 4294967295 passes and 4294967296 does not.
            if (value > UINT32_MAX)
                return false;
            ++p;
        }
        *fields[index] = static_cast<uint32_t>(value);
        next_letter = index + 1;
        if (*p == ',') {
            // Back at the top another letter is required, so "(W3,)" fails.
            ++p;
            continue;
        }
        return p[0] == ')' && p[1] == '\0';
    }
}

} // namespace

bool zr_diag_tuple_parse(zr_diag_tuple_t *tuple, const char *text) {
    memset(tuple, 0, sizeof *tuple);
    if (parse_items(tuple, text))
        return true;
    // "(W3,E0)" has stored the 3 before the zero is refused; clearing again gives the caller an
    // all-zero tuple on failure.
    memset(tuple, 0, sizeof *tuple);
    return false;
}

// Each sum wraps modulo 2^32. No lock is taken, so neither tuple should be in use by a log that is
// writing.
zr_diag_tuple_t *zr_diag_tuple_add(zr_diag_tuple_t *tuple, const zr_diag_tuple_t *other) {
    tuple->warnings += other->warnings;
    tuple->errors += other->errors;
    tuple->severe += other->severe;
    tuple->fatal += other->fatal;
    tuple->assertions += other->assertions;
    tuple->user1 += other->user1;
    tuple->user2 += other->user2;
    tuple->user3 += other->user3;
    return tuple;
}

zr_diag_tuple_t *zr_diag_tuple_create() {
    auto *tuple = static_cast<zr_diag_tuple_t *>(zr_mem_alloc(sizeof(zr_diag_tuple_t)));
    memset(tuple, 0, sizeof *tuple);
    return tuple;
}

// A log keeps just a pointer to its counters and does not free them, so the tuple must outlive
// each log, children included, that counts into it.
void zr_diag_tuple_destroy(zr_diag_tuple_t *tuple) {
    memset(tuple, 0, sizeof *tuple);
    zr_mem_free(tuple);
}
