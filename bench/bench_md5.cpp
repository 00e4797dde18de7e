// MD5 throughput of the transport's digest over data-mover pages, beside OpenSSL's EVP MD5
// on the same buffers in the same run; and the pages of one 1 MiB read digested side by side,
// as the data mover checks them, beside the same pages one after the other.
#include "bench/figures.h"
#include "transport/md5.h"
#include "utility/core/md5/md5_many.h"

#include <openssl/evp.h>

#include <random>
#include <vector>

namespace {

constexpr size_t page = 262144;

const std::vector<uint8_t> &data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(page);
        std::mt19937 rng(7);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return d;
}

void md5_page(benchmark::State &state) {
    uint8_t digest[16];
    for (auto _ : state) {
        md5_digest(data().data(), page, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page);
}
BENCHMARK(md5_page);

void evp_md5_page(benchmark::State &state) {
    uint8_t digest[16];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = EVP_md5();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data().data(), page);
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page);
}
BENCHMARK(evp_md5_page);

// Four pages, one 1 MiB read's worth (each its own bytes).
constexpr size_t pages = 4;
const std::vector<uint8_t> &read_pages() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(pages * page);
        std::mt19937 rng(11);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return d;
}

void md5_many_read(benchmark::State &state) {
    const uint8_t *data[pages];
    size_t length[pages];
    for (size_t i = 0; i < pages; ++i) {
        data[i] = read_pages().data() + i * page;
        length[i] = page;
    }
    uint8_t digests[pages][16];
    for (auto _ : state) {
        korvane_md5_many(data, length, digests, pages);
        benchmark::DoNotOptimize(digests);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pages * page);
}
BENCHMARK(md5_many_read);

void md5_one_by_one_read(benchmark::State &state) {
    uint8_t digests[pages][16];
    for (auto _ : state) {
        for (size_t i = 0; i < pages; ++i)
            md5_digest(read_pages().data() + i * page, page, digests[i]);
        benchmark::DoNotOptimize(digests);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pages * page);
}
BENCHMARK(md5_one_by_one_read);

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(
        argc, argv,
        {{"md5-256KiB-vs-evp", "md5_page", "evp_md5_page", 1e6, "MB/s"},
         {"md5-many-4x256KiB-vs-one-by-one", "md5_many_read", "md5_one_by_one_read", 1e6, "MB/s"}});
}
