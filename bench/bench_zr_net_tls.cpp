// Bytes per second through a TLS session of the networking library over loopback, beside the
// same bytes over one plain TCP connection in the same run.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "bench/pki.h"
#include "utility/net/zr_listener.h"
#include "utility/net/zr_secure_socket.h"
#include "utility/net/zr_socket.h"

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times 256 MiB pushed through a TLS session on loopback, with a plain TCP transfer of the same
// size registered as the reference. main chooses the address, issues the certificates and fills
// the source pattern before any benchmark runs, because the benchmarks read these through globals.
// In each iteration a sink thread accepts and reads while the benchmark thread connects and
// writes, and a one-byte answer closes the exchange. Thread start, connect, handshake and shutdown
// therefore lie inside the measured time.
constexpr size_t total = size_t(256) << 20;
std::string ip;
korvane_bench::certificates *pki = nullptr;
std::vector<uint8_t> data;

// Takes over the error, prints it and destroys it, so a failed call does not end the run. Callers
// that must know the outcome look at the out pointer instead.
void drop(zr_errstack_t *e) {
    if (e != nullptr) {
        fprintf(stderr, "%s\n", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE));
        zr_errstack_destroy(e);
    }
}

zr_secure_socket_credential_t *credential(const char *who) {
    zr_secure_socket_credential_t *c = nullptr;
    drop(zr_secure_socket_credential_create(pki->file(who, "cacert.pem").c_str(),
                                            pki->file(who, "cert.pem").c_str(),
                                            pki->file(who, "key.pem").c_str(), nullptr, &c));
    return c;
}

// One blocking, no-delay TLS connection per iteration; the reader drops what it reads.
void BM_tls_transfer(benchmark::State &state) {
    zr_secure_socket_credential_t *server_cred = credential("server");
    zr_secure_socket_credential_t *client_cred = credential("client");
    zr_listener_t *listener = nullptr;
    drop(zr_listener_create(ip.c_str(), 0, 4, &listener));
    if (server_cred == nullptr || client_cred == nullptr || listener == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const uint16_t port = zr_listener_get_port(listener);
    for (auto _ : state) {
        // The sink needs a thread of its own: the handshake needs both ends active, and with
        // nobody reading, the blocking writes would stall once the socket buffers are full.
        std::thread sink([&] {
            zr_socket_t *s = nullptr;
            drop(zr_listener_accept(listener, 10000000, 1, 10000, &s));
            if (s == nullptr)
                return;
            // Accepted sockets are non-blocking; the sink reads in plain blocking calls.
            int fd = zr_socket_get_fd(s);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            drop(zr_socket_tls_accept(s, server_cred));
            std::vector<uint8_t> buf(size_t(1) << 20);
            size_t got = 0;
            while (got < total) {
                int32_t n = zr_socket_read(s, buf.data(), static_cast<int32_t>(buf.size()));
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            char ok = 1;
            zr_socket_write(s, &ok, 1);
            drop(zr_socket_tls_shutdown(s));
            zr_socket_close(s);
        });
        zr_socket_t *c = nullptr;
        drop(zr_socket_connect(ip.c_str(), port, 10000, 1, nullptr, &c));
        if (c != nullptr) {
            drop(zr_socket_tls_connect(c, client_cred));
            for (size_t off = 0; off < total;) {
                size_t at = off % data.size();
                // A piece ends at the end of the pattern, at the end of the transfer or after 1
                // MiB, whichever comes first. With off at 15.5 MiB, at is 7.5 MiB and n is 0.5
                // MiB.
                size_t n = std::min({data.size() - at, total - off, size_t(1) << 20});
                int32_t w = zr_socket_write(c, data.data() + at, static_cast<int32_t>(n));
                if (w <= 0)
                    break;
                off += size_t(w);
            }
            char ok = 0;
            // Waits until the sink has left its read loop, so the time covers delivery and not
            // just filling socket buffers.
            zr_socket_read(c, &ok, 1);
            drop(zr_socket_tls_shutdown(c));
            zr_socket_close(c);
        }
        // The sink holds references to listener and server_cred, so it must end before they are
        // released below.
        sink.join();
    }
    zr_listener_close(listener);
    zr_secure_socket_credential_destroy(server_cred);
    zr_secure_socket_credential_destroy(client_cred);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_tcp_transfer(benchmark::State &state) {
    korvane_bench::tcp_transfer(state, ip, data, total);
}

// Real time is used because the work is split over two threads.
BENCHMARK(BM_tls_transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_tcp_transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    ip = korvane_bench::free_loopback({});
    korvane_bench::certificates certs(ip);
    pki = &certs;
    data.resize(size_t(8) << 20);
    // Keeps bits 13 to 20 of each product; i = 1 gives 187.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    zr_secure_socket_initialise();
    return korvane_bench::run_and_print(
        argc, argv,
        {{"zr-net-tls-transfer-vs-tcp", "BM_tls_transfer", "BM_tcp_transfer", 1e6, "MB/s"}});
}
