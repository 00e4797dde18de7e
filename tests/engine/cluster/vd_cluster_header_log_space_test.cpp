// Space in the cluster header log: capacity and free space, moves of the oldest live entries by
// the read-ahead, the critical-space handler, moves at open, and move entries built from cached
// clusters only while those are idle.
#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace {

using vd_chl_test::E;
using vd_chl_test::log_fixture;
using vd_chl_test::same_header;

uint64_t capacity(log_fixture &f, uint64_t new_count) {
    zr_mutex_lock(f.chl->mutex);
    const uint64_t c = vd_cluster_header_log_capacity(f.chl, new_count);
    zr_mutex_unlock(f.chl->mutex);
    return c;
}

bool short_of_space(log_fixture &f, uint64_t threshold) {
    zr_mutex_lock(f.chl->mutex);
    const bool s = vd_cluster_header_log_short_of_space(f.chl, threshold, 0);
    zr_mutex_unlock(f.chl->mutex);
    return s;
}

vd_cluster_header_log_header_t header_at(log_fixture &f, uint64_t o) {
    vd_cluster_header_log_header_t h{};
    EXPECT_TRUE(vd_cluster_header_log_header_read(f.on_disk(o).data(), nullptr, &h)) << o;
    return h;
}

// Capacity: max(N + low, log count), N = max(clusters x ratio / 100, minimum / E).
TEST(VdClusterHeaderLogSpace, CapacityFollowsTheClusters) {
    log_fixture f({{VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 120 * E}});
    ASSERT_ZR_OK(f.open());
    EXPECT_FALSE(short_of_space(f, 1000)); // an empty index is never short of space
    EXPECT_EQ(capacity(f, 0), 124u);
    std::vector<std::pair<uint32_t, uint32_t>> clusters;
    for (uint32_t c = 1; c <= 60; ++c)
        clusters.push_back({c, 1});
    ASSERT_ZR_OK(f.append(clusters));
    EXPECT_EQ(capacity(f, 0), 124u); // N = max(90, 120)
    clusters.clear();
    for (uint32_t c = 61; c <= 100; ++c)
        clusters.push_back({c, 1});
    ASSERT_ZR_OK(f.append(clusters));
    EXPECT_EQ(capacity(f, 0), 154u); // N = max(150, 120)
    EXPECT_EQ(capacity(f, 10), 169u);
    f.close();
    // A log file longer than the capacity keeps its length.
    vd_settings_set(f.settings, VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 0);
    vd_settings_set(f.settings, VD_SETTING_CLUSTER_HEADER_RATIO, 100);
    ASSERT_ZR_OK(f.open());
    EXPECT_EQ(capacity(f, 0), 104u);
    EXPECT_EQ(f.chl->log_count, 100u);
}

// Hot clusters rewritten over and over push the cold ones forward: each cold cluster keeps its
// newest header, with its move count raised, also across a reopen. The first run lets the
// read-ahead work on its own, the second holds it back so that the critical handler must wait
// for it.
TEST(VdClusterHeaderLogSpace, MovesKeepColdClustersReadable) {
    for (const bool held_back : {false, true}) {
        SCOPED_TRACE(held_back ? "critical handler" : "read-ahead");
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        f.chl->read_ahead.critical_only = held_back;
        // Cold clusters 4 to 8 (8 with the highest move count there is), hot 1 to 3.
        ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
        std::vector<uint8_t> e8 = f.entry(8, 1);
        vd_cluster_header_log_item_t item{8, 0, e8.data(), VD_CLUSTER_HEADER_LOG_MOVE_LIMIT};
        ASSERT_ZR_OK(vd_cluster_header_log_append(f.chl, f.log.log(), &item, 1));
        std::map<uint32_t, uint32_t> latest{{4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}};
        for (uint32_t round = 2; round < 40; ++round) {
            ASSERT_ZR_OK(f.append({{1, round}, {2, round}, {3, round}}));
            latest[1] = latest[2] = latest[3] = round;
        }
        EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 3);
        EXPECT_GE(f.stat(VD_STAT_CLUSTER_HEADER_REWRITE_COUNT), 5 * 3);
        if (held_back) {
            EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 0);
            EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT), 0);
            EXPECT_TRUE(f.logged(3, "Invoking cluster header log critical low space handler."));
        }
        EXPECT_LE(f.chl->log_count, 20u);
        for (int pass = 0; pass < 2; ++pass) {
            for (auto [c, v] : latest)
                EXPECT_TRUE(same_header(f.read_back(c), f.entry(c, v))) << c;
            EXPECT_GE(header_at(f, vd_cluster_header_log_get_offset(f.chl, 4)).move_count, 2u);
            EXPECT_EQ(header_at(f, vd_cluster_header_log_get_offset(f.chl, 8)).move_count,
                      VD_CLUSTER_HEADER_LOG_MOVE_LIMIT);
            EXPECT_EQ(vd_cluster_header_log_get_cluster_count(f.chl), 8u);
            f.close();
            ASSERT_ZR_OK(f.open());
            EXPECT_TRUE(f.log.at(6).empty()) << f.log.at(6)[0];
        }
    }
}

// A log reopened with a higher critical threshold moves entries before it takes appends.
TEST(VdClusterHeaderLogSpace, MovesAtOpen) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}));
    for (uint32_t round = 2; round < 8; ++round)
        ASSERT_ZR_OK(f.append({{1, round}, {2, round}}));
    // Rolled over: tail 0, the oldest live entry (cluster 3) at 2.
    zr_mutex_lock(f.chl->mutex);
    const uint64_t free_space = vd_cluster_header_log_free_space(f.chl, 0);
    zr_mutex_unlock(f.chl->mutex);
    ASSERT_EQ(f.chl->tail, 0u);
    ASSERT_EQ(free_space, 2u);
    f.close();
    vd_settings_set(f.settings, VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 5 * E);
    vd_settings_set(f.settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 7 * E);
    f.log.clear();
    ASSERT_ZR_OK(f.open());
    EXPECT_TRUE(f.logged(5, "The cluster header log is in critical low space during open."));
    EXPECT_FALSE(short_of_space(f, 6));
    EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    for (uint32_t c = 3; c <= 8; ++c)
        EXPECT_TRUE(same_header(f.read_back(c), f.entry(c, 1))) << c;
    EXPECT_TRUE(same_header(f.read_back(1), f.entry(1, 7)));
    EXPECT_EQ(header_at(f, vd_cluster_header_log_get_offset(f.chl, 3)).move_count, 1u);
}

// The oldest live entry is sound but names another cluster (9) than the index has at its offset:
// it is moved under the index's number, as any entry whose number is wrong, both by the moves at
// open and by those that make room for appends. Passed over, it stayed the oldest live entry:
// the moves at open read it again for ever, and appends found the log full.
TEST(VdClusterHeaderLogSpace, AnOldestEntryNamingAnotherClusterIsMovedUnderTheIndexsNumber) {
    namespace ffs = korvane_test::fault_fs;
    for (const bool at_open : {true, false}) {
        SCOPED_TRACE(at_open ? "moves at open" : "moves for appends");
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}));
        if (at_open) { // as in MovesAtOpen: rolled over, the oldest live entry (cluster 3) at 2
            for (uint32_t round = 2; round < 8; ++round) {
                ASSERT_ZR_OK(f.append({{1, round}, {2, round}}));
            }
        }
        const uint64_t o = vd_cluster_header_log_get_offset(f.chl, 3);
        const auto at = f.where(o);
        std::vector<uint8_t> bytes = f.on_disk(o);
        vd_cluster_header_log_header_t h{};
        ASSERT_TRUE(vd_cluster_header_log_header_read(bytes.data(), nullptr, &h));
        ASSERT_EQ(h.offset, o);
        h.cluster = 9;
        vd_cluster_header_log_header_write(bytes.data(), &h);
        f.close();
        std::string file = ffs::read_file(at.first);
        file.replace(at.second, E, reinterpret_cast<const char *>(bytes.data()), E);
        ffs::write_file(at.first, file);
        if (at_open) {
            vd_settings_set(f.settings, VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 5 * E);
            vd_settings_set(f.settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 7 * E);
        }
        f.log.clear();
        ASSERT_ZR_OK(f.open());
        if (at_open) {
            EXPECT_TRUE(
                f.logged(5, "The cluster header log is in critical low space during open."));
            EXPECT_FALSE(short_of_space(f, 6));
        } else {
            for (uint32_t round = 2; round < 40; ++round) {
                ASSERT_ZR_OK(f.append({{1, round}, {2, round}})) << round;
            }
        }
        EXPECT_TRUE(f.logged(6, "contains invalid cluster number 9"));
        EXPECT_NE(vd_cluster_header_log_get_offset(f.chl, 3), o);
        EXPECT_TRUE(same_header(f.read_back(3), f.entry(3, 1)));
        EXPECT_EQ(header_at(f, vd_cluster_header_log_get_offset(f.chl, 3)).cluster, 3u);
    }
}

// Chunks end after a dead stretch longer than the gap threshold (2 entries).
TEST(VdClusterHeaderLogSpace, AChunkStopsAtALongGap) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {3, 1}}));
    zr_mutex_lock(f.chl->mutex);
    EXPECT_EQ(vd_cluster_header_log_chunk_length(f.chl, 0, 6), 1u);
    EXPECT_EQ(vd_cluster_header_log_chunk_length(f.chl, 1, 5), 5u);
    EXPECT_EQ(vd_cluster_header_log_chunk_length(f.chl, 4, 2), 2u);
    zr_mutex_unlock(f.chl->mutex);
}

// A cluster cache that holds clusters 4, 5 and 6 at version 77: 4 is idle, 5 is modified, 6 is
// held by the I/O queue.
struct fake_cache {
    std::map<uint32_t, vd_cluster_t *> clusters;
    std::set<uint32_t> queued;
    std::set<uint32_t> checked_out;
    static fake_cache *of(vd_cluster_cache_t *cache) {
        return reinterpret_cast<fake_cache *>(cache);
    }
    static vd_cluster_t *checkout(vd_cluster_cache_t *cache, zr_log_t *, uint32_t number) {
        fake_cache *f = of(cache);
        auto it = f->clusters.find(number);
        if (it == f->clusters.end())
            return nullptr;
        f->checked_out.insert(number);
        return it->second;
    }
    static uint32_t queue_holds(vd_cluster_cache_t *cache, uint32_t number) {
        EXPECT_EQ(of(cache)->checked_out.count(number), 1u); // asked while the key is held
        return of(cache)->queued.count(number);
    }
    static void checkin(vd_cluster_cache_t *cache, zr_log_t *, vd_cluster_t *cluster) {
        of(cache)->checked_out.erase(vd_cluster_get_number(cluster));
    }
};

TEST(VdClusterHeaderLogSpace, MovesTakeOnlyIdleClustersFromTheCache) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(f.append({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}));
    fake_cache cache;
    for (uint32_t c : {4u, 5u, 6u}) {
        vd_cluster_t *cluster = vd_cluster_create(c, false, f.settings, f.states);
        vd_cluster_set_integrity_tag(cluster, 77);
        vd_cluster_set_clean(cluster);
        cache.clusters[c] = cluster;
    }
    vd_cluster_set_modified(cache.clusters[5], VD_CLUSTER_MODIFIED_HEADER);
    cache.queued.insert(6);
    const vd_cluster_header_log_cache_ops_t ops{fake_cache::checkout, fake_cache::queue_holds,
                                                fake_cache::checkin};
    vd_cluster_header_log_set_cluster_cache(f.chl, reinterpret_cast<vd_cluster_cache_t *>(&cache),
                                            &ops);
    for (uint32_t round = 2; round < 12; ++round)
        ASSERT_ZR_OK(f.append({{1, round}, {2, round}, {3, round}}));
    vd_cluster_header_log_clear_cluster_cache(f.chl);
    ASSERT_GE(header_at(f, vd_cluster_header_log_get_offset(f.chl, 6)).move_count, 1u);
    EXPECT_TRUE(same_header(f.read_back(4), f.entry(4, 77)));
    EXPECT_TRUE(same_header(f.read_back(5), f.entry(5, 1)));
    EXPECT_TRUE(same_header(f.read_back(6), f.entry(6, 1)));
    EXPECT_TRUE(cache.checked_out.empty());
    for (auto [c, cluster] : cache.clusters)
        vd_cluster_destroy(cluster);
}

// An append of more new clusters than it has room for: the free space counts the capacity all of
// them give, so the runs must roll over at that capacity too, not at the smaller one of the part
// written, which would write over the oldest live entry (cluster 1 at offset 0).
TEST(VdClusterHeaderLogSpace, ABatchOfNewClustersRollsOverWhereItsSpaceWasCounted) {
    log_fixture f({{VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 64 * E}}); // 68 entries
    ASSERT_ZR_OK(f.open());
    f.chl->read_ahead.critical_only = 1;
    std::map<uint32_t, uint32_t> model;
    const auto put = [&](uint32_t c) { return f.append({{c, ++model[c]}}); };
    ASSERT_ZR_OK(put(1));
    // Hot clusters 2 to 12 take the tail round once; cluster 1 is written again at offset 0 and
    // stays the oldest entry while the tail comes round to 63.
    bool lapped = false;
    for (uint32_t c = 2; !lapped || f.chl->tail < 63; c = c == 12 ? 2 : c + 1) {
        ASSERT_ZR_OK(put(c));
        if (!lapped && f.chl->tail == 0) {
            ASSERT_ZR_OK(put(1));
            lapped = true;
        }
    }
    ASSERT_EQ(vd_cluster_header_log_get_offset(f.chl, 1), 0u);
    ASSERT_EQ(f.chl->log_count, 68u);
    std::vector<std::pair<uint32_t, uint32_t>> fresh;
    for (uint32_t c = 13; c <= 52; ++c)
        fresh.push_back({c, ++model[c]});
    zr_test::assert_capture asserts;
    ASSERT_ZR_OK(f.append(fresh));
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    for (auto [c, v] : model)
        EXPECT_TRUE(same_header(f.read_back(c), f.entry(c, v))) << c;
}

// The read-ahead reads a chunk while appends go on. An append writing a cluster's newer entry
// elsewhere, then a later one writing the cluster again at the buffered offset, leave the
// buffered copy naming the offset and the live cluster: it must not be moved, or the index
// follows the older header. A copy read after the offset's last write is moved as usual.
TEST(VdClusterHeaderLogSpace, ABufferedCopyOlderThanItsOffsetIsNotMoved) {
    struct row {
        const char *name;
        bool read_before_lap;  // the copy is of version 1, read before the tail came round
        uint64_t offset_after; // cluster 2's offset once cluster 3 is appended
    };
    for (const row &r : {row{"stale copy", true, 0}, row{"current copy", false, 1}}) {
        SCOPED_TRACE(r.name);
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        f.chl->read_ahead.critical_only = 1; // nothing buffered but the copy below
        ASSERT_ZR_OK(f.append({{2, 1}}));
        std::vector<uint8_t> copy;
        uint64_t tail = 0, written = 0;
        auto read_now = [&] {
            copy = f.on_disk(0);
            tail = f.chl->tail;
            written = f.chl->entries_written;
        };
        if (r.read_before_lap)
            read_now();
        // A capacity of 20 entries: version 21 is written at offset 0 again.
        for (uint32_t v = 2; v <= 21; ++v)
            ASSERT_ZR_OK(f.append({{2, v}}));
        ASSERT_EQ(vd_cluster_header_log_get_offset(f.chl, 2), 0u);
        if (!r.read_before_lap)
            read_now();
        zr_mutex_lock(f.chl->mutex);
        uint8_t *buffer = vd_cluster_header_log_alloc_entries(f.chl, 1);
        memcpy(buffer, copy.data(), E);
        f.chl->read_ahead.reads->push_back({buffer, E, 0, 1, 0, tail, written});
        f.chl->read_ahead.bytes_buffered += E;
        zr_mutex_unlock(f.chl->mutex);
        ASSERT_ZR_OK(f.append({{3, 1}}));
        EXPECT_EQ(f.chl->read_ahead.bytes_buffered, 0u);
        EXPECT_EQ(vd_cluster_header_log_get_offset(f.chl, 2), r.offset_after);
        EXPECT_TRUE(same_header(f.read_back(2), f.entry(2, 21)));
    }
}

// The read-ahead, held back, reads one chunk when asked, as the critical handler asks it.
void step_read_ahead(log_fixture &f) {
    zr_mutex_lock(f.chl->mutex);
    f.chl->read_ahead.critical_request = 1;
    vd_cluster_header_log_signal_read_thread(f.chl);
    while (f.chl->read_ahead.idle == 0)
        windows_condition_wait(f.chl->condition);
    zr_mutex_unlock(f.chl->mutex);
}

// The read-ahead buffers the oldest live entries (clusters 1 and 2 at offsets 0 and 1), and
// their copies are then passed over as written over since the read, while the offsets still
// hold the oldest live entries. With nothing buffered, the next read must start at the oldest
// live entry again: read on from past the passed-over ones, the critical handler would move
// newer entries that free nothing and find the log full with 7 live clusters in 20 entries.
TEST(VdClusterHeaderLogSpace, AfterPassingOverTheOldestEntryTheReadAheadStartsAgainAtIt) {
    log_fixture f({{VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 2 * E}}); // chunks of 2 entries
    ASSERT_ZR_OK(f.open());
    f.chl->read_ahead.critical_only = 1;
    std::map<uint32_t, uint32_t> model;
    const auto put = [&](uint32_t c) { return f.append({{c, ++model[c]}}); };
    for (uint32_t c = 1; c <= 6; ++c)
        ASSERT_ZR_OK(put(c)); // cold, at offsets 0 to 5
    while (f.chl->tail < 17)
        ASSERT_ZR_OK(put(7)); // hot: 3 entries free, one short of the low threshold
    ASSERT_EQ(capacity(f, 0), 20u);
    step_read_ahead(f);
    ASSERT_EQ(f.chl->read_ahead.reads->size(), 1u);
    vd_cluster_header_log_buffered_t &read = f.chl->read_ahead.reads->front();
    ASSERT_EQ(read.first, 0u);
    ASSERT_EQ(read.count, 2u);
    // As if read before the tail wrote offsets 0 to 16.
    read.tail_at_read = 0;
    read.written_at_read = f.chl->entries_written - 17;
    ASSERT_ZR_OK(put(7));
    ASSERT_FALSE(vd_cluster_header_log_has_buffered(f.chl));
    ASSERT_EQ(vd_cluster_header_log_get_offset(f.chl, 1), 0u);
    // The space left is now critical: every further append needs the moves.
    for (int i = 0; i < 40; ++i)
        ASSERT_ZR_OK(put(7)) << i;
    EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 0);
    for (uint32_t c = 1; c <= 6; ++c)
        EXPECT_GE(header_at(f, vd_cluster_header_log_get_offset(f.chl, c)).move_count, 1u) << c;
    for (auto [c, v] : model)
        EXPECT_TRUE(same_header(f.read_back(c), f.entry(c, v))) << c;
}

} // namespace
