// A log and its children written from several threads: whole lines, none lost.
#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Four threads each write 500 warnings through their own child of one log, and all of them end in
// the same rope. The rope is read only after the threads are joined and the logs destroyed,
// children before their parent.
TEST(ZrLogConcurrency, LinesOfConcurrentWritersNeverInterleave) {
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_o_stream_attach_rope(stream, out);
    zr_diag_tuple_t counters = {};
    zr_log_t *log = zr_log_create(&counters, nullptr, stream);
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    std::vector<zr_log_t *> children;
    for (int t = 0; t < 4; ++t)
        children.push_back(zr_log_create_child(log, "t%d", t));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The two numbers make each message different, so the folding of repeats cannot lower
            // the total of 4 * 500 = 2000.
            for (int i = 0; i < 500; ++i)
                zr_log_write(children[t], ZR_LOG_WARNING, nullptr, nullptr, 0, "line %d of %d", i,
                             t);
        });
    for (std::thread &t : threads)
        t.join();
    for (zr_log_t *child : children)
        zr_log_destroy_child(child);
    zr_log_destroy(log);

    std::istringstream lines(zr_rope_text(out));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // A line broken up by another writer would leave a piece without this prefix.
        ASSERT_EQ(line.rfind("W: t", 0), 0u) << line;
        ++count;
    }
    EXPECT_EQ(count, 2000);
    EXPECT_EQ(counters.warnings, 2000u);
    zr_o_stream_destroy(stream);
    zr_rope_destroy(out);
}

} // namespace
