// Compression methods over a corpus made at bench time (a tar of this source tree, then a quarter
// of seeded random bytes) in 16 KiB blocks: each method's compress and decompress rates through
// the compressor and its size ratio, beside zlib's compress2 and uncompress (and libbz2's buffer
// calls for BZip2) called directly on the same blocks in the same run. LZJB's expansion alone
// (its bodies of the corpus, no header) is set beside memcpy of the same output bytes.
#include "bench/figures.h"
#include "filters/compress/cf_lzjb.h"
#include "filters/compress/compress.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The longest block corpus() hands out. The decompress runs size their output buffers by it, so no
// block may be longer.
constexpr size_t BLOCK = 16384;
// A cap on how much of the tar is read. With the random bytes a full corpus is 6291456 + 2097152 =
// 8388608 bytes, which makes 512 blocks.
constexpr size_t TAR_BYTES = 6 << 20;
constexpr size_t RANDOM_BYTES = TAR_BYTES / 3; // a quarter of the whole

using bytes = std::vector<uint8_t>;

// Built on the first call and unchanged after that. lzjb_bodies() keeps pointers into these
// blocks, so they must stay in place for the whole run.
const std::vector<bytes> &corpus() {
    static const std::vector<bytes> blocks = [] {
        bytes all;
        std::string command = std::string("tar cf - -C '") + KORVANE_SOURCE_DIR +
                              "' utility filters transport lib tests 2>/dev/null";
        // When the pipe can't be opened, the corpus is the random bytes alone, 128 blocks.
        if (FILE *p = popen(command.c_str(), "r")) {
            all.resize(TAR_BYTES);
            // The first resize gives fread room for the cap, and this one trims the vector to what
            // arrived, so a shorter tar leaves no run of zeros that would compress too well.
            all.resize(fread(all.data(), 1, TAR_BYTES, p));
            pclose(p);
        }
        // A fixed seed gives the same bytes in every run. One byte is kept from each 32-bit draw.
        std::mt19937 rng(33);
        for (size_t i = 0; i < RANDOM_BYTES; ++i)
            all.push_back(static_cast<uint8_t>(rng()));
        std::vector<bytes> out;
        // The last block is shorter when the total isn't a multiple of BLOCK; the min keeps its
        // end inside the data.
        for (size_t at = 0; at < all.size(); at += BLOCK)
            out.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + BLOCK));
        return out;
    }();
    return blocks;
}

// Summed from the blocks, not taken from the constants, because the tar may fall short of its cap.
int64_t corpus_bytes() {
    int64_t n = 0;
    for (const bytes &b : corpus())
        n += static_cast<int64_t>(b.size());
    return n;
}

// The corpus compressed by a method, block by block.
const std::vector<bytes> &blocks_of(uint32_t method) {
    // Indexed by the method's number, which must be below COMPRESS_CORES. An empty entry means the
    // method hasn't been run yet, so each method's blocks are made once and then shared by the
    // size and decompress benchmarks.
    static std::vector<bytes> cache[COMPRESS_CORES];
    std::vector<bytes> &blocks = cache[method];
    if (blocks.empty()) {
        // Created with the same arguments as in compress_method, so that the size figure and the
        // rate describe the same compression.
        compress_t *c = compress_create(method, 2);
        for (const bytes &in : corpus()) {
            // Room for a block that is stored whole behind its header.
            bytes out(in.size() + COMPRESS_HEADER_SIZE);
            uint32_t n = 0;
            zr_errstack_t *e =
                compress_run(c, 2, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                             static_cast<uint32_t>(out.size()), &n, 0, nullptr);
            if (e != nullptr)
                zr_errstack_destroy(e);
            // Trimmed to the written length, because the size benchmark sums these sizes and the
            // decompressor is given them as its input lengths.
            out.resize(n);
            blocks.push_back(out);
        }
        compress_destroy(c);
    }
    return blocks;
}

void compress_method(benchmark::State &state, uint32_t method) {
    compress_t *c = compress_create(method, 2);
    // One buffer serves every block, so allocation stays out of the timed loop.
    bytes out(BLOCK + COMPRESS_HEADER_SIZE);
    for (auto _ : state) {
        for (const bytes &in : corpus()) {
            uint32_t n = 0;
            zr_errstack_t *e =
                compress_run(c, 2, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                             static_cast<uint32_t>(out.size()), &n, 0, nullptr);
            if (e != nullptr) {
                zr_errstack_destroy(e);
                state.SkipWithError("compression failed");
                break;
            }
            benchmark::DoNotOptimize(n);
        }
    }
    compress_destroy(c);
    // The rate counts plain bytes, not compressed ones. The decompress and direct library runs
    // count the same way, so both sides of a pair share a unit.
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void decompress_method(benchmark::State &state, uint32_t method) {
    // Fetched before the loop, so that compressing the corpus on first use isn't timed as
    // decompression.
    const std::vector<bytes> &blocks = blocks_of(method);
    // Created without a method: a block's second header byte names how it was written, which may
    // be COMPRESS_NONE whatever method was asked for.
    compress_t *d = compress_create_decompressor();
    bytes out(BLOCK);
    for (auto _ : state) {
        for (const bytes &b : blocks) {
            uint32_t n = 0;
            zr_errstack_t *e = compress_run(d, 0, b.data(), static_cast<uint32_t>(b.size()),
                                            out.data(), BLOCK, &n, 0, nullptr);
            if (e != nullptr) {
                zr_errstack_destroy(e);
                state.SkipWithError("decompression failed");
                break;
            }
            benchmark::DoNotOptimize(n);
        }
    }
    compress_destroy(d);
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// The compressed size as a percentage of the input, reported as the benchmark's rate.
void size_percent(benchmark::State &state, double percent) {
    for (auto _ : state)
        benchmark::DoNotOptimize(percent);
    // A plain counter isn't divided by the elapsed time, so the percentage comes out as it is. A
    // corpus of 8388608 bytes compressed to 4194304 reports 50.
    state.counters["items_per_second"] = percent;
}

void size_of_method(benchmark::State &state, uint32_t method) {
    int64_t n = 0;
    // Header bytes are counted too, so a block stored whole comes out slightly above its plain
    // size.
    for (const bytes &b : blocks_of(method))
        n += static_cast<int64_t>(b.size());
    size_percent(state, 100.0 * static_cast<double>(n) / static_cast<double>(corpus_bytes()));
}

const std::vector<bytes> &zlib_bodies() {
    static const std::vector<bytes> bodies = [] {
        std::vector<bytes> out;
        for (const bytes &in : corpus()) {
            // compressBound is zlib's worst case for this length, so the output can't run out of
            // room even on the random blocks.
            bytes body(compressBound(in.size()));
            // Goes in as the buffer's capacity and comes back as the compressed length.
            uLongf n = body.size();
            compress2(body.data(), &n, in.data(), in.size(), 1);
            body.resize(n);
            out.push_back(body);
        }
        return out;
    }();
    return bodies;
}

void zlib_compress(benchmark::State &state, int level) {
    bytes out(compressBound(BLOCK));
    for (auto _ : state) {
        for (const bytes &in : corpus()) {
            // Set again for each block, because compress2 overwrites it with the output length;
            // carried over, it would tell the next call that the buffer had shrunk.
            uLongf n = out.size();
            compress2(out.data(), &n, in.data(), in.size(), level);
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void zlib_uncompress(benchmark::State &state) {
    bytes out(BLOCK);
    for (auto _ : state) {
        for (const bytes &b : zlib_bodies()) {
            uLongf n = out.size();
            uncompress(out.data(), &n, b.data(), b.size());
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void zlib_size(benchmark::State &state) {
    int64_t n = 0;
    for (const bytes &b : zlib_bodies())
        n += static_cast<int64_t>(b.size());
    size_percent(state, 100.0 * static_cast<double>(n) / static_cast<double>(corpus_bytes()));
}

void bzip2_compress(benchmark::State &state) {
    // libbz2 asks for the input size plus one percent plus 600 bytes: 16384 + 163 + 600 = 17147.
    bytes out(BLOCK + BLOCK / 100 + 600);
    for (auto _ : state) {
        for (const bytes &in : corpus()) {
            unsigned int n = static_cast<unsigned int>(out.size());
            // The casts are there because libbz2 takes its source as a plain char pointer, though
            // it only reads it. The last arguments are the largest block size, no messages and the
            // default work factor.
            BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &n,
                                     const_cast<char *>(reinterpret_cast<const char *>(in.data())),
                                     static_cast<unsigned int>(in.size()), 9, 0, 0);
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// The library's own call on the bodies the method wrote; stored blocks are copied, as the
// decompressor copies them.
void direct_decompress(benchmark::State &state, uint32_t method) {
    const std::vector<bytes> &blocks = blocks_of(method);
    bytes out(BLOCK);
    for (auto _ : state) {
        for (const bytes &b : blocks) {
            const uint8_t *body = b.data() + COMPRESS_HEADER_SIZE;
            size_t m = b.size() - COMPRESS_HEADER_SIZE;
            // Decided block by block, since a method's output can mix compressed blocks with
            // stored ones.
            if (b[1] == COMPRESS_NONE) {
                memcpy(out.data(), body, m);
            } else if (method == COMPRESS_BZIP2) {
                unsigned int n = BLOCK;
                BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &n,
                                           const_cast<char *>(reinterpret_cast<const char *>(body)),
                                           static_cast<unsigned int>(m), 0, 0);
            } else {
                // Any method but BZip2 ends up here, so this benchmark may be registered only for
                // methods whose bodies are zlib streams.
                uLongf n = BLOCK;
                uncompress(out.data(), &n, body, m);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// The blocks LZJB compressed (stored ones left out): their bodies and plain bytes.
struct lzjb_body {
    bytes body;
    // Points into corpus(), which owns the bytes and outlives this record.
    const uint8_t *plain;
    uint32_t length;
};

const std::vector<lzjb_body> &lzjb_bodies() {
    static const std::vector<lzjb_body> bodies = [] {
        std::vector<lzjb_body> out;
        const std::vector<bytes> &blocks = blocks_of(COMPRESS_LZ_JB);
        // blocks_of() adds one result per corpus block in order, so index i names the same data in
        // both lists.
        for (size_t i = 0; i < blocks.size(); ++i) {
            // A stored block would measure a copy instead of an expansion.
            if (blocks[i][1] != COMPRESS_LZ_JB)
                continue;
            out.push_back({bytes(blocks[i].begin() + COMPRESS_HEADER_SIZE, blocks[i].end()),
                           corpus()[i].data(), static_cast<uint32_t>(corpus()[i].size())});
        }
        return out;
    }();
    return bodies;
}

// The rates of lzjb_expand and lzjb_memcpy are based on this and not on corpus_bytes(), which
// would also count the blocks that were left out.
int64_t lzjb_body_bytes() {
    int64_t n = 0;
    for (const lzjb_body &b : lzjb_bodies())
        n += b.length;
    return n;
}

void lzjb_expand(benchmark::State &state) {
    bytes out(BLOCK);
    for (auto _ : state) {
        for (const lzjb_body &b : lzjb_bodies()) {
            if (!cf_lzjb_decompress(b.body.data(), static_cast<uint32_t>(b.body.size()), out.data(),
                                    b.length)) {
                state.SkipWithError("expansion failed");
                break;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * lzjb_body_bytes());
}

// The same output bytes of the same blocks, copied.
void lzjb_memcpy(benchmark::State &state) {
    bytes out(BLOCK);
    for (auto _ : state) {
        for (const lzjb_body &b : lzjb_bodies()) {
            memcpy(out.data(), b.plain, b.length);
            benchmark::DoNotOptimize(out.data());
            // Makes the compiler treat the copied bytes as read, so it can't drop a copy that the
            // next one overwrites.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * lzjb_body_bytes());
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("zlib_compress_1", zlib_compress, 1);
    // Level -1 is zlib's own default level.
    benchmark::RegisterBenchmark("zlib_compress_default", zlib_compress, -1);
    benchmark::RegisterBenchmark("zlib_uncompress", zlib_uncompress);
    benchmark::RegisterBenchmark("zlib_size_1", zlib_size);
    benchmark::RegisterBenchmark("bzip2_compress", bzip2_compress);
    benchmark::RegisterBenchmark("zlib_uncompress_gzip", direct_decompress, COMPRESS_GZIP);
    benchmark::RegisterBenchmark("zlib_uncompress_fastgzip", direct_decompress, COMPRESS_FAST_GZIP);
    benchmark::RegisterBenchmark("bzip2_decompress", direct_decompress, COMPRESS_BZIP2);
    benchmark::RegisterBenchmark("lzjb_expand", lzjb_expand);
    benchmark::RegisterBenchmark("lzjb_memcpy", lzjb_memcpy);
    std::vector<korvane_bench::figure> figures;
    // A figure refers to its two benchmarks by their registered names, so renaming a benchmark
    // means changing its figures as well.
    figures.push_back({"lzjb-expand-16KiB-vs-memcpy", "lzjb_expand", "lzjb_memcpy", 1e6, "MB/s"});
    // Gzip, FastGzip and BZip2 are set beside their own library on their own bodies when
    // decompressing. The other methods have no direct library call here and take zlib at level 1
    // as a common yardstick.
    struct Row {
        uint32_t method;
        const char *key, *compress_reference, *decompress_reference;
    } rows[] = {
        {COMPRESS_LZ_JB, "lzjb", "zlib_compress_1", "zlib_uncompress"},
        {COMPRESS_GZIP, "gzip", "zlib_compress_default", "zlib_uncompress_gzip"},
        {COMPRESS_FAST_GZIP, "fastgzip", "zlib_compress_1", "zlib_uncompress_fastgzip"},
        {COMPRESS_BZIP2, "bzip2", "bzip2_compress", "bzip2_decompress"},
        {COMPRESS_VIRIDIZ, "viridiz", "zlib_compress_1", "zlib_uncompress"},
        {COMPRESS_RLC, "rlc", "zlib_compress_1", "zlib_uncompress"},
        {COMPRESS_PLAYBACK_LZ_JB, "playback-lzjb", "zlib_compress_1", "zlib_uncompress"},
    };
    for (const Row &r : rows) {
        // The key "gzip" registers compress_gzip, decompress_gzip and size_gzip, and its first
        // figure is gzip-compress-16KiB-vs-zlib_compress_default.
        std::string key = r.key;
        benchmark::RegisterBenchmark(("compress_" + key).c_str(), compress_method, r.method);
        benchmark::RegisterBenchmark(("decompress_" + key).c_str(), decompress_method, r.method);
        benchmark::RegisterBenchmark(("size_" + key).c_str(), size_of_method, r.method);
        figures.push_back({key + "-compress-16KiB-vs-" + r.compress_reference, "compress_" + key,
                           r.compress_reference, 1e6, "MB/s"});
        figures.push_back({key + "-decompress-16KiB-vs-" + r.decompress_reference,
                           "decompress_" + key, r.decompress_reference, 1e6, "MB/s"});
        // Sizes are set against zlib level 1 for every method, gzip included, and the scale is 1
        // because the value is already a percentage.
        figures.push_back({key + "-size-vs-zlib-1", "size_" + key, "zlib_size_1", 1, "%"});
    }
    return korvane_bench::run_and_print(argc, argv, figures);
}
