// Signature functions over 16 KiB and 1 MiB buffers: md5 through a signature object beside
// OpenSSL's EVP MD5, crc32 and crc32c beside zlib's crc32, on the same buffers in the same run.
// sha1 and sha256 beside EVP SHA-1 and SHA-256 (sha0 has no reference). The multi-lane MD5 over
// arrays of requests beside the one-shot MD5 over the same requests, EVP MD5 for context.
#include "bench/figures.h"
#include "filters/signature/md5_sse.h"
#include "filters/signature/sf_checksum.h"
#include "filters/signature/signature.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Times the signature functions against OpenSSL, zlib and libgcrypt on fixed pseudo-random bytes,
// so that runs can be compared. Single-buffer benchmarks read one shared 1 MiB buffer, built on
// first use; the multi-lane MD5 ones take request arrays from requests(). main registers each
// benchmark under a string name and lists figures that name a benchmark and its reference by the
// same strings, so a renamed benchmark needs its figure renamed too. An empty reference marks a
// figure with nothing to compare against.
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
    // One object serves the whole run: creating and destroying it stays outside the timed loop,
    // and sgf_reset starts each iteration on a new digest.
    sgf_t *sgf = sgf_create(id);
    for (auto _ : state) {
        sgf_reset(sgf);
        sgf_add(sgf, data().data(), n);
        benchmark::DoNotOptimize(sgf_answer(sgf));
    }
    sgf_destroy(sgf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void evp(benchmark::State &state, const EVP_MD *md, uint32_t n) {
    // Sized for the largest EVP digest, because the same function runs MD5 (16 bytes), SHA-1 (20)
    // and SHA-256 (32).
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // The context is allocated once and initialised again in each pass, which matches the
        // reset, add, answer cycle of object().
        EVP_DigestInit_ex(ctx, md, nullptr);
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

// Request arrays: 64 of 16 KiB; 256 of 8 to 32 KiB as the parser cuts them, and 64 of those,
// as many as the parser hashes at once; laid end to end over one buffer.
enum request_set { alike, mixed_256, mixed_64 };
// Builds a set the first time it is asked for and hands back the same array afterwards, so the
// lane, one-by-one and EVP benchmarks of one set hash the same requests. A non-empty array is the
// sign that the set exists.
std::vector<sgf_hash_request_t> &requests(int set) {
    static std::vector<uint8_t> bytes;
    static std::vector<uint8_t> digests;
    static std::vector<sgf_hash_request_t> sets[3];
    std::vector<sgf_hash_request_t> &r = sets[set];
    if (!r.empty())
        return r;
    const bool mixed = set != alike;
    std::mt19937 rng(8103);
    std::vector<uint32_t> lengths;
    // The remainder runs from 0 to 24576, so mixed lengths run from 8192 to 32768, both ends
    // included.
    for (int i = 0; i < (set == mixed_256 ? 256 : 64); ++i)
        lengths.push_back(mixed ? 8192 + rng() % (24 * 1024 + 1) : 16384);
    size_t total = 0;
    for (uint32_t n : lengths)
        total += n;
    if (bytes.size() < total) {
        bytes.resize(total);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(rng());
    }
    // 16 bytes for each of up to 256 requests, the largest set. The size is the same for each set,
    // and the sets share these digest slots.
    digests.resize(16 * 256);
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Requests touch without gaps: in the alike set, request 1 starts at byte 16384 and writes
        // its digest at byte 16.
        r.push_back({bytes.data() + at, lengths[i], digests.data() + 16 * i});
        at += lengths[i];
    }
    return r;
}

// Gives the rate its true byte count, since mixed sets have no common length; the alike set gives
// 64 x 16384 = 1048576.
int64_t total_bytes(const std::vector<sgf_hash_request_t> &r) {
    int64_t n = 0;
    for (const sgf_hash_request_t &q : r)
        n += q.length;
    return n;
}

void md5_lanes(benchmark::State &state, int set) {
    // Fetched before the loop, so building the set is not timed.
    std::vector<sgf_hash_request_t> &r = requests(set);
    for (auto _ : state) {
        md5_sse_hash_many(r.data(), static_cast<uint32_t>(r.size()));
        // The digests are written through pointers inside the requests, so the compiler is told
        // that memory is observed rather than one variable.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total_bytes(r));
}

void md5_one_by_one(benchmark::State &state, int set) {
    std::vector<sgf_hash_request_t> &r = requests(set);
    for (auto _ : state) {
        for (const sgf_hash_request_t &q : r)
            sf_md5_buffer(q.data, q.length, q.digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total_bytes(r));
}

// EVP_Digest does set-up, hashing and finish in one call for each request, so unlike evp() this
// includes the per-message set-up cost.
void evp_md5_requests(benchmark::State &state, int set) {
    std::vector<sgf_hash_request_t> &r = requests(set);
    unsigned int len = 0;
    for (auto _ : state) {
        for (const sgf_hash_request_t &q : r)
            EVP_Digest(q.data, q.length, q.digest, &len, EVP_md5(), nullptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total_bytes(r));
}

// Every member over one 16 KiB buffer through the many-buffers entry.
void many(benchmark::State &state, int32_t id) {
    uint8_t digest[32];
    // An array of one request. Its length has to agree with the 16384 used for the byte count
    // below.
    sgf_hash_request_t request = {data().data(), 16384, digest};
    for (auto _ : state) {
        sgf_hash_many(id, &request, 1);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

void gcrypt(benchmark::State &state, int algorithm) {
    // libgcrypt has to be initialised through this call before its other functions are used;
    // repeating it in each benchmark does no harm.
    gcry_check_version(nullptr);
    uint8_t digest[64];
    for (auto _ : state) {
        gcry_md_hash_buffer(algorithm, digest, data().data(), 16384);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<korvane_bench::figure> figures;
    for (auto [size, n] : {std::pair{"16KiB", 16384u}, std::pair{"1MiB", 1u << 20}}) {
        std::string s = size;
        benchmark::RegisterBenchmark(("evp_md5_" + s).c_str(), evp, EVP_md5(), n);
        benchmark::RegisterBenchmark(("evp_sha1_" + s).c_str(), evp, EVP_sha1(), n);
        benchmark::RegisterBenchmark(("evp_sha256_" + s).c_str(), evp, EVP_sha256(), n);
        benchmark::RegisterBenchmark(("zlib_crc32_" + s).c_str(), zlib_crc32, n);
        // Each row holds the name, the signature id and the prefix of the reference benchmark's
        // name. crc32c is set beside zlib's crc32, a different polynomial, so that pair compares
        // speed and not results.
        for (auto [name, id, reference] :
             {std::tuple{"md5", SGF_MD5, "evp_md5_"}, std::tuple{"crc32", SGF_CRC32, "zlib_crc32_"},
              std::tuple{"crc32c", SGF_CRC32C, "zlib_crc32_"},
              std::tuple{"sha1", SGF_SHA1, "evp_sha1_"},
              std::tuple{"sha256", SGF_SHA256, "evp_sha256_"}, std::tuple{"sha0", SGF_SHA0, ""}}) {
            std::string bench = std::string("sgf_") + name + "_" + s;
            benchmark::RegisterBenchmark(bench.c_str(), object, id, n);
            // The prefix plus the size gives a name registered above: "evp_md5_" and "16KiB" make
            // "evp_md5_16KiB". The empty prefix of sha0 stays empty and does not become a bare
            // size.
            std::string ref = *reference != 0 ? reference + s : "";
            // rfind with position 0 tests for a leading "zlib", so crc32c at 16 KiB becomes
            // "crc32c-object-16KiB-vs-zlib-crc32".
            std::string against = ref.empty()                                    ? ""
                                  : std::string(reference).rfind("zlib", 0) == 0 ? "-vs-zlib-crc32"
                                                                                 : "-vs-evp";
            figures.push_back(
                {std::string(name) + "-object-" + s + against, bench, ref, 1e6, "MB/s"});
        }
    }
    // Despite its name, mixed carries the request_set value that requests() uses as an index, not
    // a yes or no.
    for (auto [set, mixed] : {std::pair{"64x16KiB", int(alike)}, std::pair{"256x8-32KiB", int(mixed_256)},
                              std::pair{"64x8-32KiB", int(mixed_64)}}) {
        std::string s = set;
        benchmark::RegisterBenchmark(("md5_lanes_" + s).c_str(), md5_lanes, mixed);
        benchmark::RegisterBenchmark(("md5_one_by_one_" + s).c_str(), md5_one_by_one, mixed);
        benchmark::RegisterBenchmark(("evp_md5_requests_" + s).c_str(), evp_md5_requests, mixed);
        figures.push_back({"md5-lanes-" + s + "-vs-one-by-one", "md5_lanes_" + s,
                           "md5_one_by_one_" + s, 1e6, "MB/s"});
        figures.push_back(
            {"md5-lanes-" + s + "-vs-evp", "md5_lanes_" + s, "evp_md5_requests_" + s, 1e6, "MB/s"});
    }
    sf_random_initialise(); // as the library's start does
    benchmark::RegisterBenchmark("gcrypt_md4_16KiB", gcrypt, GCRY_MD_MD4);
    benchmark::RegisterBenchmark("gcrypt_tiger1_16KiB", gcrypt, GCRY_MD_TIGER1);
    // Walks the ids from 0 up to SGF_COUNT, so an id added below that bound gets its benchmark and
    // figure here without another entry.
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        std::string name = std::string("many_") + sgf_nickname_of(id) + "_16KiB";
        benchmark::RegisterBenchmark(name.c_str(), many, id);
        // Just MD4 and Tiger have a libgcrypt partner here; the other ids are reported alone,
        // without the "-vs-libgcrypt" ending.
        std::string reference = id == SGF_MD4        ? "gcrypt_md4_16KiB"
                                : id == SGF_TIGER192 ? "gcrypt_tiger1_16KiB"
                                                     : "";
        figures.push_back({std::string(sgf_nickname_of(id)) + "-16KiB-many" +
                               (reference.empty() ? "" : "-vs-libgcrypt"),
                           name, reference, 1e6, "MB/s"});
    }
    return korvane_bench::run_and_print(argc, argv, figures);
}
