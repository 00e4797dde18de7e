// Engine transactions on a local pool opened from disk: what a transaction's destroy returned
// (its view committed, its session journal committed, the pool's cluster table, states and
// statistics flushed) is on the disk, so that a crash right after it loses none of the BLOB.
#include "engine/session/vd_transaction.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_lock.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "filters/compress/compress.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

constexpr const char *UNCLEAN = "The Vollerand was uncleanly shut down.";

void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

std::vector<uint8_t> md5(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> digest(16);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// Blocklets of seeded bytes; the second half repeats the first, so that the store both adds
// and matches.
std::vector<std::vector<uint8_t>> blocklets_of(uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> b(3000 + 700 * i);
        for (auto &x : b)
            x = static_cast<uint8_t>(g());
        out.push_back(std::move(b));
    }
    for (int i = 0; i < 12; i += 3)
        out.push_back(out[i]);
    return out;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &blocklets) {
    std::vector<uint8_t> all;
    for (const auto &b : blocklets)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Each crash mode is a test of its own. The fixture makes a small pool on disk and runs the
// engine library; stop() is the machine stopping while the pool is open, after which nothing the
// pool does reaches the disk, and the reopen finds what a reboot would.
class VdTransactionOnAPool : public ::testing::TestWithParam<ffs::crash_mode> {
protected:
    void SetUp() override {
        ASSERT_ZR_OK(vd_library_initialise());
        std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)> settings(vd_settings_create(),
                                                                         vd_settings_destroy);
        korvane_test::set_small_pool_settings(settings.get());
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
        fs = std::make_unique<ffs::layer>(dir.path());
        open();
    }
    void TearDown() override {
        if (pool != nullptr) {
            EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
            vd_vollerand_destroy(pool);
        }
        fs.reset();
        vd_library_finalise();
    }
    void open() {
        pool = vd_vollerand_create(root.c_str());
        zr_errstack_t *error = vd_vollerand_open(pool, log.log());
        EXPECT_EQ(error, nullptr) << zr_test::stack_lines(error);
        drop(error);
    }
    void stop_and_reopen(uint64_t seed) {
        fs->crash_now();
        drop(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
        fs->recover(GetParam(), seed);
        log.clear();
        open();
        size_t unclean = 0;
        for (const std::string &line : log.at(ZR_LOG_WARNING))
            unclean += line == UNCLEAN ? 1 : 0;
        EXPECT_EQ(unclean, 1u);
    }
    // A new transaction of the pool inside an operation of the mode; NULL when either fails.
    vd_transaction_t *begin(uint32_t mode) {
        vd_transaction_t *t = nullptr;
        zr_errstack_t *error = vd_transaction_create(pool, log.log(), &t);
        if (error == nullptr) {
            error = vd_transaction_start_operation(t, log.log(), log.log(), mode,
                                                   VD_OPERATION_ORDINARY, true);
            if (error != nullptr) {
                drop(vd_transaction_destroy(t, log.log()));
                t = nullptr;
            }
        }
        EXPECT_EQ(error, nullptr) << zr_test::stack_lines(error);
        drop(error);
        return t;
    }
    zr_errstack_t *read(vd_transaction_t *t, const std::vector<uint8_t> &tag,
                        std::vector<uint8_t> *bytes) {
        vd_cluster_context_t *context = vd_cluster_context_create(
            vd_vollerand_get_settings(pool), vd_vollerand_get_states(pool));
        zr_errstack_t *error = korvane_test::read_blob_through_view(
            pool, vd_transaction_get_cluster_view(t), context, tag, log.log(), bytes);
        vd_cluster_context_destroy(context);
        return error;
    }

    korvane_test::TempDir dir{"transaction_pool"};
    std::string root = dir.path() + "/";
    vd_test::log_capture log;
    std::unique_ptr<ffs::layer> fs;
    vd_vollerand_t *pool = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Modes, VdTransactionOnAPool,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

// A crash right after the destroy of a transaction that stored a BLOB: the pool reopens unclean
// and the BLOB reads back whole. A second transaction that only read commits nothing, and its
// destroy still succeeds after the first one's work is on the disk.
TEST_P(VdTransactionOnAPool, WhatItsDestroyReturnedSurvivesACrash) {
    ASSERT_NE(pool, nullptr);
    const std::vector<std::vector<uint8_t>> blocklets = blocklets_of(7);
    const std::vector<uint8_t> expected = joined(blocklets);
    const std::vector<uint8_t> tag(vd_vollerand_get_blob_tag_length(pool), 0x4B);

    vd_transaction_t *t = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
    ASSERT_ZR_OK(korvane_test::store_parsed_blob(t, tag, blocklets, log.log()));
    EXPECT_EQ(t->read_only, 0u);
    ASSERT_ZR_OK(vd_transaction_destroy(t, log.log()));

    // A reading transaction on the same pool: it commits nothing and changes no cluster.
    ASSERT_NE(t = begin(VD_ACCESS_SHARED_READ), nullptr);
    std::vector<uint8_t> back;
    ASSERT_ZR_OK(read(t, tag, &back));
    EXPECT_TRUE(back == expected);
    vd_transaction_finish_operation(t);
    EXPECT_EQ(t->read_only, 1u);
    ASSERT_ZR_OK(vd_transaction_destroy(t, log.log()));

    stop_and_reopen(11);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(t = begin(VD_ACCESS_SHARED_READ), nullptr);
    EXPECT_ZR_OK(read(t, tag, &back));
    EXPECT_TRUE(back == expected) << "read " << back.size() << " of " << expected.size();
    vd_transaction_finish_operation(t);
    EXPECT_ZR_OK(vd_transaction_destroy(t, log.log()));
}

// Blocklets added through the transaction's view, with nothing but the transaction to commit
// them: its destroy writes the clusters, so a crash right after it keeps every one.
TEST_P(VdTransactionOnAPool, ClustersWrittenThroughItsViewSurviveACrash) {
    ASSERT_NE(pool, nullptr);
    std::vector<std::vector<uint8_t>> blocklets = blocklets_of(9);
    blocklets.resize(12); // no repeats: each goes into a cluster of its own choosing

    const uint32_t compression = vd_vollerand_get_compression_function(pool);
    compress_t *compressor = compression != 0 ? compress_create(compression, 2) : nullptr;
    vd_transaction_t *t = nullptr;
    ASSERT_NE(t = begin(VD_ACCESS_SHARED_WRITE), nullptr);
    vd_cluster_view_t *view = vd_transaction_get_cluster_view(t);
    std::vector<uint32_t> clusters;
    for (const auto &bytes : blocklets) {
        const std::vector<uint8_t> hash = md5(bytes);
        vd_cluster_t *c = nullptr;
        bool hit = false;
        ASSERT_ZR_OK(vd_cluster_view_get_fill_cluster(view, log.log(), hash.data(), true, &c, &hit));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(vd_cluster_add_blocklet(c, vd_vollerand_get_statistics(pool), compressor,
                                          bytes.data(), uint32_t(bytes.size()),
                                          uint32_t(bytes.size()), hash.data(), 0, 1, log.log()),
                  1);
        clusters.push_back(vd_cluster_get_number(c));
        ASSERT_ZR_OK(vd_cluster_view_checkin(view, c));
    }
    vd_transaction_finish_operation(t);
    ASSERT_ZR_OK(vd_transaction_destroy(t, log.log()));
    if (compressor != nullptr)
        compress_destroy(compressor);

    stop_and_reopen(5);
    ASSERT_NE(pool, nullptr);
    ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
    view = vd_transaction_get_cluster_view(t);
    vd_cluster_context_t *context = vd_cluster_context_create(vd_vollerand_get_settings(pool),
                                                              vd_vollerand_get_states(pool));
    for (size_t i = 0; i < blocklets.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> hash = md5(blocklets[i]);
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(
            vd_cluster_view_checkout(view, log.log(), clusters[i], VD_CLUSTER_CACHE_COMPLETE, &c));
        ASSERT_NE(c, nullptr);
        const int64_t at = vd_cluster_find_blocklet(c, hash.data());
        EXPECT_GE(at, 0);
        if (at >= 0) {
            std::vector<uint8_t> back(blocklets[i].size());
            vd_cluster_blocklet_read_t request{back.data(), uint32_t(back.size()),
                                               static_cast<uint32_t>(at), 0, 0, 0};
            EXPECT_ZR_OK(vd_cluster_view_read_blocklets(view, log.log(), c,
                                                        VD_CLUSTER_DECOMPRESS_ALL, context,
                                                        &request, 1));
            EXPECT_TRUE(back == blocklets[i]);
        }
        ASSERT_ZR_OK(vd_cluster_view_checkin(view, c));
    }
    vd_cluster_context_destroy(context);
    EXPECT_ZR_OK(vd_transaction_destroy(t, log.log()));
}

} // namespace
