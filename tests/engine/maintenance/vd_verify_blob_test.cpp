// BLOB verification over a pool of real components: sound, damaged and pattern BLOBs, the
// "Possibly Corrupt" flag as full and fast checks leave it, several instances of one tag, an
// instance an interrupted delete left behind, and the windows and locations the check walks.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

namespace {

using korvane_test::component_pool;

constexpr uint32_t PREFIX = 8; // the hash bytes a BLOB keeps per blocklet
constexpr uint8_t STORED = 0x02;

std::vector<uint8_t> tag_of(uint32_t n, uint32_t width) {
    std::vector<uint8_t> tag(width, 0);
    for (uint32_t i = 0; i < 4 && i < width; ++i)
        tag[i] = static_cast<uint8_t>(n >> (8 * i));
    tag[width - 1] = 0x5A;
    return tag;
}

// One element of a BLOB written by hand: the cluster and hash it names, or a pattern.
struct entry {
    uint32_t cluster;
    std::vector<uint8_t> hash;
    uint32_t length;
    bool pattern = false;
};

// Files a BLOB of these elements under the tag, the way a store does.
zr_errstack_t *store_entries(component_pool &p, const std::vector<uint8_t> &tag,
                             const std::vector<entry> &entries, uint32_t references = 1) {
    std::vector<korvane_test::component_pool_entry> filed;
    for (const entry &e : entries)
        filed.push_back({e.pattern ? 0 : e.cluster, e.pattern ? 7u : 0u, e.hash, e.length,
                         e.length, e.pattern ? uint32_t(VD_BLOB_BLOCKLET_PATTERN) : STORED});
    return p.file_blob(tag, filed, PREFIX, references);
}

// The "Possibly Corrupt" flag of each instance of the tag, in the tree's order.
std::vector<bool> flags_of(component_pool &p, const std::vector<uint8_t> &tag) {
    std::vector<bool> flags;
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        p.pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ, VD_BLOB_TREE_FORWARD);
    for (;;) {
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        if (blob == nullptr)
            break;
        flags.push_back(vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
        vd_blob_destroy(blob);
    }
    vd_blob_tree_iterator_destroy(it);
    return flags;
}

void set_flag(component_pool &p, const std::vector<uint8_t> &tag, bool on) {
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        p.pool->blob_tree, tag.data(), VD_BLOB_LOCK_WRITE, VD_BLOB_TREE_FORWARD);
    for (;;) {
        vd_blob_t *blob = nullptr;
        ASSERT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        if (blob == nullptr)
            break;
        vd_blob_set_flag(blob, p.log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, on);
        EXPECT_ZR_OK(vd_blob_save(blob, p.log));
        vd_blob_destroy(blob);
    }
    vd_blob_tree_iterator_destroy(it);
}

// A pool of three stored BLOBs over random blocklets; the test damages what it needs.
struct verify_blob_pool : ::testing::Test {
    std::unique_ptr<korvane_test::TempDir> dir =
        std::make_unique<korvane_test::TempDir>("verify_blob");
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;
    std::vector<std::vector<uint8_t>> blocklets;
    korvane_test::component_pool_stored stored;
    std::vector<uint8_t> tag;

    void open(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {}) {
        p = std::make_unique<component_pool>(dir->path(), settings);
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
        std::mt19937_64 rng{69};
        for (int i = 0; i < 10; ++i) {
            std::vector<uint8_t> b(2000 + rng() % 6000);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            blocklets.push_back(b);
        }
        tag = tag_of(1, p->tag_width());
        ASSERT_ZR_OK(p->store(tag, blocklets, 0, &stored));
    }

    entry sound(size_t i) const {
        return {stored.clusters[i], p->hash_of(blocklets[i]),
                static_cast<uint32_t>(blocklets[i].size())};
    }

    // Marks blocklet i corrupt in its cluster, on disk.
    void damage_blocklet(size_t i) {
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p->view(), p->log, stored.clusters[i],
                                              VD_CLUSTER_CACHE_COMPLETE, &c));
        ASSERT_NE(c, nullptr);
        const int64_t at = vd_cluster_find_blocklet(c, p->hash_of(blocklets[i]).data());
        ASSERT_GE(at, 0);
        vd_cluster_set_blocklet_flags(c, static_cast<uint32_t>(at), VD_BLOCKLET_FLAG_CORRUPT, true);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
        ASSERT_ZR_OK(p->commit());
    }

    void flag_cluster_corrupt(uint32_t cluster) {
        vd_cluster_table_t *table = vd_cluster_cache_get_cluster_table(
            vd_cluster_view_get_cluster_cache(p->view()), p->log);
        ASSERT_ZR_OK(vd_cluster_table_set_flags(table, cluster, VD_CLUSTER_TABLE_CORRUPT, true,
                                                VD_CLUSTER_TABLE_TAG_PLAIN));
    }

    zr_errstack_t *verify(const std::vector<uint8_t> &t, bool fast, bool checking = false,
                          vd_blob_lock_type_t lock = VD_BLOB_LOCK_WRITE) {
        return vd_verify_blob_tag(p->pool, log.log(), p->view(), t.data(), lock, nullptr, fast,
                                  checking);
    }
};

} // namespace

// What one tag's check answers and leaves in the flag, over the damage it meets.
TEST_F(verify_blob_pool, FindingsAndTheFlagTheyLeave) {
    open();
    const auto other = tag_of(2, p->tag_width());
    const auto missing = tag_of(3, p->tag_width());
    const auto beyond = tag_of(4, p->tag_width());
    const auto patterns = tag_of(5, p->tag_width());
    entry wrong = sound(0);
    wrong.hash[0] ^= 0xFF; // a key its cluster does not hold
    ASSERT_ZR_OK(store_entries(*p, other, {sound(1), wrong, sound(2)}));
    entry far = sound(3);
    far.cluster = vd_cluster_view_get_highest_cluster_number(p->view(), p->log) + 5;
    ASSERT_ZR_OK(store_entries(*p, beyond, {sound(3), far}));
    ASSERT_ZR_OK(store_entries(*p, patterns, {{0, {1}, 4096, true}, {0, {2}, 512, true}}));

    struct row {
        const char *what;
        const std::vector<uint8_t> &tag;
        bool fast, checking;
        uint32_t code;
        bool flagged; // afterwards
    } rows[] = {
        {"sound BLOB, full", tag, false, false, 0, false},
        {"sound BLOB, checking every cluster", tag, false, true, 0, false},
        {"sound BLOB, fast with a clean table", tag, true, false, 0, false},
        {"blocklet its cluster lacks", other, false, false, 6, true},
        {"the same, fast: its cluster is not flagged", other, true, false, 0, true},
        {"cluster above the highest", beyond, false, false, 6, true},
        {"the same, fast", beyond, true, false, 6, true},
        {"pattern blocklets only", patterns, false, false, 0, false},
        {"no such tag", missing, false, false, 5, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        zr_errstack_t *error = verify(r.tag, r.fast, r.checking);
        EXPECT_EQ(error == nullptr ? 0u : zr_errstack_get_code(error), r.code)
            << zr_test::stack_lines(error);
        if (r.code == 5) {
            EXPECT_NE(zr_test::stack_lines(error).find("is not in the vollerand."),
                      std::string::npos);
        }
        if (error != nullptr)
            zr_errstack_destroy(error);
        if (r.code != 5) {
            EXPECT_EQ(flags_of(*p, r.tag), std::vector<bool>{r.flagged});
        }
    }
    EXPECT_FALSE(log.at(ZR_LOG_WARNING).empty());
}

// A full check clears the flag of a sound BLOB; a fast one, which takes unflagged clusters on
// trust, never does, so a scrub cannot erase what a full verify found.
TEST_F(verify_blob_pool, OnlyAFullCheckClearsPossiblyCorrupt) {
    open();
    set_flag(*p, tag, true);
    ASSERT_ZR_OK(verify(tag, true));
    EXPECT_EQ(flags_of(*p, tag), std::vector<bool>{true});
    ASSERT_ZR_OK(verify(tag, false));
    EXPECT_EQ(flags_of(*p, tag), std::vector<bool>{false});
}

// A blocklet its cluster flags corrupt: found by a full check, by a fast one only once the
// cluster table flags the cluster, and by every window size down to one blocklet.
TEST_F(verify_blob_pool, DamagedBlockletFoundInEveryWindowSize) {
    for (const int64_t buffer : {int64_t{2} << 20, int64_t{63}, int64_t{96}}) {
        SCOPED_TRACE(buffer);
        blocklets.clear();
        dir = std::make_unique<korvane_test::TempDir>("verify_blob");
        open({{VD_SETTING_VERIFY_BUFFER_SIZE, buffer}});
        damage_blocklet(7);
        // The write flags the damaged cluster in the table; a fast check trusts the table.
        vd_cluster_table_t *t = vd_cluster_cache_get_cluster_table(
            vd_cluster_view_get_cluster_cache(p->view()), p->log);
        ASSERT_ZR_OK(vd_cluster_table_set_flags(t, stored.clusters[7], VD_CLUSTER_TABLE_CORRUPT,
                                                false, VD_CLUSTER_TABLE_TAG_PLAIN));
        zr_errstack_t *error = verify(tag, true);
        EXPECT_ZR_OK(error);
        EXPECT_EQ(flags_of(*p, tag), std::vector<bool>{false});
        flag_cluster_corrupt(stored.clusters[7]);
        EXPECT_ZR_CODE(verify(tag, true), 6);
        EXPECT_EQ(flags_of(*p, tag), std::vector<bool>{true});
        set_flag(*p, tag, false);
        EXPECT_ZR_CODE(verify(tag, false), 6);
        EXPECT_EQ(flags_of(*p, tag), std::vector<bool>{true});
        ASSERT_ZR_OK(p->close());
        p.reset();
    }
}

// Two instances, one damaged: the tag is sound, the damaged one flagged and the counts logged.
// An instance without references is removed under the delete lock and kept under the write lock.
TEST_F(verify_blob_pool, InstancesOfOneTag) {
    open();
    entry wrong = sound(4);
    wrong.hash[1] ^= 0x55;
    std::vector<entry> damaged;
    for (size_t i = 0; i < blocklets.size(); ++i)
        damaged.push_back(i == 4 ? wrong : sound(i));
    ASSERT_ZR_OK(store_entries(*p, tag, damaged));
    ASSERT_EQ(flags_of(*p, tag).size(), 2u);
    ASSERT_ZR_OK(verify(tag, false));
    std::vector<bool> flags = flags_of(*p, tag);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
    bool counted = false;
    for (const std::string &m : log.at(ZR_LOG_DEBUG))
        counted |= m.find("has 1 corrupt instances out of 2 total.") != std::string::npos;
    EXPECT_TRUE(counted);

    const auto left = tag_of(9, p->tag_width());
    ASSERT_ZR_OK(store_entries(*p, left, {sound(0)}, 0));
    EXPECT_ZR_CODE(verify(left, false), 5);
    EXPECT_EQ(flags_of(*p, left).size(), 1u);
    EXPECT_ZR_CODE(verify(left, false, false, VD_BLOB_LOCK_DELETE), 5);
    EXPECT_TRUE(flags_of(*p, left).empty());
    bool removed = false;
    for (const std::string &m : log.at(ZR_LOG_WARNING))
        removed |= m.find("Removed partially deleted BLOB") != std::string::npos;
    EXPECT_TRUE(removed);
}

// The walk over a tree: corrupt tags set the status and do not end the pass.
TEST_F(verify_blob_pool, ListsPassCountsCorruptTagsAndGoesOn) {
    open();
    entry wrong = sound(0);
    wrong.hash[2] ^= 0x11;
    const auto bad = tag_of(0, p->tag_width()); // walked before the sound tag
    ASSERT_ZR_OK(store_entries(*p, bad, {wrong}));
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        vd_test::statistics_record recomputed;
        vd_blob_tree_iterator_t *it =
            vd_blob_tree_data_iterator_create(p->pool->blob_tree, nullptr, VD_BLOB_LOCK_WRITE);
        uint32_t status = 7;
        EXPECT_ZR_OK(vd_verify_blob_lists(p->pool, log.log(), p->view(), it, VD_BLOB_LOCK_WRITE,
                                          recomputed.s, nullptr, &status, fast));
        vd_blob_tree_iterator_destroy(it);
        EXPECT_EQ(status, fast ? 0u : 1u);
        EXPECT_EQ(vd_statistics_get(recomputed.s, VD_STAT_DATA_BLOBS), 2);
        EXPECT_EQ(vd_statistics_get(recomputed.s, VD_STAT_INPUT_BLOBS), 2);
    }
    EXPECT_EQ(flags_of(*p, bad), std::vector<bool>{true});
    EXPECT_EQ(flags_of(*p, tag), std::vector<bool>{false});

    vd_settings_set(p->pool->settings, VD_SETTING_POOL_TYPE, 1);
    vd_blob_tree_iterator_t *it =
        vd_blob_tree_data_iterator_create(p->pool->blob_tree, nullptr, VD_BLOB_LOCK_WRITE);
    uint32_t status = 0;
    EXPECT_ZR_CODE(vd_verify_blob_lists(p->pool, log.log(), p->view(), it, VD_BLOB_LOCK_WRITE,
                                        nullptr, nullptr, &status, false),
                   7);
    vd_blob_tree_iterator_destroy(it);
    vd_settings_set(p->pool->settings, VD_SETTING_POOL_TYPE, 0);
}

TEST(VdVerifyBlob, WindowsLocationsAndResults) {
    EXPECT_EQ(vd_verify_blob_window_size(1000, 2 << 20), 1000u);
    EXPECT_EQ(vd_verify_blob_window_size(100000, 2 << 20), (2u << 20) / 32);
    EXPECT_EQ(vd_verify_blob_window_size(1000, 63), 1u);
    EXPECT_EQ(vd_verify_blob_window_size(1000, 64), 2u);
    EXPECT_EQ(vd_verify_blob_window_size(uint64_t{1} << 40, int64_t{1} << 40), 0xFFFFFFFFu);

    std::vector<vd_verify_blob_location_t> l = {
        {9, 3, 200, 0}, {5, 2, 100, 1}, {9, 3, 200, 2}, {7, 3, 200, 3}, {5, 4, 0xFFFFFFFF, 4}};
    vd_verify_sort_locations(&l);
    vd_verify_unique_locations(&l);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].cluster, 2u);
    EXPECT_EQ(l[1].key, 7u);
    EXPECT_EQ(l[2].key, 9u);
    EXPECT_EQ(l[3].cluster, 4u);

    // A finding gives way to an unrelated error; otherwise the first stays.
    auto code_of = [](zr_errstack_t *e) {
        const uint32_t c = e == nullptr ? 0 : zr_errstack_get_code(e);
        if (e != nullptr)
            zr_errstack_destroy(e);
        return c;
    };
    EXPECT_EQ(code_of(vd_verify_merge_results(nullptr, zr_errstack_create(6, "x"))), 6u);
    EXPECT_EQ(
        code_of(vd_verify_merge_results(zr_errstack_create(6, "a"), zr_errstack_create(11, "b"))),
        11u);
    EXPECT_EQ(
        code_of(vd_verify_merge_results(zr_errstack_create(5, "a"), zr_errstack_create(6, "b"))),
        5u);
    EXPECT_EQ(
        code_of(vd_verify_merge_results(zr_errstack_create(11, "a"), zr_errstack_create(6, "b"))),
        11u);
}
