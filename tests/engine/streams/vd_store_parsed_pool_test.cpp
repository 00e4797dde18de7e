// The parsed store on a local pool made by create and opened by open: a stream with repeats cut
// by the BLOB parser reads back entry by entry through the cluster view, after a close and a
// reopen too, and stored again adds no cluster blocklet while every count rises.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/streams/blob_parser_harness.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Opens an existing pool with one transaction for the length of a scope, and gives the tests a way
// to parse, store, read back and count blocklets in it. A test first creates the pool on disk,
// then opens it through this type; leaving the scope ends the transaction and closes the pool, so
// a second scope on the same root sees what was written. Data goes from a byte stream through the
// parser into blocklets, through the store into clusters and a BLOB, and back through the cluster
// view. The tests build on this to check repeats, second copies and the compaction of fill
// clusters.
struct open_pool {
    vd_vollerand_t *pool = nullptr;
    vd_transaction_t *transaction = nullptr;
    // Borrowed from the caller, whose log capture has to outlive this object because the
    // destructor still writes to it.
    zr_log_t *log;

    open_pool(const std::string &root, zr_log_t *l) : log(l) {
        pool = vd_vollerand_create(root.c_str());
        // These expectations record a failure but do not stop the constructor, so a test that
        // depends on the pool can check it again before use.
        EXPECT_ZR_OK(vd_vollerand_open(pool, log));
        EXPECT_ZR_OK(vd_transaction_create(pool, log, &transaction));
    }
    ~open_pool() {
        // The order matters: the view is reached through the transaction, so its allocated
        // clusters are released first, then the transaction ends, and only then is the pool closed
        // and destroyed.
        EXPECT_ZR_OK(vd_cluster_view_release_allocated(view(), log));
        EXPECT_ZR_OK(vd_transaction_destroy(transaction, log));
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log));
        vd_vollerand_destroy(pool);
    }
    vd_cluster_view_t *view() const { return vd_transaction_get_cluster_view(transaction); }
    // Fills the pool's full tag width with one byte, so different values of b give different
    // BLOBs.
    std::vector<uint8_t> tag(uint8_t b) const {
        return std::vector<uint8_t>(vd_vollerand_get_blob_tag_length(pool), b);
    }

    // Stores the blocklets in order and files them under the tag. The first error ends the loop,
    // skips finish and is returned to the caller, who then owns it; the store object is destroyed
    // on that path too.
    zr_errstack_t *store(const std::vector<uint8_t> &tag,
                         const std::vector<blob_parser_harness::blocklet> &blocklets,
                         uint32_t references) {
        // The last field is the number of references the new BLOB starts with; each of its
        // blocklet entries counts that many times in the clusters.
        const vd_store_parsed_options_t options{0, 0, 0, 0, 0, 1, references};
        vd_store_parsed_t *s = nullptr;
        zr_errstack_t *error = vd_store_parsed_create(transaction, &options, log, &s);
        if (error != nullptr)
            return error;
        for (const auto &d : blocklets) {
            vd_parsed_blocklet_t b{};
            const auto n = static_cast<uint32_t>(d.bytes.size());
            // The stored bytes are d.bytes with length n, while d.unfiltered carries the length
            // before filtering, which may differ.
            vd_parsed_blocklet_initialise_valid(&b, const_cast<uint8_t *>(d.bytes.data()), n, 0, n,
                                                d.unfiltered, 0, 0, 0, d.hash.data(),
                                                static_cast<uint32_t>(d.hash.size()));
            if ((error = vd_store_parsed_data(s, log, &b)) != nullptr)
                break;
        }
        if (error == nullptr)
            error = vd_store_parsed_finish(s, log, tag.data());
        vd_store_parsed_destroy(s, log);
        return error;
    }

    // The BLOB's bytes read entry by entry through the view.
    std::vector<uint8_t> read(const std::vector<uint8_t> &tag) {
        std::vector<uint8_t> out;
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_open_blob(pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ,
                                            VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, log, nullptr,
                                            &blob));
        // An open that fails or finds nothing gives an empty result, so the caller's comparison
        // with the stream fails as well.
        if (blob == nullptr)
            return out;
        vd_cluster_context_t *context = vd_cluster_context_create(pool->settings, pool->states);
        vd_blob_blocklet_t *e = vd_blob_create_blocklet(blob);
        // An entry names a cluster and a hash prefix, not a place within the cluster, so each step
        // checks the cluster out, looks the prefix up and reads from the index found.
        for (uint64_t i = 0; i < vd_blob_get_blocklet_count(blob); ++i) {
            EXPECT_ZR_OK(vd_blob_get_blocklet(blob, i, log, e));
            vd_cluster_t *c = nullptr;
            EXPECT_ZR_OK(vd_cluster_view_checkout(view(), log, vd_blob_blocklet_get_cluster(e),
                                                  VD_CLUSTER_CACHE_COMPLETE, &c));
            // Stopping here leaves the output short, which the comparison in the test then shows.
            if (c == nullptr)
                break;
            // The result is signed: a negative value means the prefix is not in this cluster.
            const int64_t at =
                vd_cluster_find_blocklet_by_key(c, vd_blob_blocklet_get_hash_prefix(e));
            const uint32_t length = vd_blob_blocklet_get_stored_length(e);
            EXPECT_GE(at, 0);
            if (at >= 0) {
                const size_t end = out.size();
                // Resize before taking the address: growing the vector may move its storage and
                // would leave an earlier pointer dangling.
                out.resize(end + length);
                vd_cluster_blocklet_read_t request{
                    out.data() + end, length, static_cast<uint32_t>(at), 0, 0, 0};
                EXPECT_ZR_OK(vd_cluster_view_read_blocklets(
                    view(), log, c, VD_CLUSTER_DECOMPRESS_ALL, context, &request, 1));
            }
            // Reached for a prefix that was not found too, so each checkout is paired with a
            // checkin.
            EXPECT_ZR_OK(vd_cluster_view_checkin(view(), c));
        }
        vd_blob_blocklet_destroy(e);
        vd_cluster_context_destroy(context);
        vd_blob_destroy(blob);
        return out;
    }

    // The stream cut and hashed by the pool's own settings, as its store stream would.
    std::vector<blob_parser_harness::blocklet> parse(const std::vector<uint8_t> &stream) {
        // The reader is process-wide state that has to be set while the parser is made and used;
        // it is cleared again below once the parser is gone.
        vd_master_filter_set_settings_reader(vd_settings_get);
        blocklet_parser_t *parser = vd_settings_create_parser(pool->settings);
        // The stream reaches the parser in writes of varying size, so the cuts must not depend on
        // where one write ends.
        blob_parser_harness::result r = blob_parser_harness::parse(
            pool->settings, parser, 1, stream, blob_parser_harness::random_writes(30000, 7));
        blocklet_parser_destroy(parser);
        vd_master_filter_set_settings_reader(nullptr);
        EXPECT_EQ(r.failure, "");
        return r.data;
    }

    int64_t statistic(uint32_t id) const { return vd_statistics_get(pool->statistics, id); }

    // Every blocklet record of every cluster: (cluster, record).
    std::vector<std::pair<uint32_t, vd_cluster_blocklet_t>> records() {
        std::vector<std::pair<uint32_t, vd_cluster_blocklet_t>> out;
        // Clusters are numbered from 1, so the highest number is itself included in the loop.
        const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view(), log);
        for (uint32_t n = 1; n <= highest; ++n)
            for (const vd_cluster_blocklet_t &r : korvane_test::cluster_records(view(), n, log))
                out.emplace_back(n, r);
        return out;
    }

    // Reference counts by hash over every cluster, and how many blocklets they hold.
    std::map<std::string, uint32_t> counts(uint32_t *held) {
        // Copies of one hash are added together, while held counts records. A blocklet with 4
        // references and a copy with 1 gives one map entry of 5 and raises held by 2.
        std::map<std::string, uint32_t> out;
        const auto all = records();
        *held = static_cast<uint32_t>(all.size());
        for (const auto &[n, r] : all)
            out[std::string(reinterpret_cast<const char *>(r.hash.bytes), r.hash.width)] +=
                r.reference_count;
        return out;
    }
};

// Checks three things on one pool: repeats within a stream are stored once, a second store only
// raises counts, and both BLOBs can still be read after the pool was closed.
TEST(VdStoreParsedPool, AStreamWithRepeatsOnARealPoolSurvivesAReopen) {
    ASSERT_ZR_OK(vd_library_initialise());
    korvane_test::TempDir dir{"store_parsed_pool"};
    const std::string root = dir.path() + "/";
    vd_test::log_capture log;
    {
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log.log()));
        // The settings object is only needed to create the pool; the later opens are given just
        // the root path.
        vd_settings_destroy(settings);
    }
    std::vector<uint8_t> stream;
    // Eight stretches of 40000 bytes, of which four are distinct: 320000 bytes in, with stretch 0
    // three times, 1 and 2 twice and 3 once.
    for (int i : {0, 1, 2, 0, 1, 3, 0, 2}) {
        const auto stretch = blocklets_test::seeded_bytes(40000, 90 + i);
        stream.insert(stream.end(), stretch.begin(), stretch.end());
    }
    std::vector<blob_parser_harness::blocklet> blocklets;
    {
        open_pool p(root, log.log());
        ASSERT_NE(p.pool->blob_tree, nullptr);
        blocklets = p.parse(stream);
        ASSERT_GT(blocklets.size(), 8u);
        std::map<std::string, uint32_t> occurrences;
        for (const auto &d : blocklets)
            ++occurrences[d.hash];
        // Without a repeated hash the checks below would say nothing about deduplication.
        ASSERT_LT(occurrences.size(), blocklets.size());

        ASSERT_ZR_OK(p.store(p.tag(1), blocklets, 1));
        EXPECT_TRUE(p.read(p.tag(1)) == stream);
        uint32_t held = 0;
        // Each occurrence in the stream is one reference, so a blocklet cut only from stretch 0
        // has a count of 3.
        EXPECT_EQ(p.counts(&held), occurrences);
        EXPECT_EQ(held, occurrences.size());

        // Two references for the second BLOB make each occurrence add 2 to the 1 it already had,
        // hence the factor 3: a blocklet that occurs 3 times ends at 9.
        ASSERT_ZR_OK(p.store(p.tag(2), blocklets, 2));
        auto counted = p.counts(&held);
        EXPECT_EQ(held, occurrences.size()) << "stored again, no new cluster blocklet";
        for (auto &[hash, n] : occurrences)
            EXPECT_EQ(counted[hash], 3 * n);
    }
    {
        // The first pool object has left its scope, so these reads cannot rely on its clusters in
        // memory.
        open_pool p(root, log.log());
        EXPECT_TRUE(p.read(p.tag(1)) == stream);
        EXPECT_TRUE(p.read(p.tag(2)) == stream);
    }
    vd_library_finalise();
}

// A pool made with the small settings and the given changes.
std::string make_pool(const korvane_test::TempDir &dir, zr_log_t *log,
                      const std::vector<std::pair<uint32_t, int64_t>> &changes) {
    const std::string root = dir.path() + "/";
    vd_settings_t *settings = vd_settings_create();
    korvane_test::set_small_pool_settings(settings);
    // Applied after the small settings, so a change given by the test wins over them.
    for (const auto &[id, value] : changes)
        vd_settings_set(settings, id, value);
    // Verifies the combination before the pool is created, so a bad mix of changes is reported
    // here.
    EXPECT_ZR_OK(vd_settings_verify_all(settings, nullptr));
    EXPECT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log));
    vd_settings_destroy(settings);
    return root;
}

// Three stretches with neighbouring seeds, 120000 bytes. Callers that need unrelated streams keep
// their seeds at least 3 apart, as 400 and 500 are.
std::vector<uint8_t> distinct_stream(uint32_t seed) {
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 3; ++i) {
        const auto stretch = blocklets_test::seeded_bytes(40000, seed + i);
        stream.insert(stream.end(), stretch.begin(), stretch.end());
    }
    return stream;
}

// A blocklet whose references reach DuplicateThreshold gets one second copy in another cluster,
// flagged as a copy with a reference of its own, and the first copy is flagged so that it is
// never copied again; with the threshold off no copy is made.
TEST(VdStoreParsedPool, DuplicateThresholdMakesOneSecondCopy) {
    ASSERT_ZR_OK(vd_library_initialise());
    // Each threshold gets its own directory and pool, so counts and statistics start afresh.
    for (const int64_t threshold : {0, 3}) {
        SCOPED_TRACE(threshold);
        korvane_test::TempDir dir{"store_parsed_duplicate"};
        vd_test::log_capture log;
        const std::string root =
            make_pool(dir, log.log(),
                      {{VD_SETTING_INDEX_MAX_SIZE, 0}, {VD_SETTING_DUPLICATE_THRESHOLD, threshold}});
        const std::vector<uint8_t> stream = distinct_stream(300);
        {
            open_pool p(root, log.log());
            const auto blocklets = p.parse(stream);
            std::map<std::string, uint32_t> occurrences;
            for (const auto &d : blocklets)
                ++occurrences[d.hash];
            // Needed for the exact counts below: with one occurrence per stream, four stores give
            // exactly 4 references.
            ASSERT_EQ(occurrences.size(), blocklets.size()) << "no blocklet repeats in the stream";
            // Four stores go one past the threshold of 3, so the last one meets blocklets that
            // already have their second copy.
            for (uint8_t b = 1; b <= 4; ++b)
                ASSERT_ZR_OK(p.store(p.tag(b), blocklets, 1));
            // Grouping by hash brings a blocklet and its copy together, whichever clusters they
            // are in.
            std::map<std::string, std::vector<std::pair<uint32_t, vd_cluster_blocklet_t>>> by_hash;
            for (const auto &[n, r] : p.records())
                by_hash[std::string(reinterpret_cast<const char *>(r.hash.bytes), r.hash.width)]
                    .emplace_back(n, r);
            ASSERT_EQ(by_hash.size(), blocklets.size());
            for (const auto &[hash, copies] : by_hash) {
                if (threshold == 0) {
                    ASSERT_EQ(copies.size(), 1u);
                    EXPECT_EQ(copies[0].second.reference_count, 4u);
                    EXPECT_EQ(copies[0].second.flags &
                                  (VD_BLOCKLET_FLAG_DUPLICATED | VD_BLOCKLET_FLAG_COPY),
                              0u);
                    continue;
                }
                ASSERT_EQ(copies.size(), 2u) << "one second copy, made once";
                // Picks the record without the copy flag. If neither had it, copies[0] would count
                // as the first and the flag check on the second would fail.
                const auto &first = copies[0].second.flags & VD_BLOCKLET_FLAG_COPY ? copies[1]
                                                                                   : copies[0];
                // Comparing addresses works because first is a reference into copies, not a value
                // of its own.
                const auto &second = &first == &copies[0] ? copies[1] : copies[0];
                EXPECT_EQ(first.second.reference_count, 4u);
                EXPECT_NE(first.second.flags & VD_BLOCKLET_FLAG_DUPLICATED, 0u);
                EXPECT_NE(second.second.flags & VD_BLOCKLET_FLAG_COPY, 0u);
                // The copy's own reference comes on top of the BLOBs' four, so the two records
                // together hold 5.
                EXPECT_EQ(second.second.reference_count, 1u);
                EXPECT_NE(first.first, second.first) << "the copy lies in another cluster";
            }
            // One duplicate for each blocklet, although the fourth store came after the threshold
            // had been reached.
            EXPECT_EQ(p.statistic(VD_STAT_DUPLICATE_BLOCKLETS),
                      threshold == 0 ? 0 : int64_t(blocklets.size()));
        }
        // Opened again after the scope above closed the pool: the four BLOBs have to read back
        // whole with or without second copies.
        open_pool p(root, log.log());
        for (uint8_t b = 1; b <= 4; ++b)
            EXPECT_TRUE(p.read(p.tag(b)) == stream);
    }
    vd_library_finalise();
}

// A fill cluster that still holds blocklets nobody refers to is compacted before new data goes
// into it, when StoreCompactClusters is on; with it off the dead blocklets stay.
TEST(VdStoreParsedPool, AFillClusterWithDeadBlockletsIsCompactedFirst) {
    ASSERT_ZR_OK(vd_library_initialise());
    for (const int64_t compact : {1, 0}) {
        SCOPED_TRACE(compact);
        korvane_test::TempDir dir{"store_parsed_compact"};
        vd_test::log_capture log;
        const std::string root =
            make_pool(dir, log.log(), {{VD_SETTING_STORE_COMPACT_CLUSTERS, compact}});
        open_pool p(root, log.log());
        // Both streams are cut before anything is stored. Their seeds differ, so the second store
        // finds no match among the blocklets of the first.
        const auto dead = p.parse(distinct_stream(400));
        const auto live_stream = distinct_stream(500);
        const auto live = p.parse(live_stream);
        ASSERT_ZR_OK(p.store(p.tag(1), dead, 1));
        // The first BLOB's references go, its compaction left for later, as a delete leaves them.
        const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p.view(), p.log);
        for (uint32_t n = 1; n <= highest; ++n) {
            vd_cluster_t *c = nullptr;
            ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, n, 0, &c));
            if (c == nullptr)
                continue;
            // Each blocklet was stored once with one reference, so taking one away brings it to 0.
            // BLOB 1 still names these blocklets but is not read again.
            for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(c); ++i)
                vd_cluster_decrement_blocklet_reference_count(p.pool->statistics, p.log, c, i, 1,
                                                              nullptr);
            ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        }
        // Taken after the first store and the decrements, so a rise can only come from the second
        // store.
        const int64_t before = p.statistic(VD_STAT_CLUSTER_COMPACTED_REUSE_COUNT);
        ASSERT_ZR_OK(p.store(p.tag(2), live, 1));
        EXPECT_TRUE(p.read(p.tag(2)) == live_stream);
        uint32_t referenced = 0, unreferenced = 0;
        for (const auto &[n, r] : p.records())
            ++(r.reference_count != 0 ? referenced : unreferenced);
        // Holds in both modes: compaction may remove dead records but never a live one.
        EXPECT_EQ(referenced, live.size());
        if (compact == 1) {
            EXPECT_GT(p.statistic(VD_STAT_CLUSTER_COMPACTED_REUSE_COUNT), before);
            // Only a cluster chosen for filling is compacted, so dead blocklets may remain
            // elsewhere; the test asks for fewer, not for none.
            EXPECT_LT(unreferenced, dead.size()) << "the fill cluster lost its dead blocklets";
        } else {
            EXPECT_EQ(p.statistic(VD_STAT_CLUSTER_COMPACTED_REUSE_COUNT), before);
            EXPECT_EQ(unreferenced, dead.size());
        }
    }
    vd_library_finalise();
}

} // namespace
