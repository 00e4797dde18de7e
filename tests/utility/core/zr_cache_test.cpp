// Keyed caches: LRU, LFU and no ageing against a model of the entry order under long random
// runs, slab growth and the try form's limit, and the iterators.
#include "utility/core/zr_cache.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

struct item_t {
    uint32_t value;
    uint32_t check; // value * 7, to catch data copied from the wrong entry
};

// The entry order, front first, as an independent model of each ageing rule.
class order_model {
public:
    // The model keeps its order in a plain vector and finds keys by linear search, so it shares no
    // mechanism with the linked entries it is compared with.
    explicit order_model(uint32_t algorithm) : algorithm_(algorithm) {}
    // Must be called for each use that the cache counts, which means a stored put, a successful
    // try or a get that hits. Without ageing it changes nothing.
    void touch(uint32_t key) {
        size_t i = index(key);
        if (algorithm_ == ZR_CACHE_LRU) {
            entry e = order_[i];
            order_.erase(order_.begin() + i);
            order_.insert(order_.begin(), e);
        } else if (algorithm_ == ZR_CACHE_LFU) {
            // The count goes up before the comparison. An entry whose neighbour in front has at
            // least the new count stays where it is, so entries with equal counts do not overtake
            // one another.
            uint32_t c = ++order_[i].uses;
            if (i == 0 || order_[i - 1].uses >= c)
                return;
            // The index is signed because the search may run off the front to -1, which the
            // insertion then turns into 0. With counts 5, 4, 2, 2 and a touch of the last, c is 3,
            // j goes from 2 to 1, and the entry is inserted at index 1.
            ptrdiff_t j = static_cast<ptrdiff_t>(i) - 1;
            while (j >= 0 && order_[j].uses < c)
                --j;
            // The entry is copied before the erase destroys it. Since j is below i, the erase does
            // not shift the place of insertion.
            entry e = order_[i];
            order_.erase(order_.begin() + i);
            // In front of the first entry used as much or more, or at the front.
            order_.insert(order_.begin() + std::max<ptrdiff_t>(j, 0), e);
        }
    }
    // A new key starts at the back with no uses and is then touched, so the put that creates it
    // counts as its first use. Under LRU the touch brings it to the front; under LFU a count of 1
    // overtakes nobody.
    void add(uint32_t key) {
        order_.push_back({key, 0});
        touch(key);
    }
    void remove(uint32_t key) { order_.erase(order_.begin() + index(key)); }
    std::vector<uint32_t> keys() const {
        std::vector<uint32_t> out;
        for (const entry &e : order_)
            out.push_back(e.key);
        return out;
    }

private:
    struct entry {
        uint32_t key;
        uint32_t uses;
    };
    size_t index(uint32_t key) const {
        for (size_t i = 0; i < order_.size(); ++i)
            if (order_[i].key == key)
                return i;
        ADD_FAILURE() << "model lost key " << key;
        return 0;
    }
    uint32_t algorithm_;
    std::vector<entry> order_;
};

// Returns the keys in iteration order. The iterator hands out only data, so the key is recovered
// from the value, and the check word of every item passed is verified on the way.
std::vector<uint32_t> walk(zr_cache_t *cache, uint32_t direction) {
    std::vector<uint32_t> out;
    zr_cache_iterator_t it;
    zr_cache_iterator_initialise(cache, direction, &it);
    while (void *data = zr_cache_iterator_next(&it)) {
        item_t item;
        // Copying the bytes out avoids relying on the alignment of the data pointer.
        memcpy(&item, data, sizeof item);
        EXPECT_EQ(item.check, item.value * 7);
        out.push_back(item.value / 1000); // the key is in the value's thousands
    }
    zr_cache_iterator_finalise(&it);
    return out;
}

// Keys are 8 bytes: the key number twice.
struct key_t {
    uint32_t a, b;
};
// The second word is the complement of the first, so key 1 is {1, 0xFFFFFFFE}. Two uint32_t
// members leave no padding, so the bytes of a key are fully determined by k.
key_t key_of(uint32_t k) {
    return {k, ~k};
}
// The version makes successive items of one key differ, so a stale item shows up. Key 5 at step
// 1012 gives 5 * 1000 + 12 = 5012 and a check of 35084; the remainder keeps the version out of the
// thousands.
item_t item_of(uint32_t k, uint32_t version) {
    uint32_t v = k * 1000 + version % 1000;
    return {v, v * 7};
}

// Runs the same mix of operations on the cache, the order model and a map of contents, and
// compares them after every step. Forty possible keys against a first slab of 8 force growth, up
// to five slabs at most.
TEST(ZrCache, RandomRunsMatchTheModelUnderEveryAgeing) {
    for (uint32_t algorithm : {ZR_CACHE_LRU, ZR_CACHE_LFU, ZR_CACHE_NONE}) {
        SCOPED_TRACE(zr_cache_algorithm_name(algorithm));
        // The seed is fixed for each algorithm, so a failing step number can be reproduced.
        std::mt19937 random(99 + algorithm);
        const uint32_t n = 8;
        zr_cache_t *cache = zr_cache_create(n, sizeof(key_t), sizeof(item_t), algorithm);
        order_model model(algorithm);
        std::map<uint32_t, item_t> contents;
        uint64_t capacity = n;
        for (int step = 0; step < 5000; ++step) {
            uint32_t k = random() % 40;
            key_t key = key_of(k);
            // Taken before the operation, because the branches below change the map and need to
            // know whether the key was there beforehand.
            bool there = contents.count(k) != 0;
            int op = random() % 100;
            if (op < 30) {
                item_t item = item_of(k, step);
                zr_cache_put(cache, &key, &item);
                // Must run before contents is updated: a new key needs another slab only if the
                // cache was full before the put. The expected capacity never goes down, as
                // removals free entries but no slabs.
                if (!there && contents.size() == capacity)
                    capacity += n; // one more slab
                there ? model.touch(k) : model.add(k);
                contents[k] = item;
            } else if (op < 45) {
                item_t item = item_of(k, step);
                int stored = zr_cache_try_put(cache, &key, &item);
                // The try form never grows the cache. It succeeds for a key that is already there,
                // even in a full cache, or when an entry is free.
                bool fits = there || contents.size() < capacity;
                ASSERT_EQ(stored, fits ? 1 : 0) << step;
                if (fits) {
                    there ? model.touch(k) : model.add(k);
                    contents[k] = item;
                }
            } else if (op < 75) {
                void *data = zr_cache_get(cache, &key);
                ASSERT_EQ(data != nullptr, there) << step;
                if (there) {
                    EXPECT_EQ(memcmp(data, &contents[k], sizeof(item_t)), 0);
                    model.touch(k);
                }
            } else if (op < 85) {
                // Peeking is not a use, so the model is left alone and the comparison below proves
                // that the order did not move.
                void *data = zr_cache_peek(cache, &key);
                ASSERT_EQ(data != nullptr, there) << step;
            } else if (there) {
                // Remove returns the address of the removed entry's data, the same one that a peek
                // gives just before. It is called for present keys only, since an absent one
                // raises an assert.
                void *was = zr_cache_peek(cache, &key);
                EXPECT_EQ(zr_cache_remove(cache, &key), was);
                model.remove(k);
                contents.erase(k);
            }
            // Walking both ways after each step checks the links in both directions, so a broken
            // link is caught at the step that caused it.
            ASSERT_EQ(walk(cache, ZR_CACHE_FROM_FRONT), model.keys()) << "step " << step;
            std::vector<uint32_t> back = model.keys();
            std::reverse(back.begin(), back.end());
            ASSERT_EQ(walk(cache, ZR_CACHE_FROM_BACK), back) << "step " << step;
            ASSERT_EQ(zr_cache_count(cache), contents.size());
            ASSERT_EQ(zr_cache_capacity(cache), capacity);
        }
        EXPECT_GT(zr_cache_memory_size(cache), capacity * sizeof(item_t));
        zr_cache_destroy(cache);
    }
}

TEST(ZrCache, OrdersOfTheAgeingRules) {
    auto put = [](zr_cache_t *cache, uint32_t k) {
        key_t key = key_of(k);
        item_t item = item_of(k, 0);
        zr_cache_put(cache, &key, &item);
    };
    auto get = [](zr_cache_t *cache, uint32_t k) {
        key_t key = key_of(k);
        return zr_cache_get(cache, &key);
    };
    const uint32_t x = 1, y = 2, z = 3;
    zr_cache_t *lru = zr_cache_create(4, sizeof(key_t), sizeof(item_t), ZR_CACHE_LRU);
    for (uint32_t k : {x, y, z})
        put(lru, k);
    get(lru, x);
    // The three puts leave z, y, x; getting x moves it to the front.
    EXPECT_EQ(walk(lru, ZR_CACHE_FROM_FRONT), (std::vector<uint32_t>{x, z, y}));
    EXPECT_EQ(walk(lru, ZR_CACHE_FROM_BACK), (std::vector<uint32_t>{y, z, x}));
    zr_cache_destroy(lru);

    zr_cache_t *none = zr_cache_create(4, sizeof(key_t), sizeof(item_t), ZR_CACHE_NONE);
    for (uint32_t k : {x, y, z})
        put(none, k);
    get(none, x);
    EXPECT_EQ(walk(none, ZR_CACHE_FROM_FRONT), (std::vector<uint32_t>{x, y, z}));
    zr_cache_destroy(none);

    // p, q, r, s used 5, 4, 2 and 2 times: getting s (3) puts it in front of q.
    const uint32_t p = 1, q = 2, r = 3, s = 4;
    zr_cache_t *lfu = zr_cache_create(4, sizeof(key_t), sizeof(item_t), ZR_CACHE_LFU);
    for (uint32_t k : {p, q, r, s})
        put(lfu, k);
    // The put already counted as one use, so 4 more gets bring p to 5, and likewise the others to
    // 4, 2 and 2.
    for (auto [k, more] : {std::pair{p, 4}, {q, 3}, {r, 1}, {s, 1}})
        for (int i = 0; i < more; ++i)
            get(lfu, k);
    ASSERT_EQ(walk(lfu, ZR_CACHE_FROM_FRONT), (std::vector<uint32_t>{p, q, r, s}));
    get(lfu, s);
    EXPECT_EQ(walk(lfu, ZR_CACHE_FROM_FRONT), (std::vector<uint32_t>{p, s, q, r}));
    get(lfu, p); // the front entry only counts
    EXPECT_EQ(walk(lfu, ZR_CACHE_FROM_FRONT), (std::vector<uint32_t>{p, s, q, r}));
    zr_cache_destroy(lfu);
}

TEST(ZrCache, SlabsTheTryFormAndNames) {
    zr_cache_t *cache = zr_cache_create(2, sizeof(key_t), sizeof(item_t), ZR_CACHE_LRU);
    zr_cache_t *fixed = zr_cache_create(2, sizeof(key_t), sizeof(item_t), ZR_CACHE_LRU);
    for (uint32_t k = 1; k <= 3; ++k) {
        key_t key = key_of(k);
        item_t item = item_of(k, 0);
        zr_cache_put(cache, &key, &item);
        // The third key is where the two differ: the plain put adds a slab of two and reaches
        // capacity 4, while the try is refused and leaves its cache at 2.
        EXPECT_EQ(zr_cache_try_put(fixed, &key, &item), k <= 2 ? 1 : 0);
    }
    EXPECT_EQ(zr_cache_capacity(cache), 4u);
    EXPECT_EQ(zr_cache_count(cache), 3u);
    EXPECT_EQ(zr_cache_capacity(fixed), 2u);
    EXPECT_EQ(zr_cache_count(fixed), 2u);
    // A key that is there is overwritten in place.
    key_t key = key_of(2);
    item_t item = item_of(2, 77);
    zr_cache_put(cache, &key, &item);
    EXPECT_EQ(zr_cache_count(cache), 3u);
    EXPECT_EQ(memcmp(zr_cache_peek(cache, &key), &item, sizeof item), 0);
    // This cache is full, but overwriting needs no free entry, so the try succeeds.
    EXPECT_EQ(zr_cache_try_put(fixed, &key, &item), 1);
    EXPECT_EQ(memcmp(zr_cache_peek(fixed, &key), &item, sizeof item), 0);
    zr_cache_destroy(cache);
    zr_cache_destroy(fixed);

    // Slabs added by puts are all usable by the try form: 33 puts make five slabs of 8, and
    // seven more keys fit without growing anything.
    zr_cache_t *grown = zr_cache_create(8, sizeof(key_t), sizeof(item_t), ZR_CACHE_NONE);
    for (uint32_t k = 0; k < 33; ++k) {
        key_t key = key_of(k);
        item_t item = item_of(k, 0);
        zr_cache_put(grown, &key, &item);
    }
    ASSERT_EQ(zr_cache_capacity(grown), 40u);
    // Keys 33 to 39 take the last seven free entries; key 40 finds none and is refused.
    for (uint32_t k = 33; k < 41; ++k) {
        key_t key = key_of(k);
        item_t item = item_of(k, 0);
        EXPECT_EQ(zr_cache_try_put(grown, &key, &item), k < 40 ? 1 : 0) << k;
    }
    EXPECT_EQ(zr_cache_count(grown), 40u);
    zr_cache_destroy(grown);

    zr_cache_t *empty = zr_cache_create(3, sizeof(key_t), sizeof(item_t), ZR_CACHE_LFU);
    EXPECT_TRUE(walk(empty, ZR_CACHE_FROM_FRONT).empty());
    EXPECT_TRUE(walk(empty, ZR_CACHE_FROM_BACK).empty());
    // The heap form of the iterator is paired with destroy, whereas walk uses caller storage with
    // initialise and finalise. On an empty cache the first call to next already ends the
    // iteration.
    zr_cache_iterator_t *it = zr_cache_iterator_create(empty, ZR_CACHE_FROM_BACK);
    EXPECT_EQ(zr_cache_iterator_next(it), nullptr);
    zr_cache_iterator_destroy(it);
    zr_cache_destroy(empty);

    // Names are matched without regard to case, and an unrecognised one yields a value of its own
    // and no pointer or assert.
    EXPECT_EQ(zr_cache_algorithm_from_name("lfu"), ZR_CACHE_LFU);
    EXPECT_EQ(zr_cache_algorithm_from_name("LRU"), ZR_CACHE_LRU);
    EXPECT_EQ(zr_cache_algorithm_from_name("NONE"), ZR_CACHE_NONE);
    EXPECT_EQ(zr_cache_algorithm_from_name("MRU"), ZR_CACHE_UNKNOWN);
    EXPECT_STREQ(zr_cache_algorithm_name(ZR_CACHE_NONE), "None");
}

// Data of a size that is no multiple of a pointer: every entry of every slab keeps its link
// aligned and its data whole.
TEST(ZrCache, DataOfAnOddSizeInEverySlab) {
    constexpr uint32_t size = 5;
    zr_cache_t *cache = zr_cache_create(3, sizeof(key_t), size, ZR_CACHE_LRU);
    for (uint32_t k = 0; k < 10; ++k) {
        key_t key = key_of(k);
        // The last byte is a fixed marker: a link written over the tail of the data, or a copy one
        // byte short, would change it.
        uint8_t data[size] = {uint8_t(k), uint8_t(k + 1), uint8_t(k + 2), uint8_t(k + 3), 0xA5};
        zr_cache_put(cache, &key, data);
    }
    EXPECT_EQ(zr_cache_capacity(cache), 12u);
    // All ten entries are read back only after the last put, so damage done by a later put to an
    // earlier entry is seen. Ten keys in slabs of three need four slabs, hence 12.
    for (uint32_t k = 0; k < 10; ++k) {
        key_t key = key_of(k);
        auto *data = static_cast<const uint8_t *>(zr_cache_get(cache, &key));
        ASSERT_NE(data, nullptr) << k;
        EXPECT_EQ(data[0], uint8_t(k));
        EXPECT_EQ(data[3], uint8_t(k + 3));
        EXPECT_EQ(data[4], 0xA5);
    }
    for (uint32_t k = 0; k < 10; k += 2) {
        key_t key = key_of(k);
        zr_cache_remove(cache, &key);
    }
    EXPECT_EQ(zr_cache_count(cache), 5u);
    zr_cache_destroy(cache);
}

TEST(ZrCache, MisuseAsserts) {
    // While the capture is in place a failed assert is recorded and the call goes on, so the
    // fallback results can be tested as well.
    zr_test::assert_capture capture;
    // The zero size is reported, but a cache still comes back, and the checks below go on using
    // it.
    zr_cache_t *cache = zr_cache_create(0, sizeof(key_t), sizeof(item_t), ZR_CACHE_LRU);
    EXPECT_EQ(capture.only(), "Attempt to create 0 size cache!");
    capture.clear();
    key_t key = key_of(5);
    EXPECT_EQ(zr_cache_remove(cache, &key), nullptr);
    EXPECT_EQ(capture.only(), "Attempt to remove non-existent key.");
    capture.clear();
    EXPECT_EQ(zr_cache_algorithm_name(7), nullptr);
    EXPECT_EQ(capture.only(), "Unknown cache enumeration!");
    capture.clear();
    zr_cache_iterator_t it;
    // An unknown direction leaves the iterator in a state where next returns null at once.
    zr_cache_iterator_initialise(cache, 2, &it);
    EXPECT_EQ(capture.only(), "Unknown iteration type.");
    EXPECT_EQ(zr_cache_iterator_next(&it), nullptr);
    capture.clear();
    // Flipping one bit spoils the guard, and the same operation further down restores it, so that
    // the cache is intact again when it is destroyed.
    cache->head_guard ^= 1;
    zr_cache_count(cache);
    EXPECT_EQ(capture.only(), "Cache MAG1.");
    cache->head_guard ^= 1;
    zr_cache_destroy(cache);
    capture.clear();
    // The unknown algorithm is reported here and again, with a different text, by the put that has
    // to apply it.
    zr_cache_t *odd = zr_cache_create(2, sizeof(key_t), sizeof(item_t), 5);
    EXPECT_EQ(capture.only(), "Unknown cache aging algorithm.");
    capture.clear();
    item_t item = item_of(1, 0);
    zr_cache_put(odd, &key, &item);
    EXPECT_EQ(capture.only(), "Unknown cache age algorithm!");
    zr_cache_destroy(odd);
    capture.clear();
    zr_cache_iterator_check(nullptr);
    EXPECT_EQ(capture.only(), "Cache Iterator is NULL.");
}

} // namespace
