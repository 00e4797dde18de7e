// Strand systems: seeded runs of creates, reads, overwrites, appends, moves, user-data changes,
// deletes and iterations against a model, with syncs, reopens and verification; the edge cases
// of positioning and writing; staleness; and the system's files.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "tests/utility/storage/strand_test_support.h"
#include "utility/core/zr_array.h"
#include "utility/storage/zr_strand.h"
#include "utility/storage/zr_strand_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace strand_test;

namespace {

TEST(ZrStrandModel, SeededRunsMatchTheModel) {
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        system_files files;
        korvane_test::fault_fs::layer fs(files.dir.path()); // syncs without the disk's wait
        captured_log log;
        zr_strand_system_t *s = nullptr;
        ASSERT_ZR_OK(files.open(&s, log.log()));
        model_t m;
        auto pick = [&]() {
            auto it = m.begin();
            std::advance(it, random() % m.size());
            return it;
        };
        auto open_strand = [&](const std::pair<std::string, uint32_t> &id) {
            zr_block_t kb = block_of(id.first);
            zr_strand_iterator_t *it = nullptr;
            EXPECT_ZR_OK(
                zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ONE_KEY, 0, &kb, log.log(), &it));
            while (it != nullptr && !zr_strand_iterator_at_end(it) &&
                   zr_strand_iterator_serial(it) != id.second)
                EXPECT_ZR_OK(zr_strand_iterator_next(it, log.log()));
            zr_strand_t *strand = nullptr;
            if (it != nullptr && !zr_strand_iterator_at_end(it)) {
                EXPECT_ZR_OK(zr_strand_iterator_open(it, &strand));
            }
            if (it != nullptr)
                zr_strand_iterator_destroy(it);
            return strand;
        };
        for (int step = 0; step < 300; ++step) {
            const uint64_t what = random() % 100;
            if (what < 30 || m.empty()) {
                std::vector<std::string> segs;
                for (uint64_t i = 0, n = 1 + random() % 3; i < n; ++i)
                    segs.push_back(bytes(random, 1 + random() % (3 * BLOCK)));
                const std::string key = key_of(random() % 20), user = bytes(random, U);
                zr_strand_t *strand = create(s, key, user, segs, log.log());
                ASSERT_NE(strand, nullptr);
                m[{key, zr_strand_serial(strand)}] = {segs, user};
                zr_strand_close(strand);
            } else if (what < 45) {
                // A random offset: the segment holding it, its start given back.
                auto it = pick();
                zr_strand_t *strand = open_strand(it->first);
                ASSERT_NE(strand, nullptr);
                uint64_t total = 0;
                for (const std::string &seg : it->second.segments)
                    total += seg.size();
                const uint64_t x = random() % total;
                uint64_t at = x, start = 0;
                size_t i = 0;
                while (start + it->second.segments[i].size() <= x)
                    start += it->second.segments[i++].size();
                zr_block_t *data = nullptr;
                ASSERT_ZR_OK(zr_strand_read(strand, log.log(), &at, &data));
                EXPECT_EQ(at, start);
                EXPECT_EQ(text_of(data), it->second.segments[i]);
                zr_block_destroy(data);
                zr_strand_close(strand);
            } else if (what < 60) {
                // Overwrite a segment with as many bytes, or append one.
                auto it = pick();
                zr_strand_t *strand = open_strand(it->first);
                ASSERT_NE(strand, nullptr);
                auto &segs = it->second.segments;
                const size_t i = random() % (segs.size() + 1);
                uint64_t x = 0;
                for (size_t j = 0; j < i; ++j)
                    x += segs[j].size();
                const std::string d = bytes(random, i < segs.size() ? uint32_t(segs[i].size())
                                                                    : 1 + random() % BLOCK);
                zr_block_t db = block_of(d);
                ASSERT_ZR_OK(zr_strand_write(strand, log.log(), x, &db));
                if (i < segs.size())
                    segs[i] = d;
                else
                    segs.push_back(d);
                zr_strand_close(strand);
            } else if (what < 70) {
                // A move: new key and user data, a first segment of the same or another length.
                auto it = pick();
                if (it->second.segments.size() < 2)
                    continue;
                zr_strand_t *strand = open_strand(it->first);
                ASSERT_NE(strand, nullptr);
                const bool other = random() % 2 == 0;
                const std::string first =
                    bytes(random, other ? 1 + random() % (2 * BLOCK)
                                        : uint32_t(it->second.segments[0].size()));
                const std::string key = key_of(random() % 20), user = bytes(random, U);
                zr_block_t kb = block_of(key), ub = block_of(user), fb = block_of(first);
                ASSERT_ZR_OK(zr_strand_move(strand, &kb, &ub, &fb, log.log(), other));
                stored_t moved = it->second;
                moved.segments[0] = first;
                moved.user = user;
                m.erase(it);
                m[{key, zr_strand_serial(strand)}] = moved;
                // Reads past the first segment use the shifted offsets.
                EXPECT_EQ(read_all(strand, log.log()), moved.segments);
                zr_strand_close(strand);
            } else if (what < 78) {
                auto it = pick();
                zr_strand_t *strand = open_strand(it->first);
                ASSERT_NE(strand, nullptr);
                const std::string user = bytes(random, U);
                zr_block_t ub = block_of(user);
                ASSERT_ZR_OK(zr_strand_set_user_data(strand, &ub, random() % 2, log.log()));
                it->second.user = user;
                zr_strand_close(strand);
            } else if (what < 90) {
                auto it = pick();
                zr_strand_t *strand = open_strand(it->first);
                ASSERT_NE(strand, nullptr);
                bool deleted = false;
                ASSERT_ZR_OK(zr_strand_delete(strand, log.log(), &deleted));
                ASSERT_TRUE(deleted);
                m.erase(it);
            } else if (what < 95) {
                ASSERT_TRUE(read_system(s, log.log()) == m) << step;
            } else {
                uint64_t size = 0;
                if (random() % 2 == 0) {
                    ASSERT_ZR_OK(zr_strand_system_sync(s, log.log(), &size));
                }
                ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), &size));
                ASSERT_ZR_OK(files.open(&s, log.log()));
                ASSERT_ZR_OK(zr_strand_system_verify(s, false, true, log.log()));
                ASSERT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
                ASSERT_TRUE(read_system(s, log.log()) == m) << step;
            }
            if (HasFatalFailure())
                break;
        }
        ASSERT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
        EXPECT_TRUE(read_system(s, log.log()) == m);
        ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    }
}

TEST(ZrStrand, PositioningWritingAndStaleness) {
    system_files files;
    captured_log log;
    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    const std::string a(100, 'a'), b(200, 'b'), c(300, 'c');
    zr_strand_close(create(s, key_of(1), "uuuu", {a, b, c}, log.log()));
    auto fresh = [&] { return first_strand(s, log.log()); };
    // An offset inside the third segment of a freshly opened strand: three segments read.
    zr_strand_t *strand = fresh();
    uint64_t at = 450, known = 0;
    bool whole = true;
    zr_block_t *data = nullptr;
    ASSERT_ZR_OK(zr_strand_read(strand, log.log(), &at, &data));
    EXPECT_EQ(at, 300u);
    EXPECT_EQ(text_of(data), c);
    zr_block_destroy(data);
    zr_strand_get_known_length(strand, &known, &whole);
    EXPECT_EQ(known, 600u);
    EXPECT_TRUE(whole);
    // Data at the total length: past the end; the position alone is fine.
    at = 600;
    EXPECT_ZR_CODE(zr_strand_read(strand, log.log(), &at, &data), ZR_STRAND_DATA_FAILED);
    at = 600;
    EXPECT_ZR_OK(zr_strand_read(strand, log.log(), &at, nullptr));
    // A block of another length over a segment: 391, nothing changed.
    const std::string shorter(199, 'x');
    zr_block_t sb = block_of(shorter);
    EXPECT_ZR_CODE(zr_strand_write(strand, log.log(), 100, &sb), ZR_STRAND_INCONSISTENT);
    EXPECT_ZR_CODE(zr_strand_write(strand, log.log(), 150, &sb), ZR_STRAND_INCONSISTENT);
    EXPECT_EQ(read_all(strand, log.log()), (std::vector<std::string>{a, b, c}));
    // Writing at the end appends a segment.
    const std::string d(50, 'd');
    zr_block_t db = block_of(d);
    ASSERT_ZR_OK(zr_strand_write(strand, log.log(), 600, &db));
    zr_strand_get_known_length(strand, &known, &whole);
    EXPECT_EQ(known, 650u);
    zr_strand_close(strand);
    // A fresh strand of one segment: its end is past the first list read, so 311.
    zr_strand_close(create(s, key_of(2), "vvvv", {a}, log.log()));
    {
        const std::string two = key_of(2);
        zr_block_t kb = block_of(two);
        zr_strand_iterator_t *it = nullptr;
        ASSERT_ZR_OK(
            zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ONE_KEY, 0, &kb, log.log(), &it));
        ASSERT_ZR_OK(zr_strand_iterator_open(it, &strand));
        zr_strand_iterator_destroy(it);
    }
    at = 100;
    EXPECT_ZR_CODE(zr_strand_read(strand, log.log(), &at, &data), ZR_STRAND_DATA_FAILED);
    zr_strand_close(strand);

    // Two objects of one strand: after a move through one, the other's element is gone and
    // its first list is not the index's: deleting it is 391 and deletes nothing of the heap.
    zr_strand_t *mover = fresh(), *other = fresh();
    const std::string a2(100, 'A');
    const std::string one = key_of(1), w = "wwww";
    zr_block_t kb = block_of(one), ub = block_of(w), fb = block_of(a2);
    ASSERT_ZR_OK(zr_strand_move(mover, &kb, &ub, &fb, log.log(), false));
    const uint64_t lists = zr_strand_system_data_list_count(s);
    bool gone = false;
    EXPECT_ZR_CODE(zr_strand_delete(other, log.log(), &gone), ZR_STRAND_INCONSISTENT);
    EXPECT_TRUE(gone); // the object is closed
    EXPECT_EQ(zr_strand_system_data_list_count(s), lists);
    EXPECT_EQ(read_all(mover, log.log()), (std::vector<std::string>{a2, b, c, d}));
    zr_strand_close(mover);

    // Strands and iterators made before the generation moves answer 371.
    strand = fresh();
    zr_strand_iterator_t *it = nullptr;
    ASSERT_ZR_OK(zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ALL, 0, nullptr, log.log(), &it));
    zr_strand_system_raise_generation(s);
    at = 0;
    EXPECT_ZR_CODE(zr_strand_read(strand, log.log(), &at, &data), ZR_STRAND_STALE);
    EXPECT_ZR_CODE(zr_strand_write(strand, log.log(), 0, &db), ZR_STRAND_STALE);
    bool deleted = false;
    EXPECT_ZR_CODE(zr_strand_delete(strand, log.log(), &deleted), ZR_STRAND_STALE);
    EXPECT_FALSE(deleted);
    EXPECT_ZR_CODE(zr_strand_iterator_next(it, log.log()), ZR_STRAND_STALE);
    zr_strand_t *late = nullptr;
    EXPECT_ZR_CODE(zr_strand_iterator_open(it, &late), ZR_STRAND_STALE);
    zr_strand_iterator_destroy(it);
    zr_strand_close(strand);
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
}

TEST(ZrStrand, TheSystemsFiles) {
    system_files files;
    captured_log log;
    EXPECT_FALSE(zr_strand_system_is_absent(files.dir.path().c_str(), "blob"));
    EXPECT_TRUE(zr_strand_system_is_absent(files.dir.path().c_str(), "other"));
    // A data file missing alone: not absent, and recreated empty with the path logged.
    const std::string data = files.dir.file("blob_data.dat");
    ASSERT_EQ(remove(data.c_str()), 0);
    EXPECT_FALSE(zr_strand_system_is_absent(files.dir.path().c_str(), "blob"));
    uint32_t created = 0;
    ASSERT_ZR_OK(zr_strand_system_recreate_data(files.dir.path().c_str(), "blob", BLOCK, nullptr,
                                                log.log(), &created));
    EXPECT_EQ(created, 1u);
    EXPECT_TRUE(log.has(data + " was missing, recreated.")) << log.text();
    ASSERT_ZR_OK(zr_strand_system_recreate_data(files.dir.path().c_str(), "blob", BLOCK, nullptr,
                                                log.log(), &created));
    EXPECT_EQ(created, 0u);

    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    zr_strand_t *open = create(s, key_of(1), "uuuu", {"abc"}, log.log());
    // Closing with a strand open is a programming error: an assertion, not an error answered.
    EXPECT_DEATH(zr_strand_system_close(s, nullptr, nullptr),
                 "Attempting to close strand system with open strands\\.");
    zr_strand_close(open);
    uint64_t synced = 0;
    ASSERT_ZR_OK(zr_strand_system_sync(s, log.log(), &synced));
    EXPECT_GT(synced, 0u);
    uint64_t size = 0, by_name = 0;
    ASSERT_ZR_OK(zr_strand_system_get_current_size(s, &size));
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), &size));
    ASSERT_ZR_OK(
        zr_strand_system_get_size(files.dir.path().c_str(), "blob", nullptr, log.log(), &by_name));
    EXPECT_EQ(by_name, size);

    // A delete whose index change meets a full disk leaves its element naming the deleted chain:
    // the quick verification (the heap's free lists) passes, the full one finds the element.
    namespace ffs = korvane_test::fault_fs;
    system_files other;
    {
        ffs::layer fs(other.dir.path());
        ASSERT_ZR_OK(other.open(&s, log.log()));
        zr_strand_close(create(s, key_of(1), "uuuu", {"abc"}, log.log()));
        zr_strand_t *gone = create(s, key_of(2), "uuuu", {"abc", "def"}, log.log());
        fs.inject(
            {ffs::kind::write, 1, ENOSPC, 0, UINT64_MAX, other.dir.file("blob_index_journal.dat")});
        bool deleted = false;
        EXPECT_ZR_CODE(zr_strand_delete(gone, log.log(), &deleted), ZR_STRAND_DISK_FULL);
        if (!deleted)
            zr_strand_close(gone);
    }
    EXPECT_ZR_OK(zr_strand_system_verify(s, false, true, log.log()));
    EXPECT_ZR_CODE(zr_strand_system_verify(s, false, false, log.log()), ZR_STRAND_CORRUPT_INDEX);
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
}

} // namespace

namespace {

TEST(ZrStrandRepair, RecoveriesKeepTheFirstReplacedDataFileAndMakeStrandsStale) {
    system_files files;
    captured_log log;
    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    const model_t m = fill(s, log.log());
    zr_strand_iterator_t *it = nullptr;
    ASSERT_ZR_OK(zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ALL, 0, nullptr, log.log(), &it));
    zr_strand_t *strand = nullptr;
    ASSERT_ZR_OK(zr_strand_iterator_open(it, &strand));
    ASSERT_ZR_OK(zr_strand_system_close_data(s, log.log()));
    const std::string data = files.dir.file("blob_data.dat"),
                      saved = files.dir.file("blob_saved_data.dat");
    const std::string original = korvane_test::fault_fs::read_file(data);
    // A failing recovery (a block size the heap refuses) still makes the strands stale.
    EXPECT_NE(zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test", false, 7,
                                            &files.config, nullptr, s, log.log()),
              nullptr);
    uint64_t at = 0;
    EXPECT_ZR_CODE(zr_strand_read(strand, log.log(), &at, nullptr), ZR_STRAND_STALE);
    EXPECT_ZR_CODE(zr_strand_iterator_next(it, log.log()), ZR_STRAND_STALE);
    zr_strand_iterator_destroy(it);
    zr_strand_close(strand);
    EXPECT_EQ(korvane_test::fault_fs::read_file(data), original);
    // Two recoveries: the first keeps the file it replaced, the second drops its own input.
    ASSERT_ZR_OK(zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test", false,
                                               BLOCK, &files.config, nullptr, s, log.log()));
    const std::string first = korvane_test::fault_fs::read_file(data);
    EXPECT_EQ(korvane_test::fault_fs::read_file(saved), original);
    ASSERT_ZR_OK(zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test", false,
                                               BLOCK, &files.config, nullptr, s, log.log()));
    EXPECT_EQ(korvane_test::fault_fs::read_file(saved), original);
    // The work file is gone, and the second recovery's input was dropped.
    EXPECT_TRUE(zr_disk_heap1_is_absent(files.dir.file("blob_rec_data.dat").c_str()));
    EXPECT_NE(korvane_test::fault_fs::read_file(saved), first);
    // The recovered heap holds new addresses: the index is rebuilt from it.
    ASSERT_ZR_OK(zr_strand_system_open_data(s, log.log()));
    ASSERT_ZR_OK(repair(files, s, true, log.log()));
    ASSERT_ZR_OK(zr_strand_system_reopen(s, log.log()));
    ASSERT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
    EXPECT_TRUE(by_key(read_system(s, log.log())) == by_key(m));
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
}

TEST(ZrStrandRepair, TheRepairerRebuildsTheIndexOrLeavesItAsItWas) {
    system_files files;
    captured_log log;
    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    const model_t m = fill(s, log.log());
    ASSERT_ZR_OK(zr_strand_system_sync(s, log.log(), nullptr));
    const std::string index = files.dir.file("blob_index.dat");
    const std::string before = korvane_test::fault_fs::read_file(index);
    // Without commit: the old index untouched, the temporary index gone.
    uint64_t found = 0;
    ASSERT_ZR_OK(repair(files, s, false, log.log(), &found));
    EXPECT_EQ(found, m.size());
    EXPECT_EQ(korvane_test::fault_fs::read_file(index), before);
    EXPECT_TRUE(bplustree_files_absent(files.dir.file("blob_temp_index").c_str()));
    // With commit: the same keys, user data and data (serials may differ).
    ASSERT_ZR_OK(repair(files, s, true, log.log()));
    ASSERT_ZR_OK(zr_strand_system_reopen(s, log.log()));
    ASSERT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
    EXPECT_TRUE(by_key(read_system(s, log.log())) == by_key(m));
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));

    // A data file of its header alone: at the end at once.
    system_files empty;
    zr_strand_repairer_t *r = nullptr;
    ASSERT_ZR_OK(zr_strand_repairer_create(&r, empty.dir.path().c_str(), "blob", "test", K, U, 512,
                                           3, 5, 4, BLOCK, false, nullptr, nullptr, log.log()));
    EXPECT_TRUE(zr_strand_repairer_at_end(r));
    EXPECT_EQ(zr_strand_repairer_position(r), zr_strand_repairer_file_size(r));
    ASSERT_ZR_OK(zr_strand_repairer_destroy(r, false, log.log()));
}

// The repairer builds its index in key order from what it found, whole or in batches past its
// bound: keys found out of order and keys that several strands share all come back, each
// strand under its own serial.
TEST(ZrStrandRepair, TheIndexIsBuiltInKeyOrderWholeOrInBatches) {
    system_files files;
    captured_log log;
    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    std::vector<std::pair<std::string, stored_t>> want;
    for (uint64_t n = 0; n < 40; ++n) {
        const uint64_t k = (n * 7) % 13; // each key three or four times, out of order
        const std::string user(U, static_cast<char>('A' + n % 26));
        std::vector<std::string> segs{first_segment(k, user, 10 + n)};
        if (n % 2 == 1)
            segs.push_back(std::string(50 + n, static_cast<char>('0' + n % 10)));
        zr_strand_close(create(s, key_of(k), user, segs, log.log()));
        want.emplace_back(key_of(k), stored_t{segs, user});
    }
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    auto order = [](const auto &a, const auto &b) {
        return std::tie(a.first, a.second.segments, a.second.user) <
               std::tie(b.first, b.second.segments, b.second.user);
    };
    std::sort(want.begin(), want.end(), order);
    const size_t strand = K + U + 8, saved = zr_strand_int::repairer_pending_limit;
    for (size_t limit : {saved, strand, 5 * strand}) {
        SCOPED_TRACE(limit);
        zr_strand_int::repairer_pending_limit = limit;
        uint64_t found = 0;
        zr_errstack_t *error = repair(files, nullptr, true, log.log(), &found);
        zr_strand_int::repairer_pending_limit = saved;
        ASSERT_ZR_OK(error);
        EXPECT_EQ(found, want.size());
        ASSERT_ZR_OK(files.open(&s, log.log()));
        ASSERT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
        std::vector<std::pair<std::string, stored_t>> got;
        for (const auto &[id, stored] : read_system(s, log.log()))
            got.emplace_back(id.first, stored);
        std::sort(got.begin(), got.end(), order);
        EXPECT_TRUE(got == want);
        ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    }
}

// A move cut short leaves two first lists over one chain: the repairer and a data recovery keep
// the first found.
TEST(ZrStrandRepair, TwoFirstListsOverOneChainYieldOneStrand) {
    system_files files;
    captured_log log;
    zr_disk_heap1_t *heap = nullptr;
    ASSERT_ZR_OK(zr_disk_heap1_open(&heap, "test heap", &files.config, nullptr,
                                    files.dir.file("blob_data.dat").c_str(), log.log()));
    const std::string a = first_segment(1, "uuuu", 10), later(300, 'l'),
                      b = first_segment(2, "vvvv", 10);
    zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
    zr_array_t *addresses = zr_array_create_with_count(sizeof(uint64_t), 2);
    for (const std::string *seg : {&a, &later}) {
        zr_block_t blk = block_of(*seg);
        zr_array_append(blocks, &blk);
    }
    ASSERT_ZR_OK(zr_disk_heap1_store_array(heap, log.log(), blocks, addresses));
    const uint64_t second = *static_cast<uint64_t *>(zr_array_get(addresses, 1));
    uint64_t other = 0;
    ASSERT_ZR_OK(
        zr_disk_heap1_store(heap, log.log(), b.data(), uint32_t(b.size()), second, &other));
    zr_array_destroy(blocks);
    zr_array_destroy(addresses);
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, log.log()));
    uint64_t found = 0;
    ASSERT_ZR_OK(repair(files, nullptr, true, log.log(), &found));
    EXPECT_EQ(found, 2u);
    EXPECT_TRUE(log.has("shares its later segments")) << log.text();
    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    const model_t got = read_system(s, log.log());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->second.segments, (std::vector<std::string>{a, later}));
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    // A data recovery copies the chain once, under the first list found, and skips the other.
    ASSERT_ZR_OK(zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test", false,
                                               BLOCK, &files.config, nullptr, nullptr, log.log()));
    EXPECT_TRUE(log.has("links to the data lists of the one at")) << log.text();
    ASSERT_ZR_OK(repair(files, nullptr, true, log.log(), &found));
    EXPECT_EQ(found, 1u);
    ASSERT_ZR_OK(files.open(&s, log.log()));
    EXPECT_EQ(read_system(s, log.log()), got);
    EXPECT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
}

void widen(const zr_block_t *source, zr_block_t *destination, zr_log_t *) {
    memset(zr_block_get_address(destination), '+', zr_block_get_length(destination));
    memcpy(zr_block_get_address(destination), zr_block_get_address(source),
           zr_block_get_length(source));
}

TEST(ZrStrandRepair, WideningKeepsEveryElementConverted) {
    system_files files;
    captured_log log;
    zr_strand_system_t *s = nullptr;
    ASSERT_ZR_OK(files.open(&s, log.log()));
    const model_t m = fill(s, log.log());
    uint32_t node_size = 0;
    ASSERT_ZR_OK(
        zr_strand_system_upgrade_user_data(s, &node_size, U + 8, 3, 5, log.log(), "test", widen));
    EXPECT_EQ(node_size, 1024u);
    EXPECT_EQ(zr_strand_system_user_data_width(s), U + 8);
    model_t want = m;
    for (auto &e : want)
        e.second.user += std::string(8, '+');
    EXPECT_TRUE(read_system(s, log.log()) == want);
    ASSERT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    ASSERT_ZR_OK(files.open(&s, log.log()));
    EXPECT_TRUE(read_system(s, log.log()) == want);
    ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
}

} // namespace

namespace {

// A full disk at each write of a create and of a move, in the data file (the heap's lists, free
// lists and header) and in the index's commit (its journal, then its block file, where a failure
// comes after the journal is durable): a create leaves nothing behind or the whole strand, a move
// leaves the strand old or new, never missing; no element names a data list that was given back,
// so the reopened system verifies.
TEST(ZrStrandFailure, AFullDiskAtAnyWriteOfACreateOrAMove) {
    namespace ffs = korvane_test::fault_fs;
    const std::string a(300, 'a'), b(200, 'b'), moved(300, 'M');
    const std::vector<std::string> old_segments{a, b}, new_segments{moved, b};
    for (int kind = 0; kind < 6; ++kind) {
        const bool move = kind >= 3;
        const char *file = std::array<const char *, 3>{"blob_data.dat", "blob_index_journal.dat",
                                                       "blob_index.dat"}[kind % 3];
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(move ? "move" : "create") + ", write " + std::to_string(nth) +
                         " of " + file);
            system_files files;
            ffs::layer fs(files.dir.path());
            captured_log log;
            zr_strand_system_t *s = nullptr;
            ASSERT_ZR_OK(files.open(&s, log.log()));
            zr_strand_t *strand =
                move ? create(s, key_of(1), "uuuu", old_segments, log.log()) : nullptr;
            const uint64_t lists = zr_strand_system_data_list_count(s);
            fs.inject({ffs::kind::write, nth, ENOSPC, 0, 1, files.dir.file(file)});
            zr_errstack_t *error = nullptr;
            if (!move) {
                zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
                for (const std::string *seg : {&a, &b}) {
                    zr_block_t blk = block_of(*seg);
                    zr_array_append(blocks, &blk);
                }
                const std::string key = key_of(1), user = "uuuu";
                zr_block_t kb = block_of(key), ub = block_of(user);
                error = zr_strand_create(s, &kb, &ub, blocks, log.log(), &strand);
                zr_array_destroy(blocks);
            } else {
                const std::string key = key_of(2), user = "vvvv";
                zr_block_t kb = block_of(key), ub = block_of(user), fb = block_of(moved);
                error = zr_strand_move(strand, &kb, &ub, &fb, log.log(), false);
            }
            const bool failed = error != nullptr;
            if (error != nullptr)
                zr_errstack_destroy(error);
            fs.clear_faults();
            if (strand != nullptr)
                zr_strand_close(strand);
            // A failure past the index's journal closes its files and the commit may be on
            // disk: the state is read after a reopen.
            if (zr_errstack_t *e = zr_strand_system_close(s, log.log(), nullptr))
                zr_errstack_destroy(e);
            ASSERT_ZR_OK(files.open(&s, log.log()));
            const model_t got = read_system(s, log.log());
            if (!move && got.empty()) {
                EXPECT_TRUE(failed);
                EXPECT_EQ(zr_strand_system_data_list_count(s), lists); // nothing left behind
            } else {
                ASSERT_EQ(got.size(), 1u);
                const stored_t &only = got.begin()->second;
                const bool old_state = only.segments == old_segments && only.user == "uuuu";
                const bool new_state = only.segments == (move ? new_segments : old_segments) &&
                                       only.user == (move ? "vvvv" : "uuuu");
                EXPECT_TRUE(old_state || new_state);
                if (!failed) {
                    EXPECT_TRUE(new_state);
                }
            }
            EXPECT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
            ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
            if (!failed)
                break;
        }
    }
}

} // namespace

namespace {

// Each heap code as the strand layer gives it back, from a refused call of the file layer under
// the heap or under the system's own file handling: reads, writes, a full disk, opening and
// closing the data file, an address the heap no longer holds (the calling operation's code), and
// the recovery's renames. Cancelling, refused resources and any other heap code have no file
// fault that produces them and go through the re-coding directly.
TEST(ZrStrandFailure, HeapAndFileErrorsTakeTheStrandLayersCodes) {
    namespace ffs = korvane_test::fault_fs;
    const std::string a(300, 'a'), b(200, 'b');
    struct row_t {
        const char *what;
        ffs::fault fault; // path: a file name in the directory
        uint32_t code;
    };
    enum op_t { read_cold, create_strand, open_system, close_system, recover };
    const struct {
        row_t row;
        op_t op;
    } rows[] = {
        {{"a refused read (132)", {ffs::kind::read, 1, EIO, 0, 1, "blob_data.dat"}, 321},
         read_cold},
        {{"a refused write (142)", {ffs::kind::write, 1, EIO, 0, 1, "blob_data.dat"}, 322},
         create_strand},
        {{"a full disk (181)", {ffs::kind::write, 1, ENOSPC, 0, 1, "blob_data.dat"}, 223},
         create_strand},
        {{"a data file that does not open (151)",
          {ffs::kind::open, 1, EIO, 0, 1, "blob_data.dat"},
          301},
         open_system},
        {{"a refused sync as the heap closes (142)",
          {ffs::kind::sync, 1, EIO, 0, 1, "blob_data.dat"},
          322},
         close_system},
        {{"a refused rename in a recovery", {ffs::kind::rename, 1, EIO, 0, 1, ""}, 322}, recover},
        {{"a full disk at a recovery's rename", {ffs::kind::rename, 1, ENOSPC, 0, 1, ""}, 223},
         recover},
        {{"a refused rename of the recovered heap", {ffs::kind::rename, 2, EIO, 0, 1, ""}, 322},
         recover},
    };
    for (const auto &[row, op] : rows) {
        SCOPED_TRACE(row.what);
        system_files files;
        captured_log log;
        zr_strand_system_t *s = nullptr;
        ASSERT_ZR_OK(files.open(&s, log.log()));
        zr_strand_close(create(s, key_of(1), "uuuu", {a, b}, log.log()));
        ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
        s = nullptr;
        ffs::layer fs(files.dir.path());
        ffs::fault fault = row.fault;
        if (!fault.path.empty())
            fault.path = files.dir.file(fault.path);
        zr_strand_t *strand = nullptr;
        if (op != open_system && op != recover) {
            ASSERT_ZR_OK(files.open(&s, log.log()));
        }
        if (op == read_cold) {
            ASSERT_NE(strand = first_strand(s, log.log()), nullptr);
        }
        fs.inject(fault);
        zr_errstack_t *error = nullptr;
        switch (op) {
        case read_cold: {
            uint64_t at = 0;
            zr_block_t *data = nullptr;
            error = zr_strand_read(strand, log.log(), &at, &data);
            if (data != nullptr)
                zr_block_destroy(data);
            break;
        }
        case create_strand: {
            zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
            zr_block_t blk = block_of(a);
            zr_array_append(blocks, &blk);
            const std::string key = key_of(2), user = "vvvv";
            zr_block_t kb = block_of(key), ub = block_of(user);
            error = zr_strand_create(s, &kb, &ub, blocks, log.log(), &strand);
            zr_array_destroy(blocks);
            break;
        }
        case open_system:
            error = files.open(&s, log.log());
            break;
        case close_system:
            error = zr_strand_system_close(s, log.log(), nullptr);
            s = nullptr;
            break;
        case recover:
            error =
                zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test", false,
                                              BLOCK, &files.config, nullptr, nullptr, log.log());
            // A failed recovery leaves the data file as it was and no copy beside it.
            EXPECT_TRUE(zr_disk_heap1_is_absent(files.dir.file("blob_rec_data.dat").c_str()));
            EXPECT_TRUE(zr_disk_heap1_is_absent(files.dir.file("blob_saved_data.dat").c_str()));
            break;
        }
        EXPECT_ZR_CODE(error, row.code);
        fs.clear_faults();
        if (strand != nullptr)
            zr_strand_close(strand);
        if (s != nullptr) {
            EXPECT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
        }
        // Whatever failed, the strand made before it is still there.
        ASSERT_ZR_OK(files.open(&s, log.log()));
        const std::map<std::string, stored_t> got = found(s, log.log());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->second.segments, (std::vector<std::string>{a, b}));
        EXPECT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
        ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    }

    // When the data file cannot be put back either, the recovered heap stays beside the saved
    // copy, where the pool's opening finds both.
    {
        system_files files;
        captured_log log;
        ffs::layer fs(files.dir.path());
        fs.inject({ffs::kind::rename, 2, EIO, 0, 2, ""});
        EXPECT_ZR_CODE(zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test",
                                                     false, BLOCK, &files.config, nullptr, nullptr,
                                                     log.log()),
                       ZR_STRAND_WRITE_FAILED);
        EXPECT_TRUE(zr_disk_heap1_is_absent(files.dir.file("blob_data.dat").c_str()));
        EXPECT_FALSE(zr_disk_heap1_is_absent(files.dir.file("blob_rec_data.dat").c_str()));
        EXPECT_FALSE(zr_disk_heap1_is_absent(files.dir.file("blob_saved_data.dat").c_str()));
    }

    // Any other heap code is 311: a first list moved away under a second strand object was
    // zeroed, and reads as a corrupt data list (122).
    {
        system_files files;
        captured_log log;
        zr_strand_system_t *s = nullptr;
        ASSERT_ZR_OK(files.open(&s, log.log()));
        zr_strand_t *mover = create(s, key_of(1), "uuuu", {a, b}, log.log());
        zr_strand_t *other = first_strand(s, log.log());
        ASSERT_NE(other, nullptr);
        const std::string key = key_of(2), user = "vvvv", first(100, 'M');
        zr_block_t kb = block_of(key), ub = block_of(user), fb = block_of(first);
        ASSERT_ZR_OK(zr_strand_move(mover, &kb, &ub, &fb, log.log(), true));
        uint64_t at = 0;
        zr_block_t *data = nullptr;
        EXPECT_ZR_CODE(zr_strand_read(other, log.log(), &at, &data), ZR_STRAND_DATA_FAILED);
        EXPECT_EQ(data, nullptr);
        zr_strand_close(other);
        zr_strand_close(mover);
        ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
    }

    // No file fault yields these: a cancelled heap walk, memory refused, an address that names no
    // data list (the calling operation's code), and 152, which the heap's own close never gives
    // (it reports a failed close as a failed write).
    const struct {
        uint32_t heap, operation, strand;
    } direct[] = {{ZR_DISK_HEAP1_CANCELLED, ZR_STRAND_DATA_FAILED, ZR_STRAND_CANCELLED},
                  {ZR_DISK_HEAP1_NO_RESOURCES, ZR_STRAND_DATA_FAILED, ZR_STRAND_NO_RESOURCES},
                  {ZR_DISK_HEAP1_BAD_ADDRESS, ZR_STRAND_CORRUPT_INDEX, ZR_STRAND_CORRUPT_INDEX},
                  {ZR_DISK_HEAP1_BAD_ADDRESS, ZR_STRAND_CLOSE_FAILED, ZR_STRAND_CLOSE_FAILED},
                  {152, ZR_STRAND_DATA_FAILED, ZR_STRAND_CLOSE_FAILED}};
    for (const auto &d : direct) {
        SCOPED_TRACE("heap code " + std::to_string(d.heap));
        EXPECT_ZR_CODE(zr_strand_int::recode(zr_errstack_create(d.heap, "x"), d.operation),
                       d.strand);
    }
    EXPECT_EQ(zr_strand_int::recode(nullptr, 211), nullptr);
}

} // namespace
