// The configuration file libstspiKorvane.ini in the system directory: the KEY=value lines read by
// the line parser into the process-wide settings, and the two profile sections read into the
// settings record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The process-wide I/O path: 1 DM, 2 NAS, 3 DM-NAS, 4 PARVEL.
inline constexpr int32_t OST_IOPATH_DM = 1;
inline constexpr int32_t OST_IOPATH_NAS = 2;
inline constexpr int32_t OST_IOPATH_DM_NAS = 3;
inline constexpr int32_t OST_IOPATH_PARVEL = 4;
extern std::atomic<int32_t> ostIOPath;

// The settings of the line parser. Written during start-up, read by their users at each use.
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

// Copies the settings record under the settings lock.
void sys_get_settings(sys_settings_t *out);
// Resets it to its defaults, or (final termination) to zeros.
void sys_reset_settings(bool zeros);

// Start-up of the configuration at the first stspi_init: paths, profile settings, the file.
void _sys_init_configuration(const char *install_path);

// Paths of the configuration (a NULL or empty install path clears them all).
void sys_init_paths(const char *install_path);
struct sys_paths_t {
    std::string base_path;    // <system dir>/libstspiKorvane
    std::string profile_path; // <system dir>/libstspiKorvane.ini
    std::string install_path; // the host's install path, kept; nothing reads it
    std::string install_dir;
    std::string install_name;
};
sys_paths_t sys_get_paths();

// The profile reader: the integer of key in [section] of the file (both names compared without
// regard to case), or the default when the file, section or key is missing. A value that does not
// begin with a number reads as 0, a negative one as 0.
int32_t sys_profile_int(const std::string &path, const char *section, const char *key,
                        int32_t fallback);
void sys_read_profile_settings(sys_settings_t *settings);

// The line parser: 0 when the whole file was read, 1 when it could not be opened or a read
// failed (errno describes it).
int ost_read_config(const char *path);
// Applies one KEY=value line.
void ost_parse_line(const char *line);

// The longest line the parser keeps; the rest of a longer line is read past and dropped.
inline constexpr size_t OST_CONFIG_LINE_MAX = 4096;
