// korvane-engine run as a script runs it, and the arguments of a small pool's create.
#pragma once

#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/process.h"

#include <sstream>
#include <string>
#include <vector>

namespace korvane_test {

inline ProcessResult engine(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KORVANE_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// The same with standard input read from a file, as a shell redirection gives it.
inline ProcessResult engine_reading(const std::string &input,
                                    const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/bin/sh", "-c",  "f=$1; shift; exec \"$@\" < \"$f\"",
                                     "sh",      input, KORVANE_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// The small pool's settings as the create's --set arguments.
inline std::vector<std::string> small_pool_sets() {
    std::vector<std::string> sets;
    std::istringstream in(SMALL_POOL_SETTINGS_TEXT);
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        if (line.rfind("=====", 0) == 0 || blank == std::string::npos)
            continue;
        sets.push_back("--set");
        sets.push_back(line.substr(0, blank) + "=" + line.substr(blank + 1));
    }
    return sets;
}

inline std::vector<std::string> create_args(const std::string &dir,
                                            std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"pool", "create", dir};
    for (const std::string &s : small_pool_sets())
        args.push_back(s);
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace korvane_test
