// The cache library: statuses, least-recently-moved order, references, locks, iterators, and a
// seeded run against a model of every status list, checked at full strength after each step.
#include "utility/storage/zr_cache_lib.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace {

void *item(uint64_t key) {
    return reinterpret_cast<void *>(uintptr_t{0x1000} + key);
}

// Keys of a status list, front first.
std::vector<uint64_t> list_keys(const zr_cache_lib_t *cache, uint32_t status) {
    std::vector<uint64_t> keys;
    // The list is circular and its head lives in the cache, so the walk ends on returning to the
    // head. An empty list points to itself and gives no keys.
    const zr_link_t *head = &cache->lists[status];
    // The link is embedded in the entry, so subtracting the link's offset gives the entry's
    // address.
    for (zr_link_t *l = head->next; l != head; l = l->next)
        keys.push_back(reinterpret_cast<zr_cache_lib_entry_t *>(
                           reinterpret_cast<uint8_t *>(l) - offsetof(zr_cache_lib_entry_t, link))
                           ->key);
    return keys;
}

TEST(ZrCacheLib, CountsStatusesAndOrder) {
    // With 1 as the first argument the cache holds the caller's pointers, so the item size 80 is
    // dropped and item_size reads 0. The last two arguments are the minimum, allocated at once,
    // and the maximum.
    zr_cache_lib_t *cache = zr_cache_lib_create(1, 80, 4, 4);
    EXPECT_EQ(cache->item_size, 0u);
    EXPECT_EQ(zr_cache_lib_get_allocated_count(cache), 4u);
    zr_cache_lib_reference_t *r[5] = {};
    for (uint64_t k = 1; k <= 4; ++k) {
        // Before insert k there are k - 1 entries, so 4 - (k - 1) = 5 - k are free: 4 at first, 1
        // before the last.
        EXPECT_EQ(zr_cache_lib_get_available_count(cache), 5 - k);
        EXPECT_FALSE(zr_cache_lib_is_full(cache));
        zr_cache_lib_insert(cache, k, item(k), &r[k]);
        EXPECT_EQ(zr_cache_lib_reference_get_item(r[k]), item(k));
    }
    EXPECT_TRUE(zr_cache_lib_is_full(cache));
    EXPECT_EQ(zr_cache_lib_get_available_count(cache), 0u);
    {
        // The inner scope ends the capture here, so a later assertion is not swallowed by it.
        zr_test::assert_capture asserts;
        zr_cache_lib_reference_t *extra = nullptr;
        zr_cache_lib_insert(cache, 9, item(9), &extra);
        EXPECT_EQ(asserts.message(), "zr_cache_lib.expand_cache: Cache at max size.");
    }
    // All referenced: nothing to take unless referenced entries are allowed, then the least
    // recently moved.
    zr_cache_lib_reference_t *lowest = nullptr;
    zr_cache_lib_get_lowest(cache, 0, &lowest);
    EXPECT_EQ(lowest, nullptr);
    // The lowest entry comes with a reference of its own, which must be released. Taking it does
    // not refresh its place: key 1 is still last in the list below.
    zr_cache_lib_get_lowest(cache, 1, &lowest);
    ASSERT_NE(lowest, nullptr);
    EXPECT_EQ(lowest->key, 1u);
    EXPECT_EQ(list_keys(cache, ZR_CACHE_LIB_REFERENCED), (std::vector<uint64_t>{4, 3, 2, 1}));
    zr_cache_lib_release_reference(lowest);

    // Two references to one entry; released in the order 2, 3, 4 the lowest is 2.
    zr_cache_lib_reference_t *copy = zr_cache_lib_reference_create_copy(r[1]);
    // The copy counts separately, so key 1 stays referenced until the copy is released too.
    zr_cache_lib_release_reference(r[1]);
    EXPECT_EQ(cache->counts[ZR_CACHE_LIB_REFERENCED], 4u);
    zr_cache_lib_release_reference(copy);
    EXPECT_EQ(list_keys(cache, ZR_CACHE_LIB_UNREFERENCED), (std::vector<uint64_t>{1}));
    for (uint64_t k = 2; k <= 4; ++k)
        zr_cache_lib_release_reference(r[k]);
    // Each last release puts its entry at the front. Key 1 went first, then 2, 3 and 4, so key 1
    // is at the back and is the lowest.
    EXPECT_EQ(list_keys(cache, ZR_CACHE_LIB_UNREFERENCED), (std::vector<uint64_t>{4, 3, 2, 1}));
    zr_cache_lib_get_lowest(cache, 0, &lowest);
    EXPECT_EQ(lowest->key, 1u);
    void *dropped = nullptr;
    // Dropping uses up the reference, hands the stored pointer back to the caller and frees a
    // slot, so the cache is no longer full.
    zr_cache_lib_drop_release(lowest, &dropped);
    EXPECT_EQ(dropped, item(1));
    EXPECT_FALSE(zr_cache_lib_is_full(cache));

    // Lock, release: locked unreferenced; a lookup makes it locked referenced; unlocking it
    // referenced.
    zr_cache_lib_reference_t *a = nullptr;
    zr_cache_lib_get_reference(cache, 2, &a);
    // The lock belongs to the entry, not to the reference, and outlives its release.
    zr_cache_lib_lock(a);
    zr_cache_lib_release_reference(a);
    EXPECT_EQ(list_keys(cache, ZR_CACHE_LIB_LOCKED_UNREFERENCED), (std::vector<uint64_t>{2}));
    zr_cache_lib_get_reference(cache, 2, &a);
    EXPECT_EQ(list_keys(cache, ZR_CACHE_LIB_LOCKED_REFERENCED), (std::vector<uint64_t>{2}));
    EXPECT_EQ(zr_cache_lib_get_locked_count(cache), 1u);
    // Unlocking by key needs no reference, and the one held in a decides that the entry becomes
    // referenced.
    zr_cache_lib_unlock_key(cache, 2);
    EXPECT_EQ(list_keys(cache, ZR_CACHE_LIB_REFERENCED), (std::vector<uint64_t>{2}));

    // An old reference to a dropped entry gives NULL and can only be released.
    zr_cache_lib_drop_release_key(cache, 2, &dropped);
    EXPECT_EQ(dropped, item(2));
    EXPECT_EQ(zr_cache_lib_reference_get_item(a), nullptr);
    zr_cache_lib_release_reference(a);
    // dropped still holds item(2), so the null for an unknown key must be written by the call.
    zr_cache_lib_drop_release_key(cache, 77, &dropped);
    EXPECT_EQ(dropped, nullptr);
    zr_cache_lib_check(cache, ZR_CHECK_FULL);
    zr_cache_lib_destroy(cache);

    // Minimum 0: the first entry comes with the first insert.
    cache = zr_cache_lib_create(1, 0, 0, 2);
    EXPECT_EQ(zr_cache_lib_get_allocated_count(cache), 0u);
    EXPECT_TRUE(zr_cache_lib_is_empty(cache));
    zr_cache_lib_insert(cache, 5, item(5), &a);
    EXPECT_EQ(zr_cache_lib_get_allocated_count(cache), 1u);
    zr_cache_lib_release_reference(a);
    zr_cache_lib_destroy(cache);
}

TEST(ZrCacheLib, IteratorsAndItemCaches) {
    zr_cache_lib_t *cache = zr_cache_lib_create(1, 0, 0, 10);
    zr_cache_lib_reference_t *r = nullptr, *four = nullptr;
    for (uint64_t k = 1; k <= 5; ++k) {
        // r still refers to key 4 here, and the insert below overwrites it. Without this copy that
        // reference could not be released at the end.
        if (k == 5)
            four = r;
        zr_cache_lib_insert(cache, k, item(k), &r);
        // Keys 1, 3 and 5 are locked, and keys 1 to 3 are released. That leaves 3 and 1 locked
        // unreferenced, 2 unreferenced, 4 referenced and 5 locked referenced.
        if (k % 2 == 1)
            zr_cache_lib_lock(r);
        if (k <= 3)
            zr_cache_lib_release_reference(r); // 1, 3 locked unreferenced; 2 unreferenced
    }
    // 3 to 4: the locked unreferenced (3, 1), then the locked referenced (5).
    std::vector<void *> seen;
    // Both status bounds are inclusive. Lists are walked in ascending status, each from its front.
    zr_cache_lib_iterator_t *it = zr_cache_lib_get_first_reference(cache, 3, 4);
    for (; zr_cache_lib_iterator_get_item(it) != nullptr; zr_cache_lib_iterator_next(it))
        seen.push_back(zr_cache_lib_iterator_get_item(it));
    EXPECT_EQ(seen, (std::vector<void *>{item(3), item(1), item(5)}));
    zr_cache_lib_iterator_destroy(it);
    // Dropping as it goes leaves the others.
    it = zr_cache_lib_get_first_reference(cache, 3, 3);
    void *dropped = nullptr;
    // The drop already moves the iterator on to item(1), so calling next after a drop would skip
    // an entry.
    zr_cache_lib_iterator_drop(it, &dropped);
    EXPECT_EQ(dropped, item(3));
    EXPECT_EQ(zr_cache_lib_iterator_get_item(it), item(1));
    zr_cache_lib_iterator_destroy(it);
    {
        zr_test::assert_capture asserts;
        zr_cache_lib_iterator_destroy(zr_cache_lib_get_first_reference(cache, 0, 4));
        EXPECT_EQ(asserts.message(), "zr_cache_lib_get_first_reference: first_status too low.");
    }
    // Key 1 becomes unreferenced and key 5 referenced. The references to 5 in r and to 4 in four
    // stay valid and are released before the destroy.
    zr_cache_lib_unlock_all(cache);
    EXPECT_EQ(zr_cache_lib_get_locked_count(cache), 0u);
    zr_cache_lib_check(cache, ZR_CHECK_FULL);
    zr_cache_lib_release_reference(r);
    zr_cache_lib_release_reference(four);
    zr_cache_lib_destroy(cache);

    // An item cache copies what is given; without an item the storage stays as it was.
    zr_cache_lib_t *items = zr_cache_lib_create(0, 8, 1, 1);
    uint64_t value = 0x1122334455667788;
    zr_cache_lib_insert(items, 1, &value, &r);
    EXPECT_EQ(*static_cast<uint64_t *>(zr_cache_lib_reference_get_item(r)), value);
    void *storage = zr_cache_lib_reference_get_item(r);
    zr_cache_lib_iterator_t *all = zr_cache_lib_get_first_reference(items, 1, 4);
    zr_cache_lib_release_reference(r);
    // The release moved the entry to another status list after the iterator was made, so the
    // iterator starts over before dropping.
    zr_cache_lib_iterator_rewind(all);
    zr_cache_lib_iterator_drop(all, nullptr);
    zr_cache_lib_iterator_destroy(all);
    // A null item leaves the storage untouched, so the reused entry still shows the value stored
    // under key 1.
    zr_cache_lib_insert(items, 2, nullptr, &r);
    EXPECT_EQ(zr_cache_lib_reference_get_item(r), storage);
    EXPECT_EQ(*static_cast<uint64_t *>(storage), value);
    zr_cache_lib_release_reference(r);
    zr_cache_lib_destroy(items);
}

// A seeded run: each status list in the cache equals the model's, in order, after every step.
TEST(ZrCacheLib, SeededRunFollowsTheModelOfStatusesAndOrder) {
    // The fixed seed and the plain modulo on the raw values give the same steps on each run, so a
    // failing step number can be reproduced.
    std::mt19937 random(123);
    // Twenty keys compete for 12 entries, so the run can meet a full cache as well as missing
    // keys.
    zr_cache_lib_t *cache = zr_cache_lib_create(1, 0, 3, 12);
    // The model: one deque per status with the latest moved key at the front, each key's status
    // and reference count, and the references still to be released.
    std::deque<uint64_t> lists[ZR_CACHE_LIB_STATUSES];
    std::map<uint64_t, uint32_t> status, references;
    std::vector<zr_cache_lib_reference_t *> held;
    // Moves to the front even when the status stays the same, because a new lookup or lock
    // refreshes the order. The old list is picked before the status is overwritten.
    auto move = [&](uint64_t key, uint32_t to) {
        auto &from = lists[status[key]];
        from.erase(std::find(from.begin(), from.end(), key));
        status[key] = to;
        lists[to].push_front(key);
    };
    // Call this after the cache has dropped the key. It removes the key from the model and
    // releases held references whose entry is gone, so held contains only live references between
    // steps.
    auto forget = [&](uint64_t key) {
        auto &from = lists[status[key]];
        from.erase(std::find(from.begin(), from.end(), key));
        status.erase(key);
        references.erase(key);
        for (auto *&r : held)
            if (r->key == key && r->entry == nullptr) {
                // A stale reference can only be released. Setting the slot to null marks it for
                // removal after the loop, since erasing inside would upset the iteration.
                zr_cache_lib_release_reference(r);
                r = nullptr;
            }
        held.erase(std::remove(held.begin(), held.end(), nullptr), held.end());
    };
    auto release = [&](size_t i) {
        zr_cache_lib_reference_t *r = held[i];
        // The key is copied first because r must not be read once it is released.
        const uint64_t key = r->key;
        zr_cache_lib_release_reference(r);
        held.erase(held.begin() + i);
        // Only the last release moves the entry. With two references the first release leaves the
        // order alone, and the second puts the key at the front of its unreferenced list.
        if (--references[key] == 0)
            move(key, status[key] == ZR_CACHE_LIB_LOCKED_REFERENCED
                          ? ZR_CACHE_LIB_LOCKED_UNREFERENCED
                          : ZR_CACHE_LIB_UNREFERENCED);
    };
    for (int step = 0; step < 3000; ++step) {
        const uint64_t key = 1 + random() % 20;
        const bool present = status.count(key) != 0;
        zr_cache_lib_reference_t *r = nullptr;
        // Draws 2 and 3 both release, against one draw each for insert and lookup, which add
        // references.
        switch (random() % 9) {
        case 0:
            // The insert asserts when the cache is full, so such draws do nothing.
            if (!present && !zr_cache_lib_is_full(cache)) {
                zr_cache_lib_insert(cache, key, item(key), &r);
                held.push_back(r);
                status[key] = ZR_CACHE_LIB_REFERENCED;
                references[key] = 1;
                lists[ZR_CACHE_LIB_REFERENCED].push_front(key);
            }
            break;
        case 1:
            zr_cache_lib_get_reference(cache, key, &r);
            ASSERT_EQ(r != nullptr, present);
            if (r != nullptr) {
                held.push_back(r);
                ++references[key];
                // The two locked statuses have the highest numbers, so this comparison means
                // locked, and a lookup keeps the lock.
                move(key, status[key] >= ZR_CACHE_LIB_LOCKED_UNREFERENCED
                              ? ZR_CACHE_LIB_LOCKED_REFERENCED
                              : ZR_CACHE_LIB_REFERENCED);
            }
            break;
        case 2:
        case 3:
            if (!held.empty())
                release(random() % held.size());
            break;
        case 4:
            if (!held.empty()) {
                r = held[random() % held.size()];
                zr_cache_lib_lock(r);
                move(r->key, ZR_CACHE_LIB_LOCKED_REFERENCED);
            }
            break;
        case 5:
            if (present && status[key] >= ZR_CACHE_LIB_LOCKED_UNREFERENCED) {
                zr_cache_lib_unlock_key(cache, key);
                move(key, status[key] == ZR_CACHE_LIB_LOCKED_REFERENCED
                              ? ZR_CACHE_LIB_REFERENCED
                              : ZR_CACHE_LIB_UNREFERENCED);
            } else if (random() % 10 == 0) {
                zr_cache_lib_unlock_all(cache);
                for (auto [from, to] :
                     {std::pair{ZR_CACHE_LIB_LOCKED_REFERENCED, ZR_CACHE_LIB_REFERENCED},
                      std::pair{ZR_CACHE_LIB_LOCKED_UNREFERENCED, ZR_CACHE_LIB_UNREFERENCED}}) {
                    // Taking from the front and pushing to the front reverses the order. Locked
                    // keys 3, 1 end up as 1, 3 at the front of the unlocked list, and the cache
                    // must do the same.
                    while (!lists[from].empty())
                        move(lists[from].front(), to);
                }
            }
            break;
        case 6: {
            const uint32_t allow = random() % 2;
            zr_cache_lib_get_lowest(cache, allow, &r);
            // 0 stands for no entry, which works because keys start at 1. Unreferenced entries are
            // preferred, referenced ones need allow, and locked ones are not considered.
            uint64_t want = 0;
            if (!lists[ZR_CACHE_LIB_UNREFERENCED].empty())
                want = lists[ZR_CACHE_LIB_UNREFERENCED].back();
            else if (allow != 0 && !lists[ZR_CACHE_LIB_REFERENCED].empty())
                want = lists[ZR_CACHE_LIB_REFERENCED].back();
            ASSERT_EQ(r == nullptr ? 0 : r->key, want);
            if (r != nullptr) {
                // The taken entry becomes referenced but goes to the back, so it remains the
                // lowest of that list. move puts it at the front, hence the pop and push.
                move(want, ZR_CACHE_LIB_REFERENCED);
                lists[ZR_CACHE_LIB_REFERENCED].pop_front();
                lists[ZR_CACHE_LIB_REFERENCED].push_back(want);
                ++references[want];
                if (random() % 2 == 0) {
                    void *dropped = nullptr;
                    zr_cache_lib_drop_release(r, &dropped);
                    EXPECT_EQ(dropped, item(want));
                    // With allow set the entry may have had other holders, and their references
                    // are now stale. r itself was used up by the drop and was not yet in held.
                    forget(want);
                } else {
                    held.push_back(r);
                }
            }
            break;
        }
        case 7:
            if (present && random() % 3 == 0) {
                void *dropped = nullptr;
                zr_cache_lib_drop_release_key(cache, key, &dropped);
                EXPECT_EQ(dropped, item(key));
                forget(key);
            }
            break;
        default: {
            // Gives 1 <= first <= last <= 4. For first = 4 the modulus is 1, so last is 4 as well.
            const uint32_t first = 1 + random() % 4, last = first + random() % (5 - first);
            std::vector<uint64_t> want, got;
            for (uint32_t s = first; s <= last; ++s)
                want.insert(want.end(), lists[s].begin(), lists[s].end());
            zr_cache_lib_iterator_t *it = zr_cache_lib_get_first_reference(cache, first, last);
            for (; it->current != nullptr; zr_cache_lib_iterator_next(it))
                got.push_back(it->current->key);
            zr_cache_lib_iterator_destroy(it);
            ASSERT_EQ(got, want) << step;
        }
        }
        zr_cache_lib_check(cache, ZR_CHECK_FULL);
        // Status 0 is not a list that entries are put in, so the comparison starts at 1. Stopping
        // at the first difference keeps later steps from reporting its consequences.
        for (uint32_t s = 1; s < ZR_CACHE_LIB_STATUSES; ++s)
            ASSERT_EQ(list_keys(cache, s), std::vector<uint64_t>(lists[s].begin(), lists[s].end()))
                << "status " << s << " at step " << step;
        ASSERT_EQ(zr_cache_lib_get_available_count(cache), 12 - status.size()) << step;
    }
    // Entries may still be referenced when the run ends, so what is held is given back before the
    // cache is destroyed.
    for (zr_cache_lib_reference_t *r : held)
        zr_cache_lib_release_reference(r);
    zr_cache_lib_destroy(cache);
}

} // namespace
