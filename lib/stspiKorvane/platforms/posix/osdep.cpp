// The plugin's platform layer on POSIX.
#include "lib/stspiKorvane/platforms/posix/osdep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/sts_map.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "platform/named_lock.h"
#include "platform/sysdir.h"

namespace {

// Null means no sink is installed, in which case sys_debug_print falls back to syslog_sink. It is
// atomic because one thread may swap the sink while another is printing.
std::atomic<sys_debug_sink_t> debug_sink{nullptr};
// Raised by sys_socket_startup and lowered through sys_socket_cleanup. A socket from
// sys_socket_create accounts for one of these references until sys_close_socket succeeds.
std::atomic<int32_t> socket_refs{0};
std::atomic<uint16_t> socket_version{0};

void syslog_sink(const char *text) {
    // The text goes in as an argument, not as the format, so a percent sign in a message is
    // printed as it stands.
    syslog(LOG_USER | LOG_DEBUG, "%s", text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Error texts

char *sys_error_text(char *buf, int code) {
    // strerrordesc_np returns a null pointer for a number it does not know, which selects the
    // second format. Code 22 gives "0x00000016, Invalid argument".
    const char *text = strerrordesc_np(code);
    if (text)
        snprintf(buf, SYS_ERROR_TEXT_SIZE, "0x%08X, %s", static_cast<unsigned>(code), text);
    else
        snprintf(buf, SYS_ERROR_TEXT_SIZE, "0x%08X, Unknown Error.", static_cast<unsigned>(code));
    return buf;
}

// The argument order is the reverse of sys_error_text: here the code comes first and the buffer
// second.
char *sys_error_text_plain(int code, char *buf) {
    // One buffer per thread, so threads do not overwrite each other's text. The next call with a
    // null buf on the same thread does replace it, so copy the text if it must outlast that call.
    static thread_local char own[SYS_ERROR_TEXT_SIZE];
    if (!buf)
        buf = own;
    const char *text = strerrordesc_np(code);
    snprintf(buf, SYS_ERROR_TEXT_SIZE, "%s", text ? text : "Unknown Error.");
    return buf;
}

int sys_errno() {
    return errno;
}

void sys_debug_print(const char *format, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    // One byte is held back for the newline added below. vsnprintf gets 2047 bytes and so writes
    // at most 2046 characters and a NUL; the newline then lands at index 2046 and the new NUL at
    // 2047, the last byte of the array.
    vsnprintf(text, sizeof text - 1, format, ap);
    va_end(ap);
    size_t n = strlen(text);
    // Testing n first keeps an empty text from reading text[-1]; it goes out as a lone newline.
    if (n == 0 || text[n - 1] != '\n') {
        text[n] = '\n';
        text[n + 1] = '\0';
    }
    // Loaded once into a local, so the pointer tested is the pointer called even if
    // sys_set_debug_sink runs in between.
    sys_debug_sink_t sink = debug_sink.load();
    (sink ? sink : syslog_sink)(text);
}

void sys_set_debug_sink(sys_debug_sink_t sink) {
    debug_sink = sink;
}

// ---------------------------------------------------------------------------------------------
// Named mutexes: the lock file's owner and mode take the place of the security descriptor that
// kept other users out.

int sys_create_mutex(const char *name, sys_mutex_t *out) {
    *out = nullptr;
    // The out handle was cleared beforehand, so a caller that ignores the -1 holds a null mutex,
    // which _sys_lock_mutex and _sys_unlock_mutex refuse with EINVAL.
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    korvane_named_lock_t *lk = korvane_named_lock_open(name);
    if (!lk) {
        errno = ENOMEM;
        return -1;
    }
    *out = lk;
    return 0;
}

void sys_close_mutex(sys_mutex_t *mutex) {
    // Clearing the caller's handle afterwards makes a second close of the same variable do
    // nothing.
    if (*mutex)
        korvane_named_lock_close(*mutex);
    *mutex = nullptr;
}

int _sys_lock_mutex(sys_mutex_t mutex, uint32_t milliseconds) {
    if (!mutex) {
        pgn_log_error(nullptr, "_sys_lock_mutex : NULL\n");
        errno = EINVAL;
        return -1;
    }
    // SYS_INFINITE becomes -1, the endless wait. Widening to 64 bits keeps the other large values
    // positive: 0xFFFFFFFE stays 4294967294 ms and does not turn into -2.
    int64_t timeout = milliseconds == SYS_INFINITE ? -1 : static_cast<int64_t>(milliseconds);
    int rc = korvane_named_lock_wait(mutex, timeout);
    // An abandoned lock is logged but counts as acquired, so the caller gets 0 and must unlock it
    // as usual. What the lock guards may have been left half changed by the earlier holder.
    if (rc == KORVANE_LOCK_ABANDONED) {
        pgn_log_error(nullptr, "Mutex return WAIT_ABANDONED\n");
        return 0;
    }
    if (rc == KORVANE_LOCK_ACQUIRED)
        return 0;
    // Saved before any logging, since the logging calls may change errno.
    int err = errno;
    // A timeout reaches callers as EBUSY, while other failures keep their own number. Code that
    // tells "still held" from "unusable" has to test for EBUSY, not ETIMEDOUT.
    if (err == ETIMEDOUT) {
        pgn_log_error(nullptr, "_sys_lock_mutex : WAIT_TIMEOUT\n");
        errno = EBUSY;
    } else {
        // The lock file could not be used (a missing system directory, a file of another user).
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(nullptr, "_sys_lock_mutex : WAIT_FAILED, %s\n", sys_error_text(text, err));
        errno = err;
    }
    return -1;
}

int _sys_unlock_mutex(sys_mutex_t mutex) {
    if (!mutex) {
        errno = EINVAL;
        return -1;
    }
    return korvane_named_lock_release(mutex);
}

int sys_lock_log_index() {
    sys_settings_t s;
    sys_get_settings(&s);
    // The cast turns a setting of -1 into 0xFFFFFFFF, which equals SYS_INFINITE and waits without
    // limit.
    if (_sys_lock_mutex(pgn_index_mutex, static_cast<uint32_t>(s.log_timeout)) != 0) {
        int err = errno;
        // Logged in addition to the line _sys_lock_mutex wrote. The saved errno is put back
        // afterwards so the caller sees the lock's own error.
        pgn_log_error(nullptr, "Failed to lock log index mutex, Errno: %d", err);
        errno = err;
        return -1;
    }
    return 0;
}

int sys_unlock_log_index() {
    // A mutex that was not created is skipped, and the result of the release is dropped: this
    // function answers 0 either way.
    if (pgn_index_mutex)
        _sys_unlock_mutex(pgn_index_mutex);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sockets. POSIX sockets need no start-up; the reference count and the requested version word
// are kept so that the start and stop follow the same rule as before.

int sys_socket_startup() {
    // fetch_add returns the count before the increment, so only the caller that moves it from 0 to
    // 1 reads the settings. Later starts leave the version word alone until the count has dropped
    // to 0 again.
    if (socket_refs.fetch_add(1) == 0) {
        sys_settings_t s;
        sys_get_settings(&s);
        // The minor version goes in the high byte and the major in the low one: major 1 and minor
        // 2 give 0x0201. The masks keep a larger setting from spilling into the other byte.
        socket_version =
            static_cast<uint16_t>((s.wsa_minor_version & 0xFF) << 8 | (s.wsa_major_version & 0xFF));
    }
    return 0;
}

int sys_socket_cleanup() {
    pgn_count_down(socket_refs);
    return 0;
}

int32_t sys_socket_refcount() {
    return socket_refs.load();
}
uint16_t sys_socket_requested_version() {
    return socket_version.load();
}

int sys_socket_create() {
    // The reference is taken before the socket exists, so the failure path below has to give it
    // back through sys_socket_cleanup.
    if (sys_socket_startup() != 0)
        return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        int err = errno;
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(nullptr, "Failed to create a socket, Error: %d:%s", err,
                      sys_error_text(text, err));
        sys_socket_cleanup();
        errno = err;
        return -1;
    }
    return s;
}

int sys_socket_connect(int sock, const struct sockaddr_in *addr) {
    if (sock == -1)
        return -1;
    // A silent address would hold the caller for the kernel's SYN retries (minutes): the connect
    // runs without blocking and waits only so long.
    const int flags = fcntl(sock, F_GETFL);
    // O_NONBLOCK is added to the flags already set, and the old value is kept so that it can be
    // restored after the wait.
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int err = 0;
    if (connect(sock, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr) != 0)
        err = errno;
    // After EINPROGRESS, and also after EINTR, the kernel goes on connecting in the background.
    // Calling connect again would be wrong, so both cases wait for the outcome in poll. An
    // immediate success or another error skips the wait.
    if (err == EINPROGRESS || err == EINTR) {
        // The end is fixed once as a point in time, so interrupted or empty polls do not extend
        // the total wait.
        const uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(SYS_CONNECT_TIMEOUT_MS);
        for (;;) {
            const uint64_t now = korvane_clock_ms();
            if (now >= deadline) {
                err = ETIMEDOUT;
                break;
            }
            pollfd p{sock, POLLOUT, 0};
            // Each poll lasts at most 1000 ms, after which the clock is read again. With 2500 ms
            // left and no answer, the waits are about 1000, 1000 and 500 ms.
            const int n = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
            // EINTR falls through both tests and goes round the loop again, as does a poll that
            // ends with nothing ready.
            if (n < 0 && errno != EINTR) {
                err = errno;
                break;
            }
            if (n > 0) {
                // Readiness only says that the attempt has ended, not how. SO_ERROR holds the
                // outcome and overwrites err: 0 for a connection, or a number such as
                // ECONNREFUSED.
                socklen_t len = sizeof err;
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                break;
            }
        }
    }
    // Restored on success and failure alike, so the caller gets the socket back in its former
    // blocking mode. A failed socket stays open and still needs sys_close_socket.
    fcntl(sock, F_SETFL, flags);
    if (err != 0) {
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(nullptr, "Failed to connect, Error: %d:%s\n", err, sys_error_text(text, err));
        errno = err;
        return -1;
    }
    return 0;
}

int sys_close_socket(int sock) {
    errno = EINVAL;
    if (sock == -1) {
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(nullptr, "Failed to convert a fd to a win socket, Error: %s",
                      sys_error_text(text, EBADF));
        errno = EBADF;
        return -1;
    }
    // Linux has already released the descriptor when close reports EINTR, so that counts as
    // closed. Retrying could close a descriptor another thread has just been given.
    if (close(sock) != 0 && errno != EINTR) {
        int err = errno;
        char text[SYS_ERROR_TEXT_SIZE];
        pgn_log_error(nullptr, "Failed to close a socket handle, Error: %s",
                      sys_error_text(text, err));
        errno = err;
        return -1;
    }
    sys_socket_cleanup();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Chunked transfers, through the platform's whole transfers (1 GiB pieces at most).

namespace {

// What moved counts: a transfer that fails after some bytes answers their count (the caller
// reports only the rest as unwritten), one that fails before any answers -1.
int64_t chunks_result(const korvane_io_t &r) {
    if (r.error == 0)
        return static_cast<int64_t>(r.moved);
    // errno is set even when a positive count is returned, so a caller learns of a partial write
    // by comparing the count with the length it asked for.
    errno = r.error;
    return r.moved != 0 ? static_cast<int64_t>(r.moved) : -1;
}

} // namespace

int64_t sys_read_chunks(int fd, void *buf, uint64_t length, uint64_t *moved) {
    korvane_io_t r = korvane_read_all(fd, buf, length);
    // Filled in before the error test, so the count is available even when the answer is -1.
    if (moved)
        *moved = r.moved;
    if (r.error == 0)
        return static_cast<int64_t>(r.moved);
    // Even after some bytes came: an I/O error on the share must not pass for the end of a
    // shorter image.
    errno = r.error;
    return -1;
}

int64_t sys_write_chunks(int fd, const void *buf, uint64_t length) {
    return chunks_result(korvane_write_all(fd, buf, length));
}

// ---------------------------------------------------------------------------------------------
// Paths

char *sys_join_path(const char *name, const char *dir, char *out) {
    // Emptied first, so a refused call leaves an empty text and not an old path.
    out[0] = '\0';
    if (!dir || !*dir) {
        errno = EINVAL;
        return nullptr;
    }
    size_t dl = strlen(dir);
    // One separator between the two whether the directory ends in one or the name begins with
    // one; a separator on both sides stays doubled.
    if (dir[dl - 1] == '/' || name[0] == '/')
        snprintf(out, SYS_PATH_SIZE, "%s%s", dir, name);
    else
        snprintf(out, SYS_PATH_SIZE, "%s/%s", dir, name);
    return out;
}

const char *sys_base_name(const char *path) {
    const char *base = path;
    // Both separators count, so local and UNC paths work: "a/b\c" gives "c". A path that ends in a
    // separator gives an empty text. The result points into path and lives only as long as it
    // does.
    for (const char *p = path; *p; p++) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

char *sys_unc_share(const char *host, const char *share, char *out) {
    snprintf(out, SYS_PATH_SIZE, "%c%c%s%c%s", '\\', '\\', host, '\\', share);
    return out;
}

char *sys_nas_path(const char *host, const char *share, const char *dir, const char *file,
                   char *out) {
    // The parts are joined into one UNC text first, so that korvane_unc_to_local alone decides
    // which local file they mean.
    std::string unc = std::string("\\\\") + host + "\\" + share + "\\" + dir + "\\" + file;
    std::string local;
    // A result that does not fit with its NUL is refused and not cut, because a shortened path
    // could name a different file. The longest one accepted has 2047 characters.
    if (korvane_unc_to_local(unc, &local) != 0 || local.size() >= SYS_NAS_PATH_SIZE) {
        out[0] = '\0';
        errno = EINVAL;
        return nullptr;
    }
    snprintf(out, SYS_NAS_PATH_SIZE, "%s", local.c_str());
    return out;
}

char *sys_nas_image_path(const char *host, const char *share, const char *dir,
                         const char *image_name, const char *suffix, char *out) {
    // Image name "db1" with suffix "full" gives "db1_full.img"; sys_nas_path then judges the whole
    // as one file name.
    std::string file = std::string(image_name) + "_" + suffix + ".img";
    return sys_nas_path(host, share, dir, file.c_str(), out);
}

namespace {

// The part of a local share path below the share root, or false when it lies elsewhere.
bool below_share_root(const char *path, std::string *rest) {
    // Trailing slashes are dropped so the comparison works whichever way the root is written:
    // "/srv/nas/" becomes "/srv/nas", and "/srv/nas/a/b" then leaves "a/b".
    std::string root = korvane_share_root();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const std::string p = path;
    // The size test makes sure something follows the separator, so the root itself is refused. The
    // separator test keeps out neighbours with the same beginning: for root "/srv/nas", the path
    // "/srv/nas2/a" has '2' where '/' is needed.
    if (p.size() <= root.size() + 1 || p.compare(0, root.size(), root) != 0 ||
        p[root.size()] != '/')
        return false;
    *rest = p.substr(root.size() + 1);
    return true;
}

// Walks rest below the folder dfd one component at a time, never through a link: for kernels
// without openat2.
int open_without_links(int dfd, const std::string &rest, int flags, mode_t mode) {
    // Working on a duplicate lets the loop close each folder it leaves, while dfd stays open and
    // belongs to the caller.
    int at = dup(dfd);
    size_t pos = 0;
    while (at >= 0) {
        size_t slash = rest.find('/', pos);
        const std::string part = rest.substr(pos, slash == std::string::npos ? slash : slash - pos);
        // A ".." would climb out of the share, and an empty part comes from a doubled or trailing
        // slash. EXDEV is also what openat2 reports for an escape, and sys_share_open turns it
        // into ELOOP.
        if (part.empty() || part == "." || part == "..") {
            close(at);
            errno = EXDEV;
            return -1;
        }
        const bool last = slash == std::string::npos;
        // The caller's flags and mode apply to the last component only. Folders on the way are
        // opened with O_PATH, which needs no read permission on them. O_NOFOLLOW covers just the
        // component being opened, which is why the path is taken piece by piece.
        int next = last ? openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept at once, because the fstatat and close that follow may change errno.
        int err = errno;
        if (next < 0 && err == ENOTDIR) {
            // A link opened as a folder without following it answers ENOTDIR: say it is a link.
            struct stat st;
            if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
        }
        close(at);
        if (next < 0) {
            errno = err;
            return -1;
        }
        if (last)
            return next;
        at = next;
        pos = slash + 1;
    }
    // Reached only when dup failed, as failures inside the loop return from there; errno is still
    // the one dup set.
    return -1;
}

} // namespace

bool sys_share_openat2 = true;

int sys_share_open(const char *path, int flags, mode_t mode) {
    std::string rest;
    if (!path || !below_share_root(path, &rest)) {
        errno = EINVAL;
        return -1;
    }
    // Links in the root's own path are followed; the rule against links starts below it. The
    // descriptor serves as the anchor for both ways of resolving.
    int root = open(korvane_share_root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return -1;
    // Zeroed as a whole, since the kernel rejects the call when fields it does not expect are set.
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 answers EINVAL for a mode given without a creating flag, where open would ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = -1;
    // Set in advance so that, with sys_share_openat2 false and no system call made, the test below
    // still sees ENOSYS and takes the walk.
    errno = ENOSYS;
    if (sys_share_openat2)
        fd = syscall(SYS_openat2, root, rest.c_str(), &how, sizeof how);
    // Only a missing system call leads to the walk. A refusal by openat2, such as ELOOP for a
    // link, is final and is not tried a second way.
    if (fd < 0 && errno == ENOSYS)
        fd = open_without_links(root, rest, flags, mode);
    int err = errno;
    close(root);
    // Leaving the share root and meeting a link are reported as one error, which
    // sys_share_error_text puts into words.
    errno = err == EXDEV ? ELOOP : err;
    return static_cast<int>(fd);
}

int sys_share_unlink(const char *path) {
    // The path is split at its last slash, because the parent folder must be resolved without
    // links before the name in it is removed. A path ending in a slash has no name and is refused.
    const char *slash = path ? strrchr(path, '/') : nullptr;
    if (!slash || !slash[1]) {
        errno = EINVAL;
        return -1;
    }
    const std::string dir(path, static_cast<size_t>(slash - path));
    // The parent must itself lie below the share root, so a file directly in the root is refused
    // with EINVAL. An O_PATH descriptor is enough for unlinkat.
    int dfd = sys_share_open(dir.c_str(), O_PATH | O_DIRECTORY, 0);
    if (dfd < 0)
        return -1;
    // Removes the entry itself: if the name is a link, the link goes and its target stays. With
    // flags 0, a folder is not removed.
    int rc = unlinkat(dfd, slash + 1, 0);
    int err = errno;
    close(dfd);
    errno = err;
    return rc;
}

const char *sys_share_error_text(int err, char *buf) {
    if (err == ELOOP) {
        // Needs a real buffer, since the null fallback of sys_error_text_plain applies only to the
        // other numbers.
        snprintf(buf, SYS_ERROR_TEXT_SIZE, "the path holds a symbolic link, which is refused");
        return buf;
    }
    return sys_error_text_plain(err, buf);
}

namespace {
const std::string &cert_dir_text() {
    // Built on the first call, which C++ makes safe between threads, and kept until the process
    // ends. A later change of the system directory is not picked up, here or in the paths made
    // from it.
    static const std::string dir = korvane_system_dir() + "/Korvane";
    return dir;
}
} // namespace

const char *sys_cert_dir() {
    return cert_dir_text().c_str();
}
const char *sys_cacert_path() {
    static const std::string p = cert_dir_text() + "/cacert.pem";
    return p.c_str();
}
const char *sys_cert_path() {
    static const std::string p = cert_dir_text() + "/cert.pem";
    return p.c_str();
}
const char *sys_key_path() {
    static const std::string p = cert_dir_text() + "/key.pem";
    return p.c_str();
}
const char *sys_crl_path() {
    static const std::string p = cert_dir_text() + "/crl.pem";
    return p.c_str();
}

// ---------------------------------------------------------------------------------------------
// Credentials

int sys_credential_texts(const stspi_credential_t *cred, char *user, size_t user_size, char *secret,
                         size_t secret_size) {
    // Both texts are emptied before anything can fail, so a null credential or a refusal leaves
    // valid empty texts.
    user[0] = '\0';
    secret[0] = '\0';
    if (!cred)
        return 0;
    const char *data = cred->data;
    const size_t size = sizeof cred->data;
    const size_t ulen = strnlen(data, size);
    // For the bytes "bob", NUL, "pw", NUL, ulen is 3, the secret starts at offset 4 and slen is 2.
    // If the first text runs to the last byte or has no NUL, nothing can follow: s points at the
    // end and the secret is empty.
    const char *s = ulen + 1 < size ? data + ulen + 1 : data + size;
    const size_t slen = ulen + 1 < size ? strnlen(s, size - ulen - 1) : 0;
    // Equality is refused too, because the NUL needs a byte: a 512-byte buffer takes 511
    // characters. Both lengths are tested before either copy, and the error is the return value,
    // not errno.
    if (ulen >= user_size || slen >= secret_size)
        return EINVAL;
    memcpy(user, data, ulen);
    user[ulen] = '\0';
    memcpy(secret, s, slen);
    secret[slen] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Share mounting: the administrator mounts \\host\share at its local directory; the plugin
// checks the credential as before and that the directory is there and open to it.

sts_t sys_mount_volume(const stspi_credential_t *cred, const char *share,
                       const stspi_host_context_t *ctx, const char *host) {
    pgn_log_debug(ctx, "%s entered\n", "sys_mount_volume");
    int result = 0;
    // Only a credential of kind 0 holds the two texts that sys_credential_texts reads, so other
    // kinds are turned away before their bytes are looked at.
    if (!cred || cred->kind != 0) {
        if (share)
            pgn_log_debug(ctx, "Credentials are not configured for the storage server : %s", share);
        result = EINVAL;
    } else {
        // The configured credential alone, read as the authentication reads it; a text longer
        // than its field is refused rather than cut into another name or secret.
        char user[512] = "";
        char secret[512] = "";
        if (sys_credential_texts(cred, user, sizeof user, secret, sizeof secret) != 0) {
            pgn_log_error(ctx,
                          "The user name or the secret of the credential for %s is longer "
                          "than 511 characters\n",
                          share ? share : "");
            result = EINVAL;
        }
        sys_settings_t s;
        sys_get_settings(&s);
        if (result != 0) {
            // refused above
        } else if (_sys_lock_mutex(pgn_mount_mutex, static_cast<uint32_t>(s.mnt_timeout)) != 0) {
            // Taken straight from errno before the logging: EBUSY after a timeout, otherwise the
            // lock's own error.
            result = errno;
            char text[SYS_ERROR_TEXT_SIZE];
            pgn_log_error(ctx, "Failed to lock mount mutex, Error :%s\n",
                          sys_error_text_plain(result, text));
        } else {
            char remote[SYS_PATH_SIZE];
            // Used only in the log message; the checks work on the local path.
            sys_unc_share(host ? host : "", share ? share : "", remote);
            std::string local;
            struct stat st;
            // Null names are caught before korvane_share_path sees them. The checks then run from
            // name to existence to type to access, and the first that fails sets the result.
            if (!host || !share || korvane_share_path(host, share, &local) != 0) {
                result = EINVAL;
            } else if (stat(local.c_str(), &st) != 0) {
                // Not mounted: reported as the unknown network name it is to the host.
                result = errno == EACCES ? EACCES : EBADF;
            } else if (!S_ISDIR(st.st_mode)) {
                // Something exists under that name but is not a folder, so it is reported like a
                // share that is not mounted.
                result = EBADF;
            } else if (access(local.c_str(), R_OK | W_OK | X_OK) != 0) {
                // All three rights are needed to list, create and reach files there. access judges
                // by the real user id, not the effective one.
                result = EACCES;
            }
            if (result != 0) {
                char text[SYS_ERROR_TEXT_SIZE];
                pgn_log_error(ctx, "Failed to mount share %s at %s, Error: %s\n", remote,
                              local.empty() ? "(no local directory)" : local.c_str(),
                              sys_error_text(text, result));
            }
            // Sits in the branch that took the lock, so a refused credential or a failed lock does
            // not release a mutex this call does not hold.
            _sys_unlock_mutex(pgn_mount_mutex);
        }
        // Runs after every outcome of this branch. explicit_bzero is used because a plain memset
        // of a buffer that is not read again may be optimised away. A new early return above would
        // skip it.
        explicit_bzero(secret, sizeof secret);
    }
    pgn_log_debug(ctx, "%s exiting with result code %d\n", "sys_mount_volume", result);
    // errno is set to match the result, to 0 on success as well, after the last log call so that
    // logging cannot disturb it.
    errno = result;
    return errnoToStsErr(result);
}
