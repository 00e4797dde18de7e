// Deleting BLOBs over a pool of real components: references going one request at a time, the
// requests refused, deferred compaction, missing blocklets, copies that go or stay, and the
// BLOB a cancel leaves holding what was not yet released, in either order.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/maintenance/vd_states.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_miscsys.h"

#include <functional>

namespace {

using namespace vd_delete_rig;

TEST(VdDelete, ReferencesRequestsAndDeferredCompaction) {
    struct row {
        const char *what;
        std::function<void(delete_pool &, const std::vector<std::vector<uint8_t>> &, uint32_t)> run;
    };
    const row rows[] = {
        {"two of three release nothing; the third releases all and the copy goes",
         [](delete_pool &f, const auto &data, uint32_t n) {
             const int64_t blobs = f.p.statistic(VD_STAT_INPUT_BLOBS);
             ASSERT_ZR_OK(f.remove(1, 2));
             EXPECT_EQ(f.blob_references(1), 1u);
             EXPECT_EQ(references(f.p, n, f.p.hash_of(data[0])), 3);
             ASSERT_ZR_OK(f.remove(1, 1));
             EXPECT_EQ(f.blob_references(1), 0u);
             for (const auto &b : data) {
                 EXPECT_EQ(references(f.p, n, f.p.hash_of(b)), -1);
                 EXPECT_EQ(indexed(f.p, f.p.hash_of(b)), std::vector<uint32_t>{});
             }
             EXPECT_FALSE(f.flagged_for_compaction(n));
             EXPECT_EQ(f.p.statistic(VD_STAT_INPUT_BLOBS), blobs - 3);
             EXPECT_ZR_CODE(f.remove(1, 1), 5);
         }},
        {"five of three, a count of 0, an unknown tag and a held tag are refused",
         [](delete_pool &f, const auto &data, uint32_t n) {
             EXPECT_ZR_CODE(f.remove(1, 5), 8);
             EXPECT_EQ(f.blob_references(1), 3u);
             EXPECT_EQ(references(f.p, n, f.p.hash_of(data[1])), 3);
             EXPECT_ZR_CODE(f.remove(1, 0), 8);
             EXPECT_ZR_CODE(f.remove(2, 1), 5);
             // The tag's delete lock held elsewhere: refused at once unless asked to wait.
             ASSERT_ZR_OK(
                 vd_blob_tree_lock_tag(f.p.pool->blob_tree, f.tag(1).data(), VD_BLOB_LOCK_DELETE));
             EXPECT_ZR_CODE(f.remove(1, 1), 10019);
             vd_blob_tree_unlock_tag(f.p.pool->blob_tree, f.tag(1).data(), VD_BLOB_LOCK_DELETE);
             EXPECT_EQ(f.blob_references(1), 3u);
         }},
        {"compaction disabled: a delete is refused, a delete-all proceeds",
         [](delete_pool &f, const auto &data, uint32_t n) {
             vd_states_set(f.p.pool->states, VD_STATES_COMPACT_DISABLED, 1);
             EXPECT_ZR_CODE(f.remove(1, 1), 17);
             EXPECT_EQ(f.blob_references(1), 3u);
             ASSERT_ZR_OK(f.remove_all(1));
             EXPECT_EQ(f.blob_references(1), 0u);
             EXPECT_EQ(references(f.p, n, f.p.hash_of(data[2])), 0);
             EXPECT_TRUE(f.flagged_for_compaction(n));
             vd_states_set(f.p.pool->states, VD_STATES_COMPACT_DISABLED, 0);
         }},
        {"deferred compaction leaves emptied clusters flagged for a later run",
         [](delete_pool &f, const auto &data, uint32_t n) {
             ASSERT_ZR_OK(f.remove(1, 3, 1));
             EXPECT_EQ(references(f.p, n, f.p.hash_of(data[3])), 0);
             EXPECT_TRUE(f.flagged_for_compaction(n));
             uint64_t freed = 0;
             ASSERT_ZR_OK(vd_cluster_compact(f.p.pool, f.p.view(), n, &freed, f.p.log));
             EXPECT_GT(freed, 4u * 2048u);
             EXPECT_EQ(references(f.p, n, f.p.hash_of(data[3])), -1);
             EXPECT_FALSE(f.flagged_for_compaction(n));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        delete_pool f;
        const auto data = blocklets(f.rng, 4, 2048);
        korvane_test::component_pool_stored stored;
        for (int i = 0; i < 3; ++i)
            ASSERT_ZR_OK(f.p.store(f.tag(1), data, 0, &stored));
        ASSERT_EQ(f.blob_references(1), 3u);
        r.run(f, data, stored.clusters[0]);
        ASSERT_ZR_OK(f.p.close());
    }
}

// A blocklet naming a cluster that was never made is skipped and reported once; the rest go.
TEST(VdDelete, MissingBlockletsAreReportedOnce) {
    delete_pool f;
    const auto data = blocklets(f.rng, 2, 2048);
    korvane_test::component_pool_stored stored;
    ASSERT_ZR_OK(f.p.store(f.tag(1), data, 0, &stored));
    vd_blob_t *blob = nullptr;
    ASSERT_ZR_OK(vd_blob_tree_create_blob(f.p.pool->blob_tree, f.p.log, 8, false, &blob));
    const std::vector<uint32_t> clusters{stored.clusters[0], 999, 1000, stored.clusters[1]};
    const std::vector<std::vector<uint8_t>> hashes{f.p.hash_of(data[0]), f.p.hash_of(data[0]),
                                                   f.p.hash_of(data[1]), f.p.hash_of(data[1])};
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_ZR_OK(vd_blob_add_blocklet(blob, 2048ull * i, clusters[i], 0, hashes[i].data(), 8,
                                          2048, 2048, 2, f.p.log));
    ASSERT_ZR_OK(vd_delete_cancelled_store(f.p.pool, f.p.view(),
                                           vd_transaction_get_session_journal(f.p.transaction),
                                           blob, 1, 1, false, false, f.p.log));
    vd_blob_destroy(blob);
    EXPECT_EQ(lines_with(f.log, "some blocklets were missing"), 1u);
    for (const auto &b : data)
        EXPECT_EQ(references(f.p, stored.clusters[0], f.p.hash_of(b)), -1);
    ASSERT_ZR_OK(f.p.close());
}

// The original's last reference releases its copy and the copy's index entry; a copy whose
// count is tenured keeps both, with a Warning.
TEST(VdDelete, CopiesGoWithTheirOriginalUnlessTenured) {
    // Hybrid mode (1) as well as Memory (2): there the copy's entry is found in the buckets
    // while the original's entry, under the same key, is a pending delete in the write cache.
    for (const auto &[mode, tenured] :
         {std::pair{2, false}, std::pair{2, true}, std::pair{1, false}, std::pair{1, true}}) {
        SCOPED_TRACE(std::string(tenured ? "tenured copy" : "plain copy") + ", index mode " +
                     std::to_string(mode));
        delete_pool f(
            {{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 50}, {VD_SETTING_INDEX_CACHE_MODE, mode}});
        const auto data = blocklets(f.rng, 3, 2048);
        korvane_test::component_pool_stored stored;
        ASSERT_ZR_OK(f.p.store(f.tag(1), data, korvane_test::COMPONENT_POOL_COPY, &stored));
        // The originals know of their copies; the second copy has a tenured count.
        for (size_t k = 0; k < data.size(); ++k) {
            ASSERT_NE(stored.copies[k], 0u);
            ASSERT_NE(stored.copies[k], stored.clusters[k]);
            for (const bool original : {true, false}) {
                vd_cluster_t *c = nullptr;
                ASSERT_ZR_OK(vd_cluster_view_checkout(
                    f.p.view(), f.p.log, original ? stored.clusters[k] : stored.copies[k], 0, &c));
                const auto i = uint32_t(vd_cluster_find_blocklet(c, f.p.hash_of(data[k]).data()));
                if (original)
                    vd_cluster_set_blocklet_flags(c, i, VD_BLOCKLET_FLAG_DUPLICATED, true);
                else if (tenured && k == 1)
                    vd_cluster_set_blocklet_reference_count(c, f.p.log, f.p.pool->statistics, i, 50,
                                                            nullptr);
                ASSERT_ZR_OK(vd_cluster_view_checkin(f.p.view(), c));
            }
        }
        ASSERT_ZR_OK(f.remove(1, 1));
        for (size_t k = 0; k < data.size(); ++k) {
            SCOPED_TRACE(k);
            const auto hash = f.p.hash_of(data[k]);
            EXPECT_EQ(references(f.p, stored.clusters[k], hash), -1);
            const bool kept = tenured && k == 1;
            EXPECT_EQ(references(f.p, stored.copies[k], hash), kept ? 50 : -1);
            EXPECT_EQ(indexed(f.p, hash),
                      kept ? std::vector<uint32_t>{stored.copies[k]} : std::vector<uint32_t>{});
        }
        EXPECT_EQ(lines_with(f.log, "keeps reference count 50"), tenured ? 1u : 0u);
        ASSERT_ZR_OK(f.p.close());
    }
}

// A hard cancel in the middle of the second chunk (chunks of three) leaves a BLOB flagged
// "Cancelled" that owns exactly the blocklets not yet released, in either walking order.
uint64_t cancel_at = 0;
void cancel_probe(uint64_t number) {
    if (number == cancel_at)
        zr_miscsys_set_cancel_for_test(false, true);
}

TEST(VdDelete, ACancelLeavesTheRestToARescueBlob) {
    struct row {
        const char *what;
        bool reverse;
        uint64_t cancel_at;
        std::vector<size_t> chunk, later; // the cancelled chunk, the blocklets not reached
    };
    // One cluster holds them all, so a chunk goes in the order of its hash keys (normal) or of
    // its numbers from the top (reverse): the cancel leaves the chunk's records from the one
    // it hits on, and every blocklet the walk had not reached.
    const row rows[] = {
        {"normal order", false, 4, {3, 4, 5}, {6, 7}},
        {"reverse order", true, 3, {4, 3, 2}, {0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        delete_pool f({{VD_SETTING_DELETE_BUFFER_SIZE, 3 * 32}});
        const auto data = blocklets(f.rng, 8, 2048);
        korvane_test::component_pool_stored stored;
        ASSERT_ZR_OK(f.p.store(f.tag(1), data, 0, &stored));
        vd_blob_t *blob = f.open(1);
        ASSERT_NE(blob, nullptr);
        cancel_at = r.cancel_at;
        vd_delete_set_probe(cancel_probe);
        zr_errstack_t *error = vd_delete_cancelled_store(
            f.p.pool, f.p.view(), vd_transaction_get_session_journal(f.p.transaction), blob, 1, 1,
            false, r.reverse, f.p.log);
        vd_delete_set_probe(nullptr);
        zr_miscsys_set_cancel_for_test(false, false);
        EXPECT_ZR_CODE(error, 10017);
        vd_blob_destroy(blob);

        std::vector<size_t> walked = r.chunk;
        if (!r.reverse)
            std::sort(walked.begin(), walked.end(), [&](size_t a, size_t b) {
                return key_of(f.p.hash_of(data[a])) < key_of(f.p.hash_of(data[b]));
            });
        std::vector<size_t> left(std::find(walked.begin(), walked.end(), r.cancel_at),
                                 walked.end());
        left.insert(left.end(), r.later.begin(), r.later.end());
        std::sort(left.begin(), left.end());
        std::vector<std::vector<uint8_t>> expected;
        for (size_t k : left) {
            auto hash = f.p.hash_of(data[k]);
            hash.resize(8); // the prefix a BLOB keeps
            expected.push_back(hash);
        }
        EXPECT_EQ(f.cancelled(), expected);
        for (size_t k = 0; k < data.size(); ++k) {
            const bool kept = std::find(left.begin(), left.end(), k) != left.end();
            EXPECT_EQ(references(f.p, stored.clusters[k], f.p.hash_of(data[k])), kept ? 1 : -1)
                << k;
        }
        ASSERT_ZR_OK(f.p.close());
    }
}

} // namespace
