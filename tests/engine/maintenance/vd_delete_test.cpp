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

struct delete_pool {
    korvane_test::TempDir dir{"delete"};
    vd_test::log_capture log;
    korvane_test::component_pool p;
    std::mt19937_64 rng{107};
    explicit delete_pool(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {})
        : p(dir.path(), settings) {
        p.log = log.log();
        EXPECT_ZR_OK(p.open());
    }
    std::vector<uint8_t> tag(uint32_t n) { return tag_of(n, p.tag_width()); }
    vd_delete_request_t request(uint32_t n, uint32_t count, uint32_t no_compact = 0) {
        vd_delete_request_t r{};
        vd_blob_tag_initialise(&r.tag, tag(n).data(), p.tag_width());
        r.reference_count = count;
        r.no_compact = no_compact;
        return r;
    }
    zr_errstack_t *remove(uint32_t n, uint32_t count, uint32_t no_compact = 0) {
        vd_delete_request_t r = request(n, count, no_compact);
        return vd_delete_blob(p.transaction, p.log, &r, nullptr);
    }
    zr_errstack_t *remove_all(uint32_t n) {
        vd_delete_request_t r = request(n, 0);
        return vd_delete_blob_all(p.transaction, p.log, &r, nullptr);
    }
    // The tag's references over its usable copies; 0 when it has none.
    uint32_t blob_references(uint32_t n) {
        vd_blob_tag_t t;
        vd_blob_tag_initialise(&t, tag(n).data(), p.tag_width());
        uint32_t exists = 0, references = 0, flags = 0, statistics[3] = {};
        uint64_t length = 0;
        EXPECT_ZR_OK(vd_blob_tree_query_blob(p.pool->blob_tree, &t, 0, &exists, &references,
                                             &length, &flags, statistics));
        return exists != 0 ? references : 0;
    }
    vd_blob_t *open(uint32_t n) {
        vd_blob_t *blob = nullptr;
        uint32_t incomplete = 0;
        EXPECT_ZR_OK(vd_blob_tree_open_blob(p.pool->blob_tree, tag(n).data(), VD_BLOB_LOCK_UNLOCKED,
                                            VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, p.log,
                                            &incomplete, &blob));
        return blob;
    }
    // The hashes of the BLOBs flagged "Cancelled", in their blocklet order.
    std::vector<std::vector<uint8_t>> cancelled() {
        std::vector<std::vector<uint8_t>> out;
        vd_blob_tree_iterator_t *it =
            vd_blob_tree_cancelled_iterator_create(p.pool->blob_tree, VD_BLOB_LOCK_UNLOCKED);
        for (;;) {
            vd_blob_t *blob = nullptr;
            EXPECT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
            if (blob == nullptr)
                break;
            EXPECT_TRUE(vd_blob_test_flag(blob, VD_BLOB_FLAG_CANCELLED));
            vd_blob_blocklet_t *b = vd_blob_create_blocklet(blob);
            for (uint64_t i = 0; i < vd_blob_get_blocklet_count(blob); ++i) {
                EXPECT_ZR_OK(vd_blob_get_blocklet(blob, i, p.log, b));
                std::vector<uint8_t> hash(vd_blob_get_hash_width(blob));
                vd_blob_blocklet_get_hash(b, hash.data(), uint32_t(hash.size()));
                out.push_back(hash);
            }
            vd_blob_blocklet_destroy(b);
            vd_blob_destroy(blob);
        }
        vd_blob_tree_iterator_destroy(it);
        return out;
    }
    bool flagged_for_compaction(uint32_t cluster) {
        uint32_t result = 0;
        EXPECT_ZR_OK(vd_cluster_view_test_table_flags(p.view(), p.log, cluster,
                                                      VD_CLUSTER_TABLE_COMPACT, 0, &result));
        return result != 0;
    }
};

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
        {"five of three is refused and changes nothing",
         [](delete_pool &f, const auto &data, uint32_t n) {
             EXPECT_ZR_CODE(f.remove(1, 5), 8);
             EXPECT_EQ(f.blob_references(1), 3u);
             EXPECT_EQ(references(f.p, n, f.p.hash_of(data[1])), 3);
             EXPECT_ZR_CODE(f.remove(1, 0), 8);
             EXPECT_ZR_CODE(f.remove(2, 1), 5);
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
    for (const bool tenured : {false, true}) {
        SCOPED_TRACE(tenured ? "tenured copy" : "plain copy");
        // Memory mode: in Hybrid mode the write cache answers "deleted" for a key once any
        // entry of it is a pending delete, so the copy's entry stays hidden behind the
        // original's until the cache is written out.
        delete_pool f(
            {{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 50}, {VD_SETTING_INDEX_CACHE_MODE, 2}});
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
