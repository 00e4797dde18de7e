// The appliance's state file: one line per user, server, LSU and image; written to a temporary
// file, synced, renamed over the old one and the directory synced, so that a crash leaves the
// old state or the new one.
#include "appliance/zulsim_store.h"

#include "appliance/dm_server.h"
#include "appliance/zulsim.h"
#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr const char *STATE_FILE = "zulsim.state";
// Compared whole against the first line when loading, so a file written with a different header is
// refused before any of its lines are parsed.
constexpr const char *STATE_MAGIC = "zulsim-state 1";

// A rename is a change to the directory, so fsync on the file alone does not make it durable. The
// directory has to be opened and synced itself.
bool sync_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Fields are written as "=" + encoded text, so that an empty text still takes a field.
std::string field(const std::string &text) {
    std::string out = "=";
    out += zulsim_encode(text);
    return out;
}

// Undoes field(). A word without the leading "=" is refused, and after a failed decode *out may
// hold the part decoded so far.
bool unfield(const std::string &f, std::string *out) {
    return !f.empty() && f[0] == '=' && zulsim_decode(f.substr(1), out);
}

// Decimal only, and *out is set only on success. An encoded empty text is refused, because
// strtoull would turn it into 0 without an error.
bool to_u64(const std::string &f, uint64_t *out) {
    std::string t;
    if (!unfield(f, &t) || t.empty())
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    // *end catches trailing text such as "12x". strtoull accepts a minus sign and wraps, so "-1"
    // would otherwise load as 2^64-1.
    if (errno || *end || t[0] == '-')
        return false;
    *out = v;
    return true;
}

bool to_i32(const std::string &f, int32_t *out) {
    std::string t;
    if (!unfield(f, &t) || t.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    // long can be wider than 32 bits, so errno alone would let 3000000000 through to be cut by the
    // cast.
    if (errno || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Splitting at white space is enough because zulsim_encode turns blanks and line ends inside a
// value into %XX, so a value cannot break into two words.
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Fills the store line by line and stops at the first bad line. What the earlier lines added stays
// in the store on failure, so a caller must not go on using it.
bool load(zulsim_store_t *store, const std::string &path, std::string *error) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line != STATE_MAGIC) {
        *error = path + ": not a zulsim state file";
        return false;
    }
    int number = 1;
    while (std::getline(in, line)) {
        number++;
        auto f = split(line);
        if (f.empty())
            continue;
        // Stays false for an unknown keyword or a wrong number of fields, so such lines end in the
        // error below instead of being skipped.
        bool ok = false;
        std::string a, b, c;
        if (f[0] == "user" && f.size() == 3) {
            ok = unfield(f[1], &a) && unfield(f[2], &b);
            if (ok)
                store->users[a] = b;
        } else if (f[0] == "server" && f.size() == 2) {
            ok = unfield(f[1], &a);
            if (ok)
                store->servers[a].name = a;
        } else if (f[0] == "lsu" && f.size() == 6) {
            zulsim_lsu_t lsu;
            // The server must already have been read. count() tests that without creating it,
            // which operator[] would do. It comes last because a is only decoded by the first
            // unfield.
            ok = unfield(f[1], &a) && unfield(f[2], &lsu.name) && to_u64(f[3], &lsu.capacity) &&
                 to_u64(f[4], &lsu.used) && unfield(f[5], &lsu.label) && store->servers.count(a);
            if (ok)
                store->servers[a].lsus[lsu.name] = lsu;
        } else if (f[0] == "image" && f.size() == 12) {
            zulsim_image_t im;
            uint64_t complete = 0;
            // Both the server and its LSU must come earlier in the file, the order in which
            // zulsim_store_save writes them.
            ok = unfield(f[1], &a) && unfield(f[2], &b) && unfield(f[3], &im.basename) &&
                 unfield(f[4], &im.date) && unfield(f[5], &im.short_text) &&
                 unfield(f[6], &im.long_text) && to_i32(f[7], &im.word) &&
                 to_i32(f[8], &im.flags) && unfield(f[9], &im.last_text) &&
                 to_u64(f[10], &complete) && to_u64(f[11], &im.size) && store->servers.count(a) &&
                 store->servers[a].lsus.count(b);
            im.complete = complete != 0;
            if (ok)
                store->servers[a].lsus[b].images[zulsim_image_key(im.basename, im.date)] = im;
        }
        if (!ok) {
            *error = path + ":" + std::to_string(number) + ": cannot read this line";
            return false;
        }
    }
    return true;
}

} // namespace

// Letters, digits, "-", "_" and any dot but a leading one stay as they are; other bytes become
// %XX. "a b" gives "a%20b" and ".." gives "%2E.", so the result holds no blank or slash and is
// never "." or "..".
std::string zulsim_encode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Where char is signed, a byte above 0x7F would be negative, and c >> 4 would index before
        // the start of hex.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Takes hex digits in either case and lets unescaped characters through unchanged. out is cleared
// first, so it must not be the same string as text.
bool zulsim_decode(const std::string &text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%41" has i + 2 = 2 below size 3 and passes, "%4" has size 2
        // and fails.
        if (i + 2 >= text.size())
            return false;
        auto val = [](char h) {
            return h >= '0' && h <= '9'   ? h - '0'
                   : h >= 'A' && h <= 'F' ? h - 'A' + 10
                   : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                          : -1;
        };
        int hi = val(text[i + 1]), lo = val(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// The newline keeps pairs apart that plain joining would mix up, such as "ab" with "c" and "a"
// with "bc".
std::string zulsim_image_key(const std::string &basename, const std::string &date) {
    return basename + '\n' + date;
}

std::string zulsim_dm_root(const zulsim_store_t *store) {
    return store->root + "/dm";
}

namespace {

// True if s can stand as a single name in a path without leading elsewhere. A NUL is refused
// because c_str() would end the path there.
bool one_component(const std::string &s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

// Looser than one_component, for text that is only part of a file name: empty, "." and ".." are
// allowed here.
bool no_separator(const std::string &s) {
    return s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

} // namespace

// The basename and date are judged as the file name they form together, so basename ".." with date
// "1" passes as ".._1.img". The LSU becomes a folder of its own and has to pass alone.
bool zulsim_image_names_ok(const std::string &lsu, const std::string &basename,
                           const std::string &date) {
    return one_component(lsu) && no_separator(basename) && no_separator(date) &&
           one_component(basename + "_" + date + ".img");
}

// An empty result means there is no usable share directory, so callers must test for it before
// appending anything.
std::string zulsim_share_dir(const zulsim_store_t *store, const std::string &server) {
    if (store->share_root.empty() || !one_component(store->address) || !one_component(server))
        return std::string();
    return store->share_root + "/" + store->address + "/" + server;
}

// With a share root the file lies under address/server/lsu; without one the name starts with
// server_address and dm_server_path places it under the dm root. Empty if a name cannot be used in
// a path.
std::string zulsim_image_path(const zulsim_store_t *store, const std::string &server,
                              const std::string &lsu, const zulsim_image_t &image) {
    if (!one_component(server) || !zulsim_image_names_ok(lsu, image.basename, image.date))
        return std::string();
    const std::string file = image.basename + "_" + image.date + ".img";
    if (!store->share_root.empty()) {
        const std::string dir = zulsim_share_dir(store, server);
        // An empty dir is passed on as it is; appending to it would give "/lsu/file" at the top of
        // the file system.
        return dir.empty() ? dir : dir + "/" + lsu + "/" + file;
    }
    const std::string name = server + "_" + store->address + "/" + lsu + "/" + file;
    return dm_server_path(zulsim_dm_root(store), name.c_str());
}

// Rewrites the whole state each time, parents before children as load() needs. It does not lock
// store->lock: zulsim_store_open calls it with that mutex held, and locking a std::mutex twice in
// one thread is not allowed.
bool zulsim_store_save(zulsim_store_t *store) {
    std::ostringstream s;
    s << STATE_MAGIC << "\n";
    for (const auto &[name, secret] : store->users)
        s << "user " << field(name) << " " << field(secret) << "\n";
    for (const auto &[sname, server] : store->servers) {
        s << "server " << field(sname) << "\n";
        for (const auto &[lname, lsu] : server.lsus) {
            s << "lsu " << field(sname) << " " << field(lname) << " "
              << field(std::to_string(lsu.capacity)) << " " << field(std::to_string(lsu.used))
              << " " << field(lsu.label) << "\n";
            for (const auto &[key, im] : lsu.images)
                s << "image " << field(sname) << " " << field(lname) << " " << field(im.basename)
                  << " " << field(im.date) << " " << field(im.short_text) << " "
                  << field(im.long_text) << " " << field(std::to_string(im.word)) << " "
                  << field(std::to_string(im.flags)) << " " << field(im.last_text) << " "
                  << field(im.complete ? "1" : "0") << " " << field(std::to_string(im.size))
                  << "\n";
        }
    }
    const std::string data = s.str();
    const std::string path = store->root + "/" + STATE_FILE;
    // In the same directory as the real file, because rename cannot replace a file across file
    // systems.
    const std::string tmp = path + ".new";
    // The file holds the users' secrets: only the appliance's own user may read it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (korvane_write_all(fd, data.data(), data.size()).error != 0) {
        ::close(fd);
        // The half-written temporary file stays behind, but the old state is untouched and the
        // next save truncates the leftover.
        return false;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    bool ok = fsync(fd) == 0;
    // close() stands on the left of && so that the descriptor is released even when fsync failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    // If only this last step fails, the result is false although the new file is already in place.
    return ok && sync_dir(store->root);
}

// Loaded state comes first, then the configuration is laid over it, the result is saved, and the
// share folders are made last from the merged list of servers and LSUs.
bool zulsim_store_open(zulsim_store_t *store, const zulsim_config_t &config, std::string *error) {
    std::lock_guard<std::mutex> lock(store->lock);
    store->root = config.root;
    store->address = config.address;
    store->share_root = config.share_root;
    // "/srv//" becomes "/srv", while a lone "/" is kept by the size test.
    while (store->share_root.size() > 1 && store->share_root.back() == '/')
        store->share_root.pop_back();
    struct stat st {};
    if (::stat(config.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "--root " + config.root + ": not a directory";
        return false;
    }
    const std::string path = config.root + "/" + STATE_FILE;
    bool fresh = ::access(path.c_str(), F_OK) != 0;
    if (!fresh && !load(store, path, error))
        return false;
    std::vector<std::string> servers = config.servers, lsus = config.lsus;
    // The default names are used only without a state file, so a later start with no servers
    // configured does not add store1 to an existing set.
    if (fresh && servers.empty())
        servers.push_back("store1");
    if (fresh && lsus.empty())
        lsus.push_back("lsu1");
    // For a server already loaded, operator[] finds the entry and its LSUs are kept.
    for (const auto &s : servers)
        store->servers[s].name = s;
    // Configured LSUs go to every server, loaded ones included. An LSU that exists is skipped,
    // since replacing it would drop its images and usage.
    for (auto &[sname, server] : store->servers)
        for (const auto &l : lsus)
            if (!server.lsus.count(l)) {
                zulsim_lsu_t lsu;
                lsu.name = l;
                lsu.capacity = ZULSIM_DEFAULT_CAPACITY;
                server.lsus[l] = lsu;
            }
    // Only an explicitly set capacity overrides the loaded values, and then it does so for every
    // LSU.
    if (config.capacity_set)
        for (auto &[sname, server] : store->servers)
            for (auto &[lname, lsu] : server.lsus)
                lsu.capacity = config.capacity;
    for (const auto &[user, secret] : config.users)
        store->users[user] = secret;
    if (!zulsim_store_save(store)) {
        *error = path + ": cannot write the state file: " + std::strerror(errno);
        return false;
    }
    if (!store->share_root.empty()) {
        // The shares the plugin mounts, with a folder per LSU for the files it creates there.
        std::vector<std::string> dirs = {store->share_root,
                                         store->share_root + "/" + store->address};
        // mkdir makes one level at a time, so each parent is listed before its children. The
        // parent of the share root must already exist.
        for (const auto &[sname, server] : store->servers) {
            const std::string share = zulsim_share_dir(store, sname);
            if (share.empty())
                continue;
            dirs.push_back(share);
            // "x" merely satisfies the basename and date checks, so only the LSU name is tested.
            // An LSU whose name cannot be a folder gets none, and the start goes on.
            for (const auto &[lname, lsu] : server.lsus)
                if (zulsim_image_names_ok(lname, "x", "x"))
                    dirs.push_back(share + "/" + lname);
        }
        for (const auto &d : dirs)
            if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
                *error = "--share-root: cannot make " + d + ": " + std::strerror(errno);
                return false;
            }
    }
    return true;
}

namespace {

std::string writer_id(const std::string &server, const std::string &lsu, const std::string &key) {
    return server + '\n' + lsu + '\n' + key;
}

} // namespace

// Counts a writer of this image for as long as the returned pointer or a copy of it lives. The
// pointer itself is null, so testing it says nothing; the deleter does the work. The store must
// outlive every copy.
std::shared_ptr<void> zulsim_store_writer(zulsim_store_t *store, const std::string &server,
                                          const std::string &lsu, const std::string &key) {
    const std::string id = writer_id(server, lsu, key);
    {
        // The inner scope frees the lock before the shared_ptr is built: if building it throws,
        // the deleter runs at once and takes the same lock.
        std::lock_guard<std::mutex> g(store->writers_lock);
        store->writers[id]++;
    }
    return std::shared_ptr<void>(nullptr, [store, id](void *) {
        std::lock_guard<std::mutex> g(store->writers_lock);
        auto it = store->writers.find(id);
        // With two writers the first release goes from 2 to 1 and keeps the entry; the second
        // removes it. The removal matters because zulsim_store_has_writer tests for the entry, not
        // its count.
        if (it != store->writers.end() && --it->second <= 0)
            store->writers.erase(it);
    });
}

// The answer holds only while the lock is held, so a writer may come or go as soon as this
// returns.
bool zulsim_store_has_writer(zulsim_store_t *store, const std::string &server,
                             const std::string &lsu, const std::string &key) {
    std::lock_guard<std::mutex> g(store->writers_lock);
    return store->writers.count(writer_id(server, lsu, key)) != 0;
}
