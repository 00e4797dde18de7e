// The independent OST peer: hand-written XDR, record marking and sockets.
#include "tests/support/ost_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane_test {

// Builds and takes apart OST messages byte by byte and carries them as marked records over TCP. A
// message goes from XdrOut through ost_message() and rm_frame() to a RecordSocket; on the way back
// recv_record() joins the fragments, ost_parse() splits off the header and XdrIn can read the
// body. A failed read in XdrIn stays on record, so a caller may read several fields and ask ok()
// once at the end. A RecordSocket owns its descriptor, and a move hands it on.
XdrOut &XdrOut::u32(uint32_t v) {
    b_.push_back(uint8_t(v >> 24));
    b_.push_back(uint8_t(v >> 16));
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
    return *this;
}

XdrOut &XdrOut::str(const std::string &s) {
    u32(static_cast<uint32_t>(s.size()));
    return opaque(s.data(), s.size());
}

// The padding is counted on the whole buffer, so it fits the field only when the buffer was a
// multiple of 4 before. A 5-byte string after its length word makes 9 bytes and gets 3 zeros, 12
// in all.
XdrOut &XdrOut::opaque(const void *p, size_t n) {
    const auto *c = static_cast<const uint8_t *>(p);
    b_.insert(b_.end(), c, c + n);
    while (b_.size() % 4)
        b_.push_back(0);
    return *this;
}

XdrOut &XdrOut::raw(const std::vector<uint8_t> &b) {
    b_.insert(b_.end(), b.begin(), b.end());
    return *this;
}

uint32_t XdrIn::u32() {
    if (left() < 4) {
        ok_ = false;
        // Moving to the end makes later reads of a word fail too, so no field is taken from a
        // wrong offset.
        at_ = b_.size();
        return 0;
    }
    uint32_t v = uint32_t(b_[at_]) << 24 | uint32_t(b_[at_ + 1]) << 16 |
                 uint32_t(b_[at_ + 2]) << 8 | uint32_t(b_[at_ + 3]);
    at_ += 4;
    return v;
}

uint64_t XdrIn::u64() {
    // The high word is read in a statement of its own, since the operands of | have no fixed order
    // of evaluation.
    uint64_t hi = u32();
    return hi << 32 | u32();
}

std::string XdrIn::str() {
    uint32_t n = u32();
    auto b = opaque(n);
    return std::string(b.begin(), b.end());
}

std::vector<uint8_t> XdrIn::opaque(size_t n) {
    // n = 5 takes 8 bytes from the message and returns 5. The size is checked before the copy is
    // made, so a false length gives an empty result and not a huge vector.
    size_t padded = (n + 3) & ~size_t(3);
    if (!ok_ || left() < padded) {
        ok_ = false;
        at_ = b_.size();
        return {};
    }
    std::vector<uint8_t> out(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += padded;
    return out;
}

std::vector<uint8_t> ost_message(const OstHeader &h, const std::vector<uint8_t> &body) {
    XdrOut x;
    x.u64(h.request)
        .u64(static_cast<uint64_t>(h.time))
        .i32(h.type)
        .u32(h.id)
        .u64(h.reply_to)
        .i32(h.status)
        .raw(body);
    return x.bytes();
}

bool ost_parse(const std::vector<uint8_t> &msg, OstHeader *h, std::vector<uint8_t> *body) {
    // 8 + 8 + 4 + 4 + 8 + 4 = 36 bytes of header; once they are there, none of the reads below can
    // fail. A message of just 36 bytes gives an empty body.
    if (msg.size() < 36)
        return false;
    XdrIn in(msg);
    h->request = in.u64();
    h->time = static_cast<int64_t>(in.u64());
    h->type = in.i32();
    h->id = in.u32();
    h->reply_to = in.u64();
    h->status = in.i32();
    body->assign(msg.begin() + 36, msg.end());
    return true;
}

std::vector<uint8_t> rm_frame(const std::vector<uint8_t> &data, size_t max_fragment) {
    std::vector<uint8_t> out;
    size_t at = 0;
    // The loop runs once even for empty data, which gives a lone mark of 0x80000000. 5000 bytes at
    // 3996 a fragment give the marks 0x00000F9C and 0x800003EC, with the top bit on the last one
    // only. max_fragment must be above 0, or at would not advance.
    do {
        size_t n = std::min(max_fragment, data.size() - at);
        uint32_t mark = static_cast<uint32_t>(n) | (at + n == data.size() ? 0x80000000u : 0u);
        XdrOut m;
        m.u32(mark);
        out.insert(out.end(), m.bytes().begin(), m.bytes().end());
        out.insert(out.end(), data.begin() + at, data.begin() + at + n);
        at += n;
    } while (at < data.size());
    return out;
}

RecordSocket::~RecordSocket() {
    close();
}

RecordSocket &RecordSocket::operator=(RecordSocket &&o) noexcept {
    // Assigning a socket to itself must not close the descriptor it is to keep.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void RecordSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RecordSocket::connect(const std::string &address, uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address has to be dotted IPv4, as names are not looked up. A failure at any step closes
    // the socket, so valid() is false afterwards.
    if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    return true;
}

bool RecordSocket::send_raw(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // With MSG_NOSIGNAL a peer that has gone shows as an error here and not as a SIGPIPE that
        // ends the test.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

static bool read_exact(int fd, uint8_t *p, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        // The limit holds for each wait and not for their sum: a peer that sends in small pieces
        // can take longer than timeout_ms.
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t k = ::recv(fd, p + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

bool RecordSocket::recv_record(std::vector<uint8_t> *data, int timeout_ms) {
    data->clear();
    fragments_.clear();
    for (;;) {
        uint8_t m[4];
        if (!read_exact(fd_, m, 4, timeout_ms))
            return false;
        uint32_t mark = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
        size_t n = mark & 0x7FFFFFFFu;
        // A fragment above 16 MiB counts as a broken record, and the check comes before the buffer
        // grows to a size the peer chose.
        if (n > (1u << 24))
            return false;
        fragments_.push_back(n);
        size_t at = data->size();
        data->resize(at + n);
        if (n && !read_exact(fd_, data->data() + at, n, timeout_ms))
            return false;
        if (mark & 0x80000000u)
            return true;
    }
}

bool RecordSocket::peer_closed(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return false;
    uint8_t b;
    // recv gives 0 for an orderly end; a reset gives -1 and a waiting byte gives 1, and both
    // answer false.
    return ::recv(fd_, &b, 1, 0) == 0;
}

ScriptedAppliance::ScriptedAppliance(const std::string &address, uint16_t port)
    : address_(address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a new listener bind while old connections on the port are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
}

ScriptedAppliance::~ScriptedAppliance() {
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

RecordSocket ScriptedAppliance::accept(int timeout_ms) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return RecordSocket();
    return RecordSocket(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

} // namespace korvane_test
