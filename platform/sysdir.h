// The directories the product keeps its files in, in place of the Windows directory and the
// appliance's network shares.
#pragma once

#include <string>

// KORVANE_SYSTEM_DIR, or /var/lib/korvane when it is unset or empty: the configuration file,
// the plugin logs, the lock files (locks/) and the certificate directory (Korvane/) live here.
std::string korvane_system_dir();

// KORVANE_SHARE_ROOT, or /mnt/korvane: the share \\host\share of an appliance is mounted by the
// administrator at <root>/<host>/<share>.
std::string korvane_share_root();

// Turns a UNC text \\host\share[\dir...\file] into <share root>/host/share[/dir.../file].
// Every component must be non-empty, not "." or "..", and hold no '/' , so that no text from a
// peer can reach outside the share root. Answers 0, or EINVAL (out untouched).
int korvane_unc_to_local(const std::string &unc, std::string *out);

// The local directory of the share \\host\share; 0 or EINVAL as above.
int korvane_share_path(const std::string &host, const std::string &share, std::string *out);
