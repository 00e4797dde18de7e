// Filling a cluster with 16 KiB blocklets, plain beside a memcpy of the same bytes and with
// LZJB beside compressing the same elements alone, and finding blocklets by hash beside a
// std::unordered_map of the same keys, in the same run.
#include "bench/figures.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Times two jobs of a cluster against a bare equivalent: taking in blocklets, and finding them
// again by hash. The fills feed the same 512 generated blocklets to a new cluster on each pass,
// while the references copy or compress those bytes without a cluster. The lookups share one
// cluster and one map, filled side by side from the same hashes before timing starts. Byte rates
// count uncompressed input, so plain and compressed fills are measured in the same unit.
constexpr uint32_t BLOCKLET = 16384;

// Holds plain pointers, so copies of a pool_t share the same settings and states.
struct pool_t {
    vd_settings_t *settings;
    vd_states_t *states;
};

pool_t make_pool(int64_t compression) {
    pool_t p{vd_settings_create(), nullptr};
    vd_settings_set(p.settings, VD_SETTING_COMPRESSION_FUNCTION, compression);
    if (vd_states_create(nullptr, &p.states) != nullptr)
        std::abort();
    // Comes after the compression setting is in place, because it works from these settings.
    vd_states_get_initial_compression_function(p.states, p.settings);
    return p;
}

// Blocklets of text-like bytes (words from a small vocabulary) that LZJB shrinks by about half.
const std::vector<std::vector<uint8_t>> &blocklets() {
    // Built once, and from a fixed seed, so the benchmarks get the same bytes in every run.
    static const std::vector<std::vector<uint8_t>> all = [] {
        static const char *words[] = {"cluster ", "body ", "header ", "blocklet ", "pool ",
                                      "index ",   "log ",  "hash ",   "0x1F3A ",   "store "};
        std::mt19937_64 rng(11);
        std::vector<std::vector<uint8_t>> out(512, std::vector<uint8_t>(BLOCKLET));
        for (auto &b : out)
            for (size_t i = 0; i < b.size();) {
                const char *w = words[rng() % 10];
                // About one byte in 16 is mixed with a random value, which breaks up the repeats.
                // The second condition cuts the last word off where the blocklet is full.
                for (size_t j = 0; w[j] != 0 && i < b.size(); ++j)
                    b[i++] = static_cast<uint8_t>(w[j] ^ (rng() % 16 == 0 ? rng() : 0));
            }
        return out;
    }();
    return all;
}

// Spreads k over 16 bytes: the product's 8 bytes are used twice, each mixed with its position. For
// k = 1 the lowest product byte is 0x15, so h[0] is 0x15 and h[8] is 0x1D. The multiplier is odd,
// so different k already differ within the first 8 bytes, which the map keys rely on.
std::vector<uint8_t> hash_of(uint64_t k) {
    std::vector<uint8_t> h(16);
    for (int b = 0; b < 16; ++b)
        h[b] = static_cast<uint8_t>((k * 0x9E3779B97F4A7C15ULL) >> (8 * (b % 8))) ^ b;
    return h;
}

void fill(benchmark::State &state, int64_t compression) {
    pool_t pool = make_pool(compression);
    const auto &data = blocklets();
    std::vector<std::vector<uint8_t>> hashes;
    for (uint64_t i = 0; i < data.size(); ++i)
        hashes.push_back(hash_of(i + 1));
    // The 7 here matches the value that BM_cluster_fill_lzjb passes as compression, so the two
    // have to change together. A plain fill gets no compressor.
    compress_t *compressor = compression != 0 ? compress_create(7, 2) : nullptr;
    uint64_t bytes = 0;
    for (auto _ : state) {
        vd_cluster_t *c = vd_cluster_create(1, true, pool.settings, pool.states);
        // Only blocklets for which the cluster returns 1 are counted, so one that it turns away
        // does not raise the rate.
        for (size_t i = 0; i < data.size(); ++i)
            if (vd_cluster_add_blocklet(c, nullptr, compressor, data[i].data(), BLOCKLET, BLOCKLET,
                                        hashes[i].data(), 0, 1, nullptr) == 1)
                bytes += BLOCKLET;
        vd_cluster_destroy(c);
    }
    if (compressor != nullptr)
        compress_destroy(compressor);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_cluster_fill_plain(benchmark::State &state) {
    fill(state, 0);
}

// The same bytes into a body-sized buffer of their own, as plain elements.
void BM_memcpy_fill(benchmark::State &state) {
    const auto &data = blocklets();
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> body(new uint8_t[8388608]);
        size_t at = 0;
        for (const auto &b : data) {
            // Each element takes 16388 bytes with its length in front, so 511 fit into 8388608
            // bytes. The 512th would end at 8390656 and stops the loop, leaving 8372224 bytes
            // counted.
            if (at + BLOCKLET + 4 > 8388608)
                break;
            vd_put_le32(body.get() + at, BLOCKLET);
            memcpy(body.get() + at + 4, b.data(), BLOCKLET);
            at += BLOCKLET + 4;
            bytes += BLOCKLET;
        }
        // Keeps the compiler from dropping copies that nothing reads.
        benchmark::DoNotOptimize(body.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_cluster_fill_lzjb(benchmark::State &state) {
    fill(state, 7);
}

void BM_compress_run_alone(benchmark::State &state) {
    const auto &data = blocklets();
    compress_t *compressor = compress_create(7, 2);
    std::vector<uint8_t> element(BLOCKLET + 4), out(BLOCKLET);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto &b : data) {
            // Puts the length in front of the bytes, so the compressor gets the same element
            // layout as in BM_memcpy_fill.
            vd_put_le32(element.data(), BLOCKLET);
            memcpy(element.data() + 4, b.data(), BLOCKLET);
            uint32_t length = 0;
            zr_errstack_t *error = compress_run(compressor, 2, element.data(), BLOCKLET + 4,
                                                out.data(), BLOCKLET, &length, 0, nullptr);
            // An error is released and the blocklet still counts, since the rate is about input
            // offered, not about output kept.
            if (error != nullptr)
                zr_errstack_destroy(error);
            bytes += BLOCKLET;
        }
    }
    compress_destroy(compressor);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

struct lookup_set {
    pool_t pool = make_pool(0);
    vd_cluster_t *cluster;
    std::vector<std::vector<uint8_t>> hashes;
    std::unordered_map<uint64_t, uint32_t> map;
    lookup_set() {
        cluster = vd_cluster_create(1, true, pool.settings, pool.states);
        uint8_t byte = 7;
        // One-byte blocklets are added until the cluster reports no more room, so its own limits
        // decide how many hashes there are to look up.
        for (uint64_t i = 0; vd_cluster_has_room(cluster, 1, 5, false); ++i) {
            hashes.push_back(hash_of(i + 1));
            vd_cluster_add_blocklet(cluster, nullptr, nullptr, &byte, 1, 1, hashes.back().data(), 0,
                                    1, nullptr);
            uint64_t key = 0;
            memcpy(&key, hashes.back().data(), 8);
            // The map's value is i, the order of adding, and its key is the hash's first 8 bytes.
            map.emplace(key, static_cast<uint32_t>(i));
        }
    }
};

// Built by whichever lookup benchmark runs first, ahead of its timed loop, and then shared by
// both.
lookup_set &lookups() {
    static lookup_set set;
    return set;
}

void BM_cluster_find_blocklet(benchmark::State &state) {
    lookup_set &s = lookups();
    int64_t found = 0;
    for (auto _ : state)
        for (const auto &h : s.hashes)
            found += vd_cluster_find_blocklet(s.cluster, h.data());
    // Using the sum keeps the lookups from being optimised away.
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.hashes.size()));
}

void BM_unordered_map_find(benchmark::State &state) {
    lookup_set &s = lookups();
    int64_t found = 0;
    for (auto _ : state)
        for (const auto &h : s.hashes) {
            uint64_t key = 0;
            // Takes the key from the same 8 bytes as lookup_set did, so each search finds an
            // entry. Making the key is part of the timed work.
            memcpy(&key, h.data(), 8);
            auto it = s.map.find(key);
            found += it != s.map.end() ? it->second : -1;
        }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.hashes.size()));
}

BENCHMARK(BM_cluster_fill_plain)->UseRealTime();
BENCHMARK(BM_memcpy_fill)->UseRealTime();
BENCHMARK(BM_cluster_fill_lzjb)->UseRealTime();
BENCHMARK(BM_compress_run_alone)->UseRealTime();
BENCHMARK(BM_cluster_find_blocklet)->UseRealTime();
BENCHMARK(BM_unordered_map_find)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Each row sets a cluster benchmark against its bare counterpart, and 1e6 turns rates per
    // second into millions.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_cluster-fill-plain-vs-memcpy", "BM_cluster_fill_plain", "BM_memcpy_fill", 1e6, "MB/s",
          0.8},
         {"vd_cluster-fill-lzjb-vs-compress_run", "BM_cluster_fill_lzjb", "BM_compress_run_alone",
          1e6, "MB/s", 0.9},
         {"vd_cluster-find-blocklet-vs-unordered_map", "BM_cluster_find_blocklet",
          "BM_unordered_map_find", 1e6, "M lookups/s", 0.5}});
}
