// Disk heap data lists of 25,020 bytes (a page of 1,000 records) on the real file system:
// reads (file in the page cache) beside pread plus an MD5 of the same bytes, and stores beside
// pwrite of the same bytes, in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/zr_disk_heap1.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Measures reading and storing one fixed-size list through the heap, against plain file calls on
// equal data. The read pair shares a fixture that puts record i in both the heap and the plain
// file, so both sides walk the same records in the same order. The store pair starts each run from
// a new file and deletes it afterwards. main prints both pairs and removes the scratch directory.
constexpr uint32_t list_bytes = 25020;
constexpr uint32_t block_size = 4096;
constexpr uint32_t lists = 400;  // 10 MB to read from
constexpr int64_t stores = 2000; // 50 MB per store run

std::string directory() {
    return korvane_bench::scratch_directory("bench_zr_disk_heap1");
}

// Fills a list with a pattern that can be made again from i alone. Only the low 8 bits are kept: i
// = 10, k = 0 gives 310, stored as 54.
std::vector<uint8_t> record(uint32_t i) {
    std::vector<uint8_t> r(list_bytes);
    for (uint32_t k = 0; k < list_bytes; ++k)
        r[k] = static_cast<uint8_t>(i * 31 + k * 7);
    return r;
}

using korvane_bench::check;

// Creates the file and then opens it with the same config. The caller owns the returned heap: the
// store benchmark closes its own, while the read fixture keeps one open.
zr_disk_heap1_t *fresh_heap(const std::string &name) {
    std::string path = directory() + "/" + name;
    zr_disk_heap1_config_t config{};
    uint64_t size = 0;
    check(zr_disk_heap1_create(path.c_str(), nullptr, block_size, &config, nullptr, &size));
    zr_disk_heap1_t *heap = nullptr;
    check(zr_disk_heap1_open(&heap, nullptr, &config, nullptr, path.c_str(), nullptr));
    return heap;
}

// A heap of stored lists, and a plain file of the same bytes, both read once into the cache.
struct read_fixture {
    zr_disk_heap1_t *heap = nullptr;
    std::vector<uint64_t> addresses;
    int plain = -1;
    read_fixture() {
        heap = fresh_heap("read.dat");
        std::string plain_path = directory() + "/read.plain";
        plain = open(plain_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (uint32_t i = 0; i < lists; ++i) {
            std::vector<uint8_t> r = record(i);
            uint64_t at = 0;
            check(zr_disk_heap1_store(heap, nullptr, r.data(), list_bytes, 0, &at));
            // The heap chooses where a list goes, so its address has to be remembered for the
            // reads. In the plain file the place follows from the index: list 2 starts at 50040.
            addresses.push_back(at);
            if (pwrite(plain, r.data(), list_bytes, off_t(i) * list_bytes) != list_bytes)
                abort();
        }
        check(zr_disk_heap1_flush(heap, nullptr));
    }
};

read_fixture &reads() {
    static read_fixture f;
    return f;
}

void BM_disk_heap_read(benchmark::State &state) {
    read_fixture &f = reads();
    uint32_t i = 0;
    for (auto _ : state) {
        uint8_t *data = nullptr;
        uint32_t n = 0;
        uint64_t linked = 0;
        check(zr_disk_heap1_read(f.heap, nullptr, f.addresses[i++ % lists], &data, &n, &linked));
        benchmark::DoNotOptimize(data[n - 1]);
        // Each read hands back a buffer that the caller must free, so the cost of allocating and
        // freeing is part of the heap's time; the pread reference reuses one buffer.
        zr_mem_free(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * list_bytes);
}

void BM_pread_md5(benchmark::State &state) {
    read_fixture &f = reads();
    std::vector<uint8_t> buffer(list_bytes);
    uint32_t i = 0;
    for (auto _ : state) {
        off_t at = off_t(i++ % lists) * list_bytes;
        if (pread(f.plain, buffer.data(), list_bytes, at) != list_bytes)
            abort();
        uint8_t digest[16];
        sf_md5_buffer(buffer.data(), list_bytes, digest);
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * list_bytes);
}

void BM_disk_heap_store(benchmark::State &state) {
    zr_disk_heap1_t *heap = fresh_heap("store.dat");
    std::vector<uint8_t> r = record(7);
    for (auto _ : state) {
        uint64_t at = 0;
        check(zr_disk_heap1_store(heap, nullptr, r.data(), list_bytes, 0, &at));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * list_bytes);
    // Closing comes after the timed loop and before the unlink, so neither counts towards the
    // stores.
    check(zr_disk_heap1_close(heap, nullptr));
    unlink((directory() + "/store.dat").c_str());
}

void BM_pwrite(benchmark::State &state) {
    std::string path = directory() + "/store.plain";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> r = record(7);
    off_t at = 0;
    for (auto _ : state) {
        if (pwrite(fd, r.data(), list_bytes, at) != list_bytes)
            abort();
        // Each write extends the file by one list, so 2000 iterations leave 50040000 bytes. No
        // sync is made in the loop.
        at += list_bytes;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * list_bytes);
    close(fd);
    unlink(path.c_str());
}

BENCHMARK(BM_disk_heap_read);
BENCHMARK(BM_pread_md5);
// A fixed count makes both store benchmarks write the same amount. Left to itself, the benchmark
// library would choose the iterations by speed, and the two files would grow to different sizes.
BENCHMARK(BM_disk_heap_store)->Iterations(stores);
BENCHMARK(BM_pwrite)->Iterations(stores);

} // namespace

int main(int argc, char **argv) {
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"disk-heap-read-25020-vs-pread-md5", "BM_disk_heap_read", "BM_pread_md5", 1e6, "MB/s"},
         {"disk-heap-store-25020-vs-pwrite", "BM_disk_heap_store", "BM_pwrite", 1e6, "MB/s"}});
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
    return rc;
}
