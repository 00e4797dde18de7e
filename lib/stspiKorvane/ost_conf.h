// The configuration file libstspiKorvane.ini in the system directory: the KEY=value lines read by
// the line parser into the process-wide settings, and the two profile sections read into the
// settings record (both kept with the plugin's process state).
#pragma once

#include <cstdint>
#include <string>

#include "lib/stspiKorvane/pgnstate.h"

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
