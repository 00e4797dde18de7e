// The command line of korvane-engine: one command per piece of the engine, each with its own
// options and positional arguments, parsed against a table so that new commands are new rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

struct engine_args_t;

// "--name VALUE" or "--name=VALUE" when the option takes a value, else a flag.
struct engine_option_t {
    std::string name; // without the dashes
    bool takes_value;
    std::string help;
};

struct engine_command_t {
    std::vector<std::string> words; // "sign", or several words for a command of a group
    std::string summary;
    std::vector<engine_option_t> options;
    size_t min_positional = 0;
    size_t max_positional = 0;
    std::string positional_help;
    // Answers the exit code; writes its result to out and its complaints to err.
    int (*run)(const engine_args_t &args, FILE *out, FILE *err) = nullptr;
};

struct engine_args_t {
    bool help = false; // -h or --help
    const engine_command_t *command = nullptr;
    std::map<std::string, std::string> values;             // the last value of each option
    std::map<std::string, std::vector<std::string>> lists; // every value, in order
    std::set<std::string> flags;
    std::vector<std::string> positional; // "-" stands for standard input
};

// Exit codes: a command that did its work, one that failed, a line that could not be parsed.
inline constexpr int ENGINE_EXIT_OK = 0;
inline constexpr int ENGINE_EXIT_FAILED = 1;
inline constexpr int ENGINE_EXIT_USAGE = 2;

// argv without the program name. Answers false with a message in *error.
bool engine_parse(const std::vector<engine_command_t> &commands,
                  const std::vector<std::string> &argv, engine_args_t *out, std::string *error);

std::string engine_usage(const std::vector<engine_command_t> &commands);

// The option's value as a whole decimal number within [min, max], or fallback when it is not
// given; false after writing why to err.
bool engine_option_number(const engine_args_t &args, const char *name, int64_t min, int64_t max,
                          int64_t fallback, int64_t *out, FILE *err);
