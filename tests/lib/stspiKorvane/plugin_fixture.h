// Test fixture for the plugin's process-wide state: each test body runs in a fresh child process
// with its own system directory, so start-up, settings, logs and counters begin as at load.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/stspiKorvane/host_interface.h"
#include "tests/support/testsupport.h"

namespace plugin_test {

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

// The text of a log line after its head ("LEVEL\t - date time pid tid file:line ").
inline std::string message_of(const std::string &line) {
    size_t colon = line.find(':', line.find(" /"));
    if (colon == std::string::npos)
        return "";
    size_t space = line.find(' ', colon);
    return space == std::string::npos ? "" : line.substr(space + 1);
}

// Messages a host context's callback received.
struct Recorder {
    struct Msg {
        int32_t severity;
        std::string text;
    };
    static std::vector<Msg> &all() {
        static std::vector<Msg> v;
        return v;
    }
    static void callback(uint32_t, const char *text, int32_t severity) {
        all().push_back({severity, text});
    }
    static stspi_host_context_t context() {
        stspi_host_context_t c{};
        c.callback = callback;
        return c;
    }
};

class PluginTest : public ::testing::Test {
protected:
    korvane_test::TempDir dir{"korvane-plugin"};
    std::string sys() const { return dir.path(); }
    std::string file(const std::string &name) const { return dir.file(name); }
    std::string log(int n = 0) const {
        return file("libstspiKorvane" + (n < 0 ? std::string() : std::to_string(n)) + ".log");
    }
    void ini(const std::string &text) const { write_file(file("libstspiKorvane.ini"), text); }

    // Runs body in a child process whose system directory is this test's folder.
    void in_child(const std::function<void()> &body) {
        int rc = korvane_test::run_in_child([&] {
            setenv("KORVANE_SYSTEM_DIR", sys().c_str(), 1);
            unsetenv("KORVANE_PLUGIN_LOG");
            body();
        });
        EXPECT_EQ(rc, 0) << "the child process failed";
    }
};

} // namespace plugin_test
