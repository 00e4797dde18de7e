// Disk stash commits of 1 and 8 user blocks (B 8192) per second, beside the same writes and
// fdatasyncs on plain files (the journal, the blocks, the header region, three syncs) plus an
// MD5 of the journal bytes, on the real file system in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_stash.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Compares a stash commit with the same kind of work done by hand. commit prepares a journal for m
// blocks, fills the user header and the m slots in place, and commits them. The reference hashes
// and writes a journal of the length the stash library gives, then m blocks of B bytes, then B
// bytes at the start of the block file, with a sync after each step. Each side's fixture is built
// once and shared by its 1-block and 8-block runs.
constexpr uint32_t B = 8192, U = 84;

std::string directory() {
    return korvane_bench::scratch_directory("bench_zr_disk_stash");
}

using korvane_bench::check;

struct stash_fixture {
    zr_disk_stash_t *stash = nullptr;
    zr_block_t *header = nullptr, *journal_header = nullptr;
    std::vector<uint64_t> blocks;
    stash_fixture() {
        const std::string name = directory() + "/s";
        std::vector<uint8_t> h(U, 1);
        // Points at h rather than holding the bytes, so h has to stay alive until the create call
        // returns.
        zr_block_t user{h.data(), U};
        uint64_t size = 0;
        check(zr_disk_stash_create(name.c_str(), &user, B, 16, 16, nullptr, &size));
        static zr_log_t *log = zr_log_create(nullptr, "bench", nullptr);
        uint32_t existed = 0, used = 0;
        check(zr_disk_stash_open(name.c_str(), 1, 64, 0, "bench", nullptr, log, &stash, &header,
                                 &existed, &used, &journal_header));
        // Eight blocks cover the largest Arg below. commit indexes this vector up to m - 1, so a
        // larger Arg needs more blocks here.
        blocks.resize(8);
        for (uint64_t &b : blocks)
            check(zr_disk_stash_allocate_block(stash, &b));
    }
};

stash_fixture &stashes() {
    static stash_fixture f;
    return f;
}

void commit(uint32_t m) {
    stash_fixture &f = stashes();
    check(zr_disk_stash_prepare_journal(f.stash, m));
    zr_block_t header{};
    zr_disk_stash_get_user_header(f.stash, &header);
    memset(header.address, 2, header.length);
    for (uint32_t i = 0; i < m; ++i) {
        zr_block_t slot{};
        // Ties journal slot i to the allocated block and returns the slot's memory in slot, so the
        // memset fills the journal directly. This must follow the prepare and precede the commit.
        zr_disk_stash_set_user_block(f.stash, i, f.blocks[i], &slot);
        memset(slot.address, int(i), slot.length);
    }
    check(zr_disk_stash_commit(f.stash, nullptr, nullptr));
}

void BM_stash_commit(benchmark::State &state) {
    const uint32_t m = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
        commit(m);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

struct plain_fixture {
    int journal = -1, file = -1;
    plain_fixture() {
        journal = open((directory() + "/plain_journal").c_str(),
                       O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        file = open((directory() + "/plain_blocks").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                    0600);
        if (journal < 0 || file < 0)
            abort();
    }
};

void BM_plain_writes_syncs_md5(benchmark::State &state) {
    static plain_fixture f;
    const uint32_t m = static_cast<uint32_t>(state.range(0));
    // Asking the library for the length keeps the reference's journal as large as the stash's for
    // the same m.
    const uint64_t L = zr_disk_stash_journal_length(B, 1, 0, m);
    std::vector<uint8_t> journal(L, 3);
    for (auto _ : state) {
        uint8_t digest[16];
        sf_md5_buffer(journal.data(), static_cast<uint32_t>(L), digest);
        benchmark::DoNotOptimize(digest[0]);
        if (pwrite(f.journal, journal.data(), L, 0) != ssize_t(L) || fdatasync(f.journal) != 0)
            abort();
        // The blocks are taken from the last m * B bytes of the journal: with m = 8, block 0
        // starts at L - 65536 and block 7 at L - 8192. They go to offsets 8192 to 65536, leaving
        // the first B bytes of the file for the header write.
        for (uint32_t i = 0; i < m; ++i)
            if (pwrite(f.file, journal.data() + L - (m - i) * uint64_t{B}, B, (1 + i) * off_t{B}) !=
                ssize_t(B))
                abort();
        // The tests run left to right, which gives the order: sync the blocks, write the header
        // region, sync again.
        if (fdatasync(f.file) != 0 || pwrite(f.file, journal.data(), B, 0) != ssize_t(B) ||
            fdatasync(f.file) != 0)
            abort();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_stash_commit)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_plain_writes_syncs_md5)->Arg(1)->Arg(8)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // The names carry the argument and the real_time suffix that the benchmark library adds, so
    // they must follow any change to the Arg or UseRealTime calls.
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"disk-stash-commit-1-block-vs-plain-writes", "BM_stash_commit/1/real_time",
          "BM_plain_writes_syncs_md5/1/real_time", 1, "commits/s", 0.8},
         {"disk-stash-commit-8-blocks-vs-plain-writes", "BM_stash_commit/8/real_time",
          "BM_plain_writes_syncs_md5/8/real_time", 1, "commits/s", 0.8}});
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
    return rc;
}
