// The plugin log: numbered files in the system directory with an index file naming the current
// one, rotated by size; every line is also offered to the host's message callback.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/stspiKorvane/host_interface.h"

// The writers. Each takes the host context of the call (or NULL) and a printf format; the
// source position of the call goes with it. Callers end their formats with a newline.
enum pgn_log_kind_t : int {
    PGN_LOG_KIND_DEBUG,
    PGN_LOG_KIND_TRACE,
    PGN_LOG_KIND_WARN,
    PGN_LOG_KIND_INFO,
    PGN_LOG_KIND_ERROR,
};

void pgn_log_write(pgn_log_kind_t kind, const char *file, unsigned long line,
                   const stspi_host_context_t *ctx, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void pgn_log_vwrite(pgn_log_kind_t kind, const char *file, unsigned long line,
                    const stspi_host_context_t *ctx, const char *format, va_list args);

#define pgn_log_debug(ctx, ...)                                                                    \
    pgn_log_write(PGN_LOG_KIND_DEBUG, __FILE__, __LINE__, ctx, __VA_ARGS__)
#define pgn_log_trace(ctx, ...)                                                                    \
    pgn_log_write(PGN_LOG_KIND_TRACE, __FILE__, __LINE__, ctx, __VA_ARGS__)
#define pgn_log_warn(ctx, ...)                                                                     \
    pgn_log_write(PGN_LOG_KIND_WARN, __FILE__, __LINE__, ctx, __VA_ARGS__)
#define pgn_log_info(ctx, ...)                                                                     \
    pgn_log_write(PGN_LOG_KIND_INFO, __FILE__, __LINE__, ctx, __VA_ARGS__)
#define pgn_log_error(ctx, ...)                                                                    \
    pgn_log_write(PGN_LOG_KIND_ERROR, __FILE__, __LINE__, ctx, __VA_ARGS__)

// The host's message callback receives at most this many characters of a message.
inline constexpr size_t PGN_HOST_TEXT_MAX = 254;

// The ERROR-or-DEBUG rule of EXIT lines: DEBUG for 0, 2060013, 2060018 and 2060043.
pgn_log_kind_t pgn_exit_kind(sts_t result);

// The threshold of file lines: -1 (not set, ERROR lines only) or a level number 0 to 8
// (EMERGENCY, ALERT, CRITICAL, ERROR, WARNING, NOTICE, INFO, DEBUG, TRACE).
extern std::atomic<int32_t> pgn_debug_level;
int pgn_log_level_from_name(const char *name);

// Opens the log at the first start-up: the index file names the current file; without an index
// file a new one holding 0 is made. Answers false with errno set when nothing could be opened.
bool pgn_log_open();
bool pgn_log_is_open();

// The rotation test, run before every log call and acting on every tenth.
void pgn_log_rotate_check();
bool pgn_log_count_line();

// "%Y%m%d %H:%M:%S." and milliseconds "%03d" of the local time, into a buffer of 40 bytes.
char *pgn_log_timestamp(char *buf);

// The file names of the log (the system directory's, built once per process).
std::string pgn_log_dir();             // the system directory, with a trailing '/'
std::string pgn_log_file_path(long n); // n < 0 names the unnumbered file
std::string pgn_log_index_path();
std::string pgn_config_file_path();

// The sink handed to the transport layers: formats "%s:%lu " of the source position and the
// message into 1024 bytes and logs it as plain text at the level of the transport's number
// (0 to 3 ERROR, 4 WARN, 5 and 6 INFO, 8 TRACE, others DEBUG). The context is the host context.
void pgn_transport_log(const stspi_host_context_t *ctx, int level, const char *file,
                       unsigned long line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void pgn_transport_vlog(void *ctx, int level, const char *file, int line, const char *format,
                        va_list args);
