// The plugin's process-wide state: its own texts, the start-up and open-handle counts, the named
// mutexes made when the module is attached, and the settings read from the configuration. The
// bottom of the plugin: every other module may include it, and it includes none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "lib/stspiKorvane/sts.h"

// The plugin's texts.
inline constexpr const char PGN_PREFIX[] = "Korvane";
inline constexpr const char PGN_PREFIX_LABEL[] = "Korvane OST plugin";
inline constexpr const char PGN_VENDOR_VERSION[] = "3.1.1.2936 Korvane plugin (Windows)";
inline constexpr uint64_t PGN_MAJOR_BUILD = 11;
inline constexpr uint64_t PGN_MINOR_BUILD = 1;

// Counts that any host thread may change.
extern std::atomic<int32_t> pgn_init_count;         // 0: not initialised
extern std::atomic<int32_t> pgn_open_handle_count;  // server handles, images, lists, channels
extern std::atomic<uint64_t> pgn_operating_version; // the last negotiated version (9 at load)
extern std::atomic<bool> pgn_vfst_started;

// True once stspi_init has run and not every call of it has been matched by a termination.
inline bool pgn_initialized() {
    return pgn_init_count.load() > 0;
}

// Takes one off a count that is above 0; false (and nothing changes) when it is not. Counts that
// any thread may change: open handles, references, socket starts.
bool pgn_count_down(std::atomic<int32_t> &count);

// The named mutexes, made at the first module attach and closed at the last detach; one that
// could not be made stays NULL.
struct korvane_named_lock_t;
typedef korvane_named_lock_t *sys_mutex_t;
extern sys_mutex_t pgn_mount_mutex;
extern sys_mutex_t pgn_init_mutex;  // handle 1: start-up and termination, the VFST start
extern sys_mutex_t pgn_init_mutex2; // handle 2 of the same mutex
extern sys_mutex_t pgn_logfile_mutex;
extern sys_mutex_t pgn_index_mutex;

// The process-wide I/O path: 1 DM, 2 NAS, 3 DM-NAS, 4 PARVEL.
inline constexpr int32_t OST_IOPATH_DM = 1;
inline constexpr int32_t OST_IOPATH_NAS = 2;
inline constexpr int32_t OST_IOPATH_DM_NAS = 3;
inline constexpr int32_t OST_IOPATH_PARVEL = 4;
extern std::atomic<int32_t> ostIOPath;

// The settings of the configuration file's line parser. Written during start-up, read by their
// users at each use.
struct ost_settings_t {
    std::atomic<int32_t> opdup_timeout{43200};            // seconds, 0 no limit
    std::atomic<int32_t> opdup_mbytes{1024};              // MiB
    std::atomic<int32_t> log_limit{104857600};            // bytes per log file
    std::atomic<int32_t> log_file_limit{10};              // highest log file number
    std::atomic<uint64_t> parvel_write_cache_size{0};     // bytes, 0 no cache
    std::atomic<uint64_t> parvel_read_cache_size{0};      // bytes, 0 no cache
    std::atomic<int32_t> parvel_server_read_buffered{-1}; // -1 the VFST default, else 0 or 1
    std::atomic<int32_t> comp_data_checksums{0};
    std::atomic<int32_t> data_connection_busy_timeout{300}; // seconds
    std::atomic<int32_t> parvel_encryption{1};
    std::atomic<int32_t> encryption_required{0};
    // The appliance's certificate must name the host of the server name (0: chain only).
    std::atomic<int32_t> verify_server_name{1};
    std::atomic<int32_t> tcp_rcvbuf{5242880}; // 0 leaves the system's size
    std::atomic<int32_t> tcp_sndbuf{2097152};
    std::atomic<int32_t> dmc_read_ahead_size_mb{16}; // a read-ahead factor, 0 off
    std::atomic<int32_t> reconnect_allowed{60};
    // No-delay on by default: with Nagle's algorithm every small request that follows an
    // acknowledgement waits for the peer's delayed TCP acknowledgement (about 40 ms a message).
    // 0 switches Nagle's algorithm on; -1 (never set by the file) would keep the system's setting.
    std::atomic<int32_t> tcp_nodelay{1};
    std::atomic<int32_t> use_poll{0};
    std::atomic<int32_t> krvcopy_zul_23{0};
    std::atomic<int32_t> admin_alert_time{300}; // seconds
    std::atomic<int32_t> legacy_backup_opt{10}; // seconds
    std::atomic<int32_t> admin_alert_limit{1};
    std::atomic<int32_t> tcp_keepidle{-1}; // -1 the system's setting
    std::atomic<int32_t> tcp_keepcnt{-1};
    std::atomic<int32_t> tcp_keepintvl{-1};
};
extern ost_settings_t ost_settings;

// The settings record of the profile sections, read and copied under the settings lock.
struct sys_settings_t {
    int32_t log_timeout;       // [log_file] LOG_TIMEOUT, ms: wait for the log mutexes
    int32_t wsa_major_version; // [connection] WSA_MAJOR_VERSION
    int32_t wsa_minor_version; // [connection] WSA_MINOR_VERSION
    int32_t mnt_timeout;       // [connection] MNT_TIMEOUT, ms: wait for the mount mutex
};
inline constexpr sys_settings_t SYS_SETTINGS_DEFAULTS = {60000, 1, 1, 60000};

// The settings lock: guards the settings record and the start and stop of the socket layer.
std::mutex &sys_settings_lock();
// Copies the settings record under the settings lock.
void sys_get_settings(sys_settings_t *out);
// Replaces it under the settings lock.
void sys_set_settings(const sys_settings_t &settings);
// Resets it to its defaults, or (final termination) to zeros.
void sys_reset_settings(bool zeros);
