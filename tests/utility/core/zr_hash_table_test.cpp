// Hash tables: the hash and home slots, sizing and growth, backward-shift removal across the
// wrap, iteration with removal, and a long random run against std::unordered_map.
#include "utility/core/zr_hash_table.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <unordered_map>

namespace {

// A 4-byte big-endian key.
struct key4 {
    // An array cannot be returned by value, a struct holding one can.
    uint8_t b[4];
};
// Builds the bytes with shifts, so they do not depend on the host's byte order: k4(0x01020304)
// holds 1, 2, 3, 4.
key4 k4(uint32_t v) {
    return {{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
}

// Goes through the table's own hash and home functions, so a test can pick keys for a chosen slot
// before any table exists.
uint32_t home_of(uint32_t v, uint32_t slots) {
    key4 k = k4(v);
    return zr_hash_table_home(zr_hash_table_hash(&k), slots);
}

// Keys whose home slot among the given slots is the one asked for.
std::vector<uint32_t> keys_with_home(uint32_t home, uint32_t slots, size_t n) {
    // Tries 1, 2, 3 and so on, so the keys are distinct, ascending and the same on each run. The
    // loop ends only once n keys are found, so home must be below slots.
    std::vector<uint32_t> keys;
    for (uint32_t v = 1; keys.size() < n; ++v)
        if (home_of(v, slots) == home)
            keys.push_back(v);
    return keys;
}

// Every entry is reachable from its home without crossing a free slot; the counts agree.
void expect_invariants(const zr_hash_table_t *t) {
    const uint32_t *used = zr_bitmap_words(t->used);
    // Slot i is bit i % 32 of word i / 32: slot 37 is bit 5 of word 1.
    auto is_used = [&](uint32_t i) { return (used[i / 32] >> (i % 32)) & 1; };
    uint32_t count = 0;
    for (uint32_t i = 0; i < t->slot_count; ++i) {
        if (!is_used(i))
            continue;
        ++count;
        // The key lies at the start of its entry, so the entry's address can be hashed as it is.
        const uint8_t *entry = t->entries->data + static_cast<size_t>(i) * t->entry_size;
        // Steps from the entry's home to its own slot, wrapping at the end. With 8 slots, an entry
        // in slot 1 whose home is 7 needs slots 7 and 0 in use.
        for (uint32_t s = zr_hash_table_home(zr_hash_table_hash(entry), t->slot_count); s != i;
             s = (s + 1) % t->slot_count)
            ASSERT_TRUE(is_used(s)) << "gap before slot " << i;
    }
    ASSERT_EQ(count, t->entry_count);
    // The threshold is a count never reached: 8 slots give 8 * 3 / 4 + 1 = 7, so at most 6
    // entries. At least one slot therefore stays free, which ends a probe for a missing key.
    ASSERT_LT(t->entry_count, t->grow_threshold);
    ASSERT_EQ(t->grow_threshold, t->slot_count * 3 / 4 + 1);
}

TEST(ZrHashTable, HashOfTheZeroKeyAndItsHomes) {
    key4 zero = k4(0);
    EXPECT_EQ(zr_hash_table_hash(&zero), 0x55175517u);
    // The expected homes equal the hash's top bits: its first hex digit 5 is 0101, so three bits
    // give 2 and four give 5. The low bits would give 7 both times.
    EXPECT_EQ(zr_hash_table_home(0x55175517u, 8), 2u);
    EXPECT_EQ(zr_hash_table_home(0x55175517u, 16), 5u);
    // Only the first four bytes are hashed.
    const uint8_t longer[8] = {0, 0, 0, 0, 9, 9, 9, 9};
    EXPECT_EQ(zr_hash_table_hash(longer), 0x55175517u);
}

TEST(ZrHashTable, SizingAndGrowth) {
    struct row {
        uint32_t expected, slots, threshold;
    };
    // Each slot count is the smallest whose threshold lies above the expected entries: 134 slots
    // give 100 + 1 = 101, while 133 give only 99 + 1 = 100, which 100 entries would reach.
    const row rows[] = {{0, 1, 1}, {3, 4, 4}, {6, 8, 7}, {100, 134, 101}};
    for (const row &r : rows) {
        zr_hash_table_t *t = zr_hash_table_create(r.expected, 4, 4);
        EXPECT_EQ(t->slot_count, r.slots) << r.expected;
        EXPECT_EQ(t->grow_threshold, r.threshold) << r.expected;
        zr_hash_table_destroy(t);
    }
    zr_hash_table_t *t = zr_hash_table_create(0, 4, 0);
    // The table starts with one slot and doubles when the new entry would reach the threshold. The
    // thresholds of 1, 2, 4 and 8 slots are 1, 2, 4 and 7, so the 1st, 2nd, 4th and 7th inserts
    // grow it.
    const uint32_t slots_after[] = {2, 4, 4, 8, 8, 8, 16};
    for (uint32_t i = 0; i < 7; ++i) {
        key4 k = k4(i + 100);
        EXPECT_EQ(zr_hash_table_insert(t, &k, nullptr), 0);
        EXPECT_EQ(t->slot_count, slots_after[i]) << i;
    }
    EXPECT_EQ(zr_hash_table_memory_size(t), zr_bitmap_memory_size(t->used) +
                                                zr_array_memory_size(t->entries) +
                                                sizeof(zr_hash_table_t));
    zr_hash_table_destroy(t);

    // The message is captured and the call carries on, so the result of the create still goes to
    // destroy.
    zr_test::assert_capture capture;
    zr_hash_table_destroy(zr_hash_table_create(4, 3, 0));
    EXPECT_EQ(capture.only(), "Key size too small.");
}

TEST(ZrHashTable, KeysSharingTheirFirstFourBytes) {
    // With equal first four bytes all 50 keys have one hash and one home, so only a comparison of
    // the whole key tells them apart. The table is sized for 4 entries and has to grow on the way.
    zr_hash_table_t *t = zr_hash_table_create(4, 8, 4);
    for (uint32_t i = 0; i < 50; ++i) {
        uint8_t key[8] = {1, 2, 3, 4, 0, 0, 0, static_cast<uint8_t>(i)};
        EXPECT_EQ(zr_hash_table_insert(t, key, &i), 0);
    }
    for (uint32_t i = 0; i < 50; ++i) {
        uint8_t key[8] = {1, 2, 3, 4, 0, 0, 0, static_cast<uint8_t>(i)};
        auto *value = static_cast<uint32_t *>(zr_hash_table_find(t, key));
        ASSERT_NE(value, nullptr);
        // The value was inserted from the first loop's own i, so a match here means the table kept
        // a copy.
        EXPECT_EQ(*value, i);
    }
    expect_invariants(t);
    uint32_t other = 7;
    uint8_t key[8] = {1, 2, 3, 4, 0, 0, 0, 3};
    EXPECT_EQ(zr_hash_table_insert(t, key, &other), 1); // overwritten
    EXPECT_EQ(*static_cast<uint32_t *>(zr_hash_table_find(t, key)), 7u);
    // The two inserts answer opposite questions: zr_hash_table_insert returns 1 if the key was
    // already there, zr_hash_table_insert_new returns 1 if it was added.
    uint32_t ignored = 9;
    EXPECT_EQ(zr_hash_table_insert_new(t, key, &ignored), 0); // left as it was
    EXPECT_EQ(*static_cast<uint32_t *>(zr_hash_table_find(t, key)), 7u);
    zr_hash_table_destroy(t);
}

TEST(ZrHashTable, InsertNoGrowRefusesTheEntryThatReachesTheThreshold) {
    zr_hash_table_t *t = zr_hash_table_create(6, 4, 4);
    // Neither 0 nor 1, so the first check below also shows that the call wrote it.
    int existed = -1;
    for (uint32_t i = 0; i < 6; ++i) {
        key4 k = k4(i);
        EXPECT_EQ(zr_hash_table_insert_no_grow(t, &k, &i, &existed), 1);
        EXPECT_EQ(existed, 0);
    }
    key4 seventh = k4(6);
    uint32_t v = 6;
    // Room for 6 entries means 8 slots and a threshold of 7. A seventh entry would reach it, so
    // the call returns 0 and leaves the table unchanged.
    EXPECT_EQ(zr_hash_table_insert_no_grow(t, &seventh, &v, &existed), 0);
    EXPECT_EQ(t->entry_count, 6u);
    EXPECT_EQ(t->slot_count, 8u);
    EXPECT_EQ(zr_hash_table_find(t, &seventh), nullptr);
    // Overwriting adds no entry, so it succeeds even in a table that refuses new keys. The value
    // of key 2 goes from 2 to 6.
    key4 again = k4(2);
    EXPECT_EQ(zr_hash_table_insert_no_grow(t, &again, &v, &existed), 1);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_hash_table_find(t, &again)), 6u);
    expect_invariants(t);
    zr_hash_table_destroy(t);
}

TEST(ZrHashTable, BackwardShiftAcrossTheWrap) {
    zr_hash_table_t *t = zr_hash_table_create(6, 4, 0); // 8 slots
    std::vector<uint32_t> last = keys_with_home(7, 8, 3);
    uint32_t first = keys_with_home(0, 8, 1)[0];
    // The order matters: the three keys with home 7 take slots 7, 0 and 1, which pushes the key
    // with home 0 on to slot 2.
    for (uint32_t v : {last[0], last[1], last[2], first}) {
        key4 k = k4(v);
        zr_hash_table_insert(t, &k, nullptr);
    }
    auto slot_of = [&](uint32_t v) {
        key4 k = k4(v);
        auto *p = static_cast<uint8_t *>(zr_hash_table_find(t, &k));
        // The pointer found is just past the 4-byte key, even with values of size 0. Taking 4 off
        // gives the entry's start, and dividing by the entry size gives its slot.
        return p == nullptr ? -1 : static_cast<int>((p - 4 - t->entries->data) / t->entry_size);
    };
    EXPECT_EQ(slot_of(last[0]), 7);
    EXPECT_EQ(slot_of(last[1]), 0);
    EXPECT_EQ(slot_of(last[2]), 1);
    EXPECT_EQ(slot_of(first), 2);

    key4 gone = k4(last[0]);
    EXPECT_EQ(zr_hash_table_remove(t, &gone), 1);
    EXPECT_EQ(zr_hash_table_remove(t, &gone), 0);
    EXPECT_EQ(slot_of(last[1]), 7); // shifted back across the wrap
    EXPECT_EQ(slot_of(last[2]), 0);
    EXPECT_EQ(slot_of(first), 1);
    expect_invariants(t);

    // Removing in the middle of a run keeps the later entries reachable.
    key4 middle = k4(last[2]);
    EXPECT_EQ(zr_hash_table_remove(t, &middle), 1);
    // The removed entry was in slot 0, so the one behind it moves from 1 to 0, its home. The entry
    // in slot 7 lies before the gap and stays.
    EXPECT_EQ(slot_of(first), 0);
    EXPECT_EQ(slot_of(last[1]), 7);
    expect_invariants(t);
    zr_hash_table_destroy(t);
}

TEST(ZrHashTable, IterationWithRemovalEmptiesTheTable) {
    zr_hash_table_t *t = zr_hash_table_create(0, 4, 4);
    std::set<uint32_t> inserted;
    std::mt19937 random(3);
    // Counts distinct keys, since a repeated draw only overwrites its entry with the same value.
    while (inserted.size() < 300) {
        uint32_t v = random() % 5000;
        key4 k = k4(v);
        zr_hash_table_insert(t, &k, &v);
        inserted.insert(v);
    }
    zr_array_t *keys = zr_hash_table_to_array(t);
    EXPECT_EQ(zr_array_count(keys), 300u);
    zr_array_destroy(keys);

    std::set<uint32_t> seen;
    uint32_t position;
    zr_hash_table_iterator_start(t, &position);
    void *value = nullptr;
    while (const void *key = zr_hash_table_iterator_next(t, &position, &value)) {
        // Copied out before the removal, because value points into the table and a backward shift
        // can put another entry there.
        uint32_t v = *static_cast<uint32_t *>(value);
        EXPECT_EQ(memcmp(key, k4(v).b, 4), 0);
        EXPECT_TRUE(seen.insert(v).second) << "returned twice: " << v;
        key4 k = k4(v);
        // The removal may shift an unvisited entry into the slot just passed, so it is given the
        // position as well. The plain remove has no way to correct it.
        EXPECT_EQ(zr_hash_table_remove_iterating(t, &k, &position), 1);
    }
    EXPECT_EQ(seen, inserted);
    EXPECT_EQ(t->entry_count, 0u);
    zr_hash_table_destroy(t);
}

TEST(ZrHashTable, ReserveClearDuplicateAndCopy) {
    zr_hash_table_t *t = zr_hash_table_create(0, 4, 4);
    for (uint32_t i = 0; i < 20; ++i) {
        key4 k = k4(i);
        zr_hash_table_insert(t, &k, &i);
    }
    zr_hash_table_reserve(t, 1000);
    EXPECT_EQ(t->slot_count, zr_hash_table_slots_for(1000));
    zr_hash_table_reserve(t, 0); // shrinks to what the 20 entries need
    // By the rule in expect_invariants, 27 slots is the least that holds 20 entries: 27 * 3 / 4 +
    // 1 = 21, while 26 slots give 20.
    EXPECT_EQ(t->slot_count, zr_hash_table_slots_for(20));
    expect_invariants(t);
    zr_hash_table_t *copy = zr_hash_table_duplicate(t);
    zr_hash_table_clear(t);
    EXPECT_EQ(t->entry_count, 0u);
    key4 k = k4(5);
    EXPECT_EQ(zr_hash_table_find(t, &k), nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_hash_table_find(copy, &k)), 5u);
    zr_hash_table_copy(t, copy);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_hash_table_find(t, &k)), 5u);
    // Each table must own its entries, as both are destroyed below.
    EXPECT_NE(t->entries, copy->entries);
    zr_test::assert_capture capture;
    zr_hash_table_copy(t, t);
    EXPECT_EQ(capture.only(), "Source and destination must be different.");
    zr_hash_table_destroy(copy);
    zr_hash_table_destroy(t);
}

TEST(ZrHashTable, LongRandomRunAgainstUnorderedMap) {
    std::mt19937_64 random(0x5EED);
    zr_hash_table_t *t = zr_hash_table_create(2, 8, 8);
    std::unordered_map<uint64_t, uint64_t> model;
    // A small key space with many keys sharing their first four bytes, so that runs are long,
    // wrap round the end and are broken up by removals.
    auto key_bytes = [](uint64_t k, uint8_t out[8]) {
        // k is low * 97 + high, so different k give different keys. k = 200 gives high 6 and low
        // 2, the bytes 0, 0, 0, 6, 2, 0, 0, 0. Below 3000, each high part is shared by 30 or 31
        // keys.
        uint64_t high = k % 97, low = k / 97;
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(high >> (8 * (3 - i)));
        for (int i = 0; i < 4; ++i)
            out[4 + i] = static_cast<uint8_t>(low >> (8 * i));
    };
    for (int step = 0; step < 60000; ++step) {
        uint64_t k = random() % 3000;
        uint8_t key[8];
        key_bytes(k, key);
        uint64_t value = random();
        switch (random() % 6) {
        case 0:
        case 1: {
            int was = zr_hash_table_insert(t, key, &value);
            // Compared before the model is updated, since the answer tells of the state before the
            // insert.
            ASSERT_EQ(was, model.count(k) ? 1 : 0);
            model[k] = value;
            break;
        }
        case 2: {
            int added = zr_hash_table_insert_new(t, key, &value);
            ASSERT_EQ(added, model.count(k) ? 0 : 1);
            // Like zr_hash_table_insert_new, emplace leaves the value of an existing key alone.
            model.emplace(k, value);
            break;
        }
        case 3:
        case 4:
            ASSERT_EQ(zr_hash_table_remove(t, key), static_cast<int>(model.erase(k)));
            break;
        default: {
            auto *found = static_cast<uint64_t *>(zr_hash_table_find(t, key));
            auto it = model.find(k);
            ASSERT_EQ(found != nullptr, it != model.end());
            if (found != nullptr) {
                ASSERT_EQ(*found, it->second);
            }
        }
        }
        ASSERT_EQ(t->entry_count, model.size());
        if (step % 1000 == 0) {
            expect_invariants(t);
            // A failed ASSERT in the helper returns only from the helper, so the run has to be
            // stopped here.
            if (HasFatalFailure())
                return;
            // Finding each key of the model, with the counts already equal, also rules out extra
            // entries in the table.
            for (const auto &[mk, mv] : model) {
                key_bytes(mk, key);
                auto *found = static_cast<uint64_t *>(zr_hash_table_find(t, key));
                ASSERT_NE(found, nullptr);
                ASSERT_EQ(*found, mv);
            }
        }
    }
    // The last step, 59999, is not a multiple of 1000, so the final state is checked here.
    expect_invariants(t);
    zr_hash_table_destroy(t);
}

} // namespace
