// The commands of korvane-host.
#include "tools/host/host_commands.h"

#include <cstdio>
#include <cstdlib>

#include "tools/host/host_plugin.h"

namespace {

// Holds the command table and drives a run: host_main parses the arguments against the table, then
// prints the usage or calls the run function of the chosen entry. The info and server entries are
// written out here, and the image, copy and event lists are appended to them. Exit code 2 stands
// for a command line that does not parse, while run_info answers 1 when the plugin fails to start
// or stop.
void fail(const std::string &what) {
    fprintf(stderr, "korvane-host: %s\n", what.c_str());
}

} // namespace

namespace {

int run_info(const host_args_t &args) {
    host_plugin_t p;
    if (!host_start_plugin(args, &p))
        return 1;
    // Refers into p, so everything printed from it has to come before host_stop_plugin.
    const stspi_plugin_info_t &info = p.info;
    printf("plugin: %s\n", p.path.c_str());
    printf("ismt: %llu\n", static_cast<unsigned long long>(*p.ismt));
    printf("master version: %llu\n", static_cast<unsigned long long>(args.master_version));
    printf("operating version: %llu\n", static_cast<unsigned long long>(info.operating_version));
    printf("entry table: %zu slots, %zu in use\n", host_table_slots(info.operating_version),
           host_table_slots_in_use(info));
    printf("prefix: %s\n", host_field_text(info.prefixes[0].prefix).c_str());
    printf("label: %s\n", host_field_text(info.prefixes[0].label).c_str());
    printf("prefix entries: %u\n", info.npfx);
    printf("flags: 0x%08X\n", info.flags);
    printf("major build: %llu\n", static_cast<unsigned long long>(info.major_build));
    printf("minor build: %llu\n", static_cast<unsigned long long>(info.minor_build));
    printf("api table version: %llu\n", static_cast<unsigned long long>(info.api_version));
    printf("vendor version: %s\n", host_field_text(info.vendor_version).c_str());
    // Pushes the record out before the plugin is stopped, so that it is not lost in the buffer
    // should the stop end the process.
    fflush(stdout);
    // A failed stop gives exit code 1 even though the whole record has been printed.
    return host_stop_plugin(&p) ? 0 : 1;
}

} // namespace

const std::vector<host_command_t> &host_commands() {
    static const std::vector<host_command_t> table = {
        {{"info"},
         "load the plugin, start it and print the negotiated plugin-info record",
         {},
         0,
         0,
         "",
         run_info},
        {{"server", "open"},
         "open a storage server (then close it again) and print what the plugin reports",
         host_server_options(),
         0,
         0,
         "",
         host_run_server_open},
        {{"server", "close"},
         "open a storage server and close it, printing what the plugin reports",
         host_server_options(),
         0,
         0,
         "",
         host_run_server_close},
    };
    // Built once, on the first call, and kept until the program ends. host_main relies on this,
    // because args.command points into the list. The order here is also the order of the usage
    // text.
    static const std::vector<host_command_t> all = [] {
        std::vector<host_command_t> t = table;
        for (auto &c : host_image_commands())
            t.push_back(c);
        for (auto &c : host_copy_commands())
            t.push_back(c);
        for (auto &c : host_event_commands())
            t.push_back(c);
        return t;
    }();
    return all;
}

int host_main(const std::vector<std::string> &argv) {
    host_args_t args;
    std::string error;
    if (!host_parse(host_commands(), argv, &args, &error)) {
        fail(error);
        fprintf(stderr, "%s", host_usage(host_commands()).c_str());
        return 2;
    }
    // Must stay ahead of the call below: when help is given alone, command is null.
    if (args.help) {
        printf("%s", host_usage(host_commands()).c_str());
        return 0;
    }
    // A parse that succeeded without help has set command, and the command's answer becomes the
    // exit code.
    return args.command->run(args);
}
