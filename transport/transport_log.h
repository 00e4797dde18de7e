// The transport's log: five writers (severity, debug, info, detail, trace) that format a line
// with a time stamp and hand it to a console stream, a log file stream and a callback.
//
// Every writer takes the sink to write to. A sink belongs to whoever opens a session (an
// XCOMM-MI client, a data-mover session), so each session's lines reach its own callback;
// passing null writes to the process default sink, which the xcomm_log_* forms use.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

// Callback levels, as the plugin's log numbers them.
enum : int {
    TLOG_LEVEL_ERROR = 3,
    TLOG_LEVEL_WARNING = 4,
    TLOG_LEVEL_NOTICE = 5,
    TLOG_LEVEL_INFO = 6,
    TLOG_LEVEL_DEBUG = 7,
    TLOG_LEVEL_TRACE = 8,
};

// Severities of xcomm_log_sev; anything else is a warning.
enum : int {
    XCOMM_LOG_ERROR = 1,
    XCOMM_LOG_NOTICE = 2,
    XCOMM_LOG_PANIC = 3,
    XCOMM_LOG_WARNING = 4,
};

// Receives every line: the caller's context, the level, the source position and the caller's
// format with its arguments (not the cut 256-byte line).
using transport_log_fn = void (*)(void *context, int level, const char *file, int line,
                                  const char *format, va_list args);

struct transport_log_t {
    // Streams; null means none. With auto_streams, both become standard output on first use
    // while no callback is installed (the default sink behaves so; a session's sink does not).
    std::atomic<FILE *> console{nullptr};
    std::atomic<FILE *> log_file{nullptr};
    bool auto_streams = false;

    // Switches, all off at start.
    std::atomic<bool> debug{false};        // xcomm_log_debug and the debug lines
    std::atomic<bool> xcomm_detail{false}; // XCOMM's entering/exiting and per-message lines
    std::atomic<bool> dm_detail{false};    // the data mover's per-message lines
    std::atomic<bool> mi_detail{false};    // the XCOMM-MI carrier's per-message lines
    std::atomic<int> trace_level{0};       // 0 off

    // Serialises writes to the log file stream, and guards the callback pair below.
    std::mutex lock;
    transport_log_fn callback = nullptr;
    void *context = nullptr;
};

// The process default sink (auto_streams on).
transport_log_t *transport_log_default();

void transport_log_set_callback(transport_log_t *log, transport_log_fn callback, void *context);

// Applies a session's log level: 7 or above turns debug logging on; above 7 also the three
// detail switches and trace level 1. Lower levels change nothing.
void transport_log_set_level(transport_log_t *log, int level);

// The writers on a given sink (null: the default sink).
void transport_vlog_sev(transport_log_t *log, const char *file, int line, int severity,
                        const char *format, va_list args);
void transport_log_sev(transport_log_t *log, const char *file, int line, int severity,
                       const char *format, ...) __attribute__((format(printf, 5, 6)));
void transport_log_debug(transport_log_t *log, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void transport_log_info(transport_log_t *log, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void transport_log_detail(transport_log_t *log, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void transport_log_trace(transport_log_t *log, int level, const char *file, int line,
                         const char *format, ...) __attribute__((format(printf, 5, 6)));

// The same writers on the process default sink.
void xcomm_log_sev(const char *file, int line, int severity, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void xcomm_log_debug(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void xcomm_log_info(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void xcomm_log_detail(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void xcomm_log_trace(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Shorthands that fill in the source position.
#define TLOG_SEV(log, sev, ...) transport_log_sev((log), __FILE__, __LINE__, (sev), __VA_ARGS__)
#define TLOG_DEBUG(log, ...) transport_log_debug((log), __FILE__, __LINE__, __VA_ARGS__)
#define TLOG_INFO(log, ...) transport_log_info((log), __FILE__, __LINE__, __VA_ARGS__)
#define TLOG_DETAIL(log, ...) transport_log_detail((log), __FILE__, __LINE__, __VA_ARGS__)
#define TLOG_TRACE(log, lvl, ...) transport_log_trace((log), (lvl), __FILE__, __LINE__, __VA_ARGS__)
