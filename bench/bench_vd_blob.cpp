// Reading a BLOB of 1,000,000 blocklets front to back by blocklet number and by byte offset,
// beside reading its pages alone through its store handle, in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/blob/vd_blob.h"
#include "engine/settings/vd_settings.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Builds one saved BLOB in a scratch tree, reopens it for reading and walks it in three ways: by
// number, by offset and then number, and page by page through the store beneath the BLOB. The
// benchmarks share the fixture, which the first of them builds before its timed loop. Each counts
// 1,000,000 blocklets per pass, so their rates compare directly even though the calls per blocklet
// differ.
constexpr uint64_t BLOCKLETS = 1000000, SPAN = 4096;

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

// Ignores what the tree reports; the tree is merely given a callback to hold.
void handler(void *, uint32_t, zr_log_t *) {}

struct fixture {
    vd_settings_t *settings = vd_settings_create();
    vd_blob_bplus_tree_t *tree = nullptr;
    vd_blob_space_t *space = nullptr;
    vd_blob_t *blob = nullptr;

    fixture() {
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 64 << 20);
        const std::string root = korvane_bench::scratch_directory("bench_vd_blob");
        const std::string dir =
            vd_blob_bplus_tree_directory(vd_blob_bplus_tree_blob_root((root + "/").c_str()), 0);
        check(vd_blob_bplus_tree_create_files(dir.c_str(), 0, settings, log(), nullptr));
        // Static, so the address handed to the tree stays valid after the constructor returns.
        static int context;
        check(vd_blob_bplus_tree_create(&tree, log(), 0, dir.c_str(), settings, nullptr, nullptr, 0,
                                        handler, &context));
        check(vd_blob_bplus_tree_open(tree, log()));
        space = vd_blob_space_create(8, vd_settings_get_blob_tag_length(settings), log());
        vd_blob_t *w = vd_blob_create_new(settings, nullptr, log(), space, tree, 8, false);
        for (uint64_t i = 0; i < BLOCKLETS; ++i) {
            // The multiplier is odd, so the products modulo 2^64 are distinct for distinct i and
            // no two blocklets share a hash.
            const uint64_t hash = i * 0x9E3779B97F4A7C15ull;
            check(vd_blob_add_blocklet(w, i * SPAN, uint32_t(i % 5000 + 1), 0, &hash, 8, 2000,
                                       uint32_t(SPAN), 0, log()));
        }
        const std::string tag(vd_settings_get_blob_tag_length(settings), 'T');
        vd_blob_set_tag(w, tag.data());
        vd_blob_set_flag(w, log(), VD_BLOB_FLAG_PARTIAL, false);
        check(vd_blob_save(w, log()));
        // The reader: the same record opened again, as a retrieve opens it.
        vd_blob_header_t *h = vd_blob_header_duplicate(vd_blob_get_header(w));
        // h is a duplicate of the writer's header, so the writer can go before the reader is
        // opened from it.
        vd_blob_destroy(w);
        check(vd_blob_open(settings, nullptr, space, VD_BLOB_LOCK_READ, tree, h, log(), &blob));
        vd_blob_header_destroy(h);
    }
};

// Never deleted, so the open BLOB stays usable for as long as the benchmarks run.
fixture &f() {
    static fixture *x = new fixture;
    return *x;
}

void BM_read_by_number(benchmark::State &state) {
    fixture &x = f();
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(x.blob);
    for (auto _ : state) {
        for (uint64_t n = 0; n < BLOCKLETS; ++n)
            check(vd_blob_get_blocklet(x.blob, n, log(), b));
        benchmark::DoNotOptimize(b);
    }
    vd_blob_blocklet_destroy(b);
    state.SetItemsProcessed(int64_t(state.iterations() * BLOCKLETS));
}

void BM_read_by_offset(benchmark::State &state) {
    fixture &x = f();
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(x.blob);
    for (auto _ : state) {
        for (uint64_t n = 0; n < BLOCKLETS; ++n) {
            uint64_t number = 0, position = 0;
            // The offset lies 7 bytes into a blocklet, not on its boundary: n = 2 asks for 8199,
            // inside the blocklet that covers 8192 to 12287. The number found then drives the
            // second call.
            check(vd_blob_find_offset(x.blob, n * SPAN + 7, log(), &number, &position));
            check(vd_blob_get_blocklet(x.blob, number, log(), b));
        }
        benchmark::DoNotOptimize(b);
    }
    vd_blob_blocklet_destroy(b);
    state.SetItemsProcessed(int64_t(state.iterations() * BLOCKLETS));
}

void BM_read_pages(benchmark::State &state) {
    fixture &x = f();
    vd_blob_blocklet_list_t *l = vd_blob_create_blocklet_list(x.blob);
    for (auto _ : state) {
        for (uint64_t k = 0; k < BLOCKLETS;) {
            uint64_t first = 0;
            check(vd_blob_store_read_page(x.blob->store, k, &first, log(), l));
            // Moves on from the page's own first number, not from k, so the step is right even if
            // a page starts before k. A page that starts at 0 with 1000 blocklets would make k
            // 1000. The loop ends only if each page reaches beyond k.
            k = first + vd_blob_blocklet_list_get_count(l);
        }
    }
    vd_blob_blocklet_list_destroy(l);
    state.SetItemsProcessed(int64_t(state.iterations() * BLOCKLETS));
}

BENCHMARK(BM_read_by_number)->Iterations(1)->UseRealTime();
BENCHMARK(BM_read_by_offset)->Iterations(1)->UseRealTime();
BENCHMARK(BM_read_pages)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"blob-read-by-number-vs-pages", "BM_read_by_number/iterations:1/real_time",
          "BM_read_pages/iterations:1/real_time", 1, "blocklets/s", 0.5},
         {"blob-read-by-offset-vs-pages", "BM_read_by_offset/iterations:1/real_time",
          "BM_read_pages/iterations:1/real_time", 1, "blocklets/s", 0.5}});
    std::error_code ignored;
    std::filesystem::remove_all(korvane_bench::scratch_directory("bench_vd_blob"), ignored);
    return rc;
}
