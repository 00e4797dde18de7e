// The commands of korvane-host and the program's main routine.
#pragma once

#include <string>
#include <vector>

#include "tools/host/host_cli.h"

// The table of commands; later commands (server, lsu, image, events) join it.
const std::vector<host_command_t> &host_commands();

// Runs korvane-host with argv (without the program name); answers the exit code: 0 success,
// 1 a failed call or load, 2 a bad command line.
int host_main(const std::vector<std::string> &argv);
