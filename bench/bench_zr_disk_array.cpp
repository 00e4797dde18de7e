// Disk array buffer transfers of 1 MiB per file over 4 files, beside 4 threads doing pread and
// pwrite of the same regions; and disk bitmap run reads (file in the page cache) beside pread
// plus an MD5 of the same run bytes. Both on the real file system, in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_array.h"
#include "utility/storage/zr_disk_array_buffer.h"
#include "utility/storage/zr_disk_bitmap.h"

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Two fixtures, each built on first use and kept until the process ends, hold the library's files
// and the plain reference files, and the benchmarks of a pair share one. Setup writes the regions
// once, so the read benchmarks find data whatever order they run in. The threaded references go
// through pool, which moves all four regions in lockstep rounds, so one round equals one
// whole-buffer call. main prints the pairs and then removes the scratch directory.
constexpr uint32_t block_size = 4096;
constexpr uint32_t files = 4;
constexpr uint64_t run_blocks = 256; // 1 MiB runs: a buffer of 4 runs is 1 MiB in each file
constexpr uint32_t buffer_blocks = files * run_blocks;
constexpr uint64_t region = run_blocks * block_size;
constexpr uint32_t run_bytes = 4096; // disk bitmap runs
constexpr uint32_t bitmap_runs = 256;

std::string directory() {
    return korvane_bench::scratch_directory("bench_zr_disk_array");
}

using korvane_bench::check;

struct array_fixture {
    zr_disk_array_t *array = nullptr;
    zr_disk_array_buffer_t *buffer = nullptr;
    std::vector<int> plain; // the reference files, one per disk array file
    array_fixture() {
        uint32_t changed = 0;
        check(zr_disk_array_open(&array, (directory() + "/arr").c_str(), ".dat", files, 0,
                                 run_blocks, block_size, 0, 0, nullptr, &changed));
        buffer = zr_disk_array_buffer_create(array, 0, buffer_blocks, 4096, 0);
        // Gives neighbouring blocks different contents. memset keeps only the low byte of b, so
        // block 257 is filled with 1, as block 1 is.
        for (uint32_t b = 0; b < buffer_blocks; ++b)
            memset(zr_disk_array_buffer_block_address(buffer, b), int(b), block_size);
        check(zr_disk_array_write_buffer(array, nullptr, buffer));
        std::vector<uint8_t> bytes(region, 7);
        for (uint32_t i = 0; i < files; ++i) {
            std::string path = directory() + "/plain" + std::to_string(i);
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // The whole 1 MiB has to exist, as the pread benchmark aborts on a short read. A
            // failed open is caught here too, because pwrite on -1 fails.
            if (pwrite(fd, bytes.data(), region, 0) != ssize_t(region))
                abort();
            plain.push_back(fd);
        }
    }
};

// The first caller pays for the setup; the benchmarks call this ahead of their loops, so that cost
// is not timed.
array_fixture &arrays() {
    static array_fixture f;
    return f;
}

// Four threads that each move one region of one file per round: the reference.
class pool {
public:
    // Starts three threads, for indexes 1 to 3. Index 0 is done by the caller of round, which
    // makes up the four that each barrier waits for.
    explicit pool(std::function<void(uint32_t)> work) : work_(std::move(work)) {
        for (uint32_t i = 1; i < files; ++i)
            threads_.emplace_back([this, i] {
                for (;;) {
                    start_.arrive_and_wait();
                    // Tested between the start barrier and the work, so a worker released by the
                    // destructor leaves without touching work_ or done_.
                    if (stop_)
                        return;
                    work_(i);
                    done_.arrive_and_wait();
                }
            });
    }
    // Takes the caller's place at the start barrier one last time to release the workers. stop_
    // can be a plain bool because it is written before arriving there and read only after the
    // barrier opens.
    ~pool() {
        stop_ = true;
        start_.arrive_and_wait();
        for (std::thread &t : threads_)
            t.join();
    }
    // Returns only when all four regions are done, so the slowest thread sets the time of a round.
    // Only one thread may call it, since each barrier counts exactly four arrivals.
    void round() {
        start_.arrive_and_wait();
        work_(0);
        done_.arrive_and_wait();
    }

private:
    std::function<void(uint32_t)> work_;
    std::barrier<> start_{files}, done_{files};
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

void BM_disk_array_read_buffer(benchmark::State &state) {
    array_fixture &f = arrays();
    for (auto _ : state) {
        uint32_t flag = 0;
        check(zr_disk_array_read_buffer(f.array, nullptr, f.buffer, &flag));
    }
    // One buffer call covers all files: 4 * 1048576 = 4194304 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * files * region);
}

void BM_disk_array_write_buffer(benchmark::State &state) {
    array_fixture &f = arrays();
    for (auto _ : state)
        check(zr_disk_array_write_buffer(f.array, nullptr, f.buffer));
    state.SetBytesProcessed(int64_t(state.iterations()) * files * region);
}

void BM_threads_pread(benchmark::State &state) {
    array_fixture &f = arrays();
    std::vector<std::vector<uint8_t>> memory(files, std::vector<uint8_t>(region));
    // Declared after memory, so it is destroyed first and its threads are joined before the
    // buffers they use go away. Each index has a buffer and file of its own, so no locking is
    // needed.
    pool threads([&](uint32_t i) {
        if (pread(f.plain[i], memory[i].data(), region, 0) != ssize_t(region))
            abort();
    });
    for (auto _ : state)
        threads.round();
    state.SetBytesProcessed(int64_t(state.iterations()) * files * region);
}

void BM_threads_pwrite(benchmark::State &state) {
    array_fixture &f = arrays();
    std::vector<std::vector<uint8_t>> memory(files, std::vector<uint8_t>(region, 3));
    pool threads([&](uint32_t i) {
        if (pwrite(f.plain[i], memory[i].data(), region, 0) != ssize_t(region))
            abort();
    });
    for (auto _ : state)
        threads.round();
    state.SetBytesProcessed(int64_t(state.iterations()) * files * region);
}

struct bitmap_fixture {
    zr_disk_bitmap_t *bitmap = nullptr;
    zr_memory_bitmap_t *memory = nullptr;
    int plain = -1;
    bitmap_fixture() {
        uint32_t created = 0, trimmed = 0;
        uint64_t bytes = 0;
        check(zr_disk_bitmap_open((directory() + "/bm").c_str(), uint64_t(run_bytes) * 8, 0, 0,
                                  nullptr, nullptr, &bitmap, &created, &trimmed, &bytes));
        memory = zr_bitmap_create(run_bytes * 8);
        // A run of 4096 bytes holds 32768 bits; setting each third one, from 0 to 32766, gives
        // 10923 set bits. The same pattern is written to all 256 runs.
        for (uint32_t bit = 0; bit < run_bytes * 8; bit += 3)
            zr_bitmap_set(memory, bit);
        uint64_t grown = 0;
        for (uint64_t run = 0; run < bitmap_runs; ++run)
            check(zr_disk_bitmap_write(bitmap, memory, run, nullptr, &grown));
        check(zr_disk_bitmap_flush(bitmap, nullptr, nullptr));
        std::string path = directory() + "/bm.plain";
        plain = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Each run takes 4096 + 16 = 4112 bytes, the extra 16 being the size of an MD5 digest, so
        // the file is 1052672 bytes long.
        std::vector<uint8_t> bytes_on_disk(uint64_t(run_bytes + 16) * bitmap_runs, 5);
        if (pwrite(plain, bytes_on_disk.data(), bytes_on_disk.size(), 0) !=
            ssize_t(bytes_on_disk.size()))
            abort();
    }
};

bitmap_fixture &bitmaps() {
    static bitmap_fixture f;
    return f;
}

void BM_disk_bitmap_read_run(benchmark::State &state) {
    bitmap_fixture &f = bitmaps();
    uint64_t run = 0;
    for (auto _ : state) {
        uint64_t grown = 0;
        // Cycles through the runs: after run 255 the remainder brings it back to 0, so no read
        // goes past what the fixture wrote.
        check(zr_disk_bitmap_read_run(f.bitmap, f.memory, run++ % bitmap_runs, nullptr, nullptr,
                                      &grown));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (run_bytes + 16));
}

void BM_pread_md5_run(benchmark::State &state) {
    bitmap_fixture &f = bitmaps();
    std::vector<uint8_t> bytes(run_bytes + 16);
    uint64_t run = 0;
    for (auto _ : state) {
        off_t at = off_t(run++ % bitmap_runs) * (run_bytes + 16);
        if (pread(f.plain, bytes.data(), bytes.size(), at) != ssize_t(bytes.size()))
            abort();
        uint8_t digest[16];
        // Reads 4112 bytes but hashes only the first 4096. The digest is not compared with
        // anything, as the file holds filler; DoNotOptimize keeps the result in use.
        sf_md5_buffer(bytes.data(), run_bytes, digest);
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (run_bytes + 16));
}

// The array pairs are timed by the wall clock, since the reference's work is spread over threads;
// the bitmap pair runs on the benchmark thread and keeps the default CPU time.
BENCHMARK(BM_disk_array_read_buffer)->UseRealTime();
BENCHMARK(BM_threads_pread)->UseRealTime();
BENCHMARK(BM_disk_array_write_buffer)->UseRealTime();
BENCHMARK(BM_threads_pwrite)->UseRealTime();
BENCHMARK(BM_disk_bitmap_read_run);
BENCHMARK(BM_pread_md5_run);

} // namespace

int main(int argc, char **argv) {
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"disk-array-read-buffer-4x1MiB-vs-4-threads", "BM_disk_array_read_buffer",
          "BM_threads_pread", 1e6, "MB/s", 0.8},
         {"disk-array-write-buffer-4x1MiB-vs-4-threads", "BM_disk_array_write_buffer",
          "BM_threads_pwrite", 1e6, "MB/s", 0.8},
         {"disk-bitmap-read-run-vs-pread-md5", "BM_disk_bitmap_read_run", "BM_pread_md5_run", 1e6,
          "MB/s", 0.8}});
    // Removal waits until the run is over, because the fixtures use these files throughout. The
    // error_code overload does not throw for a file system error, so rc is still returned.
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
    return rc;
}
