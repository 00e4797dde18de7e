// The command-line parser of korvane-engine.
#include "tools/engine/engine_cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// Turns command-line words into a command, its flags, option values and positional arguments, all
// judged by a table of commands from the caller. Parsing first takes out the help words, then
// matches the leading words to a command, then reads the rest against that command's options and
// argument limits. Failures come back as false with a text for the user. The usage text is built
// from the same table, and numeric option values are converted and range-checked later, on
// request.
std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// The command named by the longest run of leading words.
const engine_command_t *find_command(const std::vector<engine_command_t> &commands,
                                     const std::vector<std::string> &argv, size_t *words) {
    const engine_command_t *found = nullptr;
    *words = 0;
    for (const auto &c : commands) {
        // The size test comes first because std::equal reads as many words from argv as the
        // command has. With commands "a" and "a b", the words "a b c" select the second and set
        // the count to 2; of two equally long matches the first in the table stays.
        if (c.words.size() <= argv.size() && c.words.size() > *words &&
            std::equal(c.words.begin(), c.words.end(), argv.begin())) {
            found = &c;
            *words = c.words.size();
        }
    }
    return found;
}

// One "--name[=value]" of the command; i moves past a separate value.
bool take_option(const engine_command_t &cmd, const std::vector<std::string> &argv, size_t *i,
                 engine_args_t *out, std::string *error) {
    // Splits at the first '=', so "--name=a=b" gives the value "a=b", and "--name=" gives an empty
    // value that still counts as inline.
    std::string name = argv[*i].substr(2), value;
    size_t eq = name.find('=');
    bool inline_value = eq != std::string::npos;
    if (inline_value) {
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    auto opt = std::find_if(cmd.options.begin(), cmd.options.end(),
                            [&](const engine_option_t &o) { return o.name == name; });
    if (opt == cmd.options.end()) {
        *error = "'" + joined(cmd.words) + "' has no option --" + name;
        return false;
    }
    if (!opt->takes_value) {
        if (inline_value) {
            *error = "--" + name + " takes no value";
            return false;
        }
        out->flags.insert(name);
        return true;
    }
    if (!inline_value) {
        if (*i + 1 >= argv.size()) {
            *error = "--" + name + " needs a value";
            return false;
        }
        // Moves the caller's index too, so its loop doesn't read the value again as an argument.
        // The word is taken even if it starts with a dash.
        value = argv[++*i];
    }
    // A repeated option keeps its last value here, while the list below keeps them all in order.
    out->values[name] = value;
    out->lists[name].push_back(value);
    return true;
}

} // namespace

bool engine_parse(const std::vector<engine_command_t> &commands,
                  const std::vector<std::string> &argv, engine_args_t *out, std::string *error) {
    *out = engine_args_t{};
    std::vector<std::string> rest;
    for (const auto &a : argv) {
        if (a == "-h" || a == "--help")
            out->help = true;
        else
            rest.push_back(a);
    }
    size_t words = 0;
    // The result points into the caller's table, which must outlive it and not be resized
    // meanwhile.
    out->command = find_command(commands, rest, &words);
    if (out->command == nullptr) {
        // Help without a command succeeds with a null command, so callers must look at the help
        // flag before using the command.
        if (out->help && rest.empty())
            return true;
        *error = rest.empty() ? "no command given" : "unknown command '" + rest[0] + "'";
        return false;
    }
    if (out->help)
        return true;
    const engine_command_t &cmd = *out->command;
    bool options_end = false;
    for (size_t i = words; i < rest.size(); ++i) {
        const std::string &a = rest[i];
        // Only the first "--" is dropped; after it, words that start with a dash, even another
        // "--", are positional.
        if (!options_end && a == "--") {
            options_end = true;
        } else if (!options_end && a.rfind("--", 0) == 0) {
            if (!take_option(cmd, rest, &i, out, error))
                return false;
        } else if (!options_end && a.size() > 1 && a[0] == '-') {
            *error = "unknown option '" + a + "'";
            return false;
        } else {
            // A lone "-" also lands here, as the option test above needs more than one character.
            out->positional.push_back(a);
        }
    }
    if (out->positional.size() < cmd.min_positional ||
        out->positional.size() > cmd.max_positional) {
        *error = "'" + joined(cmd.words) + "' takes " +
                 (cmd.positional_help.empty() ? "no arguments" : cmd.positional_help);
        return false;
    }
    return true;
}

std::string engine_usage(const std::vector<engine_command_t> &commands) {
    std::string u = "usage: korvane-engine COMMAND [options] [arguments]\n"
                    "Runs a piece of the engine on files; '-' or no file reads standard input.\n\n"
                    "commands:\n";
    for (const auto &c : commands) {
        std::string line = "  " + joined(c.words);
        for (const auto &o : c.options)
            line += " [--" + o.name + (o.takes_value ? " VALUE]" : "]");
        if (!c.positional_help.empty())
            line += " " + c.positional_help;
        u += line + "\n      " + c.summary + "\n";
        for (const auto &o : c.options) {
            if (!o.help.empty())
                u += "      --" + o.name + ": " + o.help + "\n";
        }
    }
    u += "\n  -h, --help    this text\n";
    return u;
}

// Returns true with the fallback, which is not range-checked, when the option is absent. After a
// false return the output holds the fallback as well.
bool engine_option_number(const engine_args_t &args, const char *name, int64_t min, int64_t max,
                          int64_t fallback, int64_t *out, FILE *err) {
    *out = fallback;
    auto it = args.values.find(name);
    if (it == args.values.end())
        return true;
    const std::string &text = it->second;
    char *end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value would make a
    // good number fail.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The end pointer catches trailing text: "12x" stops at 'x' and is refused.
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
        fprintf(err, "korvane-engine: --%s %s: not a number from %lld to %lld\n", name,
                text.c_str(), static_cast<long long>(min), static_cast<long long>(max));
        return false;
    }
    *out = v;
    return true;
}
