// index_cache.dat: records written at a save and read back at the next load, hostile files
// (never an assertion or an over-read), and saves through crashes.
#include "engine/index/vd_index_disk_cache.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

namespace {

using bytes_t = std::vector<uint8_t>;

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bytes_t header(uint32_t version, uint32_t flag, uint32_t r, uint32_t e) {
    bytes_t b(r >= 160 ? r : 160, 0);
    put32(b.data(), version);
    put32(b.data() + 4, flag);
    put32(b.data() + 8, r);
    put32(b.data() + 12, e);
    sf_md5_buffer(b.data(), 144, b.data() + 144);
    return b;
}

// A record of R bytes with a valid digest.
bytes_t record(uint32_t r, uint32_t number, const std::vector<std::pair<uint64_t, uint32_t>> &added,
               const std::vector<std::pair<uint64_t, uint32_t>> &deleted, uint32_t a_stored,
               uint32_t d_stored) {
    bytes_t b(r, 0);
    put32(b.data(), number);
    put32(b.data() + 4, a_stored);
    put32(b.data() + 8, d_stored);
    sf_md5_buffer(b.data(), 28, b.data() + 28);
    size_t at = 44;
    for (const auto *list : {&added, &deleted})
        for (auto [k, c] : *list) {
            if (at + 12 > r)
                break;
            vd_index_entry_t e = vd_index_entry_make(k, c);
            memcpy(b.data() + at, &e, 12);
            at += 12;
        }
    return b;
}

void write_file(const std::string &path, const bytes_t &b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

struct settings_small : settings_record {
    settings_small() : settings_record(8) {
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 9); // E = 12
    }
};

} // namespace

TEST(VdIndexDiskCache, HostileFilesAreDiscardedOrRefused) {
    settings_small s;
    const uint32_t e = vd_index_write_cache_max_capacity(s.s);
    const uint32_t r = e * 12 + 44;
    ASSERT_EQ(e, 12u);
    korvane_test::TempDir dir;
    std::string path = dir.file("index_cache.dat");
    vd_test::log_capture log;
    zr_test::assert_capture asserts;
    struct row {
        const char *what;
        bytes_t file;
        uint32_t code; // of create
    };
    bytes_t flipped = header(2, 1, r, e);
    flipped[20] ^= 1;
    const std::vector<row> rows = {
        {"version 3", header(3, 1, r, e), 10004},
        {"flag 2", header(2, 2, r, e), 0},
        {"R below 44", header(2, 1, 40, e), 0},
        {"R not 12E + 44", header(2, 1, r + 12, e), 0},
        {"E 0", header(2, 1, 44, 0), 0},
        {"E 9, whose records cannot hold the header", header(2, 1, 9 * 12 + 44, 9), 0},
        {"E above 65535", header(2, 1, 65536 * 12 + 44, 65536), 0},
        {"a flipped header byte", flipped, 0},
        {"a short file", bytes_t(100, 1), 0},
    };
    for (const row &w : rows) {
        write_file(path, w.file);
        log.clear();
        vd_index_disk_cache_t *c = nullptr;
        zr_errstack_t *error =
            vd_index_disk_cache_create(s.s, nullptr, log.log(), path.c_str(), &c);
        if (w.code != 0) {
            ASSERT_NE(error, nullptr) << w.what;
            EXPECT_EQ(zr_errstack_get_code(error), w.code);
            zr_errstack_destroy(error);
            EXPECT_TRUE(exists(path)) << w.what;
            continue;
        }
        ASSERT_EQ(error, nullptr) << w.what << ": " << zr_test::stack_lines(error);
        ASSERT_FALSE(log.at(ZR_LOG_WARNING).empty()) << w.what;
        EXPECT_EQ(log.at(ZR_LOG_WARNING).back(), "The index disk cache is corrupt. Fixed.")
            << w.what;
        EXPECT_FALSE(exists(path)) << w.what;
        EXPECT_TRUE(vd_index_disk_cache_is_empty(c));
        vd_index_disk_cache_destroy(c);
    }

    // Records: each bad one is dropped whole with its line; the sound one beside it applies.
    const std::vector<std::pair<uint64_t, uint32_t>> two = {{0x11, 5}, {0x22, 6}};
    bytes_t file = header(2, 1, r, e);
    std::vector<std::pair<uint64_t, uint32_t>> ten;
    for (uint64_t k = 1; k <= 10; ++k)
        ten.emplace_back(k, 3);
    bytes_t cut = record(r, 5, ten, {}, 10, 0);
    const std::vector<bytes_t> records = {
        record(r, 0, two, {{0x33, 7}}, 2, 1), // sound
        record(r, 9, two, {}, 2, 0),          // another cycle's number
        record(r, 2, two, {}, 9, 4),          // a + d above E
        record(r, 3, {{0x44, 0}}, {}, 1, 0),  // cluster 0
        record(r, 4, two, {}, 2, 0),          // digest flipped below
        cut,                                  // cut inside its entries, below
    };
    for (const bytes_t &rec : records)
        file.insert(file.end(), rec.begin(), rec.end());
    file[r * 5 + 3] ^= 0x40;
    file.resize(r * 6 + 160); // inside the tenth entry of cycle 5, which still counts as a slot
    write_file(path, file);
    vd_index_disk_cache_t *c = nullptr;
    ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, log.log(), path.c_str(), &c));
    for (uint32_t cycle = 0; cycle < 7; ++cycle) {
        log.clear();
        vd_disk_cache_cycle_t got;
        ASSERT_ZR_OK(vd_index_disk_cache_read_cycle(c, log.log(), cycle, 0, &got));
        if (cycle == 0) {
            EXPECT_EQ(got.added_count, 2u);
            EXPECT_EQ(got.deleted_count, 1u);
            EXPECT_EQ(vd_index_entry_cluster(&got.deleted[0]), 7u);
        } else {
            EXPECT_EQ(vd_disk_cache_cycle_count(&got), 0u) << cycle;
        }
        if (cycle >= 1 && cycle <= 5) {
            std::vector<std::string> w = log.at(ZR_LOG_WARNING);
            ASSERT_FALSE(w.empty()) << cycle;
            EXPECT_EQ(w.back(), "Index disk cache cycle " + std::to_string(cycle) + " is corrupt.")
                << cycle;
        }
        vd_disk_cache_cycle_finalise(&got);
    }
    // Consumed in memory only: the file stays until a save.
    EXPECT_TRUE(vd_index_disk_cache_is_empty(c));
    EXPECT_TRUE(exists(path));
    ASSERT_ZR_OK(vd_index_disk_cache_commit(c, log.log()));
    EXPECT_FALSE(exists(path));
    vd_index_disk_cache_destroy(c);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message(0);
}

TEST(VdIndexDiskCache, RecordsOfASaveComeBackAndApplyInTheirVersionsOrder) {
    settings_small s;
    korvane_test::TempDir dir;
    std::string path = dir.file("index_cache.dat");
    vd_test::statistics_record stats;
    vd_index_disk_cache_t *c = nullptr;
    ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, stats.s, nullptr, path.c_str(), &c));
    vd_index_write_cache_t wc{};
    vd_index_write_cache_init(&wc, s.s, 5);
    vd_index_write_cache_add_insert(&wc, 3, 0x1234);
    vd_index_write_cache_add_delete(&wc, 4, 0x5678);
    vd_index_disk_cache_write_cycle(c, 5, &wc);
    ASSERT_ZR_OK(vd_index_disk_cache_commit(c, nullptr));
    const uint32_t r = 12 * 12 + 44;
    EXPECT_EQ(vd_index_disk_cache_get_file_size(c), 7u * r);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), int64_t{7} * r);
    vd_index_disk_cache_destroy(c);

    ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, stats.s, nullptr, path.c_str(), &c));
    vd_disk_cache_cycle_t got;
    ASSERT_ZR_OK(vd_index_disk_cache_read_cycle(c, nullptr, 5, 0, &got));
    ASSERT_EQ(got.added_count, 1u);
    ASSERT_EQ(got.deleted_count, 1u);
    cycle_ptr cycle = make_cycle(s.s, 5, 0, 0);
    vd_cycle_insert_entry(cycle.get(), nullptr, 4, 0x5678);
    vd_disk_cache_cycle_apply_to_cycle(&got, nullptr, cycle.get());
    EXPECT_GE(vd_cycle_find_entry(cycle.get(), 3, 0x1234), 0);
    EXPECT_LT(vd_cycle_find_entry(cycle.get(), 4, 0x5678), 0);
    vd_disk_cache_cycle_finalise(&got);
    for (uint32_t other : {0u, 4u, 6u}) {
        ASSERT_ZR_OK(vd_index_disk_cache_read_cycle(c, nullptr, other, 1, &got));
        EXPECT_EQ(vd_disk_cache_cycle_count(&got), 0u);
        vd_disk_cache_cycle_finalise(&got);
    }
    // A save with nothing pending removes the file and its bytes from the disk figure.
    ASSERT_ZR_OK(vd_index_disk_cache_commit(c, nullptr));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), 0);
    vd_index_disk_cache_destroy(c);
    vd_index_write_cache_destroy(&wc);

    // One pair in both lists: version 1 adds then deletes, version 2 deletes then adds.
    for (uint32_t version : {1u, 2u}) {
        vd_disk_cache_cycle_t both;
        vd_disk_cache_cycle_init(&both, version == 1);
        bytes_t rec = record(r, 0, {{0x99, 2}}, {{0x99, 2}}, 1, 1);
        ASSERT_TRUE(vd_disk_cache_cycle_parse(&both, nullptr, rec.data(), rec.size(), 12, 0));
        cycle_ptr empty = make_cycle(s.s);
        vd_disk_cache_cycle_apply_to_cycle(&both, nullptr, empty.get());
        EXPECT_EQ(vd_cycle_find_entry(empty.get(), 2, 0x99) >= 0, version == 2) << version;
        vd_disk_cache_cycle_finalise(&both);
    }
}

// A save crashed at any change: the reopen applies every record whole or not at all, and finds
// either the old save's records or the new one's.
TEST(VdIndexDiskCache, SavesSurviveCrashes) {
    settings_small s;
    korvane_test::TempDir dir;
    auto save = [&](const std::string &root, uint32_t cluster) {
        vd_index_disk_cache_t *c = nullptr;
        EXPECT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr,
                                                (root + "/index_cache.dat").c_str(), &c));
        if (c == nullptr)
            return;
        for (uint32_t cycle = 0; cycle < 3; ++cycle) {
            vd_index_write_cache_t wc{};
            vd_index_write_cache_init(&wc, s.s, cycle);
            for (uint64_t k = 0; k < 5; ++k)
                vd_index_write_cache_add_insert(&wc, cluster, k << 8 | cycle);
            vd_index_disk_cache_write_cycle(c, cycle, &wc);
            vd_index_write_cache_destroy(&wc);
        }
        if (zr_errstack_t *error = vd_index_disk_cache_commit(c, nullptr))
            zr_errstack_destroy(error);
        vd_index_disk_cache_destroy(c);
    };
    tfs::crash_matrix m;
    m.setup = [&](const std::string &root) { save(root, 1); };
    m.change = [&](const std::string &root) { save(root, 2); };
    m.check = [&](const std::string &root, const tfs::crash_point &at) {
        vd_index_disk_cache_t *c = nullptr;
        ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr,
                                                (root + "/index_cache.dat").c_str(), &c));
        std::set<uint32_t> clusters;
        for (uint32_t cycle = 0; cycle < 3; ++cycle) {
            vd_disk_cache_cycle_t got;
            ASSERT_ZR_OK(vd_index_disk_cache_read_cycle(c, nullptr, cycle, 0, &got));
            ASSERT_EQ(got.added_count, 5u) << "crash at " << at.n << " cycle " << cycle;
            for (uint32_t i = 0; i < 5; ++i)
                clusters.insert(vd_index_entry_cluster(&got.added[i]));
            vd_disk_cache_cycle_finalise(&got);
        }
        EXPECT_EQ(clusters.size(), 1u) << "crash at " << at.n;
        vd_index_disk_cache_destroy(c);
    };
    EXPECT_GT(tfs::run_crash_matrix(dir.path(), m), 2u);
}

#include "engine/index/vd_cycle_cache.h"
#include "engine/index/vd_hybrid_cycle.h"
#include "utility/core/zr_mem.h"

// A record saved by a Hybrid cycle comes back in whatever mode the cycle loads next.
TEST(VdIndexDiskCache, EveryModeLoadsTheRecordOfTheLastSave) {
    for (uint32_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        settings_small s;
        korvane_test::TempDir dir;
        data_file file(dir.path(), s.s);
        std::string path = dir.file("index_cache.dat");
        cycle_ptr start = make_cycle(s.s, 0, 0, 0);
        vd_cycle_insert_entry(start.get(), nullptr, 9, 0xC0C0);
        ASSERT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, start.get()));
        {
            vd_index_disk_cache_t *dc = nullptr;
            ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr, path.c_str(), &dc));
            vd_cycle_context_t x{file.array, nullptr, nullptr, s.s, dc};
            vd_cycle_cache_entry_t *e = vd_cycle_cache_entry_create(VD_CACHE_MODE_HYBRID, 0, 0, 50);
            vd_index_lookup_place_t place{};
            vd_index_bucket_t bucket{};
            ASSERT_ZR_OK(vd_cycle_cache_insert(e, &x, 3, 0xA0A0, &place, &bucket));
            ASSERT_ZR_OK(vd_cycle_cache_insert(e, &x, 4, 0xB0B0, &place, &bucket));
            ASSERT_ZR_OK(vd_cycle_cache_delete(e, &x, 9, 0xC0C0, &place, &bucket, 1));
            ASSERT_ZR_OK(vd_cycle_cache_save(e, &x));
            ASSERT_ZR_OK(vd_index_disk_cache_commit(dc, nullptr));
            vd_cycle_cache_entry_destroy(e); // the pending changes now live in the file only
            vd_index_disk_cache_destroy(dc);
        }
        vd_index_disk_cache_t *dc = nullptr;
        ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr, path.c_str(), &dc));
        vd_cycle_context_t x{file.array, nullptr, nullptr, s.s, dc};
        // The count the index tree kept at the save: the cycle's entries with the pending ones.
        vd_cycle_cache_entry_t *e = vd_cycle_cache_entry_create(mode, 0, 2, 50);
        vd_cycle_t *out = nullptr;
        ASSERT_ZR_OK(vd_cycle_cache_check_out(e, &x, &out));
        EXPECT_GE(vd_cycle_find_entry(out, 3, 0xA0A0), 0);
        EXPECT_GE(vd_cycle_find_entry(out, 4, 0xB0B0), 0);
        EXPECT_LT(vd_cycle_find_entry(out, 9, 0xC0C0), 0);
        EXPECT_EQ(e->entry_count, 2u);
        ASSERT_ZR_OK(vd_cycle_cache_check_in(e, &x, out));
        vd_cycle_cache_entry_destroy(e);
        EXPECT_TRUE(vd_index_disk_cache_is_empty(dc));
        vd_index_disk_cache_destroy(dc);
    }
}

namespace {

// One session of a Hybrid cycle 0 with the disk cache: load (applying the last save's record),
// inserts and deletes, then the save as the index makes it: records staged, index_data.dat
// synced, the disk cache committed.
void hybrid_session(const vd_settings_t *s, const std::string &root, uint64_t first, uint64_t last,
                    int64_t deleted) {
    data_file file(root, s);
    file.quiet = true;
    if (file.array == nullptr)
        return;
    vd_index_disk_cache_t *dc = nullptr;
    if (zr_errstack_t *error = vd_index_disk_cache_create(
            s, nullptr, nullptr, (root + "/index_cache.dat").c_str(), &dc)) {
        zr_errstack_destroy(error);
        return;
    }
    vd_cycle_context_t x{file.array, nullptr, nullptr, s, dc};
    vd_cycle_cache_entry_t *e = vd_cycle_cache_entry_create(VD_CACHE_MODE_HYBRID, 0, 0, 50);
    vd_index_lookup_place_t place{};
    vd_index_bucket_t bucket{};
    zr_errstack_t *error = nullptr;
    for (uint64_t k = first; k <= last && error == nullptr; ++k)
        error = vd_cycle_cache_insert(e, &x, 1, k << 32 | k, &place, &bucket);
    if (error == nullptr && deleted >= 0)
        error = vd_cycle_cache_delete(e, &x, 1, uint64_t(deleted) << 32 | uint64_t(deleted), &place,
                                      &bucket, 0);
    if (error == nullptr)
        error = vd_cycle_cache_save(e, &x);
    if (error == nullptr)
        error = vd_disk_array_sync_files(nullptr, file.array);
    if (error == nullptr)
        error = vd_index_disk_cache_commit(dc, nullptr);
    if (error != nullptr)
        zr_errstack_destroy(error);
    vd_cycle_cache_entry_destroy(e);
    vd_index_disk_cache_destroy(dc);
}

} // namespace

// Crashes in the session that reopens, applies the last save's record, changes the cycle and
// saves again: every entry of the last save that returned is found, nothing that was never
// inserted appears, and a completed second save holds exactly its own state.
TEST(VdIndexDiskCache, HybridSessionsSurviveCrashes) {
    settings_small s;
    korvane_test::TempDir dir;
    auto keys = [](uint64_t a, uint64_t b, int64_t without) {
        std::set<uint64_t> out;
        for (uint64_t k = a; k <= b; ++k)
            if (int64_t(k) != without)
                out.insert(k << 32 | k);
        return out;
    };
    const std::set<uint64_t> new_state = keys(0, 19, 0);
    tfs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        {
            data_file file(root, s.s);
            cycle_ptr empty = make_cycle(s.s, 0, 0, 0);
            EXPECT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, empty.get()));
            EXPECT_ZR_OK(vd_disk_array_sync_files(nullptr, file.array));
        }
        hybrid_session(s.s, root, 0, 9, -1);
    };
    m.change = [&](const std::string &root) { hybrid_session(s.s, root, 10, 19, 0); };
    m.check = [&](const std::string &root, const tfs::crash_point &at) {
        data_file file(root, s.s);
        vd_index_disk_cache_t *dc = nullptr;
        ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr,
                                                (root + "/index_cache.dat").c_str(), &dc));
        vd_cycle_context_t x{file.array, nullptr, nullptr, s.s, dc};
        vd_cycle_cache_entry_t *e = vd_cycle_cache_entry_create(VD_CACHE_MODE_HYBRID, 0, 0, 50);
        vd_cycle_t *out = nullptr;
        ASSERT_ZR_OK(vd_cycle_cache_check_out(e, &x, &out));
        std::set<uint64_t> held;
        for (uint32_t b = 0; b < vd_cycle_get_bucket_count(out); ++b)
            for (uint32_t i = 0; i < vd_cycle_get_bucket(out, b)->count; ++i)
                held.insert(vd_index_entry_key(&vd_cycle_get_bucket(out, b)->slots[i]));
        vd_cycle_free(out);
        e->checked_out = 0;
        vd_cycle_cache_entry_destroy(e);
        vd_index_disk_cache_destroy(dc);
        // Before the second save returned, what the first held is all there (the session may
        // have flushed some of its own changes into index_data.dat meanwhile); after it,
        // exactly what the second held.
        if (at.n > at.total) {
            EXPECT_EQ(held, new_state);
        } else {
            // The save under way may have taken effect: only the key it deletes may be gone.
            const std::set<uint64_t> ever = keys(0, 19, -1), kept = keys(1, 9, -1);
            EXPECT_TRUE(std::includes(held.begin(), held.end(), kept.begin(), kept.end()) &&
                        std::includes(ever.begin(), ever.end(), held.begin(), held.end()))
                << "crash at " << at.n << " of " << at.total << ": " << held.size() << " entries";
        }
    };
    EXPECT_GT(tfs::run_crash_matrix(dir.path(), m), 2u);
}

// A record with more changes than the write cache has room for goes into the cycle at the load.
TEST(VdIndexDiskCache, ARecordLargerThanTheWriteCacheGoesIntoTheCycle) {
    settings_small s;
    korvane_test::TempDir dir;
    data_file file(dir.path(), s.s);
    cycle_ptr empty = make_cycle(s.s, 0, 0, 0);
    ASSERT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, empty.get()));
    std::string path = dir.file("index_cache.dat");
    // Records are sized by the largest capacity; cycle 0's own cache may be smaller.
    vd_settings_t *wide = vd_settings_duplicate(s.s);
    vd_index_write_cache_t big{};
    vd_index_write_cache_init(&big, wide, 0);
    big.capacity = vd_index_write_cache_max_capacity(wide);
    zr_mem_realloc(reinterpret_cast<void **>(&big.entries), big.capacity * 12);
    for (uint64_t k = 0; k + 1 < big.capacity; ++k)
        vd_index_write_cache_add_insert(&big, 2, k << 32 | k);
    vd_index_disk_cache_t *dc = nullptr;
    ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr, path.c_str(), &dc));
    vd_index_disk_cache_write_cycle(dc, 0, &big);
    ASSERT_ZR_OK(vd_index_disk_cache_commit(dc, nullptr));
    vd_index_disk_cache_destroy(dc);
    ASSERT_ZR_OK(vd_index_disk_cache_create(s.s, nullptr, nullptr, path.c_str(), &dc));
    vd_cycle_context_t x{file.array, nullptr, nullptr, s.s, dc};
    vd_hybrid_cycle_t *h = nullptr;
    uint32_t count = 0;
    zr_test::assert_capture asserts;
    ASSERT_ZR_OK(vd_hybrid_cycle_load(&x, 0, 50, nullptr, &h, &count));
    EXPECT_EQ(count, big.capacity - 1);
    cycle_ptr back = make_cycle(s.s);
    ASSERT_ZR_OK(vd_cycle_read(file.array, nullptr, nullptr, s.s, back.get(), 0));
    if (!vd_index_write_cache_has_room(&h->cache, big.capacity - 1)) {
        EXPECT_EQ(vd_cycle_count_entries(back.get()), big.capacity - 1);
    }
    EXPECT_EQ(asserts.count(), 0u);
    vd_hybrid_cycle_unload(h);
    vd_index_disk_cache_destroy(dc);
    vd_index_write_cache_destroy(&big);
    vd_settings_destroy(wide);
}
