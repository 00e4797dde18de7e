// The index tree: building, owners, splits and merges against a list of leaves, the canonical
// numbering, rebuilding from cycle headers, and checking cycles against the tree.
#include "engine/index/vd_index_tree.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

using namespace vd_index_test;

namespace {

// Owns one tree for the length of a scope. Copying a record would make two destructors destroy the
// same tree, so it is only used in place. Tests that neither save nor load keep the default
// directory.
struct tree_record {
    vd_index_tree_t *t;
    tree_record(const vd_settings_t *s, const std::string &dir = "/nonexistent/")
        : t(vd_index_tree_create(nullptr, s, dir.c_str())) {}
    ~tree_record() { vd_index_tree_destroy(t); }
};

// The prefix is left-aligned in the 64-bit key and only its top `depth` bits count: the leaf 101
// has prefix 0xA000000000000000 and depth 3.
struct leaf {
    uint64_t prefix;
    uint32_t depth;
    uint32_t cycle;
    uint32_t count;
    // Equality takes in the number and the entry count as well, so comparing two lists also checks
    // the numbering.
    bool operator==(const leaf &o) const {
        return std::tie(prefix, depth, cycle, count) ==
               std::tie(o.prefix, o.depth, o.cycle, o.count);
    }
    // The order leaves out the cycle number. Two trees of the same shape therefore sort alike even
    // if their numbers differ, which lets the renumbering check pair leaves by index.
    bool operator<(const leaf &o) const {
        return std::tie(depth, prefix) < std::tie(o.depth, o.prefix);
    }
};

// Reads cycles 0 to count - 1, relying on the numbers having no gaps, and sorts them so that the
// result can be compared with a sorted model.
std::vector<leaf> leaves_of(vd_index_tree_t *t) {
    std::vector<leaf> out;
    for (uint32_t c = 0; c < vd_index_tree_get_cycle_count(t); ++c)
        out.push_back({vd_index_tree_get_hash_mask(t, c), vd_index_tree_get_mask_bits(t, c), c,
                       vd_index_tree_get_entry_count(t, c)});
    std::sort(out.begin(), out.end());
    return out;
}

// Depth 0 is handled apart because shifting a 64-bit value by 64 is undefined. Depth 2 gives
// 0xC000000000000000.
uint64_t top_mask(uint32_t d) {
    return d == 0 ? 0 : ~uint64_t{0} << (64 - d);
}

// The leaf of the list owning the key, which must be the only one.
uint32_t model_owner(const std::vector<leaf> &model, uint64_t key) {
    // Counting the owners shows whether the leaves divide the key space exactly: 0 means a gap and
    // 2 or more an overlap. The check is not fatal, so after a gap UINT32_MAX is returned.
    uint32_t owner = UINT32_MAX, owners = 0;
    for (const leaf &l : model)
        if ((key & top_mask(l.depth)) == l.prefix) {
            owner = l.cycle;
            ++owners;
        }
    EXPECT_EQ(owners, 1u);
    return owner;
}

} // namespace

TEST(VdIndexTree, BuiltTreesAndTheirNumbering) {
    settings_record s;
    tree_record r(s.s);
    vd_index_tree_build(r.t, 1);
    EXPECT_EQ(vd_index_tree_get_mask_bits(r.t, 0), 0u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(r.t, 0), 0u);
    EXPECT_EQ(vd_index_tree_find_cycle(r.t, 0xFFFFFFFFFFFFFFFFu), 0u);
    EXPECT_EQ(vd_index_tree_get_sibling_cycle(r.t, 0), VD_INDEX_TREE_NO_CYCLE);

    // Building again on the same tree replaces its earlier shape. The left child is the one whose
    // bit is set, so cycle 0 owns the keys starting with 1, cycle 1 those with 01 and cycle 2
    // those with 00.
    vd_index_tree_build(r.t, 3);
    EXPECT_EQ(vd_index_tree_get_mask_bits(r.t, 0), 1u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(r.t, 0), 0x8000000000000000u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(r.t, 1), 0x4000000000000000u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(r.t, 2), 0u);
    EXPECT_EQ(vd_index_tree_get_mask_bits(r.t, 2), 2u);
    EXPECT_EQ(vd_index_tree_find_cycle(r.t, 0x8000000000000001u), 0u);
    EXPECT_EQ(vd_index_tree_get_sibling_cycle(r.t, 1), 2u);
    EXPECT_EQ(vd_index_tree_get_sibling_cycle(r.t, 0), VD_INDEX_TREE_NO_CYCLE);
    EXPECT_FALSE(vd_index_tree_cycle_is_deepest(r.t, 0));
    EXPECT_TRUE(vd_index_tree_cycle_is_deepest(r.t, 2));

    vd_index_tree_build(r.t, 4); // left to right: 0, 2, 1, 3
    // Multiples of 2^62 are the four two-bit prefixes, so 3, 2, 1 and 0 quarters probe 11, 10, 01
    // and 00, which is left to right.
    const uint64_t quarter = 0x4000000000000000u;
    EXPECT_EQ(vd_index_tree_find_cycle(r.t, 3 * quarter), 0u);
    EXPECT_EQ(vd_index_tree_find_cycle(r.t, 2 * quarter), 2u);
    EXPECT_EQ(vd_index_tree_find_cycle(r.t, 1 * quarter), 1u);
    EXPECT_EQ(vd_index_tree_find_cycle(r.t, 0), 3u);
    int ordered = 0;
    zr_array_t *list = vd_index_tree_list_cycles(r.t, &ordered);
    EXPECT_EQ(ordered, 1);
    zr_array_destroy(list);

    // A split gives the right half the next number; the merge restores the leaf.
    cycle_ptr c = make_cycle(s.s);
    // The header must describe cycle 2 before the split, because the split changes the cycle
    // object together with the tree. Cycle 2 starts as prefix 10 at depth 2, keeps 101
    // (0xA000000000000000) and leaves 100 (0x8000000000000000) to cycle 4.
    vd_index_tree_init_cycle_header(r.t, c.get(), 2);
    uint32_t threshold = vd_index_tree_get_split_threshold(r.t, 2);
    EXPECT_EQ(vd_index_tree_split_cycle(r.t, c.get()), 4u);
    EXPECT_EQ(vd_cycle_get_mask_bits(c.get()), 3u);
    EXPECT_EQ(vd_cycle_get_prefix(c.get()), 0xA000000000000000u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(r.t, 4), 0x8000000000000000u);
    EXPECT_EQ(vd_index_tree_get_split_threshold(r.t, 4), vd_index_tree_split_threshold_for(s.s, 4));
    cycle_ptr removed = make_cycle(s.s);
    vd_index_tree_init_cycle_header(r.t, removed.get(), 4);
    // The key starts with 101, so it lies in the half that cycle 2 kept. This single entry is what
    // the tree must count for cycle 2 after the merge.
    vd_cycle_insert_entry(c.get(), nullptr, 3, 0xA000000000000005u);
    EXPECT_EQ(vd_index_tree_merge_last_cycle(r.t, c.get(), removed.get()), 2u);
    EXPECT_EQ(vd_index_tree_get_cycle_count(r.t), 4u);
    EXPECT_EQ(vd_index_tree_get_mask_bits(r.t, 2), 2u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(r.t, 2), 0x8000000000000000u);
    EXPECT_EQ(vd_index_tree_get_split_threshold(r.t, 2), threshold);
    EXPECT_EQ(vd_index_tree_get_entry_count(r.t, 2), 1u);
    EXPECT_EQ(vd_cycle_get_prefix(c.get()), 0x8000000000000000u);

    // Counts above the capacity are stored as the capacity, with one line per call.
    vd_test::log_capture log;
    vd_index_tree_set_entry_count(r.t, log.log(), 1, 50000);
    EXPECT_EQ(vd_index_tree_get_entry_count(r.t, 1), 42966u);
    EXPECT_EQ(log.at(ZR_LOG_WARNING), std::vector<std::string>{"Index tree cycle count too high."});
    // The total is the capped 42966 of cycle 1 plus the one entry of cycle 2.
    EXPECT_EQ(vd_index_tree_get_total_entries(r.t), 42967u);
    // 42000 is below the capacity, so it is stored as given, yet it is above 38669, the highest
    // split threshold under default settings, so the cycle is over whatever threshold its number
    // has.
    vd_index_tree_set_entry_count(r.t, nullptr, 1, 42000);
    EXPECT_TRUE(vd_index_tree_cycle_over_threshold(r.t, 1));
    EXPECT_EQ(vd_index_tree_cycle_can_split(r.t, 1, 0), 1);
    uint64_t memory = 0;
    vd_index_tree_add_memory_statistics(r.t, &memory);
    EXPECT_EQ(memory, 160u);
}

// Random splits and merges of the last cycle beside a list of (prefix, depth) leaves.
TEST(VdIndexTree, SplitsAndMergesFollowAListOfLeaves) {
    settings_record s(4);
    korvane_test::TempDir dir;
    tree_record r(s.s, dir.path() + "/");
    std::mt19937_64 random(31337);
    vd_index_tree_build(r.t, 1);
    std::vector<leaf> model{{0, 0, 0, 0}};
    cycle_ptr a = make_cycle(s.s), b = make_cycle(s.s);
    // Until the first merge the numbering must stay canonical. Afterwards it may or may not be,
    // and the loop renumbers when it is not.
    bool splits_only = true;
    uint32_t merges = 0, renumbers = 0;
    for (int step = 0; step < 400; ++step) {
        uint32_t count = vd_index_tree_get_cycle_count(r.t);
        // A tree of one cycle has nothing to merge, so such a step always takes the split branch.
        bool merge = count > 1 && random() % 3 == 0;
        if (merge) {
            uint32_t last = count - 1;
            uint32_t sibling = vd_index_tree_get_sibling_cycle(r.t, last);
            // The last cycle is a right leaf whose sibling is a leaf only in a tree grown by
            // splits; after renumbering that need not hold.
            if (sibling == VD_INDEX_TREE_NO_CYCLE)
                continue;
            // Both cycle objects are reused from step to step, so each gets the header of its
            // present leaf before the merge: a is the survivor and b the one that goes away.
            vd_index_tree_init_cycle_header(r.t, a.get(), sibling);
            vd_index_tree_init_cycle_header(r.t, b.get(), last);
            ASSERT_EQ(vd_index_tree_merge_last_cycle(r.t, a.get(), b.get()), sibling);
            auto kept = std::find_if(model.begin(), model.end(),
                                     [&](const leaf &l) { return l.cycle == sibling; });
            // The survivor becomes the parent: one level up, with the bit that told the siblings
            // apart cleared, so 101 at depth 3 becomes 10 at depth 2. This comes before the erase,
            // which can invalidate `kept`.
            kept->depth -= 1;
            kept->prefix &= top_mask(kept->depth);
            model.erase(std::find_if(model.begin(), model.end(),
                                     [&](const leaf &l) { return l.cycle == last; }));
            splits_only = false;
            ++merges;
        } else {
            uint32_t victim = static_cast<uint32_t>(random() % count);
            auto it = std::find_if(model.begin(), model.end(),
                                   [&](const leaf &l) { return l.cycle == victim; });
            // Leaves at depth 12 are left alone, which bounds the model's depth and keeps the
            // shift below in range. A skipped step changes nothing, so it also skips the checks at
            // the end of the loop.
            if (it->depth >= 12)
                continue;
            vd_index_tree_init_cycle_header(r.t, a.get(), victim);
            ASSERT_EQ(vd_index_tree_split_cycle(r.t, a.get()), count);
            // This is the first key bit not yet in the prefix: bit 63 at depth 0, bit 62 at depth
            // 1.
            uint64_t bit = uint64_t{1} << (63 - it->depth);
            it->depth += 1;
            // The right leaf copies the prefix before the bit is set in the left one. The
            // push_back comes last because it may move the vector and invalidate `it`.
            leaf right{it->prefix, it->depth, count, 0};
            it->prefix |= bit;
            model.push_back(right);
        }
        std::sort(model.begin(), model.end());
        // No entries are inserted in this test, so every count stays 0 on both sides and the
        // comparison turns on shape and numbers.
        ASSERT_EQ(leaves_of(r.t), model) << "step " << step;
        for (int probe = 0; probe < 20; ++probe) {
            uint64_t key = random();
            ASSERT_EQ(vd_index_tree_find_cycle(r.t, key), model_owner(model, key));
        }
        int ordered = 0;
        zr_array_t *list = vd_index_tree_list_cycles(r.t, &ordered);
        if (splits_only) {
            EXPECT_EQ(ordered, 1);
        }
        if (!ordered) {
            // Renumbering gives every leaf its canonical number.
            vd_index_tree_renumber(r.t, list);
            ++renumbers;
            zr_array_destroy(list);
            list = vd_index_tree_list_cycles(r.t, &ordered);
            EXPECT_EQ(ordered, 1);
            // The model does not predict the new numbers. Renumbering must leave the leaves where
            // they are, so the two sorted lists line up and the model takes over the numbers by
            // index.
            std::vector<leaf> renumbered = leaves_of(r.t);
            ASSERT_EQ(renumbered.size(), model.size());
            for (size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(renumbered[i].prefix, model[i].prefix);
                model[i].cycle = renumbered[i].cycle;
            }
        }
        zr_array_destroy(list);
        // A second tree on the same directory must load exactly the leaves just saved, with their
        // numbers, including those that renumbering assigned.
        if (step % 40 == 0) {
            ASSERT_ZR_OK(vd_index_tree_save(r.t, nullptr, 0));
            tree_record back(s.s, dir.path() + "/");
            int loaded = 0;
            ASSERT_ZR_OK(vd_index_tree_load(back.t, nullptr, &loaded));
            ASSERT_EQ(loaded, 1);
            ASSERT_EQ(leaves_of(back.t), model);
        }
    }
    // These totals make sure the random walk really grew the tree, merged and renumbered, so the
    // checks above did not pass for want of cases.
    EXPECT_GT(model.size(), 20u);
    EXPECT_GT(merges, 10u);
    EXPECT_GT(renumbers, 0u);
}

// Headers placed in any order rebuild the tree; headers left out are reported lost, the tree is
// full, and every cycle not reported lost keeps its place.
TEST(VdIndexTree, RebuildFromShuffledHeaders) {
    settings_record s(4);
    std::mt19937_64 random(99);
    for (int round = 0; round < 60; ++round) {
        tree_record original(s.s);
        vd_index_tree_build(original.t, 1 + static_cast<uint32_t>(random() % 3));
        cycle_ptr c = make_cycle(s.s);
        uint32_t splits = static_cast<uint32_t>(random() % 40);
        for (uint32_t i = 0; i < splits; ++i) {
            uint32_t victim =
                static_cast<uint32_t>(random() % vd_index_tree_get_cycle_count(original.t));
            if (vd_index_tree_get_mask_bits(original.t, victim) >= 20)
                continue;
            vd_index_tree_init_cycle_header(original.t, c.get(), victim);
            vd_index_tree_split_cycle(original.t, c.get());
        }
        std::vector<leaf> headers = leaves_of(original.t);
        // The original tree never sees these counts. They reach the rebuilt tree only through the
        // placed headers, so finding them there later shows that the rebuild carried them over.
        for (leaf &h : headers)
            h.count = static_cast<uint32_t>(random() % 100);
        std::shuffle(headers.begin(), headers.end(), random);
        std::set<uint32_t> left_out;
        // The highest number is always placed: it tells the tree how many cycles there are.
        if (round % 2 == 1 && headers.size() > 1) {
            // At most four headers are dropped, and fewer than there are, since the highest number
            // stays: with three headers n is 1 or 2.
            size_t n = 1 + random() % std::min<size_t>(4, headers.size() - 1);
            for (size_t i = 0; i < headers.size() && left_out.size() < n; ++i)
                if (headers[i].cycle + 1 != headers.size())
                    left_out.insert(headers[i].cycle);
        }
        tree_record rebuilt(s.s);
        vd_index_tree_build(rebuilt.t, 1);
        // Random bits are added below each prefix's depth. The tree must ignore them, because the
        // checks further down expect the bare prefix.
        for (const leaf &h : headers)
            if (left_out.count(h.cycle) == 0)
                vd_index_tree_set_cycle(rebuilt.t, h.cycle, h.depth,
                                        h.prefix | (random() & ~top_mask(h.depth)), h.count);
        vd_test::log_capture log;
        zr_array_t *lost = vd_index_tree_rebuild(rebuilt.t, log.log());
        std::set<uint32_t> lost_set;
        for (uint32_t i = 0; i < zr_array_count(lost); ++i)
            lost_set.insert(*static_cast<uint32_t *>(zr_array_get(lost, i)));
        zr_array_destroy(lost);
        ASSERT_EQ(vd_index_tree_get_cycle_count(rebuilt.t), headers.size());
        // A binary tree in which every inner node has two children has 2n - 1 nodes for n leaves,
        // such as 9 for 5, so a missing or surplus node shows up here.
        ASSERT_EQ(rebuilt.t->node_count, 2 * headers.size() - 1);
        // Only one direction is checked: the rebuild may report further cycles as lost, which is
        // why the comparison below skips by lost_set and not by left_out.
        for (uint32_t c : left_out)
            ASSERT_EQ(lost_set.count(c), 1u) << "cycle " << c << " round " << round;
        if (left_out.empty()) {
            EXPECT_TRUE(lost_set.empty());
            EXPECT_EQ(log.at(ZR_LOG_WARNING), std::vector<std::string>{"Index tree rebuilt."});
        }
        std::vector<leaf> after = leaves_of(rebuilt.t);
        for (const leaf &h : headers)
            if (lost_set.count(h.cycle) == 0) {
                auto it = std::find_if(after.begin(), after.end(),
                                       [&](const leaf &l) { return l.cycle == h.cycle; });
                ASSERT_NE(it, after.end());
                EXPECT_EQ(it->prefix, h.prefix);
                EXPECT_EQ(it->depth, h.depth);
                EXPECT_EQ(it->count, h.count);
            }
        // The returned owner is not needed. The check inside model_owner is the point: even with
        // lost cycles placed anew, each probed key must belong to exactly one leaf.
        for (int probe = 0; probe < 50; ++probe)
            model_owner(after, random());
    }
}
