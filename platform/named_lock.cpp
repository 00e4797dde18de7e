// Named locks: in-process ownership with recursion, then an OFD lock on the lock file.
#include "platform/named_lock.h"

#include "platform/private_file.h"
#include "platform/sysdir.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <type_traits>

struct korvane_named_lock_t {
    std::string name;
    int opens = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool owned = false;
    pthread_t owner{};
    unsigned depth = 0;
    int fd = -1;   // touched only by the thread that owns the lock in this process
    pid_t pid = 0; // the process the state belongs to
    korvane_named_lock_t *next = nullptr;
};

namespace {

// The open locks of the process, a list with a trivially destructible head, so that nothing of it
// is torn down while a static destructor elsewhere may still use a lock, and nothing is left
// allocated once every lock is closed (as at the unloading of a library).
std::mutex registry_lock;
static_assert(std::is_trivially_destructible_v<std::mutex>);
korvane_named_lock_t *registry_head = nullptr;

korvane_named_lock_t *registry_find(const char *name) {
    for (korvane_named_lock_t *p = registry_head; p; p = p->next)
        if (p->name == name)
            return p;
    return nullptr;
}

int open_lock_file(korvane_named_lock_t *lk) {
    std::string sys = korvane_system_dir();
    std::string dir = sys + "/locks";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
    int rc = korvane_check_ours(dfd, true);
    if (rc != 0) {
        close(dfd);
        return rc;
    }
    std::string path = korvane_named_lock_path(sys, lk->name);
    std::string base = path.substr(path.rfind('/') + 1);
    int fd = openat(dfd, base.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    close(dfd);
    if (fd < 0)
        return (err == ELOOP || err == EISDIR) ? EACCES : err;
    rc = korvane_check_ours(fd, false);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    lk->fd = fd;
    return 0;
}

int set_file_lock(int fd, short type, int cmd) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, cmd, &fl) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Takes the file lock before the deadline (no deadline: wait as long as it takes). The kernel
// offers no timed wait for record locks, so a timed wait polls with a short, growing pause.
int take_file_lock(korvane_named_lock_t *lk, bool forever,
                   std::chrono::steady_clock::time_point deadline, bool *abandoned) {
    if (lk->fd < 0) {
        int rc = open_lock_file(lk);
        if (rc != 0)
            return rc;
    }
    if (forever) {
        int rc = set_file_lock(lk->fd, F_WRLCK, F_OFD_SETLKW);
        if (rc != 0)
            return rc;
    } else {
        long pause_us = 500;
        while (true) {
            int rc = set_file_lock(lk->fd, F_WRLCK, F_OFD_SETLK);
            if (rc == 0)
                break;
            if (rc != EAGAIN && rc != EACCES)
                return rc;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return ETIMEDOUT;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
            long us = std::min<long>(pause_us, static_cast<long>(left.count()) + 1);
            struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
            nanosleep(&ts, nullptr);
            pause_us = std::min<long>(pause_us * 2, 16000);
        }
    }
    // A holder writes its process id into the file and clears it when it releases; text left
    // behind means the last holder ended while it held the lock.
    char buf[32];
    ssize_t n = pread(lk->fd, buf, sizeof buf, 0);
    *abandoned = n > 0;
    int len = std::snprintf(buf, sizeof buf, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(lk->fd, 0) != 0 || pwrite(lk->fd, buf, static_cast<size_t>(len), 0) != len) {
        // The lock is held all the same; only the abandonment record is missing.
    }
    return 0;
}

// A child made by fork inherits the parent's state and file description, and with it a share in
// the parent's file lock; it starts afresh with a description of its own. Called under lk->mu.
void forget_parent(korvane_named_lock_t *lk) {
    pid_t me = getpid();
    if (lk->pid == me)
        return;
    if (lk->fd >= 0)
        close(lk->fd); // the parent's lock stays: its own descriptor still refers to it
    lk->fd = -1;
    lk->owned = false;
    lk->depth = 0;
    lk->pid = me;
}

} // namespace

std::string korvane_named_lock_path(const std::string &system_dir, const std::string &name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string file;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || (c == '.' && !file.empty())) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 15];
        }
    }
    return system_dir + "/locks/" + file + ".lock";
}

korvane_named_lock_t *korvane_named_lock_open(const char *name) {
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(registry_lock);
    if (korvane_named_lock_t *found = registry_find(name)) {
        found->opens++;
        return found;
    }
    auto *lk = new (std::nothrow) korvane_named_lock_t;
    if (!lk) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        lk->name = name;
    } catch (...) {
        delete lk;
        errno = ENOMEM;
        return nullptr;
    }
    lk->next = registry_head;
    registry_head = lk;
    lk->opens = 1;
    lk->pid = getpid();
    return lk;
}

void korvane_named_lock_close(korvane_named_lock_t *lk) {
    if (!lk)
        return;
    std::lock_guard<std::mutex> g(registry_lock);
    if (--lk->opens > 0)
        return;
    for (korvane_named_lock_t **p = &registry_head; *p; p = &(*p)->next) {
        if (*p == lk) {
            *p = lk->next;
            break;
        }
    }
    if (lk->fd >= 0)
        close(lk->fd); // drops the file lock if it was still held
    delete lk;
}

int korvane_named_lock_wait(korvane_named_lock_t *lk, int64_t timeout_ms) {
    if (!lk) {
        errno = EINVAL;
        return -1;
    }
    bool forever = timeout_ms < 0;
    // Waits of decades are as good as forever and keep the deadline representable.
    timeout_ms = std::min<int64_t>(timeout_ms, int64_t(1) << 40);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    pthread_t self = pthread_self();
    {
        std::unique_lock<std::mutex> g(lk->mu);
        forget_parent(lk);
        if (lk->owned && pthread_equal(lk->owner, self)) {
            lk->depth++;
            return KORVANE_LOCK_ACQUIRED;
        }
        while (lk->owned) {
            if (forever) {
                lk->cv.wait(g);
            } else if (lk->cv.wait_until(g, deadline) == std::cv_status::timeout && lk->owned) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
        lk->owned = true;
        lk->owner = self;
        lk->depth = 1;
    }
    bool abandoned = false;
    int rc = take_file_lock(lk, forever, deadline, &abandoned);
    if (rc != 0) {
        std::lock_guard<std::mutex> g(lk->mu);
        lk->owned = false;
        lk->depth = 0;
        lk->cv.notify_one();
        errno = rc;
        return -1;
    }
    return abandoned ? KORVANE_LOCK_ABANDONED : KORVANE_LOCK_ACQUIRED;
}

int korvane_named_lock_release(korvane_named_lock_t *lk) {
    if (!lk) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(lk->mu);
    forget_parent(lk);
    if (!lk->owned || !pthread_equal(lk->owner, pthread_self())) {
        errno = EPERM;
        return -1;
    }
    if (--lk->depth > 0)
        return 0;
    if (ftruncate(lk->fd, 0) != 0) {
        // The next holder will take this lock for abandoned; it still gets it.
    }
    set_file_lock(lk->fd, F_UNLCK, F_OFD_SETLK);
    lk->owned = false;
    lk->cv.notify_one();
    return 0;
}
