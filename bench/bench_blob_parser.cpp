// BLOB parser cycles as a store client runs them (each write after the bytes the last cycle did not
// consume, one cycle per write) over 256 MiB of seeded random data with the engine's
// settings, unfiltered, beside the blocklets object alone cutting and hashing the same data in
// blocks of the same size; and the same cycles with the stream filters on over a 256 MiB ustar
// stream, beside the blocklets object over that stream. Writes of 8 MiB compare like with like;
// writes of 1 MiB show what smaller cycles cost.
#include "bench/figures.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_filter_package.h"
#include "filters/stream/vd_master_filter.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t TOTAL = size_t{256} << 20;
constexpr size_t BLOCK = size_t{8} << 20;
constexpr size_t SMALL_WRITE = size_t{1} << 20;

std::vector<uint8_t> seeded(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            v[i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    return v;
}

const std::vector<uint8_t> &random_stream() {
    static const std::vector<uint8_t> d = seeded(TOTAL, 4003);
    return d;
}

void octal(uint8_t *field, size_t width, uint64_t value) {
    for (size_t i = width - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<uint8_t>('0' + (value & 7));
    field[width - 1] = 0;
}

// A ustar stream of files of 4 KiB to 1 MiB of seeded random data.
const std::vector<uint8_t> &tar_stream() {
    static const std::vector<uint8_t> t = [] {
        std::vector<uint8_t> out;
        out.reserve(TOTAL + (1u << 20));
        std::mt19937 rng(4004);
        const std::vector<uint8_t> &bytes = random_stream();
        size_t from = 0;
        for (int file = 0; out.size() + 512 < TOTAL; ++file) {
            size_t size = 4096 + rng() % (1u << 20);
            size = std::min(size, TOTAL - out.size() - 512);
            uint8_t h[512] = {};
            snprintf(reinterpret_cast<char *>(h), 100, "data/file%06d", file);
            octal(h + 100, 8, 0644);
            octal(h + 108, 8, 1000);
            octal(h + 116, 8, 1000);
            octal(h + 124, 12, size);
            octal(h + 136, 12, 1700000000u + static_cast<uint32_t>(file));
            h[156] = '0';
            memcpy(h + 257, "ustar", 6);
            memcpy(h + 263, "00", 2);
            memset(h + 148, ' ', 8);
            uint32_t sum = 0;
            for (uint8_t c : h)
                sum += c;
            octal(h + 148, 7, sum);
            h[155] = ' ';
            out.insert(out.end(), h, h + 512);
            if (from + size > bytes.size())
                from = 0;
            out.insert(out.end(), bytes.begin() + static_cast<long>(from),
                       bytes.begin() + static_cast<long>(from + size));
            from += size;
            out.resize((out.size() + 511) / 512 * 512, 0);
        }
        out.resize(TOTAL, 0);
        return out;
    }();
    return t;
}

vd_settings_t *settings() {
    static vd_settings_t *s = vd_settings_create();
    return s;
}

void blocklets_alone(benchmark::State &state, const std::vector<uint8_t> *data) {
    blocklet_parser_t *parser = vd_settings_create_parser(settings());
    blocklets_t *b = nullptr;
    if (blocklets_create(nullptr, parser, SGF_MD5, 1, 64, 1, &b) != nullptr) {
        state.SkipWithError("blocklets_create failed");
        return;
    }
    uint8_t hash[16];
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t at = 0; at < data->size(); at += BLOCK) {
            blocklets_reset(b);
            blocklets_parse(b, data->data() + at,
                            static_cast<uint32_t>(std::min(BLOCK, data->size() - at)), nullptr, 0);
            for (uint32_t n = 0; blocklets_has_blocklet(b, n); ++n) {
                uint32_t length = 0;
                blocklets_get_blocklet(b, n, &length, hash);
                sum += length + hash[0];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    blocklets_destroy(b);
    blocklet_parser_destroy(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

void parser_cycles(benchmark::State &state, const std::vector<uint8_t> *data, uint8_t type,
                   size_t write) {
    blocklet_parser_t *parser = vd_settings_create_parser(settings());
    vd_blob_parser_t *p = nullptr;
    if (vd_blob_parser_create(settings(), parser, nullptr, 0, nullptr, type, nullptr, &p) !=
        nullptr) {
        state.SkipWithError("vd_blob_parser_create failed");
        return;
    }
    // The caller's buffer is a window over the stream: the bytes a cycle did not consume are
    // the ones just before the next write, as if moved to the buffer's front. The parser only
    // reads the caller's buffer, and the copy into it is the caller's cost, not the parser's.
    auto *stream = const_cast<uint8_t *>(data->data());
    uint64_t meta_data = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        size_t at = 0;
        uint32_t carried = 0;
        while (at < data->size() || carried > 0) {
            const auto n = static_cast<uint32_t>(std::min(write, data->size() - at));
            vd_blob_parser_add_data(p, stream + at - carried, carried, n,
                                    at + n == data->size() ? 1 : 0);
            at += n;
            vd_parsed_blocklet_t b;
            while (vd_blob_parser_next(p, &b)) {
                sum += b.blocklet_length + b.hash.bytes[0];
                if (b.flags & VD_PARSED_BLOCKLET_META_DATA)
                    meta_data += b.input_length;
            }
            carried = carried + n - vd_blob_parser_get_consumed(p);
        }
        benchmark::DoNotOptimize(sum);
    }
    vd_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    state.counters["meta_data_bytes"] = static_cast<double>(meta_data) / state.iterations();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

} // namespace

int main(int argc, char **argv) {
    vd_master_filter_set_settings_reader(vd_settings_get);
    vd_filter_package_initialise();
    random_stream();
    tar_stream();
    auto one = [](benchmark::internal::Benchmark *b) { b->Iterations(1)->UseRealTime(); };
    one(benchmark::RegisterBenchmark("blocklets_random_256MiB", blocklets_alone, &random_stream()));
    one(benchmark::RegisterBenchmark("parser_unfiltered_random_256MiB", parser_cycles,
                                     &random_stream(), VD_BLOB_PARSER_UNFILTERED, BLOCK));
    one(benchmark::RegisterBenchmark("parser_unfiltered_random_256MiB_1MiB_writes", parser_cycles,
                                     &random_stream(), VD_BLOB_PARSER_UNFILTERED, SMALL_WRITE));
    one(benchmark::RegisterBenchmark("blocklets_tar_256MiB", blocklets_alone, &tar_stream()));
    one(benchmark::RegisterBenchmark("parser_filtered_tar_256MiB", parser_cycles, &tar_stream(),
                                     uint8_t{3}, BLOCK));
    one(benchmark::RegisterBenchmark("parser_filtered_tar_256MiB_1MiB_writes", parser_cycles,
                                     &tar_stream(), uint8_t{3}, SMALL_WRITE));
    std::vector<korvane_bench::figure> figures = {
        {"blob-parser-unfiltered-256MiB-vs-blocklets", "parser_unfiltered_random_256MiB",
         "blocklets_random_256MiB", 1e6, "MB/s", 0.9},
        {"blob-parser-unfiltered-256MiB-1MiB-writes-vs-blocklets",
         "parser_unfiltered_random_256MiB_1MiB_writes", "blocklets_random_256MiB", 1e6, "MB/s"},
        {"blob-parser-filtered-tar-256MiB-vs-blocklets", "parser_filtered_tar_256MiB",
         "blocklets_tar_256MiB", 1e6, "MB/s"},
        {"blob-parser-filtered-tar-256MiB-1MiB-writes-vs-blocklets",
         "parser_filtered_tar_256MiB_1MiB_writes", "blocklets_tar_256MiB", 1e6, "MB/s"},
    };
    int status = korvane_bench::run_and_print(argc, argv, figures);
    vd_filter_package_finalise();
    return status;
}
