// Repairing the index of a strand system of 100,000 two-segment strands, beside the same data
// file scanned for first lists and every list of each strand read (the work the repairer cannot
// avoid), in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "utility/core/zr_array.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"
#include "utility/storage/zr_latch.h"
#include "utility/storage/zr_strand.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The BLOB store's shapes: a SHA-1 tag as the key, the short header as user data, its node and
// block sizes, and the scan regions and caches its index rebuild gives the repairer.
constexpr uint32_t K = 20, U = 104, NODE = 8192, BLOCK = 1024, STRANDS = 100000, REGION = 4096,
                   LEAF_CACHE = 4096, INTERNAL_CACHE = 8192;

// The folder is made on the first call and later calls give the same path, so the builder of the
// data file, the repairer and the clean-up in main agree on it.
std::string directory() {
    return korvane_bench::scratch_directory("bench_zr_strand");
}

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

// Tags are digests: their order has nothing to do with where the strands lie in the data file.
std::string key_of(uint64_t n) {
    // Multiplying by an odd number modulo 2^64 is one-to-one, so different n give different keys.
    // For n = 1 the key is twelve zero bytes followed by 9E 37 79 B9 7F 4A 7C 15.
    return korvane_bench::numbered_key(n * 0x9E3779B97F4A7C15ull, K);
}

// The data file of the strands (first segment: key, user data, padding), written once.
const std::string &data_file() {
    // The initialiser of a local static runs once, so both benchmarks work on one file, whichever
    // of them runs first.
    static const std::string path = [] {
        zr_disk_heap1_config_t config{4096, 0, 0, 0, 0};
        uint64_t size = 0;
        check(zr_strand_system_create(directory().c_str(), "blob", K, U, NODE, BLOCK, &config,
                                      nullptr, log(), &size));
        const std::string data = directory() + "/blob_data.dat";
        zr_disk_heap1_t *heap = nullptr;
        // The strands go straight into the disk heap and not through the strand system, so this
        // loop adds no index entries; making them is the repairer's work.
        check(zr_disk_heap1_open(&heap, "bench heap", &config, nullptr, data.c_str(), log()));
        const std::string later(100, 'l');
        zr_array_t *addresses = zr_array_create_with_count(sizeof(uint64_t), 2);
        for (uint64_t n = 0; n < STRANDS; ++n) {
            // 20 + 104 + 24 = 148 bytes. Key and user data must lead in this order, because
            // BM_repair_index cuts them out at offsets 0 and 20.
            std::string first = key_of(n) + std::string(U, 'u') + std::string(24, 'p');
            zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
            // Both blocks borrow the bytes of first and later, which therefore have to live until
            // the store call has returned.
            zr_block_t a{reinterpret_cast<uint8_t *>(first.data()), uint32_t(first.size())};
            zr_block_t b{reinterpret_cast<uint8_t *>(const_cast<char *>(later.data())),
                         uint32_t(later.size())};
            zr_array_append(blocks, &a);
            zr_array_append(blocks, &b);
            check(zr_disk_heap1_store_array(heap, log(), blocks, addresses));
            zr_array_destroy(blocks);
        }
        zr_array_destroy(addresses);
        check(zr_disk_heap1_close(heap, log()));
        return data;
    }();
    return path;
}

void BM_repair_index(benchmark::State &state) {
    // Called for its effect: a first call builds the file here, outside the timed loop.
    data_file();
    uint64_t strands = 0;
    for (auto _ : state) {
        zr_strand_repairer_t *r = nullptr;
        check(zr_strand_repairer_create(&r, directory().c_str(), "blob", "bench", K, U, NODE,
                                        LEAF_CACHE, INTERNAL_CACHE, REGION, BLOCK, false, nullptr,
                                        nullptr, log()));
        // Each turn handles one strand: read its segments up to the last, insert its key, then
        // advance to the next strand.
        while (!zr_strand_repairer_at_end(r)) {
            zr_block_t *data = nullptr, *first = nullptr;
            bool last = false;
            check(zr_strand_repairer_read(r, log(), &first, &last));
            // The later segments are read and dropped at once, while the first is kept for its
            // key. A strand of one segment sets last on the first read and skips this loop.
            while (!last) {
                check(zr_strand_repairer_read(r, log(), &data, &last));
                zr_block_destroy(data);
            }
            zr_block_t key{zr_block_get_address(first), K};
            zr_block_t user{zr_block_get_address(first) + K, U};
            check(zr_strand_repairer_insert(r, &key, &user, log()));
            // Freed only after the insert, since key and user point into it.
            zr_block_destroy(first);
            check(zr_strand_repairer_advance(r, log()));
            ++strands;
        }
        check(zr_strand_repairer_destroy(r, true, log()));
    }
    state.SetItemsProcessed(int64_t(strands));
}

void BM_scan_and_read(benchmark::State &state) {
    const std::string &path = data_file();
    uint64_t strands = 0;
    for (auto _ : state) {
        zr_file_parallel_t *file = nullptr;
        check(zr_wrapper_file_parallel_open(nullptr, nullptr, log(), &file, path.c_str(),
                                            FILE_READ_ONLY | FILE_BINARY | FILE_HINT_RANDOM));
        uint64_t length = 0;
        check(zr_wrapper_file_get_size(nullptr, nullptr, log(), path.c_str(), &length));
        zr_counter_set_t *counters = zr_counter_set_create();
        // A region is 4096 blocks of 1024 bytes, so at moves on by 4 MiB, starting behind the
        // file's header. The cast makes the product 64 bits wide.
        for (uint64_t at = ZR_DISK_HEAP1_HEADER_SIZE; at < length; at += uint64_t{REGION} * BLOCK) {
            zr_array_t *candidates = nullptr;
            check(zr_disk_heap1_scan(file, log(), length, at, REGION, BLOCK, false, nullptr,
                                     &candidates));
            for (uint32_t i = 0; i < zr_array_count(candidates); ++i) {
                uint64_t address = *static_cast<uint64_t *>(zr_array_get(candidates, i));
                // The read takes the address of a segment and writes the address of the next one
                // into the same variable; 0 ends the strand.
                while (address != 0) {
                    uint8_t *data = nullptr;
                    uint32_t n = 0;
                    check(zr_disk_heap1_read_file(file, counters, length, BLOCK, nullptr, log(),
                                                  address, &data, &n, &address));
                    if (data != nullptr)
                        zr_mem_free(data);
                }
                ++strands;
            }
            zr_array_destroy(candidates);
        }
        zr_counter_set_destroy(counters);
        check(zr_wrapper_file_parallel_close(nullptr, nullptr, log(), file));
    }
    state.SetItemsProcessed(int64_t(strands));
}

// One iteration is one pass over all 100,000 strands. Fixing it also shapes the registered name,
// which main must repeat with its "/iterations:1/real_time" ending.
BENCHMARK(BM_repair_index)->Iterations(1)->UseRealTime();
BENCHMARK(BM_scan_and_read)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"strand-index-repair-vs-scan-and-read", "BM_repair_index/iterations:1/real_time",
          "BM_scan_and_read/iterations:1/real_time", 1, "strands/s", 0.5}});
    // With an error code the removal does not throw, and a failed clean-up leaves the exit status
    // as it was.
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
    return rc;
}
