// Bytes per second over a 4-strand SML bundle between two instances on loopback, beside one
// plain TCP stream of the same bytes in the same run.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "utility/net/zr_listener.h"
#include "utility/net/zr_sml_instance.h"

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times moving 256 MiB across an SML bundle, and the same amount through the shared TCP helper for
// comparison. Each SML iteration opens a control connection, forms the bundle from both ends at
// once, then writes on the benchmark's thread while a second thread reads. The addresses and the 8
// MiB pattern are globals that main has to fill before the benchmarks run.
constexpr size_t total = size_t(256) << 20;
std::string server_ip, client_ip;
std::vector<uint8_t> data;

// Takes over the error: prints it and destroys it, with null meaning success. It reports nothing
// back, so the set-up below tests the returned pointers instead.
void drop(zr_errstack_t *e) {
    if (e != nullptr) {
        fprintf(stderr, "%s\n", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE));
        zr_errstack_destroy(e);
    }
}

void BM_sml_bundle(benchmark::State &state) {
    const std::string interfaces = server_ip + "/M4";
    zr_sml_options_t so{server_ip.c_str(), 0, 2, nullptr, interfaces.c_str(), nullptr, 7};
    zr_sml_options_t co{client_ip.c_str(), 0, 1, nullptr, "*/M4", nullptr, 7};
    zr_sml_t *server = nullptr, *client = nullptr;
    drop(zr_sml_create(&so, &server));
    drop(zr_sml_create(&co, &client));
    zr_listener_t *listener = nullptr;
    drop(zr_listener_create(server_ip.c_str(), 0, 4, &listener));
    if (server == nullptr || client == nullptr || listener == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        zr_socket_t *control = nullptr;
        drop(zr_socket_connect(server_ip.c_str(), zr_listener_get_port(listener), 5000, 13, nullptr,
                               &control));
        zr_socket_t *accepted = nullptr;
        drop(zr_listener_accept(listener, 5000000, 13, 5000, &accepted));
        zr_sml_bundle_t *rx = nullptr, *tx = nullptr;
        // The server's half runs on its own thread, so both ends of the control connection are
        // served at the same time.
        auto other = std::async(std::launch::async,
                                [&] { return zr_sml_create_accepted(server, accepted, &rx); });
        int ok = zr_sml_create_client(client, control, nullptr, &tx);
        // other.get() is evaluated first, so the server's half has finished before its result in
        // rx is used.
        if (other.get() != 1 || ok != 1) {
            state.SkipWithError("bundle set-up failed");
            break;
        }
        std::thread sink([&] {
            std::vector<uint8_t> buf(1 << 20);
            size_t got = 0;
            while (got < total) {
                uint32_t available = 0;
                drop(zr_sml_read_poll(server, rx, 1000000, &available));
                int32_t n = zr_sml_read(server, rx, buf.data(), int32_t(buf.size()));
                // A result of 0 or -2 sends the loop back to the poll; other negative values end
                // the reader.
                if (n < 0 && n != -2)
                    break;
                if (n > 0)
                    got += size_t(n);
            }
        });
        for (size_t off = 0; off < total;) {
            size_t at = off % data.size();
            // A write stops at the end of the pattern, at the end of the transfer or at 1 MiB,
            // whichever is nearest. With 100 bytes of pattern left it offers 100, then starts
            // again at offset 0.
            int32_t n =
                zr_sml_write(client, tx, data.data() + at,
                             int32_t(std::min({data.size() - at, total - off, size_t(1) << 20})));
            if (n == -1)
                break;
            // Advances by what was accepted, so a short write resumes at the right byte.
            if (n > 0)
                off += size_t(n);
        }
        // The reader uses rx, so it must end before the bundles are destroyed.
        sink.join();
        zr_sml_bundle_destroy(client, tx);
        zr_sml_bundle_destroy(server, rx);
    }
    zr_listener_close(listener);
    zr_sml_destroy(client);
    zr_sml_destroy(server);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_tcp_transfer(benchmark::State &state) {
    korvane_bench::tcp_transfer(state, server_ip, data, total);
}

// Wall time is used because part of the work runs on other threads, which the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_sml_bundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_tcp_transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    server_ip = korvane_bench::free_loopback({1063});
    client_ip = korvane_bench::free_loopback({1063});
    data.resize(size_t(8) << 20);
    // Keeps bits 13 to 20 of the product: index 0 gives 0, index 1 gives 187.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return korvane_bench::run_and_print(
        argc, argv, {{"sml-4-strands-vs-tcp", "BM_sml_bundle", "BM_tcp_transfer", 1e6, "MB/s"}});
}
