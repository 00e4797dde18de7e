// The test rig: temporary folders and loopback address claims.
#include "tests/support/rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace korvane_test {

namespace {

// Whether a listener could bind ip:port now.
bool port_free(const std::string &ip, uint16_t port) {
    // Close-on-exec keeps the probe socket out of any program started meanwhile by another thread.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // With SO_REUSEADDR, connections of an earlier listener still in TIME_WAIT do not make the
    // port look taken; a socket that is listening there still makes the bind fail.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace

static std::string tmp_root() {
    const char *t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return (t && *t) ? t : "/tmp";
}

TempDir::TempDir(const char *tag) {
    std::string templ = tmp_root() + "/" + tag + ".XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = buf.data();
}

TempDir::~TempDir() {
    remove_tree(path_);
}

static int rm_entry(const char *p, const struct stat *, int, struct FTW *) {
    ::remove(p);
    // Zero keeps nftw walking, so one entry that cannot be removed does not stop the rest from
    // going.
    return 0;
}

void remove_tree(const std::string &path) {
    // FTW_DEPTH visits a folder after its contents, when remove can succeed on it; FTW_PHYS
    // removes a symbolic link itself and leaves its target alone.
    nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string loopback_address(std::initializer_list<uint16_t> ports) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::string dir = tmp_root() + "/korvane-test-addresses";
    ::mkdir(dir.c_str(), 0777);
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 10000; attempt++) {
        std::string addr = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) +
                           "." + std::to_string(octet(gen));
        std::string claim = dir + "/" + addr;
        int fd = ::open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // An flock belongs to one open of the file, so a second call in this same process is
        // refused an address it already holds too. LOCK_NB moves on to another address instead of
        // waiting.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (std::all_of(ports.begin(), ports.end(),
                            [&](uint16_t p) { return port_free(addr, p); }))
                return addr; // fd stays open: the claim lasts as long as this process
        }
        ::close(fd);
    }
    throw std::runtime_error("no free loopback address");
}

} // namespace korvane_test
