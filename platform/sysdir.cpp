// Directory names of the product and the translation of share names to local mounts.
#include "platform/sysdir.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

static std::string env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string korvane_system_dir() {
    return env_or("KORVANE_SYSTEM_DIR", "/var/lib/korvane");
}

std::string korvane_share_root() {
    return env_or("KORVANE_SHARE_ROOT", "/mnt/korvane");
}

static bool component_ok(const std::string &c) {
    // Refusing an empty component also refuses a doubled or trailing backslash.
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
           c.find('\0') == std::string::npos;
}

int korvane_unc_to_local(const std::string &unc, std::string *out) {
    if (unc.size() < 2 || unc[0] != '\\' || unc[1] != '\\')
        return EINVAL;
    std::vector<std::string> parts;
    size_t pos = 2;
    while (true) {
        size_t next = unc.find('\\', pos);
        // For \\h\s the first turn takes "h" (pos 2, next 3) and the second, finding no further
        // backslash, takes "s" up to the end.
        std::string c = unc.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (!component_ok(c))
            return EINVAL;
        parts.push_back(c);
        if (next == std::string::npos)
            break;
        // After a trailing backslash pos equals the size, where substr still answers an empty
        // string, which the check then refuses.
        pos = next + 1;
    }
    if (parts.size() < 2)
        return EINVAL;
    std::string path = korvane_share_root();
    // A root of /mnt/korvane/ is cut to /mnt/korvane, as each component brings its own slash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (const auto &c : parts)
        path += "/" + c;
    *out = path;
    return 0;
}

int korvane_share_path(const std::string &host, const std::string &share, std::string *out) {
    // A backslash inside either name would be split as a separator: host a\b with share c would
    // pass as share b of host a.
    if (host.find('\\') != std::string::npos || share.find('\\') != std::string::npos)
        return EINVAL;
    return korvane_unc_to_local("\\\\" + host + "\\" + share, out);
}
