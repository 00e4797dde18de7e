// Bulk bytes per second through a transaction over loopback (direct writes of whole payloads,
// plain, under AES-256, and with the data CRC left out), beside a plain TCP transfer of the
// same bytes in the same run.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_listener.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs both ends of a connection in one process: the benchmark's thread connects, accepts, wraps
// each end in a transaction and writes, while a second thread reads the other end until 256 MiB
// have arrived. The mode decides what is set on the transactions before any data moves. main has
// to fill ip and data before the benchmarks run, since they read these globals.
constexpr size_t total = size_t(256) << 20;
std::string ip;
std::vector<uint8_t> data;

// Takes over the error, prints and destroys it, then lets the run go on, so callers test the
// pointers they got back.
void drop(zr_errstack_t *e) {
    if (e != nullptr) {
        fprintf(stderr, "%s\n", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE));
        zr_errstack_destroy(e);
    }
}

enum mode { plain, aes, no_data_crc };

void transfer(benchmark::State &state, mode m) {
    zr_listener_t *listener = nullptr;
    drop(zr_listener_create(ip.c_str(), 0, 4, &listener));
    if (listener == nullptr) {
        state.SkipWithError("listen failed");
        return;
    }
    static const uint8_t key[32] = {9, 8, 7};
    for (auto _ : state) {
        cs_t *client = nullptr;
        drop(cs_connect(ip.c_str(), zr_listener_get_port(listener), 10000, nullptr, nullptr,
                        nullptr, &client));
        zr_socket_t *accepted = nullptr;
        drop(zr_listener_accept(listener, 10000000, 13, 10000, &accepted));
        cs_t *server = nullptr;
        drop(cs_create_accepted(accepted, 10000, nullptr, &server));
        if (client == nullptr || server == nullptr) {
            state.SkipWithError("connect failed");
            break;
        }
        transact_t *tx = transact_create(client);
        transact_t *rx = transact_create(server);
        transact_set_authenticated(rx);
        if (m == aes) {
            transact_send_encrypt(tx->send, &ef_aes256cbc, key, 32);
            transact_receive_decrypt(rx->receive, &ef_aes256cbc, key, 32);
        }
        if (m == no_data_crc)
            drop(transact_disable_data_crc(tx, 1));
        std::thread sink([&] {
            std::vector<uint8_t> buf(1 << 20);
            size_t got = 0;
            while (got < total) {
                // Another parcel is received only once the bytes already held for 1 are used up.
                // An error from receiving ends the thread early.
                if (transact_available(rx, 1) == 0 &&
                    transact_receive_parcel_nothrow(rx) != nullptr)
                    break;
                got += transact_read(rx, 1, buf.data(), uint32_t(buf.size()));
            }
        });
        for (size_t off = 0; off < total; off += PARCEL_MAX_PAYLOAD)
            drop(transact_write_direct(tx, 1, data.data() + off % data.size(), 0x40000, false));
        // The thread holds rx by reference, so it must finish before rx is destroyed.
        sink.join();
        transact_destroy(tx);
        transact_destroy(rx);
        drop(cs_destroy(client));
        drop(cs_destroy(server));
    }
    zr_listener_close(listener);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_transact_plain(benchmark::State &state) {
    transfer(state, plain);
}
void BM_transact_aes256(benchmark::State &state) {
    transfer(state, aes);
}
void BM_transact_no_data_crc(benchmark::State &state) {
    transfer(state, no_data_crc);
}
void BM_tcp_transfer(benchmark::State &state) {
    korvane_bench::tcp_transfer(state, ip, data, total);
}

// Real time is used because the work is split over two threads, and the default CPU time covers
// only the benchmark's own.
BENCHMARK(BM_transact_plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_transact_aes256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_transact_no_data_crc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_tcp_transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    ip = korvane_bench::free_loopback({});
    data.resize(size_t(8) << 20);
    // The product is shifted before it is cut to a byte: i = 1 gives 324027, stored as 187.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return korvane_bench::run_and_print(
        argc, argv,
        {{"transact-direct-vs-tcp", "BM_transact_plain", "BM_tcp_transfer", 1e6, "MB/s"},
         {"transact-aes256-vs-tcp", "BM_transact_aes256", "BM_tcp_transfer", 1e6, "MB/s"},
         {"transact-no-data-crc-vs-tcp", "BM_transact_no_data_crc", "BM_tcp_transfer", 1e6,
          "MB/s"}});
}
