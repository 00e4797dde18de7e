// An openssl program (s_server, s_client) running beside a test, for TLS against a third party.
#pragma once

#include "tests/support/rig.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvane_test {

// Runs the openssl tool with args in the background, its input held open and its output (both
// streams) in a file; the destructor ends it.
class OpensslTool {
public:
    explicit OpensslTool(std::vector<std::string> args);
    ~OpensslTool();
    OpensslTool(const OpensslTool &) = delete;
    OpensslTool &operator=(const OpensslTool &) = delete;

    std::string output() const;
    // Waits until the output holds text; false when it does not within the limit.
    bool wait_for(const std::string &text, int limit_ms = 10000) const;
    // Writes to the tool's standard input.
    void send(const std::string &text) const;

private:
    TempDir dir_{"korvane-tool"};
    std::string out_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

} // namespace korvane_test
