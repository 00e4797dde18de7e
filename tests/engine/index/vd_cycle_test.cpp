// Index keys, buckets and cycles: the key's fields, bucket edits, inserts and back-shifting
// deletes against a model, rehash, and cycles and buckets in index_data.dat.
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index_mask.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/index/index_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace vd_index_test;

namespace {

using pair_t = std::pair<uint64_t, uint32_t>; // key, cluster

// Checks the index from the bottom up: fields of a key, edits in one bucket, probing and
// back-shifting across a cycle, and the layout on disk. Two helpers carry the larger tests. One
// collects the entries as a multiset, since equal pairs may be stored more than once, and the
// other verifies the placement rule that lookups depend on. The random test applies the same
// inserts and deletes to a cycle and to a model and compares them after each step.
std::multiset<pair_t> entries_of(vd_cycle_t *c) {
    std::multiset<pair_t> out;
    for (uint32_t b = 0; b < vd_cycle_get_bucket_count(c); ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(c, b);
        for (uint32_t i = 0; i < VD_INDEX_BUCKET_SLOTS; ++i)
            if (vd_index_entry_cluster(&bucket->slots[i]) != 0)
                out.insert({vd_index_entry_key(&bucket->slots[i]),
                            vd_index_entry_cluster(&bucket->slots[i])});
    }
    return out;
}

// Every entry sits on its probe path with only full buckets between its home and its bucket;
// used slots come first; the count bytes add up to the expected total.
void expect_placement(vd_cycle_t *c, size_t expected) {
    uint32_t n = vd_cycle_get_bucket_count(c);
    for (uint32_t b = 0; b < n; ++b) {
        vd_index_bucket_t *bucket = vd_cycle_get_bucket(c, b);
        for (uint32_t i = 0; i < VD_INDEX_BUCKET_SLOTS; ++i) {
            uint32_t cluster = vd_index_entry_cluster(&bucket->slots[i]);
            // A slot is in use exactly when its index is below the count, so a gap among the used
            // slots fails as well as a wrong count.
            ASSERT_EQ(cluster != 0, i < bucket->count) << "bucket " << b << " slot " << i;
            if (cluster == 0)
                continue;
            // The walk follows the probe path from the home bucket, wrapping at the end. A probe
            // goes on only past full buckets, so an open bucket on the way would hide this entry
            // from lookups.
            for (uint32_t h = vd_cycle_home_bucket(n, vd_index_entry_key(&bucket->slots[i]));
                 h != b; h = vd_cycle_next_bucket(h, n))
                ASSERT_TRUE(vd_cycle_bucket_is_full(vd_cycle_get_bucket(c, h)))
                    << "bucket " << h << " lies open before bucket " << b;
        }
    }
    EXPECT_EQ(vd_cycle_count_entries(c), expected);
}

} // namespace

TEST(VdIndexMask, KeyFieldsPrefixesAndTheFrequencyRule) {
    const uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t key = vd_index_key_from_hash(hash);
    // The hash is read with its first byte lowest, so byte 4, the 5 here, becomes the lowest byte
    // of the high word.
    EXPECT_EQ(key, 0x0807060504030201u);
    EXPECT_EQ(vd_index_mask_high_word(key), 0x08070605u);
    EXPECT_EQ(vd_index_mask_low_word(key), 0x04030201u);
    EXPECT_EQ(vd_index_mask_low_top_nibble(0xA0000000u), 0xAu);
    EXPECT_EQ(vd_index_mask_low_28_bits(0xFFFFFFFFu), 0x0FFFFFFFu);
    EXPECT_EQ(vd_index_mask_top_bits(key, 0), 0u);
    EXPECT_EQ(vd_index_mask_top_bits(key, 32), 0x0807060500000000u);
    // The top byte of the key is 0x08, whose highest bit is clear, so a prefix of one bit is 0.
    EXPECT_EQ(vd_index_mask_top_bits(key, 1), 0u);
    EXPECT_EQ(vd_index_mask_top_bits(~uint64_t{0}, 3), 0xE000000000000000u);
    {
        // A prefix comes from the high word alone, so 32 bits are the limit and 33 must assert.
        zr_test::assert_capture asserts;
        vd_index_mask_top_bits(key, 33);
        EXPECT_EQ(asserts.only(), "Hash mask bit count too high.");
    }
    struct row {
        int64_t frequency;
        uint8_t byte4;
        uint8_t other;
        int skipped;
        uint32_t usable;
    };
    for (const row &r : std::vector<row>{{1, 0xFF, 0xFF, 0, 32},
                                         {4, 0x04, 0xFF, 0, 30},
                                         {4, 0x05, 0x00, 1, 30},
                                         {4, 0x06, 0x00, 1, 30},
                                         {256, 0x00, 0xFF, 0, 24},
                                         {256, 0x80, 0x00, 1, 24}}) {
        // Byte 4 decides alone, and the remaining bytes are set to contradict it. Frequency 4
        // tests its low two bits, so 0x04 passes while 0x05 and 0x06 are skipped; 30 of the 32
        // high bits stay usable. Frequency 256 tests the whole byte and leaves 24.
        uint8_t h[8] = {r.other, r.other, r.other, r.other, r.byte4, r.other, r.other, r.other};
        uint32_t mask = vd_index_mask_frequency_mask(r.frequency);
        EXPECT_EQ(vd_index_mask_skips_hash(mask, h), r.skipped) << r.frequency << " " << +r.byte4;
        // The same rule applied to a key must agree with the one applied to hash bytes, or the two
        // forms would disagree on which blocks belong in the index.
        EXPECT_EQ(vd_cycle_frequency_skips(mask, vd_index_key_from_hash(h)), r.skipped);
        EXPECT_EQ(vd_index_mask_usable_bits(mask), r.usable);
    }
}

TEST(VdCycleBucket, AddDeleteTouchAndTheClampedCount) {
    vd_test::log_capture log;
    vd_index_bucket_t bucket{};
    for (uint32_t i = 1; i <= 42; ++i)
        vd_cycle_add_entry(&bucket, log.log(), i, 100 + i);
    EXPECT_TRUE(vd_cycle_bucket_is_full(&bucket));
    vd_cycle_add_entry(&bucket, log.log(), 43, 143); // the 43rd clobbers slot 0
    EXPECT_EQ(bucket.count, 42);
    EXPECT_EQ(vd_index_entry_cluster(&bucket.slots[0]), 43u);
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              std::vector<std::string>{"Adding entry to full index bucket. Clobbering old entry."});

    vd_index_bucket_t three{};
    for (uint32_t i = 1; i <= 3; ++i)
        vd_cycle_add_entry(&three, nullptr, i, i);
    // Deleting the first of three entries closes the gap: the later ones move down one slot in
    // their old order, and the freed last slot is zeroed so that it reads as empty.
    EXPECT_EQ(vd_cycle_bucket_delete(&three, nullptr, 1, 1, 0), 1);
    EXPECT_EQ(three.count, 2);
    EXPECT_EQ(vd_index_entry_cluster(&three.slots[0]), 2u);
    EXPECT_EQ(vd_index_entry_cluster(&three.slots[1]), 3u);
    EXPECT_EQ(vd_index_entry_cluster(&three.slots[2]), 0u);
    EXPECT_EQ(vd_index_entry_key(&three.slots[2]), 0u);
    log.clear();
    // A missing entry is reported by the return value 0 and a debug line, not by an assertion.
    EXPECT_EQ(vd_cycle_bucket_delete(&three, log.log(), 9, 9, 1), 0);
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              std::vector<std::string>{"Error deleting cycle entry, entry is missing."});

    vd_cycle_add_entry(&three, nullptr, 4, 4); // 2, 3, 4
    vd_cycle_bucket_touch(&three, 0);          // 3, 4, 2
    EXPECT_EQ(vd_index_entry_cluster(&three.slots[0]), 3u);
    EXPECT_EQ(vd_index_entry_cluster(&three.slots[2]), 2u);

    three.count = 200; // a stored count above 42 reads as 42 and is written back
    // The getter corrects the count in the bucket itself, so a damaged count cannot lead a loop
    // past the 42 slots.
    EXPECT_EQ(vd_cycle_bucket_entry_count(&three), 42u);
    EXPECT_EQ(three.count, 42);
}

TEST(VdCycle, GeometryHomeBucketsBackShiftAndWrappedProbes) {
    settings_record defaults;
    EXPECT_EQ(vd_cycle_buckets_per_cycle(defaults.s), 1023u);
    // The capacity is 1023 buckets of 42 slots. The size adds one 512-byte header block to the
    // buckets: 1024 blocks of 512 bytes.
    EXPECT_EQ(vd_cycle_capacity(defaults.s), 42966u);
    EXPECT_EQ(vd_cycle_size(defaults.s), 524288u);
    // Only the low word picks the home bucket: 0x405 is 1029, and 1029 modulo 1023 is 6. The high
    // word has no part in it.
    EXPECT_EQ(vd_cycle_home_bucket(1023, 0x0000000100000405u), 6u);

    settings_record small(16);
    cycle_ptr c = make_cycle(small.s, 3, 2, 0xC000000000000000u);
    EXPECT_EQ(vd_cycle_get_number(c.get()), 3u);
    EXPECT_EQ(vd_cycle_get_bucket_count(c.get()), 16u);
    // The cycle must start on a 512-byte boundary in memory.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.get()) % 512, 0u);

    // Bucket 7 full of keys at home there; bucket 8 holds one overflow of home 7 and one of its
    // own. Deleting from 7 pulls the overflow back, not the entry at home in 8.
    for (uint32_t i = 1; i <= 42; ++i)
        vd_cycle_insert_entry(c.get(), nullptr, i, (uint64_t{i} << 32) | 7);
    vd_cycle_insert_entry(c.get(), nullptr, 100, (uint64_t{100} << 32) | 8);
    // Bucket 7 has no slot left, so this key goes one bucket further and lands behind the entry at
    // home in 8. The find below returns the bucket index where the entry sits.
    vd_cycle_insert_entry(c.get(), nullptr, 101, (uint64_t{101} << 32) | 7);
    EXPECT_EQ(vd_cycle_find_entry(c.get(), 101, (uint64_t{101} << 32) | 7), 8);
    EXPECT_EQ(vd_cycle_delete_entry(c.get(), nullptr, 5, (uint64_t{5} << 32) | 7, 1), 1);
    EXPECT_EQ(vd_cycle_find_entry(c.get(), 101, (uint64_t{101} << 32) | 7), 7);
    EXPECT_EQ(vd_cycle_find_entry(c.get(), 100, (uint64_t{100} << 32) | 8), 8);
    // The count fell from 2 to 1, so the overflow entry was moved and not copied.
    EXPECT_EQ(vd_cycle_get_bucket(c.get(), 8)->count, 1);
    expect_placement(c.get(), 43);

    // The last bucket overflows into bucket 0.
    cycle_ptr w = make_cycle(small.s);
    for (uint32_t i = 1; i <= 43; ++i)
        vd_cycle_insert_entry(w.get(), nullptr, i, (uint64_t{i} << 32) | 15);
    EXPECT_EQ(vd_cycle_find_entry(w.get(), 43, (uint64_t{43} << 32) | 15), 0);
    // The lookup follows the probe path round the end as well. The array it returns belongs to the
    // caller.
    zr_array_t *clusters = vd_cycle_lookup_clusters(w.get(), (uint64_t{43} << 32) | 15);
    EXPECT_EQ(zr_array_count(clusters), 1u);
    zr_array_destroy(clusters);
    // The freed slot in bucket 15 pulls the overflow back out of bucket 0, so back-shifting has to
    // wrap just as probing does.
    EXPECT_EQ(vd_cycle_delete_entry(w.get(), nullptr, 1, (uint64_t{1} << 32) | 15, 0), 1);
    EXPECT_EQ(vd_cycle_find_entry(w.get(), 43, (uint64_t{43} << 32) | 15), 15);
    expect_placement(w.get(), 42);
    {
        zr_test::assert_capture asserts;
        // Cluster 0 means an empty slot, so it cannot be stored as an entry.
        vd_cycle_insert_entry(w.get(), nullptr, 0, 1);
        EXPECT_EQ(asserts.only(), "Cluster none.");
    }
}

// Random inserts and deletes of keys crowded onto the last few home buckets, so that buckets
// fill and probe paths wrap, against a multiset of pairs.
TEST(VdCycle, InsertsAndDeletesFollowAModelAndRehashKeepsEveryEntry) {
    settings_record small(8);
    cycle_ptr c = make_cycle(small.s);
    std::mt19937_64 random(20261219);
    std::multiset<pair_t> model;
    std::set<pair_t> gone;
    for (int step = 0; step < 3000; ++step) {
        // Eight buckets have 336 slots. The limit of 320 keeps some free, so an insert never has
        // to clobber an entry, which the model could not follow. Below 40 entries the step is
        // always an insert, and in between two of three are.
        bool insert = model.size() < 40 || (model.size() < 320 && random() % 3 != 0);
        if (insert) {
            // The low word modulo 8 is 5, 6 or 7, so three buckets are home to all the keys. The
            // two bits above vary the low word without changing the home.
            uint64_t key =
                (random() & 0xFFFFFFFF00000000u) | (5 + random() % 3) | ((random() % 4) << 3);
            uint32_t cluster = 1 + static_cast<uint32_t>(random() % 5);
            vd_cycle_insert_entry(c.get(), nullptr, cluster, key);
            model.insert({key, cluster});
        } else {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            pair_t p = *it;
            // Erasing through the iterator removes a single copy, as the cycle's delete does;
            // erasing by value would drop the duplicates too.
            model.erase(it);
            ASSERT_EQ(vd_cycle_delete_entry(c.get(), nullptr, p.second, p.first, 1), 1);
            // A pair counts as gone only when its last copy has been deleted.
            if (model.count(p) == 0)
                gone.insert(p);
        }
        ASSERT_NO_FATAL_FAILURE(expect_placement(c.get(), model.size()));
        for (const pair_t &p : model)
            ASSERT_GE(vd_cycle_find_entry(c.get(), p.second, p.first), 0);
        for (const pair_t &p : gone) {
            // A pair that was gone may have been inserted again, so the model is asked before the
            // cycle is expected to lack it.
            if (model.count(p) == 0) {
                ASSERT_EQ(vd_cycle_find_entry(c.get(), p.second, p.first), -1);
            }
        }
    }
    EXPECT_EQ(entries_of(c.get()), model);
    // Rehashing may move entries but returns how many it placed, which must be the full number.
    EXPECT_EQ(vd_cycle_rehash(c.get(), nullptr, small.s), model.size());
    EXPECT_EQ(entries_of(c.get()), model);
    expect_placement(c.get(), model.size());
}

TEST(VdCycleFile, HeadersAreRepairedOnReadAndBucketsLieAtTheirOffsets) {
    settings_record small(4);
    korvane_test::TempDir dir;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    {
        data_file file(dir.path(), small.s);
        cycle_ptr c = make_cycle(small.s, 2, 40, 0x123456789ABCDEF0u);
        vd_cycle_insert_entry(c.get(), nullptr, 7, 0x1111);
        EXPECT_ZR_OK(vd_cycle_write(file.array, log.log(), stats.s, c.get()));
        // The stored number (9) is not the block's; mask bits 40 and a prefix with low bits.
        vd_cycle_set_number(c.get(), 9);
        int64_t grown = 0;
        EXPECT_ZR_OK(
            vd_timed_disk_array_write_grow(stats.s, nullptr, file.array, 2, 1, c.get(), &grown));
        cycle_ptr back = make_cycle(small.s);
        // The read sets the number to the position asked for, cuts mask bits 40 down to 32 and
        // clears the prefix below the 32 bits that remain. These repairs are silent, as the empty
        // warning list below shows.
        EXPECT_ZR_OK(vd_cycle_read(file.array, log.log(), stats.s, small.s, back.get(), 2));
        EXPECT_EQ(vd_cycle_get_number(back.get()), 2u);
        EXPECT_EQ(vd_cycle_get_mask_bits(back.get()), 32u);
        EXPECT_EQ(vd_cycle_get_prefix(back.get()), 0x1234567800000000u);
        EXPECT_EQ(vd_cycle_find_entry(back.get(), 7, 0x1111), vd_cycle_home_bucket(4, 0x1111));
        EXPECT_TRUE(log.at(ZR_LOG_WARNING).empty());

        // Past the end: an empty cycle and one Warning.
        EXPECT_ZR_OK(vd_cycle_read(file.array, log.log(), stats.s, small.s, back.get(), 5));
        // The buffer still held the entry from block 2, so a count of 0 shows that the read past
        // the end cleared it.
        EXPECT_EQ(vd_cycle_count_entries(back.get()), 0u);
        EXPECT_EQ(vd_cycle_get_number(back.get()), 5u);

        // Bucket 3 of cycle 5, charged to a budget of one bucket read.
        vd_index_bucket_t bucket{};
        vd_cycle_add_entry(&bucket, nullptr, 0xABCDEF, 0x5555);
        EXPECT_ZR_OK(vd_cycle_write_bucket(file.array, log.log(), stats.s, &bucket, 5, 3));
        // The budget permits one index bucket read. It still allows one before the read and
        // refuses after it, so the read itself does the charging.
        vd_blob_budget_t *budget = vd_blob_budget_create(1 << 20, 1, -1, 4);
        vd_index_bucket_t read{};
        EXPECT_TRUE(vd_blob_budget_allows(budget, VD_BLOB_BUDGET_INDEX_BUCKET_READS));
        EXPECT_ZR_OK(vd_cycle_read_bucket(file.array, log.log(), stats.s, budget, &read, 5, 3));
        EXPECT_FALSE(vd_blob_budget_allows(budget, VD_BLOB_BUDGET_INDEX_BUCKET_READS));
        vd_blob_budget_destroy(budget);
        EXPECT_EQ(memcmp(&read, &bucket, sizeof read), 0);
    }
    // The array has gone out of scope by now, so the bytes are read from the file alone and
    // without the code under test.
    std::ifstream raw(dir.file("index_data.dat"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)),
                            std::istreambuf_iterator<char>());
    // Bucket 3 of cycle 5 lies behind five whole cycles, the 512-byte header of its own cycle and
    // three buckets of 512 bytes.
    size_t at = 5 * vd_cycle_size(small.s) + 512 + 3 * 512;
    ASSERT_GE(bytes.size(), at + 20);
    EXPECT_EQ(bytes[at], 1); // the count byte
    // Slot 0 keeps its key at offset 8 and its cluster at offset 16, both lowest byte first:
    // 0x5555 starts with 0x55 and 0xABCDEF with 0xEF.
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 8]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 16]), 0xEF);
    // The bucket read came after the write had extended the file, so it adds no second warning.
    EXPECT_EQ(log.at(ZR_LOG_WARNING).size(), 1u);
    EXPECT_EQ(log.at(ZR_LOG_WARNING)[0], "Index file appears to have been truncated.");
}

TEST(VdCycleFile, RunsOfCyclesGoThroughBuffers) {
    settings_record small(4);
    korvane_test::TempDir dir;
    data_file file(dir.path(), small.s);
    zr_buffered_disk_array_t *buffered = nullptr;
    ASSERT_ZR_OK(vd_buffered_disk_array_create(nullptr, file.array, 0, 512, &buffered));
    vd_cycle_buffer_t *buffer = nullptr;
    ASSERT_ZR_OK(vd_cycle_buffer_create(nullptr, "test cycles", small.s, 3, &buffer));
    for (uint32_t i = 0; i < 3; ++i) {
        // The numbers 10 to 12 match the run written below, and the entry in place i is cluster 1
        // + i with key i.
        vd_cycle_reset(vd_cycle_buffer_get(buffer, i), small.s, 10 + i, 0, 0);
        vd_cycle_insert_entry(vd_cycle_buffer_get(buffer, i), nullptr, 1 + i, i);
    }
    EXPECT_ZR_OK(vd_cycle_write_many(buffered, nullptr, nullptr, buffer, 10, 3));
    EXPECT_ZR_OK(vd_buffered_disk_array_sync(nullptr, buffered));
    // Wiping the memory makes sure that the entries found afterwards came from the read and are
    // not leftovers.
    memset(buffer->memory, 0, uint64_t{buffer->cycle_size} * 3);
    EXPECT_ZR_OK(vd_cycle_read_many(buffered, nullptr, nullptr, small.s, buffer, 10, 3));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vd_cycle_get_number(vd_cycle_buffer_get(buffer, i)), 10 + i);
        EXPECT_GE(vd_cycle_find_entry(vd_cycle_buffer_get(buffer, i), 1 + i, i), 0);
    }
    // Written one by one in the order of their numbers, whatever their places.
    vd_cycle_set_number(vd_cycle_buffer_get(buffer, 0), 2);
    // Places 0, 1 and 2 now carry the numbers 2, 1 and 0, so the last place must end up in block
    // 0. The read below confirms it by finding cluster 3 with key 2, the entry of place 2.
    vd_cycle_set_number(vd_cycle_buffer_get(buffer, 2), 0);
    vd_cycle_set_number(vd_cycle_buffer_get(buffer, 1), 1);
    EXPECT_ZR_OK(vd_cycle_write_buffer_in_order(file.array, nullptr, nullptr, buffer, 3));
    cycle_ptr c = make_cycle(small.s);
    EXPECT_ZR_OK(vd_cycle_read(file.array, nullptr, nullptr, small.s, c.get(), 0));
    EXPECT_GE(vd_cycle_find_entry(c.get(), 3, 2), 0);
    {
        zr_test::assert_capture asserts;
        // Index 3 is one past the last of three places: it asserts and returns null instead of a
        // pointer past the memory.
        EXPECT_EQ(vd_cycle_buffer_get(buffer, 3), nullptr);
        EXPECT_EQ(asserts.only(), "Request for cycle at index 3, but buffer only has room for 3.");
    }
    vd_cycle_buffer_destroy(buffer);
    // The buffered array goes before the file array it was created on, which is closed at the end
    // of the scope.
    vd_buffered_disk_array_destroy(buffered);
}
