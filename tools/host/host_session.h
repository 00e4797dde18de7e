// A storage server opened for one korvane-host command: the plugin loaded and started, the
// server name claimed and opened with the user's credential, and the entry calls of the
// negotiated table that the LSU and image commands use, in the record forms of its version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/host/host_cli.h"
#include "tools/host/host_plugin.h"

struct host_session_t {
    host_plugin_t plugin;
    uint64_t version = 0; // the negotiated interface version
    std::string server_name;
    stspi_server_t *sh = nullptr;
};

// The options every command on a storage server takes.
std::vector<host_option_t> host_session_options();

// The value of an option, or of the environment variable when the option is not given.
std::string host_value_or_env(const host_args_t &args, const char *option, const char *env);

// The host's credential record of kind 0: the user name and the secret as two texts.
bool host_make_credential(const std::string &user, const std::string &secret,
                          stspi_credential_t *cred, std::string *error);
// The credential of --user and --password (or KORVANE_USER and KORVANE_PASSWORD); 0, or the exit
// code 2 after printing why not.
int host_credential(const host_args_t &args, stspi_credential_t *cred);

// The WARN and ERROR texts the plugin sent since the mark, one per line on standard error.
void host_print_plugin_errors(size_t mark);

// Prints "korvane-host: WHAT failed: N (text)" after the plugin's own messages since the mark;
// answers the exit code 1.
int host_call_failed(const std::string &what, sts_t rc, size_t mark);

// Starts the plugin and opens the server of --server; 0, or the exit code after printing why not
// (everything started is stopped again).
int host_session_open(const host_args_t &args, host_session_t *s);
// Closes the server and stops the plugin; the exit code: code, or 1 when closing failed.
int host_session_close(host_session_t *s, int code);

// The frame of every command on a storage server: opens the session of --server, runs the body
// on it and closes the session again. The exit code: the open's when it failed, else the body's,
// or 1 when closing failed.
int host_with_session(const host_args_t &args, const std::function<int(host_session_t &)> &body);

// One entry call of a command: 0, or 1 after the plugin's WARN and ERROR messages of the call
// and the line "korvane-host: WHAT failed: N (text)".
int host_try(const std::string &what, const std::function<sts_t()> &call);

// The image definition of a basename and a date, and its text.
struct host_image_name_t {
    std::string basename;
    std::string date;
};
// The version-10 image definition of a name.
stspi_image_def_v10_t host_image_def_v10(const host_image_name_t &n);

// Seconds of the monotonic clock, for the throughput lines.
double host_now_seconds();

// Entry calls in the forms of the negotiated version.
sts_t host_create_image(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n,
                        stspi_image_t **image);
sts_t host_open_image(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n,
                      int32_t mode, stspi_image_t **image);
sts_t host_delete_image(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n);
sts_t host_write_image(host_session_t *s, stspi_image_t *image, const void *buf, uint64_t length,
                       uint64_t offset, uint64_t *count);
sts_t host_read_image(host_session_t *s, stspi_image_t *image, void *buf, uint64_t length,
                      uint64_t offset, uint64_t *count);
sts_t host_close_image(host_session_t *s, stspi_image_t *image, int32_t complete);

// What the host reads of an image's information.
struct host_image_info_t {
    std::string basename, date, server_name;
    uint64_t value1 = 0, value2 = 0;
    uint32_t flags = 0;
};
sts_t host_image_prop_byname(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n,
                             host_image_info_t *info);
sts_t host_image_prop(host_session_t *s, stspi_image_t *image, host_image_info_t *info);

// One LSU's properties as the host reads them.
struct host_lsu_info_t {
    std::string server_name, name, label;
    uint64_t capacity = 0, used = 0;
};
sts_t host_lsu_prop(host_session_t *s, const stspi_lsu_t *lsu, host_lsu_info_t *info);

// Walks a list to its end (2060013), calling fn for each entry; the first other failure is the
// answer. The list is closed in every case once it was opened.
sts_t host_each_lsu(host_session_t *s, void (*fn)(void *user, const char *name), void *user);
sts_t host_each_image(host_session_t *s, const stspi_lsu_t *lsu,
                      void (*fn)(void *user, const host_image_name_t &n), void *user);
sts_t host_label_lsu(host_session_t *s, const stspi_lsu_t *lsu, const std::string &label);

// The session's entry table in its version-11 form. The slots of the older tables lie at the same
// places; a command checks the negotiated version before it uses a slot only later versions fill.
const stspi_entry_table_v11_t *host_table_v11(const host_session_t &s);

// The LSU reference of a name on the session's server.
stspi_lsu_t host_lsu_ref(const host_session_t *s, const std::string &name);
