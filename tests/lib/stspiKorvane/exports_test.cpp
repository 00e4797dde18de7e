// The built plugin exports its documented entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/support/testsupport.h"

// Runs nm over the plugin's dynamic symbol table, cuts each output line down to its last word and
// compares the resulting set with a fixed list, so a missing export fails just like an extra one.
TEST(Exports, OnlyTheDocumentedSymbols) {
    // Imported symbols are left out by --defined-only; stderr is merged so that an nm error
    // message shows up in the mismatch.
    std::string cmd = std::string("nm -D --defined-only ") + korvane_test::plugin_path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // The newline must go first, or it would stay on the name and no entry would match.
        while (!l.empty() && (l.back() == '\n' || l.back() == ' '))
            l.pop_back();
        // The name is the last field: "0000000000001139 T dm_open" gives "dm_open". The type
        // letter is dropped, so exported data counts too.
        size_t sp = l.rfind(' ');
        names.insert(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    // Not fatal, so the comparison below still prints what nm wrote.
    EXPECT_EQ(pclose(p), 0);
    const std::set<std::string> documented = {"stspi_init",
                                              "stspi_ismt",
                                              "dm_session",
                                              "dm_shutdown",
                                              "dm_open",
                                              "dm_close",
                                              "dm_stat",
                                              "dm_check",
                                              "dm_delete",
                                              "dm_synchronize",
                                              "dm_read",
                                              "dm_write",
                                              "dm_write_sync",
                                              "dm_set_opts",
                                              "dm_get_opts",
                                              "set_comp_data_chksums",
                                              "get_comp_data_chksums",
                                              "set_dm_client_read_ahead",
                                              "get_dm_read_ahead_value",
                                              "ost_mi_session",
                                              "ost_mi_shutdown",
                                              "ost_mi_xdr_req"};
    EXPECT_EQ(names, documented);
}
