// Record marking: a 4-byte big-endian mark per fragment, top bit = last fragment, low 31 bits =
// its length.
#include "appliance/zulsim_record.h"

#include "platform/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Reads exactly len bytes. 1 done, 0 the peer closed before the first byte, -1 closed or
// failed later, -3 stopped.
int read_exact(int fd, uint8_t *p, size_t len, const std::atomic<bool> *stop) {
    size_t got = 0;
    while (got < len) {
        if (stop) {
            pollfd pfd{fd, POLLIN, 0};
            int r = poll(&pfd, 1, 100);
            if (r < 0 && errno != EINTR)
                return -1;
            if (*stop)
                return ZULSIM_RECORD_STOPPED;
            if (r <= 0)
                continue;
        }
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got == 0 && n == 0 ? 0 : -1;
        got += static_cast<size_t>(n);
    }
    return 1;
}

} // namespace

int zulsim_read_record(int fd, std::vector<uint8_t> *out, const std::atomic<bool> *stop) {
    out->clear();
    bool first = true;
    for (;;) {
        uint8_t mark[4];
        int r = read_exact(fd, mark, 4, stop);
        if (r == ZULSIM_RECORD_STOPPED)
            return r;
        if (r == 0 && first)
            return ZULSIM_RECORD_END;
        if (r != 1)
            return ZULSIM_RECORD_BROKEN;
        first = false;
        uint32_t word = uint32_t(mark[0]) << 24 | uint32_t(mark[1]) << 16 | uint32_t(mark[2]) << 8 |
                        uint32_t(mark[3]);
        bool last = (word & 0x80000000u) != 0;
        size_t len = word & 0x7FFFFFFFu;
        if (len > ZULSIM_RECORD_MAX - out->size())
            return ZULSIM_RECORD_TOO_LARGE;
        size_t at = out->size();
        out->resize(at + len);
        if (len > 0) {
            r = read_exact(fd, out->data() + at, len, stop);
            if (r == ZULSIM_RECORD_STOPPED)
                return r;
            if (r != 1)
                return ZULSIM_RECORD_BROKEN;
        }
        if (last)
            return ZULSIM_RECORD_OK;
    }
}

std::vector<uint8_t> zulsim_frame_record(const uint8_t *data, size_t len, size_t max_fragment) {
    // Shaped as libtirpc's record streams send it: every full fragment goes out as soon as it
    // is full, and the last fragment holds the rest, which may be nothing.
    std::vector<uint8_t> out;
    out.reserve(len + 4 * (len / max_fragment + 1));
    size_t at = 0;
    for (;;) {
        size_t n = len - at < max_fragment ? len - at : max_fragment;
        bool last = n < max_fragment;
        uint32_t word = static_cast<uint32_t>(n) | (last ? 0x80000000u : 0);
        out.push_back(uint8_t(word >> 24));
        out.push_back(uint8_t(word >> 16));
        out.push_back(uint8_t(word >> 8));
        out.push_back(uint8_t(word));
        out.insert(out.end(), data + at, data + at + n);
        at += n;
        if (last)
            return out;
    }
}

bool zulsim_write_all(int fd, const uint8_t *data, size_t len) {
    return korvane_write_all(fd, data, len).error == 0;
}
