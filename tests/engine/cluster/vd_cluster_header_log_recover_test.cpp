// Recovery when the cluster header log opens: the tail and time stamp found again from the
// entries, the index rebuilt from the log, entries lost writes left past the tail, and the
// clusters the log knows beyond the bodies.
#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using vd_chl_test::E;
using vd_chl_test::log_fixture;
using vd_chl_test::same_header;
namespace ffs = korvane_test::fault_fs;

std::string index_file(const log_fixture &f) {
    return f.dir.path() + "/cluster_header_index.dat";
}

void write_at(const std::pair<std::string, uint64_t> &at, const std::vector<uint8_t> &bytes) {
    std::string content = ffs::read_file(at.first);
    if (content.size() < at.second + bytes.size())
        content.resize(at.second + bytes.size(), '\0');
    content.replace(at.second, bytes.size(), reinterpret_cast<const char *>(bytes.data()),
                    bytes.size());
    ffs::write_file(at.first, content);
}

// Clusters 1 to 6, then 1 to 3 again: offsets 0 to 8, time stamps 1 to 9. Each row damages the
// closed pool and says what the reopen logs and where clusters 2 and 3 are read from.
TEST(VdClusterHeaderLogRecover, TailTimeStampAndIndexRepairs) {
    struct row {
        const char *what;
        std::function<void(log_fixture &, const std::vector<std::pair<std::string, uint64_t>> &)>
            damage;
        std::vector<std::string> lines; // logged at Warning
        uint64_t tail, next;
        uint64_t offset_of_2, offset_of_3;
        bool suspect;
    };
    const row rows[] = {
        {"clean", [](log_fixture &, const auto &) {}, {}, 9, 10, 7, 8, false},
        {"states three writes behind",
         [](log_fixture &f, const auto &) {
             vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 6);
             vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 6);
         },
         {"The cluster header log tail offset state 6 is invalid. Found 9. Fixed.",
          "The cluster header log time stamp state 7 is invalid. Found 10. Fixed."},
         9,
         10,
         7,
         8,
         false},
        {"the entry the states name last is corrupt",
         [](log_fixture &, const auto &at) { ffs::flip_byte(at[8].first, at[8].second + 3); },
         {"Corrupt cluster header log entry found at offset 8. Ignoring.",
          "The cluster header log tail offset state 9 is invalid. Found 8. Fixed.",
          "The cluster header log time stamp state 10 is invalid. Found 9. Fixed."},
         8,
         9,
         7,
         2,
         false},
        {"index five records behind",
         [](log_fixture &f, const auto &) {
             ffs::set_length(index_file(f), 4 * 64);
             vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 4);
         },
         {"The entries are missing from the tail of the cluster header log index. Log count 9, "
          "tail offset 9, missing log count 5.",
          "Partial cluster header log index rebuild finished. 5 index entries rebuilt."},
         9,
         10,
         7,
         8,
         false},
        {"index record flipped",
         [](log_fixture &f, const auto &) { ffs::flip_byte(index_file(f), 2 * 64 + 9); },
         {"Cluster header log index is corrupt.",
          "Complete cluster header log index rebuild finished. 9 index entries rebuilt."},
         9,
         10,
         7,
         8,
         false},
        {"index lost, an entry header damaged",
         [](log_fixture &f, const auto &at) {
             std::remove(index_file(f).c_str());
             ffs::flip_byte(at[7].first, at[7].second + 1);
         },
         {"The cluster header index is missing or damaged. Recreating...",
          "Cluster 2 log entry header is corrupt at offset 7. Ignored.",
          "Complete cluster header log index rebuild finished. 9 index entries rebuilt."},
         9,
         10,
         7,
         8,
         false},
        // The newest entry of cluster 2 cannot be read at all: the rebuild falls back on its
        // older entry, so the pool's reference counts are suspect until a verify.
        {"index lost, an entry unreadable",
         [](log_fixture &f, const auto &at) {
             std::remove(index_file(f).c_str());
             ffs::flip_byte(at[7].first, at[7].second + 1);
             ffs::flip_byte(at[7].first, at[7].second + 100);
         },
         {"Corrupt cluster header log entry found at offset 7. Ignoring.",
          "Complete cluster header log index rebuild finished. 9 index entries rebuilt.",
          "1 cluster header log entries could not be read while rebuilding the index."},
         9,
         10,
         1,
         8,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
        ASSERT_ZR_OK(f.append({{1, 2}, {2, 2}, {3, 2}}));
        std::vector<std::pair<std::string, uint64_t>> at;
        for (uint64_t o = 0; o < 9; ++o)
            at.push_back(f.where(o));
        f.close();
        f.log.clear();
        r.damage(f, at);
        ASSERT_ZR_OK(f.open());
        for (const std::string &line : r.lines)
            EXPECT_TRUE(f.logged(6, line)) << line;
        if (r.lines.empty()) {
            EXPECT_TRUE(f.log.at(6).empty()) << f.log.at(6)[0];
        }
        EXPECT_EQ(f.chl->tail, r.tail);
        EXPECT_EQ(f.chl->next_time_stamp, r.next);
        EXPECT_EQ(uint64_t(f.state(VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET)), r.tail);
        EXPECT_EQ(uint64_t(f.state(VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP)), r.next - 1);
        EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.chl->index), r.next);
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 2), r.offset_of_2);
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 3), r.offset_of_3);
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 6), 5u);
        EXPECT_EQ(f.state(VD_STATES_REFERENCE_COUNTS_SUSPECT) == 1, r.suspect);
        if (r.suspect) {
            EXPECT_EQ(f.state(VD_STATES_CLUSTER_TABLE_VERIFY), VD_STATES_CLUSTER_TABLE_VERIFY_DUE);
        }
        EXPECT_TRUE(same_header(f.read_back(6), f.entry(6, 1)));
        // The log goes on where it was found to end.
        ASSERT_ZR_OK(f.append({{4, 3}}));
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 4), r.tail);
        EXPECT_TRUE(same_header(f.read_back(4), f.entry(4, 3)));
    }
}

// A lap and a bit: clusters 1 to 5 in turn, 23 entries in a log of 20, so that the tail is 3.
void append_a_lap(log_fixture &f) {
    std::vector<std::pair<uint32_t, uint32_t>> lap;
    for (uint32_t i = 0; i < 23; ++i)
        lap.push_back({1 + i % 5, 1 + i / 5});
    ASSERT_ZR_OK(f.append(lap));
    ASSERT_EQ(f.chl->tail, 3u);
}

// Every cluster of the lap at its newest entry, read back whole.
void expect_the_lap(log_fixture &f) {
    EXPECT_EQ(vd_cluster_header_log_get_cluster_count(f.chl), 5u);
    for (uint32_t c = 1; c <= 5; ++c) {
        const uint32_t last = 22 - (22 - (c - 1)) % 5; // the last i with 1 + i % 5 == c
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, c), last % 20) << c;
        EXPECT_TRUE(same_header(f.read_back(c), f.entry(c, 1 + last / 5))) << c;
    }
}

// An index lost after the log has completed a lap: dummies fill the offsets before the tail and
// the rebuild walks the whole log from the tail.
TEST(VdClusterHeaderLogRecover, AFullRebuildAfterALap) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_NO_FATAL_FAILURE(append_a_lap(f));
    f.close();
    std::remove(index_file(f).c_str());
    f.log.clear();
    ASSERT_ZR_OK(f.open());
    EXPECT_TRUE(f.logged(6, "Complete cluster header log index rebuild finished. 20 index entries "
                            "rebuilt."));
    expect_the_lap(f);
    EXPECT_EQ(vd_cluster_header_index_get_time_stamp(f.chl->index), 24u);
}

// After a lap the last records of the index file are old ones, not its newest: an index that
// lost them holds every time stamp, yet lacks the clusters whose newest entries they were. It is
// rebuilt whole instead of being loaded, also when it was cut where the log's tail is, so that
// its tail looks like its end.
TEST(VdClusterHeaderLogRecover, AnIndexThatLostOldRecordsAfterALap) {
    for (const uint64_t cut : {17u, 3u}) {
        SCOPED_TRACE(testing::Message() << "cut to " << cut << " records");
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        ASSERT_NO_FATAL_FAILURE(append_a_lap(f));
        ASSERT_EQ(vd_cluster_header_log_get_offset(f.chl, 5), 19u);
        f.close();
        ffs::set_length(index_file(f), cut * 64);
        vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, int64_t(cut));
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        EXPECT_TRUE(
            f.logged(6, "The entire cluster header index is out of date. Skip loading index."));
        EXPECT_TRUE(f.logged(6, "Complete cluster header log index rebuild finished. 20 index "
                                "entries rebuilt."));
        expect_the_lap(f);
    }
}

// A write lost at an unclean shutdown can leave later entries of the same run on disk past the
// tail the scan finds. They are cleared before the log takes appends again: otherwise they keep
// time stamps that the next appends reuse, and a second crash lets the scan take one of them
// for newer than a committed rewrite of its cluster.
TEST(VdClusterHeaderLogRecover, EntriesLeftPastTheTailAfterACrash) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    std::vector<std::pair<uint32_t, uint32_t>> lap;
    for (uint32_t i = 0; i < 20; ++i)
        lap.push_back({1 + i % 4, 1 + i / 4});
    ASSERT_ZR_OK(f.append(lap)); // offsets 0..19, rolled over: tail 0, time stamp 20
    ASSERT_EQ(f.chl->tail, 0u);
    ASSERT_ZR_OK(vd_cluster_header_log_flush(f.chl, nullptr, true));
    const auto at0 = f.where(0);
    const std::vector<uint8_t> old0 = f.on_disk(0);
    const std::string index_then = ffs::read_file(index_file(f));
    std::vector<std::pair<std::string, int64_t>> states_then;
    const uint32_t saved[] = {VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
                              VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                              VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET};
    std::vector<int64_t> values;
    for (uint32_t s : saved)
        values.push_back(f.state(s));
    // Written but never made durable: offsets 0..3; only 1..3 reach the disk.
    ASSERT_ZR_OK(f.append({{2, 90}, {3, 90}, {4, 90}, {1, 90}}));
    f.close();
    write_at(at0, old0);
    ffs::write_file(index_file(f), index_then);
    for (size_t i = 0; i < values.size(); ++i)
        vd_states_set(f.states, saved[i], values[i]);
    vd_states_set(f.states, VD_STATES_UNCLEAN_SHUTDOWN, 1);
    f.log.clear();

    ASSERT_ZR_OK(f.open());
    EXPECT_EQ(f.chl->tail, 20u); // the end of the log, where the next run rolls over
    EXPECT_EQ(f.chl->next_time_stamp, 21u);
    EXPECT_TRUE(f.logged(6, "3 cluster header log entries past the tail offset 0 were left"));
    for (uint64_t o = 1; o <= 3; ++o) {
        vd_cluster_header_log_header_t h{};
        EXPECT_FALSE(vd_cluster_header_log_header_read(f.on_disk(o).data(), nullptr, &h)) << o;
    }
    // A committed rewrite of cluster 2 at offset 0, then a crash with nothing else written.
    ASSERT_ZR_OK(f.append({{2, 91}}));
    ASSERT_ZR_OK(vd_cluster_header_log_flush(f.chl, nullptr, true));
    f.close();
    ASSERT_ZR_OK(f.open());
    EXPECT_EQ(f.chl->tail, 1u);
    EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 2), 0u);
    EXPECT_TRUE(same_header(f.read_back(2), f.entry(2, 91)));
    EXPECT_TRUE(same_header(f.read_back(3), f.entry(3, 5)));
}

// The highest cluster of the bodies against the highest of the log, both ways.
TEST(VdClusterHeaderLogRecover, TheLogAgainstTheBodies) {
    {
        // Bodies up to 12, a log that knows 6: the log's highest follows the bodies.
        log_fixture f({}, true);
        ASSERT_ZR_OK(f.open());
        ASSERT_ZR_OK(f.append({{1, 1}, {6, 1}}));
        std::vector<uint8_t> body;
        f.entry_with_blocklet(12, &body);
        vd_cluster_body_t *b = vd_cluster_body_create();
        ASSERT_ZR_OK(vd_cluster_body_set(b, nullptr, "TEST", body.data(), uint32_t(body.size())));
        int64_t adjustment = 0;
        ASSERT_ZR_OK(vd_cluster_body_tree_write(f.bodies, nullptr, 12, b, false, &adjustment));
        vd_cluster_body_destroy(b);
        f.close();
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        EXPECT_TRUE(f.logged(6, "The cluster header log is too small. Index had 6 log entries, "
                                "changed it to match the number of cluster bodies of 12."));
        EXPECT_EQ(vd_cluster_header_log_get_highest_cluster(f.chl), 12u);
    }
    {
        // The log knows cluster 3 with a blocklet whose body was never written: its header is
        // rebuilt from the (empty) body, and both reach the disk.
        log_fixture f({}, true);
        ASSERT_ZR_OK(f.open());
        ASSERT_ZR_OK(f.append({{1, 1}}));
        ASSERT_ZR_OK(f.append_entry(3, f.entry_with_blocklet(3)));
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 3), 1u);
        f.close();
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        EXPECT_TRUE(f.logged(6, "Cluster 3 contains corrupt data.")) << f.log.all().size();
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 3), 2u);
        bool exists = false;
        ASSERT_ZR_OK(vd_cluster_body_tree_body_exists(f.bodies, nullptr, 3, true, &exists));
        EXPECT_TRUE(exists);
        f.close();
        f.log.clear();
        ASSERT_ZR_OK(f.open()); // nothing left to repair
        EXPECT_FALSE(f.logged(6, "Cluster 3 contains corrupt data."));
    }
}

} // namespace
