// Signature functions over 16 KiB and 1 MiB buffers: md5 through a signature object beside
// OpenSSL's EVP MD5, crc32 and crc32c beside zlib's crc32, on the same buffers in the same run.
#include "bench/figures.h"
#include "filters/signature/signature.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::vector<uint8_t> &data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(1 << 20);
        std::mt19937 rng(8101);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return d;
}

void object(benchmark::State &state, int32_t id, uint32_t n) {
    sgf_t *sgf = sgf_create(id);
    for (auto _ : state) {
        sgf_reset(sgf);
        sgf_add(sgf, data().data(), n);
        benchmark::DoNotOptimize(sgf_answer(sgf));
    }
    sgf_destroy(sgf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void evp_md5(benchmark::State &state, uint32_t n) {
    uint8_t digest[16];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, data().data(), n);
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void zlib_crc32(benchmark::State &state, uint32_t n) {
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32(0, data().data(), n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<korvane_bench::figure> figures;
    for (auto [size, n] : {std::pair{"16KiB", 16384u}, std::pair{"1MiB", 1u << 20}}) {
        std::string s = size;
        benchmark::RegisterBenchmark(("evp_md5_" + s).c_str(), evp_md5, n);
        benchmark::RegisterBenchmark(("zlib_crc32_" + s).c_str(), zlib_crc32, n);
        for (auto [name, id, reference] :
             {std::tuple{"md5", SGF_MD5, "evp_md5_"}, std::tuple{"crc32", SGF_CRC32, "zlib_crc32_"},
              std::tuple{"crc32c", SGF_CRC32C, "zlib_crc32_"}}) {
            std::string bench = std::string("sgf_") + name + "_" + s;
            benchmark::RegisterBenchmark(bench.c_str(), object, id, n);
            figures.push_back({std::string(name) + "-object-" + s + "-vs-" +
                                   (id == SGF_MD5 ? "evp" : "zlib-crc32"),
                               bench, reference + s, 1e6, "MB/s"});
        }
    }
    return korvane_bench::run_and_print(argc, argv, figures);
}
