// The command line of korvane-host: global options, multi-word commands with options of their
// own, and positional arguments, parsed against a table of commands.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct host_args_t;
struct host_command_t;

// One option of a command: "--name VALUE" (or "--name=VALUE") when it takes a value, else a flag.
struct host_option_t {
    std::string name; // without the leading dashes
    bool takes_value;
    std::string help;
};

// One command: its words ("info", "lsu list", "image put"), its options and how many positional
// arguments it takes, and the function that runs it (answering the process exit code).
struct host_command_t {
    std::vector<std::string> words;
    std::string summary;
    std::vector<host_option_t> options;
    size_t min_positional = 0;
    size_t max_positional = 0;
    std::string positional_help;
    int (*run)(const host_args_t &args) = nullptr;
};

// What a command line says.
struct host_args_t {
    std::string plugin;           // --plugin PATH; empty: the plugin beside the program
    uint64_t master_version = 11; // --master-version N
    bool verbose = false;         // -v: print the messages the plugin sends the host
    bool help = false;            // -h, --help
    const host_command_t *command = nullptr;
    std::map<std::string, std::string> values; // options with values
    std::set<std::string> flags;               // options without values
    std::vector<std::string> positional;
};

// Parses argv (without the program name). Global options may stand anywhere; the longest run
// of leading words that names a command selects it. Answers false with a message in *error.
bool host_parse(const std::vector<host_command_t> &commands, const std::vector<std::string> &argv,
                host_args_t *out, std::string *error);

// An unsigned 64-bit decimal number, the whole text; false for anything else.
bool host_parse_u64(const std::string &text, uint64_t *out);

// The value of an option, or the fallback when it is not given.
std::string host_option_text(const host_args_t &args, const char *name,
                             const std::string &fallback);
// The number of an option, or the fallback when it is not given; false after printing that the
// value is not a number.
bool host_option_u64(const host_args_t &args, const char *name, uint64_t fallback, uint64_t *out);

// The usage text of the program and its commands.
std::string host_usage(const std::vector<host_command_t> &commands);
