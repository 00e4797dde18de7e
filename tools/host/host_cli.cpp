// The command-line parser of korvane-host.
#include "tools/host/host_cli.h"

#include "lib/stspiKorvane/host_interface.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns an argument list into host_args_t in stages. take_global first picks out the global
// options wherever they stand, the leading words left over are matched against the command table,
// and the chosen command's option list decides how the later items are read. The count of
// positional arguments is checked next, and texts_fit comes last because it needs the command and
// all values. The first stage to fail sets *error and ends the parse. The command in the result
// points into the caller's table, which must therefore outlive it.
std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Splits "--name=value" and recognises the global options; answers 1 when the item was a global
// option (having consumed its value), 0 when it is not one, -1 on an error.
int take_global(const std::vector<std::string> &argv, size_t *i, host_args_t *out,
                std::string *error) {
    const std::string &a = argv[*i];
    std::string name = a, value;
    bool inline_value = false;
    size_t eq = a.find('=');
    // Only items that start with two dashes are split, and at the first '=': "--plugin=/a=b" gives
    // "--plugin" and "/a=b", while "-v=1" stays whole.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
    }
    auto need_value = [&](const char *opt) -> bool {
        if (inline_value)
            return true;
        if (*i + 1 >= argv.size()) {
            *error = std::string(opt) + " needs a value";
            return false;
        }
        // Moves the caller's index onto the value, so that its loop then steps past both items.
        // The next item is taken as it stands, even when it begins with a dash.
        value = argv[++*i];
        return true;
    };
    if (name == "--plugin") {
        if (!need_value("--plugin"))
            return -1;
        // An empty plugin field means the default plugin, so "--plugin=" is refused and not
        // mistaken for that.
        if (value.empty()) {
            *error = "--plugin needs a path";
            return -1;
        }
        out->plugin = value;
        return 1;
    }
    if (name == "--master-version") {
        if (!need_value("--master-version"))
            return -1;
        if (!host_parse_u64(value, &out->master_version)) {
            *error = "--master-version needs an unsigned number, not '" + value + "'";
            return -1;
        }
        return 1;
    }
    // Compares the whole item and not the split name, so "--verbose=1" is no global option and is
    // left for the command's own options.
    if (a == "-v" || a == "--verbose") {
        out->verbose = true;
        return 1;
    }
    if (a == "-h" || a == "--help") {
        out->help = true;
        return 1;
    }
    return 0;
}

// The fields of the host's records that the texts of a command line go into, by the name of
// the positional argument or option; a text that does not fit is refused, never cut to
// another name.
struct field_t {
    const char *name;
    size_t width; // bytes, the terminating NUL included
};
// The names are matched against the words of a command's positional_help, so an entry must be
// spelled exactly as there, dots included. A name that is not listed has no width check.
constexpr field_t positional_fields[] = {
    {"LSU", sizeof(stspi_lsu_t::lsu_name)},
    {"TO_LSU", sizeof(stspi_lsu_t::lsu_name)},
    {"IMAGE", sizeof(stspi_image_def_t::basename)},
    {"TO_IMAGE", sizeof(stspi_image_def_t::basename)},
    {"IMAGE...", sizeof(stspi_image_def_t::basename)},
};
constexpr field_t option_fields[] = {
    {"date", sizeof(stspi_image_def_t::img_date)},
    {"to-date", sizeof(stspi_image_def_t::img_date)},
    {"server", sizeof(stspi_event_t::server_name)},
    {"to-server", sizeof(stspi_event_t::server_name)},
    {"image-set", sizeof(stspi_imageset_t::text)},
    {"text", sizeof(stspi_event_payload_t::text)},
};

bool texts_fit(const host_args_t &args, std::string *error) {
    auto fits = [&](const std::string &what, const std::string &text, size_t width) {
        // Strictly less, to leave room for the terminating NUL: a field of 8 bytes takes 7, which
        // is why the message gives width - 1. The size counts bytes, not letters.
        if (text.size() < width)
            return true;
        *error = what + " is longer than " + std::to_string(width - 1) + " characters";
        return false;
    };
    std::vector<std::string> names;
    std::string word;
    // The added space ends the last word, so "LSU IMAGE" yields both names without a separate step
    // after the loop.
    for (char c : args.command->positional_help + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            names.push_back(word);
            word.clear();
        }
    }
    for (size_t i = 0; i < args.positional.size() && !names.empty(); i++) {
        // Arguments beyond the last name are checked under that name: with "LSU IMAGE..." the
        // third argument has i = 2, which is cut to index 1. The loop condition rules out an empty
        // list, for which size() - 1 would wrap.
        const std::string &name = names[std::min(i, names.size() - 1)];
        for (const auto &f : positional_fields)
            if (name == f.name && !fits(name, args.positional[i], f.width))
                return false;
    }
    for (const auto &f : option_fields) {
        auto it = args.values.find(f.name);
        if (it != args.values.end() && !fits(std::string("--") + f.name, it->second, f.width))
            return false;
    }
    return true;
}

} // namespace

bool host_parse_u64(const std::string &text, uint64_t *out) {
    // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number; requiring
    // a digit first shuts these out.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like one. 18446744073709551616 fails this way, and "12x" fails because end
    // stops at the 'x'. *out is written only on success.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

std::string host_option_text(const host_args_t &args, const char *name,
                             const std::string &fallback) {
    // An option given with an empty value answers that empty text, not the fallback.
    auto it = args.values.find(name);
    return it == args.values.end() ? fallback : it->second;
}

bool host_option_u64(const host_args_t &args, const char *name, uint64_t fallback, uint64_t *out) {
    auto it = args.values.find(name);
    *out = fallback;
    // The fallback is already stored at this point and a failed parse leaves it there, so *out is
    // set even when the answer is false.
    if (it != args.values.end() && !host_parse_u64(it->second, out)) {
        fprintf(stderr, "korvane-host: --%s %s: not a number\n", name, it->second.c_str());
        return false;
    }
    return true;
}

bool host_parse(const std::vector<host_command_t> &commands, const std::vector<std::string> &argv,
                host_args_t *out, std::string *error) {
    *out = host_args_t{};
    // First pass: global options out, the rest kept in order.
    std::vector<std::string> rest;
    for (size_t i = 0; i < argv.size(); i++) {
        // This pass does not know the command's options, so an item such as "-v" is taken as
        // global even after an option that expects a value. Written as "--text=-v" it stays with
        // its option.
        int g = take_global(argv, &i, out, error);
        if (g < 0)
            return false;
        if (g == 0)
            rest.push_back(argv[i]);
    }
    // Help on its own succeeds with command still null, so callers must look at help first. With
    // other words present, the line has to pass all the checks below.
    if (out->help && rest.empty())
        return true;
    // The command: the longest run of leading words that names one.
    size_t words = 0;
    for (const auto &c : commands) {
        // The size test comes first because std::equal reads as many items from rest as the
        // command has words. Requiring more words than the best match so far makes "image put" win
        // over a plain "image" in either table order, and keeps the earlier of two equal entries.
        if (c.words.size() <= rest.size() && c.words.size() > words &&
            std::equal(c.words.begin(), c.words.end(), rest.begin())) {
            out->command = &c;
            words = c.words.size();
        }
    }
    if (!out->command) {
        *error = rest.empty() ? "no command given" : "unknown command '" + rest[0] + "'";
        return false;
    }
    const host_command_t &cmd = *out->command;
    for (size_t i = words; i < rest.size(); i++) {
        const std::string &a = rest[i];
        // A bare "--" is too short for this branch and ends up refused as an unknown option
        // further down.
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            std::string name = a.substr(2), value;
            bool inline_value = false;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inline_value = true;
            }
            const host_option_t *opt = nullptr;
            for (const auto &o : cmd.options) {
                if (o.name == name)
                    opt = &o;
            }
            if (!opt) {
                *error = "'" + joined(cmd.words) + "' has no option --" + name;
                return false;
            }
            if (opt->takes_value) {
                if (!inline_value) {
                    if (i + 1 >= rest.size()) {
                        *error = "--" + name + " needs a value";
                        return false;
                    }
                    // Skips the value in the outer loop as well, so it is not read again as an
                    // option or a positional argument.
                    value = rest[++i];
                }
                // Assignment lets the last of several uses of the same option win.
                out->values[name] = value;
            } else {
                if (inline_value) {
                    *error = "--" + name + " takes no value";
                    return false;
                }
                out->flags.insert(name);
            }
            continue;
        }
        // A lone "-" passes as a positional argument; anything longer with a leading dash, "-5"
        // included, is refused.
        if (a.size() > 1 && a[0] == '-' && a != "-") {
            *error = "unknown option '" + a + "'";
            return false;
        }
        out->positional.push_back(a);
    }
    // Both limits are inclusive, so equal values demand an exact count.
    if (out->positional.size() < cmd.min_positional ||
        out->positional.size() > cmd.max_positional) {
        *error = "'" + joined(cmd.words) + "' takes " +
                 (cmd.positional_help.empty() ? "no arguments" : cmd.positional_help);
        return false;
    }
    return texts_fit(*out, error);
}

std::string host_usage(const std::vector<host_command_t> &commands) {
    std::string u =
        "usage: korvane-host COMMAND [options]\n\n"
        "global options:\n"
        "  --plugin PATH         the plugin to load (default: libstspiKorvane.so beside "
        "korvane-host)\n"
        "  --master-version N    the host's interface version (default 11)\n"
        "  -v, --verbose         print the messages the plugin sends the host\n"
        "  -h, --help            this text\n\ncommands:\n";
    // Each entry comes from the same table that host_parse uses, so a new command or option shows
    // up here without a change to this function.
    for (const auto &c : commands) {
        std::string line = "  " + joined(c.words);
        if (!c.positional_help.empty())
            line += " " + c.positional_help;
        for (const auto &o : c.options)
            line += " [--" + o.name + (o.takes_value ? " VALUE]" : "]");
        u += line + "\n      " + c.summary + "\n";
    }
    return u;
}
