// Writers on one sink from many threads: every file line stays whole, every line reaches the
// callback, while another thread keeps replacing the callback's context.
#include "transport/transport_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because the callback runs on eight writer threads at once.
std::atomic<int> delivered{0};

// The context is left alone on purpose: the swapper passes plain integers cast to pointers, which
// must not be dereferenced.
void count(void *, int, const char *, int, const char *, va_list) {
    ++delivered;
}

TEST(TransportLogConcurrency, LinesStayWholeUnderManyWriters) {
    char *buf = nullptr;
    size_t len = 0;
    // buf and len are brought up to date only by a flush or a close, so they are read after
    // fclose, and the buffer is then freed here.
    FILE *file = open_memstream(&buf, &len);
    transport_log_t log;
    log.log_file = file;
    transport_log_set_callback(&log, count, nullptr);
    // Debug and trace lines are dropped on a fresh sink; level 8 lets all four kinds through.
    transport_log_set_level(&log, 8);

    // At most ten threads: the pattern below allows one digit for the thread number.
    constexpr int threads = 8, lines = 200;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        int n = 0;
        while (!stop)
            transport_log_set_callback(&log, count, reinterpret_cast<void *>(++n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                switch (i % 4) {
                case 0:
                    transport_log_sev(&log, "w.cpp", t, XCOMM_LOG_ERROR, "t%d line %d\n", t, i);
                    break;
                case 1:
                    transport_log_info(&log, "w.cpp", t, "t%d line %d\n", t, i);
                    break;
                case 2:
                    transport_log_debug(&log, "w.cpp", t, "t%d line %d\n", t, i);
                    break;
                default:
                    transport_log_trace(&log, 1, "w.cpp", t, "t%d line %d\n", t, i);
                }
            }
        });
    for (auto &w : writers)
        w.join();
    // Set after the writers have finished, so the context keeps changing for as long as lines are
    // written. The stream is closed only when no thread can use it.
    stop = true;
    swapper.join();
    fclose(file);

    std::istringstream in(std::string(buf, len));
    free(buf);
    const std::string ts = R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d)";
    // One alternative for each of the four writers, all ending in the same text. The whole line
    // has to match, so a line with another one mixed in fails.
    const std::regex whole("(" + ts + R"( ERROR \[\d+, \(nil\)\] w\.cpp:\d - |DEBUG )" + ts +
                           R"( \[\d+, \(nil\)\] w\.cpp:\d - |INFO )" + ts +
                           R"( - w\.cpp:\d - |TRC\[01\]-\[\d+, \(nil\)\]: )t\d line \d+)");
    int count_lines = 0;
    for (std::string line; std::getline(in, line); ++count_lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    // 8 * 200 = 1600 lines, which also catches a line lost or joined to its neighbour.
    EXPECT_EQ(count_lines, threads * lines);
    EXPECT_EQ(delivered.load(), threads * lines);
}

} // namespace
