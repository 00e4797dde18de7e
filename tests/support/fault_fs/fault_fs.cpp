// The fault-injecting layer: a shadow of every file and directory under the root, the log of
// name changes since the last recovery, and the table of system calls that keeps them.
#include "tests/support/fault_fs/fault_fs.h"

#include "utility/core/zr_file_os.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace korvane_test::fault_fs {

namespace {

// Stands between the program's file calls and the system, passing them on to real files while
// keeping a record of which bytes and names have been synced. A table function takes the mutex,
// finds its path or descriptor in that record, lets begin() count the call and decide whether it
// fails, makes the real call and then updates the record. Syncs under the root only mark things
// durable. At a recovery, rebuild() empties the root and writes back what the record says
// survived, which becomes the new starting point. The constructor must fill the record before the
// table is installed.
constexpr uint64_t SECTOR = 512;
constexpr int64_t NO_NODE = -1;

// Real calls go through the POSIX table and not the installed one, which is this layer's own while
// it lives and would lock the mutex a second time.
const zr_file_os_t &sys() {
    return *zr_file_os_posix();
}

// A file uses data and durable, a directory names and base. Nodes are addressed by their index and
// stay in the vector until the next rebuild, so a removed file keeps its bytes for open
// descriptors and for a crash that loses the removal.
struct node {
    bool directory = false;
    std::string data;                     // a file's bytes now
    std::string durable;                  // at its last sync
    std::map<std::string, int64_t> names; // a directory's entries now
    std::map<std::string, int64_t> base;  // at the last recovery
};

// One name added (node >= 0) or removed; a rename is two changes of one group.
struct name_change {
    int64_t dir;
    std::string name;
    int64_t node;
    // The group lets a cut through the log keep or drop both halves of a rename. A directory sync
    // marks just its own half: after a move from a to b with only a synced, drop_unsynced loses
    // the file from both.
    uint64_t group;
    bool synced;
};

struct descriptor {
    int64_t node = NO_NODE;
    std::string path;
    int pending = 0; // the error the rest of a torn write answers
    // Set by a rebuild on descriptors under the root, whose node numbers belong to the old vector;
    // it has to be tested before the node is used.
    bool dead = false;
};

struct armed_fault {
    fault f;
    uint64_t seen = 0;
};

// What begin() decided for one call.
struct verdict {
    // go false fails the call with error. go true with an error set is a torn write: land bytes
    // reach the file first.
    bool go = true;
    int error = 0;
    uint32_t land = 0;
};

// Works on the text alone and resolves no links: "/a/./b/../c/" becomes "/a/c". A relative path is
// taken from the working directory, and ".." at the top is dropped.
std::string normalise(const char *path) {
    std::string in = path != nullptr ? path : "";
    if (in.empty() || in[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            in = std::string(cwd) + "/" + in;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= in.size()) {
        size_t slash = in.find('/', at);
        if (slash == std::string::npos)
            slash = in.size();
        std::string part = in.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The empty path gives no parts, so lookup("") stays at node 0, the root.
std::vector<std::string> components(const std::string &relative) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos)
            slash = relative.size();
        out.push_back(relative.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

layer *alive = nullptr;

} // namespace

// The mutex guards all of this. Members do not lock it themselves: the table functions and the
// layer's methods hold it when they call in.
struct layer::state {
    std::mutex mutex;
    std::string root;        // as given, normalised
    // Needed because /proc/self/fd names a file by its resolved path, which differs from root when
    // the root was given through a link.
    std::string real_root;   // the same through its links
    std::vector<node> nodes; // 0 is the root
    std::vector<name_change> log;
    uint64_t groups = 0;
    std::unordered_map<int, descriptor> fds;
    uint64_t change_count = 0;
    // Compared with change_count, which runs for the layer's whole life, so it is an absolute
    // number and not a distance.
    uint64_t crash_point = 0; // 0: none armed
    bool has_crashed = false;
    bool exit_on_crash = false;
    crash_mode exit_mode = crash_mode::drop_unsynced;
    uint64_t exit_seed = 0;
    std::vector<armed_fault> faults;
    std::array<uint64_t, kind_count> counts{};
    const zr_file_os_t *previous = nullptr;

    // Paths: the part under the root ("" the root itself), or none outside it.
    std::optional<std::string> relative(const char *path) const {
        std::string p = normalise(path);
        for (const std::string *r : {&root, &real_root}) {
            if (p == *r)
                return std::string();
            // The character after the root must be a slash, or "/t/rootx" would pass for something
            // under "/t/root".
            if (p.size() > r->size() && p.compare(0, r->size(), *r) == 0 && p[r->size()] == '/')
                return p.substr(r->size() + 1);
        }
        return std::nullopt;
    }

    // Goes by the shadow and not the disk, so a file made beside the layer is not found until a
    // call brings it in.
    int64_t lookup(const std::string &relative) const {
        int64_t at = 0;
        for (const std::string &part : components(relative)) {
            const node &n = nodes[static_cast<size_t>(at)];
            auto it = n.names.find(part);
            if (!n.directory || it == n.names.end())
                return NO_NODE;
            at = it->second;
        }
        return at;
    }

    // The directory that holds a path, and the last name.
    std::pair<int64_t, std::string> parent(const std::string &relative) const {
        // The root itself has no parent. For "a/b/c" the answer is the node of "a/b" with "c"; for
        // "c" alone it is node 0.
        if (relative.empty())
            return {NO_NODE, ""};
        size_t slash = relative.rfind('/');
        std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
        int64_t dir = slash == std::string::npos ? 0 : lookup(relative.substr(0, slash));
        if (dir != NO_NODE && !nodes[static_cast<size_t>(dir)].directory)
            dir = NO_NODE;
        return {dir, leaf};
    }

    // May reallocate the vector, so no node reference may be held across it. The new node's
    // durable bytes are empty until a sync, whatever data it starts with.
    int64_t add_node(bool directory, std::string data) {
        node n;
        n.directory = directory;
        n.data = std::move(data);
        nodes.push_back(std::move(n));
        return static_cast<int64_t>(nodes.size() - 1);
    }

    // An existing entry of that name is overwritten, here and again when the log is replayed, so a
    // rename onto a file needs no removal logged for the target.
    void add_name(int64_t dir, const std::string &name, int64_t id, uint64_t group) {
        nodes[static_cast<size_t>(dir)].names[name] = id;
        log.push_back({dir, name, id, group, false});
    }

    void remove_name(int64_t dir, const std::string &name, uint64_t group) {
        nodes[static_cast<size_t>(dir)].names.erase(name);
        log.push_back({dir, name, NO_NODE, group, false});
    }

    // The shadow of a descriptor, taking over one opened before the layer (or beside it).
    descriptor &find(int fd) {
        // The reference stays good while other descriptors are added, as unordered_map does not
        // move its elements; erasing this entry ends it. Descriptors outside the root are stored
        // too, with NO_NODE.
        auto it = fds.find(fd);
        if (it != fds.end())
            return it->second;
        descriptor d;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // readlink writes no terminator, hence the byte kept back for it.
        if (n > 0) {
            target[n] = '\0';
            if (std::optional<std::string> rel = relative(target)) {
                d.node = lookup(*rel);
                d.path = normalise(target);
            }
        }
        return fds[fd] = d;
    }

    bool tracked(const descriptor &d) const { return d.node != NO_NODE; }

    // Counts a call under the root and decides its fate: the crash, an injected fault, or on.
    verdict begin(kind k, const std::string &path, bool change) {
        verdict v;
        ++counts[static_cast<uint32_t>(k)];
        // Calls after the crash still raise the per-kind count but not change_count, which
        // therefore stays at the crash point.
        if (has_crashed)
            return {false, EIO, 0};
        if (change) {
            ++change_count;
            // The change that meets the crash point is not carried out: with the point at 3,
            // changes 1 and 2 reach the disk and the third answers EIO.
            if (crash_point != 0 && change_count >= crash_point) {
                has_crashed = true;
                if (exit_on_crash)
                    exit_now();
                return {false, EIO, 0};
            }
        }
        for (armed_fault &a : faults) {
            if (a.f.what != k || (!a.f.path.empty() && normalise(a.f.path.c_str()) != path))
                continue;
            // Each matching fault counts the call, even when an earlier one has already set the
            // error. With nth 2 and times 3, calls 2, 3 and 4 fail; subtracting nth instead of
            // adding times keeps a huge times from overflowing.
            ++a.seen;
            if (a.seen >= a.f.nth && a.seen - a.f.nth < a.f.times && v.error == 0) {
                v.error = a.f.error;
                v.land = a.f.land;
            }
        }
        if (v.error != 0 && (k != kind::write || v.land == 0))
            v.go = false;
        return v;
    }

    // Runs with the mutex held, so other threads cannot reach the root through the table during
    // the rebuild. _exit runs no destructors and flushes no streams, so the output is flushed
    // first, and the status carries failed expectations to the parent.
    [[noreturn]] void exit_now() {
        rebuild(exit_mode, exit_seed);
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    static void put(std::string &data, uint64_t offset, const void *bytes, size_t n) {
        // A write past the end fills the gap with zeros, as a hole in a file reads.
        if (data.size() < offset + n)
            data.resize(offset + n, '\0');
        memcpy(&data[offset], bytes, n);
    }

    std::string recovered_data(const node &n, crash_mode mode, std::mt19937_64 &rng) const {
        if (mode == crash_mode::drop_unsynced || n.data == n.durable)
            return n.durable;
        // The length is drawn first, then a source for each sector. With 600 durable bytes, 1500
        // current ones and the longer length drawn, a second sector taken from the durable side
        // has 88 old bytes followed by 424 zeros.
        size_t length = (rng() & 1) != 0 ? n.data.size() : n.durable.size();
        std::string out(length, '\0');
        for (size_t s = 0; s < length; s += SECTOR) {
            const std::string &from = (rng() & 1) != 0 ? n.data : n.durable;
            for (size_t i = s; i < length && i < s + SECTOR; ++i)
                out[i] = i < from.size() ? from[i] : '\0';
        }
        return out;
    }

    // The crash's aftermath: the root as a reboot finds it, and a shadow that starts from it.
    void rebuild(crash_mode mode, uint64_t seed) {
        // The generator is used in a fixed order, as std::map sorts the names, so the same seed
        // over the same record leaves the same files.
        std::mt19937_64 rng(seed);
        // Unsynced groups below the cut survive. With 4 groups the cut is 0 to 4, and a cut of 2
        // keeps groups 0 and 1; a cut of 0 keeps synced changes only.
        uint64_t cut = mode == crash_mode::keep_some_sectors ? rng() % (groups + 1) : 0;
        std::vector<std::map<std::string, int64_t>> names(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i)
            names[i] = nodes[i].base;
        // Replayed in log order on top of the last recovery's names, so a later change of a name
        // wins over an earlier one.
        for (const name_change &c : log) {
            if (!c.synced && c.group >= cut)
                continue;
            if (c.node == NO_NODE)
                names[static_cast<size_t>(c.dir)].erase(c.name);
            else
                names[static_cast<size_t>(c.dir)][c.name] = c.node;
        }

        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(root, ignored))
            std::filesystem::remove_all(entry.path(), ignored);

        std::vector<node> fresh(1);
        fresh[0].directory = true;
        std::set<int64_t> seen{0};
        // (old node, new node, path)
        std::vector<std::tuple<int64_t, size_t, std::string>> work{{0, 0, root}};
        while (!work.empty()) {
            // Copies the entry, since pop_back destroys it and later pushes may move the vector.
            auto [old_id, new_id, path] = work.back();
            work.pop_back();
            for (const auto &[name, child] : names[static_cast<size_t>(old_id)]) {
                // The name met first keeps the node. When x moves from a to b and only b is
                // synced, both hold it; b was pushed last and is walked first, so b/x stays and
                // a/x is skipped.
                if (!seen.insert(child).second)
                    continue; // a second name of one node, or a loop of half-kept renames
                const node &n = nodes[static_cast<size_t>(child)];
                std::string child_path = path + "/" + name;
                node copy;
                copy.directory = n.directory;
                if (n.directory) {
                    if (::mkdir(child_path.c_str(), 0700) != 0)
                        throw std::runtime_error("fault_fs: cannot rebuild " + child_path);
                } else {
                    copy.data = recovered_data(n, mode, rng);
                    // What survived is on the disk after the reboot, so the next crash cannot lose
                    // it.
                    copy.durable = copy.data;
                    // Plain system calls are used here, as the table functions would wait for the
                    // mutex the caller holds.
                    int fd =
                        ::open(child_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    bool ok = fd >= 0;
                    size_t done = 0;
                    while (ok && done < copy.data.size()) {
                        ssize_t w = ::write(fd, copy.data.data() + done, copy.data.size() - done);
                        ok = w > 0;
                        done += ok ? static_cast<size_t>(w) : 0;
                    }
                    if (fd >= 0)
                        ::close(fd);
                    if (!ok)
                        throw std::runtime_error("fault_fs: cannot rebuild " + child_path);
                }
                fresh.push_back(std::move(copy));
                size_t id = fresh.size() - 1;
                // Indexed afresh because the push_back above may have moved the vector.
                fresh[new_id].names[name] = static_cast<int64_t>(id);
                if (n.directory)
                    work.emplace_back(child, id, child_path);
            }
        }
        for (node &n : fresh)
            n.base = n.names;
        nodes = std::move(fresh);
        log.clear();
        groups = 0;
        for (auto &[fd, d] : fds)
            d.dead = d.dead || tracked(d);
        // The layer is usable again with nothing armed, but change_count and the call counts carry
        // on from where they were.
        has_crashed = false;
        crash_point = 0;
        faults.clear();
    }

    // The shadow of what is under the root now, all of it durable.
    void scan(int64_t dir, const std::string &path) {
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(path, ignored)) {
            std::string name = entry.path().filename().string();
            // Linked directories are left out, which keeps the recursion from following a link
            // back to one of its parents.
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                int64_t id = add_node(true, "");
                // Entered without a log record: the constructor copies names into base once the
                // scan is done.
                nodes[static_cast<size_t>(dir)].names[name] = id;
                scan(id, entry.path().string());
            } else if (entry.is_regular_file(ignored)) {
                int64_t id = add_node(false, read_file(entry.path().string()));
                nodes[static_cast<size_t>(id)].durable = nodes[static_cast<size_t>(id)].data;
                nodes[static_cast<size_t>(dir)].names[name] = id;
            }
        }
    }
};

namespace {

// The table holds plain function pointers with no argument for the layer, so they reach its state
// through this.
layer::state *S = nullptr;

int fail(int error) {
    errno = error;
    return -1;
}

int t_open(const char *path, int flags, mode_t mode) {
    std::lock_guard<std::mutex> lock(S->mutex);
    std::optional<std::string> rel = S->relative(path);
    if (!rel) {
        // The crash ends the whole program's file access, outside the root as well.
        if (S->has_crashed)
            return fail(EIO);
        int fd = sys().open(path, flags, mode);
        // Replaces whatever was recorded for this number and saves find() a look into /proc.
        if (fd >= 0)
            S->fds[fd] = descriptor{};
        return fd;
    }
    int64_t id = S->lookup(*rel);
    auto [dir, leaf] = S->parent(*rel);
    // Creating and truncating count as changes and can meet the crash; a plain open cannot. A
    // missing parent directory leaves the kind at open, and the real call gives the error.
    bool creating = (flags & O_CREAT) != 0 && id == NO_NODE && dir != NO_NODE;
    bool truncating = (flags & O_TRUNC) != 0 && id != NO_NODE && (flags & O_ACCMODE) != O_RDONLY &&
                      !S->nodes[static_cast<size_t>(id)].directory;
    kind k = creating ? kind::create : truncating ? kind::truncate : kind::open;
    std::string full = normalise(path);
    verdict v = S->begin(k, full, creating || truncating);
    if (!v.go)
        return fail(v.error);
    int fd = sys().open(path, flags, mode);
    if (fd < 0)
        return fd;
    if (creating) {
        // Normally empty; a file made beside the layer comes in with what it holds.
        std::string data;
        char piece[65536];
        for (off_t at = 0;;) {
            ssize_t got = sys().pread(fd, piece, sizeof piece, at);
            if (got <= 0)
                break;
            data.append(piece, static_cast<size_t>(got));
            at += got;
        }
        id = S->add_node(false, std::move(data));
        S->add_name(dir, leaf, id, S->groups++);
    } else if (truncating) {
        // The durable bytes stay, so a crash before the next sync can bring the old contents back.
        S->nodes[static_cast<size_t>(id)].data.clear();
    }
    S->fds[fd] = descriptor{id, full};
    return fd;
}

int t_close(int fd) {
    std::lock_guard<std::mutex> lock(S->mutex);
    // Copied, because the erase below would leave a reference dangling.
    descriptor d = S->find(fd);
    S->fds.erase(fd);
    // Counted here and not through begin(), so a close is no change and no crash comes at it.
    if (S->tracked(d))
        ++S->counts[static_cast<uint32_t>(kind::close)];
    // The real descriptor is closed even when the answer will be EIO, so crashed runs do not use
    // up descriptors.
    int rc = sys().close(fd);
    if (S->has_crashed || d.dead)
        return fail(EIO);
    return rc;
}

// Reads touch nothing: counted, and failed after a crash or by an injected fault.
bool read_allowed(int fd) {
    descriptor &d = S->find(fd);
    if (d.dead || (S->has_crashed && !S->tracked(d))) {
        errno = EIO;
        return false;
    }
    if (S->tracked(d)) {
        verdict v = S->begin(kind::read, d.path, false);
        if (!v.go) {
            errno = v.error;
            return false;
        }
    }
    return true;
}

ssize_t t_read(int fd, void *buffer, size_t n) {
    std::lock_guard<std::mutex> lock(S->mutex);
    return read_allowed(fd) ? sys().read(fd, buffer, n) : -1;
}

ssize_t t_pread(int fd, void *buffer, size_t n, off_t offset) {
    std::lock_guard<std::mutex> lock(S->mutex);
    return read_allowed(fd) ? sys().pread(fd, buffer, n, offset) : -1;
}

ssize_t t_write(int fd, const void *data, size_t n) {
    std::lock_guard<std::mutex> lock(S->mutex);
    descriptor &d = S->find(fd);
    if (d.dead || S->has_crashed)
        return fail(EIO);
    if (!S->tracked(d) || S->nodes[static_cast<size_t>(d.node)].directory)
        return sys().write(fd, data, n);
    // Handled before begin(), so the failing remainder is not a change of its own and cannot meet
    // the crash point.
    if (d.pending != 0) {
        // The rest of a torn write.
        ++S->counts[static_cast<uint32_t>(kind::write)];
        int error = d.pending;
        d.pending = 0;
        return fail(error);
    }
    verdict v = S->begin(kind::write, d.path, true);
    if (!v.go)
        return fail(v.error);
    size_t amount = n;
    if (v.error != 0) {
        // With 4096 bytes asked and a land of 1000, this call answers 1000 and the next write on
        // the descriptor gets the error. A land of n or more writes everything and leaves the
        // error for the next write.
        amount = v.land < n ? v.land : n;
        d.pending = v.error;
    }
    ssize_t rc = sys().write(fd, data, amount);
    if (rc > 0) {
        // The position is asked for after the write, so the start is right for appending
        // descriptors too: an end of 5000 after 1000 bytes means they began at 4000.
        off_t end = sys().lseek(fd, 0, SEEK_CUR);
        layer::state::put(S->nodes[static_cast<size_t>(d.node)].data,
                          static_cast<uint64_t>(end - rc), data, static_cast<size_t>(rc));
    }
    return rc;
}

off_t t_lseek(int fd, off_t offset, int whence) {
    std::lock_guard<std::mutex> lock(S->mutex);
    descriptor &d = S->find(fd);
    if (d.dead || S->has_crashed)
        return fail(EIO);
    return sys().lseek(fd, offset, whence);
}

int t_fstat(int fd, struct stat *record) {
    std::lock_guard<std::mutex> lock(S->mutex);
    descriptor &d = S->find(fd);
    if (d.dead || S->has_crashed)
        return fail(EIO);
    return sys().fstat(fd, record);
}

int t_ftruncate(int fd, off_t length) {
    std::lock_guard<std::mutex> lock(S->mutex);
    descriptor &d = S->find(fd);
    if (d.dead || S->has_crashed)
        return fail(EIO);
    if (!S->tracked(d))
        return sys().ftruncate(fd, length);
    verdict v = S->begin(kind::truncate, d.path, true);
    if (!v.go)
        return fail(v.error);
    int rc = sys().ftruncate(fd, length);
    // Only the current bytes change, growing with zeros if need be; the durable ones keep their
    // old length until a sync.
    if (rc == 0)
        S->nodes[static_cast<size_t>(d.node)].data.resize(static_cast<size_t>(length), '\0');
    return rc;
}

int sync_common(int fd, int (*call)(int)) { // call: for descriptors outside the root
    std::lock_guard<std::mutex> lock(S->mutex);
    descriptor &d = S->find(fd);
    if (d.dead || S->has_crashed)
        return fail(EIO);
    if (!S->tracked(d))
        return call(fd);
    node &n = S->nodes[static_cast<size_t>(d.node)];
    // A sync is a change itself, so a crash can come at it, and then nothing it covers becomes
    // durable.
    verdict v = S->begin(n.directory ? kind::dir_sync : kind::sync, d.path, true);
    if (!v.go)
        return fail(v.error);
    // What is durable is the shadow's to say: the disk is not waited for.
    if (n.directory) {
        // Only entries directly in this directory are marked, not those of its subdirectories nor
        // any file's bytes.
        for (name_change &c : S->log)
            if (c.dir == d.node)
                c.synced = true;
    } else {
        // The file's name is not covered: a new file that was synced is still gone under
        // drop_unsynced unless its directory was synced too.
        n.durable = n.data;
    }
    return 0;
}

int t_fdatasync(int fd) {
    return sync_common(fd, sys().fdatasync);
}

int t_fsync(int fd) {
    return sync_common(fd, sys().fsync);
}

int t_rename(const char *from, const char *to) {
    std::lock_guard<std::mutex> lock(S->mutex);
    std::optional<std::string> a = S->relative(from), b = S->relative(to);
    if (S->has_crashed)
        return fail(EIO);
    if (!a && !b)
        return sys().rename(from, to);
    // Faults are matched against the source path, or against the target when the source lies
    // outside the root.
    verdict v = S->begin(kind::rename, normalise(a ? from : to), true);
    if (!v.go)
        return fail(v.error);
    int rc = sys().rename(from, to);
    if (rc != 0 || normalise(from) == normalise(to))
        return rc;
    // The shadow has not been touched yet, so the old name still leads to the node although the
    // disk has already moved it.
    int64_t id = a ? S->lookup(*a) : NO_NODE;
    if (id == NO_NODE && b)
        id = S->add_node(false, read_file(to)); // came in from outside the shadow
    // One number for both halves, so no cut falls between the new name and the loss of the old
    // one.
    uint64_t group = S->groups++;
    if (b) {
        auto [dir, leaf] = S->parent(*b);
        if (dir != NO_NODE)
            S->add_name(dir, leaf, id, group);
    }
    if (a) {
        auto [dir, leaf] = S->parent(*a);
        if (dir != NO_NODE)
            S->remove_name(dir, leaf, group);
    }
    return 0;
}

int remove_common(const char *path, int (*call)(const char *)) {
    std::lock_guard<std::mutex> lock(S->mutex);
    std::optional<std::string> rel = S->relative(path);
    if (S->has_crashed)
        return fail(EIO);
    if (!rel)
        return call(path);
    verdict v = S->begin(kind::remove, normalise(path), true);
    if (!v.go)
        return fail(v.error);
    int rc = call(path);
    if (rc == 0) {
        auto [dir, leaf] = S->parent(*rel);
        // Only the name goes. A crash that loses this removal brings the file back with the bytes
        // its node still has.
        if (dir != NO_NODE)
            S->remove_name(dir, leaf, S->groups++);
    }
    return rc;
}

int t_remove(const char *path) {
    return remove_common(path, sys().remove);
}

int t_rmdir(const char *path) {
    return remove_common(path, sys().rmdir);
}

int t_mkdir(const char *path, mode_t mode) {
    std::lock_guard<std::mutex> lock(S->mutex);
    std::optional<std::string> rel = S->relative(path);
    if (S->has_crashed)
        return fail(EIO);
    if (!rel)
        return sys().mkdir(path, mode);
    auto [dir, leaf] = S->parent(*rel);
    verdict v = S->begin(kind::create, normalise(path), true);
    if (!v.go)
        return fail(v.error);
    int rc = sys().mkdir(path, mode);
    // Entered only if the shadow lacks the name, so that an existing node and its entries are not
    // replaced by an empty one.
    if (rc == 0 && dir != NO_NODE && S->lookup(*rel) == NO_NODE)
        S->add_name(dir, leaf, S->add_node(true, ""), S->groups++);
    return rc;
}

// Filled by position, so the order must follow zr_file_os_t. Neighbours such as t_fdatasync and
// t_fsync have the same type, and swapping them would still compile.
const zr_file_os_t fault_table = {
    t_open,      t_close,     t_read,  t_pread,  t_write,  t_lseek, t_fstat,
    t_ftruncate, t_fdatasync, t_fsync, t_rename, t_remove, t_mkdir, t_rmdir,
};

} // namespace

layer::layer(const std::string &root) : state_(std::make_unique<state>()) {
    if (alive != nullptr)
        throw std::logic_error("fault_fs: one layer at a time");
    state_->root = normalise(root.c_str());
    char resolved[PATH_MAX];
    state_->real_root = realpath(root.c_str(), resolved) != nullptr ? resolved : state_->root;
    state_->add_node(true, "");
    state_->scan(0, state_->root);
    // What the root holds at this point counts as durable.
    for (node &n : state_->nodes)
        n.base = n.names;
    // Set before the table is installed, as the first call through it already reads S.
    S = state_.get();
    alive = this;
    state_->previous = zr_file_os_install(&fault_table);
}

layer::~layer() {
    // The old table goes back first, so that new calls no longer come here; the lock is released
    // at the end of the body, before state_ is destroyed.
    zr_file_os_install(state_->previous);
    std::lock_guard<std::mutex> lock(state_->mutex); // no call of the table still inside
    S = nullptr;
    alive = nullptr;
}

const std::string &layer::root() const {
    return state_->root;
}

void layer::crash_at(uint64_t n) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Counted from now: after 7 changes, crash_at(3) sets the point to 10. Zero is taken as 1,
    // since a stored 0 means none armed.
    state_->crash_point = state_->change_count + (n == 0 ? 1 : n);
}

// Does not end the process even after exit_at_crash, which acts only when a change reaches the
// crash point.
void layer::crash_now() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->has_crashed = true;
}

bool layer::crashed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->has_crashed;
}

void layer::exit_at_crash(crash_mode mode, uint64_t seed) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->exit_on_crash = true;
    state_->exit_mode = mode;
    state_->exit_seed = seed;
}

void layer::inject(const fault &f) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Counting starts at 0 here, so nth refers to calls made after the fault was added.
    state_->faults.push_back({f, 0});
}

void layer::clear_faults() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.clear();
}

uint64_t layer::changes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->change_count;
}

uint64_t layer::calls(kind k) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->counts[static_cast<uint32_t>(k)];
}

void layer::reset_counts() {
    // change_count is left alone, so an armed crash point keeps its place.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->counts.fill(0);
}

void layer::recover(crash_mode mode, uint64_t seed) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Works whether or not a crash has come. rebuild() clears the flag as it finishes; if it
    // throws, the layer stays crashed.
    state_->has_crashed = true;
    state_->rebuild(mode, seed);
}

layer *current() {
    return alive;
}

// Uses plain system calls, so it is neither counted nor failed by the layer and may run with the
// mutex held. A file that cannot be opened reads as empty.
std::string read_file(const std::string &path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char piece[65536];
    for (;;) {
        ssize_t got = ::read(fd, piece, sizeof piece);
        if (got <= 0)
            break;
        out.append(piece, static_cast<size_t>(got));
    }
    ::close(fd);
    return out;
}

// Bypasses the table too: bytes written this way while a layer lives do not reach its shadow.
void write_file(const std::string &path, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("fault_fs: cannot write " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    ::close(fd);
    if (done < bytes.size())
        throw std::runtime_error("fault_fs: cannot write " + path);
}

void flip_byte(const std::string &path, uint64_t offset, uint8_t mask) {
    std::string bytes = read_file(path);
    // An offset equal to the size is already past the end, so an empty or missing file throws for
    // every offset.
    if (offset >= bytes.size())
        throw std::out_of_range("fault_fs: flip past the end of " + path);
    // A mask of 0x01 turns 0x41 into 0x40; the same call again restores the byte.
    bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
    write_file(path, bytes);
}

void set_length(const std::string &path, uint64_t length) {
    // Growing adds zeros. The file must exist, since truncate does not create one.
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        throw std::runtime_error("fault_fs: cannot set the length of " + path);
}

} // namespace korvane_test::fault_fs
