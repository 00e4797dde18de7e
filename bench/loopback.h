// Shared by the bench programs: loopback addresses whose ports are free, and the plain TCP
// transfer over loopback that the transport figures are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane_bench {

inline sockaddr_in address_of(const std::string &ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Whether a listener could bind ip:port now.
inline bool port_free(const std::string &ip, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address_of(ip, port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Whether something listens on ip:port.
inline bool port_open(const std::string &ip, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address_of(ip, port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A loopback address 127.x.y.z (never 127.0.0.1) on which every one of the ports is free now.
inline std::string free_loopback(std::initializer_list<int> ports) {
    static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string ip = "127." + std::to_string(1 + rng() % 250) + "." +
                         std::to_string(1 + rng() % 250) + "." + std::to_string(1 + rng() % 250);
        if (std::all_of(ports.begin(), ports.end(), [&](int port) { return port_free(ip, port); }))
            return ip;
    }
    throw std::runtime_error("no free loopback address");
}

// The reference figure: total bytes, taken over and over from data (or, with a source file,
// read from it piece by piece into data as a sending program would), over one plain TCP
// connection on ip into a reader that drops them.
inline void tcp_transfer(benchmark::State &state, const std::string &ip,
                         const std::vector<uint8_t> &data, size_t total,
                         const char *source_file = nullptr) {
    constexpr size_t piece = size_t(1) << 20;
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address_of(ip, 0);
    socklen_t alen = sizeof a;
    if (data.empty() || ::bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(ls, 1) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        state.SkipWithError("listen failed");
        ::close(ls);
        return;
    }
    for (auto _ : state) {
        std::thread sink([ls, total] {
            int s = ::accept(ls, nullptr, nullptr);
            std::vector<uint8_t> buf(piece);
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
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        size_t moved = 0;
        if (source_file != nullptr) {
            std::vector<uint8_t> buf(piece);
            int in = ::open(source_file, O_RDONLY);
            for (size_t &off = moved; in >= 0 && off < total;) {
                ssize_t got = ::read(in, buf.data(), std::min(piece, total - off));
                if (got <= 0)
                    break;
                ssize_t sent = 0;
                while (sent < got) {
                    ssize_t n = ::send(s, buf.data() + sent, size_t(got - sent), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += n;
                }
                if (sent < got)
                    break;
                off += size_t(got);
            }
            if (in >= 0)
                ::close(in);
        }
        for (size_t &off = moved; source_file == nullptr && off < total;) {
            size_t at = off % data.size();
            ssize_t n = ::send(s, data.data() + at,
                               std::min({data.size() - at, total - off, piece}), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += size_t(n);
        }
        char ok = 0;
        ::recv(s, &ok, 1, 0);
        ::close(s);
        sink.join();
        if (moved != total) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    ::close(ls);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

} // namespace korvane_bench
