// The built plugin exports its documented entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/support/testsupport.h"

TEST(Exports, OnlyTheDocumentedSymbols) {
    std::string cmd = std::string("nm -D --defined-only ") + korvane_test::plugin_path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' '))
            l.pop_back();
        size_t sp = l.rfind(' ');
        names.insert(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(names, (std::set<std::string>{"stspi_init", "stspi_ismt"}));
}
