// The cluster table: runs and file sizes, durable corrupt marks, stale-flag reports, cached
// tests, write-back, damaged runs, a model run of every operation, and the queries and upgrades.
#include "engine/cluster/vd_cluster_table.h"

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

constexpr uint8_t REUSE = VD_CLUSTER_TABLE_REUSE;
constexpr uint8_t CORRUPT = VD_CLUSTER_TABLE_CORRUPT;
// The order matters: entry i names the file of flag 1 << i, and both file() and the damage test
// index by it.
const char *const BASE_NAMES[6] = {"reuse", "compact", "compress", "dedupe", "corrupt", "verified"};

// A missing file also gives 0, so an expected size of 0 does not tell an empty file from an absent
// one.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Owns the settings, the states and the open table, but not the files. A second fixture over the
// same directory therefore sees what the first one left on disk, with new statistics and an empty
// log.
struct table_fixture {
    std::string root;
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    // Null while the table is closed; close() and the destructor depend on it.
    vd_cluster_table_t *table = nullptr;

    // Applies the settings but does not open the table, so a test can still change settings or
    // states before open().
    explicit table_fixture(const std::string &pool,
                           std::initializer_list<std::pair<uint32_t, int64_t>> changes = {})
        : root(pool) {
        for (auto [id, value] : changes)
            vd_settings_set(settings, id, value);
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
    }
    ~table_fixture() {
        // The table was opened with these settings and states, so it has to go before they do.
        close();
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    // With correct set, the files are brought to the number of runs that highest needs. The error
    // is handed back so that the caller can assert on it.
    zr_errstack_t *open(bool correct = false, uint32_t highest = 0) {
        zr_rope_t *dir = zr_rope_create(root.c_str());
        zr_errstack_t *error = vd_cluster_table_open(&table, stats.s, log.log(), dir, settings,
                                                     states, correct, highest);
        zr_rope_destroy(dir);
        return error;
    }
    // May be called again or without an open table. Destroying the table writes pending changes,
    // which is why an error here counts as a failure.
    void close() {
        if (table != nullptr) {
            EXPECT_ZR_OK(vd_cluster_table_destroy(table));
        }
        table = nullptr;
    }
    std::string file(uint32_t index) const {
        return root + "/cluster_table/" + BASE_NAMES[index] + ".dat";
    }
    // Gives the six flags of cluster n as one byte, bit i belonging to BASE_NAMES[i].
    uint8_t flags(uint32_t n) {
        uint8_t f = 0;
        EXPECT_ZR_OK(vd_cluster_table_get_flags(table, n, &f));
        return f;
    }
    int64_t stat_of(uint32_t id) { return vd_statistics_get(stats.s, id); }
};

// B = 32 bytes per run on disk: 128 clusters a run, so a few runs stay small.
constexpr int64_t SMALL_BLOCK = 32;
// The 128 bits take 16 of the 32 bytes on disk, leaving 16 for the rest of the run. The same sum
// for a block of 512 bytes gives (512 - 16) * 8 = 3968 clusters, the run length used in the tests
// with default settings.
constexpr uint32_t SMALL_R = 128;

TEST(VdClusterTable, RunsAndFileSizes) {
    korvane_test::TempDir dir("table_runs");
    {
        table_fixture f(dir.path());
        ASSERT_ZR_OK(f.open(true, 0));
        // Cluster numbers start at 1, so 3968 is the last cluster of run 0 and 3969 the first of
        // run 1.
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 3968, REUSE, true, 0));
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 3969, REUSE, true, 0));
        // The start of a run is (n - 1) / 3968 * 3968 + 1, which gives 1 for 3968 and 3969 for
        // 3969.
        EXPECT_EQ(vd_cluster_table_get_run_start(f.table, 3968), 1u);
        EXPECT_EQ(vd_cluster_table_get_run_start(f.table, 3969), 3969u);
        uint32_t n = 0;
        // The bit sought is the last one of the range, so a search that stops one short would miss
        // it.
        ASSERT_ZR_OK(vd_cluster_table_find_first(f.table, 1, 3968, REUSE, 1, &n));
        EXPECT_EQ(n, 3968u);
        EXPECT_EQ(vd_cluster_table_get_highest(f.table), 3969u);
    }
    // Corrected to the highest number: 0 runs, then 2 runs of 512 bytes each.
    {
        table_fixture f(dir.path());
        // The block before left two runs in the reuse file. A highest number of 0 needs none, so
        // the file is cut back to nothing.
        ASSERT_ZR_OK(f.open(true, 0));
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_EQ(file_size(f.file(i)), 0u) << BASE_NAMES[i];
        EXPECT_EQ(f.log.at(6).size(), 1u); // the reuse file, too large
    }
    {
        table_fixture f(dir.path());
        // Cluster 3969 lies one past the first run, so two runs are needed: 2 * 512 = 1024 bytes.
        ASSERT_ZR_OK(f.open(true, 3969));
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_EQ(file_size(f.file(i)), 1024u) << BASE_NAMES[i];
        // New runs of the corrupt flag are all set, of the others all clear.
        EXPECT_EQ(f.flags(100), CORRUPT);
    }
    {
        // With the reuse setting at 0 its file must not grow. The first open cuts the files to
        // nothing, and the second grows the other ones.
        table_fixture f(dir.path(), {{VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS, 0}});
        ASSERT_ZR_OK(f.open(true, 0));
        f.close();
        ASSERT_ZR_OK(f.open(true, 3969));
        EXPECT_EQ(file_size(f.file(0)), 0u);
        EXPECT_EQ(file_size(f.file(1)), 1024u);
    }
}

// A corrupt mark is durable when the call returns; a clear waits for the write-back.
TEST(VdClusterTable, ACorruptMarkSurvivesACrash) {
    korvane_test::TempDir dir("table_corrupt");
    {
        table_fixture f(dir.path());
        ASSERT_ZR_OK(f.open(true, 10));
        // New runs of the corrupt flag start out set, so clusters 1 to 10 are cleared first.
        // Closing puts that state on disk before any crash.
        ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, 1, 10, CORRUPT, false, 0));
        f.close();
    }
    // The order matters: the round that sets the mark leaves it on disk for the round that clears
    // it.
    for (bool set : {true, false}) {
        SCOPED_TRACE(set);
        {
            table_fixture f(dir.path());
            ffs::layer fs(dir.path());
            ASSERT_ZR_OK(f.open(false, 10));
            ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 7, CORRUPT, set, 0));
            // Nothing is closed or flushed between the change and the crash, so what survives is
            // what the call itself made durable.
            fs.crash_now();
            // Destroyed directly and not through close(), since writing back after the crash may
            // fail and that error is of no interest here.
            zr_errstack_t *e = vd_cluster_table_destroy(f.table);
            if (e != nullptr)
                zr_errstack_destroy(e);
            // Keeps the fixture's destructor from destroying the table a second time.
            f.table = nullptr;
            // Throws away whatever was written but not synced.
            fs.recover(ffs::crash_mode::drop_unsynced);
        }
        table_fixture f(dir.path());
        ASSERT_ZR_OK(f.open(false, 10));
        // The clear was lost with the crash: the mark set before stays.
        EXPECT_EQ(f.flags(7), CORRUPT);
        // The neighbour was cleared before the crash and must not have been swept along with
        // cluster 7.
        EXPECT_EQ(f.flags(6), 0);
    }
}

TEST(VdClusterTable, StaleFlagsAreReportedOnResync) {
    korvane_test::TempDir dir("table_resync");
    // Both rounds use the same directory, so the second opens the files that the first one wrote.
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        table_fixture f(dir.path());
        // With an automatic verify recorded in the states, stale flags are corrected without a
        // line for each. The state has to be set before the table is opened.
        if (automatic)
            vd_states_set(f.states, VD_STATES_CLUSTER_TABLE_VERIFY,
                          VD_CLUSTER_TABLE_VERIFY_AUTOMATIC);
        ASSERT_ZR_OK(f.open(true, 200));
        // The mask 0x3F covers all six flags, so cluster 5 ends up with just the corrupt flag,
        // whatever an earlier round left there.
        ASSERT_ZR_OK(vd_cluster_table_set_flags_masked(f.table, 5, CORRUPT, 0x3F,
                                                       VD_CLUSTER_TABLE_TAG_PLAIN));
        f.log.clear();
        // The same flags: nothing; then three flags that differ: three lines.
        ASSERT_ZR_OK(vd_cluster_table_set_flags_masked(f.table, 5, CORRUPT, 0x3F,
                                                       VD_CLUSTER_TABLE_TAG_RESYNC));
        EXPECT_TRUE(f.log.at(6).empty());
        // Going from corrupt to reuse and 0x20 changes three bits: two are set and one is cleared.
        ASSERT_ZR_OK(vd_cluster_table_set_flags_masked(f.table, 5, REUSE | 0x20, 0x3F,
                                                       VD_CLUSTER_TABLE_TAG_RESYNC));
        // The correction is made in both rounds; the automatic verify silences the lines, not the
        // change.
        EXPECT_EQ(f.flags(5), REUSE | 0x20);
        const auto lines = f.log.at(6);
        if (automatic) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The lines come as reuse, verified, corrupt, which is not the order of BASE_NAMES.
            // The word in brackets is the value the table held before the correction.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "Cluster table: cluster 5 flag \"Skip Reuse\" is stale (clear) "
                                "with respect to the header. Correcting. Internal reference "
                                "#CC8A629C.");
            EXPECT_NE(lines[1].find("\"Verified\" is stale (clear)"), std::string::npos);
            EXPECT_NE(lines[2].find("\"Corrupt\" is stale (set)"), std::string::npos);
        }
        // The default resync tag clears the corrupt flag silently.
        f.log.clear();
        // In the first round cluster 6 still has the corrupt flag from the fill of a new run, so
        // this is a real change that must go unreported.
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 6, CORRUPT, false,
                                                VD_CLUSTER_TABLE_TAG_RESYNC_DEFAULT));
        EXPECT_TRUE(f.log.at(6).empty());
        EXPECT_EQ(vd_cluster_table_get_verify_required(f.table), automatic);
    }
}

// Tests read nothing for runs without set bits; the cached test answers "maybe" for a run not
// in the cache; the 40th change to a run writes it.
TEST(VdClusterTable, CachedTestsAndWriteBack) {
    korvane_test::TempDir dir("table_cache");
    {
        table_fixture f(dir.path());
        ASSERT_ZR_OK(f.open(true, 3968 * 3));
    }
    // A new fixture starts with an empty cache and counters at 0, so the reads counted below
    // belong to the tests alone.
    table_fixture f(dir.path());
    ASSERT_ZR_OK(f.open(false, 3968 * 3));
    uint32_t result = 9;
    // Mode 0 asks whether any of the flags is set. Starting result at 9, which is no valid answer,
    // shows that the call wrote it.
    ASSERT_ZR_OK(vd_cluster_table_test_flags(f.table, 5000, REUSE | 0x02, 0, &result));
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(f.stat_of(VD_STAT_CLUSTER_TABLE_DISK_READ_COUNT), 0);
    // 2 stands for "maybe". The call above knew the answer without loading the run, so the cache
    // still holds nothing for it.
    vd_cluster_table_test_flags_cached(f.table, 5000, REUSE, 0, &result);
    EXPECT_EQ(result, 2u);
    // The corrupt runs are all set: read, then answered from the cache.
    ASSERT_ZR_OK(vd_cluster_table_test_flags(f.table, 5000, CORRUPT, 1, &result));
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(f.stat_of(VD_STAT_CLUSTER_TABLE_DISK_READ_COUNT), 1);
    // Cluster 5001 shares run 1, clusters 3969 to 7936, with 5000, so the run read above can
    // answer.
    vd_cluster_table_test_flags_cached(f.table, 5001, CORRUPT, 0, &result);
    EXPECT_EQ(result, 1u);
    // Mode 1 asks for all flags. Corrupt is known to be set, but the reuse run is not cached, so
    // the whole question stays open.
    vd_cluster_table_test_flags_cached(f.table, 5001, CORRUPT | REUSE, 1, &result);
    EXPECT_EQ(result, 2u);

    // Clusters 101 to 140 all lie in run 0. Thirty-nine changes stay in memory, and the fortieth
    // writes the run once.
    for (uint32_t i = 1; i <= 40; ++i) {
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 100 + i, REUSE, true, 0));
        EXPECT_EQ(f.stat_of(VD_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), i == 40 ? 1 : 0) << i;
    }
    EXPECT_GT(vd_cluster_table_get_memory(f.table), 0u);
    // Runs with unwritten changes would stay. Memory falls to 0 because the fortieth change was
    // the last and its write left the run clean.
    vd_cluster_table_drop_clean_runs(f.table);
    EXPECT_EQ(vd_cluster_table_get_memory(f.table), 0u);
}

// A run damaged on disk comes back with the fill value and the verify request raised, which the
// states keep for the next open.
TEST(VdClusterTable, ADamagedRunAsksForAVerify) {
    for (uint32_t index = 0; index < 6; ++index) {
        SCOPED_TRACE(BASE_NAMES[index]);
        korvane_test::TempDir dir("table_damage");
        // Held by pointer so that it can be removed halfway through the test, before the byte is
        // flipped.
        auto fast_syncs = std::make_unique<ffs::layer>(dir.path());
        table_fixture f(dir.path(), {{VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE, SMALL_BLOCK}});
        ASSERT_ZR_OK(f.open(true, 3 * SMALL_R));
        const uint8_t flag = uint8_t(1u << index);
        // Half of run 1 set, the other half clear.
        ASSERT_ZR_OK(
            vd_cluster_table_set_flags_range(f.table, SMALL_R + 1, 3 * SMALL_R, flag, false, 0));
        // Run 1 covers clusters 129 to 256. Setting 129 to 192 leaves it mixed, so neither fill
        // value equals its former content, and the set bits make sure it has to be read.
        ASSERT_ZR_OK(
            vd_cluster_table_set_flags_range(f.table, SMALL_R + 1, SMALL_R + 64, flag, true, 0));
        f.close();
        // No verify may be pending yet, or the request seen later would prove nothing.
        ASSERT_FALSE(vd_states_get(f.states, VD_STATES_CLUSTER_TABLE_VERIFY) !=
                     VD_CLUSTER_TABLE_VERIFY_NONE);
        fast_syncs.reset(); // the flip goes round the layer
        // Run 0 takes bytes 0 to 31 of the file, so offset 32 + 3 = 35 lies in the block of run 1.
        ffs::flip_byte(f.file(index), SMALL_BLOCK + 3);
        f.log.clear();
        ASSERT_ZR_OK(f.open(false, 3 * SMALL_R));
        // Opening does not notice the damage. The request appears once the run is read, which the
        // first flags() call below brings about.
        EXPECT_FALSE(vd_cluster_table_get_verify_required(f.table));
        // A lost corrupt run comes back all set, the others all clear, the same values a new run
        // starts with.
        const bool fill = flag == CORRUPT;
        // The steps reach 129, 166, 203 and 240: two clusters from the half that was set and two
        // from the half that was clear. Old content shining through would fail in one of them.
        for (uint32_t n = SMALL_R + 1; n <= 2 * SMALL_R; n += 37)
            EXPECT_EQ((f.flags(n) & flag) != 0, fill) << n;
        EXPECT_EQ((f.flags(2 * SMALL_R + 1) & flag), 0) << "run 2 is untouched";
        EXPECT_TRUE(vd_cluster_table_get_verify_required(f.table));
        EXPECT_EQ(vd_states_get(f.states, VD_STATES_CLUSTER_TABLE_VERIFY),
                  VD_CLUSTER_TABLE_VERIFY_RUNS_RESET);
        bool logged = false;
        // The log may hold other lines at this level, so one matching line anywhere is enough.
        for (const std::string &line : f.log.at(6))
            logged |= line.find("Cluster table run 1 of flag") != std::string::npos;
        EXPECT_TRUE(logged);
        f.close();
        // The states object outlives close(), and the request raised before is found in it at this
        // open.
        ASSERT_ZR_OK(f.open(false, 3 * SMALL_R));
        EXPECT_TRUE(vd_cluster_table_get_verify_required(f.table));
    }
}

// Every operation against a byte per cluster, over 1 to 5 runs, with reopens.
TEST(VdClusterTable, AModelRunOfEveryOperation) {
    for (uint32_t runs = 1; runs <= 5; ++runs) {
        SCOPED_TRACE(runs);
        korvane_test::TempDir dir("table_model");
        ffs::layer fast_syncs(dir.path());
        const uint32_t top = runs * SMALL_R;
        // Six flags over five runs make up to 30 runs, with 16 bytes of bits in a run. The cache
        // size is set to three times 16, so the larger rounds ask for far more runs than that.
        table_fixture f(dir.path(), {{VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE, SMALL_BLOCK},
                                     {VD_SETTING_CLUSTER_TABLE_CACHE_SIZE, 3 * 16}});
        ASSERT_ZR_OK(f.open(true, top));
        // Index 0 is unused because cluster numbers start at 1. New runs have the corrupt flag set
        // and the others clear, which is the starting value here.
        std::vector<uint8_t> model(top + 1, CORRUPT);
        // The seed depends on the number of runs alone, so a failing step comes up again at the
        // same place.
        std::mt19937 rng(runs * 7919);
        auto pick = [&]() { return uint32_t(rng() % top) + 1; };
        // Gives 1 to 63: at least one flag, and no bit outside the six.
        auto pick_flags = [&]() { return uint8_t(rng() % 63 + 1); };
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(step);
            const uint32_t op = rng() % 11;
            const uint32_t n = pick();
            const uint8_t fl = pick_flags();
            if (op == 0 || op == 1) {
                ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, n, fl, op == 0, 0));
                model[n] = op == 0 ? model[n] | fl : model[n] & ~fl;
            } else if (op == 2) {
                const uint8_t values = pick_flags();
                ASSERT_ZR_OK(vd_cluster_table_set_flags_masked(f.table, n, values, fl, 0));
                // Bits of values outside the mask must be ignored. With 0x10 held, values 0x21 and
                // mask 0x11, the result is 0x01: 0x10 is cleared, 0x01 set, and 0x20 dropped.
                model[n] = uint8_t((model[n] & ~fl) | (values & fl));
            } else if (op == 3) {
                // Up to 255 clusters past n, cut at top. A range from 128 to 383 touches three
                // runs, so partial and whole runs both occur.
                const uint32_t last = std::min<uint32_t>(top, n + rng() % (2 * SMALL_R));
                const bool set = rng() % 2 == 0;
                ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, n, last, fl, set, 0));
                for (uint32_t k = n; k <= last; ++k)
                    model[k] = set ? model[k] | fl : model[k] & ~fl;
            } else if (op == 4) {
                EXPECT_EQ(f.flags(n), model[n]);
            } else if (op == 5) {
                const uint32_t mode = rng() % 2;
                uint32_t result = 9;
                ASSERT_ZR_OK(vd_cluster_table_test_flags(f.table, n, fl, mode, &result));
                // Mode 0 is true for any of the flags, mode 1 for all of them.
                const bool expected = mode == 0 ? (model[n] & fl) != 0 : (model[n] & fl) == fl;
                EXPECT_EQ(result, expected ? 1u : 0u);
                vd_cluster_table_test_flags_cached(f.table, n, fl, mode, &result);
                // The cache may answer "maybe" at any time, but a definite answer has to agree
                // with the model.
                if (result != 2) {
                    EXPECT_EQ(result, expected ? 1u : 0u);
                }
            } else if (op == 6) {
                const uint32_t last = std::min<uint32_t>(top, n + rng() % (3 * SMALL_R));
                const uint32_t value = rng() % 2;
                // 0 can mean "not found" since no cluster has that number. A cluster matches as
                // soon as one of the asked flags has the wanted value.
                uint32_t found = 9, expected = 0;
                for (uint32_t k = n; k <= last && expected == 0; ++k)
                    for (uint8_t b = 1; b < 64; b <<= 1)
                        if ((fl & b) != 0 && ((model[k] & b) != 0) == (value != 0))
                            expected = k;
                ASSERT_ZR_OK(vd_cluster_table_find_first(f.table, n, last, fl, value, &found));
                EXPECT_EQ(found, expected);
            } else if (op == 7) {
                const uint32_t last = std::min<uint32_t>(top, n + rng() % (3 * SMALL_R));
                // A cluster with several of the flags counts once.
                uint32_t counted = 0, expected = 0;
                for (uint32_t k = n; k <= last; ++k)
                    expected += (model[k] & fl) != 0;
                ASSERT_ZR_OK(vd_cluster_table_count(f.table, n, last, fl, &counted));
                EXPECT_EQ(counted, expected);
            } else if (op == 8) {
                const uint8_t flag = uint8_t(1u << (rng() % 6));
                const uint32_t value = rng() % 2;
                zr_range_list_t *excluded = zr_range_list_create(16);
                // The excluded range may cover part of one run or reach into the next; its
                // clusters do not count towards a run's total.
                const uint32_t ex_last = std::min<uint32_t>(top, n + rng() % SMALL_R);
                zr_range_list_add(excluded, n, ex_last);
                uint32_t best_first = 0, best_count = 0, want_first = 0, want_count = 0;
                for (uint32_t r = 0; r < runs; ++r) {
                    uint32_t c = 0;
                    for (uint32_t k = r * SMALL_R + 1; k <= (r + 1) * SMALL_R; ++k)
                        c += (k < n || k > ex_last) && ((model[k] & flag) != 0) == (value != 0);
                    // The strict comparison lets the earliest run win a tie. If no run has a
                    // matching cluster, both values stay 0, and the table must answer the same.
                    if (c > want_count) {
                        want_count = c;
                        want_first = r * SMALL_R + 1;
                    }
                }
                ASSERT_ZR_OK(vd_cluster_table_find_best_run(f.table, excluded, flag, value,
                                                            &best_first, &best_count));
                EXPECT_EQ(best_first, want_first);
                EXPECT_EQ(best_count, want_count);
                zr_range_list_destroy(excluded);
            } else if (op == 9) {
                vd_cluster_table_iterator_t *it = vd_cluster_table_iterator_create(f.table, fl);
                uint32_t total = 0, expected = 0;
                for (uint32_t k = 1; k <= top; ++k)
                    expected += (model[k] & fl) != 0;
                // Counting comes first and must not move the iterator, since the loop below still
                // has to meet every cluster.
                ASSERT_ZR_OK(vd_cluster_table_iterator_count(it, &total));
                EXPECT_EQ(total, expected);
                uint32_t k = 0, seen = 0;
                for (;;) {
                    uint32_t next = 0;
                    ASSERT_ZR_OK(vd_cluster_table_iterator_next(it, &next));
                    if (next == 0)
                        break;
                    // Strictly rising numbers rule out a cluster returned twice. Together with the
                    // number seen, that makes the sequence complete.
                    EXPECT_GT(next, k);
                    EXPECT_NE(model[next] & fl, 0) << next;
                    k = next;
                    ++seen;
                }
                EXPECT_EQ(seen, expected);
                vd_cluster_table_iterator_destroy(it);
            } else {
                // The model is kept over the reopen, so changes still held in memory must reach
                // the files on close. Correcting to the same top must not alter anything.
                f.close();
                ASSERT_ZR_OK(f.open(true, top));
            }
        }
    }
}

TEST(VdClusterTableQuery, EdgeCases) {
    korvane_test::TempDir dir("table_query");
    {
        table_fixture f(dir.path());
        ASSERT_ZR_OK(f.open(true, 0));
        // A best-run search without runs answers cluster 1 with R clear bits.
        uint32_t first = 0, count = 0;
        ASSERT_ZR_OK(vd_cluster_table_find_best_run(f.table, nullptr, REUSE, 0, &first, &count));
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(count, 3968u);
        // The table has no runs yet, so setting this range extends it to three. It also clears the
        // corrupt flag that new runs start with.
        ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, 1, 3 * 3968, CORRUPT, false, 0));
        // Cluster 7986 lies in run 2, which covers 7937 to 11904. Clusters 4968 and 4969 on the
        // next lines lie in run 1.
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 2 * 3968 + 50, CORRUPT, true, 0));
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 3968 + 1000, REUSE, true, 0));
        ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 3968 + 1001, REUSE, true, 0));
    }
    // Reopened with an empty cache, so the read counter shows exactly which searches went to disk.
    table_fixture f(dir.path());
    ASSERT_ZR_OK(f.open(false, 3 * 3968));
    // The first corrupt bit in 1..10000: runs 0 and 1 hold none and are not read.
    uint32_t n = 0;
    ASSERT_ZR_OK(vd_cluster_table_find_first(f.table, 1, 10000, CORRUPT, 1, &n));
    EXPECT_EQ(n, 2u * 3968 + 50);
    EXPECT_EQ(f.stat_of(VD_STAT_CLUSTER_TABLE_DISK_READ_COUNT), 1);
    // Excluding 5000 and up: only the clear bits of run 1 below 5000 count.
    zr_range_list_t *excluded = zr_range_list_create(4);
    zr_range_list_add(excluded, 5000, UINT32_MAX);
    uint32_t first = 0, count = 0;
    ASSERT_ZR_OK(vd_cluster_table_find_best_run(f.table, excluded, REUSE, 0, &first, &count));
    EXPECT_EQ(first, 1u); // run 0 has all 3968 clear and wins
    EXPECT_EQ(count, 3968u);
    // With run 0 full it has no clear bit left, and the search has to move on to run 1.
    ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, 1, 3968, REUSE, true, 0));
    ASSERT_ZR_OK(vd_cluster_table_find_best_run(f.table, excluded, REUSE, 0, &first, &count));
    EXPECT_EQ(first, 3969u);
    // Clusters 3969 to 4999 are 1031; less the two set at 4968 and 4969, that leaves 1029.
    EXPECT_EQ(count, 5000u - 3969 - 2);
    zr_range_list_destroy(excluded);

    // An iterator over the corrupt flag.
    ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 7, CORRUPT, true, 0));
    ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 9000, CORRUPT, true, 0));
    // Takes back the mark set in the first block, so 7 and 9000 are the remaining corrupt
    // clusters.
    ASSERT_ZR_OK(vd_cluster_table_set_flags(f.table, 2 * 3968 + 50, CORRUPT, false, 0));
    vd_cluster_table_iterator_t *it = vd_cluster_table_iterator_create(f.table, CORRUPT);
    ASSERT_ZR_OK(vd_cluster_table_iterator_count(it, &count));
    EXPECT_EQ(count, 2u);
    // The final 0 marks the end of the iteration.
    for (uint32_t want : {7u, 9000u, 0u}) {
        ASSERT_ZR_OK(vd_cluster_table_iterator_next(it, &n));
        EXPECT_EQ(n, want);
    }
    // The count covers the whole table and not what is left, so it is still 2 after the iterator
    // has run out.
    ASSERT_ZR_OK(vd_cluster_table_iterator_count(it, &count));
    EXPECT_EQ(count, 2u);
    vd_cluster_table_iterator_destroy(it);

    // Corrections and the clear above a number.
    uint32_t changed = 9;
    // changed tells whether the correction altered anything: 7 already had the flag, 8 did not.
    ASSERT_ZR_OK(vd_cluster_table_update_flags(f.table, 7, CORRUPT, 1, &changed));
    EXPECT_EQ(changed, 0u);
    ASSERT_ZR_OK(vd_cluster_table_update_flags(f.table, 8, CORRUPT, 1, &changed));
    EXPECT_EQ(changed, 1u);
    // The bound itself is left alone: cluster 8 keeps its flag, and 9000 is the one cluster
    // changed.
    ASSERT_ZR_OK(vd_cluster_table_clear_flag_above(f.table, 8, CORRUPT, &changed));
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(f.flags(9000) & CORRUPT, 0);
    EXPECT_EQ(f.flags(8) & CORRUPT, CORRUPT);
    // The range touches runs 0 and 1. The reuse run 1 has no unwritten change here, so without the
    // pin the drop would remove it and the cached test of 4000 would answer 2.
    ASSERT_ZR_OK(vd_cluster_table_pin_runs(f.table, 1, 5000, REUSE, true));
    vd_cluster_table_drop_clean_runs(f.table);
    uint32_t result = 9;
    vd_cluster_table_test_flags_cached(f.table, 4000, REUSE, 0, &result);
    EXPECT_EQ(result, 0u); // the pinned run stayed
    ASSERT_ZR_OK(vd_cluster_table_pin_runs(f.table, 1, 5000, REUSE, false));

    zr_rope_t *label = vd_cluster_table_dump_label(nullptr);
    EXPECT_STREQ(zr_rope_text(label), "Dumping cluster table flags for each cluster.");
    zr_rope_destroy(label);
    zr_array_t *numbers = zr_array_create(4);
    // The array grows from one number to two, which covers the singular and the plural wording.
    for (uint32_t v : {3u, 70u}) {
        zr_array_append(numbers, &v);
        label = vd_cluster_table_dump_label(numbers);
        EXPECT_STREQ(zr_rope_text(label), v == 3 ? "Dumping cluster table flags for cluster 3."
                                                 : "Dumping cluster table flags for clusters 3, "
                                                   "70.");
        zr_rope_destroy(label);
    }
    zr_array_destroy(numbers);
}

TEST(VdClusterTableQuery, UpgradeOfAVersion112Pool) {
    korvane_test::TempDir dir("table_upgrade");
    // The directory is made by hand because the pool is given one old bitmap and no other table
    // file.
    mkdir((dir.path() + "/cluster_table").c_str(), 0700);
    uint64_t size = 0;
    ASSERT_ZR_OK(vd_wrapper_disk_bitmap_create(nullptr, nullptr,
                                               (dir.path() + "/cluster_table/fat").c_str(), &size));
    table_fixture f(dir.path());
    // Both versions have to be set before the open, which is where the upgrade steps run.
    f.settings->loaded_version = 112;
    f.settings->version = 112;
    ASSERT_ZR_OK(f.open(true, 0));
    // The table's own lines among those of the settings upgrades.
    auto ours = [&](uint32_t level) {
        std::vector<std::string> out;
        for (const std::string &line : f.log.at(level))
            if (line.find("luster") != std::string::npos)
                out.push_back(line);
        return out;
    };
    const auto info = ours(4);
    const auto notice = ours(5);
    // The sizes are asserted before indexing, since a shorter list would be read past its end.
    ASSERT_EQ(notice.size(), 2u);
    EXPECT_EQ(notice[0], "Upgrading cluster fat table to cluster reuse table.");
    EXPECT_EQ(notice[1], "Upgrade cluster table to include \"Verified\" table.");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_NE(info[0].find("from 113, an automatic"), std::string::npos) << info[0];
    EXPECT_NE(info[1].find("from 117, an automatic"), std::string::npos) << info[1];
    EXPECT_NE(info[2].find("from 119, an automatic"), std::string::npos) << info[2];
    EXPECT_EQ(vd_settings_get_version(f.settings), 122u);
    EXPECT_EQ(vd_states_get(f.states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES), 1);
    // After the upgrade the table asks for a verify, until the flags are cleared at the end of the
    // test.
    EXPECT_TRUE(vd_cluster_table_get_verify_required(f.table));
    EXPECT_TRUE(f.log.at(6).empty()); // no "missing, recreated" while upgrading
    struct stat st;
    // The old bitmap takes on its new name: reuse.dat is there and fat.dat is gone.
    EXPECT_EQ(stat((dir.path() + "/cluster_table/reuse.dat").c_str(), &st), 0);
    EXPECT_NE(stat((dir.path() + "/cluster_table/fat.dat").c_str(), &st), 0);
    vd_cluster_table_clear_verify_flags(f.table);
    EXPECT_FALSE(vd_cluster_table_get_verify_required(f.table));
}

TEST(VdClusterTable, CreateExistsAndDelete) {
    korvane_test::TempDir dir("table_files");
    vd_test::statistics_record stats;
    zr_rope_t *pool = zr_rope_create(dir.path().c_str());
    uint32_t exists = 9;
    // A pool directory without a table is an ordinary "no" and not an error.
    ASSERT_ZR_OK(vd_cluster_table_exists(pool, &exists));
    EXPECT_EQ(exists, 0u);
    ASSERT_ZR_OK(vd_cluster_table_create(stats.s, nullptr, pool));
    // Creating the table adds 96 to the disk statistic, 16 for each of the six flags.
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), 6 * 16);
    ASSERT_ZR_OK(vd_cluster_table_exists(pool, &exists));
    EXPECT_EQ(exists, 1u);
    ASSERT_ZR_OK(vd_cluster_table_delete(pool));
    ASSERT_ZR_OK(vd_cluster_table_exists(pool, &exists));
    EXPECT_EQ(exists, 0u);
    zr_rope_destroy(pool);
}

} // namespace
