// Loading a large index, whose records are read and checked on several threads: the maps come
// out as one thread in order would make them, and a fault anywhere is found, the first in
// order reported.
#include "tests/engine/cluster/vd_cluster_header_index_test_support.h"

#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using vd_test::header_index_fixture;

constexpr uint64_t LOG = 50000;
constexpr uint64_t LAP = 12000; // the second lap's records: the load starts there and wraps

// The cluster written at the k-th entry: repeats scattered far apart, so that many clusters
// have older entries in other threads' pieces.
uint32_t cluster_of(uint64_t k) {
    return uint32_t(1 + (k * 7919) % 30011);
}

// The cluster of the entry at load position p (offset (LAP + p) % LOG), less one, is p - 1
// (p = 0 takes the last): the load's pieces of 4096 hold runs of cluster numbers, so that the
// map's threads, one to each quarter of the numbers, pass over most pieces. Past 49152 the
// numbers start again, so the first 848 clusters have two records. With four threads the
// first quarter ends at cluster 12288, the lowest of the fourth piece.
uint32_t cluster_in_runs(uint64_t k) {
    const uint64_t p = (k + LOG - LAP) % LOG;
    return uint32_t(1 + (p + LOG - 1) % LOG % 49152);
}

void write_laps(header_index_fixture &f, uint32_t (*cluster)(uint64_t) = cluster_of) {
    ASSERT_ZR_OK(f.open());
    std::vector<uint32_t> run;
    for (uint64_t k = 0; k < LOG + LAP; ++k) {
        run.push_back(cluster(k));
        if (run.size() == 1000 || k + 1 == LOG || k + 1 == LOG + LAP) {
            f.append((k + 1 - run.size()) % LOG, run);
            run.clear();
        }
    }
    f.close();
}

void put_record(header_index_fixture &f, const vd_cluster_header_log_header_t &h) {
    std::string bytes = ffs::read_file(f.file());
    uint8_t area[64];
    vd_cluster_header_log_header_write(area, &h);
    bytes.replace(h.offset * 64, 64, reinterpret_cast<const char *>(area), 64);
    ffs::write_file(f.file(), bytes);
}

TEST(VdClusterHeaderIndexConcurrency, ALargeIndexLoadsAsInOrder) {
    const struct {
        const char *name;
        uint32_t (*cluster)(uint64_t);
    } rows[] = {{"repeats scattered", cluster_of}, {"runs of cluster numbers", cluster_in_runs}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        header_index_fixture f;
        f.log_count = LOG;
        write_laps(f, r.cluster);
        std::map<uint32_t, uint64_t> newest;
        for (uint64_t k = 0; k < LOG + LAP; ++k)
            newest[r.cluster(k)] = k % LOG;
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        EXPECT_TRUE(f.log.at(6).empty()) << f.log.at(6)[0];
        EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), newest.size());
        EXPECT_EQ(vd_cluster_header_index_get_highest(f.index), newest.rbegin()->first);
        EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.index), LOG + LAP + 1);
        std::vector<uint32_t> at(LOG, 0);
        for (const auto &[c, o] : newest) {
            ASSERT_EQ(vd_cluster_header_index_find_cluster(f.index, c), o) << "cluster " << c;
            at[o] = c;
        }
        for (uint64_t o = 0; o < LOG; ++o)
            ASSERT_EQ(vd_cluster_header_index_cluster_at(f.index, o), at[o]) << "offset " << o;
    }
}

// Faults far into the load (other threads' pieces, both sides of the wrap): the index is
// emptied, and where two are found the warning is the one of the first in load order.
TEST(VdClusterHeaderIndexConcurrency, AFaultInAnyPieceEmptiesTheIndex) {
    struct row {
        const char *name;
        void (*damage)(header_index_fixture &);
        const char *warning;
        const char *not_warning;
    };
    const std::vector<row> rows = {
        {"a flipped byte late in the first read",
         [](header_index_fixture &f) { ffs::flip_byte(f.file(), 47321 * 64 + 9); },
         "Cluster header log index is corrupt.", nullptr},
        {"a flipped byte after the wrap",
         [](header_index_fixture &f) { ffs::flip_byte(f.file(), 8000 * 64 + 40); },
         "Cluster header log index is corrupt.", nullptr},
        {"a gap in the time stamps before a flipped byte",
         [](header_index_fixture &f) {
             // Offset 30000 holds entry 30000 (time stamp 30001) of the first lap.
             put_record(f, {30000, 30003, cluster_of(30000), 0, {}});
             ffs::flip_byte(f.file(), 45000 * 64 + 3);
         },
         "Time stamps are not continuous.", "Cluster header log index is corrupt."},
        // The load goes in pieces of 4096 records from offset 12000: 16096 and 32480 begin
        // pieces, 32479 ends one.
        {"a gap in the time stamps at the first record of a piece",
         [](header_index_fixture &f) {
             put_record(f, {16096, 16099, cluster_of(16096), 0, {}});
         },
         "Time stamps are not continuous.", nullptr},
        {"time stamps going down at the end of a piece and again at the start of the next",
         [](header_index_fixture &f) {
             put_record(f, {32479, 100, cluster_of(32479), 0, {}});
             put_record(f, {32480, 50, cluster_of(32480), 0, {}});
         },
         "Time stamps are decreasing.", "Time stamps are not continuous."},
        {"a cluster past the limit",
         [](header_index_fixture &f) {
             vd_settings_set(f.settings, VD_SETTING_MAX_CLUSTER_COUNT, 40000);
             put_record(f, {20000, 20001, 40001, 0, {}});
         },
         "Cluster number too large.", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        header_index_fixture f;
        f.log_count = LOG;
        write_laps(f);
        r.damage(f);
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        EXPECT_TRUE(f.warned(r.warning));
        if (r.not_warning != nullptr) {
            EXPECT_FALSE(f.warned(r.not_warning));
        }
        EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), 0u);
        EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, cluster_of(LOG)),
                  VD_CLUSTER_HEADER_INDEX_NONE);
        EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.index), 1u);
    }
}

} // namespace
