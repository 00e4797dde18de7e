// Stack traces: native return addresses through backtrace(3), and the dump that names the
// function, its source file and line.
#include "utility/core/zr_stack_trace.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

__attribute__((noinline)) void capture_here(zr_stack_trace_t *trace) {
    zr_stack_trace_capture(trace);
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
}

void collect(void *context, const char *format, va_list args) {
    char line[4096];
    vsnprintf(line, sizeof line, format, args);
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

TEST(ZrStackTrace, CapturesNativeAddressesAndDumpsThePlace) {
    zr_test::event_capture events;
    zr_stack_trace_t trace{};
    capture_here(&trace);
    ASSERT_GT(trace.count, 1u);
    ASSERT_LE(trace.count, ZR_STACK_TRACE_DEPTH);
    // One address returns into capture_here: a full 64-bit code address of this program.
    uint64_t here = reinterpret_cast<uintptr_t>(&capture_here);
    bool inside = false;
    for (uint32_t i = 0; i < trace.count; ++i)
        inside = inside || (trace.addresses[i] > here && trace.addresses[i] < here + 4096);
    EXPECT_TRUE(inside);

    std::vector<std::string> lines;
    zr_stack_trace_dump_to_log(&trace, collect, &lines);
    ASSERT_FALSE(lines.empty());
    bool named = false;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("stacktrace_dmp(", 0), 0u) << line;
        if (line.find("capture_here") != std::string::npos &&
            line.find("zr_stack_trace_test.cpp") != std::string::npos)
            named = true;
    }
    EXPECT_TRUE(named) << lines.front();
    // Every line also went to the event log at Debug.
    ASSERT_EQ(events.count(), lines.size());
    EXPECT_EQ(events.all()[0].level, ZR_EVENT_LEVEL_DEBUG);
    EXPECT_EQ(events.all()[0].text, lines[0]);
}

TEST(ZrStackTrace, EmptyTraceDumpsNothing) {
    zr_test::event_capture events;
    zr_stack_trace_t trace{};
    std::vector<std::string> lines;
    FILE *stream = tmpfile();
    stacktrace_dmp(collect, &lines, &trace, stream, ZR_EVENT_LEVEL_WARNING);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(events.count(), 0u);
    EXPECT_EQ(ftell(stream), 0);
    fclose(stream);
}

} // namespace
