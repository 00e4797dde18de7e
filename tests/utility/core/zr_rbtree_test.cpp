// Red-black trees: the invariants after every insertion and erasure of a long random run
// checked against std::set, duplicates keeping shape and colours, ranges of releases, and the
// assertions of misuse.
#include "utility/core/zr_rbtree.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

uint32_t key_of(low_rbtree_node_t *node) {
    uint32_t key;
    memcpy(&key, zr_rbtree_record(node), sizeof key);
    return key;
}

// Black height of the subtree, or -1 after a failed expectation; checks parent links, order,
// no red node with a red child and equal black heights.
int verify_subtree(low_rbtree_node_t *node, low_rbtree_node_t *parent, int64_t low, int64_t high) {
    if (node == nullptr)
        return 1;
    EXPECT_EQ(node->parent, parent);
    int64_t key = key_of(node);
    EXPECT_LT(low, key);
    EXPECT_LT(key, high);
    if (node->colour == LOW_RBTREE_RED) {
        EXPECT_TRUE(node->left == nullptr || node->left->colour == LOW_RBTREE_BLACK);
        EXPECT_TRUE(node->right == nullptr || node->right->colour == LOW_RBTREE_BLACK);
    } else {
        EXPECT_EQ(node->colour, LOW_RBTREE_BLACK);
    }
    int left = verify_subtree(node->left, node, low, key);
    int right = verify_subtree(node->right, node, key, high);
    EXPECT_EQ(left, right);
    if (left < 0 || left != right)
        return -1;
    return left + (node->colour == LOW_RBTREE_BLACK ? 1 : 0);
}

// An element unlinked through the core alone still counts in the tree: `unlinked` of them.
void verify(zr_rbtree_t *tree, const std::set<uint32_t> &model, uint32_t unlinked = 0) {
    low_rbtree_node_t *root = *zr_rbtree_root(tree);
    if (root != nullptr) {
        EXPECT_EQ(root->colour, LOW_RBTREE_BLACK);
    }
    EXPECT_GT(verify_subtree(root, nullptr, -1, int64_t{1} << 33), 0);
    std::vector<uint32_t> walked;
    for (low_rbtree_node_t *n = zr_rbtree_first(tree); n != nullptr; low_rbtree_next(&n))
        walked.push_back(key_of(n));
    EXPECT_EQ(walked, std::vector<uint32_t>(model.begin(), model.end()));
    EXPECT_EQ(tree->count, model.size() + unlinked);
}

low_rbtree_search_t search(zr_rbtree_t *tree, uint32_t key) {
    low_rbtree_search_t result{nullptr, nullptr};
    low_rbtree_node_t *node = *zr_rbtree_root(tree);
    while (node != nullptr) {
        uint32_t at = key_of(node);
        low_rbtree_search_step(&result, &node, key < at ? -1 : key > at ? 1 : 0);
    }
    return result;
}

// Records of 4 key bytes and 4 payload bytes.
struct record_t {
    uint32_t key;
    uint32_t payload;
};

zr_rbtree_t *make_tree() {
    return zr_rbtree_create(sizeof(record_t), 7, 4, nullptr, nullptr);
}

void insert(zr_rbtree_t *tree, uint32_t key) {
    low_rbtree_search_t at = search(tree, key);
    ASSERT_FALSE(at.lower != nullptr && at.lower == at.upper) << key;
    record_t record{key, key * 3};
    low_rbtree_node_t *node = zr_rbtree_insert_at(tree, &at, &record);
    EXPECT_EQ(key_of(node), key);
}

TEST(ZrRbtree, AscendingInsertionsStayBalancedAndWalkInOrder) {
    zr_rbtree_t *tree = make_tree();
    std::set<uint32_t> model;
    for (uint32_t k = 1; k <= 7; ++k) {
        insert(tree, k);
        model.insert(k);
        verify(tree, model);
    }
    // Seven ascending keys end as a perfect tree of black height 3 (counting the leaves).
    EXPECT_EQ(key_of(*zr_rbtree_root(tree)), 2u);
    low_rbtree_node_t *last = zr_rbtree_first(tree);
    for (int i = 0; i < 6; ++i)
        low_rbtree_next(&last);
    EXPECT_EQ(key_of(last), 7u);
    low_rbtree_next(&last);
    EXPECT_EQ(last, nullptr);
    low_rbtree_next(&last);
    EXPECT_EQ(last, nullptr);
    zr_rbtree_destroy(tree);
}

TEST(ZrRbtree, RandomInsertionsAndErasuresKeepEveryInvariant) {
    std::mt19937 random(20240611);
    zr_rbtree_t *tree = make_tree();
    std::set<uint32_t> model;
    for (int step = 0; step < 4000; ++step) {
        bool grow = model.size() < 20 || random() % 100 < 55;
        if (grow) {
            uint32_t key = random() % 600;
            if (model.count(key) != 0)
                continue;
            insert(tree, key);
            model.insert(key);
        } else {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            low_rbtree_search_t at = search(tree, *it);
            ASSERT_EQ(at.lower, at.upper);
            // Releasing one element through the range release exercises unlink and free.
            low_rbtree_node_t *next = at.lower;
            low_rbtree_next(&next);
            zr_rbtree_erase_range(tree, at.lower, next);
            model.erase(it);
        }
        verify(tree, model);
        if (HasFailure())
            FAIL() << "at step " << step;
    }
    zr_rbtree_destroy(tree);
}

TEST(ZrRbtree, ErasingANodeWithTwoChildrenKeepsTheOrder) {
    zr_rbtree_t *tree = make_tree();
    std::set<uint32_t> model;
    for (uint32_t k : {50, 20, 80, 10, 30, 70, 90, 25, 35}) {
        insert(tree, k);
        model.insert(k);
    }
    low_rbtree_node_t *node = search(tree, 20).lower;
    ASSERT_NE(node->left, nullptr);
    ASSERT_NE(node->right, nullptr);
    low_rbtree_erase(zr_rbtree_root(tree), node);
    model.erase(20);
    verify(tree, model, 1);
    // The node is unlinked but still the tree's element: put it back through the core.
    low_rbtree_search_t at = search(tree, 20);
    low_rbtree_insert(zr_rbtree_root(tree), &at, node);
    model.insert(20);
    verify(tree, model);
    low_rbtree_node_t *root = search(tree, 50).lower;
    ASSERT_EQ(root, *zr_rbtree_root(tree));
    low_rbtree_erase(zr_rbtree_root(tree), root);
    model.erase(50);
    verify(tree, model, 1);
    at = search(tree, 50);
    low_rbtree_insert(zr_rbtree_root(tree), &at, root);
    model.insert(50);
    verify(tree, model);
    zr_rbtree_destroy(tree);
}

TEST(ZrRbtree, DuplicateCopiesShapeColoursAndRecords) {
    zr_rbtree_t *tree = make_tree();
    for (uint32_t k : {5, 3, 9, 1, 4})
        insert(tree, k);
    zr_rbtree_t *copy = zr_rbtree_duplicate(tree);
    EXPECT_EQ(copy->count, 5u);
    EXPECT_EQ(copy->user_value, 7u);
    EXPECT_EQ(copy->key_size, 4u);
    // Same shape and colours, node for node, with distinct memory.
    std::vector<low_rbtree_node_t *> a{*zr_rbtree_root(tree)}, b{*zr_rbtree_root(copy)};
    while (!a.empty()) {
        low_rbtree_node_t *x = a.back(), *y = b.back();
        a.pop_back();
        b.pop_back();
        ASSERT_EQ(x == nullptr, y == nullptr);
        if (x == nullptr)
            continue;
        EXPECT_NE(x, y);
        EXPECT_EQ(x->colour, y->colour);
        EXPECT_EQ(memcmp(zr_rbtree_record(x), zr_rbtree_record(y), sizeof(record_t)), 0);
        a.push_back(x->left);
        a.push_back(x->right);
        b.push_back(y->left);
        b.push_back(y->right);
    }
    zr_rbtree_erase_range(tree, zr_rbtree_first(tree), nullptr);
    EXPECT_EQ(tree->count, 0u);
    EXPECT_EQ(*zr_rbtree_root(tree), nullptr);
    verify(copy, {1, 3, 4, 5, 9});
    zr_rbtree_destroy(tree);
    zr_rbtree_destroy(copy);
}

TEST(ZrRbtree, MisuseAsserts) {
    zr_test::assert_capture capture;
    zr_rbtree_t *bad = zr_rbtree_create(4, 0, 8, nullptr, nullptr);
    EXPECT_EQ(capture.only(), "Record size must include key size.");
    zr_rbtree_destroy(bad);

    capture.clear();
    low_rbtree_next(nullptr);
    EXPECT_EQ(capture.only(), "Pointer on iterator can not be NULL.");

    zr_rbtree_t *tree = make_tree();
    insert(tree, 1);
    insert(tree, 2);
    low_rbtree_node_t *one = search(tree, 1).lower;
    low_rbtree_node_t *two = search(tree, 2).lower;
    // 1 is the black root with 2 as its red right child.
    const low_rbtree_search_t bad_positions[] = {
        {one, one},         // one node matched: nothing to insert between
        {nullptr, nullptr}, // an empty tree's position in a tree that is not empty
        {one, nullptr},     // 1 already has a right child
        {two, one},         // neither 2's right nor 1's left is the gap between them
    };
    const char *messages[] = {"Only one node.", "Invalid search result.", "Invalid search result.",
                              "Invalid search result."};
    for (size_t i = 0; i < std::size(bad_positions); ++i) {
        capture.clear();
        low_rbtree_node_t spare{};
        low_rbtree_insert(zr_rbtree_root(tree), &bad_positions[i], &spare);
        EXPECT_EQ(capture.only(), messages[i]) << i;
    }
    verify(tree, {1, 2});

    capture.clear();
    zr_rbtree_erase_range(tree, nullptr, two);
    EXPECT_EQ(capture.only(), "If begin is null then end must be null");

    capture.clear();
    // End before begin: the walk runs off the end of the tree.
    zr_rbtree_erase_range(tree, two, one);
    EXPECT_EQ(capture.only(), "Tree element must not be NULL.");
    EXPECT_EQ(tree->count, 1u);
    zr_rbtree_destroy(tree);
}

} // namespace
