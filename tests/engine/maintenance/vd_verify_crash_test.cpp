// A Full verify that repairs what it finds, cut short at every change in both crash modes: after
// the reopen no BLOB reads worse than before the verify, and once a second verify has run a
// third has nothing left to repair.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_verify.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using bytes = std::vector<uint8_t>;

constexpr uint32_t FULL = 0x7F;

bool quiet(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
    return error == nullptr;
}

// The BLOBs: 1 with a copy of every blocklet, 2 without; a blocklet of each damaged on disk and
// one of 2's counted twice.
struct layout {
    std::vector<bytes> copied, single;
    std::vector<uint32_t> copies; // the cluster of each of 1's copies
};

// How a BLOB reads: 0 whole, 1 refused with code 5 or 6, 2 other bytes or another failure.
int reads(korvane_test::component_pool &p, uint32_t n, const std::vector<bytes> &blocklets) {
    bytes back;
    zr_errstack_t *error = p.read(vd_delete_rig::tag_of(n, p.tag_width()), &back);
    const uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
    quiet(error);
    if (code == 0)
        return back == vd_delete_rig::joined(blocklets) ? 0 : 2;
    return code == 5 || code == 6 ? 1 : 2;
}

// The pool's verify, with what it logged at Warning and above.
struct verified {
    uint32_t code = 0, status = 0;
    std::vector<std::string> lines;
};

verified full_verify(korvane_test::component_pool &p, vd_test::log_capture &log) {
    log.clear();
    verified v;
    zr_errstack_t *error =
        vd_verify_repository(p.transaction, p.log, FULL, false, nullptr, &v.status);
    v.code = error != nullptr ? zr_errstack_get_code(error) : 0;
    quiet(error);
    for (const auto &m : log.all())
        if (m.level >= ZR_LOG_WARNING)
            v.lines.push_back(m.text);
    return v;
}

void plant(const std::string &root, layout &l) {
    std::mt19937_64 rng{6969};
    l.copied = vd_delete_rig::blocklets(rng, 4, 3000);
    l.single = vd_delete_rig::blocklets(rng, 3, 2800);
    vd_test::log_capture log;
    korvane_test::component_pool p(root);
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    korvane_test::component_pool_stored s1, s2;
    ASSERT_ZR_OK(p.store(vd_delete_rig::tag_of(1, p.tag_width()), l.copied,
                         korvane_test::COMPONENT_POOL_COPY, &s1));
    ASSERT_ZR_OK(p.store(vd_delete_rig::tag_of(2, p.tag_width()), l.single, 0, &s2));
    l.copies = s1.copies;
    // A count one too high on 2's last blocklet.
    {
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, s2.clusters[2], 0, &c));
        ASSERT_NE(c, nullptr);
        const int64_t at = vd_cluster_find_blocklet(c, p.hash_of(l.single[2]).data());
        ASSERT_GE(at, 0);
        vd_cluster_set_blocklet_reference_count(c, p.log, nullptr, static_cast<uint32_t>(at), 2,
                                                nullptr);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        ASSERT_ZR_OK(p.commit());
    }
    const std::string one = korvane_test::cluster_body_path(p.pool, s1.clusters[1]);
    const std::string two = korvane_test::cluster_body_path(p.pool, s2.clusters[0]);
    ASSERT_ZR_OK(p.close());
    for (const auto &[path, blocklet] :
         {std::pair{one, &l.copied[1]}, std::pair{two, &l.single[0]}}) {
        std::string body = ffs::read_file(path);
        const size_t at = body.find(std::string(blocklet->begin(), blocklet->end()));
        ASSERT_NE(at, std::string::npos) << "the body stores its blocklets plainly";
        body[at + 100] = char(body[at + 100] ^ 0x5A);
        ffs::write_file(path, body);
    }
}

// What a verify may still report once the pool holds nothing it can mend: 2's damaged
// blocklet, which has no copy.
bool mends(const std::string &line) {
    return line.find("Fixed") != std::string::npos || line.find("Repaired") != std::string::npos;
}

class VdVerifyCrash : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdVerifyCrash,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

TEST_P(VdVerifyCrash, AFullVerifyCutShortLeavesNothingWorseAndTheNextOneMendsTheRest) {
    ffs::matrix_dir dir("verify_crash");
    layout l;
    uint64_t mended_late = 0;
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    m.in_child = true;
    // The verify's threads make a change or two fewer on some runs.
    m.varying_changes = true;
    // Some 530 changes: the first and last few and every sixteenth between keep both modes well
    // inside a minute under the sanitizers.
    m.sample = ffs::sample_ends_and_every(6, 16);
    m.setup = [&](const std::string &root) { plant(root, l); };
    m.change = [&](const std::string &root) {
        vd_test::log_capture log;
        korvane_test::component_pool p(root);
        p.log = log.log();
        if (!quiet(p.open()))
            return;
        full_verify(p, log);
        quiet(p.close());
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        ffs::layer fs(root);
        vd_test::log_capture log;
        korvane_test::component_pool p(root);
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        // Before the verify both BLOBs refuse to read: neither may now read other bytes.
        EXPECT_LT(reads(p, 1, l.copied), 2);
        EXPECT_LT(reads(p, 2, l.single), 2);
        const verified second = full_verify(p, log);
        EXPECT_EQ(second.code, 0u);
        EXPECT_EQ(second.status, 1u) << "2's damaged blocklet has no copy";
        if (std::any_of(second.lines.begin(), second.lines.end(), mends)) {
            ++mended_late;
            EXPECT_LE(at.n, at.total) << "the uncut verify left something to mend";
        }
        EXPECT_EQ(reads(p, 1, l.copied), 0) << "repaired from its copies";
        EXPECT_EQ(reads(p, 2, l.single), 1);
        const verified third = full_verify(p, log);
        EXPECT_EQ(third.code, 0u);
        EXPECT_EQ(third.status, 1u);
        for (const std::string &line : third.lines) {
            EXPECT_FALSE(mends(line)) << line;
        }
        // The copies outlive every verify: no BLOB names them, yet they are no orphans.
        for (size_t k = 0; k < l.copied.size(); ++k) {
            bool kept = false;
            for (const auto &r : korvane_test::cluster_records(p.view(), l.copies[k]))
                kept |= (r.flags & VD_BLOCKLET_FLAG_COPY) != 0 &&
                        bytes(r.hash.bytes, r.hash.bytes + 16) == p.hash_of(l.copied[k]);
            EXPECT_TRUE(kept) << "copy " << k;
        }
        EXPECT_ZR_OK(p.close());
    };
    const uint64_t total = ffs::run_crash_matrix(dir.path, m);
    EXPECT_GT(total, 10u);
    EXPECT_GT(mended_late, 0u) << "crashes before the repairs left them to the second verify";
}

} // namespace
