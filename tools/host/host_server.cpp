// korvane-host server open|close: claims the server name, opens the storage server with the
// user's credential and closes it again, printing what the plugin reports. The secret may come
// from KORVANE_PASSWORD, so that it need not stand on a command line.
#include "tools/host/host_commands.h"
#include "tools/host/host_plugin.h"
#include "tools/host/host_session.h"

#include <cstdio>

namespace {

struct server_calls {
    stspi_claim_fn claim = nullptr;
    stspi_open_server_fn open_server = nullptr;
    stspi_close_server_fn close_server = nullptr;
};

// The three slots lie at the same places in the tables of every version.
server_calls calls_of(const host_plugin_t &p) {
    server_calls c;
    if (!p.info.entry_table || p.info.operating_version < 9 || p.info.operating_version > 11)
        return c;
    const auto *t = static_cast<const stspi_entry_table_v9_t *>(p.info.entry_table);
    c.claim = t->claim;
    c.open_server = t->open_server;
    c.close_server = t->close_server;
    return c;
}

int run_server(const host_args_t &args, bool report_close) {
    auto it = args.values.find("server");
    if (it == args.values.end() || it->second.empty()) {
        fprintf(stderr, "korvane-host: --server Korvane:SERVER:ADDRESS is required\n");
        return 2;
    }
    const std::string name = it->second;
    stspi_credential_t cred;
    if (int code = host_credential(args, &cred); code != 0)
        return code;
    host_plugin_t p;
    if (!host_start_plugin(args, &p))
        return 1;
    server_calls calls = calls_of(p);
    int code = 0;
    size_t mark = host_message_count();
    sts_t rc = calls.claim ? calls.claim(name.c_str()) : STS_ERR_NOT_SUPPORTED;
    stspi_server_t *sh = nullptr;
    if (rc != STS_OK) {
        fprintf(stderr, "korvane-host: claim %s failed: %s\n", name.c_str(),
                host_sts_describe(rc).c_str());
        code = 1;
    } else {
        rc = calls.open_server
                 ? calls.open_server(host_context(), name.c_str(), &cred, nullptr, &sh)
                 : STS_ERR_NOT_SUPPORTED;
        if (rc != STS_OK) {
            code = host_call_failed("open_server " + name, rc, mark);
        } else {
            printf("opened %s\n", name.c_str());
            fflush(stdout);
            mark = host_message_count();
            rc = calls.close_server ? calls.close_server(sh) : STS_ERR_NOT_SUPPORTED;
            if (rc != STS_OK) {
                code = host_call_failed("close_server " + name, rc, mark);
            } else if (report_close) {
                printf("closed %s\n", name.c_str());
            }
        }
    }
    fflush(stdout);
    if (!host_stop_plugin(&p))
        code = 1;
    return code;
}

} // namespace

std::vector<host_option_t> host_server_options() {
    return host_session_options();
}

int host_run_server_open(const host_args_t &args) {
    return run_server(args, false);
}

int host_run_server_close(const host_args_t &args) {
    return run_server(args, true);
}
