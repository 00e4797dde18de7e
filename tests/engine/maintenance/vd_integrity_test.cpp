// Integrity tracking over a real master journal: which clusters an unclean stop leaves to be
// checked, each checked once per pool open, and the pool clean again after a verification.
#include "engine/maintenance/vd_integrity.h"

#include "engine/cluster/vd_cluster.h"
#include "tests/engine/maintenance/vd_journal_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

using namespace vd_journal_rig;

struct cluster_deleter {
    void operator()(vd_cluster_t *c) const { vd_cluster_destroy(c); }
};
using cluster_ptr = std::unique_ptr<vd_cluster_t, cluster_deleter>;

enum class journals { clean, pending, damaged };

struct opened {
    pool_root p;
    vd_master_journal_t *master = nullptr;
    vd_integrity_t *integrity = nullptr;

    opened(journals kind, bool unclean, int64_t unclean_state) {
        if (kind == journals::pending)
            p.write_journal(0, {9, 4});
        if (kind == journals::damaged) {
            p.write_journal(1, {});
            std::fstream f(p.file(1), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(20);
            f.put('\x01');
        }
        vd_states_set(p.states, VD_STATES_INTEGRITY_TAG, 7);
        vd_states_set(p.states, VD_STATES_UNCLEAN_SHUTDOWN, unclean_state);
        EXPECT_ZR_OK(p.open(&master));
        EXPECT_ZR_OK(
            vd_integrity_create(master, p.log.log(), p.stats.s, p.states, unclean, &integrity));
    }
    ~opened() {
        vd_integrity_destroy(integrity);
        EXPECT_ZR_OK(vd_master_journal_close(master, p.log.log()));
    }
    // A cluster as read back from disk, stamped in an earlier open.
    cluster_ptr cluster(uint32_t number) {
        cluster_ptr c(vd_cluster_create(number, true, p.settings, p.states));
        vd_cluster_set_integrity_tag(c.get(), 7);
        return c;
    }
    // The clusters among 1..10 a check-out would check now.
    std::vector<uint32_t> to_check() {
        std::vector<uint32_t> out;
        for (uint32_t n = 1; n <= 10; ++n)
            if (vd_integrity_must_check(integrity, cluster(n).get()))
                out.push_back(n);
        return out;
    }
};

const std::vector<uint32_t> ALL{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The pool's state at open decides what is checked; whenever anything is, the integrity tag
// moves on so that no earlier open's stamp counts.
TEST(VdIntegrity, WhatAnOpenChecks) {
    struct row {
        const char *name;
        journals kind;
        bool unclean;
        int64_t unclean_state;
        bool checking;
        std::vector<uint32_t> checked;
        const char *warning;
    };
    const row rows[] = {
        {"clean", journals::clean, false, 0, false, {}, nullptr},
        {"unclean stop, clean journals",
         journals::clean,
         true,
         0,
         true,
         {},
         "The Vollerand was uncleanly shut down."},
        {"unclean earlier, not yet verified",
         journals::clean,
         false,
         1,
         true,
         {},
         "The Vollerand has been shut down uncleanly in the past and verify has not "
         "yet\ncompleted."},
        {"journals left open", journals::pending, false, 0, true, {4, 9}, nullptr},
        {"journals damaged", journals::damaged, true, 0, true, ALL,
         "The Vollerand was uncleanly shut down."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        opened o(r.kind, r.unclean, r.unclean_state);
        EXPECT_EQ(vd_integrity_is_checking(o.integrity), r.checking);
        EXPECT_EQ(o.to_check(), r.checked);
        EXPECT_EQ(vd_states_get(o.p.states, VD_STATES_INTEGRITY_TAG), r.checking ? 8 : 7);
        EXPECT_EQ(vd_states_get(o.p.states, VD_STATES_UNCLEAN_SHUTDOWN),
                  r.unclean || r.unclean_state == 1 ? 1 : 0);
        EXPECT_EQ(vd_statistics_get(o.p.stats.s, VD_STAT_UNCLEAN_SHUTDOWN_COUNT),
                  r.unclean ? 1 : 0);
        auto warnings = o.p.log.at(ZR_LOG_WARNING);
        bool warned = false;
        for (const auto &w : warnings)
            warned = warned || (r.warning != nullptr && w == r.warning);
        EXPECT_EQ(warned, r.warning != nullptr);
    }
}

// A checked cluster carries this open's tag and is not checked again, also while every
// cluster is to be checked; stopping the check ends it for the rest.
TEST(VdIntegrity, EachClusterIsCheckedOncePerOpen) {
    for (journals kind : {journals::pending, journals::damaged}) {
        SCOPED_TRACE(kind == journals::pending ? "listed" : "all");
        opened o(kind, false, 0);
        cluster_ptr four = o.cluster(4);
        EXPECT_TRUE(vd_integrity_must_check(o.integrity, four.get()));
        vd_integrity_mark_checked(o.integrity, four.get());
        EXPECT_EQ(vd_cluster_get_integrity_tag(four.get()), 8u);
        EXPECT_FALSE(vd_integrity_must_check(o.integrity, four.get()));
        cluster_ptr nine = o.cluster(9);
        EXPECT_TRUE(vd_integrity_must_check(o.integrity, nine.get()));
        vd_integrity_stop_checking_clusters(o.integrity);
        EXPECT_FALSE(vd_integrity_must_check(o.integrity, nine.get()));
        EXPECT_TRUE(vd_integrity_is_checking(o.integrity));
    }
}

// A finished verification recovers the journals and the pool counts as clean again: the next
// open checks nothing.
TEST(VdIntegrity, AFinishedVerificationMakesThePoolClean) {
    opened o(journals::damaged, true, 0);
    ASSERT_ZR_OK(vd_integrity_finish(o.integrity, o.p.log.log()));
    EXPECT_FALSE(vd_integrity_is_checking(o.integrity));
    EXPECT_EQ(o.to_check(), std::vector<uint32_t>{});
    EXPECT_EQ(vd_states_get(o.p.states, VD_STATES_UNCLEAN_SHUTDOWN), 0);
    EXPECT_FALSE(vd_master_journal_was_damaged(o.master));
    EXPECT_EQ(read_size(o.p.file(1)), 512u);

    vd_integrity_t *next = nullptr;
    ASSERT_ZR_OK(
        vd_integrity_create(o.master, o.p.log.log(), o.p.stats.s, o.p.states, false, &next));
    EXPECT_FALSE(vd_integrity_is_checking(next));
    vd_integrity_destroy(next);
}

} // namespace
