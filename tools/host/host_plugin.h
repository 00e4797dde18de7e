// How korvane-host loads the plugin and talks to it: dlopen, the stspi_ismt word, stspi_init and
// the entry table, exactly as a backup host does, through the host interface alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/stspiKorvane/host_interface.h"
#include "tools/host/host_cli.h"

struct host_plugin_t {
    std::string path;
    void *dl = nullptr;
    const uint64_t *ismt = nullptr;
    stspi_init_fn init = nullptr;
    stspi_plugin_info_t info{};
    bool initialized = false;
};

// libstspiKorvane.so in the folder of the running korvane-host.
std::string host_default_plugin_path();

bool host_plugin_load(const std::string &path, host_plugin_t *p, std::string *error);
// stspi_init with the master version; the install path handed over is the plugin's folder.
sts_t host_plugin_init(host_plugin_t *p, uint64_t master_version);
// The terminate slot of the negotiated table.
sts_t host_plugin_terminate(host_plugin_t *p);
void host_plugin_unload(host_plugin_t *p);

// The slots of the table of an interface version (0 for a version without a table), and how
// many of them the plugin filled.
size_t host_table_slots(uint64_t version);
size_t host_table_slots_in_use(const stspi_plugin_info_t &info);

// The text of a fixed-size field of a record the plugin filled, bounded by the field.
template <size_t N> std::string host_field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Loads and starts the plugin for a command (false after printing why not), and stops it again
// (false after printing a failed termination), leaving it mapped until the process ends.
bool host_start_plugin(const host_args_t &args, host_plugin_t *p);
bool host_stop_plugin(host_plugin_t *p);

// The host's texts of STS numbers, and "N (text)".
const char *host_sts_text(sts_t sts);
std::string host_sts_describe(sts_t sts);

// Messages the plugin sends through the host context's callback.
struct host_message_t {
    int32_t severity;
    std::string text;
};
const stspi_host_context_t *host_context();
void host_set_verbose(bool verbose); // print each message to standard error as it arrives
std::vector<host_message_t> host_messages();
// How many have come so far (a mark for host_messages_since), and those that came after a mark:
// what a call that failed said, without copying all that came before it (a transfer's calls
// take a mark each, and some paths have the plugin send a message for every piece).
size_t host_message_count();
std::vector<host_message_t> host_messages_since(size_t mark);
const char *host_severity_name(int32_t severity);
