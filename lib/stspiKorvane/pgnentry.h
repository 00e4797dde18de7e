// The plugin's entry: module load and unload, stspi_init with the negotiation of the host
// interface version, the claim of server names, termination, and the one-time VFST start.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stspiKorvane/host_interface.h"
#include "lib/stspiKorvane/pgnstate.h"

extern "C" {
// The exports.
__attribute__((visibility("default"))) extern const uint64_t stspi_ismt;
__attribute__((visibility("default"))) sts_t
stspi_init(uint64_t master_version, const char *install_path, stspi_plugin_info_t *info);
}

// Module attach and detach: reason 1 process attach, 0 process detach; always true.
bool DllMain(void *module, uint32_t reason, void *reserved);

sts_t stspi_init_body(uint64_t master_version, const char *install_path, stspi_plugin_info_t *info);
sts_t pgn_negotiate_version(stspi_plugin_info_t *info, uint64_t master_version);
void pgn_fill_plugin_info_v9(stspi_plugin_info_t *info);
void pgn_fill_plugin_info_v10(stspi_plugin_info_t *info);
void pgn_fill_plugin_info_v11(stspi_plugin_info_t *info);
sts_t pgn_claim(const char *server_name);
sts_t pgn_terminate();
sts_t stspi_terminate_v9();
sts_t pgn_vfst_init_once();
bool pgn_log_disabled();

// The version rows, in the order they are tried.
struct stspi_version_entry_t {
    uint64_t version;
    void (*fill)(stspi_plugin_info_t *info);
};
extern const stspi_version_entry_t stspi_version_table[3];

// How the entry starts and stops the VFST library; the Parvel layer supplies both. Each answers
// an STS number.
struct pgn_vfst_ops_t {
    sts_t (*initialize)();
    sts_t (*finalize)();
};
extern pgn_vfst_ops_t pgn_vfst_ops;
