// Shadow files of the data-mover client: one local file per open remote file, kept in a private
// directory of this process, with the helpers that make and remove their directories.
#include "transport/dm_shadow.h"

#include "transport/file_io.h"
#include "transport/transport_errors.h"
#include "transport/transport_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

std::string g_root;
std::once_flag g_root_once;
// Held while a shadow file's directories are made and the file is opened, and while a file is
// deleted with its emptied directories: otherwise the close of one file can remove a directory
// that another thread has just made, before that thread opens its file there.
std::mutex g_dirs_lock;

void remove_root_at_exit() {
    if (!g_root.empty())
        ::rmdir(g_root.c_str());
}

void make_root() try {
    const char *tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string templ = base + "/korvane-dm-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
        return;
    g_root = templ;
    std::atexit(remove_root_at_exit);
} catch (const std::bad_alloc &) {
    // No root: every shadow path is empty and every open fails, without an exception leaving
    // the exported calls.
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

const std::string &dm_shadow_root() {
    std::call_once(g_root_once, make_root);
    return g_root;
}

std::string dm_shadow_path(const char *name) try {
    std::string path = dm_shadow_root();
    if (path.empty() || name == nullptr)
        return std::string();
    std::string component;
    auto flush = [&] {
        if (component.empty())
            return;
        if (component == "." || component == "..")
            component = "_" + component;
        path += '/';
        path += component;
        component.clear();
    };
    for (const char *p = name; *p != '\0'; ++p) {
        if (is_separator(*p))
            flush();
        else
            component += *p;
    }
    flush();
    if (path.size() > FILE_IO_NAME_MAX)
        path.resize(FILE_IO_NAME_MAX);
    return path;
} catch (const std::bad_alloc &) {
    return std::string(); // no path: the open fails as for a root that could not be made
}

int dm_mkdirs(const char *path) try {
    if (path == nullptr)
        return DM_ERR_INVALID_ARGS;
    std::string prefix;
    for (const char *p = path; *p != '\0'; ++p) {
        if (is_separator(*p) && !prefix.empty()) {
            if (::mkdir(prefix.c_str(), S_IRWXU) != 0 && errno != EEXIST)
                return -1;
        }
        prefix += *p == '\\' ? '/' : *p;
    }
    return 0;
} catch (const std::bad_alloc &) {
    return -1;
}

int dm_shadow_rmdirs(const char *path, const char *root) try {
    if (path == nullptr)
        return -1;
    std::string stop = root != nullptr ? root : dm_shadow_root();
    if (stop.empty())
        return -1;
    std::string dir = path;
    file_io_dirname(dir.data());
    dir.resize(std::strlen(dir.c_str()));
    while (dir != stop) {
        // Only directories strictly below the root are ours to remove.
        if (dir.size() <= stop.size() || dir.compare(0, stop.size(), stop) != 0 ||
            dir[stop.size()] != '/')
            return -1;
        if (::rmdir(dir.c_str()) != 0)
            return -1;
        file_io_dirname(dir.data());
        dir.resize(std::strlen(dir.c_str()));
    }
    return 0;
} catch (const std::bad_alloc &) {
    return -1;
}

file_io_t *dm_shadow_open(const char *path, int *result) {
    std::lock_guard<std::mutex> g(g_dirs_lock);
    dm_mkdirs(path);
    file_io_t *f = file_io_open(path, result, O_CREAT | O_EXCL | O_RDWR);
    if (f == nullptr && *result == FILE_ERR_OPEN && errno == EEXIST)
        f = file_io_open(path, result, O_RDWR);
    return f;
}

int dm_shadow_unlink(const char *path, transport_log_t *log) {
    if (path == nullptr)
        return FILE_ERR_DELETE;
    char copy[FILE_IO_NAME_MAX + 1];
    std::strncpy(copy, path, FILE_IO_NAME_MAX);
    copy[FILE_IO_NAME_MAX] = '\0';
    TLOG_DEBUG(log, "Deleting shadow file '%s'...\n", copy);
    std::lock_guard<std::mutex> g(g_dirs_lock);
    int rc = file_io_unlink(copy);
    dm_shadow_rmdirs(copy);
    return rc;
}
