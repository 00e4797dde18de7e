// The plain-TCP reference.
#include "tests/support/tcp_reference.h"

#include "platform/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace korvane_test {

namespace {

sockaddr_in address_of(const std::string &ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

constexpr size_t PIECE = size_t(1) << 20;

} // namespace

TcpReference::TcpReference(const std::string &ip) : ip_(ip) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address_of(ip, 0);
    socklen_t alen = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(s, 1) != 0 || ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        if (s >= 0)
            ::close(s);
        return;
    }
    listen_fd_ = s;
    port_ = ntohs(a.sin_port);
}

TcpReference::~TcpReference() {
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

template <typename Next> bool TcpReference::run(size_t total, Next next) {
    std::thread sink([this, total] {
        int s = ::accept(listen_fd_, nullptr, nullptr);
        std::vector<uint8_t> buf(PIECE);
        size_t got = 0;
        while (got < total) {
            ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        char ok = 1;
        ::send(s, &ok, 1, MSG_NOSIGNAL);
        ::close(s);
    });
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address_of(ip_, port_);
    bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    for (size_t off = 0; ok && off < total;) {
        const uint8_t *p = nullptr;
        ssize_t n = next(off, std::min(total - off, PIECE), &p);
        ok = n > 0 && korvane_write_all(s, p, size_t(n)).error == 0;
        off += n > 0 ? size_t(n) : 0;
    }
    if (!ok)
        ::shutdown(s, SHUT_WR); // the reader stops short and answers
    char done = 0;
    ok = ::recv(s, &done, 1, 0) == 1 && ok;
    ::close(s);
    sink.join();
    return ok;
}

bool TcpReference::transfer(const std::vector<uint8_t> &data, size_t total) {
    if (listen_fd_ < 0 || data.empty())
        return false;
    return run(total, [&data](size_t off, size_t want, const uint8_t **p) {
        const size_t at = off % data.size();
        *p = data.data() + at;
        return ssize_t(std::min(data.size() - at, want));
    });
}

bool TcpReference::transfer_file(const std::string &path, size_t total) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (listen_fd_ < 0 || in < 0) {
        if (in >= 0)
            ::close(in);
        return false;
    }
    std::vector<uint8_t> buf(PIECE);
    bool ok = run(total, [in, &buf](size_t, size_t want, const uint8_t **p) {
        *p = buf.data();
        return ::read(in, buf.data(), want);
    });
    ::close(in);
    return ok;
}

} // namespace korvane_test
