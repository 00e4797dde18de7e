// Cluster runs read on a small pool: pattern fill, clusters beyond the pool, blocklets missing
// from their cluster, and the reset of a cluster's reference counts when one is found at 0.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_read_blocklets.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using korvane_test::random_bytes;
using korvane_test::retrieve_pool;

// Reads the first eight hash bytes as a little-endian number. Going from index 7 down leaves
// hash[0] in the lowest byte: 01 02 03 04 05 06 07 08 gives 0x0807060504030201. The hash must have
// at least eight bytes.
uint64_t key_of(const std::vector<uint8_t> &hash) {
    uint64_t k = 0;
    for (int i = 7; i >= 0; --i)
        k = (k << 8) | hash[i];
    return k;
}

TEST(VdReadBlocklets, PatternRunsFillEachDestinationWithoutACluster) {
    // The pattern is laid down lowest byte first and starts again after four: 0x04030201 over 6
    // bytes gives 1, 2, 3, 4, 1, 2. The lengths 5 and 6 leave a partial last repeat, and length 0
    // must write nothing.
    struct {
        uint32_t pattern;
        uint32_t length;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0x41414141, 5, {0x41, 0x41, 0x41, 0x41, 0x41}},
        {0, 6, {0, 0, 0, 0, 0, 0}},
        {0x04030201, 6, {1, 2, 3, 4, 1, 2}},
        {0x77777777, 0, {}},
    };
    std::vector<std::vector<uint8_t>> out;
    std::vector<vd_retrieve_blocklet_t> run;
    for (const auto &c : cases) {
        // The spare byte detects a write past the end. The records keep pointers into these inner
        // buffers, which stay in place when the outer vector grows, because moving a vector hands
        // over its storage.
        out.emplace_back(c.length + 1, 0xEE);
        vd_retrieve_blocklet_t r;
        vd_retrieve_blocklet_init(&r, nullptr, out.back().data(), 0, 0, c.pattern, c.length);
        run.push_back(r);
    }
    // The cluster and its context can be null because the whole run consists of pattern entries.
    ASSERT_ZR_OK(vd_retrieve_blocklets_from_cluster(nullptr, 0, VD_RETRIEVE_PLAIN, nullptr, nullptr,
                                                    run.data(), uint32_t(run.size()), nullptr));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<uint8_t> expected = cases[i].expected;
        expected.push_back(0xEE); // nothing past the length
        EXPECT_EQ(out[i], expected) << "case " << i;
    }
}

class VdReadBlockletsPool : public ::testing::Test {
protected:
    // Stores three blobs of 1500, 1600 and 1700 bytes from different seeds, so their contents
    // differ. The clusters they landed in are kept in the same order as the data.
    void SetUp() override {
        ASSERT_ZR_OK(p.open());
        for (uint32_t i = 0; i < 3; ++i)
            data.push_back(random_bytes(1500 + 100 * i, i + 1));
        ASSERT_ZR_OK(p.store(p.tag(1), data, 0, &where));
    }
    // Describes stored blob i by key and cluster, with pattern 0 and no index. The destination
    // must hold the blob's full size.
    vd_retrieve_blocklet_t record(size_t i, uint8_t *to) {
        vd_retrieve_blocklet_t r;
        vd_retrieve_blocklet_init(&r, nullptr, to, key_of(p.pool.hash_of(data[i])),
                                  where.clusters[i], 0, uint32_t(data[i].size()));
        return r;
    }
    zr_errstack_t *read(vd_retrieve_blocklet_t *b, uint32_t n, zr_log_t *log = nullptr) {
        return vd_retrieve_blocklets(p.pool.pool, p.pool.view(), VD_RETRIEVE_PLAIN, p.pool.context,
                                     b, n, log);
    }
    // The record is copied out before the cluster is checked in, so the value returned does not
    // depend on the cluster still being held. Expectations are used because a fatal assertion
    // cannot return from a non-void function.
    uint32_t reference_count(uint32_t cluster, uint32_t i) {
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(vd_cluster_view_checkout(p.pool.view(), nullptr, cluster, 0, &c));
        vd_cluster_blocklet_t r{};
        vd_cluster_get_blocklet_record(c, i, &r);
        EXPECT_ZR_OK(vd_cluster_view_checkin(p.pool.view(), c));
        return r.reference_count;
    }
    // Plants a count directly in the stored cluster, so a test can create a state that an ordinary
    // store would not leave.
    void set_reference_count(uint32_t cluster, uint32_t i, uint32_t count) {
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.pool.view(), nullptr, cluster, 0, &c));
        vd_cluster_set_blocklet_reference_count(c, nullptr, p.pool.pool->statistics, i, count,
                                                nullptr);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.pool.view(), c));
    }
    retrieve_pool p;
    std::vector<std::vector<uint8_t>> data;
    korvane_test::component_pool_stored where;
};

TEST_F(VdReadBlockletsPool, ReadsEveryBlockletOfTheRunsAndFindsTheirIndexes) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<vd_retrieve_blocklet_t> run;
    for (size_t i = 0; i < data.size(); ++i) {
        out.emplace_back(data[i].size());
        run.push_back(record(i, out.back().data()));
    }
    ASSERT_ZR_OK(read(run.data(), uint32_t(run.size())));
    EXPECT_EQ(out, data);
    // Reading writes the index it found back into the caller's record, and later tests rely on
    // that.
    for (const auto &r : run)
        EXPECT_NE(r.index, VD_RETRIEVE_INDEX_UNKNOWN);
}

TEST_F(VdReadBlockletsPool, DataMissingFromThePoolIsCodeSixWithItsReference) {
    std::vector<uint8_t> to(data[0].size());
    // The first case fails on the cluster number although its key is real; the second uses a real
    // cluster with an invented key. Both give code 6 and the same closing message, so the internal
    // reference is what tells them apart.
    struct {
        const char *what;
        uint32_t cluster;
        uint64_t key;
        const char *reference;
    } cases[] = {
        {"a cluster above the highest", 1000, key_of(p.pool.hash_of(data[0])),
         "Internal reference #9F3AD471."},
        {"a key the cluster lacks", where.clusters[0], 0x0123456789ABCDEFull,
         "Internal reference #A8F23415."},
    };
    for (const auto &c : cases) {
        vd_retrieve_blocklet_t r;
        vd_retrieve_blocklet_init(&r, nullptr, to.data(), c.key, c.cluster, 0, uint32_t(to.size()));
        zr_errstack_t *e = read(&r, 1);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(zr_errstack_get_code(e), 6u) << c.what;
        EXPECT_EQ(zr_test::stack_lines(e),
                  std::string(c.reference) + " | BLOB or blocklet data is missing or corrupt.")
            << c.what;
        zr_errstack_destroy(e);
    }
}

TEST_F(VdReadBlockletsPool, ACountFoundAtZeroResetsTheClustersCountsAndWarnsOnce) {
    // The value that the counts are expected to hold after a reset.
    const int64_t tenure =
        vd_settings_get(p.pool.pool->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD);
    const uint32_t cluster = where.clusters[1];
    std::vector<uint8_t> to(data[1].size());
    vd_retrieve_blocklet_t r = record(1, to.data());
    ASSERT_ZR_OK(read(&r, 1)); // finds the index
    set_reference_count(cluster, r.index, 0);
    // Planting the zero does not raise the suspect state by itself; a read has to come across it.
    ASSERT_EQ(vd_states_get(p.pool.pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0);

    zr_test::log_capture log;
    // The first round gives two warnings, one for the blocklet and one for the state changing to
    // suspect. In the second the state is already set, so just the blocklet warning comes.
    for (int round = 0; round < 2; ++round) {
        // The read in the first round replaces the zero, so it is planted again. It uses the index
        // from the previous read, before the record is rebuilt below.
        set_reference_count(cluster, r.index, 0);
        r = record(1, to.data());
        ASSERT_ZR_OK(read(&r, 1, log.log()));
        EXPECT_EQ(to, data[1]);
        const std::vector<std::string> warnings = log.at(ZR_LOG_WARNING);
        ASSERT_EQ(warnings.size(), round == 0 ? 2u : 1u) << "round " << round;
        EXPECT_NE(warnings[0].find("contains a blocklet with hash"), std::string::npos);
        EXPECT_NE(warnings[0].find("Reference count was 0. Fixed."), std::string::npos);
        if (round == 0) {
            EXPECT_EQ(warnings[1].rfind("Cluster blocklet reference counts are now untrusted.", 0),
                      0u);
        }
        // Emptied so that the second round counts its own warnings alone.
        log.clear();
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.pool.view(), nullptr, cluster, 0, &c));
        const uint32_t n = vd_cluster_get_blocklet_count(c);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.pool.view(), c));
        // The reset covers all blocklets of the cluster, not just the one found at 0. The cluster
        // is checked in before this loop because reference_count() checks it out itself.
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(reference_count(cluster, i), uint32_t(tenure)) << "blocklet " << i;
        EXPECT_EQ(vd_states_get(p.pool.pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT),
                  1);
    }
}

} // namespace
