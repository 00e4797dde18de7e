// The cluster header log: open, appends in runs, kinds, roll-over, the guard, a full disk and
// reopening.
#include "engine/cluster/vd_cluster_header_log.h"

#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using vd_chl_test::E;
using vd_chl_test::log_fixture;
using vd_chl_test::same_header;
namespace ffs = korvane_test::fault_fs;

TEST(VdClusterHeaderLog, ANewPoolAndItsFirstAppends) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    EXPECT_TRUE(f.log.at(6).empty());
    EXPECT_EQ(f.chl->tail, 0u);
    EXPECT_EQ(f.chl->next_time_stamp, 1u);
    EXPECT_EQ(vd_cluster_header_log_get_cluster_count(f.chl), 0u);
    EXPECT_ZR_OK(vd_cluster_header_log_append(f.chl, nullptr, nullptr, 0));

    // The same cluster twice in one call: the first is new, the second not; both are written
    // and the index ends at the second.
    std::vector<vd_cluster_header_log_item_t> items;
    ASSERT_ZR_OK(f.append({{5, 1}, {5, 2}, {7, 1}}, &items));
    EXPECT_EQ(items[0].kind, VD_CLUSTER_HEADER_LOG_KIND_NEW);
    EXPECT_EQ(items[1].kind, VD_CLUSTER_HEADER_LOG_KIND_KNOWN);
    EXPECT_EQ(items[2].kind, VD_CLUSTER_HEADER_LOG_KIND_NEW);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 5), 1u);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 7), 2u);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 6), VD_CLUSTER_HEADER_LOG_NO_OFFSET);
    EXPECT_EQ(vd_cluster_header_log_get_cluster_count(f.chl), 2u);
    EXPECT_EQ(vd_cluster_header_log_get_highest_cluster(f.chl), 7u);
    EXPECT_EQ(f.state(VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 3);
    EXPECT_EQ(f.state(VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 3);
    EXPECT_EQ(f.stat(VD_STAT_CLUSTER_HEADER_WRITE_COUNT), 3);
    EXPECT_EQ(f.stat(VD_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT), 1);

    // The entry header the log wrote, and the serialised header it carries.
    vd_cluster_header_log_header_t h{};
    const std::vector<uint8_t> disk = f.on_disk(1);
    ASSERT_TRUE(vd_cluster_header_log_header_read(disk.data(), nullptr, &h));
    EXPECT_EQ(h.offset, 1u);
    EXPECT_EQ(h.time_stamp, 2u);
    EXPECT_EQ(h.cluster, 5u);
    EXPECT_EQ(h.move_count, 0u);
    EXPECT_TRUE(same_header(disk, f.entry(5, 2)));

    // After a clean close everything reads back, and nothing needed repair.
    f.close();
    ASSERT_ZR_OK(f.open());
    EXPECT_TRUE(f.log.at(6).empty()) << f.log.at(6)[0];
    EXPECT_EQ(f.chl->tail, 3u);
    EXPECT_EQ(f.chl->next_time_stamp, 4u);
    EXPECT_TRUE(same_header(f.read_back(5), f.entry(5, 2)));
    EXPECT_TRUE(same_header(f.read_back(7), f.entry(7, 1)));
    EXPECT_NE(vd_cluster_header_log_get_disk_size(f.chl), 0u);
    uint64_t position = 0;
    zr_rope_t *where = vd_cluster_header_log_get_entry_location(f.chl, 7, &position);
    ASSERT_NE(where, nullptr);
    EXPECT_NE(std::string(zr_rope_text(where)).find("cluster_headers/0000.dat"), std::string::npos);
    EXPECT_EQ(position, 2u * E);
    zr_rope_destroy(where);
}

// With one cluster the capacity is 16 + 4 entries: a run that reaches it exactly rolls the log
// over once, and the next entry goes to offset 0.
TEST(VdClusterHeaderLog, ARunReachingTheCapacityRollsOver) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    std::vector<std::pair<uint32_t, uint32_t>> twenty;
    for (uint32_t v = 1; v <= 20; ++v)
        twenty.push_back({1, v});
    ASSERT_ZR_OK(f.append(twenty));
    EXPECT_EQ(f.times_logged(3, "Cluster header log has rolled over."), 1u);
    EXPECT_EQ(f.stat(VD_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
    EXPECT_EQ(f.chl->tail, 0u);
    EXPECT_EQ(f.chl->log_count, 20u);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 1), 19u);
    ASSERT_ZR_OK(f.append({{2, 1}}));
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 2), 0u);
    EXPECT_EQ(f.state(VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 1);
    EXPECT_EQ(f.times_logged(3, "Cluster header log has rolled over."), 1u);
    EXPECT_TRUE(same_header(f.read_back(1), f.entry(1, 20)));
}

// A roll-over with the dump setting leaves one empty text file in the dump directory.
TEST(VdClusterHeaderLog, TheRollOverDumpFile) {
    log_fixture f({{VD_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP, 1}});
    ASSERT_ZR_OK(f.open());
    std::vector<std::pair<uint32_t, uint32_t>> twenty;
    for (uint32_t v = 1; v <= 20; ++v)
        twenty.push_back({1, v});
    ASSERT_ZR_OK(f.append(twenty));
    EXPECT_TRUE(f.logged(5, "is created for dumping the cluster header log"));
    std::vector<std::string> files;
    for (const auto &e :
         std::filesystem::directory_iterator(f.dir.path() + "/cluster_headers_dump"))
        files.push_back(e.path().filename().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("cluster_header_log_dump", 0), 0u);
    EXPECT_EQ(files[0].size(), std::string("cluster_header_log_dump").size() + 17 + 4);
    EXPECT_EQ(ffs::read_file(f.dir.path() + "/cluster_headers_dump/" + files[0]).size(), 0u);
}

// A full disk fails the append and moves nothing: tail, time stamp, states and index.
TEST(VdClusterHeaderLog, AFullDiskFailsTheAppend) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}}));
    ffs::layer fs(f.dir.path());
    fs.inject({ffs::kind::write, 1, ENOSPC, 0, UINT64_MAX});
    zr_errstack_t *error = f.append({{3, 1}, {1, 2}});
    ASSERT_NE(error, nullptr);
    EXPECT_NE(zr_test::stack_lines(error).find("Error writing cluster header log."),
              std::string::npos);
    zr_errstack_destroy(error);
    EXPECT_EQ(f.chl->tail, 2u);
    EXPECT_EQ(f.chl->next_time_stamp, 3u);
    EXPECT_EQ(f.state(VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 2);
    EXPECT_EQ(f.state(VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 2);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 3), VD_CLUSTER_HEADER_LOG_NO_OFFSET);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 1), 0u);
    fs.clear_faults();
    ASSERT_ZR_OK(f.append({{3, 1}, {1, 2}}));
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 1), 3u);
    EXPECT_TRUE(same_header(f.read_back(1), f.entry(1, 2)));
}

// Before the tail passes the head as of the last sync, the log files are synced: with the guard
// set at open, writing past it costs one sync, and a flush syncs and moves the guard.
TEST(VdClusterHeaderLog, TheGuardSyncsBeforeTheTailPassesIt) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(f.chl->guard_set, 0u); // nothing was durable at open
    f.close();
    ASSERT_ZR_OK(f.open());
    ASSERT_EQ(f.chl->guard_set, 1u);
    EXPECT_EQ(f.chl->guard, 0u);
    ffs::layer fs(f.dir.path());
    const int64_t guards = f.stat(VD_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT);
    ASSERT_ZR_OK(f.append({{1, 2}, {2, 2}}));
    EXPECT_EQ(f.stat(VD_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), guards); // range 3 .. 0 wraps
    EXPECT_EQ(fs.calls(ffs::kind::sync), 0u);
    ASSERT_ZR_OK(vd_cluster_header_log_flush(f.chl, nullptr, true));
    EXPECT_GE(fs.calls(ffs::kind::sync), 1u);
    EXPECT_EQ(f.chl->guard, 2u); // cluster 3 is the oldest live entry
}

} // namespace
