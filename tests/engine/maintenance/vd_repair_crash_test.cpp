// Crashes at the changes of a cluster's repair from copies and of its compaction, in both crash
// modes: after the reopen every blocklet the cluster keeps reads back byte-exact, at once or once
// a second check has repaired what the crash tore, and the copies and every other cluster are
// as they were.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using bytes = std::vector<uint8_t>;

bool quiet(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
    return error == nullptr;
}

// What a cluster's header says of each blocklet: hash, reference count, flags, stored length.
using record_t = std::tuple<bytes, uint32_t, uint32_t, uint32_t>;

std::vector<record_t> records_of(korvane_test::component_pool &p, uint32_t number) {
    std::vector<record_t> out;
    for (const vd_cluster_blocklet_t &r : korvane_test::cluster_records(p.view(), number))
        out.emplace_back(bytes(r.hash.bytes, r.hash.bytes + 16), r.reference_count, r.flags,
                         r.length);
    return out;
}

bool logged(const vd_test::log_capture &log, const std::string &text) {
    for (const auto &m : log.all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

// The pool before the change: BLOB 1 of five blocklets in cluster `damaged`, each with a copy
// in another cluster; BLOB 2 beside it in the same cluster, deleted with its compaction left
// for later; then two of BLOB 1's blocklets damaged on disk.
struct layout {
    uint32_t damaged = 0;
    std::set<uint32_t> others; // every other cluster of the pool
    std::vector<bytes> kept;   // BLOB 1's blocklets
    std::vector<bytes> freed;  // BLOB 2's
    std::map<uint32_t, std::string> bodies;
    std::map<uint32_t, std::vector<record_t>> records;
};

// Each crash mode is a test of its own, so that the two run side by side.
class VdRepairCrash : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdRepairCrash,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

TEST_P(VdRepairCrash, ARepairAndACompactionCutShortKeepEveryKeptBlocklet) {
    ffs::matrix_dir dir("repair_crash");
    layout l;
    std::mt19937_64 rng{67};
    l.kept = vd_delete_rig::blocklets(rng, 5, 3000);
    l.freed = vd_delete_rig::blocklets(rng, 3, 2500);
    bool repaired = false;
    uint64_t seen_torn = 0;
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    // About 300 changes: every second one keeps the sanitizer build well inside its time.
    m.sample = ffs::sample_ends_and_every(10, 2);
    m.setup = [&](const std::string &root) {
        vd_test::log_capture log;
        korvane_test::component_pool p(root);
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        const bytes tag1 = vd_delete_rig::tag_of(1, p.tag_width());
        const bytes tag2 = vd_delete_rig::tag_of(2, p.tag_width());
        korvane_test::component_pool_stored s1, s2;
        ASSERT_ZR_OK(p.store(tag2, l.freed, 0, &s2));
        ASSERT_ZR_OK(p.store(tag1, l.kept, korvane_test::COMPONENT_POOL_COPY, &s1));
        l.damaged = s1.clusters[0];
        for (uint32_t c : s1.clusters)
            ASSERT_EQ(c, l.damaged);
        for (uint32_t c : s2.clusters)
            ASSERT_EQ(c, l.damaged) << "BLOB 2 belongs beside BLOB 1";
        for (uint32_t c : s1.copies) {
            ASSERT_NE(c, 0u);
            ASSERT_NE(c, l.damaged);
            l.others.insert(c);
        }
        vd_delete_request_t request{};
        vd_blob_tag_initialise(&request.tag, tag2.data(), p.tag_width());
        request.reference_count = 1;
        request.no_compact = 1;
        ASSERT_ZR_OK(vd_delete_blob(p.transaction, p.log, &request, nullptr));
        ASSERT_ZR_OK(p.commit());
        const std::string path = korvane_test::cluster_body_path(p.pool, l.damaged);
        for (uint32_t c : l.others) {
            l.bodies[c] = ffs::read_file(korvane_test::cluster_body_path(p.pool, c));
            l.records[c] = records_of(p, c);
        }
        ASSERT_ZR_OK(p.close());
        // A flipped byte in blocklet 1, and blocklet 3's bytes zeroed.
        std::string body = ffs::read_file(path);
        const auto find = [&](const bytes &b) {
            const size_t at = body.find(std::string(b.begin(), b.end()));
            EXPECT_NE(at, std::string::npos) << "the body stores its blocklets plainly";
            return at;
        };
        const size_t one = find(l.kept[1]), three = find(l.kept[3]);
        ASSERT_NE(one, std::string::npos);
        ASSERT_NE(three, std::string::npos);
        body[one + 100] = char(body[one + 100] ^ 0x5A);
        std::fill(body.begin() + long(three), body.begin() + long(three + 512), '\0');
        ffs::write_file(path, body);
    };
    m.change = [&](const std::string &root) {
        repaired = false;
        vd_test::log_capture log;
        korvane_test::component_pool p(root);
        p.log = log.log();
        if (!quiet(p.open()))
            return;
        bool incomplete = true;
        repaired = quiet(vd_verify_check_cluster(p.pool, p.view(), nullptr, false, false, true,
                                                 p.context, l.damaged, true, &incomplete, p.log)) &&
                   !incomplete && quiet(p.commit());
        uint64_t freed = 0;
        if (repaired)
            quiet(vd_cluster_compact(p.pool, p.view(), l.damaged, &freed, p.log));
        quiet(p.commit());
        quiet(p.close());
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        ffs::layer fs(root); // the check's own syncs need not wait for the disk
        vd_test::log_capture log;
        korvane_test::component_pool p(root);
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        // The second check repairs whatever the crash left torn in the cluster.
        bool incomplete = true;
        ASSERT_ZR_OK(vd_verify_check_cluster(p.pool, p.view(), nullptr, false, false, true,
                                             p.context, l.damaged, true, &incomplete, p.log));
        EXPECT_FALSE(incomplete);
        if (logged(log, "Repaired all referenced blocklets"))
            ++seen_torn;
        for (size_t k = 0; k < l.kept.size(); ++k)
            EXPECT_TRUE(vd_delete_rig::read_blocklet(p, l.damaged, p.hash_of(l.kept[k])) ==
                        l.kept[k])
                << "kept blocklet " << k;
        bytes back;
        EXPECT_ZR_OK(p.read(vd_delete_rig::tag_of(1, p.tag_width()), &back));
        EXPECT_TRUE(back == vd_delete_rig::joined(l.kept));
        if (at.n > at.total) { // the whole change ran: the compaction let BLOB 2's blocklets go
            for (const auto &r : records_of(p, l.damaged))
                for (const bytes &b : l.freed) {
                    EXPECT_NE(std::get<0>(r), p.hash_of(b)) << "a freed blocklet stayed";
                }
        }
        for (uint32_t c : l.others) {
            EXPECT_EQ(ffs::read_file(korvane_test::cluster_body_path(p.pool, c)), l.bodies[c])
                << "cluster " << c << "'s body changed";
            EXPECT_TRUE(records_of(p, c) == l.records[c]) << "cluster " << c << "'s header";
        }
        ASSERT_ZR_OK(p.close());
    };
    const uint64_t total = ffs::run_crash_matrix(dir.path, m);
    EXPECT_GT(total, 5u);
    // The last run was not cut: the repair took effect.
    EXPECT_TRUE(repaired);
    // Crashes before the repair's writes left the damage for the second check.
    EXPECT_GT(seen_torn, 0u);
}

} // namespace
