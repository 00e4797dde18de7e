// The Disk mode: the bucket lookup with its counters, inserts at the lookup's place, deletes by
// bucket or by whole cycle, all beside a model of the cycle on disk.
#include "engine/index/vd_disk_cycle.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace vd_index_test;

namespace {

// Runs lookups, inserts and deletes against cycles on disk and checks results, read and write
// counters and the bucket a lookup stops at. A fixture owns the file, the counters and one bucket
// buffer that successive calls share. A lookup leaves its bucket in that buffer and its position
// in a place record, and an insert can continue from the two if they still belong together. The
// matcher stands in for the check of a candidate cluster: it accepts a chosen set and counts its
// calls.
struct counting_matcher {
    std::set<uint32_t> accepted;
    uint32_t calls = 0;
    static zr_errstack_t *match(void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                                int *matched) {
        auto *m = static_cast<counting_matcher *>(state);
        ++m->calls;
        *matched = m->accepted.count(cluster) != 0 ? 1 : 0;
        return nullptr;
    }
};

// Members are built in this order, and the file needs the settings and the directory before it.
// Destruction runs in reverse, so the file is closed before its directory goes.
struct disk_fixture {
    settings_record s{4};
    korvane_test::TempDir dir;
    data_file file{dir.path(), s.s};
    vd_test::statistics_record stats;
    vd_index_bucket_t buffer{};

    void write(vd_cycle_t *c) { EXPECT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, c)); }
    int64_t stat(uint32_t id) { return vd_statistics_get(stats.s, id); }
    // Returns 0 when no candidate was accepted, which no stored entry can have as its cluster. The
    // place and the buffer are left as the lookup set them, for an insert that follows.
    uint32_t lookup(uint64_t key, counting_matcher &m, vd_index_lookup_place_t &place) {
        uint32_t cluster = 0;
        EXPECT_ZR_OK(vd_disk_cycle_lookup(file.array, nullptr, s.s, stats.s, nullptr, 0, nullptr,
                                          key, counting_matcher::match, &m, &cluster, &place,
                                          &buffer));
        return cluster;
    }
};

// With four buckets the home is the low word modulo 4, so 4 * i + home keeps the home while i
// varies the key. For example key_at(1, 50) has the low word 201, which is 1 modulo 4.
uint64_t key_at(uint32_t home, uint32_t i) {
    return uint64_t{i + 1} << 32 | (4 * i + home);
}

} // namespace

TEST(VdDiskCycle, BucketLookupsAndTheirCounters) {
    disk_fixture f;
    cycle_ptr c = make_cycle(f.s.s);
    for (uint32_t i = 0; i < 42; ++i)
        vd_cycle_insert_entry(c.get(), nullptr, 10 + i, key_at(1, i)); // bucket 1 full
    vd_cycle_insert_entry(c.get(), nullptr, 7, key_at(1, 50));         // overflows into 2
    vd_cycle_insert_entry(c.get(), nullptr, 8, key_at(3, 0));
    vd_cycle_insert_entry(c.get(), nullptr, 9, key_at(3, 0));
    f.write(c.get());
    vd_index_lookup_place_t place{};
    // Cluster 8 is not accepted although it shares its key with 9, so a lookup of that key must go
    // on past the first candidate.
    counting_matcher m{{7, 9}};

    // Bucket 0 is empty and so not full, which ends the probe after a single read.
    EXPECT_EQ(f.lookup(key_at(0, 5), m, place), 0u);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_COUNT), 1);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_NOT_FOUND_COUNT), 1);

    EXPECT_EQ(f.lookup(key_at(1, 50), m, place), 7u);
    // The full bucket 1 and then bucket 2 are read, which makes 3 with the earlier lookup. Going
    // on from bucket 1 counts as the one overflow.
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_COUNT), 3);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_OVERFLOW_COUNT), 1);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_FOUND_COUNT), 1);
    EXPECT_EQ(place.bucket, 2u);

    m.calls = 0;
    EXPECT_EQ(f.lookup(key_at(3, 0), m, place), 9u);
    EXPECT_EQ(m.calls, 2u);

    // Every bucket full: n reads, n overflows, one full count, the home bucket read again.
    cycle_ptr full = make_cycle(f.s.s);
    for (uint32_t b = 0; b < 4; ++b)
        for (uint32_t i = 0; i < 42; ++i)
            vd_cycle_insert_entry(full.get(), nullptr, 1, key_at(b, i));
    f.write(full.get());
    int64_t reads = f.stat(VD_STAT_BUCKET_READ_COUNT);
    int64_t overflows = f.stat(VD_STAT_BUCKET_READ_OVERFLOW_COUNT);
    // The probe starts at bucket 2 and passes all four full buckets, so it makes four reads and
    // four overflows. Reading the home bucket again is the fifth read, and the place then names
    // bucket 2.
    EXPECT_EQ(f.lookup(key_at(2, 99), m, place), 0u);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_COUNT) - reads, 5);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_OVERFLOW_COUNT) - overflows, 4);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_READ_FULL_COUNT), 1);
    EXPECT_EQ(place.bucket, 2u);

    // A delete from a home bucket that is not full and lacks the entry writes nothing.
    f.write(c.get());
    int64_t writes = f.stat(VD_STAT_BUCKET_WRITE_COUNT);
    vd_test::log_capture log;
    // The start value 9 shows that a delete which finds nothing still sets the count to 0.
    uint32_t deleted = 9;
    EXPECT_ZR_OK(vd_disk_cycle_delete(f.file.array, log.log(), f.s.s, f.stats.s, 0, 3, key_at(0, 1),
                                      nullptr, &f.buffer, 1, &deleted));
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(f.stat(VD_STAT_BUCKET_WRITE_COUNT), writes);
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              std::vector<std::string>{"Error deleting cycle entry, entry is missing."});
}

// An insert at a place whose buffer holds another bucket (a lookup that read nothing) must not
// write that buffer over the place's bucket.
TEST(VdDiskCycle, AnInsertAtAPlaceTheBufferDoesNotHoldProbesFirst) {
    disk_fixture f;
    cycle_ptr c = make_cycle(f.s.s);
    for (uint32_t i = 0; i < 10; ++i)
        vd_cycle_insert_entry(c.get(), nullptr, 20 + i, key_at(2, i));
    for (uint32_t i = 0; i < 5; ++i)
        vd_cycle_insert_entry(c.get(), nullptr, 40 + i, key_at(3, i));
    f.write(c.get());
    vd_index_lookup_place_t place{};
    counting_matcher none;
    EXPECT_EQ(f.lookup(key_at(2, 77), none, place), 0u); // bucket 2 now in the buffer
    // A cached lookup of another key: it records its key and home and reads nothing.
    uint64_t other = key_at(3, 88);
    // Only the place is changed, so it now names bucket 3 while the buffer still holds bucket 2
    // with its ten entries.
    place.key = other;
    place.bucket = 3;
    uint32_t added = 0;
    EXPECT_ZR_OK(vd_disk_cycle_insert_at(f.file.array, nullptr, f.s.s, f.stats.s, 0, &place, 99,
                                         other, &f.buffer, &added));
    EXPECT_EQ(added, 1u);
    cycle_ptr back = make_cycle(f.s.s);
    EXPECT_ZR_OK(vd_cycle_read(f.file.array, nullptr, nullptr, f.s.s, back.get(), 0));
    // Had the buffer been written to bucket 3, the five entries there would be lost and these ten
    // would be stored twice. The total of 16 is 10 + 5 and the new one.
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(vd_cycle_find_entry(back.get(), 20 + i, key_at(2, i)), 2);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(vd_cycle_find_entry(back.get(), 40 + i, key_at(3, i)), 3);
    EXPECT_EQ(vd_cycle_find_entry(back.get(), 99, other), 3);
    EXPECT_EQ(vd_cycle_count_entries(back.get()), 16u);
}

TEST(VdDiskCycle, InsertsAndDeletesFollowAModel) {
    disk_fixture f;
    std::mt19937_64 random(77);
    std::multiset<std::pair<uint64_t, uint32_t>> model;
    for (int step = 0; step < 1500; ++step) {
        // There are only 120 keys and three clusters, so equal pairs come up often and the model
        // has to be a multiset.
        uint64_t key = (random() % 40) << 32 | (random() % 3); // homes 0..2 crowd and overflow
        uint32_t cluster = 1 + static_cast<uint32_t>(random() % 3);
        uint32_t what = static_cast<uint32_t>(random() % 10);
        uint32_t done = 0;
        vd_index_lookup_place_t place{};
        // Four buckets have 168 slots, and the limit of 160 keeps a free one for each insert. Once
        // it is reached, both insert cases fall through to the delete below, so the cycle shrinks
        // again.
        if (what < 3 && model.size() < 160) {
            counting_matcher none;
            f.lookup(key, none, place);
            // This insert continues from the place and buffer of the lookup just made; the other
            // insert case does its own probing.
            ASSERT_ZR_OK(vd_disk_cycle_insert_at(f.file.array, nullptr, f.s.s, nullptr, 0, &place,
                                                 cluster, key, &f.buffer, &done));
            model.insert({key, cluster});
        } else if (what < 6 && model.size() < 160) {
            ASSERT_ZR_OK(vd_disk_cycle_insert(f.file.array, nullptr, f.s.s, nullptr, 0, cluster,
                                              key, &place, &f.buffer, &done));
            model.insert({key, cluster});
        } else if (what < 8 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            auto p = *it;
            // One copy leaves the model, and the delete must report exactly one entry removed even
            // when equal pairs are stored.
            model.erase(it);
            ASSERT_ZR_OK(vd_disk_cycle_delete(f.file.array, nullptr, f.s.s, nullptr, 0, p.second,
                                              p.first, &place, &f.buffer, 1, &done));
            ASSERT_EQ(done, 1u);
        } else {
            counting_matcher m{{cluster}};
            // The matcher accepts this cluster alone, so the result depends on the exact pair.
            // Other clusters under the same key are offered but refused.
            uint32_t expected = model.count({key, cluster}) != 0 ? cluster : 0;
            ASSERT_EQ(f.lookup(key, m, place), expected) << step;
        }
    }
    vd_cycle_t *out = nullptr;
    // The final comparison reads the whole cycle, so entries that bucket-wise edits had left
    // unreachable or doubled would show up here.
    ASSERT_ZR_OK(vd_disk_cycle_check_out(f.file.array, nullptr, f.s.s, nullptr, 0, &out));
    EXPECT_EQ(vd_cycle_count_entries(out), model.size());
    for (const auto &p : model)
        EXPECT_GE(vd_cycle_find_entry(out, p.second, p.first), 0);
    uint32_t count = 0;
    // Check-in takes the cycle from the check-out above and reports its entry count, which must
    // still match the model.
    ASSERT_ZR_OK(vd_disk_cycle_check_in(f.file.array, nullptr, nullptr, out, &count));
    EXPECT_EQ(count, model.size());
}
