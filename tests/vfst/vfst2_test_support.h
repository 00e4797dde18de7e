// VFST test helpers: a call's message as a text (freed), and a test body run in a process of
// its own (the program parameters and the first start are once per process).
#pragma once

#include "tests/support/testsupport.h"
#include "vfst/vfst2.h"

#include <gtest/gtest.h>

#include <string>

namespace vfst2_test {

inline std::string take(char *message) {
    std::string text = message != nullptr ? message : "<none>";
    if (message != nullptr)
        vfst2_free(message);
    return text;
}

} // namespace vfst2_test

#define IN_CHILD(...) EXPECT_EQ(korvane_test::run_in_child([&] { __VA_ARGS__; }), 0)
