// VFST test helpers: a call's message as a text (freed), and a test body run in a process of
// its own (the program parameters and the first start are once per process).
#pragma once

#include "tests/support/testsupport.h"
#include "vfst/vfst2.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vfst2_test {

inline std::string take(char *message) {
    std::string text = message != nullptr ? message : "<none>";
    if (message != nullptr)
        vfst2_free(message);
    return text;
}

// A call's status and message; rows of calls with what each must answer.
struct outcome {
    vfst2_status_t status;
    std::string message;
};

inline outcome run(const std::function<vfst2_status_t(char **)> &call) {
    char *message = nullptr;
    vfst2_status_t status = call(&message);
    return {status, take(message)};
}

struct call_row {
    const char *name;
    std::function<vfst2_status_t(char **)> call;
    vfst2_status_t status;
    std::string message; // the whole message
};

inline void expect_rows(const std::vector<call_row> &rows) {
    for (const call_row &r : rows) {
        SCOPED_TRACE(r.name);
        outcome o = run(r.call);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.message, r.message);
    }
}

} // namespace vfst2_test

#define IN_CHILD(...) EXPECT_EQ(korvane_test::run_in_child([&] { __VA_ARGS__; }), 0)
