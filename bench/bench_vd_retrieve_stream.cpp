// Local retrieve of a whole BLOB through the retrieve stream and the pool's retrieve queue, of
// unique data and of data that repeats a few blocklets, each beside reading the pool's cluster
// body files with pread and hashing one MD5 per blocklet, in the same run. The BLOB size is
// KORVANE_BENCH_RETRIEVE_MIB (default 1024: a GiB; smaller for a quick look).
#include "bench/figures.h"

#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "utility/core/zr_md5.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BLOCKLET = 16384;
constexpr uint32_t READ = 1u << 20;

uint64_t blob_bytes() {
    const char *mib = std::getenv("KORVANE_BENCH_RETRIEVE_MIB");
    return uint64_t(mib != nullptr ? std::strtoul(mib, nullptr, 10) : 1024) << 20;
}

void must(zr_errstack_t *e) {
    if (e != nullptr) {
        zr_errstack_print(e);
        std::abort();
    }
}

// A pool holding one BLOB: unique blocklets, or 16 distinct ones over and over.
struct stored_blob {
    std::unique_ptr<korvane_test::retrieve_pool> p;
    std::vector<uint8_t> tag;
    uint64_t length = 0;
    explicit stored_blob(bool unique) {
        p = std::make_unique<korvane_test::retrieve_pool>(
            std::initializer_list<std::pair<uint32_t, int64_t>>{
                {VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 4}});
        must(p->open());
        tag = p->tag(unique ? 1 : 2);
        const uint64_t n = blob_bytes() / BLOCKLET;
        std::vector<std::vector<uint8_t>> blocklets;
        for (uint64_t i = 0; i < n; ++i)
            blocklets.push_back(
                korvane_test::random_bytes(BLOCKLET, uint32_t(unique ? i : i % 16)));
        must(p->store(tag, blocklets));
        length = n * BLOCKLET;
    }
};

stored_blob &blob(bool unique) {
    static stored_blob u(true);
    static stored_blob d(false);
    return unique ? u : d;
}

void retrieve(benchmark::State &state, bool unique) {
    stored_blob &b = blob(unique);
    std::vector<uint8_t> buffer(READ);
    uint64_t bytes = 0;
    for (auto _ : state) {
        vd_retrieve_stream_t *s = nullptr;
        must(vd_retrieve_stream_open(b.p->session(), nullptr, b.tag.data(), uint32_t(b.tag.size()),
                                     0, nullptr, &s));
        uint32_t got = 0;
        do {
            must(vd_retrieve_stream_read(s, nullptr, buffer.data(), READ, &got));
            bytes += got;
        } while (got != 0);
        must(vd_retrieve_stream_destroy(s));
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void collect_files(const std::string &dir, std::vector<std::string> &files) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            collect_files(path, files);
        else if (S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
}

// The same bytes the retrieve delivers, as the cluster bodies hold them: for the repeating
// BLOB, its 16 blocklets' body read once per time the BLOB names them.
void bodies(benchmark::State &state, bool unique) {
    stored_blob &b = blob(unique);
    std::vector<std::string> files;
    collect_files(b.p->dir.path() + "/cluster_bodies", files);
    std::vector<uint8_t> buffer(READ);
    uint8_t hash[16];
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t done = 0;
        while (done < b.length)
            for (const std::string &f : files) {
                const int fd = open(f.c_str(), O_RDONLY);
                if (fd < 0)
                    std::abort();
                off_t at = 0;
                ssize_t n = 0;
                while (done < b.length && (n = pread(fd, buffer.data(), READ, at)) > 0) {
                    for (ssize_t i = 0; i + BLOCKLET <= n; i += BLOCKLET)
                        sf_md5_buffer(buffer.data() + i, BLOCKLET, hash);
                    benchmark::DoNotOptimize(hash);
                    at += n;
                    done += uint64_t(n);
                }
                close(fd);
                if (done >= b.length)
                    break;
            }
        bytes += done;
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_retrieve_unique(benchmark::State &state) {
    retrieve(state, true);
}
void BM_bodies_unique(benchmark::State &state) {
    bodies(state, true);
}
void BM_retrieve_duplicate(benchmark::State &state) {
    retrieve(state, false);
}
void BM_bodies_duplicate(benchmark::State &state) {
    bodies(state, false);
}

BENCHMARK(BM_retrieve_unique)->Iterations(1)->UseRealTime();
BENCHMARK(BM_bodies_unique)->Iterations(1)->UseRealTime();
BENCHMARK(BM_retrieve_duplicate)->Iterations(1)->UseRealTime();
BENCHMARK(BM_bodies_duplicate)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_retrieve_stream-unique-vs-pread+md5", "BM_retrieve_unique", "BM_bodies_unique", 1e6,
          "MB/s"},
         {"vd_retrieve_stream-duplicate-vs-pread+md5", "BM_retrieve_duplicate",
          "BM_bodies_duplicate", 1e6, "MB/s"}});
}
