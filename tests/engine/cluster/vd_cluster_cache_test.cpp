// The cluster cache over a real pool directory: clusters made, filled, written, evicted and read
// back after a reopen; the check-out flags; the header cache growing when everything is held;
// the body budget's wait; blocklet reads of incomplete clusters through their extents; damaged
// clusters verified directly and at check-out.
#include "engine/cluster/vd_cluster_cache.h"

#include "engine/maintenance/vd_blob_budget.h"
#include "engine/maintenance/vd_integrity.h"
#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vd_cache_test;

// Six clusters through a header cache of three and a body budget of two: made, filled, counted,
// written, evicted along the way, and after a reopen read back whole and blocklet by blocklet.
TEST(VdClusterCache, ClustersComeBackAfterAReopen) {
    cache_fixture f(3, 2);
    std::mt19937_64 rng(62);
    std::map<uint32_t, model_cluster> model;
    for (uint32_t n = 1; n <= 6; ++n) {
        vd_cluster_t *c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(vd_cluster_is_complete(c));
        fill(f, c, model[n], rng, 4);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        if (n % 2 == 0) {
            ASSERT_ZR_OK(f.write({n - 1, n}));
        }
    }
    EXPECT_EQ(f.count(VD_STAT_STORED_CLUSTER_NEW), 6);
    // Counts changed on clusters that were evicted by then: header-only changes.
    for (uint32_t n : {1u, 4u}) {
        vd_cluster_t *c = f.checkout(n);
        ASSERT_NE(c, nullptr);
        vd_cluster_increment_blocklet_reference_count(f.stats.s, f.log.log(), c, 0, 1);
        ++model[n].counts[0];
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
    ASSERT_ZR_OK(vd_cluster_cache_flush(f.cache, f.log.log()));
    f.close();
    f.open();
    for (auto &[n, m] : model) {
        SCOPED_TRACE(n);
        for (uint32_t flags : {0u, VD_CLUSTER_CACHE_COMPLETE}) {
            vd_cluster_t *c = f.checkout(n, flags);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(vd_cluster_is_complete(c), flags != 0);
            expect_holds(f, c, m);
            ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        }
    }
    EXPECT_EQ(vd_cluster_cache_get_highest_cluster_number(f.cache, f.log.log()), 6u);
}

TEST(VdClusterCache, CheckoutFlags) {
    cache_fixture f(4, 4);
    {
        vd_cluster_t *c = f.checkout(3, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        std::mt19937_64 rng(1);
        model_cluster m;
        fill(f, c, m, rng, 2);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        ASSERT_ZR_OK(f.write({3}));
        f.close();
        f.open();
    }
    struct row {
        const char *what;
        uint32_t number, flags;
        bool cluster;
    };
    const row rows[] = {
        {"a number above the highest is new and complete", 9, 0, true},
        {"not cached, cached only", 3, VD_CLUSTER_CACHE_CACHED_ONLY, false},
        {"read from the log", 3, 0, true},
        {"cached now, cached only", 3, VD_CLUSTER_CACHE_CACHED_ONLY, true},
        {"a number at or below the highest never written reads empty", 2, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vd_cluster_t *c = f.checkout(r.number, r.flags);
        ASSERT_EQ(c != nullptr, r.cluster);
        if (c == nullptr)
            continue;
        EXPECT_EQ(vd_cluster_get_number(c), r.number);
        if (r.number == 9) {
            EXPECT_TRUE(vd_cluster_is_complete(c));
        }
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
    // Held elsewhere (here: by this caller), a try gets nothing and leaves the holder alone.
    vd_cluster_t *held = f.checkout(3);
    EXPECT_EQ(f.checkout(3, VD_CLUSTER_CACHE_TRY), nullptr);
    EXPECT_FALSE(vd_cluster_cache_is_cluster_idle(f.cache, 3));
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, held));
    EXPECT_TRUE(vd_cluster_cache_is_cluster_idle(f.cache, 3));

    // A budget without header reads left refuses to read one, unless the header cache is full.
    vd_blob_budget_t *budget = vd_blob_budget_create(1 << 20, 0, 0, ~0ull);
    f.close();
    f.open();
    vd_cluster_t *c = nullptr;
    EXPECT_ZR_OK(vd_cluster_cache_checkout(f.cache, f.log.log(), budget, 3, 0, &c));
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(f.count(VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
    vd_blob_budget_destroy(budget);

    // Blocklets added to a cluster that had none count it once as an empty cluster filled.
    vd_cluster_t *empty = f.checkout(2, VD_CLUSTER_CACHE_COMPLETE);
    model_cluster m;
    std::mt19937_64 rng(2);
    fill(f, empty, m, rng, 1);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, empty));
    empty = f.checkout(2, VD_CLUSTER_CACHE_COMPLETE);
    fill(f, empty, m, rng, 1);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, empty));
    EXPECT_EQ(f.count(VD_STAT_STORED_CLUSTER_EMPTY), 1);
}

// With every cached cluster held, the header cache takes one more and says so each time.
TEST(VdClusterCache, HeaderCacheGrowsWhenAllAreHeld) {
    cache_fixture f(2, 8);
    std::vector<vd_cluster_t *> held;
    for (uint32_t n = 1; n <= 4; ++n)
        held.push_back(f.checkout(n));
    size_t grown = 0;
    for (const std::string &t : f.log.at(ZR_LOG_INFORMATION))
        grown += t.find("Cluster header cache is too small. Increasing cache size.") !=
                 std::string::npos;
    EXPECT_EQ(grown, 2u);
    for (vd_cluster_t *c : held)
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

// A blocking reservation while every body in memory is held gives up after its limit, naming
// what it asked for; once a body is free the same check-out goes through.
TEST(VdClusterCache, ABodyReservationDoesNotWaitForEver) {
    cache_fixture f(8, 2);
    vd_cluster_t *a = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    vd_cluster_t *b = f.checkout(2, VD_CLUSTER_CACHE_COMPLETE);
    vd_cluster_t *c = nullptr;
    zr_errstack_t *error =
        vd_cluster_cache_checkout_no_budget(f.cache, f.log.log(), 3, VD_CLUSTER_CACHE_COMPLETE, &c);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10019u);
    EXPECT_NE(zr_test::stack_lines(error).find("by 65536 bytes"), std::string::npos);
    zr_errstack_destroy(error);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(vd_cluster_cache_is_cluster_idle(f.cache, 3));
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, a));
    c = f.checkout(3, VD_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(c, nullptr);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, b));
}

// Reads of an incomplete cluster load aligned extents around the blocklets they lack, joining
// blocklets no further apart than the gap; later reads are hits.
TEST(VdClusterCache, BlockletReadsThroughExtents) {
    cache_fixture f(4, 4, {{VD_SETTING_RETRIEVE_MAX_GAP_SIZE, 0}});
    std::mt19937_64 rng(5);
    model_cluster m;
    vd_cluster_t *c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    fill(f, c, m, rng, 5);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    ASSERT_ZR_OK(f.write({1}));
    f.close();
    f.open();
    struct row {
        const char *what;
        std::vector<uint32_t> blocklets;
        uint32_t extents_after; // in the cluster's blocklet cache
        int64_t hits;           // added by the read
    };
    const row rows[] = {
        {"adjacent blocklets join one extent", {0, 1}, 1, 0},
        {"the same again are hits", {1, 0}, 1, 2},
        {"a blocklet a gap away loads its own extent", {3}, 2, 0},
        {"the last blocklet: cut at the body's end", {4}, 3, 0},
        {"hits and misses together", {0, 2, 4}, 4, 2},
    };
    c = f.checkout(1);
    ASSERT_FALSE(vd_cluster_is_complete(c));
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int64_t hits = f.count(VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS);
        std::vector<std::vector<uint8_t>> out(r.blocklets.size(), std::vector<uint8_t>(16384));
        std::vector<vd_cluster_blocklet_read_t> requests;
        for (size_t k = 0; k < r.blocklets.size(); ++k)
            requests.push_back({out[k].data(), 16384, r.blocklets[k], 0, 0, 0});
        ASSERT_ZR_OK(vd_cluster_cache_read_blocklets(f.cache, f.log.log(), c, 0, nullptr,
                                                     requests.data(), uint32_t(requests.size())));
        for (size_t k = 0; k < requests.size(); ++k) {
            EXPECT_EQ(requests[k].index, r.blocklets[k]); // in the caller's order
            ASSERT_EQ(requests[k].length, m.data[r.blocklets[k]].size());
            EXPECT_EQ(0, memcmp(out[k].data(), m.data[r.blocklets[k]].data(), requests[k].length));
        }
        EXPECT_EQ(f.count(VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS) - hits, r.hits);
        vd_blocklet_cache_t *bc = f.entry(1)->blocklets;
        ASSERT_NE(bc, nullptr);
        EXPECT_EQ(bc->count, r.extents_after);
        for (uint32_t i = 0; i < bc->count; ++i)
            EXPECT_LE(uint64_t(bc->extents[i].offset) + bc->extents[i].length,
                      vd_cluster_get_body_length(c));
    }
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

// A header-only change reaches the log without touching the body file.
TEST(VdClusterCache, AHeaderChangeLeavesTheBodyAlone) {
    cache_fixture f(4, 4);
    std::mt19937_64 rng(8);
    model_cluster m;
    vd_cluster_t *c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    fill(f, c, m, rng, 3);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    ASSERT_ZR_OK(f.write({1, 7})); // 7 is not cached: nothing to write for it
    struct stat before;
    ASSERT_EQ(stat(f.body_path(1).c_str(), &before), 0);
    c = f.checkout(1);
    vd_cluster_increment_blocklet_reference_count(f.stats.s, f.log.log(), c, 2, 1);
    ++m.counts[2];
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    ASSERT_ZR_OK(f.write({1}));
    struct stat after;
    ASSERT_EQ(stat(f.body_path(1).c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    f.close();
    f.open();
    c = f.checkout(1);
    expect_holds(f, c, m);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

// A list written with its clusters kept complete hands each body to the queue without a copy.
// A check-out while that write is still queued (here held in error) gets a body of its own: what
// the cluster gains then stays out of the queued write, which puts down the body as listed.
TEST(VdClusterCache, AChangeWhileTheBodyIsQueuedStaysOutOfThatWrite) {
    namespace ffs = korvane_test::fault_fs;
    cache_fixture f(4, 4);
    std::mt19937_64 rng(11);
    model_cluster m;
    vd_cluster_t *c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    fill(f, c, m, rng, 3);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    std::vector<uint8_t> listed;
    {
        ffs::layer fs(f.dir.path());
        fs.inject({ffs::kind::write, 1, EIO, 0, UINT64_MAX, ""});
        zr_errstack_t *error = f.write({1});
        ASSERT_NE(error, nullptr);
        zr_errstack_destroy(error);
        c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(vd_cluster_body_is_shared(vd_cluster_get_body(c)));
        const uint8_t *bytes = vd_cluster_body_get_buffer(vd_cluster_get_body(c));
        listed.assign(bytes, bytes + vd_cluster_get_body_length(c));
        fill(f, c, m, rng, 2);
        ASSERT_EQ(m.data.size(), 5u);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        fs.clear_faults();
        ASSERT_ZR_OK(vd_cluster_cache_wait_queue_idle(f.cache, f.log.log()));
    }
    std::ifstream in(f.body_path(1), std::ios::binary);
    const std::vector<uint8_t> on_disk{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(on_disk, listed);
    ASSERT_ZR_OK(f.write({1}));
    f.close();
    f.open();
    c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(c, nullptr);
    expect_holds(f, c, m);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

// With room for one body, each new cluster fills the buffer of the body evicted for it: what it
// holds and writes is its own, never what the buffer held before.
TEST(VdClusterCache, ANewBodyInAReusedBufferHoldsOnlyItsOwnBytes) {
    cache_fixture f(4, 1);
    std::mt19937_64 rng(12);
    std::map<uint32_t, model_cluster> model;
    std::map<uint32_t, uint32_t> lengths;
    for (uint32_t n = 1; n <= 3; ++n) {
        vd_cluster_t *c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        fill(f, c, model[n], rng, n == 1 ? 6 : 1);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        ASSERT_ZR_OK(f.write({n}));
        c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        lengths[n] = vd_cluster_get_body_length(c);
        expect_holds(f, c, model[n]);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
    EXPECT_LT(lengths[2], lengths[1]);
    for (auto &[n, m] : model) {
        SCOPED_TRACE(n);
        struct stat st;
        ASSERT_EQ(stat(f.body_path(n).c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), lengths[n]);
        vd_cluster_t *c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        expect_holds(f, c, m);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
}

} // namespace

namespace {

// A blocklet found corrupt at check-in copies the cluster into the quarantine, unless the copy
// would take the quarantine past ClusterBodyQuarantineQuota: then one Warning says so.
TEST(VdClusterCache, CorruptionForensicsStayInsideTheQuota) {
    struct row {
        const char *what;
        int64_t quota;
        int64_t held; // already in the quarantine
        bool copied;
    };
    const row rows[] = {
        {"room in the quota", 1 << 30, 0, true},
        {"the body alone is beyond it", 100, 0, false},
        {"earlier copies fill it", 1 << 20, (1 << 20) - 1000, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cache_fixture f(4, 4, {{VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA, r.quota}});
        korvane_test::TempDir root("quarantine");
        ASSERT_ZR_OK(zr_quarantine_create(root.path().c_str(), 1ull << 32, &f.quarantine));
        f.close();
        f.open();
        std::mt19937_64 rng(9);
        model_cluster m;
        vd_cluster_t *c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
        fill(f, c, m, rng, 3);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        ASSERT_ZR_OK(f.write({1}));
        vd_statistics_set(f.stats.s, nullptr, VD_STAT_QUARANTINE_DISK, r.held);
        c = f.checkout(1);
        vd_cluster_set_blocklet_flags(c, 1, VD_BLOCKLET_FLAG_CORRUPT, true);
        vd_cluster_set_modified(c, VD_CLUSTER_MODIFIED_HEADER);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        EXPECT_EQ(f.count(VD_STAT_QUARANTINE_DISK) > r.held, r.copied);
        size_t skipped = 0;
        for (const std::string &t : f.log.at(ZR_LOG_WARNING))
            skipped += t.find("Corruption forensics for cluster 1 skipped") != std::string::npos;
        EXPECT_EQ(skipped, r.copied ? 0u : 1u);
        // The body is still where it was, whole.
        f.close();
        zr_quarantine_destroy(f.quarantine);
        f.quarantine = nullptr;
        f.open();
        c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(vd_cluster_get_blocklet_count(c), 3u);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
}

} // namespace

namespace {

// A cache that never started only frees its record; one told to start at once whose start fails
// (an ageing algorithm it does not know) answers the error and no cache.
TEST(VdClusterCache, StartingAndNotStarting) {
    struct row {
        const char *what;
        bool start_now;
        int64_t algorithm;
        bool fails;
    };
    const row rows[] = {
        {"never started", false, 0, false},
        {"started at once", true, 1, false},
        {"started at once with a bad ageing algorithm", true, 3, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        korvane_test::TempDir dir("cache_start");
        cache_fixture f(dir.path(), true, 4, 4,
                        {{VD_SETTING_CLUSTER_CACHE_AGING_ALGORITHM, r.algorithm}});
        vd_cluster_cache_t *cache = nullptr;
        zr_errstack_t *error =
            vd_cluster_cache_create(f.log.log(), f.stats.s, f.states, f.pool_dir, f.settings,
                                    nullptr, nullptr, r.start_now, &cache);
        EXPECT_EQ(error != nullptr, r.fails) << zr_test::stack_lines(error);
        if (error != nullptr)
            zr_errstack_destroy(error);
        EXPECT_EQ(cache == nullptr, r.fails);
        if (cache != nullptr) {
            EXPECT_EQ(vd_cluster_cache_is_started(cache), r.start_now);
            EXPECT_ZR_OK(vd_cluster_cache_empty(cache, f.log.log()));
        }
    }
}

} // namespace

namespace {

// A body byte flipped in blocklet 1 of three. Verifying the cluster, or checking it out while the
// integrity tracker distrusts it, answers no error and the cluster, its damage flagged; the
// tracker's tag marks it checked either way.
TEST(VdClusterCache, VerificationFlagsADamagedCluster) {
    struct row {
        const char *what;
        bool flipped;
        bool listed;   // the integrity tracker names the cluster
        bool checkout; // checked by the check-out, not by a verification call
        bool checked;  // the cluster comes back checked (complete, tag stamped)
    };
    const row rows[] = {
        {"verified, sound", false, false, false, true},
        {"verified, a body byte flipped", true, false, false, true},
        {"checked out distrusted, sound", false, true, true, true},
        {"checked out distrusted, a body byte flipped", true, true, true, true},
        {"checked out trusted, a body byte flipped", true, false, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cache_fixture f(4, 4);
        std::mt19937_64 rng(125);
        model_cluster m;
        vd_cluster_t *c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
        fill(f, c, m, rng, 3);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        ASSERT_ZR_OK(f.write({1}));
        vd_cluster_blocklet_t b;
        vd_cluster_get_blocklet_record(f.entry(1)->cluster, 1, &b);
        const std::string path = f.body_path(1);
        f.close();
        if (r.flipped) {
            std::string body = korvane_test::fault_fs::read_file(path);
            body[b.offset + b.serialised_length / 2] ^= 0x01;
            korvane_test::fault_fs::write_file(path, body);
        }
        vd_integrity_t *integrity = nullptr;
        ASSERT_ZR_OK(
            vd_integrity_create(nullptr, f.log.log(), f.stats.s, f.states, true, &integrity));
        if (r.listed) {
            const uint32_t one = 1;
            zr_array_append(integrity->clusters, &one);
        }
        ASSERT_ZR_OK(vd_cluster_cache_create(f.log.log(), f.stats.s, f.states, f.pool_dir,
                                             f.settings, integrity, nullptr, true, &f.cache));
        c = f.checkout(1, r.checkout ? 0 : VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        if (!r.checkout) {
            bool corrupt = !r.flipped;
            ASSERT_ZR_OK(
                vd_cluster_cache_verify_cluster(f.cache, f.log.log(), nullptr, c, 1, &corrupt));
            EXPECT_EQ(corrupt, r.flipped);
        }
        EXPECT_EQ(vd_cluster_is_complete(c), r.checked);
        EXPECT_EQ(vd_cluster_get_integrity_tag(c) == integrity->tag, r.checked);
        // The damaged blocklet's hash is kept, flagged corrupt (a rebuilt header holds what the
        // body now has beside it).
        const std::vector<uint8_t> hash = md5(m.data[1]);
        uint32_t flagged = 0;
        for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(c); ++i) {
            vd_cluster_get_blocklet_record(c, i, &b);
            if (memcmp(b.hash.bytes, hash.data(), hash.size()) == 0)
                flagged += (b.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0;
        }
        EXPECT_EQ(flagged, r.flipped && r.checked ? 1u : 0u);
        EXPECT_EQ(vd_cluster_get_corrupt_count(c), r.flipped && r.checked ? 1u : 0u);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        f.close();
        vd_integrity_destroy(integrity);
    }
}

// A check the integrity tracker asks for that cannot run (the cluster's body write failed and
// fails again) lends nothing out: the check-out answers the error and holds no key, and once the
// write goes through the cluster is checked and lent.
TEST(VdClusterCache, ACheckThatCannotRunLendsNothing) {
    namespace ffs = korvane_test::fault_fs;
    cache_fixture f(4, 4);
    f.close();
    vd_integrity_t *integrity = nullptr;
    ASSERT_ZR_OK(vd_integrity_create(nullptr, f.log.log(), f.stats.s, f.states, true, &integrity));
    const uint32_t one = 1;
    zr_array_append(integrity->clusters, &one);
    ASSERT_ZR_OK(vd_cluster_cache_create(f.log.log(), f.stats.s, f.states, f.pool_dir, f.settings,
                                         integrity, nullptr, true, &f.cache));
    std::mt19937_64 rng(13);
    model_cluster m;
    vd_cluster_t *c = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    fill(f, c, m, rng, 3);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    {
        ffs::layer fs(f.dir.path());
        fs.inject({ffs::kind::write, 1, EIO, 0, UINT64_MAX, ""});
        zr_errstack_t *error = f.write({1});
        ASSERT_NE(error, nullptr);
        zr_errstack_destroy(error);
        // Made in this open, the cluster counts as checked; distrusted as one from before it.
        vd_cluster_set_integrity_tag(f.entry(1)->cluster, integrity->tag - 1);
        c = nullptr;
        error = vd_cluster_cache_checkout_no_budget(f.cache, f.log.log(), 1, 0, &c);
        ASSERT_NE(error, nullptr);
        zr_errstack_destroy(error);
        EXPECT_EQ(c, nullptr);
        fs.clear_faults();
        ASSERT_ZR_OK(vd_cluster_cache_wait_queue_idle(f.cache, f.log.log()));
    }
    c = f.checkout(1, VD_CLUSTER_CACHE_TRY); // a key still held would make this fail
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vd_cluster_get_integrity_tag(c), integrity->tag);
    expect_holds(f, c, m);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    f.close();
    vd_integrity_destroy(integrity);
}

} // namespace
