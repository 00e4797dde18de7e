// Reference-count verification cut short at every change, in both crash modes: after the reopen
// a second pass leaves every count right, and every blocklet of the pool's BLOBs is still there.
#include "engine/maintenance/vd_verify_references.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using korvane_test::component_pool;
using bytes_t = std::vector<uint8_t>;

// Frees an error the caller chooses to ignore. Null means success and leaves nothing to free.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

std::string root_of(const std::string &root) {
    return root + "/";
}

// Every byte of the tag is n, so the numbers 1, 2 and 3 used below give three different BLOBs.
bytes_t tag(const component_pool &p, uint8_t n) {
    return bytes_t(p.tag_width(), n);
}

// The blocklets of the two BLOBs (0 and 1 in both) and of the BLOB that is removed (7).
std::vector<bytes_t> blocklets() {
    // The seed is fixed, so each run works on the same bytes. The content differs from one
    // blocklet to the next, so the lookups by hash in set_count and in the check cannot mix them
    // up.
    std::mt19937_64 rng{1241};
    std::vector<bytes_t> all;
    for (int i = 0; i < 8; ++i) {
        bytes_t b(12000);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        all.push_back(b);
    }
    return all;
}

// Both lists hold 0 and 1, so the right counts are 2 for those and 1 for blocklets 2 to 6. The
// expectation in the check relies on this split; change the lists and it must change too.
const std::vector<size_t> FIRST = {0, 1, 2, 3, 4, 5};
const std::vector<size_t> SECOND = {0, 1, 6};

std::vector<bytes_t> pick(const std::vector<bytes_t> &all, const std::vector<size_t> &which) {
    std::vector<bytes_t> out;
    for (size_t i : which)
        out.push_back(all[i]);
    return out;
}

// Order matters here: the result is compared with what a read of the whole BLOB returns.
bytes_t joined(const std::vector<bytes_t> &parts) {
    bytes_t out;
    for (const bytes_t &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sets the count of the blocklet in its cluster, wherever the pool put it.
zr_errstack_t *set_count(component_pool &p, uint32_t cluster, const bytes_t &bytes, uint32_t n) {
    vd_cluster_t *c = nullptr;
    zr_errstack_t *error = vd_cluster_view_checkout(p.view(), p.log, cluster, 0, &c);
    if (error != nullptr || c == nullptr)
        return error;
    // The position is looked up by hash because the pool decides where a blocklet lies in its
    // cluster. A negative result means it is not there.
    const int64_t at = vd_cluster_find_blocklet(c, p.hash_of(bytes).data());
    if (at >= 0)
        vd_cluster_set_blocklet_reference_count(c, p.log, nullptr, static_cast<uint32_t>(at), n,
                                                nullptr);
    error = vd_cluster_view_checkin(p.view(), c);
    // The commit is an argument, so it runs even when the checkin returned an error.
    return zr_errstack_keep_first(error, p.commit());
}

class VdVerifyReferencesCrash : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdVerifyReferencesCrash,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

TEST_P(VdVerifyReferencesCrash, FixesAndOrphanCompactionCutShort) {
    korvane_test::TempDir dir("refs_crash");
    const std::vector<bytes_t> all = blocklets();
    // Filled by the setup and read by the check: cluster[i] is the cluster that holds all[i].
    std::vector<uint32_t> cluster(all.size(), 0);
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    m.in_child = true;
    m.setup = [&](const std::string &root) {
        vd_test::log_capture log;
        component_pool p(root_of(root));
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        korvane_test::component_pool_stored a, b, o;
        ASSERT_ZR_OK(p.store(tag(p, 1), pick(all, FIRST), 0, &a));
        ASSERT_ZR_OK(p.store(tag(p, 2), pick(all, SECOND), 0, &b));
        ASSERT_ZR_OK(p.store(tag(p, 3), {all[7]}, 0, &o));
        // The clusters come back in the order of the blocklets stored, so a.clusters[i] belongs to
        // FIRST[i].
        for (size_t i = 0; i < FIRST.size(); ++i)
            cluster[FIRST[i]] = a.clusters[i];
        // Blocklet 6 is the third entry of SECOND, hence index 2. Blocklets 0 and 1 keep the
        // clusters noted from the first store.
        cluster[6] = b.clusters[2];
        cluster[7] = o.clusters[0];
        // The orphan: its BLOB's record goes, its count stays.
        ASSERT_ZR_OK(vd_transaction_start_operation(
            p.transaction, p.log, p.log, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false));
        // The iterator takes the delete lock because the BLOB it returns is deleted through that
        // same handle.
        vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
            p.pool->blob_tree, tag(p, 3).data(), VD_BLOB_LOCK_DELETE, VD_BLOB_TREE_FORWARD);
        vd_blob_t *blob = nullptr;
        ASSERT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        ASSERT_NE(blob, nullptr);
        EXPECT_ZR_OK(vd_blob_delete(blob, p.log));
        vd_blob_destroy(blob);
        vd_blob_tree_iterator_destroy(it);
        vd_transaction_finish_operation(p.transaction);
        ASSERT_ZR_OK(p.commit());
        // Only the first BLOB uses blocklet 2, so its right count is 1 and the verification has to
        // lower 4 to 1.
        ASSERT_ZR_OK(set_count(p, cluster[2], all[2], 4)); // high
        // Both BLOBs use blocklet 0, so its right count is 2 and the verification has to raise 1
        // to 2.
        ASSERT_ZR_OK(set_count(p, cluster[0], all[0], 1)); // low
        ASSERT_ZR_OK(p.close());
    };
    // This is the part that is cut short. Its errors are dropped rather than asserted, since a
    // call that fails here is no verdict; only the state found after the reopen is judged. The
    // commit and the close are still tried when the verification returns an error.
    m.change = [&](const std::string &root) {
        vd_test::log_capture log;
        component_pool p(root_of(root));
        p.log = log.log();
        if (zr_errstack_t *error = p.open()) {
            drop(error);
            return;
        }
        drop(vd_verify_references_of_clusters(p.pool, p.log, p.view(), false, nullptr, nullptr));
        drop(p.commit());
        drop(p.close());
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        ffs::layer fs(root);
        // Declared before the pool, so the log is still alive when the pool that writes to it is
        // destroyed.
        vd_test::log_capture log;
        component_pool p(root_of(root));
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        ASSERT_ZR_OK(
            vd_verify_references_of_clusters(p.pool, p.log, p.view(), false, nullptr, nullptr));
        ASSERT_ZR_OK(p.commit());
        // Blocklets 0 to 6 are the ones a BLOB still uses, so here a missing cluster or blocklet
        // is a failure. Number 7, the orphan, is treated apart below.
        for (size_t i = 0; i < 7; ++i) {
            vd_cluster_t *c = nullptr;
            ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, cluster[i], 0, &c));
            ASSERT_NE(c, nullptr);
            const int64_t k = vd_cluster_find_blocklet(c, p.hash_of(all[i]).data());
            EXPECT_GE(k, 0) << "blocklet " << i;
            // The lookup is expected, not asserted: an assertion would leave the lambda with the
            // cluster still checked out.
            if (k >= 0) {
                EXPECT_EQ(vd_cluster_blocklets_get_reference_count(vd_cluster_get_blocklets(c),
                                                                   static_cast<uint32_t>(k)),
                          i < 2 ? 2u : 1u)
                    << "blocklet " << i;
            }
            EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        }
        {
            // The orphan is compacted away or left at count 0.
            vd_cluster_t *c = nullptr;
            ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, cluster[7], 0, &c));
            // Three outcomes pass: the cluster is gone, the cluster remains without the blocklet,
            // or the blocklet remains with count 0.
            if (c != nullptr) {
                const int64_t k = vd_cluster_find_blocklet(c, p.hash_of(all[7]).data());
                if (k >= 0) {
                    EXPECT_EQ(vd_cluster_blocklets_get_reference_count(vd_cluster_get_blocklets(c),
                                                                       static_cast<uint32_t>(k)),
                              0u);
                }
                EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
            }
        }
        // Tags 1 and 2 as stored in the setup. The counts alone would not show lost data, so both
        // BLOBs are read back and compared byte for byte: 72000 bytes for the first, 36000 for the
        // second.
        for (const auto &[n, which] : {std::pair{1, FIRST}, std::pair{2, SECOND}}) {
            bytes_t bytes;
            EXPECT_ZR_OK(p.read(tag(p, static_cast<uint8_t>(n)), &bytes));
            EXPECT_EQ(bytes, joined(pick(all, which)));
        }
        EXPECT_ZR_OK(p.close());
    };
    // The lower bound keeps the test from passing when the matrix found next to nothing to cut
    // short.
    EXPECT_GT(ffs::run_crash_matrix(dir.path(), m), 5u);
}

} // namespace
