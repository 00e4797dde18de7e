// Range copies between data files: holes found with SEEK_DATA and SEEK_HOLE, data moved with
// copy_file_range (or read and write where the kernel cannot).
#include "appliance/zulsim_copy.h"

#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Upper bound for one copy call and for the fallback buffers; it also sets how often a running
// copy looks at cancel and reports progress.
constexpr uint64_t PIECE = 8u << 20;

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads errno, so call it straight after the failing step, before another call can change it.
int64_t fail(std::string *error, const std::string &what) {
    *error = what + ": " + std::strerror(errno);
    return -1;
}

// Moves n bytes from in at *ip to out at *op; false with errno set.
bool move_bytes(int in, uint64_t ip, int out, uint64_t op, uint64_t n) {
    while (n > 0) {
        loff_t a = static_cast<loff_t>(ip), b = static_cast<loff_t>(op);
        ssize_t r = copy_file_range(in, &a, out, &b, std::min<uint64_t>(n, PIECE), 0);
        // These errors mean the kernel cannot do this copy, not that the data is bad. ip, op and n
        // already count what was moved, so the loop below resumes from there.
        if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break; // the slow way below
        if (r < 0 && errno == EINTR)
            continue;
        // Zero bytes with n still above 0 means the source ended early, perhaps cut short
        // meanwhile. It sets no errno, so EIO is supplied for the caller's message.
        if (r <= 0)
            return r == 0 ? (errno = EIO, false) : false;
        ip += r;
        op += r;
        n -= r;
    }
    std::vector<char> buf(n ? std::min<uint64_t>(n, PIECE) : 0);
    while (n > 0) {
        korvane_io_t r = korvane_read_all(in, buf.data(), std::min<uint64_t>(n, buf.size()),
                                          static_cast<int64_t>(ip));
        if (r.error == 0 && r.moved == 0)
            r.error = EIO; // the source ends before the range does
        if (r.error == 0)
            r.error = korvane_write_all(out, buf.data(), r.moved, static_cast<int64_t>(op)).error;
        if (r.error != 0) {
            errno = r.error;
            return false;
        }
        ip += r.moved;
        op += r.moved;
        n -= r.moved;
    }
    return true;
}

// Makes [at, at + n) of out read as zeros without writing them where the file system can.
bool clear_range(int out, uint64_t at, uint64_t n, uint64_t out_size) {
    // Only bytes the file already has need clearing; those past out_size read as zeros once the
    // file is extended.
    if (at >= out_size || n == 0)
        return true;
    n = std::min(n, out_size - at);
    if (fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                  static_cast<off_t>(n)) == 0)
        return true;
    std::vector<char> zeros(std::min<uint64_t>(n, PIECE), 0);
    while (n > 0) {
        const uint64_t piece = std::min<uint64_t>(n, zeros.size());
        if (korvane_io_t w = korvane_write_all(out, zeros.data(), piece, static_cast<int64_t>(at));
            w.error != 0) {
            errno = w.error;
            return false;
        }
        at += piece;
        n -= piece;
    }
    return true;
}

} // namespace

int64_t zulsim_copy_range(const std::string &from, uint64_t from_offset, const std::string &to,
                          uint64_t to_offset, uint64_t length, std::string *error,
                          const std::atomic<bool> *cancel, std::atomic<uint64_t> *progress) {
    fd_guard in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        return fail(error, "cannot open " + from);
    fd_guard out{::open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return fail(error, "cannot open " + to);
    struct stat si {
    }, so{};
    if (fstat(in.fd, &si) != 0 || fstat(out.fd, &so) != 0)
        return fail(error, "cannot read the sizes of " + from + " and " + to);
    const uint64_t in_size = static_cast<uint64_t>(si.st_size);
    // The target is already open by now, so it exists even when nothing is copied.
    if (from_offset >= in_size)
        return 0;
    length = std::min(length, in_size - from_offset);
    // Keeps to_offset + length from wrapping round in the steps below.
    if (length > UINT64_MAX - to_offset) {
        *error = "the target range passes the largest offset";
        return -1;
    }
    // The copy loop skips the source's holes, so old target bytes there would survive without
    // this. With a 100-byte target, to_offset 80 and length 50, this clears 80 to 100 and
    // ftruncate adds zeros up to 130.
    if (!clear_range(out.fd, to_offset, length, static_cast<uint64_t>(so.st_size)))
        return fail(error, "cannot clear the range of " + to);
    if (static_cast<uint64_t>(so.st_size) < to_offset + length &&
        ftruncate(out.fd, static_cast<off_t>(to_offset + length)) != 0)
        return fail(error, "cannot extend " + to);

    const uint64_t end = from_offset + length;
    uint64_t at = from_offset;
    while (at < end) {
        if (cancel && cancel->load())
            break;
        off_t data = lseek(in.fd, static_cast<off_t>(at), SEEK_DATA);
        // ENXIO means no data from here to the end of the file; the target already reads as zeros
        // there.
        if (data < 0 && errno == ENXIO)
            break;    // only a hole is left
        if (data < 0) // no hole support: all of it is data
            data = static_cast<off_t>(at);
        uint64_t start = static_cast<uint64_t>(data);
        if (start >= end)
            break;
        off_t hole = lseek(in.fd, data, SEEK_HOLE);
        uint64_t stop = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        // With 20 MiB of solid data from offset 0, the pieces end at 8, 16 and 20 MiB.
        stop = std::min(stop, start + PIECE);
        if (!move_bytes(in.fd, start, out.fd, to_offset + (start - from_offset), stop - start))
            return fail(error, "cannot copy from " + from + " to " + to);
        // Counts from the start of the range, skipped holes included, so it can jump ahead of the
        // bytes really moved.
        if (progress)
            progress->store(stop - from_offset);
        at = stop;
    }
    // A cancelled copy answers how far it got. The target keeps its full new length, with zeros
    // after that point.
    if (cancel && cancel->load())
        return static_cast<int64_t>(at - from_offset);
    if (progress)
        progress->store(length);
    return static_cast<int64_t>(length);
}
