// B+ trees of 4096-byte nodes and 16-byte keys, each beside a reference in the same run: warm
// lookups among 1,000,000 keys with every node cached against std::map; cold lookups (caches
// emptied, the files in the page cache) against a pread and an MD5 of as many nodes; inserts
// that flush every change against bare one-block disk-stash commits.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "utility/core/zr_md5.h"
#include "utility/storage/bplustree.h"
#include "utility/storage/zr_disk_stash.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Pairs each tree operation with a reference and hands the pairs to run_and_print. The two lookup
// benchmarks, the map and the pread reference share one fixture, built on first use; the insert
// and stash benchmarks each keep files of their own in statics. The cold lookups empty the caches
// of the same tree that the warm ones use, so the warm benchmark fills them again before timing.
// Files are made under one scratch directory, which main removes after the run.
constexpr uint32_t S = 4096, K = 16, KEYS = 1000000;

// Called anew wherever a path is needed, so it has to give the same directory each time: the pread
// reference reopens the tree's file through it and main deletes it.
std::string directory() {
    return korvane_bench::scratch_directory("bench_bplustree");
}

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

// Key n: big-endian in the last eight bytes, so that byte order is number order; the keys in
// the trees are the even numbers, so that a lookup may also miss.
std::string key_of(uint64_t n) {
    return korvane_bench::numbered_key(n, K);
}

// The tree and the map hold the same million pairs and are asked for the same probes, so a
// difference in speed comes from the structures and not from the data.
struct lookup_fixture {
    bplustree_t *tree = nullptr;
    std::map<std::string, uint64_t> map;
    std::vector<std::string> probes;
    uint32_t levels = 0;
    lookup_fixture() {
        const std::string path = directory() + "/lookups";
        uint64_t size = 0;
        check(bplustree_create(path.c_str(), S, K, 0, nullptr, log(), &size));
        check(bplustree_open(&tree, nullptr, path.c_str(), K, 20000, 400, "bench", log()));
        bplustree_rebuild_begin(tree);
        for (uint64_t n = 0; n < KEYS; ++n) {
            // Key 2n carries value n, so key 10 holds 5 and odd keys are absent. Keys are added in
            // ascending byte order.
            const std::string k = key_of(2 * n);
            // The block only points at k's bytes, so k has to outlive the call; the cast is there
            // because the block's address is not const.
            zr_block_t kb{reinterpret_cast<uint8_t *>(const_cast<char *>(k.data())), K};
            check(bplustree_rebuild_add(tree, &kb, nullptr, 1, n, log()));
            map.emplace(k, n);
        }
        check(bplustree_rebuild_end(tree));
        check(bplustree_flush(tree, log(), nullptr));
        // Probes are drawn from 0 to 1,999,999, so about half are odd and miss. The fixed seed
        // repeats the same list on every run.
        std::mt19937_64 random(7);
        for (int i = 0; i < 4096; ++i)
            probes.push_back(key_of(random() % (2 * KEYS)));
        // The depth is read once the tree is complete, since the pread reference does one read per
        // level.
        bplustree_info_t info;
        bplustree_get_info(tree, &info);
        levels = info.levels;
    }
};

lookup_fixture &lookups() {
    static lookup_fixture f;
    return f;
}

// Creating and destroying the iterator is part of the measured cost. A missing key gives 0, which
// is also the value of key 0, so the result serves to keep the work alive and not to tell a hit
// from a miss.
uint64_t lookup(bplustree_t *tree, const std::string &key) {
    zr_block_t kb{reinterpret_cast<uint8_t *>(const_cast<char *>(key.data())), K};
    bplustree_iterator_t *it = nullptr;
    check(bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ONE_KEY, 0, &kb, log(), &it));
    const uint64_t value = bplustree_iterator_at_end(it) ? 0 : bplustree_iterator_get_value(it);
    bplustree_iterator_destroy(it);
    return value;
}

void BM_tree_warm_lookup(benchmark::State &state) {
    lookup_fixture &f = lookups();
    for (const std::string &k : f.probes) // every node the probes reach is cached
        benchmark::DoNotOptimize(lookup(f.tree, k));
    size_t i = 0;
    // The index wraps after 4096 probes, so each key timed here was already looked up in the pass
    // above.
    for (auto _ : state)
        benchmark::DoNotOptimize(lookup(f.tree, f.probes[i++ % f.probes.size()]));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_map_lookup(benchmark::State &state) {
    lookup_fixture &f = lookups();
    size_t i = 0;
    for (auto _ : state) {
        auto it = f.map.find(f.probes[i++ % f.probes.size()]);
        benchmark::DoNotOptimize(it == f.map.end() ? 0 : it->second);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_tree_cold_lookup(benchmark::State &state) {
    lookup_fixture &f = lookups();
    size_t i = 0;
    for (auto _ : state) {
        // Emptied before every lookup, inside the timed loop: otherwise later probes would find
        // the upper levels still cached. The cost of emptying is therefore counted too.
        bplustree_empty_caches(f.tree, nullptr);
        benchmark::DoNotOptimize(lookup(f.tree, f.probes[i++ % f.probes.size()]));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// What a cold lookup cannot do without: one read and one digest per level.
void BM_pread_md5_per_level(benchmark::State &state) {
    lookup_fixture &f = lookups();
    const int fd = open((directory() + "/lookups.dat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    // Counts whole nodes; a partial tail is dropped, so 10,000 bytes would give 2 and a read never
    // runs past the end.
    const off_t blocks = lseek(fd, 0, SEEK_END) / S;
    std::vector<uint8_t> node(S);
    std::mt19937_64 random(11);
    for (auto _ : state) {
        for (uint32_t l = 0; l < f.levels; ++l) {
            // Picks a random block, not a path through the tree: block 3 is read at offset 12288.
            if (pread(fd, node.data(), S, off_t(random() % blocks) * S) != ssize_t(S))
                abort();
            uint8_t digest[16];
            // Covers the first 4080 bytes of the node and leaves out the last 16.
            sf_md5_buffer(node.data(), S - 16, digest);
            benchmark::DoNotOptimize(digest[0]);
        }
    }
    close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_tree_insert_flushed(benchmark::State &state) {
    // The library may call this function several times while it settles the iteration count. The
    // static tree and counter carry on across those calls, so the file is created once and no key
    // repeats.
    static bplustree_t *tree = [] {
        const std::string path = directory() + "/inserts";
        uint64_t size = 0;
        check(bplustree_create(path.c_str(), S, K, 0, nullptr, log(), &size));
        bplustree_t *t = nullptr;
        check(bplustree_open(&t, nullptr, path.c_str(), K, 64, 16, "bench", log()));
        return t;
    }();
    static uint64_t n = 0;
    for (auto _ : state) {
        // The key takes n before the increment and the value takes it after, so key 0 is stored
        // with value 1. Keys rise steadily, so each insert lands after all earlier ones.
        const std::string k = key_of(n++);
        zr_block_t kb{reinterpret_cast<uint8_t *>(const_cast<char *>(k.data())), K};
        uint32_t inserted = 0, serial = 0;
        check(bplustree_insert(tree, &kb, nullptr, n, log(), &inserted, &serial));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_stash_commit_one_block(benchmark::State &state) {
    static zr_disk_stash_t *stash = nullptr;
    static uint64_t block = 0;
    if (stash == nullptr) {
        const std::string name = directory() + "/stash";
        std::vector<uint8_t> h(BPLUSTREE_HEADER_BYTES, 1);
        zr_block_t user{h.data(), BPLUSTREE_HEADER_BYTES};
        uint64_t size = 0;
        check(zr_disk_stash_create(name.c_str(), &user, S, 10, 10, nullptr, &size));
        zr_block_t *header = nullptr, *journal_header = nullptr;
        uint32_t existed = 0, used = 0;
        check(zr_disk_stash_open(name.c_str(), 1, 64, 0, "bench", nullptr, log(), &stash, &header,
                                 &existed, &used, &journal_header));
        // One block is allocated at setup and rewritten by every commit, so the iterations
        // allocate nothing further.
        check(zr_disk_stash_allocate_block(stash, &block));
    }
    for (auto _ : state) {
        // The journal is prepared first, then the header and slot 0 are filled through the
        // addresses the stash hands back, and only then is the change committed.
        check(zr_disk_stash_prepare_journal(stash, 1));
        zr_block_t header{};
        zr_disk_stash_get_user_header(stash, &header);
        memset(header.address, 2, header.length);
        zr_block_t slot{};
        zr_disk_stash_set_user_block(stash, 0, block, &slot);
        memset(slot.address, 3, slot.length);
        check(zr_disk_stash_commit(stash, nullptr, nullptr));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_tree_warm_lookup);
BENCHMARK(BM_map_lookup);
BENCHMARK(BM_tree_cold_lookup);
BENCHMARK(BM_pread_md5_per_level);
// Rates come from wall time, since CPU time would leave out waiting for the disk. This also
// appends /real_time to the benchmark's name, which the names in main have to match.
BENCHMARK(BM_tree_insert_flushed)->UseRealTime();
BENCHMARK(BM_stash_commit_one_block)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"bplustree-warm-lookup-vs-std-map", "BM_tree_warm_lookup", "BM_map_lookup", 1,
          "lookups/s", 0.2},
         {"bplustree-cold-lookup-vs-pread-md5", "BM_tree_cold_lookup", "BM_pread_md5_per_level", 1,
          "lookups/s", 0.5},
         {"bplustree-insert-flushed-vs-stash-commit", "BM_tree_insert_flushed/real_time",
          "BM_stash_commit_one_block/real_time", 1, "inserts/s", 0.8}});
    // The error_code overload keeps a failed removal from throwing, and the status returned is
    // still that of the run.
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
    return rc;
}
