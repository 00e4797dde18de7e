// The cluster cache on one disk: clusters of incompressible 16 KiB blocklets filled and
// committed (check-out, add, check-in, a write list of 4 clusters through the queue, the body
// tree and the header log) beside pwrite of the same body and header bytes with one fdatasync
// per body and one for the headers; cold reads of every blocklet through the blocklet cache
// beside pread of the same body files; warm reads of complete clusters beside memcpy plus MD5.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_rope.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Every timed figure counts payload in these units, and blocklet i of a cluster belongs at byte i
// * BLOCKLET of a read buffer.
constexpr uint32_t BLOCKLET = 16384;
// Clusters in one commit, and also the number of clusters each read benchmark takes from full, so
// a single commit is enough to prepare the reads.
constexpr uint32_t LIST = 4;

// Source bytes with their MD5, worked out once during set-up so that the fill in commit() can pass
// the hash along with the data.
struct blocklet {
    std::vector<uint8_t> data;
    uint8_t hash[16];
};

// One pool directory and the cache over it. Settings, states and directory last for the whole run,
// while the cache itself can be closed and opened again over them.
struct bench_pool {
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_statistics_t *stats = nullptr;
    zr_rope_t *dir = nullptr;
    vd_cluster_cache_t *cache = nullptr;
    std::vector<blocklet> blocklets;
    // Only ever rises, so no commit reuses a cluster number, whichever benchmark asks for it.
    uint32_t next = 1;          // the next new cluster
    // Stays 0 until the first commit, and BM_plain_commit uses that 0 to tell that it must commit
    // once itself.
    uint32_t body_bytes = 0;    // of one full cluster
    uint32_t entry_size = 0;    // of one header
    // Numbers in commit order; the read benchmarks take the first LIST of them.
    std::vector<uint32_t> full; // clusters committed, for the reads
    std::string plain;
    // Source of the plain body writes, which use O_DIRECT and therefore need an aligned address.
    uint8_t *aligned = nullptr;

    bench_pool() {
        const std::string root = korvane_bench::scratch_directory("bench_vd_cluster_cache");
        korvane_bench::check(vd_statistics_create(&stats));
        korvane_bench::check(vd_states_create(nullptr, &states));
        // Must come before the next call, which takes the initial compression function from these
        // settings.
        vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, 0);
        vd_states_get_initial_compression_function(states, settings);
        // The entry size is worked out from the settings and states, so it follows the compression
        // choice. The space settings below are multiples of it: room for 256 entries, with the low
        // threshold at 8 and the critical one at 4.
        const int64_t e = vd_cluster_header_log_entry_size(settings, states);
        entry_size = uint32_t(e);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 8 * e);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 4 * e);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 256 * e);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 16 * e);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 4 * e);
        mkdir((root + "/pool").c_str(), 0700);
        dir = zr_rope_create((root + "/pool/").c_str());
        // The log files and body directories are created once, here, before open() builds a cache
        // over them. Later calls of open() work on the same files.
        korvane_bench::check(
            vd_cluster_header_log_create_files(stats, settings, states, nullptr, dir));
        korvane_bench::check(vd_cluster_body_tree_create_directory(stats, nullptr, dir));
        open();
        // A fixed seed gives the same bytes on every run; random bytes leave nothing for a
        // compressor to gain.
        std::mt19937_64 rng(16);
        const uint32_t body = uint32_t(vd_settings_get(settings, VD_SETTING_CLUSTER_BODY_SIZE));
        // Eight blocklets more than the body size divides into, so the fill in commit() ends
        // because the cluster takes no more and not because the list runs out. A body size of 4
        // MiB would give 256 + 8 = 264. BM_memcpy_md5 leaves the eight spares out again.
        for (uint32_t i = 0; i < body / BLOCKLET + 8; ++i) {
            blocklet b;
            b.data.resize(BLOCKLET);
            for (auto &x : b.data)
                x = uint8_t(rng());
            unsigned int length = 0;
            EVP_Digest(b.data.data(), BLOCKLET, b.hash, &length, EVP_md5(), nullptr);
            blocklets.push_back(std::move(b));
        }
        plain = root + "/plain";
        mkdir(plain.c_str(), 0700);
        // The 4096-byte alignment is for O_DIRECT, which can refuse a buffer at an arbitrary
        // address.
        if (posix_memalign(reinterpret_cast<void **>(&aligned), 4096, body) != 0)
            abort();
        memset(aligned, 0x5A, body);
    }
    // Uses the states, settings and directory that the previous cache used, which is how clusters
    // committed before a close() can be checked out again afterwards.
    void open() {
        korvane_bench::check(vd_cluster_cache_create(nullptr, stats, states, dir, settings, nullptr,
                                                     nullptr, true, &cache));
    }
    // Leaves cache null, so open() has to run before anything else touches the pool.
    void close() {
        korvane_bench::check(vd_cluster_cache_empty(cache, nullptr));
        cache = nullptr;
    }
    // Fills LIST new clusters and commits them; answers the body bytes.
    uint64_t commit() {
        zr_array_t *numbers = zr_array_create(4);
        uint64_t bytes = 0;
        for (uint32_t k = 0; k < LIST; ++k) {
            const uint32_t n = next++;
            vd_cluster_t *c = nullptr;
            korvane_bench::check(vd_cluster_cache_checkout_no_budget(
                cache, nullptr, n, VD_CLUSTER_CACHE_COMPLETE, &c));
            // Any result other than 1 ends the fill. Each cluster is offered the same blocklets in
            // the same order, so the bodies of a list come out alike.
            for (const blocklet &b : blocklets)
                if (vd_cluster_add_blocklet(c, stats, nullptr, b.data.data(), BLOCKLET, BLOCKLET,
                                            b.hash, 0, 1, nullptr) != 1)
                    break;
            bytes += vd_cluster_get_body_length(c);
            // The length has to be read before this point, because c is not to be used once it is
            // checked in. The write list below names clusters by number and needs no pointer.
            korvane_bench::check(vd_cluster_cache_checkin(cache, c));
            zr_array_append(numbers, &n);
            full.push_back(n);
        }
        korvane_bench::check(vd_cluster_cache_write_clusters(cache, nullptr, numbers));
        zr_array_destroy(numbers);
        // The clusters of a list are filled alike, so the mean is the length of each one.
        body_bytes = uint32_t(bytes / LIST);
        return bytes;
    }
    std::string plain_file(uint32_t i) const { return plain + "/" + std::to_string(i) + ".dat"; }
    // Reads every blocklet of the cluster, answering the bytes.
    uint64_t read_all(vd_cluster_t *c, std::vector<uint8_t> &into) {
        // The buffer gets its full size before any request points into it, since a later resize
        // could move the storage and leave the pointers dangling.
        const uint32_t count = vd_cluster_get_blocklet_count(c);
        into.resize(size_t(count) * BLOCKLET);
        std::vector<vd_cluster_blocklet_read_t> requests;
        // One request per blocklet, each with its own slot: blocklet 3 lands at byte 3 * 16384 =
        // 49152. They all go to the cache in a single call.
        for (uint32_t i = 0; i < count; ++i)
            requests.push_back({into.data() + size_t(i) * BLOCKLET, BLOCKLET, i, 0, 0, 0});
        korvane_bench::check(
            vd_cluster_cache_read_blocklets(cache, nullptr, c, 0, nullptr, requests.data(), count));
        // Holds because commit() adds blocklets of exactly BLOCKLET bytes.
        return uint64_t(count) * BLOCKLET;
    }
};

// Built on the first call and shared by all benchmarks here, so clusters written by one are there
// for the others to read. A benchmark that needs committed clusters checks for them and commits a
// list itself, which lets it run alone.
bench_pool &the_pool() {
    static bench_pool p;
    return p;
}

void BM_cache_commit(benchmark::State &state) {
    // Building the pool happens here, ahead of the timed loop.
    bench_pool &p = the_pool();
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += p.commit();
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_plain_commit(benchmark::State &state) {
    bench_pool &p = the_pool();
    // Needed when BM_cache_commit has not run first; this commit is not timed.
    if (p.body_bytes == 0)
        p.commit();
    // O_DIRECT wants lengths in whole blocks, so the body is rounded up to a multiple of 4096:
    // 10000 bytes would become (10000 + 4095) / 4096 = 3 blocks, or 12288.
    const uint32_t body = (p.body_bytes + 4095) / 4096 * 4096;
    std::vector<uint8_t> headers(size_t(LIST) * p.entry_size, 0x33);
    uint64_t bytes = 0, round = 0;
    for (auto _ : state) {
        for (uint32_t k = 0; k < LIST; ++k) {
            // Each body gets a file of its own, as in the body tree: round 0 writes files 0 to 3,
            // round 1 writes files 4 to 7.
            int fd = open(p.plain_file(uint32_t(round * LIST + k)).c_str(),
                          O_WRONLY | O_CREAT | O_DIRECT, 0600);
            if (fd < 0 || pwrite(fd, p.aligned, body, 0) != ssize_t(body) || fdatasync(fd) != 0)
                abort();
            ::close(fd);
            // Counts the unpadded length, as commit() does, so the rounding does not flatter this
            // side.
            bytes += p.body_bytes;
        }
        // Opened without O_DIRECT, so the headers need no alignment. Each round writes its LIST
        // headers just after those of the round before.
        int fd = open((p.plain + "/headers.dat").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0 ||
            pwrite(fd, headers.data(), headers.size(), off_t(round * headers.size())) !=
                ssize_t(headers.size()) ||
            fdatasync(fd) != 0)
            abort();
        ::close(fd);
        ++round;
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// A cache opened afresh: every blocklet is read from disk through the blocklet cache.
void BM_cache_cold_read(benchmark::State &state) {
    bench_pool &p = the_pool();
    if (p.full.empty())
        p.commit();
    std::vector<uint8_t> into;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Closing and reopening are kept off the clock, leaving the check-outs, reads and
        // check-ins as the measured work.
        state.PauseTiming();
        p.close();
        p.open();
        state.ResumeTiming();
        for (uint32_t k = 0; k < LIST; ++k) {
            vd_cluster_t *c = nullptr;
            // Checked out without VD_CLUSTER_CACHE_COMPLETE, unlike the warm read, so loading the
            // body is left to the blocklet reads that follow.
            korvane_bench::check(
                vd_cluster_cache_checkout_no_budget(p.cache, nullptr, p.full[k], 0, &c));
            bytes += p.read_all(c, into);
            // Handed back before the next check-out, so no cluster is still out when the next
            // iteration closes the cache.
            korvane_bench::check(vd_cluster_cache_checkin(p.cache, c));
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_pread_bodies(benchmark::State &state) {
    bench_pool &p = the_pool();
    if (p.full.empty())
        p.commit();
    // Same rounding as in BM_plain_commit, again for O_DIRECT; buffer address, offset and length
    // are all aligned.
    const uint32_t body = (p.body_bytes + 4095) / 4096 * 4096;
    void *into = nullptr;
    if (posix_memalign(&into, 4096, body) != 0)
        abort();
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint32_t k = 0; k < LIST; ++k) {
            // The path comes from the cache's own body tree, so these are the very files the cold
            // read uses. The cache must be open here, and BM_cache_cold_read leaves it open.
            zr_rope_t *path = vd_cluster_body_tree_path_text(p.cache->tree, p.full[k]);
            int fd = open(zr_rope_text(path), O_RDONLY | O_DIRECT);
            zr_rope_destroy(path);
            // A file may end before the rounded length, so a short read is accepted as long as the
            // whole body arrived.
            if (fd < 0 || pread(fd, into, body, 0) < ssize_t(p.body_bytes))
                abort();
            ::close(fd);
            // Integer division drops the tail after the last whole blocklet, so payload is counted
            // as read_all() counts it. A body of 4190000 bytes would count as 255 * 16384 =
            // 4177920.
            bytes += p.body_bytes / BLOCKLET * BLOCKLET;
        }
    }
    free(into);
    state.SetBytesProcessed(int64_t(bytes));
}

// Complete clusters in memory: every blocklet copied out and its hash checked.
void BM_cache_warm_read(benchmark::State &state) {
    bench_pool &p = the_pool();
    if (p.full.empty())
        p.commit();
    // The clusters are checked out before timing starts and held until it ends, so neither
    // check-out nor check-in is measured.
    std::vector<vd_cluster_t *> held;
    for (uint32_t k = 0; k < LIST; ++k) {
        vd_cluster_t *c = nullptr;
        korvane_bench::check(vd_cluster_cache_checkout_no_budget(p.cache, nullptr, p.full[k],
                                                                 VD_CLUSTER_CACHE_COMPLETE, &c));
        held.push_back(c);
    }
    std::vector<uint8_t> into;
    uint64_t bytes = 0;
    for (auto _ : state)
        for (vd_cluster_t *c : held)
            bytes += p.read_all(c, into);
    for (vd_cluster_t *c : held)
        korvane_bench::check(vd_cluster_cache_checkin(p.cache, c));
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_memcpy_md5(benchmark::State &state) {
    // Uses the pool only for its source blocklets; no cluster is touched.
    bench_pool &p = the_pool();
    std::vector<uint8_t> into(p.blocklets.size() * BLOCKLET);
    uint64_t bytes = 0;
    for (auto _ : state)
        for (uint32_t k = 0; k < LIST; ++k)
            for (size_t i = 0; i + 8 < p.blocklets.size(); ++i) {
                // Copies first and then hashes the copy, the same two steps per blocklet that the
                // warm read is measured for.
                memcpy(into.data() + i * BLOCKLET, p.blocklets[i].data.data(), BLOCKLET);
                uint8_t digest[16];
                unsigned int length = 0;
                EVP_Digest(into.data() + i * BLOCKLET, BLOCKLET, digest, &length, EVP_md5(),
                           nullptr);
                // Keeps the compiler from dropping a digest that nothing else reads.
                benchmark::DoNotOptimize(digest);
                bytes += BLOCKLET;
            }
    state.SetBytesProcessed(int64_t(bytes));
}

// Iterations are fixed because each one writes new files: two iterations of a commit add 2 * 4 = 8
// bodies. Real time is used since much of the work is waiting for the disk, which CPU time would
// miss.
BENCHMARK(BM_cache_commit)->UseRealTime()->Iterations(2);
BENCHMARK(BM_plain_commit)->UseRealTime()->Iterations(2);
BENCHMARK(BM_cache_cold_read)->UseRealTime()->Iterations(2);
BENCHMARK(BM_pread_bodies)->UseRealTime()->Iterations(2);
BENCHMARK(BM_cache_warm_read)->UseRealTime()->Iterations(4);
BENCHMARK(BM_memcpy_md5)->UseRealTime()->Iterations(4);

} // namespace

int main(int argc, char **argv) {
    // Each run writes some GB of bodies.
    korvane_bench::remove_scratch_at_end("bench_vd_cluster_cache");
    // Each row pairs two benchmarks by name. The names are plain strings, so renaming a function
    // above means changing its row too.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_cluster_cache-commit-vs-pwrite+fdatasync", "BM_cache_commit", "BM_plain_commit", 1e6,
          "MB/s", 0.7},
         {"vd_cluster_cache-cold-read-vs-pread", "BM_cache_cold_read", "BM_pread_bodies", 1e6,
          "MB/s", 0.8},
         {"vd_cluster_cache-warm-read-vs-memcpy+md5", "BM_cache_warm_read", "BM_memcpy_md5", 1e6,
          "MB/s", 0.8}});
}
