// The plugin loaded and started as a backup host does it, for end-to-end tests: a private
// system directory with the configuration file, dlopen, stspi_init, the entry table and the
// messages the plugin sends through the host context. The plugin's state is process-wide, so
// tests build a session inside run_in_child, each child loading the plugin afresh.
#pragma once

#include "tests/support/testsupport.h"
#include "tools/host/host_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane_test {

class PluginSession {
public:
    // ini: the lines of libstspiKorvane.ini (LEGACY_BACKUP_OPT=0 and DEBUG_LEVEL=TRACE are
    // always there). Sets KORVANE_SYSTEM_DIR and KORVANE_SHARE_ROOT for this process. master:
    // the host's interface version; the slots of older tables lie where version 11 has them.
    explicit PluginSession(const std::vector<std::string> &ini = {}, uint64_t master = 11) {
        setenv("KORVANE_SYSTEM_DIR", system_dir_.path().c_str(), 1);
        setenv("KORVANE_SHARE_ROOT", share_root_.path().c_str(), 1);
        std::ofstream f(system_dir_.file("libstspiKorvane.ini"));
        f << "LEGACY_BACKUP_OPT=0\nDEBUG_LEVEL=TRACE\n";
        for (const auto &line : ini)
            f << line << "\n";
        f.close();
        std::string error;
        if (!host_plugin_load(plugin_path, &plugin_, &error))
            ADD_FAILURE() << error;
        else if (sts_t rc = host_plugin_init(&plugin_, master); rc != STS_OK)
            ADD_FAILURE() << "stspi_init: " << rc;
        table_ = static_cast<const stspi_entry_table_v11_t *>(plugin_.info.entry_table);
    }
    ~PluginSession() { host_plugin_unload(&plugin_); }

    const stspi_entry_table_v11_t *table() const { return table_; }
    const std::string &share_root() const { return share_root_.path(); }

    // open_server with a kind-0 credential of user and secret.
    sts_t open(const std::string &name, const std::string &user, const std::string &secret,
               stspi_server_t **sh) {
        stspi_credential_t cred{};
        snprintf(cred.data, sizeof cred.data, "%s", user.c_str());
        snprintf(cred.data + user.size() + 1, sizeof cred.data - user.size() - 1, "%s",
                 secret.c_str());
        cred.length = static_cast<uint32_t>(user.size() + secret.size() + 2);
        return table_->open_server(host_context(), name.c_str(), &cred, nullptr, sh);
    }
    sts_t close(stspi_server_t *sh) { return table_->close_server(sh); }
    sts_t terminate() { return table_->terminate(); }

    // Messages since the last mark(); said() looks for a text in them.
    void mark() { mark_ = host_messages().size(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        auto all = host_messages();
        for (size_t i = mark_; i < all.size(); i++)
            out.push_back(all[i].text);
        return out;
    }
    bool said(const std::string &text) const {
        for (const auto &m : messages())
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The plugin's own log file (lines without a host context reach only the file).
    std::string log() const {
        std::ifstream in(system_dir_.file("libstspiKorvane0.log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string transcript() const {
        std::string s;
        for (const auto &m : messages())
            s += m;
        return s;
    }

private:
    TempDir system_dir_{"korvane-sys"};
    TempDir share_root_{"korvane-share"};
    host_plugin_t plugin_;
    const stspi_entry_table_v11_t *table_ = nullptr;
    size_t mark_ = 0;
};

// The names a list of LSUs gives, in order, until the walk ends; *end gets the answer that
// ended it.
inline std::vector<std::string> lsu_names(const stspi_entry_table_v11_t *t, stspi_lsu_list_t *list,
                                          sts_t *end) {
    std::vector<std::string> names;
    char name[1024];
    while ((*end = t->list_lsu(list, name)) == STS_OK)
        names.push_back(name);
    return names;
}

} // namespace korvane_test
