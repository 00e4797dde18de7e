// The plain-TCP reference.
#include "tests/support/tcp_reference.h"

#include "platform/io.h"

#include <arpa/inet.h>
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

bool TcpReference::transfer(const std::vector<uint8_t> &data, size_t total) {
    if (listen_fd_ < 0 || data.empty())
        return false;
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
        const size_t at = off % data.size();
        const size_t n = std::min({data.size() - at, total - off, PIECE});
        ok = korvane_write_all(s, data.data() + at, n).error == 0;
        off += n;
    }
    char done = 0;
    ok = ::recv(s, &done, 1, 0) == 1 && ok;
    ::close(s);
    sink.join();
    return ok;
}

} // namespace korvane_test
