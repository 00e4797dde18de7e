// Files through the handle-level streams, each beside a plain copy of the same bytes from file
// to file (read and write in 1 MiB pieces) in the same run: a file stored as a BLOB (the
// in-memory local store, so that the figure is the file store's read thread and buffers), and a
// BLOB of unique blocklets retrieved from a small pool into a file. The size is
// KORVANE_BENCH_FILE_MIB (default 128).
#include "bench/figures.h"

#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_file.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/support/stream_pool/memory_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BLOCKLET = 16384;
constexpr uint32_t PIECE = 1u << 20;

uint64_t file_bytes() {
    const char *mib = std::getenv("KORVANE_BENCH_FILE_MIB");
    return uint64_t(mib != nullptr ? std::strtoul(mib, nullptr, 10) : 128) << 20;
}

void must(zr_errstack_t *e) {
    if (e != nullptr) {
        zr_errstack_print(e);
        std::abort();
    }
}

// A pool holding one BLOB of unique blocklets, and a file of the same bytes.
struct fixture {
    std::unique_ptr<korvane_test::retrieve_pool> p;
    std::vector<uint8_t> tag;
    std::string source, target;
    uint64_t length = 0;
    fixture() {
        vd_param_t param;
        vd_param_initialise(&param);
        vd_param_fill_defaults(&param);
        vd_param_apply(&param);
        p = std::make_unique<korvane_test::retrieve_pool>();
        must(p->open());
        tag = p->tag(1);
        const uint64_t n = file_bytes() / BLOCKLET;
        std::vector<std::vector<uint8_t>> blocklets;
        source = p->dir.path() + "/source";
        target = p->dir.path() + "/target";
        const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (uint64_t i = 0; i < n; ++i) {
            blocklets.push_back(korvane_test::random_bytes(BLOCKLET, uint32_t(i)));
            if (write(fd, blocklets.back().data(), BLOCKLET) != BLOCKLET)
                std::abort();
        }
        close(fd);
        must(p->store(tag, blocklets));
        length = n * BLOCKLET;
    }
};

fixture &shared() {
    static fixture f;
    return f;
}

void BM_plain_copy(benchmark::State &state) {
    fixture &f = shared();
    std::vector<uint8_t> buffer(PIECE);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int in = open(f.source.c_str(), O_RDONLY);
        const int out = open(f.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ssize_t n = 0;
        while ((n = read(in, buffer.data(), PIECE)) > 0) {
            if (write(out, buffer.data(), size_t(n)) != n)
                std::abort();
            bytes += uint64_t(n);
        }
        fdatasync(out);
        close(in);
        close(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_retrieve_to_file(benchmark::State &state) {
    fixture &f = shared();
    const vd_retrieve_file_request_t r{f.target.c_str(), 0, 512, 0, 0, 1};
    uint64_t bytes = 0;
    for (auto _ : state) {
        must(vd_handle_retrieve_to_file(f.p->session(), nullptr, nullptr, f.tag.data(),
                                        uint32_t(f.tag.size()), &r, false, nullptr));
        bytes += f.length;
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_store_file(benchmark::State &state) {
    fixture &f = shared();
    korvane_test::memory_streams m;
    const vd_store_file_request_t r{f.source.c_str(), 0, 0, 512, 0, 0};
    const vd_store_format_t format{1, 0};
    const vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
    std::vector<uint8_t> tag(m.width());
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t stored = 0;
        vd_operation_statistics_t statistics;
        must(vd_handle_store_file(m.session(), nullptr, nullptr, &r, &format, &options, false,
                                  false, false, nullptr, tag.data(), &stored, nullptr,
                                  &statistics));
        m.blobs.clear();
        bytes += stored;
    }
    state.SetBytesProcessed(int64_t(bytes));
}

BENCHMARK(BM_plain_copy)->Iterations(1)->UseRealTime();
BENCHMARK(BM_retrieve_to_file)->Iterations(1)->UseRealTime();
BENCHMARK(BM_store_file)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(argc, argv,
                                        {{"vd_handle_retrieve_to_file-vs-plain-copy",
                                          "BM_retrieve_to_file", "BM_plain_copy", 1e6, "MB/s"},
                                         {"vd_handle_store_file-memory-store-vs-plain-copy",
                                          "BM_store_file", "BM_plain_copy", 1e6, "MB/s"}});
}
