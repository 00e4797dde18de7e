// Host threads calling at once: writers during rotations, starts and terminations in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib/stspiKorvane/pgnapi.h"
#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"

using plugin_test::lines_of;
using plugin_test::message_of;
using plugin_test::PluginTest;
using plugin_test::read_file;

// Drives the logger, and then start and terminate, from six threads at once inside a child
// process. The threads only produce lines or count failures; the verdict falls after all are
// joined, from the log files or the shared counters.
class PluginThreads : public PluginTest {};

// Each line carries a unique tag such as t2-17 and ends in 200 filler letters, so lost, repeated
// or merged lines can be told apart afterwards.
TEST_F(PluginThreads, WritersDuringRotationsLoseNoLine) {
    // A ring large enough that no file is deleted while the threads write.
    ini("DEBUG_LEVEL=DEBUG\nLOG_LIMIT=32768\nLOG_FILE_LIMIT=60\n");
    in_child([&] {
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        const int threads = 6, per_thread = 300;
        const std::string filler(200, 'w');
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                stspi_host_context_t ctx = {};
                for (int i = 0; i < per_thread; i++)
                    pgn_log_debug(&ctx, "t%d-%d %s\n", t, i, filler.c_str());
            });
        for (auto &t : ts)
            t.join();
        std::set<std::string> seen;
        int files = 0;
        for (int n = 0; n <= 60; n++) {
            if (!plugin_test::exists(log(n)))
                continue;
            files++;
            for (const auto &l : lines_of(read_file(log(n)))) {
                std::string m = message_of(l);
                // Keeps only the threads' own lines; whatever else the plugin logs lacks the
                // filler at its end.
                if (m.size() > filler.size() &&
                    m.compare(m.size() - filler.size(), filler.size(), filler) == 0) {
                    EXPECT_TRUE(seen.insert(m.substr(0, m.find(' '))).second) << "twice: " << m;
                    // A line's own head has its tab right after the level, at index 5 for DEBUG.
                    // Searching from 10 skips it, so a hit means a second head.
                    EXPECT_EQ(l.find("\t - ", 10), std::string::npos) << "lines ran together";
                }
            }
        }
        // Shows that rotations really took place while the threads were writing.
        EXPECT_GT(files, 5);
        EXPECT_EQ(seen.size(), size_t(threads * per_thread));
    });
}

TEST_F(PluginThreads, StartsAndTerminationsBalance) {
    in_child([&] {
        const int threads = 6, rounds = 50;
        std::atomic<int> failures{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&] {
                for (int i = 0; i < rounds; i++) {
                    stspi_plugin_info_t info{};
                    // Cycles through versions 9, 10 and 11, so starts of different versions
                    // overlap.
                    if (stspi_init(9 + (i % 3), "/opt/host", &info) != 0)
                        failures++;
                    if (pgn_entry_table_v9.claim("Korvane:s:h") != 0)
                        failures++;
                    if (pgn_entry_table_v9.terminate() != 0)
                        failures++;
                }
            });
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        // 6 * 50 = 300 starts were matched by 300 terminations.
        EXPECT_EQ(pgn_init_count, 0);
    });
}
