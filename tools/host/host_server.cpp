// korvane-host server open|close: claims the server name, opens the storage server with the
// user's credential and closes it again, printing what the plugin reports. The secret may come
// from KORVANE_PASSWORD, so that it need not stand on a command line.
#include "tools/host/host_commands.h"
#include "tools/host/host_plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

std::string value_or_env(const host_args_t &args, const char *option, const char *env) {
    auto it = args.values.find(option);
    if (it != args.values.end())
        return it->second;
    const char *v = getenv(env);
    return v ? v : "";
}

// The host's credential record: kind 0, the user name and the secret as two texts.
bool make_credential(const std::string &user, const std::string &secret, stspi_credential_t *cred,
                     std::string *error) {
    *cred = stspi_credential_t{};
    if (user.size() + secret.size() + 2 > sizeof cred->data) {
        *error = "the user name and the password do not fit the credential record";
        return false;
    }
    std::memcpy(cred->data, user.c_str(), user.size() + 1);
    std::memcpy(cred->data + user.size() + 1, secret.c_str(), secret.size() + 1);
    cred->length = static_cast<uint32_t>(user.size() + secret.size() + 2);
    cred->kind = 0;
    return true;
}

// The WARN and ERROR texts the plugin sent since the mark, one per line.
void print_plugin_errors(size_t mark) {
    auto messages = host_messages();
    for (size_t i = mark; i < messages.size(); i++) {
        const auto &m = messages[i];
        if (m.severity != 2 && m.severity != 4)
            continue;
        std::string text = m.text;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        fprintf(stderr, "korvane-host: plugin %s: %s\n", host_severity_name(m.severity),
                text.c_str());
    }
}

int run_server(const host_args_t &args, bool report_close) {
    auto it = args.values.find("server");
    if (it == args.values.end() || it->second.empty()) {
        fprintf(stderr, "korvane-host: --server Korvane:SERVER:ADDRESS is required\n");
        return 2;
    }
    const std::string name = it->second;
    stspi_credential_t cred;
    std::string error;
    if (!make_credential(value_or_env(args, "user", "KORVANE_USER"),
                         value_or_env(args, "password", "KORVANE_PASSWORD"), &cred, &error)) {
        fprintf(stderr, "korvane-host: %s\n", error.c_str());
        return 2;
    }
    host_plugin_t p;
    if (!host_start_plugin(args, &p))
        return 1;
    server_calls calls = calls_of(p);
    int code = 0;
    size_t mark = host_messages().size();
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
            print_plugin_errors(mark);
            fprintf(stderr, "korvane-host: open_server %s failed: %s\n", name.c_str(),
                    host_sts_describe(rc).c_str());
            code = 1;
        } else {
            printf("opened %s\n", name.c_str());
            fflush(stdout);
            mark = host_messages().size();
            rc = calls.close_server ? calls.close_server(sh) : STS_ERR_NOT_SUPPORTED;
            if (rc != STS_OK) {
                print_plugin_errors(mark);
                fprintf(stderr, "korvane-host: close_server %s failed: %s\n", name.c_str(),
                        host_sts_describe(rc).c_str());
                code = 1;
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
    return {
        {"server", true, "the server name Korvane:SERVER:ADDRESS"},
        {"user", true, "the appliance user (default: KORVANE_USER)"},
        {"password", true, "the user's secret (default: KORVANE_PASSWORD)"},
    };
}

int host_run_server_open(const host_args_t &args) {
    return run_server(args, false);
}

int host_run_server_close(const host_args_t &args) {
    return run_server(args, true);
}
