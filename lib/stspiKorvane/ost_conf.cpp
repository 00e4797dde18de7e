// The configuration file: the line parser with its keys and bounds, the profile reader, and the
// start-up of the configuration.
#include "lib/stspiKorvane/ost_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/sysdir.h"
#include "transport/dm.h"
#include "transport/xcomm_ssl.h"

namespace {

sys_paths_t paths;
std::mutex paths_lock;

enum class parse_t {
    range,     // an integer within [lo, hi]
    megabytes, // an integer within [lo, hi] of MiB, stored in bytes; 31 or more stores 30 MiB
    truth,     // any integer; non-zero stores 1
    level,     // a level name of the plugin log
};

struct key_row_t {
    const char *name;
    parse_t parse;
    int64_t lo, hi;
    std::atomic<int32_t> *target;           // the setting (or NULL: cache sizes, below)
    std::atomic<uint64_t> *bytes;           // the byte-sized settings
    int dm_option;                          // the data mover's option number, 0 for none
    bool keepalive;                         // out-of-bounds values are reported as errors
    int (*dm_setting)(int value) = nullptr; // the data mover's own copy of the setting
};

constexpr int64_t I32MAX = 2147483647;

// The TLS layer keeps its own copy of the name check.
int set_verify_server_name(int value) {
    xcomm_ssl_set_name_check(value);
    return 0;
}

// Every key has a bound. Keys that took any integer before are bounded by what their users can
// take: OPDUP_MBYTES by its byte threshold held in 32 bits, LEGACY_BACKUP_OPT by its wait in
// milliseconds held in signed 32 bits, the socket buffers by what the kernel accepts, the others
// by being non-negative. Truth-valued keys give every integer a meaning and stay unbounded.
const key_row_t key_rows[] = {
    {"DEBUG_LEVEL", parse_t::level, 0, 0, nullptr, nullptr, 0, false},
    {"OPDUP_TIMEOUT", parse_t::range, 0, I32MAX, &ost_settings.opdup_timeout, nullptr, 0, false},
    {"IO_PATH", parse_t::range, 1, 4, &ostIOPath, nullptr, 0, false},
    {"OPDUP_MBYTES", parse_t::range, 1, 4095, &ost_settings.opdup_mbytes, nullptr, 0, false},
    {"LOG_LIMIT", parse_t::range, 32768, I32MAX, &ost_settings.log_limit, nullptr, 0, false},
    {"LOG_FILE_LIMIT", parse_t::range, 1, I32MAX, &ost_settings.log_file_limit, nullptr, 0, false},
    {"PARVEL_WRITE_CACHE_SIZE", parse_t::megabytes, 0, I32MAX, nullptr,
     &ost_settings.parvel_write_cache_size, 0, false},
    {"PARVEL_READ_CACHE_SIZE", parse_t::megabytes, 0, I32MAX, nullptr,
     &ost_settings.parvel_read_cache_size, 0, false},
    {"PARVEL_SERVER_READ_BUFFERED", parse_t::truth, 0, 0, &ost_settings.parvel_server_read_buffered,
     nullptr, 0, false},
    {"COMP_DATA_CHECKSUMS", parse_t::range, 1, I32MAX, &ost_settings.comp_data_checksums, nullptr,
     0, false, set_comp_data_chksums},
    {"DATA_CONNECTION_BUSY_TIMEOUT", parse_t::range, 0, I32MAX,
     &ost_settings.data_connection_busy_timeout, nullptr, 0, false},
    {"PARVEL_ENCRYPTION", parse_t::range, 0, 1, &ost_settings.parvel_encryption, nullptr, 0, false},
    {"ENCRYPTION_REQUIRED", parse_t::range, 0, 1, &ost_settings.encryption_required, nullptr, 0,
     false},
    {"VERIFY_SERVER_NAME", parse_t::range, 0, 1, &ost_settings.verify_server_name, nullptr, 0,
     false, set_verify_server_name},
    {"TCP_RCVBUF", parse_t::range, 0, 1073741824, &ost_settings.tcp_rcvbuf, nullptr, 1, false},
    {"TCP_SNDBUF", parse_t::range, 0, 1073741824, &ost_settings.tcp_sndbuf, nullptr, 2, false},
    {"DMC_READ_AHEAD_SIZE_MB", parse_t::range, 0, 32, &ost_settings.dmc_read_ahead_size_mb, nullptr,
     0, false, set_dm_client_read_ahead},
    {"RECONNECT_ALLOWED", parse_t::range, 0, I32MAX, &ost_settings.reconnect_allowed, nullptr, 0,
     false},
    {"TCP_NODELAY", parse_t::truth, 0, 0, &ost_settings.tcp_nodelay, nullptr, 3, false},
    {"USE_POLL", parse_t::truth, 0, 0, &ost_settings.use_poll, nullptr, 0, false},
    {"KRVCOPY_ZUL_23", parse_t::truth, 0, 0, &ost_settings.krvcopy_zul_23, nullptr, 0, false},
    {"ADMIN_ALERT_TIME", parse_t::range, 0, I32MAX, &ost_settings.admin_alert_time, nullptr, 0,
     false},
    {"LEGACY_BACKUP_OPT", parse_t::range, 0, 2147483, &ost_settings.legacy_backup_opt, nullptr, 0,
     false},
    {"ADMIN_ALERT_LIMIT", parse_t::range, 0, I32MAX, &ost_settings.admin_alert_limit, nullptr, 0,
     false},
    {"TCP_KEEPIDLE", parse_t::range, 1, 276446, &ost_settings.tcp_keepidle, nullptr, 4, true},
    {"TCP_KEEPCNT", parse_t::range, 1, 1215752191, &ost_settings.tcp_keepcnt, nullptr, 5, true},
    {"TCP_KEEPINTVL", parse_t::range, 1, 276446, &ost_settings.tcp_keepintvl, nullptr, 6, true},
};

// Keys of the profile sections, which the line parser passes over.
const char *const pass_over[] = {"LOG_LEVEL",        "LOG_PATH",          "LOG_NAME",
                                 "LOG_TIMEOUT",      "WSA_MAJOR_VERSION", "MNT_TIMEOUT",
                                 "WSA_MINOR_VERSION"};

// The data mover keeps its own copy of the socket options, set through its option setter first.
void set_dm_option(int option, int32_t value) {
    int v = value;
    dm_set_opts(option, &v, sizeof v);
}

// A signed decimal integer: a leading sign, then digits up to the first other character; no
// digits give 0. Values beyond 64 bits stop growing, so they stay out of every bound. *whole
// (when given) says whether the text was that number and nothing else.
int64_t parse_integer(const char *text, bool *whole = nullptr) {
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const char *digits = p;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v < (INT64_MAX - 9) / 10)
            v = v * 10 + (*p - '0');
    }
    if (whole)
        *whole = p != digits && *p == '\0';
    return negative ? -v : v;
}

// The words a switch takes beside its numbers: 1 for yes and true, 0 for no and false (any
// case); -1 for any other text.
int switch_word(const char *text) {
    for (const char *on : {"yes", "true"})
        if (strcasecmp(text, on) == 0)
            return 1;
    for (const char *off : {"no", "false"})
        if (strcasecmp(text, off) == 0)
            return 0;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

void ost_parse_line(const char *line_in) {
    char line[OST_CONFIG_LINE_MAX];
    snprintf(line, sizeof line, "%s", line_in ? line_in : "");
    char *p = line;
    while (*p == ' ')
        p++;
    if (!*p)
        return;
    char *cursor = p;
    char *key = pgn_strtok("=", &cursor);
    if (!cursor)
        return; // no "="
    size_t klen = strlen(key);
    while (klen > 0 && is_blank(key[klen - 1]))
        key[--klen] = '\0';
    while (*cursor == ' ')
        cursor++;
    if (!*cursor)
        return;

    const key_row_t *row = nullptr;
    for (const auto &r : key_rows) {
        if (strcmp(key, r.name) == 0) {
            row = &r;
            break;
        }
    }
    if (!row) {
        for (const char *name : pass_over) {
            if (strcmp(key, name) == 0)
                return;
        }
        pgn_log_error(nullptr, "%s: Invalid option: %s\n", "ost_parse_line", key);
        return;
    }
    // The whole value as written, for the lines that refuse it.
    std::string written = cursor;
    while (!written.empty() && strchr(" \t\r\n", written.back()))
        written.pop_back();
    char *value = pgn_strtok(" \t\r\n", &cursor);
    if (!value || !*value)
        return;

    if (row->parse == parse_t::level) {
        pgn_debug_level = pgn_log_level_from_name(value);
        return;
    }
    // The value is one word: "3 seconds" is no number of seconds.
    const bool one_word = !cursor || cursor[strspn(cursor, " \t\r\n")] == '\0';
    const long long in_force = row->bytes ? static_cast<long long>(row->bytes->load())
                                          : static_cast<long long>(row->target ? row->target->load()
                                                                               : 0);
    bool whole = false;
    int64_t v = parse_integer(value, &whole);
    // The switches also take yes and no, true and false: a word read as 0 would turn a
    // protection off.
    const bool is_switch = row->parse == parse_t::truth || (row->lo == 0 && row->hi == 1);
    if (is_switch && !whole && switch_word(value) >= 0) {
        v = switch_word(value);
        whole = true;
    }
    whole = whole && one_word;
    if (row->parse == parse_t::truth) {
        if (!whole) {
            pgn_log_error(nullptr, "%s: %s=%s is not a number or yes, no, true or false, keeping "
                                   "%lld.\n",
                          "ost_parse_line", row->name, written.c_str(), in_force);
            return;
        }
        int32_t t = v != 0 ? 1 : 0;
        if (row->dm_option)
            set_dm_option(row->dm_option, t);
        row->target->store(t);
        return;
    }
    if (!whole || v < row->lo || v > row->hi) {
        if (row->keepalive) {
            pgn_log_error(nullptr, "%s: %s has invalid value, ignoring.\n", "ost_parse_line",
                          row->name);
        } else if (!whole) {
            pgn_log_error(nullptr, "%s: %s=%s is not a whole number from %lld to %lld, keeping "
                                   "%lld.\n",
                          "ost_parse_line", row->name, written.c_str(),
                          static_cast<long long>(row->lo), static_cast<long long>(row->hi),
                          in_force);
        } else {
            pgn_log_error(nullptr, "%s: %s=%s is outside %lld to %lld, keeping %lld.\n",
                          "ost_parse_line", row->name, value, static_cast<long long>(row->lo),
                          static_cast<long long>(row->hi), in_force);
        }
        return;
    }
    if (row->parse == parse_t::megabytes) {
        uint64_t mib = v >= 31 ? 30 : static_cast<uint64_t>(v);
        row->bytes->store(mib * 1048576ull);
        return;
    }
    if (row->dm_option)
        set_dm_option(row->dm_option, static_cast<int32_t>(v));
    if (row->dm_setting)
        row->dm_setting(static_cast<int>(v));
    row->target->store(static_cast<int32_t>(v));
}

int ost_read_config(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f)
        return 1;
    // Lines of any length are read whole; only their first OST_CONFIG_LINE_MAX - 1 characters
    // are kept, which is far more than any key and value need.
    char line[OST_CONFIG_LINE_MAX];
    size_t len = 0;
    bool any = false;
    int c;
    auto finish = [&] {
        line[len] = '\0';
        if (any && line[0] != '#' && line[0] != ';')
            ost_parse_line(line);
        len = 0;
        any = false;
    };
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') {
            finish();
            continue;
        }
        if (len < sizeof line - 1)
            line[len++] = static_cast<char>(c);
    }
    if (any)
        finish(); // a last line without a newline
    int rc = ferror(f) ? 1 : 0;
    int err = errno;
    fclose(f);
    errno = err;
    return rc;
}

int32_t sys_profile_int(const std::string &path, const char *section, const char *key,
                        int32_t fallback) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return fallback;
    char buf[OST_CONFIG_LINE_MAX];
    bool in_section = false;
    int32_t result = fallback;
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        if (n == sizeof buf - 1 && buf[n - 1] != '\n') {
            int c;
            while ((c = getc(f)) != EOF && c != '\n') {
            }
        }
        char *p = buf;
        while (is_blank(*p))
            p++;
        char *end = p + strlen(p);
        while (end > p && (is_blank(end[-1]) || end[-1] == '\n' || end[-1] == '\r'))
            *--end = '\0';
        if (*p == '[') {
            char *close = strchr(p, ']');
            if (close) {
                *close = '\0';
                in_section = strcasecmp(p + 1, section) == 0;
            }
            continue;
        }
        if (!in_section || *p == ';' || *p == '#')
            continue;
        char *eq = strchr(p, '=');
        if (!eq)
            continue;
        char *kend = eq;
        while (kend > p && is_blank(kend[-1]))
            kend--;
        *kend = '\0';
        if (strcasecmp(p, key) != 0)
            continue;
        char *v = eq + 1;
        while (is_blank(*v))
            v++;
        int64_t value = parse_integer(v);
        result = value < 0 ? 0
                           : (value > I32MAX ? static_cast<int32_t>(I32MAX)
                                             : static_cast<int32_t>(value));
        break;
    }
    fclose(f);
    return result;
}

void sys_read_profile_settings(sys_settings_t *s) {
    sys_paths_t p = sys_get_paths();
    struct item_t {
        const char *section;
        const char *key;
        int32_t *field;
    } items[] = {
        {"log_file", "LOG_TIMEOUT", &s->log_timeout},
        {"connection", "WSA_MAJOR_VERSION", &s->wsa_major_version},
        {"connection", "WSA_MINOR_VERSION", &s->wsa_minor_version},
        {"connection", "MNT_TIMEOUT", &s->mnt_timeout},
    };
    for (const auto &it : items) {
        std::lock_guard<std::mutex> g(sys_settings_lock());
        *it.field = sys_profile_int(p.profile_path, it.section, it.key, *it.field);
    }
}

void sys_init_paths(const char *install_path) {
    std::lock_guard<std::mutex> g(paths_lock);
    if (!install_path || !*install_path) {
        paths = sys_paths_t{};
        return;
    }
    std::string dir = korvane_system_dir();
    char buf[SYS_PATH_SIZE];
    paths.base_path = sys_join_path("libstspiKorvane", dir.c_str(), buf) ? buf : "";
    paths.profile_path = sys_join_path("libstspiKorvane.ini", dir.c_str(), buf) ? buf : "";
    paths.install_path = install_path;
    const char *base = sys_base_name(install_path);
    paths.install_name = base;
    paths.install_dir = std::string(install_path, static_cast<size_t>(base - install_path));
}

sys_paths_t sys_get_paths() {
    std::lock_guard<std::mutex> g(paths_lock);
    return paths;
}

void _sys_init_configuration(const char *install_path) {
    sys_init_paths(install_path);
    sys_reset_settings(false);
    sys_settings_t s;
    sys_get_settings(&s);
    sys_read_profile_settings(&s);
    sys_set_settings(s);
    std::string cfg = pgn_config_file_path();
    if (ost_read_config(cfg.c_str()) != 0) {
        int err = errno;
        pgn_log_warn(nullptr, "read of %s failed: %s\n", cfg.c_str(), strerror(err));
    }
    int rc = _sys_lock_mutex(pgn_logfile_mutex, static_cast<uint32_t>(s.log_timeout));
    sys_debug_print("_sys_current_log_file = %s%d%s", sys_get_paths().base_path.c_str(), 0, ".log");
    if (rc != 0)
        sys_debug_print("_sys_lock_mutex error: %d occured in _sys_init_configuration", rc);
    else
        _sys_unlock_mutex(pgn_logfile_mutex);
}
