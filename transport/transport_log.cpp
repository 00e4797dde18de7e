// Line building and routing of the transport log.
#include "transport/transport_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

// Formats log lines and hands them to the outputs of a sink: a console stream, a file stream and a
// callback. The variadic functions settle on a sink and pass their arguments to an internal writer
// for the kind of line, which checks any switch, copies the callback pair and serves the outputs.
// Stream lines are cut to this buffer size, terminator included, while the callback gets the
// original format and arguments. A sink's mutex guards its callback pair and file writes, and is
// released before the callback runs, so a callback can log to the same sink without deadlock.
constexpr size_t line_size = 256;

// The sink holds atomics and a mutex and so cannot be copied or moved; it is built in place as a
// static and handed out by address.
transport_log_t *make_default() {
    static transport_log_t sink;
    sink.auto_streams = true;
    return &sink;
}

// The vlog_ writers use their sink without a null check, so public entry points that accept null
// go through here first.
transport_log_t *resolve(transport_log_t *log) {
    return log ? log : transport_log_default();
}

long thread_id() {
    return static_cast<long>(syscall(SYS_gettid));
}

// localtime_r fills a local structure, so threads logging together do not share a result. The
// stamp takes 17 characters and the terminator, well within 32.
void time_stamp(char out[32]) {
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    // When strftime returns 0 the buffer's contents are unspecified, so it is made an empty
    // string.
    if (strftime(out, 32, "%m/%d/%y-%H:%M:%S", &tm_now) == 0)
        out[0] = '\0';
}

struct callback_pair {
    transport_log_fn fn;
    void *context;
};

// Copies both fields under the lock so that function and context belong together. The copy is used
// after the lock is released, so a replaced callback may still be running or about to run, and its
// context must outlive such calls.
callback_pair read_callback(transport_log_t *log) {
    std::lock_guard<std::mutex> guard(log->lock);
    return {log->callback, log->context};
}

// The default sink falls back to standard output while nobody has installed a callback.
void settle_streams(transport_log_t *log, const callback_pair &cb) {
    // Streams filled in here stay set: a callback installed after the first line gets its lines in
    // addition to standard output.
    if (!log->auto_streams || cb.fn != nullptr)
        return;
    FILE *none = nullptr;
    log->console.compare_exchange_strong(none, stdout);
    // A failed exchange stores the stream it found in none, so it is reset to null before the
    // second one. Streams already installed are kept.
    none = nullptr;
    log->log_file.compare_exchange_strong(none, stdout);
}

// Head plus formatted text, cut to the line buffer.
void build_line(char (&buf)[line_size], const char *head, const char *format, va_list args) {
    size_t n = std::strlen(head);
    // Leaves room for the terminator. With a head of 60 characters, 196 bytes remain, which hold
    // 195 characters of text; a longer text is cut and loses its trailing newline.
    if (n >= line_size)
        n = line_size - 1;
    std::memcpy(buf, head, n);
    buf[n] = '\0';
    va_list copy;
    // vsnprintf uses up the list it is given, and the caller still needs args for another output,
    // so a copy is formatted.
    va_copy(copy, args);
    vsnprintf(buf + n, line_size - n, format, copy);
    va_end(copy);
}

void to_console(FILE *console, FILE *file, const char *text) {
    // One stream serving as both would print every line twice.
    if (console == nullptr || console == file)
        return;
    fputs(text, console);
    // Flushing after each line keeps it from being lost in the stream's buffer if the process
    // dies.
    fflush(console);
}

void to_file(transport_log_t *log, FILE *file, const char *text) {
    if (file == nullptr)
        return;
    // This mutex is not recursive, so the caller must not hold it; read_callback has released it
    // by the time a writer gets here.
    std::lock_guard<std::mutex> guard(log->lock);
    fputs(text, file);
    fflush(file);
}

void call_back(const callback_pair &cb, int level, const char *file, int line, const char *format,
               va_list args) {
    if (cb.fn == nullptr)
        return;
    va_list copy;
    va_copy(copy, args);
    cb.fn(cb.context, level, file, line, format, copy);
    va_end(copy);
}

// Panic has no callback level of its own and is reported as an error; only severity_name keeps the
// two apart.
int severity_level(int severity) {
    switch (severity) {
    case XCOMM_LOG_ERROR:
    case XCOMM_LOG_PANIC:
        return TLOG_LEVEL_ERROR;
    case XCOMM_LOG_NOTICE:
        return TLOG_LEVEL_NOTICE;
    default:
        return TLOG_LEVEL_WARNING;
    }
}

const char *severity_name(int severity) {
    switch (severity) {
    case XCOMM_LOG_ERROR:
        return "ERROR";
    case XCOMM_LOG_NOTICE:
        return "NOTICE";
    case XCOMM_LOG_PANIC:
        return "PANIC";
    default:
        return "WARNING";
    }
}

// Severity and debug lines: head, text, console and file, then the callback.
void write_headed(transport_log_t *log, const char *name, int level, const char *file, int line,
                  const char *format, va_list args) {
    // One snapshot serves the whole line, so the choice of streams and the final call agree on
    // whether a callback exists.
    callback_pair cb = read_callback(log);
    settle_streams(log, cb);
    FILE *console = log->console.load();
    FILE *out = log->log_file.load();
    // Without a stream, the time stamp and formatting are skipped and only the callback is served.
    if (console != nullptr || out != nullptr) {
        char ts[32], head[line_size], buf[line_size];
        time_stamp(ts);
        if (name != nullptr)
            snprintf(head, sizeof head, "%s %s [%ld, %p] %s:%d - ", ts, name, thread_id(),
                     static_cast<void *>(nullptr), file, line);
        else
            snprintf(head, sizeof head, "DEBUG %s [%ld, %p] %s:%d - ", ts, thread_id(),
                     static_cast<void *>(nullptr), file, line);
        build_line(buf, head, format, args);
        to_console(console, out, buf);
        to_file(log, out, buf);
    }
    call_back(cb, level, file, line, format, args);
}

void write_info_file(transport_log_t *log, FILE *out, const char *file, int line,
                     const char *format, va_list args) {
    if (out == nullptr)
        return;
    char ts[32], head[line_size], buf[line_size];
    time_stamp(ts);
    snprintf(head, sizeof head, "INFO %s - %s:%d - ", ts, file, line);
    build_line(buf, head, format, args);
    to_file(log, out, buf);
}

void vlog_debug(transport_log_t *log, const char *file, int line, const char *format,
                va_list args) {
    // Tested first, so a disabled debug line costs one load and does not reach the callback
    // either. Relaxed order is enough because the flag protects no other data.
    if (!log->debug.load(std::memory_order_relaxed))
        return;
    write_headed(log, nullptr, TLOG_LEVEL_DEBUG, file, line, format, args);
}

// Writes to the file stream and the callback but not to the console stream.
void vlog_info(transport_log_t *log, const char *file, int line, const char *format, va_list args) {
    callback_pair cb = read_callback(log);
    settle_streams(log, cb);
    write_info_file(log, log->log_file.load(), file, line, format, args);
    call_back(cb, TLOG_LEVEL_INFO, file, line, format, args);
}

void vlog_detail(transport_log_t *log, const char *file, int line, const char *format,
                 va_list args) {
    callback_pair cb = read_callback(log);
    // Here the callback runs before the streams are written, and it gets the debug level although
    // the file line is headed INFO. No switch is tested in this writer.
    call_back(cb, TLOG_LEVEL_DEBUG, file, line, format, args);
    settle_streams(log, cb);
    FILE *console = log->console.load();
    FILE *out = log->log_file.load();
    // Same test as in to_console, made early to avoid formatting a line that would be dropped. The
    // console gets the bare text without a head.
    if (console != nullptr && console != out) {
        char buf[line_size];
        build_line(buf, "", format, args);
        to_console(console, out, buf);
    }
    write_info_file(log, out, file, line, format, args);
}

void vlog_trace(transport_log_t *log, int level, const char *file, int line, const char *format,
                va_list args) {
    int trace = log->trace_level.load(std::memory_order_relaxed);
    // With trace level 1, a level 1 line passes and a level 2 line is dropped. The separate test
    // for 0 keeps lines of level 0 or below out while tracing is off.
    if (trace == 0 || level > trace)
        return;
    callback_pair cb = read_callback(log);
    settle_streams(log, cb);
    FILE *out = log->log_file.load();
    if (out != nullptr) {
        char head[line_size], buf[line_size];
        snprintf(head, sizeof head, "TRC[%02d]-[%ld, %p]: ", level, thread_id(),
                 static_cast<void *>(nullptr));
        build_line(buf, head, format, args);
        to_file(log, out, buf);
    }
    call_back(cb, TLOG_LEVEL_TRACE, file, line, format, args);
}

} // namespace

transport_log_t *transport_log_default() {
    // Initialisation of a local static runs once even when several threads arrive together.
    static transport_log_t *sink = make_default();
    return sink;
}

void transport_log_set_callback(transport_log_t *log, transport_log_fn callback, void *context) {
    log = resolve(log);
    // Both fields change under one lock, so no writer can pair the new function with the old
    // context.
    std::lock_guard<std::mutex> guard(log->lock);
    log->callback = callback;
    log->context = context;
}

// Switches are only turned on: 7 followed by 3 leaves debug logging on. The fields written are
// atomic, so the lock is not needed.
void transport_log_set_level(transport_log_t *log, int level) {
    log = resolve(log);
    if (level >= TLOG_LEVEL_DEBUG)
        log->debug = true;
    if (level > TLOG_LEVEL_DEBUG) {
        log->xcomm_detail = true;
        log->dm_detail = true;
        log->mi_detail = true;
        log->trace_level = 1;
    }
}

void transport_vlog_sev(transport_log_t *log, const char *file, int line, int severity,
                        const char *format, va_list args) {
    write_headed(resolve(log), severity_name(severity), severity_level(severity), file, line,
                 format, args);
}

// va_start has to run in the variadic function itself, hence a macro. It needs a last named
// parameter called format and declares args, so it fits once per function body.
#define FORWARD(call)                                                                              \
    va_list args;                                                                                  \
    va_start(args, format);                                                                        \
    call;                                                                                          \
    va_end(args)

void transport_log_sev(transport_log_t *log, const char *file, int line, int severity,
                       const char *format, ...) {
    FORWARD(transport_vlog_sev(log, file, line, severity, format, args));
}
void transport_log_debug(transport_log_t *log, const char *file, int line, const char *format,
                         ...) {
    FORWARD(vlog_debug(resolve(log), file, line, format, args));
}
void transport_log_info(transport_log_t *log, const char *file, int line, const char *format, ...) {
    FORWARD(vlog_info(resolve(log), file, line, format, args));
}
void transport_log_detail(transport_log_t *log, const char *file, int line, const char *format,
                          ...) {
    FORWARD(vlog_detail(resolve(log), file, line, format, args));
}
void transport_log_trace(transport_log_t *log, int level, const char *file, int line,
                         const char *format, ...) {
    FORWARD(vlog_trace(resolve(log), level, file, line, format, args));
}

void xcomm_log_sev(const char *file, int line, int severity, const char *format, ...) {
    // Null is allowed here because transport_vlog_sev resolves it; the forms below call the vlog_
    // writers directly and must pass the default sink.
    FORWARD(transport_vlog_sev(nullptr, file, line, severity, format, args));
}
void xcomm_log_debug(const char *file, int line, const char *format, ...) {
    FORWARD(vlog_debug(transport_log_default(), file, line, format, args));
}
void xcomm_log_info(const char *file, int line, const char *format, ...) {
    FORWARD(vlog_info(transport_log_default(), file, line, format, args));
}
void xcomm_log_detail(const char *file, int line, const char *format, ...) {
    FORWARD(vlog_detail(transport_log_default(), file, line, format, args));
}
void xcomm_log_trace(int level, const char *file, int line, const char *format, ...) {
    FORWARD(vlog_trace(transport_log_default(), level, file, line, format, args));
}
