// B+ tree edge cases: serials, the greatest key and missing elements; iterators of each style
// over a small tree and while it changes under them; rebuilds (half-filled and packed), copies and
// deletes of the smallest nodes (four elements a node), with their shapes; and what the node caches
// count.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/utility/storage/bplustree_test_support.h"

#include <functional>
#include <set>

namespace {

using namespace bpt_test;

constexpr uint32_t K = 4;

std::string k4(uint64_t n) {
    return key_of(n, K);
}

uint32_t insert(bplustree_t *tree, const std::string &key, uint64_t value, zr_log_t *log) {
    zr_block_t kb = block_of(key);
    uint32_t inserted = 0, serial = 0;
    EXPECT_ZR_OK(bplustree_insert(tree, &kb, nullptr, value, log, &inserted, &serial));
    return serial;
}

uint64_t erase(bplustree_t *tree, const std::string &key, uint32_t serial, zr_log_t *log) {
    zr_block_t kb = block_of(key);
    uint64_t value = 99;
    EXPECT_ZR_OK(bplustree_delete(tree, &kb, serial, log, &value));
    return value;
}

// (key number, serial) of every element by a full walk.
std::vector<std::pair<uint64_t, uint32_t>> elements(bplustree_t *tree, zr_log_t *log) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto &e : walk(tree, log)) {
        uint64_t n = 0;
        for (char c : e.first.first)
            n = n << 8 | static_cast<uint8_t>(c);
        out.emplace_back(n, e.first.second);
    }
    return out;
}

uint32_t levels(bplustree_t *tree) {
    bplustree_info_t info;
    bplustree_get_info(tree, &info);
    return info.levels;
}

TEST(BplustreeEdges, SerialsLastKeyAndMissingElements) {
    tree_files files(104, K, 0);
    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    zr_block_t *last = reinterpret_cast<zr_block_t *>(1);
    ASSERT_ZR_OK(bplustree_get_last_key(tree, log.log(), &last));
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(erase(tree, k4(7), 0, log.log()), 0u); // nothing to delete: no error, value 0

    // Serials: 1, 2, 3; the greatest plus one after a delete, holes not reused.
    EXPECT_EQ(insert(tree, k4(7), 1, log.log()), 1u);
    EXPECT_EQ(levels(tree), 1u);
    EXPECT_EQ(insert(tree, k4(7), 2, log.log()), 2u);
    EXPECT_EQ(insert(tree, k4(7), 3, log.log()), 3u);
    EXPECT_EQ(erase(tree, k4(7), 3, log.log()), 3u);
    EXPECT_EQ(insert(tree, k4(7), 4, log.log()), 3u);
    EXPECT_EQ(erase(tree, k4(7), 2, log.log()), 2u);
    EXPECT_EQ(insert(tree, k4(7), 5, log.log()), 4u);
    // Serial 0 deletes the key's first element.
    EXPECT_EQ(erase(tree, k4(7), 0, log.log()), 1u);
    // A key whose elements end one leaf and whose next leaf starts greater: the next serial,
    // taken on the way down, even though the elements are not all in one leaf.
    for (uint64_t n = 8; n < 12; ++n)
        insert(tree, k4(n), n, log.log());
    EXPECT_EQ(insert(tree, k4(7), 6, log.log()), 5u);
    EXPECT_EQ(insert(tree, k4(7), 7, log.log()), 6u);

    // An update of a missing element is 231.
    const std::string seven = k4(7), three = k4(3);
    zr_block_t kb = block_of(seven), none{};
    zr_errstack_t *error = bplustree_update(tree, &kb, 99, &none, 0, log.log());
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_NOT_FOUND);
    drop(error);
    ASSERT_ZR_OK(bplustree_get_last_key(tree, log.log(), &last));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(text_of(last), k4(11));
    zr_block_destroy(last);
    uint64_t count = 0;
    ASSERT_ZR_OK(bplustree_count(tree, log.log(), &count));
    EXPECT_EQ(count, 8u);
    ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));

    // The last serial of a key, which only rebuild mode can store: later inserts of it fail.
    tree_files full(104, K, 0);
    ASSERT_ZR_OK(full.open(&tree, log.log()));
    bplustree_rebuild_begin(tree);
    kb = block_of(three);
    ASSERT_ZR_OK(bplustree_rebuild_add(tree, &kb, nullptr, UINT32_MAX, 1, log.log()));
    ASSERT_ZR_OK(bplustree_rebuild_end(tree));
    uint32_t inserted = 0, serial = 0;
    error = bplustree_insert(tree, &kb, nullptr, 2, log.log(), &inserted, &serial);
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_WRITE_FAILED);
    EXPECT_EQ(std::string(zr_errstack_get_text(error, 3))
                  .find("B+ tree no remaining serial numbers for key"),
              0u)
        << zr_errstack_get_text(error, 3);
    drop(error);
    ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
    EXPECT_EQ(count, 1u);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

struct step_t {
    uint64_t key;
    uint32_t serial;
};

std::vector<std::pair<uint64_t, uint32_t>> iterate(bplustree_t *tree, uint32_t style,
                                                   uint32_t direction, const std::string *key,
                                                   zr_log_t *log) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    zr_block_t kb = key == nullptr ? zr_block_t{} : block_of(*key);
    bplustree_iterator_t *it = nullptr;
    EXPECT_ZR_OK(bplustree_iterator_create(tree, style, direction, key == nullptr ? nullptr : &kb,
                                           log, &it));
    if (it == nullptr)
        return out;
    while (!bplustree_iterator_at_end(it)) {
        const std::string k = text_of(bplustree_iterator_get_key(it));
        out.emplace_back(static_cast<uint8_t>(k.back()), bplustree_iterator_get_serial(it));
        zr_errstack_t *error = bplustree_iterator_step(it, log);
        EXPECT_ZR_OK(error);
        if (error != nullptr)
            break;
    }
    bplustree_iterator_destroy(it);
    return out;
}

TEST(BplustreeEdges, IteratorsOfEachStyle) {
    tree_files files(104, K, 0);
    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    const std::string a = k4('a'), b = k4('b'), c = k4('c'), d = k4('d');
    insert(tree, a, 1, log.log());
    insert(tree, a, 2, log.log());
    insert(tree, b, 3, log.log());
    insert(tree, d, 4, log.log());
    using seq = std::vector<std::pair<uint64_t, uint32_t>>;
    struct row {
        const char *what;
        uint32_t style, direction;
        const std::string *key;
        seq want;
    };
    const row rows[] = {
        {"all", BPLUSTREE_ITERATE_ALL, 0, nullptr, {{'a', 1}, {'a', 2}, {'b', 1}, {'d', 1}}},
        {"distinct keys",
         BPLUSTREE_ITERATE_DISTINCT_KEYS,
         0,
         nullptr,
         {{'a', 1}, {'b', 1}, {'d', 1}}},
        {"one key forward", BPLUSTREE_ITERATE_ONE_KEY, 0, &a, {{'a', 1}, {'a', 2}}},
        {"one key backward", BPLUSTREE_ITERATE_ONE_KEY, 1, &a, {{'a', 2}, {'a', 1}}},
        {"one absent key", BPLUSTREE_ITERATE_ONE_KEY, 0, &c, {}},
        {"all from an absent key", BPLUSTREE_ITERATE_ALL, 0, &c, {{'d', 1}}},
        {"all from past the last key", BPLUSTREE_ITERATE_ALL, 0, &files.path, {}},
    };
    const std::string past = k4(0xFFFFFFFF);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(
            iterate(tree, r.style, r.direction, r.key == &files.path ? &past : r.key, log.log()),
            r.want);
    }

    // Changes under an iterator: the current element deleted, then a step gives the next one;
    // revalidation reports the move.
    zr_block_t kb = block_of(a);
    bplustree_iterator_t *it = nullptr;
    ASSERT_ZR_OK(
        bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ONE_KEY, 0, &kb, log.log(), &it));
    EXPECT_EQ(erase(tree, a, 1, log.log()), 1u);
    uint32_t moved = 0;
    ASSERT_ZR_OK(bplustree_iterator_revalidate(it, log.log(), &moved));
    EXPECT_EQ(moved, 1u);
    ASSERT_FALSE(bplustree_iterator_at_end(it));
    EXPECT_EQ(bplustree_iterator_get_serial(it), 2u);
    // A new (a, 3) while on (a, 2): the step reaches it.
    EXPECT_EQ(insert(tree, a, 5, log.log()), 3u);
    ASSERT_ZR_OK(bplustree_iterator_step(it, log.log()));
    ASSERT_FALSE(bplustree_iterator_at_end(it));
    EXPECT_EQ(bplustree_iterator_get_serial(it), 3u);
    // Backward from a deleted current element: the greatest one below it.
    bplustree_iterator_t *back = nullptr;
    ASSERT_ZR_OK(
        bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ONE_KEY, 1, &kb, log.log(), &back));
    EXPECT_EQ(bplustree_iterator_get_serial(back), 3u);
    EXPECT_EQ(erase(tree, a, 3, log.log()), 5u);
    ASSERT_ZR_OK(bplustree_iterator_step(back, log.log()));
    ASSERT_FALSE(bplustree_iterator_at_end(back));
    EXPECT_EQ(bplustree_iterator_get_serial(back), 2u);
    bplustree_iterator_destroy(back);
    // After a reopen of the files under it the iterator searches again from the root.
    ASSERT_ZR_OK(bplustree_reopen(tree, files.path.c_str(), log.log()));
    ASSERT_ZR_OK(bplustree_iterator_step(it, log.log()));
    EXPECT_TRUE(bplustree_iterator_at_end(it));
    bplustree_iterator_destroy(it);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

TEST(BplustreeEdges, RebuildsCopiesAndDeletesOfTheSmallestNodes) {
    captured_log log;
    bplustree_t *tree = nullptr;
    uint64_t count = 0;
    struct row {
        const char *what;
        std::vector<uint64_t> build; // rebuilt in order, serial 1
        std::function<void(bplustree_t *)> change;
        std::vector<uint64_t> want;
        uint32_t levels;
    };
    const row rows[] = {
        {"rebuild of nothing", {}, nullptr, {}, 0},
        {"rebuild of one", {1}, nullptr, {1}, 1},
        // Leaves of 2, 2, 1 become 2 and 3 under a root of two.
        {"rebuild of five", {1, 2, 3, 4, 5}, nullptr, {1, 2, 3, 4, 5}, 2},
        {"the only element deleted",
         {1},
         [&](bplustree_t *t) { erase(t, k4(1), 1, log.log()); },
         {},
         0},
        // [1 2] [3 4 5]: deleting 1 leaves [2] short, borrowing from the right: two leaves.
        {"a short leaf borrows",
         {1, 2, 3, 4, 5},
         [&](bplustree_t *t) { erase(t, k4(1), 1, log.log()); },
         {2, 3, 4, 5},
         2},
        // [1 2] [3 4]: deleting 4 merges into one leaf; the root collapses.
        {"a short leaf merges and the root collapses",
         {1, 2, 3, 4},
         [&](bplustree_t *t) { erase(t, k4(4), 1, log.log()); },
         {1, 2, 3},
         1},
        // Deleting the last of a leaf whose right neighbour has another parent.
        {"deletes across parents",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         [&](bplustree_t *t) {
             for (uint64_t n : {7, 8, 6, 5, 9})
                 erase(t, k4(n), 1, log.log());
         },
         {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16},
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tree_files files(104, K, 0);
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        bplustree_rebuild_begin(tree);
        for (uint64_t n : r.build) {
            const std::string key = k4(n);
            zr_block_t kb = block_of(key);
            ASSERT_ZR_OK(bplustree_rebuild_add(tree, &kb, nullptr, 1, n, log.log()));
        }
        ASSERT_ZR_OK(bplustree_rebuild_end(tree));
        if (r.change)
            r.change(tree);
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        std::vector<uint64_t> got;
        for (const auto &e : elements(tree, log.log()))
            got.push_back(e.first);
        EXPECT_EQ(got, r.want);
        if (r.levels != 0 || r.want.empty()) {
            EXPECT_EQ(levels(tree), r.levels);
        }
        // The same again after a reopen.
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        EXPECT_EQ(count, r.want.size());
        // A copy of it into an empty tree holds the same.
        tree_files copy_files(104, K, 0);
        bplustree_t *copy = nullptr;
        ASSERT_ZR_OK(copy_files.open(&copy, log.log()));
        ASSERT_ZR_OK(bplustree_copy(tree, copy, log.log(), "Copying", nullptr));
        ASSERT_ZR_OK(bplustree_verify(copy, log.log(), &count));
        EXPECT_EQ(count, r.want.size());
        EXPECT_TRUE(walk(copy, log.log()) == walk(tree, log.log()));
        ASSERT_ZR_OK(bplustree_close(copy, log.log(), nullptr));
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    }
}

// A packed rebuild fills every node but the last of each level, which takes from its neighbour
// what it lacks of its minimum; the tree verifies (every node at least at its minimum) and then
// takes inserts into full leaves and deletes like any other, also after a reopen.
TEST(BplustreeEdges, PackedRebuildsFillTheirNodesAndChangeOnAsUsual) {
    captured_log log;
    struct row {
        uint64_t count;
        uint32_t levels; // four elements a node: a half-filling rebuild needs more
    };
    // 5: leaves [3][2]; 17: five leaves (the last two 3 and 2) under [3][2]; 65: the same one
    // level higher.
    const row rows[] = {{1, 1}, {4, 1}, {5, 2}, {16, 2}, {17, 3}, {64, 3}, {65, 4}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.count);
        tree_files files(104, K, 0);
        korvane_test::fault_fs::layer fs(files.dir.path()); // syncs without the disk's wait
        bplustree_t *tree = nullptr;
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        bplustree_rebuild_begin_packed(tree);
        std::set<uint64_t> want;
        for (uint64_t n = 0; n < r.count; ++n) {
            const std::string key = k4(2 * n);
            zr_block_t kb = block_of(key);
            ASSERT_ZR_OK(bplustree_rebuild_add(tree, &kb, nullptr, 1, 2 * n, log.log()));
            want.insert(2 * n);
        }
        ASSERT_ZR_OK(bplustree_rebuild_end(tree));
        uint64_t count = 0;
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(levels(tree), r.levels);
        // Inserts between every two elements split full leaves; deletes then borrow from and
        // merge with packed neighbours.
        for (uint64_t n = 0; n < r.count; ++n) {
            insert(tree, k4(2 * n + 1), 2 * n + 1, log.log());
            want.insert(2 * n + 1);
        }
        for (uint64_t n = 0; n < 2 * r.count; n += 3) {
            EXPECT_EQ(erase(tree, k4(n), 1, log.log()), n);
            want.erase(n);
        }
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        std::vector<std::pair<uint64_t, uint32_t>> expected;
        for (uint64_t n : want)
            expected.emplace_back(n, 1);
        EXPECT_EQ(elements(tree, log.log()), expected);
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    }
}

TEST(BplustreeEdges, WhatTheNodeCachesCount) {
    tree_files files(136, K, 8); // four elements a leaf
    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    bplustree_rebuild_begin(tree);
    const std::string old_user(8, 'o'), new_user(8, 'n');
    for (uint64_t n = 0; n < 20; ++n) { // ten leaves of two
        const std::string key = k4(n);
        zr_block_t kb = block_of(key), ub = block_of(old_user);
        ASSERT_ZR_OK(bplustree_rebuild_add(tree, &kb, &ub, 1, n, log.log()));
    }
    ASSERT_ZR_OK(bplustree_rebuild_end(tree));
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    ASSERT_ZR_OK(files.open(&tree, log.log(), 3, 5));
    auto look = [&](uint64_t n) {
        const std::string k = k4(n);
        zr_block_t kb = block_of(k);
        bplustree_iterator_t *it = nullptr;
        ASSERT_ZR_OK(
            bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ONE_KEY, 0, &kb, log.log(), &it));
        ASSERT_FALSE(bplustree_iterator_at_end(it));
        EXPECT_EQ(bplustree_iterator_get_value(it), n);
        bplustree_iterator_destroy(it);
    };
    bplustree_info_t before, after;
    look(0);
    bplustree_get_info(tree, &before);
    look(1); // the same leaf: a hit, nothing read
    bplustree_get_info(tree, &after);
    EXPECT_EQ(after.leaf_reads, before.leaf_reads);
    EXPECT_GT(after.leaf_hits, before.leaf_hits);
    look(2);
    look(4); // three leaves cached
    bplustree_get_info(tree, &before);
    EXPECT_EQ(before.leaf_evictions, 0u);
    look(6); // a fourth: the least recently used goes
    bplustree_get_info(tree, &after);
    EXPECT_EQ(after.leaf_reads, before.leaf_reads + 1);
    EXPECT_EQ(after.leaf_evictions, 1u);
    look(2);
    look(4); // still cached
    bplustree_get_info(tree, &before);
    EXPECT_EQ(before.leaf_reads, after.leaf_reads);
    look(0); // evicted
    bplustree_get_info(tree, &after);
    EXPECT_EQ(after.leaf_reads, before.leaf_reads + 1);

    // Emptying the caches keeps a modified node: a deferred update (room for more leaves than
    // it locks, so it is not written at once) still reaches the close's flush.
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    ASSERT_ZR_OK(files.open(&tree, log.log(), 10, 5));
    const std::string last = k4(19);
    zr_block_t kb = block_of(last), ub = block_of(new_user);
    ASSERT_ZR_OK(bplustree_update(tree, &kb, 1, &ub, 1, log.log()));
    bplustree_empty_caches(tree, log.log());
    bplustree_get_info(tree, &after);
    EXPECT_GT(after.cache_used, 0u);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    const model_t got = walk(tree, log.log());
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.rbegin()->second.user, new_user);
    EXPECT_EQ(got.begin()->second.user, old_user);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

} // namespace
