// The commands of korvane-host and the program's main routine.
#pragma once

#include <string>
#include <vector>

#include "tools/host/host_cli.h"

// The table of commands; later commands (server, lsu, image, events) join it.
const std::vector<host_command_t> &host_commands();

// The server commands (host_server.cpp).
std::vector<host_option_t> host_server_options();
int host_run_server_open(const host_args_t &args);
int host_run_server_close(const host_args_t &args);

// The LSU and image commands (host_image.cpp), image copy (host_copy.cpp) and the event
// commands (host_events.cpp).
std::vector<host_command_t> host_image_commands();
std::vector<host_command_t> host_copy_commands();
std::vector<host_command_t> host_event_commands();

// Runs korvane-host with argv (without the program name); answers the exit code: 0 success,
// 1 a failed call or load, 2 a bad command line.
int host_main(const std::vector<std::string> &argv);
