// The plugin's entry: load and unload, stspi_init and version negotiation, claim, termination
// and the one-time VFST start.
#include "lib/stspiKorvane/pgnentry.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnapi.h"
#include "lib/stspiKorvane/pgnguard.h"
#include "lib/stspiKorvane/pgnimage.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/private_file.h"
#include "platform/sysdir.h"

// Brings the plugin up and down for the host. Loading the library makes the shared mutexes and
// unloading closes them; in between, stspi_init counts starts under pgn_init_mutex, and the first
// start opens the log and reads the configuration. Every start then negotiates an interface
// version, which fills the host's info record and hands it the matching entry table. Termination
// takes back one start and refuses the last one while handles are open. The VFST library is
// started on demand under the same mutex and stopped by the final termination.
extern "C" const uint64_t stspi_ismt = 1;

// Both pointers are called with pgn_init_mutex held, so starting and stopping the library cannot
// overlap.
pgn_vfst_ops_t pgn_vfst_ops = {pgn_vfst_api_initialize, pgn_vfst_api_finalize};

// pgn_negotiate_version compares all rows, so their order does not decide the result. The size 3
// is repeated in the header's declaration and has to change with it when a row is added.
const stspi_version_entry_t stspi_version_table[3] = {
    {9, pgn_fill_plugin_info_v9},
    {10, pgn_fill_plugin_info_v10},
    {11, pgn_fill_plugin_info_v11},
};

namespace {

std::atomic<int32_t> attach_count{0};
void *module_handle = nullptr;

void sys_attach_first() {
    // A mutex that cannot be made stays NULL; its first wait then fails with an ERROR line.
    sys_create_mutex("Global/mutex/stspi/mount", &pgn_mount_mutex);
    sys_create_mutex("Global/mutex/stspi/init", &pgn_init_mutex);
    // Made from the same lock name as pgn_init_mutex, so a rename has to touch both lines.
    sys_create_mutex("Global/mutex/stspi/init", &pgn_init_mutex2);
    sys_create_mutex("Global/mutex/stspi/logfile", &pgn_logfile_mutex);
    sys_create_mutex("/mutex/stspi/index", &pgn_index_mutex);
}

void sys_detach_last() {
    sys_close_mutex(&pgn_mount_mutex);
    sys_close_mutex(&pgn_init_mutex);
    sys_close_mutex(&pgn_init_mutex2);
    sys_close_mutex(&pgn_logfile_mutex);
    sys_close_mutex(&pgn_index_mutex);
}

// Runs while the library is being loaded, before the host can call stspi_init, so the attempt to
// make the mutexes has been made by the first lock. If dladdr cannot find the module, the base
// address is null and module_handle stays unset.
__attribute__((constructor)) void pgn_module_load() {
    Dl_info info;
    void *self =
        dladdr(reinterpret_cast<void *>(&pgn_module_load), &info) ? info.dli_fbase : nullptr;
    DllMain(self, 1, nullptr);
}

__attribute__((destructor)) void pgn_module_unload() {
    DllMain(nullptr, 0, nullptr);
}

// The init mutex is a file under the system directory: a missing directory or a lock file of
// another user is reported as such, anything else as a software error.
sts_t init_lock_failure(int err) {
    switch (err) {
    case ENOENT:
    case EACCES:
    case EPERM:
        return errnoToStsErr(err);
    default:
        return STS_ERR_SOFTWARE;
    }
}

// A negative setting turns into a huge number here: -1 prints as 4294967295. Settings whose
// negative value means "leave it to the system" are therefore tested before they are printed.
unsigned u(int32_t v) {
    return static_cast<unsigned>(v);
}

void log_settings() {
    const ost_settings_t &s = ost_settings;
    pgn_log_info(nullptr, "IO_PATH=%s\n", pgn_io_path_name(ostIOPath));
    pgn_log_info(nullptr, "OPDUP_TIMEOUT=%u secs\n", u(s.opdup_timeout));
    pgn_log_info(nullptr, "OPDUP_MBYTES=%u\n", u(s.opdup_mbytes));
    pgn_log_info(nullptr, "RECONNECT_ALLOWED=%u\n", u(s.reconnect_allowed));
    pgn_log_info(nullptr, "USE_POLL=%u\n", u(s.use_poll));
    pgn_log_info(nullptr, "ADMIN_ALERT_TIME=%u\n", u(s.admin_alert_time));
    pgn_log_info(nullptr, "ADMIN_ALERT_LIMIT=%u\n", u(s.admin_alert_limit));
    pgn_log_info(nullptr, "LOG_LIMIT=%u\n", u(s.log_limit));
    pgn_log_info(nullptr, "LOG_FILE_LIMIT=%u\n", u(s.log_file_limit));
    pgn_log_info(nullptr, "PARVEL_WRITE_CACHE_SIZE=%u\n",
                 static_cast<unsigned>(s.parvel_write_cache_size.load()));
    pgn_log_info(nullptr, "PARVEL_READ_CACHE_SIZE=%u\n",
                 static_cast<unsigned>(s.parvel_read_cache_size.load()));
    pgn_log_info(nullptr, "PARVEL_SERVER_READ_BUFFERED=%u\n", u(s.parvel_server_read_buffered));
    pgn_log_info(nullptr, "DATA_CONNECTION_BUSY_TIMEOUT=%u\n", u(s.data_connection_busy_timeout));
    pgn_log_info(nullptr, "PARVEL_ENCRYPTION=%u\n", u(s.parvel_encryption));
    pgn_log_info(nullptr, "ENCRYPTION_REQUIRED=%u\n", u(s.encryption_required));
    pgn_log_info(nullptr, "VERIFY_SERVER_NAME=%u\n", u(s.verify_server_name));
    pgn_log_info(nullptr, "TCP_RCVBUF=%u\n", u(s.tcp_rcvbuf));
    pgn_log_info(nullptr, "TCP_SNDBUF=%u\n", u(s.tcp_sndbuf));
    // Three states: negative leaves the choice to the system, 0 is off, anything else is on.
    int32_t nodelay = s.tcp_nodelay;
    pgn_log_info(nullptr, "TCP_NODELAY=%s\n",
                 nodelay < 0 ? "(OS default)" : (nodelay ? "ENABLED" : "DISABLED"));
    const struct {
        const char *name;
        int32_t value;
    } keepalive[] = {{"TCP_KEEPIDLE", s.tcp_keepidle},
                     {"TCP_KEEPCNT", s.tcp_keepcnt},
                     {"TCP_KEEPINTVL", s.tcp_keepintvl}};
    for (const auto &k : keepalive) {
        if (k.value < 0)
            pgn_log_info(nullptr, "%s=current OS setting\n", k.name);
        else
            pgn_log_info(nullptr, "%s=%u\n", k.name, u(k.value));
    }
    pgn_log_info(nullptr, "DMC_READ_AHEAD_SIZE_MB=%d\n", s.dmc_read_ahead_size_mb.load());
    pgn_log_info(nullptr, "LEGACY_BACKUP_OPT=%u\n", u(s.legacy_backup_opt));
}

// Records the version in three places: both version fields of the host's record and
// pgn_operating_version. The version and the table must belong together, because the host calls
// through the table by that version's layout.
void fill_plugin_info(stspi_plugin_info_t *info, uint64_t version, const void *table) {
    info->operating_version = version;
    info->entry_table = table;
    // sizeof counts the terminating NUL, so it is copied too. The prefix and the label must each
    // fit a 32-byte field, since the copy length comes from the literal and not from the field.
    memcpy(info->prefixes[0].prefix, PGN_PREFIX, sizeof PGN_PREFIX);
    info->prefixes[0].prefix[31] = '\0';
    memcpy(info->prefixes[0].label, PGN_PREFIX_LABEL, sizeof PGN_PREFIX_LABEL);
    info->prefixes[0].label[31] = '\0';
    info->npfx = 1;
    info->flags = 0;
    info->major_build = PGN_MAJOR_BUILD;
    info->minor_build = PGN_MINOR_BUILD;
    info->api_version = version;
    // Guarantees that the literal has at least 32 bytes with its NUL, so copying 31 never reads
    // past its end. A longer text is cut to its first 31 characters.
    static_assert(sizeof PGN_VENDOR_VERSION > 31);
    memcpy(info->vendor_version, PGN_VENDOR_VERSION, 31);
    info->vendor_version[31] = '\0';
    pgn_operating_version = version;
}

} // namespace

bool DllMain(void *module, uint32_t reason, void *reserved) {
    (void)reserved;
    if (reason == 1) {
        if (!module_handle)
            module_handle = module;
        // fetch_add returns the old count, so adding 1 gives the new one: only the step from 0 to
        // 1 makes the mutexes, and only the step from 1 to 0 below closes them.
        if (attach_count.fetch_add(1) + 1 == 1)
            sys_attach_first();
    } else if (reason == 0) {
        if (attach_count.fetch_sub(1) - 1 == 0)
            sys_detach_last();
    }
    return true;
}

// Builds the variable's name from the upper-cased prefix, so a prefix "abc" would be switched off
// by ABC_PLUGIN_LOG=disable in any letter case. An unset variable or any other value leaves the
// log on.
bool pgn_log_disabled() {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%s", PGN_PREFIX);
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char *p = prefix; *p; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    char name[48];
    snprintf(name, sizeof name, "%s_PLUGIN_LOG", prefix);
    const char *v = getenv(name);
    return v && strcasecmp(v, "disable") == 0;
}

extern "C" sts_t stspi_init(uint64_t master_version, const char *install_path,
                            stspi_plugin_info_t *info) {
    return pgn_guarded("stspi_init", [&]() -> sts_t {
        // Refused before the body runs, so no start has been counted and the fill functions can
        // write through info unchecked.
        if (!info)
            return STS_ERR_INVALID_ARG;
        return stspi_init_body(master_version, install_path, info);
    });
}

// Success leaves the start count one higher, to be given back by one termination. Failures before
// the count is raised return directly; later ones give it back through stspi_terminate_v9.
sts_t stspi_init_body(uint64_t master_version, const char *install_path,
                      stspi_plugin_info_t *info) {
    // The logs, their index and the lock files live in the system directory: one that others
    // may write would let them point those files elsewhere. Nothing can be logged yet, so the
    // reason goes to the debugger output.
    int dir_err = 0;
    const std::string dir = korvane_system_dir();
    const std::string problem = korvane_system_dir_problem(dir, &dir_err);
    if (!problem.empty()) {
        sys_debug_print("The plugin's system directory %s %s.", dir.c_str(), problem.c_str());
        return errnoToStsErr(dir_err);
    }
    if (_sys_lock_mutex(pgn_init_mutex, SYS_INFINITE) != 0)
        return init_lock_failure(errno);
    // fetch_add returns the count before this start, so 0 marks the first. Holding the mutex
    // through the set-up makes a second caller wait until the log and settings are ready.
    if (pgn_init_count.fetch_add(1) == 0) {
        // The log stays open over a final termination; a later first start writes on to it.
        if (!pgn_log_disabled() && !pgn_log_is_open() && !pgn_log_open()) {
            // errno is saved first because the unlock and the termination may change it. The
            // unlock has to precede stspi_terminate_v9, which takes the same mutex.
            int err = errno;
            _sys_unlock_mutex(pgn_init_mutex);
            stspi_terminate_v9();
            return errnoToStsErr(err);
        }
        // Has to come before log_settings, which reports the values now in force.
        _sys_init_configuration(install_path);
        pgn_log_info(nullptr, "%s initialized.\n", PGN_VENDOR_VERSION);
        log_settings();
    }
    _sys_unlock_mutex(pgn_init_mutex);
    // Runs on every start, since each call brings its own info record to fill. It follows the
    // unlock because the failure path takes the mutex again.
    sts_t rc = pgn_negotiate_version(info, master_version);
    if (rc != STS_OK) {
        stspi_terminate_v9();
        return rc;
    }
    return STS_OK;
}

void pgn_fill_plugin_info_v9(stspi_plugin_info_t *info) {
    fill_plugin_info(info, 9, &pgn_entry_table_v9);
}
void pgn_fill_plugin_info_v10(stspi_plugin_info_t *info) {
    fill_plugin_info(info, 10, &pgn_entry_table_v10);
}
void pgn_fill_plugin_info_v11(stspi_plugin_info_t *info) {
    fill_plugin_info(info, 11, &pgn_entry_table_v11);
}

// Picks the highest row that is not above the host's version: a host at 10 gets 10, one at 12 gets
// 11, and one at 8 gets STS_ERR_VERSION with info left untouched.
sts_t pgn_negotiate_version(stspi_plugin_info_t *info, uint64_t master_version) {
    const stspi_version_entry_t *best = nullptr;
    uint64_t best_version = 0;
    for (const auto &row : stspi_version_table) {
        if (row.version <= master_version && row.version > best_version) {
            best = &row;
            best_version = row.version;
        }
    }
    if (!best)
        return STS_ERR_VERSION;
    best->fill(info);
    pgn_log_info(nullptr, "masterVersion=%llu\n", static_cast<unsigned long long>(master_version));
    pgn_log_debug(
        nullptr,
        "\nPGN Operating Version             = %llu\nPGN Major Build Version           = "
        "%llu\nPGN Minor Build Version           = %llu\nPGN Flags                    "
        "     = 0x%08X\nPGN NPFX                          = %d\nPGN Version of API Table "
        "returned = %llu\nPGN Vendor Version                = %s\nPGN Vendor Prefix       "
        "          = %s\nPGN Vendor Prefix Label           = %s\n",
        static_cast<unsigned long long>(info->operating_version),
        static_cast<unsigned long long>(info->major_build),
        static_cast<unsigned long long>(info->minor_build), info->flags,
        static_cast<int>(info->npfx), static_cast<unsigned long long>(info->api_version),
        info->vendor_version, info->prefixes[0].prefix, info->prefixes[0].label);
    return STS_OK;
}

sts_t pgn_claim(const char *server_name) {
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_claim", nullptr);
    pgn_log_debug(nullptr, "ENTER %s: serverName=%s\n", "pgn_claim", server_name);
    // The tokenizer advances a writable cursor, so it works on a copy. Cutting a long name at 511
    // characters does not matter, as only the leading prefix is compared.
    char copy[512];
    snprintf(copy, sizeof copy, "%s", server_name);
    char *cursor = copy;
    // The whole prefix up to its delimiter, as creating a handle reads it: a name of another
    // vendor's prefix that merely begins with ours is not ours.
    char *token = pgn_strtok(":_", &cursor);
    if (!token || strcmp(token, PGN_PREFIX) != 0) {
        pgn_log_debug(nullptr, "Plugin Prefix %s not claimed. Exiting.\n", token ? token : "");
        return STS_ERR_NOT_CLAIMED;
    }
    pgn_log_debug(nullptr, "Plugin Prefix %s claimed.\n", PGN_PREFIX);
    pgn_log_debug(nullptr, "EXIT %s: (%s:%d) serverName=%s\n", "pgn_claim", getStsErrStr(STS_OK),
                  STS_OK, server_name);
    return STS_OK;
}

sts_t pgn_terminate() {
    // Checked here because stspi_terminate_v9 has no answer of its own for a missing start: with a
    // count of 0 it ends in STS_ERR_BUSY.
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_terminate", nullptr);
    pgn_log_debug(nullptr, "ENTER %s: \n", "pgn_terminate");
    return stspi_terminate_v9();
}

// Open handles matter only for the last start. With count 3 and 2 open handles the count drops to
// 2 and the call succeeds; with count 1 and 2 open handles it stays 1 and the answer is
// STS_ERR_BUSY.
sts_t stspi_terminate_v9() {
    if (_sys_lock_mutex(pgn_init_mutex, SYS_INFINITE) != 0) {
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(nullptr, "pthread lock failed:%s\n", sys_error_text(text, errno));
        return STS_ERR_SOFTWARE;
    }
    int32_t count = pgn_init_count;
    int32_t open = pgn_open_handle_count;
    if (count > 1 || (count == 1 && open == 0)) {
        pgn_init_count = count - 1;
        if (count == 1) {
            // The VFST library is stopped whenever it was started, whatever the I/O path now
            // says, and counts as stopped only once it has stopped: a refused stop leaves the flag
            // set, so the next final termination tries again, and a stopped library is started
            // again by the next Parvel image after a new start-up.
            if (pgn_vfst_started && pgn_vfst_ops.finalize() == STS_OK)
                pgn_vfst_started = false;
            pgn_log_debug(nullptr, "Final stspi_terminate\n");
            // The next start finds the count at 0 and reads the configuration again, so the old
            // settings are dropped here, still under the mutex.
            sys_reset_settings(true);
            sys_init_paths(nullptr);
        }
        _sys_unlock_mutex(pgn_init_mutex);
        return STS_OK;
    }
    pgn_log_error(nullptr, "stspi_terminate_v9: %d handles are open\n", open);
    _sys_unlock_mutex(pgn_init_mutex);
    return STS_ERR_BUSY;
}

// Callers that arrive together wait on the mutex, and the later ones find the flag set. The flag
// is set only after a successful start, so a failed one is tried again by the next call.
sts_t pgn_vfst_init_once() {
    if (_sys_lock_mutex(pgn_init_mutex, SYS_INFINITE) != 0)
        return STS_ERR_SOFTWARE;
    if (!pgn_vfst_started) {
        sts_t rc = pgn_vfst_ops.initialize();
        if (rc != STS_OK) {
            _sys_unlock_mutex(pgn_init_mutex);
            return rc;
        }
        pgn_vfst_started = true;
        pgn_log_info(nullptr, "PARVEL_WRITE_CACHE_SIZE=%llu\n",
                     static_cast<unsigned long long>(ost_settings.parvel_write_cache_size));
        pgn_log_info(nullptr, "PARVEL_READ_CACHE_SIZE=%llu\n",
                     static_cast<unsigned long long>(ost_settings.parvel_read_cache_size));
        int32_t buffered = ost_settings.parvel_server_read_buffered;
        if (buffered < 0)
            pgn_log_info(nullptr, "PARVEL_SERVER_READ_BUFFERED=(VFST default)\n");
        else
            pgn_log_info(nullptr, "PARVEL_SERVER_READ_BUFFERED=%llu\n",
                         static_cast<unsigned long long>(buffered));
        pgn_log_info(nullptr, "VFST API Initialized.\n");
    }
    _sys_unlock_mutex(pgn_init_mutex);
    return STS_OK;
}
