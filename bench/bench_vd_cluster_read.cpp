// Verified reads of every blocklet of a cluster body, plain beside hashing the same bytes with
// MD5 alone, and LZJB beside decompressing and hashing the same streams directly; and rebuilding
// the header of a sound LZJB body beside verifying it fully, in the same run.
#include "bench/figures.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_reconstruct.h"
#include "engine/cluster/vd_cluster_verify.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_md5.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t BLOCKLET = 16384;

// A complete cluster filled with 16 KiB blocklets, random (stored plain) or text-like (LZJB).
struct body_set {
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_cluster_t *cluster = nullptr;
    vd_cluster_context_t *context = nullptr;
    // The original bytes, in the order the cluster took them, so index i here is blocklet i there
    // and the size is the blocklet count.
    std::vector<std::vector<uint8_t>> data;
    explicit body_set(bool lzjb) {
        // The setting has to be in place before the states and the cluster are made from it. The
        // value 7 must agree with the one given to compress_create below.
        vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, lzjb ? 7 : 0);
        if (vd_states_create(nullptr, &states) != nullptr)
            std::abort();
        vd_states_get_initial_compression_function(states, settings);
        cluster = vd_cluster_create(1, true, settings, states);
        context = vd_cluster_context_create(settings, states);
        // With no compressor, blocklets go into the cluster plain.
        compress_t *compressor = lzjb ? compress_create(7, 2) : nullptr;
        static const char *words[] = {"cluster ", "body ", "header ", "blocklet ", "pool ",
                                      "index ",   "log ",  "hash ",   "0x1F3A ",   "store "};
        // The fixed seed makes the contents, and so the compression ratio, the same on every run.
        std::mt19937_64 rng(17);
        // The fill can stop in two places: here when the cluster reports no room, or below when it
        // refuses a blocklet.
        while (vd_cluster_has_room(cluster, 1, 5, false)) {
            std::vector<uint8_t> b(BLOCKLET);
            for (size_t i = 0; i < b.size();) {
                if (!lzjb) {
                    b[i++] = static_cast<uint8_t>(rng());
                    continue;
                }
                // Picks whole words at random and, for about one character in 16, XORs in a random
                // byte. The repeated words give the compressor matches to find, while the noise
                // keeps the streams from shrinking to almost nothing.
                const char *w = words[rng() % 10];
                // Stops at the end of the word or of the blocklet, so the last word may be cut
                // short.
                for (size_t j = 0; w[j] != 0 && i < b.size(); ++j)
                    b[i++] = static_cast<uint8_t>(w[j] ^ (rng() % 16 == 0 ? rng() : 0));
            }
            uint8_t hash[16];
            sf_md5_buffer(b.data(), BLOCKLET, hash);
            // A refused blocklet leaves the loop before it reaches data, which keeps data and the
            // cluster in step.
            if (vd_cluster_add_blocklet(cluster, nullptr, compressor, b.data(), BLOCKLET, BLOCKLET,
                                        hash, 0, 1, nullptr) != 1)
                break;
            data.push_back(std::move(b));
        }
        if (compressor != nullptr)
            compress_destroy(compressor);
    }
};

// Built on first use and shared by the plain read and the MD5 benchmark, so both work on the same
// bytes.
body_set &plain_body() {
    static body_set set(false);
    return set;
}
// Shared by the LZJB read and the direct decompression, so both work on the same streams.
body_set &lzjb_body() {
    static body_set set(true);
    return set;
}

void read_every(benchmark::State &state, body_set &s) {
    // Four bytes longer than a blocklet, because a decompressed stream here carries four bytes
    // ahead of the data; BM_decompress_and_md5 shows them being skipped.
    std::vector<uint8_t> out(BLOCKLET + 4);
    uint64_t bytes = 0;
    for (auto _ : state)
        for (uint32_t i = 0; i < s.data.size(); ++i) {
            // A non-null result is an error and aborts the run, so the rate never includes failed
            // reads.
            if (vd_cluster_read_blocklet(s.cluster, nullptr, s.context, i, out.data(),
                                         static_cast<uint32_t>(out.size())) != nullptr)
                std::abort();
            // Counts the uncompressed size for both kinds of body, as the benchmarks set beside
            // them do.
            bytes += BLOCKLET;
        }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_cluster_read_plain(benchmark::State &state) {
    read_every(state, plain_body());
}

void BM_md5_alone(benchmark::State &state) {
    body_set &s = plain_body();
    uint8_t hash[16];
    uint64_t bytes = 0;
    for (auto _ : state)
        for (const auto &b : s.data) {
            // Hashes the original buffers, which hold the same bytes the plain cluster stores.
            sf_md5_buffer(b.data(), BLOCKLET, hash);
            benchmark::DoNotOptimize(hash);
            bytes += BLOCKLET;
        }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_cluster_read_lzjb(benchmark::State &state) {
    read_every(state, lzjb_body());
}

// The streams as the body holds them, decompressed and hashed without the cluster.
void BM_decompress_and_md5(benchmark::State &state) {
    body_set &s = lzjb_body();
    // Fetched once, outside the loop; the record offsets below are relative to this start.
    const uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(s.cluster));
    std::vector<uint8_t> out(BLOCKLET + 4);
    uint8_t hash[16];
    uint64_t bytes = 0;
    for (auto _ : state)
        for (uint32_t i = 0; i < s.data.size(); ++i) {
            vd_cluster_blocklet_t r;
            // The record says where the stream lies in the body. Its first four bytes are not part
            // of the compressed data: a record at offset 1000 with serialised length 9000 is
            // decompressed from byte 1004 for 8996 bytes.
            vd_cluster_get_blocklet_record(s.cluster, i, &r);
            uint32_t length = 0;
            if (decompress_buffer(body + r.offset + 4, r.serialised_length - 4, out.data(),
                                  static_cast<uint32_t>(out.size()), &length) != nullptr)
                std::abort();
            // The blocklet itself starts at byte 4 of the output, which is why out holds 16388
            // bytes.
            sf_md5_buffer(out.data() + 4, BLOCKLET, hash);
            benchmark::DoNotOptimize(hash);
            bytes += BLOCKLET;
        }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A cluster of its own: a rebuild replaces the header it reads.
body_set &rebuilt_body() {
    static body_set set(true);
    static bool finalised = false;
    // Finalises the body once, though both the rebuild and the verify benchmark call this
    // function. The flag is static, so whichever of them runs first does the work.
    if (!finalised)
        vd_cluster_finalise_body(set.cluster);
    finalised = true;
    return set;
}

uint64_t body_bytes(const body_set &s) {
    return vd_cluster_get_body_length(s.cluster);
}

void BM_cluster_rebuild(benchmark::State &state) {
    body_set &s = rebuilt_body();
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Zeroed for each iteration, so counts from one rebuild cannot hide blocklets missed by
        // the next.
        vd_cluster_reconstruct_counts_t counts{};
        // A rebuild counts as good only if it finds as many blocklets as were added, so a partial
        // scan cannot pass for a fast one.
        if (vd_cluster_reconstruct_from_body(s.cluster, nullptr, nullptr, s.context, &counts) !=
                nullptr ||
            counts.found != s.data.size())
            std::abort();
        bytes += body_bytes(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_cluster_verify_full(benchmark::State &state) {
    // The same cluster as the rebuild, so both walk the same body. When the rebuild has run first,
    // the header verified here is the rebuilt one.
    body_set &s = rebuilt_body();
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (vd_cluster_verify_body(s.cluster, nullptr, s.context, true) != nullptr)
            std::abort();
        bytes += body_bytes(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The library picks the iteration counts: the work is all in memory and uses up no disk space.
BENCHMARK(BM_cluster_read_plain)->UseRealTime();
BENCHMARK(BM_md5_alone)->UseRealTime();
BENCHMARK(BM_cluster_read_lzjb)->UseRealTime();
BENCHMARK(BM_decompress_and_md5)->UseRealTime();
BENCHMARK(BM_cluster_rebuild)->UseRealTime();
BENCHMARK(BM_cluster_verify_full)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // No scratch folder is needed, as the clusters never leave memory. The last row leaves out the
    // final value that the other two give, so that field takes its default.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_cluster-read-plain-vs-md5", "BM_cluster_read_plain", "BM_md5_alone", 1e6, "MB/s",
          0.85},
         {"vd_cluster-read-lzjb-vs-decompress+md5", "BM_cluster_read_lzjb", "BM_decompress_and_md5",
          1e6, "MB/s", 0.9},
         {"vd_cluster-rebuild-vs-verify", "BM_cluster_rebuild", "BM_cluster_verify_full", 1e6,
          "MB/s"}});
}
