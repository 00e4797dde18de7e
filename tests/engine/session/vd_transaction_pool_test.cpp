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
#include "tests/support/fault_fs/fault_fs.h"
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

// The BLOB's bytes as its entries name them, read through the transaction's view.
zr_errstack_t *read_blob(vd_vollerand_t *pool, vd_transaction_t *t, const std::vector<uint8_t> &tag,
                         zr_log_t *log, std::vector<uint8_t> *bytes) {
    bytes->clear();
    vd_cluster_view_t *view = vd_transaction_get_cluster_view(t);
    vd_blob_t *blob = nullptr;
    uint32_t incomplete = 0;
    zr_errstack_t *error = vd_blob_tree_open_blob(vd_vollerand_get_blob_tree(pool), tag.data(),
                                                  VD_BLOB_LOCK_READ, VD_BLOB_USABLE,
                                                  VD_BLOB_TREE_COMPLETE, log, &incomplete, &blob);
    if (error == nullptr && blob == nullptr)
        return zr_errstack_create(5, "No such BLOB.");
    if (error != nullptr)
        return error;
    vd_cluster_context_t *context = vd_cluster_context_create(vd_vollerand_get_settings(pool),
                                                              vd_vollerand_get_states(pool));
    vd_blob_blocklet_t *entry = vd_blob_create_blocklet(blob);
    for (uint64_t i = 0; error == nullptr && i < vd_blob_get_blocklet_count(blob); ++i) {
        if ((error = vd_blob_get_blocklet(blob, i, log, entry)) != nullptr)
            break;
        vd_cluster_t *c = nullptr;
        error = vd_cluster_view_checkout(view, log, vd_blob_blocklet_get_cluster(entry),
                                         VD_CLUSTER_CACHE_COMPLETE, &c);
        if (error == nullptr && c == nullptr)
            error = zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        if (error != nullptr)
            break;
        const int64_t at = vd_cluster_find_blocklet_by_key(c, vd_blob_blocklet_get_hash_prefix(entry));
        const uint32_t length = vd_blob_blocklet_get_stored_length(entry);
        vd_cluster_blocklet_t record{};
        if (at >= 0)
            vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(at), &record);
        if (at < 0 || record.length != length) {
            error = zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        } else {
            const size_t end = bytes->size();
            bytes->resize(end + length);
            vd_cluster_blocklet_read_t request{bytes->data() + end, length,
                                               static_cast<uint32_t>(at), 0, 0, 0};
            error = vd_cluster_view_read_blocklets(view, log, c, VD_CLUSTER_DECOMPRESS_ALL,
                                                   context, &request, 1);
        }
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, c));
    }
    vd_blob_blocklet_destroy(entry);
    vd_blob_destroy(blob);
    vd_cluster_context_destroy(context);
    return error;
}

// One BLOB stored by the parsed store inside the transaction.
zr_errstack_t *store_blob(vd_transaction_t *t, const std::vector<uint8_t> &tag,
                          const std::vector<std::vector<uint8_t>> &blocklets, zr_log_t *log) {
    const vd_store_parsed_options_t plain{0, 0, 0, 0, 0, 0, 1};
    vd_store_parsed_t *store = nullptr;
    zr_errstack_t *error = vd_store_parsed_create(t, &plain, log, &store);
    if (error != nullptr)
        return error;
    for (const auto &bytes : blocklets) {
        const std::vector<uint8_t> hash = md5(bytes);
        const auto n = static_cast<uint32_t>(bytes.size());
        vd_parsed_blocklet_t b{};
        vd_parsed_blocklet_initialise_valid(&b, const_cast<uint8_t *>(bytes.data()), n, 0, n, n, 0,
                                            0, 0, hash.data(), 16);
        if ((error = vd_store_parsed_data(store, log, &b)) != nullptr)
            break;
    }
    if (error == nullptr)
        error = vd_store_parsed_finish(store, log, tag.data());
    else
        drop(vd_store_parsed_cancel(store, log));
    vd_store_parsed_destroy(store, log);
    return error;
}

struct library {
    library() { EXPECT_ZR_OK(vd_library_initialise()); }
    ~library() { vd_library_finalise(); }
};

class VdTransactionOnAPool : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdTransactionOnAPool,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) {
                             return info.param == ffs::crash_mode::drop_unsynced
                                        ? std::string("DropUnsynced")
                                        : std::string("KeepSomeSectors");
                         });

// A crash right after the destroy of a transaction that stored a BLOB: the pool reopens unclean
// and the BLOB reads back whole. A second transaction that only read commits nothing, and its
// destroy still succeeds after the first one's work is on the disk.
TEST_P(VdTransactionOnAPool, WhatItsDestroyReturnedSurvivesACrash) {
    library started;
    korvane_test::TempDir dir("transaction_pool");
    const std::string root = dir.path() + "/";
    vd_test::log_capture log;
    {
        std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)> settings(vd_settings_create(),
                                                                         vd_settings_destroy);
        korvane_test::set_small_pool_settings(settings.get());
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
    }
    const std::vector<std::vector<uint8_t>> blocklets = blocklets_of(7);
    const std::vector<uint8_t> expected = joined(blocklets);

    ffs::layer fs(dir.path());
    vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
    ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
    const std::vector<uint8_t> tag(vd_vollerand_get_blob_tag_length(pool), 0x4B);

    vd_transaction_t *t = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
    ASSERT_ZR_OK(store_blob(t, tag, blocklets, log.log()));
    EXPECT_EQ(t->read_only, 0u);
    ASSERT_ZR_OK(vd_transaction_destroy(t, log.log()));

    // A reading transaction on the same pool: it commits nothing and changes no cluster.
    ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
    ASSERT_ZR_OK(vd_transaction_start_operation(t, log.log(), log.log(), VD_ACCESS_SHARED_READ,
                                                VD_OPERATION_ORDINARY, true));
    std::vector<uint8_t> back;
    ASSERT_ZR_OK(read_blob(pool, t, tag, log.log(), &back));
    EXPECT_TRUE(back == expected);
    vd_transaction_finish_operation(t);
    EXPECT_EQ(t->read_only, 1u);
    ASSERT_ZR_OK(vd_transaction_destroy(t, log.log()));

    // The machine stops here: nothing the pool does from now on reaches the disk.
    fs.crash_now();
    drop(vd_vollerand_close(pool, true, log.log()));
    vd_vollerand_destroy(pool);
    fs.recover(GetParam(), 11);

    log.clear();
    pool = vd_vollerand_create(root.c_str());
    ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
    size_t unclean = 0;
    for (const std::string &line : log.at(ZR_LOG_WARNING))
        unclean += line == UNCLEAN ? 1 : 0;
    EXPECT_EQ(unclean, 1u);
    ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
    ASSERT_ZR_OK(vd_transaction_start_operation(t, log.log(), log.log(), VD_ACCESS_SHARED_READ,
                                                VD_OPERATION_ORDINARY, true));
    ASSERT_ZR_OK(read_blob(pool, t, tag, log.log(), &back));
    EXPECT_TRUE(back == expected) << "read " << back.size() << " of " << expected.size();
    vd_transaction_finish_operation(t);
    EXPECT_ZR_OK(vd_transaction_destroy(t, log.log()));
    EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
    vd_vollerand_destroy(pool);
}

// Blocklets added through the transaction's view, with nothing but the transaction to commit
// them: its destroy writes the clusters, so a crash right after it keeps every one.
TEST_P(VdTransactionOnAPool, ClustersWrittenThroughItsViewSurviveACrash) {
    library started;
    korvane_test::TempDir dir("transaction_view");
    const std::string root = dir.path() + "/";
    vd_test::log_capture log;
    {
        std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)> settings(vd_settings_create(),
                                                                         vd_settings_destroy);
        korvane_test::set_small_pool_settings(settings.get());
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
    }
    std::vector<std::vector<uint8_t>> blocklets = blocklets_of(9);
    blocklets.resize(12); // no repeats: each goes into a cluster of its own choosing

    ffs::layer fs(dir.path());
    vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
    ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
    const uint32_t compression = vd_vollerand_get_compression_function(pool);
    compress_t *compressor = compression != 0 ? compress_create(compression, 2) : nullptr;
    vd_transaction_t *t = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
    ASSERT_ZR_OK(vd_transaction_start_operation(t, log.log(), log.log(), VD_ACCESS_SHARED_WRITE,
                                                VD_OPERATION_ORDINARY, true));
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

    fs.crash_now();
    drop(vd_vollerand_close(pool, true, log.log()));
    vd_vollerand_destroy(pool);
    fs.recover(GetParam(), 5);

    pool = vd_vollerand_create(root.c_str());
    ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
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
    EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
    vd_vollerand_destroy(pool);
}

} // namespace
