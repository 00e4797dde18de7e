// Data-mover throughput: a 1 GiB file written with dm_write from memory and read back with
// dm_read into memory over loopback against the appliance's data mover (its files kept in
// memory). The write, which copies the caller's bytes into cache pages and sends them, is
// paired with plain TCP sending the same bytes from a file (a copy into its buffer, then the
// send); the read with plain TCP sending from memory into a reader that drops the bytes; the
// read with checksums on with the same read with them off. The bytes are 1 GiB of their own
// in memory, not a small buffer over and over: every side of a pair reads them from memory as
// cold as the appliance's file is. Plain TCP into a reader that keeps to the client's cache
// pages shows what that structure costs by itself.
#include "appliance/dm_server.h"
#include "bench/figures.h"
#include "bench/loopback.h"
#include "tests/support/page_bytes.h"
#include "lib/stspiKorvane/pgnimage.h"
#include "transport/dm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t total = size_t(1) << 30;
constexpr size_t piece = size_t(1) << 20;

struct rig {
    std::string root;
    std::string address;
    dm_server_t *server = nullptr;
    dm_client *client = nullptr;
    korvane_test::page_bytes data;

    rig() {
        // The appliance keeps the file in memory, so the figure is the transport's alone.
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = base + "/korvane-bench-dm-XXXXXX";
        root = ::mkdtemp(templ.data()) != nullptr ? templ : base;
        address = korvane_bench::free_loopback({3095});
        data.resize(total);
        std::mt19937_64 gen(3);
        for (size_t i = 0; i < total; i += 8) {
            uint64_t w = gen();
            std::memcpy(data.data() + i, &w, 8);
        }
        dm_server_options o;
        o.root = root;
        o.address = address;
        int rc = 0;
        server = dm_server_start(o, &rc);
        client = dm_session(address.c_str(), 3095, nullptr, nullptr, 0, 1, 0, nullptr, 0, 0, &rc);
        if (server == nullptr || client == nullptr) {
            std::fprintf(stderr, "bench_dm: set-up failed (%d)\n", rc);
            return;
        }
        // The bytes as a file, for the reference that sends them from one.
        {
            std::FILE *src = std::fopen((root + "/source").c_str(), "wb");
            if (src != nullptr)
                std::fwrite(data.data(), 1, total, src);
            if (src != nullptr)
                std::fclose(src);
        }
        // The file the reads use, whichever benchmark runs first.
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "bench.img", DM_O_CREATE_IMAGE, &err);
        for (size_t off = 0; df != nullptr && off < total; off += piece)
            dm_write(df, data.data() + off, off, int32_t(piece));
        if (df != nullptr)
            dm_close(df);
    }
    ~rig() {
        dm_shutdown(client);
        dm_server_stop(server);
        std::remove((root + "/bench.img").c_str());
        std::remove((root + "/source").c_str());
        ::rmdir(root.c_str());
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

void dm_write_file(benchmark::State &state) {
    rig &r = the_rig();
    for (auto _ : state) {
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(r.client, "bench.img", DM_O_CREATE_IMAGE, &err);
        if (df == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t off = 0; off < total; off += piece)
            if (dm_write(df, r.data.data() + off, off, int32_t(piece)) != int32_t(piece)) {
                state.SkipWithError("write failed");
                break;
            }
        if (dm_close(df) != 0)
            state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(dm_write_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the file in pieces of step bytes; with a digest, asks for each piece's.
void read_the_file(benchmark::State &state, size_t step, uint8_t *digest) {
    rig &r = the_rig();
    korvane_test::page_bytes buf(piece);
    for (auto _ : state) {
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(r.client, "bench.img", DM_O_OPEN_IMAGE, &err);
        if (df == nullptr || df->stats.sz < total) {
            state.SkipWithError("the file is not there");
            if (df != nullptr)
                dm_close(df);
            return;
        }
        for (size_t off = 0; off < total; off += step)
            if (dm_read(df, buf.data() + off % piece, off, int32_t(step), digest) !=
                int32_t(step)) {
                state.SkipWithError("read failed");
                break;
            }
        dm_close(df);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void dm_read_file(benchmark::State &state) {
    read_the_file(state, piece, nullptr);
}
BENCHMARK(dm_read_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same read with compressed-data checksums on, as the plugin reads then: no digest asked
// for, the page digests taken side by side in the vector lanes the plugin registers.
void dm_read_file_checksums(benchmark::State &state) {
    int before = get_comp_data_chksums();
    set_comp_data_chksums(1);
    pgn_dm_vector_digests();
    read_the_file(state, piece, nullptr);
    set_comp_data_chksums(before);
}
BENCHMARK(dm_read_file_checksums)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes over one plain TCP connection on the same loopback, into a reader that
// drops them.
void tcp_transfer(benchmark::State &state) {
    rig &r = the_rig();
    korvane_bench::tcp_transfer(state, r.address, r.data, total);
}
BENCHMARK(tcp_transfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same plain TCP with a reader that works as the data-mover client's page cache makes it:
// each page's bytes received into the next of the cache's pages, then copied out into the
// caller's buffer. Beside plain TCP, what that structure costs on this machine: the most that
// receiving replies straight into the caller's buffer would buy.
void through_pages(benchmark::State &state, bool receiving_thread) {
    rig &r = the_rig();
    korvane_test::TcpReference tcp(r.address);
    for (auto _ : state)
        if (!tcp.transfer_through_pages(r.data.data(), r.data.size(), total, DM_PAGE_SIZE,
                                        size_t(dm_page_count(0, nullptr)), piece,
                                        receiving_thread)) {
            state.SkipWithError("transfer failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void tcp_through_pages(benchmark::State &state) {
    through_pages(state, false);
}
BENCHMARK(tcp_through_pages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with a thread of the reader's own receiving into the pages while the reader copies
// out: what a client would buy by receiving on a thread of its own, beside the reader that
// receives only while it waits, as the data-mover client does.
void tcp_through_pages_receiving_thread(benchmark::State &state) {
    through_pages(state, true);
}
BENCHMARK(tcp_through_pages_receiving_thread)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes read piece by piece from their file and sent, as a program sending the file
// would.
void tcp_transfer_file(benchmark::State &state) {
    rig &r = the_rig();
    std::string source = r.root + "/source";
    korvane_bench::tcp_transfer(state, r.address, r.data, total, source.c_str());
}
BENCHMARK(tcp_transfer_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(
        argc, argv,
        {{"dm-write-1GiB-vs-tcp-file", "dm_write_file", "tcp_transfer_file", 1e6, "MB/s", 0.8},
         {"dm-read-1GiB-vs-tcp", "dm_read_file", "tcp_transfer", 1e6, "MB/s", 0.8},
         {"dm-read-checksums-vs-off", "dm_read_file_checksums", "dm_read_file", 1e6, "MB/s", 0.5},
         {"tcp-through-cache-pages-vs-tcp", "tcp_through_pages", "tcp_transfer", 1e6, "MB/s"},
         {"dm-read-1GiB-vs-tcp-through-cache-pages", "dm_read_file", "tcp_through_pages", 1e6,
          "MB/s"},
         {"tcp-through-cache-pages-receiving-thread-vs-none", "tcp_through_pages_receiving_thread",
          "tcp_through_pages", 1e6, "MB/s"}},
        korvane_bench::TRANSFER_PAIRING);
}
