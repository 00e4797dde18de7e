// The plugin log: writers, host callback, level threshold, rotation over numbered files.
#include "lib/stspiKorvane/pgnlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <strings.h>
#include <vector>

#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "platform/private_file.h"
#include "platform/sysdir.h"

std::atomic<int32_t> pgn_debug_level{-1};

namespace {

constexpr const char LOG_BASE[] = "libstspiKorvane";

// The current stream. Writers hold the lock shared while they write; a rotation swaps the
// stream under the lock held exclusively, so no writer ever writes to a closed stream.
std::shared_mutex stream_lock;
FILE *current_stream = nullptr;
std::atomic<bool> stream_open{false};

std::atomic<uint32_t> line_counter{0};

struct level_row_t {
    const char *word;
    int threshold;    // the lowest DEBUG_LEVEL that lets the line into the file
    int32_t severity; // for the host callback; 0: not passed on
};
constexpr level_row_t level_rows[] = {
    {"DEBUG", 7, 3}, {"TRACE", 8, 0}, {"WARN", 4, 2}, {"INFO", 6, 1}, {"ERROR", 3, 4},
};

const char *level_names[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING",
                             "NOTICE",    "INFO",  "DEBUG",    "TRACE"};

bool file_line_wanted(pgn_log_kind_t kind) {
    int level = pgn_debug_level;
    if (kind == PGN_LOG_KIND_ERROR && level < 0)
        return true;
    return level >= level_rows[kind].threshold;
}

// The file part of a source path, its separator included, as the line heads show it.
const char *source_file(const char *path) {
    const char *cut = nullptr;
    for (const char *p = path; *p; p++) {
        if (*p == '/' || *p == '\\')
            cut = p;
    }
    return cut ? cut : path;
}

long file_size(FILE *f) {
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

// A log file or the index file: never through a link, only a plain file of the effective user,
// created 0600 (a wider mode of ours is narrowed). Modes "a" (append, create), "r+" (read and
// write an existing file) and "w" (create or empty, then read and write).
FILE *open_log_file(const std::string &path, const char *mode) {
    const bool append = mode[0] == 'a', create = mode[0] == 'w';
    const int flags = append ? O_WRONLY | O_APPEND | O_CREAT : create ? O_RDWR | O_CREAT : O_RDWR;
    int fd = korvane_open_ours(path, flags);
    if (fd < 0)
        return nullptr;
    // Emptied only once it is known to be ours.
    if (create && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    FILE *f = fdopen(fd, create ? "w+" : mode);
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

long index_number(FILE *index) {
    // The number is read as unsigned 32 bits and taken as signed: a "negative" one names the
    // unnumbered file. An index that does not begin with a number names file 0.
    unsigned int n = 0;
    if (fscanf(index, "%u", &n) != 1)
        return 0;
    return static_cast<int32_t>(n) < 0 ? -1 : static_cast<long>(n);
}

} // namespace

pgn_log_kind_t pgn_exit_kind(sts_t result) {
    switch (result) {
    case STS_OK:
    case STS_ERR_NO_MORE:
    case STS_ERR_NOT_FOUND:
    case STS_ERR_NO_EVENTS:
        return PGN_LOG_KIND_DEBUG;
    default:
        return PGN_LOG_KIND_ERROR;
    }
}

int pgn_log_level_from_name(const char *name) {
    if (!name)
        return -1;
    for (int i = 0; i < 9; i++) {
        if (strcasecmp(name, level_names[i]) == 0)
            return i;
    }
    return -1;
}

std::string pgn_log_dir() {
    static const std::string dir = [] {
        std::string d = korvane_system_dir();
        if (d.empty() || d.back() != '/')
            d += '/';
        return d;
    }();
    return dir;
}

std::string pgn_log_file_path(long n) {
    std::string p = pgn_log_dir() + LOG_BASE;
    if (n >= 0)
        p += std::to_string(n);
    return p + ".log";
}

std::string pgn_log_index_path() {
    static const std::string p = pgn_log_dir() + LOG_BASE + "Index.txt";
    return p;
}

std::string pgn_config_file_path() {
    static const std::string p = pgn_log_dir() + LOG_BASE + ".ini";
    return p;
}

char *pgn_log_timestamp(char *buf) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    size_t n = strftime(buf, 40, "%Y%m%d %H:%M:%S.", &tm);
    snprintf(buf + n, 40 - n, "%03d", static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

bool pgn_log_count_line() {
    // The first call of the process and every tenth after it (the 11th, 21st, ...) check.
    uint32_t c = line_counter.load();
    while (true) {
        uint32_t next = (c % 10 == 0) ? 1 : c + 1;
        if (line_counter.compare_exchange_weak(c, next))
            return c % 10 == 0;
    }
}

bool pgn_log_is_open() {
    return stream_open.load();
}

namespace {

// The opened log file becomes the current stream; a file that did not open leaves errno as err.
bool adopt_stream(FILE *log, int err) {
    if (!log) {
        errno = err;
        return false;
    }
    std::unique_lock<std::shared_mutex> g(stream_lock);
    current_stream = log;
    stream_open = true;
    return true;
}

} // namespace

bool pgn_log_open() {
    FILE *index = open_log_file(pgn_log_index_path(), "r+");
    if (index) {
        long n = index_number(index);
        FILE *log = open_log_file(pgn_log_file_path(n), "a");
        int err = errno;
        fclose(index);
        return adopt_stream(log, err);
    }
    index = open_log_file(pgn_log_index_path(), "w");
    if (!index)
        return false;
    if (sys_lock_log_index() != 0) {
        int err = errno;
        fclose(index);
        errno = err;
        return false;
    }
    fprintf(index, "%u", 0u);
    FILE *log = open_log_file(pgn_log_file_path(0), "a");
    int err = errno;
    if (log)
        unlink(pgn_log_file_path(-1).c_str());
    sys_unlock_log_index();
    fclose(index);
    return adopt_stream(log, err);
}

void pgn_log_rotate_check() {
    if (!pgn_log_count_line() || !stream_open.load())
        return;
    long limit = ost_settings.log_limit.load();
    long file_limit = ost_settings.log_file_limit.load();
    {
        std::shared_lock<std::shared_mutex> g(stream_lock);
        if (!current_stream || current_stream == stderr)
            return;
        long size = file_size(current_stream);
        if (size < 0 || size < limit)
            return;
    }
    if (sys_lock_log_index() != 0)
        return; // the lock's own ERROR line says why
    {
        std::shared_lock<std::shared_mutex> g(stream_lock);
        long size = file_size(current_stream);
        if (size < 0 || size < limit) { // another thread has rotated
            g.unlock();
            sys_unlock_log_index();
            return;
        }
    }
    FILE *index = nullptr;
    long n = 0;
    bool moved = false;
    // Each try either finds a file with room or moves on; past a full ring the next file is
    // deleted and begun afresh. The bound ends the loop when files cannot be deleted.
    for (long tries = 0; tries <= 2 * (file_limit + 1) + 1; tries++) {
        if (!index) {
            index = open_log_file(pgn_log_index_path(), "r+");
            if (!index)
                break;
            n = index_number(index);
        }
        FILE *log = open_log_file(pgn_log_file_path(n), "a");
        if (!log)
            break;
        long size = file_size(log);
        if (size < 0) {
            fclose(log);
            break;
        }
        if (size >= limit) {
            fclose(log);
            n = (n < 0 ? 0 : (n + 1) % (file_limit + 1));
            moved = true;
            if (fseek(index, 0, SEEK_SET) != 0)
                break;
            fprintf(index, "%u ", static_cast<unsigned>(n));
            fflush(index);
            if (tries > file_limit)
                unlink(pgn_log_file_path(n).c_str());
            continue;
        }
        {
            std::unique_lock<std::shared_mutex> g(stream_lock);
            FILE *old = current_stream;
            current_stream = log;
            if (old)
                fclose(old);
        }
        fclose(index);
        index = nullptr;
        if (moved) {
            unlink(pgn_log_file_path((n + 1) % (file_limit + 1)).c_str());
            unlink(pgn_log_file_path(-1).c_str());
        }
        break;
    }
    if (index)
        fclose(index);
    sys_unlock_log_index();
}

void pgn_log_vwrite(pgn_log_kind_t kind, const char *file, unsigned long line,
                    const stspi_host_context_t *ctx, const char *format, va_list args) {
    pgn_log_rotate_check();
    const level_row_t &row = level_rows[kind];
    if (ctx && ctx->callback && row.severity != 0) {
        char text[PGN_HOST_TEXT_MAX + 1];
        va_list ap;
        va_copy(ap, args);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        ctx->callback(ctx->user_data, text, row.severity);
    }
    if (!stream_open.load() || !file_line_wanted(kind))
        return;

    // Head and message go out in one write so that lines of concurrent writers stay whole.
    char stamp[40];
    char head[512];
    int head_len = snprintf(head, sizeof head, "%s\t - %s %ld %ld %s:%lu ", row.word,
                            pgn_log_timestamp(stamp), static_cast<long>(getpid()),
                            static_cast<long>(syscall(SYS_gettid)), source_file(file), line);
    if (head_len < 0)
        return;
    if (static_cast<size_t>(head_len) >= sizeof head)
        head_len = sizeof head - 1;
    char small[1024];
    va_list ap;
    va_copy(ap, args);
    int msg_len = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (msg_len < 0)
        return;
    std::vector<char> big;
    const char *msg = small;
    if (static_cast<size_t>(msg_len) >= sizeof small) {
        big.resize(static_cast<size_t>(msg_len) + 1);
        va_copy(ap, args);
        vsnprintf(big.data(), big.size(), format, ap);
        va_end(ap);
        msg = big.data();
    }
    std::shared_lock<std::shared_mutex> g(stream_lock);
    if (!current_stream)
        return;
    flockfile(current_stream);
    fwrite(head, 1, static_cast<size_t>(head_len), current_stream);
    fwrite(msg, 1, static_cast<size_t>(msg_len), current_stream);
    fflush(current_stream);
    funlockfile(current_stream);
}

void pgn_log_write(pgn_log_kind_t kind, const char *file, unsigned long line,
                   const stspi_host_context_t *ctx, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    pgn_log_vwrite(kind, file, line, ctx, format, ap);
    va_end(ap);
}

void pgn_transport_vlog(void *ctx, int level, const char *file, int line, const char *format,
                        va_list args) {
    char text[1024];
    int n =
        snprintf(text, sizeof text, "%s:%lu ", file ? file : "", static_cast<unsigned long>(line));
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof text)
        vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, args);
    pgn_log_kind_t kind;
    if (level >= 0 && level <= 3)
        kind = PGN_LOG_KIND_ERROR;
    else if (level == 4)
        kind = PGN_LOG_KIND_WARN;
    else if (level == 5 || level == 6)
        kind = PGN_LOG_KIND_INFO;
    else if (level == 8)
        kind = PGN_LOG_KIND_TRACE;
    else
        kind = PGN_LOG_KIND_DEBUG;
    pgn_log_write(kind, __FILE__, __LINE__, static_cast<const stspi_host_context_t *>(ctx), "%s",
                  text);
}

void pgn_transport_log(const stspi_host_context_t *ctx, int level, const char *file,
                       unsigned long line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    pgn_transport_vlog(const_cast<stspi_host_context_t *>(ctx), level, file, static_cast<int>(line),
                       format, ap);
    va_end(ap);
}
