// The cluster header index: maps, records written in units, and the load at open with its
// checks against the log's states.
#include "tests/engine/cluster/vd_cluster_header_index_test_support.h"

#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using vd_test::header_index_fixture;

TEST(VdClusterHeaderIndex, ANewPoolAndTheMaps) {
    header_index_fixture f;
    ASSERT_ZR_OK(f.open());
    EXPECT_TRUE(f.log.all().empty());
    EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.index), 1u);
    EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 7), VD_CLUSTER_HEADER_INDEX_NONE);
    EXPECT_EQ(vd_cluster_header_index_next_live(f.index, 0), VD_CLUSTER_HEADER_INDEX_NONE);
    // Cluster 5 at offset 3 and again at 9: 3 is dead, 9 mapped, one live cluster.
    f.append(0, {1, 2, 4, 5, 6, 7, 8, 10, 11, 5});
    EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 5), 9u);
    EXPECT_EQ(vd_cluster_header_index_cluster_at(f.index, 3), 0u);
    EXPECT_EQ(vd_cluster_header_index_cluster_at(f.index, 9), 5u);
    EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), 9u);
    EXPECT_EQ(vd_cluster_header_index_next_live(f.index, 3), 4u);
    EXPECT_EQ(vd_cluster_header_index_next_live(f.index, 10), 0u); // wraps
    EXPECT_EQ(vd_cluster_header_index_get_highest(f.index), 11u);
    EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.index), 11u);
}

// Records reach the file in units of 8; a sync writes the partial unit and keeps it pending; the
// reopened index has the same maps and writes that unit again whole.
TEST(VdClusterHeaderIndex, RecordsSurviveAReopen) {
    header_index_fixture f;
    ASSERT_ZR_OK(f.open());
    f.append(0, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(ffs::read_file(f.file()).size(), 0u); // written by the next add
    f.append(10, {4, 13});
    EXPECT_EQ(ffs::read_file(f.file()).size(), 8u * 64);
    ASSERT_ZR_OK(vd_cluster_header_index_sync(f.index, nullptr));
    EXPECT_EQ(ffs::read_file(f.file()).size(), 12u * 64);
    EXPECT_EQ(vd_states_get(f.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 12);
    f.close();
    ASSERT_ZR_OK(f.open());
    EXPECT_TRUE(f.log.at(6).empty()) << f.log.at(6)[0];
    EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 4), 10u);
    EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 13), 11u);
    EXPECT_EQ(vd_cluster_header_index_cluster_at(f.index, 1), 0u);
    EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), 11u);
    EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.index), 13u);
    EXPECT_EQ(f.index->pending->size(), 4u);
    EXPECT_EQ(f.index->pending_base, 8u);
    f.append(12, {14, 15, 16, 17});
    EXPECT_EQ(f.index->pending->size(), 8u);
    f.close(); // the unit 8..15 goes whole
    ASSERT_ZR_OK(f.open());
    EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 17), 15u);
    EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), 15u);

    // Adding at offset 0 writes what is pending first and starts the tail again at 0.
    f.append(16, {18});
    f.append(0, {3});
    EXPECT_EQ(ffs::read_file(f.file()).size(), 17u * 64);
    EXPECT_EQ(f.index->pending_base, 0u);
    EXPECT_EQ(vd_states_get(f.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 0);
    EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 3), 0u);
}

// Files and states that do not fit: each is logged, the index left empty or cut, never a
// failed open.
TEST(VdClusterHeaderIndex, DamagedOrStaleIndexes) {
    struct row {
        const char *name;
        void (*damage)(header_index_fixture &);
        const char *warning; // among the Warnings
        uint64_t live;       // after the open
    };
    const std::vector<row> rows = {
        {"a gap in the time stamps",
         [](header_index_fixture &f) {
             // Record 5 written again with a time stamp two above record 4's.
             std::string bytes = ffs::read_file(f.file());
             vd_cluster_header_log_header_t h{5, 7, 8, 0, {}};
             uint8_t area[64];
             vd_cluster_header_log_header_write(area, &h);
             bytes.replace(5 * 64, 64, reinterpret_cast<const char *>(area), 64);
             ffs::write_file(f.file(), bytes);
         },
         "Time stamps are not continuous.", 0},
        {"a flipped byte", [](header_index_fixture &f) { ffs::flip_byte(f.file(), 3 * 64 + 20); },
         "Cluster header log index is corrupt.", 0},
        {"the log ran ahead of its lap",
         [](header_index_fixture &f) {
             vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 200);
         },
         "The entire cluster header index is out of date.", 0},
        {"a tail state behind the records",
         [](header_index_fixture &f) {
             vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 4);
         },
         "The cluster header log index tail offset state 4 is invalid. Found 8. Fixed.", 8},
        {"an index longer than the log", [](header_index_fixture &f) { f.log_count = 6; },
         "The cluster header index is too big. Index had 8 log entries, changed it to match the "
         "cluster header log of 6 log entries. Internal reference #FA174ACC.",
         6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        header_index_fixture f;
        ASSERT_ZR_OK(f.open());
        f.append(0, {1, 2, 3, 4, 5, 6, 7, 8});
        f.close();
        r.damage(f);
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        EXPECT_TRUE(f.warned(r.warning));
        EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), r.live);
        if (r.live == 0) {
            EXPECT_EQ(vd_cluster_header_index_find_cluster(f.index, 2),
                      VD_CLUSTER_HEADER_INDEX_NONE);
            EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.index), 1u);
        }
    }
}

// An open maps no offset its file does not hold, also where the map's memory held another
// index's, closed just before and handed out again.
TEST(VdClusterHeaderIndex, AnOpenMapsOnlyWhatItsFileHolds) {
    struct row {
        const char *name;
        int64_t time_stamp, tail; // the log's states at the open
        uint64_t live;            // clusters 1 .. live at offsets 0 .. live - 1
    };
    const std::vector<row> rows = {
        {"an index out of date", 200, 8, 0},
        {"an index behind the log by the entries at offsets 8 to 11", 12, 12, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        header_index_fixture f;
        ASSERT_ZR_OK(f.open());
        f.append(0, {1, 2, 3, 4, 5, 6, 7, 8});
        f.close();
        vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, r.time_stamp);
        vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, r.tail);
        {
            header_index_fixture other;
            ASSERT_ZR_OK(other.open());
            std::vector<uint32_t> all;
            for (uint32_t c = 101; c <= 100 + other.log_count; ++c)
                all.push_back(c);
            other.append(0, all);
            other.close();
        }
        ASSERT_ZR_OK(f.open());
        EXPECT_EQ(vd_cluster_header_index_get_live_count(f.index), r.live);
        for (uint64_t o = 0; o < f.log_count; ++o)
            ASSERT_EQ(vd_cluster_header_index_cluster_at(f.index, o), o < r.live ? o + 1 : 0)
                << "offset " << o;
        EXPECT_EQ(vd_cluster_header_index_next_live(f.index, r.live),
                  r.live == 0 ? VD_CLUSTER_HEADER_INDEX_NONE : 0u);
    }
}

} // namespace
