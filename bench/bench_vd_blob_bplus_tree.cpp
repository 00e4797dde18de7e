// Writing and reading a BLOB's blocklet-list pages of 23,831 records with 20-byte hashes in a
// sub-tree, beside pwrite, resp. pread, of the same bytes plus one MD5 of them, in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Prepares 32 blocklet-list pages in memory, both as lists for the store and as serialised bytes
// for plain file calls, then times writing and reading each form. The benchmarks depend on their
// registration order: the store read opens the last BLOB that the store write made, and the plain
// read uses the file that the plain write left. The counter of BLOBs and the fixture carry this
// state between them. A failed check or a short transfer aborts the run.
constexpr uint32_t RECORDS = 23831, WIDTH = 20, PAGES = 32;

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

void handler(void *, uint32_t, zr_log_t *) {}

struct fixture {
    vd_settings_t *settings = vd_settings_create();
    vd_blob_bplus_tree_t *tree = nullptr;
    std::vector<vd_blob_blocklet_list_t *> pages;
    std::vector<zr_block_t *> bytes;
    std::string plain;
    uint64_t page_length = 0;

    fixture() {
        // Tries the hash function settings 0 to 10 and stops at the first whose hash is 20 bytes
        // long, leaving that one set. The test after the loop catches the case where none of them
        // matched.
        for (int64_t h = 0; h <= 10; ++h) {
            vd_settings_set(settings, VD_SETTING_HASH_FUNCTION, h);
            if (vd_settings_get_hash_length(settings) == WIDTH)
                break;
        }
        if (vd_settings_get_hash_length(settings) != WIDTH)
            abort();
        vd_settings_set(settings, VD_SETTING_BLOB_STORES_FULL_HASH, 1);
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 64 << 20);
        const std::string root = korvane_bench::scratch_directory("bench_vd_blob_bplus_tree");
        const std::string dir =
            vd_blob_bplus_tree_directory(vd_blob_bplus_tree_blob_root((root + "/").c_str()), 0);
        plain = root + "/plain.dat";
        check(vd_blob_bplus_tree_create_files(dir.c_str(), 0, settings, log(), nullptr));
        static int context;
        check(vd_blob_bplus_tree_create(&tree, log(), 0, dir.c_str(), settings, nullptr, nullptr, 0,
                                        handler, &context));
        check(vd_blob_bplus_tree_open(tree, log()));
        for (uint32_t p = 0; p < PAGES; ++p) {
            vd_blob_blocklet_list_t *l = vd_blob_blocklet_list_create(WIDTH, false);
            uint8_t hash[WIDTH] = {};
            for (uint32_t i = 0; i < RECORDS; ++i) {
                // k runs on across pages, so no two records share an offset or a hash. Page 1,
                // record 0 has k = 23831, which gives offset 97,611,776 and 23831 % 5000 + 1 =
                // 3832 as the later argument.
                const uint64_t k = uint64_t{p} * RECORDS + i;
                // Only the first 8 of the 20 hash bytes change; the other 12 stay zero from the
                // initialiser.
                memcpy(hash, &k, sizeof k);
                vd_blob_blocklet_list_add(l, k * 4096, hash, WIDTH, uint32_t(k % 5000 + 1), 0, 4096,
                                          0, 0);
            }
            pages.push_back(l);
            bytes.push_back(vd_blob_page_serialise(l));
        }
        // One length stands for all pages, as each holds the same number of records of the same
        // width. The plain file's offsets and the byte counts rely on this.
        page_length = zr_block_get_length(bytes[0]);
    }
    // Makes a header whose tag is derived from n; the caller destroys it. BM_read_pages builds its
    // key with the same numbered_key call and length, and the two must stay alike for the BLOB to
    // be found.
    vd_blob_header_t *header(uint64_t n) const {
        vd_blob_header_t *h = vd_blob_header_create(settings);
        std::string tag = korvane_bench::numbered_key(n, vd_settings_get_blob_tag_length(settings));
        vd_blob_header_set_tag(h, tag.data());
        vd_blob_header_set_flag(h, nullptr, VD_BLOB_FLAG_FULL_HASH, true);
        return h;
    }
};

fixture &f() {
    static fixture *x = new fixture;
    return *x;
}

uint64_t blobs = 0;

void BM_write_pages(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        // The counter is raised first, so each pass writes a BLOB with a tag of its own and blobs
        // names the latest one.
        vd_blob_header_t *h = x.header(++blobs);
        vd_blob_store_t *store = nullptr;
        check(vd_blob_bplus_tree_store_new(x.tree, h, nullptr, log(), &store));
        for (uint32_t p = 0; p < PAGES; ++p)
            check(vd_blob_store_write_page(store, uint64_t{p} * RECORDS, x.pages[p], log()));
        // The flush is inside the timed loop, as fdatasync is on the plain side.
        check(vd_blob_bplus_tree_flush(x.tree, log()));
        vd_blob_store_close(store);
        vd_blob_header_destroy(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * PAGES * x.page_length));
}

void BM_pwrite_and_md5(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        const int fd = open(x.plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        uint8_t digest[16];
        for (uint32_t p = 0; p < PAGES; ++p) {
            // The records' MD5, as a page carries it.
            sf_md5_buffer(zr_block_get_address(x.bytes[p]) + 4, uint32_t(x.page_length - 20),
                          digest);
            // A failed open also ends here, since pwrite on a bad descriptor returns -1, which is
            // not the page length.
            if (pwrite(fd, zr_block_get_address(x.bytes[p]), x.page_length,
                       off_t(p * x.page_length)) != ssize_t(x.page_length))
                abort();
        }
        fdatasync(fd);
        close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * PAGES * x.page_length));
}

void BM_read_pages(benchmark::State &state) {
    fixture &x = f();
    if (blobs == 0)
        abort(); // the write figure runs first and leaves its BLOBs
    vd_blob_blocklet_list_t *l = vd_blob_blocklet_list_create(WIDTH, false);
    for (auto _ : state) {
        std::string tag =
            korvane_bench::numbered_key(blobs, vd_settings_get_blob_tag_length(x.settings));
        // The key points into tag's own storage, so tag must stay alive and unchanged while the
        // key is in use.
        zr_block_t key{reinterpret_cast<uint8_t *>(tag.data()), uint32_t(tag.size())};
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        check(vd_blob_bplus_tree_iterator_create(x.tree, 2, 0, &key, log(), &it));
        vd_blob_store_t *store = nullptr;
        check(vd_blob_bplus_tree_iterator_open_store(it, log(), &store));
        for (uint32_t p = 0; p < PAGES; ++p) {
            uint64_t first = 0;
            check(vd_blob_store_read_page(store, uint64_t{p} * RECORDS, &first, log(), l));
            // A page with another number of records would make the byte count below wrong, so the
            // run stops.
            if (vd_blob_blocklet_list_get_count(l) != RECORDS)
                abort();
        }
        vd_blob_store_close(store);
        vd_blob_bplus_tree_iterator_destroy(it);
    }
    vd_blob_blocklet_list_destroy(l);
    state.SetBytesProcessed(int64_t(state.iterations() * PAGES * x.page_length));
}

void BM_pread_and_md5(benchmark::State &state) {
    fixture &x = f();
    std::vector<uint8_t> buffer(x.page_length);
    for (auto _ : state) {
        const int fd = open(x.plain.c_str(), O_RDONLY);
        uint8_t digest[16];
        for (uint32_t p = 0; p < PAGES; ++p) {
            if (pread(fd, buffer.data(), x.page_length, off_t(p * x.page_length)) !=
                ssize_t(x.page_length))
                abort();
            // Leaves out 4 bytes at the front and 16 at the end, 20 in all, the same range that
            // the write side digests.
            sf_md5_buffer(buffer.data() + 4, uint32_t(x.page_length - 20), digest);
        }
        close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * PAGES * x.page_length));
}

// Run in this order, each write comes before the read that needs its output.
BENCHMARK(BM_write_pages)->Iterations(1)->UseRealTime();
BENCHMARK(BM_pwrite_and_md5)->Iterations(1)->UseRealTime();
BENCHMARK(BM_read_pages)->Iterations(1)->UseRealTime();
BENCHMARK(BM_pread_and_md5)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"blob-page-write-vs-pwrite-md5", "BM_write_pages/iterations:1/real_time",
          "BM_pwrite_and_md5/iterations:1/real_time", 1e6, "MB/s", 0.4},
         {"blob-page-read-vs-pread-md5", "BM_read_pages/iterations:1/real_time",
          "BM_pread_and_md5/iterations:1/real_time", 1e6, "MB/s", 0.4}});
    // The tree is destroyed before its directory is removed. f() would build the fixture here if
    // no benchmark had done so.
    vd_blob_bplus_tree_destroy(f().tree, log());
    std::error_code ignored;
    std::filesystem::remove_all(korvane_bench::scratch_directory("bench_vd_blob_bplus_tree"),
                                ignored);
    return rc;
}
